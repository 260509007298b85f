// The environment of the execution test programs against the fake gateway.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "ibkr/execution_support.hpp"

namespace ibkr_test {

// HOME at test_home() for the account lock files, and the shrunken timing profile; the directory
// is removed at the end.
class ExecutionEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("HOME", test_home().c_str(), 1);
    ibkr::set_timing(fast_profile());
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(test_home(), ignored);
  }
};

}  // namespace ibkr_test
