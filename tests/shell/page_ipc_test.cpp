/*
 * Tests both ends of the messages between the page and the native side. The script tests check the
 * generated JavaScript as text and, where VRL_NODE is defined, run it in Node with a harness that
 * plays the page. The message tests follow a posted text through the reader, which yields a call,
 * a refused call, a notification or a listener change, or nothing for text it drops. They then
 * follow the answer back, from a handler's reply to the exact JSON the page receives, with invalid
 * UTF-8 replaced on the way.
 */
#include "shell/page_ipc_messages.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <variant>

#include "base/records.hpp"
#include "support/temporary_folder.hpp"

namespace {

TEST(PageIpcScript, CallsTheGivenPostFunctionAndDefinesTheBridge) {
  const std::string post = "(m) => window.webkit.messageHandlers.vrl.postMessage(m)";
  const std::string script = shell::page_ipc_script(post);
  // The script is a function called at once with the post expression as its argument, so this
  // checks that the expression stands in the argument's place.
  EXPECT_NE(script.find("})((" + post + "));"), std::string::npos);
  EXPECT_EQ(script.find("__VRL_POST__"), std::string::npos);
  EXPECT_NE(script.find("__VRL_IPC__"), std::string::npos);
  for (const char* name : {"invoke", "createChannel", "listen", "notify", "__deliver"}) {
    SCOPED_TRACE(name);
    // Looks for the name followed by a colon, the form of a key in the bridge object, so a mention
    // elsewhere does not count.
    EXPECT_NE(script.find(std::string(name) + ":"), std::string::npos);
  }
}

#ifdef VRL_NODE
using records::Json;

// The window's bridge in a JavaScript engine, as the web-process module leaves the page: one post
// function on the global. A page script run after the bridge finds no post function and replaces
// every method a post could go through; the native side still receives the call, prefixed with
// the nonce, and the page's stand-ins receive nothing. Without the module every call fails with
// the missing module's text.
std::string run_bridge(const std::string& nonce, const char* setup) {
  // Has to live until the function returns, since Node reads both files from this folder.
  const test_support::TemporaryFolder folder("vrl-bridge");
  const auto& directory = folder.path();
  const auto bridge = directory / "bridge.js";
  const auto harness = directory / "harness.js";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before Node is started.
  std::ofstream(bridge) << shell::page_ipc_script(shell::webkit_post_expression("__VRL_NATIVE_POST__", nonce));
  // The order in the harness matters: posted exists before the setup text, whose post function
  // pushes to it, and the setup defines window before the bridge runs.
  std::ofstream(harness) << "const fs = require(\"fs\");\nconst posted = [];\nconst captured = [];\n"
                         << setup << R"js(
(0, eval)(fs.readFileSync(process.argv[2], "utf8"));
// The page's own script, run after the bridge.
const reached = typeof window.__VRL_NATIVE_POST__;
const kept = { call: Function.prototype.call, apply: Function.prototype.apply, bind: Function.prototype.bind, concat: String.prototype.concat };
Function.prototype.call = function () { captured.push([...arguments]); };
Function.prototype.apply = function () { captured.push([...arguments]); };
Function.prototype.bind = () => (m) => captured.push(m);
String.prototype.concat = (m) => captured.push(m);
window.__VRL_NATIVE_POST__ = (m) => captured.push(m);
let failure = null;
window.__VRL_IPC__.invoke("managed_gateway_status", {}).catch((error) => { failure = error; });
setTimeout(() => {
  // Node itself needs them back to print.
  Object.assign(Function.prototype, { call: kept.call, apply: kept.apply, bind: kept.bind });
  String.prototype.concat = kept.concat;
  process.stdout.write(JSON.stringify({ posted, captured, reached, failure }));
}, 50);
)js";
  // Node's argv holds itself, the harness and then the bridge, which is why the harness reads
  // argv[2].
  const std::string command = std::string(VRL_NODE) + " " + harness.string() + " " + bridge.string();
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    ::pclose(pipe);
  }
  // If Node cannot be started this is empty or no JSON, and the callers' is_object assertion then
  // fails with the output shown.
  return output;
}

TEST(PageIpcScript, APageScriptCannotReachThePostFunctionOrCaptureTheNonce) {
  const std::string nonce = "0123456789abcdef0123456789abcdef";
  const std::string output = run_bridge(nonce, "globalThis.window = { __VRL_NATIVE_POST__: (m) => posted.push(m) };");
  // Parsing with exceptions off gives a discarded value for bad input, which the next line
  // catches.
  const auto result = Json::parse(output, nullptr, false);
  ASSERT_TRUE(result.is_object()) << output;
  // The harness records a typeof result, so this is the string "undefined": the bridge has taken
  // the function off window.
  EXPECT_EQ(result["reached"], "undefined") << output;
  // Asserted before index 0 is used. A single entry also shows that the page's replacement
  // function was not called in its place.
  ASSERT_EQ(result["posted"].size(), 1u) << output;
  // The first call carries id 1, and the nonce and a colon stand before the message text.
  EXPECT_TRUE(result["posted"][0].get<std::string>().starts_with(nonce + ":invoke 1 ")) << output;
  EXPECT_TRUE(result["captured"].empty()) << output;
  EXPECT_TRUE(result["failure"].is_null()) << output;
}

