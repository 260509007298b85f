/*
 * Checks that atomic_file::replace swaps a file's whole content and cleans up after itself. Each
 * test works in its own temporary folder and looks at the target, the reported failure stage or
 * the number of directory entries, where one entry too many would be a leftover temporary file.
 */
#include "base/atomic_file.hpp"

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temporary_folder.hpp"

namespace {

namespace fs = std::filesystem;

class AtomicFile : public ::testing::Test {
 protected:

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::size_t entries() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {})); }

  test_support::TemporaryFolder folder{"vrl-atomic"};
  // Bound to folder, so it must be declared after it: members are initialised in declaration
  // order.
  const fs::path& dir = folder.path();
};

TEST_F(AtomicFile, ReplacesContentWithTheRequestedModeAndLeavesNoTemporaryFile) {
  const auto target = dir / "state.json";
  ASSERT_TRUE(atomic_file::replace(target, "old", {.mode = 0644}));
  // The second call asks for another mode than the existing file has, so 0600 afterwards shows
  // that the old file's mode is not kept.
  ASSERT_TRUE(atomic_file::replace(target, "new content", {.mode = 0600, .sync = true}));
  EXPECT_EQ(read(target), "new content");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFile, FailedRenameKeepsTheOldTargetAndRemovesTheTemporaryFile) {
  // A non-empty directory in place of the target makes the rename fail.
  const auto target = dir / "state.json";
  fs::create_directories(target / "child");
  const auto result = atomic_file::replace(target, "new");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().stage, atomic_file::Stage::publish);
  EXPECT_TRUE(fs::is_directory(target / "child"));
  // The directory standing at the target is the one entry; a second would be the temporary file.
  EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFile, MissingDirectoryFailsAtTheWriteStage) {
  const auto result = atomic_file::replace(dir / "absent" / "state.json", "x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().stage, atomic_file::Stage::write);
}

TEST_F(AtomicFile, TargetThatIsASymlinkIsReplacedNotFollowed) {
  const auto outside = dir / "outside.txt";
  { std::ofstream(outside) << "keep"; }
  const auto target = dir / "link.json";
  fs::create_symlink(outside, target);
  ASSERT_TRUE(atomic_file::replace(target, "new"));
  EXPECT_EQ(read(outside), "keep");
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(read(target), "new");
}

}  // namespace
