/*
 * Checks the command that writes the execution audit snapshot to execution-state-audit.json in the
 * data directory. Snapshots go in through the command table: the argument reader checks types and
 * ranges first, then the snapshot's version and time are checked, and only then is the file
 * written under a temporary name and moved into place. The tests compare the exact bytes on disk
 * and the exact error texts, and check that no temporary file stays behind. Several of them depend
 * on process-wide state, namely the process id in the temporary name and the umask.
 */
#include "lib/execution_audit.hpp"

#include "lib/commands.hpp"
#include "shell/headless_shell.hpp"
#include "support/temp_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace storage_test;

constexpr const char* COMMAND = "write_execution_audit_snapshot";

class ExecutionAudit : public TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    // Two levels are missing at the start, so a first write has to create the parent directories
    // as well.
    data_ = root_ / "data" / "nested";
    shell_.emplace(data_);
  }
  fs::path file() const { return data_ / "execution-state-audit.json"; }
  // Wraps the snapshot under the one argument name the command takes. The value may be an object,
  // an array or something malformed, since the reader's refusals are tested through here too.
  Answer write(const JsonValue& snapshot) { return call(*shell_, COMMAND, JsonValue::object({{"snapshot", snapshot}})); }

  fs::path data_;
  std::optional<shell::HeadlessShell> shell_;
};

// The page's keys in another order, plus one the core does not know.
const JsonValue PAGE_SNAPSHOT = JsonValue::parse(R"({
  "brokerPort": 4002, "brokerHost": "127.0.0.1", "extra": [1, 2],
  "activeSignalCount": 5, "pendingIntentCount": 4, "automationEnabledCount": 3,
  "enabledAllocationCount": 2, "allocationCount": 18446744073709551615,
  "writtenAt": " 2026-07-01T13:45:00.5Z", "schemaVersion": 1
})");

// The unknown key "extra" is dropped and the keys come out in a fixed order, while the leading
// space in writtenAt stays. The allocation count is the largest 64-bit unsigned value; passing it
// through a double would round it up to 18446744073709551616.
constexpr const char* WRITTEN =
    R"({"schemaVersion":1,"writtenAt":" 2026-07-01T13:45:00.5Z","allocationCount":18446744073709551615,)"
    R"("enabledAllocationCount":2,"automationEnabledCount":3,"pendingIntentCount":4,"activeSignalCount":5,)"
    R"("brokerHost":"127.0.0.1","brokerPort":4002})";

TEST_F(ExecutionAudit, WritesTheNineKeysInOrderCompactly) {
  EXPECT_EQ(write(PAGE_SNAPSHOT), (Answer{true, "null"}));
  EXPECT_EQ(read_bytes(file()), WRITTEN);
  EXPECT_TRUE(temporary_files(data_).empty());
}

TEST_F(ExecutionAudit, TakesTheNineValuesAsAnArrayToo) {
  // Values are matched by position in the written key order: the fifth, 0, becomes
  // automationEnabledCount and the last, 7497, becomes brokerPort.
  const JsonValue values = JsonValue::parse(R"([1, "2026-07-01T13:45:00Z", 1, 1, 0, 0, 2, "gw.local", 7497])");
  EXPECT_EQ(write(values), (Answer{true, "null"}));
  EXPECT_EQ(read_bytes(file()),
            R"({"schemaVersion":1,"writtenAt":"2026-07-01T13:45:00Z","allocationCount":1,"enabledAllocationCount":1,)"
            R"("automationEnabledCount":0,"pendingIntentCount":0,"activeSignalCount":2,"brokerHost":"gw.local",)"
            R"("brokerPort":7497})");
}

