/*
 * Drives command_table::Table through dispatch and checks its command list, argument errors,
 * choice of threads, progress order and error texts. The CommandTable fixture builds a Fakes,
 * gives its modules() to the table and sends each command through call, which blocks until one of
 * the two callbacks has answered. Inside the table's job a fake logs the name and arguments, runs
 * the work the test set and returns its result, so a test can compare what went in, what came out
 * and on which thread. Jobs may run on other threads, so the log and the works are kept under
 * mutexes.
 */
#include "lib/command_table.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "base/records.hpp"
#include "base/runtime.hpp"
#include "lib/app_lifecycle.hpp"
#include "lib/command_modules.hpp"
#include "lib/command_records.hpp"
#include "planning/execution_request.hpp"
#include "shell/headless_shell.hpp"

namespace {

using records::Json;
using records::OrderedJson;
using namespace std::chrono_literals;

// Stand-ins for the modules behind the table: each records that it ran, with the arguments the
// table handed it, and does what the test asks.
class Fakes {
 public:
  using Work = std::function<std::expected<OrderedJson, std::string>(const progress::Sink*)>;

  // Entry i of names and entry i of arguments describe the same call.
  struct Calls {
    std::mutex mutex;
    std::vector<std::string> names;
    std::vector<Json> arguments;
  };

  // Hands out the live log, so the caller has to hold its mutex while reading: jobs on other
  // threads append to it.
  Calls& calls() { return calls_; }

  // Copies the names under the lock, so an EXPECT can compare them without holding it.
  std::vector<std::string> called() {
    std::lock_guard lock(calls_.mutex);
    return calls_.names;
  }

  // Forgets the calls and the works but keeps gateway_root_. The first lock ends with its block,
  // so the two mutexes are never held at once.
  void reset() {
    {
      std::lock_guard lock(calls_.mutex);
      calls_.names.clear();
      calls_.arguments.clear();
    }
    std::lock_guard lock(work_mutex_);
    work_.clear();
  }

  // What the next call of a command does; by default it answers null.
  void set_work(const std::string& name, Work work) {
    // The work is kept for all later calls of this name, not just one, until another set_work
    // replaces it or reset clears it.
    std::lock_guard lock(work_mutex_);
    work_[name] = std::move(work);
  }

  // Whether the managed gateway has its root directory.
  void set_gateway_root(bool set) { gateway_root_.store(set); }

