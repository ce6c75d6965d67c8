// ch-backend-simulator: a game backend on the loopback address for trying and testing the system without
// the real game service. Prints its base URL on standard output once it serves, then runs until standard
// input ends or it receives SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <CLI/CLI.hpp>

#include "simulator.hpp"

namespace {

// A signal handler may only write an object of this type (or a lock-free atomic), so the handler
// and the input-watching thread both do no more than set this flag; the loop in main sees it and
// does the real shutdown.
volatile std::sig_atomic_t g_stop = 0;

void on_signal(int) {
    g_stop = 1;
}

} // namespace

int main(int argc, char** argv) {
    CLI::App app{"Corvidhall game-backend simulator"};
    simulator::Options options;
    bool print_port = false;
    bool until_input_ends = false;
    std::string cert_dir;
    app.add_option("--port", options.port, "TCP port on 127.0.0.1 (0: any free port)");
    app.add_flag("--print-port", print_port, "print only the port number, not the URL");
    app.add_option("--scheme", options.scheme, "http or https")->check(CLI::IsMember({"http", "https"}));
    app.add_option("--cert-dir", cert_dir,
                   "https: directory of ca.pem, server.pem and server-key.pem (generated when missing)");
    app.add_option("--auto-approve-after", options.auto_approve_after,
                   "approve a pairing at this poll (0: only through POST /control/approve)");
    app.add_option("--time-scale", options.time_scale, "play the scripted game this many times faster");
    app.add_flag("--paused", options.paused, "the game moves only through POST /control/advance");
    // Stays empty when the option is not given, and the identifier that Options starts with is
    // then kept.
    std::vector<std::string> game_ids;
    app.add_option("--game-id", game_ids,
                   "a game's identifier; repeated: several games (pairings are approved for the first)");
    std::string accepted_at = "reconfirmed";
    app.add_option("--accepted-at", accepted_at,
                   "reconfirmed: acceptedAtMs renewed every 5 s; real: the moment the state was accepted")
        ->check(CLI::IsMember({"reconfirmed", "real"}));
    app.add_option("--clock-offset-ms", options.clocks.offset_ms,
                   "the backend's clock runs this far ahead of the host's (serverNowMs, acceptedAtMs, "
                   "deadlineServerMs)");
    app.add_option("--acceptance-clock-offset-ms", options.clocks.acceptance_offset_ms,
                   "the clock that stamps acceptedAtMs and deadlineServerMs runs this far ahead of the one "
                   "that stamps serverNowMs");
    app.add_flag("--until-input-ends", until_input_ends, "also stop when standard input ends");
    // CLI11 reports --help by throwing as well; exit() prints the help or the error and returns
    // the matching exit code.
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return app.exit(error);
    }
    // CLI11 checks each option by itself, so this dependency between two options is checked here,
    // before anything is started.
    if (options.scheme == "https" && cert_dir.empty()) {
        std::fprintf(stderr, "--scheme https needs --cert-dir\n");
        return 2;
    }
    options.cert_dir = cert_dir;
    // With "--game-id a --game-id b --game-id c", a becomes the main game and b and c the further
    // ones.
    if (!game_ids.empty()) {
        options.game_id = game_ids.front();
        options.more_game_ids.assign(game_ids.begin() + 1, game_ids.end());
    }
    options.acceptance =
        accepted_at == "real" ? simulator::Acceptance::Real : simulator::Acceptance::Reconfirmed;

    // Without this, writing to a connection that the client has already closed could end the
    // process; ignored, the write just fails with an error.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    try {
        simulator::BackendSimulator backend(options);
        const int port = backend.start();
        if (print_port) {
            std::printf("%d\n", port);
        } else {
            std::printf("%s\n", backend.url().c_str());
        }
        // Standard output is block-buffered when it is a pipe, so a parent process waiting for the
        // port or URL would not see it without the flush.
        std::fflush(stdout);
        std::fprintf(stderr, "ch-backend-simulator: serving %s%s%s\n", backend.url().c_str(),
                     options.scheme == "https" ? ", CA " : "",
                     options.scheme == "https" ? backend.ca_file().c_str() : "");
        if (until_input_ends) {
            // getline blocks until input arrives, so the thread cannot be joined on SIGINT. It is
            // detached, and it captures nothing from main because it may outlive main's locals.
            std::thread([] {
                std::string line;
                while (std::getline(std::cin, line)) {
                }
                g_stop = 1;
            }).detach();
        }
        // Polled every 100 ms, so a stop request is noticed within about that time.
        while (!g_stop) {
            ::usleep(100 * 1000);
        }
        backend.stop();
    } catch (const std::exception& error) {
        // Reached when the server cannot be set up or bound, for example on a port already in use;
        // unwinding has by then destroyed the backend.
        std::fprintf(stderr, "ch-backend-simulator: %s\n", error.what());
        return 1;
    }
    return 0;
}
