// The account as an execution is sized against: positions, working orders and quotes, with the
// records both brokers fill and the page reads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record_fields.hpp"
#include "planning/market_clock.hpp"

namespace planning {

// Holdings may be fractional, and negative for a short position.
struct BrokerPosition {
  std::string symbol;
  double quantity = 0;
  std::optional<double> availableQuantity;
  double averageCost = 0;
  std::optional<double> marketPrice;
  std::optional<double> marketValue;
  std::optional<std::string> marketValueAsOf;
  std::optional<std::string> marketValueSource;

  static constexpr std::string_view record_name = "BrokerPosition";
  static constexpr auto fields() {
    using S = BrokerPosition;
    return std::tuple{records::field("symbol", &S::symbol),
                      records::field("quantity", &S::quantity),
                      records::field("availableQuantity", &S::availableQuantity),
                      records::field("averageCost", &S::averageCost),
                      records::field("marketPrice", &S::marketPrice),
                      records::field("marketValue", &S::marketValue),
                      records::field("marketValueAsOf", &S::marketValueAsOf),
                      records::field("marketValueSource", &S::marketValueSource)};
  }
};

struct BrokerOpenOrder {
  std::int32_t orderId = 0;
  std::string symbol;
  std::string side;  // "buy", or "sell" for every other action
  double quantity = 0;
  double limitPrice = 0;  // 0 when the order has none
  std::string status;
  std::string orderRef;

  static constexpr std::string_view record_name = "BrokerOpenOrder";
  static constexpr auto fields() {
    using S = BrokerOpenOrder;
    return std::tuple{records::field("orderId", &S::orderId),
                      records::field("symbol", &S::symbol),
                      records::field("side", &S::side),
                      records::field("quantity", &S::quantity),
                      records::field("limitPrice", &S::limitPrice),
                      records::field("status", &S::status),
                      records::field("orderRef", &S::orderRef)};
  }
};

// Market-data type words: "unknown", "realtime", "frozen", "delayed", "delayed_frozen".
inline constexpr std::string_view MARKET_DATA_REALTIME = "realtime";
inline constexpr std::string_view MARKET_DATA_DELAYED = "delayed";

// Every key is written, an absent bid, ask or last as null.
struct Quote {
  std::string symbol;
  double price = 0;
  std::optional<double> bid;
  std::optional<double> ask;
  std::optional<double> last;
  std::string marketDataType;
  std::string route;
  std::string primaryExchange;
  std::int32_t contractId = 0;
  TradingSession session = TradingSession::closed;
  std::string asOf;

  static constexpr std::string_view record_name = "Quote";
  static constexpr bool write_null_optionals = true;
  static constexpr auto fields() {
    using S = Quote;
    return std::tuple{records::field("symbol", &S::symbol),
                      records::field("price", &S::price),
                      records::field("bid", &S::bid),
                      records::field("ask", &S::ask),
                      records::field("last", &S::last),
                      records::field("marketDataType", &S::marketDataType),
                      records::field("route", &S::route),
                      records::field("primaryExchange", &S::primaryExchange),
                      records::field("contractId", &S::contractId),
                      records::field("session", &S::session),
                      records::field("asOf", &S::asOf)};
  }
};

// Why a symbol has no usable quote, or why a position's portfolio valuation failed.
struct QuoteIssue {
  std::string symbol;
  std::string message;

  static constexpr std::string_view record_name = "QuoteIssue";
  static constexpr auto fields() {
    return std::tuple{records::field("symbol", &QuoteIssue::symbol), records::field("message", &QuoteIssue::message)};
  }
};

// The stock contract a symbol's orders are routed to in the current session.
struct SessionContract {
  std::string symbol;
  std::string exchange;  // the route: "SMART", or "OVERNIGHT" in the overnight session
  std::string primaryExchange;
  std::int32_t contractId = 0;
  std::string currency;  // "USD"
};

// The records of a child order that both brokers report, each the shared core of one record kind
// with the broker's order id: a number at Interactive Brokers, text (digits) at Longbridge. A
// broker's record derives from its core and lists its own fields after the core's, so the JSON
// keys keep one order: the core's, then the broker's.

// A progress message of one child.
template <class OrderId>
struct ExecutionProgressCore {
  std::string intentId;
  std::string childId;
  std::uint64_t sequence = 0;
  OrderId orderId{};
  std::string symbol;
  std::string side;
  double requestedQuantity = 0;
  double filledQuantity = 0;
  std::string orderType;
  double limitPrice = 0;
  double averageFillPrice = 0;
  std::string status;
  std::string at;
  std::optional<std::string> message;
  TradingSession executionSession = TradingSession::closed;
  std::string route;

