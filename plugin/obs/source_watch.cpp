/*
 * Ties signal callbacks to a source without keeping it alive. The connections made are remembered
 * so that disconnect() can undo them, and a move hands them to another watch.
 */
#include "source_watch.hpp"

namespace ch {

SourceWatch::SourceWatch(obs_source_t* source, std::vector<Signal> watched, void* userData)
    : weak(obs_source_get_weak_source(source)), connections(std::move(watched)), data(userData) {
    signal_handler_t* handler = obs_source_get_signal_handler(source);
    for (const Signal& signal : connections)
        signal_handler_connect(handler, signal.first, signal.second, data);
}

SourceWatch& SourceWatch::operator=(SourceWatch&& other) noexcept {
    if (this != &other) {
        // Breaks this watch's own connections before their list is overwritten; otherwise they
        // could no longer be undone.
        disconnect();
        weak = std::move(other.weak);
        connections = std::move(other.connections);
        data = other.data;
        other.connections.clear();
    }
    return *this;
}

bool SourceWatch::alive() const {
    OBSSourceAutoRelease source = get();
    return source && !obs_source_removed(source);
}

void SourceWatch::disconnect() {
    // The strong reference keeps the signal handler valid during the loop.
    if (OBSSourceAutoRelease source = get()) {
        signal_handler_t* handler = obs_source_get_signal_handler(source);
        for (const Signal& signal : connections)
            signal_handler_disconnect(handler, signal.first, signal.second, data);
    }
    // Emptying both makes a second call, such as the destructor's, do nothing.
    connections.clear();
    weak = nullptr;
}

} // namespace ch
