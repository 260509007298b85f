/*
 * Plays the server side of the IB API over loopback for tests: it answers a client's greeting,
 * waits for startApi, then answers length-prefixed requests from lists and switches the test has
 * set. A connection runs through serve(), which records a well-formed request and then drops it,
 * ignores it, sends a scripted reply or hands it to answer(). An accepted order changes the same
 * lists that later reads report, so a client that reconnects can find what became of it.
 * Connections and setters share this state under one lock, and waiting tests are woken through one
 * condition variable.
 */
#include "fake_ib_gateway/fake_ib_gateway.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace fake_ib {

namespace {

std::string num(double v) {
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) {
    char b[32];
    std::snprintf(b, sizeof b, "%.0f", v);
    return b;
  }
  char b[64];
  std::snprintf(b, sizeof b, "%.10g", v);
  return b;
}
std::string num(std::int64_t v) { return std::to_string(v); }
std::string num(int v) { return std::to_string(v); }

// Decides whether a newly placed order ends up among the completed orders or stays among the open
// ones.
bool is_terminal(const std::string& status) {
  return status == "Filled" || status == "Cancelled" || status == "ApiCancelled" || status == "Inactive";
}

// How long one write may wait for the client to read.
constexpr auto WRITE_LIMIT = std::chrono::seconds(10);

// Reads exactly n bytes, waking every tenth of a second so that stop() can end the wait.
bool read_exact(const net::Stream& stream, char* out, std::size_t n, const std::atomic<bool>& stopping) {
  std::size_t got = 0;
  while (got < n) {
    if (stopping.load()) return false;
    const auto read = net::read_some(stream, {out + got, n - got}, net::Clock::now() + std::chrono::milliseconds(100));
    // Running out of time is not a failure here: the bytes already read stay in place and the next
    // read continues at out + got.
    if (read.status == net::ReadResult::Status::timeout) continue;
    if (read.status != net::ReadResult::Status::data) return false;
    got += read.size;
  }
  return true;
}

bool write_all(const net::Stream& stream, std::string_view bytes) {
  return net::write_all(stream, bytes, net::Clock::now() + WRITE_LIMIT).has_value();
}

std::uint32_t be32(const char* p) {
  // Unsigned bytes matter: a plain char of 0x80 or more could be negative and would spread its
  // sign over the higher bytes. The bytes 0, 0, 1, 2 give 258.
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t(u[0]) << 24) | (std::uint32_t(u[1]) << 16) | (std::uint32_t(u[2]) << 8) | u[3];
}

// Treats the zero byte as a terminator, not a separator, so "9\0" followed by "1\0" is two fields
// with no empty third, while two zero bytes in a row do give an empty field. The field count check
// relies on this.
std::vector<std::string> split_fields(const std::string& body) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (start < body.size()) {
    const auto nul = body.find('\0', start);
    if (nul == std::string::npos) {
      fields.push_back(body.substr(start));
      break;
    }
    fields.push_back(body.substr(start, nul - start));
    start = nul + 1;
  }
  return fields;
}

// A field beyond the end reads as empty text, so a request that is too short is still handled
// instead of indexing out of range. The result refers into the vector and lives no longer than it
// does.
const std::string& at(const std::vector<std::string>& f, std::size_t i) {
  static const std::string none;
  return i < f.size() ? f[i] : none;
}

// Empty, non-numeric or overflowing text counts as 0, since stoll reports these by throwing. An
// unset id therefore looks like 0.
std::int64_t to_int(const std::string& s) {
  try {
    return std::stoll(s);
  } catch (...) {
    return 0;
  }
}

double to_double(const std::string& s) {
  try {
    return std::stod(s);
  } catch (...) {
    return 0;
  }
}

// Request field counts at server version 176, with the message id counted.
std::optional<std::size_t> expected_field_count(int id) {
  // An id without an entry, such as startApi (71), gives no value and its field count goes
  // unchecked. A mismatch is only noted for the test; the request is still processed.
  switch (id) {
    case 1: return 20;    // reqMktData
    case 2: return 3;     // cancelMktData
    case 3: return 115;   // placeOrder (not routed to IBKRATS)
    case 4: return 4;     // cancelOrder
    case 6: return 4;     // reqAccountUpdates
    case 7: return 10;    // reqExecutions
    case 8: return 3;     // reqIds
    case 9: return 19;    // reqContractDetails
    case 16: return 2;    // reqAllOpenOrders
    case 17: return 2;    // reqManagedAccts
    case 49: return 2;    // reqCurrentTime
    case 59: return 3;    // reqMarketDataType
    case 74: return 5;    // reqPositionsMulti
    case 75: return 3;    // cancelPositionsMulti
    case 76: return 6;    // reqAccountUpdatesMulti
    case 77: return 3;    // cancelAccountUpdatesMulti
    case 99: return 2;    // reqCompletedOrders
    default: return std::nullopt;
  }
}

}  // namespace

FakeIbGateway::FakeIbGateway(std::uint16_t port) {
  server_ = test_support::TestServer::on_loopback(port, 16, [this](const net::Stream& stream, int) {
    int connection = 0;
    {
      std::lock_guard lock(mutex_);
      if (down_) return;  // closed as soon as it is accepted
      // Connections are numbered from 1, and one turned away while the gateway is down gets no
      // number. The lock ends with this block because serve() takes it again itself.
      connection = ++connections_;
    }
    serve(stream, connection);
  });
}

FakeIbGateway::~FakeIbGateway() { stop(); }

void FakeIbGateway::stop() {
  // The exchange lets the first caller through and turns the rest away, so the destructor may
  // follow an explicit stop(). Setting the flag before stopping the server lets the reading and
  // pausing loops see it and end.
  if (stopping_.exchange(true)) return;
  server_->stop();
}

// The length is written as given and not compared with the body, so a caller can announce a frame
// longer or shorter than what follows. A value of 258 is sent as the bytes 0, 0, 1, 2.
std::string FakeIbGateway::frame_with_length(std::uint32_t n, const std::string& body) {
  std::string out(4, '\0');
  out[0] = char(n >> 24), out[1] = char(n >> 16), out[2] = char(n >> 8), out[3] = char(n);
  return out + body;
}

// Every field gets a terminator, the last one too, and the length counts the terminators but not
// its own four bytes: {"9", "1", "5"} makes a body of 6 bytes and a frame of 10.
std::string FakeIbGateway::message(const std::vector<std::string>& fields) {
  std::string body;
  for (const auto& f : fields) {
    body += f;
    body.push_back('\0');
  }
  return frame_with_length(static_cast<std::uint32_t>(body.size()), body);
}

bool FakeIbGateway::send_chunks(const net::Stream& stream, const std::vector<Chunk>& chunks) {
  for (const auto& chunk : chunks) {
    // Sleeps in steps of at most 10 ms so that stop() can cut a long pause short; 25 ms is slept
    // as 10, 10 and 5.
    for (auto left = chunk.pause; left.count() > 0 && !stopping_.load(); left -= std::chrono::milliseconds(10))
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    if (stopping_.load()) return false;
    if (!write_all(stream, chunk.bytes)) return false;
  }
  return true;
}

