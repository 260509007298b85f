// The watchdog loop and the headless paper mode over real state files, with the sleeps, the
// relaunch and the supervisor replaced.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

#include "base/local_secrets.hpp"
#include "managed_gateway/credentials.hpp"
#include "managed_gateway/headless.hpp"
#include "managed_gateway/leases.hpp"
#include "managed_gateway/managed_gateway.hpp"
#include "managed_gateway/state_files.hpp"
#include "managed_gateway/watchdog.hpp"
#include "support/json_value.hpp"
#include "support/temporary_folder.hpp"

namespace managed_gateway {
namespace {

namespace fs = std::filesystem;
using storage_test::read_bytes;

// Shared ground for the watchdog and headless tests: a folder of its own with the state root
// inside it and the key directory beside it. The key directory is handed over through an
// environment variable, which is process-wide, so TearDown must take it back.
class Root : public ::testing::Test {
 protected:
  // A fresh folder each time, so that a test may start over within itself.
  void SetUp() override {
    // TearDown has emptied the optional before a second SetUp, and emplace would in any case
    // destroy an older folder before making the new one.
    folder_.emplace("vrl-modes");
    base_ = folder_->path();
    root_ = base_ / "managed-gateway";
    fs::create_directories(root_);
    ::setenv(local_secrets::KEY_DIRECTORY_ENV, (base_ / "keys").c_str(), 1);
  }
  // Leaves folder_ empty, so a test may call TearDown and SetUp by hand in pairs and the
  // framework's own last TearDown still finds a folder to drop.
  void TearDown() override {
    ::unsetenv(local_secrets::KEY_DIRECTORY_ENV);
    folder_.reset();
  }
  // The assertion sits in a helper, so a failed save is reported and ends only this helper; the
  // test that called it runs on.
  void save(const state::Config& config) { ASSERT_TRUE(state::save_config(root_, config)); }

