// Absolute URLs parsed and serialised the way browsers do (the WHATWG URL rules), without a base
// address. Complete for the special schemes (http, https, ws, wss, ftp, file) with ASCII host
// names; non-special schemes are parsed far enough to be told apart.
//
// Not supported, and refused as a parse failure: host names that are not ASCII, or that hold a
// punycode ("xn--") label, after percent-decoding. A browser would map them through IDNA; refusing
// them errs on the side of rejecting an address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace url {

struct Url {
  std::string scheme;  // lower case, without the ':'
  std::string username;
  std::string password;
  std::optional<std::string> host;    // as serialised: "example.com", "127.0.0.1", "[::1]"; "" when empty
  std::optional<std::uint16_t> port;  // absent when none was given or it is the scheme's default
  bool opaque_path = false;           // "mailto:x": the path is one text, not segments
  std::vector<std::string> path;      // percent-encoded segments, dot segments resolved
  std::optional<std::string> query;   // without the '?'
  std::optional<std::string> fragment;  // without the '#'

  bool special() const;
  std::string pathname() const;
  std::string href() const;
};

bool is_special(std::string_view scheme);

// Fails (none) where a browser's URL parser fails, and on the unsupported hosts above.
[[nodiscard]] std::optional<Url> parse(std::string_view input);

}  // namespace url
