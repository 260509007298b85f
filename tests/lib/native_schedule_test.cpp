#include "lib/native_schedule.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "planning/market_clock.hpp"
#include "shell/headless_shell.hpp"
#include "support/moved_wall_clock.hpp"
#include "support/record_text.hpp"

namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;
using std::chrono::sys_seconds;
using std::chrono::system_clock;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::January;
using std::chrono::March;

TEST(NativeScheduleTick, EmittedAtIsRfc3339InUtcWithTheFractionOnlyAsFarAsItIsNotZero) {
  const sys_seconds base = sys_days{2024y / March / 5} + 14h + 30min + 7s;
  struct Row {
    system_clock::duration offset;
    const char* text;
  } rows[] = {
      {0ns, "2024-03-05T14:30:07Z"},
      {500ms, "2024-03-05T14:30:07.5Z"},
      {123456789ns, "2024-03-05T14:30:07.123456789Z"},
      {1000ns, "2024-03-05T14:30:07.000001Z"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const auto tick = native_schedule::native_schedule_tick(7, base + row.offset);
    EXPECT_EQ(tick.emittedAt, row.text);
    EXPECT_EQ(tick.sequence, 7u);
  }
  EXPECT_EQ(native_schedule::native_schedule_tick(1, system_clock::time_point{}).emittedAt, "1970-01-01T00:00:00Z");
}

TEST(NativeScheduleTick, PayloadHasEmittedAtThenSequence) {
  const auto text = test_support::record_text(native_schedule::native_schedule_tick(
      std::numeric_limits<std::uint64_t>::max(), sys_days{2025y / January / 2}));
  EXPECT_EQ(text, R"({"emittedAt":"2025-01-02T00:00:00Z","sequence":18446744073709551615})");
}

// The thread waits the whole period before its first tick and between ticks; the test ends each
// wait itself, so nothing here depends on the machine's speed. Its ticks are stamped on the
// program's wall clock, which a test that moves time moves for the page and the core alike.
TEST(NativeScheduleThread, WaitsFifteenSecondsBeforeEachTickAndCountsFromOneOnTheMovedClock) {
  test_support::MovedWallClock clock;
  clock.move_to(hours(72));
  struct Waits {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::chrono::milliseconds> asked;
    std::size_t ended = 0;
  };
  auto waits = std::make_shared<Waits>();  // the detached thread outlives the test
  // The thread stays blocked in its wait after the test: the shell it emits to stays too.
  static auto* const page = new shell::HeadlessShell("");
  ASSERT_TRUE(native_schedule::start(*page, native_schedule::PERIOD, [waits](milliseconds period) {
    std::unique_lock lock(waits->mutex);
    waits->asked.push_back(period);
    const std::size_t mine = waits->asked.size();
    waits->changed.notify_all();
    waits->changed.wait(lock, [&] { return waits->ended >= mine; });
  }));
  auto waiting_for = [&](std::size_t count) {
    std::unique_lock lock(waits->mutex);
    return waits->changed.wait_for(lock, 60s, [&] { return waits->asked.size() >= count; });
  };
  ASSERT_TRUE(waiting_for(1));
  EXPECT_TRUE(page->page_messages().empty()) << "no tick before the first period has passed";
  for (std::size_t tick = 1; tick <= 2; ++tick) {
    {
      std::lock_guard lock(waits->mutex);
      ++waits->ended;
      waits->changed.notify_all();
    }
    ASSERT_TRUE(waiting_for(tick + 1));
    const auto messages = page->page_messages();
    ASSERT_EQ(messages.size(), tick);
    EXPECT_EQ(messages.back().event, native_schedule::TICK_EVENT);
    const auto payload = test_support::payload(messages.back());
    EXPECT_EQ(payload.at("/sequence"), tick);
    const auto emitted = planning::parse_rfc3339(payload.string("/emittedAt").value());
    ASSERT_TRUE(emitted.has_value());
    EXPECT_LT(abs(*emitted - (system_clock::now() + hours(72))), minutes(1));
  }
  std::lock_guard lock(waits->mutex);
  EXPECT_EQ(waits->asked, std::vector<milliseconds>(3, 15s));
}

}  // namespace