  // Each lambda captures this, so the Fakes must stay at its address and outlive the table that
  // holds them. The designated initializers have to follow the order in which Modules declares its
  // members, or the code does not compile.
  command_table::Modules modules() {
    return {
        .ibkr_read_snapshot =
            [this](const std::string& host, std::uint16_t port, std::int32_t client_id,
                   const std::optional<std::string>& account, const std::vector<std::string>& symbols) {
              Json args{{"host", host}, {"port", port}, {"clientId", client_id}, {"quoteSymbols", symbols}};
              // Writes null for an absent account, so the log shows what the table passed on when
              // the caller left it out.
              args["account"] = account ? Json(*account) : Json(nullptr);
              return run_typed<ibkr::IbkrSnapshot>("ibkr_read_snapshot", args);
            },
        .ibkr_execute_plan =
            [this](const planning::IbkrExecutionRequest&, const progress::Sink& channel) {
              // The request itself is not logged. The sink is passed by address because a work
              // takes a pointer, which is null for commands without progress.
              return run_typed<ibkr::IbkrExecutionReceipt>("ibkr_execute_plan", nullptr, &channel);
            },
        .ibkr_reconcile_orders =
            [this](const ibkr::IbkrOrderReconciliationRequest&) {
              return run_typed<std::vector<ibkr::BrokerOrderReconciliation>>("ibkr_reconcile_orders", nullptr);
            },
        .longbridge_connect =
            [this](const std::vector<std::string>& symbols, const longbridge::UrlOpener&) {
              // The opener is ignored, so connecting opens no page, and the answer is a default
              // snapshot unless the work fails.
              return typed<longbridge::LongbridgeSnapshot>(run("longbridge_connect", symbols));
            },
        .longbridge_read_snapshot =
            [this](const std::vector<std::string>& symbols) {
              return typed<longbridge::LongbridgeSnapshot>(run("longbridge_read_snapshot", symbols));
            },
        .longbridge_execute_plan =
            [this](const planning::IbkrExecutionRequest&, const progress::Sink& channel)
            -> command_table::Outcome<longbridge::LongbridgeExecutionReceipt> {
          auto outcome = run("longbridge_execute_plan", nullptr, &channel);
          if (!outcome) return std::unexpected(outcome.error());
          // The receipt carries the work's status, so a test can tell its result from a default one.
          longbridge::LongbridgeExecutionReceipt receipt;
          // value() throws on anything but an object, and a command without a work answers null,
          // so the type is checked first.
          if (outcome->is_object()) receipt.status = outcome->value("status", "");
          return receipt;
        },
        .longbridge_reconcile_orders =
            [this](const longbridge::LongbridgeOrderReconciliationRequest&) {
              return typed<std::vector<longbridge::LongbridgeOrderReconciliation>>(
                  run("longbridge_reconcile_orders", nullptr));
            },
        .longbridge_disconnect = [this] { return run_void("longbridge_disconnect", nullptr); },
        .longbridge_forget_authorization = [this] { return run_void("longbridge_forget_authorization", nullptr); },
        .open_external_url = [this](std::string_view url) { return run_void("open_external_url", std::string(url)); },
        .open_desktop_auth_url = [this](const std::string& url) { return run_void("open_desktop_auth_url", url); },
        .open_ibkr_gateway_download = [this] { return run_void("open_ibkr_gateway_download", nullptr); },
        .update_background_status =
            [this](shell::Shell&, const std::string& status) { return run_void("update_background_status", status); },
        .stop_managed_gateway = [this] { record("explicit_quit"); },
        .write_execution_audit_snapshot =
            [this](shell::Shell&, const execution_audit::ExecutionAuditSnapshot&) {
              return run_void("write_execution_audit_snapshot", nullptr);
            },
        .clear_desktop_session = [this](shell::Shell&) { return run_void("clear_desktop_session", nullptr); },
        .save_desktop_session =
            [this](shell::Shell&, const std::string& session) { return run_void("save_desktop_session", session); },
        .load_desktop_session = [this](shell::Shell&) -> command_table::Outcome<std::optional<std::string>> {
          auto result = run("load_desktop_session", nullptr);
          if (!result) return std::unexpected(result.error());
          // Null stands for no stored session and gives an empty optional, which is a success.
          // Other answers must be strings, or get throws.
          if (result->is_null()) return std::optional<std::string>{};
          return std::optional<std::string>{result->get<std::string>()};
        },
        .managed_gateway_save =
            [this](const managed_gateway::Config& settings, const std::optional<managed_gateway::Credentials>& credentials) {
              // Both arguments are logged as JSON under fixed keys, with null for absent
              // credentials, so a test can inspect what the table read from the page's arguments.
              return view_of(run("managed_gateway_save",
                                 {{"settings", plain(records::write(settings))},
                                  {"credentials", credentials ? plain(records::write(*credentials)) : nullptr}}));
            },
        .managed_gateway_start = [this] { return view_of(run("managed_gateway_start", nullptr)); },
        .managed_gateway_stop = [this] { return view_of(run("managed_gateway_stop", nullptr)); },
        .managed_gateway_status = [this]() -> command_table::Outcome<managed_gateway::View> {
          // Tested before run, so a refused call is not logged.
          if (!gateway_root_.load()) return std::unexpected(std::string(managed_gateway::UNAVAILABLE));
          return view_of(run("managed_gateway_status", nullptr));
        },
    };
  }

