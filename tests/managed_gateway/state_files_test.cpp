/*
 * Checks the files a managed gateway keeps on disk by calling the real functions on a throwaway
 * directory and then looking at the bytes, permission bits and error codes left behind.
 * Configuration, status and credentials are written and read back, then replaced by damaged text,
 * directories, FIFOs or links to see what the readers fall back to. Locks are tested within one
 * process and across a fork. The fixture supplies the paths and the key directory that the
 * credential functions depend on, so every test starts with an empty root.
 */
#include "managed_gateway/state_files.hpp"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/local_secrets.hpp"
#include "managed_gateway/credentials.hpp"
#include "managed_gateway/leases.hpp"
#include "support/temporary_folder.hpp"

namespace managed_gateway::state {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture object for each test, so files left by one test are not seen by
// the next. The key directory travels through an environment variable, which is shared by the
// whole process; that is why it is set before each test and cleared after it.
class GatewayRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = root_of(base_ / "data");
    // The root has to exist first: the writer does not create a missing parent directory but
    // reports cannot_write_gateway_state. The keys go beside the data directory, not inside it.
    fs::create_directories(root_);
    ::setenv(local_secrets::KEY_DIRECTORY_ENV, (base_ / "keys").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv(local_secrets::KEY_DIRECTORY_ENV);
  }

  // A file that cannot be opened yields an empty string, so a comparison with "" would not tell a
  // missing file from an empty one.
  static std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // The stream is a temporary that closes at the end of the statement, so the bytes are in the
  // file when this returns. Existing content is truncated.
  static void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // The mask drops the file type and keeps the permission, set-id and sticky bits. A failed stat
  // gives 0, which matches none of the modes expected here; links are followed.
  static unsigned mode_of(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
  }

  test_support::TemporaryFolder folder_{"vrl-gateway-state"};
  // Refers into folder_, so it must stay declared after it: members are initialised in declaration
  // order.
  const fs::path& base_ = folder_.path();
  fs::path root_;
};

TEST_F(GatewayRoot, RootIsTheManagedGatewayDirectoryOfTheDataDirectory) {
  EXPECT_EQ(root_of("/data/app"), fs::path("/data/app/managed-gateway"));
}

