/*
 * Looks up a page call by name, reads its JSON arguments into typed values, runs the matching
 * module entry and replies with a result or an error text. build_rows ties each name to a handler
 * and a run mode; Table::dispatch runs sync rows on the calling thread and gives the others to
 * spawned tasks. Handlers read their input through Arguments, whose ArgumentError the runner turns
 * into a rejection. Tasks refer to their row and the shell without owning them, so the table and
 * the shell must outlive every task.
 */
#include "lib/command_table.hpp"

#include <array>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>

#include "base/records.hpp"
#include "base/runtime.hpp"
#include "lib/app_lifecycle.hpp"
#include "lib/command_modules.hpp"
#include "lib/command_records.hpp"
#include "longbridge/oauth/operation_lock.hpp"
#include "shell/channel.hpp"

namespace command_table {
namespace {

using records::Json;
using records::OrderedJson;
using Result = std::expected<OrderedJson, std::string>;

// Not derived from std::exception, so each runner needs a separate catch for it. That keeps its
// text free of the "Command ... failed" wrapper.
class ArgumentError {
 public:
  explicit ArgumentError(std::string text) : text(std::move(text)) {}
  std::string text;
};

// The arguments of one call, read by key in the order the handler asks for them. The first key
// that is missing or does not fit its type ends the call before any work starts.
class Arguments {
 public:
  Arguments(shell::Shell& shell, std::string_view command, const Json& args)
      : shell_(shell), command_(command), args_(args) {}

  // A missing key is accepted only for optional types, which come back empty. A key that is
  // present is always parsed, even when its value is null. Without "port", ibkr_read_snapshot is
  // rejected with: invalid args `port` for command `ibkr_read_snapshot`: missing field `port`.
  template <class T>
  T get(std::string_view key) const {
    const Json* value = find(key);
    if (value == nullptr) {
      if constexpr (records::is_optional<T>::value) return T{};
      throw ArgumentError(invalid_args(key, command_, "missing field `" + std::string(key) + "`"));
    }
    auto parsed = records::read<T>(*value);
    if (!parsed) throw ArgumentError(invalid_args(key, command_, parsed.error()));
    return std::move(*parsed);
  }

  // The channel id goes through get, so a missing or malformed reference is an ordinary argument
  // error.
  shell::ProgressChannel channel(std::string_view key) const {
    return shell::ProgressChannel(&shell_, get<shell::ChannelRef>(key).id);
  }

  shell::Shell& shell() const { return shell_; }

 private:
  // Arguments that are not a JSON object count as having no keys at all. The returned pointer
  // leads into args_ and is valid only as long as that value.
  const Json* find(std::string_view key) const {
    if (!args_.is_object()) return nullptr;
    const auto it = args_.find(std::string(key));
    return it == args_.end() ? nullptr : &*it;
  }

  // These three members only refer to the caller's data, so an Arguments object must not outlive
  // the call it was made for.
  shell::Shell& shell_;
  std::string_view command_;
  const Json& args_;
};

// A command with nothing to answer answers null.
Result nothing() { return OrderedJson(nullptr); }

// Every result reaches the page through the one writer.
template <class T>
Result written(std::expected<T, std::string> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  // A void outcome has no value to write. The compile-time branch also keeps records::write from
  // being instantiated for it.
  if constexpr (std::is_void_v<T>) return nothing();
  else return records::write(*outcome);
}

// A blocking job: the arguments are read on the task, the work runs on one job of the blocking
// pool, and a job that dies (an exception escaped it) is reported with the command's wrapper.
struct Blocking {
  std::string_view failure_prefix;
  // Reads the arguments and returns the job. The Arguments object is destroyed before the job
  // runs, so the job must hold its own copies of what it needs.
  std::function<std::function<Result()>(const Arguments&)> prepare;
};

using SyncHandler = std::function<Result(const Arguments&)>;
using AsyncHandler = std::function<Result(const Arguments&)>;

struct Row {
  CommandInfo info;
  SyncHandler sync;      // sync and async commands
  Blocking blocking;     // async_blocking commands
  // A Longbridge command: the operation lock it takes passes on only once its answer is out.
  bool answers_under_longbridge_lock = false;
};

// Rethrowing is how the stored exception's type is recovered. Anything not derived from
// std::exception gets the fixed text, so there is always a reason to report.
std::string describe_failure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "the job ended with an unknown failure";
  }
}

