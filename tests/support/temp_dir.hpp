// A fresh directory under /tmp per test, and a key directory for the store inside it, so no test
// touches the user's real config directory or keyring.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "base/local_secrets.hpp"
#include "support/temporary_folder.hpp"

namespace storage_test {

namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    key_directory_ = root_ / "keys";
    ::setenv(local_secrets::KEY_DIRECTORY_ENV, key_directory_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv(local_secrets::KEY_DIRECTORY_ENV);
  }

  test_support::TemporaryFolder folder_{"vrl-storage"};
  fs::path root_ = folder_.path();
  fs::path key_directory_;
};

inline unsigned mode_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

inline std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Files a save may leave behind by mistake.
inline std::vector<std::string> temporary_files(const fs::path& directory) {
  std::vector<std::string> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(directory, error)) {
    const auto name = entry.path().filename().string();
    if (name.starts_with(".") && name.ends_with(".tmp")) found.push_back(name);
  }
  return found;
}

}  // namespace storage_test
