#include "signal_fixtures.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/records.hpp"
#include "planning/signal_verification.hpp"
#include "support/instants.hpp"
#include "support/signing.hpp"

namespace {

using records::OrderedJson;

std::string committed_text() {
  std::ifstream in(VRL_SIGNAL_FIXTURES, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(SignalFixtures, CommittedFileIsTheTestSignersCurrentOutput) {
  EXPECT_EQ(committed_text(), signal_fixtures::text())
      << "rewrite it with vrl-make-signal-fixtures " << VRL_SIGNAL_FIXTURES;
}

// The core receives the text the page rebuilds (`payload`) with the envelope keys as received.
TEST(SignalFixtures, CoreAnswersEveryFixtureAsRecorded) {
  const OrderedJson document = OrderedJson::parse(committed_text());
  int accepted = 0;
  for (const auto& fixture : document.at("fixtures")) {
    SCOPED_TRACE(fixture.at("name").get<std::string>());
    const OrderedJson& signal = fixture.at("signal");
    planning::SignedStrategyExecutionInput input;
    input.allocationPercent = 100;
    input.executionSession = planning::TradingSession::regular;
    input.payload = fixture.at("payload").get<std::string>();
    input.payloadHash = signal.at("payload_hash").get<std::string>();
    input.signature = signal.at("signature").at("value").get<std::string>();
    input.signatureAlgorithm = signal.at("signature").at("algorithm").get<std::string>();
    input.signatureKeyId = signal.at("signature").at("key_id").get<std::string>();
    const std::vector<std::string> due{signal.at("strategy_id").get<std::string>()};
    const auto verified = planning::verify_signed_strategies(
        due, planning::TradingSession::regular, std::span(&input, 1),
        test_support::instant(fixture.at("now").get<std::string>()));
    const OrderedJson& expected = fixture.at("core");
    if (expected.is_null()) {
      ASSERT_TRUE(verified.has_value()) << verified.error();
      EXPECT_EQ(verified->front().payload.signal_id, signal.at("signal_id").get<std::string>());
      ++accepted;
    } else {
      ASSERT_FALSE(verified.has_value());
      EXPECT_EQ(verified.error(), expected.get<std::string>());
    }
  }
  EXPECT_GE(accepted, 1);
}

}  // namespace
