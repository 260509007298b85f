// The private file store: a few small secret texts (a signed-in session, a broker login) kept as
// named files in a private directory that the caller chooses.
//
// - A name is one path component of ASCII letters, digits, '.', '_' and '-' (1 to 64 bytes, not
//   starting with '.', which is kept for temporary files), so it can never leave its directory.
// - The directory is set to 0700 on every save; every file is written 0600 through a new
//   temporary file that is synced and then renamed over the name, so a reader never sees half a file.
// - Texts are at most 1 MiB.
// - Texts are encrypted at rest (XSalsa20-Poly1305) under a key kept outside the data directory:
//   in the desktop's Secret Service when one answers on the session bus, otherwise in a 0600 key
//   file in a 0700 directory of its own under the user's config directory. Files written in plain
//   form by earlier versions are still read.
// - The keyring's key is never replaced while a file sealed with it exists: a keyring can answer
//   "absent" for a key it holds (locked, its unlock prompt dismissed), and a new key would make
//   every such file unreadable. Those saves and loads fail instead.
//
// Every failure is one of the snake_case codes below; the system's reason is not passed on. Only
// a missing keyring key adds a reason to its code, since the remedy (unlock the keyring) is the
// user's.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace local_secrets {

inline constexpr std::string_view INVALID_CREDENTIAL_FILENAME = "invalid_credential_filename";
inline constexpr std::string_view CREDENTIAL_TOO_LARGE = "credential_too_large";
inline constexpr std::string_view CANNOT_CREATE_PRIVATE_DIRECTORY = "cannot_create_private_directory";
inline constexpr std::string_view CANNOT_PROTECT_PRIVATE_DIRECTORY = "cannot_protect_private_directory";
inline constexpr std::string_view CANNOT_WRITE_CREDENTIALS = "cannot_write_credentials";
inline constexpr std::string_view CANNOT_PUBLISH_CREDENTIALS = "cannot_publish_credentials";
inline constexpr std::string_view CANNOT_READ_CREDENTIALS = "cannot_read_credentials";
inline constexpr std::string_view CANNOT_REMOVE_CREDENTIALS = "cannot_remove_credentials";

// A save or load that needs the keyring's key while the keyring does not give it (locked, its
// unlock prompt dismissed, or not running). The key is never replaced while files need it.
inline constexpr std::string_view CANNOT_WRITE_CREDENTIALS_KEYRING_UNAVAILABLE =
    "cannot_write_credentials: the desktop keyring is unavailable";
inline constexpr std::string_view CANNOT_READ_CREDENTIALS_KEYRING_UNAVAILABLE =
    "cannot_read_credentials: the desktop keyring is unavailable";

// The cap on a stored text, in bytes (before encryption).
inline constexpr std::size_t MAX_SECRET_BYTES = 1'048'576;

// In builds with the tests only: when set to a directory, the key file lives there and the
// Secret Service is not consulted. The program users run reads no such variable.
inline constexpr const char* KEY_DIRECTORY_ENV = "VRL_SECRET_KEY_DIR";

// The first bytes of an encrypted file. 0xFF never starts valid UTF-8, so no plain text that an
// earlier version could have stored is mistaken for it.
inline constexpr std::string_view ENCRYPTED_MAGIC = "\xFF" "vrl-secret\x01";

[[nodiscard]] std::expected<std::filesystem::path, std::string> path(const std::filesystem::path& directory,
                                                                     std::string_view name);

// Creates the directory with its missing parents and sets it to exactly 0700.
[[nodiscard]] std::expected<void, std::string> protect_directory(const std::filesystem::path& directory);

[[nodiscard]] std::expected<void, std::string> save(const std::filesystem::path& directory, std::string_view name,
                                                    std::string_view contents);

// None when nothing is stored under the name (or the directory does not exist). Creates nothing.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> load(const std::filesystem::path& directory,
                                                                          std::string_view name);

// Removing a name that is not stored succeeds.
[[nodiscard]] std::expected<void, std::string> remove(const std::filesystem::path& directory, std::string_view name);

#ifdef VRL_TEST_SEAMS
// Test builds only: no keyring daemon runs under the tests, so they stand one in.
namespace test_seam {

enum class KeyringAnswer { found, absent, unavailable };

struct Keyring {
  // found: `text` is set to the stored text of the key item.
  std::function<KeyringAnswer(std::string& text)> lookup;
  // Creates or replaces the key item; false when the keyring refuses.
  std::function<bool(const std::string& text)> store;
};

// Every later keyring call goes to `keyring`; none: back to the desktop's Secret Service.
void set_keyring(std::optional<Keyring> keyring);

}  // namespace test_seam
#endif

}  // namespace local_secrets
