/*
 * Checks which URIs count as blobs of the page's own origin, and which path a download is saved
 * under. Each download test gets its own temporary folder, so the files made with touch are what a
 * suggested name can collide with.
 */
#include "shell/downloads.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/temporary_folder.hpp"

namespace {
namespace fs = std::filesystem;

struct DownloadsTest : ::testing::Test {
  test_support::TemporaryFolder folder{"vrl-downloads"};
  // Must stay declared after folder: members are initialised in declaration order, and this
  // reference is taken from it.
  const fs::path& dir = folder.path();
  void touch(const std::string& name) { std::ofstream(dir / name) << "x"; }
};

TEST(PageBlob, OnlyBlobsOfThePagesOwnOrigin) {
  // The localhostile row begins with the whole origin text, so a bare prefix comparison would
  // wrongly accept it.
  const struct {
    const char* uri;
    bool page;
  } rows[] = {
      {"blob:ventorel://localhost/2b3c4d", true},
      {"blob:ventorel://localhost", false},
      {"blob:ventorel://localhostile/2b3c", false},
      {"blob:https://example.com/2b3c", false},
      {"ventorel://localhost/index.html", false},
      {"blob:null/2b3c", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.uri);
    EXPECT_EQ(shell::is_page_blob(row.uri, "ventorel://localhost"), row.page);
  }
}

TEST_F(DownloadsTest, SuggestedNamesBecomePlainFileNamesInTheFolder) {
  const struct {
    const char* suggested;
    const char* saved;
  } rows[] = {
      {"ventorel-diagnostics-2026-12-14.json", "ventorel-diagnostics-2026-12-14.json"},
      {"../../.bashrc", ".bashrc"},
      {"/etc/passwd", "passwd"},
      {"a\\b\\c.json", "c.json"},
      {"line\nbreak\x7f.json", "linebreak.json"},
      {"..", "download"},
      {"", "download"},
      {"dir/", "download"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.suggested);
    EXPECT_EQ(shell::download_destination(dir, row.suggested), dir / row.saved);
  }
}

// The steps build on each other: "report (2).json" is expected only because "report (1).json" was
// created just before.
TEST_F(DownloadsTest, AnExistingFileIsNeverReplaced) {
  touch("report.json");
  EXPECT_EQ(shell::download_destination(dir, "report.json"), dir / "report (1).json");
  touch("report (1).json");
  EXPECT_EQ(shell::download_destination(dir, "report.json"), dir / "report (2).json");
  touch(".hidden");
  // A leading dot starts no extension, so the number goes at the end.
  EXPECT_EQ(shell::download_destination(dir, ".hidden"), dir / ".hidden (1)");
  touch("notes");
  EXPECT_EQ(shell::download_destination(dir, "notes"), dir / "notes (1)");
}

}  // namespace
