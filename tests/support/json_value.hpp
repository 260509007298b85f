// A JSON value for the tests, built from typed values or from JSON text and read through typed
// accessors, without the JSON library: json_value.cpp is the one unit of the tests' kit that
// compiles it.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace shell {
struct PageMessage;
}

namespace test_support {

// One JSON value, its objects' members in the order they were written. Read it at a JSON pointer
// ("/orders/0/childId"; "" is the whole value): a typed accessor of the wrong kind or of an absent
// place answers nullopt. A value compares with another as the JSON library compares them, and a
// plain value (text, number, boolean, null) converts to one: `EXPECT_EQ(reply.at("/status"), "filled")`.
class JsonValue {
 public:
  JsonValue();  // null
  JsonValue(std::nullptr_t);
  JsonValue(bool value);
  JsonValue(int value);
  JsonValue(long value);
  JsonValue(long long value);
  JsonValue(unsigned value);
  JsonValue(unsigned long value);
  JsonValue(unsigned long long value);
  JsonValue(double value);
  JsonValue(const char* value);
  JsonValue(std::string value);
  JsonValue(std::string_view value);
  // A copy of a value the core wrote (a progress message, a record).
  explicit JsonValue(const nlohmann::ordered_json& value);
  explicit JsonValue(const nlohmann::json& value);
  JsonValue(const JsonValue& other);
  JsonValue(JsonValue&& other) noexcept;
  JsonValue& operator=(const JsonValue& other);
  JsonValue& operator=(JsonValue&& other) noexcept;
  ~JsonValue();

  static JsonValue object(std::initializer_list<std::pair<std::string, JsonValue>> members = {});
  static JsonValue array(std::initializer_list<JsonValue> items = {});
  static JsonValue array(const std::vector<JsonValue>& items);
  // JSON text, read as the program's one strict reader reads it (records::parse: one value, no key
  // twice); text it refuses throws std::invalid_argument with its reason, which fails the test.
  static JsonValue parse(std::string_view text);

  // Compact JSON text, as the page receives it: the whole value, or the value at `pointer`
  // ("" when nothing is there).
  std::string text() const;
  std::string text(std::string_view pointer) const;
  // "null", "boolean", "number", "string", "array", "object", or "absent".
  std::string kind(std::string_view pointer = "") const;
  std::optional<std::string> string(std::string_view pointer = "") const;
  std::optional<double> number(std::string_view pointer = "") const;
  std::optional<bool> boolean(std::string_view pointer = "") const;
  // As the JSON library counts: an array's elements, an object's members, 0 for null and for an
  // absent place, 1 for anything else.
  std::size_t size(std::string_view pointer = "") const;
  // An empty array or object, or null; false for an absent place.
  bool empty(std::string_view pointer = "") const;
  // An object's keys in order.
  std::vector<std::string> keys(std::string_view pointer = "") const;
  // The value at `pointer`; null when nothing is there.
  JsonValue at(std::string_view pointer) const;
  // An array's elements, or an object's values, in order; none for anything else.
  std::vector<JsonValue> items(std::string_view pointer = "") const;

  // A document varied in one place: sets (adds or replaces) or removes the value at `pointer`.
  JsonValue& set(std::string_view pointer, JsonValue value);
  JsonValue& erase(std::string_view pointer);

  friend bool operator==(const JsonValue& a, const JsonValue& b) { return a.equals(b); }

  // For the command call: the value as the command table reads arguments, and a reply's resolve
  // that hands the value it is given on as a JsonValue.
  void as_arguments(const std::function<void(const nlohmann::json&)>& use) const;
  static std::function<void(nlohmann::ordered_json)> receiver(std::function<void(JsonValue)> take);

 private:
  bool equals(const JsonValue& other) const;
  std::unique_ptr<nlohmann::ordered_json> value_;
};

std::ostream& operator<<(std::ostream& out, const JsonValue& value);  // its text

// The body of a message the shell sent to the page.
JsonValue payload(const shell::PageMessage& message);

}  // namespace test_support
