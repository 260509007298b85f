/*
 * Reads UTF-8 text through two decoders. decode_at is the lenient one: it yields a code point for
 * trimming, collapsing, upper-casing and counting, and steps over a malformed byte. sequence_at is
 * the strict one behind valid_utf8 and lossy_utf8. Both report a length of at least one, and the
 * loops advance by it, so malformed input cannot stall them. Both read the byte at the given
 * position unchecked, so callers test for the end first.
 */
#include "base/text.hpp"

#include <clocale>
#include <cstdint>
#include <cwctype>
#include <locale.h>

namespace text {

namespace {

bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

// The code point starting at `pos` and its length in bytes; a malformed sequence reads as one
// byte that is not white space.
std::pair<std::uint32_t, std::size_t> decode_at(std::string_view text, std::size_t pos) {
  // The cast keeps bytes from 0x80 up from turning negative where char is signed, which would
  // upset the comparisons and shifts below.
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(pos);
  std::size_t length = 0;
  std::uint32_t c = 0;
  if (lead < 0x80) return {lead, 1};
  // The lead byte gives the length and the top bits, and each following byte adds six more: E2 80
  // 83 starts as 2, becomes 0x80, then 0x2003, which is white space. Only the bit patterns are
  // checked here; overlong forms and surrogates are left to sequence_at.
  if ((lead & 0xe0) == 0xc0) length = 2, c = lead & 0x1f;
  else if ((lead & 0xf0) == 0xe0) length = 3, c = lead & 0x0f;
  else if ((lead & 0xf8) == 0xf0) length = 4, c = lead & 0x07;
  else return {0xfffd, 1};
  if (pos + length > text.size()) return {0xfffd, 1};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(pos + i) & 0xc0) != 0x80) return {0xfffd, 1};
    c = (c << 6) | (byte(pos + i) & 0x3f);
  }
  return {c, length};
}

// The UTF-8 sequence that starts at `at`: its length when it is well formed; otherwise the length
// of its longest well-formed beginning (at least the lead byte), and whether the end of the bytes
// is what cut it short.
struct Sequence {
  std::size_t length;
  bool whole;
  bool cut;
};

Sequence sequence_at(std::string_view bytes, std::size_t at) {
  const auto lead = static_cast<unsigned char>(bytes[at]);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
  if (lead < 0x80) length = 1;
  else if (lead >= 0xC2 && lead <= 0xDF) length = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // The narrowed second byte does the strict part: after E0 it shuts out overlong forms below
    // U+0800, after ED the surrogates, after F0 overlong forms below U+10000, and after F4
    // anything above U+10FFFF.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  }
  // Continuation bytes, C0, C1 and F5 upwards cannot start a sequence.
  if (length == 0) return {1, false, false};
  for (std::size_t taken = 1; taken < length; ++taken) {
    if (at + taken >= bytes.size()) return {taken, false, true};
    const auto next = static_cast<unsigned char>(bytes[at + taken]);
    // The offending byte is not counted, so the caller reads it again as a possible lead: in E2 82
    // 41 the length is 2 and the 41 survives as "A".
    if (next < (taken == 1 ? low : 0x80) || next > (taken == 1 ? high : 0xBF)) return {taken, false, false};
  }
  return {length, true, false};
}

}  // namespace

// The result is a view into the caller's bytes, so it lives only as long as they do. For all-blank
// text the first loop reaches the end and the result is empty.
std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto [c, length] = decode_at(text, begin);
    if (!is_white_space(c)) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the first byte of the last code point.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<std::uint8_t>(text[start]) & 0xc0) == 0x80)
      --start;
    const auto [c, length] = decode_at(text, start);
    // The decoded code point must end exactly at `end`; otherwise the tail is malformed, and
    // trimming stops there.
    if (start + length != end || !is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string normalize_symbol(std::string_view symbol) { return ascii_upper(trim_white_space(symbol)); }

namespace {

void append_utf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

// The C library's Unicode case table, independent of the process's own locale.
locale_t unicode_locale() {
  // Created once on first use and kept for the life of the process. newlocale returns null on
  // failure, and unicode_upper then leaves non-ASCII letters as they are.
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

}  // namespace

std::string unicode_upper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const locale_t locale = unicode_locale();
  for (std::size_t pos = 0; pos < text.size();) {
    const auto [c, length] = decode_at(text, pos);
    if (c < 0x80) {
      const char b = text[pos];
      out += b >= 'a' && b <= 'z' ? static_cast<char>(b - 'a' + 'A') : b;
    } else if (c == 0xfffd && length == 1) {
      out += text[pos];  // not UTF-8: kept
    } else {
      const std::uint32_t upper =
          locale ? static_cast<std::uint32_t>(towupper_l(static_cast<wint_t>(c), locale)) : c;
      // The upper-case form may need a different number of bytes than the original, so it is
      // encoded afresh rather than written in place.
      append_utf8(out, upper);
    }
    pos += length;
  }
  return out;
}

std::string collapse_white_space(std::string_view text) {
  std::string out;
  bool pending_space = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto [c, length] = decode_at(text, pos);
    if (is_white_space(c)) {
      // A space is only owed once there is text before it and is only written when more text
      // follows, so neither end gets one.
      pending_space = !out.empty();
    } else {
      if (pending_space) out += ' ';
      pending_space = false;
      out.append(text.substr(pos, length));
    }
    pos += length;
  }
  return out;
}

std::string_view first_code_points(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) pos += decode_at(text, pos).second;
  return text.substr(0, pos);
}

bool valid_utf8(std::string_view bytes, bool accept_cut_tail) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Sequence sequence = sequence_at(bytes, i);
    // A cut can only happen at the end of the bytes, so nothing is left to check after it.
    if (!sequence.whole) return sequence.cut && accept_cut_tail;
    i += sequence.length;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Sequence sequence = sequence_at(bytes, i);
    if (sequence.whole) out.append(bytes.substr(i, sequence.length));
    else out += REPLACEMENT;
    i += sequence.length;
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& part : parts) {
    // The test looks at the output, not the index: "", "a", "", "b" joined by "," give "a,,b".
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

}  // namespace text
