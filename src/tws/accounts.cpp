/*
 * Sorts an account id into paper or live by its prefix, then checks the remainder against that
 * choice.
 */
#include "tws/accounts.hpp"

#include <algorithm>

namespace tws {
namespace {

constexpr std::string_view PAPER_PREFIX = "DU";
constexpr std::string_view LIVE_PREFIX = "U";

bool is_ascii_alphanumeric(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

bool has_paper_prefix(std::string_view id) { return id.starts_with(PAPER_PREFIX); }

std::optional<AccountKind> account_kind(std::string_view id) {
  // Live is only provisional here: "X12" also lands on it and is rejected by the prefix test
  // below.
  const auto kind = has_paper_prefix(id) ? AccountKind::paper : AccountKind::live;
  const auto prefix = kind == AccountKind::paper ? PAPER_PREFIX : LIVE_PREFIX;
  if (!id.starts_with(prefix) || id.size() <= prefix.size()) return std::nullopt;
  // all_of accepts an empty range, so the size test above is what rejects a bare "DU" or "U".
  if (!std::all_of(id.begin() + static_cast<std::ptrdiff_t>(prefix.size()), id.end(), is_ascii_alphanumeric))
    return std::nullopt;
  return kind;
}

}  // namespace tws
