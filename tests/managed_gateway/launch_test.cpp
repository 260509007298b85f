// Preparing a start and starting it: the files a launch leaves, the command it builds, and the
// real process start with null streams and no zombie left behind.
#include "managed_gateway/launch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

#include "managed_gateway/process.hpp"
#include "managed_gateway/state_files.hpp"
#include "managed_gateway/supervisor.hpp"
#include "support/temporary_folder.hpp"

namespace managed_gateway::launch {
namespace {

namespace fs = std::filesystem;
using storage_test::mode_of;
using storage_test::read_bytes;
using storage_test::write_bytes;

// HOME points to a user folder inside the temporary one, so prepare() looks for the machine id
// there and not in the home of whoever runs the tests.
class Launch : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = base_ / "managed-gateway";
    fs::create_directories(root_);
    fs::create_directories(base_ / "user");
    const char* home = std::getenv("HOME");
    if (home) saved_home_ = home;
    ::setenv("HOME", (base_ / "user").c_str(), 1);
  }
  void TearDown() override {
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
  }

  test_support::TemporaryFolder folder_{"vrl-launch"};
  const fs::path& base_ = folder_.path();
  fs::path root_;
  std::optional<std::string> saved_home_;
  // Enabled and meant to run, so the supervisor test can save this same configuration and expect a
  // start from it.
  const state::Config paper_{.gatewayPath = "/opt/ibgateway", .mode = "paper", .enabled = true, .desiredRunning = true};
};

TEST_F(Launch, PreparesTheModeDirectoriesFilesAndTheAgentInjection) {
  write_bytes(base_ / "user" / ".hwid", "machine-7");
  // Leftovers of an earlier agent. They must be gone after prepare(), or a reader could take the
  // old endpoint or exit reason for the new launch's.
  write_bytes(root_ / state::AGENT_ENDPOINT_FILE, "41234\t99");
  write_bytes(root_ / state::AGENT_ENDPOINT_EXIT_FILE, "unexpected_exit");

  // The space after \x04 matters: a hex escape takes every hex digit that follows, so the 'a' of
  // "agent" would otherwise become part of it.
  auto command = prepare(root_, paper_, "/opt/ibgateway/ibgateway", "PK\x03\x04 agent bytes");
  ASSERT_TRUE(command) << command.error();

  const auto settings = root_ / "paper" / "settings";
  const auto home = root_ / "paper" / "home";
  EXPECT_EQ(command->program, fs::path("/opt/ibgateway/ibgateway"));
  EXPECT_EQ(command->arguments, std::vector<std::string>{settings.string()});
  const auto token = read_bytes(root_ / "control-token");
  // 64 lowercase hex digits, which is 32 bytes written out, with no line end after them.
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}"))) << token;
  // Compared as a sequence, so the order counts; other tests rely on it by reading the token at
  // index 1. The quotes inside JAVA_TOOL_OPTIONS keep a path with spaces together when the Java
  // runtime splits the variable into options.
  const process::Environment expected{
      {"JAVA_TOOL_OPTIONS", "-javaagent:\"" + (root_ / "vrl-gateway-agent.jar").string() + "\" -Duser.home=\"" +
                                home.string() + "\""},
      {"VRL_GATEWAY_TOKEN", token},
      {"VRL_GATEWAY_ENDPOINT", (root_ / "agent.endpoint").string()},
      {"VRL_GATEWAY_SETTINGS", settings.string()}};
  EXPECT_EQ(command->environment, expected);

  const std::string jts = read_bytes(settings / "jts.ini");
  EXPECT_EQ(jts, "[Logon]\nLocale=en_US\nUseSSL=true\n[IBGateway]\nApiOnly=true\n");
  // The five lines have 8, 13, 12, 12 and 13 bytes with their line feeds, 58 together, so there is
  // no room for carriage returns or a trailing blank line.
  EXPECT_EQ(jts.size(), 58u);
  EXPECT_EQ(read_bytes(root_ / "vrl-gateway-agent.jar"), "PK\x03\x04 agent bytes");
  EXPECT_EQ(read_bytes(home / ".hwid"), "machine-7");
  EXPECT_FALSE(fs::exists(root_ / state::AGENT_ENDPOINT_FILE));
  EXPECT_FALSE(fs::exists(root_ / state::AGENT_ENDPOINT_EXIT_FILE));
  for (const auto& directory : {root_ / "paper", home, settings}) {
    SCOPED_TRACE(directory);
    // Owner only, as is 0600 for the files below, one of which holds the control token.
    EXPECT_EQ(mode_of(directory), 0700u);
  }
  for (const auto& file : {settings / "jts.ini", root_ / "vrl-gateway-agent.jar", root_ / "control-token"}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(mode_of(file), 0600u);
  }
}

