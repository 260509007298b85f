#include <gtest/gtest.h>

#include "fake_longbridge/own_network.hpp"
#include "longbridge/http/pacer.hpp"
#include "support/paced_time.hpp"

namespace {

// Every test meets a fake broker of its own, whose count of the account's calls starts empty: the
// program's pacer starts each test as empty too, as in a new process. It and the fakes' limits
// read the paced time, in which a wait for the limit is skipped rather than slept.
struct FreshPacer : ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    auto& pacer = longbridge::http::trade_pacer();
    pacer.set_clock({test_support::paced_time::now, test_support::paced_time::skip});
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
