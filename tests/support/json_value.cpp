/*
 * Keeps each value as an ordered JSON value on the heap, so that the header needs the library's
 * forward declarations alone. The pointer is never null, even after a move, which lets the methods
 * dereference it unchecked. Reads go through find(), and each accessor turns its null for an
 * absent place into an answer of its own. Copies are deep: a value got from at() or items() can be
 * changed without touching the document it came from.
 */
#include "support/json_value.hpp"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/records.hpp"
#include "shell/headless_shell.hpp"

namespace test_support {

namespace {

using Ordered = nlohmann::ordered_json;

// Asks contains() first, because at() throws for an absent place. Text that is no JSON pointer,
// such as "status" without its slash, still throws when the pointer is built.
const Ordered* find(const Ordered& root, std::string_view pointer) {
  const Ordered::json_pointer at{std::string(pointer)};
  return root.contains(at) ? &root.at(at) : nullptr;
}

// The value at `pointer` as a T, when it is of the kind `is` tells.
template <class T, bool (Ordered::*is)() const noexcept>
std::optional<T> typed(const Ordered& root, std::string_view pointer) {
  // The kind is checked before get(), which throws on a mismatch. With is_number an integer passes
  // too, so 3 is read as 3.0.
  const auto* at = find(root, pointer);
  if (!at || !(at->*is)()) return std::nullopt;
  return at->get<T>();
}

}  // namespace

JsonValue::JsonValue() : value_(std::make_unique<Ordered>()) {}
JsonValue::JsonValue(std::nullptr_t) : JsonValue() {}
JsonValue::JsonValue(bool value) : value_(std::make_unique<Ordered>(value)) {}
// The integer types have an overload each, as a type without an exact match would be ambiguous
// between the others, double and bool.
JsonValue::JsonValue(int value) : value_(std::make_unique<Ordered>(value)) {}
JsonValue::JsonValue(long value) : value_(std::make_unique<Ordered>(value)) {}
JsonValue::JsonValue(long long value) : value_(std::make_unique<Ordered>(value)) {}
JsonValue::JsonValue(unsigned value) : value_(std::make_unique<Ordered>(value)) {}
JsonValue::JsonValue(unsigned long value) : value_(std::make_unique<Ordered>(value)) {}
JsonValue::JsonValue(unsigned long long value) : value_(std::make_unique<Ordered>(value)) {}
JsonValue::JsonValue(double value) : value_(std::make_unique<Ordered>(value)) {}
// Without this overload a string literal would become a bool: the language prefers pointer to bool
// over a conversion through std::string.
JsonValue::JsonValue(const char* value) : value_(std::make_unique<Ordered>(value)) {}
JsonValue::JsonValue(std::string value) : value_(std::make_unique<Ordered>(std::move(value))) {}
JsonValue::JsonValue(std::string_view value) : value_(std::make_unique<Ordered>(std::string(value))) {}
JsonValue::JsonValue(const Ordered& value) : value_(std::make_unique<Ordered>(value)) {}
// The unordered kind keeps its members sorted by key, so that is the order they have here,
// whatever order they were written in.
JsonValue::JsonValue(const nlohmann::json& value) : value_(std::make_unique<Ordered>(value)) {}
JsonValue::JsonValue(const JsonValue& other) : value_(std::make_unique<Ordered>(*other.value_)) {}
// The source is left holding a fresh null, not an empty pointer, so it can still be read, assigned
// or copied.
JsonValue::JsonValue(JsonValue&& other) noexcept : value_(std::exchange(other.value_, std::make_unique<Ordered>())) {}
JsonValue& JsonValue::operator=(const JsonValue& other) {
  *value_ = *other.value_;
  return *this;
}
JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
  // A swap keeps both pointers filled; the source ends up with this object's former value.
  std::swap(value_, other.value_);
  return *this;
}
JsonValue::~JsonValue() = default;

JsonValue JsonValue::object(std::initializer_list<std::pair<std::string, JsonValue>> members) {
  JsonValue out;
  *out.value_ = Ordered::object();
  // A key given twice keeps its first place and takes the last value: a=1, b=2, a=3 gives
  // {"a":3,"b":2}.
  for (const auto& [key, value] : members) (*out.value_)[key] = *value.value_;
  return out;
}

JsonValue JsonValue::array(std::initializer_list<JsonValue> items) {
  return array(std::vector<JsonValue>(items));
}

JsonValue JsonValue::array(const std::vector<JsonValue>& items) {
  // Made an array before the loop, since a default value is null and would stay null for an empty
  // list.
  JsonValue out;
  *out.value_ = Ordered::array();
  for (const auto& item : items) out.value_->push_back(*item.value_);
  return out;
}