bool FakeIbGateway::send_message(const net::Stream& stream, const std::vector<std::string>& fields) {
  return write_all(stream, message(fields));
}

// Carries one connection from greeting to end. Until startApi has been answered, other requests
// are recorded but get no reply; after that each one goes through the same order of checks: drop,
// silence, script, then the regular answer.
void FakeIbGateway::serve(const net::Stream& stream, int connection) {
  auto finish = [&] {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  };
  // Greeting: "API\0", then one length-prefixed version range.
  char head[8];
  // The fixed part is the four bytes "API\0" and the four-byte length of the range. memcmp is
  // needed since a string comparison would stop at the zero byte.
  if (!read_exact(stream, head, 8, stopping_) || std::memcmp(head, "API\0", 4) != 0) return finish();
  const auto range_length = be32(head + 4);
  // Bounds the allocation below, and an empty range is turned away as well.
  if (range_length == 0 || range_length > 1024) return finish();
  std::string range(range_length, '\0');
  if (!read_exact(stream, range.data(), range_length, stopping_)) return finish();
  int version = 0;
  bool silent = false;
  std::optional<std::vector<Chunk>> greeting_answer;
  {
    std::lock_guard lock(mutex_);
    greetings_.push_back(range);
    // Starts the connection's raw transcript with the whole greeting; each request frame is
    // appended to it later, length bytes included.
    received_[connection] = std::string(head, sizeof head) + range;
    version = server_version_;
    silent = silent_;
    // Settings are copied out under the lock so that the sending below, which may pause or block,
    // does not hold up other connections or the test.
    greeting_answer = greeting_script_;
  }
  // A scripted greeting goes out even when the gateway is set silent. A silent one without a
  // script sends nothing but keeps reading, so requests are still recorded.
  if (greeting_answer) {
    if (!send_chunks(stream, *greeting_answer)) return finish();
  } else if (!silent && !send_message(stream, {num(version), "20240102 09:30:00 US/Eastern"})) {
    return finish();
  }

  bool started = false;
  for (;;) {
    char length_bytes[4];
    if (!read_exact(stream, length_bytes, 4, stopping_)) break;
    const auto length = be32(length_bytes);
    // The upper limit is 16 MiB, checked before the body is allocated. After a bad length the
    // start of the next frame is unknown, so the connection ends.
    if (length == 0 || length > (16u << 20)) {
      std::lock_guard lock(mutex_);
      protocol_errors_.push_back("frame length " + std::to_string(length));
      break;
    }
    std::string body(length, '\0');
    if (!read_exact(stream, body.data(), length, stopping_)) break;
    if (body.empty() || body.back() != '\0') {
      std::lock_guard lock(mutex_);
      protocol_errors_.push_back("request body does not end with a field terminator");
      break;
    }
    auto fields = split_fields(body);
    const int id = static_cast<int>(to_int(at(fields, 0)));
    bool drop = false;
    std::optional<std::vector<Chunk>> scripted;
    {
      std::lock_guard lock(mutex_);
      received_[connection] += std::string(length_bytes, sizeof length_bytes) + body;
      // A script for an ordinary request applies only once the start has been answered; before
      // that only the start script is looked up, and only for startApi.
      if (started) {
        if (auto it = answer_scripts_.find(id); it != answer_scripts_.end()) scripted = it->second;
      } else if (id == 71) {
        scripted = start_script_;
      }
      // Recorded before any decision to drop or ignore, so a test can wait for a request that gets
      // no answer. placeOrder also reads the client id back from these records.
      recorded_.push_back({connection, id, fields, Clock::now()});
      // Occurrences are counted over all connections together. A rule of 2 for an id fires on its
      // second request even if that arrives on a new connection, and not again on the third.
      const int seen = ++seen_counts_[id];
      if (auto rule = drop_rules_.find(id); rule != drop_rules_.end() && rule->second == seen) drop = true;
      // Going down and cutting the connections under one lock leaves no gap in which a client
      // could reconnect and be served.
      if (drop && down_on_drop_) {
        down_ = true;
        server_->cut_all();
      }
      if (auto expected = expected_field_count(id); expected && *expected != fields.size())
        protocol_errors_.push_back("request " + std::to_string(id) + " has " + std::to_string(fields.size()) +
                                   " fields, expected " + std::to_string(*expected));
      // Read afresh for each request, so silence can be switched on or off in the middle of a
      // connection.
      silent = silent_ || ignored_requests_.contains(id);
      changed_.notify_all();
    }
    // The order of these tests is the precedence: a dropped request gets no script, and silence
    // wins over a script.
    if (drop) break;
    if (silent) continue;
    // A scripted start takes the place of the whole handshake, including the refusal check and the
    // replay of open orders.
    if (scripted) {
      started = true;
      if (!send_chunks(stream, *scripted)) break;
      continue;
    }
    if (!started) {
      if (id != 71) continue;  // nothing is answered before startApi
      started = true;
      const auto client_id = to_int(at(fields, 2));
      std::vector<std::string> accounts_message, next_id_message;
      HandshakeOrder order;
      bool refused = false;
      {
        std::lock_guard lock(mutex_);
        refused = refuse_all_ || refused_ids_.count(client_id) > 0;
        std::string joined;
        // Puts a comma before each account but the first, so two accounts A and B give "A,B" and
        // an empty list gives empty text.
        for (const auto& a : accounts_) joined += (joined.empty() ? "" : ",") + a;
        accounts_message = {"15", "1", joined};
        next_id_message = {"9", "1", num(next_order_id_)};
        order = handshake_order_;
      }
      // The refusal ends the connection after the error, before accounts or an order id are sent.
      if (refused) {
        send_message(stream, {"4", "2", "-1", "326",
                          "Unable to connect as the client id is already in use. Retry with a unique client id.", ""});
        break;
      }
      // Accounts and the next order id can come in either order with a status notice between them,
      // so a client that relies on one order shows up in a test.
      if (order == HandshakeOrder::accounts_first) {
        send_message(stream, accounts_message);
        send_message(stream, {"4", "2", "-1", "2104", "Market data farm connection is OK:usfarm", ""});
        send_message(stream, next_id_message);
      } else {
        send_message(stream, next_id_message);
        send_message(stream, {"4", "2", "-1", "2106", "HMDS data farm connection is OK:ushmds", ""});
        send_message(stream, accounts_message);
      }
      send_message(stream, {"4", "2", "-1", "2106", "HMDS data farm connection is OK:ushmds", ""});
      send_message(stream, {"4", "2", "-1", "2158", "Sec-def data farm connection is OK:secdefnj", ""});
      {
        std::lock_guard lock(mutex_);
        // Client 0 is shown the open orders of all clients, the others just their own. The lock
        // stays held while the rows are written, so the list cannot change under the loop.
        if (replay_open_orders_)
          for (const auto& o : open_orders_)
            if (client_id == 0 || o.client_id == client_id) {
              send_open_order(stream, o);
              send_order_status(stream, o);
            }
      }
      continue;
    }
    if (!answer(stream, connection, fields)) break;
  }
  finish();
}

