// Calls a command through the command table as the page does and waits for its answer.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "lib/command_modules.hpp"
#include "base/records.hpp"
#include "shell/shell.hpp"

namespace test_support {

struct CommandAnswer {
  bool ok = false;
  records::OrderedJson value;  // the result
  std::string error;
  // The result as JSON text, or the error text.
  std::string text() const { return ok ? value.dump() : error; }
};

inline CommandAnswer call_command(shell::Shell& shell, std::string_view name, const records::Json& args,
                                  std::chrono::seconds limit = std::chrono::seconds(60)) {
  // Shared: an answer that comes after the limit must not touch a promise that is gone.
  auto promise = std::make_shared<std::promise<CommandAnswer>>();
  auto future = promise->get_future();
  command_table::dispatch(shell, name, args,
                          {[promise](records::OrderedJson v) { promise->set_value({true, std::move(v), {}}); },
                           [promise](std::string e) { promise->set_value({false, {}, std::move(e)}); }});
  if (future.wait_for(limit) != std::future_status::ready) return {false, {}, "no answer within the limit"};
  return future.get();
}

}  // namespace test_support
