/*
 * Runs the step that writes the web process's module folder against real directories, and checks
 * what it creates, removes, sets aside or refuses. A table of starting states drives the main
 * test: each row arranges a data directory, the step runs once, and the result is compared with
 * the row's counts and with a snapshot of what lies outside. Separate tests cover folders of
 * another user, repeated starts and a nearly full disk, the last in a child process with its own
 * small file system. Cases that need a second user run only as root.
 */
#include "shell/page_bridge_folder.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "support/temporary_folder.hpp"

namespace {
namespace fs = std::filesystem;

// Differs from PLANTED, so reading the module back tells whether the new bytes or a planted file
// ended up in the folder.
const std::vector<std::uint8_t> MODULE = {0x7f, 'E', 'L', 'F', 2, 1, 1, 0, 'o', 'u', 'r', 's'};
const std::string PLANTED = "planted module";

// Another user: a second uid exists for the tests only when they run as root (as CI runs them).
std::optional<uid_t> other_user() {
  if (::geteuid() != 0) return std::nullopt;
  if (const passwd* nobody = ::getpwnam("nobody")) return nobody->pw_uid;
  // Without an account called nobody a plain number still serves, because changing an owner needs
  // a uid and no passwd entry.
  return 65534;
}

void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A file that cannot be opened reads as an empty string, so a missing module shows up as a failed
// comparison and not as an exception.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Uses lstat so that a link is reported as itself and not as its target. On failure the
// expectation is recorded and the zeroed struct is returned, so the mode checks that follow fail
// too.
struct stat status_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

// Call this only when other_user() has a value, since it is dereferenced unchecked; table rows
// that use it set needs_other_user. lchown changes a link itself, not what it points to. The
// assertion leaves only this helper, so the calling test goes on after a failure.
void give_away(const fs::path& path) { ASSERT_EQ(::lchown(path.c_str(), *other_user(), *other_user()), 0) << path; }

// A folder that does not exist gives an empty set, because the error_code constructor then yields
// the end iterator. The checks on the webview folder rely on this, as that folder may be absent.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) names.insert(entry.path().filename().string());
  return names;
}

std::set<std::string> names_starting(const fs::path& folder, std::string_view prefix) {
  std::set<std::string> found;
  for (const auto& name : names_in(folder))
    if (name.starts_with(prefix)) found.insert(name);
  return found;
}

// Paths used by the table rows. Nothing here creates them: the test makes data and outside, and a
// row makes the others when its state needs them.
struct Places {
  fs::path data;     // the application's data directory
  fs::path outside;  // a folder outside it, as another user's would be
  // The suffix is fixed so that a row can plant a folder that looks like one from an earlier start
  // before the step runs.
  fs::path earlier() const { return data / (std::string(shell::PAGE_BRIDGE_FOLDER_PREFIX) + "0123456789abcdef"); }
  fs::path old_folder() const { return data / shell::EARLIER_PAGE_BRIDGE_FOLDER; }
};

// A folder holding a planted module, at `path`.
void planted_folder(const fs::path& path) {
  // Missing parents are created as well, so a row may pass a deeply nested path. The second file
  // makes sure that removal has to deal with more than the module's own name.
  fs::create_directories(path);
  write_text(path / shell::PAGE_BRIDGE_MODULE_NAME, PLANTED);
  write_text(path / "other.so", PLANTED);
}

// One starting state and its expected outcome. The counts are the entries named with
// SET_ASIDE_PREFIX after a single call, so 0 and 0 mean that nothing was kept under such a name.
struct Row {
  const char* state;
  // Rows that call give_away need this set to true, or they would run without a second uid to give
  // files to.
  bool needs_other_user;
  std::function<void(const Places&)> arrange;
  // What must be set aside, in the data directory and in its webview folder.
  int set_aside_in_data;
  int set_aside_in_webview;
};

