// The desktop start-up over the headless shell, as a process of its own, driven line by line on
// standard input; each answer is one JSON line on standard output. The process ends with the
// exit status of start-up.
//
// Commands: close | exit CODE | menu ID | tray-click left|right | minimize | reopen |
//           invoke NAME JSON | state | tick
// Environment: VRL_TEST_TICK_MS (tick period), VRL_TEST_MANUAL_TICKS (the tick thread's waits end
// only on "tick"), VRL_TEST_FAIL_GATEWAY (the managed gateway's install fails with this text),
// VRL_TEST_DATA_DIR (the data directory).
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "base/records.hpp"
#include "lib/startup.hpp"
#include "shell/headless_shell.hpp"

namespace {

std::mutex OUT_MUTEX;

void print(const shell::OrderedJson& line) {
  std::lock_guard lock(OUT_MUTEX);
  std::cout << line.dump() << std::endl;
}

shell::OrderedJson menu_json(const shell::Menu& menu) {
  shell::OrderedJson items = shell::OrderedJson::array();
  for (const auto& item : menu.items) {
    items.push_back({{"kind", static_cast<int>(item.kind)}, {"id", item.id}, {"text", item.text},
                     {"enabled", item.enabled}, {"checked", item.checked}, {"accelerator", item.accelerator},
                     {"children", menu_json(shell::Menu{item.children})}});
  }
  return items;
}

shell::OrderedJson state(const shell::HeadlessShell& shell) {
  shell::OrderedJson out;
  if (auto w = shell.window(shell::MAIN_WINDOW))
    out["window"] = {{"visible", w->visible}, {"minimized", w->minimized}, {"focused", w->focused}};
  else
    out["window"] = nullptr;
  if (auto tray = shell.tray("vrl-background-executor"))
    out["tray"] = {{"tooltip", tray->tooltip}, {"menu", menu_json(tray->menu)}, {"iconBytes", tray->rgba.size()}};
  else
    out["tray"] = nullptr;
  out["applicationMenu"] = shell.application_menu() ? menu_json(*shell.application_menu()) : shell::OrderedJson();
  shell::OrderedJson events = shell::OrderedJson::array();
  for (const auto& m : shell.page_messages())
    if (m.kind == shell::PageMessage::Kind::event) events.push_back({{"event", m.event}, {"payload", m.payload()}});
  out["events"] = events;
  out["exitRequests"] = shell.exit_requests();
  return out;
}

// The tick thread's wait when the test ends each period itself.
class ManualTicks {
 public:
  void wait(std::chrono::milliseconds period) {
    std::unique_lock lock(mutex_);
    periods_.push_back(period.count());
    const std::uint64_t mine = ++waits_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return ended_ >= mine; });
  }

  // Ends the current wait, then answers once the thread waits again: by then the tick of that
  // period has been emitted. Answers {"ticked": false} if the thread never came back.
  shell::OrderedJson tick() {
    std::unique_lock lock(mutex_);
    const auto waiting = [&] { return waits_ > ended_; };
    if (!changed_.wait_for(lock, std::chrono::seconds(60), waiting)) return {{"ticked", false}};
    ++ended_;
    changed_.notify_all();
    if (!changed_.wait_for(lock, std::chrono::seconds(60), waiting)) return {{"ticked", false}};
    return {{"ticked", true}, {"periodsWaited", periods_}};
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t waits_ = 0;
  std::uint64_t ended_ = 0;
  std::vector<std::int64_t> periods_;
};

ManualTicks MANUAL_TICKS;

void drive(shell::HeadlessShell& shell) {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "close") {
      shell.close_window(shell::MAIN_WINDOW);
    } else if (command == "exit") {
      int code = 0;
      words >> code;
      shell.request_exit(code);
    } else if (command == "menu") {
      std::string id;
      words >> id;
      shell.choose_menu_item(id);
    } else if (command == "tray-click") {
      std::string button;
      words >> button;
      shell.click_tray("vrl-background-executor",
                       {shell::TrayEvent::Kind::click,
                        button == "left" ? shell::TrayEvent::Button::left : shell::TrayEvent::Button::right});
    } else if (command == "minimize") {
      shell.post_to_main([&shell] { shell.minimize_window(shell::MAIN_WINDOW); });
    } else if (command == "reopen") {
      shell.reopen();
    } else if (command == "invoke") {
      std::string name, rest;
      words >> name;
      std::getline(words, rest);
      auto args = records::parse(rest.empty() ? "{}" : rest);
      shell.invoke(name, args ? *args : records::Json::object(),
                   {[](shell::OrderedJson value) { print({{"ok", true}, {"value", value}}); },
                    [](std::string error) { print({{"ok", false}, {"error", error}}); }});
      continue;
    } else if (command == "tick") {
      print(MANUAL_TICKS.tick());
    } else if (command == "state") {
      // Answered after everything posted before it ran.
      shell.post_to_main([&shell] { print(state(shell)); });
    } else {
      print({{"unknown", command}});
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* directory = std::getenv("VRL_TEST_DATA_DIR");
  shell::HeadlessShell shell(directory ? directory : "");
  shell.set_default_window_icon(shell::Icon{std::vector<std::uint8_t>(32 * 32 * 4, 0x7F), 32, 32});
  startup::Options options;
  if (const char* tick = std::getenv("VRL_TEST_TICK_MS")) options.tick_period = std::chrono::milliseconds(std::atoi(tick));
  if (std::getenv("VRL_TEST_MANUAL_TICKS") != nullptr)
    options.tick_wait = [](std::chrono::milliseconds period) { MANUAL_TICKS.wait(period); };
  if (const char* failure = std::getenv("VRL_TEST_FAIL_GATEWAY")) {
    options.install_gateway = [text = std::string(failure)](const std::filesystem::path&) -> std::expected<void, std::string> {
      return std::unexpected(text);
    };
  }
  std::thread(drive, std::ref(shell)).detach();
  const int status = startup::run_application(shell, std::vector<std::string>(argv, argv + argc), options);
  if (status != 0) {
    // Long enough for a tick thread, had one been started, to have emitted.
    std::this_thread::sleep_for(options.tick_period * 5);
    print({{"final", state(shell)}});
  }
  std::cout.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}
