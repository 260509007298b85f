/*
 * Holds the committed signal fixtures to both sides: the generator must still produce the file
 * byte for byte, and the core must answer each signal in it as recorded. The second test reads the
 * committed file, not the generator's output, so it checks the very text shared with the page's
 * tests.
 */
#include "signal_fixtures.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "planning/signal_verification.hpp"
#include "support/instants.hpp"
#include "support/json_value.hpp"
#include "support/signing.hpp"

namespace {

using test_support::JsonValue;

// Binary mode keeps line endings as stored, which the byte comparison needs. A file that cannot be
// opened reads as empty and so fails that comparison.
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
  const auto fixtures = JsonValue::parse(committed_text()).items("/fixtures");
  ASSERT_FALSE(fixtures.empty());
  int accepted = 0;
  // A fixture of another shape throws here (bad_optional_access), which fails the test.
  for (const auto& fixture : fixtures) {
    SCOPED_TRACE(fixture.string("/name").value());
    planning::SignedStrategyExecutionInput input;
    input.allocationPercent = 100;
    input.executionSession = planning::TradingSession::regular;
    input.payload = fixture.string("/payload").value();
    input.payloadHash = fixture.string("/signal/payload_hash").value();
    input.signature = fixture.string("/signal/signature/value").value();
    input.signatureAlgorithm = fixture.string("/signal/signature/algorithm").value();
    input.signatureKeyId = fixture.string("/signal/signature/key_id").value();
    const std::vector<std::string> due{fixture.string("/signal/strategy_id").value()};
    const auto verified = planning::verify_signed_strategies(
        due, planning::TradingSession::regular, std::span(&input, 1),
        test_support::instant(fixture.string("/now").value()));
    // A null `core` stands for acceptance; otherwise the error must equal the recorded text.
    if (fixture.kind("/core") == "null") {
      ASSERT_TRUE(verified.has_value()) << verified.error();
      EXPECT_EQ(verified->front().payload.signal_id, fixture.string("/signal/signal_id").value());
      ++accepted;
    } else {
      ASSERT_FALSE(verified.has_value());
      EXPECT_EQ(verified.error(), fixture.string("/core").value());
    }
  }
  // Without this, a list holding refusals alone would pass.
  EXPECT_GE(accepted, 1);
}

}  // namespace
