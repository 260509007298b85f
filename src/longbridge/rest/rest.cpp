/*
 * Sends the account's requests to the broker's REST API and turns each answer into a JSON value or
 * a short error text. The public functions build the URL and any body, then go through exchange,
 * which sets the headers, sends by way of paced_send, and checks status, completeness and JSON in
 * that order. What the envelope says is looked at afterwards: by cancel_order itself, by the
 * parsers the order reads call, or by whoever called api_get or api_post_json. The state shared
 * between calls sits outside: the pacer that hands out turns, and the stored session, which a 401
 * removes.
 */
#include "longbridge/rest/rest.hpp"

#include "base/records.hpp"
#include "longbridge/http/http.hpp"
#include "longbridge/http/pacer.hpp"
#include "longbridge/oauth/session.hpp"
#include "longbridge/oauth/token.hpp"

namespace longbridge {
namespace {

// The error texts of one kind of request, passed into exchange so that its checks can be the same
// for all kinds. A 503 on the positions read, for example, becomes POSITIONS_REQUEST_HTTP followed
// by "503".
struct Texts {
  std::string_view send_failed;
  std::string_view invalid_body;
  std::string_view http_status;  // followed by the status code
};

constexpr Texts ACCOUNT_TEXTS{ACCOUNT_REQUEST_FAILED, ACCOUNT_RESPONSE_INVALID, ACCOUNT_REQUEST_HTTP};
constexpr Texts POSITIONS_TEXTS{POSITIONS_REQUEST_FAILED, POSITIONS_RESPONSE_INVALID, POSITIONS_REQUEST_HTTP};
constexpr Texts ORDER_LIST_TEXTS{ORDER_LIST_REQUEST_FAILED, ORDER_LIST_RESPONSE_INVALID, ORDER_LIST_REQUEST_HTTP};
constexpr Texts ORDER_HISTORY_TEXTS{ORDER_HISTORY_REQUEST_FAILED, ORDER_HISTORY_RESPONSE_INVALID,
                                    ORDER_HISTORY_REQUEST_HTTP};
constexpr Texts ORDER_DETAIL_TEXTS{ORDER_DETAIL_REQUEST_FAILED, ORDER_DETAIL_RESPONSE_INVALID,
                                   ORDER_DETAIL_REQUEST_HTTP};
constexpr Texts SUBMIT_TEXTS{SUBMISSION_REQUEST_FAILED, SUBMISSION_RESPONSE_INVALID, SUBMISSION_HTTP};
constexpr Texts CANCEL_TEXTS{CANCEL_REQUEST_FAILED, CANCEL_RESPONSE_INVALID, CANCEL_HTTP};

// A GET's texts name what it reads.
const Texts& get_texts(std::string_view path) {
  struct Named {
    std::string_view path;
    const Texts& texts;
  };
  static const Named NAMED[] = {{ACCOUNT_PATH, ACCOUNT_TEXTS},
                                {POSITIONS_PATH, POSITIONS_TEXTS},
                                {TODAY_ORDERS_PATH, ORDER_LIST_TEXTS},
                                {ORDER_HISTORY_PATH, ORDER_HISTORY_TEXTS},
                                {ORDER_DETAIL_PATH, ORDER_DETAIL_TEXTS}};
  // Matched by prefix because the detail and history paths arrive with an id or a time span
  // appended. None of these five paths is a prefix of another, so their order in the table does
  // not matter.
  for (const auto& named : NAMED)
    if (path.starts_with(named.path)) return named.texts;
  // A path that matches no entry is reported as an account request, so a new GET needs its own
  // entry above for its errors to name it.
  return ACCOUNT_TEXTS;
}

constexpr long TOO_MANY_REQUESTS = 429;

// One request in the account's turn. A 429 says the broker did nothing with it: it goes again,
// the same bytes, after the pacer's hold, as long as the hold ends within `patience` of the
// first refusal.
std::expected<http::Response, http::SendError> paced_send(const http::Request& request,
                                                          std::chrono::milliseconds patience) {
  auto& pacer = http::trade_pacer();
  // Set at the first 429 and then kept, so that patience runs from that refusal and not from the
  // latest one.
  std::optional<std::chrono::steady_clock::time_point> first_refusal;
  for (;;) {
    // Declared inside the loop, so that the turn of one pass is destroyed before the next pass
    // asks for another.
    auto turn = pacer.turn();
    auto response = http::send(request);
    // A failed send also returns at once: without an answer the broker may already have acted, and
    // repeating a submission could place a second order.
    if (!response || response->status != TOO_MANY_REQUESTS) return response;
    const auto hold = turn.refused();
    const auto now = pacer.now();
    if (!first_refusal) first_refusal = now;
    // The hold is counted before it is waited out. With a patience of 30000 ms, a refusal 25 s
    // after the first with a hold of 4 s makes 29 s and allows another try; a hold of 6 s makes 31
    // s, and the 429 itself is returned, which exchange reports as an HTTP status.
    if (now + hold - *first_refusal > patience) return response;
  }
}

// Success here means a complete JSON body under a 2xx status. The envelope inside may still refuse
// the request, so the callers have to look at it.
std::expected<records::Json, std::string> exchange(std::string_view method, std::string_view access_token,
                                                   std::string url, const std::optional<std::string>& body,
                                                   const Texts& texts,
                                                   std::chrono::milliseconds patience = REFUSAL_PATIENCE) {
  // The region header is derived from the token, so it follows the account's token and not the
  // base URL.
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
  auto response = paced_send(request, patience);
  if (!response) {
    // This case keeps its own text, apart from the request's send_failed, because for a submission
    // that text marks an ambiguous outcome that allows a resubmission.
    if (response.error() == http::SendError::client_unavailable) return std::unexpected(std::string(http::CLIENT_UNAVAILABLE));
    return std::unexpected(std::string(texts.send_failed));
  }
  // Tested ahead of the general status check, which would report a plain HTTP 401 and leave the
  // stored session in place.
  if (response->status == 401) {
    // The broker no longer knows the token: the session goes, so that the next Connect
    // authorizes in the browser again instead of trying the dead token once more.
    (void)session_store::forget_session_of(access_token);
    return std::unexpected(std::string(REAUTHORIZATION_REQUIRED));
  }
  if (response->status < 200 || response->status > 299)
    return std::unexpected(std::string(texts.http_status) + std::to_string(response->status));
  // Refused before parsing, because a body cut short can still be valid JSON: "12" left over from
  // "123" would parse.
  if (!response->body_complete) return std::unexpected(std::string(texts.invalid_body));
  auto parsed = records::parse(response->body);
  if (!parsed) return std::unexpected(std::string(texts.invalid_body));
  return std::move(*parsed);
}

// No slash is added or removed and nothing is escaped. The path constants begin with a slash, so a
// base URL that ends in one would give two.
std::string joined(std::string_view base_url, std::string_view path) {
  std::string url(base_url);
  url += path;
  return url;
}

}  // namespace

// Compares the characters directly, so the locale plays no part. Length is not limited and leading
// zeros pass, as in "007"; the id stays text here and is not converted to a number.
bool is_order_id(std::string_view order_id) {
  if (order_id.empty()) return false;
  for (char c : order_id)
    if (c < '0' || c > '9') return false;
  return true;
}

std::expected<records::Json, std::string> api_get(std::string_view access_token, std::string_view base_url,
                                                  std::string_view path, std::chrono::milliseconds patience) {
  return exchange("GET", access_token, joined(base_url, path), std::nullopt, get_texts(path), patience);
}

// The reply is returned whether or not its envelope accepts the order. No patience can be passed
// in, so a refused submission is repeated under the default one.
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
  // The HTTP status alone does not settle it: a 200 whose envelope refuses the cancel is still an
  // error.
  if (!is_accepted(*reply)) return std::unexpected(std::string(CANCEL_REJECTED));
  return {};
}

