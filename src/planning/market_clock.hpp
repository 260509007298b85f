// The US equity sessions and the market clock of one instant, in New York time.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "lib/records.hpp"

namespace planning {

// Instants in the core are UTC system-clock time points (nanosecond resolution).
using Instant = std::chrono::system_clock::time_point;

enum class TradingSession { pre_market, regular, after_hours, overnight, closed };

// "PreMarket", "Regular", "AfterHours", "Overnight", "Closed": the name used in messages.
std::string_view display_name(TradingSession session);

struct MarketClock {
  std::string market;  // always "US"
  bool isOpen = false;
  TradingSession session = TradingSession::closed;
  std::string tradingDate;
  std::string serverTime;
  std::string sessionOpen;
  std::string sessionClose;
  std::string nextOpen;
  std::string nextClose;

  static constexpr std::string_view record_name = "MarketClock";
  static constexpr auto fields() {
    return std::tuple{records::field("market", &MarketClock::market),
                      records::field("isOpen", &MarketClock::isOpen),
                      records::field("session", &MarketClock::session),
                      records::field("tradingDate", &MarketClock::tradingDate),
                      records::field("serverTime", &MarketClock::serverTime),
                      records::field("sessionOpen", &MarketClock::sessionOpen),
                      records::field("sessionClose", &MarketClock::sessionClose),
                      records::field("nextOpen", &MarketClock::nextOpen),
                      records::field("nextClose", &MarketClock::nextClose)};
  }
};

}  // namespace planning

// Written as its JSON text; read from the text or from an object with that text as its only key
// and null as its value.
template <>
struct records::Codec<planning::TradingSession> {
  static constexpr std::array words{
      std::pair{planning::TradingSession::pre_market, std::string_view("pre_market")},
      std::pair{planning::TradingSession::regular, std::string_view("regular")},
      std::pair{planning::TradingSession::after_hours, std::string_view("after_hours")},
      std::pair{planning::TradingSession::overnight, std::string_view("overnight")},
      std::pair{planning::TradingSession::closed, std::string_view("closed")}};
  static constexpr std::string_view expected =
      "one of `pre_market`, `regular`, `after_hours`, `overnight`, `closed`";
  static std::expected<planning::TradingSession, std::string> read(const Json& v) {
    std::string text;
    if (v.is_string()) {
      text = v.get<std::string>();
    } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
      text = v.begin().key();
    } else {
      return std::unexpected(invalid_type(v, "enum TradingSession"));
    }
    for (const auto& [value, w] : words)
      if (text == w) return value;
    return std::unexpected("unknown variant `" + text + "`, expected " + std::string(expected));
  }
  static OrderedJson write(planning::TradingSession session) {
    for (const auto& [value, word] : words)
      if (value == session) return std::string(word);
    return nullptr;
  }
};
