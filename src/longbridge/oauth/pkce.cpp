/*
 * Makes URL-safe texts with libsodium: random bytes and SHA-256 digests go through the same Base64
 * encoder, and both entry points initialise the library before using it.
 */
#include "longbridge/oauth/pkce.hpp"

#include <sodium.h>

#include <stdexcept>
#include <vector>

namespace longbridge {
namespace {

void sodium_ready() {
  // sodium_init returns 1 when the library is already initialised, so repeated calls pass and only
  // a negative result throws.
  if (sodium_init() < 0) throw std::runtime_error("the secure random source is unavailable");
}

std::string urlsafe(const unsigned char* bytes, std::size_t count) {
  constexpr int VARIANT = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  // The encoded length counts a terminating NUL: 32 bytes need 44 characters here, and the cut at
  // the first NUL leaves 43.
  std::string out(sodium_base64_ENCODED_LEN(count, VARIANT), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, count, VARIANT);
  out.resize(out.find('\0'));
  return out;
}

}  // namespace

std::string random_urlsafe(std::size_t byte_count) {
  sodium_ready();
  std::vector<unsigned char> bytes(byte_count);
  randombytes_buf(bytes.data(), bytes.size());
  std::string text = urlsafe(bytes.data(), bytes.size());
  sodium_memzero(bytes.data(), bytes.size());
  return text;
}

std::string code_challenge(std::string_view verifier) {
  sodium_ready();
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  return urlsafe(digest, sizeof digest);
}

}  // namespace longbridge
