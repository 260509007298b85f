// A scriptable IB Gateway on loopback, speaking the TWS API text protocol (server version 176
// by default) from its own reading of the protocol: it shares no code with the client.
//
// Broker state (accounts, values, positions, orders, executions, quotes) lives in the fake, not
// in a connection, so it survives reconnects. Every request it decodes is recorded.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/net.hpp"
#include "support/test_server.hpp"

namespace fake_ib {

using Clock = std::chrono::steady_clock;

struct Contract {
  std::int64_t con_id = 0;
  std::string symbol;
  std::string sec_type = "STK";
  std::string exchange = "SMART";
  std::string primary_exchange = "NASDAQ";
  std::string currency = "USD";
};

struct AccountValue {
  std::string key, value, currency, account;
};

struct PortfolioRow {
  std::string account;
  Contract contract;
  double position = 0, market_price = 0, market_value = 0, average_cost = 0;
};

struct Position {
  std::string account;
  Contract contract;
  double position = 0, average_cost = 0;
};

// Whose order it is and what it trades: what an order row and an execution report both carry.
struct OrderIdentity {
  std::int64_t order_id = 0;
  std::int64_t client_id = 0;
  std::int64_t perm_id = 0;
  std::string account;
  Contract contract;
};

struct OrderRow : OrderIdentity {
  std::string action = "BUY";
  double quantity = 0;
  std::string order_type = "LMT";
  std::optional<double> limit_price;
  std::string status = "Submitted";
  std::string order_ref;
  double filled = 0;
  double average_price = 0;
  bool outside_rth = false;
  std::string completed_time;  // completed orders
};

struct Execution : OrderIdentity {
  std::string exec_id, time = "20240102 15:30:00 US/Eastern", side = "BOT";
  double shares = 0, price = 0, cumulative_quantity = 0, average_price = 0;
  std::string order_ref;
};

struct Tick {
  int tick_type = 0;  // 1 bid, 2 ask, 4 last, 9 close, 66-68/75 delayed
  double price = 0;
};

// What one market data request for a symbol at one market data type gets.
struct MarketDataScript {
  std::chrono::milliseconds delay{0};   // before anything is sent
  std::optional<int> type_message;      // message 58 naming this type, sent first
  bool notice_10167 = false;            // "displaying delayed market data" notice
  std::vector<Tick> ticks;
  std::optional<int> error_code;        // e.g. 354 or 10186, sent after the ticks
  bool snapshot_end = true;
};

enum class HandshakeOrder { accounts_first, next_id_first };
// lost_report_and_drop: the order fills without a report and the connection then closes.
enum class FillMode { immediate, partial, never, lost_report, lost_report_and_drop };
// accept_202: the cancel is answered with error 202 ("Order Canceled") before its Cancelled
// status, as a real gateway does.
enum class CancelMode { accept, ignore, race_filled, accept_202 };

// How the gateway reports an order it fills (FillMode immediate or partial). The default is the
// kind gateway: one Submitted, one execution, one status.
struct OrderReporting {
  bool statuses = true;        // false: only execution reports, as for an order that fills at once
  bool pre_submitted = false;  // PreSubmitted before Submitted
  int repeats = 0;             // every status is sent this many more times
  int fill_slices = 1;         // the fill arrives as this many executions, each with its status
  bool warning_399 = false;    // an order warning with the order's id after it is accepted
  // 1100 (connectivity lost) after the first status, then this code (1101 or 1102) before the fills.
  std::optional<int> connectivity_return;
  bool duplicate_executions = false;  // every execution report is sent twice
  bool corrected_execution = false;   // the first execution is sent again as a correction at another price
  // Before our own reports: another client's Filled status, open order and execution for the same
  // order id (a master client id sees every client's orders).
  bool other_client_events = false;
  std::vector<std::string> unknown_statuses;  // words outside the nine names sent as statuses first
};

// Account values generated in the shape a gateway sends for reqAccountUpdatesMulti: account-level
// rows in the base currency's code (left out when the request asks for ledger and NLV only), and
// ledger rows per currency and for BASE. The cash is held in US dollars; fills move it.
struct AccountBook {
  std::string account;
  std::string base_currency = "USD";
  double usd_per_base = 1.0;  // value of one unit of the base currency in dollars
  double net_liquidation_usd = 0;
  double cash_usd = 0;
  double stock_value_usd = 0;
  std::string cash_text;  // when set, the cash rows carry this text instead of a number
  bool account_level_rows = true;  // false: a gateway that sends the ledger rows alone
};

struct RecordedRequest {
  int connection = 0;
  int message_id = 0;
  std::vector<std::string> fields;  // every field, the message id first
  Clock::time_point at;
};

// Raw bytes a scripted answer sends, after a pause; any bytes at all, so an answer can be a
// frame of any length, a frame cut short or text that is not UTF-8.
struct Chunk {
  std::string bytes;
  std::chrono::milliseconds pause{0};  // before the bytes go out
};

class FakeIbGateway {
 public:
  // One message as the gateway frames it: the fields, each ended by a zero byte, after their
  // 4-byte big-endian length.
  static std::string message(const std::vector<std::string>& fields);
  // A frame with the length given, whatever the body's own length.
  static std::string frame_with_length(std::uint32_t length, const std::string& body);

