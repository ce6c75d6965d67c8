/*
 * Polls a condition against a steady-clock deadline, so that setting the system time during a test
 * neither shortens nor lengthens the wait.
 */
#include "wait.hpp"

#include <thread>

namespace helper_test {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                std::chrono::milliseconds period) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(period);
    }
    return true;
}

} // namespace helper_test
