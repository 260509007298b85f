// The window's web-process module (page_bridge_extension.cpp), built as a shared object and
// carried inside the executable; the window writes it out before its web process starts.
#pragma once

#include <cstdint>
#include <span>

namespace shell {

[[nodiscard]] std::span<const std::uint8_t> page_bridge_module();

}  // namespace shell
