// The helper program and the modules it loads from the directory it runs from: a copy with its modules
// beside it (as installed) serves the overlay and runs the integration mode; a copy without them still
// announces "ready", and each part that needs a missing module says which one and fails on its own.
#include <filesystem>
#include <string>
#include <vector>

#include <httplib.h>
#include <gtest/gtest.h>

#include "helper_process.hpp"
#include "temp_root.hpp"

namespace {

using helper::Json;
using namespace helper_test;

#if defined(CH_HELPER_HTTP_MODULE_FILE) && defined(CH_HELPER_INTEGRATION_MODULE_FILE)

// The module files built with the helper.
std::vector<std::filesystem::path> module_files() {
    return {CH_HELPER_HTTP_MODULE_FILE, CH_HELPER_INTEGRATION_MODULE_FILE};
}

TEST(HelperModules, LoadedFromBesideTheProgramOrReportedMissing) {
    struct Case {
        std::string name;
        bool modules_beside; // the modules copied next to the program
        bool integration;    // an integration-config.json in the root
        // Expected: the overlay's answer to the state route (0: closed unanswered; -1: not asked), the
        // journal event the integration client writes at its start (empty: none), the exit status after
        // the end of input or on its own, and a text of its standard error (empty: nothing written).
        int state_status;
        std::string integration_event;
        int exit_status;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"fixture mode, modules beside", true, false, 200, "", 0, ""},
        {"integration mode, modules beside", true, true, 200, "operator-source-setup-required", 0, ""},
        {"fixture mode, no modules", false, false, 0, "", 0,
         "helper_module_unavailable: corvidhall-helper-overlay-http.so"},
        {"integration mode, no modules", false, true, -1, "", 1,
         "helper_module_unavailable: corvidhall-helper-integration.so"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot root;
        const auto program_dir = root / "program";
        std::filesystem::create_directories(program_dir);
        const auto program = program_dir / "corvidhall-broadcast-helper";
        std::filesystem::copy_file(helper_binary(), program);
        if (c.modules_beside) {
            for (const auto& module : module_files()) {
                std::filesystem::copy_file(module, program_dir / module.filename());
            }
        }
        root.write("package/index.html", "<!doctype html>\n");
        if (c.integration) {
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

        if (c.state_status >= 0) {
            httplib::Client client("127.0.0.1", ready->value("port", 0));
            client.set_connection_timeout(5);
            client.set_read_timeout(5);
            const auto answer = client.Get(("/" + ready->value("capability", "") + "/state").c_str());
            EXPECT_EQ(answer ? answer->status : 0, c.state_status);
        }
        if (!c.integration_event.empty()) {
            EXPECT_TRUE(eventually([&] { return !root.journal(c.integration_event).empty(); }, 10s));
        }
        if (c.exit_status == 0) {
            process.close_input();
        }
        EXPECT_EQ(process.wait_exit(10s), std::optional<int>(c.exit_status));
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
