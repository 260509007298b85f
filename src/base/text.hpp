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

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, nothing cut short.
bool is_utf8(std::string_view bytes);

}  // namespace planning
