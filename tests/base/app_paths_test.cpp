/*
 * Checks how the data and config directories are resolved from XDG_DATA_HOME, XDG_CONFIG_HOME and
 * HOME. Each table row sets or unsets all three variables through ScopedEnv, calls both functions
 * and compares the results, where nullptr means that no directory can be given. An empty or
 * relative XDG value counts as unset and falls back to HOME, which must itself be absolute.
 */
#include "base/app_paths.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

// Sets or unsets one variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv, which may invalidate the pointer from getenv.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Not copied, so the name must outlive the object; the tests pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(AppPaths, FollowsTheXdgBaseDirectories) {
  struct Row {
    const char* xdg_data;
    const char* xdg_config;
    const char* home;
    const char* data;    // nullptr: unresolvable
    const char* config;
  };
  const Row rows[] = {
      {"/x/data", "/x/config", "/home/u", "/x/data/com.ventorel.desktop", "/x/config/com.ventorel.desktop"},
      {nullptr, nullptr, "/home/u", "/home/u/.local/share/com.ventorel.desktop", "/home/u/.config/com.ventorel.desktop"},
      {"", "", "/home/u", "/home/u/.local/share/com.ventorel.desktop", "/home/u/.config/com.ventorel.desktop"},
      {"relative/data", "relative", "/home/u", "/home/u/.local/share/com.ventorel.desktop",
       "/home/u/.config/com.ventorel.desktop"},
      {"/x/data", nullptr, nullptr, "/x/data/com.ventorel.desktop", nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
      {nullptr, nullptr, "relative-home", nullptr, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.xdg_data ? row.xdg_data : "(unset)") + " " + (row.home ? row.home : "(unset)"));
    // The guards are destroyed at the end of each row, so no row sees the variables of the one
    // before.
    ScopedEnv data("XDG_DATA_HOME", row.xdg_data), config("XDG_CONFIG_HOME", row.xdg_config), home("HOME", row.home);
    const auto resolved_data = app_paths::local_data_directory();
    const auto resolved_config = app_paths::config_directory();
    if (row.data) EXPECT_EQ(resolved_data.value(), row.data);
    else EXPECT_FALSE(resolved_data.has_value());
    if (row.config) EXPECT_EQ(resolved_config.value(), row.config);
    else EXPECT_FALSE(resolved_config.has_value());
  }
}

}  // namespace
