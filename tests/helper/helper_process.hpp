// Runs the real helper binary as a child process and speaks the line protocol on its pipes.
#pragma once

#include "build_paths.hpp"
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "json/json_text.hpp"
#include "wait.hpp"

namespace helper_test {

using namespace std::chrono_literals;

// The helper binary built with the tests; CH_HELPER_UNDER_TEST names another one (for instance an older
// build, to see a test fail without the change it checks).
inline const char* helper_binary() {
    const char* other = std::getenv("CH_HELPER_UNDER_TEST");
    return other && *other ? other : build_paths::get("CH_HELPER_BINARY");
}

// The helper's argument vector (program name first) for this root and session.
std::vector<std::string> helper_arguments(const std::filesystem::path& root, const std::string& session,
                                          const std::filesystem::path& assets = {});

class HelperProcess {
public:
    // Starts the helper with these arguments (program name first); its standard error goes to
    // `stderr_file`.
    HelperProcess(const std::vector<std::string>& arguments, const std::filesystem::path& stderr_file);
    ~HelperProcess();
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Writes raw bytes to the helper's standard input.
    bool send_raw(const std::string& bytes);
    bool send(const helper::Json& message) { return send_raw(message.dump() + "\n"); }
    void close_input();

    // The next line of the helper's standard output (without its line feed), or nullopt after `timeout`
    // or at end of output.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout);

    // Reads messages until one satisfies `accept`; the others are collected in `skipped` when given.
    std::optional<helper::Json> wait_for(const std::function<bool(const helper::Json&)>& accept,
                                         std::chrono::milliseconds timeout,
                                         std::vector<helper::Json>* skipped = nullptr);
    std::optional<helper::Json> wait_for_type(const std::string& type, std::chrono::milliseconds timeout,
                                              std::vector<helper::Json>* skipped = nullptr);

    // Waits for the process to end: its exit status, or -signal when a signal ended it, nullopt on timeout.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);

private:
    pid_t pid_ = -1;
    std::filesystem::path stderr_file_;
    int input_ = -1;
    int output_ = -1;
    std::string buffer_;
    bool reaped_ = false;
};

// Waits without blocking forever for `pid` (a child or an adopted orphan) to end.
std::optional<int> wait_pid(pid_t pid, std::chrono::milliseconds timeout);

} // namespace helper_test

namespace helper_test {

inline constexpr const char* kSession = "0b6f3a52-6a53-4c3e-9b0e-3c1f2a7d9e10";

// A helper started in a temporary root, after its "ready".
struct RunningHelper {
    std::unique_ptr<HelperProcess> process;
    helper::Json ready;
    int port() const { return ready.value("port", 0); }
    std::string capability() const { return ready.value("capability", ""); }
    std::string prefix() const { return "/" + capability() + "/"; }
};

// Starts the helper in `root` (standard error to helper-stderr.log there) and waits for "ready"; the
// returned process is null when no "ready" came.
RunningHelper start_helper(const std::filesystem::path& root, const std::filesystem::path& assets = {});

// In fixture mode: sends a fixture that only proposes, with id `tag`, and waits for that proposal, so that
// every line sent before it has been handled.
bool sync_with(HelperProcess& process, const std::string& tag, std::vector<helper::Json>* skipped = nullptr);

} // namespace helper_test
