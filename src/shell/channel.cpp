/*
 * Turns a channel reference into JSON and back. Reading gives one and the same error for a
 * non-object, a missing key or an unreadable id, and it ignores other keys in the object.
 */
#include "shell/channel.hpp"

#include "base/records.hpp"

namespace records {

std::expected<shell::ChannelRef, std::string> Codec<shell::ChannelRef>::read(const Json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "a progress channel"));
  const auto it = v.find(std::string(shell::CHANNEL_KEY));
  if (it == v.end()) return std::unexpected(invalid_type(v, "a progress channel"));
  auto id = Codec<std::uint64_t>::read(*it);
  if (!id) return std::unexpected(invalid_type(v, "a progress channel"));
  return shell::ChannelRef{*id};
}

OrderedJson Codec<shell::ChannelRef>::write(const shell::ChannelRef& c) {
  return OrderedJson{{std::string(shell::CHANNEL_KEY), c.id}};
}

}  // namespace records
