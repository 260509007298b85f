#include "base/local_secrets.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include <libsecret/secret.h>
#include <sodium.h>

#include "base/app_paths.hpp"
#include "base/atomic_file.hpp"

namespace local_secrets {
namespace {

namespace fs = std::filesystem;

std::unexpected<std::string> fail(std::string_view code) { return std::unexpected(std::string(code)); }

// ---------------------------------------------------------------------------------------------
// UTF-8

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF). With
// `truncated_tail`, a sequence cut off by the end of the bytes is accepted: the bytes are the
// first part of a longer file.
bool valid_utf8(std::string_view bytes, bool truncated_tail) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) length = 2;
    else if (c == 0xE0) length = 3, low = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC) length = 3;
    else if (c == 0xED) length = 3, high = 0x9F;
    else if (c >= 0xEE && c <= 0xEF) length = 3;
    else if (c == 0xF0) length = 4, low = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) length = 4;
    else if (c == 0xF4) length = 4, high = 0x8F;
    else return false;
    for (std::size_t k = 1; k < length; ++k) {
      if (i + k >= n) return truncated_tail;
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return false;
    }
    i += length;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// The encryption key

constexpr std::size_t KEY_BYTES = crypto_secretbox_KEYBYTES;
constexpr std::size_t HEADER_BYTES = ENCRYPTED_MAGIC.size() + 1 + crypto_secretbox_NONCEBYTES;
constexpr std::size_t OVERHEAD_BYTES = HEADER_BYTES + crypto_secretbox_MACBYTES;

// Where the key of a file is kept; written into the file's header so that loading asks only that
// place, and a key moved to the Secret Service later does not orphan older files.
enum class KeySource : char { keychain = 'K', file = 'F' };

struct Key {
  std::array<unsigned char, KEY_BYTES> bytes{};
  ~Key() { sodium_memzero(bytes.data(), bytes.size()); }
};

enum class Lookup { found, absent, unavailable };

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Serialises key creation inside the process, so two first saves cannot each make a key.
std::mutex KEY_CREATION;

bool key_directory_overridden() {
  const char* value = std::getenv(KEY_DIRECTORY_ENV);
  return value != nullptr && value[0] != '\0';
}

std::expected<fs::path, std::string> key_directory() {
  if (key_directory_overridden()) return fs::path(std::getenv(KEY_DIRECTORY_ENV));
  auto config = app_paths::config_directory();
  if (!config) return std::unexpected(config.error());
  return *config / "local-secrets-key";
}

const char* KEY_FILE_NAME = "store.key";

// --- The Secret Service (libsecret) ---

// Only tried when a session bus is announced: without one, libsecret would try to autolaunch a
// bus, which is slow and pointless for a headless process.
bool keychain_enabled() {
  if (key_directory_overridden()) return false;
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return bus != nullptr && bus[0] != '\0';
}

const SecretSchema* key_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "com.ventorel.desktop.LocalSecretsKey";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

constexpr const char* KEY_PURPOSE = "local-secrets";

Lookup keychain_lookup(Key& key) {
  GError* error = nullptr;
  gchar* text = secret_password_lookup_sync(key_schema(), nullptr, &error, "purpose", KEY_PURPOSE, nullptr);
  if (error != nullptr) {
    g_error_free(error);
    return Lookup::unavailable;
  }
  if (text == nullptr) return Lookup::absent;
  std::size_t decoded = 0;
  const bool ok = sodium_base642bin(key.bytes.data(), key.bytes.size(), text, std::strlen(text), nullptr, &decoded,
                                    nullptr, sodium_base64_VARIANT_ORIGINAL) == 0 &&
                  decoded == KEY_BYTES;
  secret_password_free(text);
  return ok ? Lookup::found : Lookup::unavailable;
}

bool keychain_store(const Key& key) {
  std::array<char, sodium_base64_ENCODED_LEN(KEY_BYTES, sodium_base64_VARIANT_ORIGINAL)> text{};
  sodium_bin2base64(text.data(), text.size(), key.bytes.data(), key.bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  GError* error = nullptr;
  const gboolean stored = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT,
                                                     "Ventorel Desktop local secrets key", text.data(), nullptr,
                                                     &error, "purpose", KEY_PURPOSE, nullptr);
  sodium_memzero(text.data(), text.size());
  if (error != nullptr) g_error_free(error);
  return stored && error == nullptr;
}

// --- The key file ---

