// Message ids of the TWS API text protocol and the error codes the client gives a meaning to.
#pragma once

#include <array>
#include <cstdint>

namespace tws {

// Requests (client to gateway).
namespace out {
inline constexpr int REQ_MKT_DATA = 1;
inline constexpr int CANCEL_MKT_DATA = 2;
inline constexpr int PLACE_ORDER = 3;
inline constexpr int CANCEL_ORDER = 4;
inline constexpr int REQ_ACCT_DATA = 6;
inline constexpr int REQ_EXECUTIONS = 7;
inline constexpr int REQ_IDS = 8;
inline constexpr int REQ_CONTRACT_DATA = 9;
inline constexpr int REQ_ALL_OPEN_ORDERS = 16;
inline constexpr int REQ_MANAGED_ACCTS = 17;
inline constexpr int REQ_CURRENT_TIME = 49;
inline constexpr int REQ_MARKET_DATA_TYPE = 59;
inline constexpr int START_API = 71;
inline constexpr int REQ_POSITIONS_MULTI = 74;
inline constexpr int CANCEL_POSITIONS_MULTI = 75;
inline constexpr int REQ_ACCOUNT_UPDATES_MULTI = 76;
inline constexpr int CANCEL_ACCOUNT_UPDATES_MULTI = 77;
inline constexpr int REQ_COMPLETED_ORDERS = 99;
}  // namespace out

// Messages (gateway to client).
namespace in {
inline constexpr int TICK_PRICE = 1;
inline constexpr int TICK_SIZE = 2;
inline constexpr int ORDER_STATUS = 3;
inline constexpr int ERR_MSG = 4;
inline constexpr int OPEN_ORDER = 5;
inline constexpr int ACCT_VALUE = 6;
inline constexpr int PORTFOLIO_VALUE = 7;
inline constexpr int ACCT_UPDATE_TIME = 8;
inline constexpr int NEXT_VALID_ID = 9;
inline constexpr int CONTRACT_DATA = 10;
inline constexpr int EXECUTION_DATA = 11;
inline constexpr int MANAGED_ACCTS = 15;
inline constexpr int TICK_GENERIC = 45;
inline constexpr int TICK_STRING = 46;
inline constexpr int CURRENT_TIME = 49;
inline constexpr int CONTRACT_DATA_END = 52;
inline constexpr int OPEN_ORDER_END = 53;
inline constexpr int ACCT_DOWNLOAD_END = 54;
inline constexpr int EXECUTION_DATA_END = 55;
inline constexpr int TICK_SNAPSHOT_END = 57;
inline constexpr int MARKET_DATA_TYPE = 58;
inline constexpr int COMMISSION_REPORT = 59;
inline constexpr int POSITION_MULTI = 71;
inline constexpr int POSITION_MULTI_END = 72;
inline constexpr int ACCOUNT_UPDATE_MULTI = 73;
inline constexpr int ACCOUNT_UPDATE_MULTI_END = 74;
inline constexpr int TICK_REQ_PARAMS = 81;
inline constexpr int ORDER_BOUND = 100;
inline constexpr int COMPLETED_ORDER = 101;
inline constexpr int COMPLETED_ORDERS_END = 102;
}  // namespace in

// Informational codes: warnings and data-farm notices, never the failure of a request.
// 2100-2199 are the data-farm and order warnings as a range; the others are single codes.
inline constexpr std::array<std::int64_t, 6> NOTICE_CODES = {1102, 10167, 399, 2109, 404, 165};
// Codes about the connection itself: every waiter fails.
inline constexpr std::array<std::int64_t, 7> CONNECTION_CODES = {326, 502, 503, 504, 507, 1100, 1300};
// The gateway's link to IB lost (1100) or back with data lost (1101): the API socket stays open.
inline constexpr std::array<std::int64_t, 2> CONNECTIVITY_CODES = {1100, 1101};
inline constexpr std::int64_t CLIENT_ID_IN_USE = 326;
inline constexpr std::int64_t DUPLICATE_ORDER_ID = 103;
inline constexpr std::int64_t ORDER_REJECTED = 201;

[[nodiscard]] constexpr bool is_notice_code(std::int64_t code) {
  if (code >= 2100 && code <= 2199) return true;
  for (auto c : NOTICE_CODES)
    if (c == code) return true;
  return false;
}

[[nodiscard]] constexpr bool is_connectivity_code(std::int64_t code) {
  for (auto c : CONNECTIVITY_CODES)
    if (c == code) return true;
  return false;
}

[[nodiscard]] constexpr bool is_connection_code(std::int64_t code) {
  for (auto c : CONNECTION_CODES)
    if (c == code) return true;
  return false;
}

}  // namespace tws
