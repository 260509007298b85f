/*
 * Collects the receipt messages of both brokers from the core's constants and writes them as a
 * JSON list, each with its broker. Because the texts are taken from the constants, a reworded
 * message changes the output without an edit here.
 */
#include "receipt_texts.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "base/records.hpp"
#include "ibkr/execution.hpp"
#include "longbridge/execution.hpp"
#include "longbridge/submit.hpp"
#include "planning/authorization_verification.hpp"

namespace receipt_texts {
namespace {

// A record names a single broker, so a message both can give is entered twice, as the last two
// are. The messages about a position are built by calling their function with "{symbol}", which
// puts the placeholder where the real symbol would be.
records::OrderedJson document_of_receipts() {
  struct Receipt {
    std::string_view broker;
    std::string text;
  };
  // Copies a constant into the owned string that Receipt needs beside the texts built at run time.
  const auto own = [](std::string_view text) { return std::string(text); };
  const std::vector<Receipt> receipts{
      {"ibkr", own(ibkr::PAPER_COMPLETED)},
      {"ibkr", own(ibkr::LIVE_COMPLETED)},
      {"ibkr", own(ibkr::SELL_INCOMPLETE)},
      {"ibkr", own(ibkr::BUY_INCOMPLETE)},
      {"ibkr", own(ibkr::SELL_REVERSED)},
      {"ibkr", own(ibkr::BUY_REVERSED)},
      {"ibkr", own(ibkr::BUY_PHASE_CASH_SHORT)},
      {"ibkr", own(ibkr::BUY_CHILD_CASH_SHORT)},
      {"ibkr", own(ibkr::FINAL_POSITIONS_MISMATCH)},
      {"ibkr", own(ibkr::MANAGED_GATEWAY_READ_ONLY)},
      {"ibkr", ibkr::position_not_reflected("{symbol}")},
      {"longbridge", own(longbridge::REBALANCE_COMPLETED)},
      {"longbridge", own(longbridge::TARGET_REVERSED)},
      {"longbridge", own(longbridge::FINAL_POSITIONS_MISMATCH)},
      {"longbridge", own(longbridge::SELL_CHILD_INCOMPLETE)},
      {"longbridge", own(longbridge::BUY_CHILD_INCOMPLETE)},
      {"longbridge", longbridge::position_not_reflected("{symbol}")},
      // The core's refusal of either broker's run before any order.
      {"ibkr", own(planning::AUTHORIZATION_OTHER_ACCOUNT)},
      {"longbridge", own(planning::AUTHORIZATION_OTHER_ACCOUNT)},
  };
  // Keeps the order above, which is therefore part of the generated text.
  records::OrderedJson list = records::OrderedJson::array();
  for (const auto& e : receipts) list.push_back({{"text", e.text}, {"broker", e.broker}});
  return {{"rule", "the message of an execution receipt that the page writes in its own languages; {symbol} stands for a symbol"},
          {"texts", list}};
}

}  // namespace

std::string text() { return document_of_receipts().dump(2) + "\n"; }

}  // namespace receipt_texts
