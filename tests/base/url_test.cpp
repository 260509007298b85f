// The URL parser against a browser's: every row below was produced by Node's WHATWG `URL`
// (href, hostname, port, pathname; a null href means the browser refuses the text).
#include "base/url.hpp"

#include <gtest/gtest.h>

namespace {

struct Row {
  const char* input;
  const char* href;  // nullptr: parsing fails
  const char* host;
  const char* port;
  const char* pathname;
};

constexpr Row BROWSER_TABLE[] = {
    {"https://app.ventorel.com/desktop-auth/authorize", "https://app.ventorel.com/desktop-auth/authorize", "app.ventorel.com", "", "/desktop-auth/authorize"},
    {"HTTPS://APP.Ventorel.COM:443/desktop-auth/authorize?x=1#y", "https://app.ventorel.com/desktop-auth/authorize?x=1#y", "app.ventorel.com", "", "/desktop-auth/authorize"},
    {"https://app.ventorel.com:8443/a", "https://app.ventorel.com:8443/a", "app.ventorel.com", "8443", "/a"},
    {"https://app.ventorel.com:0443/a", "https://app.ventorel.com/a", "app.ventorel.com", "", "/a"},
    {"https://app.ventorel.com:/a", "https://app.ventorel.com/a", "app.ventorel.com", "", "/a"},
    {"https://app.ventorel.com:65535/", "https://app.ventorel.com:65535/", "app.ventorel.com", "65535", "/"},
    {"https://app.ventorel.com:65536/", nullptr, "", "", ""},
    {"https://app.ventorel.com:8x/", nullptr, "", "", ""},
    {"https://:443/", nullptr, "", "", ""},
    {"https://app.ventorel.com./", "https://app.ventorel.com./", "app.ventorel.com.", "", "/"},
    {"https://a..b./", "https://a..b./", "a..b.", "", "/"},
    {"https://.a/", "https://.a/", ".a", "", "/"},
    {"https://a_b-c.d/", "https://a_b-c.d/", "a_b-c.d", "", "/"},
    {"https:app.ventorel.com", "https://app.ventorel.com/", "app.ventorel.com", "", "/"},
    {"https:\\\\app.ventorel.com\\desktop-auth\\authorize", "https://app.ventorel.com/desktop-auth/authorize", "app.ventorel.com", "", "/desktop-auth/authorize"},
    {"https:////app.ventorel.com//x", "https://app.ventorel.com//x", "app.ventorel.com", "", "//x"},
    {"https://app.ventorel.com/desktop-\tauth/auth\norize\r", "https://app.ventorel.com/desktop-auth/authorize", "app.ventorel.com", "", "/desktop-auth/authorize"},
    {"  \x01""https://app.ventorel.com/ \x1f"" ", "https://app.ventorel.com/", "app.ventorel.com", "", "/"},
    {"https://app.ventorel.com/%61uthorize", "https://app.ventorel.com/%61uthorize", "app.ventorel.com", "", "/%61uthorize"},
    {"https://app.ventorel.com/a/./b/../c", "https://app.ventorel.com/a/c", "app.ventorel.com", "", "/a/c"},
    {"https://app.ventorel.com/a/%2e/b/%2E%2e/c", "https://app.ventorel.com/a/c", "app.ventorel.com", "", "/a/c"},
    {"https://app.ventorel.com/a/.%2e", "https://app.ventorel.com/", "app.ventorel.com", "", "/"},
    {"https://app.ventorel.com/..", "https://app.ventorel.com/", "app.ventorel.com", "", "/"},
    {"https://app.ventorel.com/a/..", "https://app.ventorel.com/", "app.ventorel.com", "", "/"},
    {"https://app.ventorel.com/a/.", "https://app.ventorel.com/a/", "app.ventorel.com", "", "/a/"},
    {"https://app.ventorel.com/a/...", "https://app.ventorel.com/a/...", "app.ventorel.com", "", "/a/..."},
    {"https://app.ventorel.com/^`{}|\"<> ?x", "https://app.ventorel.com/^%60%7B%7D|%22%3C%3E%20?x", "app.ventorel.com", "", "/^%60%7B%7D|%22%3C%3E%20"},
    {"https://app.ventorel.com/p?q=^`{}'\"<> #f ^`{}'\"<>", "https://app.ventorel.com/p?q=^`{}%27%22%3C%3E%20#f%20^%60{}'%22%3C%3E", "app.ventorel.com", "", "/p"},
    {"https://app.ventorel.com/é?é#é", "https://app.ventorel.com/%C3%A9?%C3%A9#%C3%A9", "app.ventorel.com", "", "/%C3%A9"},
    {"https://app.ventorel.com/%zz%", "https://app.ventorel.com/%zz%", "app.ventorel.com", "", "/%zz%"},
    {"https://app.ventorel.com?x", "https://app.ventorel.com/?x", "app.ventorel.com", "", "/"},
    {"https://app.ventorel.com#x", "https://app.ventorel.com/#x", "app.ventorel.com", "", "/"},
    {"https://app.ventorel.com/a?b#c?d#e", "https://app.ventorel.com/a?b#c?d#e", "app.ventorel.com", "", "/a"},
    {"https://user:pa:ss@app.ventorel.com/", "https://user:pa%3Ass@app.ventorel.com/", "app.ventorel.com", "", "/"},
    {"https://a@b@app.ventorel.com/", "https://a%40b@app.ventorel.com/", "app.ventorel.com", "", "/"},
    {"https://u ser:p@ss@app.ventorel.com/", "https://u%20ser:p%40ss@app.ventorel.com/", "app.ventorel.com", "", "/"},
    {"https://@app.ventorel.com/", "https://app.ventorel.com/", "app.ventorel.com", "", "/"},
    {"https://:@app.ventorel.com/", "https://app.ventorel.com/", "app.ventorel.com", "", "/"},
    {"https://user@/", nullptr, "", "", ""},
    {"https://app.ventorel.com@evil.example/desktop-auth/authorize", "https://app.ventorel.com@evil.example/desktop-auth/authorize", "evil.example", "", "/desktop-auth/authorize"},
    {"https://evil.example\\@app.ventorel.com/", "https://evil.example/@app.ventorel.com/", "evil.example", "", "/@app.ventorel.com/"},
    {"https://evil.example#@app.ventorel.com/", "https://evil.example/#@app.ventorel.com/", "evil.example", "", "/"},
    {"https://APP%2Eventorel.com/", "https://app.ventorel.com/", "app.ventorel.com", "", "/"},
    {"https://app%2fventorel.com/", nullptr, "", "", ""},
    {"https://app%00.com/", nullptr, "", "", ""},
    {"https://ap p.com/", nullptr, "", "", ""},
    {"https://ap<p.com/", nullptr, "", "", ""},
    {"https://ap%p.com/", nullptr, "", "", ""},
    {"https://ap%25p.com/", nullptr, "", "", ""},
    {"https://ap^p.com/", nullptr, "", "", ""},
    {"https://127.0.0.1/", "https://127.0.0.1/", "127.0.0.1", "", "/"},
    {"https://127.1/", "https://127.0.0.1/", "127.0.0.1", "", "/"},
    {"https://0x7f.1/", "https://127.0.0.1/", "127.0.0.1", "", "/"},
    {"https://0177.0.0.1/", "https://127.0.0.1/", "127.0.0.1", "", "/"},
    {"https://2130706433/", "https://127.0.0.1/", "127.0.0.1", "", "/"},
    {"https://127.0.0.1./", "https://127.0.0.1/", "127.0.0.1", "", "/"},
    {"https://1.2.3.4.5/", nullptr, "", "", ""},
    {"https://1.2.3.256/", nullptr, "", "", ""},
    {"https://1.2.65536/", nullptr, "", "", ""},
    {"https://1.2.65535/", "https://1.2.255.255/", "1.2.255.255", "", "/"},
    {"https://999999999999/", nullptr, "", "", ""},
    {"https://4294967295/", "https://255.255.255.255/", "255.255.255.255", "", "/"},
    {"https://4294967296/", nullptr, "", "", ""},
    {"https://1.2.3.09/", nullptr, "", "", ""},
    {"https://a.b.09/", nullptr, "", "", ""},
    {"https://a.0x/", nullptr, "", "", ""},
    {"https://1.0x/", "https://1.0.0.0/", "1.0.0.0", "", "/"},
    {"https://08/", nullptr, "", "", ""},
    {"https://0/", "https://0.0.0.0/", "0.0.0.0", "", "/"},
    {"https://1..2/", nullptr, "", "", ""},
    {"https://example.123/", nullptr, "", "", ""},
    {"https://123.example/", "https://123.example/", "123.example", "", "/"},
    {"https://[::1]:443/", "https://[::1]/", "[::1]", "", "/"},
    {"https://[::1]:8443/", "https://[::1]:8443/", "[::1]", "8443", "/"},
    {"https://[1:0:0:2::3:0]/", "https://[1::2:0:0:3:0]/", "[1::2:0:0:3:0]", "", "/"},
    {"https://[0:0:0:0:0:0:0:0]/", "https://[::]/", "[::]", "", "/"},
    {"https://[1:2:3:4:5:6:7:8]/", "https://[1:2:3:4:5:6:7:8]/", "[1:2:3:4:5:6:7:8]", "", "/"},
    {"https://[1:2:3:4:5:6:7:8:9]/", nullptr, "", "", ""},
    {"https://[::ffff:192.168.0.1]/", "https://[::ffff:c0a8:1]/", "[::ffff:c0a8:1]", "", "/"},
    {"https://[::ffff:192.168.0]/", nullptr, "", "", ""},
    {"https://[1::2::3]/", nullptr, "", "", ""},
    {"https://[1:]/", nullptr, "", "", ""},
    {"https://[:1]/", nullptr, "", "", ""},
    {"https://[12345::]/", nullptr, "", "", ""},
    {"https://[::1/", nullptr, "", "", ""},
    {"https://[ABCD::EF]/", "https://[abcd::ef]/", "[abcd::ef]", "", "/"},
    {"https://[1:0:0:1:0:0:0:1]/", "https://[1:0:0:1::1]/", "[1:0:0:1::1]", "", "/"},
    {"https://[0:0:1:0:0:1:0:0]/", "https://[::1:0:0:1:0:0]/", "[::1:0:0:1:0:0]", "", "/"},
    {"http://app.ventorel.com:80/desktop-auth/authorize", "http://app.ventorel.com/desktop-auth/authorize", "app.ventorel.com", "", "/desktop-auth/authorize"},
    {"http://app.ventorel.com:443/", "http://app.ventorel.com:443/", "app.ventorel.com", "443", "/"},
    {"wss://a:443/", "wss://a/", "a", "", "/"},
    {"ws://a:80/", "ws://a/", "a", "", "/"},
    {"ftp://a:21/", "ftp://a/", "a", "", "/"},
    {"file:///etc/passwd", "file:///etc/passwd", "", "", "/etc/passwd"},
    {"file://localhost/etc", "file:///etc", "", "", "/etc"},
    {"file://server/share/x", "file://server/share/x", "server", "", "/share/x"},
    {"file:/etc", "file:///etc", "", "", "/etc"},
    {"file:etc", "file:///etc", "", "", "/etc"},
    {"file://exa mple/", nullptr, "", "", ""},
    {"file:///C|/x/../..", "file:///C:/", "", "", "/C:/"},
    {"vrl://app.ventorel.com/desktop-auth/authorize", "vrl://app.ventorel.com/desktop-auth/authorize", "app.ventorel.com", "", "/desktop-auth/authorize"},
    {"vrl://x y/", nullptr, "", "", ""},
    {"vrl://h:80/", "vrl://h:80/", "h", "80", "/"},
    {"vrl://h:99999/", nullptr, "", "", ""},
    {"vrl:///x", "vrl:///x", "", "", "/x"},
    {"vrl://h", "vrl://h", "h", "", ""},
    {"vrl://h?q#f", "vrl://h?q#f", "h", "", ""},
    {"vrl://u@h\\a/b", nullptr, "", "", ""},
    {"vrl://[::1]:1/", "vrl://[::1]:1/", "[::1]", "1", "/"},
    {"vrl://h%20x/", "vrl://h%20x/", "h%20x", "", "/"},
    {"vrl:/x/../y", "vrl:/y", "", "", "/y"},
    {"vrl:x", "vrl:x", "", "", "x"},
    {"foo://@/", nullptr, "", "", ""},
    {"foo://:80/", nullptr, "", "", ""},
    {"mailto:a b", "mailto:a b", "", "", "a b"},
    {"mailto:x?y#z", "mailto:x?y#z", "", "", "x"},
    {"javascript:alert(1)", "javascript:alert(1)", "", "", "alert(1)"},
    {"data:text/html,<b>x</b>", "data:text/html,<b>x</b>", "", "", "text/html,<b>x</b>"},
    {"", nullptr, "", "", ""},
    {"   ", nullptr, "", "", ""},
    {"app.ventorel.com/desktop-auth/authorize", nullptr, "", "", ""},
    {"/desktop-auth/authorize", nullptr, "", "", ""},
    {"1https://a/", nullptr, "", "", ""},
    {"h-t.t+p://a/", "h-t.t+p://a/", "a", "", "/"},
    {"https", nullptr, "", "", ""},
    {"https:", nullptr, "", "", ""},
    {"https://", nullptr, "", "", ""},
    {"https:///", nullptr, "", "", ""},
    {"https://?x", nullptr, "", "", ""},
    {"ht tps://a/", nullptr, "", "", ""},
};

TEST(UrlParse, MatchesTheBrowserParserOnEveryRow) {
  for (const auto& row : BROWSER_TABLE) {
    SCOPED_TRACE(row.input);
    const auto parsed = url::parse(row.input);
    if (row.href == nullptr) {
      EXPECT_FALSE(parsed.has_value()) << "parsed as " << parsed->href();
      continue;
    }
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->href(), row.href);
    EXPECT_EQ(parsed->host.value_or(""), row.host);
    EXPECT_EQ(parsed->port ? std::to_string(*parsed->port) : "", row.port);
    EXPECT_EQ(parsed->pathname(), row.pathname);
  }
}

// A browser maps these through IDNA (the first one to "app.ventorel.com"); the parser refuses
// them rather than guess at the mapping.
TEST(UrlParse, RefusesInternationalisedHostNames) {
  for (const char* input : {"https://\xEF\xBD\x81pp.ventorel.com/", "https://b\xC3\xBC" "cher.example/",
                            "https://xn--bcher-kva.example/", "https://app.XN--ventorel.com/",
                            "https://%C3%A9.example/"}) {
    SCOPED_TRACE(input);
    EXPECT_FALSE(url::parse(input).has_value());
  }
}

TEST(UrlParse, RefusesTextThatIsNotUtf8) {
  EXPECT_FALSE(url::parse("https://app.ventorel.com/\xFF").has_value());
  EXPECT_FALSE(url::parse("https://app.ventorel.com/\xC3").has_value());
}

TEST(UrlParse, SpecialSchemesAreKnown) {
  for (const char* scheme : {"http", "https", "ws", "wss", "ftp", "file"}) EXPECT_TRUE(url::is_special(scheme));
  for (const char* scheme : {"vrl", "mailto", "HTTPS", ""}) EXPECT_FALSE(url::is_special(scheme));
}

}  // namespace
