/*
 * Pins down the JSON form of the gateway's state records in both directions. Tables of texts go
 * through the record reader to show what is accepted and what is refused, and whole values are
 * compared where defaults or positions matter. Writing is checked character by character, because
 * key order and the always present account are part of the form. The port rule and the starting
 * values of a new status are covered as well. The tests use values in memory alone and share no
 * state, so their order does not matter.
 */
#include "managed_gateway/records.hpp"

#include <gtest/gtest.h>

#include "support/record_text.hpp"

namespace managed_gateway::state {
namespace {

// One input and whether it may be read at all; which values come out is checked apart from the
// tables.
struct Row {
  std::string text;
  bool reads;
};

TEST(ManagedGatewayRecords, ConfigReadsObjectsAndArraysWithItsDefaultsOnly) {
  // The first four fields are required, and unknown keys are ignored. The last two may be absent
  // but not null, and the number 1 is no boolean. An array gives the fields by position, so it
  // needs four to six elements: three leave a required field open and seven are too many.
  const std::vector<Row> rows{
      {R"({"gatewayPath":"/a","mode":"paper","enabled":true,"desiredRunning":false})", true},
      {R"({"gatewayPath":"/a","mode":"paper","enabled":true,"desiredRunning":false,"other":[1]})", true},
      {R"({"gatewayPath":"/a","mode":"paper","enabled":true})", false},
      {R"({})", false},
      {R"({"gatewayPath":"/a","mode":"paper","enabled":1,"desiredRunning":false})", false},
      {R"({"gatewayPath":"/a","mode":"paper","enabled":true,"desiredRunning":false,"credentialsSaved":null})", false},
      {R"(["/a","paper",true,false])", true},
      {R"(["/a","paper",true,false,true])", true},
      {R"(["/a","paper",true,false,true,true])", true},
      {R"(["/a","paper",true])", false},
      {R"(["/a","paper",true,false,true,true,false])", false},
      {R"("text")", false},
      {R"(null)", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto read = test_support::read_record<Config>(row.text);
    EXPECT_EQ(read.has_value(), row.reads) << (read ? "" : read.error());
  }
  // The two booleans are both true here, so this pins the places of the path and the mode and
  // shows that the missing tail equals the defaults.
  const auto four = test_support::read_record<Config>(R"(["/a","live",true,true])");
  ASSERT_TRUE(four);
  EXPECT_EQ(*four, (Config{.gatewayPath = "/a", .mode = "live", .enabled = true, .desiredRunning = true}));
  // A fifth element fills credentialsSaved and leaves acceptPaperNotice at its default, which
  // fixes the order of the two optional places.
  const auto five = test_support::read_record<Config>(R"(["/a","live",true,true,true])");
  ASSERT_TRUE(five);
  EXPECT_TRUE(five->credentialsSaved);
  EXPECT_FALSE(five->acceptPaperNotice);
}

TEST(ManagedGatewayRecords, StatusNeedsEverythingButTheAccountAndKeepsNumbersInRange) {
  // Ends in a comma, so each object row adds only the fields under test.
  const std::string head = R"({"phase":"ready","mode":"live","readonlyVerified":true,"apiSessionReady":true,)";
  // The port must fit 16 bits, so 65535 reads and 65536 does not; the time must fit 64 unsigned
  // bits, with 18446744073709551615 as the last value. Fractions, negative numbers and numbers in
  // quotes are refused, not converted. The account may be absent from an object, but an array must
  // hold all seven places, with null for no account.
  const std::vector<Row> rows{
      {head + R"("port":4001,"checkedAt":1700000000,"accountSuffix":"1234"})", true},
      {head + R"("port":4001,"checkedAt":1700000000,"accountSuffix":null})", true},
      {head + R"("port":4001,"checkedAt":1700000000})", true},
      {head + R"("port":65535,"checkedAt":18446744073709551615})", true},
      {head + R"("port":0,"checkedAt":0})", true},
      {head + R"("port":70000,"checkedAt":1})", false},
      {head + R"("port":65536,"checkedAt":1})", false},
      {head + R"("port":-1,"checkedAt":1})", false},
      {head + R"("port":4001.5,"checkedAt":1})", false},
      {head + R"("port":4001,"checkedAt":-1})", false},
      {head + R"("port":4001,"checkedAt":1.5})", false},
      {head + R"("port":4001,"checkedAt":18446744073709551616})", false},
      {head + R"("port":"4001","checkedAt":1})", false},
      {head + R"("checkedAt":1})", false},
      {head + R"("port":4001,"checkedAt":1,"accountSuffix":12})", false},
      {R"(["ready","live",4001,true,true,1,null])", true},
      {R"(["ready","live",4001,true,true,1,"1234"])", true},
      {R"(["ready","live",4001,true,true,1])", false},
      {R"(["ready","live",4001,true,true,1,null,null])", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto read = test_support::read_record<Status>(row.text);
    EXPECT_EQ(read.has_value(), row.reads) << (read ? "" : read.error());
  }
}

TEST(ManagedGatewayRecords, CredentialsReadTheAuthenticatorAsEmptyWhenAbsent) {
  // The authenticator may be left out of an object or off the end of an array, yet an explicit
  // null is refused, since it is not a text.
  const std::vector<Row> rows{
      {R"({"username":" me ","password":"p"})", true},
      {R"({"username":"me","password":"p","totp":"JBSWY3DP"})", true},
      {R"(["me","p"])", true},
      {R"(["me","p","JBSWY3DP"])", true},
      {R"(["me"])", false},
      {R"(["me","p","t","x"])", false},
      {R"({"username":"me"})", false},
      {R"({"username":"me","password":"p","totp":null})", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(test_support::read_record<Credentials>(row.text).has_value(), row.reads);
  }
  const auto read = test_support::read_record<Credentials>(R"({"username":" me ","password":"p"})");
  ASSERT_TRUE(read);
  // Reading does not trim: the blanks reach whoever checks the name.
  EXPECT_EQ(read->username, " me ");
  EXPECT_EQ(read->totp, "");
}

TEST(ManagedGatewayRecords, TextMustBeOneJsonValueWithoutRepeatedKeys) {
  const std::string object = R"({"gatewayPath":"/a","mode":"paper","enabled":true,"desiredRunning":false})";
  // Blanks, tabs and line breaks may surround the value, but a form feed is no JSON white space. A
  // repeated key is refused outright, so a text cannot name two modes and leave it to the reader
  // which one wins.
  const std::vector<Row> rows{
      {" \t\r\n" + object + " \t\r\n", true},
      {object + " x", false},
      {object + object, false},
      {object + "\f", false},
      {R"({"gatewayPath":"/a","mode":"paper","mode":"live","enabled":true,"desiredRunning":false})", false},
      {"not json", false},
      {"", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(test_support::read_record<Config>(row.text).has_value(), row.reads);
  }
}

TEST(ManagedGatewayRecords, PortFollowsTheModeTextExactly) {
  // Only the exact text live gives 4001. Other case, a trailing blank or an empty mode fall to
  // 4002, so a misspelt mode never yields the live port.
  const std::vector<std::pair<std::string, std::uint16_t>> rows{
      {"live", 4001}, {"paper", 4002}, {"LIVE", 4002}, {"Live", 4002}, {"live ", 4002}, {"", 4002}};
  for (const auto& [mode, port] : rows) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(port_of(mode), port);
    // The status takes over the mode as written, even an unknown one, beside the port derived from
    // it.
    const auto status = new_status(Config{.mode = mode}, PHASE_STARTING);
    EXPECT_EQ(status.port, port);
    EXPECT_EQ(status.mode, mode);
    EXPECT_EQ(status.phase, "starting");
    EXPECT_FALSE(status.readonlyVerified);
    EXPECT_FALSE(status.apiSessionReady);
    EXPECT_FALSE(status.accountSuffix);
    // Shows that the time is filled from the clock rather than left at 0; the bound is only a
    // floor.
    EXPECT_GT(status.checkedAt, 1'700'000'000u);
  }
}

TEST(ManagedGatewayRecords, WrittenCompactInKeyOrderWithTheAccountAlwaysPresent) {
  // Fields left out of the value are still written with their defaults, so a saved configuration
  // always has all six keys.
  EXPECT_EQ(to_text(Config{.gatewayPath = "/g", .mode = "live", .enabled = true, .acceptPaperNotice = true}),
            R"({"gatewayPath":"/g","mode":"live","enabled":true,"desiredRunning":false,)"
            R"("credentialsSaved":false,"acceptPaperNotice":true})");
  // An absent account is written as null and not dropped, which also lets a reader rely on the
  // key.
  EXPECT_EQ(to_text(Status{.phase = "stopped", .mode = "paper", .port = 4002, .checkedAt = 7}),
            R"({"phase":"stopped","mode":"paper","port":4002,"readonlyVerified":false,)"
            R"("apiSessionReady":false,"checkedAt":7,"accountSuffix":null})");
  EXPECT_EQ(to_text(Credentials{.username = "u", .password = "p"}), R"({"username":"u","password":"p","totp":""})");
  // The paths are given out of alphabetical order to show that writing keeps the order of the
  // list.
  const View view{.config = Config{}, .status = Status{.phase = "stopped"}, .detectedPaths = {"/b", "/a"}};
  EXPECT_EQ(test_support::record_text(view),
            R"({"config":{"gatewayPath":"","mode":"paper","enabled":false,"desiredRunning":false,)"
            R"("credentialsSaved":false,"acceptPaperNotice":false},"status":{"phase":"stopped","mode":"",)"
            R"("port":0,"readonlyVerified":false,"apiSessionReady":false,"checkedAt":0,"accountSuffix":null},)"
            R"("detectedPaths":["/b","/a"]})");
  // A text that is not UTF-8 cannot be written as JSON.
  EXPECT_FALSE(to_text(Config{.gatewayPath = "/g\xff"}));
}

}  // namespace
}  // namespace managed_gateway::state
