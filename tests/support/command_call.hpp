// Calls a command through the command table as the page does and waits for its answer: its
// arguments and its reply are JSON values of the kit (support/json_value.hpp), so a test that only
// calls commands compiles no JSON library.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "lib/command_modules.hpp"
#include "shell/shell.hpp"
#include "support/json_value.hpp"

namespace test_support {

struct CommandAnswer {
  bool ok = false;
  JsonValue value;  // the result
  std::string error;
  // The result as JSON text, or the error text.
  std::string text() const { return ok ? value.text() : error; }
};

namespace detail {

// One call's answer: shared, so that an answer that comes after the limit touches no promise
// that is gone.
class AnswerWaiter {
 public:
  AnswerWaiter();
  shell::Reply reply() const;
  CommandAnswer wait(std::chrono::seconds limit) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace detail

inline CommandAnswer call_command(shell::Shell& shell, std::string_view name, const JsonValue& args,
                                  std::chrono::seconds limit = std::chrono::seconds(60)) {
  const detail::AnswerWaiter waiter;
  args.as_arguments([&](const nlohmann::json& json) { command_table::dispatch(shell, name, json, waiter.reply()); });
  return waiter.wait(limit);
}

}  // namespace test_support
