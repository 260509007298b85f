/*
 * Serves the fake's HTTP side with blocking streams: an accept loop queues each connection, a pool
 * worker takes it, and serve reads one request after another. A parsed request is journalled and
 * takes at most one queued fault before it is dispatched by route to the authorization page, the
 * token endpoint, the socket token or the REST engine. Approval creates a code, the token endpoint
 * trades it once for tokens, and the other routes look those tokens up. One mutex guards this
 * state and a second one the connection queue; neither is held while the other is taken.
 */
#include "fake_longbridge/fake_longbridge.hpp"

#include <openssl/sha.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "fake_longbridge/listening.hpp"

namespace fake_longbridge {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// The fake's own form and Base64url code: it must not lean on the client it checks.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  // Upper-case digits matter, because token_endpoint compares whole bodies byte for byte: 0xE9
  // gives "%E9" (14, then 9), and a client that sends "%e9" does not match.
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    for (const std::string* part : {&k, &v}) {
      for (unsigned char c : *part) {
        if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') out += static_cast<char>(c);
        else if (c == ' ') out += '+';
        else { out += '%'; out += hex[c >> 4]; out += hex[c & 15]; }
      }
      // The '=' is written even after an empty key or before an empty value, so `out` is non-empty
      // from the first pair on and the '&' test above holds.
      if (part == &k) out += '=';
    }
  }
  return out;
}

// Turns '+' into a space and "%2F" into '/' (0x2F). A '%' without two hex digits after it, as in
// "%2" or "%G1", stays as it is instead of failing.
std::string form_decode_component(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') out += ' ';
    else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
             std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      // stoi cannot throw here, since both characters were tested as hex digits. The index moves
      // by 2 and the loop adds the third step.
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else out += s[i];
  }
  return out;
}

// Keeps the order and the duplicates of the pairs. Empty pieces are skipped and a key without '='
// gets an empty value: "a=1&&b" gives (a, 1) and (b, "").
std::vector<std::pair<std::string, std::string>> form_decode(std::string_view s) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find('&', start);
    if (end == std::string_view::npos) end = s.size();
    std::string_view piece = s.substr(start, end - start);
    if (!piece.empty()) {
      size_t eq = piece.find('=');
      out.emplace_back(form_decode_component(piece.substr(0, eq)),
                       eq == std::string_view::npos ? "" : form_decode_component(piece.substr(eq + 1)));
    }
    // After the last piece `end` is s.size(), so `start` becomes one more than that and the loop
    // ends.
    start = end + 1;
  }
  return out;
}

// The last of several equal keys wins. A missing key and an empty value both give "", so callers
// cannot tell them apart.
std::string lookup(const std::vector<std::pair<std::string, std::string>>& pairs, std::string_view key) {
  std::string value;
  for (const auto& [k, v] : pairs)
    if (k == key) value = v;
  return value;
}

// Packs three bytes into 24 bits and writes them as four 6-bit characters, without '=' padding. A
// tail of one byte gives two characters and a tail of two gives three, so a 32-byte digest becomes
// 10 * 4 + 3 = 43 characters, the length approve() demands of a challenge.
std::string base64url(const unsigned char* data, size_t n) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  for (size_t i = 0; i < n; i += 3) {
    unsigned v = data[i] << 16 | (i + 1 < n ? data[i + 1] << 8 : 0) | (i + 2 < n ? data[i + 2] : 0);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (i + 1 < n) out += alphabet[(v >> 6) & 63];
    if (i + 2 < n) out += alphabet[v & 63];
  }
  return out;
}

// The PKCE S256 transform. Its result is compared with the challenge that the authorize address
// carried.
std::string s256(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url(digest, sizeof digest);
}

// Escapes quotes and backslashes only; other bytes, control characters included, pass through
// unchanged.
std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

struct Answer {
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::string location;  // a redirect's target
};

