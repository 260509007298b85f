#include <gtest/gtest.h>

#include "fake_longbridge/own_network.hpp"
#include "longbridge/http/pacer.hpp"

namespace {

// Every test meets a fake broker of its own, whose count of the account's calls starts empty: the
// program's pacer starts each test as empty too, on the machine's clock, as in a new process.
struct FreshPacer : ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    auto& pacer = longbridge::http::trade_pacer();
    pacer.set_clock({});
    pacer.reset();
  }
};

}  // namespace

int main(int argc, char** argv) {
  fake_longbridge::enter_own_network(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new FreshPacer);
  return RUN_ALL_TESTS();
}