  explicit FakeIbGateway(std::uint16_t port = 0);
  ~FakeIbGateway();
  FakeIbGateway(const FakeIbGateway&) = delete;
  FakeIbGateway& operator=(const FakeIbGateway&) = delete;

  [[nodiscard]] std::uint16_t port() const { return server_->port(); }
  [[nodiscard]] std::string address() const { return "127.0.0.1:" + std::to_string(port()); }
  void stop();

  // Handshake.
  void set_server_version(int version);
  void set_managed_accounts(std::vector<std::string> accounts);
  void set_next_order_id(std::int64_t id);
  [[nodiscard]] std::int64_t next_order_id() const;
  void set_handshake_order(HandshakeOrder order);
  void refuse_client_id(std::int64_t client_id);  // error 326, then the connection closes
  void refuse_every_client_id(bool refuse);
  void set_silent(bool silent);                   // accepts, reads, never answers
  // Closes the connection when the `occurrence`-th request with this message id arrives
  // (counted over all connections), before answering it.
  void drop_on_request(int message_id, int occurrence = 1);
  void set_server_time(std::int64_t unix_seconds);
  // reqCurrentTime is answered with what this gives at the time of the request (a moving clock).
  void set_server_time_source(std::function<std::int64_t()> unix_seconds);
  // Down: every open connection is closed and every new one is closed as soon as it is accepted,
  // as when the gateway has lost its session; up again: connections are served as before.
  void set_down(bool down);
  // A drop of drop_on_request or lose_order_and_drop also takes the gateway down until
  // set_down(false).
  void set_down_on_drop(bool down_on_drop);
  // The `occurrence`-th order placed (counted over all connections) reaches the broker and stays
  // working there, but none of its reports is sent: the connection closes right after it arrived.
  void lose_order_and_drop(int occurrence);
  // The same for the n-th order placed from now on (1 = the next one).
  void lose_later_order_and_drop(int nth);
  // The n-th order placed from now on (1 = the next one) is accepted and then cancelled by the
  // broker with nothing filled, as an order that found no fill before it ended.
  void cancel_later_order_unfilled(int nth);
  // The broker's day rolls over: its execution and completed-order lists hold one day only, so
  // yesterday's are gone, and day orders still working at the close ended with it.
  void start_new_day();
  // Every working order fills now, with nobody told (its executions and completed order remain).
  void fill_open_orders();
  [[nodiscard]] bool down() const;
  void set_server_time_unavailable(bool unavailable);  // reqCurrentTime gets no answer
  // Requests with this message id are recorded and never answered.
  void ignore_request(int message_id);
  // The greeting is answered with these chunks instead of the server version and time.
  void script_greeting_answer(std::vector<Chunk> chunks);
  // startApi is answered with these chunks instead of the managed accounts, the next valid id
  // and the farm notices.
  void script_start_answer(std::vector<Chunk> chunks);
  // Requests with this message id are answered with these chunks instead of their usual answer.
  void script_answer(int message_id, std::vector<Chunk> chunks);
  // reqAllOpenOrders gets every open order, then the connection closes without the end marker.
  void set_open_orders_cut_short(bool cut_short);
  // reqAccountUpdates gets an error without a request id instead of the account's stream.
  void set_refuse_account_updates(bool refuse);
  // Open orders of the connecting client (every client's for client id 0) are sent with their
  // statuses right after the API session starts, as a gateway replays them.
  void set_replay_open_orders_at_connect(bool replay);

  // Broker state.
  void add_account_value(AccountValue value);
  void add_portfolio_row(PortfolioRow row);
  void add_position(Position position);
  void add_open_order(OrderRow order);
  void add_completed_order(OrderRow order);
  void add_execution(Execution execution);
  // Contracts that contract details list for the symbol; a symbol never set gets error 200.
  void set_contract_details(const std::string& symbol, std::vector<Contract> contracts);
  void set_market_data(const std::string& symbol, int market_data_type, MarketDataScript script);
  void set_account_book(AccountBook book);
  // A fill shows in the positions (account values) only after this many more reads of them.
  void set_position_lag(int reads);
  void set_account_value_lag(int reads);
  [[nodiscard]] std::vector<Position> positions() const;
  [[nodiscard]] AccountBook account_book() const;

  // Orders.
  void set_fill_mode(FillMode mode, double partial_fraction = 0.5);
  void set_reject_orders(bool reject);  // error 201
  void set_read_only(bool read_only);   // error 321 on placeOrder
  void set_cancel_mode(CancelMode mode);
  void set_order_reporting(OrderReporting reporting);
  // placeOrder with an order id this client already used is refused with error 103.
  void set_refuse_duplicate_order_ids(bool refuse);
  // Lists (reqExecutions 7, reqCompletedOrders 99, reqAllOpenOrders 16) answered without their
  // end marker: the stream stays open and silent after its last item.
  void withhold_list_end(int message_id);

