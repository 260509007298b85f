/*
 * Opens a client to the gateway, settles which account it serves, and lets one operation at a time
 * use the gateway. An execution claims the operation guard first, then connect_account goes
 * through connect_gateway and check_account; a run that needs a new client calls
 * reconnect_execution_client, which repeats the account check. The timing profile, the fallback
 * sequence and the operation mutex are shared by the whole process. Failures come back as text,
 * while an exception that unwinds past a held guard poisons the mutex for later claims.
 */
#include "ibkr/connection.hpp"

#include <unistd.h>

#include <thread>

#include "ibkr/timing_profile.hpp"

namespace ibkr {

namespace {

TimingProfile& profile() {
  static TimingProfile value;
  return value;
}

}  // namespace

const TimingProfile& timing() { return profile(); }
// Replaces the one profile that timing() refers to, so later reads see the new values. The
// assignment takes no lock and belongs before other threads start reading.
void set_timing(const TimingProfile& p) { profile() = p; }

tws::ConnectOptions connect_options() {
  return tws::ConnectOptions{timing().connect_timeout, timing().write_timeout};
}

// Keeps the result within 1,000,000 to 1,999,999. The sequence can be negative after it wraps, and
// C++ gives such a remainder a negative sign, hence the correction: process 54321 with sequence -1
// gives 1,000,000 + 321,000 + 999 = 1,321,999.
std::int32_t fallback_client_id(std::uint32_t process_id, std::int32_t sequence_value) {
  std::int32_t rest = sequence_value % 1000;
  if (rest < 0) rest += 1000;
  return 1'000'000 + static_cast<std::int32_t>(process_id % 1000) * 1000 + rest;
}

std::expected<tws::Client, std::string> connect_gateway(std::string_view address, std::int32_t preferred) {
  auto first = tws::Client::connect(address, preferred, connect_options());
  if (first) return first;
  const std::int32_t sequence = FALLBACK_SEQUENCE.fetch_add(1);
  const std::int32_t fallback = fallback_client_id(static_cast<std::uint32_t>(::getpid()), sequence);
  std::this_thread::sleep_for(timing().fallback_pause);
  auto second = tws::Client::connect(address, fallback, connect_options());
  if (second) return second;
  return std::unexpected("preferred client ID " + std::to_string(preferred) + " failed: " + first.error() +
                         "; fallback client ID " + std::to_string(fallback) + " failed: " + second.error());
}

std::expected<std::string, std::string> check_account(tws::Client& client, const std::optional<std::string>& configured,
                                                      const std::optional<std::string>& expected_hash,
                                                      const AccountCheckTexts& texts) {
  auto managed = client.managed_accounts(tws::Clock::now() + timing().request_timeout);
  if (!managed) return std::unexpected(std::string(texts.accounts_failed) + managed.error());
  auto account = select_account(configured, *managed);
  if (!account) return std::unexpected(account.error());
  // Without an expected hash the selected account is accepted as it is.
  if (expected_hash && account_hash(*account) != *expected_hash) {
    client.disconnect();
    return std::unexpected(std::string(texts.account_changed));
  }
  return account;
}

std::expected<AccountConnection, std::string> connect_account(const std::string& host, std::uint16_t port,
                                                              std::int32_t preferred_client_id,
                                                              const std::optional<std::string>& configured,
                                                              const std::optional<std::string>& expected_hash,
                                                              const AccountCheckTexts& texts) {
  auto client = connect_gateway(host + ":" + std::to_string(port), preferred_client_id);
  if (!client) return std::unexpected(std::string(texts.connect_failed) + client.error());
  auto account = check_account(*client, configured, expected_hash, texts);
  if (!account) return std::unexpected(account.error());
  return AccountConnection{std::move(*client), std::move(*account)};
}

GatewayOperationMutex& GATEWAY_OPERATION_MUTEX() {
  static GatewayOperationMutex value;
  return value;
}

GatewayOperationGuard::GatewayOperationGuard(std::unique_lock<std::mutex> lock)
    : lock_(std::move(lock)), uncaught_at_claim_(std::uncaught_exceptions()) {}

// The moved-from lock no longer owns the mutex, so the old guard's destructor returns at once and
// the hold is waited only once.
GatewayOperationGuard::GatewayOperationGuard(GatewayOperationGuard&& other) noexcept
    : lock_(std::move(other.lock_)), uncaught_at_claim_(other.uncaught_at_claim_) {}

GatewayOperationGuard::~GatewayOperationGuard() {
  if (!lock_.owns_lock()) return;
  // The gateway gets a quiet second before the next operation may talk to it.
  std::this_thread::sleep_for(timing().operation_hold);
  // Compares with the count at the claim, so a guard claimed and released inside cleanup during an
  // older exception (1 and 1) does not poison, while 0 then 1 does. The flag is set before the
  // unlock so that the next waiter sees it.
  if (std::uncaught_exceptions() > uncaught_at_claim_) GATEWAY_OPERATION_MUTEX().poisoned.store(true);
  lock_.unlock();
}

std::expected<GatewayOperationGuard, std::string> claim_gateway_operation() {
  auto& m = GATEWAY_OPERATION_MUTEX();
  std::unique_lock lock(m.mutex);
  // Read after the mutex is held, so a caller that was waiting while the holder failed is refused
  // too. No guard exists yet, so this path unlocks without the hold.
  if (m.poisoned.load()) return std::unexpected(std::string(OPERATION_LOCK_UNAVAILABLE));
  return GatewayOperationGuard(std::move(lock));
}


// Uses no fallback id, because TWS ties orders to the client id that placed them. The failure text
// lists the error of each attempt.
std::expected<tws::Client, std::string> reconnect_execution_client(const ExecutionConnection& request,
                                                                   const std::string& expected_account) {
  const std::string address = request.host + ":" + std::to_string(request.port);
  std::optional<tws::Client> client;
  std::string records;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    auto connected = tws::Client::connect(address, request.client_id, connect_options());
    if (connected) {
      client.emplace(std::move(*connected));
      break;
    }
    if (!records.empty()) records += "; ";
    records += "attempt " + std::to_string(attempt) + ": " + connected.error();
    // Three attempts have two pauses; none follows the last.
    if (attempt < 3) std::this_thread::sleep_for(timing().reconnect_pause);
  }
  if (!client)
    return std::unexpected("IBKR connection failed: client ID " + std::to_string(request.client_id) +
                           " reconnect failed: " + records);
  const AccountCheckTexts texts{CONNECTION_FAILED, ACCOUNTS_REQUEST_FAILED, ACCOUNT_CHANGED_ON_RECONNECT};
  auto account = check_account(*client, request.account, request.local_account_hash, texts);
  if (!account) return std::unexpected(account.error());
  // The hash has matched by now; this also compares the account id itself with the one the run
  // began with.
  if (*account != expected_account) {
    client->disconnect();
    return std::unexpected(std::string(ACCOUNT_CHANGED_ON_RECONNECT));
  }
  return std::move(*client);
}

std::expected<tws::Client, std::string> reconnect_execution_client(const planning::IbkrExecutionRequest& request,
                                                                   const std::string& expected_account) {
  return reconnect_execution_client(
      ExecutionConnection{request.host, request.port, request.clientId, request.account, request.localAccountHash},
      expected_account);
}

}  // namespace ibkr
