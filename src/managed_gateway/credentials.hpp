// The IB login of each mode, kept only in the private file store (encrypted at rest) in the
// root's own "credentials" directory, one file per mode.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "managed_gateway/records.hpp"

namespace managed_gateway::state {

inline constexpr std::string_view INVALID_CREDENTIALS = "invalid_credentials";
inline constexpr std::string_view CREDENTIALS_REQUIRED = "credentials_required";
inline constexpr std::string_view INVALID_SAVED_CREDENTIALS = "invalid_saved_credentials";

// "ibkr-paper.json", "ibkr-live.json".
[[nodiscard]] std::string credentials_name(std::string_view mode);

// The username must hold more than white space and is stored untrimmed; the store's own errors
// pass through unchanged.
[[nodiscard]] std::expected<void, std::string> save_credentials(const std::filesystem::path& root,
                                                                std::string_view mode,
                                                                const Credentials& credentials);

[[nodiscard]] std::expected<Credentials, std::string> load_credentials(const std::filesystem::path& root,
                                                                       std::string_view mode);

}  // namespace managed_gateway::state
