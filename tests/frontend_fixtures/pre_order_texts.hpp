// The texts with which the core refuses a run before its first order, shared with the page: an
// execution that ends with one of them sent nothing, so the page settles the run as not sent and
// does not block the account. Written from the core's own constants.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pre_order_texts {

// The whole list, exactly as committed in frontend/src/domain/intents/nothing_sent.json: its JSON
// text, indented by two, with a final newline.
std::string text();

// The texts of the list as committed (what the page reads), in order.
std::vector<std::string> committed();

// Whether `text` is one of the listed texts: a "{name}" in an entry stands for any text, possibly
// empty, and the rest must match exactly, from the first character to the last.
bool listed(const std::vector<std::string>& texts, std::string_view text);

}  // namespace pre_order_texts
