#include "config.hpp"

#include <system_error>

#include "overlay/public_state.hpp"

namespace helper {

Settings load_settings(const Options& options) {
    Settings settings;
    settings.root = options.root;
    settings.assets = options.assets.empty() ? options.root / "package" : options.assets;

    std::error_code error;
    // With the error_code overload a failed check does not throw but counts as absent, selecting
    // the probe file.
    settings.integration_mode = std::filesystem::exists(options.root / kIntegrationConfigFile, error);
    const auto file = options.root / (settings.integration_mode ? kIntegrationConfigFile : kProbeConfigFile);
    if (auto configuration = read_json_object_file(file)) {
        settings.configuration = std::move(*configuration);
    }
    const auto layout = settings.configuration.find("layout");
    settings.player_row = layout != settings.configuration.end() && *layout == kPlayerRowLayout;
    return settings;
}

std::filesystem::path served_directory(const Settings& settings) {
    return settings.player_row ? settings.assets / "player-row" : settings.assets;
}

} // namespace helper
