// Encoders and decoders against frames written out by hand, field by field, from the TWS API's
// published message layouts at server version 176 (never produced by the encoder itself).
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <random>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "tws/decode.hpp"
#include "tws/encode.hpp"
#include "tws/wire.hpp"
#include "support/tws_frames.hpp"

namespace {

using test_support::tws_frames::golden;

tws::Message decoded(const std::string& body) {
  auto m = tws::decode(body);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().text);
  return m ? *m : tws::Message{tws::Unsolicited{}};
}

}  // namespace

TEST(TwsWire, GreetingOffersOnlyTheClassicTextProtocol) {
  EXPECT_EQ(tws::greeting(), test_support::tws_frames::GREETING);
  EXPECT_EQ(tws::frame(golden({"49", "1"})), test_support::tws_frames::CURRENT_TIME_REQUEST);
}

TEST(TwsWire, FieldsRefuseControlCharacters) {
  for (std::string_view bad : {std::string_view("DU1\0" "99", 6), std::string_view("a\nb"),
                               std::string_view("ref\x7f"), std::string_view("\t")}) {
    SCOPED_TRACE(std::string(bad));
    auto body = std::move(tws::FieldWriter().integer(6).text(bad)).finish();
    ASSERT_FALSE(body.has_value());
    EXPECT_NE(body.error().find("control character"), std::string::npos);
  }
  auto order = tws::build_order(tws::OrderAction::buy, 1, tws::OrderKind::market, std::nullopt, false,
                                "DU1", std::string("ref\0" "3", 5));
  EXPECT_FALSE(order.has_value());
}

TEST(TwsWire, NumbersAreReadWithoutLocaleAndWholly) {
  EXPECT_EQ(tws::parse_double("189.25"), 189.25);
  EXPECT_EQ(tws::parse_double("1E-17"), 1e-17);
  EXPECT_FALSE(tws::parse_double("1,5"));
  EXPECT_FALSE(tws::parse_double(" 1.5"));
  EXPECT_FALSE(tws::parse_double("1.5x"));
  EXPECT_EQ(tws::format_double(189.5), "189.5");
  EXPECT_EQ(tws::format_double(10), "10");
  // Large quantities and prices, and tiny values, go out as plain decimals.
  EXPECT_EQ(tws::format_double(100000), "100000");
  EXPECT_EQ(tws::format_double(712345.67), "712345.67");
  EXPECT_EQ(tws::format_double(25000000), "25000000");
  EXPECT_EQ(tws::format_double(0.0001), "0.0001");
  EXPECT_EQ(tws::format_double(103.01), "103.01");
}

TEST(TwsWire, WholeNumbersAreReadWhollyWithTheirSignAndRange) {
  const struct {
    std::string_view text;
    std::optional<std::int64_t> value;
  } rows[] = {
      {"", std::nullopt},
      {"0", 0},
      {"7", 7},
      {"007", 7},
      {"-0", 0},
      {"-1", -1},
      {"+7", std::nullopt},
      {"-", std::nullopt},
      {"--1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"12a", std::nullopt},
      {"/", std::nullopt},  // the bytes either side of the digits
      {":", std::nullopt},
      {"\xb1", std::nullopt},  // '1' with the high bit set
      {std::string_view("1\0" "2", 3), std::nullopt},
      {"2147483648", 2147483648},
      {"999999999999999999", 999999999999999999},  // the longest run read without from_chars
      {"000000000000000000", 0},
      {"1000000000000000000", 1000000000000000000},
      {"0000000000000000007", 7},
      {"9223372036854775807", 9223372036854775807},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"-999999999999999999", -999999999999999999},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"-9223372036854775809", std::nullopt},
      {"-2147483648", -2147483648},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.text));
    EXPECT_EQ(tws::parse_integer(row.text), row.value);
  }
}

// Every text a gateway could send, as std::from_chars reads it (the reader of record), refusing
// what the wire never means: a plus sign, and a value that is not finite.
std::optional<double> from_chars_reading(std::string_view text) {
  double value = 0;
  if (text.empty() || text.front() == '+') return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

TEST(TwsWire, DecimalsReadAsTheNearestDoubleWhateverTheirForm) {
  const struct {
    std::string_view text;
    std::optional<double> value;
  } rows[] = {
      {"", std::nullopt},
      {"0", 0.0},
      {"-0", -0.0},
      {"-0.0", -0.0},
      {"300", 300.0},
      {"189.25", 189.25},
      {"-1.5", -1.5},
      {"0.1", 0.1},
      {"0.30000000000000004", 0.30000000000000004},  // beyond fifteen digits
      {"999999999999999", 999999999999999.0},
      {"9007199254740993", 9007199254740992.0},  // 2^53 + 1 rounds to even
      {"0.000000000000001", 1e-15},
      {"1E-17", 1e-17},
      {"1e3", 1000.0},
      {".5", 0.5},
      {"5.", 5.0},
      {"007.50", 7.5},
      {"-", std::nullopt},
      {".", std::nullopt},
      {"-.", std::nullopt},
      {"+1.5", std::nullopt},
      {"1..5", std::nullopt},
      {"1.5.", std::nullopt},
      {"1,5", std::nullopt},
      {" 1.5", std::nullopt},
      {"1.5x", std::nullopt},
      {"--1", std::nullopt},
      {"1-", std::nullopt},
      {"1.7976931348623157E308", 1.7976931348623157E308},
      {"1e309", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.text));
    const auto read = tws::parse_double(row.text);
    ASSERT_EQ(read.has_value(), row.value.has_value());
    if (!read) continue;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*read), std::bit_cast<std::uint64_t>(*row.value));
  }
}

