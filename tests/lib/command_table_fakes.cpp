/*
 * Defines functions in the modules' own namespaces with bodies that do no broker, gateway or
 * desktop work. Most of them pass a command name and some arguments to run, which logs the call,
 * looks up a work set for that name and returns what it answers, or null. Small adapters then
 * shape that JSON into the type each signature promises: run_typed lays it over a default record,
 * while typed, view_of and run_void look only at success or error. The log and the work map are
 * process-wide, each under its own mutex, so a test has to call reset to start from nothing.
 */
#include "command_table_fakes.hpp"

#include <map>

#include "ibkr/commands.hpp"
#include "lib/app_lifecycle.hpp"
#include "lib/desktop_session.hpp"
#include "lib/execution_audit.hpp"
#include "lib/external_pages.hpp"
#include "longbridge/commands.hpp"
#include "managed_gateway/managed_gateway.hpp"

namespace fakes {
namespace {

// Guards WORK alone. It is never held together with the log's mutex here, so the two have no lock
// order to keep.
std::mutex WORK_MUTEX;
std::map<std::string, Work> WORK;

std::expected<records::OrderedJson, std::string> run(const std::string& name, records::Json arguments,
                                                     const progress::Sink* channel = nullptr) {
  // Logged before the work is looked up, so a call whose work fails, throws or blocks still shows
  // in the log.
  record(name, std::move(arguments));
  Work work;
  {
    // The work is copied out and the lock released before it runs. A work that waits on something
    // then cannot hold up other commands, and it may call set_work itself without deadlock.
    std::lock_guard lock(WORK_MUTEX);
    if (auto it = WORK.find(name); it != WORK.end()) work = it->second;
  }
  // An empty std::function throws when called, so a name with no work, or one set to an empty
  // work, is answered with null here.
  if (!work) return records::OrderedJson(nullptr);
  return work(channel);
}

// A typed result from the work's JSON: the record's defaults with what the work answered laid over
// them, so that a test names only the fields it looks at.
template <class T>
std::expected<T, std::string> run_typed(const std::string& name, records::Json arguments,
                                        const progress::Sink* channel = nullptr) {
  auto result = run(name, std::move(arguments), channel);
  if (!result) return std::unexpected(result.error());
  auto value = records::write(T{});
  // merge_patch changes only the keys the answer names: {"status":"filled"} replaces status and
  // leaves the other defaults. A null member removes its key, and an answer that is not an object,
  // such as an array for a vector type, replaces the whole value.
  if (!result->is_null()) value.merge_patch(*result);
  // The trip through text turns the ordered JSON into the Json type that the reader is given.
  auto typed = records::read<T>(records::Json::parse(value.dump()));
  // An answer that does not fit T comes back as an error naming the command, so a mistyped work
  // shows up in the test's output.
  if (!typed) return std::unexpected("the fake's answer for " + name + " does not read: " + typed.error());
  return std::move(*typed);
}

// Drops whatever value the work answered; only its error reaches the caller.
std::expected<void, std::string> run_void(const std::string& name, records::Json arguments) {
  auto result = run(name, std::move(arguments));
  if (!result) return std::unexpected(result.error());
  return {};
}

}  // namespace

// The local static is built on first use, which the language makes safe across threads. Code that
// reads the fields through this reference has to hold the mutex in it.
Calls& calls() {
  static Calls c;
  return c;
}

void record(std::string name, records::Json arguments) {
  // One lock covers both pushes, so names[i] and arguments[i] belong to the same call even when
  // commands run at once.
  std::lock_guard lock(calls().mutex);
  calls().names.push_back(std::move(name));
  calls().arguments.push_back(std::move(arguments));
}

// Returns a copy made under the lock, which the caller can compare while other threads go on
// recording.
std::vector<std::string> called() {
  std::lock_guard lock(calls().mutex);
  return calls().names;
}

// The inner block gives up the log's lock before the work lock is taken. The gateway root flag is
// not reset; that takes set_gateway_root(false).
void reset() {
  {
    std::lock_guard lock(calls().mutex);
    calls().names.clear();
    calls().arguments.clear();
  }
  std::lock_guard lock(WORK_MUTEX);
  WORK.clear();
}

void set_work(const std::string& name, Work work) {
  std::lock_guard lock(WORK_MUTEX);
  // Replaces an earlier work for the name. run copies it without removing it, so it answers every
  // later call until it is replaced or reset.
  WORK[name] = std::move(work);
}

}  // namespace fakes

