#include "receipt_texts.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "ibkr/execution.hpp"
#include "longbridge/execution.hpp"
#include "longbridge/submit.hpp"

namespace receipt_texts {

records::OrderedJson document() {
  struct Entry {
    std::string_view broker;
    std::string text;
  };
  const auto s = [](std::string_view text) { return std::string(text); };
  const std::vector<Entry> entries{
      {"ibkr", s(ibkr::PAPER_COMPLETED)},
      {"ibkr", s(ibkr::LIVE_COMPLETED)},
      {"ibkr", s(ibkr::SELL_INCOMPLETE)},
      {"ibkr", s(ibkr::BUY_INCOMPLETE)},
      {"ibkr", s(ibkr::SELL_REVERSED)},
      {"ibkr", s(ibkr::BUY_REVERSED)},
      {"ibkr", s(ibkr::BUY_PHASE_CASH_SHORT)},
      {"ibkr", s(ibkr::BUY_CHILD_CASH_SHORT)},
      {"ibkr", s(ibkr::FINAL_POSITIONS_MISMATCH)},
      {"ibkr", s(ibkr::MANAGED_GATEWAY_READ_ONLY)},
      {"ibkr", ibkr::positions_not_reflected("{symbol}")},
      {"longbridge", s(longbridge::REBALANCE_COMPLETED)},
      {"longbridge", s(longbridge::TARGET_REVERSED)},
      {"longbridge", s(longbridge::FINAL_POSITIONS_MISMATCH)},
      {"longbridge", s(longbridge::SELL_CHILD_INCOMPLETE)},
      {"longbridge", s(longbridge::BUY_CHILD_INCOMPLETE)},
      {"longbridge", longbridge::position_not_reflected("{symbol}")},
  };
  records::OrderedJson list = records::OrderedJson::array();
  for (const auto& e : entries) list.push_back({{"text", e.text}, {"broker", e.broker}});
  return {{"rule", "the message of an execution receipt that the page writes in its own languages; {symbol} stands for a symbol"},
          {"texts", list}};
}

}  // namespace receipt_texts