const Row ROWS[] = {
    {"nothing from earlier starts", false, [](const Places&) {}, 0, 0},
    {"an earlier start's folder", false, [](const Places& p) { planted_folder(p.earlier()); }, 0, 0},
    {"the earlier versions' folder with a planted module", false,
     [](const Places& p) { planted_folder(p.old_folder()); }, 0, 0},
    {"the earlier versions' folder open to everyone, with another user's module", true,
     [](const Places& p) {
       planted_folder(p.old_folder());
       ::chmod(p.old_folder().c_str(), 0777);
       // Only the file changes owner. The folder still belongs to the user running the test, so
       // the row expects it to be removed and not set aside.
       give_away(p.old_folder() / shell::PAGE_BRIDGE_MODULE_NAME);
     },
     0, 0},
    {"the earlier versions' folder as a link to another user's folder", false,
     [](const Places& p) {
       planted_folder(p.outside / "theirs");
       fs::create_directories(p.old_folder().parent_path());
       // The link itself has to go while the folder it points to keeps its contents, which the
       // comparison of the outside folder checks.
       fs::create_directory_symlink(p.outside / "theirs", p.old_folder());
     },
     0, 0},
    {"the earlier versions' folder as a FIFO", false,
     [](const Places& p) {
       // Only the parent is created, because mkfifo must make the last path component itself and
       // fails if it exists.
       fs::create_directories(p.old_folder().parent_path());
       ASSERT_EQ(::mkfifo(p.old_folder().c_str(), 0666), 0);
     },
     0, 0},
    {"the earlier versions' folder owned by another user", true,
     [](const Places& p) {
       planted_folder(p.old_folder());
       // Here the folder itself changes owner, so it is expected to be set aside in the webview
       // folder where it stood, not in the data directory.
       give_away(p.old_folder());
     },
     0, 1},
    {"a directory at the module's name", false,
     [](const Places& p) {
       // Covers a directory where a file would be expected, once with something inside it and once
       // empty.
       fs::create_directories(p.old_folder() / shell::PAGE_BRIDGE_MODULE_NAME / "inner");
       fs::create_directories(p.earlier() / shell::PAGE_BRIDGE_MODULE_NAME);
     },
     0, 0},
    {"an earlier start's name as a link to another user's folder", false,
     [](const Places& p) {
       planted_folder(p.outside / "theirs");
       fs::create_directory_symlink(p.outside / "theirs", p.earlier());
     },
     0, 0},
    {"an earlier start's name as a FIFO", false, [](const Places& p) { ASSERT_EQ(::mkfifo(p.earlier().c_str(), 0666), 0); },
     0, 0},
    {"an earlier start's folder owned by another user", true,
     [](const Places& p) {
       planted_folder(p.earlier());
       give_away(p.earlier());
     },
     1, 0},
    {"an earlier start's folder holding another user's folder", true,
     [](const Places& p) {
       planted_folder(p.earlier() / "nested");
       // The outer folder is still this user's, but one nested folder is not. The row expects one
       // set-aside entry in the data directory.
       give_away(p.earlier() / "nested");
     },
     1, 0},
    {"an earlier start's folder holding links out of the data directory", false,
     [](const Places& p) {
       planted_folder(p.outside / "theirs");
       planted_folder(p.earlier());
       // Removal must delete these two links without following them; following either would change
       // the outside folder and fail the final comparison.
       fs::create_directory_symlink(p.outside / "theirs", p.earlier() / "folder-link");
       fs::create_symlink(p.outside / "theirs" / shell::PAGE_BRIDGE_MODULE_NAME, p.earlier() / "file-link.so");
     },
     0, 0},
    {"an earlier start's folder that its owner cannot read", false,
     [](const Places& p) {
       // Plant first, then take the permissions away: without root, nothing could be written into
       // a folder of mode 0.
       planted_folder(p.earlier());
       ::chmod(p.earlier().c_str(), 0);
     },
     0, 0},
    {"a tree deeper than removal goes", false,
     [](const Places& p) {
       fs::path deep = p.earlier();
       // Forty levels lie below the earlier folder before the planted files, and the row expects
       // the tree to be set aside instead of removed.
       for (int i = 0; i < 40; ++i) deep /= "d";
       planted_folder(deep);
     },
     1, 0},
    {"a folder with more entries than one start removes", false,
     [](const Places& p) {
       planted_folder(p.earlier());
       // Together with the two planted files this makes 10,052 entries in one folder, which is
       // expected to end up set aside.
       for (int i = 0; i < 10'050; ++i) write_text(p.earlier() / ("f" + std::to_string(i)), "");
     },
     1, 0},
    {"what a start before set aside, its own and another user's", true,
     [](const Places& p) {
       // Of the two set-aside folders only the second is given away. The expected count of 1 means
       // that the user's own is removed and the other stays.
       planted_folder(p.data / (std::string(shell::SET_ASIDE_PREFIX) + "aaaaaaaaaaaaaaaa"));
       planted_folder(p.data / (std::string(shell::SET_ASIDE_PREFIX) + "bbbbbbbbbbbbbbbb"));
       give_away(p.data / (std::string(shell::SET_ASIDE_PREFIX) + "bbbbbbbbbbbbbbbb"));
     },
     1, 0},
    {"a webview folder that is a link to another user's folder", false,
     [](const Places& p) {
       planted_folder(p.outside / "webview" / "extension");
       // With webview as a link, the earlier versions' folder resolves to a path in the outside
       // folder, and its contents there must survive.
       fs::create_directory_symlink(p.outside / "webview", p.data / "webview");
     },
     0, 0},
    {"a data directory open to everyone", false, [](const Places& p) { ::chmod(p.data.c_str(), 0777); }, 0, 0},
};

// What another user's folder held before the step, to compare after.
std::map<std::string, std::string> contents_below(const fs::path& folder) {
  // Keys are paths relative to the folder, so two snapshots can be equal even when the folder was
  // moved in between. Entries that are not regular files are recorded as "<other>", which still
  // shows when one appears or vanishes. Directory links are not descended into, the iterator's
  // default.
  std::map<std::string, std::string> found;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error))
    found[it->path().lexically_relative(folder).string()] = it->is_regular_file() ? read_text(it->path()) : "<other>";
  return found;
}

