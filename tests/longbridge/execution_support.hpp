// What the Longbridge child order and rebalance tests share: a clock that moves only when the run
// sleeps (so no test waits real seconds or depends on the machine's speed), a quote double
// stamped by that clock, a recording progress sink, and a fake broker on the test profile's
// origin with a live session on it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/progress.hpp"
#include "fake_longbridge/fake_longbridge.hpp"
#include "longbridge/http/pacer.hpp"
#include "support/paced_time.hpp"
#include "longbridge/oauth/oauth_support.hpp"
#include "longbridge/oauth/session.hpp"
#include "longbridge/submit.hpp"
#include "planning/execution_request.hpp"
#include "planning/market_clock.hpp"
#include "support/instants.hpp"
#include "support/json_value.hpp"
#include "support/signing.hpp"

namespace longbridge_execution_test {

using namespace std::chrono_literals;
namespace lb = longbridge;

inline constexpr std::string_view LOCAL_ACCOUNT_ID = "kept-local-account-id";
// SHA-256 of the fixed prefix and LOCAL_ACCOUNT_ID, worked out apart from the program.
inline constexpr std::string_view LOCAL_ACCOUNT_HASH =
    "longbridge_451ed06389bd2503dd62d06e0023f99bf323bfb8e8a49b0fd13cf728f2d8564a";
// The test profile's broker origin; each test program runs in a network namespace of its own.
inline constexpr std::uint16_t PROFILE_PORT = 18795;
// A Wednesday, 10:00 in New York: the regular session with hours to go.
inline constexpr std::string_view START = "2026-12-16T15:00:00Z";
inline constexpr std::int64_t START_UNIX = 1'797'433'200;

// A signal of strategy "alpha" wanting these weights of the account (the rest in cash) and an
// authorization of it for the Longbridge account, both valid from 13:00 to 21:00 on the test day.
inline planning::IbkrExecutionRequest signed_request(const std::vector<std::pair<std::string, double>>& weights,
                                                     std::string_view expires_at = "2026-12-16T21:00:00Z") {
  using test_support::JsonValue;
  std::vector<JsonValue> positions;
  std::vector<JsonValue> allowed;
  std::vector<std::string> symbols;
  double cash = 1;
  for (const auto& [symbol, weight] : weights) {
    positions.push_back(JsonValue::object({{"symbol", symbol}, {"weight", weight}}));
    allowed.emplace_back(symbol);
    symbols.push_back(symbol);
    cash -= weight;
  }
  const auto signal = JsonValue::object({{"allowed_instruments", JsonValue::array(allowed)},
                                         {"cash_weight", cash},
                                         {"effective_at", "2026-12-16T13:00:00Z"},
                                         {"expires_at", expires_at},
                                         {"market", "US_ETF"},
                                         {"policy_hash", "policy-1"},
                                         {"signal_id", "sig-a"},
                                         {"signal_version", 2},
                                         {"source_updated_at", "2026-12-16T12:59:00Z"},
                                         {"strategy_id", "alpha"},
                                         {"target_mode", "positions"},
                                         {"target_positions", JsonValue::array(positions)}});
  const auto authorization = JsonValue::object(
      {{"account_hash", LOCAL_ACCOUNT_HASH},
       {"authorization_version", 1},
       {"authorized_strategy_signals",
        JsonValue::array({JsonValue::object({{"signal_ids", JsonValue::array({"sig-a"})}, {"strategy_id", "alpha"}})})},
       {"expires_at", "2026-12-16T21:00:00Z"},
       {"issued_at", "2026-12-16T13:00:00Z"},
       {"min_client_version", "0.2.40"}});
  planning::IbkrExecutionRequest r;
  r.localAccountHash = std::string(LOCAL_ACCOUNT_HASH);
  r.intentId = "i-25";
  r.executionSession = planning::TradingSession::regular;
  r.executionStrategyIds = {"alpha"};
  r.executionSymbols = symbols;
  r.signedAuthorizations = {test_signing::signed_authorization(authorization.text())};
  r.signedStrategies = {test_signing::signed_strategy(signal.text(), 100)};
  for (const auto& symbol : symbols) r.targets.push_back({symbol, 0});
  r.maxSingleOrderNotional = 100'000;
  r.limitPriceBandPercent = 0.5;
  r.childOrderIntervalSeconds = 5;
  r.fillTimeoutSeconds = 5;
  r.sessionSafetyBufferSeconds = 120;
  return r;
}

// A prepared run of intent i-25 with one target, 22 SPY, in the regular session, as the tests of
// one child at a time work it.
inline planning::PreparedExternalExecution one_target_run(std::uint64_t fill_timeout_seconds) {
  planning::PreparedExternalExecution prepared;
  prepared.intentId = "i-25";
  prepared.localAccountHash = std::string(LOCAL_ACCOUNT_HASH);
  prepared.targets = {{"SPY", 22}};
  prepared.childOrderIntervalSeconds = 5;
  prepared.fillTimeoutSeconds = fill_timeout_seconds;
  prepared.executionSession = planning::TradingSession::regular;
  return prepared;
}

// Time that passes only through the run's own sleeps, each of which is recorded.
class TestTime {
 public:
  planning::Instant now() const {
    std::lock_guard lock(mutex_);
    return start_ + elapsed_;
  }
  std::chrono::milliseconds elapsed() const {
    std::lock_guard lock(mutex_);
    return elapsed_;
  }
  std::vector<std::chrono::milliseconds> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }
  void sleep(std::chrono::milliseconds d) {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(d);
    elapsed_ += d;
  }
  // Time the pacer waits for the broker's rate limit. It passes on the monotonic clock, which
  // the run's deadlines, the pacer and the fake's limit read, but is none of the run's sleeps and
  // leaves the wall clock alone, so the times the run writes stay whole seconds of its sleeps.
  void advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mutex_);
    paced_ += d;
  }
  std::chrono::milliseconds monotonic() const {
    std::lock_guard lock(mutex_);
    return elapsed_ + paced_;
  }
  std::chrono::milliseconds paced() const {
    std::lock_guard lock(mutex_);
    return paced_;
  }

 private:
  mutable std::mutex mutex_;
  planning::Instant start_ = test_support::instant(START);
  std::chrono::milliseconds elapsed_{0};
  std::chrono::milliseconds paced_{0};
  std::vector<std::chrono::milliseconds> sleeps_;
};

