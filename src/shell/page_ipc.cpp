/*
 * Translates between the texts a page's bridge script exchanges with the native side and typed
 * values, and builds that script with the shell's post function put in. An incoming text goes
 * through serve_bridge_text, which has read_bridge_message sort it by its leading word into one of
 * four message types and then runs the handler for that type. A call's handler gets a Reply that
 * carries the call's id back to the page. Outgoing messages are built as ordered JSON objects and
 * turned into text by page_message_text, so answers, events and channel messages share one
 * encoding.
 */
#include "shell/page_ipc.hpp"

#include <algorithm>
#include <charconv>

#include "shell/page_ipc_messages.hpp"
#include "shell/page_ipc_source.hpp"

namespace shell {
namespace {

// The one place in the script that names the native side's post function.
constexpr std::string_view POST_MARKER = "__VRL_POST__";

constexpr std::string_view INVOKE = "invoke ";
constexpr std::string_view NOTIFY = "notify ";
constexpr std::string_view LISTEN = "listen ";
constexpr std::string_view UNLISTEN = "unlisten ";

struct CallText {
  std::string name;
  std::optional<records::Json> args;
  static constexpr std::string_view record_name = "call";
  static constexpr auto fields() {
    return std::tuple{records::field("name", &CallText::name), records::field("args", &CallText::args)};
  }
};

struct NoteText {
  std::string title;
  std::string body;
  static constexpr auto fields() {
    return std::tuple{records::field("title", &NoteText::title), records::field("body", &NoteText::body)};
  }
};

// The bridge counts its calls from 1 in plain decimal digits.
std::optional<std::uint64_t> call_id(std::string_view digits) {
  // Refusing a leading zero leaves one spelling for an id: "7" is read, "0" and "07" are not.
  if (digits.empty() || digits.front() == '0') return std::nullopt;
  std::uint64_t id = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // from_chars stops at the first character that is no digit, so the end check refuses "12x"; a
  // number past 64 bits comes back as an error.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}

}  // namespace

std::string page_ipc_script(std::string_view post_expression) {
  std::string script(detail::PAGE_IPC_SOURCE);
  // Only the last occurrence is replaced; a script without the marker is returned unchanged.
  const auto at = script.rfind(POST_MARKER);
  if (at == std::string::npos) return script;
  // The parentheses keep an arrow function a single operand wherever the marker stands.
  script.replace(at, POST_MARKER.size(), "(" + std::string(post_expression) + ")");
  return script;
}

std::string webkit_post_expression(std::string_view global, std::string_view nonce) {
  const std::string name(global);
  // The arguments are evaluated before the body runs, so p already holds the function when the
  // global is deleted. Both texts are pasted in unescaped: `global` must be a plain JS identifier,
  // and `nonce` must hold no quote, backslash or line break.
  return "((n, p) => { delete window." + name + "; if (typeof p !== \"function\") return () => { throw new Error(\"" +
         std::string(NATIVE_MODULE_MISSING) + "\"); }; return (m) => p(n + \":\" + m); })(\"" + std::string(nonce) +
         "\", window." + name + ")";
}

std::optional<BridgeMessage> read_bridge_message(std::string_view text) {
  if (text.starts_with(NOTIFY)) {
    auto note = records::read_text<NoteText>(text.substr(NOTIFY.size()));
    if (!note) return std::nullopt;
    return BridgeNotification{std::move(note->title), std::move(note->body)};
  }
  // The prefixes are matched at the start of the text, so "unlisten " is never taken for "listen
  // ".
  for (const auto& [prefix, listening] : {std::pair{LISTEN, true}, std::pair{UNLISTEN, false}}) {
    if (!text.starts_with(prefix)) continue;
    auto event = records::read_text<std::string>(text.substr(prefix.size()));
    if (!event) return std::nullopt;
    return BridgeListener{std::move(*event), listening};
  }
  if (!text.starts_with(INVOKE)) return std::nullopt;
  text.remove_prefix(INVOKE.size());
  // For "invoke 7 {...}" the space is at index 1 of what remains: the id is "7" and the JSON
  // starts at index 2.
  const auto space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto id = call_id(text.substr(0, space));
  if (!id) return std::nullopt;
  auto call = records::read_text<CallText>(text.substr(space + 1));
  if (!call) return RefusedCall{*id, std::string(UNREADABLE_CALL) + call.error()};
  return BridgeCall{*id, std::move(call->name), call->args ? std::move(*call->args) : records::Json::object()};
}

void PageListeners::apply(const BridgeListener& change) {
  // An event is held at most once, so a repeated listen adds nothing and a single unlisten removes
  // it.
  const auto at = std::find(events_.begin(), events_.end(), change.event);
  if (change.listening && at == events_.end()) events_.push_back(change.event);
  if (!change.listening && at != events_.end()) events_.erase(at);
}

bool PageListeners::listens(std::string_view event) const {
  return std::find(events_.begin(), events_.end(), event) != events_.end();
}

std::string page_message_text(const records::OrderedJson& message) {
  // Compact output, with non-ASCII text left as UTF-8. The default error handler would throw on
  // invalid UTF-8.
  return message.dump(-1, ' ', false, records::OrderedJson::error_handler_t::replace);
}

records::OrderedJson result_message(std::uint64_t id, records::OrderedJson value) {
  return {{"kind", "result"}, {"id", id}, {"ok", true}, {"value", std::move(value)}};
}

records::OrderedJson error_message(std::uint64_t id, std::string error) {
  return {{"kind", "result"}, {"id", id}, {"ok", false}, {"error", std::move(error)}};
}

records::OrderedJson event_message(std::string_view event, records::OrderedJson payload) {
  return {{"kind", "event"}, {"event", std::string(event)}, {"payload", std::move(payload)}};
}

records::OrderedJson channel_message(std::uint64_t channel, records::OrderedJson message) {
  return {{"kind", "channel"}, {"channel", channel}, {"message", std::move(message)}};
}

bool serve_bridge_text(std::string_view text, const BridgeHandlers& handlers) {
  auto message = read_bridge_message(text);
  if (!message) return false;
  if (const auto* note = std::get_if<BridgeNotification>(&*message)) {
    handlers.notify(*note);
  } else if (const auto* change = std::get_if<BridgeListener>(&*message)) {
    handlers.listen(*change);
  } else if (const auto* refused = std::get_if<RefusedCall>(&*message)) {
    handlers.answer(page_message_text(error_message(refused->id, refused->error)));
  } else {
    auto& call = std::get<BridgeCall>(*message);
    // Both functions copy the answer handler and the id, so the reply can still be used after this
    // function has returned.
    Reply reply{[write = handlers.answer, id = call.id](OrderedJson value) {
                  write(page_message_text(result_message(id, std::move(value))));
                },
                [write = handlers.answer, id = call.id](std::string error) {
                  write(page_message_text(error_message(id, std::move(error))));
                }};
    // The name is a reference into the local message, so a handler that defers the call must copy
    // it; the arguments are moved into shared ownership.
    handlers.call(call.name, std::make_shared<const Json>(std::move(call.args)), std::move(reply));
  }
  return true;
}

std::string event_text(std::string_view event, const OrderedJson& payload) {
  return page_message_text(event_message(event, payload));
}

std::string channel_text(std::uint64_t channel, const OrderedJson& message) {
  return page_message_text(channel_message(channel, message));
}

std::string json_string(std::string_view text) { return page_message_text(OrderedJson(std::string(text))); }

}  // namespace shell