TEST(PageBridgeFolder, EachStartGetsAFolderHoldingOnlyItsOwnModuleWhateverEarlierStartsLeft) {
  for (const auto& row : ROWS) {
    SCOPED_TRACE(row.state);
    // Skips just this row. GTEST_SKIP would return from the test and drop the remaining rows with
    // it.
    if (row.needs_other_user && !other_user()) {
      std::printf("skipped without a second user (not root): %s\n", row.state);
      continue;
    }
    test_support::TemporaryFolder root("vrl-page-bridge-folder");
    const Places places{root.path() / "data", root.path() / "outside"};
    fs::create_directories(places.data);
    ::chmod(places.data.c_str(), 0700);
    fs::create_directories(places.outside);
    row.arrange(places);
    // Taken after the row is arranged and right before the step, so a difference later can come
    // only from the step.
    const auto outside_before = contents_below(places.outside);

    const auto folder = shell::write_page_bridge_folder(places.data, MODULE);
    // An assertion and not an expectation, because the checks below dereference the result.
    ASSERT_TRUE(folder.has_value()) << folder.error();

    // A new folder of this user's, 0700, directly in the data directory, with the module alone.
    EXPECT_EQ(folder->parent_path(), places.data);
    EXPECT_TRUE(folder->filename().string().starts_with(shell::PAGE_BRIDGE_FOLDER_PREFIX));
    const auto made = status_of(*folder);
    EXPECT_TRUE(S_ISDIR(made.st_mode));
    EXPECT_EQ(made.st_uid, ::geteuid());
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so those must be
    // clear too.
    EXPECT_EQ(made.st_mode & 07777, 0700u);
    EXPECT_EQ(names_in(*folder), std::set<std::string>{std::string(shell::PAGE_BRIDGE_MODULE_NAME)});
    const auto module_path = *folder / shell::PAGE_BRIDGE_MODULE_NAME;
    const auto module_status = status_of(module_path);
    EXPECT_TRUE(S_ISREG(module_status.st_mode));
    EXPECT_EQ(module_status.st_uid, ::geteuid());
    EXPECT_EQ(read_text(module_path), std::string(MODULE.begin(), MODULE.end()));
    // Also holds for the row that opened the data directory to 0777, so the step has to narrow the
    // mode again.
    EXPECT_EQ(status_of(places.data).st_mode & 07777, 0700u);

    // No earlier folder is left under a name this program loads from or cleans.
    EXPECT_EQ(names_starting(places.data, shell::PAGE_BRIDGE_FOLDER_PREFIX),
              std::set<std::string>{folder->filename().string()});
    // When webview is a link, the old path leads to the outside folder, where it must still exist,
    // so this check would be wrong for that row.
    if (!fs::is_symlink(places.data / "webview")) {
      std::error_code error;
      // symlink_status looks at the entry itself; a dangling link left behind would otherwise pass
      // as missing.
      EXPECT_FALSE(fs::exists(fs::symlink_status(places.old_folder(), error)));
    }
    EXPECT_EQ(static_cast<int>(names_starting(places.data, shell::SET_ASIDE_PREFIX).size()), row.set_aside_in_data);
    EXPECT_EQ(static_cast<int>(names_starting(places.data / "webview", shell::SET_ASIDE_PREFIX).size()),
              row.set_aside_in_webview);
    // What lies outside, reached through links, is untouched.
    EXPECT_EQ(contents_below(places.outside), outside_before);
  }
}

