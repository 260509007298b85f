/*
 * Decides whether a download is one of the page's own blobs and picks a free path for it. The
 * suggested name is first cut down to a plain one, then numbered until no file has it.
 */
#include "shell/downloads.hpp"

#include <string>

namespace shell {
namespace fs = std::filesystem;

bool is_page_blob(std::string_view uri, std::string_view page_origin) {
  constexpr std::string_view blob = "blob:";
  if (!uri.starts_with(blob)) return false;
  const std::string_view rest = uri.substr(blob.size());
  return rest.starts_with(page_origin) && rest.size() > page_origin.size() && rest[page_origin.size()] == '/';
}

namespace {

std::string plain_name(std::string_view suggested) {
  const std::size_t cut = suggested.find_last_of("/\\");
  if (cut != std::string_view::npos) suggested.remove_prefix(cut + 1);
  std::string name;
  for (const char c : suggested)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) name += c;
  if (name.find_first_not_of('.') == std::string::npos) return "download";
  return name;
}

}  // namespace

fs::path download_destination(const fs::path& directory, std::string_view suggested) {
  const std::string name = plain_name(suggested);
  fs::path candidate = directory / name;
  std::error_code error;
  // A lookup that fails counts as a free name, so the numbering loop below cannot run on forever
  // over an error.
  if (!fs::exists(candidate, error)) return candidate;
  // "report.json" → "report (1).json"; a leading dot is part of the stem, not an extension.
  const std::size_t dot = name.rfind('.');
  // Only the last dot counts: "a.tar.gz" becomes "a.tar (1).gz".
  const bool has_extension = dot != std::string::npos && dot > 0;
  const std::string stem = has_extension ? name.substr(0, dot) : name;
  const std::string extension = has_extension ? name.substr(dot) : "";
  for (int n = 1;; ++n) {
    candidate = directory / (stem + " (" + std::to_string(n) + ")" + extension);
    if (!fs::exists(candidate, error)) return candidate;
  }
}

}  // namespace shell
