/*
 * Compares the agent archive carried by the program with the built jar on disk, so that a stale or
 * truncated copy fails.
 */
#include "managed_gateway/agent_archive.hpp"

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(AgentArchive, CarriesTheBuiltJarByteForByte) {
  std::ifstream in(VRL_GATEWAY_AGENT_JAR, std::ios::binary);
  ASSERT_TRUE(in) << "the built jar is missing";
  const std::string built(std::istreambuf_iterator<char>(in), {});
  const auto carried = managed_gateway::agent_archive();
  // Has to come first: std::equal reads as many bytes of `built` as `carried` has.
  ASSERT_EQ(carried.size(), built.size());
  EXPECT_TRUE(std::equal(carried.begin(), carried.end(), reinterpret_cast<const std::uint8_t*>(built.data())));
  // A zip archive starts with a local file header.
  EXPECT_EQ(std::string(built, 0, 4), std::string("PK\x03\x04", 4));
}

}  // namespace
