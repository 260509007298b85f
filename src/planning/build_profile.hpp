// The trusted signing keys of this build and the key-id policy of its profile.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace build_profile {

// Refuses every key id that contains "staging"; a refused id counts as an unknown one.
bool accepts_signal_key_id(std::string_view key_id);

// The Base64 public key pinned for `key_id` in the built-in key table, or none when the id is
// refused, is not in the table (exact match) or the table does not parse.
std::optional<std::string> pinned_signal_public_key(std::string_view key_id);

namespace detail {
// The same lookup in another table text (tests use keys of their own).
std::optional<std::string> pinned_signal_public_key(std::string_view table, std::string_view key_id);
}  // namespace detail

}  // namespace build_profile
