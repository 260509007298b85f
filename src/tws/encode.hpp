// One function per request the client sends, each giving the message body (fields only; the
// socket layer adds the length prefix) in the field layout of server version 176. A body is
// refused when a text field holds a control character or a number is not finite.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "tws/messages.hpp"

namespace tws::encode {

using Body = std::expected<std::string, std::string>;

Body start_api(std::int64_t client_id);
Body req_managed_accts();
Body req_current_time();
Body req_ids();
Body req_account_updates(bool subscribe, const std::string& account);
Body req_account_updates_multi(std::int64_t request_id, const std::string& account,
                               const std::string& model_code, bool ledger_and_nlv);
Body cancel_account_updates_multi(std::int64_t request_id);
Body req_positions_multi(std::int64_t request_id, const std::string& account,
                         const std::string& model_code);
Body cancel_positions_multi(std::int64_t request_id);
Body req_all_open_orders();
Body req_completed_orders(bool api_only);
Body req_executions(std::int64_t request_id, const ExecutionFilter& filter);
Body req_contract_details(std::int64_t request_id, const Contract& contract);
Body req_market_data_type(int market_data_type);
Body req_mkt_data(std::int64_t request_id, const Contract& contract, const std::string& generic_ticks,
                  bool snapshot, bool regulatory_snapshot);
Body cancel_mkt_data(std::int64_t request_id);
Body place_order(std::int64_t order_id, const Contract& contract, const Order& order);
Body cancel_order(std::int64_t order_id, const std::string& manual_order_cancel_time);

}  // namespace tws::encode

namespace tws {

// The order builder: checks what it is given and leaves every other order attribute at the
// protocol's default (time in force "DAY", transmit, no parent).
[[nodiscard]] std::expected<Order, std::string> build_order(OrderAction action, double quantity,
                                                            OrderKind kind,
                                                            std::optional<double> limit_price,
                                                            bool outside_rth, std::string account,
                                                            std::string order_ref);

}  // namespace tws
