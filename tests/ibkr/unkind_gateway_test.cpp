// The rebalance against a gateway that behaves like a real one: statuses repeated and out of the
// nine names, fills in slices or with no status at all, positions that show a fill a read late,
// other clients' events under our order ids, options on a traded symbol, account values in the
// shape the request asks for, connectivity lost and back in the middle of an order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <stdexcept>

#include "ibkr/execution.hpp"
#include "ibkr/fresh_snapshot.hpp"
#include "ibkr/snapshot.hpp"
#include "ibkr/submit.hpp"
#include "ibkr/execution_environment.hpp"
#include "ibkr/execution_support.hpp"
#include "ibkr/command_call.hpp"
#include "shell/channel.hpp"
#include "shell/headless_shell.hpp"

using namespace std::chrono_literals;
using test_support::JsonValue;

namespace {

// The progress channel number used both in the arguments that execute sends and in the filter in
// progress. If the two differed, progress would return no messages and the loops over it would
// check nothing.
constexpr std::uint64_t CHANNEL = 9;

// Whole status names, compared with case. The test of unknown status words requires the status of
// each page message to be in this set, so a name missing here would fail a correct run.
const std::set<std::string> NINE_STATUSES = {"ApiPending", "PendingSubmit", "PendingCancel",
                                             "PreSubmitted", "Submitted",    "ApiCancelled",
                                             "Cancelled",  "Filled",        "Inactive"};

// The call has to run during static initialisation, before RUN_ALL_TESTS, and the variable exists
// to make that happen. GoogleTest takes ownership of the environment, so nothing here may delete
// it.
const auto* const ENVIRONMENT = ::testing::AddGlobalTestEnvironment(new ibkr_test::ExecutionEnvironment);

// The account of execution_support, its money kept as a book the fills move: 100,000 net
// liquidation, 60,000 cash in dollars, 100 QQQ.
void script_book_account(fake_ib::FakeIbGateway& gateway, const std::string& account) {
  gateway.set_managed_accounts({account});
  gateway.set_server_time(ibkr_test::REGULAR_SERVER_TIME);
  // The figures agree with one another and must be changed together: 60,000 cash plus 40,000 stock
  // is the 100,000 net liquidation, and the stock value is the 100 QQQ added below at the 400 bid.
  fake_ib::AccountBook book;
  book.account = account;
  book.net_liquidation_usd = 100000;
  book.cash_usd = 60000;
  book.stock_value_usd = 40000;
  gateway.set_account_book(book);
  gateway.add_position({account, ibkr_test::contract("QQQ", 320227571, "NASDAQ"), 100, 390});
  // SPY needs a contract and a quote although the account holds none, because the rebalance buys
  // it after selling QQQ.
  gateway.set_contract_details("SPY", {ibkr_test::contract("SPY", 756733, "ARCA")});
  gateway.set_contract_details("QQQ", {ibkr_test::contract("QQQ", 320227571, "NASDAQ")});
  gateway.set_market_data("SPY", 1, ibkr_test::two_sided(470.0, 470.2));
  gateway.set_market_data("QQQ", 1, ibkr_test::two_sided(400.0, 400.2));
}

// Adds up the stock rows of the gateway's own book, so it gives the true holding even while the
// position reads sent to clients lag behind. Option rows on the same symbol are left out, and a
// symbol without a row gives 0.
double stock_held(const fake_ib::FakeIbGateway& gateway, const std::string& symbol) {
  double held = 0;
  for (const auto& p : gateway.positions())
    if (p.contract.symbol == symbol && p.contract.sec_type == "STK") held += p.position;
  return held;
}

// GoogleTest builds a new fixture for each test, so the gateway and the recorded messages start
// empty. Tests that loop over cases make a local gateway per case, but execute still sends them
// all through this one shell.
class UnkindGateway : public ::testing::Test {
 protected:
  // Which gateway the run talks to is settled by the request, not by the fixture. A refused
  // command gives ok false with an error, while a run that started and went wrong gives ok true
  // with a receipt whose status is "failed". A timeout also gives ok false, which is why tests
  // compare the error text too.
  ibkr_test::Answer execute(const planning::IbkrExecutionRequest& request) {
    return ibkr_test::call_command(
        shell, "ibkr_execute_plan",
        ibkr_test::execute_plan_arguments(request, CHANNEL));
  }

