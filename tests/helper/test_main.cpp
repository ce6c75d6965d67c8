#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#if defined(__SANITIZE_THREAD__)
// The tests' HTTP client comes from Debian's compiled cpp-httplib, whose internal synchronisation
// ThreadSanitizer cannot see; accesses it makes through intercepted calls are not checked.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libcpp-httplib.so\n";
}
#endif

int main(int argc, char** argv) {
#ifdef CH_KEYRING_WRAPPER
    // Suites that start the helper in integration mode need a Secret Service: run again inside a throw-away
    // D-Bus session with an unlocked keyring, unless already there.
    if (!std::getenv("CH_TEST_KEYRING")) {
        char self[4096];
        const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (length <= 0) {
            std::perror("readlink /proc/self/exe");
            return 127;
        }
        std::vector<std::string> words = {CH_KEYRING_WRAPPER,
                                          std::string(self, static_cast<std::size_t>(length))};
        for (int i = 1; i < argc; ++i) {
            words.emplace_back(argv[i]);
        }
        std::vector<char*> arguments;
        for (auto& word : words) {
            arguments.push_back(word.data());
        }
        arguments.push_back(nullptr);
        ::execv(arguments[0], arguments.data());
        std::perror("exec " CH_KEYRING_WRAPPER);
        return 127;
    }
#endif
    // Writing to a helper that has exited must fail with EPIPE, not end the test binary.
    std::signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
