// The pure rules of the authorization: settings, the authorize address, the granted-scope rule
// and which errors call for a new authorization.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "longbridge/http/form.hpp"
#include "longbridge/oauth/oauth_settings.hpp"
#include "longbridge/oauth/pkce.hpp"
#include "longbridge/oauth/scope.hpp"
#include "longbridge/oauth/session.hpp"
#include "support/json_value.hpp"

namespace longbridge {
namespace {

// The two regions get different origins, so the token url alone tells which of them was chosen.
OAuthBuildConstants constants(std::string_view client_id, std::string_view scopes, std::string_view region) {
  return {client_id, scopes, region, "https://cn.example", "wss://quote.cn.example", "https://global.example",
          "wss://quote.global.example"};
}

TEST(LongbridgeSettings, BuildConstantsAreTrimmedAndCheckedInOrder) {
  struct Row {
    std::string_view client_id, scopes, region;
    std::string expected;  // the token url, or the error
  };
  const Row rows[] = {
      {"abc", "6 10 11", "cn", "https://cn.example/oauth2/token"},
      {"abc", "6 10 11", "global", "https://global.example/oauth2/token"},
      {"\u3000abc\u00a0", " 6 10 11\n", " global\t", "https://global.example/oauth2/token"},
      {"", "6 10 11", "cn", std::string(NOT_CONFIGURED)},
      {" \u2003 ", "6 10 11", "cn", std::string(NOT_CONFIGURED)},
      {"abc", "  ", "cn", std::string(NOT_CONFIGURED)},
      {"", "6", "mars", std::string(NOT_CONFIGURED)},  // the client id comes before the region
      {"abc", "6", "CN", std::string(BAD_REGION)},
      {"abc", "6", "", std::string(BAD_REGION)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.client_id) + "|" + std::string(row.region));
    auto s = OAuthSettings::from_constants(constants(row.client_id, row.scopes, row.region));
    // One column serves both outcomes, so a row that succeeds when it should fail shows the url it
    // produced instead of dereferencing an empty result.
    EXPECT_EQ(s ? s->token_url : s.error(), row.expected);
  }
}

TEST(LongbridgeSettings, TestBuildPointsAtTheFakeBroker) {
  // These values are compiled into the test build, so a failure here points at the build's
  // settings and not at the parsing tested above.
  auto s = OAuthSettings::from_build();
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->client_id.size(), 36u);
  EXPECT_EQ(s->approved_scopes, "6 10 11");
  EXPECT_EQ(s->api_base_url, "http://127.0.0.1:18795");
  EXPECT_EQ(s->authorize_url, "http://127.0.0.1:18795/oauth2/authorize");
}

TEST(LongbridgeSettings, ShippedSettingsAnswerNotConfiguredUntilAClientIdIsRegistered) {
  // The path comes from a macro set by the build, so the test reads the real settings file and not
  // a copy.
  std::ifstream file(VRL_SHIPPED_SETTINGS);
  std::stringstream text;
  text << file.rdbuf();
  // A shipped file of another shape throws here (bad_optional_access), which fails the test.
  const auto shipped = test_support::JsonValue::parse(text.str()).at("/longbridge");
  const std::string id = shipped.string("/clientId").value(), scopes = shipped.string("/scopes").value(),
                    region = shipped.string("/region").value();
  const std::string cn = shipped.string("/origins/cn/openapi").value();
  const std::string global = shipped.string("/origins/global/openapi").value();
  // This holds while the shipped client id or scopes are blank. Once the file has both and a valid
  // region, this call succeeds and the expectation has to be replaced.
  EXPECT_EQ(OAuthSettings::from_constants({id, scopes, region, cn, "", global, ""}).error(), NOT_CONFIGURED);
  // Once one is, the region picks the broker's own HTTPS origin.
  auto configured = OAuthSettings::from_constants({"id", scopes, region, cn, "", global, ""});
  ASSERT_TRUE(configured);
  // The prefix stops at the dot before the top-level domain, so the test accepts whichever region
  // the file names.
  EXPECT_TRUE(configured->authorize_url.starts_with("https://openapi.longbridge.")) << configured->authorize_url;
}

TEST(LongbridgeSettings, AuthorizationUrlCarriesThePkceRequestInOrder) {
  auto s = OAuthSettings::from_constants(constants("id 1", "6 10 11", "cn"));
  ASSERT_TRUE(s);
  // Each value holds a character that needs care: the space in the client id becomes a plus, the
  // slash in the state %2F, and the plus in the challenge %2B. Left as it is, that last plus would
  // be read back as a space.
  EXPECT_EQ(*s->authorization_url("st/ate", "ch+al"),
            "https://cn.example/oauth2/authorize?response_type=code&client_id=id+1"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A60355%2Fcallback&state=st%2Fate&code_challenge=ch%2Bal"
            "&code_challenge_method=S256");
  // The endpoint is spoiled after construction, so the error must come from building the address
  // and not from from_constants.
  s->authorize_url = "not a url";
  EXPECT_EQ(s->authorization_url("a", "b").error(), BAD_AUTHORIZE_ENDPOINT);
}

