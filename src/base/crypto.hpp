// Small cryptographic helpers: SHA-256 and lowercase hex, strict Base64, secure random bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace crypto {

// Initialises libsodium once for the process; a process without it cannot check a signature, so
// it ends.
void ensure_sodium();

// SHA-256 of the text's bytes.
std::array<std::uint8_t, 32> sha256(std::string_view text);

// Each byte as two lowercase hexadecimal digits.
std::string hex_lowercase(std::span<const std::uint8_t> bytes);

// SHA-256 of the text's bytes, as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view text);

// Strict standard Base64 (padding required, canonical only, no white space); none on any flaw.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);

// Fills `out` from the kernel's secure generator; false when it cannot.
[[nodiscard]] bool random_bytes(std::span<std::uint8_t> out);

}  // namespace crypto
