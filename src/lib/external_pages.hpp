// Opening the service's sign-in page and the broker's download page in the user's browser.
#pragma once

#include <expected>
#include <string>

namespace external_pages {

[[nodiscard]] std::expected<void, std::string> open_desktop_auth_url(const std::string& url);
[[nodiscard]] std::expected<void, std::string> open_ibkr_gateway_download();

}  // namespace external_pages
