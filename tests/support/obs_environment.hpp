// A real libobs in the test process: started with video (OpenGL, llvmpipe
// under Xvfb) and audio reset and the image-source, obs-ffmpeg and
// obs-filters modules; shut down at the end with a check that nothing leaked.
#pragma once

#include "obs_sources.hpp"

#include <gtest/gtest.h>

namespace test_support {

class ObsEnvironment : public ::testing::Environment {
public:
    void SetUp() override;
    void TearDown() override;

private:
    bool started = false; // libobs came up: only then is there anything to shut down
};

} // namespace test_support
