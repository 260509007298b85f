// The pure rules of a quote read: symbol normal form, the retry on a closed connection, the
// session's choice of price and the cleaned failure text.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "longbridge/quote/client.hpp"
#include "longbridge/quote/quotes.hpp"
#include "longbridge/quote/symbols.hpp"
#include "longbridge/quote/wire.hpp"

namespace {

namespace quotes = longbridge::quotes;
using longbridge::quote::PrePostQuote;
using longbridge::quote::SecurityQuote;
using planning::TradingSession;

// Holds the quote code to fixed inputs and outputs, with no connection and no clock read. Most
// tests are tables: a loop passes a row's input to one function and compares the answer, with
// SCOPED_TRACE naming the row in a failure. Where an answer is optional, its presence is asserted
// before its value is read, and a failed assertion ends that test, so later rows do not run.
// full_record gives the session table a valid record, which the table also copies and spoils part
// by part. The wire test works on literal packet bytes instead. The tests share no mutable state,
// so their order does not matter.
TEST(QuoteSymbols, NormalFormIsTrimmedUpperCasedSortedByBytesAndListedOnce) {
  struct Row {
    std::vector<std::string> in;
    std::vector<std::string> out;
  };
  // Duplicates have to be merged after trimming and upper-casing: " spy" and "SPY " differ as
  // given but both become SPY. An entry of spaces alone trims to nothing and drops out, so the
  // first row's five entries leave two.
  const std::vector<Row> rows = {
      {{" spy", "SPY ", "qqq", "", "   "}, {"QQQ", "SPY"}},
      {{"brk.b"}, {"BRK.B"}},
      {{"\u3000aapl\u00a0", "\tAAPL\n"}, {"AAPL"}},  // ideographic and no-break spaces are white space
      {{"brk_b", "brk.b", "BRK-B"}, {"BRK-B", "BRK.B", "BRK_B"}},  // '-' 0x2d < '.' 0x2e < '_' 0x5f
      {{"\u00e9tf", "zz"}, {"ZZ", "\u00c9TF"}},  // É is 0xC3 0x89: after every ASCII byte
      {{}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.in));
    // Comparing whole vectors checks the order as well as the members, so a result holding the
    // right symbols in input order fails.
    EXPECT_EQ(longbridge::symbols::normalized_symbols(row.in), row.out);
  }
}

TEST(QuoteRetry, OnlyAConnectionClosedUnderTheRequestAsksForTheOneRetry) {
  using longbridge::quote::Error;
  using longbridge::quote::ErrorKind;
  // The last row's text says "retry later" and still expects false: the service's wording cannot
  // bring about a second request.
  const std::vector<std::pair<Error, bool>> rows = {
      {{ErrorKind::closed, "client is closed"}, true},
      // A silent service is a time-out; a fresh connection would most likely meet it again.
      {{ErrorKind::silent, "quote service stopped answering"}, false},
      // The words alone are no close: only the connection's end is.
      {{ErrorKind::failed, "client is closed"}, false},
      {{ErrorKind::failed, "quote request answered status 7: code 301602: retry later"}, false},
  };
  for (const auto& [error, retry] : rows) {
    SCOPED_TRACE(error.text);
    EXPECT_EQ(longbridge::quote::should_retry_quote_request(error), retry);
  }
}

