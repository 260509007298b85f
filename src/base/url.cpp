/*
 * Turns an absolute address into a Url and writes it back as text. parse checks the bytes, reads
 * the scheme, then takes one of five routes: file, special, authority, rooted path or opaque path.
 * On each route the helpers consume the front of a view called `rest` and hand on what follows,
 * ending with the query and fragment. The scheme has to be stored first, because special() decides
 * separators, host rules and encode sets. The views point into a local string of parse, so
 * whatever is kept is copied into the Url. A refusal at any step surfaces as an empty optional.
 */
#include "base/url.hpp"

#include <array>
#include <utility>

#include "base/text.hpp"

namespace url {
namespace {

using Text = std::string_view;

// The table has two uses: a port equal to the scheme's default is dropped, and being listed makes
// a scheme special. "file" has no default port, so is_special adds it by name.
constexpr std::array<std::pair<Text, std::uint16_t>, 5> DEFAULT_PORTS{
    {{"ftp", 21}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}}};

std::optional<std::uint16_t> default_port(Text scheme) {
  for (const auto& [name, port] : DEFAULT_PORTS)
    if (name == scheme) return port;
  return std::nullopt;
}

bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool hex_digit(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Meaningful only after hex_digit has accepted the character. Setting bit 0x20 folds upper case to
// lower: "B" becomes "b", which gives 11.
int hex_value(char c) { return digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Percent-encode sets, byte by byte: every non-ASCII byte and every C0 control is in all of them.
enum class Set { c0_control, fragment, query, special_query, path, userinfo };

bool in_set(unsigned char c, Set set) {
  // This range covers DEL and the bytes of multi-byte UTF-8 sequences, so such a character is
  // escaped one byte at a time.
  if (c < 0x20 || c > 0x7E) return true;
  auto any = [c](Text chars) { return chars.find(static_cast<char>(c)) != Text::npos; };
  switch (set) {
    case Set::c0_control:
      return false;
    case Set::fragment:
      return any(" \"<>`");
    case Set::query:
      return any(" \"#<>");
    case Set::special_query:
      return any(" \"#<>'");
    case Set::path:
      return any(" \"#<>?`{}");
    case Set::userinfo:
      return any(" \"#<>?`{}/:;=@[\\]^|");
  }
  return true;
}

// "%" is in none of the sets, so escapes already in the input pass through unchanged and "%20"
// does not become "%2520".
void encode_into(std::string& out, Text text, Set set) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0xF];
    } else {
      out += ch;
    }
  }
}

std::string encode(Text text, Set set) {
  std::string out;
  encode_into(out, text, set);
  return out;
}

std::string percent_decode(Text text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "%" without two hex digits after it is kept as a literal character instead of failing.
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) && hex_digit(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool forbidden_host_code_point(char c) {
  return c == '\0' || c == '\t' || c == '\n' || c == '\r' || Text(" #/:<>?@[\\]^|").find(c) != Text::npos;
}

// Applied after percent-decoding, so a "%" still present is either a broken escape or a decoded
// "%25"; both are refused.
bool forbidden_domain_code_point(char c) {
  const auto u = static_cast<unsigned char>(c);
  return forbidden_host_code_point(c) || u < 0x20 || c == '%' || u == 0x7F;
}

// --- IPv4 ---

constexpr std::uint64_t TOO_BIG = 1ULL << 40;  // any part this large fails every range check

std::optional<std::uint64_t> ipv4_number(Text input) {
  if (input.empty()) return std::nullopt;
  int radix = 10;
  // The prefix picks the radix: "0x10" is 16, "010" is 8 and "10" is 10. A lone "0" is too short
  // for either prefix and reads as decimal.
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    radix = 16;
    input.remove_prefix(2);
  } else if (input.size() >= 2 && input[0] == '0') {
    radix = 8;
    input.remove_prefix(1);
  }
  // Only a bare "0x" gets here empty, and it counts as zero.
  if (input.empty()) return 0;
  std::uint64_t value = 0;
  for (const char c : input) {
    int d = -1;
    if (radix == 16 && hex_digit(c)) d = hex_value(c);
    else if (radix == 10 && digit(c)) d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
    if (d < 0) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    // Clamping at each digit keeps a long run of digits from overflowing 64 bits and wrapping
    // round to a small, acceptable number.
    if (value > TOO_BIG) value = TOO_BIG;
  }
  return value;
}

// Returns at least one part, even for empty input, so callers may use back() without a check. A
// trailing dot yields an empty last part.
std::vector<Text> split_dots(Text input) {
  std::vector<Text> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = input.find('.', start);
    parts.push_back(input.substr(start, dot == Text::npos ? Text::npos : dot - start));
    if (dot == Text::npos) return parts;
    start = dot + 1;
  }
}

