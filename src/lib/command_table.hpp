// The single dispatcher of the page's commands: 21 names, their arguments, where each runs.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace command_table {

enum class RunMode {
  sync,            // on the main thread, inside the dispatcher
  async,           // a task of the asynchronous runtime
  async_blocking,  // a task that hands the whole work to one job of the blocking pool
};

struct CommandInfo {
  std::string_view name;
  RunMode mode;
};

// "Command {name} not found"
std::string not_found(std::string_view name);
// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);

// The module entry points a table dispatches to (lib/command_modules.hpp).
struct Modules;

// The commands over the modules it is given. A table outlives every call it dispatched: the
// asynchronous ones run on after dispatch returns.
class Table {
 public:
  explicit Table(const Modules& modules);
  ~Table();
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  std::span<const CommandInfo> commands() const;

  // Handles one page call on the shell's main thread. The reply is answered exactly once: at once
  // for sync commands, later from a runtime thread for the others. Progress messages of a call
  // are all sent before its result.
  void dispatch(shell::Shell& shell, std::string_view name, const shell::Json& args, shell::Reply reply) const;

 private:
  struct Rows;
  std::unique_ptr<const Rows> rows_;
};

}  // namespace command_table
