/*
 * Checks how installed gateways are searched for, how a typed path becomes a launcher, and how a
 * configuration is validated, using small directory trees made for each test. The fixture provides
 * two search roots in a temporary folder, and its helpers put dummy scripts and app bundles into
 * them. Each test then compares the paths found, or the canonical launcher or error code returned,
 * with what that tree should give. HOME and the working directory belong to the whole process, so
 * tests that change them depend on their being put back.
 */
#include "managed_gateway/discovery.hpp"
#include "support/temporary_folder.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <unistd.h>

#include <gtest/gtest.h>

namespace managed_gateway::state {
namespace {

namespace fs = std::filesystem;

// Both roots exist but are empty when a test body starts, so whatever a search finds there was put
// there by that test.
class GatewayTrees : public ::testing::Test {
 protected:
  void SetUp() override {
    applications_ = base_ / "Applications";
    home_applications_ = base_ / "home" / "Applications";
    fs::create_directories(applications_);
    fs::create_directories(home_applications_);
    // Copied into a string because a later setenv may invalidate the pointer. The optional stays
    // empty when HOME was unset, which differs from HOME being set to an empty string.
    if (const char* home = std::getenv("HOME")) saved_home_ = home;
  }
  void TearDown() override {
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
    else ::unsetenv("HOME");
  }

  // The permissions are set last, after the content is written. Passing read and write only gives
  // a launcher without the execute bit.
  static void file(const fs::path& path, fs::perms perms = fs::perms::owner_all) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
    fs::permissions(path, perms);
  }
  // A bundle with its launcher inside.
  static fs::path bundle(const fs::path& path) {
    // This file is what makes the bundle count as installed; a bundle whose MacOS directory is
    // empty is expected to be passed over.
    file(path / "Contents" / "MacOS" / "JavaApplicationStub");
    return path;
  }
  // Names the fixture's roots instead of calling search_roots(), so a gateway really installed on
  // the test machine cannot show up in the results.
  std::vector<std::string> detected() const { return detected_paths({applications_, home_applications_}); }

