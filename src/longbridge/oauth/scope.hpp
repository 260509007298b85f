// The granted-permission rule: what the broker granted must hold every scope this build trades
// with and nothing beyond them but the read-only "4".
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace longbridge {

// Every scope error begins with this; a new authorization is the way out of it.
inline constexpr std::string_view SCOPE_MISMATCH =
    "Longbridge granted permissions differ from this build's approved trading scope";

// The granted tokens in ascending numeric order joined by spaces ("4 6 10 11"), or the scope error.
[[nodiscard]] std::expected<std::string, std::string> validate_granted_scope(std::string_view approved,
                                                                           std::optional<std::string_view> granted);

}  // namespace longbridge