// ---- the fake's own encoders of gateway messages (server version 176 layouts) ----

void FakeIbGateway::send_open_order(const net::Stream& stream, const OrderRow& o) {
  // Clients read this message by position, so each empty text stands for a field and must stay. An
  // order without a limit price carries the largest double, the API's mark for an unset number,
  // because 0 would read as a price.
  std::vector<std::string> f = {"5", num(o.order_id), num(o.contract.con_id), o.contract.symbol, o.contract.sec_type,
                                "", "0", "", "", o.contract.exchange, o.contract.currency, o.contract.symbol,
                                o.contract.symbol,
                                o.action, num(o.quantity), o.order_type,
                                o.limit_price ? num(*o.limit_price) : "1.7976931348623157E308", "0", "DAY", "",
                                o.account, "", "0", o.order_ref, num(o.client_id), num(o.perm_id),
                                o.outside_rth ? "1" : "0", "0", "0", "", "",
                                "", "", "", "",  // FA group, method, percentage, profile
                                "", "", "", "", "",  // model code, good till, rule 80A, percent offset, settling firm
                                "0", "", "-1",    // short sale slot, designated location, exempt code
                                "0",              // auction strategy
                                "", "", "", "", "",  // box and peg-to-stock prices
                                "", "0", "0", "0", "", "3", "0", "0", "", "0", "0",
                                "", "0", "", "", "0", "0",  // volatility block
                                "", "",                    // trail stop, trailing percent
                                "", "",                    // basis points
                                "", "0", "0", "0",         // combo legs, order combo legs, smart combo params
                                "", "", "",                // scale
                                "", "0", "", "IB", "0", "0", "", "0",
                                "0", o.status, "", "", "", "", "", "", "", "", "", "", "", "", "", "",
                                "0", "0", "0",  // randomize size, price; conditions count
                                "", "", "", "", "", "", "", "0",  // adjusted order fields
                                "", "", "",     // soft dollar tier
                                "", "0", "0", "0", "0", "", "", "0",
                                "", "", "", "", ""};
  send_message(stream, f);
}

// The remaining quantity is worked out here: 10 ordered with 4 filled sends 4 and 6. The average
// price goes out twice, the second time in the place of the last fill price.
void FakeIbGateway::send_order_status(const net::Stream& stream, const OrderRow& o) {
  send_message(stream, {"3", num(o.order_id), o.status, num(o.filled), num(o.quantity - o.filled), num(o.average_price),
                    num(o.perm_id), "0", num(o.average_price), num(o.client_id), "", "0"});
}

// Serves both uses of the message: fills reported as they happen pass -1 as the request id, while
// the answer to reqExecutions passes the client's own.
void FakeIbGateway::send_execution(const net::Stream& stream, std::int64_t request_id, const Execution& e) {
  send_message(stream, {"11", num(request_id), num(e.order_id), num(e.contract.con_id), e.contract.symbol,
                    e.contract.sec_type, "", "0", "", "", e.contract.exchange, e.contract.currency,
                    e.contract.symbol, e.contract.symbol, e.exec_id, e.time, e.account, "ISLAND", e.side,
                    num(e.shares), num(e.price), num(e.perm_id), num(e.client_id), "0", num(e.cumulative_quantity),
                    num(e.average_price), e.order_ref, "", "", "", "1"});
}

// The cast copies just the identity that orders and executions share. Cumulative quantity and
// average price are left for the caller to set, as they depend on the fills before this one. The
// last two digits of the execution id are its revision, which fill() changes to 02 for a
// correction.
Execution FakeIbGateway::execution_of(const OrderRow& o, double shares, double price) {
  Execution e{static_cast<const OrderIdentity&>(o)};
  e.exec_id = "0000e0d5." + std::to_string(next_exec_++) + ".01.01";
  e.side = o.action == "BUY" ? "BOT" : "SLD";
  e.shares = shares;
  e.price = price;
  e.order_ref = o.order_ref;
  return e;
}

void FakeIbGateway::send_status_repeated(const net::Stream& stream, const OrderRow& o) {
  if (!reporting_.statuses) return;
  // The bound is inclusive, so repeats counts the extra copies: 0 sends the status once and 2
  // sends it three times.
  for (int i = 0; i <= reporting_.repeats; ++i) send_order_status(stream, o);
}

// Runs and removes the changes whose count of reads has come down to 0. The callers lower the
// counts, after this call, so a change entered with a lag of 1 is missed by the first read and
// seen by the second.
void FakeIbGateway::apply_due(std::vector<std::pair<int, std::function<void()>>>& pending) {
  for (auto it = pending.begin(); it != pending.end();) {
    if (it->first <= 0) {
      it->second();
      it = pending.erase(it);
    } else {
      ++it;
    }
  }
}

void FakeIbGateway::move_account(const OrderRow& o, const Execution& e, double quantity) {
  // A fill moves the account's position and cash, so a later read sees the trade (after the lag).
  const double moved = o.action == "BUY" ? quantity : -quantity;
  // Everything is captured by value because a delayed change runs when the order it came from may
  // have been moved or erased.
  auto position_change = [this, account = o.account, contract = o.contract, moved, price = e.price] {
    // A holding is matched by account, symbol and security type, not by contract id. One that
    // exists keeps its average cost; a new one takes the price of this fill.
    auto held = std::find_if(positions_.begin(), positions_.end(), [&](const Position& p) {
      return p.account == account && p.contract.symbol == contract.symbol && p.contract.sec_type == contract.sec_type;
    });
    if (held != positions_.end()) held->position += moved;
    else positions_.push_back({account, contract, moved, price});
  };
  if (position_lag_ > 0) pending_positions_.emplace_back(position_lag_, position_change);
  else position_change();
  if (!book_ || book_->account != o.account) return;
  // Buying 10 at 100 takes 1000 from cash and adds it to the stock value; a sale has a negative
  // notional and does the reverse. Net liquidation stays as the test set it.
  auto cash_change = [this, notional = moved * e.price] {
    book_->cash_usd -= notional;
    book_->stock_value_usd += notional;
  };
  if (account_value_lag_ > 0) pending_account_values_.emplace_back(account_value_lag_, cash_change);
  else cash_change();
}

