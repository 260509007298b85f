#include "managed_gateway/launch.hpp"

#include <cstdlib>
#include <array>

#include "base/crypto.hpp"
#include "base/local_secrets.hpp"
#include "managed_gateway/state_files.hpp"

namespace managed_gateway::launch {

namespace fs = std::filesystem;

namespace {

std::string quoted(const fs::path& path) { return "\"" + path.string() + "\""; }

// The user's machine id lets IB Gateway recognise a known computer; a missing one only costs a
// confirmation, so every failure here is passed over.
void copy_hwid(const fs::path& home) {
  std::error_code error;
  if (fs::exists(fs::status(home / HWID_FILE, error))) return;
  const char* user_home = std::getenv("HOME");
  if (!user_home) return;
  const fs::path source = fs::path(user_home) / HWID_FILE;
  if (!fs::is_regular_file(fs::symlink_status(source, error))) return;
  fs::copy_file(source, home / HWID_FILE, error);
}

}  // namespace

std::optional<std::string> new_control_token() {
  std::array<std::uint8_t, 32> bytes{};
  if (!crypto::random_bytes(bytes)) return std::nullopt;
  return crypto::hex_lowercase(bytes);
}

std::expected<Command, std::string> prepare(const fs::path& root, const state::Config& config,
                                            const fs::path& launcher, std::string_view agent_archive) {
  if (root.string().find('"') != std::string::npos) return std::unexpected(std::string(UNSUPPORTED_GATEWAY_ROOT));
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

  return Command{
      .program = launcher,
      .arguments = {settings.string()},
      .environment = {{"JAVA_TOOL_OPTIONS", "-javaagent:" + quoted(archive) + " -Duser.home=" + quoted(home)},
                      {"VRL_GATEWAY_TOKEN", *token},
                      {"VRL_GATEWAY_ENDPOINT", (root / state::AGENT_ENDPOINT_FILE).string()},
                      {"VRL_GATEWAY_SETTINGS", settings.string()}}};
}

}  // namespace managed_gateway::launch
