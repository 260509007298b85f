// The account of a gateway connection: which managed account is used, paper or live, its alias
// on the page, and the hash a plan is bound to.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ibkr {

inline constexpr std::string_view ACCOUNT_NOT_MANAGED = "Requested IBKR account is not in the managed accounts list";
inline constexpr std::string_view NO_MANAGED_ACCOUNTS = "IBKR Gateway returned no managed accounts";

// "ibkr_" and the first 12 bytes of SHA-256 of the account id exactly as given, in lowercase hex.
[[nodiscard]] std::string account_hash(std::string_view account_id);

// The configured account when the gateway manages it, else the first managed one when none is
// configured.
[[nodiscard]] std::expected<std::string, std::string> select_account(const std::optional<std::string>& configured,
                                                                     const std::vector<std::string>& managed);

[[nodiscard]] bool is_paper_account(std::string_view account_id);

// "IBKR Paper ...1234" or "IBKR Live ...1234".
[[nodiscard]] std::string account_alias(const std::string& account);

}  // namespace ibkr