  // Keeps arrival order, which the checks on growing quantities rely on. Messages of another kind
  // or channel are skipped before their payload is parsed.
  std::vector<JsonValue> progress(const std::string& child) const {
    std::vector<JsonValue> out;
    for (const auto& m : shell.page_messages()) {
      if (m.kind != shell::PageMessage::Kind::channel || m.channel != CHANNEL) continue;
      auto body = test_support::payload(m);
      if (body.at("/childId") == child) out.push_back(std::move(body));
    }
    return out;
  }

  std::vector<std::string> placed_sides() const {
    std::vector<std::string> out;
    for (const auto& r : gateway.requests(3)) out.push_back(r.fields[16] + " " + r.fields[3] + " " + r.fields[17]);
    return out;
  }

  // Counts order requests whose action field is BUY by adding the comparison as 0 or 1. Sells are
  // placed first, so 0 after an incomplete sell shows that the run stopped before the buying side.
  std::size_t buys_placed() const {
    std::size_t n = 0;
    for (const auto& r : gateway.requests(3)) n += r.fields[16] == "BUY";
    return n;
  }

  fake_ib::FakeIbGateway gateway;
  shell::HeadlessShell shell{std::filesystem::temp_directory_path()};
};

// A working IWM order with id 3 that an earlier session of client 7 placed.
fake_ib::OrderRow earlier_session_order(const std::string& account) {
  fake_ib::OrderRow held;
  held.order_id = 3;
  held.client_id = 7;
  // The order belongs to the same client id as the run, so the client id alone can't tell it from
  // the run's own orders. Its order id, permanent id and reference can.
  held.perm_id = 777;
  held.account = account;
  held.contract = ibkr_test::contract("IWM", 9579970, "ARCA");
  held.quantity = 5;
  held.limit_price = 190;
  held.order_ref = "manual";
  return held;
}

// Returns the requested sizes in receipt order, so comparing with a list checks both the split and
// the sequence. A missing or non-numeric quantity makes value() throw, which fails the test
// instead of being read as 0.
std::vector<double> quantities(const JsonValue& orders) {
  std::vector<double> out;
  for (const auto& o : orders.items()) out.push_back(o.number("/requestedQuantity").value());
  return out;
}

}  // namespace

// The account holds 100 QQQ shares and 10 QQQ option contracts. The sale must be 100 - 49 = 51
// shares; counting the contracts as shares would make it 110 - 49 = 61.
TEST_F(UnkindGateway, OptionContractsOnATargetSymbolAreNotCountedAsItsShares) {
  const std::string account = "DU2000001";
  script_book_account(gateway, account);
  auto option = ibkr_test::contract("QQQ", 700000001, "");
  option.sec_type = "OPT";
  gateway.add_position({account, option, 10, 350});

  const auto answer = execute(ibkr_test::execution_request(gateway, account));
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(answer.value.at("/status"), "filled") << answer.value.text();
  EXPECT_EQ(quantities(answer.value.at("/sellOrders")), std::vector<double>{51});
  EXPECT_EQ(stock_held(gateway, "QQQ"), 49);

  // The stand-alone snapshot reader must keep the same rule as the run, so it is asked after the
  // sale, when 49 shares and the options are both still in the account.
  auto snapshot = ibkr::read_snapshot("127.0.0.1", gateway.port(), 7, account, {"QQQ"});
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
  const auto qqq = std::find_if(snapshot->positions.begin(), snapshot->positions.end(),
                                [](const planning::BrokerPosition& p) { return p.symbol == "QQQ"; });
  ASSERT_NE(qqq, snapshot->positions.end());
  EXPECT_EQ(qqq->quantity, 49);
  // The search above stops at its first match and would miss an option listed as a second QQQ
  // entry, so the entries are counted as well.
  EXPECT_EQ(std::count_if(snapshot->positions.begin(), snapshot->positions.end(),
                          [](const planning::BrokerPosition& p) { return p.symbol == "QQQ"; }),
            1);
}

