// The folder from which WebKit's web process loads the window's module (page_bridge_extension.cpp).
// WebKit loads every module in the folder it is handed and runs it as this user, so that folder
// must hold what this start wrote and nothing else: another user who once could write to the data
// directory may have left a module, a link or a FIFO at any name this program used before.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace shell {

// Each start's folder is this prefix and 16 random hexadecimal digits, directly inside the data
// directory, and holds the module alone, under PAGE_BRIDGE_MODULE_NAME.
inline constexpr std::string_view PAGE_BRIDGE_FOLDER_PREFIX = "web-process-module-";
inline constexpr std::string_view PAGE_BRIDGE_MODULE_NAME = "vrl-page-bridge.so";
// The folder of earlier versions, written anew at each start inside `webview`.
inline constexpr std::string_view EARLIER_PAGE_BRIDGE_FOLDER = "webview/extension";
// What cannot be removed safely (a folder of another user, one too large to empty) is renamed
// beside itself to this prefix and random digits; nothing is ever loaded from it.
inline constexpr std::string_view SET_ASIDE_PREFIX = "set-aside-";

// The data directory (created when missing) must be a directory of this user's; it is made 0700.
// First the folders of earlier starts, the earlier versions' folder and what was set aside before
// are removed; what cannot be removed is set aside, and the step goes on. Removal never follows a
// link and never enters a folder of another user. Then a new folder is created inside it,
// exclusively, 0700, and the module is written into it as a new file; a folder that cannot be
// made whole (a full disk) is removed again.
//
// Fails only when the data directory is not usable ("cannot create the web process's module
// folder in " and the directory, then the reason: "the data directory belongs to another user"
// or the system's) or the new folder cannot be made and written ("cannot create " or
// "cannot write " and the path, then the system's reason). Returns the new folder.
[[nodiscard]] std::expected<std::filesystem::path, std::string> write_page_bridge_folder(
    const std::filesystem::path& data_directory, std::span<const std::uint8_t> module);

}  // namespace shell
