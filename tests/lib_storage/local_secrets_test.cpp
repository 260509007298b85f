/*
 * Checks how secrets are kept as files: which names and sizes are accepted, how the text is
 * encrypted, and what is left on disk after success or failure. The cases save a text, look at the
 * raw bytes and modes behind the interface's back, often change them, and then load again to see a
 * text, none or an error code. Stores lie under the fixture's temporary root, while the encryption
 * key lies in a separate directory named by an environment variable. Cases that change that
 * variable see another key, or none, for the same stored files. The last two cases run saves
 * against each other and against a reader.
 */
#include "base/local_secrets.hpp"

#include <atomic>
#include <thread>

#include "temp_dir.hpp"

namespace {

using namespace storage_test;
using local_secrets::CANNOT_CREATE_PRIVATE_DIRECTORY;
using local_secrets::CANNOT_PUBLISH_CREDENTIALS;
using local_secrets::CANNOT_READ_CREDENTIALS;
using local_secrets::CANNOT_REMOVE_CREDENTIALS;
using local_secrets::CANNOT_WRITE_CREDENTIALS;
using local_secrets::CREDENTIAL_TOO_LARGE;
using local_secrets::INVALID_CREDENTIAL_FILENAME;
using local_secrets::MAX_SECRET_BYTES;

using LocalSecrets = TempDir;

// A name may have up to 64 characters from ASCII letters, digits, dot, dash and underscore, as the
// rows show, and may not begin with a dot. The four operations apply the same rule.
TEST_F(LocalSecrets, NamesAreOnePlainPathComponent) {
  const fs::path directory = root_ / "store";
  // Two dots inside a name are harmless, since only a whole component of ".." leads to the parent,
  // so "a..b" is accepted.
  for (const std::string& name : {std::string(64, 'a'), std::string("a..b"), std::string("gateway-1.json"),
                                 std::string("A_z-0.9"), std::string("x")}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(local_secrets::save(directory, name, "secret").has_value());
    EXPECT_EQ(local_secrets::load(directory, name).value(), "secret");
    EXPECT_EQ(local_secrets::path(directory, name).value(), directory / name);
    EXPECT_TRUE(local_secrets::remove(directory, name).has_value());
  }
  // The last name is given with its length of 3. Without it the string would end at the zero byte
  // and become "a", which is a good name.
  for (const std::string& name : {std::string(65, 'a'), std::string(""), std::string(".x"), std::string(".."),
                                 std::string("a/b"), std::string("../x"), std::string("a b"),
                                 std::string("a\\b"), std::string("\xC3\xA9"), std::string("a\0b", 3)}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(local_secrets::path(directory, name).error(), INVALID_CREDENTIAL_FILENAME);
    // Refused saves go to a directory of their own, so that its absence after the loop shows the
    // name is checked before any directory is made.
    EXPECT_EQ(local_secrets::save(root_ / "refused", name, "secret").error(), INVALID_CREDENTIAL_FILENAME);
    EXPECT_EQ(local_secrets::load(directory, name).error(), INVALID_CREDENTIAL_FILENAME);
    EXPECT_EQ(local_secrets::remove(directory, name).error(), INVALID_CREDENTIAL_FILENAME);
  }
  EXPECT_FALSE(fs::exists(root_ / "refused"));
}

TEST_F(LocalSecrets, TheCapIsOneMebibyteCheckedBeforeAnythingIsCreated) {
  const fs::path directory = root_ / "a" / "b";
  const std::string at_cap(MAX_SECRET_BYTES, 'x');
  // One byte over the cap. Neither the outermost missing directory nor the key directory may
  // appear, so the size is checked ahead of both.
  EXPECT_EQ(local_secrets::save(directory, "big", at_cap + "x").error(), CREDENTIAL_TOO_LARGE);
  EXPECT_FALSE(fs::exists(root_ / "a"));
  EXPECT_FALSE(fs::exists(key_directory_));

  ASSERT_TRUE(local_secrets::save(directory, "big", at_cap).has_value());
  // The cap applies to the text and not to the file: the stored form adds at least its leading
  // magic, so this file is larger than the cap and must still load.
  EXPECT_EQ(local_secrets::load(directory, "big").value(), at_cap);
}

TEST_F(LocalSecrets, DirectoryIs0700FileIs0600AndNoTemporaryFileIsLeft) {
  const fs::path fresh = root_ / "new" / "store";
  ASSERT_TRUE(local_secrets::save(fresh, "session", "one").has_value());
  EXPECT_EQ(mode_of(fresh), 0700u);
  EXPECT_EQ(mode_of(fresh / "session"), 0600u);
  EXPECT_TRUE(temporary_files(fresh).empty());

  // The second half starts from a directory and a file with wider modes. Saving has to tighten
  // both, not just choose the right modes for what it creates.
  const fs::path existing = root_ / "existing";
  fs::create_directory(existing);
  fs::permissions(existing, fs::perms(0755));
  // The old text is longer than the new one, so a write over it in place without truncation would
  // leave a tail behind and show in the load below.
  write_bytes(existing / "session", "an older and much longer text");
  fs::permissions(existing / "session", fs::perms(0644));
  ASSERT_TRUE(local_secrets::save(existing, "session", "two").has_value());
  EXPECT_EQ(mode_of(existing), 0700u);
  EXPECT_EQ(mode_of(existing / "session"), 0600u);
  EXPECT_EQ(local_secrets::load(existing, "session").value(), "two");
  EXPECT_TRUE(temporary_files(existing).empty());
}

TEST_F(LocalSecrets, ProtectDirectorySetsAnExistingDirectoryTo0700) {
  const fs::path directory = root_ / "private";
  fs::create_directory(directory);
  // Set explicitly after creation, because the mode a new directory gets depends on the umask of
  // the process.
  fs::permissions(directory, fs::perms(0777));
  ASSERT_TRUE(local_secrets::protect_directory(directory).has_value());
  EXPECT_EQ(mode_of(directory), 0700u);
  // Missing directories are created as well, here two levels at once.
  ASSERT_TRUE(local_secrets::protect_directory(root_ / "x" / "y").has_value());
  EXPECT_EQ(mode_of(root_ / "x" / "y"), 0700u);
}

TEST_F(LocalSecrets, TextsAreEncryptedAtRestUnderAKeyOutsideTheStore) {
  const fs::path directory = root_ / "store";
  const std::string secret = R"({"accessToken":"tok-123456","user":{"id":"u-1"}})";
  ASSERT_TRUE(local_secrets::save(directory, "session", secret).has_value());

  // Read around the interface, since load would return the decrypted text. The value is kept to be
  // compared with a second save further down.
  const std::string stored = read_bytes(directory / "session");
  EXPECT_TRUE(stored.starts_with(local_secrets::ENCRYPTED_MAGIC));
  // Neither a value nor a member name of the JSON may be readable, so the structure of the text is
  // hidden along with the token.
  EXPECT_EQ(stored.find("tok-123456"), std::string::npos);
  EXPECT_EQ(stored.find("accessToken"), std::string::npos);
  EXPECT_EQ(local_secrets::load(directory, "session").value(), secret);

  // The key lives in its own private directory, not beside the secrets.
  EXPECT_EQ(mode_of(key_directory_), 0700u);
  EXPECT_EQ(mode_of(key_directory_ / "store.key"), 0600u);
  EXPECT_EQ(fs::file_size(key_directory_ / "store.key"), 32u);
  // The listing must hold exactly one name, which rules out a key file and a leftover temporary
  // file alike.
  EXPECT_EQ(std::vector<std::string>{"session"}, [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
    return names;
  }());

  // Two saves of one text differ on disk (a fresh nonce each time).
  ASSERT_TRUE(local_secrets::save(directory, "session", secret).has_value());
  EXPECT_NE(read_bytes(directory / "session"), stored);
}

TEST_F(LocalSecrets, AnEncryptedFileThatDoesNotOpenCannotBeRead) {
  const fs::path directory = root_ / "store";
  ASSERT_TRUE(local_secrets::save(directory, "session", "secret text").has_value());
  const std::string stored = read_bytes(directory / "session");

  std::string tampered = stored;
  // Flipping the lowest bit of the last byte is the smallest possible change. It has to give an
  // error, not a slightly different text.
  tampered.back() = static_cast<char>(tampered.back() ^ 1);
  write_bytes(directory / "session", tampered);
  EXPECT_EQ(local_secrets::load(directory, "session").error(), CANNOT_READ_CREDENTIALS);

  // Cut from the untouched bytes, so the missing four bytes are the only thing wrong.
  write_bytes(directory / "session", stored.substr(0, stored.size() - 4));
  EXPECT_EQ(local_secrets::load(directory, "session").error(), CANNOT_READ_CREDENTIALS);

  // Another key (another user's, or a lost key file) cannot open it, and loading makes no key.
  write_bytes(directory / "session", stored);
  ::setenv(local_secrets::KEY_DIRECTORY_ENV, (root_ / "other-keys").c_str(), 1);
  // At this point there is no key at all in the directory the variable names.
  EXPECT_EQ(local_secrets::load(directory, "session").error(), CANNOT_READ_CREDENTIALS);
  EXPECT_FALSE(fs::exists(root_ / "other-keys"));
  // Saving elsewhere does create a key there, so the load after it fails for another reason than
  // the one before: a key is present, but it is the wrong one.
  ASSERT_TRUE(local_secrets::save(root_ / "elsewhere", "session", "x").has_value());
  EXPECT_EQ(local_secrets::load(directory, "session").error(), CANNOT_READ_CREDENTIALS);
}

TEST_F(LocalSecrets, PlainFilesOfAnEarlierVersionAreStillRead) {
  const fs::path directory = root_ / "store";
  // Made by hand, because a save would store the encrypted form and this case needs a file without
  // the magic.
  fs::create_directory(directory);
  const std::string plain = R"({"accessToken":"old","user":{"id":"u"}})";
  write_bytes(directory / "session", plain);
  EXPECT_EQ(local_secrets::load(directory, "session").value(), plain);
  write_bytes(directory / "empty", "");
  // An empty file is an empty text. It must not be confused with no file, which loads as none.
  EXPECT_EQ(local_secrets::load(directory, "empty").value(), "");

  // The next save replaces it with the encrypted form.
  ASSERT_TRUE(local_secrets::save(directory, "session", plain).has_value());
  // The old token can no longer be found in the raw bytes, although the text that was saved is the
  // same.
  EXPECT_EQ(read_bytes(directory / "session").find("old"), std::string::npos);
  EXPECT_EQ(local_secrets::load(directory, "session").value(), plain);
}

TEST_F(LocalSecrets, PlainFilesOverTheCapOrNotUtf8AreRefused) {
  const fs::path directory = root_ / "store";
  fs::create_directory(directory);
  // Each row is a plain file written directly, since save would refuse the oversized ones.
  struct Row {
    const char* label;
    std::string bytes;
    std::string_view error;
  };
  // Both kinds of error can apply to one file, and the rows fix which wins: bad bytes within the
  // cap give the read error even when the file is too large, as in the last row. In the third row
  // the letter starts right after the cap, so a reader that stops one byte past the cap holds half
  // a letter and must still report the size. The literal before "def" is split because a hex
  // escape would otherwise take in those letters too.
  const Row rows[] = {
      {"one byte over the cap", std::string(MAX_SECRET_BYTES + 1, 'x'), CREDENTIAL_TOO_LARGE},
      {"far over the cap", std::string(3 * MAX_SECRET_BYTES, 'x'), CREDENTIAL_TOO_LARGE},
      // A two-byte letter across the cap is still valid text, so the size is what is wrong.
      {"a letter across the cap", std::string(MAX_SECRET_BYTES, 'x') + "\xC3\xA9", CREDENTIAL_TOO_LARGE},
      {"invalid UTF-8", "abc\xFF" "def", CANNOT_READ_CREDENTIALS},
      {"a lone continuation byte", "\x80", CANNOT_READ_CREDENTIALS},
      {"an encoded surrogate", "\xED\xA0\x80", CANNOT_READ_CREDENTIALS},
      {"invalid UTF-8 before the cap", "\xC0\xAF" + std::string(MAX_SECRET_BYTES, 'x'), CANNOT_READ_CREDENTIALS},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    write_bytes(directory / "file", row.bytes);
    EXPECT_EQ(local_secrets::load(directory, "file").error(), row.error);
  }
}

TEST_F(LocalSecrets, NothingStoredIsNoneAndCreatesNothing) {
  // None is a successful result, not an error, and a missing directory counts the same as an empty
  // one.
  EXPECT_EQ(local_secrets::load(root_ / "missing", "session").value(), std::nullopt);
  EXPECT_FALSE(fs::exists(root_ / "missing"));
  fs::create_directory(root_ / "empty");
  EXPECT_EQ(local_secrets::load(root_ / "empty", "session").value(), std::nullopt);
  // Loading must not make a key when there is nothing to decrypt.
  EXPECT_FALSE(fs::exists(key_directory_));
}

TEST_F(LocalSecrets, RemoveSucceedsWhetherOrNotTheFileExists) {
  const fs::path directory = root_ / "store";
  ASSERT_TRUE(local_secrets::save(directory, "session", "x").has_value());
  EXPECT_TRUE(local_secrets::remove(directory, "session").has_value());
  EXPECT_FALSE(fs::exists(directory / "session"));
  // The second removal finds no file, and the one after it not even a directory. Both succeed, so
  // a caller need not check first.
  EXPECT_TRUE(local_secrets::remove(directory, "session").has_value());
  EXPECT_TRUE(local_secrets::remove(root_ / "missing", "session").has_value());
}

// Root ignores permission bits, so failures are made structurally: something that is not a
// directory where one is needed, a directory where a file should be.
TEST_F(LocalSecrets, FailuresGiveTheirCodesAndLeaveNoTemporaryFile) {
  write_bytes(root_ / "plain-file", "x");
  // The parent of the wanted directory is a regular file, so the directory cannot be created, even
  // by root.
  EXPECT_EQ(local_secrets::save(root_ / "plain-file" / "store", "session", "x").error(),
            CANNOT_CREATE_PRIVATE_DIRECTORY);
  EXPECT_EQ(local_secrets::protect_directory(root_ / "plain-file").error(), CANNOT_CREATE_PRIVATE_DIRECTORY);

  const fs::path directory = root_ / "store";
  // A file cannot take the place of a directory, so the save gets as far as publishing and fails
  // there, when a temporary file may already exist and has to be cleaned up. The inner directory
  // keeps the outer one from being empty, so removing it as an empty directory fails too.
  fs::create_directories(directory / "session" / "inside");
  EXPECT_EQ(local_secrets::save(directory, "session", "x").error(), CANNOT_PUBLISH_CREDENTIALS);
  EXPECT_TRUE(temporary_files(directory).empty());
  EXPECT_TRUE(fs::is_directory(directory / "session" / "inside"));
  EXPECT_EQ(local_secrets::load(directory, "session").error(), CANNOT_READ_CREDENTIALS);
  EXPECT_EQ(local_secrets::remove(directory, "session").error(), CANNOT_REMOVE_CREDENTIALS);
  // A regular file in place of the store is an error, whereas a missing store gives none.
  EXPECT_EQ(local_secrets::load(root_ / "plain-file", "session").error(), CANNOT_READ_CREDENTIALS);
}

TEST_F(LocalSecrets, KeyTroubleIsAWriteFailureAndKeepsTheEarlierSecret) {
  const fs::path directory = root_ / "store";
  ASSERT_TRUE(local_secrets::save(directory, "session", "earlier").has_value());

  // The key directory is placed below a regular file, so it cannot be created.
  write_bytes(root_ / "not-a-directory", "x");
  ::setenv(local_secrets::KEY_DIRECTORY_ENV, (root_ / "not-a-directory" / "keys").c_str(), 1);
  EXPECT_EQ(local_secrets::save(directory, "session", "later").error(), CANNOT_WRITE_CREDENTIALS);
  EXPECT_TRUE(temporary_files(directory).empty());

  // A key file that is not a key is never replaced: files sealed with the real one would be lost.
  ::setenv(local_secrets::KEY_DIRECTORY_ENV, key_directory_.c_str(), 1);
  // The real key is set aside so that it can be put back at the end of the case.
  const std::string key = read_bytes(key_directory_ / "store.key");
  // One byte too many, 33 where a key has 32. The save must fail instead of making a new key, and
  // the load must not use the first 32 bytes.
  write_bytes(key_directory_ / "store.key", key + "x");
  EXPECT_EQ(local_secrets::save(directory, "session", "later").error(), CANNOT_WRITE_CREDENTIALS);
  EXPECT_EQ(local_secrets::load(directory, "session").error(), CANNOT_READ_CREDENTIALS);
  write_bytes(key_directory_ / "store.key", key);
  // With the key restored the first text opens again, which shows that neither failed save touched
  // the stored file.
  EXPECT_EQ(local_secrets::load(directory, "session").value(), "earlier");
}

// Without a keyring to talk to (a session bus that does not answer), the key goes to the key
// file under the user's config directory.
TEST_F(LocalSecrets, FallsBackToAKeyFileWhenNoSecretServiceAnswers) {
  ::unsetenv(local_secrets::KEY_DIRECTORY_ENV);
  ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root_ / "no-bus").string()).c_str(), 1);
  const fs::path directory = root_ / "store";
  // Both results are taken before the variables are unset and judged only afterwards. A failed
  // assertion leaves the test at once, and if it stood here the changed environment would stay for
  // the tests that follow.
  const auto saved = local_secrets::save(directory, "session", "secret");
  const auto loaded = local_secrets::load(directory, "session");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("XDG_CONFIG_HOME");
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(loaded.value(), "secret");
  // The key's place is derived from XDG_CONFIG_HOME, and it gets the same modes as in a directory
  // named by the variable.
  const fs::path key_directory = root_ / "config" / "com.ventorel.desktop" / "local-secrets-key";
  EXPECT_EQ(mode_of(key_directory), 0700u);
  EXPECT_EQ(mode_of(key_directory / "store.key"), 0600u);
}

