/*
 * Checks the store that keeps each secret as one encrypted file, from naming and file modes to key
 * handling, crashes and concurrent use. Tests call save, load and remove in scratch directories
 * under root_ and often read the files directly to see what is on disk. A load has three outcomes
 * that the tests keep apart: a text, no value when nothing is stored, and an error code.
 * LocalSecrets normally works with a key file in key_directory_, while KeyringStore puts a fake
 * keyring behind the same calls. Several tests spoil or hide the key, then put it back to show
 * that the earlier secret still opens.
 */
#include "base/local_secrets.hpp"

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <future>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "support/temp_dir.hpp"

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

// Accepted names go through save, load, path and remove; refused ones must fail in all four calls
// with nothing created. The longest accepted name here has 64 bytes, and 65 is refused. A dot is
// fine inside a name, as in a..b, but not at its start.
TEST_F(LocalSecrets, NamesAreOnePlainPathComponent) {
  const fs::path directory = root_ / "store";
  for (const std::string& name : {std::string(64, 'a'), std::string("a..b"), std::string("gateway-1.json"),
                                 std::string("A_z-0.9"), std::string("x")}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(local_secrets::save(directory, name, "secret").has_value());
    EXPECT_EQ(local_secrets::load(directory, name).value(), "secret");
    EXPECT_EQ(local_secrets::path(directory, name).value(), directory / name);
    EXPECT_TRUE(local_secrets::remove(directory, name).has_value());
  }
  // The last name is built with an explicit length, because a plain literal would end at its NUL
  // byte and become the valid name a.
  for (const std::string& name : {std::string(65, 'a'), std::string(""), std::string(".x"), std::string(".."),
                                 std::string("a/b"), std::string("../x"), std::string("a b"),
                                 std::string("a\\b"), std::string("\xC3\xA9"), std::string("a\0b", 3)}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(local_secrets::path(directory, name).error(), INVALID_CREDENTIAL_FILENAME);
    EXPECT_EQ(local_secrets::save(root_ / "refused", name, "secret").error(), INVALID_CREDENTIAL_FILENAME);
    EXPECT_EQ(local_secrets::load(directory, name).error(), INVALID_CREDENTIAL_FILENAME);
    EXPECT_EQ(local_secrets::remove(directory, name).error(), INVALID_CREDENTIAL_FILENAME);
  }
  EXPECT_FALSE(fs::exists(root_ / "refused"));
}

TEST_F(LocalSecrets, TheCapIsOneMebibyteCheckedBeforeAnythingIsCreated) {
  const fs::path directory = root_ / "a" / "b";
  const std::string at_cap(MAX_SECRET_BYTES, 'x');
  // One byte over the cap; the size check has to come before the directory and the key are made,
  // as the next two checks show.
  EXPECT_EQ(local_secrets::save(directory, "big", at_cap + "x").error(), CREDENTIAL_TOO_LARGE);
  EXPECT_FALSE(fs::exists(root_ / "a"));
  EXPECT_FALSE(fs::exists(key_directory_));

  ASSERT_TRUE(local_secrets::save(directory, "big", at_cap).has_value());
  EXPECT_EQ(local_secrets::load(directory, "big").value(), at_cap);
}

TEST_F(LocalSecrets, DirectoryIs0700FileIs0600AndNoTemporaryFileIsLeft) {
  const fs::path fresh = root_ / "new" / "store";
  ASSERT_TRUE(local_secrets::save(fresh, "session", "one").has_value());
  EXPECT_EQ(mode_of(fresh), 0700u);
  EXPECT_EQ(mode_of(fresh / "session"), 0600u);
  EXPECT_TRUE(temporary_files(fresh).empty());

  const fs::path existing = root_ / "existing";
  fs::create_directory(existing);
  fs::permissions(existing, fs::perms(0755));
  // The old text is longer than the new one, so writing over it in place without truncation would
  // leave its tail behind and the load below would fail.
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
  fs::permissions(directory, fs::perms(0777));
  ASSERT_TRUE(local_secrets::protect_directory(directory).has_value());
  EXPECT_EQ(mode_of(directory), 0700u);
  // Neither x nor y exists yet, so the call also has to create the missing parent.
  ASSERT_TRUE(local_secrets::protect_directory(root_ / "x" / "y").has_value());
  EXPECT_EQ(mode_of(root_ / "x" / "y"), 0700u);
}