  static constexpr auto fields() {
    using S = ExecutionProgressCore;
    return std::tuple{records::field("intentId", &S::intentId),
                      records::field("childId", &S::childId),
                      records::field("sequence", &S::sequence),
                      records::field("orderId", &S::orderId),
                      records::field("symbol", &S::symbol),
                      records::field("side", &S::side),
                      records::field("requestedQuantity", &S::requestedQuantity),
                      records::field("filledQuantity", &S::filledQuantity),
                      records::field("orderType", &S::orderType),
                      records::field("limitPrice", &S::limitPrice),
                      records::field("averageFillPrice", &S::averageFillPrice),
                      records::field("status", &S::status),
                      records::field("at", &S::at),
                      records::field("message", &S::message),
                      records::field("executionSession", &S::executionSession),
                      records::field("route", &S::route)};
  }
};

// The receipt of one child in an execution's receipt.
template <class OrderId>
struct OrderReceiptCore {
  std::string childId;
  std::uint64_t sequence = 0;
  OrderId orderId{};
  std::string symbol;
  std::string side;
  double requestedQuantity = 0;
  double filledQuantity = 0;
  std::string orderType;
  double limitPrice = 0;
  double averageFillPrice = 0;
  std::string status;
  std::string submittedAt;
  std::string completedAt;
  std::optional<std::string> message;
  TradingSession executionSession = TradingSession::closed;
  std::string route;

  static constexpr auto fields() {
    using S = OrderReceiptCore;
    return std::tuple{records::field("childId", &S::childId),
                      records::field("sequence", &S::sequence),
                      records::field("orderId", &S::orderId),
                      records::field("symbol", &S::symbol),
                      records::field("side", &S::side),
                      records::field("requestedQuantity", &S::requestedQuantity),
                      records::field("filledQuantity", &S::filledQuantity),
                      records::field("orderType", &S::orderType),
                      records::field("limitPrice", &S::limitPrice),
                      records::field("averageFillPrice", &S::averageFillPrice),
                      records::field("status", &S::status),
                      records::field("submittedAt", &S::submittedAt),
                      records::field("completedAt", &S::completedAt),
                      records::field("message", &S::message),
                      records::field("executionSession", &S::executionSession),
                      records::field("route", &S::route)};
  }
};

// The result of one execution, with the broker's receipts of its children.
template <class OrderReceipt>
struct ExecutionReceiptCore {
  std::string intentId;
  std::string localAccountHash;
  std::string accountEnvironment;  // "paper" or "live" (Longbridge: always "live")
  std::string status;              // "filled" or "failed"
  std::string message;
  std::vector<OrderReceipt> sellOrders;
  std::vector<OrderReceipt> buyOrders;
  std::string startedAt;
  std::string completedAt;
  TradingSession executionSession = TradingSession::closed;

  static constexpr auto fields() {
    using S = ExecutionReceiptCore;
    return std::tuple{records::field("intentId", &S::intentId),
                      records::field("localAccountHash", &S::localAccountHash),
                      records::field("accountEnvironment", &S::accountEnvironment),
                      records::field("status", &S::status),
                      records::field("message", &S::message),
                      records::field("sellOrders", &S::sellOrders),
                      records::field("buyOrders", &S::buyOrders),
                      records::field("startedAt", &S::startedAt),
                      records::field("completedAt", &S::completedAt),
                      records::field("executionSession", &S::executionSession)};
  }
};

// One child to reconcile: its broker order id, when it got one (null and absent both mean none).
template <class OrderId>
struct ReconciliationTargetCore {
  std::string childId;
  std::optional<OrderId> orderId;
  double requestedQuantity = 0;

