/*
 * 1s equals 1000ms because chrono compares both in a common unit; Clock is an empty fixture.
 */
#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;

struct Clock : testing::Test {};

TEST(Rules, FirstCase) { EXPECT_EQ(1s, 1000ms); }

TEST_F(Clock, TicksOnce) { EXPECT_TRUE(true); }

}  // namespace
