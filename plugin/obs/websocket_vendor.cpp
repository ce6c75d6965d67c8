/*
 * Reaches obs-websocket through libobs procedure handlers. create asks the global handler for
 * obs-websocket's own handler, registers a vendor name there and keeps both pointers in the
 * returned object. The other methods fill a calldata with their arguments and pass it to run,
 * which adds the vendor and reports the outcome.
 */
#include "websocket_vendor.hpp"

namespace ch {
namespace {

// As obs-websocket reads a request callback out of its calldata.
struct RequestCallbackRecord {
    WebSocketVendor::RequestCallback callback;
    void* data;
};

// A calldata freed on every path.
struct CallData {
    calldata_t data{};
    CallData() { calldata_init(&data); }
    ~CallData() { calldata_free(&data); }
    CallData(const CallData&) = delete;
    CallData& operator=(const CallData&) = delete;
};

} // namespace

WebSocketVendor* WebSocketVendor::create(const char* name) {
    proc_handler_t* global = obs_get_proc_handler();
    if (!global)
        return nullptr;
    CallData api;
    if (!proc_handler_call(global, "obs_websocket_api_get_ph", &api.data))
        return nullptr; // obs-websocket is not loaded
    auto* handler = static_cast<proc_handler_t*>(calldata_ptr(&api.data, "ph"));
    if (!handler)
        return nullptr;
    CallData registration;
    calldata_set_string(&registration.data, "name", name);
    if (!proc_handler_call(handler, "vendor_register", &registration.data))
        return nullptr;
    void* vendor = calldata_ptr(&registration.data, "vendor");
    // The call can succeed and still yield no vendor, so the pointer decides. It stays usable
    // after registration is freed, since a calldata stores only the address. The caller owns the
    // new object.
    return vendor ? new WebSocketVendor(handler, vendor) : nullptr;
}

bool WebSocketVendor::run(const char* procedure, calldata_t* data) {
    calldata_set_ptr(data, "vendor", vendor);
    // Both results count: proc_handler_call is false when no procedure has that name, and
    // "success" is the procedure's own verdict, read as false when it was never set.
    return proc_handler_call(handler, procedure, data) && calldata_bool(data, "success");
}

bool WebSocketVendor::registerRequest(const char* type, RequestCallback callback, void* data) {
    // obs-websocket copies the record during the call.
    RequestCallbackRecord record{callback, data};
    CallData call;
    calldata_set_string(&call.data, "type", type);
    calldata_set_ptr(&call.data, "callback", &record);
    return run("vendor_request_register", &call.data);
}

bool WebSocketVendor::unregisterRequest(const char* type) {
    CallData call;
    calldata_set_string(&call.data, "type", type);
    return run("vendor_request_unregister", &call.data);
}

bool WebSocketVendor::emitEvent(const char* type, obs_data_t* data) {
    CallData call;
    calldata_set_string(&call.data, "type", type);
    calldata_set_ptr(&call.data, "data", data);
    return run("vendor_event_emit", &call.data);
}

} // namespace ch