// Prices and sizes as a gateway writes them, up to seventeen digits with a point anywhere, each
// read to the very double that std::from_chars reads.
TEST(TwsWire, PlainDecimalsReadBitForBitAsFromChars) {
  std::mt19937_64 random(20240102);
  for (int i = 0; i < 200'000; ++i) {
    const int digits = 1 + static_cast<int>(random() % 17);
    std::string text = random() % 4 == 0 ? "-" : "";
    const int point = static_cast<int>(random() % (digits + 1));
    for (int d = 0; d < digits; ++d) {
      if (d == point && d > 0) text += '.';
      text += static_cast<char>('0' + random() % 10);
    }
    SCOPED_TRACE(text);
    const auto expected = from_chars_reading(text);
    ASSERT_TRUE(expected.has_value());
    const auto read = tws::parse_double(text);
    ASSERT_TRUE(read.has_value());
    ASSERT_EQ(std::bit_cast<std::uint64_t>(*read), std::bit_cast<std::uint64_t>(*expected));
  }
}

TEST(TwsWire, TheCursorKeepsTheUnsetMarkersOfEachKindOfNumber) {
  const std::string body =
      golden({"2147483647", "2147483647", "2147483647", "2147483646", "2147483646", "12", "-3"});
  tws::FieldCursor cursor(body);
  EXPECT_FALSE(cursor.optional_integer().has_value());
  EXPECT_EQ(cursor.optional_double(), 2147483647.0);
  EXPECT_FALSE(cursor.optional_decimal().has_value());
  EXPECT_EQ(cursor.optional_integer(), 2147483646);
  EXPECT_EQ(cursor.optional_decimal(), 2147483646.0);
  EXPECT_EQ(cursor.integer(), 12);
  EXPECT_EQ(cursor.integer(), -3);
  EXPECT_TRUE(cursor.ok());
  EXPECT_TRUE(cursor.at_end());
}

// What one of the cursor's number readers makes of a field: a value, nothing (an empty field or
// an unset marker), or a refusal that stops the message.
enum class Outcome { absent, refused };
constexpr Outcome ABSENT = Outcome::absent;
constexpr Outcome REFUSED = Outcome::refused;
template <class T>
struct Reading {
  Reading(T value) : number(value) {}
  Reading(Outcome absent_or_refused) : outcome(absent_or_refused) {}
  std::optional<T> number;
  Outcome outcome = Outcome::absent;  // when there is no number
};

// Reads `field`, then the field after it, with one reader of the cursor. A refusal must carry
// the cursor's own text; a value, to the bit, must leave the cursor at the next field.
template <class T, class Read>
void expect_reading(std::string_view field, Read read, const Reading<T>& want, std::string_view refusal) {
  const std::string body = golden({field, "next"});
  tws::FieldCursor cursor(body);
  const std::optional<T> got = read(cursor);
  if (!want.number && want.outcome == REFUSED) {
    EXPECT_FALSE(cursor.ok());
    const std::string quoted = field.empty() ? "" : " (\"" + std::string(field) + "\")";
    EXPECT_EQ(cursor.error(), "field 0 " + std::string(refusal) + quoted);
    EXPECT_TRUE(!got || *got == T{});
    return;
  }
  ASSERT_TRUE(cursor.ok()) << cursor.error();
  ASSERT_EQ(got.has_value(), want.number.has_value());
  if constexpr (std::is_same_v<T, double>) {
    if (got) EXPECT_EQ(std::bit_cast<std::uint64_t>(*got), std::bit_cast<std::uint64_t>(*want.number)) << *got;
  } else {
    EXPECT_EQ(got, want.number);
  }
  EXPECT_EQ(cursor.text(), "next");
  EXPECT_EQ(cursor.fields_read(), 2u);
  EXPECT_TRUE(cursor.at_end());
}

