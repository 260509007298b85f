#include "managed_gateway/launch.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <optional>

#include "base/crypto.hpp"
#include "base/local_secrets.hpp"
#include "managed_gateway/state_files.hpp"

namespace managed_gateway::launch {

namespace fs = std::filesystem;

namespace {

std::string quoted(const fs::path& path) { return "\"" + path.string() + "\""; }

// A Unix-domain socket's path has a small fixed room; a root too deep for it would leave the
// agent unable to listen.
bool fits_socket_address(const fs::path& socket) { return socket.native().size() < sizeof(sockaddr_un{}.sun_path); }

// The bytes of the user's own machine id file: a symbolic link is followed (some keep the file
// elsewhere and link it in), but only to a regular file that belongs to this user; a FIFO or a
// device at the name is not waited on.
std::optional<std::string> read_user_hwid(const fs::path& source) {
  const int fd = ::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> bytes;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid()) {
    bytes.emplace();
    char buffer[4096];
    for (;;) {
      const auto got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) bytes.reset();
      if (got <= 0) break;
      bytes->append(buffer, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  return bytes;
}

// The user's machine id lets IB Gateway recognise a known computer; a missing one only costs a
// confirmation, so every failure here is passed over.
void copy_hwid(const fs::path& home) {
  std::error_code error;
  if (fs::exists(fs::symlink_status(home / HWID_FILE, error))) return;
  const char* user_home = std::getenv("HOME");
  if (!user_home) return;
  const auto bytes = read_user_hwid(fs::path(user_home) / HWID_FILE);
  if (!bytes) return;
  (void)state::private_file(home / HWID_FILE, *bytes);
}

}  // namespace

std::optional<std::string> new_control_token() {
  std::array<std::uint8_t, 32> bytes{};
  if (!crypto::random_bytes(bytes)) return std::nullopt;
  return crypto::hex_lowercase(bytes);
}

std::expected<Command, std::string> prepare(const fs::path& root, const state::Config& config,
                                            const fs::path& launcher, std::string_view agent_archive) {
  if (root.string().find('"') != std::string::npos || !fits_socket_address(root / state::AGENT_SOCKET_FILE))
    return std::unexpected(std::string(UNSUPPORTED_GATEWAY_ROOT));
  const fs::path mode_directory = root / config.mode;
  const fs::path home = mode_directory / state::HOME_DIRECTORY;
  const fs::path settings = mode_directory / state::SETTINGS_DIRECTORY;
  for (const auto& directory : {mode_directory, home, settings})
    if (auto made = local_secrets::protect_directory(directory); !made) return std::unexpected(made.error());

  std::error_code error;
  const fs::path jts_ini = settings / JTS_INI_FILE;
  if (!fs::exists(fs::status(jts_ini, error))) {
    if (auto written = state::private_file(jts_ini, JTS_INI); !written) return std::unexpected(written.error());
  }
  copy_hwid(home);

  const fs::path archive = root / state::AGENT_ARCHIVE_FILE;
  if (auto written = state::private_file(archive, agent_archive); !written) return std::unexpected(written.error());
  const auto token = new_control_token();
  if (!token) return std::unexpected(std::string(CANNOT_CREATE_CONTROL_TOKEN));
  if (auto written = state::private_file(root / state::CONTROL_TOKEN_FILE, *token); !written)
    return std::unexpected(written.error());
  fs::remove(root / state::AGENT_ENDPOINT_FILE, error);
  fs::remove(root / state::AGENT_ENDPOINT_EXIT_FILE, error);
  fs::remove(root / state::AGENT_SOCKET_FILE, error);

  return Command{
      .program = launcher,
      .arguments = {settings.string()},
      .environment = {{"JAVA_TOOL_OPTIONS", "-javaagent:" + quoted(archive) + " -Duser.home=" + quoted(home)},
                      {"VRL_GATEWAY_TOKEN", *token},
                      {"VRL_GATEWAY_ENDPOINT", (root / state::AGENT_ENDPOINT_FILE).string()},
                      {"VRL_GATEWAY_SETTINGS", settings.string()}}};
}

}  // namespace managed_gateway::launch