// Several first saves at once must agree on one key, or all but one would become unreadable.
TEST_F(LocalSecrets, ConcurrentFirstSavesShareOneKey) {
  std::vector<std::thread> threads;
  // The eight stores are separate, so the threads share nothing but the key, which does not exist
  // yet when they start.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([this, i] {
      (void)local_secrets::save(root_ / ("store-" + std::to_string(i)), "session", "text " + std::to_string(i));
    });
  // Loading starts after the last save has ended, so a failure below means a wrong key or a failed
  // save, not one still under way.
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    // The save results were dropped in the threads; a save that failed shows up here instead.
    EXPECT_EQ(local_secrets::load(root_ / ("store-" + std::to_string(i)), "session").value(),
              "text " + std::to_string(i));
  }
}

TEST_F(LocalSecrets, AReaderSeesTheOldOrTheNewTextNeverAMixture) {
  const fs::path directory = root_ / "store";
  // The texts differ in letter and in length, so a mixture of the two or a file cut short equals
  // neither.
  const std::string a(4096, 'a'), b(8192, 'b');
  ASSERT_TRUE(local_secrets::save(directory, "session", a).has_value());
  std::atomic<bool> done = false;
  std::thread writer([&] {
    // Even rounds write b and odd ones a. As the file starts with a, each successful save really
    // changes the text.
    for (int i = 0; i < 200; ++i) (void)local_secrets::save(directory, "session", i % 2 ? a : b);
    done = true;
  });
  int reads = 0;
  // The second condition guarantees at least one read, should the writer finish its 200 saves
  // before the loop is entered.
  while (!done || reads == 0) {
    const auto text = local_secrets::load(directory, "session");
    // There must be a readable file at each moment. A save that removed the old file before
    // placing the new one would be caught here or at the next check.
    ASSERT_TRUE(text.has_value()) << text.error();
    ASSERT_TRUE(**text == a || **text == b);
    ++reads;
  }
  // The directory is listed only after the join, because a save still running may have its
  // temporary file there.
  writer.join();
  EXPECT_TRUE(temporary_files(directory).empty());
}

}  // namespace