  static constexpr auto fields() {
    using S = ReconciliationTargetCore;
    return std::tuple{records::field("childId", &S::childId), records::field("orderId", &S::orderId),
                      records::field("requestedQuantity", &S::requestedQuantity)};
  }
};

// What the broker says became of one child, and the evidence read.
template <class OrderId>
struct OrderReconciliationCore {
  std::string childId;
  std::optional<OrderId> orderId;
  std::string status;
  double filledQuantity = 0;
  double averageFillPrice = 0;
  std::optional<std::string> completedAt;
  std::string evidence;

  static constexpr auto fields() {
    using S = OrderReconciliationCore;
    return std::tuple{records::field("childId", &S::childId),
                      records::field("orderId", &S::orderId),
                      records::field("status", &S::status),
                      records::field("filledQuantity", &S::filledQuantity),
                      records::field("averageFillPrice", &S::averageFillPrice),
                      records::field("completedAt", &S::completedAt),
                      records::field("evidence", &S::evidence)};
  }
};

// The read-only account snapshot the page shows and plans against: the same keys in one order for
// both brokers, each with its own position, open-order, quote and quote-issue records. Interactive
// Brokers always tells the environment; Longbridge may leave it out (an optional environment is
// left out of the JSON). A broker's snapshot derives from the core and gives its fixed values.
template <class PositionRecord, class OpenOrderRecord, class QuoteRecord, class QuoteIssueRecord,
          class Environment = std::string>
struct AccountSnapshotCore {
  std::string brokerType;
  std::string accountAlias;
  std::string localAccountHash;
  Environment accountEnvironment{};
  std::string currency = "USD";
  std::string accountType;
  double netLiquidation = 0;
  double totalCashValue = 0;
  double availableCash = 0;
  // Values the broker may not give: none is written as null, never as a 0 nobody reported.
  std::optional<double> accruedCash;
  std::optional<double> grossPositionValue;
  std::optional<double> buyingPower;
  std::optional<double> initialMarginRequirement;
  std::optional<double> maintenanceMarginRequirement;
  std::optional<double> excessLiquidity;
  std::optional<double> cushion;
  std::string dayTradesRemaining;
  std::vector<PositionRecord> positions;
  std::vector<OpenOrderRecord> openOrders;
  bool openOrdersUnknown = false;  // reading the open orders failed
  std::vector<QuoteRecord> quotes;
  std::vector<QuoteIssueRecord> quoteIssues;
  MarketClock marketClock;
  std::string fetchedAt;

  static constexpr auto fields() {
    using S = AccountSnapshotCore;
    return std::tuple{records::field("brokerType", &S::brokerType),
                      records::field("accountAlias", &S::accountAlias),
                      records::field("localAccountHash", &S::localAccountHash),
                      records::field("accountEnvironment", &S::accountEnvironment),
                      records::field("currency", &S::currency),
                      records::field("accountType", &S::accountType),
                      records::field("netLiquidation", &S::netLiquidation),
                      records::field("totalCashValue", &S::totalCashValue),
                      records::field("availableCash", &S::availableCash),
                      records::kept_key("accruedCash", &S::accruedCash),
                      records::kept_key("grossPositionValue", &S::grossPositionValue),
                      records::kept_key("buyingPower", &S::buyingPower),
                      records::kept_key("initialMarginRequirement", &S::initialMarginRequirement),
                      records::kept_key("maintenanceMarginRequirement", &S::maintenanceMarginRequirement),
                      records::kept_key("excessLiquidity", &S::excessLiquidity),
                      records::kept_key("cushion", &S::cushion),
                      records::field("dayTradesRemaining", &S::dayTradesRemaining),
                      records::field("positions", &S::positions),
                      records::field("openOrders", &S::openOrders),
                      records::field("openOrdersUnknown", &S::openOrdersUnknown),
                      records::field("quotes", &S::quotes),
                      records::field("quoteIssues", &S::quoteIssues),
                      records::field("marketClock", &S::marketClock),
                      records::field("fetchedAt", &S::fetchedAt)};
  }
};

// The account a plan and each of its children are sized against.
struct FreshExecutionSnapshot {
  std::vector<BrokerPosition> positions;
  std::vector<BrokerOpenOrder> openOrders;
  std::vector<Quote> quotes;
  MarketClock marketClock;
  Instant serverTime{};
  std::map<std::string, SessionContract> resolvedContracts;  // Interactive Brokers only
  double netLiquidation = 0;
  double totalCashValue = 0;
};

}  // namespace planning
