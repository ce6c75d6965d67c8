#include "public_state.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "output.hpp"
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
    const std::filesystem::path temporary = directory / "public-state.tmp";
    const std::filesystem::path target = directory / "public-state.json";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return "public_state_write_failed: " + std::string(std::strerror(errno));
    }
    const bool written = write_all(fd, dump_spaced(state));
    const int write_errno = errno;
    if (::close(fd) != 0 || !written) {
        return "public_state_write_failed: " + std::string(std::strerror(written ? errno : write_errno));
    }
    if (std::rename(temporary.c_str(), target.c_str()) != 0) {
        return "public_state_rename_failed: " + std::string(std::strerror(errno));
    }
    return {};
}

// Writes nothing: written_ stays null, so the first state stored later goes to the file even when
// it equals `initial`.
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
    std::lock_guard<std::mutex> guard(lock_);
    store_locked(build(state_));
}

void PublicState::publish_actual(const Json& public_state) {
    std::lock_guard<std::mutex> guard(lock_);
    store_locked(actual_state(public_state, configuration_));
}

void PublicState::store_locked(Json next) {
    state_ = std::move(next);
    const std::string error = persist_public_state(directory_, state_);
    if (!error.empty()) {
        // The state in memory stays in force and is served; the next change tries the file again.
        std::fprintf(stderr, "%s\n", error.c_str());
    }
}

} // namespace helper
