// Reading a list the gateway streams (executions, completed orders, open orders) where silence
// means "nothing more to report": each wait for the next message is bounded by `gap`, and a
// stream that stays quiet that long ends the list. A failure is never an end: a TWS error on the
// stream or a dropped connection is returned as the error text, so a broken list is never taken
// for a complete one.
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "ibkr/tws/session.hpp"

namespace ibkr::detail {

template <class OnMessage>
[[nodiscard]] std::expected<void, std::string> read_list(tws::Client& client, tws::Stream& stream,
                                                         std::chrono::milliseconds gap, OnMessage&& on_message) {
  for (;;) {
    tws::Event event = client.next(stream, tws::Clock::now() + gap);
    switch (event.kind) {
      case tws::Event::Kind::message:
        on_message(event.message);
        continue;
      case tws::Event::Kind::end:
        return {};
      case tws::Event::Kind::timeout:
        client.release(stream);
        return {};
      case tws::Event::Kind::failed:
        return std::unexpected(std::move(event.error));
    }
  }
}

}  // namespace ibkr::detail
