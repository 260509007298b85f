// Symbols on the Longbridge path: the program's bare tickers, the broker's ".US" form, and the
// one normal form every quote read uses.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace longbridge::symbols {

inline constexpr std::string_view US_SUFFIX = ".US";

// Trimmed, Unicode upper-cased, empties dropped, sorted by their UTF-8 bytes, each once.
[[nodiscard]] std::vector<std::string> normalized_symbols(const std::vector<std::string>& symbols);

// "AAPL" becomes "AAPL.US".
[[nodiscard]] std::string broker_symbol(std::string_view ticker);

}  // namespace longbridge::symbols
