// A stand-in for the helper program whose behaviour the test chooses, one
// mode per launch: CH_TEST_HELPER_MODES="exit:3,speak,..." (the last mode
// repeats). Launches are counted in <root>/scripted-helper-launches; every
// line read from standard input is appended to <root>/scripted-helper-input.
//
//   speak        "ready" (a helper in probe mode) and a heartbeat every 250 ms;
//                ends at end of input
//   follow-once  speak, but as a helper in integration mode that reads one
//                fresh state of its game ({"type": "game", "followed": true})
//                and none after it
//   silent       says nothing; ends at end of input
//   ignore-term  speak, but SIGTERM is ignored
//   exit:N       exits at once with status N
//   flood        writes 70000 bytes without a line feed, then waits
//   deaf         speak, but never reads standard input
//   stderr       writes "scripted stderr\n" to standard error, then speak
//   chatty       "ready", then a burst of heartbeats just under 64000 bytes
//                for every {"type":"more"} line it reads
//   rejected     as chatty, but the burst is one music proposal over and
//                over, which the controller in HOLD rejects and logs
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::mutex outputLock;

void emitLine(const std::string& line) {
    std::lock_guard<std::mutex> lock(outputLock);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string modeForLaunch(const std::string& root) {
    const std::string counter = root + "/scripted-helper-launches";
    int launch = 0;
    {
        std::ifstream in(counter);
        std::string line;
        while (std::getline(in, line))
            ++launch;
    }
    std::ofstream(counter, std::ios::app) << getpid() << "\n";

    std::vector<std::string> modes;
    const char* env = std::getenv("CH_TEST_HELPER_MODES");
    std::stringstream list(env ? env : "speak");
    for (std::string mode; std::getline(list, mode, ',');)
        modes.push_back(mode);
    if (modes.empty())
        return "speak";
    return modes[std::min<size_t>(static_cast<size_t>(launch), modes.size() - 1)];
}

} // namespace

int main(int argc, char** argv) {
    std::string root, session;
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--root")
            root = argv[++i];
        else if (arg == "--session")
            session = argv[++i];
    }
    const std::string mode = modeForLaunch(root);

    if (mode.rfind("exit:", 0) == 0)
        return std::atoi(mode.c_str() + 5);
    if (mode == "flood") {
        std::string junk(70000, 'x');
        emitLine(junk);
        pause();
        return 0;
    }
    if (mode == "chatty" || mode == "rejected") {
        emitLine("{\"type\": \"ready\", \"session\": \"" + session +
                 "\", \"port\": 4321, \"capability\": \"cap\", \"mode\": \"probe\"}");
        const std::string beat =
            mode == "chatty"
                ? "{\"type\": \"heartbeat\", \"session\": \"" + session + "\"}\n"
                : "{\"type\": \"propose\", \"session\": \"" + session +
                      "\", \"id\": \"flood\", \"epoch\": 0, \"volume\": 0.5, \"expires\": 1e15}\n";
        // Every burst ends with a heartbeat, so the helper stays online.
        const std::string heartbeat = "{\"type\": \"heartbeat\", \"session\": \"" + session + "\"}\n";
        std::string burst;
        while (burst.size() + beat.size() + heartbeat.size() < 64000)
            burst += beat;
        burst += heartbeat;
        for (std::string line; std::getline(std::cin, line);) {
            if (line.find("\"more\"") == std::string::npos)
                continue;
            std::fwrite(burst.data(), 1, burst.size(), stdout);
            std::fflush(stdout);
        }
        return 0;
    }
    if (mode == "ignore-term")
        std::signal(SIGTERM, SIG_IGN);
    if (mode == "stderr") {
        std::fputs("scripted stderr\n", stderr);
        std::fflush(stderr);
    }

    const pid_t parent = getppid();
    std::atomic<bool> done{false};
    std::thread heartbeat;
    if (mode != "silent") {
        const std::string helperMode = mode == "follow-once" ? "integration" : "probe";
        // CH_SCRIPTED_CAPABILITY: the overlay capability it announces.
        const char* capability = std::getenv("CH_SCRIPTED_CAPABILITY");
        emitLine("{\"type\": \"ready\", \"session\": \"" + session +
                 "\", \"port\": 4321, \"capability\": \"" + (capability ? capability : "cap") +
                 "\", \"mode\": \"" + helperMode + "\"}");
        if (mode == "follow-once")
            emitLine("{\"type\": \"game\", \"followed\": true, \"session\": \"" + session + "\"}");
        heartbeat = std::thread([&] {
            while (!done) {
                if (getppid() != parent)
                    std::_Exit(0);
                emitLine("{\"type\": \"heartbeat\", \"session\": \"" + session + "\"}");
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
            }
        });
    }
    if (mode == "deaf") {
        heartbeat.join();
        return 0;
    }
    std::ofstream input(root + "/scripted-helper-input", std::ios::app);
    for (std::string line; std::getline(std::cin, line);)
        input << line << "\n" << std::flush;
    done = true;
    if (heartbeat.joinable())
        heartbeat.join();
    return 0;
}