// The data centre a request reaches, by its header (none: "ap"), and the one that knows a token.
std::string reached_centre(const std::optional<std::string>& header) { return header ? *header : "ap"; }
// The prefix alone decides the centre, so fresh_access must put it on every token of a US account.
std::string own_centre(std::string_view token) { return token.starts_with("us_") ? "us" : "ap"; }

// `name` must be in lower case, as serve_one lowers the names before it stores them.
std::optional<std::string> header_of(const Recorded& r, const std::string& name) {
  const auto it = r.headers.find(name);
  if (it == r.headers.end()) return std::nullopt;
  return it->second;
}

// The authorize query goes into a double-quoted attribute of the form. There "a=1&b=2" is written
// as "a=1&amp;b=2", which the browser turns back before it posts.
std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '"') out += "&quot;";
    else out += c;
  }
  return out;
}

}  // namespace

// `mutex` guards the journal, faults, codes, tokens, serial and quote counts, and `pool_mutex`
// guards the queue of connections. `options` is set before any thread starts and is read without a
// lock after that. Helpers such as fresh, known_here and take_fault do not lock, so their callers
// must hold `mutex`.
struct FakeLongbridge::State : Listening {
  Options options;
  FakeLongbridge* owner = nullptr;
  int stop_pipe[2] = {-1, -1};  // written once at the end: wakes the kept connections' waits

  mutable std::mutex mutex;
  std::vector<Recorded> journal;
  std::map<std::string, std::deque<Fault>> faults;
  std::deque<TokenReply> token_replies;
  std::map<std::string, Approval> codes;                 // code -> what its page saw
  std::map<std::string, std::int64_t> access_tokens;    // token -> expiry
  std::map<std::string, bool> refresh_tokens;           // token -> still good
  // An entry goes away when its password is redeemed in the right centre.
  std::map<std::string, std::string> socket_tokens;     // one-time password -> its access token
  unsigned serial = 0;
  BrokerRest broker;
  TradeLimit limit;
  // Atomic because serve_one tests it, and set_down changes it, without the mutex.
  std::atomic<bool> down{false};
  std::uint64_t endless_bytes_sent = 0;
  struct After {
    std::string route;
    std::size_t count = 0;
    std::function<void()> action;
  };
  std::vector<After> afters;

  // One serial runs through all kinds, so no two values share a number: a code may be "code-1" and
  // the tokens bought with it "access-2" and "refresh-3".
  std::string fresh(std::string_view kind) { return std::string(kind) + "-" + std::to_string(++serial); }
  bool us_account = false;
  std::string fresh_access() { return (us_account ? "us_" : "") + fresh("access"); }

  int quote_limit = 10;
  int quote_others = 0;
  int quote_online = 0;  // the gateway's authenticated connections

  // A live token of the data centre the request reached.
  bool known_here(const Recorded& r, const std::string& token) const {
    // The expiry must lie strictly after now, so a token issued for 0 seconds is already dead. A
    // region header other than "us" or "ap" matches no token.
    const auto expiry = access_tokens.find(token);
    return expiry != access_tokens.end() && expiry->second > now_seconds() &&
           reached_centre(header_of(r, "x-dc-region")) == own_centre(token);
  }