// Prices the symbols it knows at the test clock's time, the rest get an issue; from the call
// numbered `fail_from` on (counting from 1) every symbol gets one.
struct QuoteDouble {
  std::map<std::string, double> prices;
  std::size_t fail_from = 0;
  mutable std::mutex mutex;
  mutable std::vector<std::vector<std::string>> asked;

  lb::quotes::Reader reader(const TestTime& time) const {
    return [this, &time](const lb::OAuthSettings&, const lb::StoredOAuthSession&,
                         const std::vector<std::string>& symbols, planning::TradingSession) {
      std::lock_guard lock(mutex);
      asked.push_back(symbols);
      const bool failing = fail_from != 0 && asked.size() >= fail_from;
      lb::QuoteRead read;
      for (const auto& symbol : symbols) {
        auto it = prices.find(symbol);
        if (it != prices.end() && !failing)
          read.quotes.push_back({symbol, it->second, it->second, "realtime", planning::format_time(time.now())});
        else
          read.issues.push_back({symbol, "Longbridge returned no usable U.S. quote"});
      }
      return read;
    };
  }
};

inline lb::ExecutionEnvironment environment_of(TestTime& time, const QuoteDouble& quotes) {
  lb::ExecutionEnvironment e;
  e.clock = [&time] { return time.now(); };
  e.monotonic = [&time] { return std::chrono::steady_clock::time_point(time.monotonic()); };
  e.sleep = [&time](std::chrono::milliseconds d) { time.sleep(d); };
  e.read_quotes = quotes.reader(time);
  return e;
}

struct Recorder : progress::Sink {
  mutable std::mutex mutex;
  mutable std::vector<std::string> messages;
  std::expected<void, std::string> send(const nlohmann::ordered_json& message) const override {
    std::lock_guard lock(mutex);
    messages.push_back(test_support::JsonValue(message).text());
    return {};
  }
};

// The program's pacer and the fake's rate limit both on the test clock, so the broker's own limit
// is kept and checked in time that passes only when someone waits.
inline void pace_on(TestTime& time, fake_longbridge::FakeLongbridge& fake) {
  // A fake of its own counts from nothing, and so does the pacer.
  lb::http::trade_pacer().reset();
  lb::http::trade_pacer().set_clock(
      {[&time] { return std::chrono::steady_clock::time_point(time.monotonic()); },
       [&time](std::chrono::milliseconds d) { time.advance(d); }});
  fake.limit().set_clock([&time] { return time.monotonic(); });
}

// The broker on the test profile's origin, stamping orders at the test start, a live session on
// it kept in the session store, and the rate limit kept on the test clock.
class WithBroker : public ::testing::Test {
 protected:
  void SetUp() override {
    pace_on(time, fake);
    fake.broker().set_time(START_UNIX);
    const auto issued = fake.issue(3600);
    session = {issued.access_token, issued.refresh_token, "Bearer", "6 10 11", std::string(LOCAL_ACCOUNT_ID),
               START_UNIX + 3600};
    ASSERT_TRUE(lb::session_store::save_session(session));
  }
  void TearDown() override {
    (void)lb::session_store::clear_session();
    // The fake is gone after the test; nothing it may still be asked refers to this test's clock.
    lb::http::trade_pacer().set_clock({test_support::paced_time::now, test_support::paced_time::skip});
    EXPECT_EQ(fake.limit().refused(), 0u) << "a call went past the broker's rate limit";
  }

  std::vector<std::string> routes() const {
    std::vector<std::string> out;
    for (const auto& r : fake.journal()) out.push_back(r.route());
    return out;
  }
  std::size_t count(std::string_view route) const { return fake.count(route); }

  fake_longbridge::FakeLongbridge fake{{PROFILE_PORT, std::string(longbridge_test::CLIENT_ID), std::nullopt}};
  lb::OAuthSettings settings = longbridge_test::settings_for(fake);
  lb::StoredOAuthSession session;
  TestTime time;
  QuoteDouble quotes;
  lb::ExecutionEnvironment env = environment_of(time, quotes);
  Recorder progress;
};

}  // namespace longbridge_execution_test
