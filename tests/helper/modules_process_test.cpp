// The helper program and the modules it loads from the directory it runs from: a copy with its modules
// beside it (as installed) serves the overlay and runs the integration mode. A copy whose module is missing,
// damaged or from another build still announces "ready" and stays up: the part that needs the module says
// which one on its standard error, the overlay answers 503, and the plug-in is asked for HOLD with the
// reason "helper-module-unavailable", again every second, never a crash and never a blank overlay alone.
#include "build_paths.hpp"
#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <httplib.h>
#include <gtest/gtest.h>

#include "helper_process.hpp"
#include "temp_root.hpp"

namespace {

using helper::Json;
using namespace helper_test;

#ifdef CH_HELPER_MODULES_BUILT

const std::filesystem::path kHttpModule = build_paths::get("CH_HELPER_HTTP_MODULE_FILE");
const std::filesystem::path kIntegrationModule = build_paths::get("CH_HELPER_INTEGRATION_MODULE_FILE");

// A shared library of the system, in place of a module: not one of ours at all.
std::filesystem::path system_library() {
    for (const char* path : {"/lib/x86_64-linux-gnu/libz.so.1", "/usr/lib/x86_64-linux-gnu/libz.so.1",
                             "/lib/aarch64-linux-gnu/libz.so.1"}) {
        if (std::filesystem::exists(path)) {
            return path;
        }
    }
    return {};
}

TEST(HelperModules, LoadedFromBesideTheProgramOrReportedAsAHold) {
    struct Case {
        std::string name;
        // The file put beside the program as the HTTP module and as the integration module (empty: none).
        std::filesystem::path http;
        std::filesystem::path integration;
        bool integration_mode; // an integration-config.json in the root
        // Expected: the overlay's answer to the state route, the journal event the integration client
        // writes at its start (empty: none), the modules named by hold requests (in any order: the overlay
        // and the integration worker find theirs missing on their own threads) and a text of the standard
        // error (empty: the helper asks for no HOLD and writes nothing there).
        int state_status;
        std::string integration_event;
        std::vector<std::string> held_modules;
        std::string error;
    };
    const std::string http_name = kHttpModule.filename().string();
    const std::string integration_name = kIntegrationModule.filename().string();
    const std::vector<Case> cases = {
        {"fixture mode, modules beside", kHttpModule, kIntegrationModule, false, 200, "", {}, ""},
        {"integration mode, modules beside",
         kHttpModule,
         kIntegrationModule,
         true,
         200,
         "operator-source-setup-required",
         {},
         ""},
        {"fixture mode, no modules",
         {},
         {},
         false,
         503,
         "",
         {http_name},
         "helper_module_unavailable: " + http_name},
        {"integration mode, no modules",
         {},
         {},
         true,
         503,
         "",
         {integration_name, http_name},
         "helper_module_unavailable: " + integration_name},
        {"a module needing a symbol nothing defines",
         build_paths::get("CH_BROKEN_MODULE_UNRESOLVED_FILE"),
         kIntegrationModule,
         false,
         503,
         "",
         {http_name},
         "ch_symbol_nothing_defines"},
        {"a module of another build",
         build_paths::get("CH_BROKEN_MODULE_OTHER_BUILD_FILE"),
         kIntegrationModule,
         false,
         503,
         "",
         {http_name},
         "from another build (0.0.1-another-build"},
        {"a library that is not a module",
         system_library(),
         kIntegrationModule,
         false,
         503,
         "",
         {http_name},
         "no build identity"},
        {"an integration module in place of the HTTP one",
         kIntegrationModule,
         kIntegrationModule,
         false,
         503,
         "",
         {http_name},
         "no ch_helper_new_http_responder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot root;
        const auto program_dir = root / "program";
        std::filesystem::create_directories(program_dir);
        const auto program = program_dir / "corvidhall-broadcast-helper";
        std::filesystem::copy_file(helper_binary(), program);
        if (!c.http.empty()) {
            std::filesystem::copy_file(c.http, program_dir / http_name);
        }
        if (!c.integration.empty()) {
            std::filesystem::copy_file(c.integration, program_dir / integration_name);
        }
        root.write("package/index.html", "<!doctype html>\n");
        if (c.integration_mode) {
            // Empty bindings keep the integration worker idle after its start.
            root.write_json("integration-config.json", {{"backendURL", "https://backend.test"},
                                                        {"keychainAccount", "device-modules-test"},
                                                        {"bindings", Json::object()}});
        }
        auto arguments = helper_arguments(root.path(), kSession);
        arguments[0] = program.string();
        HelperProcess process(arguments, root / "helper-stderr.log");
        const auto ready = process.wait_for_type("ready", 10s);
        ASSERT_TRUE(ready) << "the helper did not announce ready";

        httplib::Client client("127.0.0.1", ready->value("port", 0));
        client.set_connection_timeout(5);
        client.set_read_timeout(5);
        const auto answer = client.Get(("/" + ready->value("capability", "") + "/state").c_str());
        EXPECT_EQ(answer ? answer->status : 0, c.state_status);
        if (!c.integration_event.empty()) {
            EXPECT_TRUE(eventually([&] { return !root.journal(c.integration_event).empty(); }, 10s));
        }
        const auto is_hold = [](const Json& message) { return message.value("type", "") == "backend-hold"; };
        if (!c.held_modules.empty()) {
            // Asked at once, and again while the fault stands (an AUTO pressed meanwhile is taken back).
            std::map<std::string, int> asked;
            const auto asked_twice = [&] {
                return std::all_of(c.held_modules.begin(), c.held_modules.end(),
                                   [&](const std::string& part) { return asked[part] >= 2; });
            };
            while (!asked_twice()) {
                const auto hold = process.wait_for(is_hold, 5s);
                ASSERT_TRUE(hold) << "no hold request";
                EXPECT_EQ(hold->value("reason", ""), "helper-module-unavailable");
                const std::string part = hold->value("part", "");
                EXPECT_NE(std::find(c.held_modules.begin(), c.held_modules.end(), part), c.held_modules.end())
                    << part;
                ++asked[part];
            }
            for (const std::string& part : c.held_modules) {
                int journalled = 0;
                for (const Json& record : root.journal("helper-module-unavailable")) {
                    journalled += record.value("part", "") == part ? 1 : 0;
                }
                EXPECT_EQ(journalled, 1) << part << " journalled once";
            }
        } else {
            EXPECT_FALSE(process.wait_for(is_hold, 1500ms)) << "a hold request with every module in place";
        }
        process.close_input();
        EXPECT_EQ(process.wait_exit(10s), std::optional<int>(0)) << "stays up until its input ends";
        const std::string error = root.read("helper-stderr.log");
        if (c.error.empty()) {
            EXPECT_EQ(error, "");
        } else {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
}

#endif

} // namespace
