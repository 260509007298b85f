// A watch on the root directory for changes of the configuration file, so that the supervisor,
// while no gateway is meant to run, waits for the configuration to change instead of reading it
// every pass.
#pragma once

#include <chrono>
#include <filesystem>

#include "base/file_descriptor.hpp"

namespace managed_gateway {

class ConfigWatch {
 public:
  explicit ConfigWatch(std::filesystem::path root);

  // Returns when the configuration file may have changed since the watch began or since the last
  // return, or after `longest`. The first call only begins the watch and returns at once, as does
  // every call when the system cannot watch the directory, or after the watch was lost (the
  // directory moved or removed, events dropped): the caller then reads the file itself.
  void wait(std::chrono::milliseconds longest);

 private:
  std::filesystem::path root_;
  file_descriptor::Owned inotify_;
  bool watching_ = false;
};

}  // namespace managed_gateway
