// The authenticated REST requests the program sends to Longbridge. Each takes the account's turn
// at the pacer (http/pacer.hpp), sends its request and turns the answer into a JSON value or one
// of the texts below, which name the request; the envelope and the payload are read by the
// callers. A request the broker refused for its rate limit (HTTP 429) was not acted on, so it is
// sent again, byte for byte, while the caller's patience lasts; nothing else is sent twice here.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "longbridge/oauth/oauth_settings.hpp"
#include "longbridge/rest/orders.hpp"

namespace longbridge {

inline constexpr std::string_view ACCOUNT_REQUEST_FAILED = "Longbridge account request failed";
inline constexpr std::string_view ACCOUNT_RESPONSE_INVALID = "Longbridge account response is invalid";
inline constexpr std::string_view ACCOUNT_REQUEST_HTTP = "Longbridge account request returned HTTP ";
inline constexpr std::string_view POSITIONS_REQUEST_FAILED = "Longbridge positions request failed";
inline constexpr std::string_view POSITIONS_RESPONSE_INVALID = "Longbridge positions response is invalid";
inline constexpr std::string_view POSITIONS_REQUEST_HTTP = "Longbridge positions request returned HTTP ";
inline constexpr std::string_view ORDER_LIST_REQUEST_FAILED = "Longbridge order list request failed";
inline constexpr std::string_view ORDER_LIST_RESPONSE_INVALID = "Longbridge order list response is invalid";
inline constexpr std::string_view ORDER_LIST_REQUEST_HTTP = "Longbridge order list request returned HTTP ";
inline constexpr std::string_view ORDER_HISTORY_REQUEST_FAILED = "Longbridge order history request failed";
inline constexpr std::string_view ORDER_HISTORY_RESPONSE_INVALID = "Longbridge order history response is invalid";
inline constexpr std::string_view ORDER_HISTORY_REQUEST_HTTP = "Longbridge order history request returned HTTP ";
inline constexpr std::string_view ORDER_DETAIL_REQUEST_FAILED = "Longbridge order detail request failed";
inline constexpr std::string_view ORDER_DETAIL_RESPONSE_INVALID = "Longbridge order detail response is invalid";
inline constexpr std::string_view ORDER_DETAIL_REQUEST_HTTP = "Longbridge order detail request returned HTTP ";
// Part of the execution's contract: these two submission outcomes are ambiguous (the order may
// stand at the broker), and only they allow one identical resubmission.
inline constexpr std::string_view SUBMISSION_REQUEST_FAILED = "Longbridge order submission request failed";
inline constexpr std::string_view SUBMISSION_RESPONSE_INVALID = "Longbridge order submission response is invalid";
inline constexpr std::string_view SUBMISSION_HTTP = "Longbridge order submission returned HTTP ";
inline constexpr std::string_view CANCEL_REQUEST_FAILED = "Longbridge cancel request failed";
inline constexpr std::string_view CANCEL_RESPONSE_INVALID = "Longbridge cancel response is invalid";
inline constexpr std::string_view CANCEL_HTTP = "Longbridge cancel request returned HTTP ";
inline constexpr std::string_view CANCEL_REJECTED = "Longbridge rejected the cancel request";
inline constexpr std::string_view ORDER_ID_INVALID = "Longbridge order ID is invalid";

inline constexpr std::string_view ACCOUNT_PATH = "/v1/asset/account?currency=USD";
inline constexpr std::string_view POSITIONS_PATH = "/v1/asset/stock";
inline constexpr std::string_view TODAY_ORDERS_PATH = "/v1/trade/order/today?market=US";
// Followed by the start and the end in Unix seconds: "&start_at=S&end_at=E".
inline constexpr std::string_view ORDER_HISTORY_PATH = "/v1/trade/order/history?market=US";
inline constexpr std::string_view ORDER_DETAIL_PATH = "/v1/trade/order?order_id=";
inline constexpr std::string_view ORDER_PATH = "/v1/trade/order";
inline constexpr std::string_view CANCEL_PATH = "/v1/trade/order?order_id=";

// How long a request refused for the rate limit keeps being sent again: one whole window of the
// broker's, after which a slot is free unless another client of the account takes them all.
inline constexpr std::chrono::milliseconds REFUSAL_PATIENCE{30'000};

// GET on base_url + path (plain concatenation); the whole body as JSON.
[[nodiscard]] std::expected<nlohmann::json, std::string> api_get(
    std::string_view access_token, std::string_view base_url, std::string_view path,
    std::chrono::milliseconds patience = REFUSAL_PATIENCE);

// POST of an order submission; its texts name the submission.
[[nodiscard]] std::expected<nlohmann::json, std::string> api_post_json(std::string_view access_token,
                                                                     std::string_view base_url, std::string_view path,
                                                                     const LongbridgeSubmitOrderRequest& body);

// DELETE of one order, its id in the query and in the JSON body; refuses an id that is not
// ASCII digits before anything is sent; accepted only with "code" 0.
[[nodiscard]] std::expected<void, std::string> cancel_order(std::string_view access_token, std::string_view base_url,
                                                            std::string_view order_id);

// Refuses an id that is not ASCII digits before anything is sent, and a detail that names
// another order.
[[nodiscard]] std::expected<LongbridgeOrderState, std::string> read_order_detail(
    const OAuthSettings& settings, std::string_view access_token, std::string_view order_id,
    std::chrono::milliseconds patience = REFUSAL_PATIENCE);

[[nodiscard]] std::expected<std::vector<LongbridgeOrderState>, std::string> read_today_orders(
    const OAuthSettings& settings, std::string_view access_token, OrderScope scope = OrderScope::all);

// The broker's orders of the days before today submitted between the two Unix seconds, as the
// broker sent them.
[[nodiscard]] std::expected<LongbridgeOrderPage, std::string> read_order_history(
    const OAuthSettings& settings, std::string_view access_token, std::int64_t start_at, std::int64_t end_at,
    OrderScope scope = OrderScope::all);

// Non-empty and ASCII digits only.
[[nodiscard]] bool is_order_id(std::string_view order_id);

}  // namespace longbridge
