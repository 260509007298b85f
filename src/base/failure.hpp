// The failed result of a step whose message is one of the system's own texts (or an error code
// the page maps to one). One helper for every module, so a unit build never meets two of them.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace failure {

[[nodiscard]] inline std::unexpected<std::string> of(std::string_view message) {
  return std::unexpected(std::string(message));
}

}  // namespace failure
