// The decoder table: message id to handler, each reading its fields in wire order (server
// version 176) through one cursor. Unset markers become absent values here and nowhere later.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tws/messages.hpp"

namespace tws {

struct DecodeFailure {
  int message_id = 0;
  // The request or order id the message carried, when it could be read before the failure; it
  // tells the session whose read the broken message belongs to.
  std::optional<std::int64_t> id;
  std::string text;
};

[[nodiscard]] std::expected<Message, DecodeFailure> decode(std::string_view body);

}  // namespace tws
