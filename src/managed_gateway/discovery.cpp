/*
 * Finds IB Gateway installations and turns a chosen path into the launcher file to run. The search
 * walks a few levels below the given roots, picks directories by name, and puts candidates through
 * the same executable test that validates a configured path. Unreadable directories and candidates
 * that fail the test are left out without an error.
 */
#include "managed_gateway/discovery.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <system_error>

#include "base/text.hpp"

namespace managed_gateway::state {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t ENTRIES_PER_LISTING = 500;
constexpr std::uint8_t DEEPEST_LEVEL = 3;
constexpr std::array<std::string_view, 3> LAUNCHER_NAMES{"ibgateway", "ibgateway.exe", "javaapplicationstub"};

// Lower-casing ASCII letters only gives the same verdicts as full Unicode lower-casing here: no
// other character lower-cases to text made only of the letters the accepted names use.
std::string lowered_name(const fs::path& path) {
  auto name = text::lossy_utf8(path.filename().native());
  for (auto& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return name;
}

bool is_launcher_name(std::string_view name) {
  return std::find(LAUNCHER_NAMES.begin(), LAUNCHER_NAMES.end(), name) != LAUNCHER_NAMES.end();
}

bool is_candidate(std::string_view name) {
  return (name.size() >= 10 && name.starts_with("ib gateway") && name.ends_with(".app")) || name == "ibgateway.exe";
}

// A name of digits alone, such as 1030, is entered too; 10.30 is not, because of the dot.
bool is_searched_directory(std::string_view name) {
  if (name.starts_with("ib gateway") || name.starts_with("ibgateway")) return true;
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// A bundle path is replaced by the launcher inside it and links are resolved, so the result can
// differ from the path passed in.
std::expected<fs::path, std::string> executable(const fs::path& path) {
  if (!path.is_absolute()) return std::unexpected(std::string(GATEWAY_PATH_MUST_BE_ABSOLUTE));
  // Only a lower-case "app" makes a bundle, although discovery's name test ignores case.
  const auto candidate = path.extension() == ".app" ? path / BUNDLE_LAUNCHER : path;
  std::error_code error;
  if (!fs::is_regular_file(candidate, error)) return std::unexpected(std::string(GATEWAY_NOT_INSTALLED));
  if (!is_launcher_name(lowered_name(candidate))) return std::unexpected(std::string(SELECT_IB_GATEWAY_APPLICATION));
  auto canonical = fs::canonical(candidate, error);
  if (error) return std::unexpected(std::string(INVALID_GATEWAY_PATH));
  return canonical;
}

std::expected<fs::path, std::string> validate(const Config& config) {
  if (config.mode != MODE_LIVE && config.mode != MODE_PAPER) return std::unexpected(std::string(INVALID_MODE));
  return executable(config.gatewayPath);
}

namespace discover {

// A search root has depth 0, so directories are listed at depths 0 to 3 and a call with 4 returns
// at once. The bound also ends the walk when a directory link leads back to a parent.
void visit(const fs::path& directory, std::uint8_t depth, std::vector<std::string>& results) {
  if (depth > DEEPEST_LEVEL) return;
  std::error_code error;
  fs::directory_iterator listing(directory, error);
  if (error) return;
  std::size_t taken = 0;
  for (; listing != fs::directory_iterator() && taken < ENTRIES_PER_LISTING; listing.increment(error)) {
    if (error) return;
    // Counts every entry, matching or not: in a directory of 600, the last 100 in listing order
    // are not looked at.
    ++taken;
    const auto& entry = listing->path();
    const auto name = lowered_name(entry);
    if (is_candidate(name)) {
      if (executable(entry)) results.push_back(text::lossy_utf8(entry.native()));
      // A candidate is not entered even when it fails the test; without this, a bundle would be
      // searched as a directory, since its name also begins with "ib gateway".
      continue;
    }
    std::error_code kind_error;
    if (is_searched_directory(name) && fs::is_directory(entry, kind_error))
      visit(entry, static_cast<std::uint8_t>(depth + 1), results);
  }
}

}  // namespace discover

std::vector<fs::path> search_roots() {
  std::vector<fs::path> roots{"/Applications"};
  if (const char* home = std::getenv("HOME")) roots.push_back(fs::path(home) / "Applications");
  return roots;
}

std::vector<std::string> detected_paths(const std::vector<fs::path>& roots) {
  std::vector<std::string> found;
  for (const auto& root : roots) discover::visit(root, 0, found);
  // Descending text order puts 10.30 before 10.19, but also 9 before 10. Sorting brings equal
  // paths together, which unique needs to drop duplicates.
  std::sort(found.begin(), found.end(), std::greater<>());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

}  // namespace managed_gateway::state
