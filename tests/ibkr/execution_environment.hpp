// The environment of the execution test programs against the fake gateway.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#include "ibkr/execution_support.hpp"

namespace ibkr_test {

// HOME at test_home() for the account lock files, and the shrunken timing profile.
class ExecutionEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("HOME", test_home().c_str(), 1);
    ibkr::set_timing(fast_profile());
  }
};

}  // namespace ibkr_test