TEST_F(LocalSecrets, TextsAreEncryptedAtRestUnderAKeyOutsideTheStore) {
  const fs::path directory = root_ / "store";
  const std::string secret = R"({"accessToken":"tok-123456","user":{"id":"u-1"}})";
  ASSERT_TRUE(local_secrets::save(directory, "session", secret).has_value());

  const std::string stored = read_bytes(directory / "session");
  EXPECT_TRUE(stored.starts_with(local_secrets::ENCRYPTED_MAGIC));
  EXPECT_EQ(stored.find("tok-123456"), std::string::npos);
  EXPECT_EQ(stored.find("accessToken"), std::string::npos);
  EXPECT_EQ(local_secrets::load(directory, "session").value(), secret);

  // The key lives in its own private directory, not beside the secrets.
  EXPECT_EQ(mode_of(key_directory_), 0700u);
  EXPECT_EQ(mode_of(key_directory_ / "store.key"), 0600u);
  EXPECT_EQ(fs::file_size(key_directory_ / "store.key"), 32u);
  // The store holds the one file and nothing else, so no key or temporary file lies beside it.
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
  // Flipping one bit of the last byte must make the load fail, not return an altered text as if it
  // were good.
  tampered.back() = static_cast<char>(tampered.back() ^ 1);
  write_bytes(directory / "session", tampered);
  EXPECT_EQ(local_secrets::load(directory, "session").error(), CANNOT_READ_CREDENTIALS);

  write_bytes(directory / "session", stored.substr(0, stored.size() - 4));
  EXPECT_EQ(local_secrets::load(directory, "session").error(), CANNOT_READ_CREDENTIALS);

  // Another key (another user's, or a lost key file) cannot open it, and loading makes no key.
  write_bytes(directory / "session", stored);
  ::setenv(local_secrets::KEY_DIRECTORY_ENV, (root_ / "other-keys").c_str(), 1);
  EXPECT_EQ(local_secrets::load(directory, "session").error(), CANNOT_READ_CREDENTIALS);
  EXPECT_FALSE(fs::exists(root_ / "other-keys"));
  // This save makes a key in other-keys, so the load below fails on a wrong key, where the one
  // above failed on a missing key.
  ASSERT_TRUE(local_secrets::save(root_ / "elsewhere", "session", "x").has_value());
  EXPECT_EQ(local_secrets::load(directory, "session").error(), CANNOT_READ_CREDENTIALS);
}

TEST_F(LocalSecrets, PlainFilesOfAnEarlierVersionAreStillRead) {
  const fs::path directory = root_ / "store";
  fs::create_directory(directory);
  const std::string plain = R"({"accessToken":"old","user":{"id":"u"}})";
  write_bytes(directory / "session", plain);
  EXPECT_EQ(local_secrets::load(directory, "session").value(), plain);
  // An empty file is a stored empty text, not the no-value result that a missing file gives.
  write_bytes(directory / "empty", "");
  EXPECT_EQ(local_secrets::load(directory, "empty").value(), "");

  // The next save replaces it with the encrypted form.
  ASSERT_TRUE(local_secrets::save(directory, "session", plain).has_value());
  EXPECT_EQ(read_bytes(directory / "session").find("old"), std::string::npos);
  EXPECT_EQ(local_secrets::load(directory, "session").value(), plain);
}

TEST_F(LocalSecrets, PlainFilesOverTheCapOrNotUtf8AreRefused) {
  const fs::path directory = root_ / "store";
  fs::create_directory(directory);
  struct Row {
    const char* label;
    std::string bytes;
    std::string_view error;
  };
  // The size rows are valid text, so only the size is wrong in them. The last row is two bytes
  // over the cap as well as badly encoded, and the encoding error wins. In the row with FF the
  // literal is split because d, e and f are hex digits and would otherwise join the escape.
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
  // A missing directory is a successful load with no value inside; an error here would make
  // value() throw.
  EXPECT_EQ(local_secrets::load(root_ / "missing", "session").value(), std::nullopt);
  EXPECT_FALSE(fs::exists(root_ / "missing"));
  fs::create_directory(root_ / "empty");
  EXPECT_EQ(local_secrets::load(root_ / "empty", "session").value(), std::nullopt);
  EXPECT_FALSE(fs::exists(key_directory_));
}

