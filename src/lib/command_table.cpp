#include "lib/command_table.hpp"

#include <array>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>

#include "base/records.hpp"
#include "base/runtime.hpp"
#include "lib/app_lifecycle.hpp"
#include "lib/command_records.hpp"
#include "lib/desktop_session.hpp"
#include "lib/external_pages.hpp"
#include "longbridge/operation_lock.hpp"
#include "shell/channel.hpp"

namespace command_table {
namespace {

using records::Json;
using records::OrderedJson;
using Result = std::expected<OrderedJson, std::string>;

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

  shell::ProgressChannel channel(std::string_view key) const {
    return shell::ProgressChannel(&shell_, get<shell::ChannelRef>(key).id);
  }

  shell::Shell& shell() const { return shell_; }

 private:
  const Json* find(std::string_view key) const {
    if (!args_.is_object()) return nullptr;
    const auto it = args_.find(std::string(key));
    return it == args_.end() ? nullptr : &*it;
  }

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
  if constexpr (std::is_void_v<T>) return nothing();
  else return records::write(*outcome);
}

// A blocking job: the arguments are read on the task, the work runs on one job of the blocking
// pool, and a job that dies (an exception escaped it) is reported with the command's wrapper.
struct Blocking {
  std::string_view failure_prefix;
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

std::string describe_failure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "the job ended with an unknown failure";
  }
}

const std::vector<Row>& rows() {
  static const std::vector<Row> table = [] {
    std::vector<Row> t;
    auto sync = [&](std::string_view name, SyncHandler h) { t.push_back({{name, RunMode::sync}, std::move(h), {}}); };
    auto async = [&](std::string_view name, AsyncHandler h) { t.push_back({{name, RunMode::async}, std::move(h), {}}); };
    auto longbridge = [&](std::string_view name, AsyncHandler h) {
      t.push_back({{name, RunMode::async}, std::move(h), {}, true});
    };
    auto blocking = [&](std::string_view name, std::string_view prefix,
                        std::function<std::function<Result()>(const Arguments&)> prepare) {
      t.push_back({{name, RunMode::async_blocking}, {}, {prefix, std::move(prepare)}});
    };

    blocking("ibkr_read_snapshot", "IBKR worker failed: ", [](const Arguments& a) -> std::function<Result()> {
      auto host = a.get<std::string>("host");
      auto port = a.get<std::uint16_t>("port");
      auto client_id = a.get<std::int32_t>("clientId");
      auto account = a.get<std::optional<std::string>>("account");
      auto symbols = a.get<std::vector<std::string>>("quoteSymbols");
      return [=] { return written(ibkr::read_snapshot(host, port, client_id, account, symbols)); };
    });
    blocking("ibkr_execute_plan", "IBKR execution worker failed: ", [](const Arguments& a) -> std::function<Result()> {
      auto request = a.get<planning::IbkrExecutionRequest>("request");
      auto channel = a.channel("onProgress");
      return [=] { return written(ibkr::execute_plan(request, channel)); };
    });
    blocking("ibkr_reconcile_orders", "IBKR reconciliation worker failed: ",
             [](const Arguments& a) -> std::function<Result()> {
               auto request = a.get<ibkr::IbkrOrderReconciliationRequest>("request");
               return [=] { return written(ibkr::reconcile_orders(request)); };
             });

    longbridge("longbridge_connect", [](const Arguments& a) {
      auto symbols = a.get<std::vector<std::string>>("quoteSymbols");
      return written(longbridge::connect(symbols, [](const std::string& address) {
        return external_pages::open_external_url(address).has_value();
      }));
    });
    longbridge("longbridge_read_snapshot", [](const Arguments& a) {
      return written(longbridge::read_snapshot(a.get<std::vector<std::string>>("quoteSymbols")));
    });
    longbridge("longbridge_execute_plan", [](const Arguments& a) {
      auto request = a.get<planning::IbkrExecutionRequest>("request");
      return written(longbridge::execute_plan(request, a.channel("onProgress")));
    });
    longbridge("longbridge_reconcile_orders", [](const Arguments& a) {
      return written(longbridge::reconcile_orders(a.get<longbridge::LongbridgeOrderReconciliationRequest>("request")));
    });
    longbridge("longbridge_disconnect", [](const Arguments&) { return longbridge::disconnect(); });
    longbridge("longbridge_forget_authorization", [](const Arguments&) { return longbridge::forget_authorization(); });
    async("open_desktop_auth_url", [](const Arguments& a) {
      return written(external_pages::open_desktop_auth_url(a.get<std::string>("url")));
    });

    sync("update_background_status", [](const Arguments& a) {
      return written(app_lifecycle::update_status(a.shell(), a.get<std::string>("status")));
    });
    sync("confirm_explicit_quit", [](const Arguments& a) {
      app_lifecycle::confirm_explicit_quit(a.shell());
      return nothing();
    });
    sync("write_execution_audit_snapshot", [](const Arguments& a) {
      auto snapshot = a.get<execution_audit::ExecutionAuditSnapshot>("snapshot");
      return written(execution_audit::write_execution_audit_snapshot(a.shell(), snapshot));
    });
    sync("clear_desktop_session", [](const Arguments& a) {
      return written(desktop_session::clear_desktop_session(a.shell()));
    });
    sync("save_desktop_session", [](const Arguments& a) {
      return written(desktop_session::save_desktop_session(a.shell(), a.get<std::string>("session")));
    });
    sync("load_desktop_session", [](const Arguments& a) {
      return written(desktop_session::load_desktop_session(a.shell()));
    });
    sync("managed_gateway_save", [](const Arguments& a) {
      auto settings = a.get<managed_gateway::Config>("settings");
      auto credentials = a.get<std::optional<managed_gateway::Credentials>>("credentials");
      return written(managed_gateway::managed_gateway_save(settings, credentials));
    });
    sync("managed_gateway_start", [](const Arguments&) {
      return written(managed_gateway::managed_gateway_start());
    });
    sync("managed_gateway_stop", [](const Arguments&) { return written(managed_gateway::managed_gateway_stop()); });
    sync("managed_gateway_status", [](const Arguments&) {
      return written(managed_gateway::managed_gateway_status());
    });
    sync("open_ibkr_gateway_download", [](const Arguments&) {
      return written(external_pages::open_ibkr_gateway_download());
    });
    return t;
  }();
  return table;
}

const Row* find_row(std::string_view name) {
  for (const auto& row : rows())
    if (row.info.name == name) return &row;
  return nullptr;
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
    auto pending = runtime::spawn_blocking(std::move(job));
    Result result;
    try {
      result = pending.get();
    } catch (...) {
      result = std::unexpected(std::string(row.blocking.failure_prefix) + describe_failure(std::current_exception()));
    }
    answer(reply, std::move(result));
  });
}

}  // namespace

std::span<const CommandInfo> commands() {
  static const std::vector<CommandInfo> infos = [] {
    std::vector<CommandInfo> out;
    for (const auto& row : rows()) out.push_back(row.info);
    return out;
  }();
  return infos;
}

std::string not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

void dispatch(shell::Shell& shell, std::string_view name, const records::Json& args, shell::Reply reply) {
  const Row* row = find_row(name);
  if (row == nullptr) {
    reply.reject(not_found(name));
    return;
  }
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
