// The TWS API session: one connection, used synchronously by one thread. Every request opens a
// stream in one registry of pending requests (keyed by request id, order id, or the kind of a
// request that carries no id); reading a stream pumps the socket until that stream has an
// event or its deadline passes, routing every other message to the stream it belongs to.
//
// A stream ends at its end marker or fails on an error carrying its id; settling a stream
// twice does nothing. Notices are never failures. Connection-level errors, a closed socket, a
// broken frame and disconnect() fail every pending stream at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tws/decode.hpp"
#include "tws/messages.hpp"
#include "tws/wire.hpp"

namespace tws {

// The text of every wait of the client that ran out of time.
inline constexpr std::string_view TIMEOUT_TEXT = "Timed out waiting for IBKR Gateway response";

// A request that could not be sent. `nothing_written` tells a refusal before the first byte
// (the gateway never saw the request) from a write that broke part-way.
struct RequestError {
  std::string text;
  bool nothing_written = true;
};

struct ConnectOptions {
  std::chrono::milliseconds connect_timeout{10000};  // TCP connect and the whole API handshake
  std::chrono::milliseconds write_timeout{10000};    // each later request write
};

enum class Route : std::uint8_t {
  request,  // keyed by the client's request id
  order,    // keyed by order id
  account_updates,
  open_orders,
  completed_orders,
  managed_accounts,
  next_valid_id,
  current_time,
};

struct StreamKey {
  Route route = Route::request;
  std::int64_t id = 0;
  auto operator<=>(const StreamKey&) const = default;
};

// A handle to one pending request.
struct Stream {
  StreamKey key;
  std::uint64_t token = 0;
  [[nodiscard]] std::int64_t id() const { return key.id; }
};

struct Event {
  enum class Kind { message, end, timeout, failed };
  Kind kind = Kind::timeout;
  Message message{Unsolicited{}};
  std::string error;  // for failed
  std::int64_t error_code = 0;  // for a failure an error message caused: its code
};

class Client {
 public:
  // Connects, sends the greeting and startApi, and waits for both the managed accounts and the
  // next valid order id (in either order). Error 326 (client id in use) fails at once.
  [[nodiscard]] static std::expected<Client, std::string> connect(std::string_view address,
                                                                  std::int64_t client_id,
                                                                  const ConnectOptions& options);

  Client(Client&&) noexcept = default;
  Client& operator=(Client&&) noexcept = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() = default;

  void disconnect();
  [[nodiscard]] bool is_connected() const { return socket_.is_open(); }
  [[nodiscard]] std::int64_t client_id() const { return client_id_; }
  [[nodiscard]] int server_version() const { return server_version_; }
  // What the handshake delivered.
  [[nodiscard]] const std::vector<std::string>& handshake_accounts() const { return handshake_accounts_; }
  [[nodiscard]] std::int64_t handshake_next_order_id() const { return handshake_next_order_id_; }

  // Requests with one answer, waited for until the deadline.
  [[nodiscard]] std::expected<std::vector<std::string>, std::string> managed_accounts(Clock::time_point deadline);
  [[nodiscard]] std::expected<std::int64_t, std::string> server_time(Clock::time_point deadline);
  [[nodiscard]] std::expected<std::int64_t, std::string> next_valid_order_id(Clock::time_point deadline);
  // 1 realtime, 2 frozen, 3 delayed, 4 delayed frozen; no answer is sent.
  [[nodiscard]] std::expected<void, RequestError> set_market_data_type(int market_data_type);

  // Streaming requests.
  [[nodiscard]] std::expected<Stream, RequestError> request_account_updates(const std::string& account);
  [[nodiscard]] std::expected<void, RequestError> cancel_account_updates(const std::string& account);
  [[nodiscard]] std::expected<Stream, RequestError> request_account_updates_multi(const std::string& account,
                                                                                  const std::string& model_code);
  [[nodiscard]] std::expected<void, RequestError> cancel_account_updates_multi(Stream& stream);
  [[nodiscard]] std::expected<Stream, RequestError> request_positions_multi(const std::string& account,
                                                                            const std::string& model_code);
  [[nodiscard]] std::expected<void, RequestError> cancel_positions_multi(Stream& stream);
  [[nodiscard]] std::expected<Stream, RequestError> request_all_open_orders();
  [[nodiscard]] std::expected<Stream, RequestError> request_completed_orders(bool api_only);
  [[nodiscard]] std::expected<Stream, RequestError> request_executions(const ExecutionFilter& filter);
  [[nodiscard]] std::expected<Stream, RequestError> request_contract_details(const Contract& contract);
  [[nodiscard]] std::expected<Stream, RequestError> request_market_data_snapshot(const Contract& contract);
  [[nodiscard]] std::expected<void, RequestError> cancel_market_data(Stream& stream);
  // The order's update stream: order status, open order and execution reports of that order id.
  [[nodiscard]] std::expected<Stream, RequestError> place_order(std::int64_t order_id, const Contract& contract,
                                                                const Order& order);
  // The cancel stream of the order id; it takes the order's reports over from its update stream.
  [[nodiscard]] std::expected<Stream, RequestError> cancel_order(std::int64_t order_id,
                                                                 const std::string& manual_order_cancel_time = {});

  // The stream's next event: a message, its end, its failure, or a timeout at the deadline.
  // Messages queued before an end or failure are delivered first.
  Event next(Stream& stream, Clock::time_point deadline);
  // Forgets a stream; later messages for it are dropped.
  void release(Stream& stream);

 private:
  struct Pending {
    std::uint64_t token = 0;
    std::deque<Message> queue;
    enum class State { open, ended, failed } state = State::open;
    std::string error;
    std::int64_t error_code = 0;
  };

  Client() = default;

  std::expected<Stream, RequestError> send_and_open(StreamKey key, std::expected<std::string, std::string> body);
  std::expected<void, RequestError> send(std::expected<std::string, std::string> body);
  template <class T>
  std::expected<T, std::string> await_single(Route route, std::expected<std::string, std::string> body,
                                             Clock::time_point deadline);

  enum class Pump { routed, timeout, broken };
  Pump pump(Clock::time_point deadline, const StreamKey* reader);
  void route(Message&& message, const StreamKey* reader);
  void route_error(const ErrorMessage& error);
  void route_failure(const DecodeFailure& failure, const StreamKey* reader);
  void deliver(StreamKey key, const Message& message);
  void settle(StreamKey key, Pending::State state, const std::string& error = {}, std::int64_t code = 0);
  void fail_all(const std::string& text, bool keep_orders = false);
  // An order's reports carry the client id that placed it; a master client id also sees other
  // clients' orders under the same order ids, which must never reach this client's order streams.
  bool ours(const std::optional<std::int64_t>& client_id) const { return !client_id || *client_id == client_id_; }
  std::int64_t next_request_id() { return next_request_id_++; }

  Socket socket_;
  std::int64_t client_id_ = 0;
  int server_version_ = 0;
  std::vector<std::string> handshake_accounts_;
  std::int64_t handshake_next_order_id_ = 0;
  std::chrono::milliseconds write_timeout_{10000};
  std::map<StreamKey, Pending> pending_;
  std::uint64_t next_token_ = 1;
  // Request ids start far above any order id the gateway hands out, so an error's id names one
  // request or one order, never both.
  std::int64_t next_request_id_ = 1'000'000'000;
  std::string broken_;  // why the connection is unusable, once it is
};

// "IBKR Gateway error {code}: {message}", the text of every failure an error message causes.
std::string error_text(const ErrorMessage& error);

}  // namespace tws
