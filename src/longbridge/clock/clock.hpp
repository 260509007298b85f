// The Longbridge path's clock and its time texts: where every Longbridge room reads the time (tests
// hand in their own), and the broker's Unix-second texts as RFC 3339.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "planning/market_clock.hpp"

namespace longbridge {

inline constexpr std::string_view SNAPSHOT_TIME_UNFORMATTABLE = "Unable to format the Longbridge snapshot time";

// Where the Longbridge path reads the time; tests hand in their own.
using Clock = std::function<planning::Instant()>;
[[nodiscard]] planning::Instant system_now();

// Whole Unix seconds in the years 0000 to 9999 as RFC 3339 UTC without a fraction; nothing for
// any other second.
[[nodiscard]] std::optional<std::string> unix_seconds_rfc3339(std::int64_t seconds);

// A whole number of Unix seconds as the broker writes one: "+"/"-" and digits only.
[[nodiscard]] std::optional<std::int64_t> whole_seconds(std::string_view text);

// A whole number of Unix seconds ("+"/"-" and digits only) in the years 0000 to 9999, as
// RFC 3339 UTC without a fraction; any other text gives now (empty when even that fails).
[[nodiscard]] std::string epoch_to_rfc3339(std::string_view text, const Clock& clock = system_now);

// RFC 3339 UTC with a fraction only when it is not zero.
[[nodiscard]] std::expected<std::string, std::string> now_rfc3339(const Clock& clock = system_now);

[[nodiscard]] std::int64_t now_epoch_seconds(const Clock& clock = system_now);

}  // namespace longbridge
