// Running a test program inside a throw-away D-Bus session with an unlocked keyring
// (scripts/with-keyring.sh), for programs that start the helper in integration mode.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

namespace helper_test {

// Unless already inside such a session, runs this program again inside one through `wrapper` and never
// returns (127 when that fails); inside one it returns at once.
inline int enter_keyring_session(const char* wrapper, int argc, char** argv) {
    if (std::getenv("CH_TEST_KEYRING")) {
        return 0;
    }
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        std::perror("readlink /proc/self/exe");
        return 127;
    }
    std::vector<std::string> words = {wrapper, std::string(self, static_cast<std::size_t>(length))};
    for (int i = 1; i < argc; ++i) {
        words.emplace_back(argv[i]);
    }
    std::vector<char*> arguments;
    for (auto& word : words) {
        arguments.push_back(word.data());
    }
    arguments.push_back(nullptr);
    ::execv(arguments[0], arguments.data());
    std::perror(wrapper);
    return 127;
}

} // namespace helper_test
