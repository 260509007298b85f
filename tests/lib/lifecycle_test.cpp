// The desktop application's lifecycle over the headless shell, each case in processes of its own:
// quit confirmation, close to the tray, hidden start, setup failure, the tray and a second launch.
#include <filesystem>
#include <stdexcept>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

#include "desktop/subprocess.hpp"
#include "support/json_value.hpp"
#include "support/temporary_folder.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::JsonValue;
using namespace std::chrono_literals;

// Both quit items, the one in the application menu and the one in the tray menu, are compared with
// this text.
const std::string QUIT_TEXT = "退出并停止自动交易…";
// The tooltip and the status line hold this text until an update is accepted. The launch-at-login
// item puts it back into the status line only.
const std::string DEFAULT_STATUS = "自动执行后台运行中";

// Each case drives one or more child processes through lines of text on their standard input and
// reads JSON lines back. The fixture points HOME and the XDG directories into a temporary folder,
// so the launch-at-login files and the instance guard of a case do not touch those of the user
// running the tests.
class DesktopLifecycle : public testing::Test {
 protected:
  // Only the home directory exists when a process starts. The data and config directories are left
  // out, so the program has to cope with their absence.
  void SetUp() override {
    fs::create_directories(root_ / "home");
  }

  // The period of 60000 ms is long enough that no tick slips into the event lists, which several
  // cases compare as a whole. Cases that need a tick override it or end the periods by hand.
  std::map<std::string, std::string> environment() const {
    return {{"HOME", (root_ / "home").string()},
            {"XDG_DATA_HOME", (root_ / "data").string()},
            {"XDG_CONFIG_HOME", (root_ / "config").string()},
            {"VRL_TEST_DATA_DIR", (root_ / "data/com.ventorel.desktop").string()},
            {"VRL_TEST_TICK_MS", "60000"}};
  }

  // Overrides are assigned after the defaults, so a variable named in both takes the override.
  // They can blank a variable with an empty string but cannot take it out of the map. Two
  // processes started without overrides share one data directory, and so count as a first and a
  // second launch.
  std::unique_ptr<desktop_test::Subprocess> start(std::vector<std::string> extra_arguments = {},
                                    std::map<std::string, std::string> overrides = {}) {
    auto env = environment();
    for (auto& [k, v] : overrides) env[k] = v;
    std::vector<std::string> argv{DESKTOP_HOST};
    argv.insert(argv.end(), extra_arguments.begin(), extra_arguments.end());
    return std::make_unique<desktop_test::Subprocess>(argv, env);
  }

  // Reads one line as one answer. A missing or malformed line is recorded with ADD_FAILURE, since
  // the ASSERT macros cannot be used in a function that returns a value; the caller then goes on
  // with a default value, so further failures may follow from the first.
  static JsonValue read_json(desktop_test::Subprocess& process) {
    auto line = process.read_line();
    if (!line) {
      ADD_FAILURE() << "no answer; standard error: " << process.standard_error();
      return JsonValue();
    }
    try {
      return JsonValue::parse(*line);
    } catch (const std::invalid_argument& refused) {
      ADD_FAILURE() << *line << ": " << refused.what();
      return JsonValue();
    }
  }

  // Commands such as close, minimize and menu give no answer, while state, invoke and tick give
  // one line each. The answer to an invoke or a tick must therefore be read before this is called,
  // or this would take that older line for the state. Asking for the state also waits until the
  // commands written before it have been handled.
  static JsonValue state(desktop_test::Subprocess& process) {
    process.write_line("state");
    return read_json(process);
  }

  // The state lists the events since the process started, not since the last question. The result
  // keeps their order, so a case that asks twice sees the earlier payloads again: one toggle gives
  // one entry, the second toggle gives two.
  static JsonValue events_named(const JsonValue& state, std::string_view name) {
    std::vector<JsonValue> out;
    for (const auto& e : state.items("/events"))
      if (e.at("/event") == name) out.push_back(e.at("/payload"));
    return JsonValue::array(out);
  }

  // An id that is not in the menu gives a default value instead of a failure here, so it is the
  // comparison at the call that has to notice it.
  static JsonValue menu_item(const JsonValue& menu, std::string_view id) {
    for (const auto& item : menu.items())
      if (item.at("/id") == id) return item;
    return JsonValue();
  }

  // The order of these two members matters: members are initialized in the order they are
  // declared, and root_ reads its path from folder_.
  test_support::TemporaryFolder folder_{"vrl-desktop"};
  fs::path root_ = folder_.path();
};

