// The base of every fixture whose tests use the platform's global state: each
// test starts with none of it left by another, and leaves none behind.
#pragma once

#include <gtest/gtest.h>

namespace qdtest {

// The services' control and read timeouts until a test sets them, as the
// tests expect them (written here, not taken from the platform).
constexpr unsigned kDefaultTimeoutMs = 5000;

// The platform's global state back to its start: the call log empty and not
// recording, no fault planned, no USB backend, the transcript empty and no
// sink, the totals zero, the default timeouts, no bundle open.
void resetPlatform();

class PlatformTest : public testing::Test {
protected:
    void SetUp() override { resetPlatform(); }
    void TearDown() override { resetPlatform(); }
};

template <class Param>
class PlatformTestWithParam : public PlatformTest, public testing::WithParamInterface<Param> {
};

}  // namespace qdtest
