// The command call of the tests, under the names the IBKR tests use.
#pragma once

#include "shell/headless_shell.hpp"
#include "support/command_call.hpp"

namespace ibkr_test {

using Answer = test_support::CommandAnswer;
using test_support::call_command;

}  // namespace ibkr_test
