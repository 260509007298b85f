// Finding installed IB Gateways, and turning a chosen path into the launcher that is run.
// Nothing here starts a process or writes a file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "managed_gateway/records.hpp"

namespace managed_gateway::state {

inline constexpr std::string_view GATEWAY_PATH_MUST_BE_ABSOLUTE = "gateway_path_must_be_absolute";
inline constexpr std::string_view GATEWAY_NOT_INSTALLED = "gateway_not_installed";
inline constexpr std::string_view SELECT_IB_GATEWAY_APPLICATION = "select_ib_gateway_application";
inline constexpr std::string_view INVALID_GATEWAY_PATH = "invalid_gateway_path";
inline constexpr std::string_view INVALID_MODE = "invalid_mode";

// The launcher inside an application bundle.
inline constexpr std::string_view BUNDLE_LAUNCHER = "Contents/MacOS/JavaApplicationStub";

// The canonical path of the launcher that `path` names: the path itself, or the launcher inside
// it when it is a bundle (".app").
[[nodiscard]] std::expected<std::filesystem::path, std::string> executable(const std::filesystem::path& path);

// A configuration's mode first ("paper" or "live"), then its path down to the launcher.
[[nodiscard]] std::expected<std::filesystem::path, std::string> validate(const Config& config);

namespace discover {

// Appends the installations found in `directory` and the version-like directories below it, at
// most three levels further down. Unreadable places are passed over silently.
void visit(const std::filesystem::path& directory, std::uint8_t depth, std::vector<std::string>& results);

}  // namespace discover

// "/Applications", then "Applications" under HOME when HOME is set.
[[nodiscard]] std::vector<std::filesystem::path> search_roots();

// Every root searched, the results in descending byte order without repeats.
[[nodiscard]] std::vector<std::string> detected_paths(const std::vector<std::filesystem::path>& roots);

}  // namespace managed_gateway::state