TEST_F(UnkindGateway, TheNextChildWaitsUntilThePositionsShowThePreviousFill) {
  const std::string account = "DU2000002";
  script_book_account(gateway, account);
  // The position read right after a fill still shows the old holding, so the run has to read again
  // before it sizes the next child.
  gateway.set_position_lag(1);
  auto request = ibkr_test::execution_request(gateway, account);
  request.maxSingleOrderNotional = 15000;  // 37 QQQ or 31 SPY per child

  const auto answer = execute(request);
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(answer.value.at("/status"), "filled") << answer.value.text();
  // The 51 shares to sell split into 37 + 14, and the 106 to buy into 31 + 31 + 31 + 13. A second
  // sell sized from the stale 100 shares would be 37 again instead of 14.
  EXPECT_EQ(quantities(answer.value.at("/sellOrders")), (std::vector<double>{37, 14}));
  EXPECT_EQ(quantities(answer.value.at("/buyOrders")), (std::vector<double>{31, 31, 31, 13}));
  EXPECT_EQ(stock_held(gateway, "QQQ"), 49);
  EXPECT_EQ(stock_held(gateway, "SPY"), 106);
}

TEST_F(UnkindGateway, PositionsThatNeverShowAFillStopTheRunWithAFailedReceipt) {
  const std::string account = "DU2000003";
  script_book_account(gateway, account);
  // A lag far beyond the number of reads a run makes, so the fill stays invisible however often
  // the positions are asked for.
  gateway.set_position_lag(1000000);
  auto request = ibkr_test::execution_request(gateway, account);
  request.maxSingleOrderNotional = 15000;

  const auto answer = execute(request);
  // The command still succeeds, because an order has filled by then and the caller needs the
  // receipt that says so. The failure is in the receipt's status and message.
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(answer.value.at("/status"), "failed");
  EXPECT_EQ(answer.value.at("/message"), ibkr::position_not_reflected("QQQ"));
  ASSERT_EQ(answer.value.at("/sellOrders").size(), 1u);
  EXPECT_EQ(answer.value.at("/sellOrders/0/status"), "Filled");
  EXPECT_EQ(gateway.requests(3).size(), 1u);  // no child sized from the stale positions
}

TEST_F(UnkindGateway, AnotherClientsEventsUnderOurOrderIdNeverTouchTheChild) {
  const std::string account = "DU2000004";
  script_book_account(gateway, account);
  gateway.set_fill_mode(fake_ib::FillMode::never);
  fake_ib::OrderReporting reporting;
  // With fills turned off, any filled quantity seen by the child could come only from the other
  // client's events. An order id is unique per client, so events have to be matched on the client
  // as well.
  reporting.other_client_events = true;
  gateway.set_order_reporting(reporting);

  const auto request = ibkr_test::execution_request(gateway, account);
  const auto answer = execute(request);
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(answer.value.at("/status"), "failed");
  EXPECT_EQ(answer.value.at("/message"), std::string(ibkr::SELL_INCOMPLETE));
  ASSERT_EQ(answer.value.at("/sellOrders").size(), 1u);
  // The unfilled sell is cancelled and ends with 0 filled. Taking the foreign events as its own
  // would give "Filled" here and let the buys go ahead on money that never came in.
  EXPECT_EQ(answer.value.at("/sellOrders/0/status"), "Cancelled");
  EXPECT_EQ(answer.value.at("/sellOrders/0/filledQuantity"), 0);
  for (const auto& p : progress(request.intentId + ":sell:QQQ:1")) {
    EXPECT_NE(p.at("/status"), "Filled");
    EXPECT_EQ(p.at("/filledQuantity"), 0);
  }
  EXPECT_EQ(buys_placed(), 0u);
}

