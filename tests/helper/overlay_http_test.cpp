// The overlay server of the real helper over real HTTP: routes, status codes, headers, the served
// directory, graphic-load records and an unreadable asset.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <gtest/gtest.h>

#include "helper_process.hpp"
#include "temp_root.hpp"

namespace {

using helper::Json;
using namespace helper_test;

const std::string kPolicyStart =
    "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self' https: http://";
const std::string kPolicyEnd = "; object-src 'none'; frame-ancestors 'none'";

// Puts the tag into each of the four files, so that a served body tells which directory it was
// read from.
void write_assets(const TempRoot& root, const std::string& directory, const std::string& tag) {
    root.write(directory + "/index.html", "<!doctype html><title>" + tag + "</title>\n");
    root.write(directory + "/graphic.js", "// " + tag + "\n");
    root.write(directory + "/graphic.css", "/* " + tag + " */\n");
    root.write(directory + "/card-model.mjs", "export const tag = '" + tag + "';\n");
}

// The timeouts turn a helper that stops answering into a failed request instead of a test that
// hangs. Each call makes a client of its own, which lets every reader thread have one.
httplib::Client client_for(const RunningHelper& helper) {
    httplib::Client client("127.0.0.1", helper.port());
    client.set_connection_timeout(5);
    client.set_read_timeout(5);
    return client;
}

TEST(OverlayHttp, RoutesStatusesAndHeaders) {
    TempRoot root;
    write_assets(root, "package", "flat");
    // Lies in the served directory itself, so its 404 below shows that being there is not enough
    // to be served.
    root.write("package/secret.txt", "not served");
    const auto helper = start_helper(root.path());
    ASSERT_TRUE(helper.process);
    auto client = client_for(helper);
    const std::string p = helper.prefix();

    struct Case {
        std::string method;
        std::string path;
        int status;
        std::string content_type;
        std::string body; // "<state>": the public state
    };
    // The rows also fix the order of the checks. A GET without the whole prefix gets 403, even
    // when only the slash after the capability is missing, but a POST gets 405 on a path outside
    // the prefix too, so the method is judged first. Under the right prefix an unknown name is
    // 404, an encoded path that climbs out and back in is no way to the secret file, and a query
    // string does not change the route.
    const std::vector<Case> cases = {
        {"GET", p + "state", 200, "application/json", "<state>"},
        {"GET", p + "state?x=1", 200, "application/json", "<state>"},
        {"GET", p + "index.html", 200, "text/html; charset=utf-8", "<!doctype html><title>flat</title>\n"},
        {"GET", p + "graphic.js", 200, "application/javascript", "// flat\n"},
        {"GET", p + "graphic.css", 200, "text/css", "/* flat */\n"},
        {"GET", p + "card-model.mjs", 200, "application/javascript", "export const tag = 'flat';\n"},
        {"GET", p + "favicon.ico", 404, "application/json", "{}"},
        {"GET", p + "secret.txt", 404, "application/json", "{}"},
        {"GET", p + "..%2fpackage%2fsecret.txt", 404, "application/json", "{}"},
        {"GET", "/state", 403, "application/json", "{}"},
        {"GET", "/" + helper.capability() + "state", 403, "application/json", "{}"},
        {"POST", p + "state", 405, "application/json", "{}"},
        {"POST", "/elsewhere", 405, "application/json", "{}"},
        {"PUT", p + "state", 501, "", ""},
        {"DELETE", p + "state", 501, "", ""},
        {"OPTIONS", p + "state", 501, "", ""},
    };
    // Only the start of the body is compared, up to the remaining time. Version 0 is the state
    // before any fixture message has arrived.
    const std::string state_body =
        "{\"version\": 0, \"player\": \"Тестовый игрок 7\", \"running\": false, \"remainingMs\": 60000, ";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        const auto send = [&]() -> httplib::Result {
            if (c.method == "GET") {
                return client.Get(c.path.c_str());
            }
            if (c.method == "POST") {
                return client.Post(c.path.c_str(), "{\"a\":1}", "application/json");
            }
            if (c.method == "PUT") {
                return client.Put(c.path.c_str(), "x", "text/plain");
            }
            if (c.method == "DELETE") {
                return client.Delete(c.path.c_str());
            }
            return client.Options(c.path.c_str());
        };
        const auto result = send();
        ASSERT_TRUE(result) << httplib::to_string(result.error());
        EXPECT_EQ(result->status, c.status);
        // For these methods only the status is checked; the empty type and body in their rows are
        // not compared.
        if (c.status == 501) {
            continue;
        }
        EXPECT_EQ(result->get_header_value("Content-Type"), c.content_type);
        EXPECT_EQ(result->get_header_value("Cache-Control"), "no-store");
        EXPECT_TRUE(result->has_header("Date"));
        // The headers are expected on the 403, 404 and 405 answers as well as on the served files.
        EXPECT_EQ(result->get_header_value("Content-Security-Policy"),
                  kPolicyStart + "127.0.0.1" + kPolicyEnd);
        if (c.body == "<state>") {
            EXPECT_EQ(result->body.substr(0, state_body.size()), state_body);
            EXPECT_TRUE(Json::parse(result->body).at("synthetic").get<bool>());
        } else {
            EXPECT_EQ(result->body, c.body);
        }
    }
}

