/*
 * Turns a Holder's value into text and measures it: the default 0 becomes "0", so second_entry()
 * returns 1.
 */
#include <string>

namespace desk {
namespace {
namespace fs = std::filesystem;
struct Holder {
  int value = 0;
};
std::string second_label(const Holder& holder) { return std::to_string(holder.value); }
}  // namespace

extern "C" int second_entry() { return static_cast<int>(second_label(Holder{}).size()); }

// Deducing the return type from t.first_fail() drops this overload for types without that member.
template <typename T>
auto second_value(const T& t) -> decltype(t.first_fail()) {
  return t.first_fail() + t.fail() + other::GREETING[0] + fs::path().empty();
}
}  // namespace desk
