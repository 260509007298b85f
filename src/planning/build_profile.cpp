#include "planning/build_profile.hpp"

#include <map>

#include "base/build_settings.hpp"
#include "base/records.hpp"

namespace build_profile {

bool accepts_signal_key_id(std::string_view key_id) {
  return key_id.find("staging") == std::string_view::npos;
}

namespace {

// Key id -> Base64 key; none when the text is not one JSON object (a key id given twice
// included). Entries whose value is not text are left out.
using KeyTable = std::optional<std::map<std::string, std::string, std::less<>>>;

KeyTable parse_table(std::string_view text) {
  std::expected<records::Json, std::string> parsed;
  try {
    parsed = records::parse(text);
  } catch (const records::Json::exception&) {
    return std::nullopt;
  }
  if (!parsed || !parsed->is_object()) return std::nullopt;
  std::map<std::string, std::string, std::less<>> out;
  for (const auto& [id, value] : parsed->items())
    if (value.is_string()) out.emplace(id, value.get<std::string>());
  return out;
}

std::optional<std::string> look_up(const KeyTable& table, std::string_view key_id) {
  if (!accepts_signal_key_id(key_id) || !table) return std::nullopt;
  const auto it = table->find(key_id);
  if (it == table->end()) return std::nullopt;
  return it->second;
}

}  // namespace

namespace detail {

std::optional<std::string> pinned_signal_public_key(std::string_view table, std::string_view key_id) {
  return look_up(parse_table(table), key_id);
}

}  // namespace detail

std::optional<std::string> pinned_signal_public_key(std::string_view key_id) {
  // The built-in text never changes, so it is parsed once.
  static const KeyTable table = parse_table(build_settings::current().trusted_signal_keys);
  return look_up(table, key_id);
}

}  // namespace build_profile