// Decides whether a host must be an IPv4 address. One trailing dot is ignored, so "1.2.3.4." still
// counts.
bool ends_in_number(Text input) {
  auto parts = split_dots(input);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const Text last = parts.back();
  // Plain digits count even where ipv4_number refuses them: "a.09" is no valid octal, yet it must
  // go to parse_ipv4 and fail there rather than pass as a name.
  if (!last.empty() && last.find_first_not_of("0123456789") == Text::npos) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(Text input) {
  auto parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const Text part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  std::uint64_t limit = 1;
  // The last part fills all the bytes the earlier ones leave. "127.1" has two parts, so its last
  // may go up to 256^3 - 1, and the result is 127.0.0.1.
  for (std::size_t i = numbers.size(); i < 5; ++i) limit *= 256;
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

// --- IPv6 ---

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(Text input) {
  // `piece` is the next slot to fill, and `compress` is the slot just after the one a "::" takes
  // up. Unwritten slots stay zero.
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const std::size_t n = input.size();
  // Reading past the end gives a NUL, which matches no digit, colon or dot, so lookahead needs no
  // bounds check of its own.
  auto at = [&](std::size_t i) -> char { return i < n ? input[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (p < n) {
    if (piece == 8) return std::nullopt;
    // The colon after a piece has already been consumed, so one met here is the second half of
    // "::". Only one "::" is allowed, since two would leave their lengths ambiguous.
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && p < n && hex_digit(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.' && p < n) {
      if (length == 0) return std::nullopt;
      // The digits just read as hex belong to an embedded IPv4 address, so step back and read them
      // again as decimal. It fills two slots, hence the limit on `piece`.
      p -= length;
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (p < n) {
        std::optional<unsigned> part;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) ++p;
          else return std::nullopt;
        }
        if (p >= n || !digit(at(p))) return std::nullopt;
        while (p < n && digit(at(p))) {
          const unsigned number = static_cast<unsigned>(at(p) - '0');
          if (!part) part = number;
          else if (*part == 0) return std::nullopt;
          else part = *part * 10 + number;
          if (*part > 255) return std::nullopt;
          ++p;
        }
        // Two decimal parts share one 16-bit piece: 192 and 168 make 0xC0A8. The slot advances
        // after the second and fourth part.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *part);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    }
    if (p < n && at(p) == ':') {
      ++p;
      // A single colon may not end the address; "1::" passes because another colon still follows
      // the first.
      if (p >= n) return std::nullopt;
    } else if (p < n) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // Moves the pieces written after "::" to the end, last one first, leaving the zeros in
    // between. For "::1" the 1 sits in slot 1 with `compress` at 1, and one swap puts it in slot
    // 7.
    std::size_t swaps = piece - *compress;
    std::size_t index = 7;
    while (index != 0 && swaps > 0) {
      std::swap(address[index], address[*compress + swaps - 1]);
      --index;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialise_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is written as "::".
  std::optional<std::size_t> compress;
  // Starting at one leaves a lone zero piece written out, and the strict comparison below keeps
  // the first of equally long runs.
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore_zero = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      // The piece before has already written its colon, so one more completes "::"; at the very
      // start both are needed.
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    std::string piece;
    unsigned value = address[i];
    do {
      piece.insert(piece.begin(), HEX[value & 0xF]);
      value >>= 4;
    } while (value != 0);
    out += piece;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// --- Hosts ---

std::optional<std::string> parse_host(Text input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return serialise_ipv6(*address);
  }
  // Hosts of non-special schemes are neither decoded nor lower-cased, and an empty one is
  // accepted.
  if (opaque) {
    for (const char c : input)
      if (forbidden_host_code_point(c)) return std::nullopt;
    return encode(input, Set::c0_control);
  }
  // Decoding comes before the checks so that an escape cannot hide a character: "%41" becomes "a",
  // while "%2F" turns into a slash and is refused below.
  std::string domain = percent_decode(input);
  for (char& c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;  // IDNA is not supported
    c = lower(c);
  }
  if (domain.empty()) return std::nullopt;
  for (const Text label : split_dots(domain))
    if (label.starts_with("xn--")) return std::nullopt;  // punycode labels are not supported
  for (const char c : domain)
    if (forbidden_domain_code_point(c)) return std::nullopt;
  // Comes last because it needs the decoded, lower-case name. A name that ends in a number is an
  // IPv4 address or a failure, never a domain.
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

// --- Paths, query and fragment ---

bool single_dot(Text s) { return s == "." || s == "%2e" || s == "%2E"; }

// Each dot may be written as "%2e", so the length selects the spelling: two, four or six
// characters.
bool double_dot(Text s) {
  if (s.size() == 2) return s == "..";
  auto dot = [](Text part) { return part == "." || part == "%2e" || part == "%2E"; };
  if (s.size() == 4) return (dot(s.substr(0, 1)) && dot(s.substr(1))) || (dot(s.substr(0, 3)) && dot(s.substr(3)));
  if (s.size() == 6) return dot(s.substr(0, 3)) && dot(s.substr(3));
  return false;
}

bool windows_drive_letter(Text s) { return s.size() == 2 && alpha(s[0]) && (s[1] == ':' || s[1] == '|'); }

void shorten(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 && url.path[0].size() == 2 && alpha(url.path[0][0]) &&
      url.path[0][1] == ':')
    return;
  if (!url.path.empty()) url.path.pop_back();
}

// Reads segments up to the query or fragment; returns what follows.
Text parse_path(Url& url, Text rest) {
  const bool special = url.special();
  std::string buffer;
  std::size_t p = 0;
  while (true) {
    const bool end = p >= rest.size() || rest[p] == '?' || rest[p] == '#';
    const bool separator = !end && (rest[p] == '/' || (special && rest[p] == '\\'));
    if (end || separator) {
      if (double_dot(buffer)) {
        shorten(url);
        // Dots at the very end leave an empty segment, which becomes the trailing slash: "/a/b/.."
        // gives "/a/".
        if (!separator) url.path.emplace_back();
      } else if (single_dot(buffer)) {
        if (!separator) url.path.emplace_back();
      } else {
        if (url.scheme == "file" && url.path.empty() && windows_drive_letter(buffer)) buffer[1] = ':';
        url.path.push_back(buffer);
      }
      buffer.clear();
      if (end) return rest.substr(p);
    } else {
      // Segments are encoded as they are read, and the dot tests see the encoded text. As "%" is
      // left alone, "%2e" reaches them as typed.
      encode_into(buffer, rest.substr(p, 1), Set::path);
    }
    ++p;
  }
}

// The path after a host: one leading separator belongs to the path's own syntax.
Text parse_path_start(Url& url, Text rest) {
  if (url.special()) {
    if (!rest.empty() && (rest[0] == '/' || rest[0] == '\\')) rest.remove_prefix(1);
    return parse_path(url, rest);
  }
  if (rest.empty() || rest[0] == '?' || rest[0] == '#') return rest;
  if (rest[0] == '/') rest.remove_prefix(1);
  return parse_path(url, rest);
}

void parse_query_and_fragment(Url& url, Text rest) {
  // Only a "?" in front starts the query; one after "#" belongs to the fragment. A bare "?" gives
  // a present but empty query, which href still writes.
  if (!rest.empty() && rest[0] == '?') {
    const auto hash = rest.find('#');
    url.query = encode(rest.substr(1, hash == Text::npos ? Text::npos : hash - 1),
                       url.special() ? Set::special_query : Set::query);
    rest = hash == Text::npos ? Text{} : rest.substr(hash);
  }
  if (!rest.empty() && rest[0] == '#') url.fragment = encode(rest.substr(1), Set::fragment);
}

// Userinfo, host and port; returns what follows the authority.
std::optional<Text> parse_authority(Url& url, Text rest) {
  const bool special = url.special();
  const auto end = rest.find_first_of(special ? Text("/?#\\") : Text("/?#"));
  const Text authority = rest.substr(0, end);
  Text host_and_port = authority;
  // The last "@" ends the userinfo, and earlier ones are encoded into it: "a@b@host" has the user
  // "a%40b".
  if (const auto at = authority.rfind('@'); at != Text::npos) {
    const Text userinfo = authority.substr(0, at);
    const auto colon = userinfo.find(':');
    url.username = encode(userinfo.substr(0, colon), Set::userinfo);
    if (colon != Text::npos) url.password = encode(userinfo.substr(colon + 1), Set::userinfo);
    host_and_port = authority.substr(at + 1);
    if (host_and_port.empty()) return std::nullopt;
  }
  std::size_t colon = Text::npos;
  bool inside_brackets = false;
  for (std::size_t i = 0; i < host_and_port.size(); ++i) {
    // Colons inside brackets belong to an IPv6 address and do not start the port.
    if (host_and_port[i] == '[') inside_brackets = true;
    else if (host_and_port[i] == ']') inside_brackets = false;
    else if (host_and_port[i] == ':' && !inside_brackets) {
      colon = i;
      break;
    }
  }
  const Text host_text = host_and_port.substr(0, colon);
  if (host_text.empty() && (special || colon != Text::npos)) return std::nullopt;
  url.host = parse_host(host_text, !special);
  if (!url.host) return std::nullopt;
  if (colon != Text::npos) {
    const Text port_text = host_and_port.substr(colon + 1);
    std::uint32_t port = 0;
    for (const char c : port_text) {
      if (!digit(c)) return std::nullopt;
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      // Checked after each digit, so the number cannot overflow. An empty port, as in "host:", is
      // accepted as none.
      if (port > 65535) return std::nullopt;
    }
    if (!port_text.empty() && default_port(url.scheme) != port) url.port = static_cast<std::uint16_t>(port);
  }
  return end == Text::npos ? Text{} : rest.substr(end);
}

std::optional<Url> parse_file(Url url, Text rest) {
  url.host = "";
  auto slash = [](Text t) { return !t.empty() && (t[0] == '/' || t[0] == '\\'); };
  // The order matters: substr(1) throws on an empty view, and the first test rules that out.
  if (slash(rest) && slash(rest.substr(1))) {
    rest.remove_prefix(2);
    const auto end = rest.find_first_of("/\\?#");
    const Text buffer = rest.substr(0, end);
    if (!windows_drive_letter(buffer)) {
      if (!buffer.empty()) {
        url.host = parse_host(buffer, false);
        if (!url.host) return std::nullopt;
        if (*url.host == "localhost") url.host = "";
      }
      rest = end == Text::npos ? Text{} : rest.substr(end);
      parse_query_and_fragment(url, parse_path_start(url, rest));
      return url;
    }
  } else if (slash(rest)) {
    rest.remove_prefix(1);
  }
  parse_query_and_fragment(url, parse_path(url, rest));
  return url;
}

}  // namespace

bool is_special(std::string_view scheme) { return scheme == "file" || default_port(scheme).has_value(); }

bool Url::special() const { return is_special(scheme); }

std::string Url::pathname() const {
  if (opaque_path) return path.empty() ? std::string{} : path.front();
  std::string out;
  for (const auto& segment : path) out += "/" + segment;
  return out;
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!opaque_path && path.size() > 1 && path.front().empty()) {
    out += "/.";  // keeps "//" at the start of a host-less path from reading as an authority
  }
  out += pathname();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<Url> parse(std::string_view raw) {
  // The steps after this work on single bytes and rely on the input being valid UTF-8.
  if (!text::valid_utf8(raw)) return std::nullopt;
  // Leading and trailing C0 controls and spaces go, then every tab and newline anywhere.
  std::size_t first = 0;
  std::size_t last = raw.size();
  while (first < last && static_cast<unsigned char>(raw[first]) <= 0x20) ++first;
  while (last > first && static_cast<unsigned char>(raw[last - 1]) <= 0x20) --last;
  std::string input;
  for (const char c : raw.substr(first, last - first))
    if (c != '\t' && c != '\n' && c != '\r') input += c;

  // There is no base address to resolve against, so text without a scheme, such as "/a" or "a/b",
  // fails here or at the colon check.
  if (input.empty() || !alpha(input[0])) return std::nullopt;
  std::size_t colon = 1;
  while (colon < input.size() && (alpha(input[colon]) || digit(input[colon]) || input[colon] == '+' ||
                                  input[colon] == '-' || input[colon] == '.'))
    ++colon;
  if (colon >= input.size() || input[colon] != ':') return std::nullopt;

  Url url;
  for (std::size_t i = 0; i < colon; ++i) url.scheme += lower(input[i]);
  Text rest = Text(input).substr(colon + 1);

  if (url.scheme == "file") return parse_file(std::move(url), rest);
  if (url.special()) {
    // Any run of slashes and backslashes before the authority is accepted, as browsers do.
    while (!rest.empty() && (rest[0] == '/' || rest[0] == '\\')) rest.remove_prefix(1);
    auto after = parse_authority(url, rest);
    if (!after) return std::nullopt;
    parse_query_and_fragment(url, parse_path_start(url, *after));
    return url;
  }
  if (rest.starts_with("//")) {
    auto after = parse_authority(url, rest.substr(2));
    if (!after) return std::nullopt;
    parse_query_and_fragment(url, parse_path_start(url, *after));
    return url;
  }
  if (rest.starts_with("/")) {
    // The leading slash is dropped because parse_path expects to start at the first segment.
    parse_query_and_fragment(url, parse_path(url, rest.substr(1)));
    return url;
  }
  // What remains, such as "mailto:x", stays one text: dot segments are not resolved and spaces are
  // kept.
  url.opaque_path = true;
  const auto end = rest.find_first_of("?#");
  url.path.push_back(encode(rest.substr(0, end), Set::c0_control));
  parse_query_and_fragment(url, end == Text::npos ? Text{} : rest.substr(end));
  return url;
}

}  // namespace url
