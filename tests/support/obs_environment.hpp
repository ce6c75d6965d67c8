// A real libobs in the test process: started with video (OpenGL, llvmpipe
// under Xvfb) and audio reset and the image-source, obs-ffmpeg and
// obs-filters modules; shut down at the end with a check that nothing leaked.
#pragma once

#include <gtest/gtest.h>

namespace test_support {

class ObsEnvironment : public ::testing::Environment {
public:
    void SetUp() override;
    void TearDown() override;
};

// Waits until libobs has destroyed every source (destruction is deferred).
bool waitForNoSources(int timeoutMs);

// Between tests: drops the frontend stand-in's program scene, removes every
// source and waits until they are gone. False when a reference was kept.
bool removeAllSources();

} // namespace test_support
