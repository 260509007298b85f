// Calls a command through the command table, as the page does, and waits for its answer.
#pragma once

#include <future>
#include <string>
#include <string_view>
#include <utility>

#include "lib/command_table.hpp"

namespace storage_test {

struct Answer {
  bool ok = false;
  std::string text;  // the JSON result, or the error text
  bool operator==(const Answer&) const = default;
};

inline Answer call(shell::Shell& shell, std::string_view command, const records::Json& args) {
  std::promise<Answer> answer;
  auto result = answer.get_future();
  command_table::dispatch(shell, command, args,
                          {[&](records::OrderedJson value) { answer.set_value({true, value.dump()}); },
                           [&](std::string error) { answer.set_value({false, std::move(error)}); }});
  return result.get();
}

inline void PrintTo(const Answer& a, std::ostream* out) { *out << (a.ok ? "ok " : "error ") << a.text; }

}  // namespace storage_test