TEST(PageBridgeFolder, AFolderOfAnotherUserIsSetAsideUnopened) {
  if (!other_user()) GTEST_SKIP() << "needs a second user (run as root)";
  test_support::TemporaryFolder root("vrl-page-bridge-folder");
  const fs::path data = root.path() / "data";
  const fs::path theirs = data / shell::EARLIER_PAGE_BRIDGE_FOLDER;
  planted_folder(theirs);
  ::chmod(theirs.c_str(), 0750);
  give_away(theirs / shell::PAGE_BRIDGE_MODULE_NAME);
  give_away(theirs);
  // Taken after the owners change and before the first start, to be compared with the folder under
  // its new name.
  const auto before = contents_below(theirs);

  ASSERT_TRUE(shell::write_page_bridge_folder(data, MODULE).has_value());
  const auto aside = names_starting(data / "webview", shell::SET_ASIDE_PREFIX);
  ASSERT_EQ(aside.size(), 1u);
  const fs::path moved = data / "webview" / *aside.begin();
  EXPECT_EQ(contents_below(moved), before);
  // 0750 differs from the 0700 used for new folders, so a step that reset the mode would be
  // noticed.
  EXPECT_EQ(status_of(moved).st_mode & 07777, 0750u);
  EXPECT_EQ(status_of(moved).st_uid, *other_user());

  // A later start leaves it where it was set aside.
  ASSERT_TRUE(shell::write_page_bridge_folder(data, MODULE).has_value());
  // Compares the names and not only their number, so a second move under another name would fail
  // as well.
  EXPECT_EQ(names_starting(data / "webview", shell::SET_ASIDE_PREFIX), aside);
}

TEST(PageBridgeFolder, ALaterStartRemovesTheFolderOfTheStartBefore) {
  test_support::TemporaryFolder root("vrl-page-bridge-folder");
  // The directory is not created here: the first call has to make it, with mode 0700.
  const fs::path data = root.path() / "data";
  const auto first = shell::write_page_bridge_folder(data, MODULE);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(status_of(data).st_mode & 07777, 0700u);
  const auto second = shell::write_page_bridge_folder(data, MODULE);
  ASSERT_TRUE(second.has_value()) << second.error();
  // The names must differ, otherwise the next check, that the first folder is gone, would
  // contradict the second start.
  EXPECT_NE(*first, *second);
  EXPECT_FALSE(fs::exists(*first));
  EXPECT_EQ(names_starting(data, shell::PAGE_BRIDGE_FOLDER_PREFIX), std::set<std::string>{second->filename().string()});
}

