// Stand-ins for the modules behind the command table: each records that it ran and does what the
// test asks.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/records.hpp"
#include "base/progress.hpp"

namespace fakes {

using Work = std::function<std::expected<records::OrderedJson, std::string>(const progress::Sink*)>;

struct Calls {
  std::mutex mutex;
  std::vector<std::string> names;
  std::vector<records::Json> arguments;
};

Calls& calls();
void record(std::string name, records::Json arguments = nullptr);
std::vector<std::string> called();
void reset();

// What the next call of a command does; by default it answers null.
void set_work(const std::string& name, Work work);

}  // namespace fakes
