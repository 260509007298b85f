// The one timing profile of the tests against the fake gateway: every wait shrunk so a suite runs
// in seconds, with room left for a loaded machine. A test that times one wait sets that wait itself.
#pragma once

#include <chrono>

#include "ibkr/timing_profile.hpp"

namespace test_support {

inline ibkr::TimingProfile fast_profile() {
  using namespace std::chrono_literals;
  ibkr::TimingProfile p;
  p.connect_timeout = 1000ms;
  p.write_timeout = 1000ms;
  p.request_timeout = 1000ms;
  p.fallback_pause = 10ms;
  p.reconnect_pause = 10ms;
  p.operation_hold = 20ms;
  p.snapshot_stream = 1000ms;
  p.reconciliation_gap = 300ms;
  p.market_data_window = 500ms;
  p.subscription_settle = 2ms;
  p.cancel_wait = 300ms;
  p.snapshot_retry_pause = 10ms;
  p.fill_status_grace = 100ms;
  p.position_wait = 1000ms;
  p.position_poll = 20ms;
  return p;
}

}  // namespace test_support
