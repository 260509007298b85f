// Calls a command through the command table, as the page does, and waits for its answer.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "support/command_call.hpp"

namespace storage_test {

using test_support::JsonValue;

struct Answer {
  bool ok = false;
  std::string text;  // the JSON result, or the error text
  bool operator==(const Answer&) const = default;
};

inline Answer call(shell::Shell& shell, std::string_view command, const JsonValue& args) {
  const auto answer = test_support::call_command(shell, command, args);
  return {answer.ok, answer.text()};
}

inline void PrintTo(const Answer& a, std::ostream* out) { *out << (a.ok ? "ok " : "error ") << a.text; }

}  // namespace storage_test