TEST_F(DesktopLifecycle, ExitRequestsArePreventedUntilTheQuitIsConfirmedThenTheProcessEndsWithZero) {
  auto app = start();
  // The window is hidden first, so that finding it visible and focused below can only come from
  // the refused exit requests.
  app->write_line("close");
  // Three requests show that each one is refused and asks the page again, not just the first. The
  // code 3 differs from the 0 expected at the end, so a request that took effect late would show.
  for (int i = 0; i < 3; ++i) app->write_line("exit 3");
  const JsonValue s = state(*app);
  EXPECT_EQ(s.at("/window/visible"), true);
  EXPECT_EQ(s.at("/window/focused"), true);
  EXPECT_EQ(events_named(s, "vrl://quit-confirmation-requested"),
            JsonValue::parse(R"(["app_quit","app_quit","app_quit"])"));
  EXPECT_EQ(app->wait(200ms), std::nullopt) << "a refused exit must leave the process running";

  app->write_line("invoke confirm_explicit_quit {}");
  // The answer has to arrive before the process ends, so a confirmed quit still completes the call
  // that asked for it.
  EXPECT_EQ(read_json(*app), JsonValue::parse(R"({"ok":true,"value":null})"));
  EXPECT_EQ(app->wait(), 0);
}

TEST_F(DesktopLifecycle, ClosingTheWindowHidesItAndTellsThePageOnce) {
  auto app = start();
  app->write_line("close");
  const JsonValue s = state(*app);
  EXPECT_EQ(s.at("/window/visible"), false);
  EXPECT_EQ(events_named(s, "vrl://app-backgrounded"), JsonValue::parse(R"(["window_closed"])"));
  // The count over all events catches an event of another name, which the filtered list above
  // would miss.
  EXPECT_EQ(s.at("/events").size(), 1u);
  // Closing must not turn into an exit request, even though no visible window is left.
  EXPECT_EQ(s.at("/exitRequests").size(), 0u);
  EXPECT_EQ(app->wait(100ms), std::nullopt);
}

TEST_F(DesktopLifecycle, OnlyAnArgumentThatIsExactlyBackgroundStartsHiddenAndWithoutAnEvent) {
  // The argument may stand at any position but must match in full: a value after it, a longer
  // word, capitals or a single dash leave the window visible.
  struct Row {
    std::vector<std::string> arguments;
    bool hidden;
  } rows[] = {
      {{"--background"}, true},
      {{"one", "two", "--background"}, true},
      {{"--background=1"}, false},
      {{"--backgroundx"}, false},
      {{"--BACKGROUND"}, false},
      {{"-background"}, false},
      {{}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.arguments));
    // The process belongs to one round of the loop. All rows share a data directory, so an
    // instance still running from the row before would turn this start into a second launch.
    auto app = start(row.arguments);
    const JsonValue s = state(*app);
    EXPECT_EQ(s.at("/window/visible"), !row.hidden);
    EXPECT_EQ(s.at("/events"), JsonValue::array()) << "a hidden start is not a close";
    EXPECT_EQ(s.kind("/tray"), "object") << "the tray exists in both cases";
  }
}

TEST_F(DesktopLifecycle, AFailingSetupStepEndsWith101BeforeTheTrayAndTheTickExist) {
  // With a period of 20 ms, a tick thread started before the failing step would have a chance to
  // show up in the final events.
  auto app = start({}, {{"VRL_TEST_FAIL_GATEWAY", "gateway_manager_already_running"}, {"VRL_TEST_TICK_MS", "20"}});
  EXPECT_EQ(app->wait(), 101);
  const std::string error = app->standard_error();
  // Searching backwards from position 0 can match only at the start, so this checks a prefix.
  EXPECT_EQ(error.rfind("Failed to setup app: ", 0), 0u) << error;
  EXPECT_NE(error.find("gateway_manager_already_running"), std::string::npos) << error;
  // The process writes its last state under "final" as it ends. The line can still be read after
  // the wait because it stays in the pipe.
  const JsonValue final = read_json(*app).at("/final");
  EXPECT_EQ(final.kind("/tray"), "null");
  EXPECT_EQ(final.at("/events"), JsonValue::array()) << "no tick may have been emitted";
}

