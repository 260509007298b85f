#include <gtest/gtest.h>

#include "fake_longbridge/own_network.hpp"

int main(int argc, char** argv) {
  fake_longbridge::enter_own_network(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
