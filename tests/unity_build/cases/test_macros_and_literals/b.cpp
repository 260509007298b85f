/*
 * a.cpp also uses the Rules suite, so the test name must differ or the generated classes clash in
 * one unit.
 */
#include <gtest/gtest.h>

namespace {

TEST(Rules, SecondCase) { EXPECT_EQ(2, 2); }

}  // namespace