// What the user or the gateway may have changed in the mode directory survives a second launch,
// while the token and the archive are replaced each time.
TEST_F(Launch, KeepsAnExistingSettingsFileAndMachineIdButRenewsTokenAndArchive) {
  ASSERT_TRUE(prepare(root_, paper_, "/g", "first"));
  const auto settings = root_ / "paper" / "settings";
  write_bytes(settings / "jts.ini", "[Logon]\nLocale=de_DE\n");
  write_bytes(root_ / "paper" / "home" / ".hwid", "kept");
  // Changes the source as well, so finding "kept" afterwards shows that an existing copy is not
  // refreshed from the user's home.
  write_bytes(base_ / "user" / ".hwid", "other");
  const auto first_token = read_bytes(root_ / "control-token");

  auto second = prepare(root_, paper_, "/g", "second");
  ASSERT_TRUE(second);
  EXPECT_EQ(read_bytes(settings / "jts.ini"), "[Logon]\nLocale=de_DE\n");
  EXPECT_EQ(read_bytes(root_ / "paper" / "home" / ".hwid"), "kept");
  EXPECT_EQ(read_bytes(root_ / "vrl-gateway-agent.jar"), "second");
  EXPECT_NE(read_bytes(root_ / "control-token"), first_token);
  // The launched process and the file must carry the same new token, or the two sides would not
  // agree.
  EXPECT_EQ(second->environment[1].second, read_bytes(root_ / "control-token"));
}

TEST_F(Launch, MissingOrUnusableMachineIdIsPassedOver) {
  fs::create_directories(base_ / "user" / ".hwid");  // a directory, not a regular file
  // The machine id is optional: the launch is still prepared, just without a copy.
  ASSERT_TRUE(prepare(root_, paper_, "/g", "a"));
  EXPECT_FALSE(fs::exists(root_ / "paper" / "home" / ".hwid"));
  ::unsetenv("HOME");
  // With HOME unset there is no place to look for the id, and that is no error either. TearDown
  // sets HOME again.
  ASSERT_TRUE(prepare(root_, paper_, "/g", "a"));
  EXPECT_FALSE(fs::exists(root_ / "paper" / "home" / ".hwid"));
}

// Some keep the machine id elsewhere and link it in: the link is followed to a regular file of
// this user, and to nothing else (a FIFO there must not hold the launch).
TEST_F(Launch, AMachineIdLinkedInIsCopiedWhenItLeadsToTheUsersOwnRegularFile) {
  const auto linked = base_ / "user" / ".hwid";
  const auto copy = root_ / "paper" / "home" / ".hwid";
  const auto own = base_ / "kept-elsewhere";
  write_bytes(own, "machine-9");
  const auto fifo = base_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto foreign = base_ / "foreign";
  write_bytes(foreign, "someone else's");
  // Giving a file to another user normally needs privileges. When chown fails, the row for a
  // foreign file is left out instead of failing the test; a group of -1 leaves the group
  // unchanged.
  const bool foreign_owned = ::chown(foreign.c_str(), ::geteuid() + 1000, static_cast<gid_t>(-1)) == 0;

  struct Row {
    const char* name;
    fs::path target;
    std::optional<std::string> copied;
  };
  std::vector<Row> rows{{"own regular file", own, "machine-9"},
                        {"a fifo", fifo, std::nullopt},
                        {"nothing", base_ / "missing", std::nullopt},
                        {"a directory", base_ / "user", std::nullopt}};
  if (foreign_owned) rows.push_back({"another user's file", foreign, std::nullopt});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(linked);
    // Needed between rows because prepare() keeps an existing copy; the "machine-9" of the first
    // row would otherwise still be there in the rows that expect none.
    fs::remove(copy);
    fs::create_symlink(row.target, linked);
    ASSERT_TRUE(prepare(root_, paper_, "/g", "a"));
    if (row.copied) {
      EXPECT_EQ(read_bytes(copy), *row.copied);
      EXPECT_EQ(mode_of(copy), 0600u);
      // The content is copied into a file of its own, so the gateway's home does not depend on the
      // link or its target.
      EXPECT_FALSE(fs::is_symlink(copy));
    } else {
      // symlink_status looks at the entry itself. A plain exists() follows links and would miss a
      // dangling link left in this place.
      EXPECT_FALSE(fs::exists(fs::symlink_status(copy)));
    }
  }
}