namespace ibkr {
std::expected<IbkrSnapshot, std::string> read_snapshot(const std::string& host, std::uint16_t port,
                                                       std::int32_t client_id,
                                                       const std::optional<std::string>& account,
                                                       const std::vector<std::string>& symbols) {
  records::Json args{{"host", host}, {"port", port}, {"clientId", client_id}, {"quoteSymbols", symbols}};
  // The key is written even without an account, as null, so a test can look it up either way.
  args["account"] = account ? records::Json(*account) : records::Json(nullptr);
  return fakes::run_typed<IbkrSnapshot>("ibkr_read_snapshot", args);
}
std::expected<IbkrExecutionReceipt, std::string> execute_plan(const planning::IbkrExecutionRequest&,
                                                              const progress::Sink& channel) {
  // The request is not logged, only null in its place. The channel goes on as a pointer, which is
  // good only while this call lasts.
  return fakes::run_typed<IbkrExecutionReceipt>("ibkr_execute_plan", nullptr, &channel);
}
std::expected<std::vector<BrokerOrderReconciliation>, std::string> reconcile_orders(
    const IbkrOrderReconciliationRequest&) {
  return fakes::run_typed<std::vector<BrokerOrderReconciliation>>("ibkr_reconcile_orders", nullptr);
}
}  // namespace ibkr

namespace longbridge {
namespace {
// The typed commands answer a default record; the work decides only between it and an error.
template <class T>
std::expected<T, std::string> typed(std::expected<records::OrderedJson, std::string> outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  return T{};
}
}  // namespace
std::expected<LongbridgeSnapshot, std::string> connect(const std::vector<std::string>& symbols, const UrlOpener&,
                                                       const callback::Limits&) {
  // The symbols are logged as a JSON array; the opener and the limits are ignored, so no page is
  // opened.
  return typed<LongbridgeSnapshot>(fakes::run("longbridge_connect", symbols));
}
std::expected<LongbridgeSnapshot, std::string> read_snapshot(const std::vector<std::string>& symbols) {
  return typed<LongbridgeSnapshot>(fakes::run("longbridge_read_snapshot", symbols));
}
std::expected<LongbridgeExecutionReceipt, std::string> execute_plan(const planning::IbkrExecutionRequest&,
                                                                    const progress::Sink& channel) {
  auto outcome = fakes::run("longbridge_execute_plan", nullptr, &channel);
  if (!outcome) return std::unexpected(outcome.error());
  // The receipt carries the work's status, so a test can tell its result from a default one.
  LongbridgeExecutionReceipt receipt;
  // value() throws on JSON that is not an object, and the default answer is null, hence the check.
  // An object without a status gives an empty one.
  if (outcome->is_object()) receipt.status = outcome->value("status", "");
  return receipt;
}
std::expected<std::vector<LongbridgeOrderReconciliation>, std::string> reconcile_orders(
    const LongbridgeOrderReconciliationRequest&) {
  return typed<std::vector<LongbridgeOrderReconciliation>>(fakes::run("longbridge_reconcile_orders", nullptr));
}
std::expected<records::OrderedJson, std::string> disconnect() { return fakes::run("longbridge_disconnect", nullptr); }
std::expected<records::OrderedJson, std::string> forget_authorization() {
  return fakes::run("longbridge_forget_authorization", nullptr);
}
}  // namespace longbridge