  // What happened.
  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  [[nodiscard]] std::vector<RecordedRequest> requests(int message_id) const;
  [[nodiscard]] std::vector<std::string> greetings() const;
  // Every byte the client sent on the connection (counted from 1), the greeting first.
  [[nodiscard]] std::string received(int connection) const;
  [[nodiscard]] std::vector<std::string> protocol_errors() const;
  [[nodiscard]] int connections() const;
  [[nodiscard]] std::vector<OrderRow> open_orders() const;
  [[nodiscard]] std::vector<OrderRow> completed_orders() const;
  // Waits until at least `count` requests with the id were recorded.
  bool wait_for_requests(int message_id, std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  void serve(const net::Stream& stream, int connection);
  // False when the connection is to close after the answer.
  bool answer(const net::Stream& stream, int connection, const std::vector<std::string>& f);
  bool send_message(const net::Stream& stream, const std::vector<std::string>& fields);
  bool send_chunks(const net::Stream& stream, const std::vector<Chunk>& chunks);
  void send_open_order(const net::Stream& stream, const OrderRow& o);
  void send_order_status(const net::Stream& stream, const OrderRow& o);
  void send_execution(const net::Stream& stream, std::int64_t request_id, const Execution& e);
  void fill(const net::Stream& stream, OrderRow& o, double quantity, bool report);
  Execution execution_of(const OrderRow& o, double shares, double price);
  void send_status_repeated(const net::Stream& stream, const OrderRow& o);
  void move_account(const OrderRow& o, const Execution& e, double quantity);
  void apply_due(std::vector<std::pair<int, std::function<void()>>>& pending);
  void send_account_book(const net::Stream& stream, const std::string& request, bool ledger_only);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::atomic<bool> stopping_{false};

  int server_version_ = 176;
  std::vector<std::string> accounts_{"DU1234567"};
  std::int64_t next_order_id_ = 1;
  HandshakeOrder handshake_order_ = HandshakeOrder::accounts_first;
  std::set<std::int64_t> refused_ids_;
  bool refuse_all_ = false;
  bool silent_ = false;
  std::map<int, int> drop_rules_;  // message id -> occurrence
  std::map<int, int> seen_counts_;
  std::int64_t server_time_ = 1704205800;  // 2024-01-02 14:30:00 UTC
  bool server_time_unavailable_ = false;
  std::function<std::int64_t()> server_time_source_;
  bool down_ = false;
  bool down_on_drop_ = false;
  int lost_order_ = 0;
  int unfilled_order_ = 0;
  int placed_orders_ = 0;
  std::set<int> ignored_requests_;
  bool open_orders_cut_short_ = false;
  bool refuse_account_updates_ = false;

  std::vector<AccountValue> account_values_;
  std::vector<PortfolioRow> portfolio_;
  std::vector<Position> positions_;
  std::vector<OrderRow> open_orders_;
  std::vector<OrderRow> completed_orders_;
  std::vector<Execution> executions_;
  std::map<std::string, std::vector<Contract>> contract_details_;
  std::map<std::pair<std::string, int>, MarketDataScript> market_data_;
  std::map<int, int> market_data_type_;  // per connection

  FillMode fill_mode_ = FillMode::immediate;
  double partial_fraction_ = 0.5;
  bool reject_orders_ = false;
  bool read_only_ = false;
  CancelMode cancel_mode_ = CancelMode::accept;
  std::set<int> withheld_ends_;
  bool replay_open_orders_ = false;
  bool refuse_duplicates_ = false;
  OrderReporting reporting_;
  std::optional<AccountBook> book_;
  int position_lag_ = 0;
  int account_value_lag_ = 0;
  // Changes a fill made that the next reads do not show yet: reads left, and the change.
  std::vector<std::pair<int, std::function<void()>>> pending_positions_;
  std::vector<std::pair<int, std::function<void()>>> pending_account_values_;
  std::set<std::pair<std::int64_t, std::int64_t>> used_order_ids_;  // client id, order id
  std::int64_t next_perm_id_ = 900000;
  int next_exec_ = 1;

  std::vector<RecordedRequest> recorded_;
  std::vector<std::string> greetings_;
  std::map<int, std::string> received_;
  std::optional<std::vector<Chunk>> greeting_script_;
  std::optional<std::vector<Chunk>> start_script_;
  std::map<int, std::vector<Chunk>> answer_scripts_;
  std::vector<std::string> protocol_errors_;
  int connections_ = 0;
  // Last: it stops, and its connections end, before the state they read goes.
  std::unique_ptr<test_support::TestServer> server_;
};

}  // namespace fake_ib