// The test ends each period itself, so what it sees does not depend on the machine's speed.
TEST_F(DesktopLifecycle, TheTickStartsAfterOnePeriodCountsFromOneAndGoesOnWhileHidden) {
  // With manual ticks the thread's wait ends on the tick command and not after the 60000 ms, yet
  // the length it asked for is still reported.
  auto app = start({"--background"}, {{"VRL_TEST_MANUAL_TICKS", "1"}});
  EXPECT_EQ(events_named(state(*app), "vrl://native-schedule-tick").size(), 0u) << "no tick before one period";
  for (int tick = 1; tick <= 3; ++tick) {
    SCOPED_TRACE(tick);
    app->write_line("tick");
    const JsonValue ticked = read_json(*app);
    // The rest of the round needs a tick that really happened, hence an assertion that stops the
    // case.
    ASSERT_EQ(ticked.at("/ticked"), true) << ticked;
    // One wait of the whole period before each tick, and the next one already begun.
    EXPECT_EQ(ticked.at("/periodsWaited"), JsonValue::array(std::vector<JsonValue>(tick + 1, 60000)));
  }
  const JsonValue s = state(*app);
  EXPECT_EQ(s.at("/window/visible"), false);
  const auto ticks = events_named(s, "vrl://native-schedule-tick").items();
  ASSERT_EQ(ticks.size(), 3u);
  for (std::size_t i = 0; i < ticks.size(); ++i) {
    // Index 0 carries sequence 1, so the three ticks read 1, 2, 3 with no gap or repeat.
    EXPECT_EQ(ticks[i].at("/sequence"), i + 1);
    const std::string at = ticks[i].string("/emittedAt").value();
    EXPECT_EQ(at.back(), 'Z') << at;
    // Two members, sequence and emittedAt, and nothing else goes to the page.
    EXPECT_EQ(ticks[i].size(), 2u);
  }
}

TEST_F(DesktopLifecycle, MenusCarryTheirIdsAndTextsAndBothQuitItemsAskThePage) {
  auto app = start();
  // Closing first gives the quit item chosen below a hidden window to bring back.
  app->write_line("close");
  JsonValue s = state(*app);
  const JsonValue app_menu = s.at("/applicationMenu");
  ASSERT_EQ(app_menu.size(), 1u);
  const JsonValue last = app_menu.items("/0/children").back();
  EXPECT_EQ(last.at("/id"), "vrl-quit");
  EXPECT_EQ(last.at("/text"), QUIT_TEXT);
  EXPECT_EQ(last.at("/accelerator"), "CmdOrCtrl+Q");

  const JsonValue tray = s.at("/tray");
  EXPECT_EQ(tray.at("/tooltip"), DEFAULT_STATUS);
  EXPECT_EQ(tray.at("/iconBytes"), 4096);
  std::vector<std::string> ids;
  for (const auto& item : tray.items("/menu")) ids.push_back(item.string("/id").value());
  EXPECT_EQ(ids, (std::vector<std::string>{"vrl-status", "vrl-open", "vrl-autostart", "", "vrl-quit"}));
  // The status line is there to be read, so it cannot be chosen.
  EXPECT_EQ(menu_item(tray.at("/menu"), "vrl-status").at("/enabled"), false);
  EXPECT_EQ(menu_item(tray.at("/menu"), "vrl-status").at("/text"), DEFAULT_STATUS);
  EXPECT_EQ(menu_item(tray.at("/menu"), "vrl-open").at("/text"), "打开 Ventorel");
  EXPECT_EQ(menu_item(tray.at("/menu"), "vrl-autostart").at("/text"), "登录时自动启动");
  EXPECT_EQ(menu_item(tray.at("/menu"), "vrl-autostart").at("/checked"), false);
  EXPECT_EQ(menu_item(tray.at("/menu"), "vrl-quit").at("/text"), QUIT_TEXT);
  // The shortcut is shown on the application menu's item only; the tray's item has the same id and
  // text but an empty accelerator.
  EXPECT_EQ(menu_item(tray.at("/menu"), "vrl-quit").at("/accelerator"), "");

  // Both handlers see the choice, so the page is asked twice; nothing quits.
  app->write_line("menu vrl-quit");
  s = state(*app);
  EXPECT_EQ(s.at("/window/visible"), true);
  EXPECT_EQ(events_named(s, "vrl://quit-confirmation-requested").size(), 2u);
  EXPECT_EQ(app->wait(100ms), std::nullopt);
}

TEST_F(DesktopLifecycle, ALeftClickOnTheTrayOrItsOpenItemOrAReopenBringsTheWindowForwardARightClickDoesNot) {
  auto app = start();
  app->write_line("close");
  app->write_line("tray-click right");
  // This check has to come before the loop, while nothing has yet brought the window forward.
  EXPECT_EQ(state(*app).at("/window/visible"), false);
  for (const char* action : {"tray-click left", "menu vrl-open", "reopen"}) {
    SCOPED_TRACE(action);
    // Each round minimizes and hides the window again. Without that, the second and third actions
    // would pass on the state the first one left behind.
    app->write_line("minimize");
    app->write_line("close");
    app->write_line(action);
    const JsonValue s = state(*app);
    EXPECT_EQ(s.at("/window"), JsonValue::parse(R"({"visible":true,"minimized":false,"focused":true})"));
  }
}

