// Prints the delay from a state change at the game backend (the simulator) to the helper's "propose" line
// for it: median and 95th percentile over many changes. Figures only; nothing passes or fails on them.
//
// The helper binary runs in integration mode against an in-process simulator whose game moves only when
// this program advances it; each change is made at a random moment of the helper's 0.5 s polling cycle.
#include "build_paths.hpp"
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "helper_process.hpp"
#include "keyring_session.hpp"
#include "percentile.hpp"
#include "simulator.hpp"
#include "temp_root.hpp"

namespace {

using helper::Json;
using namespace std::chrono_literals;

constexpr int kChanges = 60;

int run() {
    simulator::Options options;
    options.paused = true;
    options.auto_approve_after = 1;
    simulator::BackendSimulator backend(options);
    backend.start();

    helper_test::TempRoot root;
    root.write_json("integration-config.json",
                    {{"backendURL", backend.url()}, {"keychainAccount", "device-benchmark"}});
    auto running = helper_test::start_helper(root.path());
    if (!running.process) {
        std::fprintf(stderr, "backend-bench: the helper did not start\n");
        return 1;
    }
    auto& helper = *running.process;
    if (!helper.wait_for(
            [](const Json& m) {
                return m.value("type", "") == "pairing" && m.value("code", "") == "Подключено";
            },
            10s)) {
        std::fprintf(stderr, "backend-bench: no pairing\n");
        return 1;
    }
    helper.send({{"type", "authority"}, {"epoch", 0}, {"hold", false}});

    std::mt19937 random(12345);
    std::uniform_int_distribution<int> offset_ms(0, 600);
    std::vector<double> delays;
    for (int i = 0; i < kChanges; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(offset_ms(random)));
        const auto changed = std::chrono::steady_clock::now();
        const std::int64_t version = backend.advance();
        const std::string prefix = "sim-game-1:" + std::to_string(version) + ":0:";
        const auto proposal = helper.wait_for(
            [&](const Json& m) {
                return m.value("type", "") == "propose" && m.value("id", "").rfind(prefix, 0) == 0;
            },
            5s);
        if (!proposal) {
            std::fprintf(stderr, "backend-bench: no proposal for version %lld\n",
                         static_cast<long long>(version));
            return 1;
        }
        delays.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - changed).count());
    }
    std::printf(
        "state change at the backend -> helper \"propose\" (%d changes, 0.5 s polling, loopback HTTP):\n",
        kChanges);
    std::printf("  median %.1f ms   p95 %.1f ms   min %.1f ms   max %.1f ms\n", percentile(delays, 0.5),
                percentile(delays, 0.95), *std::min_element(delays.begin(), delays.end()),
                *std::max_element(delays.begin(), delays.end()));
    helper.close_input();
    helper.wait_exit(10s);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (const int failed =
            helper_test::enter_keyring_session(build_paths::get("CH_KEYRING_WRAPPER"), argc, argv)) {
        return failed;
    }
    return run();
}
