/*
 * Runs one API connection to IBKR Gateway over a single socket and hands the decoded messages to
 * the requests and orders they answer. A request is sent first and then gets an entry in pending_,
 * keyed by route and id, while the caller holds a Stream with that key and a token. Reading is
 * driven by next(): it serves what is already queued, then calls pump(), which reads one frame,
 * decodes it and lets route() queue it or settle a stream. Waiting on one stream therefore also
 * fills the queues of the others. When the connection breaks, broken_ keeps the reason for later
 * calls.
 */
#include "tws/session.hpp"

#include <type_traits>

#include "tws/decode.hpp"
#include "tws/encode.hpp"
#include "tws/protocol.hpp"

namespace tws {

std::string error_text(const ErrorMessage& error) {
  return "IBKR Gateway error " + std::to_string(error.code) + ": " + error.message;
}

namespace {

// True for codes after which the socket is of no more use. 1100 is in both code lists, so it gives
// false: the gateway lost its link to IB, but the API socket lives on. 326 is only a connection
// code and gives true.
bool closes_socket(std::int64_t code) { return is_connection_code(code) && !is_connectivity_code(code); }

// These routes are keyed with id 0 because their messages carry no request id, so each has at most
// one open stream. route_error() walks this list for errors without an id; a route left out would
// wait until its deadline instead of failing.
constexpr std::array<Route, 6> SINGLETON_ROUTES = {Route::account_updates, Route::open_orders,
                                                   Route::completed_orders, Route::managed_accounts,
                                                   Route::next_valid_id, Route::current_time};

}  // namespace

std::expected<Client, std::string> Client::connect(std::string_view address, std::int64_t client_id,
                                                   const ConnectOptions& options) {
  // One absolute deadline covers the socket, the greeting and the whole start-up exchange, so slow
  // steps cannot add up to more than connect_timeout.
  const auto deadline = Clock::now() + options.connect_timeout;
  auto socket = Socket::connect(address, deadline);
  if (!socket) return std::unexpected(socket.error());

  Client client;
  client.socket_ = std::move(*socket);
  client.client_id_ = client_id;
  client.write_timeout_ = options.write_timeout;

  // The greeting goes out as it is; later bodies are wrapped by frame() first.
  if (auto sent = client.socket_.write_all(greeting(), deadline); !sent)
    return std::unexpected(sent.error().text);

  auto first = client.socket_.read_frame(deadline);
  if (first.status == Socket::ReadStatus::timeout)
    return std::unexpected("Timed out waiting for the IBKR Gateway API handshake");
  if (first.status != Socket::ReadStatus::frame)
    return std::unexpected(first.error + " during the API handshake");
  FieldCursor hello(first.body);
  const auto version = hello.integer();
  // The version is only meaningful if the cursor is still ok, so this check comes before the
  // comparison.
  if (!hello.ok()) return std::unexpected("IBKR Gateway answered the API handshake without a server version");
  // Below 176 the field layouts differ; above it the gateway would break the offered range.
  if (version != SERVER_VERSION)
    return std::unexpected("IBKR Gateway server version " + std::to_string(version) +
                           " is not supported; server version " + std::to_string(SERVER_VERSION) + " is required");
  client.server_version_ = static_cast<int>(version);

  auto start = encode::start_api(client_id);
  if (!start) return std::unexpected(start.error());
  if (auto sent = client.socket_.write_all(frame(*start), deadline); !sent)
    return std::unexpected(sent.error().text);

  bool have_accounts = false;
  bool have_next_id = false;
  // The two messages may come in either order and with others between them. Both are needed before
  // the client is handed out, because their contents are kept as handshake values.
  while (!(have_accounts && have_next_id)) {
    auto read = client.socket_.read_frame(deadline);
    if (read.status == Socket::ReadStatus::timeout)
      return std::unexpected("Timed out waiting for IBKR Gateway to start the API session");
    if (read.status != Socket::ReadStatus::frame)
      return std::unexpected(read.error + " while starting the API session");
    auto message = decode(read.body);
    // During start-up an undecodable message ends the attempt, as there is no stream yet that
    // could take the failure.
    if (!message) return std::unexpected(message.error().text);
    if (auto* accounts = std::get_if<ManagedAccounts>(&*message)) {
      client.handshake_accounts_ = accounts->accounts;
      have_accounts = true;
    } else if (auto* next = std::get_if<NextValidId>(&*message)) {
      client.handshake_next_order_id_ = next->order_id;
      have_next_id = true;
    } else if (auto* error = std::get_if<ErrorMessage>(&*message)) {
      // This is the plain connection test, so 1100 ends the attempt here although route_error()
      // lets the socket live on. Other errors, such as a notice in the 2100 range, are passed over
      // and the wait goes on.
      if (is_connection_code(error->code)) {
        client.socket_.close();
        return std::unexpected(error_text(*error));
      }
    }
    // Open orders and statuses the gateway replays at start-up belong to no request yet.
  }
  return client;
}

// Streams still open fail with the first text; calls made afterwards report the text left in
// broken_. Messages queued before the call can still be read with next().
void Client::disconnect() {
  if (socket_.is_open()) socket_.close();
  fail_all("IBKR Gateway connection was closed by the client");
  broken_ = "IBKR Gateway connection is closed";
}

// ---- sending ----

std::expected<void, RequestError> Client::send(std::expected<std::string, std::string> body) {
  // The flag says that nothing was written. It is true here and in the next check because the
  // socket has not been touched, so the gateway cannot have seen the request.
  if (!body) return std::unexpected(RequestError{body.error(), true});
  if (!socket_.is_open())
    return std::unexpected(RequestError{broken_.empty() ? "IBKR Gateway connection is closed" : broken_, true});
  auto written = socket_.write_all(frame(*body), Clock::now() + write_timeout_);
  if (!written) {
    // A frame cut short leaves the gateway's reader out of step; nothing more can be sent.
    socket_.close();
    // Every open stream shares this socket, so all of them fail, not just the request being sent.
    fail_all(written.error().text);
    broken_ = written.error().text;
    // Passes on whether anything was written, so that the caller of an order can tell a request
    // that never left from one whose fate is unknown.
    return std::unexpected(RequestError{written.error().text, written.error().nothing_written});
  }
  return {};
}

std::expected<Stream, RequestError> Client::send_and_open(StreamKey key,
                                                          std::expected<std::string, std::string> body) {
  // Sending before registering loses no answer, since replies are only taken from the socket by a
  // later pump(). If the body is refused, an older stream under the same key stays in place.
  if (auto sent = send(std::move(body)); !sent) return std::unexpected(sent.error());
  if (auto it = pending_.find(key); it != pending_.end()) {
    // A newer request of the same kind (or a cancel of the same order) takes the route over.
    if (it->second.state == Pending::State::open) it->second.state = Pending::State::ended;
    // Messages still queued for the older stream go with it. Its holder gets a failed event from
    // next(), because the token no longer matches.
    pending_.erase(it);
  }
  Pending pending;
  // The token tells streams with the same key apart. If order 12 was placed under token 7 and is
  // then cancelled under token 8, the stream with token 7 can neither read nor release the new
  // entry.
  pending.token = next_token_++;
  pending_.emplace(key, std::move(pending));
  return Stream{key, pending_.at(key).token};
}

// Sends a request that has exactly one answer and blocks until it arrives, fails or the deadline
// passes. While it waits, messages for other streams are queued as usual. A second call on the
// same route would take over the entry of the first.
template <class T>
std::expected<T, std::string> Client::await_single(Route route, std::expected<std::string, std::string> body,
                                                   Clock::time_point deadline) {
  auto stream = send_and_open(StreamKey{route, 0}, std::move(body));
  if (!stream) return std::unexpected(stream.error().text);
  for (;;) {
    Event event = next(*stream, deadline);
    switch (event.kind) {
      case Event::Kind::message:
        if (auto* answer = std::get_if<T>(&event.message)) {
          release(*stream);
          return *answer;
        }
        // Continues the outer loop, so a message of another type is skipped and the deadline stays
        // the same.
        continue;
      case Event::Kind::timeout:
        // Without the release a late answer would be queued for a stream nobody reads. The end and
        // failed cases need none, because next() has already erased the entry.
        release(*stream);
        return std::unexpected(std::string(TIMEOUT_TEXT));
      case Event::Kind::end:
        return std::unexpected("IBKR Gateway ended the request without an answer");
      case Event::Kind::failed:
        return std::unexpected(event.error);
    }
  }
}

std::expected<std::vector<std::string>, std::string> Client::managed_accounts(Clock::time_point deadline) {
  auto answer = await_single<ManagedAccounts>(Route::managed_accounts, encode::req_managed_accts(), deadline);
  if (!answer) return std::unexpected(answer.error());
  return answer->accounts;
}

std::expected<std::int64_t, std::string> Client::server_time(Clock::time_point deadline) {
  auto answer = await_single<CurrentTime>(Route::current_time, encode::req_current_time(), deadline);
  if (!answer) return std::unexpected(answer.error());
  return answer->unix_seconds;
}

std::expected<std::int64_t, std::string> Client::next_valid_order_id(Clock::time_point deadline) {
  auto answer = await_single<NextValidId>(Route::next_valid_id, encode::req_ids(), deadline);
  if (!answer) return std::unexpected(answer.error());
  return answer->order_id;
}

// Opens no stream: success only means the request was written to the socket.
std::expected<void, RequestError> Client::set_market_data_type(int market_data_type) {
  return send(encode::req_market_data_type(market_data_type));
}

std::expected<Stream, RequestError> Client::request_account_updates(const std::string& account) {
  return send_and_open({Route::account_updates, 0}, encode::req_account_updates(true, account));
}

std::expected<void, RequestError> Client::cancel_account_updates(const std::string& account) {
  // Erased by key without a token check, so it drops whichever account stream is open. Updates
  // that arrive after this find no entry and are discarded.
  pending_.erase({Route::account_updates, 0});
  return send(encode::req_account_updates(false, account));
}

// The same id goes into the key and the message body. The gateway repeats it in its rows, and
// route() finds the stream by it, so the two must match.
std::expected<Stream, RequestError> Client::request_account_updates_multi(const std::string& account,
                                                                          const std::string& model_code) {
  const auto id = next_request_id();
  // The light-weight form (ledger and NLV only) leaves out the account-level values, and with
  // them the only rows that name the account's base currency.
  return send_and_open({Route::request, id}, encode::req_account_updates_multi(id, account, model_code, false));
}

std::expected<void, RequestError> Client::cancel_account_updates_multi(Stream& stream) {
  // Only the entry in pending_ goes; the Stream keeps its key, so its id can still be used for the
  // cancel message. Rows already on their way are then dropped by deliver().
  release(stream);
  return send(encode::cancel_account_updates_multi(stream.id()));
}

std::expected<Stream, RequestError> Client::request_positions_multi(const std::string& account,
                                                                    const std::string& model_code) {
  const auto id = next_request_id();
  return send_and_open({Route::request, id}, encode::req_positions_multi(id, account, model_code));
}

std::expected<void, RequestError> Client::cancel_positions_multi(Stream& stream) {
  release(stream);
  return send(encode::cancel_positions_multi(stream.id()));
}

std::expected<Stream, RequestError> Client::request_all_open_orders() {
  return send_and_open({Route::open_orders, 0}, encode::req_all_open_orders());
}

std::expected<Stream, RequestError> Client::request_completed_orders(bool api_only) {
  return send_and_open({Route::completed_orders, 0}, encode::req_completed_orders(api_only));
}

std::expected<Stream, RequestError> Client::request_executions(const ExecutionFilter& filter) {
  const auto id = next_request_id();
  return send_and_open({Route::request, id}, encode::req_executions(id, filter));
}

std::expected<Stream, RequestError> Client::request_contract_details(const Contract& contract) {
  const auto id = next_request_id();
  return send_and_open({Route::request, id}, encode::req_contract_details(id, contract));
}

// Asks for a one-time snapshot without generic ticks. TickSnapshotEnd ends the stream, so
// cancel_market_data() is only needed to give up earlier.
std::expected<Stream, RequestError> Client::request_market_data_snapshot(const Contract& contract) {
  const auto id = next_request_id();
  return send_and_open({Route::request, id}, encode::req_mkt_data(id, contract, "", true, false));
}

std::expected<void, RequestError> Client::cancel_market_data(Stream& stream) {
  release(stream);
  return send(encode::cancel_mkt_data(stream.id()));
}

// The stream is keyed by the order id, so sending the same id again replaces the earlier stream.
// No message ends an order stream: it stays open until it is released, replaced or failed, and the
// caller decides which status is final.
std::expected<Stream, RequestError> Client::place_order(std::int64_t order_id, const Contract& contract,
                                                        const Order& order) {
  return send_and_open({Route::order, order_id}, encode::place_order(order_id, contract, order));
}

// Takes over the route of the order: later statuses go to the stream returned here, and the one
// from place_order() reports that it is no longer active.
std::expected<Stream, RequestError> Client::cancel_order(std::int64_t order_id,
                                                         const std::string& manual_order_cancel_time) {
  return send_and_open({Route::order, order_id}, encode::cancel_order(order_id, manual_order_cancel_time));
}

// ---- reading ----

Event Client::next(Stream& stream, Clock::time_point deadline) {
  for (;;) {
    auto it = pending_.find(stream.key);
    // An entry is missing after release, after its end or failure has been reported, or when a
    // newer request took the key over. The first two are told once; asking again lands here.
    if (it == pending_.end() || it->second.token != stream.token) {
      Event gone;
      gone.kind = Event::Kind::failed;
      gone.error = broken_.empty() ? "IBKR request is no longer active" : broken_;
      return gone;
    }
    Pending& p = it->second;
    // The queue comes before the state, so rows received before an end or a failure are still
    // handed out first. A queued message is also returned when the deadline has already passed.
    if (!p.queue.empty()) {
      Event event;
      event.kind = Event::Kind::message;
      event.message = std::move(p.queue.front());
      p.queue.pop_front();
      return event;
    }
    if (p.state == Pending::State::ended) {
      pending_.erase(it);
      return Event{Event::Kind::end, Unsolicited{}, {}};
    }
    if (p.state == Pending::State::failed) {
      Event event{Event::Kind::failed, Unsolicited{}, std::move(p.error), p.error_code};
      pending_.erase(it);
      return event;
    }
    const StreamKey key = stream.key;
    // Any other result starts the loop again. pump() reports through pending_ only: it may have
    // queued a message, settled this stream or served another one. If the connection broke,
    // fail_all() has marked this stream failed and the next pass returns that.
    if (pump(deadline, &key) == Pump::timeout) return Event{Event::Kind::timeout, Unsolicited{}, {}};
  }
}

// The token check makes releasing an outdated stream harmless to the newer one under the same key.
// Releasing twice does nothing.
void Client::release(Stream& stream) {
  auto it = pending_.find(stream.key);
  if (it != pending_.end() && it->second.token == stream.token) pending_.erase(it);
}

// Reads and handles at most one frame. The reader is the stream being waited for, used only when a
// broken message matches no other stream; it may be null.
Client::Pump Client::pump(Clock::time_point deadline, const StreamKey* reader) {
  if (!socket_.is_open()) {
    fail_all(broken_.empty() ? "IBKR Gateway connection is closed" : broken_);
    return Pump::broken;
  }
  auto read = socket_.read_frame(deadline);
  switch (read.status) {
    case Socket::ReadStatus::timeout:
      return Pump::timeout;
    case Socket::ReadStatus::closed:
    case Socket::ReadStatus::error:
    case Socket::ReadStatus::invalid:
      socket_.close();
      broken_ = read.error;
      fail_all(read.error);
      return Pump::broken;
    case Socket::ReadStatus::frame:
      break;
  }
  auto message = decode(read.body);
  // A decoding failure leaves the connection up: the frame was read whole, so the next one still
  // starts at the right place.
  if (!message) {
    route_failure(message.error(), reader);
    return Pump::routed;
  }
  route(std::move(*message), reader);
  return Pump::routed;
}

void Client::deliver(StreamKey key, const Message& message) {
  auto it = pending_.find(key);
  // Messages for nobody, or for a stream that has already ended or failed, are dropped here.
  // Otherwise each stream gets its own copy, as one message can go to two streams.
  if (it == pending_.end() || it->second.state != Pending::State::open) return;
  it->second.queue.push_back(message);
}

void Client::settle(StreamKey key, Pending::State state, const std::string& error, std::int64_t code) {
  auto it = pending_.find(key);
  // The first outcome stands: an error that comes after the end of a stream does not replace it,
  // and a key without an entry is ignored.
  if (it == pending_.end() || it->second.state != Pending::State::open) return;
  it->second.state = state;
  it->second.error = error;
  it->second.error_code = code;
}

// Marks entries instead of erasing them, so each reader still gets its queued messages and then
// the error. With keep_orders set, order streams stay open. error_code is not set here, only the
// text.
void Client::fail_all(const std::string& text, bool keep_orders) {
  for (auto& [key, p] : pending_) {
    if (p.state != Pending::State::open) continue;
    if (keep_orders && key.route == Route::order) continue;
    p.state = Pending::State::failed;
    p.error = text;
  }
}

void Client::route_error(const ErrorMessage& error) {
  if (is_notice_code(error.code)) return;
  const std::string text = error_text(error);
  // Must come before the connection test, because 1100 is in both lists and would otherwise fail
  // the orders and set broken_ as well.
  if (is_connectivity_code(error.code)) {
    // The gateway lost (or regained, with data lost) its link to IB: data requests in flight
    // are void, but placed orders live on at IB and keep reporting once the link returns, so
    // their streams wait on within their own deadlines.
    fail_all(text, true);
    return;
  }
  if (is_connection_code(error.code)) {
    if (closes_socket(error.code)) socket_.close();
    broken_ = text;
    fail_all(text);
    return;
  }
  if (error.id >= 0) {
    // The id does not say whether it names a request or an order, so both keys are tried and
    // settle() skips the one with nothing open. Error 201 for id 12 thus fails order 12 and leaves
    // the code 201 in its entry.
    settle({Route::request, error.id}, Pending::State::failed, text, error.code);
    settle({Route::order, error.id}, Pending::State::failed, text, error.code);
    return;
  }
  // Requests without an id (open orders, completed orders, account updates, ...) can only be
  // answered by an error without an id.
  for (Route r : SINGLETON_ROUTES) settle({r, 0}, Pending::State::failed, text, error.code);
}

// Fails the streams that were waiting for a message that could not be decoded, so that they do not
// go on as if it had never come. The message id picks the route, and the id read before the
// failure, if any, picks the order or request.
void Client::route_failure(const DecodeFailure& failure, const StreamKey* reader) {
  bool routed = false;
  // settle() does not tell whether it changed anything, so the open check is made here too; routed
  // becomes true only if a stream really took the failure.
  const auto fail = [&](StreamKey key) {
    auto it = pending_.find(key);
    if (it == pending_.end() || it->second.state != Pending::State::open) return;
    settle(key, Pending::State::failed, failure.text);
    routed = true;
  };
  switch (failure.message_id) {
    case in::OPEN_ORDER:
      fail({Route::open_orders, 0});
      // route() may give an open order both to the listing and to the stream of the order, so a
      // broken one fails both.
      if (failure.id) fail({Route::order, *failure.id});
      break;
    case in::ORDER_STATUS:
      if (failure.id) fail({Route::order, *failure.id});
      fail({Route::open_orders, 0});
      break;
    case in::COMPLETED_ORDER:
      fail({Route::completed_orders, 0});
      break;
    case in::ACCT_VALUE:
    case in::PORTFOLIO_VALUE:
    case in::ACCT_UPDATE_TIME:
    case in::ACCT_DOWNLOAD_END:
      fail({Route::account_updates, 0});
      break;
    case in::MANAGED_ACCTS:
      fail({Route::managed_accounts, 0});
      break;
    case in::NEXT_VALID_ID:
      fail({Route::next_valid_id, 0});
      break;
    case in::CURRENT_TIME:
      fail({Route::current_time, 0});
      break;
    case in::EXECUTION_DATA:
      // An execution answers either a request or a placed order, and the failure does not say
      // which, so both keys are tried.
      if (failure.id) {
        fail({Route::request, *failure.id});
        fail({Route::order, *failure.id});
      }
      break;
    default:
      if (failure.id) {
        fail({Route::request, *failure.id});
        fail({Route::order, *failure.id});
      }
      break;
  }
  // A message nobody can be matched with still must not vanish: the read in progress fails.
  if (!routed && reader != nullptr) settle(*reader, Pending::State::failed, failure.text);
}

void Client::route(Message&& message, const StreamKey* reader) {
  (void)reader;
  std::visit(
      [&](auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, ErrorMessage>) {
          route_error(m);
        } else if constexpr (std::is_same_v<T, ManagedAccounts>) {
          deliver({Route::managed_accounts, 0}, message);
        } else if constexpr (std::is_same_v<T, NextValidId>) {
          deliver({Route::next_valid_id, 0}, message);
        } else if constexpr (std::is_same_v<T, CurrentTime>) {
          deliver({Route::current_time, 0}, message);
        } else if constexpr (std::is_same_v<T, AccountValue> || std::is_same_v<T, PortfolioValue> ||
                             std::is_same_v<T, AccountUpdateTime>) {
          deliver({Route::account_updates, 0}, message);
        } else if constexpr (std::is_same_v<T, AccountDownloadEnd>) {
          // Ends the stream once the first full set has arrived. The gateway keeps sending updates
          // until the subscription is cancelled, and deliver() drops them because the stream is no
          // longer open.
          settle({Route::account_updates, 0}, Pending::State::ended);
        } else if constexpr (std::is_same_v<T, PositionMulti> || std::is_same_v<T, AccountUpdateMulti> ||
                             std::is_same_v<T, ContractDetails> || std::is_same_v<T, TickPrice> ||
                             std::is_same_v<T, TickSize> || std::is_same_v<T, TickString> ||
                             std::is_same_v<T, TickGeneric> || std::is_same_v<T, TickRequestParams> ||
                             std::is_same_v<T, MarketDataType>) {
          deliver({Route::request, m.request_id}, message);
        } else if constexpr (std::is_same_v<T, PositionMultiEnd> || std::is_same_v<T, AccountUpdateMultiEnd> ||
                             std::is_same_v<T, ContractDetailsEnd> || std::is_same_v<T, ExecutionDetailsEnd> ||
                             std::is_same_v<T, TickSnapshotEnd>) {
          settle({Route::request, m.request_id}, Pending::State::ended);
        } else if constexpr (std::is_same_v<T, OrderStatus>) {
          // Order ids are counted per client, so order 12 of another client must not reach our
          // order 12. The open-orders listing takes the status whichever client it belongs to.
          if (ours(m.client_id)) deliver({Route::order, m.order_id}, message);
          deliver({Route::open_orders, 0}, message);
        } else if constexpr (std::is_same_v<T, OpenOrder>) {
          if (ours(m.order.client_id)) deliver({Route::order, m.order_id}, message);
          deliver({Route::open_orders, 0}, message);
        } else if constexpr (std::is_same_v<T, OpenOrderEnd>) {
          settle({Route::open_orders, 0}, Pending::State::ended);
        } else if constexpr (std::is_same_v<T, CompletedOrder>) {
          deliver({Route::completed_orders, 0}, message);
        } else if constexpr (std::is_same_v<T, CompletedOrdersEnd>) {
          settle({Route::completed_orders, 0}, Pending::State::ended);
        } else if constexpr (std::is_same_v<T, ExecutionDetails>) {
          // A request id of -1 marks a report that no request asked for, so it goes to the stream
          // of the order if the client id is ours. Requested executions skip that test, since
          // their filter may cover other clients.
          if (m.request_id != -1)
            deliver({Route::request, m.request_id}, message);
          else if (ours(m.client_id))
            deliver({Route::order, m.order_id}, message);
        } else {
          // Commission reports, order-bound notes and unsolicited kinds answer no request.
        }
      },
      message);
}

}  // namespace tws