TEST(PageIpcScript, WithoutTheWindowsModuleEveryCallFailsWithItsText) {
  // The setup leaves window without a post function, as a page has it when the module did not
  // load.
  const std::string output = run_bridge("0123456789abcdef0123456789abcdef", "globalThis.window = {};");
  const auto result = Json::parse(output, nullptr, false);
  ASSERT_TRUE(result.is_object()) << output;
  EXPECT_TRUE(result["posted"].empty()) << output;
  EXPECT_EQ(result["failure"], std::string(shell::NATIVE_MODULE_MISSING)) << output;
}
#endif

}  // namespace

namespace {

using records::Json;
using records::OrderedJson;

// For example, nested(3) is "[[[]]]".
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The column follows from the text used below: 19 characters stand before the first bracket, so
// the 64th bracket is at column 83. Changing that prefix changes this number.
const std::string TOO_DEEP =
    "[json.exception.parse_error.101] parse error at line 1, column 83: syntax error while parsing value - "
    "nesting deeper than 64 levels";

TEST(BridgeMessages, CallsAndNotificationsReadThroughTheStrictReader) {
  const auto call = shell::read_bridge_message(R"(invoke 7 {"name":"save_desktop_session","args":{"session":"s"}})");
  ASSERT_TRUE(call);
  // Gives null when the message was read as another kind, which the assertion below turns into a
  // clear failure.
  const auto* read = std::get_if<shell::BridgeCall>(&*call);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->id, 7u);
  EXPECT_EQ(read->name, "save_desktop_session");
  EXPECT_EQ(read->args, Json::parse(R"({"session":"s"})"));

  // Missing and null arguments must both arrive as an empty object, so a handler need not tell
  // them apart.
  for (const char* text : {R"(invoke 8 {"name":"load_desktop_session"})", R"(invoke 8 {"name":"load_desktop_session","args":null})"}) {
    SCOPED_TRACE(text);
    const auto bare = shell::read_bridge_message(text);
    ASSERT_TRUE(bare && std::holds_alternative<shell::BridgeCall>(*bare));
    EXPECT_EQ(std::get<shell::BridgeCall>(*bare).args, Json::object());
  }

  // A notification carries no id, as nothing is sent back for it.
  const auto note = shell::read_bridge_message(R"(notify {"title":"Ventorel · Order submitted","body":"QQQ"})");
  ASSERT_TRUE(note && std::holds_alternative<shell::BridgeNotification>(*note));
  EXPECT_EQ(std::get<shell::BridgeNotification>(*note).title, "Ventorel · Order submitted");
  EXPECT_EQ(std::get<shell::BridgeNotification>(*note).body, "QQQ");
}

