// The module entry points the command table dispatches to. The program hands its table the real
// ones (`dispatch` below); a test hands its own, to control what each piece of work does and to
// see whether it ran at all.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ibkr/execution.hpp"
#include "ibkr/reconcile.hpp"
#include "ibkr/snapshot.hpp"
#include "lib/execution_audit.hpp"
#include "longbridge/commands.hpp"
#include "managed_gateway/commands.hpp"
#include "shell/shell.hpp"

namespace command_table {

template <class T>
using Outcome = std::expected<T, std::string>;

struct Modules {
  std::function<Outcome<ibkr::IbkrSnapshot>(const std::string& host, std::uint16_t port, std::int32_t client_id,
                                            const std::optional<std::string>& account,
                                            const std::vector<std::string>& quote_symbols)>
      ibkr_read_snapshot;
  std::function<Outcome<ibkr::IbkrExecutionReceipt>(const planning::IbkrExecutionRequest&, const progress::Sink&)>
      ibkr_execute_plan;
  std::function<Outcome<std::vector<ibkr::BrokerOrderReconciliation>>(const ibkr::IbkrOrderReconciliationRequest&)>
      ibkr_reconcile_orders;

  std::function<Outcome<longbridge::LongbridgeSnapshot>(const std::vector<std::string>& quote_symbols,
                                                        const longbridge::UrlOpener& open_url)>
      longbridge_connect;
  std::function<Outcome<longbridge::LongbridgeSnapshot>(const std::vector<std::string>& quote_symbols)>
      longbridge_read_snapshot;
  std::function<Outcome<longbridge::LongbridgeExecutionReceipt>(const planning::IbkrExecutionRequest&,
                                                                const progress::Sink&)>
      longbridge_execute_plan;
  std::function<Outcome<std::vector<longbridge::LongbridgeOrderReconciliation>>(
      const longbridge::LongbridgeOrderReconciliationRequest&)>
      longbridge_reconcile_orders;
  std::function<Outcome<void>()> longbridge_disconnect;
  std::function<Outcome<void>()> longbridge_forget_authorization;

  // Opens Longbridge's sign-in page in the browser.
  std::function<Outcome<void>(std::string_view address)> open_external_url;
  std::function<Outcome<void>(const std::string& address)> open_desktop_auth_url;
  std::function<Outcome<void>()> open_ibkr_gateway_download;

  std::function<Outcome<void>(shell::Shell&, const std::string& status)> update_background_status;
  // Stops the managed gateway before a confirmed quit lets the exit through.
  std::function<void()> stop_managed_gateway;
  std::function<Outcome<void>(shell::Shell&, const execution_audit::ExecutionAuditSnapshot&)>
      write_execution_audit_snapshot;

  std::function<Outcome<void>(shell::Shell&)> clear_desktop_session;
  std::function<Outcome<void>(shell::Shell&, const std::string& session)> save_desktop_session;
  std::function<Outcome<std::optional<std::string>>(shell::Shell&)> load_desktop_session;

  std::function<Outcome<managed_gateway::View>(const managed_gateway::Config& settings,
                                               const std::optional<managed_gateway::Credentials>& credentials)>
      managed_gateway_save;
  std::function<Outcome<managed_gateway::View>()> managed_gateway_start;
  std::function<Outcome<managed_gateway::View>()> managed_gateway_stop;
  std::function<Outcome<managed_gateway::View>()> managed_gateway_status;
};

// Runs one page call through the program's table, over the real modules.
void dispatch(shell::Shell& shell, std::string_view name, const shell::Json& args, shell::Reply reply);

}  // namespace command_table
