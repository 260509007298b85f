/*
 * Joins the two callbacks of a reply into one blocking wait: a result and an error each fill the
 * same promise, and wait() reads its future.
 */
#include "support/command_call.hpp"

#include <future>

namespace test_support {

namespace detail {

struct AnswerWaiter::State {
  std::promise<CommandAnswer> promise;
  // Must stay below the promise: members are initialised in declaration order, and this one is
  // taken from it.
  std::future<CommandAnswer> future = promise.get_future();
};

AnswerWaiter::AnswerWaiter() : state_(std::make_shared<State>()) {}

shell::Reply AnswerWaiter::reply() const {
  return {JsonValue::receiver([state = state_](JsonValue value) { state->promise.set_value({true, std::move(value), {}}); }),
          [state = state_](std::string error) { state->promise.set_value({false, {}, std::move(error)}); }};
}

CommandAnswer AnswerWaiter::wait(std::chrono::seconds limit) const {
  if (state_->future.wait_for(limit) != std::future_status::ready) return {false, {}, "no answer within the limit"};
  return state_->future.get();
}

}  // namespace detail

}  // namespace test_support
