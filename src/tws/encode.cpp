#include "tws/encode.hpp"

#include <cmath>

#include "tws/protocol.hpp"
#include "tws/wire.hpp"

namespace tws {

Contract stock_contract(std::string symbol, std::string exchange, std::string currency,
                        std::int64_t con_id, std::string primary_exchange) {
  Contract c;
  c.con_id = con_id;
  c.symbol = std::move(symbol);
  c.sec_type = "STK";
  c.exchange = std::move(exchange);
  c.currency = std::move(currency);
  c.primary_exchange = std::move(primary_exchange);
  return c;
}

std::expected<Order, std::string> build_order(OrderAction action, double quantity, OrderKind kind,
                                              std::optional<double> limit_price, bool outside_rth,
                                              std::string account, std::string order_ref) {
  if (!std::isfinite(quantity) || quantity <= 0)
    return std::unexpected("order quantity must be a positive number");
  if (kind == OrderKind::limit && (!limit_price || !std::isfinite(*limit_price) || *limit_price <= 0))
    return std::unexpected("a limit order needs a positive limit price");
  if (kind == OrderKind::market && limit_price)
    return std::unexpected("a market order takes no limit price");
  if (!is_field_safe(account) || !is_field_safe(order_ref))
    return std::unexpected("order account and reference must not contain control characters");
  Order order;
  order.action = action == OrderAction::buy ? "BUY" : "SELL";
  order.total_quantity = quantity;
  order.order_type = kind == OrderKind::market ? "MKT" : "LMT";
  order.limit_price = limit_price;
  order.outside_rth = outside_rth;
  order.account = std::move(account);
  order.order_ref = std::move(order_ref);
  return order;
}

}  // namespace tws

