#pragma once
// Where a file the page downloads is saved: the user's Downloads folder, under the name the page
// suggested reduced to a plain file name, never over an existing file.
#include <filesystem>
#include <string_view>

namespace shell {

// A download the page itself started: a blob URL of the page's own origin.
[[nodiscard]] bool is_page_blob(std::string_view uri, std::string_view page_origin);

// `suggested` loses every directory part and control character; a name left empty or made of dots
// becomes "download". An existing file gives "name (1).ext", "name (2).ext" and so on.
[[nodiscard]] std::filesystem::path download_destination(const std::filesystem::path& directory, std::string_view suggested);

}  // namespace shell