// A double quote in the root would end the quoted paths in JAVA_TOOL_OPTIONS too early. The
// refusal comes first, so the root stays empty.
TEST_F(Launch, RootWithADoubleQuoteIsRefusedBeforeAnythingIsWritten) {
  const auto quoted = base_ / "a\"b" / "managed-gateway";
  fs::create_directories(quoted);
  auto command = prepare(quoted, paper_, "/g", "a");
  ASSERT_FALSE(command);
  EXPECT_EQ(command.error(), "unsupported_gateway_root");
  EXPECT_TRUE(fs::is_empty(quoted));
}

TEST_F(Launch, UnwritableRootFailsWithTheWriterCode) {
  // The mode directories are made beforehand, so the step that fails is publishing the archive
  // over a directory.
  fs::create_directories(root_ / "paper" / "settings");
  fs::create_directories(root_ / "paper" / "home");
  fs::create_directories(root_ / "vrl-gateway-agent.jar");  // a directory where the archive goes
  auto command = prepare(root_, paper_, "/g", "a");
  ASSERT_FALSE(command);
  EXPECT_EQ(command.error(), "cannot_publish_gateway_state");
}

// The supervisor's launch through a recording launcher: what it was asked to start.
TEST_F(Launch, SupervisorStartsTheValidatedLauncherWithThePreparedCommand) {
  ASSERT_TRUE(state::save_config(root_, paper_));
  std::vector<Command> recorded;
  supervisor::Parts parts;
  // A clock moved by the test and by the sleep below, so the pass takes no real waiting time. The
  // lambdas hold it by reference.
  auto now = supervisor::Instant{} + std::chrono::hours(1);
  parts.now = [&] { return now; };
  parts.sleep = [&](supervisor::Clock::duration d) { now += d; };
  parts.under_control = [](const std::function<void()>& body) {
    body();
    return true;
  };
  // The agent does not answer yet and the port below is closed, so the pass finds no running
  // gateway and has to start one.
  parts.agent = [](const fs::path&, std::string_view) -> std::expected<std::string, std::string> {
    return std::unexpected(std::string("agent_starting"));
  };
  parts.port_accepts = [](std::uint16_t) { return false; };
  // Returns a fixed launcher without looking at the disk, so no gateway needs to be installed. The
  // recorded program must be this path and not the configured /opt/ibgateway.
  parts.validate = [](const state::Config&) -> std::expected<fs::path, std::string> {
    return fs::path("/opt/ibgateway/ibgateway");
  };
  parts.close_probe = [] {};
  parts.agent_archive = [] { return std::string_view("jar"); };
  parts.start = [&](const Command& command) -> std::optional<supervisor::ExitQuery> {
    recorded.push_back(command);
    // Answers the question whether the process has exited with false, so the recorded launch looks
    // like one that is still running.
    return supervisor::ExitQuery([] { return std::optional<bool>(false); });
  };
  auto state = supervisor::initial(now);
  // Moves the clock one interval past the initial state, as it would stand at the next regular
  // pass.
  now += supervisor::PASS_INTERVAL;
  ASSERT_TRUE(supervisor::pass(root_, parts, state));
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].program, fs::path("/opt/ibgateway/ibgateway"));
  EXPECT_EQ(recorded[0].arguments, std::vector<std::string>{(root_ / "paper" / "settings").string()});
  EXPECT_EQ(recorded[0].environment[1], (std::pair<std::string, std::string>{
                                            "VRL_GATEWAY_TOKEN", read_bytes(root_ / "control-token")}));
  EXPECT_EQ(read_bytes(root_ / "vrl-gateway-agent.jar"), "jar");
  EXPECT_EQ(state::stored_status(root_)->phase, "starting");
}

// A process state letter from /proc: 'Z' for a zombie; none once the process is gone.
std::optional<char> process_state(pid_t pid) {
  // Once the process is gone and reaped the file cannot be opened, the text stays empty, and the
  // search for ')' below yields no state.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The program name stands in parentheses and may itself contain spaces or ')', so the last ')'
  // is the one that counts. In "7 (a) b) S 1" it is followed by a space and then the letter S, two
  // places on.
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
  return text[close + 2];
}

