// The watch on the configuration file: a change ends the wait at once, other files and silence do
// not, and a lost watch makes every wait return at once until it is begun again.
#include "managed_gateway/config_watch.hpp"

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "managed_gateway/state_files.hpp"
#include "support/temporary_folder.hpp"

namespace managed_gateway {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long the wait took, with `during` run on another thread 100 ms into it.
template <class F>
std::chrono::steady_clock::duration timed_wait(ConfigWatch& watch, std::chrono::milliseconds longest, F during) {
  const auto start = std::chrono::steady_clock::now();
  std::thread other([&] {
    std::this_thread::sleep_for(100ms);
    during();
  });
  watch.wait(longest);
  const auto took = std::chrono::steady_clock::now() - start;
  other.join();
  return took;
}

void write(const fs::path& path, const char* text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

TEST(ConfigWatch, AChangeOfTheConfigurationEndsTheWaitAndNothingElseDoes) {
  test_support::TemporaryFolder folder("vrl-config-watch");
  const fs::path root = folder.path();
  const fs::path config = root / state::CONFIG_FILE;
  ConfigWatch watch(root);
  // The first wait begins the watch and returns at once.
  EXPECT_LT(timed_wait(watch, 5000ms, [] {}), 1s);

  // Nothing changes: the wait lasts its limit.
  EXPECT_GE(timed_wait(watch, 400ms, [] {}), 400ms);
  // Another file of the root changes: still the limit.
  EXPECT_GE(timed_wait(watch, 600ms, [&] { write(root / state::STATUS_FILE, "{}"); }), 600ms);
  // The configuration is written in place, replaced by a rename, or removed: the wait ends.
  EXPECT_LT(timed_wait(watch, 10'000ms, [&] { write(config, "{}"); }), 5s);
  EXPECT_LT(timed_wait(watch, 10'000ms, [&] {
              write(root / "config.json.tmp", "{\"enabled\":true}");
              fs::rename(root / "config.json.tmp", config);
            }),
            5s);
  EXPECT_LT(timed_wait(watch, 10'000ms, [&] { fs::remove(config); }), 5s);
  // A change made while nobody waited ends the next wait at once.
  write(config, "{}");
  EXPECT_LT(timed_wait(watch, 10'000ms, [] {}), 1s);
}

TEST(ConfigWatch, ARootThatCannotBeWatchedNeverHoldsTheCaller) {
  test_support::TemporaryFolder folder("vrl-config-watch");
  ConfigWatch missing(folder.path() / "absent");
  for (int i = 0; i < 3; ++i) EXPECT_LT(timed_wait(missing, 10'000ms, [] {}), 1s);

  // The root moved away while watched: the watch is lost, and waits return at once.
  const fs::path root = folder.path() / "root";
  fs::create_directories(root);
  ConfigWatch watch(root);
  watch.wait(10'000ms);
  EXPECT_LT(timed_wait(watch, 10'000ms, [&] { fs::rename(root, folder.path() / "moved"); }), 5s);
  EXPECT_LT(timed_wait(watch, 10'000ms, [] {}), 1s);
}

}  // namespace
}  // namespace managed_gateway
