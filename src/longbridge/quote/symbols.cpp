/*
 * Brings ticker lists to one sorted, duplicate-free form and adds the broker suffix.
 */
#include "longbridge/quote/symbols.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace longbridge::symbols {

std::vector<std::string> normalized_symbols(const std::vector<std::string>& symbols) {
  std::vector<std::string> out;
  out.reserve(symbols.size());
  for (const auto& symbol : symbols) {
    // Trimming comes before the empty test, so an entry of white space alone is dropped.
    std::string normal = text::unicode_upper(text::trim_white_space(symbol));
    if (!normal.empty()) out.push_back(std::move(normal));
  }
  std::sort(out.begin(), out.end());  // std::string compares bytes as unsigned char
  // unique removes only neighbours, so it relies on the sort: " spy" and "SPY" end as one "SPY".
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string broker_symbol(std::string_view ticker) {
  std::string out(ticker);
  out += US_SUFFIX;
  return out;
}

}  // namespace longbridge::symbols
