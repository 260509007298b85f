/*
 * Decides whether the signed strategy signals of an execution request may be acted on, and answers
 * with either the checked payloads or the first failure text. For each envelope the main path
 * checks the allocation, then the signature, then parses the payload, and then runs the time,
 * lifecycle, weight and symbol checks on it. Whether a strategy is due or merely held is settled
 * once per payload and decides how strictly its end times are applied. The later helpers rely on
 * the due flag and the normalised symbols that this path leaves in its result, so it has to run
 * before them.
 */
#include "planning/signal_verification.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "base/failure.hpp"
#include "base/records.hpp"
#include "base/text.hpp"

namespace planning {

namespace {

// The small excess over 100 leaves room for rounding when fractional percentages are added up.
constexpr double ALLOCATION_TOTAL_LIMIT = 100.000001;
constexpr double WEIGHT_TOLERANCE = 0.000001;


// Treats an absent field and a blank one alike.
bool present_text(const std::optional<std::string>& field) {
  return field && !text::is_blank(*field);
}

// Dereferences without a test, so the field must hold a value; callers run present_text first.
std::string_view trimmed(const std::optional<std::string>& field) {
  return text::trim_white_space(*field);
}

std::optional<Instant> parse_trimmed(const std::optional<std::string>& field) {
  return parse_rfc3339(trimmed(field));
}

// Whether a signal must be in force now (a due strategy's) or may have ended (a held one's).
enum class Force { required, may_have_ended };

// The validity window; a held signal is still refused before it takes effect.
std::expected<void, std::string> check_signal_time(const SignedSignalPayload& payload, Instant now, Force force) {
  if (force == Force::required) return validate_signal_time(payload, now);
  const auto effective = parse_rfc3339(payload.effective_at);
  if (!effective) return failure::of("Execution signal effective time is invalid");
  // The expiry is not compared with the clock for a held signal, but it must still parse, because
  // the version 3 check dereferences the parsed value.
  if (!parse_rfc3339(payload.expires_at)) return failure::of("Execution signal expiry is invalid");
  if (now < *effective) return failure::of("Execution signal is not effective yet");
  return {};
}

// The lifecycle rules of a version-3 signal; the payload's validity window has been checked.
std::expected<void, std::string> check_v3_lifecycle(const SignedSignalPayload& p, Instant now, Force force) {
  constexpr std::string_view incomplete = "Execution signal v3 lifecycle fields are incomplete";
  // The key itself must be there: null passes and so does a non-blank string, while an absent key,
  // a blank string or a number fails.
  const bool supersedes_ok =
      p.supersedes_signal_id &&
      (p.supersedes_signal_id->value->is_null() ||
       (p.supersedes_signal_id->value->is_string() &&
        !text::is_blank(p.supersedes_signal_id->value->get_ref<const std::string&>())));
  if (!present_text(p.signal_phase) || !present_text(p.execution_profile) ||
      !present_text(p.market_session_date) || !present_text(p.market_snapshot_hash) ||
      !present_text(p.data_cutoff_at) || !present_text(p.strategy_release_sha) || !supersedes_ok)
    return failure::of(incomplete);

  // Dereferencing without a test holds only because check_signal_time has already parsed both
  // texts; the two calls must stay in that order.
  const Instant effective = *parse_rfc3339(p.effective_at);
  const Instant expires = *parse_rfc3339(p.expires_at);
  const auto cutoff = parse_trimmed(p.data_cutoff_at);
  // A cutoff equal to the effective time passes.
  if (!cutoff || *cutoff > effective) return failure::of("Execution signal v3 data cutoff is invalid");

  const std::string_view phase = trimmed(p.signal_phase);
  const std::string_view profile = trimmed(p.execution_profile);
  const std::string_view session_date = trimmed(p.market_session_date);
  if (phase == "pre_close") {
    if (profile != "ibkr_preclose_protected_v1")
      return failure::of("Execution signal v3 profile is not approved for IBKR");
    if (!present_text(p.execution_window_start)) return failure::of(incomplete);
    const auto start = parse_trimmed(p.execution_window_start);
    if (!start) return failure::of("Execution signal v3 window start is invalid");
    if (!present_text(p.execution_window_end)) return failure::of(incomplete);
    const auto end = parse_trimmed(p.execution_window_end);
    if (!end) return failure::of("Execution signal v3 window end is invalid");
    // The end is exclusive: a due signal fails at the very instant the window ends, while a held
    // one passes this test at any later time.
    const bool window_ended = force == Force::required && now >= *end;
    // Requires effective <= start < end, expiry <= end and now >= start. With effective 15:35,
    // start 15:40 and end 15:50, an expiry of 15:50 passes and 15:51 fails. A held signal is also
    // refused before the start.
    if (*start < effective || *end <= *start || expires > *end || now < *start || window_ended)
      return failure::of("Execution signal v3 execution window is invalid");
    // The day is taken in New York, not UTC: a start at 01:00 UTC belongs to the previous New York
    // date. The comparison is on text, so the field must be spelled as format_date writes it.
    if (format_date(new_york_date(*start)) != session_date)
      return failure::of("Execution signal v3 market session date is invalid");
    return {};
  }
  if (phase == "close_final") {
    if (profile != "reference_only" && profile != "ibkr_close_final_v1")
      return failure::of("Execution signal v3 completed-close profile is not approved for IBKR");
    // Either bound alone is enough to refuse the signal; a blank one counts as absent.
    if (present_text(p.execution_window_start) || present_text(p.execution_window_end))
      return failure::of("Execution signal v3 completed-close signal carries an execution window");
    // With no window to date the session by, the data cutoff supplies the New York day.
    if (format_date(new_york_date(*cutoff)) != session_date)
      return failure::of("Execution signal v3 market session date is invalid");
    return {};
  }
  return failure::of("Execution signal v3 phase is not executable");
}

// Steps 5 to 11 of one signal payload: identity, validity, lifecycle, weights, allowlist and
// positions. Normalises the allowlist and position symbols in place.
std::expected<void, std::string> check_payload(SignedSignalPayload& p, Instant now, Force force) {
  if (text::is_blank(p.strategy_id) || text::is_blank(p.signal_id) || text::is_blank(p.policy_hash) ||
      text::is_blank(p.source_updated_at) || (p.signal_version != 2 && p.signal_version != 3) ||
      (p.market != "US_ETF" && p.market != "US"))
    return failure::of("Execution signal identity or market is invalid");
  // Must precede the lifecycle check, which uses the parsed times without testing them. Version 2
  // signals skip that check.
  if (auto window = check_signal_time(p, now, force); !window) return window;
  if (p.signal_version == 3)
    if (auto lifecycle = check_v3_lifecycle(p, now, force); !lifecycle) return lifecycle;

  // NaN is false in both range comparisons, so the finite test is what stops it.
  if (!std::isfinite(p.cash_weight) || p.cash_weight < 0 || p.cash_weight > 1)
    return failure::of("Execution signal cash weight is invalid");

  std::set<std::string, std::less<>> allowlist;
  // Iterates by reference so the normalised symbol replaces the original in the payload.
  // Duplicates are found after normalising, so two spellings of one symbol are refused. An empty
  // list passes here, but then no target position can.
  for (std::string& instrument : p.allowed_instruments) {
    instrument = text::normalize_symbol(instrument);
    if (instrument.empty() || !allowlist.insert(instrument).second)
      return failure::of("Execution signal allowlist is invalid");
  }

  std::set<std::string, std::less<>> position_symbols;
  double weight_sum = 0;
  for (SignedTargetPosition& position : p.target_positions) {
    position.symbol = text::normalize_symbol(position.symbol);
    // A zero weight is refused, so a position must be left out rather than listed at 0. The symbol
    // must be in the allowlist built above and may appear once.
    if (!std::isfinite(position.weight) || position.weight <= 0 || position.weight > 1 ||
        !allowlist.contains(position.symbol) || !position_symbols.insert(position.symbol).second)
      return failure::of("Execution signal target positions are invalid");
    weight_sum += position.weight;
  }

  double total = 0;
  // In cash mode the cash weight alone must come to 1. In positions mode it is added to the
  // positions: 0.25 cash with 0.5 and 0.25 gives 1. A mode that disagrees with whether positions
  // exist is refused.
  if (p.target_mode == "cash" && p.target_positions.empty()) total = p.cash_weight;
  else if (p.target_mode == "positions" && !p.target_positions.empty())
    total = p.cash_weight + weight_sum;
  else return failure::of("Execution signal target mode or weights are invalid");
  // Written as a negated "within tolerance" so that a NaN total would fail too. A total of
  // 0.999998 is off by 0.000002 and is refused.
  if (!(std::fabs(total - 1) <= WEIGHT_TOLERANCE))
    return failure::of("Execution signal target mode or weights are invalid");
  return {};
}

}  // namespace

std::expected<void, std::string> validate_signal_time(const SignedSignalPayload& payload,
                                                      Instant now) {
  const auto effective = parse_rfc3339(payload.effective_at);
  if (!effective) return failure::of("Execution signal effective time is invalid");
  const auto expires = parse_rfc3339(payload.expires_at);
  // Both times are parsed before either is compared, so an unreadable expiry is reported even for
  // a signal that has not started.
  if (!expires) return failure::of("Execution signal expiry is invalid");
  if (now < *effective) return failure::of("Execution signal is not effective yet");
  if (now >= *expires) return failure::of("Execution signal has expired");
  return {};
}

std::expected<void, std::string> validate_signed_strategy_times(
    std::span<const VerifiedStrategyExecutionInput> verified, Instant time) {
  for (const auto& signal : verified)
    if (signal.due)
      if (auto window = validate_signal_time(signal.payload, time); !window) return window;
  return {};
}

std::set<std::string> due_signed_allowlist(std::span<const VerifiedStrategyExecutionInput> verified) {
  std::set<std::string> allowlist;
  // Takes the symbols as they stand, relying on check_payload having normalised them; symbols
  // shared by strategies merge.
  for (const auto& signal : verified)
    if (signal.due) allowlist.insert(signal.payload.allowed_instruments.begin(), signal.payload.allowed_instruments.end());
  return allowlist;
}

std::expected<std::vector<VerifiedStrategyExecutionInput>, std::string> verify_signed_strategies(
    std::span<const std::string> executionStrategyIds, TradingSession executionSession,
    std::span<const SignedStrategyExecutionInput> signedStrategies, Instant now) {
  if (signedStrategies.empty())
    return failure::of("Execution requires at least one signed strategy payload");

  std::set<std::string, std::less<>> due;
  bool blank_id = false;
  for (const std::string& id : executionStrategyIds) {
    const std::string_view trimmed_id = text::trim_white_space(id);
    blank_id = blank_id || trimmed_id.empty();
    due.emplace(trimmed_id);
  }
  // A set smaller than the list means two IDs were equal after trimming: "a" and " a " leave one
  // entry for two IDs.
  if (due.empty() || due.size() < executionStrategyIds.size() || blank_id)
    return failure::of("Execution strategy IDs are invalid");

  std::vector<VerifiedStrategyExecutionInput> verified;
  std::set<std::string, std::less<>> seen_strategies;
  double allocation_total = 0;
  // Every check of one envelope runs before the next envelope is looked at.
  for (const SignedStrategyExecutionInput& input : signedStrategies) {
    const double allocation = input.allocationPercent;
    if (!std::isfinite(allocation) || allocation <= 0 || allocation > 100)
      return failure::of("A strategy allocation is invalid");
    allocation_total += allocation;
    // The running total includes held strategies. With 60 followed by 50, the second envelope
    // fails here before its signature is looked at.
    if (allocation_total > ALLOCATION_TOTAL_LIMIT) return failure::of("Strategy allocations exceed 100%");

    // Runs before the payload is parsed, so no field of it is used until the signature has been
    // verified.
    if (auto envelope = verify_signed_envelope(input.payload, input.payloadHash, input.signature,
                                               input.signatureAlgorithm, input.signatureKeyId,
                                               EnvelopeKind::signal);
        !envelope)
      return failure::of(envelope.error());

    const auto object = read_payload_object(input.payload);
    if (!object) return failure::of("Execution signal payload is malformed");
    auto payload = records::read<SignedSignalPayload>(*object);
    if (!payload) return failure::of("Execution signal payload is malformed");

    const bool is_due = due.contains(payload->strategy_id);
    if (auto checked = check_payload(*payload, now, is_due ? Force::required : Force::may_have_ended); !checked)
      return failure::of(checked.error());

    // A held strategy may carry a different session.
    if (is_due && input.executionSession != executionSession)
      return failure::of("Every due strategy must use the frozen execution session");
    if (!seen_strategies.insert(payload->strategy_id).second)
      return failure::of("Execution request contains a duplicate signed strategy");

    // The payload is moved from here, so nothing after this may read it; seen_strategies keeps its
    // own copy of the ID.
    verified.push_back({std::move(*payload), allocation, is_due});
  }

  // The loop accepts strategies that are not due, so the opposite gap is closed here: each due ID
  // needs a signal.
  for (const std::string& id : due)
    if (!seen_strategies.contains(id))
      return failure::of("A due strategy is missing from the signed execution request");
  return verified;
}

std::set<std::string> proven_exit_symbols(std::span<const SignedExecutionAuthorizationInput> exit_signals,
                                          std::span<const VerifiedStrategyExecutionInput> verified) {
  std::set<std::string> proven;
  for (const SignedExecutionAuthorizationInput& input : exit_signals) {
    if (!verify_signed_envelope(input.payload, input.payloadHash, input.signature, input.signatureAlgorithm,
                                input.signatureKeyId, EnvelopeKind::signal))
      continue;
    const auto object = read_payload_object(input.payload);
    if (!object) continue;
    const auto payload = records::read<SignedSignalPayload>(*object);
    if (!payload) continue;
    const auto effective = parse_rfc3339(payload->effective_at);
    if (!effective) continue;
    // At most one entry can match, since verify_signed_strategies refuses a repeated strategy.
    const auto in_force = std::find_if(verified.begin(), verified.end(), [&](const auto& signal) {
      return signal.due && signal.payload.strategy_id == payload->strategy_id;
    });
    if (in_force == verified.end()) continue;
    const auto in_force_effective = parse_rfc3339(in_force->payload.effective_at);
    // Strictly earlier: a signal with the same effective time, such as the verified one passed
    // again, proves nothing.
    if (!in_force_effective || !(*effective < *in_force_effective)) continue;
    // These payloads do not go through check_payload, so their symbols are normalised here to
    // compare equal with the verified ones.
    for (const SignedTargetPosition& position : payload->target_positions) proven.insert(text::normalize_symbol(position.symbol));
  }
  // Drops the entry left by a symbol that normalises to nothing.
  proven.erase("");
  return proven;
}

}  // namespace planning

// The result is always engaged, so a JSON null becomes a held null value rather than an empty
// optional.
std::expected<std::optional<planning::PresentJson>, std::string>
records::Codec<std::optional<planning::PresentJson>>::read(const Json& v) {
  return std::optional<planning::PresentJson>{planning::PresentJson{std::make_shared<const Json>(v)}};
}

records::OrderedJson records::Codec<std::optional<planning::PresentJson>>::write(
    const std::optional<planning::PresentJson>& v) {
  // An absent value yields null, the same JSON as a present null.
  if (!v) return nullptr;
  // Goes through text to turn the stored JSON type into the ordered one.
  return OrderedJson::parse(v->value->dump());
}
