/*
 * Checks that a desktop session, a JSON text with an access token and a user id, comes back byte
 * for byte after saving, and that text lacking either is refused. The fixture puts a headless
 * shell over a temporary data directory; the tests save, load and clear through that shell, then
 * inspect the stored file directly. A load with nothing stored succeeds with an empty optional,
 * while failures arrive as error codes. The last test takes the same path through the command
 * table, where results are JSON text.
 */
#include "lib/desktop_session.hpp"

#include "lib/commands.hpp"
#include "shell/headless_shell.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace storage_test;
using desktop_session::INVALID_SESSION;

// The uneven spacing and the line break matter: a save that parsed and re-serialised the JSON
// would lose them, and the comparisons after loading would fail.
constexpr const char* SESSION =
    "{ \"user\": {\"id\": \"u-42\", \"email\": \"a@b.c\"},\n  \"accessToken\": \"tok-secret-9\", \"expiresAt\": "
    "\"2026-07-01T00:00:00Z\" }";

class DesktopSession : public TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    // Only the path is set here. LoadClearAndReplace expects the directory to be absent until the
    // first save, so tests that plant files create it themselves.
    data_ = root_ / "data";
    shell_.emplace(data_);
  }
  fs::path session_file() const { return data_ / "local-credentials" / "desktop-session.json"; }

  fs::path data_;
  std::optional<shell::HeadlessShell> shell_;
};

TEST_F(DesktopSession, KeepsTheTextExactlyAsSentAndNotInTheClear) {
  ASSERT_TRUE(desktop_session::save_desktop_session(*shell_, SESSION).has_value());
  EXPECT_EQ(desktop_session::load_desktop_session(*shell_).value(), SESSION);

  ASSERT_TRUE(fs::exists(session_file()));
  EXPECT_EQ(mode_of(data_ / "local-credentials"), 0700u);
  EXPECT_EQ(mode_of(session_file()), 0600u);
  const std::string on_disk = read_bytes(session_file());
  // Both needles are values inside SESSION, so finding either one would mean the file holds the
  // session in readable form.
  EXPECT_EQ(on_disk.find("tok-secret-9"), std::string::npos);
  EXPECT_EQ(on_disk.find("u-42"), std::string::npos);
}

TEST_F(DesktopSession, RefusesSessionsWithoutTokenAndUserAndKeepsTheStoredOne) {
  ASSERT_TRUE(desktop_session::save_desktop_session(*shell_, SESSION).has_value());
  // The rows cover text that is not JSON, JSON of the wrong shape, and a token or user id that is
  // missing, empty or of the wrong type. The last row is a valid object followed by more text, so
  // the whole input has to parse, not just its beginning.
  for (const char* text : {
           "not json",
           "",
           "[\"tok\", {\"id\": \"u\"}]",
           "\"accessToken\"",
           R"({"user":{"id":"u"}})",
           R"({"accessToken":"","user":{"id":"u"}})",
           R"({"accessToken":7,"user":{"id":"u"}})",
           R"({"accessToken":"t"})",
           R"({"accessToken":"t","user":"u"})",
           R"({"accessToken":"t","user":["u"]})",
           R"({"accessToken":"t","user":{"id":42}})",
           R"({"accessToken":"t","user":{"id":""}})",
           R"({"accessToken":"t","user":{"name":"u"}})",
           R"({"accessToken":"t","user":{"id":"u"}} trailing)",
       }) {
    SCOPED_TRACE(text);
    EXPECT_EQ(desktop_session::save_desktop_session(*shell_, text).error(), INVALID_SESSION);
  }
  EXPECT_EQ(desktop_session::load_desktop_session(*shell_).value(), SESSION);
}

TEST_F(DesktopSession, OnlyEmptinessIsTested) {
  // Inside the raw string \t is a JSON escape, so the id parses to a single tab. Neither value is
  // trimmed before the emptiness test, and the white space around the object is stored too.
  const std::string blank = " \n" R"({"accessToken":" ","user":{"id":"\t"}})" "\n";
  ASSERT_TRUE(desktop_session::save_desktop_session(*shell_, blank).has_value());
  EXPECT_EQ(desktop_session::load_desktop_session(*shell_).value(), blank);
}

