// corvidhall-broadcast-helper: the child process of the Corvidhall Broadcast OBS plug-in. It serves the
// overlay, sends heartbeats and proposals on its standard output, and reads the plug-in's messages on its
// standard input until that ends or the plug-in goes away.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include <unistd.h>

#include <CLI/CLI.hpp>

#include "capability.hpp"
#include "config.hpp"
#include "heartbeat.hpp"
#include "message_loop.hpp"
#include "output.hpp"
#include "overlay_server.hpp"
#include "public_state.hpp"
#include "state_shapes.hpp"

namespace {

constexpr std::chrono::milliseconds kHeartbeatPeriod{250};

// Where integration mode creates its integration client (pairing, state polling, speech engine), handing it
// the root directory, emit, publish_actual and journal; from then on it also receives "authority" and "ack".
// That client does not exist yet: until it does, integration mode shows the connecting state, serves the
// overlay, sends heartbeats and journals acknowledgements, and nothing more.
void create_integration_client(const helper::Settings& /*settings*/, helper::Output& /*output*/,
                               helper::PublicState& /*state*/, const helper::Journal& /*journal*/) {}

int run(const helper::Options& options) {
    // Standard input, output and error carry UTF-8 bytes unchanged; nothing here converts text encodings.
    const helper::Settings settings = helper::load_settings(options);

    const pid_t parent = ::getppid();
    const std::string capability = helper::new_capability();

    const auto stored = helper::read_json_object_file(settings.root / "public-state.json");
    helper::PublicState state(settings.root,
                              helper::initial_public_state(stored, settings.integration_mode,
                                                           settings.player_row, helper::now_ms()),
                              settings.configuration);

    helper::Output output(STDOUT_FILENO, options.session);
    const helper::Journal journal(settings.root / "helper.jsonl");

    helper::OverlayServer server({capability, helper::served_directory(settings), settings.configuration},
                                 state, journal);
    const int port = server.start();

    helper::Heartbeat heartbeat(output, parent, kHeartbeatPeriod);
    heartbeat.start();

    journal.journal("start", {{"pid", ::getpid()}, {"parent", parent}});
    output.emit({{"type", "ready"}, {"port", port}, {"capability", capability}});

    if (settings.integration_mode) {
        create_integration_client(settings, output, state, journal);
    }

    helper::MessageLoop loop({output, journal, state, settings.integration_mode, settings.player_row,
                              helper::new_fixture_id, helper::now_ms});
    loop.run(std::cin);

    // Standard input has ended: the plug-in has closed the pipe.
    server.stop();
    heartbeat.stop();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    // A write to a pipe or socket whose reader has gone fails with EPIPE instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);

    CLI::App app{"Corvidhall Broadcast helper"};
    helper::Options options;
    std::string assets;
    app.add_option("--root", options.root, "root directory of the system's files")->required();
    app.add_option("--session", options.session, "session identifier copied into every message")->required();
    app.add_option("--assets", assets, "directory of the overlay files (default: <root>/package)");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return app.exit(error);
    }
    options.assets = assets;

    try {
        return run(options);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
