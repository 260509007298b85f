#include "lib/external_pages.hpp"

namespace external_pages {

std::expected<void, std::string> open_desktop_auth_url(const std::string&) {
  return std::unexpected(std::string("Opening the desktop sign-in page is not built yet"));
}

std::expected<void, std::string> open_ibkr_gateway_download() {
  return std::unexpected(std::string("Unable to open IBKR download page"));
}

}  // namespace external_pages