TEST(OverlayHttp, StateRouteServesTheLatestFixtureState) {
    // No assets are written here, as the state route has to work without them.
    TempRoot root;
    const auto helper = start_helper(root.path());
    ASSERT_TRUE(helper.process);
    helper.process->send({{"type", "fixture"}, {"player", "Вика"}, {"remainingMs", 5000}});
    // The fixture is sent ahead of the sync on the same input, so once the sync is through, the
    // new state is the one being served.
    ASSERT_TRUE(sync_with(*helper.process, "sync"));
    auto client = client_for(helper);
    const auto result = client.Get((helper.prefix() + "state").c_str());
    ASSERT_TRUE(result);
    // The route and the state file must agree byte for byte, not just in their parsed values.
    EXPECT_EQ(result->body, root.read("public-state.json"));
    EXPECT_NE(result->body.find("\"player\": \"Вика\""), std::string::npos);
}

// Readers on several connections while fixtures replace the state: every answer is one whole state.
TEST(OverlayHttp, ConcurrentReadsDuringUpdatesSeeWholeStates) {
    TempRoot root;
    write_assets(root, "package", "flat");
    const auto helper = start_helper(root.path());
    ASSERT_TRUE(helper.process);
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    // One slot for each reader, so the threads count without a lock, and the slots are read only
    // after the joins.
    std::vector<int> failures(3, 0);
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&, r] {
            auto client = client_for(helper);
            std::int64_t last = -1;
            while (!done) {
                // Reader 0 loads the page while the other two read the state, so file serving and
                // state serving run side by side during the updates.
                const auto result = client.Get((helper.prefix() + (r == 0 ? "index.html" : "state")).c_str());
                if (!result || result->status != 200) {
                    ++failures[r];
                    continue;
                }
                if (r != 0) {
                    // Parsing without exceptions matters here: one thrown out of a thread would
                    // end the whole test program, while a discarded value can be counted as a
                    // failure.
                    const Json state = Json::parse(result->body, nullptr, false);
                    // A torn body or a missing version becomes -2, which is below the initial last
                    // of -1 and so always counts as a failure on the first read.
                    const std::int64_t version = state.is_object() ? state.value("version", -2) : -2;
                    // An equal version is fine, since a reader can ask several times between two
                    // updates; only a step back is a failure.
                    failures[r] += version < last ? 1 : 0;
                    last = version;
                }
            }
        });
    }
    for (int i = 0; i < 100; ++i) {
        helper.process->send({{"type", "fixture"}, {"player", "p" + std::to_string(i)}});
    }
    ASSERT_TRUE(sync_with(*helper.process, "sync"));
    // Set only after the sync, so the readers keep asking until all hundred fixtures have been
    // applied.
    done = true;
    for (auto& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(failures, std::vector<int>(3, 0));
    // The version starts at 0 and rises by one with each fixture, so none of the hundred may be
    // lost or merged with another.
    EXPECT_EQ(Json::parse(root.read("public-state.json")).at("version"), 100);
}

