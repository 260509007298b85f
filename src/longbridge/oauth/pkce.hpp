// The random values of one authorization and the PKCE challenge (S256).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace longbridge {

// Bytes from the system's secure random source, URL-safe Base64 without padding.
[[nodiscard]] std::string random_urlsafe(std::size_t byte_count);

// SHA-256 of the verifier's ASCII text, URL-safe Base64 without padding.
[[nodiscard]] std::string code_challenge(std::string_view verifier);

}  // namespace longbridge
