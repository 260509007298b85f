// Opening pages in the user's browser: the service's sign-in page, whose address comes from the
// page and is held to a strict policy first, and the broker's IB Gateway download page.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/url.hpp"

namespace external_pages {

inline constexpr std::string_view DESKTOP_AUTH_PATH = "/desktop-auth/authorize";

inline constexpr std::string_view INVALID_URL = "Invalid desktop login URL";
inline constexpr std::string_view NOT_STANDARD_HTTPS = "Desktop login URL must use standard HTTPS";
inline constexpr std::string_view MISSING_HOST = "Desktop login URL is missing a host";
inline constexpr std::string_view NOT_ALLOWED = "Desktop login URL is not allowed";
inline constexpr std::string_view CANNOT_OPEN_LOGIN = "Unable to open desktop login URL: ";
inline constexpr std::string_view CANNOT_OPEN_DOWNLOAD = "Unable to open IBKR download page";

// The program that opens an address with the user's default handler. In builds with the tests
// only, this variable names another one (tests record what would be opened instead of starting
// a browser); the program users run reads no such variable.
inline constexpr const char* OPENER_ENV = "VRL_URL_OPENER";
inline constexpr const char* DEFAULT_OPENER = "xdg-open";

// Only the service's own authorization page over standard HTTPS passes: the host of the service
// origin exactly, the path exactly DESKTOP_AUTH_PATH, no port but 443. Gives the parsed address.
[[nodiscard]] std::expected<url::Url, std::string> validate_desktop_auth_url(std::string_view address);
// The same against a given allowed host (as the parser serialises it).
[[nodiscard]] std::expected<url::Url, std::string> validate_desktop_auth_url(std::string_view address,
                                                                           std::string_view allowed_host);

// Starts the opener with the address as its only argument, without a shell, and does not wait
// for it. The error is the system's reason when the program cannot be started.
[[nodiscard]] std::expected<void, std::string> open_external_url(std::string_view address);

[[nodiscard]] std::expected<void, std::string> open_desktop_auth_url(const std::string& address);
[[nodiscard]] std::expected<void, std::string> open_ibkr_gateway_download();

}  // namespace external_pages
