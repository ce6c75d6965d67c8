#include "backend_contact.hpp"

namespace helper {

Json backend_hold(ContactFailure failure) {
    Json message = Json::object();
    message["type"] = "backend-hold";
    switch (failure) {
    case ContactFailure::unreachable:
        message["reason"] = kBackendUnreachable;
        break;
    case ContactFailure::clock_off:
        message["reason"] = kBackendClockOff;
        break;
    case ContactFailure::late:
        message["reason"] = kBackendStateLate;
        break;
    case ContactFailure::link_slow:
        message["reason"] = kBackendLinkSlow;
        break;
    case ContactFailure::credential_store:
        message["reason"] = kCredentialStoreUnavailable;
        break;
    case ContactFailure::refused:
        break; // the plug-in reads a bare request as the device's authorisation withdrawn
    }
    return message;
}

BackendContact::BackendContact(std::int64_t start_ms, std::int64_t limit_ms)
    : last_contact_ms_(start_ms), limit_ms_(limit_ms) {}

void BackendContact::reached(std::int64_t now_ms) {
    last_contact_ms_ = now_ms;
    last_failure_.reset();
}

void BackendContact::failed(ContactFailure failure, std::int64_t now_ms) {
    last_failure_ = failure;
    last_failure_ms_ = now_ms;
}

std::optional<Json> BackendContact::overdue(std::int64_t now_ms) const {
    if (now_ms - last_contact_ms_ <= limit_ms_) {
        return std::nullopt;
    }
    const bool recent = last_failure_ && now_ms - last_failure_ms_ <= limit_ms_;
    return backend_hold(recent ? *last_failure_ : ContactFailure::unreachable);
}

} // namespace helper
