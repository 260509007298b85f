/*
 * Gives each trading session its two spellings: a display name for messages and a lower-case word
 * for JSON. The codec reads and writes through one table of pairs, so a word that is written reads
 * back as the same session.
 */
#include "planning/market_clock.hpp"

#include "base/records.hpp"

namespace planning {

std::string_view display_name(TradingSession session) {
  switch (session) {
    case TradingSession::pre_market: return "PreMarket";
    case TradingSession::regular: return "Regular";
    case TradingSession::after_hours: return "AfterHours";
    case TradingSession::overnight: return "Overnight";
    case TradingSession::closed: return "Closed";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new one is left out.
  return "Closed";
}

}  // namespace planning

namespace {

constexpr std::array SESSION_WORDS{
    std::pair{planning::TradingSession::pre_market, std::string_view("pre_market")},
    std::pair{planning::TradingSession::regular, std::string_view("regular")},
    std::pair{planning::TradingSession::after_hours, std::string_view("after_hours")},
    std::pair{planning::TradingSession::overnight, std::string_view("overnight")},
    std::pair{planning::TradingSession::closed, std::string_view("closed")}};
// Repeats the table's words by hand, so a new session must be added in both places.
constexpr std::string_view EXPECTED_SESSION = "one of `pre_market`, `regular`, `after_hours`, `overnight`, `closed`";

}  // namespace

std::expected<planning::TradingSession, std::string> records::Codec<planning::TradingSession>::read(const Json& v) {
  std::string text;
  if (v.is_string()) {
    text = v.get<std::string>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    text = v.begin().key();
  } else {
    return std::unexpected(invalid_type(v, "enum TradingSession"));
  }
  for (const auto& [value, w] : SESSION_WORDS)
    if (text == w) return value;
  // Matching is exact, so the display form "Regular" ends here too.
  return std::unexpected("unknown variant `" + text + "`, expected " + std::string(EXPECTED_SESSION));
}

records::OrderedJson records::Codec<planning::TradingSession>::write(planning::TradingSession session) {
  for (const auto& [value, word] : SESSION_WORDS)
    if (value == session) return std::string(word);
  return nullptr;
}
