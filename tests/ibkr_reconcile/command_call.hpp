// Calls a command through the command table as the page does, on a headless shell, and waits
// for its answer; channel messages sent before the answer are kept in arrival order.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/command_table.hpp"
#include "lib/records.hpp"
#include "shell/headless_shell.hpp"

namespace ibkr_test {

struct Answer {
  bool ok = false;
  records::OrderedJson value;  // the result
  std::string error;
};

inline Answer call_command(shell::HeadlessShell& shell, std::string_view name, const records::Json& args,
                           std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  command_table::dispatch(shell, name, args,
                          {[promise](records::OrderedJson v) { promise->set_value({true, std::move(v), {}}); },
                           [promise](std::string e) { promise->set_value({false, {}, std::move(e)}); }});
  if (future.wait_for(limit) != std::future_status::ready) return {false, {}, "no answer within the limit"};
  return future.get();
}

}  // namespace ibkr_test
