// The page's bridge to the native core (window.__VRL_IPC__): the script every shell injects at
// document start, and the one reader of what it posts and writer of what the page receives. Only
// the way a message travels differs between the shells.
//
// The bridge posts one text per message: "invoke <id> <call>" with <call> the JSON text of
// {"name": ..., "args": ...}, or "notify <note>" with <note> the JSON text of
// {"title": ..., "body": ...}, or "listen <event>" / "unlisten <event>" with the JSON text of an
// event name, when the page's first listener of an event comes or its last one goes. The call id
// stands outside the JSON so that a call whose JSON the strict reader refuses can still be
// answered.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"

namespace shell {

// The bridge script, with `post_expression` as the function that hands one message text to the
// native side: a JS expression evaluating to (messageText: string) => void, e.g.
// "(m) => navigator.sendBeacon(\"/ipc\", m)".
std::string page_ipc_script(std::string_view post_expression);

// The WebKit window's post function for page_ipc_script: each message goes to the function the
// window's web-process module put on the page's global `global`, prefixed with `nonce` and ":".
// The function is taken, and the global deleted, once, when the bridge is injected and before any
// script of the page runs, so no page script ever reaches it, sees a message or the nonce.
// Without that function (the module did not load) every post throws NATIVE_MODULE_MISSING, so
// every call fails with it.
std::string webkit_post_expression(std::string_view global, std::string_view nonce);
inline constexpr std::string_view NATIVE_MODULE_MISSING = "The window's bridge module is not loaded";

struct BridgeNotification {
  std::string title;
  std::string body;
};

// The page's first listener of an event came (listening) or its last one went.
struct BridgeListener {
  std::string event;
  bool listening = true;
};

// The events the page listens to. A shell sends an event only while the page listens, so an
// event nobody listens to does not wake the page's script engine. A new page listens to nothing.
class PageListeners {
 public:
  void apply(const BridgeListener& change);
  bool listens(std::string_view event) const;
  void clear() { events_.clear(); }

 private:
  std::vector<std::string> events_;
};

// "The page's call could not be read: " followed by the reader's reason.
inline constexpr std::string_view UNREADABLE_CALL = "The page's call could not be read: ";

// What a shell does with the page's messages; only the way a text travels differs between shells.
struct BridgeHandlers {
  std::function<void(std::string text)> answer;  // one message text to the page: a call's answer
  std::function<void(const BridgeNotification&)> notify;
  std::function<void(const BridgeListener&)> listen;
  // A call: its reply writes the result or the error through `answer`. The arguments are shared,
  // so that a shell may run the call on another thread.
  std::function<void(const std::string& name, std::shared_ptr<const Json> args, Reply reply)> call;
};

// Reads one posted text and hands it to its handler. A call whose text the reader refused is
// answered at once with the reader's reason. False when the text is not a message of the bridge
// at all or a notification that does not read: there is no call to answer.
bool serve_bridge_text(std::string_view text, const BridgeHandlers& handlers);

// The texts of the messages to the page, as page_message_text writes them.
[[nodiscard]] std::string event_text(std::string_view event, const OrderedJson& payload);
[[nodiscard]] std::string channel_text(std::uint64_t channel, const OrderedJson& message);
// The JSON string of `text`, each invalid UTF-8 byte replaced by U+FFFD.
[[nodiscard]] std::string json_string(std::string_view text);

}  // namespace shell
