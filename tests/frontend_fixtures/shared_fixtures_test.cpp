// The run data shared with the page: each committed file is what the core writes today, and the
// list of texts that show nothing was sent holds no text the core gives once an order may be out.
// The receipts' texts are those the page writes in its languages.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "ibkr/execution.hpp"
#include "tws/session.hpp"
#include "longbridge/execution.hpp"
#include "longbridge/submit.hpp"
#include "pacing_fixtures.hpp"
#include "planning/sizing.hpp"
#include "pre_order_texts.hpp"
#include "receipt_texts.hpp"

namespace {

std::string committed(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(SharedFixtures, SessionPacingTableIsTheCoresCurrentAnswer) {
  EXPECT_EQ(committed(std::string(VRL_FIXTURES_DIR) + "/session_pacing.json"), pacing_fixtures::text())
      << "rewrite it with vrl-make-shared-fixtures";
}

TEST(SharedFixtures, NothingSentListIsWrittenFromTheCoresTexts) {
  EXPECT_EQ(committed(VRL_NOTHING_SENT_TEXTS), pre_order_texts::text())
      << "rewrite it with vrl-make-shared-fixtures";
}

TEST(SharedFixtures, ReceiptTextsAreWrittenFromTheCoresTexts) {
  EXPECT_EQ(committed(VRL_RECEIPT_TEXTS), receipt_texts::text())
      << "rewrite it with vrl-make-shared-fixtures";
}

TEST(SharedFixtures, NothingSentListMatchesWholeTextsWithItsPlaceholders) {
  const auto list = pre_order_texts::committed();
  struct Row {
    std::string text;
    bool listed;
  };
  const Row rows[] = {
      {"QQQ is outside the signed ETF allowlist", true},
      {"The execution batch cannot finish before the Regular session safety buffer", true},
      {"IBKR account base currency EUR is not USD; automatic execution sizes every amount in US dollars", true},
      {"IBKR execution snapshot positions failed after 3 attempts: attempt 1: x", true},
      {"IBKR connection failed: Timed out waiting for IBKR Gateway response", true},
      {"Execution authorization belongs to another broker account", true},
      {"Managed Gateway is read-only; order submission is disabled.", false},  // one character more
      {"Note: Managed Gateway is read-only; order submission is disabled", false},
      {"The execution batch cannot finish before the Regular session safety buffer ", false},
      // What the core says once a child may be at the broker.
      {std::string(ibkr::SELL_INCOMPLETE), false},
      {std::string(ibkr::BUY_INCOMPLETE), false},
      {std::string(ibkr::SELL_REVERSED), false},
      {std::string(ibkr::BUY_PHASE_CASH_SHORT), false},
      {std::string(ibkr::BUY_CHILD_CASH_SHORT), false},
      {std::string(ibkr::FINAL_POSITIONS_MISMATCH), false},
      {ibkr::position_not_reflected("SPY"), false},
      {"Unable to submit SPY order: the socket closed", false},
      {"SPY order stream failed: the socket closed", false},
      {std::string(longbridge::TARGET_REVERSED), false},
      {std::string(longbridge::FINAL_POSITIONS_MISMATCH), false},
      {std::string(longbridge::OUTCOME_UNKNOWN_AFTER_RETRY), false},
      {std::string(longbridge::SELL_CHILD_INCOMPLETE), false},
      {std::string(longbridge::BUY_CHILD_INCOMPLETE), false},
      {longbridge::position_not_reflected("SPY"), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(pre_order_texts::listed(list, row.text), row.listed);
  }
}

}  // namespace