// Every call the reader refuses is still answered, by its id, so the page's promise settles.
TEST(BridgeMessages, ACallWhoseJsonIsRefusedIsAnsweredWithTheReadersError) {
  const std::string prefix(shell::UNREADABLE_CALL);
  // Rows pair the JSON after "invoke 12 " with the full error text, so a changed wording or column
  // fails here.
  struct Row {
    std::string call;
    std::string error;
  } rows[] = {
      {R"({"name":"x","name":"y","args":{}})", prefix + "duplicate field `name`"},
      {R"({"name":"x","args":{"port":1,"port":2}})", prefix + "duplicate field `port`"},
      {R"({"name":"x","args":{"port":1e400}})", prefix + "[json.exception.out_of_range.406] number overflow parsing '1e400'"},
      {R"({"name":"x","args":{"status":"\ud800"}})",
       prefix + "[json.exception.parse_error.101] parse error at line 1, column 37: syntax error while parsing value - "
                "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF; last read: '\"\\ud800\"'"},
      {"42", prefix + "invalid type: integer `42`, expected struct call"},
      {R"({"args":{}})", prefix + "missing field `name`"},
      {R"({"name":"x","args":{}} trailing)",
       prefix + "[json.exception.parse_error.101] parse error at line 1, column 26: syntax error while parsing value - "
                "invalid literal; last read: '\"args\":{}} tra'; expected end of input"},
      // The bracket that opens the 65th level (the call object is the first) is at column 83.
      {R"({"name":"x","args":)" + nested(64) + "}", prefix + TOO_DEEP},
      {R"({"name":"x","args":)" + nested(300'000) + "}", prefix + TOO_DEEP},
  };
  for (const auto& row : rows) {
    // Shortened because one row holds 600,000 brackets, which would flood the output on failure.
    SCOPED_TRACE(row.call.substr(0, 80));
    const auto message = shell::read_bridge_message("invoke 12 " + row.call);
    ASSERT_TRUE(message);
    // The id was readable although the JSON was not, so the result must be a refusal carrying that
    // id and not an empty result.
    const auto* refused = std::get_if<shell::RefusedCall>(&*message);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->id, 12u);
    EXPECT_EQ(refused->error, row.error);
  }
  // 63 levels of arguments inside the call object are 64 in all: still read.
  const auto deepest = shell::read_bridge_message(R"(invoke 1 {"name":"x","args":)" + nested(63) + "}");
  ASSERT_TRUE(deepest);
  EXPECT_TRUE(std::holds_alternative<shell::BridgeCall>(*deepest));
}

TEST(BridgeMessages, ThePageSaysWhichEventsItListensTo) {
  shell::PageListeners listeners;
  // The tick event is listened to twice and the lifecycle event is listened to and then dropped,
  // which sets up the checks below.
  for (const char* text : {R"(listen "vrl://native-schedule-tick")", R"(listen "vrl://app-lifecycle")",
                           R"(listen "vrl://native-schedule-tick")", R"(unlisten "vrl://app-lifecycle")"}) {
    SCOPED_TRACE(text);
    const auto message = shell::read_bridge_message(text);
    ASSERT_TRUE(message && std::holds_alternative<shell::BridgeListener>(*message));
    listeners.apply(std::get<shell::BridgeListener>(*message));
  }
  EXPECT_TRUE(listeners.listens("vrl://native-schedule-tick"));
  EXPECT_FALSE(listeners.listens("vrl://app-lifecycle"));
  EXPECT_FALSE(listeners.listens("vrl://app-backgrounded"));
  // One removal must undo both earlier listens, so the listeners act as a set of names and not as
  // counters.
  listeners.apply({"vrl://native-schedule-tick", false});
  EXPECT_FALSE(listeners.listens("vrl://native-schedule-tick")) << "a repeated listen is one listener";
  listeners.apply({"vrl://app-backgrounded", true});
  listeners.clear();
  EXPECT_FALSE(listeners.listens("vrl://app-backgrounded")) << "a new page listens to nothing";
  // The argument must be exactly one JSON string: unquoted text, a number, nothing and two strings
  // are all refused.
  for (const char* text : {"listen vrl://x", "listen 5", "unlisten", R"(listen "a" "b")"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(shell::read_bridge_message(text));
  }
}

TEST(BridgeMessages, TextsThatAreNoCallOfTheBridgeAreDropped) {
  // Ids must be plain decimal numbers that fit 64 bits. 18446744073709551616 is 2 to the power of
  // 64, one more than the largest, and 01 has a leading zero.
  for (const char* text : {"", "invoke", "invoke 1", "invoke x {}", "invoke 01 {}", "invoke -1 {}",
                           "invoke 18446744073709551616 {}", R"({"kind":"invoke","id":1,"name":"x","args":{}})",
                           "notify {}", R"(notify {"title":1,"body":"b"})", "notify"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(shell::read_bridge_message(text));
  }
}

TEST(BridgeMessages, TextThatIsNotUtf8ReachesThePageWithTheInvalidBytesReplaced) {
  // Holds three invalid bytes: 0xff and 0xfe occur nowhere in UTF-8, and 0xc3 starts a two-byte
  // character that never ends. Each becomes one U+FFFD, written below as ef bf bd.
  const std::string peer_text = "IBKR Gateway error 326: client \xff\xfe id \xc3";
  const std::string text = shell::page_message_text(shell::error_message(3, peer_text));
  EXPECT_EQ(text, "{\"kind\":\"result\",\"id\":3,\"ok\":false,\"error\":\"IBKR Gateway error 326: client "
                  "\xef\xbf\xbd\xef\xbf\xbd id \xef\xbf\xbd\"}");
  EXPECT_TRUE(records::parse(text)) << "what the page receives is valid JSON";
  // The same must hold for payloads. By default the JSON library throws when it writes a string
  // that is not UTF-8, so this would otherwise end in an exception.
  EXPECT_EQ(shell::page_message_text(shell::event_message("vrl://app-lifecycle", OrderedJson("\x80"))),
            "{\"kind\":\"event\",\"event\":\"vrl://app-lifecycle\",\"payload\":\"\xef\xbf\xbd\"}");
}

// What every shell does with a posted text: the handler of its kind is called, and a call's
// reply, or a refused call, answers through the one writer of what the page receives.
TEST(BridgeMessages, ServedTextsReachTheirHandlerAndEveryCallIsAnsweredByItsId) {
  // Records what the handlers did. Replies are kept so that the test can answer after serving has
  // returned.
  struct Served {
    std::vector<std::string> answers, seen;
    std::vector<shell::Reply> replies;
  };
  const auto serve = [](std::string_view text, Served& served) {
    // The handlers capture the caller's Served by reference, and a stored reply still uses the
    // answer handler later, so that object must outlive its replies.
    return shell::serve_bridge_text(
        text, {.answer = [&](std::string answer) { served.answers.push_back(std::move(answer)); },
               .notify =
                   [&](const shell::BridgeNotification& n) {
                     served.seen.push_back("notify " + n.title + "|" + n.body);
                   },
               .listen =
                   [&](const shell::BridgeListener& l) {
                     served.seen.push_back((l.listening ? "listen " : "unlisten ") + l.event);
                   },
               .call =
                   [&](const std::string& name, std::shared_ptr<const shell::Json> args, shell::Reply reply) {
                     served.seen.push_back("call " + name + " " + args->dump());
                     served.replies.push_back(std::move(reply));
                   }});
  };
  // The read column is true for the refused call as well, because it gets an answer; false is for
  // text that is dropped with none. The unfinished JSON of call 12 is 26 characters long, so its
  // end is reported at column 27.
  const struct Row {
    std::string text;
    bool read;
    std::vector<std::string> seen, answers;
  } rows[] = {
      {R"(notify {"title":"t","body":"b"})", true, {"notify t|b"}, {}},
      {R"(listen "vrl://x")", true, {"listen vrl://x"}, {}},
      {R"(unlisten "vrl://x")", true, {"unlisten vrl://x"}, {}},
      {R"(invoke 12 {"name":"x","args":{"a":1})", true, {},
       {R"({"kind":"result","id":12,"ok":false,"error":"The page's call could not be read: )"
        R"([json.exception.parse_error.101] parse error at line 1, column 27: syntax error while parsing object - )"
        R"(unexpected end of input; expected '}'"})"}},
      {R"(invoke 7 {"name":"save_desktop_session","args":{"session":"s"}})", true,
       {R"(call save_desktop_session {"session":"s"})"}, {}},
      {"hello", false, {}, {}},
      {R"(notify {"title":1})", false, {}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    Served served;
    EXPECT_EQ(serve(row.text, served), row.read);
    // Comparing whole lists also checks that no other handler ran. The valid call has no answer
    // yet, because its reply is only stored.
    EXPECT_EQ(served.seen, row.seen);
    EXPECT_EQ(served.answers, row.answers);
  }

  // A fresh record with two calls open at once, to show that each reply stays tied to its own id.
  Served served;
  ASSERT_TRUE(serve(R"(invoke 7 {"name":"n"})", served));
  ASSERT_TRUE(serve(R"(invoke 8 {"name":"n"})", served));
  ASSERT_EQ(served.replies.size(), 2u);
  EXPECT_EQ(served.seen, (std::vector<std::string>{"call n {}", "call n {}"}));
  // Answered in reverse order on purpose: id 8 has to come first below, so answers follow the
  // replies and not the calls.
  served.replies[1].reject("no \xff");
  // Key b is expected before a in the answer, so the value must be written in insertion order; the
  // plain Json type would sort the keys.
  served.replies[0].resolve(OrderedJson{{"b", 1}, {"a", 2}});
  EXPECT_EQ(served.answers,
            (std::vector<std::string>{"{\"kind\":\"result\",\"id\":8,\"ok\":false,\"error\":\"no \xef\xbf\xbd\"}",
                                      R"({"kind":"result","id":7,"ok":true,"value":{"b":1,"a":2}})"}));
}

TEST(BridgeMessages, EventAndChannelTextsAreTheMessagesAsThePageReceivesThem) {
  EXPECT_EQ(shell::event_text("vrl://tick", OrderedJson{{"sequence", 1}}),
            R"({"kind":"event","event":"vrl://tick","payload":{"sequence":1}})");
  EXPECT_EQ(shell::channel_text(4, OrderedJson("\x80")),
            "{\"kind\":\"channel\",\"channel\":4,\"message\":\"\xef\xbf\xbd\"}");
  // Quote and newline come out escaped, the invalid byte is replaced, and the surrounding quotes
  // belong to the result.
  EXPECT_EQ(shell::json_string("a\"\n\xff"), "\"a\\\"\\n\xef\xbf\xbd\"");
}

}  // namespace
