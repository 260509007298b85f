// What the REST, snapshot and reconciliation tests share: a fake broker with a live token, its
// settings, a session on it, and a quote double that records what it was asked.
#pragma once

#include <gtest/gtest.h>

#include <mutex>

#include "fake_longbridge/fake_longbridge.hpp"
#include "longbridge/oauth/oauth_support.hpp"
#include "longbridge/oauth/session.hpp"
#include "longbridge/quote/quotes.hpp"

namespace longbridge_rest_test {

inline constexpr std::string_view LOCAL_ACCOUNT_ID = "kept-local-account-id";
// SHA-256 of the fixed prefix and LOCAL_ACCOUNT_ID, worked out apart from the program.
inline constexpr std::string_view LOCAL_ACCOUNT_HASH =
    "longbridge_451ed06389bd2503dd62d06e0023f99bf323bfb8e8a49b0fd13cf728f2d8564a";

// Prices the symbols it knows at a fixed time and gives the rest an issue, as the quote reader
// does; remembers every call.
struct QuoteDouble {
  std::map<std::string, double> prices;
  std::string as_of = "2026-12-16T15:00:00Z";
  mutable std::mutex mutex;
  mutable std::vector<std::vector<std::string>> asked;
  mutable std::vector<planning::TradingSession> sessions;

  longbridge::quotes::Reader reader() const {
    return [this](const longbridge::OAuthSettings&, const longbridge::StoredOAuthSession&,
                  const std::vector<std::string>& symbols, planning::TradingSession trading) {
      std::lock_guard lock(mutex);
      asked.push_back(symbols);
      sessions.push_back(trading);
      longbridge::QuoteRead read;
      for (const auto& symbol : symbols) {
        if (auto it = prices.find(symbol); it != prices.end())
          read.quotes.push_back({symbol, it->second, it->second, "realtime", as_of});
        else
          read.issues.push_back({symbol, "Longbridge returned no usable U.S. quote"});
      }
      return read;
    };
  }
};

class WithFakeAccount : public ::testing::Test {
 protected:
  fake_longbridge::FakeLongbridge fake{{0, std::string(longbridge_test::CLIENT_ID), std::nullopt}};
  longbridge::OAuthSettings settings = longbridge_test::settings_for(fake);
  longbridge::StoredOAuthSession session = [this] {
    const auto issued = fake.issue(3600);
    return longbridge::StoredOAuthSession{issued.access_token, issued.refresh_token, "Bearer", "6 10 11",
                                          std::string(LOCAL_ACCOUNT_ID), longbridge::now_epoch_seconds() + 3600};
  }();
  QuoteDouble quotes;
};

}  // namespace longbridge_rest_test