// The run trades when the account-level rows show USD as the base currency. Another currency and
// no shown currency are both refused, with different errors, before an order is placed.
TEST_F(UnkindGateway, AccountValuesAreAskedInFullAndOnlyAShownDollarBaseCurrencyTrades) {
  struct Case {
    const char* name;
    std::string base_currency;
    bool account_level_rows;
    std::optional<std::string> refusal;  // none: the run trades
  };
  const Case cases[] = {
      {"a dollar account", "USD", true, std::nullopt},
      {"a euro account", "EUR", true, ibkr::base_currency_not_usd("EUR")},
      {"a gateway that sends the ledger rows alone", "USD", false, std::string(ibkr::BASE_CURRENCY_UNSHOWN)},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_ib::FakeIbGateway g;
    const std::string account = "DU20001" + std::to_string(n++);
    script_book_account(g, account);
    // The book is copied, changed and set again, so each case differs from the standard account
    // only in its currency and in whether the account-level rows are sent.
    auto book = g.account_book();
    book.base_currency = c.base_currency;
    book.usd_per_base = c.base_currency == "EUR" ? 1.1 : 1.0;
    book.account_level_rows = c.account_level_rows;
    g.set_account_book(book);

    const auto answer = execute(ibkr_test::execution_request(g, account));
    if (c.refusal) {
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.error, *c.refusal);
      EXPECT_TRUE(g.requests(3).empty());
    } else {
      ASSERT_TRUE(answer.ok) << answer.error;
      EXPECT_EQ(answer.value.at("/status"), "filled");
    }
    // Checked for the refused cases too, since the base currency can be judged only after the
    // account values were asked for. The non-empty check keeps the loop below from passing without
    // looking at a request.
    const auto requests = g.requests(76);
    ASSERT_FALSE(requests.empty());
    for (const auto& r : requests) EXPECT_EQ(r.fields[5], "0");  // ledger and NLV only: off
  }
}

TEST_F(UnkindGateway, EveryPositionSubscriptionIsCancelledWhenItsListEnds) {
  const std::string account = "DU2000005";
  script_book_account(gateway, account);
  ASSERT_TRUE(ibkr::read_snapshot("127.0.0.1", gateway.port(), 7, account, {"QQQ"}).has_value());
  const auto answer = execute(ibkr_test::execution_request(gateway, account));
  ASSERT_TRUE(answer.ok) << answer.error;

  // Field 2 is the request id that ties a cancel to its subscription. Multisets keep repeats, so
  // an id opened twice must also be cancelled twice.
  std::multiset<std::string> opened, cancelled;
  for (const auto& r : gateway.requests(74)) opened.insert(r.fields[2]);
  for (const auto& r : gateway.requests(75)) cancelled.insert(r.fields[2]);
  // Without this, two empty sets would compare equal and the test would pass on a run that opened
  // no subscriptions.
  EXPECT_GT(opened.size(), 3u);
  EXPECT_EQ(cancelled, opened);
}

TEST_F(UnkindGateway, StatusWordsOutsideTheNineNamesReachNoProgressAndNoChild) {
  const std::string account = "DU2000006";
  script_book_account(gateway, account);
  fake_ib::OrderReporting reporting;
  reporting.unknown_statuses = {"ValidationError", "Unknown"};
  gateway.set_order_reporting(reporting);

  const auto request = ibkr_test::execution_request(gateway, account);
  const auto answer = execute(request);
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(answer.value.at("/status"), "filled");
  for (const auto& m : shell.page_messages()) EXPECT_TRUE(NINE_STATUSES.contains(test_support::payload(m).string("/status").value())) << test_support::payload(m);
}

TEST_F(UnkindGateway, AnEmptyOrRelativeHomeIsNoPlaceForTheAccountLock) {
  // The text is copied into a string because the pointer from getenv may no longer be valid once
  // setenv changes the variable.
  const std::string saved = std::getenv("HOME");
  const auto cwd = std::filesystem::current_path();
  int n = 0;
  for (const char* home : {"", "relative-home"}) {
    SCOPED_TRACE(std::string("HOME=") + home);
    const std::string account = "DU20002" + std::to_string(n++);
    fake_ib::FakeIbGateway g;
    script_book_account(g, account);
    ::setenv("HOME", home, 1);
    // HOME belongs to the whole process, so it is changed just around this call and put back
    // before the checks; a later case or test would otherwise inherit it.
    const auto answer = execute(ibkr_test::execution_request(g, account));
    ::setenv("HOME", saved.c_str(), 1);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.error, "Unable to resolve the macOS home directory");
    // The refusal comes before the gateway is contacted, so no run can start without a place for
    // its lock.
    EXPECT_EQ(g.connections(), 0);
    // Joining an empty home with "Library" gives the relative path "Library", which would land in
    // the working directory. The next check covers the same mistake with a relative home.
    EXPECT_FALSE(std::filesystem::exists(cwd / "Library"));
    EXPECT_FALSE(std::filesystem::exists(cwd / "relative-home"));
  }
}

