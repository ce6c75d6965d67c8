// A weak reference to a watched OBS object together with its signal
// connections: disconnecting (or destroying) the watch breaks exactly those
// connections while the object lives, and releases the reference.
#pragma once

#include <obs.hpp>

#include <utility>
#include <vector>

namespace ch {

class SourceWatch {
public:
    using Signal = std::pair<const char*, signal_callback_t>;

    SourceWatch() = default;
    SourceWatch(obs_source_t* source, std::vector<Signal> connections, void* data);
    ~SourceWatch() { disconnect(); }
    SourceWatch(SourceWatch&& other) noexcept { *this = std::move(other); }
    SourceWatch& operator=(SourceWatch&& other) noexcept;
    SourceWatch(const SourceWatch&) = delete;
    SourceWatch& operator=(const SourceWatch&) = delete;

    void disconnect();
    // The watched object still lives in OBS: not destroyed, not removed (a
    // removed source may outlive its removal while someone holds it).
    bool alive() const;
    // A strong reference while the object lives, else null.
    OBSSourceAutoRelease get() const { return obs_weak_source_get_source(weak); }

private:
    OBSWeakSourceAutoRelease weak;
    std::vector<Signal> connections;
    void* data = nullptr;
};

} // namespace ch
