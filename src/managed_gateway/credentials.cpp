/*
 * Checks a mode's login, turns it into text and hands it to the local secret store, and on loading
 * parses the stored text back. The error codes let callers tell a login that was never saved from
 * one that can't be parsed.
 */
#include "managed_gateway/credentials.hpp"

#include "base/local_secrets.hpp"
#include "base/records.hpp"
#include "base/text.hpp"
#include "managed_gateway/state_files.hpp"

namespace managed_gateway::state {

namespace {

// The limits count bytes, not characters: 128 two-byte letters already fill the username limit.
constexpr std::size_t MAX_USERNAME_BYTES = 256;
constexpr std::size_t MAX_PASSWORD_BYTES = 4096;
constexpr std::size_t MAX_TOTP_BYTES = 256;

std::filesystem::path store_of(const std::filesystem::path& root) { return root / CREDENTIALS_DIRECTORY; }

}  // namespace

std::string credentials_name(std::string_view mode) { return "ibkr-" + std::string(mode) + ".json"; }

std::expected<void, std::string> save_credentials(const std::filesystem::path& root, std::string_view mode,
                                                  const Credentials& credentials) {
  // An empty totp is accepted, and so is a password made of spaces; only the username is tested
  // for blankness.
  const bool usable = !text::is_blank(credentials.username) && credentials.username.size() <= MAX_USERNAME_BYTES &&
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
  // The store reported no error but holds nothing under this name, unlike the failure passed on
  // above.
  if (!*text) return std::unexpected(std::string(CREDENTIALS_REQUIRED));
  auto read = records::read_text<Credentials>(**text);
  if (!read) return std::unexpected(std::string(INVALID_SAVED_CREDENTIALS));
  return *read;
}

}  // namespace managed_gateway::state