// The rows over the given modules; their handlers keep a reference to the modules.
std::vector<Row> build_rows(const Modules& m) {
  std::vector<Row> t;
  auto sync = [&](std::string_view name, SyncHandler h) { t.push_back({{name, RunMode::sync}, std::move(h), {}}); };
  // Async handlers go into the same field as sync ones, as both have the same type; the mode alone
  // decides where they run.
  auto async = [&](std::string_view name, AsyncHandler h) { t.push_back({{name, RunMode::async}, std::move(h), {}}); };
  auto longbridge = [&](std::string_view name, AsyncHandler h) {
    // The trailing true sets answers_under_longbridge_lock, which run_async acts on.
    t.push_back({{name, RunMode::async}, std::move(h), {}, true});
  };
  auto blocking = [&](std::string_view name, std::string_view prefix,
                      std::function<std::function<Result()>(const Arguments&)> prepare) {
    t.push_back({{name, RunMode::async_blocking}, {}, {prefix, std::move(prepare)}});
  };

  blocking("ibkr_read_snapshot", "IBKR worker failed: ", [&m](const Arguments& a) -> std::function<Result()> {
    auto host = a.get<std::string>("host");
    auto port = a.get<std::uint16_t>("port");
    auto client_id = a.get<std::int32_t>("clientId");
    auto account = a.get<std::optional<std::string>>("account");
    auto symbols = a.get<std::vector<std::string>>("quoteSymbols");
    // The values read above are copied into the job, which runs after this lambda has returned.
    // The modules are captured by reference and live as long as the table.
    return [=, &m] { return written(m.ibkr_read_snapshot(host, port, client_id, account, symbols)); };
  });
  blocking("ibkr_execute_plan", "IBKR execution worker failed: ", [&m](const Arguments& a) -> std::function<Result()> {
    auto request = a.get<planning::IbkrExecutionRequest>("request");
    // Read here and not in the job, so a bad channel is rejected before the plan starts.
    auto channel = a.channel("onProgress");
    return [=, &m] { return written(m.ibkr_execute_plan(request, channel)); };
  });
  blocking("ibkr_reconcile_orders", "IBKR reconciliation worker failed: ",
           [&m](const Arguments& a) -> std::function<Result()> {
             auto request = a.get<ibkr::IbkrOrderReconciliationRequest>("request");
             return [=, &m] { return written(m.ibkr_reconcile_orders(request)); };
           });

  longbridge("longbridge_connect", [&m](const Arguments& a) {
    auto symbols = a.get<std::vector<std::string>>("quoteSymbols");
    // The opener handed to connect tells it only whether the page could be opened; the error text
    // is dropped.
    return written(m.longbridge_connect(symbols, [&m](const std::string& address) {
      return m.open_external_url(address).has_value();
    }));
  });
  longbridge("longbridge_read_snapshot", [&m](const Arguments& a) {
    return written(m.longbridge_read_snapshot(a.get<std::vector<std::string>>("quoteSymbols")));
  });
  longbridge("longbridge_execute_plan", [&m](const Arguments& a) {
    auto request = a.get<planning::IbkrExecutionRequest>("request");
    return written(m.longbridge_execute_plan(request, a.channel("onProgress")));
  });
  longbridge("longbridge_reconcile_orders", [&m](const Arguments& a) {
    return written(m.longbridge_reconcile_orders(a.get<longbridge::LongbridgeOrderReconciliationRequest>("request")));
  });
  longbridge("longbridge_disconnect", [&m](const Arguments&) { return written(m.longbridge_disconnect()); });
  longbridge("longbridge_forget_authorization",
             [&m](const Arguments&) { return written(m.longbridge_forget_authorization()); });
  async("open_desktop_auth_url", [&m](const Arguments& a) {
    return written(m.open_desktop_auth_url(a.get<std::string>("url")));
  });

  sync("update_background_status", [&m](const Arguments& a) {
    return written(m.update_background_status(a.shell(), a.get<std::string>("status")));
  });
  sync("confirm_explicit_quit", [&m](const Arguments& a) {
    // The stop function comes from the given modules, so a table built over a test's modules never
    // reaches the real gateway here.
    app_lifecycle::confirm_explicit_quit(a.shell(), m.stop_managed_gateway);
    return nothing();
  });
  sync("write_execution_audit_snapshot", [&m](const Arguments& a) {
    auto snapshot = a.get<execution_audit::ExecutionAuditSnapshot>("snapshot");
    return written(m.write_execution_audit_snapshot(a.shell(), snapshot));
  });
  sync("clear_desktop_session", [&m](const Arguments& a) {
    return written(m.clear_desktop_session(a.shell()));
  });
  sync("save_desktop_session", [&m](const Arguments& a) {
    return written(m.save_desktop_session(a.shell(), a.get<std::string>("session")));
  });
  sync("load_desktop_session", [&m](const Arguments& a) {
    return written(m.load_desktop_session(a.shell()));
  });
  sync("managed_gateway_save", [&m](const Arguments& a) {
    auto settings = a.get<managed_gateway::Config>("settings");
    // The page may leave the credentials out; they then arrive as an empty optional, not as an
    // error.
    auto credentials = a.get<std::optional<managed_gateway::Credentials>>("credentials");
    return written(m.managed_gateway_save(settings, credentials));
  });
  sync("managed_gateway_start", [&m](const Arguments&) {
    return written(m.managed_gateway_start());
  });
  sync("managed_gateway_stop", [&m](const Arguments&) { return written(m.managed_gateway_stop()); });
  sync("managed_gateway_status", [&m](const Arguments&) {
    return written(m.managed_gateway_status());
  });
  sync("open_ibkr_gateway_download", [&m](const Arguments&) {
    return written(m.open_ibkr_gateway_download());
  });
  return t;
}