TEST(QuoteSample, ReadsTheDecimalTextAsAPositiveFiniteDouble) {
  // std::nullopt marks text that must be refused. The whole text has to be the number, so "12abc"
  // and the leading space of " 1.5" fail; "1e400" overflows a double; "nan" and "inf" need the
  // finite check, since common parsers accept them.
  const std::vector<std::pair<std::string, std::optional<double>>> rows = {
      {"187.230", 187.23}, {"0.0001", 0.0001}, {"12", 12.0},   {"0", std::nullopt},     {"0.000", std::nullopt},
      {"-1.5", std::nullopt}, {"", std::nullopt}, {"abc", std::nullopt}, {"12abc", std::nullopt}, {"nan", std::nullopt},
      {"inf", std::nullopt}, {"1e400", std::nullopt}, {" 1.5", std::nullopt},
  };
  for (const auto& [text, price] : rows) {
    SCOPED_TRACE(text);
    const auto sample = quotes::quote_sample(text, 1'772'745'342);
    ASSERT_EQ(sample.has_value(), price.has_value());
    if (sample) {
      // Exact equality works because "187.230" and the literal 187.23 round to the same nearest
      // double; a parser that rounds less exactly would fail here.
      EXPECT_EQ(sample->price, *price);
      EXPECT_EQ(sample->time, 1'772'745'342);
    }
  }
}

// 2026-03-05T21:15:42Z and three extended-hours quotes of other prices and times.
SecurityQuote full_record(std::string symbol = "SPY.US") {
  // Four different prices and times let a result show which sample it came from: 187.23 is the
  // last done price, 186.1 pre-market, 188.4 post-market and 189.9 overnight.
  return {std::move(symbol), "187.230", 1'772'745'342, PrePostQuote{"186.100", 1'772'710'000},
          PrePostQuote{"188.400", 1'772'750'000}, PrePostQuote{"189.900", 1'772'760'000}};
}

TEST(QuoteSessionPrice, EachSessionPricesFromItsOwnSampleWithoutFallBack) {
  struct Row {
    std::string name;
    SecurityQuote record;
    TradingSession session;
    std::optional<double> price;  // none: no quote
    std::string as_of;
  };
  SecurityQuote no_extended = full_record();
  // The valid last done price of 187.23 stays in place, so a fall-back to it in an extended
  // session would show up as a quote where the row expects none.
  no_extended.pre_market = no_extended.post_market = no_extended.overnight = std::nullopt;
  // A regular price that is not positive voids the whole record, even for a session that does not
  // price from it: pre-market still holds 186.100 here, yet its row expects no quote.
  SecurityQuote zero_regular = full_record();
  zero_regular.last_done = "0.000";
  // The reverse does not hold: bad extended prices cost only their own sessions, and the closed
  // row still expects 187.23. The times stay valid, so the price alone is the cause.
  SecurityQuote bad_extended = full_record();
  bad_extended.pre_market->last_done = "0";
  bad_extended.post_market->last_done = "-3";
  bad_extended.overnight->last_done = "";
  // Each expected time belongs to the sample that gave the price. Pre-market's 1'772'710'000 is
  // 35'342 s before the last done time, so 21:15:42 becomes 11:26:40; overnight's falls on the
  // next day.
  const std::vector<Row> rows = {
      {"pre-market uses the pre-market quote", full_record(), TradingSession::pre_market, 186.1, "2026-03-05T11:26:40Z"},
      {"regular uses the last done price", full_record(), TradingSession::regular, 187.23, "2026-03-05T21:15:42Z"},
      {"after-hours uses the post-market quote", full_record(), TradingSession::after_hours, 188.4,
       "2026-03-05T22:33:20Z"},
      {"overnight uses the overnight quote", full_record(), TradingSession::overnight, 189.9, "2026-03-06T01:20:00Z"},
      {"closed uses the last done price", full_record(), TradingSession::closed, 187.23, "2026-03-05T21:15:42Z"},
      {"pre-market without its quote", no_extended, TradingSession::pre_market, std::nullopt, ""},
      {"after-hours without its quote", no_extended, TradingSession::after_hours, std::nullopt, ""},
      {"overnight without its quote", no_extended, TradingSession::overnight, std::nullopt, ""},
      {"regular without extended quotes", no_extended, TradingSession::regular, 187.23, "2026-03-05T21:15:42Z"},
      {"closed without extended quotes", no_extended, TradingSession::closed, 187.23, "2026-03-05T21:15:42Z"},
      {"zero regular price, pre-market valid", zero_regular, TradingSession::pre_market, std::nullopt, ""},
      {"zero regular price, after-hours valid", zero_regular, TradingSession::after_hours, std::nullopt, ""},
      {"zero regular price, overnight valid", zero_regular, TradingSession::overnight, std::nullopt, ""},
      {"zero regular price, regular", zero_regular, TradingSession::regular, std::nullopt, ""},
      {"invalid pre-market price", bad_extended, TradingSession::pre_market, std::nullopt, ""},
      {"invalid post-market price", bad_extended, TradingSession::after_hours, std::nullopt, ""},
      {"invalid overnight price", bad_extended, TradingSession::overnight, std::nullopt, ""},
      {"invalid extended prices, closed", bad_extended, TradingSession::closed, 187.23, "2026-03-05T21:15:42Z"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto quote = quotes::map_security_quote(row.record, row.session);
    ASSERT_EQ(quote.has_value(), row.price.has_value());
    if (!quote) continue;
    EXPECT_EQ(quote->symbol, "SPY");
    EXPECT_EQ(quote->price, *row.price);
    // last follows the session's price, not the record's last done price: the after-hours row
    // expects 188.4 in both fields.
    EXPECT_EQ(quote->last, *row.price);
    EXPECT_EQ(quote->marketDataType, "realtime");
    EXPECT_EQ(quote->asOf, row.as_of);
  }
}

TEST(QuoteSessionPrice, OnlyUsSymbolsWithWritableTimesGiveQuotes) {
  struct Row {
    std::string symbol;
    std::int64_t timestamp;
    std::optional<std::string> quote_symbol;
    std::string as_of;
  };
  // The suffix match is case-sensitive and needs its dot, and only the final ".US" comes off, so
  // BRK.B.US gives BRK.B. Time 0 is a real time, not a missing one. The limits are the years 0000
  // to 9999; one second beyond either end gives no quote.
  const std::vector<Row> rows = {
      {"AAPL.US", 1'772'745'342, "AAPL", "2026-03-05T21:15:42Z"},
      {"700.HK", 1'772'745'342, std::nullopt, ""},
      {"AAPL.us", 1'772'745'342, std::nullopt, ""},
      {"US", 1'772'745'342, std::nullopt, ""},
      {".US", 1'772'745'342, "", "2026-03-05T21:15:42Z"},
      {"BRK.B.US", 0, "BRK.B", "1970-01-01T00:00:00Z"},
      {"OLD.US", -62'167'219'200, "OLD", "0000-01-01T00:00:00Z"},
      {"LAST.US", 253'402'300'799, "LAST", "9999-12-31T23:59:59Z"},
      {"LATE.US", 253'402'300'800, std::nullopt, ""},
      {"EARLY.US", -62'167'219'201, std::nullopt, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.symbol + " " + std::to_string(row.timestamp));
    const auto quote = quotes::map_security_quote({row.symbol, "10.5", row.timestamp}, TradingSession::regular);
    ASSERT_EQ(quote.has_value(), row.quote_symbol.has_value());
    if (!quote) continue;
    EXPECT_EQ(quote->symbol, *row.quote_symbol);
    EXPECT_EQ(quote->asOf, row.as_of);
  }
}

TEST(QuoteFailureMessage, TokenRemovedWhiteSpaceCollapsedAndCutAt240Characters) {
  const std::string token = "tok-3f9a";
  // The 240-character limit applies to the cleaned text after this prefix, so the full message may
  // be longer.
  const std::string prefix(quotes::REQUEST_FAILED);
  struct Row {
    std::string name;
    std::string error;
    std::string token;
    std::string message;
  };
  const std::string long_error(300, 'x');
  // 250 characters make 500 bytes; a cut at 240 bytes would keep only 120 of them.
  std::string wide;
  for (int i = 0; i < 250; ++i) wide += "\u00e9";  // two bytes each, one character
  // The token must be replaced before the cut. In the last row, cutting first would leave 235 y's
  // and "tok-3", a piece that a search for the whole token misses. Replacing first gives 245
  // characters, cut to 240 inside "[redacted]".
  const std::vector<Row> rows = {
      {"token replaced everywhere", "bad token tok-3f9a (tok-3f9a)", token, prefix + "bad token [redacted] ([redacted])"},
      {"line breaks and runs of spaces", "  first\r\n\tsecond   third \n", token, prefix + "first second third"},
      {"Unicode white space", "a\u2028b\u3000\u00a0c", token, prefix + "a b c"},
      {"300 characters cut to 240", long_error, token, prefix + std::string(240, 'x')},
      {"characters, not bytes", wide, token, prefix + [&] {
         std::string s;
         for (int i = 0; i < 240; ++i) s += "\u00e9";
         return s;
       }()},
      {"only white space", " \n\t ", token, prefix + "unknown SDK error"},
      {"empty", "", token, prefix + "unknown SDK error"},
      {"an empty token replaces nothing", "plain text", "", prefix + "plain text"},
      {"a token across the cut leaves nothing behind", std::string(235, 'y') + token, token,
       prefix + std::string(235, 'y') + "[reda"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string message = quotes::quote_failure_message(row.error, row.token);
    EXPECT_EQ(message, row.message);
    // Searching for an empty string succeeds at position 0, so the row without a token has to skip
    // this check.
    if (!row.token.empty()) EXPECT_EQ(message.find(row.token), std::string::npos);
  }
}

// Literal bytes, not a round trip, keep the encoder and decoder from agreeing on the same mistake.
// Numbers are big-endian: 0x27 0x10 is 10,000. The explicit string lengths are needed because the
// headers contain zero bytes, and "abc" is a separate literal because \x03 would otherwise absorb
// its hex letters.
TEST(QuoteWire, PacketsAreFramedAsTheProtocolWritesThem) {
  namespace wire = longbridge::quote::wire;
  // type 1, command 2, request id 7, time-out 10000 ms, 3-byte body "abc".
  EXPECT_EQ(wire::encode_request(2, 7, 10'000, "abc"), std::string("\x01\x02\x00\x00\x00\x07\x27\x10\x00\x00\x03" "abc", 14));
  // The header is type, command, four bytes of request id, one of status and three of body length.
  // Id 256 shows up the byte order: read little-endian, these bytes would give 65536.
  const std::string response("\x02\x0b\x00\x00\x01\x00\x07\x00\x00\x02hi", 12);
  const auto decoded = wire::decode_packet(response);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->type, wire::PacketType::response);
  EXPECT_EQ(decoded->command, 11);
  EXPECT_EQ(decoded->request_id, 256u);
  EXPECT_EQ(decoded->status, 7);
  EXPECT_EQ(decoded->body, "hi");
  // A verified packet carries 24 trailer bytes after its body; a length that does not add up fails.
  EXPECT_TRUE(wire::decode_packet(std::string("\x13\x00\x00\x00\x01", 5) + "x" + std::string(24, 'n')));
  // Type 3 has no request id or status, so its header is five bytes. This one announces two body
  // bytes and carries one.
  EXPECT_FALSE(wire::decode_packet(std::string("\x03\x00\x00\x00\x02", 5) + "x"));
  // Type 4 is refused although its zero length would add up under the type 3 layout.
  EXPECT_FALSE(wire::decode_packet(std::string("\x04\x00\x00\x00\x00", 5)));
  // Gzip-flagged with a body that is not gzip.
  EXPECT_FALSE(wire::decode_packet(std::string("\x23\x00\x00\x00\x02", 5) + "no"));
}

}  // namespace
