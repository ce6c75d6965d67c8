#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config.hpp"
#include "temp_root.hpp"

namespace {

using helper::Json;

TEST(Config, ModeLayoutAndConfigurationFromTheRootFiles) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> files;
        bool integration;
        bool player_row;
        std::string backend; // the configuration's backendURL, "" when absent
    };
    const std::vector<Case> cases = {
        {"no files", {}, false, false, ""},
        {"probe config",
         {{"probe-config.json", R"({"layout":"player-row-v1","backendURL":"http://p"})"}},
         false,
         true,
         "http://p"},
        {"integration config wins",
         {{"integration-config.json", R"({"backendURL":"https://i"})"},
          {"probe-config.json", R"({"layout":"player-row-v1","backendURL":"http://p"})"}},
         true,
         false,
         "https://i"},
        {"empty integration config", {{"integration-config.json", "{}"}}, true, false, ""},
        {"other layout", {{"probe-config.json", R"({"layout":"single"})"}}, false, false, ""},
        {"mistyped layout", {{"probe-config.json", R"({"layout":["player-row-v1"]})"}}, false, false, ""},
    };
    for (const auto& c : cases) {
        helper_test::TempRoot root;
        for (const auto& [name, content] : c.files) {
            root.write(name, content);
        }
        const helper::Settings settings = helper::load_settings({root.path(), "s", {}});
        EXPECT_EQ(settings.integration_mode, c.integration) << c.name;
        EXPECT_EQ(settings.player_row, c.player_row) << c.name;
        EXPECT_EQ(settings.configuration.value("backendURL", ""), c.backend) << c.name;
    }
}

TEST(Config, AssetDirectoryAndServedDirectory) {
    helper_test::TempRoot root;
    const helper::Settings by_default = helper::load_settings({root.path(), "s", {}});
    EXPECT_EQ(by_default.assets, root / "package");
    EXPECT_EQ(helper::served_directory(by_default), root / "package");

    root.write("probe-config.json", R"({"layout":"player-row-v1"})");
    const helper::Settings given = helper::load_settings({root.path(), "s", "/opt/assets"});
    EXPECT_EQ(given.assets, "/opt/assets");
    EXPECT_EQ(helper::served_directory(given), std::filesystem::path("/opt/assets/player-row"));
}

TEST(Config, UnparsableConfigurationIsAnError) {
    for (const std::string file : {"integration-config.json", "probe-config.json"}) {
        helper_test::TempRoot root;
        root.write(file, "{\"layout\":");
        EXPECT_THROW(helper::load_settings({root.path(), "s", {}}), std::runtime_error) << file;
    }
}

} // namespace
