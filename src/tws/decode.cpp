#include "tws/decode.hpp"

#include <array>
#include <utility>

#include "tws/protocol.hpp"
#include "tws/wire.hpp"

namespace tws {

std::string_view tick_type_name(int tick_type) {
  switch (tick_type) {
    case 1: return "Bid";
    case 2: return "Ask";
    case 4: return "Last";
    case 9: return "Close";
    case 57: return "Last RTH Trade";
    case 66: return "Delayed Bid";
    case 67: return "Delayed Ask";
    case 68: return "Delayed Last";
    case 75: return "Delayed Close";
    default: return {};
  }
}

namespace {

// A handler reads the fields after the message id into `out`. `id` is set as soon as the request
// or order id has been read, so a failure later in the message can still be routed.
using Handler = void (*)(FieldCursor&, std::optional<std::int64_t>& id, Message& out);

// Most handlers return their message whole.
template <Message (*read)(FieldCursor&, std::optional<std::int64_t>&)>
void returned(FieldCursor& c, std::optional<std::int64_t>& id, Message& out) {
  out = read(c, id);
}

// Long layouts must be consumed exactly: a field more or less means the layout was misread, and
// every value after the slip would be wrong.
void require_end(FieldCursor& c) {
  if (c.ok() && !c.at_end()) c.invalidate("is followed by fields the server version 176 layout does not have");
}

int small_int(FieldCursor& c) { return static_cast<int>(c.optional_integer().value_or(0)); }

// conId, symbol, secType, lastTradeDateOrContractMonth, strike, right, multiplier, exchange,
// currency, localSymbol, tradingClass: the contract block of orders, executions and positions.
Contract contract_block(FieldCursor& c) {
  Contract k;
  k.con_id = c.optional_integer().value_or(0);
  k.symbol = c.owned_text();
  k.sec_type = c.owned_text();
  k.last_trade_date_or_contract_month = c.owned_text();
  k.strike = c.optional_double();
  k.right = c.owned_text();
  k.multiplier = c.owned_text();
  k.exchange = c.owned_text();
  k.currency = c.owned_text();
  k.local_symbol = c.owned_text();
  k.trading_class = c.owned_text();
  return k;
}

// Fields each order condition type carries after its type number: conjunction first, then
// (price) is-more, price, conId, exchange, trigger method; (time) is-more, time; (margin)
// is-more, percent; (execution) secType, exchange, symbol; (volume, percent change) is-more,
// value, conId, exchange.
std::optional<std::size_t> condition_field_count(std::int64_t type) {
  switch (type) {
    case 1: return 6;
    case 3: return 3;
    case 4: return 3;
    case 5: return 4;
    case 6: return 5;
    case 7: return 5;
    default: return std::nullopt;
  }
}

void skip_conditions(FieldCursor& c) {
  const auto count = c.integer();
  if (count < 0 || count > 1000) {
    c.invalidate("holds an impossible condition count");
    return;
  }
  for (std::int64_t i = 0; i < count && c.ok(); ++i) {
    const auto fields = condition_field_count(c.integer());
    if (!fields) {
      c.invalidate("holds an unknown order condition type");
      return;
    }
    c.skip(*fields);
  }
  if (count > 0) c.skip(2);  // conditions ignore RTH, conditions cancel order
}

void skip_counted(FieldCursor& c, std::size_t fields_per_item) {
  const auto count = c.integer();
  if (count < 0 || count > 100000) {
    c.invalidate("holds an impossible item count");
    return;
  }
  c.skip(static_cast<std::size_t>(count) * fields_per_item);
}

// The body of an open or completed order: they share most of their layout but differ in a few
// places, marked by `open`.
void order_body(FieldCursor& c, OrderInfo& o, OrderState& s, bool open) {
  o.action = c.owned_text();
  o.total_quantity = c.optional_decimal();
  o.order_type = c.owned_text();
  o.limit_price = c.optional_double();
  o.aux_price = c.optional_double();
  o.tif = c.owned_text();
  o.oca_group = c.owned_text();
  o.account = c.owned_text();
  o.open_close = c.owned_text();
  c.skip();  // origin
  o.order_ref = c.owned_text();
  if (open) o.client_id = c.optional_integer();
  o.perm_id = c.optional_integer();
  o.outside_rth = c.boolean();
  c.skip();  // hidden
  c.skip();  // discretionary amount
  c.skip();  // good after time
  if (open) c.skip();  // shares allocation (deprecated)
  c.skip(4);  // FA group, method, percentage, profile
  c.skip();   // model code
  c.skip();   // good till date
  c.skip();   // rule 80A
  c.skip();   // percent offset
  c.skip();   // settling firm
  c.skip(3);  // short sale slot, designated location, exempt code
  if (open) c.skip();  // auction strategy
  c.skip(3);  // starting price, stock reference price, delta
  c.skip(2);  // stock range lower, upper
  c.skip();   // display size
  if (open) c.skip();  // block order
  c.skip();   // sweep to fill
  c.skip();   // all or none
  c.skip();   // min quantity
  c.skip();   // OCA type
  if (open) {
    c.skip(3);  // e-trade only, firm quote only, NBBO price cap (deprecated)
    o.parent_id = c.optional_integer();
  }
  c.skip();  // trigger method
  // volatility orders
  c.skip(2);  // volatility, volatility type
  const auto dn_order_type = c.text();
  c.skip();  // delta-neutral aux price
  if (!dn_order_type.empty()) {
    c.skip();                // delta-neutral conId
    if (open) c.skip(4);     // settling firm, clearing account, clearing intent, open/close
    c.skip(3);               // short sale, short sale slot, designated location
  }
  c.skip(2);  // continuous update, reference price type
  c.skip(2);  // trail stop price, trailing percent
  if (open) c.skip(2);  // basis points, basis points type
  c.skip();  // combo legs description
  skip_counted(c, 8);  // combo legs
  skip_counted(c, 1);  // order combo leg prices
  skip_counted(c, 2);  // smart combo routing params
  c.skip(2);  // scale initial, subsequent level size
  const auto increment = c.optional_double();
  if (increment && *increment > 0) c.skip(7);
  if (!c.text().empty()) c.skip();  // hedge type, hedge param
  if (open) c.skip();  // opt out of SMART routing
  c.skip(2);  // clearing account, clearing intent
  c.skip();   // not held
  if (c.boolean()) c.skip(3);  // delta-neutral contract: conId, delta, price
  if (!c.text().empty()) skip_counted(c, 2);  // algo strategy and its params
  c.skip();  // solicited
  if (open) {
    c.skip();  // what-if
    s.status = c.owned_text();
    c.skip(6);  // margin before and change
    c.skip(3);  // margin after
    c.skip(4);  // commission, min, max, currency
    s.warning_text = c.owned_text();
  } else {
    s.status = c.owned_text();
  }
  c.skip(2);  // randomize size, randomize price
  if (o.order_type == "PEG BENCH") c.skip(5);
  skip_conditions(c);
  if (open) {
    c.skip(8);  // adjusted order type, trigger, trail stop, limit offset, adjusted stop, stop limit, trailing amount, unit
    c.skip(3);  // soft dollar tier
    c.skip();   // cash quantity
    c.skip(3);  // don't use auto price for hedge, OMS container, discretionary up to limit
    c.skip(5);  // use price management algo, duration, post to ATS, auto cancel parent, PEG BEST/MID: min trade qty
    c.skip(4);  // min compete size, compete against best offset, mid offset at whole, at half
  } else {
    c.skip(2);  // trail stop price, limit price offset
    c.skip();   // cash quantity
    c.skip(2);  // don't use auto price for hedge, OMS container
    c.skip();   // auto cancel date
    o.filled_quantity = c.optional_decimal();
    c.skip();   // ref futures conId
    c.skip();   // auto cancel parent
    c.skip();   // shareholder
    c.skip(2);  // imbalance only, route marketable to BBO
    c.skip();   // parent permId
    s.completed_time = c.owned_text();
    s.completed_status = c.owned_text();
    c.skip(5);  // PEG BEST / PEG MID attributes
  }
}

// The ticks, which come by the thousand, are read into the message itself: a record built beside
// it and copied in costs a stalled load for each field that GCC stored narrower.
void tick_price(FieldCursor& c, std::optional<std::int64_t>& id, Message& out) {
  c.skip();  // version
  auto& m = out.emplace<TickPrice>();
  m.request_id = c.integer();
  id = m.request_id;
  m.tick_type = static_cast<int>(c.integer());
  m.price = c.optional_double();
  m.size = c.optional_decimal();
  m.attributes = c.optional_integer().value_or(0);
}

void tick_size(FieldCursor& c, std::optional<std::int64_t>& id, Message& out) {
  c.skip();
  auto& m = out.emplace<TickSize>();
  m.request_id = c.integer();
  id = m.request_id;
  m.tick_type = static_cast<int>(c.integer());
  m.size = c.optional_decimal();
}

void tick_generic(FieldCursor& c, std::optional<std::int64_t>& id, Message& out) {
  c.skip();
  auto& m = out.emplace<TickGeneric>();
  m.request_id = c.integer();
  id = m.request_id;
  m.tick_type = static_cast<int>(c.integer());
  m.value = c.optional_double();
}

void tick_string(FieldCursor& c, std::optional<std::int64_t>& id, Message& out) {
  c.skip();
  auto& m = out.emplace<TickString>();
  m.request_id = c.integer();
  id = m.request_id;
  m.tick_type = static_cast<int>(c.integer());
  m.value = c.owned_text();
}

Message order_status(FieldCursor& c, std::optional<std::int64_t>& id) {
  // No version field from server version 131.
  OrderStatus m;
  m.order_id = c.integer();
  id = m.order_id;
  m.status = c.owned_text();
  m.filled = c.optional_decimal();
  m.remaining = c.optional_decimal();
  m.average_fill_price = c.optional_double();
  m.perm_id = c.optional_integer();
  m.parent_id = c.optional_integer();
  m.last_fill_price = c.optional_double();
  m.client_id = c.optional_integer();
  m.why_held = c.owned_text();
  m.market_cap_price = c.optional_double();
  return m;
}

Message error_message(FieldCursor& c, std::optional<std::int64_t>& id) {
  c.skip();  // version
  ErrorMessage m;
  m.id = c.optional_integer().value_or(-1);
  id = m.id;
  m.code = c.optional_integer().value_or(0);
  m.message = c.owned_text();
  m.advanced_order_reject = c.owned_text();
  return m;
}

Message open_order(FieldCursor& c, std::optional<std::int64_t>& id) {
  // No version field from server version 145.
  OpenOrder m;
  m.order_id = c.integer();
  id = m.order_id;
  m.contract = contract_block(c);
  order_body(c, m.order, m.state, true);
  require_end(c);
  return m;
}

Message account_value(FieldCursor& c, std::optional<std::int64_t>&) {
  c.skip();
  AccountValue m;
  m.key = c.owned_text();
  m.value = c.owned_text();
  m.currency = c.owned_text();
  m.account = c.owned_text();
  return m;
}

Message portfolio_value(FieldCursor& c, std::optional<std::int64_t>&) {
  const auto version = c.integer();
  if (version < 8 && c.ok()) {
    c.invalidate("is a portfolio layout older than version 8");
    return PortfolioValue{};
  }
  PortfolioValue m;
  m.contract = contract_block(c);
  // The portfolio message sends the primary exchange where the others send the exchange.
  m.contract.primary_exchange = std::exchange(m.contract.exchange, {});
  m.position = c.optional_decimal();
  m.market_price = c.optional_double();
  m.market_value = c.optional_double();
  m.average_cost = c.optional_double();
  m.unrealized_pnl = c.optional_double();
  m.realized_pnl = c.optional_double();
  m.account = c.owned_text();
  require_end(c);
  return m;
}

Message account_update_time(FieldCursor& c, std::optional<std::int64_t>&) {
  c.skip();
  return AccountUpdateTime{c.owned_text()};
}

Message next_valid_id(FieldCursor& c, std::optional<std::int64_t>&) {
  c.skip();
  return NextValidId{c.integer()};
}

Message contract_data(FieldCursor& c, std::optional<std::int64_t>& id) {
  // No version field from server version 164.
  ContractDetails m;
  m.request_id = c.integer();
  id = m.request_id;
  m.contract.symbol = c.owned_text();
  m.contract.sec_type = c.owned_text();
  m.contract.last_trade_date_or_contract_month = c.owned_text();
  m.contract.strike = c.optional_double();
  m.contract.right = c.owned_text();
  m.contract.exchange = c.owned_text();
  m.contract.currency = c.owned_text();
  m.contract.local_symbol = c.owned_text();
  m.market_name = c.owned_text();
  m.contract.trading_class = c.owned_text();
  m.contract.con_id = c.optional_integer().value_or(0);
  m.min_tick = c.optional_double();
  m.contract.multiplier = c.owned_text();
  m.order_types = c.owned_text();
  m.valid_exchanges = c.owned_text();
  c.skip(2);  // price magnifier, underlying conId
  m.long_name = c.owned_text();
  m.contract.primary_exchange = c.owned_text();
  c.skip(4);  // contract month, industry, category, subcategory
  m.time_zone_id = c.owned_text();
  c.skip(2);  // trading hours, liquid hours
  c.skip(2);  // EV rule, EV multiplier
  skip_counted(c, 2);  // security id list
  c.skip();   // aggregation group
  c.skip(2);  // underlying symbol, underlying security type
  c.skip();   // market rule ids
  c.skip();   // real expiration date
  m.stock_type = c.owned_text();
  c.skip(3);  // min size, size increment, suggested size increment
  require_end(c);
  return m;
}

Message execution_data(FieldCursor& c, std::optional<std::int64_t>& id) {
  // No version field from server version 136.
  ExecutionDetails m;
  m.request_id = c.integer();
  m.order_id = c.integer();
  id = m.request_id != -1 ? m.request_id : m.order_id;
  m.contract = contract_block(c);
  m.exec_id = c.owned_text();
  m.time = c.owned_text();
  m.account = c.owned_text();
  m.exchange = c.owned_text();
  m.side = c.owned_text();
  m.shares = c.optional_decimal();
  m.price = c.optional_double();
  m.perm_id = c.optional_integer();
  m.client_id = c.optional_integer();
  m.liquidation = c.optional_integer().value_or(0);
  m.cumulative_quantity = c.optional_decimal();
  m.average_price = c.optional_double();
  m.order_ref = c.owned_text();
  m.ev_rule = c.owned_text();
  m.ev_multiplier = c.optional_double();
  m.model_code = c.owned_text();
  m.last_liquidity = c.optional_integer();
  require_end(c);
  return m;
}

Message managed_accounts(FieldCursor& c, std::optional<std::int64_t>&) {
  c.skip();
  ManagedAccounts m;
  const auto list = c.text();
  std::size_t start = 0;
  while (start <= list.size()) {
    const auto comma = list.find(',', start);
    const auto piece = list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (!piece.empty()) m.accounts.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return m;
}

Message current_time(FieldCursor& c, std::optional<std::int64_t>&) {
  c.skip();
  return CurrentTime{c.integer()};
}

Message contract_data_end(FieldCursor& c, std::optional<std::int64_t>& id) {
  c.skip();
  ContractDetailsEnd m{c.integer()};
  id = m.request_id;
  return m;
}

Message open_order_end(FieldCursor&, std::optional<std::int64_t>&) { return OpenOrderEnd{}; }

Message account_download_end(FieldCursor& c, std::optional<std::int64_t>&) {
  c.skip();
  return AccountDownloadEnd{c.owned_text()};
}

Message execution_data_end(FieldCursor& c, std::optional<std::int64_t>& id) {
  c.skip();
  ExecutionDetailsEnd m{c.integer()};
  id = m.request_id;
  return m;
}

Message tick_snapshot_end(FieldCursor& c, std::optional<std::int64_t>& id) {
  c.skip();
  TickSnapshotEnd m{c.integer()};
  id = m.request_id;
  return m;
}

Message on_market_data_type(FieldCursor& c, std::optional<std::int64_t>& id) {
  c.skip();
  MarketDataType m;
  m.request_id = c.integer();
  id = m.request_id;
  m.market_data_type = small_int(c);
  return m;
}

Message commission_report(FieldCursor& c, std::optional<std::int64_t>&) {
  c.skip();
  CommissionReport m;
  m.exec_id = c.owned_text();
  m.commission = c.optional_double();
  m.currency = c.owned_text();
  m.realized_pnl = c.optional_double();
  m.yield = c.optional_double();
  m.yield_redemption_date = c.optional_integer();
  return m;
}

Message position_multi(FieldCursor& c, std::optional<std::int64_t>& id) {
  c.skip();
  PositionMulti m;
  m.request_id = c.integer();
  id = m.request_id;
  m.account = c.owned_text();
  m.contract = contract_block(c);
  m.position = c.optional_decimal();
  m.average_cost = c.optional_double();
  m.model_code = c.owned_text();
  require_end(c);
  return m;
}

Message position_multi_end(FieldCursor& c, std::optional<std::int64_t>& id) {
  c.skip();
  PositionMultiEnd m{c.integer()};
  id = m.request_id;
  return m;
}

Message account_update_multi(FieldCursor& c, std::optional<std::int64_t>& id) {
  c.skip();
  AccountUpdateMulti m;
  m.request_id = c.integer();
  id = m.request_id;
  m.account = c.owned_text();
  m.model_code = c.owned_text();
  m.key = c.owned_text();
  m.value = c.owned_text();
  m.currency = c.owned_text();
  return m;
}

Message account_update_multi_end(FieldCursor& c, std::optional<std::int64_t>& id) {
  c.skip();
  AccountUpdateMultiEnd m{c.integer()};
  id = m.request_id;
  return m;
}

Message tick_req_params(FieldCursor& c, std::optional<std::int64_t>& id) {
  TickRequestParams m;
  m.request_id = c.integer();
  id = m.request_id;
  m.min_tick = c.optional_double();
  m.bbo_exchange = c.owned_text();
  m.snapshot_permissions = c.optional_integer();
  return m;
}

Message order_bound(FieldCursor& c, std::optional<std::int64_t>&) {
  OrderBound m;
  m.perm_id = c.integer();
  m.client_id = c.integer();
  m.order_id = c.integer();
  return m;
}

Message completed_order(FieldCursor& c, std::optional<std::int64_t>&) {
  CompletedOrder m;
  m.contract = contract_block(c);
  order_body(c, m.order, m.state, false);
  require_end(c);
  return m;
}

Message completed_orders_end(FieldCursor&, std::optional<std::int64_t>&) { return CompletedOrdersEnd{}; }

constexpr std::size_t TABLE_SIZE = 128;

constexpr std::array<Handler, TABLE_SIZE> make_table() {
  std::array<Handler, TABLE_SIZE> t{};
  t[in::TICK_PRICE] = tick_price;
  t[in::TICK_SIZE] = tick_size;
  t[in::ORDER_STATUS] = returned<order_status>;
  t[in::ERR_MSG] = returned<error_message>;
  t[in::OPEN_ORDER] = returned<open_order>;
  t[in::ACCT_VALUE] = returned<account_value>;
  t[in::PORTFOLIO_VALUE] = returned<portfolio_value>;
  t[in::ACCT_UPDATE_TIME] = returned<account_update_time>;
  t[in::NEXT_VALID_ID] = returned<next_valid_id>;
  t[in::CONTRACT_DATA] = returned<contract_data>;
  t[in::EXECUTION_DATA] = returned<execution_data>;
  t[in::MANAGED_ACCTS] = returned<managed_accounts>;
  t[in::TICK_GENERIC] = tick_generic;
  t[in::TICK_STRING] = tick_string;
  t[in::CURRENT_TIME] = returned<current_time>;
  t[in::CONTRACT_DATA_END] = returned<contract_data_end>;
  t[in::OPEN_ORDER_END] = returned<open_order_end>;
  t[in::ACCT_DOWNLOAD_END] = returned<account_download_end>;
  t[in::EXECUTION_DATA_END] = returned<execution_data_end>;
  t[in::TICK_SNAPSHOT_END] = returned<tick_snapshot_end>;
  t[in::MARKET_DATA_TYPE] = returned<on_market_data_type>;
  t[in::COMMISSION_REPORT] = returned<commission_report>;
  t[in::POSITION_MULTI] = returned<position_multi>;
  t[in::POSITION_MULTI_END] = returned<position_multi_end>;
  t[in::ACCOUNT_UPDATE_MULTI] = returned<account_update_multi>;
  t[in::ACCOUNT_UPDATE_MULTI_END] = returned<account_update_multi_end>;
  t[in::TICK_REQ_PARAMS] = returned<tick_req_params>;
  t[in::ORDER_BOUND] = returned<order_bound>;
  t[in::COMPLETED_ORDER] = returned<completed_order>;
  t[in::COMPLETED_ORDERS_END] = returned<completed_orders_end>;
  return t;
}

constexpr std::array<Handler, TABLE_SIZE> TABLE = make_table();

}  // namespace

std::expected<Message, DecodeFailure> decode(std::string_view body) {
  FieldCursor cursor(body);
  const auto message_id = cursor.integer();
  const int id_number = static_cast<int>(message_id);
  // One object carries every outcome out, so that the message is never moved on its way.
  std::expected<Message, DecodeFailure> decoded(std::in_place, std::in_place_type<Unsolicited>, Unsolicited{id_number});
  if (!cursor.ok()) {
    decoded = std::unexpected(
        DecodeFailure{0, std::nullopt, "IBKR Gateway sent a message without an id: " + cursor.error()});
    return decoded;
  }
  if (message_id <= 0 || message_id >= static_cast<std::int64_t>(TABLE_SIZE) || TABLE[id_number] == nullptr)
    return decoded;
  std::optional<std::int64_t> routed_id;
  TABLE[id_number](cursor, routed_id, *decoded);
  if (!cursor.ok())
    decoded = std::unexpected(DecodeFailure{
        id_number, routed_id,
        "IBKR Gateway message " + std::to_string(id_number) + " could not be decoded: " + cursor.error()});
  return decoded;
}

}  // namespace tws