namespace managed_gateway {
std::atomic<bool> READONLY{false};
// Starts false, so managed_gateway_status answers UNAVAILABLE until set_gateway_root(true) is
// called.
static std::atomic<bool> ROOT_SET{false};
bool background_mode(int, char**) { return false; }
// Goes straight to the log and not through run, so a work set under this name has no effect.
void explicit_quit() { fakes::record("explicit_quit"); }
namespace {
// A view the module could answer, so the test sees the table write it as the record.
std::expected<View, std::string> view_of(const std::expected<records::OrderedJson, std::string>& ran) {
  // Only the error counts; a value the work answered is dropped for the fixed view below.
  if (!ran) return std::unexpected(ran.error());
  return View{.config = Config{.gatewayPath = "/g", .enabled = true},
              .status = Status{.phase = "stopped", .mode = "paper", .port = 4002, .checkedAt = 7},
              .detectedPaths = {"/Applications/IB Gateway 10.30.app"}};
}
records::Json plain(const records::OrderedJson& written) { return records::Json::parse(written.dump()); }
}  // namespace
std::expected<View, std::string> managed_gateway_save(const Config& settings,
                                                      const std::optional<Credentials>& credentials) {
  // The nested braces build a JSON object of two keys. Absent credentials are logged as null, not
  // left out.
  return view_of(fakes::run("managed_gateway_save",
                            {{"settings", plain(records::write(settings))},
                             {"credentials", credentials ? plain(records::write(*credentials)) : nullptr}}));
}
std::expected<View, std::string> managed_gateway_start() { return view_of(fakes::run("managed_gateway_start", nullptr)); }
std::expected<View, std::string> managed_gateway_stop() { return view_of(fakes::run("managed_gateway_stop", nullptr)); }
std::expected<View, std::string> managed_gateway_status() {
  // Comes before run, so a status call refused for want of a root leaves no entry in the log.
  if (!ROOT_SET.load()) return std::unexpected(std::string(UNAVAILABLE));
  return view_of(fakes::run("managed_gateway_status", nullptr));
}
// Succeeds for any host and port and is not logged.
std::expected<void, std::string> check_connection(const std::string&, std::uint16_t) { return {}; }
}  // namespace managed_gateway

namespace app_lifecycle {
std::expected<void, std::string> update_status(shell::Shell&, const std::string& status) {
  return fakes::run_void("update_background_status", status);
}
}  // namespace app_lifecycle

namespace desktop_session {
std::expected<void, std::string> save_desktop_session(shell::Shell&, const std::string& session) {
  return fakes::run_void("save_desktop_session", session);
}
std::expected<std::optional<std::string>, std::string> load_desktop_session(shell::Shell&) {
  auto result = fakes::run("load_desktop_session", nullptr);
  if (!result) return std::unexpected(result.error());
  // Null means success with no session stored, which is different from an error. Any other answer
  // has to be a string, as get throws on other types.
  if (result->is_null()) return std::optional<std::string>{};
  return std::optional<std::string>{result->get<std::string>()};
}
std::expected<void, std::string> clear_desktop_session(shell::Shell&) {
  return fakes::run_void("clear_desktop_session", nullptr);
}
}  // namespace desktop_session

namespace execution_audit {
std::expected<void, std::string> write_execution_audit_snapshot(shell::Shell&, const ExecutionAuditSnapshot&) {
  return fakes::run_void("write_execution_audit_snapshot", nullptr);
}
}  // namespace execution_audit

namespace external_pages {
std::expected<void, std::string> open_desktop_auth_url(const std::string& url) {
  return fakes::run_void("open_desktop_auth_url", url);
}
std::expected<void, std::string> open_ibkr_gateway_download() {
  return fakes::run_void("open_ibkr_gateway_download", nullptr);
}
std::expected<void, std::string> open_external_url(std::string_view url) {
  return fakes::run_void("open_external_url", std::string(url));
}
}  // namespace external_pages

// Lets the test flip whether the managed gateway has its root directory.
namespace fakes {
void set_gateway_root(bool set) { managed_gateway::ROOT_SET.store(set); }
}  // namespace fakes