TEST_F(UnkindGateway, AnEarlierOrderOfTheSameReferenceNeverFillsTheChild) {
  // The same plan ran before today: its first sell child's order 1 filled. This run's order
  // gets no answer at all, and its cancel is ignored.
  const std::string account = "DU2000007";
  script_book_account(gateway, account);
  const auto request = ibkr_test::execution_request(gateway, account);
  fake_ib::Execution earlier;
  earlier.order_id = 1;
  earlier.client_id = 7;
  earlier.perm_id = 4242;
  earlier.account = account;
  earlier.contract = ibkr_test::contract("QQQ", 320227571, "NASDAQ");
  earlier.exec_id = "0000e0d5.0001.01.01";
  earlier.side = "SLD";
  earlier.shares = earlier.cumulative_quantity = 51;
  earlier.price = earlier.average_price = 99;
  // The reference equals the one this run's first sell child gets, because both come from the same
  // intent id. Matching executions by reference alone would credit the new order with the old 51
  // shares at 99.
  earlier.order_ref = ibkr::broker_order_ref(request.intentId + ":sell:QQQ:1");
  gateway.add_execution(earlier);
  // Id 1 belongs to the earlier order, so the new one gets 2. That leaves the order id and
  // permanent id to tell the two apart.
  gateway.set_next_order_id(2);
  gateway.set_fill_mode(fake_ib::FillMode::never);
  gateway.set_cancel_mode(fake_ib::CancelMode::ignore);

  const auto answer = execute(request);
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(answer.value.at("/status"), "failed");
  ASSERT_EQ(answer.value.at("/sellOrders").size(), 1u);
  const auto& sell = answer.value.at("/sellOrders/0");
  EXPECT_EQ(sell.at("/orderId"), 2);
  // The cancel was sent but not confirmed, so the receipt must not claim "Cancelled": the order
  // could still be working at the broker.
  EXPECT_EQ(sell.at("/status"), "PendingCancel");
  EXPECT_EQ(sell.at("/filledQuantity"), 0);
  EXPECT_EQ(sell.at("/averageFillPrice"), 0);
  EXPECT_EQ(buys_placed(), 0u);
}

TEST_F(UnkindGateway, CashThatIsNotAFiniteNumberStopsTheRunBeforeAnyBuy) {
  int n = 0;
  // The long number is the largest double, which is finite but is what the IBKR API sends for a
  // value that isn't set. A plain finite check would accept it as cash, so it has to be ruled out
  // separately.
  for (const char* text : {"Infinity", "inf", "1.7976931348623157E308", "nan"}) {
    SCOPED_TRACE(text);
    fake_ib::FakeIbGateway g;
    const std::string account = "DU20003" + std::to_string(n++);
    script_book_account(g, account);
    auto book = g.account_book();
    book.cash_text = text;
    g.set_account_book(book);
    const auto answer = execute(ibkr_test::execution_request(g, account));
    // Stands before the ASSERT below, which leaves the test when it fails, so a buy is reported
    // even if the run wrongly answers with a receipt.
    for (const auto& r : g.requests(3)) EXPECT_NE(r.fields[16], "BUY");
    ASSERT_FALSE(answer.ok) << answer.value.text();
    EXPECT_NE(answer.error.find("IBKR account values are incomplete; missing TotalCashValue"), std::string::npos)
        << answer.error;
  }
}

