// The messages of the page's bridge (shell/page_ipc.hpp) as JSON values: the reader of what the
// bridge posts and the writer of what the page receives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/records.hpp"
#include "shell/page_ipc.hpp"

namespace shell {

// A command call of the page.
struct BridgeCall {
  std::uint64_t id = 0;
  std::string name;
  records::Json args;  // an empty object when the page gave none
};

// A call whose text the reader refused: it is answered with `error`, so the page's call settles.
struct RefusedCall {
  std::uint64_t id = 0;
  std::string error;
};

using BridgeMessage = std::variant<BridgeCall, RefusedCall, BridgeNotification, BridgeListener>;

// Reads one posted text. Nothing (to drop) when the text is not a message of the bridge at all or
// a notification that does not read: there is no call to answer.
[[nodiscard]] std::optional<BridgeMessage> read_bridge_message(std::string_view text);

// The JSON text of one message to the page. Text that is not valid UTF-8 (a peer's error text,
// say) reaches the page with each invalid byte replaced by U+FFFD instead of being lost.
[[nodiscard]] std::string page_message_text(const records::OrderedJson& message);

// The messages to the page, as page_message_text writes them.
[[nodiscard]] records::OrderedJson result_message(std::uint64_t id, records::OrderedJson value);
[[nodiscard]] records::OrderedJson error_message(std::uint64_t id, std::string error);
[[nodiscard]] records::OrderedJson event_message(std::string_view event, records::OrderedJson payload);
[[nodiscard]] records::OrderedJson channel_message(std::uint64_t channel, records::OrderedJson message);

}  // namespace shell
