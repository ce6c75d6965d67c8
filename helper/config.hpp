// The helper's start-up settings: command-line options, the configuration object and the mode and layout
// they select. Read once at start and never reloaded.
#pragma once

#include <filesystem>
#include <string>

#include "json/json_text.hpp"

namespace helper {

inline constexpr const char* kIntegrationConfigFile = "integration-config.json";
inline constexpr const char* kProbeConfigFile = "probe-config.json";
inline constexpr const char* kPlayerRowLayout = "player-row-v1";

struct Options {
    std::filesystem::path root;
    std::string session;
    std::filesystem::path assets; // empty: the root's "package" subdirectory
};

struct Settings {
    std::filesystem::path root;
    std::filesystem::path assets;
    // The content of integration-config.json, else of probe-config.json, else an empty object.
    Json configuration = Json::object();
    // integration-config.json exists: the integration client runs and fixtures are ignored.
    bool integration_mode = false;
    // "layout" is "player-row-v1": assets from the player-row subdirectory, synthetic ten-player state.
    bool player_row = false;
};

// The settings for these options, reading the configuration files of the root directory. Throws
// std::runtime_error when a configuration file that exists cannot be read or is not a JSON object.
Settings load_settings(const Options& options);

// The directory the overlay assets are served from.
std::filesystem::path served_directory(const Settings& settings);

} // namespace helper