class Processes : public Launch {
 protected:
  // The execute bit is set after writing; without it the script could not be started through its
  // #! line.
  fs::path script(const std::string& name, const std::string& body) {
    const auto path = base_ / name;
    write_bytes(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
};

TEST_F(Processes, SpawnedLauncherGetsItsArgumentTheAddedEnvironmentAndNullStreams) {
  ::setenv("VRL_GATEWAY_TOKEN", "inherited-old-value", 1);
  ::setenv("VRL_LAUNCH_TEST_INHERITED", "yes", 1);
  const auto out = base_ / "seen";
  // A descriptor this process leaves open across exec: the launcher must not get it.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  const auto fd = std::to_string(leaked);
  // The script reads its own descriptors through $$ before it redirects any output. The result is
  // written to a .tmp file and then renamed, so the file appears under its final name complete.
  const auto launcher = script("launcher",
                               "in=$(readlink /proc/$$/fd/0); o=$(readlink /proc/$$/fd/1); e=$(readlink /proc/$$/fd/2)\n"
                               "if [ -e /proc/$$/fd/" + fd + " ]; then l=leaked; else l=closed; fi\n"
                               "{ echo \"args=$#:$1\"; echo \"token=$VRL_GATEWAY_TOKEN\"; "
                               "echo \"inherited=$VRL_LAUNCH_TEST_INHERITED\"; echo \"java=$JAVA_TOOL_OPTIONS\"; "
                               "echo \"$in $o $e $l\"; } > " + out.string() + ".tmp; mv " + out.string() + ".tmp " +
                                   out.string() + "\n");
  // The token given here must win over the inherited one of the same name, while variables not
  // named here are inherited. The leaked descriptor is closed after this call, or there would be
  // nothing to inherit.
  auto child = process::spawn(launcher, {"/some/settings"},
                              {{"VRL_GATEWAY_TOKEN", "abc"}, {"JAVA_TOOL_OPTIONS", "-javaagent:\"/r/a.jar\""}});
  ::close(leaked);
  ASSERT_TRUE(child);
  // Polls for up to 500 times 10 ms, about five seconds. Comparing with true keeps the loop going
  // while the answer is anything else.
  for (int i = 0; i < 500 && child->has_exited() != true; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(child->has_exited(), true);
  ::unsetenv("VRL_GATEWAY_TOKEN");
  ::unsetenv("VRL_LAUNCH_TEST_INHERITED");
  EXPECT_EQ(read_bytes(out),
            "args=1:/some/settings\ntoken=abc\ninherited=yes\njava=-javaagent:\"/r/a.jar\"\n"
            "/dev/null /dev/null /dev/null closed\n");
}

TEST_F(Processes, LauncherThatCannotBeStartedGivesNoHandle) {
  EXPECT_EQ(process::spawn(base_ / "missing", {}, {}), nullptr);
}

TEST_F(Processes, DroppedRunningChildIsReapedOnceItEnds) {
  const auto gate = base_ / "gate";
  // The script loops until the gate file exists, so the child is certain to be running when its
  // handle is dropped.
  const auto launcher = script("waiter", "while [ ! -e " + gate.string() + " ]; do sleep 0.05; done\n");
  auto child = process::spawn(launcher, {}, {});
  ASSERT_TRUE(child);
  // Saved now because the handle is gone after the reset, and the pid is then the one way left to
  // watch the process.
  const pid_t pid = child->pid();
  EXPECT_EQ(child->has_exited(), false);
  child.reset();  // let go while it runs: nothing is signalled
  EXPECT_EQ(process_state(pid).value_or('?') != 'Z', true);
  EXPECT_TRUE(process_state(pid).has_value());
  write_bytes(gate, "");
  // An ended child keeps its /proc entry as a zombie until its parent waits for it. The loop
  // therefore ends early only once reap_dropped() has collected it.
  for (int i = 0; i < 500 && process_state(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    process::reap_dropped();
  }
  EXPECT_EQ(process_state(pid), std::nullopt) << "left as a zombie";
}

TEST_F(Processes, DetachedProcessIsNoChildOfOursAndAFailedStartIsReported) {
  const auto out = base_ / "detached-saw";
  const auto program = script("detached", "echo \"$1\" > " + out.string() + ".tmp; mv " + out.string() + ".tmp " +
                                              out.string() + "\n");
  ASSERT_TRUE(process::spawn_detached(program, {"--background"}));
  // There is no handle to wait on, so the file the script renames into place is the sign that it
  // ran.
  for (int i = 0; i < 500 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(read_bytes(out), "--background\n");
  int status = 0;
  // With -1 for any child, waitpid returns -1 when this process has none; a child still running
  // would give 0. This also requires that earlier tests in the same process left no child behind.
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a child was left to this process";
  // Although the process is detached, a program that cannot be started must still be reported to
  // the caller.
  EXPECT_FALSE(process::spawn_detached(base_ / "missing", {}));
}

}  // namespace
}  // namespace managed_gateway::launch