TEST_F(UnkindGateway, RepeatedAndCorrectedExecutionReportsAreCountedOnce) {
  {
    SCOPED_TRACE("repeated reports");
    const std::string account = "DU2000008";
    script_book_account(gateway, account);
    fake_ib::OrderReporting reporting;
    reporting.fill_slices = 3;
    // Each of the three slices is reported more than once. Reports have to be told apart by their
    // execution id, or the filled quantity would run past the order's size.
    reporting.duplicate_executions = true;
    gateway.set_order_reporting(reporting);
    const auto request = ibkr_test::execution_request(gateway, account);
    const auto answer = execute(request);
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(answer.value.at("/status"), "filled");
    for (const char* child : {":sell:QQQ:1", ":buy:SPY:1"}) {
      SCOPED_TRACE(child);
      const auto events = progress(request.intentId + child);
      ASSERT_FALSE(events.empty());
      // The slices are priced a cent apart upwards, so the running average only grows.
      double filled = 0;
      double average = 0;
      for (const auto& p : events) {
        EXPECT_GE(p.number("/filledQuantity").value(), filled) << p;
        EXPECT_GE(p.number("/averageFillPrice").value(), average) << p;
        filled = p.number("/filledQuantity").value();
        average = p.number("/averageFillPrice").value();
      }
    }
  }
  {
    SCOPED_TRACE("a corrected report, no statuses");
    fake_ib::FakeIbGateway g;
    const std::string account = "DU2000015";
    script_book_account(g, account);
    fake_ib::OrderReporting reporting;
    // With statuses off, the executions are the sole source of the filled quantity and average
    // price, so a mistake in handling the correction can't be hidden by a later status.
    reporting.statuses = false;
    reporting.fill_slices = 2;
    // A correction replaces the report it corrects. Adding both would overstate the quantity and
    // shift the average, which the two checks below compare with the request and with the
    // gateway's own record.
    reporting.corrected_execution = true;
    g.set_order_reporting(reporting);
    const auto answer = execute(ibkr_test::execution_request(g, account));
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(answer.value.at("/status"), "filled") << answer.value.text();
    const auto completed = g.completed_orders();
    for (const auto& list : {"sellOrders", "buyOrders"}) {
      const auto receipt = answer.value.at(std::string("/") + list + "/0");
      const auto order = std::find_if(completed.begin(), completed.end(), [&](const fake_ib::OrderRow& o) {
        return o.order_ref == ibkr::broker_order_ref(receipt.string("/childId").value());
      });
      ASSERT_NE(order, completed.end());
      EXPECT_EQ(receipt.at("/filledQuantity"), receipt.at("/requestedQuantity"));
      EXPECT_NEAR(receipt.number("/averageFillPrice").value(), order->average_price, 1e-6);  // sent with 10 digits
    }
  }
}

namespace {

class ThrowingShell : public shell::HeadlessShell {
 public:
  using HeadlessShell::HeadlessShell;
  // Throws instead of returning the error its signature allows, so the run has to withstand an
  // exception as well as a reported failure.
  std::expected<void, std::string> send_channel(std::uint64_t, const shell::OrderedJson&) override {
    throw std::runtime_error("the page is gone");
  }
};

}  // namespace

TEST_F(UnkindGateway, AProgressMessageThatCannotBeDeliveredNeverEndsTheRun) {
  const std::string account = "DU2000009";
  script_book_account(gateway, account);
  ThrowingShell broken{std::filesystem::temp_directory_path()};
  const shell::ProgressChannel channel(&broken, CHANNEL);
  // Calls the run directly, not through execute, because the channel must point at the throwing
  // shell instead of the fixture's.
  const auto receipt = ibkr::execute_plan(ibkr_test::execution_request(gateway, account), &channel);
  ASSERT_TRUE(receipt.has_value()) << receipt.error();
  EXPECT_EQ(receipt->status, "filled");
  EXPECT_EQ(gateway.requests(3).size(), 2u);
}