 private:
  void record(std::string name, Json arguments = nullptr) {
    // Both pushes happen under one lock; otherwise two commands at once could leave a name beside
    // another call's arguments.
    std::lock_guard lock(calls_.mutex);
    calls_.names.push_back(std::move(name));
    calls_.arguments.push_back(std::move(arguments));
  }

  std::expected<OrderedJson, std::string> run(const std::string& name, Json arguments,
                                              const progress::Sink* channel = nullptr) {
    // Comes first, so the call is in the log even if the work then throws or blocks.
    record(name, std::move(arguments));
    Work work;
    {
      // The lock covers only the copy. Were it held while the work ran, a work that waits would
      // stop every other command at this line.
      std::lock_guard lock(work_mutex_);
      if (auto it = work_.find(name); it != work_.end()) work = it->second;
    }
    // A name without a work leaves the std::function empty, and calling that would throw.
    if (!work) return OrderedJson(nullptr);
    return work(channel);
  }

  // A typed result from the work's JSON: the record's defaults with what the work answered laid
  // over them, so that a test names only the fields it looks at.
  template <class T>
  std::expected<T, std::string> run_typed(const std::string& name, Json arguments,
                                          const progress::Sink* channel = nullptr) {
    auto result = run(name, std::move(arguments), channel);
    if (!result) return std::unexpected(result.error());
    // Starts from the written form of a default T, so keys the work leaves out still have values
    // the reader accepts.
    auto value = records::write(T{});
    // For example, {"status":"filled"} sets status and leaves the rest as it was. Null is skipped
    // because as a patch it would replace the whole value.
    if (!result->is_null()) value.merge_patch(*result);
    auto typed = records::read<T>(Json::parse(value.dump()));
    // A work whose JSON does not fit T yields an error with the command's name in it, which a test
    // then prints.
    if (!typed) return std::unexpected("the fake's answer for " + name + " does not read: " + typed.error());
    return std::move(*typed);
  }

  // The typed commands answer a default record; the work decides only between it and an error.
  template <class T>
  static std::expected<T, std::string> typed(std::expected<OrderedJson, std::string> outcome) {
    if (!outcome) return std::unexpected(outcome.error());
    return T{};
  }

  // Keeps the error and throws away the value, for commands that answer nothing.
  std::expected<void, std::string> run_void(const std::string& name, Json arguments) {
    auto result = run(name, std::move(arguments));
    if (!result) return std::unexpected(result.error());
    return {};
  }

  // A view the module could answer, so the test sees the table write it as the record.
  static std::expected<managed_gateway::View, std::string> view_of(
      const std::expected<OrderedJson, std::string>& ran) {
    // The work decides only between its error and the fixed view below; a value it answers is not
    // used.
    if (!ran) return std::unexpected(ran.error());
    return managed_gateway::View{
        .config = managed_gateway::Config{.gatewayPath = "/g", .enabled = true},
        .status = managed_gateway::Status{.phase = "stopped", .mode = "paper", .port = 4002, .checkedAt = 7},
        .detectedPaths = {"/Applications/IB Gateway 10.30.app"}};
  }
  // Turns ordered JSON into plain Json by way of its text, since the log stores plain Json.
  static Json plain(const OrderedJson& written) { return Json::parse(written.dump()); }

  Calls calls_;
  // Guards work_ only; the log has a mutex of its own inside calls_.
  std::mutex work_mutex_;
  std::map<std::string, Work> work_;
  // Atomic, so a test can flip it without a lock whichever thread a command reads it on.
  std::atomic<bool> gateway_root_{false};
};

// The smallest request the reader accepts; the fakes never look inside it.
Json execution_request() { return Json::parse(records::write(planning::IbkrExecutionRequest{}).dump()); }
// Writing a default record and parsing it back gives the fields the reader wants without a list of
// them kept here.
Json reconciliation_request() { return Json::parse(records::write(ibkr::IbkrOrderReconciliationRequest{}).dump()); }

// What came back through one of dispatch's two callbacks: value is filled when ok is true, error
// when it is false. The thread is the one the callback ran on, which is how the run modes are told
// apart.
struct Answer {
  bool ok = false;
  OrderedJson value;
  std::string error;
  std::thread::id thread;
};

class CommandTable : public ::testing::Test {
 protected:
  // call returns as soon as the promise is set, when the thread that set it may still be finishing
  // its job. Waiting here comes before the fixture's members, which that job uses, are destroyed.
  void TearDown() override { runtime::wait_idle(); }

