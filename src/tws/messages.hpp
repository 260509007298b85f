// Records of the TWS API: what the client sends (contracts, orders, filters) and every message
// it reads, decoded. Absent values are std::nullopt: the protocol's unset markers never reach
// these records as numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tws {

struct Contract {
  std::int64_t con_id = 0;
  std::string symbol;
  std::string sec_type;  // "STK" for stocks
  std::string last_trade_date_or_contract_month;
  std::optional<double> strike;
  std::string right;
  std::string multiplier;
  std::string exchange;
  std::string primary_exchange;
  std::string currency;
  std::string local_symbol;
  std::string trading_class;
};

// A stock contract: symbol, exchange (route) and currency, optionally pinned to a contract id and
// primary exchange.
Contract stock_contract(std::string symbol, std::string exchange, std::string currency,
                        std::int64_t con_id = 0, std::string primary_exchange = {});

enum class OrderAction { buy, sell };
enum class OrderKind { market, limit };

// The order the client places: only what automatic execution sets; time in force stays "DAY".
struct Order {
  std::string action;       // "BUY" or "SELL"
  double total_quantity = 0;
  std::string order_type;   // "MKT" or "LMT"
  std::optional<double> limit_price;
  bool outside_rth = false;
  std::string account;
  std::string order_ref;
  std::string tif = "DAY";
};

struct ExecutionFilter {
  std::optional<std::int64_t> client_id;  // absent: every client
  std::string account;
  std::string time;       // "yyyymmdd-hh:mm:ss" or empty
  std::string symbol;
  std::string sec_type;
  std::string exchange;
  std::string side;
  // The gateway reports the current day's executions; server version 176 has no field for more
  // days, so only 1 (or absent) can be honoured.
  std::optional<int> last_n_days;
};

// ---- messages read ----

struct ErrorMessage {
  std::int64_t id = -1;
  std::int64_t code = 0;
  std::string message;
  std::string advanced_order_reject;
};
struct ManagedAccounts {
  std::vector<std::string> accounts;  // empty pieces dropped
};
struct NextValidId {
  std::int64_t order_id = 0;
};
struct CurrentTime {
  std::int64_t unix_seconds = 0;
};
struct AccountValue {
  std::string key, value, currency, account;
};
struct PortfolioValue {
  Contract contract;
  std::optional<double> position, market_price, market_value, average_cost, unrealized_pnl,
      realized_pnl;
  std::string account;
};
struct AccountUpdateTime {
  std::string time;
};
struct AccountDownloadEnd {
  std::string account;
};
struct PositionMulti {
  std::int64_t request_id = 0;
  std::string account;
  Contract contract;
  std::optional<double> position, average_cost;
  std::string model_code;
};
struct PositionMultiEnd {
  std::int64_t request_id = 0;
};
struct AccountUpdateMulti {
  std::int64_t request_id = 0;
  std::string account, model_code, key, value, currency;
};
struct AccountUpdateMultiEnd {
  std::int64_t request_id = 0;
};
struct OrderStatus {
  std::int64_t order_id = 0;
  std::string status;
  std::optional<double> filled, remaining, average_fill_price;
  std::optional<std::int64_t> perm_id, parent_id;
  std::optional<double> last_fill_price;
  std::optional<std::int64_t> client_id;
  std::string why_held;
  std::optional<double> market_cap_price;
};
// The parts of an order as the gateway reports it that the program reads.
struct OrderInfo {
  std::string action;
  std::optional<double> total_quantity;
  std::string order_type;
  std::optional<double> limit_price, aux_price;
  std::string tif, oca_group, account, open_close;
  std::string order_ref;
  std::optional<std::int64_t> client_id, perm_id, parent_id;
  bool outside_rth = false;
  std::optional<double> filled_quantity;  // completed orders only
};
struct OrderState {
  std::string status;
  std::string warning_text;
  std::string completed_time;    // completed orders only
  std::string completed_status;  // completed orders only
};
struct OpenOrder {
  std::int64_t order_id = 0;
  Contract contract;
  OrderInfo order;
  OrderState state;
};
struct OpenOrderEnd {};
// A completed order carries no order id on the wire.
struct CompletedOrder {
  Contract contract;
  OrderInfo order;
  OrderState state;
};
struct CompletedOrdersEnd {};
struct ExecutionDetails {
  std::int64_t request_id = -1;  // -1 for reports of a placed order
  std::int64_t order_id = 0;
  Contract contract;
  std::string exec_id, time, account, exchange, side;
  std::optional<double> shares, price;
  std::optional<std::int64_t> perm_id, client_id;
  std::int64_t liquidation = 0;
  std::optional<double> cumulative_quantity, average_price;
  std::string order_ref, ev_rule;
  std::optional<double> ev_multiplier;
  std::string model_code;
  std::optional<std::int64_t> last_liquidity;
};
struct ExecutionDetailsEnd {
  std::int64_t request_id = 0;
};
struct CommissionReport {
  std::string exec_id;
  std::optional<double> commission;
  std::string currency;
  std::optional<double> realized_pnl, yield;
  std::optional<std::int64_t> yield_redemption_date;
};
struct ContractDetails {
  std::int64_t request_id = 0;
  Contract contract;
  std::string market_name;
  std::optional<double> min_tick;
  std::string order_types, valid_exchanges;
  std::string long_name;
  std::string time_zone_id;
  std::string stock_type;
};
struct ContractDetailsEnd {
  std::int64_t request_id = 0;
};
struct TickPrice {
  std::int64_t request_id = 0;
  int tick_type = 0;
  std::optional<double> price;
  std::optional<double> size;
  std::int64_t attributes = 0;
};
struct TickSize {
  std::int64_t request_id = 0;
  int tick_type = 0;
  std::optional<double> size;
};
struct TickString {
  std::int64_t request_id = 0;
  int tick_type = 0;
  std::string value;
};
struct TickGeneric {
  std::int64_t request_id = 0;
  int tick_type = 0;
  std::optional<double> value;
};
struct TickRequestParams {
  std::int64_t request_id = 0;
  std::optional<double> min_tick;
  std::string bbo_exchange;
  std::optional<std::int64_t> snapshot_permissions;
};
struct MarketDataType {
  std::int64_t request_id = 0;
  int market_data_type = 0;
};
struct TickSnapshotEnd {
  std::int64_t request_id = 0;
};
struct OrderBound {
  std::int64_t perm_id = 0, client_id = 0, order_id = 0;
};
// A message id the client requests nothing for (news bulletins, display groups, ...).
struct Unsolicited {
  int message_id = 0;
};

using Message =
    std::variant<ErrorMessage, ManagedAccounts, NextValidId, CurrentTime, AccountValue, PortfolioValue,
                 AccountUpdateTime, AccountDownloadEnd, PositionMulti, PositionMultiEnd,
                 AccountUpdateMulti, AccountUpdateMultiEnd, OrderStatus, OpenOrder, OpenOrderEnd,
                 CompletedOrder, CompletedOrdersEnd, ExecutionDetails, ExecutionDetailsEnd,
                 CommissionReport, ContractDetails, ContractDetailsEnd, TickPrice, TickSize,
                 TickString, TickGeneric, TickRequestParams, MarketDataType, TickSnapshotEnd,
                 OrderBound, Unsolicited>;

// Tick type names of the price ticks the program reads ("Bid", "Delayed Last", ...); empty for
// every other tick type.
std::string_view tick_type_name(int tick_type);

}  // namespace tws
