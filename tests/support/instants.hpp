// Instants written as RFC 3339 text in tests.
#pragma once

#include <string_view>

#include <gtest/gtest.h>

#include "planning/market_clock.hpp"

namespace test_support {

// The instant of an RFC 3339 text; a text that does not parse fails the test.
inline planning::Instant instant(std::string_view text) {
  auto parsed = planning::parse_rfc3339(text);
  if (!parsed) ADD_FAILURE() << "bad instant in test: " << text;
  return parsed.value_or(planning::Instant{});
}

}  // namespace test_support
