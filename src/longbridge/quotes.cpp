#include "longbridge/quotes.hpp"

namespace longbridge::quotes {

// Until the quote connection is built every symbol is left without a price, so nothing is
// sized or traded on a quote that was never read.
QuoteRead read_quotes_with_session(const OAuthSettings&, const StoredOAuthSession&,
                                   const std::vector<std::string>& symbols, planning::TradingSession) {
  QuoteRead read;
  for (const auto& symbol : symbols)
    read.issues.push_back({symbol, "Longbridge quotes are not available in this build"});
  return read;
}

}  // namespace longbridge::quotes
