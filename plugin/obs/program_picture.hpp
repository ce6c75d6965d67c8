// A small picture of OBS's program, read from the canvas libobs has just
// composed (every output channel drawn, as the output's encoders get it) on a
// thread of the plug-in's own, a few times a second: what the night's watch
// judges. Reading it costs OBS two tiny draws and a 32 × 18 read-back per
// picture, unlike a raw-video subscription, which makes libobs convert and
// read back every output frame at the canvas's size.
#pragma once

#include "program_frames.hpp"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace ch {

class ProgramPicture {
public:
    // A picture width × height every periodMs while started.
    ProgramPicture(int width, int height, int periodMs)
        : width_(width), height_(height), periodMs_(periodMs) {}
    ~ProgramPicture() { stop(); }
    ProgramPicture(const ProgramPicture&) = delete;
    ProgramPicture& operator=(const ProgramPicture&) = delete;

    void start();
    // Waits for a picture being read to be done, and frees what the reader
    // held in OBS's graphics.
    void stop();
    bool started() const { return reader.joinable(); }

    struct Frame {
        SmallPicture picture;
        uint64_t sequence = 0; // 0: none yet; counts up with each picture
        int64_t atMs = 0;      // monotonic: when libobs began composing it
    };
    // The newest picture since start (sequence 0 before the first).
    Frame latest() const;

private:
    void run();

    const int width_;
    const int height_;
    const int periodMs_;
    std::thread reader;
    mutable std::mutex lock;
    std::condition_variable wake;
    bool stopping = false;
    Frame newest;
};

} // namespace ch
