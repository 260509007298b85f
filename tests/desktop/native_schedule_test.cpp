/*
 * Checks how a schedule tick becomes text: the UTC time with a trimmed fraction, and the JSON
 * payload with its key order.
 */
#include "lib/native_schedule.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono;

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
  // In the last row 1000ns is one microsecond, so the fraction stops at its sixth digit, .000001.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const auto tick = native_schedule::native_schedule_tick(7, base + row.offset);
    EXPECT_EQ(tick.emittedAt, row.text);
    EXPECT_EQ(tick.sequence, 7u);
  }
  EXPECT_EQ(native_schedule::native_schedule_tick(1, system_clock::time_point{}).emittedAt, "1970-01-01T00:00:00Z");
}

TEST(NativeScheduleTick, PayloadHasEmittedAtThenSequence) {
  // The largest 64-bit value shows that sequence is written digit for digit; passed through a
  // double it would end in 616.
  const auto json = records::write(native_schedule::native_schedule_tick(
      std::numeric_limits<std::uint64_t>::max(), sys_days{2025y / January / 2}));
  EXPECT_EQ(json.dump(), R"({"emittedAt":"2025-01-02T00:00:00Z","sequence":18446744073709551615})");
}

}  // namespace
