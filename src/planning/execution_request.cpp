#include "planning/execution_request.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace planning {

namespace {

constexpr std::uint64_t DEFAULT_FILL_TIMEOUT_SECONDS = 60;
constexpr std::uint64_t MIN_FILL_TIMEOUT_SECONDS = 5;
constexpr std::uint64_t MAX_FILL_TIMEOUT_SECONDS = 180;

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes the UTF-8 sequence starting at `at`; returns its code point and length, or length 0
// when the bytes are not a well-formed sequence (such bytes are never white space).
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  char32_t c = 0;
  if (lead < 0x80) return {lead, 1};
  if ((lead & 0xE0) == 0xC0) { length = 2; c = lead & 0x1F; }
  else if ((lead & 0xF0) == 0xE0) { length = 3; c = lead & 0x0F; }
  else if ((lead & 0xF8) == 0xF0) { length = 4; c = lead & 0x07; }
  else return {0, 0};
  if (at + length > text.size()) return {0, 0};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return {0, 0};
    c = (c << 6) | (byte(at + i) & 0x3F);
  }
  return {c, length};
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto [c, length] = decode_at(text, begin);
    if (length == 0 || !is_white_space(c)) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last code point (at most four bytes).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    const auto [c, length] = decode_at(text, start);
    if (length == 0 || start + length != end || !is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool within(double value, double low, double high) {
  return std::isfinite(value) && value >= low && value <= high;
}

bool risk_bounds_hold(const IbkrExecutionRequest& r) {
  return std::isfinite(r.maxSingleOrderNotional) && r.maxSingleOrderNotional > 0 &&
         within(r.minimumRebalanceNotional, 0, 1'000'000) &&
         within(r.limitPriceBandPercent, 0, 5) && within(r.cashBufferPercent, 0, 50) &&
         within(r.driftPercent, 0, 25) && r.childOrderIntervalSeconds >= 1 &&
         r.childOrderIntervalSeconds <= 60 && r.sessionSafetyBufferSeconds >= 30 &&
         r.sessionSafetyBufferSeconds <= 900;
}

bool is_whole_share_count(double quantity) {
  return std::isfinite(quantity) && quantity >= 0 &&
         std::abs(quantity - std::trunc(quantity)) <= std::numeric_limits<double>::epsilon();
}

}  // namespace

std::string outside_allowlist(std::string_view symbol) {
  return std::string(symbol) + " is outside the signed ETF allowlist";
}

std::string invalid_share_target(std::string_view symbol) {
  return std::string(symbol) + " has an invalid share target";
}

std::uint64_t effective_fill_timeout(const IbkrExecutionRequest& request) {
  if (!request.fillTimeoutSeconds) return DEFAULT_FILL_TIMEOUT_SECONDS;
  return std::clamp(*request.fillTimeoutSeconds, MIN_FILL_TIMEOUT_SECONDS, MAX_FILL_TIMEOUT_SECONDS);
}

std::string normalize_symbol(std::string_view symbol) {
  std::string out(trim_white_space(symbol));
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::expected<std::vector<std::string>, std::string> normalize_execution_symbols(
    const std::vector<std::string>& symbols, const std::set<std::string>& signed_allowlist) {
  std::vector<std::string> out;
  out.reserve(symbols.size());
  for (const auto& symbol : symbols) out.push_back(normalize_symbol(symbol));
  std::sort(out.begin(), out.end());
  if (out.empty() || out.front().empty() || std::adjacent_find(out.begin(), out.end()) != out.end())
    return std::unexpected(std::string(EXECUTION_SYMBOLS_INVALID));
  for (const auto& symbol : out)
    if (!signed_allowlist.contains(symbol)) return std::unexpected(outside_allowlist(symbol));
  return out;
}

std::expected<std::vector<ExecutionTargetRequest>, std::string> normalize_execution_targets(
    const IbkrExecutionRequest& request, const std::set<std::string>& execution_symbols) {
  if (!risk_bounds_hold(request)) return std::unexpected(std::string(EXECUTION_RISK_SETTINGS_INVALID));
  std::vector<ExecutionTargetRequest> targets = request.targets;
  for (auto& target : targets) target.symbol = normalize_symbol(target.symbol);
  std::stable_sort(targets.begin(), targets.end(),
                   [](const auto& a, const auto& b) { return a.symbol < b.symbol; });
  for (const auto& target : targets) {
    if (!execution_symbols.contains(target.symbol)) return std::unexpected(outside_allowlist(target.symbol));
    if (!is_whole_share_count(target.targetQuantity)) return std::unexpected(invalid_share_target(target.symbol));
  }
  const auto same_symbol = [](const auto& a, const auto& b) { return a.symbol == b.symbol; };
  if (std::adjacent_find(targets.begin(), targets.end(), same_symbol) != targets.end())
    return std::unexpected(std::string(EXECUTION_TARGETS_DUPLICATE));
  return targets;
}

}  // namespace planning
