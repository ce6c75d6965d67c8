// A vendor of obs-websocket: requests that its clients (a Stream Deck, Bitfocus
// Companion) call with "CallVendorRequest", and events they receive as
// "VendorEvent". obs-websocket offers this through libobs's procedure
// handlers (the calls its API header wraps), so the module needs neither
// that header nor obs-websocket itself: without it, or before it has loaded,
// there is no vendor and nothing else changes.
#pragma once

#include <obs.h>

namespace ch {

class WebSocketVendor {
public:
    // obs-websocket's request callback: the request's data, the response to fill.
    using RequestCallback = void (*)(obs_data_t* request, obs_data_t* response, void* data);

    // Registers the vendor; null without obs-websocket. Call it from
    // obs_module_post_load, once every module has loaded.
    static WebSocketVendor* create(const char* name);

    bool registerRequest(const char* type, RequestCallback callback, void* data);
    bool unregisterRequest(const char* type);
    // Does not take data over (the caller releases it).
    bool emitEvent(const char* type, obs_data_t* data);

private:
    WebSocketVendor(proc_handler_t* procedures, void* registered) : handler(procedures), vendor(registered) {}
    bool run(const char* procedure, calldata_t* data);

    proc_handler_t* handler;
    void* vendor;
};

} // namespace ch
