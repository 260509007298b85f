/*
 * Runs the core's pacing check over a fixed table of inputs and writes each input beside its
 * answer as JSON. rows() holds the cases, row() turns one into a request and a market clock and
 * puts them to planning::validate_session_pacing, and table() gathers the results under a sentence
 * stating the rule. Row names are labels only: the outcome written is whatever the core answered,
 * so a change in the core's rule changes the generated text.
 */
#include "pacing_fixtures.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/records.hpp"
#include "planning/execution_request.hpp"
#include "planning/market_clock.hpp"
#include "planning/sizing.hpp"

namespace pacing_fixtures {
namespace {

using records::OrderedJson;
using planning::TradingSession;

// One case of the table. rows() fills the fields by position, so a field inserted in the middle
// shifts the values after it. The last three have defaults and may be left off. The views point at
// string literals, which outlive the rows.
struct Row {
  std::string_view name;
  std::uint64_t children;
  bool sequential = true;
  TradingSession session = TradingSession::regular;
  std::string_view server_time;
  std::string_view session_close;
  std::uint64_t interval = 5;  // the page's default child pause
  // No value and 0 are separate cases, each with its own row, so the optional must reach the core
  // unchanged.
  std::optional<std::uint64_t> fill_timeout = 60;
  std::uint64_t safety_buffer = 120;
};

// 2026-11-27, the day after Thanksgiving, closes at 13:00 New York time (18:00 UTC);
// 2026-03-20 closes at 16:00 (20:00 UTC).
constexpr std::string_view EARLY_CLOSE = "2026-11-27T18:00:00Z";
constexpr std::string_view FULL_DAY_CLOSE = "2026-03-20T20:00:00Z";

// With the default settings, n sequential children need (n - 1) * 5 + n * 60 + 120 seconds. Three
// need 310, exactly what 19:54:50 to 20:00:00 leaves; at 19:55:00 only 300 remain, enough for two
// (245) but not three. With 600 s left, seven need 570 and eight 635. The names give New York time
// and the values UTC, which is four hours ahead on the March date and five on the November one.
std::vector<Row> rows() {
  return {
      {"three children with a 5 s pause need exactly 310 s", 3, true, TradingSession::regular,
       "2026-03-20T19:54:50Z", FULL_DAY_CLOSE},
      {"three children one second short", 3, true, TradingSession::regular, "2026-03-20T19:54:51Z", FULL_DAY_CLOSE},
      {"a fraction of a second left over is cut off: 310.5 s", 3, true, TradingSession::regular,
       "2026-03-20T19:54:49.500Z", FULL_DAY_CLOSE},
      {"a fraction of a second left over is cut off: 309.5 s", 3, true, TradingSession::regular,
       "2026-03-20T19:54:50.500Z", FULL_DAY_CLOSE},
      {"15:55 on a full day: two children fit", 2, true, TradingSession::regular, "2026-03-20T19:55:00Z",
       FULL_DAY_CLOSE},
      {"15:55 on a full day: three do not", 3, true, TradingSession::regular, "2026-03-20T19:55:00Z", FULL_DAY_CLOSE},
      {"12:55 on an early-close day: two children fit", 2, true, TradingSession::regular, "2026-11-27T17:55:00Z",
       EARLY_CLOSE},
      {"12:55 on an early-close day: three do not", 3, true, TradingSession::regular, "2026-11-27T17:55:00Z",
       EARLY_CLOSE},
      {"12:55 on an early-close day: six do not", 6, true, TradingSession::regular, "2026-11-27T17:55:00Z",
       EARLY_CLOSE},
      {"12:50 on an early-close day: seven children fit", 7, true, TradingSession::regular, "2026-11-27T17:50:00Z",
       EARLY_CLOSE},
      {"12:50 on an early-close day: eight do not", 8, true, TradingSession::regular, "2026-11-27T17:50:00Z",
       EARLY_CLOSE},
      {"12:40 on an early-close day: sixteen children fit", 16, true, TradingSession::regular,
       "2026-11-27T17:40:00Z", EARLY_CLOSE},
      {"12:40 on an early-close day: seventeen do not", 17, true, TradingSession::regular, "2026-11-27T17:40:00Z",
       EARLY_CLOSE},
      {"one more child needs its fill timeout and the buffer: 180 s", 1, false, TradingSession::regular,
       "2026-03-20T19:57:00Z", FULL_DAY_CLOSE},
      {"one more child with 179 s left", 1, false, TradingSession::regular, "2026-03-20T19:57:01Z", FULL_DAY_CLOSE},
      {"a single child ignores the count", 40, false, TradingSession::regular, "2026-03-20T19:57:00Z",
       FULL_DAY_CLOSE},
      {"no fill timeout counts as 60 s", 2, true, TradingSession::regular, "2026-03-20T19:55:00Z", FULL_DAY_CLOSE,
       5, std::nullopt},
      {"a fill timeout of 0 counts as 5 s", 10, true, TradingSession::regular, "2026-03-20T19:55:00Z",
       FULL_DAY_CLOSE, 5, 0},
      {"a fill timeout of 3 counts as 5 s: 135 + 120 fits in 295 s", 3, true, TradingSession::regular,
       "2026-03-20T19:55:05Z", FULL_DAY_CLOSE, 60, 3},
      {"a fill timeout of 1000 counts as 180 s", 1, true, TradingSession::regular, "2026-03-20T19:55:00Z",
       FULL_DAY_CLOSE, 5, 1000},
      {"the longest pause and buffer", 2, true, TradingSession::regular, "2026-03-20T19:30:00Z", FULL_DAY_CLOSE, 60,
       180, 900},
      {"after hours names its session", 3, true, TradingSession::after_hours, "2026-03-20T23:55:00Z",
       "2026-03-21T00:00:00Z"},
      {"pre-market names its session", 3, true, TradingSession::pre_market, "2026-03-20T13:25:00Z",
       "2026-03-20T13:30:00Z"},
      {"overnight names its session", 3, true, TradingSession::overnight, "2026-03-20T07:55:00Z",
       "2026-03-20T08:00:00Z"},
      {"past the close", 1, true, TradingSession::regular, "2026-03-20T20:00:30Z", FULL_DAY_CLOSE},
      {"no children pass without a clock", 0, true, TradingSession::closed, "", ""},
      {"the closed session has no close", 1, true, TradingSession::closed, "2026-03-21T15:00:00Z", ""},
      {"a server time that does not parse", 1, true, TradingSession::regular, "not a time", FULL_DAY_CLOSE},
      {"an offset close and a UTC server time", 2, true, TradingSession::regular, "2026-11-27T17:55:00Z",
       "2026-11-27T13:00:00-05:00"},
  };
}

OrderedJson row(const Row& r) {
  planning::IbkrExecutionRequest request;
  request.childOrderIntervalSeconds = r.interval;
  request.fillTimeoutSeconds = r.fill_timeout;
  request.sessionSafetyBufferSeconds = r.safety_buffer;
  planning::MarketClock clock;
  // The clock takes its times as text, which lets a row hold an empty or unparsable one.
  clock.session = r.session;
  clock.serverTime = std::string(r.server_time);
  clock.sessionClose = std::string(r.session_close);
  const auto answer = planning::validate_session_pacing(
      request, clock, r.children, r.sequential ? planning::PacingMode::sequential : planning::PacingMode::single);
  // The inputs go out as the row gives them, before any bounds are applied: a fill timeout of 1000
  // is written as 1000 although it counts as 180, and a missing one as null. Whoever checks the
  // table must apply the same bounds. "core" is null when the batch fits, otherwise the refusal
  // text.
  return {{"name", r.name},
          {"children", r.children},
          {"mode", r.sequential ? "sequential" : "single"},
          {"childOrderIntervalSeconds", r.interval},
          {"fillTimeoutSeconds", r.fill_timeout ? OrderedJson(*r.fill_timeout) : OrderedJson(nullptr)},
          {"sessionSafetyBufferSeconds", r.safety_buffer},
          {"clock", {{"session", records::write(r.session)},
                     {"serverTime", r.server_time},
                     {"sessionClose", r.session_close}}},
          {"core", answer ? OrderedJson(nullptr) : OrderedJson(answer.error())}};
}

OrderedJson table() {
  OrderedJson out = OrderedJson::array();
  for (const auto& r : rows()) out.push_back(row(r));
  // The rule is prose for the reader and takes no part in the answers, but it belongs to the
  // generated text, so rewording it also means rewriting the committed file.
  return {{"rule", "(children - 1) x childOrderIntervalSeconds + children x effective fill timeout + "
                   "sessionSafetyBufferSeconds must not exceed the whole seconds from serverTime to sessionClose; "
                   "a single child needs its fill timeout and the buffer"},
          {"rows", out}};
}

}  // namespace

// dump() ends without a line break, so the file's final newline is added here.
std::string text() { return table().dump(2) + "\n"; }

}  // namespace pacing_fixtures