TEST_F(DesktopLifecycle, TheBackgroundStatusIsTrimmedBoundedAndShownInTooltipAndStatusLine) {
  auto app = start();
  // These are 120 letters of three bytes each in UTF-8, 360 bytes in all. The row is accepted
  // while 121 ASCII letters are refused, so the limit counts characters and not bytes.
  const std::string chinese_120 = [] {
    std::string s;
    for (int i = 0; i < 120; ++i) s += "运";
    return s;
  }();
  struct Row {
    std::string status;
    std::optional<std::string> shown;  // none: refused
  } rows[] = {
      {"  运行中  ", "运行中"},
      {"\u3000ideographic\u3000", "ideographic"},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {std::string(121, 'x'), std::nullopt},
      {chinese_120, chinese_120},
  };
  // Holds the last accepted text across the rows. A refused row leaves it alone, so after the
  // blank and the overlong rows the tray must still show "ideographic".
  std::string current = DEFAULT_STATUS;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.status);
    // The argument is built as a JSON value so that quoting is left to the serializer.
    app->write_line("invoke update_background_status " + JsonValue::object({{"status", row.status}}).text());
    const JsonValue answer = read_json(*app);
    if (row.shown) {
      EXPECT_EQ(answer.at("/ok"), true) << answer;
      current = *row.shown;
    } else {
      EXPECT_EQ(answer, JsonValue::parse(R"({"ok":false,"error":"Background status is invalid"})"));
    }
    const JsonValue tray = state(*app).at("/tray");
    EXPECT_EQ(tray.at("/tooltip"), current);
    EXPECT_EQ(menu_item(tray.at("/menu"), "vrl-status").at("/text"), current);
  }
}

TEST_F(DesktopLifecycle, TheLaunchAtLoginItemTogglesTheFileAndTellsThePage) {
  auto app = start();
  // One toggle writes both the launch agent under the home and the autostart entry under the
  // config directory, whichever platform the test runs on, so both are checked.
  const fs::path plist = root_ / "home/Library/LaunchAgents/com.ventorel.desktop.background.plist";
  const fs::path entry = root_ / "config/autostart/com.ventorel.desktop.background.desktop";
  // A status other than the default is needed first; otherwise the reset of the status line and
  // the unchanged tooltip could not be told apart.
  app->write_line("invoke update_background_status {\"status\":\"busy\"}");
  (void)read_json(*app);

  app->write_line("menu vrl-autostart");
  JsonValue s = state(*app);
  EXPECT_TRUE(fs::is_regular_file(plist));
  EXPECT_TRUE(fs::is_regular_file(entry));
  EXPECT_EQ(events_named(s, "vrl://app-lifecycle"), JsonValue::parse(R"(["autostart_enabled"])"));
  EXPECT_EQ(menu_item(s.at("/tray/menu"), "vrl-autostart").at("/checked"), true);
  EXPECT_EQ(menu_item(s.at("/tray/menu"), "vrl-status").at("/text"), DEFAULT_STATUS)
      << "the toggle resets the status line";
  EXPECT_EQ(s.at("/tray/tooltip"), "busy") << "but not the tooltip";

  // The same item switches back: both files go, and the page gets a second event after the first.
  app->write_line("menu vrl-autostart");
  s = state(*app);
  EXPECT_FALSE(fs::exists(plist));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(events_named(s, "vrl://app-lifecycle"), JsonValue::parse(R"(["autostart_enabled","autostart_disabled"])"));
  EXPECT_EQ(menu_item(s.at("/tray/menu"), "vrl-autostart").at("/checked"), false);
}

TEST_F(DesktopLifecycle, WithoutAHomeTheLaunchAtLoginItemFailsAndStaysOff) {
  // Both variables are blanked because the two files lie under different ones, the launch agent
  // under HOME and the autostart entry under XDG_CONFIG_HOME.
  auto app = start({}, {{"HOME", ""}, {"XDG_CONFIG_HOME", ""}});
  app->write_line("menu vrl-autostart");
  const JsonValue s = state(*app);
  EXPECT_EQ(events_named(s, "vrl://app-lifecycle"), JsonValue::parse(R"(["autostart_failed"])"));
  EXPECT_EQ(menu_item(s.at("/tray/menu"), "vrl-autostart").at("/checked"), false);
}

