#include "lib/external_pages.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

#include "base/build_settings.hpp"

extern char** environ;

namespace external_pages {
namespace {

// The host of the service origin as the parser serialises it; empty (nothing allowed) if the
// origin does not parse.
const std::string& service_host() {
  static const std::string host = [] {
    const auto origin = url::parse(build_settings::current().service_origin);
    return origin && origin->host ? *origin->host : std::string{};
  }();
  return host;
}

const char* opener() {
#ifdef VRL_TEST_SEAMS
  const char* chosen = std::getenv(OPENER_ENV);
  if (chosen != nullptr && chosen[0] != '\0') return chosen;
#endif
  return DEFAULT_OPENER;
}

}  // namespace

std::expected<url::Url, std::string> validate_desktop_auth_url(std::string_view address) {
  return validate_desktop_auth_url(address, service_host());
}

std::expected<url::Url, std::string> validate_desktop_auth_url(std::string_view address,
                                                               std::string_view allowed_host) {
  auto parsed = url::parse(address);
  if (!parsed) return std::unexpected(std::string(INVALID_URL));
  // The parser has already dropped an explicit 443, so any port left is another one.
  if (parsed->scheme != "https" || parsed->port) return std::unexpected(std::string(NOT_STANDARD_HTTPS));
  if (!parsed->host || parsed->host->empty()) return std::unexpected(std::string(MISSING_HOST));
  if (allowed_host.empty() || *parsed->host != allowed_host || parsed->pathname() != DESKTOP_AUTH_PATH)
    return std::unexpected(std::string(NOT_ALLOWED));
  return std::move(*parsed);
}

std::expected<void, std::string> open_external_url(std::string_view address) {
  const std::string program = opener();
  const std::string argument(address);
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(argument.c_str()), nullptr};
  pid_t child = 0;
  const int error = ::posix_spawnp(&child, program.c_str(), nullptr, nullptr, argv, environ);
  if (error != 0) return std::unexpected(std::string(std::strerror(error)));
  // Nobody waits for the opener's outcome, but it must still be reaped so it leaves no zombie.
  std::thread([child] {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

std::expected<void, std::string> open_desktop_auth_url(const std::string& address) {
  auto checked = validate_desktop_auth_url(address);
  if (!checked) return std::unexpected(checked.error());
  // What was checked is what is opened: the parser's serialisation, never the raw text, which a
  // browser might read differently.
  auto opened = open_external_url(checked->href());
  if (!opened) return std::unexpected(std::string(CANNOT_OPEN_LOGIN) + opened.error());
  return {};
}

std::expected<void, std::string> open_ibkr_gateway_download() {
  if (!open_external_url(build_settings::current().ibkr_gateway_download_url))
    return std::unexpected(std::string(CANNOT_OPEN_DOWNLOAD));
  return {};
}

}  // namespace external_pages