TEST_F(UnkindGateway, ARefusedDuplicateOrderIdIsNotPlacedAndCancelsNothing) {
  // An order of an earlier session still holds id 3, and the gateway hands out 3 again.
  const std::string account = "DU2000010";
  script_book_account(gateway, account);
  gateway.add_open_order(earlier_session_order(account));
  // The run's first order takes id 3, which the earlier order still holds, so the gateway answers
  // with error 103 and doesn't accept it.
  gateway.set_next_order_id(3);
  gateway.set_refuse_duplicate_order_ids(true);

  const auto answer = execute(ibkr_test::execution_request(gateway, account));
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(answer.value.at("/status"), "failed");
  EXPECT_EQ(answer.value.at("/message"), "Unable to submit QQQ order: IBKR Gateway error 103: Duplicate order id");
  EXPECT_TRUE(answer.value.at("/sellOrders").empty());
  // A cancel names just the order id, so cancelling the refused child would cancel the earlier
  // session's order 3. The checks below confirm that it is still working.
  EXPECT_TRUE(gateway.requests(4).empty());
  ASSERT_EQ(gateway.open_orders().size(), 1u);
  EXPECT_EQ(gateway.open_orders()[0].status, "Submitted");
}

TEST_F(UnkindGateway, ConnectivityLostAndBackMidOrderKeepsFollowingTheOrder) {
  // IBKR sends 1101 when connectivity is back but data subscriptions were lost, and 1102 when they
  // were kept. The order lives at the broker in both cases, so neither code may end or cancel it.
  for (int back : {1101, 1102}) {
    SCOPED_TRACE(back);
    fake_ib::FakeIbGateway g;
    const std::string account = "DU20004" + std::to_string(back);
    script_book_account(g, account);
    fake_ib::OrderReporting reporting;
    reporting.connectivity_return = back;
    reporting.fill_slices = 2;
    g.set_order_reporting(reporting);
    const auto answer = execute(ibkr_test::execution_request(g, account));
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(answer.value.at("/status"), "filled") << answer.value.text();
    EXPECT_EQ(answer.value.kind("/sellOrders/0/message"), "null");
    EXPECT_TRUE(g.requests(4).empty());  // nothing cancelled
  }
}

TEST_F(UnkindGateway, AnOrderThatFillsAtOnceWithoutAnyStatusNeedsNoCancel) {
  const std::string account = "DU2000011";
  script_book_account(gateway, account);
  fake_ib::OrderReporting reporting;
  reporting.statuses = false;
  gateway.set_order_reporting(reporting);
  // The steady clock isn't moved by changes to the system time, so the measured duration can be
  // trusted for the limit at the end.
  const auto started = std::chrono::steady_clock::now();
  const auto answer = execute(ibkr_test::execution_request(gateway, account));
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(answer.value.at("/status"), "filled") << answer.value.text();
  for (const auto& list : {"sellOrders", "buyOrders"}) {
    EXPECT_EQ(answer.value.at(std::string("/") + list + "/0/status"), "Filled");
    EXPECT_EQ(answer.value.kind(std::string("/") + list + "/0/message"), "null");
  }
  EXPECT_TRUE(gateway.requests(4).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);  // no fill timeout waited out
}

TEST_F(UnkindGateway, ARejectedOrderIsFinishedAndACancelAnsweredWith202IsCancelled) {
  {
    SCOPED_TRACE("201");
    fake_ib::FakeIbGateway g;
    const std::string account = "DU2000012";
    script_book_account(g, account);
    g.set_reject_orders(true);
    const auto answer = execute(ibkr_test::execution_request(g, account));
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(answer.value.at("/message"), std::string(ibkr::SELL_INCOMPLETE));
    ASSERT_EQ(answer.value.at("/sellOrders").size(), 1u);
    EXPECT_EQ(answer.value.at("/sellOrders/0/status"), "Inactive");
    EXPECT_EQ(answer.value.at("/sellOrders/0/message"),
              "QQQ order stream failed: IBKR Gateway error 201: Order rejected - reason:insufficient buying power");
    // A rejected order is already finished, so no cancel follows. The single order request below
    // also shows that the sell isn't retried and no buy is sent.
    EXPECT_TRUE(g.requests(4).empty());
    EXPECT_EQ(g.requests(3).size(), 1u);
  }
  {
    SCOPED_TRACE("202");
    fake_ib::FakeIbGateway g;
    const std::string account = "DU2000013";
    script_book_account(g, account);
    g.set_fill_mode(fake_ib::FillMode::never);
    // The gateway confirms the cancel with error code 202. That has to be read as the expected end
    // of the order, giving "Cancelled", and not as a failure of its stream.
    g.set_cancel_mode(fake_ib::CancelMode::accept_202);
    const auto answer = execute(ibkr_test::execution_request(g, account));
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(answer.value.at("/message"), std::string(ibkr::SELL_INCOMPLETE));
    ASSERT_EQ(answer.value.at("/sellOrders").size(), 1u);
    EXPECT_EQ(answer.value.at("/sellOrders/0/status"), "Cancelled");
    EXPECT_EQ(g.requests(4).size(), 1u);
  }
}