Lookup read_key_file(const fs::path& file, Key& key) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? Lookup::absent : Lookup::unavailable;
  // One byte more than a key, so that a longer file is not taken for one.
  std::array<unsigned char, KEY_BYTES + 1> buffer{};
  std::size_t got = 0;
  bool failed = false;
  while (got < buffer.size()) {
    const auto n = ::read(fd, buffer.data() + got, buffer.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  const bool ok = !failed && got == KEY_BYTES;
  if (ok) std::memcpy(key.bytes.data(), buffer.data(), KEY_BYTES);
  sodium_memzero(buffer.data(), buffer.size());
  return ok ? Lookup::found : Lookup::unavailable;
}

void sync_directory(const fs::path& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// Publishes a new key file with link(), which never replaces: if another process made one first,
// its key wins and is read back.
Lookup create_key_file(const fs::path& directory, Key& key) {
  const fs::path file = directory / KEY_FILE_NAME;
  std::uint64_t draw = 0;
  randombytes_buf(&draw, sizeof draw);
  const fs::path temporary = directory / ("." + std::string(KEY_FILE_NAME) + "." + std::to_string(draw) + ".tmp");
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Lookup::unavailable;
  randombytes_buf(key.bytes.data(), key.bytes.size());
  bool written = ::fchmod(fd, 0600) == 0;
  std::size_t done = 0;
  while (written && done < key.bytes.size()) {
    const auto n = ::write(fd, key.bytes.data() + done, key.bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) written = false;
    else done += static_cast<std::size_t>(n);
  }
  written = written && ::fsync(fd) == 0;
  written = ::close(fd) == 0 && written;
  if (!written) {
    ::unlink(temporary.c_str());
    return Lookup::unavailable;
  }
  const bool linked = ::link(temporary.c_str(), file.c_str()) == 0;
  const int link_error = errno;
  ::unlink(temporary.c_str());
  if (linked) {
    sync_directory(directory);
    return Lookup::found;
  }
  if (link_error == EEXIST) return read_key_file(file, key);
  return Lookup::unavailable;
}

// The key a save encrypts with: the Secret Service's when it answers, else the key file's; made
// on first use.
std::optional<KeySource> key_for_save(Key& key) {
  std::lock_guard lock(KEY_CREATION);
  if (keychain_enabled()) {
    switch (keychain_lookup(key)) {
      case Lookup::found:
        return KeySource::keychain;
      case Lookup::absent:
        randombytes_buf(key.bytes.data(), key.bytes.size());
        if (keychain_store(key)) return KeySource::keychain;
        break;
      case Lookup::unavailable:
        break;
    }
  }
  auto directory = key_directory();
  if (!directory || !protect_directory(*directory)) return std::nullopt;
  switch (read_key_file(*directory / KEY_FILE_NAME, key)) {
    case Lookup::found:
      return KeySource::file;
    case Lookup::absent:
      if (create_key_file(*directory, key) == Lookup::found) return KeySource::file;
      return std::nullopt;
    case Lookup::unavailable:
      return std::nullopt;
  }
  return std::nullopt;
}

// The key a file names; never creates one.
bool key_for_load(KeySource source, Key& key) {
  if (source == KeySource::keychain) return keychain_enabled() && keychain_lookup(key) == Lookup::found;
  auto directory = key_directory();
  return directory && read_key_file(*directory / KEY_FILE_NAME, key) == Lookup::found;
}

// ---------------------------------------------------------------------------------------------
// Encrypted form: magic, key source, nonce, then the secretbox (MAC and cipher text).

std::optional<std::string> seal(std::string_view plain, KeySource source, const Key& key) {
  std::string out(OVERHEAD_BYTES + plain.size(), '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  std::memcpy(bytes, ENCRYPTED_MAGIC.data(), ENCRYPTED_MAGIC.size());
  bytes[ENCRYPTED_MAGIC.size()] = static_cast<unsigned char>(source);
  unsigned char* nonce = bytes + ENCRYPTED_MAGIC.size() + 1;
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  if (crypto_secretbox_easy(bytes + HEADER_BYTES, reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                            nonce, key.bytes.data()) != 0)
    return std::nullopt;
  return out;
}

std::expected<std::string, std::string> open_sealed(std::string_view stored) {
  if (stored.size() > MAX_SECRET_BYTES + OVERHEAD_BYTES) return fail(CREDENTIAL_TOO_LARGE);
  if (stored.size() < OVERHEAD_BYTES) return fail(CANNOT_READ_CREDENTIALS);
  const char source_byte = stored[ENCRYPTED_MAGIC.size()];
  if (source_byte != static_cast<char>(KeySource::keychain) && source_byte != static_cast<char>(KeySource::file))
    return fail(CANNOT_READ_CREDENTIALS);
  Key key;
  if (!sodium_ready() || !key_for_load(static_cast<KeySource>(source_byte), key)) return fail(CANNOT_READ_CREDENTIALS);
  const auto* bytes = reinterpret_cast<const unsigned char*>(stored.data());
  std::string plain(stored.size() - OVERHEAD_BYTES, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), bytes + HEADER_BYTES,
                                 stored.size() - HEADER_BYTES, bytes + ENCRYPTED_MAGIC.size() + 1,
                                 key.bytes.data()) != 0)
    return fail(CANNOT_READ_CREDENTIALS);
  if (!valid_utf8(plain, false)) return fail(CANNOT_READ_CREDENTIALS);
  return plain;
}

bool name_byte_allowed(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '.' ||
         c == '_';
}

}  // namespace