  // Has to stay above base_, since members are initialized in declaration order and base_ is bound
  // to this folder's path.
  test_support::TemporaryFolder folder_{"vrl-gateway-trees"};
  const fs::path& base_ = folder_.path();
  fs::path applications_;
  fs::path home_applications_;
  std::optional<std::string> saved_home_;
};

TEST_F(GatewayTrees, BundlesAreFoundUnderTheirOwnPathsInDescendingByteOrder) {
  const auto nested = bundle(applications_ / "IB Gateway 10.30" / "IB Gateway 10.30.app");
  const auto direct = bundle(applications_ / "IB Gateway 10.19.app");
  const auto in_home = bundle(home_applications_ / "IB Gateway 10.19" / "IB Gateway 10.19.app");
  // A bundle with all its directories but no launcher; it must be missing from the expected list.
  fs::create_directories(applications_ / "IB Gateway 10.25" / "IB Gateway 10.25.app" / "Contents" / "MacOS");
  const auto windows = applications_ / "ibgateway" / "ibgateway.exe";
  file(windows);
  // The order follows from the first differing byte: 'h' of home sorts above 'A' of Applications,
  // then 'i' (0x69) above 'I' (0x49), then the '3' of 10.30 above the '1' of 10.19. A launcher
  // file is listed by its own path, a bundle by its .app directory.
  EXPECT_EQ(detected(), (std::vector<std::string>{in_home.string(), windows.string(), nested.string(),
                                                  direct.string()}));
}

// ibgateway, 1030 and ibgateway are three directories, and a bundle inside the third is still
// found. One more 1030 puts the other bundle inside a fourth. All these names pass the name test,
// so depth alone explains the miss.
TEST_F(GatewayTrees, SearchEndsThreeDirectoriesBelowARoot) {
  const auto deepest = bundle(applications_ / "ibgateway" / "1030" / "ibgateway" / "IB Gateway.app");
  bundle(applications_ / "ibgateway" / "1030" / "ibgateway" / "1030" / "IB Gateway.app");
  EXPECT_EQ(detected(), (std::vector<std::string>{deepest.string()}));
}

TEST_F(GatewayTrees, OnlyDirectoriesNamedLikeAnInstallationOrAVersionAreEntered) {
  // The bundle inside has the same name in each row, so the directory name decides. 10.30 fails
  // although 1030 passes, and "my ib gateway" shows that containing the name further along is not
  // enough.
  const std::vector<std::pair<std::string, bool>> rows{
      {"IB Gateway", true},  {"ibgateway-stable", true}, {"IBGateway", true},   {"1030", true},
      {"10.30", false},      {"Jts", false},             {"my ib gateway", false}, {"v1030", false},
  };
  for (const auto& [directory, entered] : rows) {
    SCOPED_TRACE(directory);
    // Clears the previous row's tree; bundle() creates the root again along with the new
    // directories.
    fs::remove_all(applications_);
    const auto found = bundle(applications_ / directory / "IB Gateway.app");
    EXPECT_EQ(detected(), entered ? std::vector<std::string>{found.string()} : std::vector<std::string>{});
  }
}

TEST_F(GatewayTrees, NameTestIgnoresCaseButOnlyALowerCaseAppIsABundle) {
  // Discovery's name test lower-cases, so this is a candidate; the launcher resolution does not
  // take ".APP" for a bundle, so it is refused as a directory and not searched further.
  bundle(applications_ / "IB GATEWAY 10.30.APP");
  // This inner bundle would be acceptable by itself, so its absence from the result shows that the
  // refused .APP directory was not entered.
  bundle(applications_ / "IB GATEWAY 10.30.APP" / "IB Gateway 10.30.app");
  const auto mixed = bundle(applications_ / "Ib GaTeWaY.app");
  EXPECT_EQ(detected(), (std::vector<std::string>{mixed.string()}));

  EXPECT_EQ(executable(applications_ / "IB GATEWAY 10.30.APP").error(), "gateway_not_installed");
  file(base_ / "opt" / "IBGateway");
  // A std::expected equals a plain value only when it holds one, so this comparison also checks
  // that the call succeeded.
  EXPECT_EQ(executable(base_ / "opt" / "IBGateway"), fs::canonical(base_ / "opt" / "IBGateway"));
}

// Both directories above the script have names the search enters, so the script is left out for
// what it is and not for where it lies.
TEST_F(GatewayTrees, LinuxLauncherScriptIsAcceptedWhenTypedButNotSearchedFor) {
  const auto script = applications_ / "ibgateway" / "1030" / "ibgateway";
  file(script);
  EXPECT_EQ(detected(), std::vector<std::string>{});
  EXPECT_EQ(executable(script), fs::canonical(script));
  EXPECT_EQ(validate(Config{.gatewayPath = script.string(), .mode = "live"}), fs::canonical(script));
}

TEST_F(GatewayTrees, ListingsAreCutAfterFiveHundredEntries) {
  // Names run from 1000 to 1599, so all 600 bundles are distinct. Just the count is compared,
  // because the order of a directory listing is unspecified and so is the choice of the 500 kept.
  for (int i = 0; i < 600; ++i) bundle(applications_ / ("IB Gateway " + std::to_string(1000 + i) + ".app"));
  EXPECT_EQ(detected().size(), 500u);
}

TEST_F(GatewayTrees, SearchRootsFollowHome) {
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(search_roots(), (std::vector<fs::path>{"/Applications", "/home/someone/Applications"}));
  ::setenv("HOME", "", 1);
  // An empty HOME still counts as set: joining "" and "Applications" gives a relative path,
  // whereas an unset HOME below adds no second root.
  EXPECT_EQ(search_roots(), (std::vector<fs::path>{"/Applications", "Applications"}));
  ::unsetenv("HOME");
  EXPECT_EQ(search_roots(), (std::vector<fs::path>{"/Applications"}));
  // The same root twice (HOME at "/") lists each installation once.
  const auto once = bundle(applications_ / "IB Gateway.app");
  EXPECT_EQ(detected_paths({applications_, applications_}), std::vector<std::string>{once.string()});
}

TEST_F(GatewayTrees, ExecutableResolvesOnlyAbsolutePathsToAnAcceptedLauncher) {
  const auto stub = bundle(base_ / "IB Gateway.app") / "Contents" / "MacOS" / "JavaApplicationStub";
  file(base_ / "bin" / "ls");
  file(base_ / "bin" / "java");
  // The name test applies to the path as given, and the result is the link's target: this link is
  // accepted and resolves to bin/java, while bin/java given directly is refused.
  fs::create_symlink(base_ / "bin" / "java", base_ / "bin" / "ibgateway");
  file(base_ / "plain" / "ibgateway", fs::perms::owner_read | fs::perms::owner_write);
  file(base_ / "win" / "IBGATEWAY.EXE");
  fs::create_directories(base_ / "dir" / "ibgateway");
  fs::create_directories(base_ / "Empty.app");
  fs::create_directories(base_ / "Folder.APP");

  // A set launcher means success is expected and error is ignored; otherwise error must match the
  // code returned.
  struct Row {
    fs::path path;
    std::optional<fs::path> launcher;
    std::string error;
  };
  const std::vector<Row> rows{
      {base_ / "IB Gateway.app", fs::canonical(stub), ""},
      {base_ / "bin" / ".." / "IB Gateway.app", fs::canonical(stub), ""},
      {stub, fs::canonical(stub), ""},
      {base_ / "bin" / "ibgateway", fs::canonical(base_ / "bin" / "java"), ""},
      // Whether it may run is the launch's question; here only its name and kind count.
      {base_ / "plain" / "ibgateway", fs::canonical(base_ / "plain" / "ibgateway"), ""},
      {base_ / "win" / "IBGATEWAY.EXE", fs::canonical(base_ / "win" / "IBGATEWAY.EXE"), ""},
      {base_ / "bin" / "ls", std::nullopt, "select_ib_gateway_application"},
      {base_ / "bin" / "java", std::nullopt, "select_ib_gateway_application"},
      {base_ / "dir" / "ibgateway", std::nullopt, "gateway_not_installed"},
      {base_ / "Empty.app", std::nullopt, "gateway_not_installed"},
      {base_ / "Folder.APP", std::nullopt, "gateway_not_installed"},
      {base_ / "absent" / "ibgateway", std::nullopt, "gateway_not_installed"},
      {"", std::nullopt, "gateway_path_must_be_absolute"},
      {"ibgateway", std::nullopt, "gateway_path_must_be_absolute"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path.string());
    const auto resolved = executable(row.path);
    // The error is read for the message only when there is no value, since calling error() on an
    // expected that holds a value is undefined.
    if (row.launcher) EXPECT_EQ(resolved, *row.launcher) << (resolved ? "" : resolved.error());
    else EXPECT_EQ(resolved.error(), row.error);
  }

  // A relative path is refused even when it names an existing launcher.
  const auto working = fs::current_path();
  // The file ibgateway exists in this directory, so the refusals below come from the relative form
  // and not from a missing file.
  fs::current_path(base_ / "plain");
  EXPECT_EQ(executable("ibgateway").error(), "gateway_path_must_be_absolute");
  EXPECT_EQ(executable("./ibgateway").error(), "gateway_path_must_be_absolute");
  fs::current_path(working);
}

TEST_F(GatewayTrees, ValidationLooksAtTheModeBeforeThePath) {
  file(base_ / "ibgateway");
  const auto launcher = fs::canonical(base_ / "ibgateway");
  // The third row is wrong in both mode and path and must report the mode, which fixes the order
  // of the checks. The first two show that the mode is compared with regard to case.
  const std::vector<std::tuple<std::string, std::string, std::string>> rows{
      {"Paper", launcher.string(), "invalid_mode"},
      {"LIVE", launcher.string(), "invalid_mode"},
      {"", "relative", "invalid_mode"},
      {"paper", "relative", "gateway_path_must_be_absolute"},
      {"live", (base_ / "missing").string(), "gateway_not_installed"},
  };
  for (const auto& [mode, path, error] : rows) {
    SCOPED_TRACE(mode + " " + path);
    EXPECT_EQ(validate(Config{.gatewayPath = path, .mode = mode}).error(), error);
  }
  EXPECT_EQ(validate(Config{.gatewayPath = launcher.string(), .mode = "paper"}), launcher);
}

}  // namespace
}  // namespace managed_gateway::state