// Fills an order in one or more slices and updates the order, the executions and the account. With
// report false all of that still happens but nothing is written to the client, which is how a lost
// report is staged.
void FakeIbGateway::fill(const net::Stream& stream, OrderRow& o, double quantity, bool report) {
  // Caller holds the lock.
  if (quantity <= 0) return;
  const int slices = std::max(1, reporting_.fill_slices);
  const double base_price = o.limit_price.value_or(100.0);
  std::optional<Execution> first;
  double left = quantity;
  for (int i = 0; i < slices && left > 0; ++i) {
    // The last slice takes whatever is left, so rounding loses nothing: 10 in three slices is 3, 3
    // and 4. The minimum of 1 makes small orders end early, so 2 in three slices is 1 and 1.
    const double part = i + 1 == slices ? left : std::max(1.0, std::floor(quantity / slices));
    left -= part;
    // Each slice a cent apart, so an average that goes backwards shows.
    Execution e = execution_of(o, part, base_price + 0.01 * i);
    const double before = o.filled;
    o.filled += part;
    // Weighted by quantity: 3 at 100 and then 3 at 100.01 average 100.005. The division needs
    // filled to be raised first, while the old quantity is kept in before.
    o.average_price = (o.average_price * before + e.price * part) / o.filled;
    e.cumulative_quantity = o.filled;
    e.average_price = o.average_price;
    executions_.push_back(e);
    move_account(o, e, part);
    // The small margin keeps a sum of fractional slices that falls just short of the quantity from
    // leaving the order open.
    o.status = o.filled + 1e-9 >= o.quantity ? "Filled" : "Submitted";
    if (!report) continue;
    send_execution(stream, -1, e);
    // From the second slice on, the first execution is sent again with its old id, out of order. A
    // client that does not recognise ids would count it twice.
    if (reporting_.duplicate_executions && first) send_execution(stream, -1, *first);
    // Only the first slice is corrected, and first must still be unset here, which is why it is
    // assigned after this block.
    if (reporting_.corrected_execution && !first) {
      // The same execution again under its next revision, at another price.
      Execution c = e;
      c.exec_id = e.exec_id.substr(0, e.exec_id.size() - 2) + "02";
      c.price = e.price + 0.25;
      // Just this slice's share of the average moves: when 10 shares are all that is filled, a
      // correction from 100 to 100.25 raises the average by the full 0.25.
      o.average_price = (o.average_price * o.filled + 0.25 * part) / o.filled;
      c.average_price = o.average_price;
      executions_.push_back(c);
      send_execution(stream, -1, c);
    }
    if (!first) first = e;
    send_status_repeated(stream, o);
    // The commission report follows the status and names the original execution id, also when a
    // correction was sent. Here too the largest double stands for an unset amount.
    send_message(stream, {"59", "1", e.exec_id, "1", "USD", "1.7976931348623157E308", "1.7976931348623157E308", ""});
  }
}

