#include "base/local_secrets.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <vector>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libsecret/secret.h>
#include <sodium.h>

#include "base/app_paths.hpp"
#include "base/atomic_file.hpp"
#include "base/failure.hpp"
#include "base/file_descriptor.hpp"
#include "base/text.hpp"

namespace local_secrets {
namespace {

namespace fs = std::filesystem;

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
#ifdef VRL_TEST_SEAMS
  const char* value = std::getenv(KEY_DIRECTORY_ENV);
  return value != nullptr && value[0] != '\0';
#else
  return false;
#endif
}

std::expected<fs::path, std::string> key_directory() {
#ifdef VRL_TEST_SEAMS
  if (key_directory_overridden()) return fs::path(std::getenv(KEY_DIRECTORY_ENV));
#endif
  auto config = app_paths::config_directory();
  if (!config) return std::unexpected(config.error());
  return *config / "local-secrets-key";
}

const char* KEY_FILE_NAME = "store.key";

// --- The Secret Service (libsecret) ---

#ifdef VRL_TEST_SEAMS
std::optional<test_seam::Keyring> FAKE_KEYRING;
#endif

// Only tried when a session bus is announced: without one, libsecret would try to autolaunch a
// bus, which is slow and pointless for a headless process.
bool keychain_enabled() {
#ifdef VRL_TEST_SEAMS
  if (FAKE_KEYRING) return true;
#endif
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

// The stored text of the key item. "Absent" is only what the keyring says: a locked collection
// whose unlock prompt was dismissed answers the same way while the item exists.
Lookup keychain_lookup_text(std::string& text) {
#ifdef VRL_TEST_SEAMS
  if (FAKE_KEYRING) {
    switch (FAKE_KEYRING->lookup(text)) {
      case test_seam::KeyringAnswer::found: return Lookup::found;
      case test_seam::KeyringAnswer::absent: return Lookup::absent;
      case test_seam::KeyringAnswer::unavailable: return Lookup::unavailable;
    }
    return Lookup::unavailable;
  }
#endif
  GError* error = nullptr;
  gchar* stored = secret_password_lookup_sync(key_schema(), nullptr, &error, "purpose", KEY_PURPOSE, nullptr);
  if (error != nullptr) {
    g_error_free(error);
    return Lookup::unavailable;
  }
  if (stored == nullptr) return Lookup::absent;
  text = stored;
  secret_password_free(stored);
  return Lookup::found;
}

bool keychain_store_text(const char* text) {
#ifdef VRL_TEST_SEAMS
  if (FAKE_KEYRING) return FAKE_KEYRING->store(text);
#endif
  GError* error = nullptr;
  const gboolean stored = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT,
                                                     "Ventorel Desktop local secrets key", text, nullptr, &error,
                                                     "purpose", KEY_PURPOSE, nullptr);
  if (error != nullptr) g_error_free(error);
  return stored && error == nullptr;
}

Lookup keychain_lookup(Key& key) {
  std::string text;
  const Lookup answer = keychain_lookup_text(text);
  if (answer != Lookup::found) return answer;
  std::size_t decoded = 0;
  const bool ok = sodium_base642bin(key.bytes.data(), key.bytes.size(), text.data(), text.size(), nullptr, &decoded,
                                    nullptr, sodium_base64_VARIANT_ORIGINAL) == 0 &&
                  decoded == KEY_BYTES;
  sodium_memzero(text.data(), text.size());
  return ok ? Lookup::found : Lookup::unavailable;
}

bool keychain_store(const Key& key) {
  std::array<char, sodium_base64_ENCODED_LEN(KEY_BYTES, sodium_base64_VARIANT_ORIGINAL)> text{};
  sodium_bin2base64(text.data(), text.size(), key.bytes.data(), key.bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  const bool stored = keychain_store_text(text.data());
  sodium_memzero(text.data(), text.size());
  return stored;
}

// --- The key file ---

constexpr int NOT_THERE = -2;

// Opens a file for reading only when it is a regular file: a link at the name is not followed
// and a FIFO is not waited on. NOT_THERE when nothing is at the name; -1 for anything else.
int open_regular(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? NOT_THERE : -1;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

Lookup read_key_file(const fs::path& file, Key& key) {
  const int fd = open_regular(file);
  if (fd == NOT_THERE) return Lookup::absent;
  if (fd < 0) return Lookup::unavailable;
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

// --- Where the keyring's key is needed ---

// Beside the key file: every directory a file sealed with the keyring's key was saved into, each
// path ended by a NUL. A keyring may answer "absent" for a key it holds, so a new keyring key is
// made only when none of these directories (nor the one being saved into) still holds a file
// that needs the old one; replacing the item would make every such file unreadable.
const char* KEYRING_DIRECTORIES_FILE = "keyring-directories";

// The record, locked, so that one process at a time decides about the keyring's key. NOT_THERE
// when it does not exist and `create` is false.
int open_keyring_directories(const fs::path& key_directory, bool create) {
  const fs::path file = key_directory / KEYRING_DIRECTORIES_FILE;
  const int fd = ::open(file.c_str(), O_RDWR | (create ? O_CREAT : 0) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return errno == ENOENT && !create ? NOT_THERE : -1;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return -1;
  }
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    ::close(fd);
    return -1;
  }
  return fd;
}

std::optional<std::vector<std::string>> keyring_directories(int record) {
  std::vector<std::string> directories;
  if (record < 0) return directories;
  std::string bytes;
  char buffer[4096];
  for (off_t at = 0;;) {
    const auto n = ::pread(record, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || bytes.size() > MAX_SECRET_BYTES) return std::nullopt;
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  for (std::size_t start = 0, end; (end = bytes.find('\0', start)) != std::string::npos; start = end + 1)
    directories.push_back(bytes.substr(start, end - start));
  return directories;
}

std::string record_form(const fs::path& directory) {
  std::error_code error;
  const fs::path absolute = fs::absolute(directory, error);
  return (error ? directory : absolute).lexically_normal().string();
}

bool record_keyring_directory(int record, const fs::path& directory) {
  const auto known = keyring_directories(record);
  if (!known) return false;
  const std::string entry = record_form(directory);
  if (std::find(known->begin(), known->end(), entry) != known->end()) return true;
  const std::string bytes = entry + '\0';
  if (::lseek(record, 0, SEEK_END) < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto n = ::write(record, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return ::fsync(record) == 0;
}

// Whether a stored file there was sealed with the keyring's key; a directory that cannot be
// looked through counts as holding one.
bool holds_keyring_sealed_file(const fs::path& directory) {
  std::error_code error;
  fs::directory_iterator entries(directory, error);
  if (error) return error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory;
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    if (error) return true;
    const auto name = entries->path().filename().string();
    if (name.starts_with('.')) continue;
    const int fd = open_regular(entries->path());
    if (fd < 0) continue;
    std::array<char, ENCRYPTED_MAGIC.size() + 1> header{};
    const auto n = ::pread(fd, header.data(), header.size(), 0);
    ::close(fd);
    if (n == static_cast<ssize_t>(header.size()) &&
        std::string_view(header.data(), ENCRYPTED_MAGIC.size()) == ENCRYPTED_MAGIC &&
        header.back() == static_cast<char>(KeySource::keychain))
      return true;
  }
  return false;
}

bool keyring_key_needed(int record, const fs::path& directory) {
  const auto known = keyring_directories(record);
  if (!known) return true;
  if (holds_keyring_sealed_file(directory)) return true;
  for (const auto& entry : *known)
    if (holds_keyring_sealed_file(entry)) return true;
  return false;
}

// The key a save into `directory` encrypts with: the keyring's when it gives one, else the key
// file's; made on first use. When files sealed with the keyring's key exist and the keyring does
// not give it, the save fails rather than seal with anything else.
std::expected<KeySource, std::string> key_for_save(const fs::path& directory, Key& key) {
  std::lock_guard lock(KEY_CREATION);
  const auto key_dir = key_directory();
  const bool keyring = keychain_enabled();
  int opened = NOT_THERE;
  if (keyring) {
    if (!key_dir || !protect_directory(*key_dir)) return failure::of(CANNOT_WRITE_CREDENTIALS);
    opened = open_keyring_directories(*key_dir, true);
  } else if (key_dir) {
    opened = open_keyring_directories(*key_dir, false);
  }
  if (opened == -1) return failure::of(CANNOT_WRITE_CREDENTIALS);
  const file_descriptor::Owned record(opened);

  const Lookup answer = keyring ? keychain_lookup(key) : Lookup::unavailable;
  if (answer == Lookup::found) {
    if (!record_keyring_directory(record.get(), directory)) return failure::of(CANNOT_WRITE_CREDENTIALS);
    return KeySource::keychain;
  }
  if (keyring_key_needed(record.get(), directory)) return failure::of(CANNOT_WRITE_CREDENTIALS_KEYRING_UNAVAILABLE);
  if (answer == Lookup::absent) {
    randombytes_buf(key.bytes.data(), key.bytes.size());
    // Recorded before the key exists, so no file is ever sealed with an unrecorded key.
    if (!record_keyring_directory(record.get(), directory)) return failure::of(CANNOT_WRITE_CREDENTIALS);
    if (keychain_store(key)) return KeySource::keychain;
  }

  if (!key_dir || !protect_directory(*key_dir)) return failure::of(CANNOT_WRITE_CREDENTIALS);
  switch (read_key_file(*key_dir / KEY_FILE_NAME, key)) {
    case Lookup::found:
      return KeySource::file;
    case Lookup::absent:
      if (create_key_file(*key_dir, key) == Lookup::found) return KeySource::file;
      return failure::of(CANNOT_WRITE_CREDENTIALS);
    case Lookup::unavailable:
      return failure::of(CANNOT_WRITE_CREDENTIALS);
  }
  return failure::of(CANNOT_WRITE_CREDENTIALS);
}

// The key a file names; never creates one.
std::expected<void, std::string> key_for_load(KeySource source, Key& key) {
  if (source == KeySource::keychain) {
    if (!keychain_enabled() || keychain_lookup(key) != Lookup::found)
      return failure::of(CANNOT_READ_CREDENTIALS_KEYRING_UNAVAILABLE);
    return {};
  }
  auto directory = key_directory();
  if (!directory || read_key_file(*directory / KEY_FILE_NAME, key) != Lookup::found)
    return failure::of(CANNOT_READ_CREDENTIALS);
  return {};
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
  if (stored.size() > MAX_SECRET_BYTES + OVERHEAD_BYTES) return failure::of(CREDENTIAL_TOO_LARGE);
  if (stored.size() < OVERHEAD_BYTES) return failure::of(CANNOT_READ_CREDENTIALS);
  const char source_byte = stored[ENCRYPTED_MAGIC.size()];
  if (source_byte != static_cast<char>(KeySource::keychain) && source_byte != static_cast<char>(KeySource::file))
    return failure::of(CANNOT_READ_CREDENTIALS);
  Key key;
  if (!sodium_ready()) return failure::of(CANNOT_READ_CREDENTIALS);
  if (auto found = key_for_load(static_cast<KeySource>(source_byte), key); !found)
    return std::unexpected(found.error());
  const auto* bytes = reinterpret_cast<const unsigned char*>(stored.data());
  std::string plain(stored.size() - OVERHEAD_BYTES, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), bytes + HEADER_BYTES,
                                 stored.size() - HEADER_BYTES, bytes + ENCRYPTED_MAGIC.size() + 1,
                                 key.bytes.data()) != 0)
    return failure::of(CANNOT_READ_CREDENTIALS);
  if (!text::valid_utf8(plain)) return failure::of(CANNOT_READ_CREDENTIALS);
  return plain;
}

bool name_byte_allowed(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '.' ||
         c == '_';
}

}  // namespace

std::expected<fs::path, std::string> path(const fs::path& directory, std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '.') return failure::of(INVALID_CREDENTIAL_FILENAME);
  for (const char c : name)
    if (!name_byte_allowed(c)) return failure::of(INVALID_CREDENTIAL_FILENAME);
  return directory / name;
}

std::expected<void, std::string> protect_directory(const fs::path& directory) {
  std::error_code error;
  fs::create_directories(directory, error);
  if (error || !fs::is_directory(directory, error)) return failure::of(CANNOT_CREATE_PRIVATE_DIRECTORY);
  if (::chmod(directory.c_str(), 0700) != 0) return failure::of(CANNOT_PROTECT_PRIVATE_DIRECTORY);
  return {};
}

std::expected<void, std::string> save(const fs::path& directory, std::string_view name, std::string_view contents) {
  auto target = path(directory, name);
  if (!target) return std::unexpected(target.error());
  if (contents.size() > MAX_SECRET_BYTES) return failure::of(CREDENTIAL_TOO_LARGE);
  if (auto protected_directory = protect_directory(directory); !protected_directory)
    return std::unexpected(protected_directory.error());

  Key key;
  if (!sodium_ready()) return failure::of(CANNOT_WRITE_CREDENTIALS);
  const auto source = key_for_save(directory, key);
  if (!source) return std::unexpected(source.error());
  const auto sealed = seal(contents, *source, key);
  if (!sealed) return failure::of(CANNOT_WRITE_CREDENTIALS);

  auto replaced = atomic_file::replace(*target, *sealed, {.mode = 0600, .sync = true});
  if (!replaced)
    return failure::of(replaced.error().stage == atomic_file::Stage::publish ? CANNOT_PUBLISH_CREDENTIALS
                                                                             : CANNOT_WRITE_CREDENTIALS);
  return {};
}

std::expected<std::optional<std::string>, std::string> load(const fs::path& directory, std::string_view name) {
  auto target = path(directory, name);
  if (!target) return std::unexpected(target.error());
  const int fd = open_regular(*target);
  if (fd == NOT_THERE) return std::optional<std::string>{};
  if (fd < 0) return failure::of(CANNOT_READ_CREDENTIALS);
  // Enough for the largest encrypted file plus one byte, to tell "too large" from "at the cap".
  const std::size_t limit = MAX_SECRET_BYTES + OVERHEAD_BYTES + 1;
  std::string stored(limit, '\0');
  std::size_t got = 0;
  while (got < limit) {
    const auto n = ::read(fd, stored.data() + got, limit - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return failure::of(CANNOT_READ_CREDENTIALS);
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
  if (!text::valid_utf8(std::string_view(stored).substr(0, MAX_SECRET_BYTES + 1), too_large))
    return failure::of(CANNOT_READ_CREDENTIALS);
  if (too_large) return failure::of(CREDENTIAL_TOO_LARGE);
  return std::optional<std::string>{std::move(stored)};
}

std::expected<void, std::string> remove(const fs::path& directory, std::string_view name) {
  auto target = path(directory, name);
  if (!target) return std::unexpected(target.error());
  if (::unlink(target->c_str()) != 0 && errno != ENOENT) return failure::of(CANNOT_REMOVE_CREDENTIALS);
  return {};
}

#ifdef VRL_TEST_SEAMS
void test_seam::set_keyring(std::optional<Keyring> keyring) { FAKE_KEYRING = std::move(keyring); }
#endif

}  // namespace local_secrets
