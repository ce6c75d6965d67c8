// The integration mode as the helper's main sees it: the integration client with its credential store
// behind a small interface, built as a module of its own (integration_module.cpp) so that libcurl, its TLS
// stack and libsecret with GLib are loaded only by a helper that runs in integration mode
// (helper_modules.hpp).
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "module_entry.hpp"
#include "json/json_text.hpp"
#include "runtime/worker_watch.hpp"

namespace helper {

struct IntegrationSessionContext {
    std::filesystem::path root;
    Json configuration; // the content of integration-config.json, read at start
    std::function<void(Json)> emit;
    std::function<void(const Json&)> publish;
    std::function<void(const std::string& event, const Json& fields)> journal;
    // The worker marks its bounded steps here, for the watchdog on the heartbeat thread (or null).
    WorkerWatch* watch = nullptr;
};

class IntegrationSession {
public:
    virtual ~IntegrationSession() = default;

    // The plug-in's "authority" and "ack" (called on the main thread).
    virtual void authority(const Json& message) = 0;
    virtual void acknowledge(const Json& message) = 0;

    // Stops the client's worker and waits for it (a request in progress ends within its time-out).
    virtual void stop() = 0;
};

} // namespace helper

// The module's entry point: opens the platform's credential store and creates the integration client
// (IntegrationClient), which starts its worker. Throws what the client's constructor throws.
extern "C" CH_HELPER_MODULE_ENTRY helper::IntegrationSession*
ch_helper_new_integration_session(helper::IntegrationSessionContext* context);
