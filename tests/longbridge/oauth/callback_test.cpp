// The loopback listener, driven through a whole authorization by the browser double.
#include <thread>

#include "base/net.hpp"
#include "longbridge/oauth/oauth_support.hpp"

namespace longbridge_test {
namespace {

using fake_longbridge::Approval;
using fake_longbridge::BrowserDouble;
using fake_longbridge::Visit;
namespace callback = longbridge::callback;

// The reply is compared byte for byte, so this prefix counts towards both Content-Length values
// below. It is 71 bytes long. A change to the title or the markup has to change both numbers as
// well.
const std::string PAGE_PREFIX = R"(<!doctype html><meta charset="utf-8"><title>Ventorel Desktop</title><p>)";
// Content-Length is written by hand: 71 bytes of prefix plus 75 bytes of sentence and closing tag
// make 146. The header order and the missing Host or Date lines matter too, since the tests
// compare the whole reply.
const std::string COMPLETED_PAGE =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 146\r\nConnection: close\r\n"
    "Cache-Control: no-store\r\n\r\n" +
    PAGE_PREFIX + "Longbridge authorization completed. You can return to Ventorel Desktop.</p>";
// Here the sentence and its closing tag take 89 bytes, so the length is 71 + 89 = 160.
const std::string FAILED_PAGE =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 160\r\n"
    "Connection: close\r\nCache-Control: no-store\r\n\r\n" +
    PAGE_PREFIX + "Longbridge authorization was not completed. Return to Ventorel Desktop and try again.</p>";

// A callback request whose query is made from the approval.
Visit callback_with(std::function<std::string(const Approval&)> query) {
  // The query is built when the visit is made, because code and state exist only after the
  // broker's page has approved. The optional is dereferenced unchecked, so such a visit must run
  // in a browser that already holds an approval.
  return {[query](const std::string&, const std::optional<Approval>& a) {
    return "GET /callback" + query(*a) + " HTTP/1.1\r\nHost: 127.0.0.1:60355\r\n\r\n";
  }};
}

class CallbackListener : public WithFakeBroker {};

TEST_F(CallbackListener, ApprovedRedirectGetsTheCompletedPageAndStoresTheSession) {
  // The fixture owns the browser and hands out a plain pointer to it. The pointer stays good until
  // the next authorize_with call replaces that browser, so replies have to be read before then.
  BrowserDouble* b = nullptr;
  auto session = authorize_with({BrowserDouble::approved_redirect()}, &b);
  ASSERT_TRUE(session) << session.error();
  ASSERT_EQ(b->replies().size(), 1u);
  EXPECT_EQ(b->replies()[0], COMPLETED_PAGE);
  EXPECT_EQ(session->token_type, "Bearer");
  EXPECT_EQ(session->scope, "6 10 11");
  // 22 characters is what 16 random bytes give in URL-safe base64 without padding.
  EXPECT_EQ(session->local_account_id.size(), 22u);
  // The fixed clock makes this exact: the expiry is the clock's time plus a lifetime of 3600
  // seconds, with no tolerance for a slow run.
  EXPECT_EQ(session->access_token_expires_at, NOW + 3600);
  EXPECT_FALSE(session->refresh_token.empty());
  ASSERT_TRUE(stored());
  EXPECT_EQ(stored()->access_token, session->access_token);
  // The listener is gone once the authorization has ended.
  EXPECT_EQ(fake_longbridge::visit_loopback(callback::PORT, BrowserDouble::raw("GET /callback"), "x"),
            "<no connection>");
}

TEST_F(CallbackListener, ConnectionsThatAreNotTheCallbackAreClosedWithoutAByteAndTheWaitGoesOn) {
  // These requests carry the genuine code and state, so the method or the path is the one thing
  // wrong with them. If the listener matched loosely, say by prefix or without regard to case, the
  // junk visit would get a page instead of silence.
  auto with_code = [](std::string line_start) {
    return Visit{[line_start](const std::string&, const std::optional<Approval>& a) {
      return line_start + "?code=" + a->code + "&state=" + a->state + " HTTP/1.1\r\n\r\n";
    }};
  };
  Visit sends_nothing{};
  // The browser double waits for the other side to close, so this row ends through the
  // per-connection limit, 300 ms in short_limits, well inside the 2000 ms for the whole wait.
  sends_nothing.wait_for_close_before_sending = true;
  Visit cut_short = BrowserDouble::raw("GET /callback?state=x HTTP/1.1\r\nHost: 127");
  // Here the client closes first, in the middle of the Host header. The listener has to take the
  // end of the stream before the blank line as no request, not as a short one.
  cut_short.close_after_sending = true;
  Visit not_utf8 = BrowserDouble::raw("GET /callback?state=x HTTP/1.1\r\n\r\n\xff\xfe");
  // The padding alone is 8200 bytes, so the head passes 8192 before its blank line arrives. The
  // path is right, which leaves the size as the reason for the refusal.
  Visit too_long = BrowserDouble::raw("GET /callback HTTP/1.1\r\nX-Pad: " + std::string(8200, 'a') + "\r\n\r\n");
  // The two bytes are an overlong form of the slash, which strict UTF-8 decoding refuses although
  // a lenient decoder would accept it.
  Visit not_utf8_head = BrowserDouble::raw("GET /callback HTTP/1.1\r\nX: \xc0\xaf\r\n\r\n");

  const std::pair<std::string, Visit> rows[] = {
      {"site icon", BrowserDouble::raw("GET /favicon.ico HTTP/1.1\r\n\r\n")},
      {"POST", with_code("POST /callback")},
      {"lower-case method", with_code("get /callback")},
      {"/callbackx", with_code("GET /callbackx")},
      {"/callback/", with_code("GET /callback/")},
      {"no target", BrowserDouble::raw("GET\r\n\r\n")},
      {"sends nothing", sends_nothing},
      {"closed before the blank line", cut_short},
      {"head over 8192 bytes", too_long},
      {"bytes after the blank line not UTF-8", not_utf8},
      {"overlong UTF-8 in the head", not_utf8_head},
  };
  // A row passes when the junk visit gets nothing and the proper redirect after it still completes
  // the same authorization. That second half shows the listener kept waiting.
  for (const auto& [name, junk] : rows) {
    SCOPED_TRACE(name);
    BrowserDouble* b = nullptr;
    auto session = authorize_with({junk, BrowserDouble::approved_redirect()}, &b);
    ASSERT_TRUE(session) << session.error();
    ASSERT_EQ(b->replies().size(), 2u);
    // An empty reply means the connection was made and then closed without a byte. A port with no
    // listener would give "<no connection>" instead, so the two cases cannot be confused.
    EXPECT_EQ(b->replies()[0], "");
    EXPECT_EQ(b->replies()[1], COMPLETED_PAGE);
  }
}

TEST_F(CallbackListener, HeadInSeveralSegmentsIsAssembled) {
  Visit slow = BrowserDouble::approved_redirect();
  // Seven-byte pieces cut through the request line, the state and the headers. A reader that
  // judged the first piece by itself would see "GET /ca" and drop a good callback.
  slow.segment_bytes = 7;
  slow.pause_between_segments = std::chrono::milliseconds(5);
  // Forty-odd pauses can outlast the short per-connection limit on a loaded machine; the
  // assembly, not that limit, is what this case is about.
  const callback::Limits roomy{std::chrono::seconds(10), std::chrono::seconds(5)};
  BrowserDouble* b = nullptr;
  auto session = authorize_with({slow}, &b, roomy);
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(b->replies()[0], COMPLETED_PAGE);
}

TEST_F(CallbackListener, ACallbackWithAnotherStateGetsTheFailedPageAndTheWaitGoesOn) {
  // Any web page can send the browser here; only the broker's redirect knows the state.
  const std::pair<std::string, Visit> rows[] = {
      {"no query", BrowserDouble::raw("GET /callback HTTP/1.1\r\n\r\n")},
      {"wrong state", callback_with([](const Approval& a) { return "?code=" + a.code + "&state=x" + a.state; })},
      {"wrong state with an error",
       callback_with([](const Approval&) { return std::string("?error=access_denied&state=forged"); })},
      {"last state wrong",
       callback_with([](const Approval& a) { return "?state=" + a.state + "&code=" + a.code + "&state=x"; })},
  };
  // In two of the rows the code is genuine and the state alone is wrong, so a valid code must not
  // be enough. The forged error must not end the wait either, or a stranger could cancel the
  // authorization.
  for (const auto& [name, forged] : rows) {
    SCOPED_TRACE(name);
    // The fake outlives the rows and its count keeps growing, so each row compares with the count
    // before it. The one new exchange belongs to the second visit; a forged visit that reached the
    // token endpoint would make it two.
    const auto exchanges = fake.count("POST /oauth2/token");
    BrowserDouble* b = nullptr;
    auto session = authorize_with({forged, BrowserDouble::approved_redirect()}, &b);
    ASSERT_TRUE(session) << session.error();
    ASSERT_EQ(b->replies().size(), 2u);
    EXPECT_EQ(b->replies()[0], FAILED_PAGE);
    EXPECT_EQ(b->replies()[1], COMPLETED_PAGE);
    EXPECT_EQ(fake.count("POST /oauth2/token"), exchanges + 1);
    ASSERT_TRUE(longbridge::session_store::clear_session());
  }
}

TEST_F(CallbackListener, RefusedCallbacksWithTheRightStateGetTheFailedPageAndEndTheAuthorization) {
  struct Row {
    std::string name;
    Visit visit;
    std::string_view error;
  };
  // The first row carries both an error and a code and must report the error, so the error is
  // looked at before the code. An error parameter with an empty value still counts as a refusal,
  // while an empty code counts the same as none.
  const Row rows[] = {
      {"right state with an error",
       callback_with([](const Approval& a) { return "?state=" + a.state + "&error=access_denied&code=" + a.code; }),
       callback::NOT_APPROVED},
      {"empty error value", callback_with([](const Approval& a) { return "?state=" + a.state + "&error="; }),
       callback::NOT_APPROVED},
      {"empty code", callback_with([](const Approval& a) { return "?state=" + a.state + "&code="; }),
       callback::MISSING_CODE},
      {"no code", callback_with([](const Approval& a) { return "?state=" + a.state; }), callback::MISSING_CODE},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    BrowserDouble* b = nullptr;
    auto session = authorize_with({row.visit, BrowserDouble::approved_redirect()}, &b);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), row.error);
    // No further connection is served: the second visit finds no listener.
    ASSERT_EQ(b->replies().size(), 2u);
    EXPECT_EQ(b->replies()[0], FAILED_PAGE);
    // Both outcomes are right, depending on timing: the second visit may still connect before the
    // port closes and then be dropped, or it may find the port already closed.
    EXPECT_TRUE(b->replies()[1] == "" || b->replies()[1] == "<no connection>") << b->replies()[1];
    EXPECT_FALSE(stored());
    // No earlier row exchanges a code either, so the total stays zero over the whole table and
    // needs no starting count.
    EXPECT_EQ(fake.count("POST /oauth2/token"), 0u);
  }
}