  std::int64_t now_seconds() const {
    // The clock is often called with the mutex held, so it must not call a method of the fake that
    // locks: the mutex is not recursive.
    if (options.clock) return options.clock();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  // When a token issued now for that long expires; a lifetime past the 64-bit range is for ever,
  // as the broker has no later instant to name.
  std::int64_t expiry_after(std::int64_t expires_in) const {
    // The sum can overflow only in the direction of expires_in's sign. With the largest 64-bit
    // lifetime any positive now overflows, and the token gets the largest instant instead of
    // wrapping to a past one.
    std::int64_t at = 0;
    if (__builtin_add_overflow(now_seconds(), expires_in, &at))
      return expires_in > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return at;
  }

  // Hands out the route's faults in the order they were queued, each to one request. The route is
  // method and path without the query.
  std::optional<Fault> take_fault(const std::string& route) {
    auto it = faults.find(route);
    if (it == faults.end() || it->second.empty()) return std::nullopt;
    Fault f = it->second.front();
    it->second.pop_front();
    return f;
  }

  // Builds the answer to a grant already accepted, from the next scripted reply or the defaults if
  // none is queued. `kept_refresh` is the refresh token being spent, empty for a code grant. The
  // caller holds the mutex, so the check of the grant and the issue of its successors are one
  // step.
  Answer token_reply_locked(const std::string& kept_refresh) {
    TokenReply reply;
    if (!token_replies.empty()) {
      reply = token_replies.front();
      token_replies.pop_front();
    }
    // Returns before anything is issued or rotated, so the refresh token that was presented stays
    // good.
    if (reply.raw_body) return {200, *reply.raw_body};
    const std::string access = fresh_access();
    access_tokens[access] = expiry_after(reply.expires_in);
    std::string body = "{\"access_token\":" + json_string(access) + ",\"token_type\":" + json_string(reply.token_type) +
                       ",\"expires_in\":" + std::to_string(reply.expires_in);
    // With no new refresh token in the reply the presented one is not rotated either, and the
    // client can go on using it.
    if (reply.include_refresh_token) {
      std::string refresh = reply.refresh_token_override ? *reply.refresh_token_override : fresh("refresh");
      refresh_tokens[refresh] = true;
      if (!kept_refresh.empty()) refresh_tokens[kept_refresh] = false;  // rotated
      body += ",\"refresh_token\":" + json_string(refresh);
    }
    if (reply.scope) body += ",\"scope\":" + json_string(*reply.scope);
    return {200, body + "}"};
  }

  Answer token_endpoint(const Recorded& r) {
    const auto error = [](std::string_view code) { return Answer{400, "{\"error\":\"" + std::string(code) + "\"}"}; };
    // An exact match: a charset parameter after the type is refused too.
    if (r.headers.count("content-type") == 0 || r.headers.at("content-type") != "application/x-www-form-urlencoded")
      return error("invalid_request");
    const auto pairs = form_decode(r.body);
    const std::string grant = lookup(pairs, "grant_type");
    // Held through token_reply_locked, so of two requests with the same code or refresh token only
    // one can win.
    std::lock_guard lock(mutex);
    if (grant == "authorization_code") {
      const std::string code = lookup(pairs, "code");
      const std::string verifier = lookup(pairs, "code_verifier");
      const auto it = codes.find(code);
      if (it == codes.end()) return error("invalid_grant");
      const Approval approval = it->second;
      // Erased before the body and the verifier are checked, so a failed exchange uses the code up
      // as well.
      codes.erase(it);  // a code is good once
      // Rebuilds the one body that is accepted, with the redirect address the page saw. Another
      // field order, an extra field or another escaping fails the comparison. The verifier comes
      // from the request itself, so this checks only its encoding; the challenge check below
      // decides whether it is the right one.
      const std::string expected = form_encode({{"grant_type", "authorization_code"},
                                                {"client_id", options.client_id},
                                                {"redirect_uri", approval.redirect_uri},
                                                {"code", code},
                                                {"code_verifier", verifier}});
      if (r.body != expected) return error("invalid_request");
      if (s256(verifier) != approval.code_challenge) return error("invalid_grant");
      return token_reply_locked("");
    }
    if (grant == "refresh_token") {
      const std::string refresh = lookup(pairs, "refresh_token");
      const std::string expected = form_encode(
          {{"grant_type", "refresh_token"}, {"client_id", options.client_id}, {"refresh_token", refresh}});
      // The body's form is tested before the token, so a malformed request gets invalid_request
      // even with a spent token, and nothing is rotated.
      if (r.body != expected) return error("invalid_request");
      const auto it = refresh_tokens.find(refresh);
      // A rotated token stays in the map as false and is refused exactly like an unknown one.
      if (it == refresh_tokens.end() || !it->second) return error("invalid_grant");
      return token_reply_locked(refresh);
    }
    return error("unsupported_grant_type");
  }

  // The REST routes answer only a live bearer token.
  Answer rest(const Recorded& r) {
    {
      const auto auth = r.headers.find("authorization");
      std::lock_guard lock(mutex);
      if (auth == r.headers.end() || !auth->second.starts_with("Bearer ")) return {401, "{\"code\":401001}"};
      // Skips the 7 characters of "Bearer ". Expired, unknown and other-centre tokens share this
      // one answer.
      if (!known_here(r, auth->second.substr(7))) return {401, "{\"code\":401003}"};
    }
    // Refused tokens have returned above and so do not reach the trade limit. The mutex is
    // released by now, so the limit and the broker run without holding up other requests.
    if (!limit.admit()) return {429, std::string(RATE_LIMITED_BODY)};
    const RestAnswer a = broker.answer(r.method, r.target, r.body);
    return {a.status, a.body};
  }

  // A one-time password for the quote WebSocket, to a live bearer token only.
  Answer socket_token(const Recorded& r) {
    const auto auth = r.headers.find("authorization");
    std::lock_guard lock(mutex);
    if (auth == r.headers.end() || !auth->second.starts_with("Bearer ")) return {401, "{\"code\":401001}"};
    const std::string token = auth->second.substr(7);
    if (!known_here(r, token)) return {401, "{\"code\":401003}"};
    // Each call gives a new password, and earlier ones stay redeemable. Asking for one takes no
    // quote connection; only take_quote_connection does.
    const std::string otp = fresh("otp");
    socket_tokens[otp] = token;
    return {200, "{\"code\":0,\"message\":\"\",\"data\":{\"otp\":" + json_string(otp) +
                     ",\"limit\":" + std::to_string(quote_limit) +
                     ",\"online\":" + std::to_string(quote_online + quote_others) + "}}"};
  }

  // The broker's sign-in page: a form that carries the authorize query back to it.
  Answer authorization_page(const Recorded& r, FakeLongbridge& self) {
    const std::string query = r.target.find('?') == std::string::npos ? "" : r.target.substr(r.target.find('?') + 1);
    // Rebuilt from the fake's own origin, not the Host header, so that approve() finds the prefix
    // it expects.
    const std::string address = self.origin() + "/oauth2/authorize?" + query;
    if (r.method == "GET") {
      const auto pairs = form_decode(query);
      // Showing the form tests only these two fields. The challenge and the state are judged by
      // approve() when the form comes back.
      if (lookup(pairs, "client_id") != options.client_id || lookup(pairs, "response_type") != "code")
        return {400, "<!doctype html><p>invalid_request</p>", "text/html; charset=utf-8"};
      return {200,
              "<!doctype html><title>Authorize</title><form method=\"post\" action=\"/oauth2/authorize?" +
                  html_escape(query) +
                  "\"><button name=\"decision\" value=\"approve\">Approve</button>"
                  "<button name=\"decision\" value=\"deny\">Deny</button></form>",
              "text/html; charset=utf-8"};
    }
    const std::string decision = lookup(form_decode(r.body), "decision");
    const auto pairs = form_decode(query);
    const std::string redirect = lookup(pairs, "redirect_uri");
    // A denial without a redirect address has nowhere to go and falls through to the 400 below.
    if (decision == "deny" && !redirect.empty())
      return {302, "", "text/html; charset=utf-8",
              redirect + "?" + form_encode({{"error", "access_denied"}, {"state", lookup(pairs, "state")}})};
    if (decision != "approve") return {400, "<!doctype html><p>invalid_request</p>", "text/html; charset=utf-8"};
    // approve() locks the mutex itself, so this handler must run without it.
    const auto approval = self.approve(address);
    if (!approval) return {400, "<!doctype html><p>invalid_request</p>", "text/html; charset=utf-8"};
    return {302, "", "text/html; charset=utf-8",
            approval->redirect_uri + "?" + form_encode({{"code", approval->code}, {"state", approval->state}})};
  }

  // Dispatches by exact route first. The socket token must come before the "/v1/" prefix, or it
  // would go to rest() and count against the trade limit. The handlers lock for themselves, so
  // call this without the mutex.
  Answer answer(const Recorded& r) {
    if (r.route() == "GET /oauth2/authorize" || r.route() == "POST /oauth2/authorize") return authorization_page(r, *owner);
    if (r.route() == "POST /oauth2/token") return token_endpoint(r);
    if (r.route() == "GET /v1/socket/token") return socket_token(r);
    if (r.target.starts_with("/v1/")) return rest(r);
    return {404, "{\"code\":404}"};
  }

  // One connection, request after request while the client keeps it, as an HTTP/1.1 server
  // does: every fault below ends the connection, and so does an idle spell of `idle_limit`.
  template <class Stream>
  void serve(Stream& stream, tcp::socket& socket, std::size_t connection) {
    // Lives as long as the connection, because a read may take in the start of the next request.
    // Those bytes would be lost with a buffer per request.
    beast::flat_buffer buffer;
    for (bool first = true;; first = false) {
      // Bytes already buffered would not make the socket readable, so the wait is skipped for
      // them. The first request goes straight to the read, without the idle limit.
      if (!first && buffer.size() == 0 && !wait_readable(socket)) return;
      if (!serve_one(stream, buffer, connection)) return;
    }
  }

  // Whether the kept connection has a byte for us before the idle limit or the fake's end.
  bool wait_readable(tcp::socket& socket) {
    // The byte in the stop pipe is never read, so it stays readable and wakes every waiting
    // connection, not just one.
    pollfd watched[2] = {{socket.native_handle(), POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
    const int ready = ::poll(watched, 2, static_cast<int>(options.idle_limit.count()));
    // A hang-up or error counts as readable, which lets the next read find the end of the
    // connection. A timeout (0), a failed poll (-1) or the stop pipe ends it here.
    return ready > 0 && (watched[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && watched[1].revents == 0;
  }

  // True when the connection may carry another request.
  template <class Stream>
  bool serve_one(Stream& stream, beast::flat_buffer& buffer, std::size_t connection) {
    http::request<http::string_body> request;
    beast::error_code ec;
    http::read(stream, buffer, request, ec);
    // A closed connection or a malformed request ends here, before the journal, so that holds only
    // requests read in full.
    if (ec) return false;
    Recorded r{std::string(request.method_string()), std::string(request.target()), {}, request.body(), connection};
    for (const auto& field : request) {
      std::string name(field.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // A repeated header keeps its last value.
      r.headers[name] = std::string(field.value());
    }
    std::optional<Fault> fault;
    {
      // Recording and taking the fault are one step, so faults meet requests in journal order. A
      // request read while the fake is down is still journalled and still uses up a fault.
      std::lock_guard lock(mutex);
      journal.push_back(r);
      fault = take_fault(r.route());
    }
    if (down) return false;
    if (fault == Fault::drop_before_head) return false;
    // The answer is computed for its effects alone: a refresh token is rotated, for instance,
    // though the client never learns the new one. The actions of after() do not run on this path.
    if (fault == Fault::drop_after_answer || fault == Fault::drop_after_answer_then_down) {
      (void)answer(r);
      if (fault == Fault::drop_after_answer_then_down) down = true;
      return false;
    }
    if (fault == Fault::stall) {
      hold();
      return false;
    }
    Answer a;
    if (fault == Fault::stall_body) {
      // Promises 100 bytes and sends the 8 of {"code":, so the client waits for 92 more while the
      // connection is held.
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"code\":";
      asio::write(stream, asio::buffer(head), ec);
      hold();
      return false;
    }
    if (fault == Fault::endless_body) {
      endless(stream);
      return false;
    }
    // These answers replace the handler, so no token is issued and the broker sees nothing. Unlike
    // the dropped and stalled ones they are sent in full, and the connection may be kept.
    if (fault == Fault::non_json) a = {200, "<html>maintenance</html>", "text/html"};
    else if (fault == Fault::unauthorized) a = {401, "{\"code\":401004}"};
    else if (fault == Fault::forbidden) a = {403, "{\"code\":403201}"};
    else if (fault == Fault::server_error) a = {500, "{\"code\":500}"};
    else if (fault == Fault::rate_limited) a = {429, std::string(RATE_LIMITED_BODY)};
    else a = answer(r);
    // Must come after the answer is computed and before it is written, so an action is finished
    // when the client can react to the reply.
    run_afters(r.route());
    http::response<http::string_body> response{static_cast<http::status>(a.status), 11};
    response.set(http::field::content_type, a.content_type);
    if (!a.location.empty()) response.set(http::field::location, a.location);
    // Both sides must agree: the client asked to keep the connection and the fake is not ending.
    const bool keep = request.keep_alive() && !stopping;
    response.keep_alive(keep);
    response.body() = a.body;
    // Sets Content-Length from the body, so the body must be in place first. A kept connection
    // needs it to tell where the reply ends.
    response.prepare_payload();
    http::write(stream, response, ec);
    return keep && !ec;
  }

  // A JSON array that never closes, in chunks, until the client goes away or the fake stops.
  template <class Stream>
  void endless(Stream& stream) {
    beast::error_code ec;
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    asio::write(stream, asio::buffer(head), ec);
    // A chunk size is in hex: 10000 is 65536 bytes, made of one '[' and 65535 spaces. Size line
    // and line ends are framing and are not counted in `sent`.
    const std::string chunk = "10000\r\n[" + std::string(0x10000 - 1, ' ') + "\r\n";
    std::uint64_t sent = 0;
    while (!ec && !stopping) {
      asio::write(stream, asio::buffer(chunk), ec);
      if (!ec) sent += 0x10000;
    }
    // Added once when the loop ends, so endless_bytes_sent() does not move while a body is still
    // flowing.
    std::lock_guard lock(mutex);
    endless_bytes_sent += sent;
  }

  // Finds the actions that are due under the lock and runs them after it is released, since an
  // action may call methods of the fake that lock the same mutex.
  void run_afters(const std::string& route) {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(mutex);
      std::size_t seen = 0;
      // The journal already holds the current request, and also those read before after() was
      // called or dropped by a fault. With count 2, the second journalled request of the route
      // makes the action due.
      for (const auto& r : journal) seen += r.route() == route;
      for (auto it = afters.begin(); it != afters.end();) {
        if (it->route == route && seen >= it->count) {
          // Moved out and erased under the lock, so two workers cannot both run the same action.
          due.push_back(std::move(it->action));
          it = afters.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& action : due) action();
  }

  // Connections are served by workers that wait for the next one when done, and a new worker
  // starts ahead of need, while one is still free (a kept connection or a stalled answer keeps
  // its own). A thread started for a connection that is already waiting is scheduled last on a
  // busy machine, which would put milliseconds of the fake's own into the requests a benchmark
  // times.
  std::mutex pool_mutex;
  // Signals a new connection in `waiting` or the end of the fake. The queue and both counters
  // below change only under `pool_mutex`.
  std::condition_variable pool_signal;
  std::deque<std::pair<tcp::socket, std::size_t>> waiting;
  std::size_t idle_workers = 0;
  std::size_t accepted = 0;

  // A worker's whole life: wait, take a connection, serve it to its end, wait again. idle_workers
  // counts it only while it waits, which is what accept_loop bases its decision on.
  void work() {
    for (;;) {
      std::optional<std::pair<tcp::socket, std::size_t>> next;
      {
        std::unique_lock lock(pool_mutex);
        ++idle_workers;
        pool_signal.wait(lock, [&] { return stopping.load() || !waiting.empty(); });
        --idle_workers;
        // Tests the queue rather than `stopping`, so connections already queued are still taken
        // before the workers leave.
        if (waiting.empty()) return;
        next.emplace(std::move(waiting.front()));
        waiting.pop_front();
      }
      tcp::socket& s = next->first;
      // The lambda is generic because serve is a template over the stream type, while the socket
      // itself is passed along for poll.
      serve_accepted(s, [&](auto& stream) { serve(stream, s, next->second); });
    }
  }

  void accept_loop() {
    while (auto socket = accept_next()) {
      // With one idle worker and an empty queue, 1 <= 0 + 1 starts another; with two idle, 2 <= 1
      // is false and none is started.
      bool start_worker = false;
      {
        std::lock_guard lock(pool_mutex);
        // One worker more than the waiting connections take, so that the next connection finds
        // one ready while a kept connection holds its own.
        start_worker = idle_workers <= waiting.size() + 1;
        // Incremented before use, so the first connection is number 1. Counting after the
        // comparison above keeps this connection out of waiting.size() there.
        waiting.emplace_back(std::move(*socket), ++accepted);
      }
      pool_signal.notify_one();
      // Called with pool_mutex released, since start_one_worker takes the other mutex.
      if (start_worker) start_one_worker();
    }
  }

  // Locks because the accept loop adds threads while the fake is in use; stop_listening is given
  // this same mutex.
  void start_one_worker() {
    std::lock_guard lock(mutex);
    threads.emplace_back([this] { work(); });
  }
};

// The order matters: the options and the owner are set before any thread can read them, the pipe
// exists before a worker polls it, and the first worker starts before connections are accepted.
FakeLongbridge::FakeLongbridge(Options options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  state_->owner = this;
  if (::pipe(state_->stop_pipe) != 0) throw std::runtime_error("fake Longbridge: no pipe");
  state_->listen(state_->options.tls, state_->options.port);
  state_->start_one_worker();
  state_->accept_thread = std::thread([s = state_.get()] { s->accept_loop(); });
}

// Ends the waits first: held answers are released, a byte in the stop pipe wakes idle kept
// connections, and the signal wakes free workers. The pipe is closed only after stop_listening,
// since a worker may poll it until then.
FakeLongbridge::~FakeLongbridge() {
  state_->release_holds();
  (void)!::write(state_->stop_pipe[1], "x", 1);
  {
    // Taken and released at once: a worker that has just found nothing to do holds this mutex
    // until it sleeps, so the notification below cannot fall between its test and its wait.
    std::lock_guard lock(state_->pool_mutex);
  }
  state_->pool_signal.notify_all();
  state_->stop_listening(state_->mutex);
  ::close(state_->stop_pipe[0]);
  ::close(state_->stop_pipe[1]);
}

// Read from the bound socket, so a configured port of 0 gives the port actually chosen.
std::uint16_t FakeLongbridge::port() const { return state_->acceptor.local_endpoint().port(); }

std::string FakeLongbridge::origin() const {
  return std::string(state_->options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

std::optional<Approval> FakeLongbridge::approve(const std::string& authorize_url) {
  const std::string prefix = origin() + "/oauth2/authorize?";
  // Scheme, host and port must match literally; the same address written with "localhost" is
  // refused.
  if (!authorize_url.starts_with(prefix)) return std::nullopt;
  const auto pairs = form_decode(std::string_view(authorize_url).substr(prefix.size()));
  Approval a{lookup(pairs, "client_id"), lookup(pairs, "redirect_uri"), lookup(pairs, "state"),
             lookup(pairs, "code_challenge"), lookup(pairs, "code_challenge_method"), {}};
  // The challenge must have the 43 characters of an unpadded Base64url SHA-256. Nothing is stored
  // for a refused address.
  if (lookup(pairs, "response_type") != "code" || a.client_id != state_->options.client_id ||
      a.code_challenge_method != "S256" || a.code_challenge.size() != 43 || a.state.empty())
    return std::nullopt;
  std::lock_guard lock(state_->mutex);
  a.code = state_->fresh("code");
  // The stored copy includes its code and is what token_endpoint later checks the exchange
  // against.
  state_->codes[a.code] = a;
  return a;
}

// Both tokens are entered under one lock, as if a grant had produced them. A lifetime of zero or
// less gives an access token that is already expired beside a good refresh token.
Issued FakeLongbridge::issue(std::int64_t expires_in) {
  std::lock_guard lock(state_->mutex);
  Issued issued{state_->fresh_access(), state_->fresh("refresh")};
  state_->access_tokens[issued.access_token] = state_->expiry_after(expires_in);
  state_->refresh_tokens[issued.refresh_token] = true;
  return issued;
}

void FakeLongbridge::set_us_account(bool us) {
  std::lock_guard lock(state_->mutex);
  // Tokens issued earlier keep their prefix and with it their centre.
  state_->us_account = us;
}

void FakeLongbridge::fault(std::string route, Fault fault, int times) {
  std::lock_guard lock(state_->mutex);
  // Appends behind faults already queued for the route; zero or fewer times adds nothing.
  for (int i = 0; i < times; ++i) state_->faults[route].push_back(fault);
}

void FakeLongbridge::clear_faults(const std::string& route) {
  std::lock_guard lock(state_->mutex);
  state_->faults.erase(route);
}

void FakeLongbridge::next_token_reply(TokenReply reply) {
  std::lock_guard lock(state_->mutex);
  // One reply is used up per accepted grant, in order; refused grants leave the queue alone.
  state_->token_replies.push_back(std::move(reply));
}

void FakeLongbridge::set_down(bool down) { state_->down = down; }

void FakeLongbridge::after(std::string route, std::size_t count, std::function<void()> action) {
  std::lock_guard lock(state_->mutex);
  // Tested only when a request of the route is answered. If the count has already been passed, the
  // action runs with the next one.
  state_->afters.push_back({std::move(route), count, std::move(action)});
}

std::optional<std::string> FakeLongbridge::redeem_socket_token(const std::string& otp,
                                                               const std::optional<std::string>& region) {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->socket_tokens.find(otp);
  // A try in the wrong centre leaves the password in place, so it can still be redeemed in the
  // right one.
  if (it == state_->socket_tokens.end() || reached_centre(region) != own_centre(it->second)) return std::nullopt;
  std::string token = it->second;
  state_->socket_tokens.erase(it);
  return token;
}

void FakeLongbridge::set_quote_connections(int limit, int others) {
  std::lock_guard lock(state_->mutex);
  // Connections already taken are not dropped by a lower limit; it only refuses new ones until
  // enough are released.
  state_->quote_limit = limit;
  state_->quote_others = others;
}

bool FakeLongbridge::take_quote_connection() {
  std::lock_guard lock(state_->mutex);
  // Test and increment share one lock, so two gateways' threads cannot both take the last place.
  // With limit 10 and 9 others, the first call succeeds and the second fails.
  if (state_->quote_online + state_->quote_others >= state_->quote_limit) return false;
  ++state_->quote_online;
  return true;
}

void FakeLongbridge::release_quote_connection() {
  std::lock_guard lock(state_->mutex);
  // Call once for each take that returned true; there is no floor, and an extra call would raise
  // the room for others.
  --state_->quote_online;
}

int FakeLongbridge::quote_connections_online() const {
  std::lock_guard lock(state_->mutex);
  return state_->quote_online;
}

// The reference is valid as long as the fake, and the state's mutex does not cover what is done
// through it.
BrokerRest& FakeLongbridge::broker() { return state_->broker; }

TradeLimit& FakeLongbridge::limit() { return state_->limit; }

std::vector<Recorded> FakeLongbridge::journal() const {
  std::lock_guard lock(state_->mutex);
  // Returns a copy, so the caller can walk it while requests go on being recorded.
  return state_->journal;
}

std::size_t FakeLongbridge::count(std::string_view route) const {
  std::lock_guard lock(state_->mutex);
  std::size_t n = 0;
  // Compares without the query, so "GET /v1/x" also counts "/v1/x?a=1". Dropped and stalled
  // requests count too.
  for (const auto& r : state_->journal) n += r.route() == route;
  return n;
}

std::uint64_t FakeLongbridge::endless_bytes_sent() const {
  std::lock_guard lock(state_->mutex);
  return state_->endless_bytes_sent;
}

}  // namespace fake_longbridge
