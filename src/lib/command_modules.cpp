// The program's command table, over the real modules.
#include "lib/command_modules.hpp"

#include "base/records.hpp"
#include "lib/app_lifecycle.hpp"
#include "lib/command_table.hpp"
#include "lib/desktop_session.hpp"
#include "lib/external_pages.hpp"
#include "managed_gateway/managed_gateway.hpp"

namespace command_table {
namespace {

// Binds each module entry to its function. C++ requires designated initializers in declaration
// order, so a new entry goes at the same place here as in Modules. One left out here would stay an
// empty std::function and throw std::bad_function_call when its command is called.
Modules program_modules() {
  return Modules{
      .ibkr_read_snapshot = ibkr::read_snapshot,
      .ibkr_execute_plan = [](const planning::IbkrExecutionRequest& request, const progress::Sink& on_progress) {
        // Adapts the table's sink reference to the pointer that execute_plan takes. The sink
        // belongs to the caller and is only sure to live until this call returns.
        return ibkr::execute_plan(request, &on_progress);
      },
      .ibkr_reconcile_orders = ibkr::reconcile_orders,
      .longbridge_connect = [](const std::vector<std::string>& quote_symbols,
                               const longbridge::UrlOpener& open_url) {
        return longbridge::connect(quote_symbols, open_url);
      },
      .longbridge_read_snapshot = longbridge::read_snapshot,
      .longbridge_execute_plan = longbridge::execute_plan,
      .longbridge_reconcile_orders = longbridge::reconcile_orders,
      .longbridge_disconnect = longbridge::disconnect,
      .longbridge_forget_authorization = longbridge::forget_authorization,
      .open_external_url = external_pages::open_external_url,
      .open_desktop_auth_url = external_pages::open_desktop_auth_url,
      .open_ibkr_gateway_download = external_pages::open_ibkr_gateway_download,
      .update_background_status = app_lifecycle::update_status,
      .stop_managed_gateway = managed_gateway::explicit_quit,
      .write_execution_audit_snapshot = execution_audit::write_execution_audit_snapshot,
      .clear_desktop_session = desktop_session::clear_desktop_session,
      .save_desktop_session = desktop_session::save_desktop_session,
      .load_desktop_session = desktop_session::load_desktop_session,
      .managed_gateway_save = managed_gateway::managed_gateway_save,
      .managed_gateway_start = managed_gateway::managed_gateway_start,
      .managed_gateway_stop = managed_gateway::managed_gateway_stop,
      .managed_gateway_status = managed_gateway::managed_gateway_status,
  };
}

}  // namespace

void dispatch(shell::Shell& shell, std::string_view name, const shell::Json& args, shell::Reply reply) {
  // Built on the first call and kept until the program exits; callers racing on that first call
  // wait for one construction. The long life matters, because spawned tasks still refer to the
  // table's rows after dispatch has returned.
  static const Table table(program_modules());
  table.dispatch(shell, name, args, std::move(reply));
}

}  // namespace command_table
