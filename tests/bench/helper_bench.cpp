// Figures for the helper program, run as the plug-in runs it (its own
// process, protocol on its pipes, overlay on loopback):
//   - time from spawn to "ready" (median of 25 launches)   target <= 10 ms
//   - resident memory after start                          <= 8 MB
//     (before any overlay request: the HTTP layer is loaded by the first one)
//   - resident memory after 10,000 state requests          < 15 MB
//   - CPU used while idle for 10 s (heartbeats only)       < 0.5 %
//   - state-route requests per second, 8 clients           >= 10,000/s
//   - a state request while 8 slow-drip clients and 1,000 idle connections attack the port
//                                                           answered within 1 s
#include "build_paths.hpp"
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "overlay_attack.hpp"
#include "percentile.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Helper {
    pid_t pid = 0;
    int in = -1;  // our end of its standard input
    int out = -1; // our end of its standard output
    int port = 0;
    std::string capability;
};

std::string makeRoot() {
    char pattern[] = "/tmp/ch-helper-bench-XXXXXX";
    return mkdtemp(pattern);
}

// Spawns the helper and reads its output until "ready"; returns the time it took.
double spawnUntilReady(Helper& h, const std::string& root) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string program = build_paths::get("CH_HELPER_BINARY");
    std::vector<std::string> args{program, "--root", root, "--session", "bench-session"};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    const auto t0 = Clock::now();
    if (posix_spawn(&h.pid, program.c_str(), &fa, nullptr, argv.data(), environ) != 0)
        std::abort();
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    h.in = in[1];
    h.out = out[0];

    std::string buffer;
    char chunk[4096];
    for (;;) {
        const ssize_t n = read(h.out, chunk, sizeof chunk);
        if (n <= 0)
            std::abort();
        buffer.append(chunk, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t end; (end = buffer.find('\n', start)) != std::string::npos; start = end + 1) {
            const auto message = nlohmann::json::parse(buffer.substr(start, end - start), nullptr, false);
            if (message.is_object() && message.value("type", "") == "ready") {
                const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                h.port = message.value("port", 0);
                h.capability = message.value("capability", "");
                return ms;
            }
        }
        buffer.erase(0, start);
    }
}

// Keeps reading the helper's output (heartbeats) so that it never blocks.
std::thread drainOutput(int fd) {
    return std::thread([fd] {
        char chunk[4096];
        while (read(fd, chunk, sizeof chunk) > 0) {
        }
    });
}

void stopHelper(Helper& h, std::thread* drainer = nullptr) {
    close(h.in); // end of input: the helper stops its server and returns
    int status = 0;
    waitpid(h.pid, &status, 0);
    if (drainer)
        drainer->join();
    close(h.out);
}

long residentKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

double cpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14)
            utime = std::stol(field);
        if (i == 15) {
            stime = std::stol(field);
            break;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

} // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    const std::string root = makeRoot();

    std::vector<double> readyMs;
    for (int i = 0; i < 25; ++i) {
        Helper h;
        readyMs.push_back(spawnUntilReady(h, root));
        std::thread drainer = drainOutput(h.out);
        stopHelper(h, &drainer);
    }
    std::sort(readyMs.begin(), readyMs.end());
    std::printf("helper spawn to \"ready\": median %.2f ms over %zu launches (target <= 10 ms)\n",
                readyMs[readyMs.size() / 2], readyMs.size());

    Helper h;
    spawnUntilReady(h, root);
    std::thread drainer = drainOutput(h.out);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::printf("helper resident memory after start: %.1f MB (target <= 8 MB)\n", residentKb(h.pid) / 1024.0);

    const std::string statePath = "/" + h.capability + "/state";
    {
        httplib::Client client("127.0.0.1", h.port);
        client.set_keep_alive(true);
        int ok = 0;
        for (int i = 0; i < 10000; ++i)
            if (auto res = client.Get(statePath); res && res->status == 200)
                ++ok;
        std::printf("helper resident memory after %d state requests: %.1f MB (target < 15 MB)\n", ok,
                    residentKb(h.pid) / 1024.0);
    }

    const double cpu0 = cpuSeconds(h.pid);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double idle = (cpuSeconds(h.pid) - cpu0) / 10.0 * 100.0;
    std::printf("helper CPU while idle for 10 s: %.2f %% (target < 0.5 %%)\n", idle);

    std::atomic<long> served{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    const auto start = Clock::now();
    for (int c = 0; c < 8; ++c)
        clients.emplace_back([&] {
            httplib::Client client("127.0.0.1", h.port);
            client.set_keep_alive(true);
            while (!stop)
                if (auto res = client.Get(statePath); res && res->status == 200)
                    ++served;
        });
    std::this_thread::sleep_for(std::chrono::seconds(3));
    stop = true;
    for (auto& t : clients)
        t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("helper state route, 8 clients (one connection per answer): %.0f requests/s (target >= "
                "10000/s)\n",
                static_cast<double>(served) / seconds);

    {
        // The port under attack: 1,000 connections that never send and 8 clients that send a byte every
        // 250 ms; meanwhile a browser asks for the state twice a second.
        overlay_attack::raise_descriptor_limit();
        overlay_attack::Attack attack(h.port, 1000, 8, std::chrono::milliseconds(250), statePath);
        std::vector<double> answerMs;
        int failed = 0;
        const auto attackStart = Clock::now();
        while (Clock::now() - attackStart < std::chrono::seconds(8)) {
            httplib::Client browser("127.0.0.1", h.port);
            browser.set_connection_timeout(10);
            browser.set_read_timeout(10);
            const auto t0 = Clock::now();
            const auto res = browser.Get(statePath);
            if (res && res->status == 200)
                answerMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            else
                ++failed;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        std::printf(
            "helper state route under attack (%d idle connections, 8 slow-drip clients): median %.2f ms, "
            "95th percentile %.2f ms, slowest %.2f ms over %zu requests, %d failed (target: answered "
            "within 1 s)\n",
            attack.idle_opened(), answerMs.empty() ? -1.0 : percentile(answerMs, 0.5),
            answerMs.empty() ? -1.0 : percentile(answerMs, 0.95),
            answerMs.empty() ? -1.0 : percentile(answerMs, 1.0), answerMs.size(), failed);
        std::printf("helper under attack: %d of %d idle connections closed, slow clients cut off %d times, "
                    "resident memory %.1f MB\n",
                    attack.idle_closed(), attack.idle_opened(), attack.slow_cut_off(),
                    residentKb(h.pid) / 1024.0);
    }

    stopHelper(h, &drainer);
    std::system(("rm -rf '" + root + "'").c_str());
    return 0;
}
