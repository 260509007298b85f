#include "longbridge/rest/rest.hpp"

#include "base/records.hpp"
#include "longbridge/http/http.hpp"
#include "longbridge/oauth/session.hpp"
#include "longbridge/oauth/token.hpp"

namespace longbridge {
namespace {

struct Texts {
  std::string_view send_failed;
  std::string_view invalid_body;
  std::string_view http_status;  // followed by the status code
};

constexpr Texts GET_TEXTS{ACCOUNT_REQUEST_FAILED, ACCOUNT_RESPONSE_INVALID, ACCOUNT_REQUEST_HTTP};
constexpr Texts SUBMIT_TEXTS{SUBMISSION_REQUEST_FAILED, SUBMISSION_RESPONSE_INVALID, SUBMISSION_HTTP};
constexpr Texts CANCEL_TEXTS{CANCEL_REQUEST_FAILED, CANCEL_RESPONSE_INVALID, CANCEL_HTTP};

std::expected<records::Json, std::string> exchange(std::string_view method, std::string_view access_token,
                                                   std::string url, const std::optional<std::string>& body,
                                                   const Texts& texts) {
  http::Request request{std::string(method),
                        std::move(url),
                        {{"Authorization", http::bearer(access_token)},
                         {"Accept", "application/json"},
                         {std::string(http::REGION_HEADER), std::string(http::data_centre(access_token))}},
                        {}};
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = *body;
  }
  auto response = http::send(request);
  if (!response) {
    if (response.error() == http::SendError::client_unavailable) return std::unexpected(std::string(http::CLIENT_UNAVAILABLE));
    return std::unexpected(std::string(texts.send_failed));
  }
  if (response->status == 401) {
    // The broker no longer knows the token: the session goes, so that the next Connect
    // authorizes in the browser again instead of trying the dead token once more.
    (void)session_store::forget_session_of(access_token);
    return std::unexpected(std::string(REAUTHORIZATION_REQUIRED));
  }
  if (response->status < 200 || response->status > 299)
    return std::unexpected(std::string(texts.http_status) + std::to_string(response->status));
  if (!response->body_complete) return std::unexpected(std::string(texts.invalid_body));
  auto parsed = records::parse(response->body);
  if (!parsed) return std::unexpected(std::string(texts.invalid_body));
  return std::move(*parsed);
}

std::string joined(std::string_view base_url, std::string_view path) {
  std::string url(base_url);
  url += path;
  return url;
}

}  // namespace

bool is_order_id(std::string_view order_id) {
  if (order_id.empty()) return false;
  for (char c : order_id)
    if (c < '0' || c > '9') return false;
  return true;
}

std::expected<records::Json, std::string> api_get(std::string_view access_token, std::string_view base_url,
                                                  std::string_view path) {
  return exchange("GET", access_token, joined(base_url, path), std::nullopt, GET_TEXTS);
}

std::expected<records::Json, std::string> api_post_json(std::string_view access_token, std::string_view base_url,
                                                        std::string_view path,
                                                        const LongbridgeSubmitOrderRequest& body) {
  auto text = body_text(body);
  if (!text) return std::unexpected(std::string(SUBMIT_TEXTS.send_failed));
  return exchange("POST", access_token, joined(base_url, path), text, SUBMIT_TEXTS);
}

std::expected<void, std::string> cancel_order(std::string_view access_token, std::string_view base_url,
                                              std::string_view order_id) {
  // The id goes into the query, so it must be one the query can carry as it is.
  if (!is_order_id(order_id)) return std::unexpected(std::string(ORDER_ID_INVALID));
  auto text = body_text(LongbridgeCancelOrderRequest{std::string(order_id)});
  if (!text) return std::unexpected(std::string(CANCEL_TEXTS.send_failed));
  // The broker reads the id from the query (a server may drop a DELETE's body); the body stays
  // for one that reads it there.
  std::string path(CANCEL_PATH);
  path += order_id;
  auto reply = exchange("DELETE", access_token, joined(base_url, path), text, CANCEL_TEXTS);
  if (!reply) return std::unexpected(reply.error());
  if (!is_accepted(*reply)) return std::unexpected(std::string(CANCEL_REJECTED));
  return {};
}

std::expected<LongbridgeOrderState, std::string> read_order_detail(const OAuthSettings& settings,
                                                                 std::string_view access_token,
                                                                 std::string_view order_id) {
  if (!is_order_id(order_id)) return std::unexpected(std::string(ORDER_ID_INVALID));
  std::string path(ORDER_DETAIL_PATH);
  path += order_id;
  auto reply = api_get(access_token, settings.api_base_url, path);
  if (!reply) return std::unexpected(reply.error());
  auto order = parse_order_detail_response(*reply);
  // Another order's figures under this id would be taken for this order's outcome.
  if (order && order->order_id != order_id) return std::unexpected(std::string(ORDER_DETAIL_OTHER_ORDER));
  return order;
}

std::expected<std::vector<LongbridgeOrderState>, std::string> read_today_orders(const OAuthSettings& settings,
                                                                              std::string_view access_token,
                                                                              OrderScope scope) {
  auto reply = api_get(access_token, settings.api_base_url, TODAY_ORDERS_PATH);
  if (!reply) return std::unexpected(reply.error());
  return parse_today_orders_response(*reply, scope);
}

std::expected<LongbridgeOrderPage, std::string> read_order_history(const OAuthSettings& settings,
                                                                  std::string_view access_token, std::int64_t start_at,
                                                                  std::int64_t end_at, OrderScope scope) {
  std::string path(ORDER_HISTORY_PATH);
  path += "&start_at=" + std::to_string(start_at) + "&end_at=" + std::to_string(end_at);
  auto reply = api_get(access_token, settings.api_base_url, path);
  if (!reply) return std::unexpected(reply.error());
  return parse_history_orders_response(*reply, scope);
}

}  // namespace longbridge
