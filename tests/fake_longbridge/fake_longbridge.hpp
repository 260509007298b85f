// A fake Longbridge OpenAPI on loopback: plain HTTP or TLS, connections kept between requests as
// an HTTP/1.1 server keeps them (until a fault, an idle spell or the client's close). It plays
// the broker's authorization page (approve), its OAuth token endpoint (exact form bytes, PKCE
// against the challenge it saw, rotating refresh tokens), bearer checks with expiry on the REST
// routes, the broker's trade limit on them (rate_limit.hpp), behind them the account and order
// engine of broker_rest.hpp, scriptable faults per route, and a journal of every request it read.
//
// The broker keeps its accounts in two data centres and routes each request by its x-dc-region
// header ("us" or "ap"; none is "ap"). A token is known only in its account's own centre: a
// request that reaches the other one is refused as an unknown token (401), REST routes, socket
// tokens and the quote upgrade alike. The tokens of a US account begin with "us_". The OAuth
// endpoints serve both centres.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fake_longbridge/broker_rest.hpp"
#include "fake_longbridge/rate_limit.hpp"

namespace fake_longbridge {

struct Recorded {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::size_t connection = 0;  // which connection it came on, counting from 1 in accept order
  std::string route() const { return method + " " + target.substr(0, target.find('?')); }
};

enum class Fault {
  drop_before_head,  // read the request, close without a byte
  drop_after_answer, // do what the request asks, then close without a byte
  drop_after_answer_then_down,  // the same, and from then on as set_down(true) until told otherwise
  stall,             // read the request, never answer (until the fake stops)
  stall_body,        // send a 200 head promising a body that never comes
  endless_body,      // send a 200 head and then body bytes without end, as fast as they go
  non_json,          // 200 with a body that is not JSON
  unauthorized,      // 401
  forbidden,         // 403
  server_error,      // 500
  rate_limited,      // 429 with code 429002, not acted on: another client of the account took the window
};

// What the token endpoint answers to the next grant it accepts. The defaults are a kind broker.
struct TokenReply {
  std::optional<std::string> raw_body;  // sent as is with 200, nothing issued
  std::string token_type = "bearer";
  std::int64_t expires_in = 3600;
  std::optional<std::string> scope = "6 10 11";          // none: key left out
  std::optional<std::string> refresh_token_override;      // e.g. "" for an empty one
  bool include_refresh_token = true;
};

struct Tls {
  std::string certificate_chain_file;
  std::string private_key_file;
};

// What the authorization page saw and where it sends the browser.
struct Approval {
  std::string client_id;
  std::string redirect_uri;
  std::string state;
  std::string code_challenge;
  std::string code_challenge_method;
  std::string code;
};

struct Issued {
  std::string access_token;
  std::string refresh_token;
};

class FakeLongbridge {
 public:
  struct Options {
    std::uint16_t port = 0;  // 0: any free port
    std::string client_id;
    std::optional<Tls> tls;
    // How long a kept connection may sit idle before the fake closes it, as a server does.
    std::chrono::milliseconds idle_limit{5000};
    // The broker's time in Unix seconds, by which its tokens expire; none: the machine clock.
    std::function<std::int64_t()> clock;
  };
  explicit FakeLongbridge(Options options);
  ~FakeLongbridge();
  FakeLongbridge(const FakeLongbridge&) = delete;
  FakeLongbridge& operator=(const FakeLongbridge&) = delete;

  std::uint16_t port() const;
  std::string origin() const;  // "http://127.0.0.1:<port>" or https

  // The user approves on the broker's page: the authorize address is read as the broker reads
  // it, its challenge kept for the code it hands out. None when the address is not acceptable.
  std::optional<Approval> approve(const std::string& authorize_url);

  // The same page over HTTP, as a browser meets it: GET /oauth2/authorize with the address's
  // query shows a form; POSTing it back with decision=approve (or deny) answers 302 to the
  // redirect address with the code (or error=access_denied) and the state.

  // Tokens as if an earlier authorization had happened.
  Issued issue(std::int64_t expires_in);
  // From now on the account is one of the US data centre: every access token issued begins with
  // "us_" (by default it is one of the AP centre).
  void set_us_account(bool us);

  // The next `times` requests on the route ("POST /oauth2/token") meet the fault.
  void fault(std::string route, Fault fault, int times = 1);
  // Whatever of the route's faults is still to come is dropped.
  void clear_faults(const std::string& route);
  void next_token_reply(TokenReply reply);
  // While down, every connection is closed as soon as its request was read, without a byte.
  void set_down(bool down);
  // Runs `action` once, when the `count`-th request of the route has been answered but before
  // the answer goes out (so it governs the client's next request, not this one).
  void after(std::string route, std::size_t count, std::function<void()> action);

  // The access token a one-time password from GET /v1/socket/token was issued to, the first
  // time it is shown in its token's data centre (`region`: the upgrade's x-dc-region, none for
  // a missing header); none after that, in the other centre or for a password never issued.
  std::optional<std::string> redeem_socket_token(const std::string& otp, const std::optional<std::string>& region);

  // The account's quote connections: at most `limit` at once, `others` of them held by other
  // clients. The socket token reports both ("limit", "online"); a connection past the limit is
  // refused at its authentication.
  void set_quote_connections(int limit, int others);
  // Called by the quote gateway: false when the limit is reached (nothing taken).
  bool take_quote_connection();
  void release_quote_connection();
  // The gateway's connections that count against the limit now.
  int quote_connections_online() const;

  // The account, the orders and the replies of the REST routes.
  BrokerRest& broker();
  // The trade limit of the account, which every trade and asset route passes.
  TradeLimit& limit();

  // Body bytes the endless bodies had sent when their clients went away.
  std::uint64_t endless_bytes_sent() const;

  std::vector<Recorded> journal() const;
  std::size_t count(std::string_view route) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace fake_longbridge
