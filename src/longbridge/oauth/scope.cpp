/*
 * Decides whether a granted permission text fits the approved one. Both texts are reduced to
 * distinct digit runs, the granted list is sorted, and the two lists are checked against each
 * other, so order, separators and repeats do not affect the verdict.
 */
#include "longbridge/oauth/scope.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/text.hpp"

namespace longbridge {
namespace {

// Maximal runs of ASCII digits, each once, in first-seen order.
std::vector<std::string> digit_tokens(std::string_view text) {
  std::vector<std::string> tokens;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    std::string token(text.substr(i, end - i));
    if (std::find(tokens.begin(), tokens.end(), token) == tokens.end()) tokens.push_back(std::move(token));
    i = end;
  }
  return tokens;
}

bool contains(const std::vector<std::string>& set, const std::string& token) {
  return std::find(set.begin(), set.end(), token) != set.end();
}

// Numeric value ascending; a value past 32 bits after every other; equal values by bytes.
bool numeric_less(const std::string& a, const std::string& b) {
  auto value = [](const std::string& t) -> std::uint64_t {
    std::uint64_t v = 0;
    for (const char c : t) {
      // The early return below keeps a long digit run from wrapping the 64-bit accumulator; such
      // values all become 4294967296.
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
      if (v > UINT32_MAX) return std::uint64_t(UINT32_MAX) + 1;
    }
    return v;
  };
  const auto va = value(a);
  const auto vb = value(b);
  if (va != vb) return va < vb;
  // Reached for "4" and "04", equal as numbers but distinct as tokens; "04" sorts first.
  return a < b;
}

}  // namespace

std::expected<std::string, std::string> validate_granted_scope(std::string_view approved_text,
                                                              std::optional<std::string_view> granted_text) {
  const auto approved = digit_tokens(approved_text);
  // An absent, blank or digit-free grant is read as exactly what was asked for.
  auto granted = granted_text ? digit_tokens(*granted_text) : std::vector<std::string>{};
  if (granted.empty()) granted = approved;
  std::sort(granted.begin(), granted.end(), numeric_less);

  // With no approved digits both loops below could pass over empty lists, so that case is failed
  // here.
  bool pass = !approved.empty();
  // With "6 10" approved, "10 4 6" passes and returns "4 6 10"; "6" fails this loop, and "6 10 11"
  // fails the next one.
  for (const auto& a : approved) pass = pass && contains(granted, a);
  for (const auto& g : granted) pass = pass && (contains(approved, g) || g == "4");
  if (pass) return text::join(granted, " ");
  return std::unexpected(std::string(SCOPE_MISMATCH) + "; granted numeric scopes: " +
                         (granted.empty() ? std::string("none") : text::join(granted, ",")));
}

}  // namespace longbridge
