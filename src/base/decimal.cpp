/*
 * Reads a decimal from a JSON number or text. Text passes a hand-written grammar scan first, which
 * also counts digits; from_chars then does the conversion, and those counts settle what an
 * out-of-range result means.
 */
#include "base/decimal.hpp"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string_view>

#include "base/records.hpp"

namespace records {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An optional sign, digits with an optional point and exponent, nothing around it, finite.
std::optional<double> read_decimal_text(std::string_view text) {
  // The grammar first: from_chars alone would take "inf", "nan" and hexadecimal forms.
  std::size_t i = 0;
  const bool negative = i < text.size() && text[i] == '-';
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  // The sign is left out of the conversion because from_chars refuses a leading plus; a minus is
  // put back at the end.
  const std::size_t number_start = i;
  std::size_t int_digits = 0, frac_digits = 0, int_significant = 0, frac_leading_zeros = 0;
  bool seen_nonzero = false;
  while (i < text.size() && is_digit(text[i])) {
    if (text[i] != '0') seen_nonzero = true;
    if (seen_nonzero) ++int_significant;
    ++int_digits, ++i;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) {
      if (text[i] != '0') seen_nonzero = true;
      if (!seen_nonzero) ++frac_leading_zeros;
      ++frac_digits, ++i;
    }
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." and "-" do not.
  if (int_digits + frac_digits == 0) return std::nullopt;
  long long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exponent_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) exponent_negative = text[i++] == '-';
    if (i >= text.size() || !is_digit(text[i])) return std::nullopt;
    while (i < text.size() && is_digit(text[i])) {
      // Growth stops once the value reaches a million, so it peaks at 9,999,999 and cannot
      // overflow; the remaining digits are still consumed to keep the grammar check complete.
      if (exponent < 1'000'000) exponent = exponent * 10 + (text[i] - '0');
      ++i;
    }
    if (exponent_negative) exponent = -exponent;
  }
  if (i != text.size()) return std::nullopt;

  double value = 0;
  const char* first = text.data() + number_start;
  const char* last = text.data() + text.size();
  const auto [end, error] = std::from_chars(first, last, value, std::chars_format::general);
  // from_chars reports overflow and underflow alike, so the power of ten of the first non-zero
  // digit tells them apart. "12e400" gives 1 + 400 = 401 and is refused; "0.001e-400" gives -3 -
  // 400 = -403 and reads as zero.
  if (error == std::errc::result_out_of_range) {
    // A value too small for a double reads as zero, one too large is not finite.
    const long long magnitude = (int_significant > 0 ? static_cast<long long>(int_significant) - 1
                                                     : -static_cast<long long>(frac_leading_zeros) - 1) +
                                exponent;
    if (magnitude >= 0) return std::nullopt;
    // The sign survives underflow, as it does for a written "-0".
    return negative ? -0.0 : 0.0;
  }
  if (error != std::errc() || end != last || !std::isfinite(value)) return std::nullopt;
  return negative ? -value : value;
}

}  // namespace

std::expected<Decimal, std::string> Codec<Decimal>::read(const Json& value) {
  if (value.is_number()) {
    const double number = value.get<double>();
    if (!std::isfinite(number)) return std::unexpected(invalid_value(value, "a finite decimal"));
    return Decimal{number};
  }
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a decimal text"));
  // An empty string has no digits, so it is an invalid value here and not a zero.
  const auto parsed = read_decimal_text(value.get_ref<const std::string&>());
  if (!parsed) return std::unexpected(invalid_value(value, "a decimal text"));
  return Decimal{*parsed};
}

}  // namespace records
