// The code exchange and the refresh grant against the fake broker: exact bodies, every reply
// rule, the refresh boundary, the HTTP layer's send and body failures, and one run over TLS.
#include <limits>

#include "longbridge/http/http.hpp"
#include "longbridge/oauth/oauth_support.hpp"
#include "longbridge/oauth/scope.hpp"
#include "longbridge/oauth/token.hpp"

namespace longbridge_test {
namespace {

using fake_longbridge::BrowserDouble;
using fake_longbridge::Fault;
using fake_longbridge::TokenReply;
namespace lb = longbridge;

// The broker's token reply with one thing changed.
template <class Change>
TokenReply reply(Change change) {
  // The default reply is a good one, as the "kind" rows show, so a row's outcome can be put down
  // to the single change made to it.
  TokenReply r;
  change(r);
  return r;
}

// One answer of the token endpoint: a reply, or a fault in its place.
struct ReplyRow {
  std::string name;
  // A row fills either this or the fault, not both; the loops queue whichever is set before the
  // request is made.
  std::optional<TokenReply> reply;
  std::optional<Fault> fault;
  // What this holds depends on the table: the exchange rows give the scope, the refresh rows a
  // scope with a word on the refresh token, and failing rows the error text.
  std::string expected;
};

class TokenExchange : public WithFakeBroker {};

TEST_F(TokenExchange, CodeIsExchangedWithTheExactFormBody) {
  BrowserDouble* b = nullptr;
  auto session = authorize_with({BrowserDouble::approved_redirect()}, &b);
  ASSERT_TRUE(session) << session.error();
  const auto journal = fake.journal();
  // The size check also guards the access to the first entry, and it shows that the code was sent
  // once.
  ASSERT_EQ(journal.size(), 1u);
  const auto& r = journal[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/oauth2/token");
  EXPECT_EQ(r.headers.at("content-type"), "application/x-www-form-urlencoded");
  // The client identifies itself by client_id in the body, so no authorization header may be sent.
  EXPECT_EQ(r.headers.count("authorization"), 0u);
  // Everything up to the verifier is known beforehand and is compared in its exact order. The
  // verifier is random, so only its length can be checked, as whatever follows this prefix.
  const std::string prefix = "grant_type=authorization_code&client_id=" + std::string(CLIENT_ID) +
                             "&redirect_uri=http%3A%2F%2F127.0.0.1%3A60355%2Fcallback&code=" + b->approval()->code +
                             "&code_verifier=";
  ASSERT_TRUE(r.body.starts_with(prefix)) << r.body;
  // The broker accepted it, so the verifier matched the challenge it saw; 86 URL-safe characters.
  EXPECT_EQ(r.body.size() - prefix.size(), 86u);
}

TEST_F(TokenExchange, RepliesAreHeldToEveryRule) {
  // The token type ignores case but not a trailing space. A lifetime of zero or less makes the
  // reply incomplete. The largest 64-bit lifetime is invalid, because adding it to the present
  // time would overflow. A null refresh token counts as missing, whereas a scope that is a number
  // makes the whole reply invalid.
  const std::string mismatch = std::string(lb::SCOPE_MISMATCH) + "; granted numeric scopes: ";
  // expected: the stored scope, or the error
  const ReplyRow rows[] = {
      {"kind", TokenReply{}, {}, "6 10 11"},
      {"BEARER", reply([](TokenReply& r) { r.token_type = "BeArEr"; }), {}, "6 10 11"},
      {"no scope", reply([](TokenReply& r) { r.scope.reset(); }), {}, "6 10 11"},
      {"scope with 4", reply([](TokenReply& r) { r.scope = "11,10,6,4"; }), {}, "4 6 10 11"},
      {"scope short", reply([](TokenReply& r) { r.scope = "6 10"; }), {}, mismatch + "6,10"},
      {"scope beyond", reply([](TokenReply& r) { r.scope = "6 10 11 12"; }), {}, mismatch + "6,10,11,12"},
      {"bearer with a space", reply([](TokenReply& r) { r.token_type = "bearer "; }), {}, std::string(lb::EXCHANGE_INCOMPLETE)},
      {"mac", reply([](TokenReply& r) { r.token_type = "mac"; }), {}, std::string(lb::EXCHANGE_INCOMPLETE)},
      {"expires 0", reply([](TokenReply& r) { r.expires_in = 0; }), {}, std::string(lb::EXCHANGE_INCOMPLETE)},
      {"expires -1", reply([](TokenReply& r) { r.expires_in = -1; }), {}, std::string(lb::EXCHANGE_INCOMPLETE)},
      {"expiry past 64 bits", reply([](TokenReply& r) { r.expires_in = std::numeric_limits<std::int64_t>::max(); }), {},
       std::string(lb::EXCHANGE_INVALID)},
      {"no refresh token", reply([](TokenReply& r) { r.include_refresh_token = false; }), {},
       std::string(lb::MISSING_REFRESH_TOKEN)},
      {"empty refresh token", reply([](TokenReply& r) { r.refresh_token_override = ""; }), {},
       std::string(lb::MISSING_REFRESH_TOKEN)},
      {"empty access token",
       reply([](TokenReply& r) { r.raw_body = R"({"access_token":"","refresh_token":"r","token_type":"bearer","expires_in":60})"; }),
       {}, std::string(lb::EXCHANGE_INCOMPLETE)},
      {"fractional lifetime",
       reply([](TokenReply& r) { r.raw_body = R"({"access_token":"a","refresh_token":"r","token_type":"bearer","expires_in":60.5})"; }),
       {}, std::string(lb::EXCHANGE_INVALID)},
      {"array body", reply([](TokenReply& r) { r.raw_body = R"(["a","r","bearer",60,null])"; }), {},
       std::string(lb::EXCHANGE_INVALID)},
      {"numeric scope",
       reply([](TokenReply& r) { r.raw_body = R"({"access_token":"a","refresh_token":"r","token_type":"bearer","expires_in":60,"scope":6})"; }),
       {}, std::string(lb::EXCHANGE_INVALID)},
      {"null refresh token",
       reply([](TokenReply& r) { r.raw_body = R"({"access_token":"a","refresh_token":null,"token_type":"bearer","expires_in":60})"; }),
       {}, std::string(lb::MISSING_REFRESH_TOKEN)},
      {"not JSON", {}, Fault::non_json, std::string(lb::EXCHANGE_INVALID)},
      {"HTTP 500", {}, Fault::server_error, "Longbridge OAuth token exchange returned HTTP 500"},
      {"HTTP 401", {}, Fault::unauthorized, "Longbridge OAuth token exchange returned HTTP 401"},
      {"dropped", {}, Fault::drop_before_head, std::string(lb::EXCHANGE_FAILED)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The session of a row that succeeded has to go, or the later check that nothing was stored
    // would find it.
    ASSERT_TRUE(lb::session_store::clear_session());
    // The reply or fault is queued before the authorization starts, since the exchange happens
    // inside authorize and leaves no moment to step in.
    if (row.reply) fake.next_token_reply(*row.reply);
    if (row.fault) fake.fault("POST /oauth2/token", *row.fault);
    auto session = authorize_with({BrowserDouble::approved_redirect()});
    // A failing row reports the error and a passing one its scope, so either kind of surprise
    // shows in the same comparison.
    EXPECT_EQ(session ? session->scope : session.error(), row.expected);
    if (session) {
      EXPECT_EQ(session->token_type, "Bearer");
      continue;
    }
    EXPECT_FALSE(stored());
    // No token or code may ride along in an error text.
    EXPECT_EQ(session.error().find("access-"), std::string::npos);
    // The search goes by prefix, so it depends on the fake handing out tokens that begin this way;
    // a change to their form has to be followed here.
    EXPECT_EQ(session.error().find("refresh-"), std::string::npos);
    EXPECT_EQ(session.error().find("code-"), std::string::npos);
  }
}

TEST_F(TokenExchange, UnreachableTokenEndpointIsAnExchangeFailure) {
  auto settings = settings_for(fake);
  // Only the token address is changed. The approval and the redirect still work through the fake,
  // so the failure has to come from the exchange. Port 1 on the loopback is expected to have no
  // listener.
  settings.token_url = "http://127.0.0.1:1/oauth2/token";
  browser = std::make_unique<BrowserDouble>(&fake, std::vector{BrowserDouble::approved_redirect()});
  auto session = lb::authorize(settings, browser->opener(), short_limits(), fixed_clock());
  browser->join();
  EXPECT_EQ(session.error(), lb::EXCHANGE_FAILED);
  // An address that cannot be parsed has to end in the same error as one that cannot be reached,
  // not in an exception.
  settings.token_url = "::not a url::";
  // A new browser is needed because the first has already made its one visit. It was joined above,
  // so replacing it here is in order.
  browser = std::make_unique<BrowserDouble>(&fake, std::vector{BrowserDouble::approved_redirect()});
  session = lb::authorize(settings, browser->opener(), short_limits(), fixed_clock());
  browser->join();
  EXPECT_EQ(session.error(), lb::EXCHANGE_FAILED);
}

class TokenRefresh : public WithFakeBroker {
 protected:
  // The fake issues the tokens, so it will accept the refresh token later. The argument sets only
  // the expiry in the stored session and is independent of the 600 seconds the fake was given.
  lb::StoredOAuthSession session_expiring_at(std::int64_t at) {
    const auto issued = fake.issue(600);
    return {issued.access_token, issued.refresh_token, "Bearer", "6 10 11", "local-id-of-this-authorz", at};
  }
};

TEST_F(TokenRefresh, RefreshesAtThreeHundredSecondsLeftAndNotAtThreeHundredAndOne) {
  // With 301 seconds left the session comes back as it was: no request goes out and nothing is
  // written, which the empty store below confirms.
  const auto keep = session_expiring_at(NOW + 301);
  auto same = lb::ensure_fresh_session(settings_for(fake), keep, fixed_clock());
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(same->access_token, keep.access_token);
  EXPECT_EQ(fake.count("POST /oauth2/token"), 0u);
  EXPECT_FALSE(stored());

  // One second less and the refresh is due, so the limit itself belongs to the refreshing side. A
  // comparison changed from "at most" to "less than" would fail here.
  const auto due = session_expiring_at(NOW + 300);
  auto fresh = lb::ensure_fresh_session(settings_for(fake), due, fixed_clock());
  ASSERT_TRUE(fresh) << fresh.error();
  const auto journal = fake.journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].headers.at("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(journal[0].body, "grant_type=refresh_token&client_id=" + std::string(CLIENT_ID) +
                                 "&refresh_token=" + due.refresh_token);
  EXPECT_NE(fresh->access_token, due.access_token);
  // The local account id has to survive the refresh, as the tokens change around it.
  EXPECT_EQ(fresh->local_account_id, due.local_account_id);
  EXPECT_EQ(fresh->access_token_expires_at, NOW + 3600);
  ASSERT_TRUE(stored());
  EXPECT_EQ(stored()->access_token, fresh->access_token);
}

TEST_F(TokenRefresh, StoredScopeIsCheckedBeforeAnyRequest) {
  // Ten seconds left would normally cause a refresh, so the scope check is the one thing that can
  // keep the request from going out.
  auto s = session_expiring_at(NOW + 10);
  s.scope = "6 10";
  auto fresh = lb::ensure_fresh_session(settings_for(fake), s, fixed_clock());
  EXPECT_EQ(fresh.error(), std::string(lb::SCOPE_MISMATCH) + "; granted numeric scopes: 6,10");
  EXPECT_EQ(fake.count("POST /oauth2/token"), 0u);
}

TEST_F(TokenRefresh, RepliesAndFaultsDecideWhatIsStored) {
  // expected: "scope|refresh token kept?", or the error
  const ReplyRow rows[] = {
      {"kind", TokenReply{}, {}, "6 10 11|new"},
      {"no refresh token", reply([](TokenReply& r) { r.include_refresh_token = false; }), {}, "6 10 11|old"},
      {"empty refresh token", reply([](TokenReply& r) { r.refresh_token_override = ""; }), {}, "6 10 11|empty"},
      {"no scope keeps the stored one", reply([](TokenReply& r) { r.scope.reset(); }), {}, "4 6 10 11|new"},
      {"scope with 4", reply([](TokenReply& r) { r.scope = "6 10 11 4"; }), {}, "4 6 10 11|new"},
      {"scope short", reply([](TokenReply& r) { r.scope = "6"; }), {},
       std::string(lb::SCOPE_MISMATCH) + "; granted numeric scopes: 6"},
      {"incomplete", reply([](TokenReply& r) { r.token_type = "mac"; }), {}, std::string(lb::REFRESH_INCOMPLETE)},
      {"expires 0", reply([](TokenReply& r) { r.expires_in = 0; }), {}, std::string(lb::REFRESH_INCOMPLETE)},
      {"expiry past 64 bits", reply([](TokenReply& r) { r.expires_in = std::numeric_limits<std::int64_t>::max() - 5; }),
       {}, std::string(lb::REFRESH_INVALID)},
      {"not JSON", {}, Fault::non_json, std::string(lb::REFRESH_INVALID)},
      {"HTTP 500", {}, Fault::server_error, std::string(lb::REAUTHORIZATION_REQUIRED)},
      {"HTTP 401", {}, Fault::unauthorized, std::string(lb::REAUTHORIZATION_REQUIRED)},
      {"HTTP 403", {}, Fault::forbidden, std::string(lb::REAUTHORIZATION_REQUIRED)},
      {"dropped", {}, Fault::drop_before_head, std::string(lb::REFRESH_FAILED)},
      {"body never ends", {}, Fault::stall_body, std::string(lb::REFRESH_INVALID)},
      {"body without end", {}, Fault::endless_body, std::string(lb::REFRESH_INVALID)},
      {"never answered", {}, Fault::stall, std::string(lb::REFRESH_FAILED)},
  };
  // A missing refresh token keeps the old one, while an empty one is taken over as it is. An HTTP
  // status of 401, 403 or 500 calls for a new authorization. No answer at all is a failed refresh,
  // and an answer whose body does not arrive whole is an invalid one.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto old = session_expiring_at(NOW + 10);
    // The stored scope has a 4 that the build's scopes lack. When the reply names no scope, "4 6
    // 10 11" therefore shows that the stored scope was kept and not replaced by the build's.
    old.scope = "4 6 10 11";
    // The old session is saved first so that a failing row has something to preserve; the checks
    // after the error compare the store with it.
    ASSERT_TRUE(lb::session_store::save_session(old));
    if (row.reply) fake.next_token_reply(*row.reply);
    if (row.fault) fake.fault("POST /oauth2/token", *row.fault);
    auto fresh = lb::ensure_fresh_session(settings_for(fake), old, fixed_clock());
    if (fresh) {
      // Equality with the old token is tested first, then emptiness, so "new" means a token that
      // is neither.
      const std::string kept = fresh->refresh_token == old.refresh_token ? "old"
                               : fresh->refresh_token.empty()            ? "empty"
                                                                         : "new";
      EXPECT_EQ(fresh->scope + "|" + kept, row.expected);
      // The returned session and the stored one must agree, or the next start would use a refresh
      // token other than the one now in use.
      EXPECT_EQ(stored()->refresh_token, fresh->refresh_token);
      EXPECT_EQ(fresh->local_account_id, old.local_account_id);
      continue;
    }
    EXPECT_EQ(fresh.error(), row.expected);
    // An error text may be shown or logged, so the refresh token must not appear in it.
    EXPECT_EQ(fresh.error().find(old.refresh_token), std::string::npos);
    ASSERT_TRUE(stored());
    EXPECT_EQ(stored()->access_token, old.access_token);  // a failed refresh leaves the session as it was
    EXPECT_EQ(stored()->refresh_token, old.refresh_token);
  }
}

TEST(LongbridgeHttp, RestRouteChecksTheBearerAndItsExpiry) {
  fake_longbridge::FakeLongbridge fake({0, std::string(CLIENT_ID), std::nullopt});
  const auto live = fake.issue(600);
  // A negative lifetime gives a token that has already expired when it is issued, so the test need
  // not wait.
  const auto expired = fake.issue(-1);
  auto get = [&](const std::string& token) {
    auto r = lb::http::send({"GET", fake.origin() + "/v1/asset/account?currency=USD",
                             {{"Authorization", lb::http::bearer(token)}, {"accept", "application/json"}}, ""});
    // A send that fails outright becomes -1, which no HTTP status equals, so it cannot pass for a
    // refusal.
    return r ? r->status : -1;
  };
  EXPECT_EQ(get(live.access_token), 200);
  EXPECT_EQ(get(expired.access_token), 401);
  EXPECT_EQ(get("made-up"), 401);
  // The token is still valid here, so the 403 comes from the fault and not from the bearer check.
  fake.fault("GET /v1/asset/account", Fault::forbidden);
  EXPECT_EQ(get(live.access_token), 403);
  // The last entry is the faulted request: the fake records it all the same, with the header as it
  // was sent.
  EXPECT_EQ(fake.journal().back().headers.at("authorization"), "Bearer " + live.access_token);
}

TEST(LongbridgeHttp, RefusedStatusesLeaveTheirBodyUnread) {
  fake_longbridge::FakeLongbridge fake({0, std::string(CLIENT_ID), std::nullopt});
  fake.fault("GET /v1/asset/stock", Fault::server_error);
  auto r = lb::http::send({"GET", fake.origin() + "/v1/asset/stock", {}, ""});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "");
  // An unread body is still reported as complete. Code that takes an incomplete body for a broken
  // reply will therefore go by the status here and not by the body.
  EXPECT_TRUE(r->body_complete);
}

class TokenRefreshOverTls : public ::testing::Test {
 protected:
  void TearDown() override {
    // The trusted authority is set through a free function and not on a client object, so without
    // this reset it would carry over into later tests.
    lb::http::trust_authority_for_tests("");
    (void)lb::session_store::clear_session();
  }
};

TEST_F(TokenRefreshOverTls, CertificateOfTheTestAuthorityIsCheckedAndTrusted) {
  // The build supplies the directory, which has to hold the server's chain and key as well as the
  // authority's certificate.
  const std::string dir = VRL_TEST_TLS_DIR;
  fake_longbridge::FakeLongbridge fake(
      {0, std::string(CLIENT_ID), fake_longbridge::Tls{dir + "/server-chain.pem", dir + "/server-key.pem"}});
  ASSERT_TRUE(fake.origin().starts_with("https://"));
  const auto issued = fake.issue(600);
  // The session expires at the clock's own time, leaving zero seconds, so both calls below have to
  // attempt a refresh.
  const lb::StoredOAuthSession old{issued.access_token, issued.refresh_token, "Bearer", "6 10 11", "id", NOW};

  // Without the test authority the broker's certificate is not trusted: nothing is sent.
  auto untrusted = lb::ensure_fresh_session(settings_for(fake), old, fixed_clock());
  // A refused certificate ends as a failed request and not as a refused refresh, so it does not
  // send the user back to the browser.
  EXPECT_EQ(untrusted.error(), lb::REFRESH_FAILED);
  EXPECT_EQ(fake.count("POST /oauth2/token"), 0u);

  // The same broker and session are used again with only the trust changed, which pins the first
  // failure on the certificate. The refresh token is still unused, as the first attempt never
  // reached the endpoint.
  lb::http::trust_authority_for_tests(dir + "/authority.pem");
  auto fresh = lb::ensure_fresh_session(settings_for(fake), old, fixed_clock());
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(fake.count("POST /oauth2/token"), 1u);
}

}  // namespace
}  // namespace longbridge_test
