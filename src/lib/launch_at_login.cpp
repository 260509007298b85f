#include "lib/launch_at_login.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <unistd.h>

#include "base/atomic_file.hpp"

namespace app_lifecycle {
namespace {

namespace fs = std::filesystem;

const std::string USER_HOME_UNAVAILABLE = "User home is unavailable";
const std::string PATH_INVALID = "LaunchAgent path is invalid";

// An environment directory that is set, non-empty and absolute; anything else counts as unset.
std::optional<fs::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0' || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The order matters: "&" first, so the entities written by the later steps stay intact.
std::string xml_escape(std::string text) {
  replace_all(text, "&", "&amp;");
  replace_all(text, "<", "&lt;");
  replace_all(text, ">", "&gt;");
  replace_all(text, "\"", "&quot;");
  replace_all(text, "'", "&apos;");
  return text;
}

std::expected<std::string, std::string> executable_path() {
  std::error_code error;
  const fs::path path = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(error.message());
  return path.string();
}

std::expected<void, std::string> write_file(const fs::path& path, std::string_view text,
                                           atomic_file::Options options = {.mode = 0644, .sync = false}) {
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  if (error) return std::unexpected(error.message());
  auto written = atomic_file::replace(path, text, options);
  if (!written) return std::unexpected(written.error().detail);
  return {};
}

// Absent (or not examinable) files are already off.
std::expected<void, std::string> remove_file(const fs::path& path) {
  std::error_code error;
  (void)fs::symlink_status(path, error);
  if (error) return {};
  if (!fs::remove(path, error) && error) return std::unexpected(error.message());
  return {};
}

}  // namespace

std::optional<fs::path> launch_agent_path() {
  auto home = absolute_env("HOME");
  if (!home) return std::nullopt;
  return *home / "Library" / "LaunchAgents" / (std::string(LAUNCH_AGENT_LABEL) + ".plist");
}

std::optional<fs::path> autostart_entry_path() {
  auto config = absolute_env("XDG_CONFIG_HOME");
  if (!config) {
    auto home = absolute_env("HOME");
    if (!home) return std::nullopt;
    config = *home / ".config";
  }
  return *config / "autostart" / (std::string(LAUNCH_AGENT_LABEL) + ".desktop");
}

bool launch_at_login_enabled() {
  const auto path = launch_agent_path();
  if (!path) return false;
  std::error_code error;
  return fs::is_regular_file(*path, error);
}

std::string launch_agent_plist(std::string_view executable_path) {
  std::string text;
  text += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  text += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  text += "<plist version=\"1.0\"><dict><key>Label</key><string>";
  text += LAUNCH_AGENT_LABEL;
  text += "</string><key>ProgramArguments</key><array><string>";
  text += xml_escape(lossy_utf8(executable_path));
  text += "</string></array><key>RunAtLoad</key><true/><key>KeepAlive</key><dict><key>SuccessfulExit</key><false/></dict></dict></plist>\n";
  return text;
}

std::expected<std::string, std::string> autostart_entry(std::string_view executable_path) {
  const std::string path = lossy_utf8(executable_path);
  // Inside a quoted Exec argument ", `, $ and \ take a backslash; then the value's own string
  // escapes double every backslash, and % stands for a field code unless doubled.
  std::string quoted = "\"";
  for (const char c : path) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::unexpected(PATH_INVALID);
    if (c == '"' || c == '`' || c == '$') quoted += "\\\\";
    if (c == '\\') quoted += "\\\\\\";
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string text = "[Desktop Entry]\nType=Application\nName=Ventorel Desktop\n";
  text += "Exec=" + quoted + "\n";
  text += "X-GNOME-Autostart-enabled=true\n";
  return text;
}

std::expected<void, std::string> set_launch_at_login(bool enabled) {
  const auto plist = launch_agent_path();
  const auto entry = autostart_entry_path();
  if (!plist || !entry) return std::unexpected(USER_HOME_UNAVAILABLE);
  if (!enabled) {
    if (auto removed = remove_file(*plist); !removed) return removed;
    return remove_file(*entry);
  }
  auto executable = executable_path();
  if (!executable) return std::unexpected(executable.error());
  if (!plist->has_parent_path() || !entry->has_parent_path()) return std::unexpected(PATH_INVALID);
  auto entry_text = autostart_entry(*executable);
  if (!entry_text) return std::unexpected(entry_text.error());
  // The autostart entry goes first: the property list is the state the tray reads, so it only
  // appears once login start-up really is in place.
  const bool was_enabled = launch_at_login_enabled();
  if (auto written = write_file(*entry, *entry_text); !written) return written;
  // The property list gets the process's default permissions; like every file here it is
  // written through a new temporary file of a random name, so nothing planted beside it is
  // written through.
  const atomic_file::Options plist_options{.mode = 0666, .sync = false, .umask_applies = true};
  if (auto written = write_file(*plist, launch_agent_plist(*executable), plist_options); !written) {
    if (!was_enabled) (void)remove_file(*entry);
    return written;
  }
  return {};
}

}  // namespace app_lifecycle
