// One child order of a Longbridge rebalance: a day limit order carrying its child id in the
// remark and an idempotent client request id, resubmitted once only when its fate is unknown,
// followed to a final state or cancelled at the fill timeout, reported on the progress channel
// and in its receipt, and held until the account's position shows a complete fill.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/progress.hpp"
#include "longbridge/oauth/oauth_settings.hpp"
#include "longbridge/oauth/session.hpp"
#include "longbridge/clock/clock.hpp"
#include "longbridge/quote/quotes.hpp"
#include "longbridge/rest/orders.hpp"
#include "planning/broker_records.hpp"
#include "planning/external_plan.hpp"
#include "planning/market_clock.hpp"

namespace longbridge {

inline constexpr std::string_view CHILD_ORDER_INVALID = "Longbridge child order is invalid";
inline constexpr std::string_view CHILD_ORDER_SIDE_INVALID = "Longbridge child order side is invalid";
inline constexpr std::string_view OUTCOME_UNKNOWN_AFTER_RETRY =
    "; Longbridge order submission outcome remains unknown after an idempotent retry";
inline constexpr std::string_view SELL_CHILD_INCOMPLETE =
    "A Longbridge sell child did not fill completely; no buy orders were submitted";
inline constexpr std::string_view BUY_CHILD_INCOMPLETE =
    "A Longbridge buy child did not fill completely; remaining buy orders were stopped";
inline constexpr std::string_view ORDER_TYPE_LIMIT = "LMT";

// The waits of a child. The pause before a resubmission is short: the first request may still
// be on its way, and the broker answers the repeated request id with the order it made.
inline constexpr std::chrono::milliseconds RESUBMIT_PAUSE{250};
inline constexpr std::chrono::milliseconds POLL_INTERVAL{1000};
inline constexpr std::chrono::seconds CANCEL_WAIT{10};
inline constexpr std::chrono::seconds POSITION_WAIT{10};

// "Longbridge position for {symbol} did not reflect the filled order; remaining orders were stopped"
[[nodiscard]] std::string position_not_reflected(std::string_view symbol);

// Where an execution reads the time, waits and gets its quotes. Deadlines are kept on the
// monotonic clock; tests hand in a clock that moves only when the run sleeps.
struct ExecutionEnvironment {
  Clock clock = system_now;  // wall time: verification, snapshots, progress and receipts
  std::function<std::chrono::steady_clock::time_point()> monotonic = std::chrono::steady_clock::now;
  std::function<void(std::chrono::milliseconds)> sleep;  // none: the calling thread sleeps
  quotes::Reader read_quotes = quotes::read_quotes_with_session;

  void pause(std::chrono::milliseconds duration) const;
};

// Subsystem 2's child, field for field.
using LongbridgeChildOrder = planning::ExternalExecutionChild;

struct LongbridgeExecutionProgress : planning::ExecutionProgressCore<std::string> {
  static constexpr std::string_view record_name = "LongbridgeExecutionProgress";
  static constexpr bool write_null_optionals = true;
};

struct LongbridgeOrderReceipt : planning::OrderReceiptCore<std::string> {
  static constexpr std::string_view record_name = "LongbridgeOrderReceipt";
  static constexpr bool write_null_optionals = true;
};

struct LongbridgeExecutionReceipt : planning::ExecutionReceiptCore<LongbridgeOrderReceipt> {
  static constexpr std::string_view record_name = "LongbridgeExecutionReceipt";
};

// 64 lowercase hex digits of SHA-256 over "production", NUL, the intent id, NUL, the child id:
// the same child always carries the same id, in this run and any later one.
[[nodiscard]] std::string client_request_id(std::string_view intent_id, std::string_view child_id);

[[nodiscard]] std::expected<LongbridgeSubmitOrderRequest, std::string> build_submit_order_request(
    std::string_view intent_id, const LongbridgeChildOrder& child);

// The broker's order id. Only an outcome that leaves the order's fate unknown is sent again, once
// and byte for byte; every other failure is final at once.
[[nodiscard]] std::expected<std::string, std::string> submit_order(const OAuthSettings& settings,
                                                                  const StoredOAuthSession& session,
                                                                  const LongbridgeSubmitOrderRequest& body,
                                                                  const ExecutionEnvironment& environment);

// The last state read: a final one, or after a cancellation the last one read within its wait.
// Failed reads never end the wait early; an error only when the cancel failed, or no state could
// be read after it (the order's fate is then unknown).
[[nodiscard]] std::expected<LongbridgeOrderState, std::string> wait_for_order(const OAuthSettings& settings,
                                                                            const StoredOAuthSession& session,
                                                                            std::string_view order_id,
                                                                            std::uint64_t fill_timeout_seconds,
                                                                            const ExecutionEnvironment& environment);

// Never fails; without a channel nothing is sent, and a channel that fails is ignored.
void emit_progress(const progress::Sink* channel, const planning::PreparedExternalExecution& prepared,
                   const LongbridgeChildOrder& child, std::uint64_t sequence, std::string_view order_id,
                   std::string_view status, const std::optional<std::string>& message, double filled_quantity,
                   double average_fill_price, const Clock& clock = system_now);

[[nodiscard]] LongbridgeOrderReceipt receipt_from_order(const LongbridgeChildOrder& child, std::uint64_t sequence,
                                                        const LongbridgeOrderState& order,
                                                        const Clock& clock = system_now);

// Waits until the target's delta has shrunk by the executed shares.
[[nodiscard]] std::expected<void, std::string> wait_for_position_reflection(
    const OAuthSettings& settings, const StoredOAuthSession& session, const planning::ExternalExecutionTarget& target,
    std::int64_t delta_before, double executed_quantity, const ExecutionEnvironment& environment);

// What a child takes from its run.
struct ChildContext {
  const OAuthSettings& settings;
  const StoredOAuthSession& session;
  const planning::PreparedExternalExecution& prepared;
  const progress::Sink* progress = nullptr;
  const ExecutionEnvironment& environment;
};

// The whole life of one child: submission, the first progress message, the wait, the second
// message, the order receipt (appended to `receipts`) and, for a complete fill, the wait for the
// position. `submitted` grows by one once the broker has accepted the order. None when the child
// filled completely and the account shows it, else the text that stops the run.
[[nodiscard]] std::optional<std::string> submit_and_wait(const ChildContext& context,
                                                         const planning::ExternalExecutionTarget& target,
                                                         const LongbridgeChildOrder& child, std::int64_t delta_before,
                                                         std::uint64_t& submitted,
                                                         std::vector<LongbridgeOrderReceipt>& receipts);

[[nodiscard]] LongbridgeExecutionReceipt execution_receipt(const planning::PreparedExternalExecution& prepared,
                                                           std::string_view status, std::string message,
                                                           std::vector<LongbridgeOrderReceipt> sells,
                                                           std::vector<LongbridgeOrderReceipt> buys,
                                                           std::string started_at, const Clock& clock = system_now);

}  // namespace longbridge