// Runs `steps` in a child process with a file system of `bytes` of its own at a fresh folder, and
// returns what they report; none where this system lets no process mount one.
std::optional<std::string> on_a_small_disk(std::size_t bytes, const std::function<std::string(const fs::path&)>& steps) {
  test_support::TemporaryFolder root("vrl-page-bridge-disk");
  const fs::path disk = root.path() / "disk";
  fs::create_directories(disk);
  int report[2];
  if (::pipe(report) != 0) return std::nullopt;
  // The steps run in the child, where a failed test assertion would not reach the parent's
  // results, so they must return what they saw as text.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    // Read before unshare: in a new user namespace the process has no mapped uid until uid_map is
    // written.
    const uid_t uid = ::geteuid();
    // Root may create a mount namespace directly. Other users need a user namespace with it, which
    // gives them the right to mount inside.
    const bool alone = uid == 0 ? ::unshare(CLONE_NEWNS) == 0 : ::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0;
    // Maps the one uid to itself, for example "1000 1000 1", so that files made on the small disk
    // are still owned by what geteuid reports.
    if (alone && uid != 0) std::ofstream("/proc/self/uid_map") << uid << " " << uid << " 1";
    const std::string size = "size=" + std::to_string(bytes);
    std::string text = "unavailable";
    // Marks every mount private first, so that the tmpfs mounted next does not propagate out of
    // the child's namespace.
    if (alone && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount("tmpfs", disk.c_str(), "tmpfs", 0, size.c_str()) == 0)
      text = steps(disk);
    (void)!::write(report[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string text;
  char buffer[4096];
  // Reads to the end before waiting, because a child with more output than the pipe holds would
  // block while writing. The end is reached once the child exits, since the parent has closed its
  // own writing end.
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(report[0]);
  ::waitpid(child, nullptr, 0);
  // The word is reserved for a failed setup, so steps must not return it as their report.
  if (text == "unavailable") return std::nullopt;
  return text;
}

// On a disk with room for one module and not two, every start finds the room the start before
// took; a start whose module does not fit at all leaves nothing behind, and the next one starts.
TEST(PageBridgeFolder, OnAFullDiskEachStartStillWritesItsModuleAndAFailedWriteLeavesNoFolder) {
  // Two modules of 40 KiB need 80 KiB and the disk has 64, so the second start fits only once the
  // first one's folder is gone. The 100 KiB module fits in no case.
  const std::vector<std::uint8_t> module(40 * 1024, 0x5a);
  const std::vector<std::uint8_t> too_large(100 * 1024, 0x5a);
  const auto report = on_a_small_disk(64 * 1024, [&](const fs::path& disk) {
    const fs::path data = disk / "data";
    std::string out;
    const auto start = [&](const std::vector<std::uint8_t>& bytes) {
      const auto folder = shell::write_page_bridge_folder(data, bytes);
      const auto found = names_starting(data, shell::PAGE_BRIDGE_FOLDER_PREFIX);
      // The error names a path that the report cannot predict, so a matching message is shortened
      // to "cannot write". Other errors go into the report in full and make the comparison fail
      // visibly.
      out += folder ? "written" : folder.error().starts_with("cannot write " + data.string() + "/") ? "cannot write" : folder.error();
      out += ", folders " + std::to_string(found.size());
      if (folder && found.size() == 1 && *found.begin() == folder->filename().string() &&
          read_text(*folder / shell::PAGE_BRIDGE_MODULE_NAME).size() == bytes.size())
        out += " (its own, whole)";
      out += "\n";
    };
    start(module);
    start(module);
    // By now one folder exists, yet the report expects none afterwards: the earlier one is removed
    // and the failed one is not left behind.
    start(too_large);
    start(module);
    return out;
  });
  if (!report) GTEST_SKIP() << "this system lets no test mount a file system of its own";
  EXPECT_EQ(*report,
            "written, folders 1 (its own, whole)\n"
            "written, folders 1 (its own, whole)\n"
            "cannot write, folders 0\n"
            "written, folders 1 (its own, whole)\n");
}

TEST(PageBridgeFolder, ADataDirectoryOfAnotherUserIsRefused) {
  if (!other_user()) GTEST_SKIP() << "needs a second user (run as root)";
  test_support::TemporaryFolder root("vrl-page-bridge-folder");
  const fs::path data = root.path() / "data";
  fs::create_directories(data);
  give_away(data);
  const auto folder = shell::write_page_bridge_folder(data, MODULE);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), "cannot create the web process's module folder in " + data.string() +
                                ": the data directory belongs to another user");
  // The refusal must come before anything is created in the directory.
  EXPECT_TRUE(names_in(data).empty());
}

}  // namespace
