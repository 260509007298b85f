/*
 * Writes pairs as form text and reads such text back, byte by byte and without regard to character
 * encoding. Reading splits at "&" and "=" before it decodes, so an escaped separator stays part of
 * its key or value.
 */
#include "longbridge/http/form.hpp"

namespace longbridge::form {
namespace {

void append_encoded(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  for (const char ch : text) {
    // A plain char may be signed, and a negative byte would index outside HEX. Byte 0xC3 becomes
    // "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 0xF]);
    }
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      // "%2B" gives 2 * 16 + 11 = 43, a plus sign, which is not decoded again into a space.
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string encode(const Pairs& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    // Every pair writes at least its "=", so an empty text here means the first pair, even if an
    // earlier key could be empty.
    if (!out.empty()) out.push_back('&');
    append_encoded(out, key);
    out.push_back('=');
    append_encoded(out, value);
  }
  return out;
}

std::map<std::string, std::string> decode_last_wins(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    // Only the first "=" splits: "a=b=c" gives "b=c" for "a". Without one, the whole piece is a
    // key with an empty value.
    std::string key = decode_component(piece.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : decode_component(piece.substr(eq + 1));
    out.insert_or_assign(std::move(key), std::move(value));
  }
  return out;
}

}  // namespace longbridge::form