TEST_F(UnkindGateway, AFullRebalanceOfSplitTargetsEndsOnTheTargetsWithNothingSentTwice) {
  const std::string account = "DU2000014";
  script_book_account(gateway, account);
  // An order of an earlier session, replayed at connect.
  gateway.add_open_order(earlier_session_order(account));
  gateway.set_replay_open_orders_at_connect(true);
  gateway.set_refuse_duplicate_order_ids(true);
  // Starts the run's ids well clear of the held order 3, so the refusal of duplicates would show
  // an id that the run itself used twice.
  gateway.set_next_order_id(10);
  fake_ib::OrderReporting reporting;
  reporting.pre_submitted = true;
  reporting.repeats = 1;
  reporting.fill_slices = 3;
  // Code 399 is a warning about an order that stays alive. The null message required of each child
  // below shows that it is neither treated as a failure nor left in the receipt.
  reporting.warning_399 = true;
  reporting.connectivity_return = 1102;
  gateway.set_order_reporting(reporting);
  gateway.set_position_lag(1);
  auto request = ibkr_test::execution_request(gateway, account);
  request.maxSingleOrderNotional = 15000;

  const auto answer = execute(request);
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(answer.value.at("/status"), "filled") << answer.value.text();
  EXPECT_EQ(answer.value.at("/message"), "Paper rebalance completed");
  EXPECT_EQ(stock_held(gateway, "QQQ"), 49);
  EXPECT_EQ(stock_held(gateway, "SPY"), 106);

  const auto placed = gateway.requests(3);
  const std::size_t children = answer.value.at("/sellOrders").size() + answer.value.at("/buyOrders").size();
  // Every order request must have its own entry in the receipt: two sells (37, 14) and four buys
  // (31, 31, 31, 13) make six. A resent order would make the request count larger.
  EXPECT_EQ(placed.size(), children);
  EXPECT_EQ(children, 6u);
  // Sets drop repeats, so a size equal to the number of requests proves that no order id and no
  // order reference was used twice.
  std::set<std::string> ids, refs;
  for (const auto& p : placed) {
    ids.insert(p.fields[1]);
    refs.insert(p.fields[26]);
  }
  EXPECT_EQ(ids.size(), placed.size());
  EXPECT_EQ(refs.size(), placed.size());
  EXPECT_TRUE(gateway.requests(4).empty());
  EXPECT_TRUE(gateway.protocol_errors().empty());
  // The numbering runs on across both lists: the sells are 1 and 2, the buys 3 to 6. GoogleTest
  // evaluates each argument once, so the increment inside the check is counted once per child.
  std::uint64_t sequence = 0;
  for (const auto& list : {"sellOrders", "buyOrders"})
    for (const auto& child : answer.value.items(std::string("/") + list)) {
      EXPECT_EQ(child.at("/sequence"), ++sequence);
      EXPECT_EQ(child.at("/status"), "Filled");
      EXPECT_EQ(child.at("/filledQuantity"), child.at("/requestedQuantity"));
      EXPECT_EQ(child.kind("/message"), "null") << child;
    }
  // The order of the earlier session is untouched.
  ASSERT_EQ(gateway.open_orders().size(), 1u);
  EXPECT_EQ(gateway.open_orders()[0].order_id, 3);
}