TEST_F(CallbackListener, IdleConnectionsAndAForgedStateNeitherStopNorDelayTheBrowsersCallback) {
  // Each connection may take three seconds for its head: read one after another, thirty idle
  // ones would hold the browser back for ninety, far past the wait.
  const longbridge::callback::Limits limits{std::chrono::seconds(20), std::chrono::seconds(3)};
  // The connections live outside the opener so that they stay open while authorize waits. If they
  // ended with the opener, the listener would have nothing idle to cope with.
  std::vector<net::Stream> idle;
  std::string forged_reply;
  std::thread forger;
  BrowserDouble browser(&fake, {BrowserDouble::approved_redirect()});
  const auto real_opener = browser.opener();
  std::chrono::steady_clock::time_point opened;
  const auto opener = [&](const std::string& address) {
    // Another user's program gets there first: silent connections, then a redirect with a state
    // of its own making, and only then the browser.
    for (int i = 0; i < 30; ++i) {
      auto connection = net::connect_loopback(callback::PORT, net::Clock::now() + std::chrono::seconds(2));
      EXPECT_TRUE(connection.has_value()) << connection.error().text;
      if (connection) idle.push_back(std::move(*connection));
    }
    // visit_loopback returns the reply, so it gets a thread of its own to keep the opener from
    // waiting for an answer.
    forger = std::thread([&] {
      forged_reply = fake_longbridge::visit_loopback(
          callback::PORT, {}, "GET /callback?state=evil&code=planted HTTP/1.1\r\nHost: 127.0.0.1:60355\r\n\r\n");
    });
    // The pause gives the forged request a head start on the browser's.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The time is taken after the idle connections are set up, so that their cost does not count
    // against the two seconds allowed below.
    opened = std::chrono::steady_clock::now();
    return real_opener(address);
  };
  auto session = longbridge::authorize(settings_for(fake), opener, limits, fixed_clock());
  const auto took = std::chrono::steady_clock::now() - opened;
  browser.join();
  // The join comes before the first ASSERT, which may return early: destroying a thread that is
  // still joinable ends the process. It also makes forged_reply readable without a race.
  forger.join();
  idle.clear();
  ASSERT_TRUE(session) << session.error();
  // Two seconds is less than the three that a single idle connection may take, so waiting for even
  // one of them in turn would fail here.
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_EQ(forged_reply, FAILED_PAGE);
  ASSERT_EQ(browser.replies().size(), 1u);
  EXPECT_EQ(browser.replies()[0], COMPLETED_PAGE);
  EXPECT_EQ(fake.count("POST /oauth2/token"), 1u);
}