TEST(OverlayHttp, IntegrationModeServesTheConnectingState) {
    TempRoot root;
    // This file in the root is what selects the integration mode; the empty bindings leave no game
    // to show.
    root.write_json("integration-config.json", {{"backendURL", "https://backend.test:8080/api"},
                                                {"keychainAccount", "device-overlay-test"},
                                                {"bindings", Json::object()}});
    const auto helper = start_helper(root.path());
    ASSERT_TRUE(helper.process);
    auto client = client_for(helper);
    const auto result = client.Get((helper.prefix() + "state").c_str());
    ASSERT_TRUE(result);
    const Json state = Json::parse(result->body);
    EXPECT_EQ(state.at("player"), "Нет актуальной игры · подключение");
    EXPECT_EQ(state.at("stale"), true);
    EXPECT_EQ(state.at("synthetic"), false);
    EXPECT_EQ(result->get_header_value("Content-Security-Policy"),
              kPolicyStart + "backend.test:8080" + kPolicyEnd);
}

TEST(OverlayHttp, ServedDirectoryAndPolicyFollowTheConfiguration) {
    struct Case {
        Json probe_config; // null: no probe-config.json
        std::string tag;   // which copy of the assets is served
        std::string image_origin;
    };
    const std::vector<Case> cases = {
        {nullptr, "flat", "127.0.0.1"},
        {{{"layout", "player-row-v1"}}, "row", "127.0.0.1"},
        {{{"layout", "player-row-v1"}, {"backendURL", "https://api.corvidhall.test:9443/v1"}},
         "row",
         "api.corvidhall.test:9443"},
        {{{"backendURL", "api.corvidhall.test:9443"}}, "flat", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.probe_config.dump());
        TempRoot root;
        write_assets(root, "assets", "flat");
        write_assets(root, "assets/player-row", "row");
        // The null case leaves the file out altogether, which is different from writing one that
        // holds null.
        if (!c.probe_config.is_null()) {
            root.write_json("probe-config.json", c.probe_config);
        }
        // The assets directory is handed over explicitly here, while the other tests rely on
        // "package" in the root.
        const auto helper = start_helper(root.path(), root / "assets");
        ASSERT_TRUE(helper.process);
        auto client = client_for(helper);
        const auto result = client.Get((helper.prefix() + "graphic.css").c_str());
        ASSERT_TRUE(result);
        EXPECT_EQ(result->body, "/* " + c.tag + " */\n");
        EXPECT_EQ(result->get_header_value("Content-Security-Policy"),
                  kPolicyStart + c.image_origin + kPolicyEnd);
    }
}

TEST(OverlayHttp, EachIndexLoadJournalsGraphicLoadWithTheVersion) {
    TempRoot root;
    write_assets(root, "package", "flat");
    const auto helper = start_helper(root.path());
    ASSERT_TRUE(helper.process);
    auto client = client_for(helper);
    ASSERT_TRUE(client.Get((helper.prefix() + "index.html").c_str()));
    // A fixture without any fields still raises the version, so the second page load must be
    // recorded with 1.
    helper.process->send({{"type", "fixture"}});
    ASSERT_TRUE(sync_with(*helper.process, "sync"));
    ASSERT_TRUE(client.Get((helper.prefix() + "index.html").c_str()));
    ASSERT_TRUE(client.Get((helper.prefix() + "graphic.js").c_str()));
    // Checks only that an answer came, whatever its status. Neither this refused page nor the
    // script before it may add a record, which is why exactly two are expected.
    ASSERT_TRUE(client.Get("/wrong/index.html"));
    const auto loads = root.journal("graphic-load");
    ASSERT_EQ(loads.size(), 2u);
    EXPECT_EQ(loads[0].at("version"), 0);
    EXPECT_EQ(loads[1].at("version"), 1);
}

TEST(OverlayHttp, UnreadableAssetClosesTheConnectionAndServingGoesOn) {
    TempRoot root;
    // Only the page is written, so graphic.js is a known route whose file cannot be read.
    root.write("package/index.html", "<!doctype html>\n");
    const auto helper = start_helper(root.path());
    ASSERT_TRUE(helper.process);
    auto client = client_for(helper);
    const auto missing = client.Get((helper.prefix() + "graphic.js").c_str());
    // Unlike an unknown name, which gets a 404, this ends without any HTTP answer and the client's
    // result is empty. The status is printed only if an answer came after all.
    EXPECT_FALSE(missing) << "status " << (missing ? missing->status : 0);
    EXPECT_NE(root.read("helper-stderr.log").find("graphic.js"), std::string::npos);
    // The same client has to connect anew, which shows that the failure cost one connection and
    // not the server.
    const auto after = client.Get((helper.prefix() + "index.html").c_str());
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
}

} // namespace
