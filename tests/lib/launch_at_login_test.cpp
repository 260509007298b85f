/*
 * Checks that launching at login can be turned on and off, which writes or removes two files: a
 * launch agent property list and a desktop autostart entry. The first tests cover the pure text
 * functions, with their escaping for XML and for the Exec key. The fixture then points HOME at a
 * temporary folder, so the remaining tests switch the setting for real and read the resulting
 * files. HOME and XDG_CONFIG_HOME are process-wide, so they are saved before and restored after a
 * fixture test.
 */
#include "lib/launch_at_login.hpp"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temporary_folder.hpp"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty text, so comparisons against non-empty contents
// still fail.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(LaunchAgentPlist, IsThreeLinesByteForByteWithTheFiveEscapesInOrder) {
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\"><dict><key>Label</key><string>com.ventorel.desktop.background</string>"
      "<key>ProgramArguments</key><array><string>/opt/a&amp;b&lt;c&gt;&quot;d&apos;e/&amp;amp;/ventorel</string></array>"
      "<key>RunAtLoad</key><true/><key>KeepAlive</key><dict><key>SuccessfulExit</key><false/></dict></dict></plist>\n";
  // The ampersand has to be escaped before the other characters, or the "&lt;" made from "<" would
  // turn into "&amp;lt;". Text that already looks escaped gets no exception: "&amp;" in the path
  // becomes "&amp;amp;".
  EXPECT_EQ(app_lifecycle::launch_agent_plist("/opt/a&b<c>\"d'e/&amp;/ventorel"), expected);
}