// The cursor reads runs of up to eighteen digits where they lie and leaves the rest to the full
// reader; at every length, and either side of the type's bounds, both must agree on the value,
// the unset marker and each refusal.
TEST(TwsWire, TheCursorsWholeNumbersKeepTheirValueSignRangeAndRefusalsAtEveryLength) {
  constexpr auto INT64_LOWEST = std::numeric_limits<std::int64_t>::min();
  const struct {
    std::string_view field;
    Reading<std::int64_t> integer;
    Reading<std::int64_t> optional_integer;
  } rows[] = {
      {"7", 7, 7},
      {"0", 0, 0},
      {"1000000001", 1000000001, 1000000001},
      {"999999999999999999", 999999999999999999, 999999999999999999},  // the longest short run
      {"1000000000000000000", 1000000000000000000, 1000000000000000000},  // the first that leaves it
      {"000000000000000000", 0, 0},
      {"0000000000000000007", 7, 7},
      {"007", 7, 7},
      {"9223372036854775807", 9223372036854775807, 9223372036854775807},
      {"9223372036854775808", REFUSED, REFUSED},
      {"18446744073709551615", REFUSED, REFUSED},
      {"18446744073709551616", REFUSED, REFUSED},  // 2^64, where an unsigned sum of its digits wraps to 0
      {"99999999999999999999", REFUSED, REFUSED},
      {"-1", -1, -1},
      {"-0", 0, 0},
      {"-007", -7, -7},
      {"-999999999999999999", -999999999999999999, -999999999999999999},
      {"-9223372036854775808", INT64_LOWEST, INT64_LOWEST},
      {"-9223372036854775809", REFUSED, REFUSED},
      {"+7", REFUSED, REFUSED},
      {"+0", REFUSED, REFUSED},
      {"-", REFUSED, REFUSED},
      {"--1", REFUSED, REFUSED},
      {"-+1", REFUSED, REFUSED},
      {"1-", REFUSED, REFUSED},
      {"12a", REFUSED, REFUSED},
      {"a12", REFUSED, REFUSED},
      {"1 ", REFUSED, REFUSED},
      {" 1", REFUSED, REFUSED},
      {"1.0", REFUSED, REFUSED},
      {"1e3", REFUSED, REFUSED},
      {"/", REFUSED, REFUSED},  // the bytes either side of the digits
      {":", REFUSED, REFUSED},
      {"99999999999999999/", REFUSED, REFUSED},
      {"\xb1", REFUSED, REFUSED},  // '1' with the high bit set
      {"", REFUSED, ABSENT},
      {"2147483647", 2147483647, ABSENT},  // the unset integer
      {"2147483646", 2147483646, 2147483646},
      {"2147483648", 2147483648, 2147483648},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.field));
    expect_reading(row.field, [](tws::FieldCursor& c) { return std::optional(c.integer()); }, row.integer,
                   "is not a whole number");
    expect_reading(row.field, [](tws::FieldCursor& c) { return c.optional_integer(); },
                   row.optional_integer, "is not a whole number");
  }
}

// Plain decimals of up to fifteen digits are read where they lie, by one exact division; longer
// ones, and every other form, go to from_chars. Each must read to the very double from_chars
// gives, and keep its refusals and the unset markers of its kind.
TEST(TwsWire, TheCursorsDecimalsKeepTheirValueAndRefusalsAtEveryLength) {
  const struct {
    std::string_view field;
    Reading<double> optional_double;
    Reading<double> optional_decimal;
  } rows[] = {
      {"189.25", 189.25, 189.25},
      {"300", 300, 300},
      {"0.1", 0.1, 0.1},
      {"-0.5", -0.5, -0.5},
      {"-0", -0.0, -0.0},
      {"0", 0.0, 0.0},
      {"007.50", 7.5, 7.5},
      {"123456789012345", 123456789012345.0, 123456789012345.0},  // the longest short run
      {"-99999999999999.9", -99999999999999.9, -99999999999999.9},
      {"0.00000000000001", 0.00000000000001, 0.00000000000001},
      {"1234567890123456", 1234567890123456.0, 1234567890123456.0},  // the first that leaves it
      {"9730031960.168117", 9730031960.168117, 9730031960.168117},  // two roundings would miss
      {"0.30000000000000004", 0.30000000000000004, 0.30000000000000004},
      {"000000000000000.5", 0.5, 0.5},
      {"1E-17", 1e-17, 1e-17},
      {"1e3", 1000.0, 1000.0},
      {".5", 0.5, 0.5},
      {"5.", 5.0, 5.0},
      {"+1.5", REFUSED, REFUSED},
      {"+0", REFUSED, REFUSED},
      {"-", REFUSED, REFUSED},
      {".", REFUSED, REFUSED},
      {"-.", REFUSED, REFUSED},
      {"--1", REFUSED, REFUSED},
      {"1-", REFUSED, REFUSED},
      {"1..5", REFUSED, REFUSED},
      {"1.5.", REFUSED, REFUSED},
      {"1,5", REFUSED, REFUSED},
      {" 1.5", REFUSED, REFUSED},
      {"1.5 ", REFUSED, REFUSED},
      {"1.5x", REFUSED, REFUSED},
      {"12345678901234.5/", REFUSED, REFUSED},
      {"nan", REFUSED, REFUSED},
      {"inf", REFUSED, REFUSED},
      {"1e309", REFUSED, REFUSED},
      {"", ABSENT, ABSENT},
      {"2147483647", 2147483647.0, ABSENT},  // the unset integer, on a quantity
      {"2147483647.0", 2147483647.0, ABSENT},
      {"2147483646", 2147483646.0, 2147483646.0},
      {"1.7976931348623157E308", ABSENT, ABSENT},
      {"9223372036854775807", 9223372036854775807.0, ABSENT},
      {"-9223372036854775808", -9223372036854775808.0, ABSENT},
      {"170141183460469231731687303715884105727", 1.7014118346046923e38, ABSENT},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.field));
    expect_reading(row.field, [](tws::FieldCursor& c) { return c.optional_double(); }, row.optional_double,
                   "is not a number");
    expect_reading(row.field, [](tws::FieldCursor& c) { return c.optional_decimal(); }, row.optional_decimal,
                   "is not a decimal number");
  }
}

