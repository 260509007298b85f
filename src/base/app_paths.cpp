/*
 * Both public functions go through one resolver that tries the XDG variable, then HOME, and
 * returns a path or an error text; it creates no directory.
 */
#include "base/app_paths.hpp"

#include <cstdlib>

namespace app_paths {
namespace {

// A relative XDG value is to be ignored, as the base-directory rules say.
std::expected<std::filesystem::path, std::string> base_directory(const char* variable,
                                                                 std::string_view home_fallback) {
  // An empty value fails the slash test on its terminating NUL, so it falls through to HOME just
  // as an unset one does.
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/')
    return std::filesystem::path(value) / APP_IDENTIFIER;
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/')
    return std::unexpected("neither " + std::string(variable) + " nor HOME names an absolute directory");
  return std::filesystem::path(home) / home_fallback / APP_IDENTIFIER;
}

}  // namespace

std::expected<std::filesystem::path, std::string> local_data_directory() {
  return base_directory("XDG_DATA_HOME", ".local/share");
}

std::expected<std::filesystem::path, std::string> config_directory() {
  return base_directory("XDG_CONFIG_HOME", ".config");
}

}  // namespace app_paths
