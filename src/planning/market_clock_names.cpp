#include "planning/market_clock.hpp"

namespace planning {

std::string_view display_name(TradingSession session) {
  switch (session) {
    case TradingSession::pre_market: return "PreMarket";
    case TradingSession::regular: return "Regular";
    case TradingSession::after_hours: return "AfterHours";
    case TradingSession::overnight: return "Overnight";
    case TradingSession::closed: return "Closed";
  }
  return "Closed";
}

}  // namespace planning