TEST_F(LocalSecrets, RemoveSucceedsWhetherOrNotTheFileExists) {
  const fs::path directory = root_ / "store";
  ASSERT_TRUE(local_secrets::save(directory, "session", "x").has_value());
  EXPECT_TRUE(local_secrets::remove(directory, "session").has_value());
  EXPECT_FALSE(fs::exists(directory / "session"));
  EXPECT_TRUE(local_secrets::remove(directory, "session").has_value());
  EXPECT_TRUE(local_secrets::remove(root_ / "missing", "session").has_value());
}

// Root ignores permission bits, so failures are made structurally: something that is not a
// directory where one is needed, a directory where a file should be.
TEST_F(LocalSecrets, FailuresGiveTheirCodesAndLeaveNoTemporaryFile) {
  write_bytes(root_ / "plain-file", "x");
  EXPECT_EQ(local_secrets::save(root_ / "plain-file" / "store", "session", "x").error(),
            CANNOT_CREATE_PRIVATE_DIRECTORY);
  EXPECT_EQ(local_secrets::protect_directory(root_ / "plain-file").error(), CANNOT_CREATE_PRIVATE_DIRECTORY);

  const fs::path directory = root_ / "store";
  // A non-empty directory at the name cannot be replaced by a rename, read as a file or unlinked,
  // so one setup reaches the publish, read and remove failures.
  fs::create_directories(directory / "session" / "inside");
  EXPECT_EQ(local_secrets::save(directory, "session", "x").error(), CANNOT_PUBLISH_CREDENTIALS);
  EXPECT_TRUE(temporary_files(directory).empty());
  EXPECT_TRUE(fs::is_directory(directory / "session" / "inside"));
  EXPECT_EQ(local_secrets::load(directory, "session").error(), CANNOT_READ_CREDENTIALS);
  EXPECT_EQ(local_secrets::remove(directory, "session").error(), CANNOT_REMOVE_CREDENTIALS);
  // A file in the place of the store directory is an error, unlike a missing directory, which
  // loads as no value.
  EXPECT_EQ(local_secrets::load(root_ / "plain-file", "session").error(), CANNOT_READ_CREDENTIALS);
}

TEST_F(LocalSecrets, KeyTroubleIsAWriteFailureAndKeepsTheEarlierSecret) {
  const fs::path directory = root_ / "store";
  ASSERT_TRUE(local_secrets::save(directory, "session", "earlier").has_value());

  // The key directory would have to be made below a regular file, which cannot work, so the save
  // gets no key.
  write_bytes(root_ / "not-a-directory", "x");
  ::setenv(local_secrets::KEY_DIRECTORY_ENV, (root_ / "not-a-directory" / "keys").c_str(), 1);
  EXPECT_EQ(local_secrets::save(directory, "session", "later").error(), CANNOT_WRITE_CREDENTIALS);
  EXPECT_TRUE(temporary_files(directory).empty());

  // A key file that is not a key is never replaced: files sealed with the real one would be lost.
  ::setenv(local_secrets::KEY_DIRECTORY_ENV, key_directory_.c_str(), 1);
  const std::string key = read_bytes(key_directory_ / "store.key");
  // One byte too many, 33 and not 32, makes the file unusable as a key. Save and load both fail,
  // and once the right bytes are back the earlier secret opens.
  write_bytes(key_directory_ / "store.key", key + "x");
  EXPECT_EQ(local_secrets::save(directory, "session", "later").error(), CANNOT_WRITE_CREDENTIALS);
  EXPECT_EQ(local_secrets::load(directory, "session").error(), CANNOT_READ_CREDENTIALS);
  write_bytes(key_directory_ / "store.key", key);
  EXPECT_EQ(local_secrets::load(directory, "session").value(), "earlier");
}