void answer(const shell::Reply& reply, Result result) {
  if (result) reply.resolve(std::move(*result));
  else reply.reject(std::move(result.error()));
}

// Copies what a task needs: the page's argument value outlives the dispatcher's stack frame.
void run_async(shell::Shell& shell, const Row& row, Json args, shell::Reply reply) {
  runtime::spawn([&shell, &row, args = std::move(args), reply = std::move(reply)] {
    // Made first and ended last: the answer below goes out before the lock passes on.
    std::optional<longbridge::operation_lock::AnswerHold> hold;
    // In place before the handler runs, and so before the module can take the operation lock. Rows
    // without the flag leave it empty.
    if (row.answers_under_longbridge_lock) hold.emplace();
    Result result;
    try {
      Arguments arguments(shell, row.info.name, args);
      result = row.sync(arguments);
    } catch (const ArgumentError& e) {
      result = std::unexpected(e.text);
    } catch (const std::exception& e) {
      result = std::unexpected("Command " + std::string(row.info.name) + " failed: " + e.what());
    }
    answer(reply, std::move(result));
  });
}

// Works in two stages with different error texts. While the arguments are read, an ArgumentError
// is sent as it stands and the job never starts. Once the job runs, whatever it throws is sent
// behind the row's prefix: a std::runtime_error("boom") in ibkr_read_snapshot becomes "IBKR worker
// failed: boom". An error the module returns, instead of throwing, gets no prefix.
void run_blocking(shell::Shell& shell, const Row& row, Json args, shell::Reply reply) {
  runtime::spawn([&shell, &row, args = std::move(args), reply = std::move(reply)] {
    std::function<Result()> job;
    try {
      Arguments arguments(shell, row.info.name, args);
      job = row.blocking.prepare(arguments);
    } catch (const ArgumentError& e) {
      reply.reject(e.text);
      return;
    }
    // The job runs on this task's own thread: a second thread per call would only wait for it
    // (a snapshot poll every minute would start two).
    Result result;
    try {
      result = job();
    } catch (...) {
      result = std::unexpected(std::string(row.blocking.failure_prefix) + describe_failure(std::current_exception()));
    }
    answer(reply, std::move(result));
  });
}

}  // namespace

// What a table owns. Nothing here changes after construction, so the address of a row stays valid
// for the tasks that hold it.
struct Table::Rows {
  // The rows are built over the member, not over the parameter. Their handlers keep a reference,
  // and the caller's object may be a temporary, as it is in the program's own dispatch.
  explicit Rows(const Modules& given) : modules(given), rows(build_rows(modules)) {
    for (const auto& row : rows) infos.push_back(row.info);
  }
  // The name must match exactly; null means there is no such command.
  const Row* find(std::string_view name) const {
    for (const auto& row : rows)
      if (row.info.name == name) return &row;
    return nullptr;
  }

  const Modules modules;  // before the rows, whose handlers refer to it
  const std::vector<Row> rows;
  std::vector<CommandInfo> infos;
};

Table::Table(const Modules& modules) : rows_(std::make_unique<const Rows>(modules)) {}
// Defined here because destroying the owned Rows needs its complete type.
Table::~Table() = default;

// The span points into the table and must not be used after the table is gone.
std::span<const CommandInfo> Table::commands() const { return rows_->infos; }

std::string not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

void Table::dispatch(shell::Shell& shell, std::string_view name, const records::Json& args, shell::Reply reply) const {
  const Row* row = rows_->find(name);
  if (row == nullptr) {
    reply.reject(not_found(name));
    return;
  }
  // A sync command is answered before dispatch returns. For the other two modes dispatch only
  // spawns the task, which replies itself, so their answers can arrive in a different order from
  // the calls.
  switch (row->info.mode) {
    case RunMode::sync: {
      Result result;
      try {
        Arguments arguments(shell, row->info.name, args);
        result = row->sync(arguments);
      } catch (const ArgumentError& e) {
        result = std::unexpected(e.text);
      } catch (const std::exception& e) {
        // The main thread must survive a failing command; the page gets the reason.
        result = std::unexpected("Command " + std::string(row->info.name) + " failed: " + e.what());
      }
      answer(reply, std::move(result));
      return;
    }
    case RunMode::async:
      run_async(shell, *row, args, std::move(reply));
      return;
    case RunMode::async_blocking:
      run_blocking(shell, *row, args, std::move(reply));
      return;
  }
}

}  // namespace command_table
