#include "helper_process.hpp"

#include <cerrno>
#include <csignal>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "runtime/output.hpp"

extern char** environ;

namespace helper_test {

std::vector<std::string> helper_arguments(const std::filesystem::path& root, const std::string& session,
                                          const std::filesystem::path& assets) {
    std::vector<std::string> arguments = {helper_binary(), "--root", root.string(), "--session", session};
    if (!assets.empty()) {
        arguments.insert(arguments.end(), {"--assets", assets.string()});
    }
    return arguments;
}

HelperProcess::HelperProcess(const std::vector<std::string>& arguments,
                             const std::filesystem::path& stderr_file)
    : stderr_file_(stderr_file) {
    int to_child[2];
    int from_child[2];
    // Close-on-exec keeps the parent's pipe ends out of the child, which would otherwise hold the
    // write end of its own input open and never see it end. The copies made by dup2 below do not
    // inherit the flag, so they survive the exec.
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    // The file is appended to, not truncated, so helpers started one after another with the same
    // file add to one log.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    std::vector<char*> argv;
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    // posix_spawn finds the end of the arguments by this null pointer. The other pointers refer to
    // the strings in `arguments`, which outlive the call.
    argv.push_back(nullptr);
    const int error = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    // The child's ends were closed just above: if the parent kept the write end of the output
    // pipe, read_line would not see the end of output when the child exits.
    input_ = to_child[1];
    output_ = from_child[0];
    if (error != 0) {
        throw std::runtime_error("posix_spawn failed");
    }
}

HelperProcess::~HelperProcess() {
    close_input();
    // Once reaped, the pid may belong to another process, so it must not be signalled. Otherwise
    // the child is killed without a grace period and waited for, which also means it can write
    // nothing more to the file read below.
    if (!reaped_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) {
        ::close(output_);
    }
    // A sanitizer build of the helper reports on its standard error, whatever the test checked.
    std::ifstream in(stderr_file_);
    const std::string errors((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const char* report : {"ThreadSanitizer", "AddressSanitizer", "runtime error:"}) {
        if (errors.find(report) != std::string::npos) {
            ADD_FAILURE() << "the helper reported: " << errors;
            break;
        }
    }
}

bool HelperProcess::send_raw(const std::string& bytes) {
    return input_ >= 0 && helper::write_all(input_, bytes);
}

void HelperProcess::close_input() {
    if (input_ >= 0) {
        ::close(input_);
        input_ = -1;
    }
}

std::optional<std::string> HelperProcess::read_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The buffer is searched before the clock is checked, so lines that have already arrived
        // are returned even with a timeout of 0.
        const auto newline = buffer_.find('\n');
        if (newline != std::string::npos) {
            std::string line = buffer_.substr(0, newline);
            buffer_.erase(0, newline + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        pollfd descriptor{output_, POLLIN, 0};
        const int ready = ::poll(&descriptor, 1, static_cast<int>(left.count()));
        // A signal cut the wait short; the next round works out the time left anew, so
        // interruptions do not lengthen the timeout.
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return std::nullopt;
        }
        char chunk[4096];
        const ssize_t n = ::read(output_, chunk, sizeof chunk);
        if (n <= 0) {
            return std::nullopt;
        }
        // A chunk may hold part of a line or several lines, so it is joined to what is left over
        // and searched again.
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

std::optional<helper::Json> HelperProcess::wait_for(const std::function<bool(const helper::Json&)>& accept,
                                                    std::chrono::milliseconds timeout,
                                                    std::vector<helper::Json>* skipped) {
    // One deadline covers all the lines, so a steady flow of unwanted messages cannot prolong the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const auto line = read_line(std::max(left, std::chrono::milliseconds(0)));
        if (!line) {
            return std::nullopt;
        }
        // Parsing does not throw here: a line that is not JSON becomes a discarded value and still
        // reaches `accept`, which therefore has to check the kind before it reads a member.
        helper::Json message = helper::Json::parse(*line, nullptr, false);
        if (accept(message)) {
            return message;
        }
        if (skipped) {
            skipped->push_back(std::move(message));
        }
    }
}

std::optional<helper::Json> HelperProcess::wait_for_type(const std::string& type,
                                                         std::chrono::milliseconds timeout,
                                                         std::vector<helper::Json>* skipped) {
    return wait_for([&](const helper::Json& m) { return m.is_object() && m.value("type", "") == type; },
                    timeout, skipped);
}

std::optional<int> HelperProcess::wait_exit(std::chrono::milliseconds timeout) {
    auto status = wait_pid(pid_, timeout);
    reaped_ = status.has_value();
    return status;
}

std::optional<int> wait_pid(pid_t pid, std::chrono::milliseconds timeout) {
    std::optional<int> result;
    eventually(
        [&] {
            int status = 0;
            // WNOHANG makes this return 0 while the process still runs, and `eventually` then
            // tries again. Success also reaps the process, so its status can be fetched just once.
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                // An exit with code 3 gives 3, and an end by SIGKILL gives -9, so the sign tells
                // the two apart.
                result = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
                return true;
            }
            return false;
        },
        timeout, 5ms); // every exit of a helper is waited for here: checked often
    return result;
}

} // namespace helper_test

namespace helper_test {

RunningHelper start_helper(const std::filesystem::path& root, const std::filesystem::path& assets) {
    RunningHelper running;
    auto process =
        std::make_unique<HelperProcess>(helper_arguments(root, kSession, assets), root / "helper-stderr.log");
    // The process is handed over only after "ready". Otherwise it is destroyed on return, which
    // kills the child and checks its error file.
    if (auto ready = process->wait_for_type("ready", 10s)) {
        running.ready = std::move(*ready);
        running.process = std::move(process);
    }
    return running;
}

bool sync_with(HelperProcess& process, const std::string& tag, std::vector<helper::Json>* skipped) {
    // These fields ask for a proposal without a state update, so the marker leaves the state
    // alone. The tag should be new for each call, as an older proposal with the same id that is
    // still unread would match too.
    process.send({{"type", "fixture"}, {"updateState", false}, {"privacyOnly", true}, {"id", tag}});
    return process
        .wait_for(
            [&](const helper::Json& m) {
                return m.is_object() && m.value("type", "") == "propose" && m.value("id", "") == tag;
            },
            10s, skipped)
        .has_value();
}

} // namespace helper_test
