// Waiting in a test for something another thread or process does, shared by the helper's suites.
#pragma once

#include <chrono>
#include <functional>

namespace helper_test {

using namespace std::chrono_literals;

// Checks `condition` every `period` until it holds (true) or it still fails once `timeout` has passed
// (false). A check made after the timeout always comes before a false.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                std::chrono::milliseconds period = 20ms);

} // namespace helper_test