TEST(LongbridgePkce, ValuesHaveTheirLengthsAndTheChallengeIsS256) {
  // Base64 carries six bits per character and no padding is added: 32 bytes are 256 bits, which
  // need 43 characters. In the same way 64 bytes need 86 and 16 bytes need 22.
  EXPECT_EQ(random_urlsafe(32).size(), 43u);
  EXPECT_EQ(random_urlsafe(64).size(), 86u);
  EXPECT_EQ(random_urlsafe(16).size(), 22u);
  EXPECT_NE(random_urlsafe(32), random_urlsafe(32));
  // Nothing outside this alphabet may appear, so the values need no escaping in a query or a form.
  // The cast is needed because isalnum is undefined for negative char values.
  for (char c : random_urlsafe(64)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_');
  // RFC 7636, appendix B.
  EXPECT_EQ(code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(LongbridgeScope, GrantedScopesAgainstTheBuildsScopes) {
  const std::string mismatch = std::string(SCOPE_MISMATCH) + "; granted numeric scopes: ";
  struct Row {
    // Absent and empty are separate inputs, though both fall back to the build's scopes.
    std::optional<std::string_view> granted;
    std::string expected;
  };
  // Numbers are picked out of the text wherever they stand, and repeats collapse. Scope 4 may come
  // on top of the build's scopes, but 12 may not, and 4 alone lacks the required ones. Numbers are
  // matched as text, so "06" does not stand in for "6". A text without any number, such as "read
  // write", counts as no answer and yields the build's scopes. Success joins with spaces, the
  // error with commas.
  const Row rows[] = {
      {"6 10 11", "6 10 11"},
      {"11,10,6,4", "4 6 10 11"},
      {"quote:6, trade 10 11", "6 10 11"},
      {"6 6 10 11 11", "6 10 11"},
      {std::nullopt, "6 10 11"},
      {"", "6 10 11"},
      {"   ", "6 10 11"},
      {"read write", "6 10 11"},
      {"6 10", mismatch + "6,10"},
      {"6 10 11 12", mismatch + "6,10,11,12"},
      {"06 10 11", mismatch + "06,10,11"},
      {"6 10 11 99999999999", mismatch + "6,10,11,99999999999"},
      {"4", mismatch + "4"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.granted.value_or("<absent>")));
    auto got = validate_granted_scope("6 10 11", row.granted);
    EXPECT_EQ(got ? *got : got.error(), row.expected);
  }
  // With no approved scopes nothing can match: a granted 6 is a mismatch, and an absent grant has
  // nothing to fall back on and is reported as "none".
  EXPECT_EQ(validate_granted_scope("", "6").error(), mismatch + "6");
  EXPECT_EQ(validate_granted_scope("", std::nullopt).error(), mismatch + "none");
  // Equal values keep their byte order; a value past 32 bits sorts last.
  EXPECT_EQ(*validate_granted_scope("6 06 4294967296 5", "4294967296 06 6 5"), "5 06 6 4294967296");
}

TEST(LongbridgeSession, OnlyTheReauthorizationTextsCallForTheBrowser) {
  // The plain text must match as a whole, so one added full stop turns the answer to false. The
  // scope mismatch varies in its tail and is recognised with different lists behind it.
  const std::pair<std::string, bool> rows[] = {
      {"Longbridge OAuth reauthorization is required", true},
      {std::string(SCOPE_MISMATCH) + "; granted numeric scopes: 6,10", true},
      {std::string(SCOPE_MISMATCH) + "; granted numeric scopes: none", true},
      {"Longbridge OAuth reauthorization is required.", false},
      {"Longbridge OAuth token refresh failed", false},
      {"Longbridge OAuth authorization is required", false},
      {"Longbridge OAuth refresh response is invalid", false},
      {"", false},
  };
  for (const auto& [text, expected] : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(requires_oauth_reauthorization(text), expected);
  }
}

TEST(LongbridgeSession, QuoteClientStorageAnswersOnlyItsOwnClientAndKeepsNothing) {
  OAuthSettings settings{"Client-A", "6 10 11", "", "", "", ""};
  // The empty refresh token has to come out as absent, and the negative expiry as 0. Converted
  // directly to an unsigned type, -5 would become a time in the far future.
  StoredOAuthSession session{"access", "", "Bearer", "6 10 11", "id", -5};
  const auto storage = SessionOAuthStorage::of(settings, session);
  EXPECT_EQ(storage.refresh_token, std::nullopt);
  EXPECT_EQ(storage.expires_at, 0u);
  ASSERT_TRUE(storage.load("Client-A"));
  EXPECT_EQ(storage.load("Client-A")->access_token, "access");
  EXPECT_FALSE(storage.load("client-a"));
  // Saving reports success but changes nothing: the load that follows still returns the token from
  // the session.
  EXPECT_TRUE(storage.save({"Client-A", "other", "r", 9}));
  EXPECT_EQ(storage.load("Client-A")->access_token, "access");
}

TEST(LongbridgeForm, QueriesDecodeWithTheLastValueWinning) {
  // The string also holds an empty piece between two ampersands, a name without an equals sign,
  // which gets an empty value, and a broken escape, which is kept as written instead of failing
  // the whole query.
  const auto pairs = form::decode_last_wins("state=a&code=x+y%2Fz&state=b&&flag&bad=%zz");
  EXPECT_EQ(pairs.at("state"), "b");
  EXPECT_EQ(pairs.at("code"), "x y/z");
  EXPECT_EQ(pairs.at("flag"), "");
  EXPECT_EQ(pairs.at("bad"), "%zz");
  // Form encoding differs from ordinary percent-encoding here: the space becomes a plus, the tilde
  // is escaped, and the asterisk stays.
  EXPECT_EQ(form::encode({{"a b", "~*-._!"}}), "a+b=%7E*-._%21");
}

}  // namespace
}  // namespace longbridge
