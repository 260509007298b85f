// The execution request of both brokers.
#pragma once

#include "lib/records.hpp"

namespace planning {

// Read as a JSON object or array; its fields and bounds are not built yet, so it only carries
// the value through to the broker modules, which refuse to execute it.
struct IbkrExecutionRequest {
  records::Json value;
};

}  // namespace planning

template <>
struct records::Codec<planning::IbkrExecutionRequest> {
  static std::expected<planning::IbkrExecutionRequest, std::string> read(const Json& v) {
    if (!v.is_object() && !v.is_array())
      return std::unexpected(invalid_type(v, "struct IbkrExecutionRequest"));
    return planning::IbkrExecutionRequest{v};
  }
};
