// Every wait of the Interactive Brokers work, in one place. Production values are the fixed
// waits of the execution; tests install a shrunken profile before any operation starts.
#pragma once

#include <chrono>

namespace ibkr {

struct TimingProfile {
  // The TWS API client's own waits.
  std::chrono::milliseconds connect_timeout{10000};  // TCP connect plus the API handshake
  std::chrono::milliseconds write_timeout{10000};    // each request write
  std::chrono::milliseconds request_timeout{15000};  // single answers: managed accounts, server time, ids
  // Connection and lock.
  std::chrono::milliseconds fallback_pause{250};    // before the fallback client id is tried
  std::chrono::milliseconds reconnect_pause{1000};  // between same-client reconnect attempts
  std::chrono::milliseconds operation_hold{1000};   // the gateway stays quiet this long after each operation
  // Streams.
  std::chrono::milliseconds snapshot_stream{15000};      // a whole snapshot stream
  std::chrono::milliseconds reconciliation_gap{15000};   // between messages of a reconciliation list
  std::chrono::milliseconds market_data_window{8000};    // one market data snapshot
  std::chrono::milliseconds subscription_settle{100};    // after cancelling a subscription
  std::chrono::milliseconds cancel_wait{15000};          // an order's cancel stream
  std::chrono::milliseconds snapshot_retry_pause{1000};  // between the two snapshot attempts
  // Execution.
  std::chrono::milliseconds fill_status_grace{2000};   // for a status once executions cover the order
  std::chrono::milliseconds position_wait{15000};      // for the positions to show a child's fill
  std::chrono::milliseconds position_poll{500};        // between reads of the positions while waiting
};

const TimingProfile& timing();
// Replaces the profile; only for tests, before any operation runs.
void set_timing(const TimingProfile& profile);

}  // namespace ibkr