// A number is a field only with the NUL that ends it, however short; and once a read has failed,
// every later read gives its neutral value and moves nothing, so the first problem is the one told.
TEST(TwsWire, ANumberWithoutItsFieldsEndIsMissingAndAFailureStopsEveryLaterRead) {
  for (std::string_view unended : {"7", "999999999999999999", "189.25", "-0.5", "2147483647", "+7", ""}) {
    SCOPED_TRACE(std::string(unended));
    const std::string body(unended);
    for (int reader = 0; reader < 4; ++reader) {
      tws::FieldCursor cursor(body);
      if (reader == 0) EXPECT_EQ(cursor.integer(), 0);
      if (reader == 1) EXPECT_FALSE(cursor.optional_integer());
      if (reader == 2) EXPECT_FALSE(cursor.optional_double());
      if (reader == 3) EXPECT_FALSE(cursor.optional_decimal());
      EXPECT_EQ(cursor.error(), "field 0 is missing");
    }
  }
  const std::string body = golden({"7", "x", "8", "9", "1.5", "2.5"});
  tws::FieldCursor cursor(body);
  EXPECT_EQ(cursor.integer(), 7);
  EXPECT_EQ(cursor.integer(), 0);
  EXPECT_EQ(cursor.integer(), 0);
  EXPECT_FALSE(cursor.optional_integer());
  EXPECT_FALSE(cursor.optional_double());
  EXPECT_FALSE(cursor.optional_decimal());
  EXPECT_EQ(cursor.error(), "field 1 is not a whole number (\"x\")");
  EXPECT_EQ(cursor.fields_read(), 1u);
}

