// The gateway connection and the process-wide gateway operation lock, under every piece of
// Interactive Brokers work: connect with the preferred client id or a derived fallback, pick the
// account, tell paper from live, serialise operations, and reconnect mid-execution.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ibkr/account.hpp"
#include "tws/session.hpp"
#include "planning/execution_request.hpp"

namespace ibkr {

inline constexpr std::string_view OPERATION_LOCK_UNAVAILABLE = "Local IBKR Gateway operation lock is unavailable";
inline constexpr std::string_view ACCOUNT_CHANGED_ON_RECONNECT =
    "IBKR account changed while reconnecting for an execution snapshot";

// Varies the fallback client id; advanced once per fallback id made, wrapping on overflow.
inline std::atomic<std::int32_t> FALLBACK_SEQUENCE{0};

// 1,000,000 + (process id mod 1000) x 1000 + (sequence value mod 1000, Euclidean).
[[nodiscard]] std::int32_t fallback_client_id(std::uint32_t process_id, std::int32_t sequence_value);

// Connects with the preferred id; when that fails, waits the fallback pause and tries once with
// a fallback id. The connection carries the id it was opened with.
[[nodiscard]] std::expected<tws::Client, std::string> connect_gateway(std::string_view address,
                                                                      std::int32_t preferred_client_id);

inline constexpr std::string_view CONNECTION_FAILED = "IBKR connection failed: ";
inline constexpr std::string_view ACCOUNTS_REQUEST_FAILED = "IBKR managed account request failed: ";

// The failure texts of one kind of work's connect and account check.
struct AccountCheckTexts {
  std::string_view connect_failed;   // put before a connection failure
  std::string_view accounts_failed;  // put before a failed managed accounts request
  std::string_view account_changed;  // the chosen account's hash is not the expected one
};

// Asks the connected gateway for its managed accounts and picks one. With an expected hash, an
// account whose hash differs disconnects the client and fails with `account_changed`.
[[nodiscard]] std::expected<std::string, std::string> check_account(tws::Client& client,
                                                                    const std::optional<std::string>& configured,
                                                                    const std::optional<std::string>& expected_hash,
                                                                    const AccountCheckTexts& texts);

struct AccountConnection {
  tws::Client client;
  std::string account;
};

// connect_gateway, then check_account.
[[nodiscard]] std::expected<AccountConnection, std::string> connect_account(
    const std::string& host, std::uint16_t port, std::int32_t preferred_client_id,
    const std::optional<std::string>& configured, const std::optional<std::string>& expected_hash,
    const AccountCheckTexts& texts);

// The lock itself: a mutex that is poisoned, for the life of the process, when an operation
// fails by exception while holding it.
struct GatewayOperationMutex {
  std::mutex mutex;
  std::atomic<bool> poisoned{false};
};
GatewayOperationMutex& GATEWAY_OPERATION_MUTEX();

// Proof of holding the gateway operation lock. Released on every path: it waits the operation
// hold, marks the lock poisoned when an exception began unwinding while it was held, then unlocks.
class GatewayOperationGuard {
 public:
  GatewayOperationGuard(GatewayOperationGuard&& other) noexcept;
  GatewayOperationGuard& operator=(GatewayOperationGuard&&) = delete;
  GatewayOperationGuard(const GatewayOperationGuard&) = delete;
  ~GatewayOperationGuard();

 private:
  friend std::expected<GatewayOperationGuard, std::string> claim_gateway_operation();
  explicit GatewayOperationGuard(std::unique_lock<std::mutex> lock);
  std::unique_lock<std::mutex> lock_;
  int uncaught_at_claim_ = 0;
};

// Waits without limit for the lock; fails at once when it is poisoned.
[[nodiscard]] std::expected<GatewayOperationGuard, std::string> claim_gateway_operation();

// What a running execution reconnects with: the connection fields of its request (with the
// client id that actually connected) and the account hash it was planned under.
struct ExecutionConnection {
  std::string host;
  std::uint16_t port = 0;
  std::int32_t client_id = 0;
  std::optional<std::string> account;
  std::string local_account_hash;
};

// Up to three same-client attempts, then the account must be the expected one with the same hash.
[[nodiscard]] std::expected<tws::Client, std::string> reconnect_execution_client(
    const ExecutionConnection& request, const std::string& expected_account);
// The same from the running execution's request (its clientId and account as in use).
[[nodiscard]] std::expected<tws::Client, std::string> reconnect_execution_client(
    const planning::IbkrExecutionRequest& request, const std::string& expected_account);

// The client's connect options from the timing profile.
[[nodiscard]] tws::ConnectOptions connect_options();

}  // namespace ibkr
