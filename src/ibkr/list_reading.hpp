// Reading a list the gateway streams. Two kinds of end: silence (`read_list`) or the stream's
// end marker before one deadline (`read_to_end`). A failure is never an end: a TWS error on the
// stream or a dropped connection is returned as the error text, so a broken list is never taken
// for a complete one.
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "tws/session.hpp"

namespace ibkr::detail {

// Lists where silence means "nothing more to report" (executions, completed orders, open orders):
// each wait for the next message is bounded by `gap`, and a stream that stays quiet that long
// ends the list.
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

// How a list read by `read_to_end` ended when it did not fail.
enum class ListEnd { end_marker, deadline };

// Lists that end with their end marker. At the deadline the caller decides what a partial list
// is; the stream is left as it is, for the caller to cancel or release.
template <class OnMessage>
[[nodiscard]] std::expected<ListEnd, std::string> read_to_end(tws::Client& client, tws::Stream& stream,
                                                             tws::Clock::time_point deadline, OnMessage&& on_message) {
  for (;;) {
    tws::Event event = client.next(stream, deadline);
    switch (event.kind) {
      case tws::Event::Kind::message:
        on_message(event.message);
        continue;
      case tws::Event::Kind::end:
        return ListEnd::end_marker;
      case tws::Event::Kind::timeout:
        return ListEnd::deadline;
      case tws::Event::Kind::failed:
        return std::unexpected(std::move(event.error));
    }
  }
}

}  // namespace ibkr::detail