// Answers one request from the shared state and returns false when the connection must end. The
// lock is held during the writes, which keeps a list and its end marker consistent, so the sending
// helpers called here must not take it themselves. Market data is the exception and releases it
// early.
bool FakeIbGateway::answer(const net::Stream& stream, int connection, const std::vector<std::string>& f) {
  std::unique_lock lock(mutex_);
  const int id = static_cast<int>(to_int(at(f, 0)));
  switch (id) {
    case 17: {  // reqManagedAccts
      std::string joined;
      for (const auto& a : accounts_) joined += (joined.empty() ? "" : ",") + a;
      send_message(stream, {"15", "1", joined});
      break;
    }
    case 8:  // reqIds
      send_message(stream, {"9", "1", num(next_order_id_)});
      break;
    case 49:  // reqCurrentTime
      // An unavailable time means no reply at all, not an error. A time source, when set, wins
      // over the fixed time and is called with the lock held.
      if (!server_time_unavailable_)
        send_message(stream, {"49", "1", num(server_time_source_ ? server_time_source_() : server_time_)});
      break;
    case 6: {  // reqAccountUpdates
      // Any value but "1" is an unsubscribe, which needs no answer.
      if (at(f, 2) != "1") break;
      if (refuse_account_updates_) {
        send_message(stream, {"4", "2", "-1", "322", "Error processing request: account updates are not available", ""});
        break;
      }
      const auto& account = at(f, 3);
      // Sends one complete picture: values, portfolio rows, the time and then the end marker. No
      // further updates follow by themselves.
      for (const auto& v : account_values_)
        if (v.account == account) send_message(stream, {"6", "2", v.key, v.value, v.currency, v.account});
      for (const auto& r : portfolio_)
        if (r.account == account)
          send_message(stream, {"7", "8", num(r.contract.con_id), r.contract.symbol, r.contract.sec_type, "", "0", "", "",
                            r.contract.primary_exchange, r.contract.currency, r.contract.symbol, r.contract.symbol,
                            num(r.position), num(r.market_price), num(r.market_value), num(r.average_cost), "0",
                            "0", r.account});
      send_message(stream, {"8", "1", "09:31"});
      send_message(stream, {"54", "1", account});
      break;
    }
    case 76: {  // reqAccountUpdatesMulti
      const auto& request = at(f, 2);
      const auto& account = at(f, 3);
      // Changes that are due come first, then the book is sent, then the rest come one read
      // closer. A lag of 2 thus gives two reads with the old amounts and the new ones on the
      // third. Reads for any account count.
      apply_due(pending_account_values_);
      if (book_ && book_->account == account) send_account_book(stream, request, at(f, 5) == "1");
      for (auto& p : pending_account_values_) --p.first;
      for (const auto& v : account_values_)
        if (v.account == account) send_message(stream, {"73", "1", request, v.account, "", v.key, v.value, v.currency});
      send_message(stream, {"74", "1", request});
      break;
    }
    case 74: {  // reqPositionsMulti
      const auto& request = at(f, 2);
      const auto& account = at(f, 3);
      apply_due(pending_positions_);
      // Lowered after the due changes were applied, so a change reaching 0 now is first seen by
      // the next read, not by this one.
      for (auto& p : pending_positions_) --p.first;
      for (const auto& p : positions_)
        if (p.account == account)
          send_message(stream, {"71", "1", request, p.account, num(p.contract.con_id), p.contract.symbol,
                            p.contract.sec_type, "", "0", "", "", p.contract.exchange, p.contract.currency,
                            p.contract.symbol, p.contract.symbol, num(p.position), num(p.average_cost), ""});
      send_message(stream, {"72", "1", request});
      break;
    }
    case 16:  // reqAllOpenOrders
      for (const auto& o : open_orders_) {
        send_open_order(stream, o);
        send_order_status(stream, o);
      }
      // Ends the connection after the rows but before the end marker, so the client holds a list
      // it cannot know to be complete. Withholding the end below does the same with the connection
      // left open.
      if (open_orders_cut_short_) return false;
      if (!withheld_ends_.count(16)) send_message(stream, {"53", "1"});
      break;
    case 99:  // reqCompletedOrders
      for (const auto& o : completed_orders_) {
        // Another positional layout, so the blanks must stay. Unlike in the open order message, a
        // missing limit price is sent as empty text here.
        std::vector<std::string> m = {"101", num(o.contract.con_id), o.contract.symbol, o.contract.sec_type, "", "0",
                                      "", "", o.contract.exchange, o.contract.currency, o.contract.symbol,
                                      o.contract.symbol, o.action, num(o.quantity), o.order_type,
                                      o.limit_price ? num(*o.limit_price) : "", "0", "DAY", "", o.account, "", "0",
                                      o.order_ref, num(o.perm_id), "0", "0", "0", "", "", "", "", "", "", "", "",
                                      "", "", "0", "", "-1", "", "", "", "", "", "", "0", "0", "", "3", "0", "", "0",
                                      "", "", "0", "0", "", "", "", "0", "0", "0", "", "", "", "", "", "IB", "0", "0",
                                      "", "0", o.status, "0", "0", "0", "", "", "", "0", "0", "", num(o.filled), "0",
                                      "0", "", "0", "0", "0", o.completed_time, o.status == "Filled" ? "Filled" : "Cancelled by Trader",
                                      "", "", "", "", ""};
        send_message(stream, m);
      }
      if (!withheld_ends_.count(99)) send_message(stream, {"102"});
      break;
    case 7: {  // reqExecutions
      const auto request = to_int(at(f, 2));
      const auto& account = at(f, 4);
      // An empty account in the filter matches every execution; the request's other filter fields
      // are not looked at.
      for (const auto& e : executions_)
        if (account.empty() || e.account == account) send_execution(stream, request, e);
      if (!withheld_ends_.count(7)) send_message(stream, {"55", "1", num(request)});
      break;
    }
    case 9: {  // reqContractDetails
      const auto& request = at(f, 2);
      const auto& symbol = at(f, 4);
      auto it = contract_details_.find(symbol);
      // An unknown symbol gets error 200 and no end marker. A symbol set with an empty list
      // instead gets the end marker alone, and one with several contracts gets a row for each.
      if (it == contract_details_.end()) {
        send_message(stream, {"4", "2", request, "200", "No security definition has been found for the request", ""});
        break;
      }
      for (const auto& c : it->second)
        send_message(stream, {"10", request, c.symbol, c.sec_type, "", "0", "", "SMART", c.currency, c.symbol, "NMS",
                          "NMS", num(c.con_id), "0.01", "", "ACTIVETIM,AD,ALERT,LMT,MKT", "SMART," + c.primary_exchange,
                          "1", "0", c.symbol + " INC", c.primary_exchange, "", "Technology", "Computers",
                          "Computers", "US/Eastern", "", "", "", "", "1", "ISIN", "US0000000000", "1", "", "", "26",
                          "", "COMMON", "0.0001", "0.0001", "100"});
      send_message(stream, {"52", "1", request});
      break;
    }
    case 59:  // reqMarketDataType
      // Kept for each connection, so a client must ask again after reconnecting. It has no reply
      // of its own and takes effect with the next market data request.
      market_data_type_[connection] = static_cast<int>(to_int(at(f, 2)));
      break;
    case 1: {  // reqMktData
      const auto request = at(f, 2);
      const auto& symbol = at(f, 4);
      // Type 1 applies when this connection has not chosen one. The script is looked up by symbol
      // and type together, so data set for type 3 stays hidden from a client that did not ask for
      // it.
      const int type = market_data_type_.count(connection) ? market_data_type_[connection] : 1;
      auto it = market_data_.find({symbol, type});
      // Copied, because the lock is released next: the delay then holds up this connection alone,
      // and the setters may replace the script meanwhile. Nothing below may touch shared state.
      MarketDataScript script = it == market_data_.end() ? MarketDataScript{} : it->second;
      lock.unlock();
      if (script.delay.count() > 0) std::this_thread::sleep_for(script.delay);
      if (script.type_message) send_message(stream, {"58", "1", request, num(*script.type_message)});
      if (script.notice_10167)
        send_message(stream, {"4", "2", request, "10167",
                          "Requested market data is not subscribed. Displaying delayed market data.", ""});
      send_message(stream, {"81", request, "0.01", "9c0001", "3"});
      for (const auto& t : script.ticks) send_message(stream, {"1", "6", request, num(t.tick_type), num(t.price), "100", "0"});
      if (script.error_code)
        send_message(stream, {"4", "2", request, num(*script.error_code),
                          *script.error_code == 354 ? "Requested market data is not subscribed."
                                                    : "Part of requested market data is not subscribed.",
                          ""});
      if (script.snapshot_end) send_message(stream, {"57", "1", request});
      break;
    }
    case 3: {  // placeOrder
      const auto order_id = to_int(at(f, 1));
      // Refused before the order id is noted as used or the order is counted, so the same id can
      // be placed again once read-only is off.
      if (read_only_) {
        send_message(stream, {"4", "2", num(order_id), "321",
                          "Error validating request.-'bN' : cause - The API interface is currently in Read-Only mode.", ""});
        break;
      }
      OrderRow o;
      o.order_id = order_id;
      o.client_id = 0;
      // The order message does not carry the client id, so it is taken from the startApi recorded
      // on the same connection. Without one it stays 0.
      for (const auto& r : recorded_)
        if (r.connection == connection && r.message_id == 71) o.client_id = to_int(at(r.fields, 2));
      // An order id belongs to one client: client 1 and client 2 may both place order 5 without it
      // being a duplicate.
      const auto same_id = [&](const OrderRow& known) {
        return known.order_id == order_id && known.client_id == o.client_id;
      };
      // The lists are searched besides the used ids because a test can add orders to them
      // directly, without placing them.
      if (refuse_duplicates_ && (used_order_ids_.contains({o.client_id, order_id}) ||
          std::any_of(open_orders_.begin(), open_orders_.end(), same_id) ||
          std::any_of(completed_orders_.begin(), completed_orders_.end(), same_id))) {
        send_message(stream, {"4", "2", num(order_id), "103", "Duplicate order id", ""});
        break;
      }
      // Noted even while duplicates are allowed, and kept by start_new_day(), so an id used
      // earlier is still known after the lists are cleared.
      used_order_ids_.insert({o.client_id, order_id});
      o.perm_id = next_perm_id_++;
      // Positions count the message id as 0 and the order id as 1; the contract starts at 2 and
      // the order's own terms at 16.
      o.contract.con_id = to_int(at(f, 2));
      o.contract.symbol = at(f, 3);
      o.contract.sec_type = at(f, 4);
      o.contract.exchange = at(f, 9);
      o.contract.primary_exchange = at(f, 10);
      o.contract.currency = at(f, 11);
      o.action = at(f, 16);
      o.quantity = to_double(at(f, 17));
      o.order_type = at(f, 18);
      // An empty field leaves the price unset rather than 0, and such an order fills at 100.
      if (!at(f, 19).empty()) o.limit_price = to_double(at(f, 19));
      o.account = at(f, 23);
      o.order_ref = at(f, 26);
      o.outside_rth = at(f, 33) == "1";
      // Moves forward only: with 8 as the next id, placing 12 makes it 13 and placing 3 leaves it
      // at 8.
      next_order_id_ = std::max(next_order_id_, order_id + 1);
      // A rejected order is told twice, by error 201 and by the status Inactive, and is kept as
      // completed. It does not advance the count of placed orders that the rules below use.
      if (reject_orders_) {
        send_message(stream, {"4", "2", num(order_id), "201", "Order rejected - reason:insufficient buying power", ""});
        o.status = "Inactive";
        send_order_status(stream, o);
        o.completed_time = "20240102 09:45:00 America/New_York";
        completed_orders_.push_back(o);
        break;
      }
      // The order reaches the book but the client hears nothing: it is stored as open and all
      // connections are cut. After reconnecting, the client can find it among the open orders.
      if (++placed_orders_ == lost_order_) {
        o.status = "Submitted";
        open_orders_.push_back(o);
        if (down_on_drop_) down_ = true;
        server_->cut_all();
        return false;
      }
      // Compares with the count already raised above. The order is accepted and at once cancelled
      // with nothing filled, without an error message to explain it.
      if (placed_orders_ == unfilled_order_) {
        o.status = "Submitted";
        send_open_order(stream, o);
        send_order_status(stream, o);
        o.status = "Cancelled";
        send_order_status(stream, o);
        o.completed_time = "20240102 09:46:00 America/New_York";
        completed_orders_.push_back(o);
        break;
      }
      // Another client's order is reported as filled under the same order id; only its client id,
      // permanent id and reference tell it apart. It is not stored in any list, so later reads do
      // not show it, and it comes before the reports of the client's own order.
      if (reporting_.other_client_events) {
        OrderRow other = o;
        other.client_id = o.client_id + 90;
        other.perm_id = next_perm_id_++;
        other.order_ref = "other-desk";
        other.status = "Filled";
        other.filled = other.quantity;
        other.average_price = o.limit_price.value_or(100.0);
        send_open_order(stream, other);
        send_order_status(stream, other);
        Execution e = execution_of(other, other.quantity, other.average_price);
        e.cumulative_quantity = other.quantity;
        e.average_price = other.average_price;
        send_execution(stream, -1, e);
      }
      o.status = reporting_.pre_submitted ? "PreSubmitted" : "Submitted";
      if (reporting_.statuses) send_open_order(stream, o);
      for (const auto& word : reporting_.unknown_statuses) {
        // The odd word goes into a copy, so the real order keeps its status for the steps that
        // follow.
        OrderRow odd = o;
        odd.status = word;
        if (reporting_.statuses) send_order_status(stream, odd);
      }
      send_status_repeated(stream, o);
      if (reporting_.pre_submitted) {
        o.status = "Submitted";
        send_status_repeated(stream, o);
      }
      // A warning comes under the order's id like an error would, yet the order goes on to be
      // filled. A client that takes it for a rejection would be wrong about its position.
      if (reporting_.warning_399)
        send_message(stream, {"4", "2", num(order_id), "399",
                          "Order Message:\nBUY 1 SPY ARCA\nWarning: your order will not be placed at the exchange until "
                          "2024-01-02 09:30:00 US/Eastern",
                          ""});
      // The loss and the return are only announced; the socket stays open. The value is the code
      // of the second message, where 1101 says data was lost and others are worded as data
      // maintained.
      if (reporting_.connectivity_return) {
        send_message(stream, {"4", "2", "-1", "1100", "Connectivity between IB and Trader Workstation has been lost.", ""});
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        send_message(stream, {"4", "2", "-1", num(*reporting_.connectivity_return),
                          *reporting_.connectivity_return == 1101
                              ? "Connectivity between IB and Trader Workstation has been restored - data lost."
                              : "Connectivity between IB and Trader Workstation has been restored - data maintained.",
                          ""});
      }
      switch (fill_mode_) {
        case FillMode::immediate: fill(stream, o, o.quantity, true); break;
        // Rounded down to whole shares: 10 at a fraction of 0.25 fills 2. When this gives 0,
        // fill() returns at once and the order stays open untouched.
        case FillMode::partial: fill(stream, o, std::floor(o.quantity * partial_fraction_), true); break;
        case FillMode::never: break;
        case FillMode::lost_report: fill(stream, o, o.quantity, false); break;
        case FillMode::lost_report_and_drop: fill(stream, o, o.quantity, false); break;
      }
      // Filed after the fill, which sets the final status: a full fill goes to the completed
      // orders, while a partial one or none stays open and can be cancelled or filled later.
      if (is_terminal(o.status)) {
        o.completed_time = "20240102 09:45:00 America/New_York";
        completed_orders_.push_back(o);
      } else {
        open_orders_.push_back(o);
      }
      // Cut only after the fill is stored, so the client loses the report and the connection but
      // can read the execution back on a new one.
      if (fill_mode_ == FillMode::lost_report_and_drop) stream.shut_down();
      break;
    }
    case 4: {  // cancelOrder
      const auto order_id = to_int(at(f, 2));
      auto it = std::find_if(open_orders_.begin(), open_orders_.end(),
                             [&](const OrderRow& o) { return o.order_id == order_id; });
      // Filled and cancelled orders have left the open list, so cancelling one of them is also
      // answered as not found.
      if (it == open_orders_.end()) {
        send_message(stream, {"4", "2", num(order_id), "10147", "OrderId " + num(order_id) + " that needs to be cancelled is not found.", ""});
        break;
      }
      // The order stays open and the client gets neither an error nor a status.
      if (cancel_mode_ == CancelMode::ignore) break;
      // Copied before the erase, which makes the iterator invalid; the copy is finished below and
      // filed as completed.
      OrderRow o = *it;
      open_orders_.erase(it);
      if (cancel_mode_ == CancelMode::race_filled) {
        send_message(stream, {"4", "2", num(order_id), "10148",
                          "OrderId " + num(order_id) + " that needs to be cancelled cannot be cancelled, state: Filled.", ""});
        // The fill overtakes the cancel: the client is told it came too late, then sees the rest
        // executed. Of 10 ordered with 4 filled, 6 are filled here.
        fill(stream, o, o.quantity - o.filled, true);
      } else {
        // Only this mode sends notice 202 before the status; otherwise the status Cancelled is the
        // sole sign.
        if (cancel_mode_ == CancelMode::accept_202)
          send_message(stream, {"4", "2", num(order_id), "202", "Order Canceled - reason:", ""});
        o.status = "Cancelled";
        send_order_status(stream, o);
      }
      o.completed_time = "20240102 09:46:00 America/New_York";
      completed_orders_.push_back(o);
      break;
    }
    default:
      break;  // cancels and unknown requests need no answer
  }
  changed_.notify_all();
  return true;
}

