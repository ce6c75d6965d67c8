// corvidhall-broadcast-helper: the child process of the Corvidhall Broadcast OBS plug-in. It serves the
// overlay, sends heartbeats and proposals on its standard output, and reads the plug-in's messages on its
// standard input until that ends or the plug-in goes away.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include <unistd.h>

#include <CLI/CLI.hpp>

#include "backend/backend_contact.hpp"
#include "runtime/capability.hpp"
#include "config.hpp"
#include "heartbeat.hpp"
#include "modules/helper_modules.hpp"
#include "message_loop.hpp"
#include "runtime/output.hpp"
#include "overlay/overlay_server.hpp"
#include "overlay/public_state.hpp"
#include "standing_faults.hpp"
#include "overlay/state_shapes.hpp"
#include "runtime/worker_watch.hpp"

namespace {

constexpr std::chrono::milliseconds kHeartbeatPeriod{250};

// The reason a module that cannot be used is reported with (standing_faults.hpp).
constexpr const char* kModuleUnavailable = "helper-module-unavailable";
// The reason the credential store cannot be reached with (no Secret Service in the user's session, a
// keyring that refuses, a tool that does not answer): the device token can be neither read nor kept.
constexpr const char* kCredentialStoreUnavailable = helper::kCredentialStoreUnavailable;

// The credential store's own errors are short codes that name it ("credential_read_failed",
// "unsupported_credential_platform", …; credential_store.hpp).
bool credential_store_error(const std::string& code) {
    return code.find("credential") != std::string::npos;
}

// Integration mode: the client that pairs with the game backend, polls the game state and feeds the
// speech engine (a module of its own, loaded only here). It is created after "ready" and, from then on,
// receives "authority" and "ack".
std::unique_ptr<helper::IntegrationSession>
start_integration(const helper::Settings& settings, helper::Output& output, helper::PublicState& state,
                  const helper::Journal& journal, helper::WorkerWatch& watch) {
    return helper::new_integration_session(helper::IntegrationSessionContext{
        settings.root,
        settings.configuration,
        [&output](helper::Json message) { output.emit(std::move(message)); },
        [&state](const helper::Json& public_state) { state.publish_actual(public_state); },
        [&journal](const std::string& event, const helper::Json& fields) { journal.journal(event, fields); },
        &watch,
    });
}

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
    helper::StandingFaults faults(output, journal);

    helper::OverlayServer server({capability, helper::served_directory(settings), settings.configuration,
                                  [&faults](const std::string& file, const std::string& reason) {
                                      faults.raise(kModuleUnavailable, file, reason);
                                  }},
                                 state, journal);
    const int port = server.start();

    // The integration worker, watched from the heartbeat thread: only the worker asks for HOLD when the
    // backend fails, so a worker that blocks without bound asks for it from here.
    helper::WorkerWatch watch;
    helper::WorkerAlarm alarm(
        watch, [&output](helper::Json message) { output.emit(std::move(message)); },
        [&journal](const std::string& event, const helper::Json& fields) { journal.journal(event, fields); });
    helper::Heartbeat heartbeat(output, parent, kHeartbeatPeriod, [&faults, &alarm] {
        faults.repeat();
        alarm.check(helper::steady_ms());
    });
    heartbeat.start();

    journal.journal("start", {{"pid", ::getpid()}, {"parent", parent}});
    // "mode" tells the plug-in what AUTO stands on: a followed game in integration mode, the test
    // driver's fixtures in probe mode.
    output.emit({{"type", "ready"},
                 {"port", port},
                 {"capability", capability},
                 {"mode", settings.integration_mode ? "integration" : "probe"}});

    std::unique_ptr<helper::IntegrationSession> client;
    if (settings.integration_mode) {
        try {
            client = start_integration(settings, output, state, journal, watch);
        } catch (const helper::ModuleUnavailable& error) {
            // The helper stays up without its integration mode, asking the plug-in for HOLD: a helper
            // that exited would be restarted into the same fault until its restarts ran out.
            std::fprintf(stderr, "%s\n", error.what());
            faults.raise(kModuleUnavailable, error.file(), error.what());
        } catch (const std::runtime_error& error) {
            // Without its credential store the helper cannot pair or poll; it stays up asking for HOLD
            // with that reason (the overlay still answers), as a helper that exited would be restarted
            // into the same fault until its restarts ran out with nothing said but that it stopped.
            if (!credential_store_error(error.what())) {
                throw;
            }
            std::fprintf(stderr, "%s\n", error.what());
            faults.raise(kCredentialStoreUnavailable, "credential-store", error.what());
        }
    }

    helper::MessageLoop::Context context{output,
                                         journal,
                                         state,
                                         settings.integration_mode,
                                         settings.player_row,
                                         helper::new_fixture_id,
                                         helper::now_ms,
                                         {},
                                         {}};
    if (client) {
        context.on_authority = [&client](const helper::Json& message) { client->authority(message); };
        context.on_ack = [&client](const helper::Json& message) { client->acknowledge(message); };
    }
    helper::MessageLoop loop(std::move(context));
    loop.run(std::cin);

    // Standard input has ended: the plug-in has closed the pipe. The worker finishes a request in progress
    // (within its time-out) and ends before the server and the state it publishes to go away.
    if (client) {
        client->stop();
    }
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
