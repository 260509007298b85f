/*
 * Checks what is shown for a gateway, given its config, its last stored status and the time. The
 * first two tests call presented_status with a chosen clock, so the age of a status is exact. The
 * last one goes through view, which takes config and status from a temporary root and the
 * installed apps from the search folders passed to it. READY is the common stored status, and
 * recovering builds the downgraded form expected when it may not be shown as it is.
 */
#include "managed_gateway/views.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "managed_gateway/state_files.hpp"
#include "support/temporary_folder.hpp"

namespace managed_gateway::state {
namespace {

namespace fs = std::filesystem;

// Rows count ages from checkedAt 1'000, and port 4001 is the one that goes with live mode.
const Status READY{.phase = "ready", .mode = "live", .port = 4001, .readonlyVerified = true,
                   .apiSessionReady = true, .checkedAt = 1'000, .accountSuffix = "4321"};

// Works on a copy and changes three fields only, so comparing with it also demands that mode,
// port, checkedAt and accountSuffix are kept.
Status recovering(Status status) {
  status.phase = "recovering";
  status.readonlyVerified = false;
  status.apiSessionReady = false;
  return status;
}

TEST(ManagedGatewayViews, RunningGatewayShowsItsStatusOnlyWhileFreshAndOfItsMode) {
  const Config running{.gatewayPath = "/g", .mode = "live", .enabled = true, .desiredRunning = true};
  auto other_mode = READY;
  other_mode.mode = "paper";
  auto other_port = READY;
  other_port.port = 4002;
  struct Row {
    const char* name;
    Status stored;
    std::uint64_t now;
    Status shown;
  };
  // Age is now minus checkedAt: 1'015 gives 15 and is still fresh, 1'016 gives 16 and is not. With
  // now at 10 or 0 an unsigned difference would wrap to a huge age, yet a status from the future
  // must count as fresh.
  const std::vector<Row> rows{
      {"just published", READY, 1'000, READY},
      {"fifteen seconds old", READY, 1'015, READY},
      {"sixteen seconds old", READY, 1'016, recovering(READY)},
      {"from the future", READY, 10, READY},
      {"clock before 1970", READY, 0, READY},
      {"other mode", other_mode, 1'000, recovering(other_mode)},
      {"port of the other mode", other_port, 1'000, recovering(other_port)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(presented_status(running, row.stored, row.now), row.shown);
  }
}

TEST(ManagedGatewayViews, GatewayNotMeantToRunOrWithoutStatusShowsStopped) {
  const Config stopped{.mode = "live", .enabled = true};
  auto halted = READY;
  halted.phase = "restart_budget_exhausted";
  // The first three rows are not meant to run, so even a stored failure phase gives way to
  // stopped. The last is meant to run but has no status.
  for (const auto& [config, stored] : std::vector<std::pair<Config, std::optional<Status>>>{
           {stopped, READY}, {stopped, halted}, {stopped, std::nullopt},
           {Config{.mode = "live", .enabled = true, .desiredRunning = true}, std::nullopt}}) {
    const auto shown = presented_status(config, stored, 1'000);
    EXPECT_EQ(shown.phase, "stopped");
    EXPECT_EQ(shown.mode, "live");
    // The port follows from the config's mode, since two of the rows have no stored status to take
    // it from.
    EXPECT_EQ(shown.port, 4001);
    EXPECT_FALSE(shown.readonlyVerified);
    EXPECT_FALSE(shown.apiSessionReady);
    EXPECT_FALSE(shown.accountSuffix);
  }
}

TEST(ManagedGatewayViews, ViewReadsTheRootAndSearchesTheGivenRoots) {
  const test_support::TemporaryFolder folder("vrl-gateway-view");
  const fs::path& base = folder.path();
  const auto root = base / "managed-gateway";
  const auto stub = base / "Applications" / "IB Gateway.app" / "Contents" / "MacOS" / "JavaApplicationStub";
  fs::create_directories(root);
  fs::create_directories(stub.parent_path());
  std::ofstream(stub) << "stub";

  const auto empty = view(root, {base / "Applications"});
  EXPECT_EQ(empty.config, Config{});
  EXPECT_EQ(empty.status.phase, "stopped");
  EXPECT_EQ(empty.detectedPaths, std::vector<std::string>{(base / "Applications" / "IB Gateway.app").string()});

  const Config running{.gatewayPath = "/g", .mode = "live", .enabled = true, .desiredRunning = true};
  ASSERT_TRUE(save_config(root, running));
  // With checkedAt at 1'000 this is stale by the real clock, which view uses.
  publish(root, READY);  // published long ago
  const auto stale = view(root, {});
  EXPECT_EQ(stale.config, running);
  EXPECT_EQ(stale.status, recovering(READY));
  EXPECT_TRUE(stale.detectedPaths.empty());

  auto now = new_status(running, "ready");
  now.readonlyVerified = now.apiSessionReady = true;
  publish(root, now);
  EXPECT_EQ(view(root, {}).status, now);
}

}  // namespace
}  // namespace managed_gateway::state