// Writes the account's money as rows under the given request id: account-level values first unless
// only the ledger was asked for, then the ledger by currency. Book amounts are in dollars and are
// divided by the rate for the base currency. The caller must have made sure that a book is set,
// and sends the end marker.
void FakeIbGateway::send_account_book(const net::Stream& stream, const std::string& request, bool ledger_only) {
  // Caller holds the lock.
  const AccountBook& b = *book_;
  const auto money = [](double v) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.2f", v);
    return std::string(buffer);
  };
  const auto row = [&](const std::string& key, const std::string& value, const std::string& currency) {
    send_message(stream, {"73", "1", request, b.account, "", key, value, currency});
  };
  const double rate = b.usd_per_base;
  // A cash text set by the test is sent as it is in both currencies, which allows amounts that are
  // not numbers. Otherwise 1000 dollars at 1.25 dollars per unit of base currency is 800.00.
  const std::string cash_base = b.cash_text.empty() ? money(b.cash_usd / rate) : b.cash_text;
  const std::string cash_usd = b.cash_text.empty() ? money(b.cash_usd) : b.cash_text;
  if (!ledger_only && b.account_level_rows) {
    // Account-level values, in the base currency's own code (a ratio and the texts in none),
    // with the securities segment's copies as a gateway sends them: Reg T margins on the stock.
    const double net = b.net_liquidation_usd / rate;
    const double initial = 0.5 * b.stock_value_usd / rate;
    const double maintenance = 0.25 * b.stock_value_usd / rate;
    const double excess = net - maintenance;
    char cushion[32];
    // A net value of 0 or less gives a cushion of 0, which avoids dividing by zero.
    std::snprintf(cushion, sizeof cushion, "%.6f", net > 0 ? excess / net : 0.0);
    row("AccountType", "INDIVIDUAL", "");
    row("AccruedCash", "0.00", b.base_currency);
    row("AvailableFunds", cash_base, b.base_currency);
    row("AvailableFunds-S", cash_base, b.base_currency);
    // Four times the cash, from the number even when a cash text replaces it in other rows.
    row("BuyingPower", money(4 * b.cash_usd / rate), b.base_currency);
    row("Cushion", cushion, "");
    row("DayTradesRemaining", "-1", "");
    row("EquityWithLoanValue", money(net), b.base_currency);
    row("ExcessLiquidity", money(excess), b.base_currency);
    row("ExcessLiquidity-S", money(excess), b.base_currency);
    row("FullInitMarginReq", money(initial), b.base_currency);
    row("FullMaintMarginReq", money(maintenance), b.base_currency);
    row("GrossPositionValue", money(b.stock_value_usd / rate), b.base_currency);
    row("InitMarginReq", money(initial), b.base_currency);
    row("InitMarginReq-S", money(initial), b.base_currency);
    row("MaintMarginReq", money(maintenance), b.base_currency);
    row("MaintMarginReq-S", money(maintenance), b.base_currency);
    row("NetLiquidation", money(net), b.base_currency);
    row("TotalCashValue", cash_base, b.base_currency);
  }
  // Ledger rows: BASE (everything converted to the base currency), then each currency.
  row("AccruedCash", "0.00", "BASE");
  row("CashBalance", cash_base, "BASE");
  row("Currency", "BASE", "BASE");
  row("ExchangeRate", "1.00", "BASE");
  row("NetLiquidationByCurrency", money(b.net_liquidation_usd / rate), "BASE");
  row("StockMarketValue", money(b.stock_value_usd / rate), "BASE");
  row("TotalCashBalance", cash_base, "BASE");
  // The book holds its cash and stock in dollars, so another base currency has a ledger of its own
  // with zero balances. With a dollar base these rows would repeat the currency that follows.
  if (b.base_currency != "USD") {
    row("CashBalance", "0.00", b.base_currency);
    row("Currency", b.base_currency, b.base_currency);
    row("ExchangeRate", "1.00", b.base_currency);
    row("NetLiquidationByCurrency", "0.00", b.base_currency);
    row("TotalCashBalance", "0.00", b.base_currency);
  }
  row("CashBalance", cash_usd, "USD");
  row("Currency", "USD", "USD");
  row("ExchangeRate", money(rate), "USD");
  row("NetLiquidationByCurrency", money(b.net_liquidation_usd), "USD");
  row("StockMarketValue", money(b.stock_value_usd), "USD");
  row("TotalCashBalance", cash_usd, "USD");
}

