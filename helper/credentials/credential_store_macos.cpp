// macOS: the login keychain through the `security` tool, started directly (no shell), each argument
// separate. Reading prints the password on the tool's standard output, which is captured here. Storing goes
// through the tool's interactive mode (`security -i`) with the command written to its standard input, so the
// token never appears in any process's argument list.
//
// Only POSIX calls: the same code runs on Linux against a stand-in of the tool (tests/credentials). What
// exists only on macOS is marked __APPLE__, with the Linux equivalent beside it.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "keychain_store.hpp"

extern char** environ;

namespace helper {

namespace {

struct ToolResult {
    int status = -1; // exit status; -1 when the tool could not be run or ended by a signal
    bool timed_out = false;
    std::string output;
};

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000));
}

// Reads the tool's standard output until it ends or the deadline passes (false then).
bool read_until(int fd, std::string& output, Clock::time_point deadline) {
    char buffer[4096];
    for (;;) {
        pollfd readable{fd, POLLIN, 0};
        const int ready = ::poll(&readable, 1, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready == 0) {
            if (Clock::now() >= deadline) {
                return false;
            }
            continue;
        }
        if (ready < 0) {
            return true; // nothing more can be read; the exit status decides
        }
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return true;
        }
        output.append(buffer, static_cast<std::size_t>(n));
    }
}

// Waits for the tool to end until the deadline: its wait status, or nullopt when it still runs.
std::optional<int> wait_until(pid_t pid, Clock::time_point deadline) {
    for (;;) {
        int status = 0;
        const pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == pid) {
            return status;
        }
        if (ended < 0 && errno != EINTR) {
            return -1;
        }
        if (Clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Runs the tool with `arguments`, writes `input` to its standard input and closes it, and captures its
// standard output. Its standard error goes nowhere: it may quote what it was given. A tool that has not
// ended within `timeout` (a keychain that never answers) is killed and reaped, and the result says so.
ToolResult run_tool(const std::string& tool, const std::vector<std::string>& arguments,
                    const std::string& input, std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    ToolResult result;
    int to_child[2];
    int from_child[2];
    if (::pipe(to_child) != 0) {
        return result;
    }
    if (::pipe(from_child) != 0) {
        ::close(to_child[0]);
        ::close(to_child[1]);
        return result;
    }
    for (const int fd : {to_child[1], from_child[0]}) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, to_child[0]);
    posix_spawn_file_actions_addclose(&actions, from_child[1]);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The tool starts with default SIGPIPE handling (the helper ignores it) and inherits no descriptor of
    // ours but its standard input, output and error.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    short flags = POSIX_SPAWN_SETSIGDEF;
#if defined(__APPLE__)
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#else
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif
    posix_spawnattr_setflags(&attributes, flags);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(tool.c_str()));
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, tool.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(to_child[0]);
    ::close(from_child[1]);
    if (spawned != 0) {
        ::close(to_child[1]);
        ::close(from_child[0]);
        return result;
    }
#if defined(__APPLE__)
    // A tool that ends without reading gives EPIPE here rather than SIGPIPE (the helper's main also ignores
    // SIGPIPE, which covers Linux).
    ::fcntl(to_child[1], F_SETNOSIGPIPE, 1);
#endif
    // The command fits in the pipe's buffer, so writing it all before reading cannot dead-lock.
    std::size_t written = 0;
    while (written < input.size()) {
        const ssize_t n = ::write(to_child[1], input.data() + written, input.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    ::close(to_child[1]);
    // The output may stay open after the tool has gone (a process it started keeps it): the deadline ends
    // the reading, not the end of the output alone.
    const bool read_whole = read_until(from_child[0], result.output, deadline);
    ::close(from_child[0]);
    std::optional<int> status = read_whole ? wait_until(pid, deadline) : std::nullopt;
    if (!status) {
        ::kill(pid, SIGKILL);
        int killed = 0;
        while (::waitpid(pid, &killed, 0) < 0 && errno == EINTR) {
        }
        result.timed_out = true;
        result.output.clear();
        return result;
    }
    result.status = *status >= 0 && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    return result;
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// A value that can stand inside double quotes on one interactive command line: no quote, backslash or
// control character that the tool's line splitter would read differently.
bool quotable(const std::string& value) {
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\' || byte < 0x20 || byte == 0x7F) {
            return false;
        }
    }
    return true;
}

class KeychainStore final : public CredentialStore {
public:
    KeychainStore(std::string tool, std::chrono::milliseconds timeout)
        : tool_(std::move(tool)), timeout_(timeout) {}

    std::optional<std::string> read_token(const std::string& account) override {
        ToolResult result = run({"find-generic-password", "-s", kCredentialService, "-a", account, "-w"}, {});
        if (result.status != 0) {
            return std::nullopt;
        }
        return trimmed(result.output);
    }

    void save_token(const std::string& account, const std::string& token) override {
        if (token.empty() || !quotable(token) || !quotable(account)) {
            throw CredentialError("secure_store_verification_failed");
        }
        const std::string command = std::string("add-generic-password -U -s \"") + kCredentialService +
                                    "\" -a \"" + account + "\" -w \"" + token + "\"\n";
        const ToolResult result = run({"-i"}, command);
        if (result.status != 0) {
            throw CredentialError("secure_store_verification_failed");
        }
        const auto read_back = read_token(account);
        if (!read_back || *read_back != token) {
            throw CredentialError("secure_store_verification_failed");
        }
    }

private:
    // Runs the tool; one that does not end within the time-out fails the operation.
    ToolResult run(const std::vector<std::string>& arguments, const std::string& input) const {
        ToolResult result = run_tool(tool_, arguments, input, timeout_);
        if (result.timed_out) {
            throw CredentialError("credential_store_timed_out");
        }
        return result;
    }

    std::string tool_;
    std::chrono::milliseconds timeout_;
};

} // namespace

std::unique_ptr<CredentialStore> keychain_credential_store(std::string security_tool,
                                                           std::chrono::milliseconds timeout) {
    return std::make_unique<KeychainStore>(std::move(security_tool), timeout);
}

std::unique_ptr<CredentialStore> platform_credential_store() {
    return keychain_credential_store(kSecurityToolPath);
}

} // namespace helper
