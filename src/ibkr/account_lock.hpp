// Per-account exclusion of automatic execution: a mutex per account inside the process, and a
// lock file per account under the user's home that the process holds until it ends, so two
// copies of the application never trade one account.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/poisonable.hpp"

namespace ibkr {

inline constexpr std::string_view ACCOUNT_LOCK_DIRECTORY = "Library/Application Support/Ventorel/account-locks";
inline constexpr std::string_view MUTEX_REGISTRY_UNAVAILABLE = "Local execution mutex registry is unavailable";
inline constexpr std::string_view ACCOUNT_LOCK_UNAVAILABLE = "Local account execution lock is unavailable";
inline constexpr std::string_view LEASE_REGISTRY_UNAVAILABLE = "Local execution lease registry is unavailable";
inline constexpr std::string_view HOME_UNAVAILABLE = "Unable to resolve the macOS home directory";
inline constexpr std::string_view ACCOUNT_OWNED_ELSEWHERE =
    "This IBKR account is already owned by another Ventorel Desktop environment. Close the other app before "
    "automatic execution.";

using PoisonableMutex = poisonable::Mutex;
using PoisonableLock = poisonable::Lock;

// The account's mutex, made on first use and kept for the process.
[[nodiscard]] std::expected<std::shared_ptr<PoisonableMutex>, std::string> account_execution_mutex(
    const std::string& local_account_hash);

// {home}/Library/Application Support/Ventorel/account-locks/{sha256 hex of the hash}.lock
std::filesystem::path account_lock_path_in(const std::filesystem::path& home, std::string_view local_account_hash);

// Takes the account's lock file (exclusive, non-blocking) and keeps it open and locked until the
// process ends; a lease this process already holds passes at once.
[[nodiscard]] std::expected<void, std::string> claim_process_account_lease(const std::string& local_account_hash);

}  // namespace ibkr
