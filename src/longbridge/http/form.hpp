// application/x-www-form-urlencoded bodies and queries, as browsers write and read them.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace longbridge::form {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// "a=1&b=x+y": space as "+", everything but ASCII letters, digits and "*-._" percent-encoded.
[[nodiscard]] std::string encode(const Pairs& pairs);

// Reads pairs from a query ("+" is a space, "%xx" a byte; a malformed escape stays as written);
// when a key repeats, the last value wins.
[[nodiscard]] std::map<std::string, std::string> decode_last_wins(std::string_view query);

}  // namespace longbridge::form
