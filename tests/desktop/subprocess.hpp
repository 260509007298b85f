// A child process with piped standard input, output and error, for tests that need a process of
// their own (exit statuses, a second launch).
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace desktop_test {

class Subprocess {
 public:
  // Starts argv[0] with the current environment plus `environment` (an empty value unsets).
  Subprocess(std::vector<std::string> argv, std::map<std::string, std::string> environment);
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  void write_line(const std::string& line);
  // One line of standard output, or nothing when none came in time.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The exit status, or nothing when the process did not end in time (it is then killed).
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::string standard_error();

 private:
  int pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string buffer_;
  std::optional<int> status_;
};

}  // namespace desktop_test
