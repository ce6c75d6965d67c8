// A small picture of OBS's program, read from the canvas libobs has just
// composed (every output channel drawn, as the output's encoders get it) a
// few times a second, on OBS's graphics thread between two frames: what the
// night's watch judges. Reading it costs OBS two tiny draws and a 32 × 18
// read-back per picture, unlike a raw-video subscription, which makes libobs
// convert and read back every output frame at the canvas's size.
#pragma once

#include "program_frames.hpp"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace ch {

class ProgramPicture {
public:
    // A picture width × height every periodMs while started.
    ProgramPicture(int width, int height, int periodMs);
    ~ProgramPicture();
    ProgramPicture(const ProgramPicture&) = delete;
    ProgramPicture& operator=(const ProgramPicture&) = delete;

    void start();
    // No picture is asked for after it returns (one already asked for may
    // still be read, into a picture nobody takes).
    void stop();
    bool started() const { return reader.joinable(); }

    struct Frame {
        SmallPicture picture;
        uint64_t sequence = 0; // 0: none yet; counts up with each picture
        int64_t atMs = 0;      // monotonic: when libobs began composing it
    };
    // The newest picture since start (sequence 0 before the first).
    Frame latest() const;

    struct Inbox;

private:
    // Asks OBS's graphics thread for a picture every periodMs.
    void run(const std::shared_ptr<Inbox>& shared);

    const int width_;
    const int height_;
    const int periodMs_;
    std::thread reader;
    std::mutex lock;
    std::condition_variable wake;
    bool stopping = false;
    std::shared_ptr<Inbox> inbox; // this start's
};

} // namespace ch