  std::optional<test_support::TemporaryFolder> folder_;
  fs::path base_;
  fs::path root_;
  // The configuration that asks for a running paper gateway. Tests start from it and change one
  // condition, so that condition alone explains a different result.
  const state::Config running_{.gatewayPath = "/g", .mode = "paper", .enabled = true, .desiredRunning = true};
};

// Runs the real loop with its two outside effects replaced: a pause is written down instead of
// waited for, and a relaunch is counted. The hooks let a test change the state files between two
// looks of the loop, all on one thread.
class Watchdog : public Root {
 protected:
  // The returned functions capture this fixture, and the hooks are looked up at call time, so a
  // test may set them before or after it asks for the parts.
  watchdog::Parts parts() {
    return {.sleep =
                [this](std::chrono::seconds pause) {
                  // Recorded before the hook runs, so the number the hook receives counts the
                  // present pause: the first pause passes 1.
                  sleeps_.push_back(pause.count());
                  if (on_sleep_) on_sleep_(sleeps_.size());
                },
            .relaunch = [this] {
              ++relaunches_;
              if (on_relaunch_) on_relaunch_();
            }};
  }
  std::vector<long> sleeps_;
  int relaunches_ = 0;
  std::function<void(std::size_t)> on_sleep_;
  std::function<void()> on_relaunch_;
};

// No desktop ever takes the lock here, so each look finds it gone. Three rounds of a 5 and a 15
// second pause go with the three relaunches, and the seventh pause, of 5 seconds, comes before the
// look that finds the budget spent and writes the halt.
TEST_F(Watchdog, RelaunchesAGoneDesktopThreeTimesThenRecordsTheHalt) {
  save(running_);
  auto p = parts();
  watchdog::watch(root_, p);
  EXPECT_EQ(relaunches_, 3);
  EXPECT_EQ(sleeps_, (std::vector<long>{5, 15, 5, 15, 5, 15, 5}));
  EXPECT_EQ(read_bytes(root_ / state::HALTED_FILE), "desktop_restart_budget_exhausted");
  EXPECT_EQ(state::stored_status(root_)->phase, "desktop_restart_budget_exhausted");
  // The lock it took to look is let go again.
  EXPECT_TRUE(state::lease(root_ / state::DESKTOP_LOCK_FILE));
}

// A relaunched desktop that holds its lock for a while is not counted again; the count is
// never reset, so the budget is still three in all.
TEST_F(Watchdog, LiveDesktopIsLeftAloneAndTheCountIsNeverReset) {
  save(running_);
  std::optional<state::Lease> desktop;
  on_relaunch_ = [&] {
    // Taking the lock inside the relaunch makes the first relaunched desktop look alive from then
    // on. The later relaunches take no lock, so they count as gone again.
    if (relaunches_ == 1) desktop = *state::lease(root_ / state::DESKTOP_LOCK_FILE);
  };
  on_sleep_ = [&](std::size_t count) {
    // The pauses up to the twelfth pass with one relaunch made. Once the lock is free the loop
    // uses the two relaunches still left, which gives three in all; a count reset by the long
    // healthy stretch would give four.
    if (count == 12) desktop.reset();  // the relaunched desktop goes away
  };
  auto p = parts();
  watchdog::watch(root_, p);
  EXPECT_EQ(relaunches_, 3);
  EXPECT_GT(sleeps_.size(), 12u);
  EXPECT_EQ(read_bytes(root_ / state::HALTED_FILE), "desktop_restart_budget_exhausted");
}

// Each row ends the loop in a different way while the desktop is gone, which would otherwise lead
// to a relaunch. The stop marker is made as a directory in the first row, so its presence is what
// counts, not its content.
TEST_F(Watchdog, EndsWithoutRelaunchOnAConfirmedQuitOrAStoppedGateway) {
  struct Row {
    const char* name;
    std::function<void()> arrange;
  };
  const std::vector<Row> rows{
      {"desktop-stopped", [this] { fs::create_directory(root_ / state::DESKTOP_STOPPED_FILE); }},
      {"desiredRunning false",
       [this] { save(state::Config{.gatewayPath = "/g", .mode = "paper", .enabled = true}); }},
      {"no configuration", [this] { fs::remove(root_ / state::CONFIG_FILE); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row needs a state root without the marks of the row before. The arrange functions read
    // root_ when called, so they act on the new folder although the table was built with the old
    // one.
    TearDown();
    SetUp();
    save(running_);
    // SetUp renews only the folder; what the replaced parts recorded must be cleared here, or the
    // counts of the rows would add up.
    sleeps_.clear();
    relaunches_ = 0;
    // A desktop runs at first, then the condition appears.
    std::optional<state::Lease> desktop = *state::lease(root_ / state::DESKTOP_LOCK_FILE);
    // Both changes happen within the third pause, so the loop never looks at a root where the
    // desktop is gone but the reason to end is not there yet. The hook refers to locals of this
    // round and is replaced in the next.
    on_sleep_ = [&](std::size_t count) {
      if (count == 3) {
        desktop.reset();
        row.arrange();
      }
    };
    auto p = parts();
    watchdog::watch(root_, p);
    EXPECT_EQ(relaunches_, 0);
    // Three pauses mean that the loop ended at the first look after the condition appeared,
    // without the longer pause that goes with a relaunch.
    EXPECT_EQ(sleeps_.size(), 3u);
    EXPECT_FALSE(fs::exists(root_ / state::HALTED_FILE));
  }
}

// Runs the headless mode with temporary files as its three streams and with stop, claim and
// supervise replaced by recorders. Configuration, credentials and locks stay real files under the
// root.
class Headless : public Root {
 protected:
  headless::Parts parts() {
    return {.stop = [this](const fs::path& root) { stopped_.push_back(root); },
            .claim_root = [this](const fs::path& root) { claimed_.push_back(root); },
            .supervise = [this](const fs::path& root) {
              supervised_.push_back(root);
              // Asks for the same lock from inside the supervisor. A refusal means that the mode
              // holds it at this moment; a lease won here by mistake would end with the
              // expression.
              lock_held_while_supervising_ = !state::lease(root / state::DESKTOP_LOCK_FILE);
              // Read during the call, because the flag after the run would not show that it was
              // set before supervising began.
              readonly_while_supervising_ = READONLY.load();
            }};
  }
  // Runs the mode with `input` on standard input; keeps what it printed.
  void run(const std::vector<std::string>& arguments, const std::string& input = "") {
    std::FILE* in = std::tmpfile();
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    std::fwrite(input.data(), 1, input.size(), in);
    // Writing left the position at the end; without going back the mode would read an empty input.
    std::rewind(in);
    auto p = parts();
    headless::run(arguments, p, in, out, err);
    // contents closes the file it reads, so only the input is left to close below.
    out_ = contents(out);
    err_ = contents(err);
    std::fclose(in);
  }
  // Takes over the stream: it flushes, reads from the start and closes it, so each stream may be
  // passed once.
  static std::string contents(std::FILE* file) {
    std::fflush(file);
    std::rewind(file);
    std::string text;
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
    std::fclose(file);
    return text;
  }

  // Lists rather than flags, so that a test also sees a call made twice or with another root.
  std::vector<fs::path> stopped_, claimed_, supervised_;
  bool lock_held_while_supervising_ = false;
  bool readonly_while_supervising_ = false;
  std::string out_, err_;
};

TEST_F(Headless, RelativeOrMissingRootDoesNothing) {
  // The working directory moves into the temporary folder so that a relative root, if it were
  // used, would appear there and be noticed. It is process-wide, so it is put back before the
  // checks.
  const auto cwd = fs::current_path();
  fs::current_path(base_);
  run({"relative/root"});
  run({"relative/root", "status"});
  run({});
  fs::current_path(cwd);
  EXPECT_FALSE(fs::exists(base_ / "relative"));
  EXPECT_TRUE(out_.empty());
  EXPECT_TRUE(supervised_.empty());
}

TEST_F(Headless, CreatesAProtectedRoot) {
  // Neither folder exists yet, so the mode has to create the parent as well; the last one must
  // come out with mode 0700.
  const auto fresh = base_ / "a" / "b";
  run({fresh.string(), "status"});
  EXPECT_EQ(fs::status(fresh).permissions(), fs::perms::owner_all);
}

TEST_F(Headless, ImportSavesPaperCredentialsFromStandardInput) {
  run({root_.string(), "import"}, R"({"username":" trader ","password":"secret","totp":"JBSWY3DPEHPK3PXP"})");
  EXPECT_EQ(out_, "credentials_saved\n");
  EXPECT_EQ(err_, "");
  auto stored = state::load_credentials(root_, "paper");
  ASSERT_TRUE(stored) << stored.error();
  // The blanks around the name are kept as given, and the record lands under paper alone: the same
  // root has no live credentials afterwards.
  EXPECT_EQ(*stored, (state::Credentials{.username = " trader ", .password = "secret", .totp = "JBFHX9CSUMMI2IFV"}));
  EXPECT_FALSE(state::load_credentials(root_, "live"));
}

TEST_F(Headless, ImportPrintsNothingForInputThatIsNotOneCredentialsRecord) {
  const std::string record = R"({"username":"u","password":"p"})";
  // The record has 31 bytes, so 16354 blanks bring it to 16385. Trailing blanks are valid JSON,
  // which leaves the length as the one reason to refuse that row.
  const std::vector<std::pair<const char*, std::string>> rows{
      {"longer than 16384 bytes", record + std::string(16385 - record.size(), ' ')},
      {"not JSON", "username=u"},
      {"not UTF-8", "{\"username\":\"u\xff\",\"password\":\"p\"}"},
      {"a key twice", R"({"username":"u","password":"p","password":"q"})"},
      {"two values", record + record},
      {"empty", ""},
  };
  for (const auto& [name, input] : rows) {
    SCOPED_TRACE(name);
    run({root_.string(), "import"}, input);
    EXPECT_EQ(out_, "");
    EXPECT_EQ(err_, "");
    // Refused input must not only print nothing but also store nothing. The rows share one root,
    // so the error stays the one for credentials that were never saved.
    const auto stored = state::load_credentials(root_, "paper");
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), "credentials_required");
  }
  // One blank fewer makes exactly 16384 bytes, the largest input that is still taken.
  run({root_.string(), "import"}, record + std::string(16384 - record.size(), ' '));
  EXPECT_EQ(out_, "credentials_saved\n");
}

TEST_F(Headless, ImportOfRefusedCredentialsPrintsTheCodeOnStandardError) {
  // This is a well-formed record, so it gets past the reading and is refused for its blank name.
  // That refusal is printed, unlike input that is no record at all.
  run({root_.string(), "import"}, R"({"username":"   ","password":"p"})");
  EXPECT_EQ(out_, "");
  EXPECT_EQ(err_, "invalid_credentials\n");
}

TEST_F(Headless, StatusPrintsTheViewAsOneLineOfJson) {
  save(running_);
  run({root_.string(), "status"});
  ASSERT_FALSE(out_.empty());
  // find gives the first line break, so equality with the last position proves that there is one
  // and that it ends the output.
  EXPECT_EQ(out_.find('\n'), out_.size() - 1);
  test_support::JsonValue parsed;
  ASSERT_NO_THROW(parsed = test_support::JsonValue::parse(out_.substr(0, out_.size() - 1)));
  std::vector<std::string> keys = parsed.keys();
  // Sorted so that this check is about which keys exist; the check of the first 36 characters
  // below covers the order at the start.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"config", "detectedPaths", "status"}));
  EXPECT_EQ(out_.substr(0, 36), R"({"config":{"gatewayPath":"/g","mode")");
}

TEST_F(Headless, StopActionStopsOnceAndSupervisesNothing) {
  run({root_.string(), "stop"});
  EXPECT_EQ(stopped_, std::vector<fs::path>{root_});
  EXPECT_TRUE(supervised_.empty());
}

TEST_F(Headless, SupervisesOnlyAPaperGatewayThatNobodyElseSupervises) {
  // Everything but the mode asks for a running gateway, so the live mode alone keeps it from being
  // supervised.
  save(state::Config{.gatewayPath = "/g", .mode = "live", .enabled = true, .desiredRunning = true});
  run({root_.string()});
  EXPECT_TRUE(supervised_.empty());

  save(running_);
  {
    // This lease plays a desktop that already supervises the root. The block ends its life before
    // the run that is meant to succeed.
    auto desktop = state::lease(root_ / state::DESKTOP_LOCK_FILE);
    ASSERT_TRUE(desktop);
    run({root_.string()});
    EXPECT_TRUE(supervised_.empty());
  }

  // Cleared first, so that the true seen by the supervisor can come only from this run.
  READONLY.store(false);
  run({root_.string(), "anything-else"});
  // One entry in each list after three runs: the live run and the run against a held lock neither
  // supervised nor claimed the root. The word after the root is no known action and leads to
  // supervising.
  EXPECT_EQ(supervised_, std::vector<fs::path>{root_});
  EXPECT_EQ(claimed_, std::vector<fs::path>{root_});
  EXPECT_TRUE(lock_held_while_supervising_);
  EXPECT_TRUE(readonly_while_supervising_);
  EXPECT_TRUE(state::lease(root_ / state::DESKTOP_LOCK_FILE)) << "the lock outlived the supervisor";
}

}  // namespace
}  // namespace managed_gateway