// Whatever the data directory's length: a socket address holds 108 bytes, and the directory
// under a long home holds more.
TEST_F(DesktopLifecycle, ASecondLaunchEndsWithZeroAndBringsTheFirstWindowForward) {
  // The directory name of 120 letters alone is longer than the 108 bytes, whatever the temporary
  // folder's own path adds.
  const fs::path long_home = root_ / std::string(120, 'h');
  for (const fs::path& data : {root_ / "data/com.ventorel.desktop",
                               long_home / ".local/share/com.ventorel.desktop"}) {
    SCOPED_TRACE(data.string());
    auto first = start({}, {{"VRL_TEST_DATA_DIR", data.string()}});
    first->write_line("minimize");
    first->write_line("close");
    // Besides checking the window, this answer shows that the first instance is up before the
    // second is launched.
    EXPECT_EQ(state(*first).at("/window/visible"), false);

    // The second launch asks for a hidden start and still brings the first window forward. Its
    // gateway step is set to fail, so reaching setup would end it with 101 instead of the 0
    // expected below.
    auto second = start({"--background"}, {{"VRL_TEST_DATA_DIR", data.string()},
                                           {"VRL_TEST_FAIL_GATEWAY", "the second launch must not reach its setup step"}});
    EXPECT_EQ(second->wait(), 0);
    EXPECT_EQ(second->standard_error(), "");

    const JsonValue s = state(*first);
    EXPECT_EQ(s.at("/window"), JsonValue::parse(R"({"visible":true,"minimized":false,"focused":true})"));
    // The single event comes from the close above.
    EXPECT_EQ(s.at("/events"), JsonValue::parse(R"([{"event":"vrl://app-backgrounded","payload":"window_closed"}])"))
        << "a hand-over tells the page nothing";
  }
}

// Anyone on the machine may listen on a socket, so a second launch sends nothing to an instance
// socket it reaches unless the listener is its own user.
TEST_F(DesktopLifecycle, ASecondLaunchHandsNothingToAListenerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "an instance of another user needs root to start";
  // The same number is written out in the setpriv arguments below; the two must agree, or the
  // process could not use the folders given to it.
  constexpr uid_t OTHER = 65534;
  const fs::path other = root_ / "other";
  fs::create_directories(other / "home");
  // The other user has to pass through this folder to reach its own one below it.
  fs::permissions(root_, fs::perms(0755));
  // Owning these two is enough: the process can create its data and config directories under the
  // first by itself.
  for (const fs::path& owned : {other, other / "home"}) ASSERT_EQ(::chown(owned.c_str(), OTHER, OTHER), 0);
  const std::string data = (other / "data/com.ventorel.desktop").string();
  // Built directly and not through start, because the host has to be run by setpriv, which changes
  // user and group, drops the supplementary groups and then becomes the host. The pipes thus lead
  // to the host itself.
  desktop_test::Subprocess first({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", DESKTOP_HOST},
                   {{"HOME", (other / "home").string()},
                    {"XDG_DATA_HOME", (other / "data").string()},
                    {"XDG_CONFIG_HOME", (other / "config").string()},
                    {"VRL_TEST_DATA_DIR", data},
                    {"VRL_TEST_TICK_MS", "60000"}});
  first.write_line("minimize");
  first.write_line("close");
  ASSERT_EQ(state(first).at("/window/visible"), false);

  auto second = start({}, {{"VRL_TEST_DATA_DIR", data},
                           {"VRL_TEST_FAIL_GATEWAY", "the second launch must not reach its setup step"},
                           {"VRL_TEST_TICK_MS", "20"}});
  // A failing setup step ends with 101 as well, so the code alone does not tell where the launch
  // stopped. The exact text below does: it speaks of building the application, not of setting it
  // up.
  EXPECT_EQ(second->wait(), 101);
  EXPECT_EQ(second->standard_error(),
            "Failed to build the application: the instance socket of this data directory belongs to another user\n");
  const JsonValue s = state(first);
  // Still hidden and still minimized, unlike after a second launch by the same user, so no request
  // to come forward got through.
  EXPECT_EQ(s.at("/window/visible"), false);
  EXPECT_EQ(s.at("/window/minimized"), true);
}

TEST_F(DesktopLifecycle, AnInstanceThatEndedLeavesNoGuardBehind) {
  {
    // The inner block destroys the first process object before the next launch, and the assertion
    // on its exit code makes sure the process has ended by itself.
    auto first = start();
    first->write_line("invoke confirm_explicit_quit {}");
    (void)read_json(*first);
    ASSERT_EQ(first->wait(), 0);
  }
  auto next = start();
  // A leftover guard would make this launch hand over or fail, and then there would be no tray to
  // report.
  EXPECT_EQ(state(*next).kind("/tray"), "object") << "the next launch runs as the instance";
}

}  // namespace