// Only a missing file gives the disabled default. Text that does not parse is dropped as a whole:
// the "wrong type" row has a valid path and mode, yet neither survives, and just enabled = true
// remains. An array is read by position, so four values fill gatewayPath, mode, enabled and
// desiredRunning, while seven are more than the six fields and are refused. An unknown key is
// ignored.
TEST_F(GatewayRoot, ConfigurationThatIsPresentButUnusableCountsAsEnabled) {
  struct Row {
    const char* name;
    std::optional<std::string> content;  // none: no file at all
    Config expected;
  };
  const std::vector<Row> rows{
      {"missing file", std::nullopt, Config{}},
      {"empty object", "{}", Config{.enabled = true}},
      {"not json", "gatewayPath=/x", Config{.enabled = true}},
      {"empty file", "", Config{.enabled = true}},
      {"seven values", R"(["/g","live",true,true,true,true,true])", Config{.enabled = true}},
      {"wrong type", R"({"gatewayPath":"/g","mode":"live","enabled":"yes","desiredRunning":true})",
       Config{.enabled = true}},
      {"four values", R"(["/g","live",false,true])", Config{.gatewayPath = "/g", .mode = "live", .desiredRunning = true}},
      {"required keys and another",
       R"({"gatewayPath":"/g","mode":"odd","enabled":false,"desiredRunning":false,"x":1})",
       Config{.gatewayPath = "/g", .mode = "odd"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(root_ / "config.json");
    // An empty string is still content and creates an empty file; only nullopt leaves the file
    // absent.
    if (row.content) write_bytes(root_ / "config.json", *row.content);
    EXPECT_EQ(config(root_), row.expected);
  }
  // A config.json that exists but cannot be read (here a directory: open works, read fails).
  fs::remove(root_ / "config.json");
  fs::create_directory(root_ / "config.json");
  EXPECT_EQ(config(root_), Config{.enabled = true});
}

TEST_F(GatewayRoot, SavedConfigurationReadsBackEqualFromACompactPrivateFile) {
  const Config saved{.gatewayPath = "/opt/ibgateway/ibgateway", .mode = "live", .enabled = true,
                     .desiredRunning = true, .credentialsSaved = true, .acceptPaperNotice = false};
  ASSERT_TRUE(save_config(root_, saved));
  EXPECT_EQ(config(root_), saved);
  // Pins the key order and the absence of white space. The order is also the one in which an array
  // is read.
  EXPECT_EQ(read_bytes(root_ / "config.json"),
            R"({"gatewayPath":"/opt/ibgateway/ibgateway","mode":"live","enabled":true,"desiredRunning":true,)"
            R"("credentialsSaved":true,"acceptPaperNotice":false})");
  EXPECT_EQ(mode_of(root_ / "config.json"), 0600u);
  // 0xC3 opens a two-byte UTF-8 sequence that never continues, so the path is not valid text. The
  // save is refused and the earlier file must stay intact.
  EXPECT_EQ(save_config(root_, Config{.gatewayPath = "/bad\xc3"}).error(), "invalid_config");
  EXPECT_EQ(config(root_), saved);
}

TEST_F(GatewayRoot, WriterErrorsTellTheTemporaryFileFromTheRename) {
  ASSERT_TRUE(private_file(root_ / "halted", "watchdog_failed"));
  EXPECT_EQ(read_bytes(root_ / "halted"), "watchdog_failed");

  // A target that is a directory with something in it cannot be replaced by the rename, and the
  // temporary file goes again.
  fs::create_directories(root_ / "status.json" / "inside");
  EXPECT_EQ(private_file(root_ / "status.json", "{}").error(), "cannot_publish_gateway_state");
  EXPECT_TRUE(fs::is_directory(root_ / "status.json" / "inside"));
  for (const auto& entry : fs::directory_iterator(root_))
    EXPECT_FALSE(entry.path().extension() == ".tmp") << entry.path();

  // With no parent directory even the temporary file cannot be created, hence a different code
  // from the failed rename above.
  EXPECT_EQ(private_file(base_ / "absent" / "config.json", "{}").error(), "cannot_write_gateway_state");
}

// Another file of the user linked in at a temporary name that a writer would once reuse (hard
// or symbolic) never receives the state, nor the state's mode.
TEST_F(GatewayRoot, ALinkPlantedAtATemporaryNameIsNeverWrittenThrough) {
  const auto victim = base_ / "notes.txt";
  write_bytes(victim, "the user's own text");
  ::chmod(victim.c_str(), 0644);
  for (const auto* name : {"status", "config", "halted", "control-token"}) {
    SCOPED_TRACE(name);
    const auto pid_name = root_ / (std::string(name) + "." + std::to_string(::getpid()) + ".tmp");
    const auto fixed_name = root_ / (std::string(name) + ".tmp");
    // A hard link shares the inode with the victim, so a write or chmod through this name would
    // show up in the victim's text or in its 0644 mode, both checked below.
    fs::create_hard_link(victim, pid_name);
    fs::create_symlink(victim, fixed_name);
    const auto target = root_ / (std::string(name) == "status" || std::string(name) == "config"
                                     ? std::string(name) + ".json"
                                     : std::string(name));
    ASSERT_TRUE(private_file(target, "the state"));
    EXPECT_EQ(read_bytes(target), "the state");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(read_bytes(victim), "the user's own text");
    EXPECT_EQ(mode_of(victim), 0644u);
    fs::remove(pid_name);
    fs::remove(fixed_name);
  }
}

// A FIFO (or a link) at a state file is not waited on: the reader treats it as unreadable at
// once, and an unreadable configuration keeps the read-only guard on.
TEST_F(GatewayRoot, AFifoOrLinkAtAStateFileIsUnreadableAndNeverBlocks) {
  const auto elsewhere = base_ / "elsewhere.json";
  // This is a valid configuration with enabled false. If the link were followed, config() would
  // return it and the check for enabled = true would fail.
  write_bytes(elsewhere, R"({"gatewayPath":"/g","mode":"live","enabled":false,"desiredRunning":false})");
  for (const auto* kind : {"fifo", "symlink"}) {
    SCOPED_TRACE(kind);
    for (const auto* name : {"config.json", "status.json", "agent.endpoint", "control-token"}) {
      SCOPED_TRACE(name);
      const auto path = root_ / name;
      fs::remove(path);
      if (std::string(kind) == "fifo") {
        // Nobody opens the write end, so a plain blocking open for reading would hang the test
        // here.
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      } else {
        fs::create_symlink(elsewhere, path);
      }
      std::string text;
      EXPECT_EQ(read_state_file(path, text), ReadOutcome::failed);
      EXPECT_EQ(read_state_file(path), std::nullopt);
    }
    EXPECT_EQ(config(root_), Config{.enabled = true});
    EXPECT_EQ(stored_status(root_), std::nullopt);
  }
  fs::remove(root_ / "config.json");
  std::string text;
  // The outcome separates an absent file from an unreadable one, which the overload returning an
  // optional does not: config() needs this to choose between disabled and enabled.
  EXPECT_EQ(read_state_file(root_ / "config.json", text), ReadOutcome::missing);
}

TEST_F(GatewayRoot, PublishKeepsTheOldStatusWhenItCannotWrite) {
  const auto first = Status{.phase = "ready", .mode = "live", .port = 4001, .readonlyVerified = true,
                            .apiSessionReady = true, .checkedAt = 10, .accountSuffix = "6789"};
  publish(root_, first);
  EXPECT_EQ(stored_status(root_), first);
  EXPECT_EQ(read_bytes(root_ / "status.json"),
            R"({"phase":"ready","mode":"live","port":4001,"readonlyVerified":true,"apiSessionReady":true,)"
            R"("checkedAt":10,"accountSuffix":"6789"})");

  // A status.json that the rename cannot replace stays as it was.
  fs::remove(root_ / "status.json");
  fs::create_directories(root_ / "status.json" / "inside");
  // publish() gives the test no result to check, so a failed write is judged by what is left on
  // disk.
  publish(root_, new_status(Config{}, PHASE_STOPPED));
  EXPECT_TRUE(fs::is_directory(root_ / "status.json" / "inside"));
  fs::remove_all(root_ / "status.json");
  publish(root_, first);
  EXPECT_EQ(stored_status(root_), first);

  publish(root_, new_status(Config{.mode = "live"}, PHASE_STOPPED));
  ASSERT_TRUE(stored_status(root_));
  EXPECT_EQ(stored_status(root_)->phase, "stopped");

  // Port 70000 is beyond 65535, the highest TCP port. One bad value makes the whole status count
  // as absent.
  write_bytes(root_ / "status.json", R"(["ready","live",70000,true,true,1,null])");
  EXPECT_FALSE(stored_status(root_));
  fs::remove(root_ / "status.json");
  EXPECT_FALSE(stored_status(root_));
}

TEST_F(GatewayRoot, SecondLeaseIsRefusedUntilTheFirstIsClosed) {
  const auto path = root_ / "desktop.lock";
  write_bytes(path, "kept");
  {
    auto first = lease(path);
    ASSERT_TRUE(first) << first.error();
    // The lock must also exclude a second lease from the same process. A classic fcntl record lock
    // would not, since it never conflicts with its own process.
    EXPECT_EQ(lease(path).error(), "gateway_manager_already_running");
    // Other lock files are independent.
    EXPECT_TRUE(lease(root_ / "watchdog.lock"));
  }
  // The first lease ended with the block above. This one is a temporary, released at the end of
  // the statement, and taking it must not truncate the lock file.
  EXPECT_TRUE(lease(path));
  EXPECT_EQ(read_bytes(path), "kept");
  EXPECT_EQ(lease(base_ / "absent" / "desktop.lock").error(), "cannot_open_gateway_lock");
}

TEST_F(GatewayRoot, LeaseOfAKilledProcessFrees) {
  const auto path = root_ / "watchdog.lock";
  // The pipe makes the parent wait until the child has tried for the lease; without it the parent
  // could ask first and get the lock.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    auto held = lease(path);
    const char verdict = held ? 'y' : 'n';
    (void)!::write(ready[1], &verdict, 1);
    // Keeps held alive and stops the child from returning into the test runner, where it would go
    // on running tests as a second process.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char verdict = 0;
  // The parent has closed its write end, so a child that dies early causes end of file and a
  // result of 0, not an endless wait.
  ASSERT_EQ(::read(ready[0], &verdict, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(verdict, 'y');
  EXPECT_EQ(lease(path).error(), "gateway_manager_already_running");

  // SIGKILL runs no destructors, so the release has to come from the kernel as it tears the
  // process down.
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  // Waiting for the child guarantees that it has ended before the lease is tried again.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(lease(path));
}

TEST_F(GatewayRoot, CredentialsAreKeptEncryptedInTheirOwnDirectoryPerMode) {
  // The spaces around the username must come back unchanged: storing does not trim.
  const Credentials paper{.username = " trader ", .password = "secret-paper", .totp = "JBFHX9CSUMMI2IFV"};
  const Credentials live{.username = "live-user", .password = "secret-live"};
  ASSERT_TRUE(save_credentials(root_, "paper", paper));
  ASSERT_TRUE(save_credentials(root_, "live", live));
  EXPECT_EQ(load_credentials(root_, "paper"), paper);
  EXPECT_EQ(load_credentials(root_, "live"), live);

  const auto stored = read_bytes(root_ / "credentials" / "ibkr-paper.json");
  EXPECT_TRUE(stored.starts_with(local_secrets::ENCRYPTED_MAGIC));
  EXPECT_EQ(stored.find("secret-paper"), std::string::npos);
  EXPECT_EQ(mode_of(root_ / "credentials"), 0700u);
  EXPECT_EQ(mode_of(root_ / "credentials" / "ibkr-paper.json"), 0600u);

  fs::remove(root_ / "credentials" / "ibkr-live.json");
  EXPECT_EQ(load_credentials(root_, "live").error(), "credentials_required");
  // Plain text from an earlier version is read; a text that is not a login is refused.
  write_bytes(root_ / "credentials" / "ibkr-live.json", R"({"username":"u","password":"p"})");
  EXPECT_EQ(load_credentials(root_, "live"), (Credentials{.username = "u", .password = "p"}));
  // The password is a required key, whereas the missing totp in the text before was accepted.
  write_bytes(root_ / "credentials" / "ibkr-live.json", R"({"username":"u"})");
  EXPECT_EQ(load_credentials(root_, "live").error(), "invalid_saved_credentials");
}

// Each limit is tested on both sides: 256 passes and 257 fails for username and authenticator,
// 4096 and 4097 for the password. A username of white space alone counts as blank, including the
// no-break space U+00A0 and the ideographic space U+3000.
TEST_F(GatewayRoot, CredentialLimitsAreCheckedBeforeAnythingIsStored) {
  struct Row {
    const char* name;
    Credentials credentials;
    bool saved;
  };
  const std::vector<Row> rows{
      {"blank username", {.username = " \t ", .password = "p"}, false},
      {"unicode blank username", {.username = "\u00a0\u3000", .password = "p"}, false},
      {"empty username", {.username = "", .password = "p"}, false},
      {"long username", {.username = std::string(257, 'u'), .password = "p"}, false},
      {"longest username", {.username = std::string(256, 'u'), .password = "p"}, true},
      {"empty password", {.username = "u", .password = ""}, false},
      {"long password", {.username = "u", .password = std::string(4097, 'p')}, false},
      {"longest password", {.username = "u", .password = std::string(4096, 'p')}, true},
      {"long authenticator", {.username = "u", .password = "p", .totp = std::string(257, 'A')}, false},
      {"longest authenticator", {.username = "u", .password = "p", .totp = std::string(256, 'A')}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears what an accepted row stored, so that the existence check below speaks for the current
    // row alone.
    fs::remove_all(root_ / "credentials");
    auto saved = save_credentials(root_, "paper", row.credentials);
    EXPECT_EQ(saved.has_value(), row.saved);
    if (!row.saved) {
      EXPECT_EQ(saved.error(), "invalid_credentials");
      // Not even the directory may appear, which shows that the check comes before it is created.
      EXPECT_FALSE(fs::exists(root_ / "credentials"));
    }
  }
}

}  // namespace
}  // namespace managed_gateway::state