namespace tws::encode {

namespace {

// Contract fields shared by market data, contract details and order placement, in their order:
// conId, symbol, secType, lastTradeDateOrContractMonth, strike, right, multiplier, exchange,
// primaryExchange, currency, localSymbol, tradingClass.
void contract_fields(FieldWriter& w, const Contract& c) {
  w.integer(c.con_id)
      .text(c.symbol)
      .text(c.sec_type)
      .text(c.last_trade_date_or_contract_month)
      .number(c.strike.value_or(0.0))
      .text(c.right)
      .text(c.multiplier)
      .text(c.exchange)
      .text(c.primary_exchange)
      .text(c.currency)
      .text(c.local_symbol)
      .text(c.trading_class);
}

}  // namespace

Body start_api(std::int64_t client_id) {
  // version 2, client id, optional capabilities
  return std::move(FieldWriter().integer(out::START_API).integer(2).integer(client_id).empty()).finish();
}

Body req_managed_accts() { return std::move(FieldWriter().integer(out::REQ_MANAGED_ACCTS).integer(1)).finish(); }

Body req_current_time() { return std::move(FieldWriter().integer(out::REQ_CURRENT_TIME).integer(1)).finish(); }

Body req_ids() {
  // version 1, number of ids (deprecated, always 1)
  return std::move(FieldWriter().integer(out::REQ_IDS).integer(1).integer(1)).finish();
}

Body req_account_updates(bool subscribe, const std::string& account) {
  return std::move(FieldWriter().integer(out::REQ_ACCT_DATA).integer(2).boolean(subscribe).text(account))
      .finish();
}

Body req_account_updates_multi(std::int64_t request_id, const std::string& account,
                               const std::string& model_code, bool ledger_and_nlv) {
  return std::move(FieldWriter()
                       .integer(out::REQ_ACCOUNT_UPDATES_MULTI)
                       .integer(1)
                       .integer(request_id)
                       .text(account)
                       .text(model_code)
                       .boolean(ledger_and_nlv))
      .finish();
}

Body cancel_account_updates_multi(std::int64_t request_id) {
  return std::move(FieldWriter().integer(out::CANCEL_ACCOUNT_UPDATES_MULTI).integer(1).integer(request_id))
      .finish();
}

Body req_positions_multi(std::int64_t request_id, const std::string& account,
                         const std::string& model_code) {
  return std::move(FieldWriter()
                       .integer(out::REQ_POSITIONS_MULTI)
                       .integer(1)
                       .integer(request_id)
                       .text(account)
                       .text(model_code))
      .finish();
}

Body cancel_positions_multi(std::int64_t request_id) {
  return std::move(FieldWriter().integer(out::CANCEL_POSITIONS_MULTI).integer(1).integer(request_id)).finish();
}

Body req_all_open_orders() { return std::move(FieldWriter().integer(out::REQ_ALL_OPEN_ORDERS).integer(1)).finish(); }

Body req_completed_orders(bool api_only) {
  return std::move(FieldWriter().integer(out::REQ_COMPLETED_ORDERS).boolean(api_only)).finish();
}

Body req_executions(std::int64_t request_id, const ExecutionFilter& filter) {
  if (filter.last_n_days && *filter.last_n_days != 1)
    return std::unexpected("IBKR Gateway server version 176 reports executions of the current day only");
  return std::move(FieldWriter()
                       .integer(out::REQ_EXECUTIONS)
                       .integer(3)
                       .integer(request_id)
                       .integer(filter.client_id.value_or(0))
                       .text(filter.account)
                       .text(filter.time)
                       .text(filter.symbol)
                       .text(filter.sec_type)
                       .text(filter.exchange)
                       .text(filter.side))
      .finish();
}

Body req_contract_details(std::int64_t request_id, const Contract& contract) {
  FieldWriter w;
  w.integer(out::REQ_CONTRACT_DATA).integer(8).integer(request_id);
  contract_fields(w, contract);
  w.boolean(false)  // include expired
      .empty()      // secIdType
      .empty()      // secId
      .empty();     // issuerId
  return std::move(w).finish();
}

Body req_market_data_type(int market_data_type) {
  return std::move(FieldWriter().integer(out::REQ_MARKET_DATA_TYPE).integer(1).integer(market_data_type))
      .finish();
}

Body req_mkt_data(std::int64_t request_id, const Contract& contract, const std::string& generic_ticks,
                  bool snapshot, bool regulatory_snapshot) {
  FieldWriter w;
  w.integer(out::REQ_MKT_DATA).integer(11).integer(request_id);
  contract_fields(w, contract);
  w.boolean(false)  // no delta-neutral contract
      .text(generic_ticks)
      .boolean(snapshot)
      .boolean(regulatory_snapshot)
      .empty();  // market data options
  return std::move(w).finish();
}

Body cancel_mkt_data(std::int64_t request_id) {
  return std::move(FieldWriter().integer(out::CANCEL_MKT_DATA).integer(2).integer(request_id)).finish();
}

Body place_order(std::int64_t order_id, const Contract& contract, const Order& order) {
  if (!std::isfinite(order.total_quantity) || order.total_quantity <= 0)
    return std::unexpected("order quantity must be a positive number");
  FieldWriter w;
  // From server version 145 the message carries no version field.
  w.integer(out::PLACE_ORDER).integer(order_id);
  contract_fields(w, contract);
  w.empty()  // secIdType
      .empty();  // secId
  w.text(order.action)
      .number(order.total_quantity)
      .text(order.order_type)
      .number(order.limit_price)
      .empty()  // aux price
      .text(order.tif)
      .empty()  // oca group
      .text(order.account)
      .empty()     // open/close
      .integer(0)  // origin: customer
      .text(order.order_ref)
      .boolean(true)   // transmit
      .integer(0)      // parent id
      .boolean(false)  // block order
      .boolean(false)  // sweep to fill
      .integer(0)      // display size
      .integer(0)      // trigger method
      .boolean(order.outside_rth)
      .boolean(false);  // hidden
  w.empty()        // shares allocation (deprecated)
      .number(0.0)  // discretionary amount
      .empty()      // good after time
      .empty()      // good till date
      .empty()      // FA group
      .empty()      // FA method
      .empty()      // FA percentage
      .empty()      // FA profile (still sent below server version 177)
      .empty()      // model code
      .integer(0)   // short sale slot
      .empty()      // designated location
      .integer(-1)  // exempt code
      .integer(0)   // OCA type
      .empty()      // rule 80A
      .empty()      // settling firm
      .boolean(false)  // all or none
      .empty()         // min quantity
      .empty()         // percent offset
      .boolean(false)  // e-trade only (deprecated)
      .boolean(false)  // firm quote only (deprecated)
      .empty()         // NBBO price cap (deprecated)
      .integer(0)      // auction strategy
      .empty()         // starting price
      .empty()         // stock reference price
      .empty()         // delta
      .empty()         // stock range lower
      .empty()         // stock range upper
      .boolean(false)  // override percentage constraints
      .empty()         // volatility
      .empty()         // volatility type
      .empty()         // delta-neutral order type
      .empty()         // delta-neutral aux price
      .boolean(false)  // continuous update
      .empty()         // reference price type
      .empty()         // trail stop price
      .empty()         // trailing percent
      .empty()         // scale initial level size
      .empty()         // scale subsequent level size
      .empty()         // scale price increment
      .empty()         // scale table
      .empty()         // active start time
      .empty()         // active stop time
      .empty()         // hedge type
      .boolean(false)  // opt out of SMART routing
      .empty()         // clearing account
      .empty()         // clearing intent
      .boolean(false)  // not held
      .boolean(false)  // no delta-neutral contract
      .empty()         // algo strategy
      .empty()         // algo id
      .boolean(false)  // what-if
      .empty()         // misc options
      .boolean(false)  // solicited
      .boolean(false)  // randomize size
      .boolean(false)  // randomize price
      .integer(0)      // conditions count
      .empty()         // adjusted order type
      .empty()         // trigger price
      .empty()         // limit price offset
      .empty()         // adjusted stop price
      .empty()         // adjusted stop limit price
      .empty()         // adjusted trailing amount
      .integer(0)      // adjustable trailing unit
      .empty()         // ext operator
      .empty()         // soft dollar tier name
      .empty()         // soft dollar tier value
      .empty()         // cash quantity
      .empty()         // MiFID II decision maker
      .empty()         // MiFID II decision algo
      .empty()         // MiFID II execution trader
      .empty()         // MiFID II execution algo
      .boolean(false)  // don't use auto price for hedge
      .boolean(false)  // OMS container
      .boolean(false)  // discretionary up to limit price
      .empty()         // use price management algo (unset: the gateway decides)
      .empty()         // duration
      .empty()         // post to ATS
      .boolean(false)  // auto cancel parent
      .empty()         // advanced error override
      .empty();        // manual order time
  // Only orders routed to IBKRATS carry a minimum trade quantity at this version.
  if (contract.exchange == "IBKRATS") w.empty();
  return std::move(w).finish();
}

Body cancel_order(std::int64_t order_id, const std::string& manual_order_cancel_time) {
  return std::move(FieldWriter()
                       .integer(out::CANCEL_ORDER)
                       .integer(1)
                       .integer(order_id)
                       .text(manual_order_cancel_time))
      .finish();
}

}  // namespace tws::encode
