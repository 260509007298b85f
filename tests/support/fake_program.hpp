// What the runnable fakes of outside peers share: reading their options, the clock a test moves
// (a file holding the milliseconds added to the machine clock) and the few JSON texts they print
// on their command lines.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace fake_program {

// The command line as names with their values. A name among `flags` stands alone (its value is
// empty); any other takes the next argument, and one without it goes to `usage`, which ends the
// program.
template <class Usage>
std::vector<std::pair<std::string, std::string>> options(int argc, char** argv, const std::vector<std::string>& flags,
                                                         Usage usage) {
  std::vector<std::pair<std::string, std::string>> out;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (std::find(flags.begin(), flags.end(), name) != flags.end()) {
      out.emplace_back(std::move(name), "");
      continue;
    }
    if (i + 1 >= argc) usage(name + " needs a value");
    out.emplace_back(std::move(name), argv[++i]);
  }
  return out;
}

inline std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, separator);) out.push_back(part);
  return out;
}

// Read at every call: the test moves the time while the fake runs. No file, or no number in it,
// is the machine clock.
inline std::int64_t clock_offset_ms(const std::string& path) {
  if (path.empty()) return 0;
  std::ifstream file(path);
  std::int64_t ms = 0;
  return file >> ms ? ms : 0;
}

inline std::int64_t moved_unix_seconds(const std::string& clock_file) {
  const auto now = std::chrono::system_clock::now() + std::chrono::milliseconds(clock_offset_ms(clock_file));
  return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
}

// Text of a JSON string for the few plain words printed (symbols, sides, ids).
inline std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

inline std::string number(double value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

}  // namespace fake_program