JsonValue JsonValue::parse(std::string_view text) {
  // The strict reader answers an unordered value; the members keep their order from the second read.
  if (auto strict = records::parse(text); !strict) throw std::invalid_argument(strict.error());
  return JsonValue(Ordered::parse(text));
}

std::string JsonValue::text() const { return value_->dump(); }

std::string JsonValue::text(std::string_view pointer) const {
  const auto* at = find(*value_, pointer);
  // A string keeps its JSON quotes here, unlike in string(). So an empty string gives two quote
  // characters and differs from the "" of an absent place.
  return at ? at->dump() : "";
}

std::string JsonValue::kind(std::string_view pointer) const {
  const auto* at = find(*value_, pointer);
  if (!at) return "absent";
  if (at->is_number()) return "number";
  return at->type_name();
}

std::optional<std::string> JsonValue::string(std::string_view pointer) const {
  return typed<std::string, &Ordered::is_string>(*value_, pointer);
}

std::optional<double> JsonValue::number(std::string_view pointer) const {
  return typed<double, &Ordered::is_number>(*value_, pointer);
}

std::optional<bool> JsonValue::boolean(std::string_view pointer) const {
  return typed<bool, &Ordered::is_boolean>(*value_, pointer);
}

std::size_t JsonValue::size(std::string_view pointer) const {
  const auto* at = find(*value_, pointer);
  return at ? at->size() : 0;
}

bool JsonValue::empty(std::string_view pointer) const {
  const auto* at = find(*value_, pointer);
  return at && at->empty();
}

std::vector<std::string> JsonValue::keys(std::string_view pointer) const {
  std::vector<std::string> out;
  const auto* at = find(*value_, pointer);
  // items() would walk an array as well and give its indexes "0", "1" as keys, so only an object
  // goes on.
  if (!at || !at->is_object()) return out;
  for (const auto& item : at->items()) out.push_back(item.key());
  return out;
}

JsonValue JsonValue::at(std::string_view pointer) const {
  const auto* at = find(*value_, pointer);
  // A stored null and an absent place look the same here; kind() tells them apart.
  return at ? JsonValue(*at) : JsonValue();
}

std::vector<JsonValue> JsonValue::items(std::string_view pointer) const {
  std::vector<JsonValue> out;
  const auto* at = find(*value_, pointer);
  // The library iterates over a plain value as if it were one element, so a number would otherwise
  // come back as its own item.
  if (!at || !at->is_structured()) return out;
  for (const auto& item : *at) out.emplace_back(item);
  return out;
}

// Missing steps on the way are created: on a null value, setting "/a/0" to 5 gives {"a":[5]}. A
// step through a plain value, such as a number, throws.
JsonValue& JsonValue::set(std::string_view pointer, JsonValue value) {
  (*value_)[Ordered::json_pointer{std::string(pointer)}] = std::move(*value.value_);
  return *this;
}

JsonValue& JsonValue::erase(std::string_view pointer) {
  const Ordered::json_pointer at{std::string(pointer)};
  if (!value_->contains(at)) return *this;
  // Removal works on the holder of the place, by its last token. The pointer "" has no last token,
  // so back() throws and the whole value cannot be erased.
  const auto parent = at.parent_pointer();
  auto& holder = value_->at(parent);
  if (holder.is_array()) {
    // contains() has already accepted the token as an index within the array. Later elements move
    // down: erasing "/1" from [7,8,9] leaves [7,9], so erase from the back when removing several.
    holder.erase(std::stoul(at.back()));
  } else {
    holder.erase(at.back());
  }
  return *this;
}

// Members are compared in order, since the ordered kind stores them as a sequence: {"a":1,"b":2}
// differs from {"b":2,"a":1}.
bool JsonValue::equals(const JsonValue& other) const { return *value_ == *other.value_; }

void JsonValue::as_arguments(const std::function<void(const nlohmann::json&)>& use) const {
  // The converted copy lives only for this call, so `use` must not keep a reference to it.
  use(nlohmann::json(*value_));
}

std::ostream& operator<<(std::ostream& out, const JsonValue& value) { return out << value.text(); }

std::function<void(Ordered)> JsonValue::receiver(std::function<void(JsonValue)> take) {
  return [take = std::move(take)](Ordered value) { take(JsonValue(value)); };
}

JsonValue payload(const shell::PageMessage& message) { return JsonValue(message.payload()); }


}  // namespace test_support
