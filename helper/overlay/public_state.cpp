#include "public_state.hpp"

#include <cmath>
#include <cstdio>
#include <optional>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "runtime/durable_file.hpp"
#include "runtime/output.hpp"
#include "state_shapes.hpp"

namespace helper {

std::optional<Json> read_json_object_file(const std::filesystem::path& file) {
    std::error_code error;
    if (!std::filesystem::exists(file, error)) {
        return std::nullopt;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw std::runtime_error("file_unreadable: " + file.string());
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        throw std::runtime_error("file_unreadable: " + file.string());
    }
    auto parsed = parse_object(text);
    if (!parsed) {
        throw std::runtime_error("invalid_json_object: " + file.string());
    }
    return parsed;
}

std::string persist_public_state(const std::filesystem::path& directory, const Json& state) {
    const std::string error = write_file_durably(directory / "public-state.json",
                                                 directory / "public-state.tmp", dump_spaced(state));
    return error.empty() ? error : "public_state_write_failed: " + error;
}

PublicState::PublicState(std::filesystem::path directory, Json initial, Json configuration)
    : directory_(std::move(directory)), configuration_(std::move(configuration)), state_(std::move(initial)) {
}

std::string PublicState::serialized() const {
    std::lock_guard<std::mutex> guard(lock_);
    return dump_spaced(state_);
}

Json PublicState::version() const {
    std::lock_guard<std::mutex> guard(lock_);
    const auto it = state_.find("version");
    return it == state_.end() ? Json() : *it;
}

Json PublicState::snapshot() const {
    std::lock_guard<std::mutex> guard(lock_);
    return state_;
}

void PublicState::replace(const std::function<Json(const Json& previous)>& build) {
    std::lock_guard<std::mutex> file_guard(file_lock_);
    Json next;
    {
        std::lock_guard<std::mutex> guard(lock_);
        next = build(state_);
        state_ = next;
    }
    persist(next);
}

void PublicState::publish_actual(const Json& public_state) {
    std::lock_guard<std::mutex> file_guard(file_lock_);
    Json next = actual_state(public_state, configuration_);
    {
        std::lock_guard<std::mutex> guard(lock_);
        state_ = next;
    }
    persist(next);
}

bool same_public_state(const Json& written, const Json& next) {
    if (!written.is_object() || !next.is_object()) {
        return written == next;
    }
    Json a = written;
    Json b = next;
    for (const char* key : {"anchorMs", "remainingMs"}) {
        a.erase(key);
        b.erase(key);
    }
    if (a != b) {
        return false;
    }
    const auto number = [](const Json& state, const char* key) -> std::optional<std::int64_t> {
        const auto it = state.find(key);
        if (it == state.end() || !it->is_number_integer()) {
            return std::nullopt;
        }
        return it->get<std::int64_t>();
    };
    const auto remaining_a = number(written, "remainingMs");
    const auto remaining_b = number(next, "remainingMs");
    if (next.value("running", false) != true || !remaining_a || !remaining_b) {
        return written.value("remainingMs", Json()) == next.value("remainingMs", Json());
    }
    // A running timer that has run out shows zero whatever its anchor: a speaker over time while the
    // backend keeps the timer running is not a change every polling cycle.
    if (*remaining_a == 0 && *remaining_b == 0) {
        return true;
    }
    const auto anchor_a = number(written, "anchorMs");
    const auto anchor_b = number(next, "anchorMs");
    if (!anchor_a || !anchor_b) {
        return false;
    }
    // In doubles: the numbers come from outside and may be anywhere in the int64 range.
    const double end_a = static_cast<double>(*anchor_a) + static_cast<double>(*remaining_a);
    const double end_b = static_cast<double>(*anchor_b) + static_cast<double>(*remaining_b);
    return std::fabs(end_a - end_b) <= static_cast<double>(kTimerEndSlackMs);
}

void PublicState::persist(const Json& state) {
    if (!written_.is_null() && same_public_state(written_, state)) {
        return;
    }
    const std::string error = persist_public_state(directory_, state);
    if (!error.empty()) {
        // The state in memory stays in force and is served; the next state tries the file again.
        std::fprintf(stderr, "%s\n", error.c_str());
        return;
    }
    written_ = state;
}

} // namespace helper