TEST(LaunchAgentPlist, PathBytesThatAreNotUtf8BecomeReplacementCharacters) {
  // A cut-off but so far valid sequence gives one replacement, whereas bytes that can never begin
  // or continue a valid sequence give one each: three for the encoded surrogate, two for the
  // overlong slash.
  struct Row {
    std::string in, out;
  } rows[] = {
      {"/plain/ascii", "/plain/ascii"},
      {"/caf\xC3\xA9", "/caf\xC3\xA9"},
      {"/bad\xFF/x", "/bad\xEF\xBF\xBD/x"},
      {"/cut\xE6\x97", "/cut\xEF\xBF\xBD"},            // a truncated sequence is one replacement
      {"/surrogate\xED\xA0\x80", "/surrogate\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"/overlong\xC0\xAF", "/overlong\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(app_lifecycle::lossy_utf8(row.in), row.out);
  }
}

// Two layers of escaping apply. Quoting puts a backslash before $, `, " and \, and the desktop
// entry's string rules then double each backslash, so $ gets two in front and a single backslash
// becomes four. A percent sign is doubled because it would otherwise begin a field code.
TEST(AutostartEntry, QuotesTheExecutableForTheDesktopEntryExecKey) {
  struct Row {
    std::string path, exec;
  } rows[] = {
      {"/usr/bin/ventorel-desktop", "Exec=\"/usr/bin/ventorel-desktop\""},
      {"/opt/my apps/v", "Exec=\"/opt/my apps/v\""},
      {"/opt/$HOME/`x`/\"q\"", "Exec=\"/opt/\\\\$HOME/\\\\`x\\\\`/\\\\\"q\\\\\"\""},
      {"/opt/back\\slash", "Exec=\"/opt/back\\\\\\\\slash\""},
      {"/opt/100%/v", "Exec=\"/opt/100%%/v\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    auto text = app_lifecycle::autostart_entry(row.path);
    ASSERT_TRUE(text) << text.error();
    // The line breaks on both sides make this match a whole line, so extra text after the closing
    // quote would fail.
    EXPECT_NE(text->find("\n" + row.exec + "\n"), std::string::npos) << *text;
  }
  // An entry is read line by line, so a path containing a line break is refused instead of being
  // written.
  EXPECT_FALSE(app_lifecycle::autostart_entry("/opt/new\nline"));
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the caller goes on.
void write_bytes_to(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

class LaunchAtLogin : public testing::Test {
 protected:
  void SetUp() override {
    saved_home_ = save("HOME");
    saved_config_ = save("XDG_CONFIG_HOME");
    // Everything is written below HOME, so this keeps the tests away from the real user's
    // settings. XDG_CONFIG_HOME is unset because it would otherwise move the autostart entry
    // elsewhere.
    setenv("HOME", root_.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
  }
  void TearDown() override {
    restore("HOME", saved_home_);
    restore("XDG_CONFIG_HOME", saved_config_);
  }
  static std::optional<std::string> save(const char* name) {
    const char* v = std::getenv(name);
    // The value is copied because a later setenv may invalidate the pointer from getenv. An unset
    // variable stays distinct from an empty one, so restore can unset it again.
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  fs::path plist() const { return root_ / "Library/LaunchAgents/com.ventorel.desktop.background.plist"; }
  test_support::TemporaryFolder folder_{"vrl-launch"};
  fs::path root_ = folder_.path();
  std::optional<std::string> saved_home_, saved_config_;
};

TEST_F(LaunchAtLogin, EnablingWritesThePropertyListAndTheAutostartEntryOnceDisablingRemovesThem) {
  ASSERT_EQ(app_lifecycle::launch_agent_path(), plist());
  EXPECT_FALSE(app_lifecycle::launch_at_login_enabled());
  ASSERT_TRUE(app_lifecycle::set_launch_at_login(true));
  // Enabling twice must succeed and leave the same single file behind.
  ASSERT_TRUE(app_lifecycle::set_launch_at_login(true));
  EXPECT_TRUE(app_lifecycle::launch_at_login_enabled());
  // The link /proc/self/exe names the running program, here the test binary, and that is the path
  // both files must start.
  EXPECT_EQ(read_file(plist()), app_lifecycle::launch_agent_plist(fs::read_symlink("/proc/self/exe").string()));
  const fs::path entry = root_ / ".config/autostart/com.ventorel.desktop.background.desktop";
  EXPECT_NE(read_file(entry).find("Exec=\"" + fs::read_symlink("/proc/self/exe").string() + "\""), std::string::npos);
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(plist().parent_path())) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1u) << "no temporary file may remain";

  ASSERT_TRUE(app_lifecycle::set_launch_at_login(false));
  EXPECT_FALSE(fs::exists(plist()));
  EXPECT_FALSE(fs::exists(entry));
  // Only the files are removed; the directory stays, since other programs may keep their agents
  // there.
  EXPECT_TRUE(fs::is_directory(plist().parent_path()));
  EXPECT_TRUE(app_lifecycle::set_launch_at_login(false)) << "disabling when off succeeds";
}

// The property list gets the process's default permissions, and is written through a new file of
// a random name: another file of the user linked in at the name an earlier version reused (hard
// or symbolic) is left as it was.
TEST_F(LaunchAtLogin, ThePropertyListHasDefaultPermissionsAndNoPlantedLinkIsWrittenThrough) {
  // The mask is restored before the assertion, because a failing ASSERT leaves the test at once
  // and would skip the restoring call. With 077 masked out, 0666 becomes 0600.
  const mode_t saved = ::umask(077);
  const auto enabled = app_lifecycle::set_launch_at_login(true);
  ::umask(saved);
  ASSERT_TRUE(enabled) << enabled.error();
  EXPECT_EQ(fs::status(plist()).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  const fs::path agents = plist().parent_path();
  const fs::path victim = root_ / "notes.txt";
  write_bytes_to(victim, "the user's own text");
  fs::create_hard_link(victim, agents / "com.ventorel.desktop.background.plist.tmp");
  fs::create_symlink(victim, agents / ".com.ventorel.desktop.background.plist.tmp");
  // Removing the property list makes the next call write it anew while both links are in place.
  fs::remove(plist());
  ASSERT_TRUE(app_lifecycle::set_launch_at_login(true));
  EXPECT_EQ(read_file(plist()), app_lifecycle::launch_agent_plist(fs::read_symlink("/proc/self/exe").string()));
  EXPECT_EQ(read_file(victim), "the user's own text");
  // A count of two shows that the planted hard link is still there, neither replaced nor deleted;
  // symbolic links do not add to it.
  EXPECT_EQ(fs::hard_link_count(victim), 2u);
}

TEST_F(LaunchAtLogin, AutostartEntryFollowsXdgConfigHome) {
  const fs::path config = root_ / "cfg";
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  EXPECT_EQ(app_lifecycle::autostart_entry_path(), config / "autostart/com.ventorel.desktop.background.desktop");
  // A relative XDG_CONFIG_HOME is ignored and the path falls back to .config below HOME.
  setenv("XDG_CONFIG_HOME", "relative/cfg", 1);
  EXPECT_EQ(app_lifecycle::autostart_entry_path(), root_ / ".config/autostart/com.ventorel.desktop.background.desktop");
}

TEST_F(LaunchAtLogin, WithoutAUsableHomeBothDirectionsFailAndItReadsAsOff) {
  // The cast gives the list a single element type; a bare nullptr beside string literals would not
  // compile. Unset, empty and relative values are all treated as no home at all.
  for (const char* home : {static_cast<const char*>(nullptr), "", "relative/home"}) {
    SCOPED_TRACE(home ? home : "(unset)");
    if (home) setenv("HOME", home, 1);
    else unsetenv("HOME");
    EXPECT_EQ(app_lifecycle::launch_agent_path(), std::nullopt);
    for (const bool enabled : {true, false}) {
      const auto result = app_lifecycle::set_launch_at_login(enabled);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), "User home is unavailable");
    }
    EXPECT_FALSE(app_lifecycle::launch_at_login_enabled());
  }
}

// A failure is the system's own text, nothing added; the earlier state stays.
TEST_F(LaunchAtLogin, FailuresAreTheSystemsOwnText) {
  const fs::path agents = plist().parent_path();
  write_bytes_to(root_ / "Library", "a file where the directory should be");
  auto result = app_lifecycle::set_launch_at_login(true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Not a directory");
  // The obstacle must go before the next step can create the directories below Library.
  fs::remove(root_ / "Library");

  // A directory that is not empty at the property list's own path blocks both directions: a file
  // cannot be moved over it, and it cannot be removed either, which gives the two different system
  // texts below.
  fs::create_directories(plist() / "occupied");
  result = app_lifecycle::set_launch_at_login(true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Is a directory");
  EXPECT_TRUE(fs::is_directory(plist() / "occupied"));
  result = app_lifecycle::set_launch_at_login(false);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Directory not empty");
}

}  // namespace