  // Dispatches on this thread (the test plays the main thread) and waits for the answer.
  Answer call(std::string_view name, Json args = Json::object()) {
    // A promise cannot be copied, so the two callbacks share one by pointer. That also keeps it
    // alive for a callback that runs after this function has returned.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    // Just one callback may fire, and just once: a second set_value on the same promise throws.
    table.dispatch(shell, name, args,
                   {[promise](OrderedJson v) { promise->set_value({true, std::move(v), {}, std::this_thread::get_id()}); },
                    [promise](std::string e) { promise->set_value({false, {}, std::move(e), std::this_thread::get_id()}); }});
    // EXPECT and not ASSERT, because the ASSERT macros cannot be used in a function that returns a
    // value.
    EXPECT_EQ(future.wait_for(10s), std::future_status::ready) << name;
    return future.get();
  }

  // Must be declared before table, whose initializer calls fakes.modules() and whose functions
  // point back into it. Members are destroyed in reverse, so the table goes first.
  Fakes fakes;
  command_table::Table table{fakes.modules()};
  shell::HeadlessShell shell{std::filesystem::temp_directory_path()};
};

TEST_F(CommandTable, ListsTheTwentyOneCommandsWithTheirRunModes) {
  using command_table::RunMode;
  // Three commands are async_blocking, seven async and eleven sync. The module function
  // open_external_url has no command of its name here.
  const std::map<std::string, RunMode> expected = {
      {"ibkr_read_snapshot", RunMode::async_blocking},  {"ibkr_execute_plan", RunMode::async_blocking},
      {"ibkr_reconcile_orders", RunMode::async_blocking}, {"longbridge_connect", RunMode::async},
      {"longbridge_read_snapshot", RunMode::async},     {"longbridge_execute_plan", RunMode::async},
      {"longbridge_reconcile_orders", RunMode::async},  {"longbridge_disconnect", RunMode::async},
      {"longbridge_forget_authorization", RunMode::async}, {"open_desktop_auth_url", RunMode::async},
      {"update_background_status", RunMode::sync},      {"confirm_explicit_quit", RunMode::sync},
      {"write_execution_audit_snapshot", RunMode::sync}, {"clear_desktop_session", RunMode::sync},
      {"save_desktop_session", RunMode::sync},          {"load_desktop_session", RunMode::sync},
      {"managed_gateway_save", RunMode::sync},          {"managed_gateway_start", RunMode::sync},
      {"managed_gateway_stop", RunMode::sync},          {"managed_gateway_status", RunMode::sync},
      {"open_ibkr_gateway_download", RunMode::sync},
  };
  std::map<std::string, RunMode> actual;
  // Collected into a map, so the order of the list does not matter, while a missing name, an extra
  // one or a changed mode fails the comparison.
  for (const auto& info : table.commands()) actual.emplace(std::string(info.name), info.mode);
  EXPECT_EQ(actual, expected);
}

TEST_F(CommandTable, NamesMatchExactlyOrAreNotFound) {
  // A trailing space, other letter case, the empty name and a mere prefix must all miss, so no
  // trimming, case folding or prefix matching may creep in.
  for (const char* name : {"ibkr_read_snapshot ", "IBKR_READ_SNAPSHOT", "Ibkr_read_snapshot", "", "ibkr"}) {
    SCOPED_TRACE(name);
    const auto answer = call(name);
    EXPECT_FALSE(answer.ok);
    // The name is repeated exactly as given; for the empty one the text has two spaces in a row.
    EXPECT_EQ(answer.error, "Command " + std::string(name) + " not found");
  }
  EXPECT_TRUE(fakes.called().empty());
}

TEST_F(CommandTable, ArgumentErrorsNameTheKeyAndCallNoWork) {
  struct Case {
    const char* command;
    const char* args;
    const char* error;
  };
  // The texts are compared whole, so their wording is part of what the table promises. 70000 is
  // over the u16 limit of 65535, and 7.5 is a number but no integer. For {"host":"h"} the message
  // names the outer argument, request, and then the first field missing inside it, port.
  const Case cases[] = {
      {"ibkr_read_snapshot", R"({"host":"127.0.0.1","port":70000,"clientId":7,"quoteSymbols":[]})",
       "invalid args `port` for command `ibkr_read_snapshot`: invalid value: integer `70000`, expected u16"},
      {"ibkr_read_snapshot", R"({"host":"127.0.0.1","port":4002,"clientId":7.5,"quoteSymbols":[]})",
       "invalid args `clientId` for command `ibkr_read_snapshot`: invalid type: floating point `7.5`, expected i32"},
      {"ibkr_read_snapshot", R"({"host":"127.0.0.1","port":4002,"clientId":7})",
       "invalid args `quoteSymbols` for command `ibkr_read_snapshot`: missing field `quoteSymbols`"},
      {"ibkr_read_snapshot", R"({"port":4002,"clientId":7,"quoteSymbols":[]})",
       "invalid args `host` for command `ibkr_read_snapshot`: missing field `host`"},
      {"ibkr_execute_plan", R"({"request":{"host":"h"}})",
       "invalid args `request` for command `ibkr_execute_plan`: missing field `port`"},
      {"longbridge_read_snapshot", R"({"quoteSymbols":"AAPL"})",
       "invalid args `quoteSymbols` for command `longbridge_read_snapshot`: invalid type: string \"AAPL\", expected a sequence"},
      {"managed_gateway_save", R"({"credentials":null})",
       "invalid args `settings` for command `managed_gateway_save`: missing field `settings`"},
      {"save_desktop_session", R"({"session":5})",
       "invalid args `session` for command `save_desktop_session`: invalid type: integer `5`, expected a string"},
      {"open_desktop_auth_url", R"({})",
       "invalid args `url` for command `open_desktop_auth_url`: missing field `url`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const auto answer = call(c.command, Json::parse(c.args));
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.error, c.error);
  }
  // Here the request reads well, so the absent progress channel is what stops the command.
  EXPECT_EQ(call("ibkr_execute_plan", Json{{"request", execution_request()}}).error,
            "invalid args `onProgress` for command `ibkr_execute_plan`: missing field `onProgress`");
  // There is no reset above, so this covers every call in the test: none of them got as far as a
  // module.
  EXPECT_TRUE(fakes.called().empty());
}

TEST_F(CommandTable, OptionalArgumentsAbsentOrNullPassNone) {
  // The same call with account left out and with account null; both must reach the module as no
  // account.
  for (const char* args : {R"({"host":"h","port":4002,"clientId":7,"quoteSymbols":["AAPL"]})",
                           R"({"host":"h","port":4002,"clientId":7,"account":null,"quoteSymbols":["AAPL"]})"}) {
    SCOPED_TRACE(args);
    // Clears the previous round's entry, so that the size of 1 below counts this call alone.
    fakes.reset();
    EXPECT_TRUE(call("ibkr_read_snapshot", Json::parse(args)).ok);
    // Taken only after call has returned, because the fake needs the same mutex to log the call.
    // It is released at the end of the round, before the next reset locks it.
    std::lock_guard lock(fakes.calls().mutex);
    ASSERT_EQ(fakes.calls().arguments.size(), 1u);
    EXPECT_TRUE(fakes.calls().arguments[0]["account"].is_null());
  }
  // Names four fields and leaves out credentialsSaved and acceptPaperNotice, which a written
  // config also has; the save is still expected to succeed.
  const auto settings = R"({"gatewayPath":"/g","mode":"paper","enabled":true,"desiredRunning":false})";
  for (const auto& args : {std::string(R"({"settings":)") + settings + "}",
                           std::string(R"({"settings":)") + settings + R"(,"credentials":null})"}) {
    SCOPED_TRACE(args);
    fakes.reset();
    EXPECT_TRUE(call("managed_gateway_save", Json::parse(args)).ok);
    std::lock_guard lock(fakes.calls().mutex);
    ASSERT_EQ(fakes.calls().arguments.size(), 1u);
    EXPECT_TRUE(fakes.calls().arguments[0]["credentials"].is_null());
  }
}

TEST_F(CommandTable, SyncCommandsAnswerOnTheCallingThreadOthersOnTheirOwn) {
  const auto self = std::this_thread::get_id();
  // A sync command runs its callback inside dispatch, so the future is ready before call starts to
  // wait.
  EXPECT_EQ(call("load_desktop_session").thread, self);
  EXPECT_EQ(call("update_background_status", Json{{"status", "idle"}}).thread, self);
  // One async and one async_blocking command: both modes have to leave the calling thread.
  EXPECT_NE(call("longbridge_disconnect").thread, self);
  EXPECT_NE(call("ibkr_reconcile_orders", Json{{"request", reconciliation_request()}}).thread, self);
}

// A blocking command's job runs on the thread that answers it: the call costs one thread, not a
// second one that only waits.
TEST_F(CommandTable, ABlockingJobRunsOnTheThreadThatAnswersIt) {
  // Entry i belongs to commands[i]. The execute call needs its channel object, or it would fail on
  // its arguments before any job ran.
  const Json args[] = {
      Json{{"host", "h"}, {"port", 1}, {"clientId", 1}, {"quoteSymbols", Json::array()}},
      Json{{"request", execution_request()}, {"onProgress", {{"__vrlChannel", 1}}}},
      Json{{"request", reconciliation_request()}},
  };
  const char* commands[] = {"ibkr_read_snapshot", "ibkr_execute_plan", "ibkr_reconcile_orders"};
  for (std::size_t i = 0; i < std::size(commands); ++i) {
    SCOPED_TRACE(commands[i]);
    // Shared with the work, which stays stored in fakes after this round of the loop is over.
    auto worked = std::make_shared<std::thread::id>();
    fakes.set_work(commands[i], [worked](const progress::Sink*) -> std::expected<OrderedJson, std::string> {
      *worked = std::this_thread::get_id();
      return OrderedJson(nullptr);
    });
    const auto answer = call(commands[i], args[i]);
    EXPECT_TRUE(answer.ok) << answer.error;
    // Without this check, a job run and answered on the test's own thread would also satisfy the
    // comparison below.
    EXPECT_NE(answer.thread, std::this_thread::get_id());
    // The job writes the id before its answer is set, and call returns after that, so the read
    // needs no lock.
    EXPECT_EQ(*worked, answer.thread);
  }
}

TEST_F(CommandTable, ALongJobDoesNotHoldUpOtherCommands) {
  std::promise<void> release;
  // A work has to be copyable to fit in a std::function. A plain future is not, a shared one is.
  auto released = release.get_future().share();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  fakes.set_work("longbridge_disconnect",
                 [released, finished](const progress::Sink*) -> std::expected<OrderedJson, std::string> {
                   // Holds the job until the test lets it go, so the test and not a timer decides
                   // how long it runs.
                   released.wait();
                   finished->store(true);
                   return OrderedJson(nullptr);
                 });
  // Sent from a second thread, because call blocks until its answer comes and this thread has
  // other commands to send.
  auto slow = std::async(std::launch::async, [&] { return call("longbridge_disconnect"); });
  // Gives the slow job time to start and reach its wait.
  std::this_thread::sleep_for(50ms);
  // The slow job is released only after these two calls. If either had to queue behind it, call
  // would reach its ten second limit and fail.
  EXPECT_TRUE(call("longbridge_read_snapshot", Json{{"quoteSymbols", Json::array()}}).ok);
  EXPECT_TRUE(call("ibkr_reconcile_orders", Json{{"request", reconciliation_request()}}).ok);
  release.set_value();
  const auto answer = slow.get();
  EXPECT_TRUE(answer.ok) << answer.error;
  EXPECT_TRUE(finished->load()) << "the answer is the long job's own";
}

TEST_F(CommandTable, ProgressMessagesArriveInOrderBeforeTheResult) {
  for (const char* command : {"ibkr_execute_plan", "longbridge_execute_plan"}) {
    SCOPED_TRACE(command);
    fakes.set_work(command, [](const progress::Sink* channel) -> std::expected<OrderedJson, std::string> {
      // Sends 1 to 50 from within the job, all before it returns its result. What send answers is
      // ignored.
      for (int i = 1; i <= 50; ++i) (void)channel->send(OrderedJson{{"sequence", i}});
      return OrderedJson{{"status", "filled"}};
    });
    std::vector<std::string> order;
    // Guards order, which the page listener and the result callback both append to, possibly from
    // different threads.
    std::mutex order_mutex;
    shell.set_page_listener([&](const shell::PageMessage& m) {
      std::lock_guard lock(order_mutex);
      order.push_back("progress " + m.payload()["sequence"].dump() + " on " + std::to_string(m.channel));
    });
    auto promise = std::make_shared<std::promise<void>>();
    // The channel number 9 given here has to come back on each message, as the "on 9" checked
    // below.
    table.dispatch(shell, command, Json{{"request", execution_request()}, {"onProgress", {{"__vrlChannel", 9}}}},
                            {[&, promise](OrderedJson v) {
                               std::lock_guard lock(order_mutex);
                               order.push_back("result " + v["status"].get<std::string>());
                               promise->set_value();
                             },
                             [promise](std::string e) {
                               // Sets the promise on an error too, so the test fails at once and
                               // does not sit out the ten seconds.
                               ADD_FAILURE() << e;
                               promise->set_value();
                             }});
    ASSERT_EQ(promise->get_future().wait_for(10s), std::future_status::ready);
    std::lock_guard lock(order_mutex);
    // 50 messages and one result. The count is taken once the result is in, so a message delivered
    // late would be missing from it.
    ASSERT_EQ(order.size(), 51u);
    // order counts from 0 and the sequence from 1, so order[0] must be "progress 1 on 9".
    for (int i = 1; i <= 50; ++i) EXPECT_EQ(order[i - 1], "progress " + std::to_string(i) + " on 9");
    EXPECT_EQ(order.back(), "result filled");
    // The listener refers to order and order_mutex, which end with this round, so it must be
    // removed before then.
    shell.set_page_listener(nullptr);
  }
}

TEST_F(CommandTable, AFailingJobIsReportedWithItsCommandsWrapperAndTheNextCallRuns) {
  struct Case {
    const char* command;
    Json args;
    const char* prefix;
  };
  // The three async_blocking commands, each with its own prefix. The reconciliation request is
  // given as an array, so the reader has to take its fields by position for the job to be reached.
  const Case cases[] = {
      {"ibkr_read_snapshot", Json{{"host", "h"}, {"port", 1}, {"clientId", 1}, {"quoteSymbols", Json::array()}},
       "IBKR worker failed: "},
      {"ibkr_execute_plan", Json{{"request", execution_request()}, {"onProgress", {{"__vrlChannel", 1}}}},
       "IBKR execution worker failed: "},
      {"ibkr_reconcile_orders", Json{{"request", Json::parse(R"(["h", 1, 1, null, "", []])")}},
       "IBKR reconciliation worker failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // A thrown exception has to become an error answer. For the first case that is "IBKR worker
    // failed: lost the gateway lock".
    fakes.set_work(c.command, [](const progress::Sink*) -> std::expected<OrderedJson, std::string> {
      throw std::runtime_error("lost the gateway lock");
    });
    const auto failed = call(c.command, c.args);
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.error, std::string(c.prefix) + "lost the gateway lock");

    // The same command again, now with a work that returns its error. It shows that the throw did
    // not put the command out of use, and that a returned error gets no prefix.
    fakes.set_work(c.command, [](const progress::Sink*) -> std::expected<OrderedJson, std::string> {
      return std::unexpected(std::string("IBKR connection failed: refused"));
    });
    const auto work_error = call(c.command, c.args);
    EXPECT_EQ(work_error.error, "IBKR connection failed: refused");
  }
}

TEST_F(CommandTable, GatewayCommandsAnswerTheViewRecordOrTheModulesErrorUnchanged) {
  // The root flag starts false in each new fixture, so the first call meets the refusal.
  const auto without = call("managed_gateway_status");
  EXPECT_EQ(without.error, "gateway_manager_unavailable");
  fakes.set_gateway_root(true);
  const auto with = call("managed_gateway_status");
  ASSERT_TRUE(with.ok);
  // Compared as text, so the order of the keys counts as well as the values. The fake view does
  // not set mode in the config or the fields that read false or null; those are the records'
  // defaults.
  EXPECT_EQ(with.value.dump(),
            R"({"config":{"gatewayPath":"/g","mode":"paper","enabled":true,"desiredRunning":false,)"
            R"("credentialsSaved":false,"acceptPaperNotice":false},"status":{"phase":"stopped","mode":"paper",)"
            R"("port":4002,"readonlyVerified":false,"apiSessionReady":false,"checkedAt":7,"accountSuffix":null},)"
            R"("detectedPaths":["/Applications/IB Gateway 10.30.app"]})");
  // The error set here must come out bare, with no text added by the table.
  fakes.set_work("managed_gateway_start", [](const progress::Sink*) -> std::expected<OrderedJson, std::string> {
    return std::unexpected(std::string("watchdog_start_failed"));
  });
  EXPECT_EQ(call("managed_gateway_start").error, "watchdog_start_failed");
  // Status was called twice but is listed once, since the fake refuses before it logs when there
  // is no root.
  EXPECT_EQ(fakes.called(), (std::vector<std::string>{"managed_gateway_status", "managed_gateway_start"}));
}

TEST_F(CommandTable, ConfirmExplicitQuitStopsTheGatewayThenMarksAndRequestsExit) {
  // This flag is a global that outlives the fixture, so it is cleared first; otherwise a value
  // left by earlier code could satisfy the check below.
  app_lifecycle::EXPLICIT_QUIT_CONFIRMED = false;
  const auto answer = call("confirm_explicit_quit");
  EXPECT_TRUE(answer.ok);
  EXPECT_TRUE(answer.value.is_null());
  // The name the fake logs when the table calls stop_managed_gateway, and the only module call
  // expected.
  EXPECT_EQ(fakes.called(), std::vector<std::string>{"explicit_quit"});
  EXPECT_TRUE(app_lifecycle::EXPLICIT_QUIT_CONFIRMED.load());
  // Runs what is queued in the shell before the exit requests are read; there must be exactly one,
  // with code 0.
  shell.run_pending();
  EXPECT_EQ(shell.exit_requests(), std::vector<int>{0});
}

TEST_F(CommandTable, WorkErrorsAndValuesPassThroughUnchanged) {
  // A string answer passes through the optional in the fake and must come out as the same JSON
  // string.
  fakes.set_work("load_desktop_session", [](const progress::Sink*) -> std::expected<OrderedJson, std::string> {
    return OrderedJson("token-text");
  });
  EXPECT_EQ(call("load_desktop_session").value, "token-text");
  // The opposite case: a module's own error must reach the caller word for word.
  fakes.set_work("save_desktop_session", [](const progress::Sink*) -> std::expected<OrderedJson, std::string> {
    return std::unexpected(std::string("Invalid desktop session"));
  });
  EXPECT_EQ(call("save_desktop_session", Json{{"session", "x"}}).error, "Invalid desktop session");
}

}  // namespace
