/*
 * Checks which addresses may be opened in the browser for desktop sign-in, and how they are handed
 * to the opener program. The validation tests feed addresses to the checker, which parses them and
 * then compares scheme, port, host and path. The opening tests replace the browser with a script,
 * named in an environment variable, that records its arguments to a file. Because the script runs
 * as a separate process, they wait for that file before comparing. The same paths are then
 * exercised through the command table.
 */
#include "lib/external_pages.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/command_call.hpp"
#include "support/temporary_folder.hpp"

#include "base/build_settings.hpp"
#include "lib/command_table.hpp"
#include "shell/headless_shell.hpp"

namespace {

namespace fs = std::filesystem;
using namespace external_pages;

// Passed explicitly as the allowed host, because the test build's own service origin is a loopback
// address.
constexpr const char* PRODUCTION_HOST = "app.ventorel.com";

struct Case {
  const char* address;
  const char* error;  // nullptr: accepted
};

TEST(ValidateDesktopAuthUrl, HoldsTheAddressToTheServicesAuthorizationPage) {
  const Case cases[] = {
      {"https://app.ventorel.com/desktop-auth/authorize", nullptr},
      {"https://app.ventorel.com/desktop-auth/authorize?user_code=ABCD-EFGH#top", nullptr},
      {"https://APP.Ventorel.COM/desktop-auth/authorize", nullptr},
      {"https://app.ventorel.com:443/desktop-auth/authorize", nullptr},
      {"https://app.ventorel.com/desktop-auth/x/../authorize", nullptr},
      {"https:\\\\app.ventorel.com\\desktop-auth\\authorize", nullptr},
      {"https://app.ventorel.com/desktop-\tauth/authorize\n", nullptr},
      {"https://someone@app.ventorel.com/desktop-auth/authorize", nullptr},
      {"https://app.ventorel.com:8443/desktop-auth/authorize", NOT_STANDARD_HTTPS.data()},
      {"https://app.ventorel.com:80/desktop-auth/authorize", NOT_STANDARD_HTTPS.data()},
      {"http://app.ventorel.com/desktop-auth/authorize", NOT_STANDARD_HTTPS.data()},
      {"file:///desktop-auth/authorize", NOT_STANDARD_HTTPS.data()},
      {"vrl://app.ventorel.com/desktop-auth/authorize", NOT_STANDARD_HTTPS.data()},
      {"javascript:alert(1)", NOT_STANDARD_HTTPS.data()},
      {"https://app.ventorel.com./desktop-auth/authorize", NOT_ALLOWED.data()},
      {"https://login.app.ventorel.com/desktop-auth/authorize", NOT_ALLOWED.data()},
      {"https://app.ventorel.com.evil.example/desktop-auth/authorize", NOT_ALLOWED.data()},
      {"https://app.ventorel.com@evil.example/desktop-auth/authorize", NOT_ALLOWED.data()},
      {"https://evil.example\\@app.ventorel.com/desktop-auth/authorize", NOT_ALLOWED.data()},
      {"https://app.ventorel.com/desktop-auth/authorize/", NOT_ALLOWED.data()},
      {"https://app.ventorel.com/desktop-auth/authorize/more", NOT_ALLOWED.data()},
      {"https://app.ventorel.com/desktop-auth/%61uthorize", NOT_ALLOWED.data()},
      {"https://app.ventorel.com/Desktop-Auth/Authorize", NOT_ALLOWED.data()},
      {"https://app.ventorel.com/", NOT_ALLOWED.data()},
      {"https://\xEF\xBD\x81pp.ventorel.com/desktop-auth/authorize", INVALID_URL.data()},
      {"", INVALID_URL.data()},
      {"app.ventorel.com/desktop-auth/authorize", INVALID_URL.data()},
      {"https://", INVALID_URL.data()},
      {"https://app ventorel.com/desktop-auth/authorize", INVALID_URL.data()},
      {"https://app.ventorel.com:99999/desktop-auth/authorize", INVALID_URL.data()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const auto checked = validate_desktop_auth_url(c.address, PRODUCTION_HOST);
    if (c.error == nullptr) {
      ASSERT_TRUE(checked.has_value()) << checked.error();
      // The host is reported in normalised form, so the upper-case row must also yield the
      // lower-case name.
      EXPECT_EQ(checked->host, PRODUCTION_HOST);
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error(), c.error);
    }
  }
}

// The test build's service origin is "http://127.0.0.1:18790": its host, whatever the scheme and
// port, is the one allowed, compared in the parser's form.
TEST(ValidateDesktopAuthUrl, AllowsTheHostOfTheBuildsServiceOrigin) {
  EXPECT_TRUE(validate_desktop_auth_url("https://127.0.0.1/desktop-auth/authorize").has_value());
  EXPECT_TRUE(validate_desktop_auth_url("https://127.1/desktop-auth/authorize").has_value());
  EXPECT_EQ(validate_desktop_auth_url("https://127.0.0.1:18790/desktop-auth/authorize").error(), NOT_STANDARD_HTTPS);
  EXPECT_EQ(validate_desktop_auth_url("https://app.ventorel.com/desktop-auth/authorize").error(), NOT_ALLOWED);
  EXPECT_EQ(validate_desktop_auth_url("https://127.0.0.2/desktop-auth/authorize").error(), NOT_ALLOWED);
}

TEST(ValidateDesktopAuthUrl, NothingIsAllowedWithoutAnAllowedHost) {
  // An empty allowed host must match nothing; the address itself is otherwise acceptable, so the
  // refusal comes from the host comparison.
  EXPECT_EQ(validate_desktop_auth_url("https://app.ventorel.com/desktop-auth/authorize", "").error(), NOT_ALLOWED);
}

// Every test here opens through a recording script instead of a browser: it writes how many
// arguments it got and each argument, NUL-terminated, to a file.
class Opening : public ::testing::Test {
 protected:
  void SetUp() override {
    record_ = directory_ / "opened";
    // The script writes to a .tmp file and renames it at the end, so once the record exists it is
    // complete. Ending the fields with NUL keeps spaces and line breaks inside an argument intact.
    const fs::path script = directory_ / "opener";
    std::ofstream(script) << "#!/bin/sh\n"
                          << "{ printf '%s\\0' \"$#\"; for a in \"$@\"; do printf '%s\\0' \"$a\"; done; } > '"
                          << record_.string() << ".tmp' && mv '" << record_.string() << ".tmp' '"
                          << record_.string() << "'\n";
    // The opener is started as a program, so the file needs its execute bit.
    fs::permissions(script, fs::perms::owner_all);
    ::setenv(OPENER_ENV, script.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv(OPENER_ENV);
  }

  // The arguments the opener received; empty if it was not started within the wait.
  std::vector<std::string> opened_arguments() {
    // Waits at most 500 times 10 ms, about five seconds, and stops as soon as the record appears.
    for (int i = 0; i < 500 && !fs::exists(record_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(record_, std::ios::binary);
    std::vector<std::string> fields;
    for (std::string field; std::getline(in, field, '\0');) fields.push_back(field);
    if (fields.empty()) return {};
    // The first field is the script's own argument count. For one address the record holds "1" and
    // the address, two fields, and 2 - 1 matches the count.
    EXPECT_EQ(fields.front(), std::to_string(fields.size() - 1));
    return {fields.begin() + 1, fields.end()};
  }

  // Members are initialised in declaration order, so folder_ has to stay above directory_, which
  // takes its path.
  test_support::TemporaryFolder folder_{"vrl-external-pages"};
  fs::path directory_ = folder_.path();
  fs::path record_;
};

TEST_F(Opening, OpensTheCheckedAddressAsOneArgumentWithoutAShell) {
  // The address is full of shell syntax. Spaces become %20 and the rest arrives unchanged, as it
  // could not if a shell had interpreted it; a shell running the substitution could also leave a
  // file named "pwned" in the working directory.
  const std::string address = "https://127.0.0.1/desktop-auth/authorize?code=a b;$(touch pwned)&x=`id`|y#f";
  ASSERT_TRUE(open_desktop_auth_url(address).has_value());
  EXPECT_EQ(opened_arguments(),
            std::vector<std::string>{"https://127.0.0.1/desktop-auth/authorize?code=a%20b;$(touch%20pwned)&x=`id`|y#f"});
  EXPECT_FALSE(fs::exists("pwned"));
}

// A browser could read raw text differently from the check; what is opened is what was checked.
TEST_F(Opening, OpensTheParsersFormNotTheRawText) {
  // Outer spaces and the tab disappear, backslashes become slashes, "x\.." cancels out and 127.1
  // expands, which leaves the plain address expected below.
  ASSERT_TRUE(open_desktop_auth_url(" https:\\\\127.1\\desktop-\tauth\\x\\..\\authorize ").has_value());
  EXPECT_EQ(opened_arguments(), std::vector<std::string>{"https://127.0.0.1/desktop-auth/authorize"});
}

TEST_F(Opening, ARefusedAddressIsNotOpened) {
  const auto refused = open_desktop_auth_url("https://evil.example/desktop-auth/authorize");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), NOT_ALLOWED);
  EXPECT_FALSE(fs::exists(record_));
}

TEST_F(Opening, OpensTheGatewayDownloadPage) {
  ASSERT_TRUE(open_ibkr_gateway_download().has_value());
  EXPECT_EQ(opened_arguments(),
            std::vector<std::string>{std::string(build_settings::current().ibkr_gateway_download_url)});
}

TEST_F(Opening, AnOpenerThatCannotStartIsReported) {
  ::setenv(OPENER_ENV, (directory_ / "missing-opener").c_str(), 1);
  // The three callers report the same failure differently: the general function gives the system's
  // text alone, sign-in puts its own prefix before it, and the download gives a fixed text without
  // the cause.
  EXPECT_EQ(open_external_url("https://example.com/").error(), "No such file or directory");
  EXPECT_EQ(open_desktop_auth_url("https://127.0.0.1/desktop-auth/authorize").error(),
            std::string(CANNOT_OPEN_LOGIN) + "No such file or directory");
  EXPECT_EQ(open_ibkr_gateway_download().error(), CANNOT_OPEN_DOWNLOAD);
}

// Returns the success flag with the answer's text, which is the JSON result or the error message,
// so both can be compared at once.
std::pair<bool, std::string> call(shell::Shell& shell, std::string_view command, const test_support::JsonValue& args) {
  const auto answer = test_support::call_command(shell, command, args);
  return {answer.ok, answer.text()};
}

TEST_F(Opening, TheCommandsAnswerNullOrTheirTexts) {
  shell::HeadlessShell shell(directory_);
  EXPECT_EQ(call(shell, "open_desktop_auth_url", test_support::JsonValue::object({{"url", "https://127.0.0.1/desktop-auth/authorize"}})),
            std::pair(true, std::string("null")));
  EXPECT_EQ(opened_arguments(), std::vector<std::string>{"https://127.0.0.1/desktop-auth/authorize"});
  // Without this removal the wait in opened_arguments would end at once on the old record, and the
  // download check below would read the sign-in address.
  fs::remove(record_);
  EXPECT_EQ(call(shell, "open_desktop_auth_url", test_support::JsonValue::object({{"url", "http://127.0.0.1/desktop-auth/authorize"}})),
            std::pair(false, std::string(NOT_STANDARD_HTTPS)));
  // The missing argument is reported by the argument reader, before any address is checked.
  EXPECT_EQ(call(shell, "open_desktop_auth_url", test_support::JsonValue::object()),
            std::pair(false, std::string("invalid args `url` for command `open_desktop_auth_url`: missing field `url`")));
  EXPECT_EQ(call(shell, "open_ibkr_gateway_download", test_support::JsonValue::object()), std::pair(true, std::string("null")));
  EXPECT_EQ(opened_arguments(),
            std::vector<std::string>{std::string(build_settings::current().ibkr_gateway_download_url)});
}

}  // namespace