TEST_F(CallbackListener, LastStateValueCounts) {
  // The mirror of the row "last state wrong" above: a wrong state comes first and the right one
  // last, and this time the callback is accepted.
  auto session = authorize_with(
      {callback_with([](const Approval& a) { return "?state=forged&code=" + a.code + "&state=" + a.state; })});
  EXPECT_TRUE(session) << session.error();
}

TEST_F(CallbackListener, NoCallbackBeforeTheDeadlineTimesOut) {
  // The browser does nothing at all.
  auto idle = authorize_with({});
  EXPECT_EQ(idle.error(), callback::TIMED_OUT);
  // A connection that holds the line until the deadline is dropped, and the wait ends with it.
  Visit sends_nothing{};
  sends_nothing.wait_for_close_before_sending = true;
  browser = std::make_unique<BrowserDouble>(&fake, std::vector<Visit>(8, sends_nothing));
  // The whole wait, 500 ms, is shorter than the 1000 ms one connection may take. The overall
  // deadline therefore has to cut off a connection whose own limit has not run out.
  auto held = longbridge::authorize(settings_for(fake), browser->opener(),
                                    {std::chrono::milliseconds(500), std::chrono::milliseconds(1000)}, fixed_clock());
  browser->join();
  EXPECT_EQ(held.error(), callback::TIMED_OUT);
  EXPECT_FALSE(stored());
}

