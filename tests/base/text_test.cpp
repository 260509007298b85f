#include "base/text.hpp"

#include <gtest/gtest.h>

namespace text {
namespace {

TEST(Text, TrimsUnicodeWhiteSpaceAndUpperCasesAsciiOnly) {
  struct Row {
    const char* text;
    const char* normalized;
  };
  const Row rows[] = {
      {"spy", "SPY"},
      {"  spy\t\n", "SPY"},
      {"\u00a0spy\u3000", "SPY"},          // no-break space, ideographic space
      {"\u2028spy\u202f\u205f", "SPY"},   // line separator, narrow no-break, math space
      {"brk b", "BRK B"},                 // inner blanks stay
      {"caf\u00e9", "CAF\u00e9"},          // only ASCII letters change
      {"\u200bspy", "\u200bSPY"},          // zero-width space is not white space
      {"\u00a0", ""},
      {"", ""},
      {"\xff spy \xff", "\xff SPY \xff"},  // malformed bytes are not white space
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(ascii_upper(trim_white_space(row.text)), row.normalized);
  }
  EXPECT_TRUE(is_blank(" \t\u3000"));
  EXPECT_FALSE(is_blank(" x "));
}

}  // namespace
}  // namespace text
