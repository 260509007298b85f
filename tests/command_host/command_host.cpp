// vrl-command-host: the real command table behind a headless shell, with the embedded test-profile
// page, served over HTTP on 127.0.0.1 so that a plain browser can drive the page end to end.
//
// Every request must carry the random token printed at start: the page is opened with ?token=...,
// which sets a cookie that every later request of the page carries (or the X-VRL-Host-Token
// header). The page's bridge posts its messages to /__vrl/ipc and receives results, events and
// progress messages, in order, on one Server-Sent-Events stream (/__vrl/events).
// Boost 1.74 leans on <utility> without including it.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <sodium.h>

#include <csignal>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "app_context/app_context.hpp"
#include "lib/command_modules.hpp"
#include "longbridge/http/pacer.hpp"
#include "managed_gateway/managed_gateway.hpp"
#include "shell/headless_shell.hpp"
#include "shell/page_ipc.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view TOKEN_COOKIE = "vrl_host_token";
constexpr std::string_view TOKEN_HEADER = "X-VRL-Host-Token";
constexpr std::size_t MAX_BODY = 16 * 1024 * 1024;

// The bridge's transport in a plain browser. Messages wait until the event stream is open, so the
// host knows the page instance before any call; posts are chained so the host receives them in the
// order the page sent them.
constexpr std::string_view HTTP_POST_EXPRESSION = R"js((() => {
  const page = Math.random().toString(36).slice(2) + Date.now().toString(36);
  const source = new EventSource("/__vrl/events?page=" + page);
  const waiting = [];
  let open = false;
  let chain = Promise.resolve();
  const send = (m) => {
    chain = chain
      .then(() => fetch("/__vrl/ipc?page=" + page, { method: "POST", body: m, headers: { "Content-Type": "text/plain;charset=UTF-8" } }))
      .then((r) => { if (!r.ok) console.error("Ventorel bridge: the host refused a message", r.status); })
      .catch((e) => console.error("Ventorel bridge: the host is unreachable", e));
  };
  source.onopen = () => { if (!open) { open = true; waiting.splice(0).forEach(send); } };
  source.onmessage = (e) => window.__VRL_IPC__.__deliver(e.data);
  return (m) => (open ? send(m) : waiting.push(m));
})())js";

struct Options {
  unsigned short port = 0;
  std::filesystem::path data_dir;
  std::filesystem::path home;
  // Takes up the managed gateway under the data directory, as the desktop's start-up does.
  bool managed_gateway = false;
};

// What goes to the page, in the order it happened. One page instance at a time: a new page
// (a reload) drops what was meant for the old one, and results of the old page's calls.
class Outbox {
 public:
  std::uint64_t connect(const std::string& page) {
    std::lock_guard lock(mutex_);
    if (page != page_) {
      page_ = page;
      queue_.clear();
    }
    ++stream_;
    changed_.notify_all();
    return stream_;
  }

  bool is_current(const std::string& page) {
    std::lock_guard lock(mutex_);
    return page == page_;
  }

  void push(std::string message) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(message));
    changed_.notify_all();
  }

  void push_for(const std::string& page, std::string message) {
    std::lock_guard lock(mutex_);
    if (page != page_) return;
    queue_.push_back(std::move(message));
    changed_.notify_all();
  }

  // The next message for the stream `stream`; nullopt when a newer stream took over, or an empty
  // text when nothing arrived for a while (the caller sends a keep-alive).
  std::optional<std::string> next(std::uint64_t stream) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return stream != stream_ || !queue_.empty(); });
    if (stream != stream_) return std::nullopt;
    if (queue_.empty()) return std::string();
    return queue_.front();
  }

  // The message `next` gave was written: drop it (a failed write leaves it for the next stream).
  void sent(std::uint64_t stream) {
    std::lock_guard lock(mutex_);
    if (stream == stream_ && !queue_.empty()) queue_.pop_front();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string page_;
  std::uint64_t stream_ = 0;
  std::deque<std::string> queue_;
};