// Without a keyring to talk to (a session bus that does not answer), the key goes to the key
// file under the user's config directory.
TEST_F(LocalSecrets, FallsBackToAKeyFileWhenNoSecretServiceAnswers) {
  ::unsetenv(local_secrets::KEY_DIRECTORY_ENV);
  ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root_ / "no-bus").string()).c_str(), 1);
  const fs::path directory = root_ / "store";
  // Both results are kept and checked only after the variables are unset, because a failing ASSERT
  // returns at once and would leave them set for later tests.
  const auto saved = local_secrets::save(directory, "session", "secret");
  const auto loaded = local_secrets::load(directory, "session");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("XDG_CONFIG_HOME");
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(loaded.value(), "secret");
  const fs::path key_directory = root_ / "config" / "com.ventorel.desktop" / "local-secrets-key";
  EXPECT_EQ(mode_of(key_directory), 0700u);
  EXPECT_EQ(mode_of(key_directory / "store.key"), 0600u);
}

// Several first saves at once must agree on one key, or all but one would become unreadable.
TEST_F(LocalSecrets, ConcurrentFirstSavesShareOneKey) {
  // Each thread has a directory of its own, so the key is the one thing they share and race to
  // create.
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([this, i] {
      (void)local_secrets::save(root_ / ("store-" + std::to_string(i)), "session", "text " + std::to_string(i));
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    // If a thread had sealed its text with a key that lost the race, its file would fail to load
    // here.
    EXPECT_EQ(local_secrets::load(root_ / ("store-" + std::to_string(i)), "session").value(),
              "text " + std::to_string(i));
  }
}

TEST_F(LocalSecrets, AReaderSeesTheOldOrTheNewTextNeverAMixture) {
  const fs::path directory = root_ / "store";
  // The texts differ in letter and in length, so a mixed, cut or partly written file equals
  // neither.
  const std::string a(4096, 'a'), b(8192, 'b');
  ASSERT_TRUE(local_secrets::save(directory, "session", a).has_value());
  std::atomic<bool> done = false;
  std::thread writer([&] {
    // Even rounds write b and odd rounds write a, so each save changes the stored text.
    for (int i = 0; i < 200; ++i) (void)local_secrets::save(directory, "session", i % 2 ? a : b);
    done = true;
  });
  int reads = 0;
  // The second condition makes sure of at least one read when the writer finishes first.
  while (!done || reads == 0) {
    const auto text = local_secrets::load(directory, "session");
    ASSERT_TRUE(text.has_value()) << text.error();
    ASSERT_TRUE(**text == a || **text == b);
    ++reads;
  }
  writer.join();
  EXPECT_TRUE(temporary_files(directory).empty());
}

// The error, or "(a value)" when there was none, so a wrong success shows as such.
template <typename T>
std::string error_of(const std::expected<T, std::string>& result) {
  return result ? "(a value)" : result.error();
}

// Runs a load that may open a FIFO. A load that blocks there is released by opening the FIFO's
// other end, so the test fails instead of hanging.
std::expected<std::optional<std::string>, std::string> load_beside_fifo(const fs::path& directory,
                                                                        std::string_view name,
                                                                        const fs::path& fifo) {
  // The task captures by reference, which holds because get() below waits for it before the
  // arguments go out of scope.
  auto loading = std::async(std::launch::async, [&] { return local_secrets::load(directory, name); });
  if (loading.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
    ADD_FAILURE() << "the load blocked on the FIFO " << fifo;
    ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
  }
  return loading.get();
}

// Only a regular file at the name is read: a link is not followed (it could lead the load to any
// file of the user's), and a FIFO is not read, which would wait for a writer for ever.
TEST_F(LocalSecrets, LoadReadsOnlyARegularFileAtTheNameAndNeverWaits) {
  const fs::path directory = root_ / "store";
  fs::create_directories(directory);
  write_bytes(root_ / "elsewhere.json", R"({"accessToken":"not-a-session-of-ours"})");
  fs::create_symlink(root_ / "elsewhere.json", directory / "linked");
  EXPECT_EQ(error_of(local_secrets::load(directory, "linked")), CANNOT_READ_CREDENTIALS);
  // The link leads nowhere, yet the name is taken, so the load gives an error and not the no-value
  // result.
  fs::create_symlink(root_ / "nothing-there", directory / "dangling");
  EXPECT_EQ(error_of(local_secrets::load(directory, "dangling")), CANNOT_READ_CREDENTIALS);

  ASSERT_EQ(::mkfifo((directory / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(error_of(load_beside_fifo(directory, "fifo", directory / "fifo")), CANNOT_READ_CREDENTIALS);
}

TEST_F(LocalSecrets, AKeyFileThatIsNotARegularFileIsKeyTroubleNotAWait) {
  const fs::path directory = root_ / "store";
  ASSERT_TRUE(local_secrets::save(directory, "session", "earlier").has_value());
  const fs::path key_file = key_directory_ / "store.key";
  const std::string key = read_bytes(key_file);
  fs::remove(key_file);
  ASSERT_EQ(::mkfifo(key_file.c_str(), 0600), 0);
  // The session file itself is in order; it is the key read that meets the FIFO, with no writer on
  // the other end to let a blocking open return.
  EXPECT_EQ(error_of(load_beside_fifo(directory, "session", key_file)), CANNOT_READ_CREDENTIALS);

  fs::remove(key_file);
  write_bytes(root_ / "key-elsewhere", key);
  // The link leads to the right key bytes, so the refusal comes from its being a link and not from
  // its content.
  fs::create_symlink(root_ / "key-elsewhere", key_file);
  EXPECT_EQ(error_of(local_secrets::load(directory, "session")), CANNOT_READ_CREDENTIALS);
  EXPECT_EQ(error_of(local_secrets::save(directory, "session", "later")), CANNOT_WRITE_CREDENTIALS);
  fs::remove(key_file);
  write_bytes(key_file, key);
  EXPECT_EQ(local_secrets::load(directory, "session").value(), "earlier");
}

// A save killed between creating its temporary file and the rename leaves the file behind; the
// next save of that name removes it. A temporary file that another save still writes (it holds
// it locked) is kept, and so are other names' files.
TEST_F(LocalSecrets, TheNextSaveOfANameRemovesTheTemporaryFilesOfItsCrashedSaves) {
  const fs::path directory = root_ / "store";
  fs::create_directories(directory);
  // The second number is 2^64 - 1, the largest a 64-bit unsigned value can hold, so long numbers
  // must be recognised too.
  for (const char* crashed : {".session.1.tmp", ".session.18446744073709551615.tmp"})
    write_bytes(directory / crashed, "half a secret");
  // A dangling link under a temporary file's name has to go as well; it is absent from the
  // expected list below.
  fs::create_symlink(root_ / "outside", directory / ".session.7.tmp");
  write_bytes(directory / ".session.42.tmp", "being written");
  // An flock belongs to the open file description, so this descriptor holds off the save even
  // though both are in one process.
  const int writer = ::open((directory / ".session.42.tmp").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(writer, LOCK_EX), 0);
  // Near misses that must stay: another name, a letter in place of the number, an extra suffix and
  // no leading dot.
  const std::vector<std::string> kept{".other.5.tmp", ".session.x.tmp", ".session.9.tmp.bak", "session.3.tmp"};
  for (const auto& name : kept) write_bytes(directory / name, "not a temporary file of this name");

  ASSERT_TRUE(local_secrets::save(directory, "session", "now").has_value());
  ::close(writer);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected = kept;
  expected.push_back(".session.42.tmp");
  expected.push_back("session");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  EXPECT_EQ(local_secrets::load(directory, "session").value(), "now");

  // Closing the descriptor released the lock, so this save may treat the file as left by a crash.
  ASSERT_TRUE(local_secrets::save(directory, "session", "again").has_value());
  EXPECT_FALSE(fs::exists(directory / ".session.42.tmp")) << "no writer holds it any more";
}

// Each save removes the temporary files of crashed saves of its name, never one that a save
// running beside it is still writing: every save succeeds.
TEST_F(LocalSecrets, SavesOfOneNameAtOnceAllSucceed) {
  const fs::path directory = root_ / "store";
  ASSERT_TRUE(local_secrets::save(directory, "session", "first").has_value());
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      // Four threads with 50 saves each give 200 saves of one name, and a save that lost its
      // temporary file to another's cleanup would count as a failure.
      for (int n = 0; n < 50; ++n)
        if (!local_secrets::save(directory, "session", "writer " + std::to_string(i))) ++failures;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  // Which writer comes last is not fixed, so only the shared start of the text is checked; it also
  // shows that the first text was replaced.
  EXPECT_TRUE(local_secrets::load(directory, "session").value()->starts_with("writer "));
  EXPECT_TRUE(temporary_files(directory).empty());
}

// A keyring that behaves as the desktop's does: it holds one key item, and it can be locked with
// its unlock prompt dismissed (it then answers "absent" for the item it holds and refuses to
// store) or fail outright.
class KeyringStore : public TempDir {
 protected:
  // What the fake keyring does when asked: give and take the item, hide it, or report itself
  // unavailable. The last two both refuse to store.
  enum class State { unlocked, locked_prompt_dismissed, failing };

  void SetUp() override {
    TempDir::SetUp();
    install_keyring();
  }
  // The callbacks hold a pointer to this fixture, so the keyring is taken out before the fixture
  // goes away.
  void TearDown() override {
    local_secrets::test_seam::set_keyring(std::nullopt);
    TempDir::TearDown();
  }

  // Puts the fake behind the library's test seam. The callbacks read state_ and item_ when they
  // are called, so a test changes the keyring's behaviour by setting these members and need not
  // install it again.
  void install_keyring() {
    using local_secrets::test_seam::KeyringAnswer;
    local_secrets::test_seam::set_keyring(local_secrets::test_seam::Keyring{
        .lookup = [this](std::string& text) {
          if (state_ == State::failing) return KeyringAnswer::unavailable;
          // A locked keyring gives the same answer as an empty one, so the caller cannot tell from
          // this answer whether a key exists.
          if (state_ == State::locked_prompt_dismissed || !item_) return KeyringAnswer::absent;
          text = *item_;
          return KeyringAnswer::found;
        },
        .store = [this](const std::string& text) {
          if (state_ != State::unlocked) return false;
          item_ = text;
          ++stores_;
          return true;
        }});
  }

  // Gives the byte right after the magic, which tells the source of the sealing key: the tests
  // expect K for the keyring and F for the key file. at() throws if the file is too short to have
  // one.
  static char key_source(const fs::path& file) { return read_bytes(file).at(local_secrets::ENCRYPTED_MAGIC.size()); }

  State state_ = State::unlocked;
  std::optional<std::string> item_;
  // Counts successful stores, so a test can tell a key that was reused from one stored again.
  int stores_ = 0;
};

using local_secrets::CANNOT_READ_CREDENTIALS_KEYRING_UNAVAILABLE;
using local_secrets::CANNOT_WRITE_CREDENTIALS_KEYRING_UNAVAILABLE;

// Regression: a keyring that answered "absent" for the key it held got a new key stored over the
// old one, and every file sealed with the old key was lost.
TEST_F(KeyringStore, AKeyringThatDoesNotGiveTheKeyNeverHasItReplaced) {
  struct Row {
    const char* label;
    State state;
    bool keyring_gone;  // no keyring to ask at all (no session bus)
  };
  // The rows share one fake keyring: the first save stores the key and the later rows reuse it,
  // each in directories of its own.
  for (const auto& row : {Row{"locked, unlock prompt dismissed", State::locked_prompt_dismissed, false},
                          Row{"keyring failing", State::failing, false},
                          Row{"no keyring to ask", State::unlocked, true}}) {
    SCOPED_TRACE(row.label);
    const fs::path sessions = root_ / row.label / "local-credentials";
    const fs::path gateway = root_ / row.label / "managed-gateway";
    state_ = State::unlocked;
    ASSERT_TRUE(local_secrets::save(sessions, "desktop-session.json", "earlier").has_value());
    ASSERT_TRUE(local_secrets::save(gateway, "credentials.json", "login").has_value());
    // Makes sure the file needs the keyring's key; otherwise the refusals below would have another
    // cause.
    ASSERT_EQ(key_source(sessions / "desktop-session.json"), 'K');
    const std::optional<std::string> item = item_;
    const int stores = stores_;
    const std::string sealed = read_bytes(sessions / "desktop-session.json");

    state_ = row.state;
    if (row.keyring_gone) local_secrets::test_seam::set_keyring(std::nullopt);
    EXPECT_EQ(error_of(local_secrets::save(sessions, "desktop-session.json", "later")),
              CANNOT_WRITE_CREDENTIALS_KEYRING_UNAVAILABLE);
    EXPECT_EQ(error_of(local_secrets::save(root_ / row.label / "new-directory", "x", "y")),
              CANNOT_WRITE_CREDENTIALS_KEYRING_UNAVAILABLE)
        << "the other directories' files need the key too";
    EXPECT_EQ(error_of(local_secrets::load(sessions, "desktop-session.json")),
              CANNOT_READ_CREDENTIALS_KEYRING_UNAVAILABLE);
    // The same item, the same number of stores and the same bytes on disk: the refused saves
    // changed neither the key nor the secret.
    EXPECT_EQ(item_, item);
    EXPECT_EQ(stores_, stores);
    EXPECT_EQ(read_bytes(sessions / "desktop-session.json"), sealed);
    EXPECT_TRUE(temporary_files(sessions).empty());

    if (row.keyring_gone) install_keyring();
    state_ = State::unlocked;
    // Puts the first item back, so the loads below run with the key that sealed the files.
    item_ = item;
    EXPECT_EQ(local_secrets::load(sessions, "desktop-session.json").value(), "earlier");
    EXPECT_EQ(local_secrets::load(gateway, "credentials.json").value(), "login");
  }
}

TEST_F(KeyringStore, ANewKeyringKeyIsMadeOnlyWhenNoSealedFileNeedsTheOldOne) {
  const fs::path sessions = root_ / "local-credentials";
  const fs::path gateway = root_ / "managed-gateway";
  ASSERT_TRUE(local_secrets::save(sessions, "desktop-session.json", "first").has_value());
  EXPECT_EQ(stores_, 1) << "the first save makes the key";
  ASSERT_TRUE(local_secrets::save(gateway, "credentials.json", "login").has_value());
  // The second directory's save found the key in the keyring, so no new one was stored.
  EXPECT_EQ(stores_, 1);
  EXPECT_EQ(key_source(gateway / "credentials.json"), 'K');

  // Signed out: the gateway's file still needs the key.
  ASSERT_TRUE(local_secrets::remove(sessions, "desktop-session.json").has_value());
  // The keyring is unlocked but has lost its item, and with the gateway's file still sealed, an
  // absent key must stop the save.
  item_.reset();
  EXPECT_EQ(error_of(local_secrets::save(sessions, "desktop-session.json", "second")),
            CANNOT_WRITE_CREDENTIALS_KEYRING_UNAVAILABLE);

  // Nothing sealed with the key is left anywhere: a new key may be made.
  ASSERT_TRUE(local_secrets::remove(gateway, "credentials.json").has_value());
  ASSERT_TRUE(local_secrets::save(sessions, "desktop-session.json", "second").has_value());
  EXPECT_EQ(stores_, 2);
  EXPECT_EQ(local_secrets::load(sessions, "desktop-session.json").value(), "second");

  // Plain files and files sealed with the key file do not need the keyring's key.
  ASSERT_TRUE(local_secrets::remove(sessions, "desktop-session.json").has_value());
  // A plain file must not count as sealed, or the save below would be refused.
  write_bytes(sessions / "plain", "from an earlier version");
  // Lookup now says absent and store refuses, so the new key can only go to the key file, and F is
  // the expected source.
  state_ = State::locked_prompt_dismissed;
  ASSERT_TRUE(local_secrets::save(sessions, "desktop-session.json", "third").has_value())
      << "a keyring that cannot store the new key: the key file serves";
  EXPECT_EQ(key_source(sessions / "desktop-session.json"), 'F');
  EXPECT_EQ(stores_, 2);
  EXPECT_EQ(local_secrets::load(sessions, "desktop-session.json").value(), "third");
}

}  // namespace
