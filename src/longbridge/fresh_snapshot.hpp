// The strict account reading a Longbridge execution plans and sizes against: the read-only
// builder's rules, with every gap an error (today's orders unreadable, any quote missing).
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "longbridge/oauth/oauth_settings.hpp"
#include "longbridge/oauth/session.hpp"
#include "longbridge/clock/clock.hpp"
#include "longbridge/quote/quotes.hpp"
#include "longbridge/rest/snapshot.hpp"
#include "planning/external_plan.hpp"

namespace longbridge {

inline constexpr std::string_view SNAPSHOT_TIME_INVALID = "Longbridge snapshot time is invalid";

// Quotes exactly `symbols`, as passed. The caller holds the operation lock and a fresh session.
[[nodiscard]] std::expected<planning::ExternalExecutionSnapshot, std::string> read_execution_snapshot(
    std::string_view local_account_id, const std::vector<std::string>& symbols, const OAuthSettings& settings,
    const StoredOAuthSession& session, const quotes::Reader& read_quotes = quotes::read_quotes_with_session,
    const Clock& clock = system_now);

// Pure; fails only on a fetch time that is not RFC 3339.
[[nodiscard]] std::expected<planning::ExternalExecutionSnapshot, std::string> external_execution_snapshot(
    const LongbridgeSnapshot& snapshot);

}  // namespace longbridge