TEST_F(ExecutionAudit, TheSecondSnapshotReplacesTheFirst) {
  ASSERT_TRUE(write(PAGE_SNAPSHOT).ok);
  JsonValue second = PAGE_SNAPSHOT;
  second.set("/brokerHost", "gateway");
  second.set("/pendingIntentCount", 0);
  ASSERT_TRUE(write(second).ok);
  EXPECT_EQ(read_bytes(file()),
            R"({"schemaVersion":1,"writtenAt":" 2026-07-01T13:45:00.5Z","allocationCount":18446744073709551615,)"
            R"("enabledAllocationCount":2,"automationEnabledCount":3,"pendingIntentCount":0,"activeSignalCount":5,)"
            R"("brokerHost":"gateway","brokerPort":4002})");
  // Listing the whole directory also catches leftovers whose names temporary_files might not
  // match.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(data_)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"execution-state-audit.json"});
}

// The temporary file is named after the process, so one that a failed attempt left behind is
// taken over by the next write; the files get the process's default permissions.
TEST_F(ExecutionAudit, TheTemporaryFileIsNamedAfterTheProcessAndTheFileFollowsTheUmask) {
  fs::create_directories(data_);
  const fs::path leftover = data_ / (".execution-state-audit." + std::to_string(::getpid()) + ".tmp");
  write_bytes(leftover, "left by an earlier failed write, longer than the snapshot itself, and more");
  // The umask belongs to the whole process, so it is put back before any expectation runs and
  // cannot leak into later tests.
  const mode_t saved = ::umask(027);
  const auto answer = write(PAGE_SNAPSHOT);
  ::umask(saved);
  EXPECT_EQ(answer, (Answer{true, "null"}));
  EXPECT_EQ(read_bytes(file()), WRITTEN);
  EXPECT_TRUE(temporary_files(data_).empty());
  // The file is removed first so that the mode checked below comes from a new creation under the
  // stricter mask: 0666 with the 077 bits cleared is 0600.
  fs::remove(file());
  ::umask(077);
  EXPECT_TRUE(write(PAGE_SNAPSHOT).ok);
  ::umask(saved);
  EXPECT_EQ(mode_of(file()), 0600u);
}

TEST_F(ExecutionAudit, ABadVersionOrBlankTimeLeavesTheFileAsItWas) {
  ASSERT_TRUE(write(PAGE_SNAPSHOT).ok);
  // Versions 0 and 2 fit in a u8, so they pass the argument reader and reach the snapshot's own
  // check, which accepts 1. The last time value is a no-break space and an ideographic space in
  // UTF-8, so blank means Unicode white space, not just ASCII.
  for (const auto& [key, value] : std::vector<std::pair<std::string, JsonValue>>{
           {"schemaVersion", 2}, {"schemaVersion", 0}, {"writtenAt", ""}, {"writtenAt", "   "},
           {"writtenAt", "\t\n"}, {"writtenAt", "\xC2\xA0\xE3\x80\x80"}}) {
    SCOPED_TRACE(key + " = " + value.text());
    // A fresh copy for each row keeps a single key wrong at a time.
    JsonValue snapshot = PAGE_SNAPSHOT;
    snapshot.set("/" + key, value);
    EXPECT_EQ(write(snapshot), (Answer{false, std::string(execution_audit::INVALID_SNAPSHOT)}));
    EXPECT_EQ(read_bytes(file()), WRITTEN);
  }
}

TEST_F(ExecutionAudit, TheArgumentReaderRefusesMalformedSnapshots) {
  const std::string prefix = "invalid args `snapshot` for command `write_execution_audit_snapshot`: ";
  auto with = [](const char* key, JsonValue value) {
    JsonValue s = PAGE_SNAPSHOT;
    s.set(std::string("/") + key, std::move(value));
    return s;
  };
  JsonValue missing = PAGE_SNAPSHOT;
  missing.erase("/brokerHost");
  // Numbers are checked against the field's width: 70000 exceeds the u16 limit of 65535 and 256
  // the u8 limit of 255. An array must have exactly nine elements, and its length is reported
  // before the short list's contents matter.
  const std::vector<std::pair<JsonValue, std::string>> rows{
      {with("brokerPort", 70000), "invalid value: integer `70000`, expected u16"},
      {with("allocationCount", -1), "invalid value: integer `-1`, expected u64"},
      {with("activeSignalCount", 1.5), "invalid type: floating point `1.5`, expected u64"},
      {with("schemaVersion", 256), "invalid value: integer `256`, expected u8"},
      {with("brokerHost", 1), "invalid type: integer `1`, expected a string"},
      {missing, "missing field `brokerHost`"},
      {JsonValue::parse("[1, \"x\", 1]"), "invalid length 3, expected struct ExecutionAuditSnapshot with 9 elements"},
      {JsonValue("snapshot"), "invalid type: string \"snapshot\", expected struct ExecutionAuditSnapshot"},
  };
  for (const auto& [snapshot, reason] : rows) {
    SCOPED_TRACE(snapshot.text());
    EXPECT_EQ(write(snapshot), (Answer{false, prefix + reason}));
  }
  // Refused arguments never reach the writing step, so not even the directory is created.
  EXPECT_FALSE(fs::exists(data_));
}