TEST(TwsEncode, EveryRequestMatchesItsDocumentedLayout) {
  const auto aapl_smart = tws::stock_contract("AAPL", "SMART", "USD");
  const auto aapl_overnight = tws::stock_contract("AAPL", "OVERNIGHT", "USD", 265598, "NASDAQ");
  tws::ExecutionFilter filter;
  filter.account = "DU1";
  filter.last_n_days = 1;
  struct Row {
    const char* name;
    tws::encode::Body body;
    std::string expected;
  };
  const Row rows[] = {
      {"startApi", tws::encode::start_api(7), golden({"71", "2", "7", ""})},
      {"reqManagedAccts", tws::encode::req_managed_accts(), golden({"17", "1"})},
      {"reqCurrentTime", tws::encode::req_current_time(), golden({"49", "1"})},
      {"reqIds", tws::encode::req_ids(), golden({"8", "1", "1"})},
      {"reqAccountUpdates", tws::encode::req_account_updates(true, "DU1"), golden({"6", "2", "1", "DU1"})},
      {"reqAccountUpdates cancel", tws::encode::req_account_updates(false, "DU1"), golden({"6", "2", "0", "DU1"})},
      {"reqAccountUpdatesMulti", tws::encode::req_account_updates_multi(1000000000, "DU1", "", true),
       golden({"76", "1", "1000000000", "DU1", "", "1"})},
      {"cancelAccountUpdatesMulti", tws::encode::cancel_account_updates_multi(5), golden({"77", "1", "5"})},
      {"reqPositionsMulti", tws::encode::req_positions_multi(9, "DU1", ""), golden({"74", "1", "9", "DU1", ""})},
      {"cancelPositionsMulti", tws::encode::cancel_positions_multi(9), golden({"75", "1", "9"})},
      {"reqAllOpenOrders", tws::encode::req_all_open_orders(), golden({"16", "1"})},
      {"reqCompletedOrders", tws::encode::req_completed_orders(true), golden({"99", "1"})},
      {"reqExecutions", tws::encode::req_executions(12, filter),
       golden({"7", "3", "12", "0", "DU1", "", "", "", "", ""})},
      {"reqContractDetails", tws::encode::req_contract_details(13, aapl_smart),
       golden({"9", "8", "13", "0", "AAPL", "STK", "", "0", "", "", "SMART", "", "USD", "", "", "0", "", "", ""})},
      {"reqMarketDataType", tws::encode::req_market_data_type(3), golden({"59", "1", "3"})},
      {"reqMktData snapshot", tws::encode::req_mkt_data(14, aapl_overnight, "", true, false),
       golden({"1", "11", "14", "265598", "AAPL", "STK", "", "0", "", "", "OVERNIGHT", "NASDAQ", "USD", "", "", "0",
               "", "1", "0", ""})},
      {"cancelMktData", tws::encode::cancel_mkt_data(14), golden({"2", "2", "14"})},
      {"cancelOrder", tws::encode::cancel_order(17, ""), golden({"4", "1", "17", ""})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(row.body.has_value()) << row.body.error();
    EXPECT_EQ(*row.body, row.expected);
  }
}

TEST(TwsEncode, PlaceOrderCarriesEveryFieldOfServerVersion176) {
  auto order = tws::build_order(tws::OrderAction::buy, 10, tws::OrderKind::limit, 189.5, true, "DU1", "vrl_prod_abc");
  ASSERT_TRUE(order.has_value()) << order.error();
  EXPECT_EQ(order->tif, "DAY");
  const auto body = tws::encode::place_order(17, tws::stock_contract("AAPL", "SMART", "USD", 265598, "NASDAQ"), *order);
  ASSERT_TRUE(body.has_value()) << body.error();
  const std::string expected = golden({
      "3", "17",
      // contract: conId, symbol, secType, expiry, strike, right, multiplier, exchange, primary, currency, local, class
      "265598", "AAPL", "STK", "", "0", "", "", "SMART", "NASDAQ", "USD", "", "",
      "", "",  // secIdType, secId
      // action, quantity, type, limit, aux, tif, oca group, account, open/close, origin, order ref, transmit,
      // parent id, block, sweep, display size, trigger method, outside RTH, hidden
      "BUY", "10", "LMT", "189.5", "", "DAY", "", "DU1", "", "0", "vrl_prod_abc", "1", "0", "0", "0", "0", "0", "1", "0",
      // shares allocation, discretionary amount, good after, good till, FA group, method, percentage, profile, model
      "", "0", "", "", "", "", "", "", "",
      // short sale slot, designated location, exempt code, OCA type, rule 80A, settling firm, all or none, min qty,
      // percent offset, e-trade only, firm quote only, NBBO cap, auction strategy, starting price, stock ref price,
      // delta, stock range lower, upper, override percentage constraints
      "0", "", "-1", "0", "", "", "0", "", "", "0", "0", "", "0", "", "", "", "", "", "0",
      // volatility, volatility type, delta-neutral type, aux price, continuous update, reference price type,
      // trail stop price, trailing percent
      "", "", "", "", "0", "", "", "",
      // scale initial, subsequent, increment, scale table, active start, active stop
      "", "", "", "", "", "",
      // hedge type, opt out SMART, clearing account, intent, not held, delta-neutral contract, algo strategy, algo id,
      // what-if, misc options, solicited, randomize size, randomize price, conditions count
      "", "0", "", "", "0", "0", "", "", "0", "", "0", "0", "0", "0",
      // adjusted order type, trigger price, limit offset, adjusted stop, stop limit, trailing amount, trailing unit
      "", "", "", "", "", "", "0",
      // ext operator, soft dollar name, value, cash qty, MiFID decision maker, algo, execution trader, algo,
      // don't use auto price, OMS container, discretionary up to limit, price management algo, duration, post to ATS,
      // auto cancel parent, advanced error override, manual order time
      "", "", "", "", "", "", "", "", "0", "0", "0", "", "", "", "0", "", ""});
  EXPECT_EQ(*body, expected);

  auto market = tws::build_order(tws::OrderAction::sell, 3, tws::OrderKind::market, std::nullopt, false, "DU1", "r");
  ASSERT_TRUE(market.has_value());
  EXPECT_EQ(market->action, "SELL");
  EXPECT_FALSE(market->limit_price.has_value());
  EXPECT_FALSE(tws::build_order(tws::OrderAction::buy, 0, tws::OrderKind::market, std::nullopt, false, "", "").has_value());
  EXPECT_FALSE(tws::build_order(tws::OrderAction::buy, 1, tws::OrderKind::limit, std::nullopt, false, "", "").has_value());
}

TEST(TwsEncode, ExecutionsOfMoreThanTheCurrentDayAreRefusedNotSilentlyNarrowed) {
  tws::ExecutionFilter filter;
  filter.last_n_days = 3;
  EXPECT_FALSE(tws::encode::req_executions(1, filter).has_value());
}

TEST(TwsDecode, MarketDataMessages) {
  auto tick = std::get<tws::TickPrice>(decoded(golden({"1", "6", "1000000001", "1", "189.25", "300", "3"})));
  EXPECT_EQ(tick.request_id, 1000000001);
  EXPECT_EQ(tick.tick_type, 1);
  EXPECT_EQ(tick.price, 189.25);
  EXPECT_EQ(tick.size, 300);
  EXPECT_EQ(tick.attributes, 3);
  EXPECT_EQ(tws::tick_type_name(tick.tick_type), "Bid");
  EXPECT_EQ(tws::tick_type_name(68), "Delayed Last");
  EXPECT_EQ(tws::tick_type_name(57), "Last RTH Trade");

  auto unset = std::get<tws::TickPrice>(decoded(golden({"1", "6", "7", "2", "1.7976931348623157E308", "", "0"})));
  EXPECT_FALSE(unset.price.has_value());
  EXPECT_FALSE(unset.size.has_value());
  auto negative = std::get<tws::TickPrice>(decoded(golden({"1", "6", "7", "4", "-1", "0", "0"})));
  EXPECT_EQ(negative.price, -1);  // passed on as sent; pricing rules decide what a negative price means

  auto size = std::get<tws::TickSize>(decoded(golden({"2", "6", "7", "0", "170141183460469231731687303715884105727"})));
  EXPECT_FALSE(size.size.has_value());
  EXPECT_EQ(std::get<tws::MarketDataType>(decoded(golden({"58", "1", "7", "3"}))).market_data_type, 3);
  EXPECT_EQ(std::get<tws::TickSnapshotEnd>(decoded(golden({"57", "1", "7"}))).request_id, 7);
  EXPECT_EQ(std::get<tws::TickRequestParams>(decoded(golden({"81", "7", "0.01", "9c0001", "3"}))).bbo_exchange, "9c0001");
  EXPECT_EQ(std::get<tws::TickString>(decoded(golden({"46", "6", "7", "45", "1704205800"}))).value, "1704205800");
  EXPECT_EQ(std::get<tws::TickGeneric>(decoded(golden({"45", "6", "7", "49", "0"}))).value, 0.0);
}

// Quantities arrive as decimals whose "no value" is any of several sentinels: each must read as
// absent, never as a huge or hugely negative number of shares.
TEST(TwsDecode, EveryDecimalUnsetMarkerReadsAsAbsent) {
  for (std::string_view marker : {"", "2147483647", "9223372036854775807", "-9223372036854775808",
                                  "1.7976931348623157E308", "170141183460469231731687303715884105727"}) {
    SCOPED_TRACE(std::string(marker));
    EXPECT_FALSE(std::get<tws::TickSize>(decoded(golden({"2", "6", "7", "8", marker}))).size.has_value());
    auto status = std::get<tws::OrderStatus>(
        decoded(golden({"3", "17", "Submitted", marker, "10", "0", "900001", "0", "0", "7", "", "0"})));
    EXPECT_FALSE(status.filled.has_value());
  }
}

TEST(TwsDecode, SessionMessages) {
  auto error = std::get<tws::ErrorMessage>(
      decoded(golden({"4", "2", "17", "201", "Order rejected - reason:insufficient buying power", ""})));
  EXPECT_EQ(error.id, 17);
  EXPECT_EQ(error.code, 201);
  EXPECT_EQ(error.message, "Order rejected - reason:insufficient buying power");
  auto accounts = std::get<tws::ManagedAccounts>(decoded(golden({"15", "1", "DU1,DU2,"})));
  EXPECT_EQ(accounts.accounts, (std::vector<std::string>{"DU1", "DU2"}));
  EXPECT_EQ(std::get<tws::NextValidId>(decoded(golden({"9", "1", "42"}))).order_id, 42);
  EXPECT_EQ(std::get<tws::CurrentTime>(decoded(golden({"49", "1", "1704205800"}))).unix_seconds, 1704205800);
  EXPECT_TRUE(std::holds_alternative<tws::Unsolicited>(decoded(golden({"14", "1", "3", "1", "bulletin", "NYSE"}))));
}

TEST(TwsDecode, AccountMessages) {
  auto value = std::get<tws::AccountValue>(
      decoded(golden({"6", "2", "NetLiquidationByCurrency", "100000.00", "BASE", "DU1"})));
  EXPECT_EQ(value.key, "NetLiquidationByCurrency");
  EXPECT_EQ(value.value, "100000.00");
  EXPECT_EQ(value.currency, "BASE");
  EXPECT_EQ(value.account, "DU1");

  auto row = std::get<tws::PortfolioValue>(decoded(golden({"7", "8", "265598", "AAPL", "STK", "", "0", "", "", "NASDAQ",
                                                           "USD", "AAPL", "NMS", "10", "189.5", "1895", "150.25",
                                                           "392.5", "0", "DU1"})));
  EXPECT_EQ(row.contract.symbol, "AAPL");
  EXPECT_EQ(row.contract.primary_exchange, "NASDAQ");
  EXPECT_EQ(row.position, 10);
  EXPECT_EQ(row.market_price, 189.5);
  EXPECT_EQ(row.market_value, 1895);
  EXPECT_EQ(row.account, "DU1");
  EXPECT_EQ(std::get<tws::AccountUpdateTime>(decoded(golden({"8", "1", "09:31"}))).time, "09:31");
  EXPECT_EQ(std::get<tws::AccountDownloadEnd>(decoded(golden({"54", "1", "DU1"}))).account, "DU1");

  for (auto [text, expected] : {std::pair{"1E-17", 1e-17}, std::pair{"-5", -5.0}}) {
    SCOPED_TRACE(text);
    auto position = std::get<tws::PositionMulti>(decoded(golden({"71", "1", "5", "DU1", "265598", "AAPL", "STK", "",
                                                                 "0", "", "", "NASDAQ", "USD", "AAPL", "NMS", text,
                                                                 "150.25", ""})));
    EXPECT_EQ(position.request_id, 5);
    EXPECT_EQ(position.account, "DU1");
    EXPECT_EQ(position.position, expected);
    EXPECT_EQ(position.average_cost, 150.25);
  }
  EXPECT_EQ(std::get<tws::PositionMultiEnd>(decoded(golden({"72", "1", "5"}))).request_id, 5);
  auto multi = std::get<tws::AccountUpdateMulti>(
      decoded(golden({"73", "1", "5", "DU1", "", "TotalCashBalance", "5000", "USD"})));
  EXPECT_EQ(multi.key, "TotalCashBalance");
  EXPECT_EQ(multi.currency, "USD");
  EXPECT_EQ(std::get<tws::AccountUpdateMultiEnd>(decoded(golden({"74", "1", "5"}))).request_id, 5);
}

TEST(TwsDecode, OrderMessages) {
  auto status = std::get<tws::OrderStatus>(
      decoded(golden({"3", "17", "Filled", "10", "0", "189.5", "900001", "0", "189.5", "7", "", "0"})));
  EXPECT_EQ(status.order_id, 17);
  EXPECT_EQ(status.status, "Filled");
  EXPECT_EQ(status.filled, 10);
  EXPECT_EQ(status.remaining, 0);
  EXPECT_EQ(status.average_fill_price, 189.5);
  EXPECT_EQ(status.client_id, 7);

  // An open order with an algo and one price condition: the variable parts must be walked
  // exactly or the fields after them would be misread.
  auto open = std::get<tws::OpenOrder>(decoded(golden({
      "5", "17",
      "265598", "AAPL", "STK", "", "0", "", "", "SMART", "USD", "AAPL", "NMS",
      "BUY", "10", "LMT", "189.5", "0", "DAY", "", "DU1", "", "0", "vrl_prod_abc", "7", "900001", "1", "0", "0", "",
      "",                              // shares allocation
      "", "", "", "",                  // FA group, method, percentage, profile
      "", "", "", "", "",              // model code, good till date, rule 80A, percent offset, settling firm
      "0", "", "-1",                   // short sale slot, designated location, exempt code
      "0",                             // auction strategy
      "", "", "", "", "",              // starting price, stock ref, delta, range lower, upper
      "", "0", "0", "0", "", "3", "0", "0", "", "0", "0",  // display size .. trigger method
      "", "0", "", "", "0", "0",       // volatility block without delta-neutral order
      "", "",                          // trail stop price, trailing percent
      "", "",                          // basis points, type
      "", "0", "0", "0",               // combo legs description, legs, order leg prices, smart combo params
      "", "", "",                      // scale sizes and increment
      "", "0", "", "IB", "0", "0",     // hedge type, opt out, clearing account, intent, not held, delta-neutral
      "Adaptive", "1", "adaptivePriority", "Normal",  // algo strategy with one parameter
      "0",                             // solicited
      "0", "PreSubmitted", "", "", "", "", "", "", "", "", "", "", "", "", "", "",  // what-if, status, state
      "0", "0",                        // randomize size, price
      "1", "1", "a", "1", "190.0", "265598", "SMART", "2", "0", "0",  // one price condition
      "", "", "", "", "", "", "", "0", // adjusted order fields
      "", "", "",                      // soft dollar tier
      "", "0", "0", "0", "0", "", "", "0",  // cash qty .. auto cancel parent
      "", "", "", "", ""})));          // PEG BEST / PEG MID
  EXPECT_EQ(open.order_id, 17);
  EXPECT_EQ(open.contract.symbol, "AAPL");
  EXPECT_EQ(open.order.action, "BUY");
  EXPECT_EQ(open.order.total_quantity, 10);
  EXPECT_EQ(open.order.limit_price, 189.5);
  EXPECT_EQ(open.order.account, "DU1");
  EXPECT_EQ(open.order.order_ref, "vrl_prod_abc");
  EXPECT_TRUE(open.order.outside_rth);
  EXPECT_EQ(open.state.status, "PreSubmitted");
  EXPECT_TRUE(std::holds_alternative<tws::OpenOrderEnd>(decoded(golden({"53", "1"}))));

  auto completed = std::get<tws::CompletedOrder>(decoded(golden({
      "101",
      "265598", "AAPL", "STK", "", "0", "", "", "SMART", "USD", "AAPL", "NMS",
      "SELL", "5", "MKT", "", "0", "DAY", "", "DU1", "", "0", "vrl_prod_def", "900002", "0", "0", "0", "",
      "", "", "", "",                  // FA
      "", "", "", "", "",              // model code .. settling firm
      "0", "", "-1",                   // short sale
      "", "", "", "", "",              // box and peg-to-stock
      "", "0", "0", "", "3", "0",      // display size, sweep, all or none, min qty, OCA type, trigger method
      "", "0", "", "", "0", "0",       // volatility block
      "", "",                          // trail
      "", "0", "0", "0",               // combo legs, smart combo params
      "", "", "",                      // scale
      "", "", "IB", "0", "0", "",      // hedge type, clearing account, intent, not held, delta-neutral, algo
      "0", "Cancelled",                // solicited, status
      "0", "0", "0",                   // randomize size, price, conditions
      "", "", "", "0", "0", "", "2", "0", "0", "", "0", "0", "0",
      "20240102 10:01:02 America/New_York", "Cancelled by Trader",
      "", "", "", "", ""})));
  EXPECT_EQ(completed.order.order_ref, "vrl_prod_def");
  EXPECT_EQ(completed.order.account, "DU1");
  EXPECT_EQ(completed.order.filled_quantity, 2);
  EXPECT_EQ(completed.state.status, "Cancelled");
  EXPECT_EQ(completed.state.completed_time, "20240102 10:01:02 America/New_York");
  EXPECT_TRUE(std::holds_alternative<tws::CompletedOrdersEnd>(decoded(golden({"102"}))));

  auto execution = std::get<tws::ExecutionDetails>(decoded(golden({
      "11", "-1", "17", "265598", "AAPL", "STK", "", "0", "", "", "ISLAND", "USD", "AAPL", "NMS",
      "0000e0d5.65.01.01", "20240102 09:45:00 US/Eastern", "DU1", "ISLAND", "BOT", "10", "189.5", "900001", "7", "0",
      "10", "189.5", "vrl_prod_abc", "", "", "", "1"})));
  EXPECT_EQ(execution.request_id, -1);
  EXPECT_EQ(execution.order_id, 17);
  EXPECT_EQ(execution.client_id, 7);
  EXPECT_EQ(execution.account, "DU1");
  EXPECT_EQ(execution.cumulative_quantity, 10);
  EXPECT_EQ(execution.average_price, 189.5);
  EXPECT_EQ(execution.order_ref, "vrl_prod_abc");
  EXPECT_EQ(std::get<tws::ExecutionDetailsEnd>(decoded(golden({"55", "1", "12"}))).request_id, 12);
  auto commission = std::get<tws::CommissionReport>(decoded(golden(
      {"59", "1", "0000e0d5.65.01.01", "1.0", "USD", "1.7976931348623157E308", "1.7976931348623157E308", ""})));
  EXPECT_EQ(commission.commission, 1.0);
  EXPECT_FALSE(commission.realized_pnl.has_value());
}

TEST(TwsDecode, ContractDetails) {
  auto details = std::get<tws::ContractDetails>(decoded(golden({
      "10", "13", "AAPL", "STK", "", "0", "", "SMART", "USD", "AAPL", "NMS", "NMS", "265598", "0.01", "",
      "ACTIVETIM,AD,LMT,MKT", "SMART,NASDAQ,NYSE", "1", "0", "APPLE INC", "NASDAQ", "", "Technology", "Computers",
      "Computers", "US/Eastern", "20240102:0400-20240102:2000", "20240102:0930-20240102:1600", "", "", "1", "ISIN",
      "US0378331005", "1", "", "", "26,26", "", "COMMON", "0.0001", "0.0001", "100"})));
  EXPECT_EQ(details.request_id, 13);
  EXPECT_EQ(details.contract.symbol, "AAPL");
  EXPECT_EQ(details.contract.sec_type, "STK");
  EXPECT_EQ(details.contract.currency, "USD");
  EXPECT_EQ(details.contract.con_id, 265598);
  EXPECT_EQ(details.contract.primary_exchange, "NASDAQ");
  EXPECT_EQ(details.long_name, "APPLE INC");
  EXPECT_EQ(details.stock_type, "COMMON");
  EXPECT_EQ(std::get<tws::ContractDetailsEnd>(decoded(golden({"52", "1", "13"}))).request_id, 13);
}

TEST(TwsDecode, BrokenMessagesFailWithTheirIdInsteadOfBeingSkipped) {
  struct Row {
    const char* name;
    std::string body;
    int message_id;
    std::optional<std::int64_t> id;
  };
  const Row rows[] = {
      {"price is not a number", golden({"1", "6", "7", "1", "abc", "1", "0"}), 1, 7},
      {"tick cut short", golden({"1", "6", "7"}), 1, 7},
      {"open order cut short", golden({"5", "17", "265598", "AAPL", "STK"}), 5, 17},
      {"execution with an extra field",
       golden({"11", "12", "17", "265598", "AAPL", "STK", "", "0", "", "", "ISLAND", "USD", "AAPL", "NMS", "e1", "t",
               "DU1", "ISLAND", "BOT", "10", "189.5", "900001", "7", "0", "10", "189.5", "ref", "", "", "", "1",
               "extra"}),
       11, 12},
      {"last field without terminator", std::string("9\0" "1\0" "42", 6), 9, std::nullopt},
      {"message id not a number", golden({"x1"}), 0, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto m = tws::decode(row.body);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().message_id, row.message_id);
    EXPECT_EQ(m.error().id, row.id);
    EXPECT_FALSE(m.error().text.empty());
  }
}

// from_chars reads "nan", "inf" and "infinity" in any case; a gateway's number is never one of
// them, so a message carrying one is as undecodable as one carrying "1.5x".
TEST(TwsDecode, NotANumberAndInfinityAreUndecodableNumbers) {
  for (std::string_view text : {"nan", "NaN", "-nan", "inf", "-inf", "Infinity", "INF", "infinity"}) {
    SCOPED_TRACE(std::string(text));
    EXPECT_FALSE(tws::parse_double(text));
    EXPECT_FALSE(tws::decode(golden({"1", "6", "7", "1", text, "300", "0"})).has_value());  // tick price
    EXPECT_FALSE(tws::decode(golden({"1", "6", "7", "1", "189.25", text, "0"})).has_value());  // its size
    EXPECT_FALSE(tws::decode(golden({"2", "6", "7", "8", text})).has_value());  // tick size
    EXPECT_FALSE(tws::decode(golden({"71", "1", "5", "DU1", "265598", "AAPL", "STK", "", "0", "", "", "SMART", "USD",
                                     "AAPL", "NMS", text, "189.5", ""}))
                     .has_value());  // a position
  }
}
