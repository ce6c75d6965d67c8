/*
 * Finds out whether libobs has let go of its sources by counting them and polling until the count
 * is zero.
 */
#include "obs_sources.hpp"

#include "frontend_standin.hpp"

#include <obs.h>

#include <chrono>
#include <thread>

namespace test_support {
namespace {

int sourceCount() {
    int count = 0;
    obs_enum_all_sources(
        [](void* param, obs_source_t*) {
            ++*static_cast<int*>(param);
            return true;
        },
        &count);
    return count;
}

} // namespace

bool waitForNoSources(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (sourceCount() > 0) {
        // Checked only after a count above zero, so even a timeout of 0 succeeds when no source is
        // left.
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool removeAllSources() {
    frontend_standin::reset();
    obs_enum_all_sources(
        [](void*, obs_source_t* source) {
            obs_source_remove(source);
            return true;
        },
        nullptr);
    return waitForNoSources(5000);
}

} // namespace test_support
