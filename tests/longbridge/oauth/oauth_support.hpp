// What the Longbridge authorization tests share: a fake broker, its settings, a fixed clock.
#pragma once

#include <gtest/gtest.h>

#include "fake_longbridge/browser_double.hpp"
#include "fake_longbridge/fake_longbridge.hpp"
#include "longbridge/oauth/oauth.hpp"
#include "longbridge/oauth/session.hpp"

namespace longbridge_test {

inline constexpr std::string_view CLIENT_ID = "3f2c9a4e-7b1d-4c8a-9e65-0d1f2a3b4c5d";  // the test profile's
inline constexpr std::int64_t NOW = 1'800'000'000;

inline longbridge::Clock fixed_clock() {
  return [] { return planning::Instant(std::chrono::seconds(NOW)); };
}

inline longbridge::OAuthSettings settings_for(const fake_longbridge::FakeLongbridge& fake) {
  const std::string origin = fake.origin();
  return {std::string(CLIENT_ID), "6 10 11", origin + "/oauth2/authorize", origin + "/oauth2/token", origin, ""};
}

// Short waits: the rules are the same, the test does not sit out five minutes.
inline longbridge::callback::Limits short_limits() {
  return {std::chrono::milliseconds(2000), std::chrono::milliseconds(300)};
}

inline std::optional<longbridge::StoredOAuthSession> stored() {
  auto loaded = longbridge::session_store::load_session();
  EXPECT_TRUE(loaded.has_value());
  return loaded ? *loaded : std::nullopt;
}

class WithFakeBroker : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(longbridge::session_store::clear_session()); }
  void TearDown() override { (void)longbridge::session_store::clear_session(); }

  // One authorization whose browser makes the given visits; the fake's page approves.
  std::expected<longbridge::StoredOAuthSession, std::string> authorize_with(
      std::vector<fake_longbridge::Visit> visits, fake_longbridge::BrowserDouble** browser_out = nullptr,
      const longbridge::callback::Limits& limits = short_limits()) {
    browser = std::make_unique<fake_longbridge::BrowserDouble>(&fake, std::move(visits));
    if (browser_out) *browser_out = browser.get();
    auto result = longbridge::authorize(settings_for(fake), browser->opener(), limits, fixed_clock());
    browser->join();
    return result;
  }

  fake_longbridge::FakeLongbridge fake{{0, std::string(CLIENT_ID), std::nullopt}};
  std::unique_ptr<fake_longbridge::BrowserDouble> browser;
};

}  // namespace longbridge_test
