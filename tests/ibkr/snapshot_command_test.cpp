// The page's `ibkr_read_snapshot` call, through the command table, against the fake gateway.
#include <gtest/gtest.h>

#include "support/command_call.hpp"

#include <filesystem>
#include <future>

#include "ibkr/timing_profile.hpp"
#include "ibkr/snapshot_support.hpp"
#include "lib/command_table.hpp"
#include "base/runtime.hpp"
#include "shell/headless_shell.hpp"

using namespace std::chrono_literals;

namespace {

struct Answer {
  bool ok = false;
  std::string text;  // the JSON result, or the error text
};

// Reduces the command result to one text for success and failure alike, so a test can compare the
// exact characters the page would receive.
Answer call(shell::Shell& shell, std::string_view command, const test_support::JsonValue& args) {
  const auto answer = test_support::call_command(shell, command, args);
  return {answer.ok, answer.text()};
}

class SnapshotCommand : public ::testing::Test {
 protected:
  void SetUp() override { ibkr::set_timing(snapshot_test::fast_profile()); }
  // Runs before the fixture's members are destroyed, so background work started by a command
  // finishes while the shell and the gateway still exist.
  void TearDown() override { runtime::wait_idle(); }
  shell::HeadlessShell shell{std::filesystem::path{}};
  fake_ib::FakeIbGateway gateway;
};

}  // namespace

TEST_F(SnapshotCommand, AnswersTheSnapshotRecord) {
  gateway.add_account_value({"NetLiquidationByCurrency", "1000", "BASE", "DU1234567"});
  gateway.add_account_value({"TotalCashBalance", "400", "USD", "DU1234567"});
  snapshot_test::list_stocks(gateway, {"AAPL"}, 265598);
  // Ticks 1 and 2 are the bid and the ask. No last price is sent, so last is null in the answer
  // and the price is the midpoint: (10.00 + 10.02) / 2 = 10.01.
  gateway.set_market_data("AAPL", 1, snapshot_test::ticks({{1, 10.00}, {2, 10.02}}));
  // The symbols are trimmed, put in upper case and stripped of blanks and repeats, so four entries
  // become AAPL and MSFT. The gateway lists AAPL alone, and the failed MSFT lookup becomes a quote
  // issue without failing the snapshot.
  const auto answer = call(shell, "ibkr_read_snapshot",
                           test_support::JsonValue::object(
                               {{"host", "127.0.0.1"},
                                {"port", gateway.port()},
                                {"clientId", 7},
                                {"account", nullptr},
                                {"quoteSymbols", test_support::JsonValue::array({" aapl", "AAPL", "", "msft "})}}));
  ASSERT_TRUE(answer.ok) << answer.text;
  // The whole text is compared, which fixes key order, explicit nulls and number format, such as
  // 1000.0 for a whole amount. The server time equals the session open, 14:30 UTC: the market
  // already counts as open at that instant, and nextOpen is the following day.
  EXPECT_EQ(answer.text,
            R"({"brokerType":"ibkr","accountAlias":"IBKR Paper ...4567",)"
            R"("localAccountHash":"ibkr_706de7b67a5ce1b15545d566","accountEnvironment":"paper","currency":"USD",)"
            R"("accountType":"","netLiquidation":1000.0,"totalCashValue":400.0,"availableCash":400.0,)"
            R"("accruedCash":null,"grossPositionValue":null,"buyingPower":null,"initialMarginRequirement":null,)"
            R"("maintenanceMarginRequirement":null,"excessLiquidity":null,"cushion":null,"dayTradesRemaining":"",)"
            R"("positions":[],"openOrders":[],"openOrdersUnknown":false,)"
            R"("quotes":[{"symbol":"AAPL","price":10.01,"bid":10.0,"ask":10.02,"last":null,)"
            R"("marketDataType":"realtime","route":"SMART","primaryExchange":"NASDAQ","contractId":265598,)"
            R"("session":"regular","asOf":"2024-01-02T14:30:00Z"}],)"
            R"("quoteIssues":[{"symbol":"MSFT","message":"Unable to resolve MSFT IBKR contract: )"
            R"(IBKR Gateway error 200: No security definition has been found for the request"}],)"
            R"("marketClock":{"market":"US","isOpen":true,"session":"regular","tradingDate":"2024-01-02",)"
            R"("serverTime":"2024-01-02T14:30:00Z","sessionOpen":"2024-01-02T14:30:00Z",)"
            R"("sessionClose":"2024-01-02T21:00:00Z","nextOpen":"2024-01-03T14:30:00Z",)"
            R"("nextClose":"2024-01-02T21:00:00Z"},"fetchedAt":"2024-01-02T14:30:00Z"})");
}

TEST_F(SnapshotCommand, ErrorTextReachesThePageUnchanged) {
  gateway.ignore_request(76);  // account values never answered
  // The account key is left out here, while the test above sends null; both are accepted as no
  // account chosen. The call therefore gets past argument decoding and fails at the gateway.
  const auto answer = call(shell, "ibkr_read_snapshot",
                           test_support::JsonValue::object({{"host", "127.0.0.1"},
                                                            {"port", gateway.port()},
                                                            {"clientId", 7},
                                                            {"quoteSymbols", test_support::JsonValue::array()}}));
  ASSERT_FALSE(answer.ok);
  // The gateway ignores the request on the retry as well, so both attempts fail with the same
  // text. The final message keeps the two in order, with the stage prefix inside each.
  const std::string attempt = "IBKR account values snapshot failed: Timed out waiting for IBKR Gateway response";
  EXPECT_EQ(answer.text,
            "IBKR snapshot failed after reconnect retry; first attempt: " + attempt + "; second attempt: " + attempt);
}