std::expected<fs::path, std::string> path(const fs::path& directory, std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '.') return fail(INVALID_CREDENTIAL_FILENAME);
  for (const char c : name)
    if (!name_byte_allowed(c)) return fail(INVALID_CREDENTIAL_FILENAME);
  return directory / name;
}

std::expected<void, std::string> protect_directory(const fs::path& directory) {
  std::error_code error;
  fs::create_directories(directory, error);
  if (error || !fs::is_directory(directory, error)) return fail(CANNOT_CREATE_PRIVATE_DIRECTORY);
  if (::chmod(directory.c_str(), 0700) != 0) return fail(CANNOT_PROTECT_PRIVATE_DIRECTORY);
  return {};
}

std::expected<void, std::string> save(const fs::path& directory, std::string_view name, std::string_view contents) {
  auto target = path(directory, name);
  if (!target) return std::unexpected(target.error());
  if (contents.size() > MAX_SECRET_BYTES) return fail(CREDENTIAL_TOO_LARGE);
  if (auto protected_directory = protect_directory(directory); !protected_directory)
    return std::unexpected(protected_directory.error());

  Key key;
  if (!sodium_ready()) return fail(CANNOT_WRITE_CREDENTIALS);
  const auto source = key_for_save(key);
  if (!source) return fail(CANNOT_WRITE_CREDENTIALS);
  const auto sealed = seal(contents, *source, key);
  if (!sealed) return fail(CANNOT_WRITE_CREDENTIALS);

  auto replaced = atomic_file::replace(*target, *sealed, {.mode = 0600, .sync = true});
  if (!replaced)
    return fail(replaced.error().stage == atomic_file::Stage::publish ? CANNOT_PUBLISH_CREDENTIALS
                                                                      : CANNOT_WRITE_CREDENTIALS);
  return {};
}

std::expected<std::optional<std::string>, std::string> load(const fs::path& directory, std::string_view name) {
  auto target = path(directory, name);
  if (!target) return std::unexpected(target.error());
  const int fd = ::open(target->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return fail(CANNOT_READ_CREDENTIALS);
  }
  // Enough for the largest encrypted file plus one byte, to tell "too large" from "at the cap".
  const std::size_t limit = MAX_SECRET_BYTES + OVERHEAD_BYTES + 1;
  std::string stored(limit, '\0');
  std::size_t got = 0;
  while (got < limit) {
    const auto n = ::read(fd, stored.data() + got, limit - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return fail(CANNOT_READ_CREDENTIALS);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  stored.resize(got);

  if (stored.starts_with(ENCRYPTED_MAGIC)) {
    auto plain = open_sealed(stored);
    if (!plain) return std::unexpected(plain.error());
    return std::optional<std::string>{std::move(*plain)};
  }
  // A plain file from an earlier version: judged on its first cap-plus-one bytes.
  const bool too_large = stored.size() > MAX_SECRET_BYTES;
  if (!valid_utf8(std::string_view(stored).substr(0, MAX_SECRET_BYTES + 1), too_large))
    return fail(CANNOT_READ_CREDENTIALS);
  if (too_large) return fail(CREDENTIAL_TOO_LARGE);
  return std::optional<std::string>{std::move(stored)};
}

std::expected<void, std::string> remove(const fs::path& directory, std::string_view name) {
  auto target = path(directory, name);
  if (!target) return std::unexpected(target.error());
  if (::unlink(target->c_str()) != 0 && errno != ENOENT) return fail(CANNOT_REMOVE_CREDENTIALS);
  return {};
}

}  // namespace local_secrets