// Each failure is the step's prefix followed by the system's own text, nothing in between.
TEST_F(ExecutionAudit, FailuresNameTheStepThatFailedFollowedByTheSystemsText) {
  shell::HeadlessShell no_data{fs::path{}};
  EXPECT_EQ(call(no_data, COMMAND, JsonValue::object({{"snapshot", PAGE_SNAPSHOT}})),
            (Answer{false, "Unable to resolve execution audit directory: no application data directory"}));

  fs::create_directories(root_ / "data");
  // A plain file now sits where the data directory belongs, so creating the directory fails before
  // any snapshot is written.
  write_bytes(data_, "a file where the directory should be");
  EXPECT_EQ(write(PAGE_SNAPSHOT), (Answer{false, "Unable to create execution audit directory: Not a directory"}));

  fs::remove(data_);
  const fs::path temporary = data_ / (".execution-state-audit." + std::to_string(::getpid()) + ".tmp");
  // A directory at the temporary name is not cleared away as a leftover file would be, so creating
  // the new file there fails with "File exists".
  fs::create_directories(temporary);
  EXPECT_EQ(write(PAGE_SNAPSHOT), (Answer{false, "Unable to write execution audit snapshot: File exists"}));
  EXPECT_FALSE(fs::exists(file()));
  fs::remove(temporary);

  // A directory at the final name lets the temporary file be written but makes the move fail. The
  // temporary file must still be cleaned up afterwards.
  fs::create_directories(file() / "occupied");
  EXPECT_EQ(write(PAGE_SNAPSHOT), (Answer{false, "Unable to publish execution audit snapshot: Is a directory"}));
  EXPECT_TRUE(temporary_files(data_).empty());
}

// The temporary name is predictable, so whatever sits there is never opened for writing: a link
// (symbolic or hard) to another file is removed and the file it leads to stays as it was.
// Temporary files of crashed processes (other process ids) go too.
TEST_F(ExecutionAudit, ALinkPlantedAtTheTemporaryNameIsNeverWrittenThrough) {
  fs::create_directories(data_);
  const fs::path outside = root_ / "outside.txt";
  const fs::path temporary = data_ / (".execution-state-audit." + std::to_string(::getpid()) + ".tmp");
  // Both kinds are needed: refusing to follow symbolic links would not help with a hard link,
  // which is simply another name for the same file.
  for (const bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "hard link" : "symbolic link");
    // The file is written anew in each round, before the link exists, so a change made through the
    // link would show up below.
    write_bytes(outside, "someone else's file");
    if (hard) fs::create_hard_link(outside, temporary);
    else fs::create_symlink(outside, temporary);
    write_bytes(data_ / ".execution-state-audit.1.tmp", "left by a crashed process");
    write_bytes(data_ / ".execution-state-audit.4194304.tmp", "left by another crashed process");

    EXPECT_EQ(write(PAGE_SNAPSHOT), (Answer{true, "null"}));
    EXPECT_EQ(read_bytes(outside), "someone else's file");
    EXPECT_EQ(read_bytes(file()), WRITTEN);
    // The planted link and both files named after other process ids must be gone, not only the
    // file this write created.
    EXPECT_TRUE(temporary_files(data_).empty());
  }
}

}  // namespace