TEST_F(DesktopSession, LoadClearAndReplace) {
  // Loading and clearing with nothing stored both succeed, and neither creates the data directory
  // as a side effect.
  EXPECT_EQ(desktop_session::load_desktop_session(*shell_).value(), std::nullopt);
  EXPECT_TRUE(desktop_session::clear_desktop_session(*shell_).has_value());
  EXPECT_FALSE(fs::exists(data_));

  ASSERT_TRUE(desktop_session::save_desktop_session(*shell_, SESSION).has_value());
  const std::string second = R"({"accessToken":"b","user":{"id":"v"}})";
  ASSERT_TRUE(desktop_session::save_desktop_session(*shell_, second).has_value());
  EXPECT_EQ(desktop_session::load_desktop_session(*shell_).value(), second);
  EXPECT_TRUE(temporary_files(data_ / "local-credentials").empty());

  EXPECT_TRUE(desktop_session::clear_desktop_session(*shell_).has_value());
  EXPECT_FALSE(fs::exists(session_file()));
  EXPECT_EQ(desktop_session::load_desktop_session(*shell_).value(), std::nullopt);
}

TEST_F(DesktopSession, ASessionFileFromAnEarlierVersionStillLoads) {
  fs::create_directories(data_ / "local-credentials");
  // Plain session text is planted where a save would put its unreadable form, so loading has to
  // accept both.
  write_bytes(session_file(), SESSION);
  EXPECT_EQ(desktop_session::load_desktop_session(*shell_).value(), SESSION);
}

TEST_F(DesktopSession, StoreCodesPassThrough) {
  // The wrapper adds 46 bytes to the 1,048,576 of padding, 1,048,622 in all. The JSON itself is a
  // valid session, so only its size can cause the refusal.
  const std::string huge = R"({"accessToken":"t","user":{"id":"u"},"pad":")" + std::string(1'048'576, 'x') + "\"}";
  EXPECT_EQ(desktop_session::save_desktop_session(*shell_, huge).error(), local_secrets::CREDENTIAL_TOO_LARGE);

  fs::create_directories(data_ / "local-credentials");
  // These two bytes are not valid UTF-8. A damaged file must give an error, not the empty result
  // that means nothing is stored.
  write_bytes(session_file(), "\xFF\xFE");
  EXPECT_EQ(desktop_session::load_desktop_session(*shell_).error(), local_secrets::CANNOT_READ_CREDENTIALS);
}

TEST_F(DesktopSession, WithoutADataDirectoryNothingWorks) {
  shell::HeadlessShell no_data{fs::path{}};
  const std::string text(desktop_session::CANNOT_RESOLVE_DIRECTORY);
  EXPECT_EQ(desktop_session::save_desktop_session(no_data, SESSION).error(), text);
  EXPECT_EQ(desktop_session::load_desktop_session(no_data).error(), text);
  EXPECT_EQ(desktop_session::clear_desktop_session(no_data).error(), text);
}

TEST_F(DesktopSession, TheCommandsCarryTheSessionText) {
  EXPECT_EQ(call(*shell_, "load_desktop_session", JsonValue::object()), (Answer{true, "null"}));
  EXPECT_EQ(call(*shell_, "save_desktop_session", JsonValue::object({{"session", SESSION}})), (Answer{true, "null"}));
  // The command returns the session as a JSON string, so the expected text is SESSION quoted and
  // escaped, not the object itself.
  EXPECT_EQ(call(*shell_, "load_desktop_session", JsonValue::object()),
            (Answer{true, JsonValue(SESSION).text()}));
  EXPECT_EQ(call(*shell_, "save_desktop_session", JsonValue::object({{"session", "{}"}})), (Answer{false, std::string(INVALID_SESSION)}));
  // An object instead of a string is refused by the argument reader, with its own message. The
  // string "{}" above gets past the reader and fails the session check instead.
  EXPECT_EQ(call(*shell_, "save_desktop_session", JsonValue::object({{"session", JsonValue::object()}})),
            (Answer{false, "invalid args `session` for command `save_desktop_session`: invalid type: map, expected a string"}));
  EXPECT_EQ(call(*shell_, "clear_desktop_session", JsonValue::object()), (Answer{true, "null"}));
  EXPECT_EQ(call(*shell_, "load_desktop_session", JsonValue::object()), (Answer{true, "null"}));
}

}  // namespace
