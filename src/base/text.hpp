// Text rules shared by the signed-instruction checks and the wire readers: trimming of Unicode
// white space, ASCII upper-casing and the UTF-8 check.
#pragma once

#include <string>
#include <string_view>

namespace planning {

// `text` without leading and trailing Unicode White_Space (UTF-8).
std::string_view trim_white_space(std::string_view text);

// Empty after trimming.
bool is_blank(std::string_view text);

// ASCII letters upper-cased; every other byte unchanged.
std::string ascii_upper(std::string_view text);

// The one normal form of a symbol: trimmed, ASCII letters upper-cased.
std::string normalize_symbol(std::string_view symbol);

// Every letter upper-cased by the Unicode simple case mapping (one code point to one); bytes
// that are not UTF-8 are kept as they are.
std::string unicode_upper(std::string_view text);

// The pieces between runs of Unicode White_Space joined by single spaces; no space at the ends.
std::string collapse_white_space(std::string_view text);

// The first `count` code points of UTF-8 text (a malformed byte counts as one).
std::string_view first_code_points(std::string_view text, std::size_t count);

}  // namespace planning

namespace planning {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no cut-off sequence.
bool is_utf8(std::string_view bytes);

}  // namespace planning