std::expected<LongbridgeOrderState, std::string> read_order_detail(const OAuthSettings& settings,
                                                                 std::string_view access_token,
                                                                 std::string_view order_id,
                                                                 std::chrono::milliseconds patience) {
  // The id is appended to the query unescaped, so it is checked before the path is built.
  if (!is_order_id(order_id)) return std::unexpected(std::string(ORDER_ID_INVALID));
  std::string path(ORDER_DETAIL_PATH);
  path += order_id;
  auto reply = api_get(access_token, settings.api_base_url, path, patience);
  if (!reply) return std::unexpected(reply.error());
  // The ids are compared as text, so "0123" and "123" count as different orders. A parse error
  // skips the comparison and is returned unchanged.
  auto order = parse_order_detail_response(*reply);
  // Another order's figures under this id would be taken for this order's outcome.
  if (order && order->order_id != order_id) return std::unexpected(std::string(ORDER_DETAIL_OTHER_ORDER));
  return order;
}

std::expected<std::vector<LongbridgeOrderState>, std::string> read_today_orders(const OAuthSettings& settings,
                                                                              std::string_view access_token,
                                                                              OrderScope scope) {
  // The scope is not sent to the broker: the request is the same for any scope, and the parser is
  // given it with the reply.
  auto reply = api_get(access_token, settings.api_base_url, TODAY_ORDERS_PATH);
  if (!reply) return std::unexpected(reply.error());
  return parse_today_orders_response(*reply, scope);
}

std::expected<LongbridgeOrderPage, std::string> read_order_history(const OAuthSettings& settings,
                                                                  std::string_view access_token, std::int64_t start_at,
                                                                  std::int64_t end_at, OrderScope scope) {
  std::string path(ORDER_HISTORY_PATH);
  // The path constant already opens the query, hence the leading "&". A start of 1700000000 and an
  // end of 1700003600 give "?market=US&start_at=1700000000&end_at=1700003600". One call makes one
  // request for one span, so a span with more orders than the broker sends at once has to be split
  // by the caller.
  path += "&start_at=" + std::to_string(start_at) + "&end_at=" + std::to_string(end_at);
  auto reply = api_get(access_token, settings.api_base_url, path);
  if (!reply) return std::unexpected(reply.error());
  return parse_history_orders_response(*reply, scope);
}

}  // namespace longbridge
