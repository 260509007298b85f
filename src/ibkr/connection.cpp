#include "ibkr/connection.hpp"

#include <unistd.h>

#include <thread>

#include "ibkr/timing_profile.hpp"
#include "planning/signed_envelope.hpp"

namespace ibkr {

namespace {

TimingProfile& profile() {
  static TimingProfile value;
  return value;
}

std::string trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t b = 0, e = text.size();
  while (b < e && blank(text[b])) ++b;
  while (e > b && blank(text[e - 1])) --e;
  return std::string(text.substr(b, e - b));
}

}  // namespace

const TimingProfile& timing() { return profile(); }
void set_timing(const TimingProfile& p) { profile() = p; }

tws::ConnectOptions connect_options() {
  return tws::ConnectOptions{timing().connect_timeout, timing().write_timeout};
}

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

std::expected<std::string, std::string> select_account(const std::optional<std::string>& configured,
                                                       const std::vector<std::string>& managed) {
  if (configured && !trim(*configured).empty()) {
    for (const auto& account : managed)
      if (account == *configured) return account;
    return std::unexpected(std::string(ACCOUNT_NOT_MANAGED));
  }
  if (managed.empty()) return std::unexpected(std::string(NO_MANAGED_ACCOUNTS));
  return managed.front();
}

bool is_paper_account(std::string_view account_id) {
  const std::string id = trim(account_id);
  if (id.size() < 2) return false;
  const auto upper = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; };
  return upper(id[0]) == 'D' && upper(id[1]) == 'U';
}

GatewayOperationMutex& GATEWAY_OPERATION_MUTEX() {
  static GatewayOperationMutex value;
  return value;
}

GatewayOperationGuard::GatewayOperationGuard(std::unique_lock<std::mutex> lock)
    : lock_(std::move(lock)), uncaught_at_claim_(std::uncaught_exceptions()) {}

GatewayOperationGuard::GatewayOperationGuard(GatewayOperationGuard&& other) noexcept
    : lock_(std::move(other.lock_)), uncaught_at_claim_(other.uncaught_at_claim_) {}

GatewayOperationGuard::~GatewayOperationGuard() {
  if (!lock_.owns_lock()) return;
  // The gateway gets a quiet second before the next operation may talk to it.
  std::this_thread::sleep_for(timing().operation_hold);
  if (std::uncaught_exceptions() > uncaught_at_claim_) GATEWAY_OPERATION_MUTEX().poisoned.store(true);
  lock_.unlock();
}

std::expected<GatewayOperationGuard, std::string> claim_gateway_operation() {
  auto& m = GATEWAY_OPERATION_MUTEX();
  std::unique_lock lock(m.mutex);
  if (m.poisoned.load()) return std::unexpected(std::string(OPERATION_LOCK_UNAVAILABLE));
  return GatewayOperationGuard(std::move(lock));
}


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
    if (attempt < 3) std::this_thread::sleep_for(timing().reconnect_pause);
  }
  if (!client)
    return std::unexpected("IBKR connection failed: client ID " + std::to_string(request.client_id) +
                           " reconnect failed: " + records);
  auto managed = client->managed_accounts(tws::Clock::now() + timing().request_timeout);
  if (!managed) return std::unexpected("IBKR managed account request failed: " + managed.error());
  auto account = select_account(request.account, *managed);
  if (!account) return std::unexpected(account.error());
  if (*account != expected_account || planning::account_hash(*account) != request.local_account_hash) {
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