// ---- script setters ----

void FakeIbGateway::set_server_version(int version) { std::lock_guard l(mutex_); server_version_ = version; }
void FakeIbGateway::set_managed_accounts(std::vector<std::string> accounts) { std::lock_guard l(mutex_); accounts_ = std::move(accounts); }
void FakeIbGateway::set_next_order_id(std::int64_t id) { std::lock_guard l(mutex_); next_order_id_ = id; }
std::int64_t FakeIbGateway::next_order_id() const { std::lock_guard l(mutex_); return next_order_id_; }
void FakeIbGateway::set_handshake_order(HandshakeOrder order) { std::lock_guard l(mutex_); handshake_order_ = order; }
void FakeIbGateway::refuse_client_id(std::int64_t id) { std::lock_guard l(mutex_); refused_ids_.insert(id); }
void FakeIbGateway::refuse_every_client_id(bool refuse) { std::lock_guard l(mutex_); refuse_all_ = refuse; }
void FakeIbGateway::set_silent(bool silent) { std::lock_guard l(mutex_); silent_ = silent; }
// One rule is kept for each message id, and a second call replaces the first. The occurrence
// counts from the gateway's start over all connections, so a number already passed has no effect.
void FakeIbGateway::drop_on_request(int message_id, int occurrence) { std::lock_guard l(mutex_); drop_rules_[message_id] = occurrence; }
void FakeIbGateway::set_server_time(std::int64_t t) { std::lock_guard l(mutex_); server_time_ = t; }
void FakeIbGateway::set_server_time_unavailable(bool u) { std::lock_guard l(mutex_); server_time_unavailable_ = u; }
void FakeIbGateway::set_server_time_source(std::function<std::int64_t()> source) {
  std::lock_guard l(mutex_);
  server_time_source_ = std::move(source);
}
// The flag is set before the cut and under the same lock, so a client that reconnects at once is
// turned away. Coming back up needs no more than clearing it.
void FakeIbGateway::set_down(bool down) {
  std::lock_guard l(mutex_);
  down_ = down;
  if (down)
    server_->cut_all();
}
void FakeIbGateway::set_down_on_drop(bool d) { std::lock_guard l(mutex_); down_on_drop_ = d; }
// Counts from the first order ever placed here, rejected ones left out, whereas the next method
// counts from now.
void FakeIbGateway::lose_order_and_drop(int occurrence) { std::lock_guard l(mutex_); lost_order_ = occurrence; }
// After 3 placed orders, nth 1 means the fourth. The number is fixed at the time of the call.
void FakeIbGateway::lose_later_order_and_drop(int nth) { std::lock_guard l(mutex_); lost_order_ = placed_orders_ + nth; }
void FakeIbGateway::cancel_later_order_unfilled(int nth) { std::lock_guard l(mutex_); unfilled_order_ = placed_orders_ + nth; }
// Clears what a gateway reports for the day. Positions, the account book, used order ids and the
// counters stay, so trades still show in the holdings.
void FakeIbGateway::start_new_day() {
  std::lock_guard l(mutex_);
  executions_.clear();
  completed_orders_.clear();
  open_orders_.clear();
}
// Fills what is open with no client involved, as if it traded while nobody was listening; the
// client learns of it from a later read.
void FakeIbGateway::fill_open_orders() {
  std::lock_guard l(mutex_);
  for (auto it = open_orders_.begin(); it != open_orders_.end();) {
    fill(net::Stream(), *it, it->quantity - it->filled, false);  // unreported: written nowhere
    // An order with nothing left to fill comes back unchanged and stays open, so the loop has to
    // step over it.
    if (it->status != "Filled") {
      ++it;
      continue;
    }
    it->completed_time = "20240102 09:45:00 America/New_York";
    completed_orders_.push_back(*it);
    it = open_orders_.erase(it);
  }
}
bool FakeIbGateway::down() const { std::lock_guard l(mutex_); return down_; }
// The request is still recorded and checked, but neither a script nor the regular answer is sent.
// This holds until the gateway is gone, as nothing takes the id out again.
void FakeIbGateway::ignore_request(int id) { std::lock_guard l(mutex_); ignored_requests_.insert(id); }
void FakeIbGateway::set_open_orders_cut_short(bool c) { std::lock_guard l(mutex_); open_orders_cut_short_ = c; }
void FakeIbGateway::set_refuse_account_updates(bool r) { std::lock_guard l(mutex_); refuse_account_updates_ = r; }
void FakeIbGateway::add_account_value(AccountValue v) { std::lock_guard l(mutex_); account_values_.push_back(std::move(v)); }
void FakeIbGateway::add_portfolio_row(PortfolioRow r) { std::lock_guard l(mutex_); portfolio_.push_back(std::move(r)); }
void FakeIbGateway::add_position(Position p) { std::lock_guard l(mutex_); positions_.push_back(std::move(p)); }
void FakeIbGateway::add_open_order(OrderRow o) { std::lock_guard l(mutex_); open_orders_.push_back(std::move(o)); }
void FakeIbGateway::add_completed_order(OrderRow o) { std::lock_guard l(mutex_); completed_orders_.push_back(std::move(o)); }
void FakeIbGateway::add_execution(Execution e) { std::lock_guard l(mutex_); executions_.push_back(std::move(e)); }
void FakeIbGateway::set_contract_details(const std::string& symbol, std::vector<Contract> contracts) {
  std::lock_guard l(mutex_);
  contract_details_[symbol] = std::move(contracts);
}
void FakeIbGateway::set_market_data(const std::string& symbol, int type, MarketDataScript script) {
  std::lock_guard l(mutex_);
  market_data_[{symbol, type}] = std::move(script);
}
// The fraction matters only in the partial mode. Orders already open are not touched; the mode is
// read when an order is placed.
void FakeIbGateway::set_fill_mode(FillMode mode, double fraction) {
  std::lock_guard l(mutex_);
  fill_mode_ = mode;
  partial_fraction_ = fraction;
}
void FakeIbGateway::set_reject_orders(bool r) { std::lock_guard l(mutex_); reject_orders_ = r; }
void FakeIbGateway::set_read_only(bool r) { std::lock_guard l(mutex_); read_only_ = r; }
void FakeIbGateway::set_cancel_mode(CancelMode m) { std::lock_guard l(mutex_); cancel_mode_ = m; }
void FakeIbGateway::set_order_reporting(OrderReporting r) { std::lock_guard l(mutex_); reporting_ = std::move(r); }
void FakeIbGateway::set_refuse_duplicate_order_ids(bool r) { std::lock_guard l(mutex_); refuse_duplicates_ = r; }
void FakeIbGateway::set_replay_open_orders_at_connect(bool r) { std::lock_guard l(mutex_); replay_open_orders_ = r; }
// Replaces the whole book. Fills move its cash and stock only when the order's account is the
// book's account.
void FakeIbGateway::set_account_book(AccountBook b) { std::lock_guard l(mutex_); book_ = std::move(b); }
// Applies to fills made from now on, and changes already waiting keep their own count. With 0 a
// fill shows in the very next read.
void FakeIbGateway::set_position_lag(int reads) { std::lock_guard l(mutex_); position_lag_ = reads; }
void FakeIbGateway::set_account_value_lag(int reads) { std::lock_guard l(mutex_); account_value_lag_ = reads; }
// Shows what a client would be told, so a change still waiting out its lag is not included.
std::vector<Position> FakeIbGateway::positions() const { std::lock_guard l(mutex_); return positions_; }
// Without a book this gives a default one, so a caller cannot tell the two cases apart from the
// result alone.
AccountBook FakeIbGateway::account_book() const { std::lock_guard l(mutex_); return book_.value_or(AccountBook{}); }
// Takes effect for the open orders (16), completed orders (99) and executions (7), the answers
// that look this set up.
void FakeIbGateway::withhold_list_end(int message_id) { std::lock_guard l(mutex_); withheld_ends_.insert(message_id); }