TEST_F(CallbackListener, TakenPortFailsAtOnceWithoutOpeningTheBrowser) {
  // Earlier cases leave the port in TIME_WAIT; what must block the listener is a live listener
  // (made with SO_REUSEADDR, which a port in TIME_WAIT does not refuse).
  auto other = net::Listener::on_loopback(callback::PORT, 1);
  ASSERT_TRUE(other.has_value()) << other.error();
  BrowserDouble* b = nullptr;
  auto session = authorize_with({BrowserDouble::approved_redirect()}, &b);
  // Assigning an error destroys the listener held in the expected, which gives the port back for
  // the tests that follow.
  other = std::unexpected(std::string("closed"));
  EXPECT_EQ(session.error(), callback::PORT_UNAVAILABLE);
  EXPECT_TRUE(b->opened().empty());
}

TEST_F(CallbackListener, BrowserThatCannotOpenEndsTheAuthorizationAndFreesThePort) {
  fake_longbridge::BrowserDouble broken(&fake, {}, false);
  auto session = longbridge::authorize(settings_for(fake), broken.opener(), short_limits(), fixed_clock());
  EXPECT_EQ(session.error(), longbridge::CANNOT_OPEN_BROWSER);
  // The double records the address even when opening fails, so this shows that the opener was
  // asked once and not tried again.
  ASSERT_EQ(broken.opened().size(), 1u);
  // Binding the same port succeeds only if authorize let go of its listener on the failure path
  // too.
  auto again = callback::Listener::bind();
  EXPECT_TRUE(again.has_value());
}

TEST_F(CallbackListener, AuthorizeAddressCarriesTheChallengeTheBrokerChecksLater) {
  BrowserDouble* b = nullptr;
  auto session = authorize_with({BrowserDouble::approved_redirect()}, &b);
  ASSERT_TRUE(session) << session.error();
  ASSERT_EQ(b->opened().size(), 1u);
  const auto approval = b->approval();
  ASSERT_TRUE(approval);
  EXPECT_EQ(approval->client_id, CLIENT_ID);
  EXPECT_EQ(approval->redirect_uri, "http://127.0.0.1:60355/callback");
  EXPECT_EQ(approval->code_challenge_method, "S256");
  // 43 characters correspond to 32 random bytes in unpadded URL-safe base64.
  EXPECT_EQ(approval->state.size(), 43u);
}

}  // namespace
}  // namespace longbridge_test
