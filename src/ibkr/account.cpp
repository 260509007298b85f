/*
 * Picks one account id out of a managed list and derives what can stand for an id elsewhere: a
 * shortened hash and an alias that ends in its last characters. Failures are returned as text in
 * the expected's error, not thrown.
 */
#include "ibkr/account.hpp"

#include "base/crypto.hpp"
#include "tws/accounts.hpp"

namespace ibkr {
namespace {

std::string trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t b = 0, e = text.size();
  while (b < e && blank(text[b])) ++b;
  while (e > b && blank(text[e - 1])) --e;
  return std::string(text.substr(b, e - b));
}

}  // namespace

std::string account_hash(std::string_view account_id) {
  const auto digest = crypto::sha256(account_id);
  // Twelve digest bytes make 24 hex digits. The id is hashed exactly as given, so a different case
  // yields a different hash.
  return "ibkr_" + crypto::hex_lowercase(std::span(digest).first(12));
}

std::expected<std::string, std::string> select_account(const std::optional<std::string>& configured,
                                                       const std::vector<std::string>& managed) {
  // A blank setting counts as none. One that is set but not listed is an error rather than a
  // fallback to the first account.
  if (configured && !trim(*configured).empty()) {
    for (const auto& account : managed)
      if (account == *configured) return account;
    return std::unexpected(std::string(ACCOUNT_NOT_MANAGED));
  }
  if (managed.empty()) return std::unexpected(std::string(NO_MANAGED_ACCOUNTS));
  return managed.front();
}

bool is_paper_account(std::string_view account_id) {
  // An id the page typed or a gateway listed: blanks around it and its case do not count.
  std::string id = trim(account_id);
  for (char& c : id)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return tws::has_paper_prefix(id);
}

std::string account_alias(const std::string& account) {
  const std::string tail = account.size() > 4 ? account.substr(account.size() - 4) : account;
  return std::string("IBKR ") + (is_paper_account(account) ? "Paper" : "Live") + " ..." + tail;
}

}  // namespace ibkr
