#include "managed_gateway/credentials.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/local_secrets.hpp"
#include "managed_gateway/state_files.hpp"

namespace managed_gateway::state {

namespace {

constexpr std::size_t MAX_USERNAME_BYTES = 256;
constexpr std::size_t MAX_PASSWORD_BYTES = 4096;
constexpr std::size_t MAX_TOTP_BYTES = 256;

// Unicode's White_Space characters.
constexpr std::array<char32_t, 25> WHITE_SPACE{0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                               0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                               0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                               0x2029, 0x202F, 0x205F, 0x3000};

// Decodes one UTF-8 character at `at` (the text came through the JSON reader, so it is valid).
char32_t decode_at(std::string_view text, std::size_t& at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  char32_t value = length == 1 ? lead : lead & (0x3F >> (length - 1));
  for (std::size_t i = 1; i < length && at + i < text.size(); ++i)
    value = (value << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  at += length;
  return value;
}

bool only_white_space(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto c = decode_at(text, at);
    if (std::find(WHITE_SPACE.begin(), WHITE_SPACE.end(), c) == WHITE_SPACE.end()) return false;
  }
  return true;
}

std::filesystem::path store_of(const std::filesystem::path& root) { return root / CREDENTIALS_DIRECTORY; }

}  // namespace

std::string credentials_name(std::string_view mode) { return "ibkr-" + std::string(mode) + ".json"; }

std::expected<void, std::string> save_credentials(const std::filesystem::path& root, std::string_view mode,
                                                  const Credentials& credentials) {
  const bool usable = !only_white_space(credentials.username) && credentials.username.size() <= MAX_USERNAME_BYTES &&
                      !credentials.password.empty() && credentials.password.size() <= MAX_PASSWORD_BYTES &&
                      credentials.totp.size() <= MAX_TOTP_BYTES;
  if (!usable) return std::unexpected(std::string(INVALID_CREDENTIALS));
  const auto text = to_text(credentials);
  if (!text) return std::unexpected(std::string(INVALID_CREDENTIALS));
  return local_secrets::save(store_of(root), credentials_name(mode), *text);
}

std::expected<Credentials, std::string> load_credentials(const std::filesystem::path& root, std::string_view mode) {
  auto text = local_secrets::load(store_of(root), credentials_name(mode));
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::unexpected(std::string(CREDENTIALS_REQUIRED));
  auto read = records::read_text<Credentials>(**text);
  if (!read) return std::unexpected(std::string(INVALID_SAVED_CREDENTIALS));
  return *read;
}

}  // namespace managed_gateway::state
