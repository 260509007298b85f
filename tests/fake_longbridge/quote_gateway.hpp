// A fake of the broker's quote WebSocket on loopback, plain or TLS. It checks the handshake
// query, authenticates only a one-time password the fake REST API issued (once, in the data
// centre of its token, and within the account's limit of quote connections), answers the
// quote command from a script per symbol (records for symbols nobody asked for included), the
// client's heartbeats, and every other command with the protocol's error reply, and
// plays the faults a real service shows: a connection that closes under the request, a request
// never answered, a failing status whose text quotes the caller's secrets, a gzip body.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_longbridge/fake_longbridge.hpp"

namespace fake_longbridge {

struct ScriptedPrice {
  std::string last_done;  // decimal text as the broker writes it ("187.230")
  std::int64_t timestamp = 0;
};

struct ScriptedQuote {
  ScriptedPrice regular;
  std::optional<ScriptedPrice> pre_market;
  std::optional<ScriptedPrice> post_market;
  std::optional<ScriptedPrice> overnight;
};

enum class QuoteFault {
  close_under_request,  // read the quote request, close the connection without a word
  never_answer,         // read the quote request, then hold until the fake stops
  error_status,         // status 7 with an error text holding the access token, the one-time
                        // password, line breaks and runs of spaces
  gzip_body,            // the answer gzip-compressed, with the gzip flag set
};

// What one connection showed the fake.
struct QuoteConnection {
  std::string target;  // the upgrade request's target
  std::optional<std::string> region;  // its x-dc-region header, none when it had none
  bool upgraded = false;
  bool authenticated = false;
  std::map<std::string, std::string> metadata;  // of the authentication
  std::vector<std::string> requested;           // the quote request's symbols, in order
  bool heartbeat_answered = false;
  bool pong_seen = false;
  std::vector<std::uint8_t> refused_commands;  // requests answered with the protocol's error reply
};

class FakeQuoteGateway {
 public:
  struct Options {
    FakeLongbridge* broker = nullptr;  // issues the one-time passwords
    std::optional<Tls> tls;
    std::string path = "/v2";
    // Before answering the quote request: a heartbeat request and a WebSocket ping, and no
    // answer until the heartbeat's response came back.
    bool heartbeat_first = false;
    std::uint16_t port = 0;  // 0: any free port
    // When set, every price answered is stamped with this time (Unix seconds) instead of its
    // scripted one, so quotes stay fresh on a clock the test moves.
    std::function<std::int64_t()> clock;
  };
  explicit FakeQuoteGateway(Options options);
  ~FakeQuoteGateway();
  FakeQuoteGateway(const FakeQuoteGateway&) = delete;
  FakeQuoteGateway& operator=(const FakeQuoteGateway&) = delete;

  std::string url() const;  // "ws://127.0.0.1:<port>/v2" or wss

  // Answered when the broker symbol ("SPY.US") is asked for.
  void script(std::string broker_symbol, ScriptedQuote quote);
  // Answered with every quote request, asked for or not.
  void extra(std::string broker_symbol, ScriptedQuote quote);
  // The next `times` quote requests meet the fault.
  void fault(QuoteFault fault, int times = 1);

  std::vector<QuoteConnection> connections() const;
  // The error text of error_status before the secrets are put in: {token} and {otp} stand for them.
  static constexpr const char* ERROR_TEMPLATE =
      "quote backend rejected\n  token={token}\r\n\totp={otp}    retry later";

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A reply the way the fake writes it, for tests and the benchmark: a response packet to request
// `request_id` carrying the quotes of `symbols` (each priced from `quote`), gzip-compressed when
// asked.
std::string quote_reply_packet(std::uint32_t request_id, const std::vector<std::string>& symbols,
                               const ScriptedQuote& quote, bool gzip);

}  // namespace fake_longbridge
