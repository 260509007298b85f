// A broker's decimal in JSON. Longbridge writes every price, quantity and amount as text in the
// normal decimal form ("12.50", "-3", ".5", "1e3"); its grammar is checked before the number is
// read, so "inf", "nan", hexadecimal and padded forms are refused, and a value too small for a
// double reads as zero, as the broker's own reader gives. A finite JSON number is read as the
// number it names: read as nothing, it would dress a fill as no fill.
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/record_fields.hpp"

namespace records {

struct Decimal {
  double value = 0;
};

template <>
struct Codec<Decimal> {
  static std::expected<Decimal, std::string> read(const nlohmann::json& value);
};

}  // namespace records
