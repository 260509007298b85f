// Interactive Brokers' account ids as the gateway lists them: a paper account's begins "DU", a
// live one's "U". The execution reads the kind for its alias and receipts; the managed gateway's
// readiness probe refuses a gateway whose accounts are not all of the configured kind.
#pragma once

#include <optional>
#include <string_view>

namespace tws {

enum class AccountKind { paper, live };

// Whether the id, exactly as given, begins with the paper prefix.
[[nodiscard]] bool has_paper_prefix(std::string_view id);

// The kind of a well-formed id: its kind's prefix followed by at least one ASCII letter or digit
// and nothing else. None for any other text.
[[nodiscard]] std::optional<AccountKind> account_kind(std::string_view id);

}  // namespace tws