struct Host {
  shell::HeadlessShell& shell;
  std::string token;
  std::string page_script;
  std::string page_policy;
  Outbox outbox;
};

std::string random_token() {
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return hex;
}

std::string sha256_source(std::string_view script) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(script.data()), script.size());
  char text[sodium_base64_ENCODED_LEN(sizeof digest, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(text, sizeof text, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(text) + "'";
}

// The page's policy, with the one inline script this host injects allowed by its hash.
std::string policy_with_script(std::string_view policy, std::string_view script) {
  std::string out(policy);
  const std::string directive = "script-src 'self'";
  const auto at = out.find(directive);
  if (at != std::string::npos) out.insert(at + directive.size(), " " + sha256_source(script));
  return out;
}

bool same_secret(std::string_view given, std::string_view expected) {
  return given.size() == expected.size() && sodium_memcmp(given.data(), expected.data(), given.size()) == 0;
}

std::string_view query_value(std::string_view target, std::string_view key) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (pair.size() > key.size() && pair.substr(0, key.size()) == key && pair[key.size()] == '=')
      return pair.substr(key.size() + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

std::string_view cookie_value(std::string_view cookies, std::string_view name) {
  while (!cookies.empty()) {
    const auto semi = cookies.find(';');
    std::string_view pair = cookies.substr(0, semi);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    if (pair.size() > name.size() && pair.substr(0, name.size()) == name && pair[name.size()] == '=')
      return pair.substr(name.size() + 1);
    if (semi == std::string_view::npos) break;
    cookies.remove_prefix(semi + 1);
  }
  return {};
}

bool valid_page_id(std::string_view page) {
  if (page.empty() || page.size() > 64) return false;
  for (char c : page)
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

using Request = http::request<http::string_body>;

std::string_view view(beast::string_view text) { return {text.data(), text.size()}; }
using Response = http::response<http::string_body>;

Response text_response(const Request& request, http::status status, std::string body) {
  Response response(status, request.version());
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.set(http::field::cache_control, "no-store");
  response.keep_alive(request.keep_alive());
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

std::string to_page(const shell::PageMessage& message) {
  return message.kind == shell::PageMessage::Kind::event ? shell::event_text(message.event, message.payload())
                                                         : shell::channel_text(message.channel, message.payload());
}

// One message of the page, read as the desktop window reads it: a call goes to the command table
// on the shell's main thread; a call whose text does not read is answered with the reader's error.
Response handle_ipc(Host& host, const Request& request, const std::string& page) {
  if (!host.outbox.is_current(page)) return text_response(request, http::status::conflict, "not the current page");
  const bool read = shell::serve_bridge_text(
      request.body(),
      {.answer = [&host, page](std::string text) { host.outbox.push_for(page, std::move(text)); },
       .notify =
           [](const shell::BridgeNotification& note) {
             std::cout << "notification: " << note.title << " | " << note.body << std::endl;
           },
       // The host sends every event, listened to or not: the browser tests have no idle to keep.
       .listen = [](const shell::BridgeListener&) {},
       .call =
           [&host](const std::string& name, std::shared_ptr<const shell::Json> args, shell::Reply reply) {
             host.shell.post_to_main([&host, name, args = std::move(args), reply = std::move(reply)] {
               command_table::dispatch(host.shell, name, *args, reply);
             });
           }});
  if (!read) return text_response(request, http::status::bad_request, "unreadable message");
  return text_response(request, http::status::no_content, "");
}

Response handle_asset(Host& host, const Request& request, bool set_cookie) {
  std::string_view target = view(request.target());
  const std::string path(target.substr(0, target.find('?')));
  auto asset = app_context::lookup_asset(path);
  if (!asset) return text_response(request, http::status::not_found, "not found");
  Response response(http::status::ok, request.version());
  response.set(http::field::content_type, asset->mime_type);
  response.set(http::field::cache_control, "no-store");
  response.set("X-Content-Type-Options", "nosniff");
  if (asset->mime_type == "text/html") {
    // The bridge runs before any script of the page: first thing in the head.
    const auto head = asset->bytes.find("<head>");
    const std::string tag = "<script>" + host.page_script + "</script>";
    asset->bytes.insert(head == std::string::npos ? 0 : head + 6, tag);
    response.set("Content-Security-Policy", host.page_policy);
  }
  if (set_cookie)
    response.set(http::field::set_cookie,
                 std::string(TOKEN_COOKIE) + "=" + host.token + "; Path=/; HttpOnly; SameSite=Strict");
  response.keep_alive(request.keep_alive());
  if (request.method() != http::verb::head) response.body() = std::move(asset->bytes);
  response.prepare_payload();
  return response;
}

// The event stream holds the connection: headers, then one "data:" line per message until a newer
// stream of the page takes over or the browser goes away.
void serve_events(Host& host, tcp::socket& socket, const std::string& page) {
  const auto stream = host.outbox.connect(page);
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
      "Connection: close\r\n\r\n";
  beast::error_code error;
  asio::write(socket, asio::buffer(head), error);
  while (!error) {
    auto message = host.outbox.next(stream);
    if (!message) return;
    const std::string frame = message->empty() ? ": keep-alive\n\n" : "data: " + *message + "\n\n";
    asio::write(socket, asio::buffer(frame), error);
    if (!error && !message->empty()) host.outbox.sent(stream);
  }
}

void serve_requests(Host& host, tcp::socket& socket) {
  beast::flat_buffer buffer;
  while (true) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(MAX_BODY);
    beast::error_code error;
    http::read(socket, buffer, parser, error);
    if (error) return;
    const Request& request = parser.get();
    const std::string_view target = view(request.target());
    const std::string path(target.substr(0, target.find('?')));

    const bool token_in_query = same_secret(query_value(target, "token"), host.token);
    const bool authorized = token_in_query ||
                            same_secret(cookie_value(view(request[http::field::cookie]), TOKEN_COOKIE), host.token) ||
                            same_secret(view(request[beast::string_view(TOKEN_HEADER.data(), TOKEN_HEADER.size())]), host.token);
    Response response;
    if (!authorized) {
      response = text_response(request, http::status::forbidden, "Forbidden");
    } else if (path == "/__vrl/events" && request.method() == http::verb::get) {
      const std::string page(query_value(target, "page"));
      if (valid_page_id(page)) {
        serve_events(host, socket, page);
        return;
      }
      response = text_response(request, http::status::bad_request, "page id required");
    } else if (path == "/__vrl/ipc" && request.method() == http::verb::post) {
      const std::string page(query_value(target, "page"));
      response = valid_page_id(page) ? handle_ipc(host, request, page)
                                     : text_response(request, http::status::bad_request, "page id required");
    } else if (path.starts_with("/__vrl/")) {
      response = text_response(request, http::status::not_found, "not found");
    } else if (request.method() == http::verb::get || request.method() == http::verb::head) {
      response = handle_asset(host, request, token_in_query);
    } else {
      response = text_response(request, http::status::method_not_allowed, "method not allowed");
    }
    http::write(socket, response, error);
    if (error || !response.keep_alive()) return;
  }
}

// A request that breaks the host's reading of it ends its own connection, nothing else.
void serve_connection(Host& host, tcp::socket socket) {
  try {
    serve_requests(host, socket);
  } catch (const std::exception& e) {
    std::cerr << "vrl-command-host: connection dropped: " << e.what() << std::endl;
  }
}

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  auto from_env = [](const char* name) -> std::filesystem::path {
    const char* value = std::getenv(name);
    return value ? value : "";
  };
  options.data_dir = from_env("VRL_HOST_DATA_DIR");
  options.home = from_env("VRL_HOST_HOME");
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--managed-gateway") {
      options.managed_gateway = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::cerr << "vrl-command-host: " << arg << " needs a value\n";
      return std::nullopt;
    }
    const std::string value = argv[++i];
    if (arg == "--port") {
      char* end = nullptr;
      const long port = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || port < 0 || port > 65535) {
        std::cerr << "vrl-command-host: --port must be 0 to 65535\n";
        return std::nullopt;
      }
      options.port = static_cast<unsigned short>(port);
    } else if (arg == "--data-dir") {
      options.data_dir = value;
    } else if (arg == "--home") {
      options.home = value;
    } else {
      std::cerr << "vrl-command-host: unknown option " << arg << "\n";
      return std::nullopt;
    }
  }
  // Never fall back to the real ones: a test must say where its files go.
  if (options.data_dir.empty() || options.home.empty()) {
    std::cerr << "usage: vrl-command-host --data-dir DIR --home DIR [--port N] [--managed-gateway]\n";
    return std::nullopt;
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse_options(argc, argv);
  if (!options) return 2;
  if (sodium_init() < 0) {
    std::cerr << "vrl-command-host: libsodium did not start\n";
    return 1;
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::error_code fs_error;
  std::filesystem::create_directories(options->data_dir, fs_error);
  std::filesystem::create_directories(options->home, fs_error);
  if (fs_error) {
    std::cerr << "vrl-command-host: cannot create the directories: " << fs_error.message() << "\n";
    return 1;
  }
  setenv("HOME", std::filesystem::absolute(options->home).c_str(), 1);
  // A browser test that runs weeks of Longbridge calls in minutes shortens the broker's window,
  // as its fake Longbridge does (--rate-window-ms): still 30 calls a window, spaced in proportion.
  if (const char* window = std::getenv("VRL_TEST_LONGBRIDGE_RATE_WINDOW_MS"); window && std::atoll(window) > 0) {
    const auto limit = longbridge::http::TRADE_LIMIT;
    const std::chrono::milliseconds shortened(std::atoll(window));
    longbridge::http::trade_pacer().set_limit(
        {limit.calls, shortened, limit.spacing * shortened.count() / limit.window.count(), limit.burst});
  }

  shell::HeadlessShell shell(std::filesystem::absolute(options->data_dir));
  if (options->managed_gateway) {
    // The desktop's first setup step, with the same data directory the shell hands its commands.
    auto directory = shell.local_data_directory();
    if (!directory) {
      std::cerr << "vrl-command-host: " << directory.error() << "\n";
      return 1;
    }
    if (auto installed = managed_gateway::install(*directory); !installed) {
      std::cerr << "vrl-command-host: the managed gateway did not install: " << installed.error() << "\n";
      return 1;
    }
  }
  Host host{.shell = shell, .token = random_token(), .page_script = {}, .page_policy = {}, .outbox = {}};
  host.page_script = shell::page_ipc_script(HTTP_POST_EXPRESSION);
  if (host.page_script.find("</script") != std::string::npos) {
    std::cerr << "vrl-command-host: the bridge script cannot be inlined\n";
    return 1;
  }
  host.page_policy = policy_with_script(app_context::context().content_security_policy, host.page_script);
  shell.set_page_listener([&host](const shell::PageMessage& message) { host.outbox.push(to_page(message)); });

  asio::io_context io;
  tcp::acceptor acceptor(io);
  beast::error_code error;
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), options->port);
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    std::cerr << "vrl-command-host: cannot listen on 127.0.0.1:" << options->port << ": " << error.message() << "\n";
    return 1;
  }
  const auto port = acceptor.local_endpoint().port();
  std::cout << "vrl-command-host listening on http://127.0.0.1:" << port << "/?token=" << host.token << std::endl;

  std::thread([&] {
    while (true) {
      tcp::socket socket(io);
      beast::error_code accept_error;
      acceptor.accept(socket, accept_error);
      if (accept_error) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      std::thread(serve_connection, std::ref(host), std::move(socket)).detach();
    }
  }).detach();

  // The main thread is the shell's: it runs every synchronous command, until a confirmed quit.
  const int code = shell.run();
  std::cout << "vrl-command-host exiting with code " << code << std::endl;
  std::fflush(nullptr);
  std::_Exit(code);
}
