// Where a long piece of work reports how it goes. The work is handed a sink and never learns
// what is behind it (the page's progress channel, a test's list, nothing).
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace progress {

class Sink {
 public:
  virtual ~Sink() = default;
  // Delivers one message in order after the ones sent before it. Fails when nobody listens any
  // more; the sender may ignore that.
  virtual std::expected<void, std::string> send(const nlohmann::ordered_json& message) const = 0;
};

}  // namespace progress