// Returns a copy, which stays valid while connections go on recording. The order is that of
// arrival over all connections.
std::vector<RecordedRequest> FakeIbGateway::requests() const { std::lock_guard l(mutex_); return recorded_; }
std::vector<RecordedRequest> FakeIbGateway::requests(int message_id) const {
  std::lock_guard l(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& r : recorded_)
    if (r.message_id == message_id) out.push_back(r);
  return out;
}
std::vector<std::string> FakeIbGateway::greetings() const { std::lock_guard l(mutex_); return greetings_; }
// Gives the raw bytes from the greeting on, length prefixes included. A number not seen, or a
// connection whose greeting was never completed, gives empty text.
std::string FakeIbGateway::received(int connection) const {
  std::lock_guard l(mutex_);
  const auto it = received_.find(connection);
  return it == received_.end() ? std::string() : it->second;
}
// The chunks are sent as raw bytes in place of the framed reply, so a test can split or delay a
// message at any byte.
void FakeIbGateway::script_greeting_answer(std::vector<Chunk> chunks) { std::lock_guard l(mutex_); greeting_script_ = std::move(chunks); }
void FakeIbGateway::script_start_answer(std::vector<Chunk> chunks) { std::lock_guard l(mutex_); start_script_ = std::move(chunks); }
// Used for every later request with this id once the connection has started, and on all
// connections. The regular handling is skipped, so a scripted placeOrder stores no order.
void FakeIbGateway::script_answer(int id, std::vector<Chunk> chunks) { std::lock_guard l(mutex_); answer_scripts_[id] = std::move(chunks); }
std::vector<std::string> FakeIbGateway::protocol_errors() const { std::lock_guard l(mutex_); return protocol_errors_; }
int FakeIbGateway::connections() const { std::lock_guard l(mutex_); return connections_; }
std::vector<OrderRow> FakeIbGateway::open_orders() const { std::lock_guard l(mutex_); return open_orders_; }
std::vector<OrderRow> FakeIbGateway::completed_orders() const { std::lock_guard l(mutex_); return completed_orders_; }

// Returns true as soon as enough requests with this id are on record, counting those that came
// before the call. A request is recorded before it is answered, so true does not mean that the
// reply has gone out. False means the time ran out.
bool FakeIbGateway::wait_for_requests(int message_id, std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock l(mutex_);
  return changed_.wait_for(l, timeout, [&] {
    std::size_t n = 0;
    for (const auto& r : recorded_) n += r.message_id == message_id;
    return n >= count;
  });
}

}  // namespace fake_ib
