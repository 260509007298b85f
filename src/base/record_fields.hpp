// A record's field list, without JSON: what a header that declares records needs. The strict
// reader and writer that walk these lists live in base/records.hpp, included only by the files
// that read or write JSON.
//
// A record is a plain struct that lists its fields once:
//
//   struct Point {
//     std::string name;
//     std::optional<std::uint16_t> port;
//     static constexpr auto fields() {
//       return std::tuple{records::field("name", &Point::name), records::field("port", &Point::port)};
//     }
//     static constexpr bool deny_unknown_fields = false;  // optional; refuse keys not listed
//     static constexpr std::string_view record_name = "Point";  // optional; used in errors
//   };
//
// A field made with `defaulted` keeps the value the struct gives it when its key is absent, and
// an array may leave off the defaulted fields at its end. A field may name the codec it is read
// and written with, where its member's type alone does not say the rule:
//
//     records::field("quantity", &Order::quantity, records::via<BrokerAmount>)
//
// Fields are read in field-list order and the first that fails is the error. A record may word
// that error itself and refuse what its fields say together, as soon as they are read:
//
//     static std::string field_error(const records::FieldError&);
//     static std::string check(std::string_view field_just_read, const Point&);  // "" passes
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace records {

// Customisation point of the JSON codec (base/records.hpp): specialise Codec<T> with
//   static std::expected<T, std::string> read(const nlohmann::json&);
//   static nlohmann::ordered_json write(const T&);
// and, where a peer writes a placeholder for "none" (null, an empty text), optionally
//   static bool absent(const nlohmann::json&);  // read as if the key were not there
// A header may declare a specialisation with <nlohmann/json_fwd.hpp> and define it in its .cpp.
// A codec named with `via` has the same shape and need not be a specialisation.
template <class T, class Enable = void>
struct Codec;

template <class C>
struct Via {};
template <class C>
inline constexpr Via<C> via{};

template <class Record, class Member, class ReadWith = Codec<Member>>
struct Field {
  using codec = ReadWith;
  std::string_view name;
  Member Record::*member;
  bool defaulted = false;
  bool null_when_absent = false;  // an absent optional is written as null, the key kept
};

template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view name, Member Record::*member) {
  return {name, member};
}

template <class Record, class Member, class C>
constexpr Field<Record, Member, C> field(std::string_view name, Member Record::*member, Via<C>) {
  return {name, member};
}

// An optional whose key is always written: null when it has no value.
template <class Record, class Member>
constexpr Field<Record, Member> kept_key(std::string_view name, Member Record::*member) {
  return {name, member, false, true};
}

template <class Record, class Member>
constexpr Field<Record, Member> defaulted(std::string_view name, Member Record::*member) {
  return {name, member, true};
}

template <class Record, class Member, class C>
constexpr Field<Record, Member, C> defaulted(std::string_view name, Member Record::*member, Via<C>) {
  return {name, member, true};
}

// The first field of a record that did not read, in field-list order.
struct FieldError {
  std::string_view field;
  // Its key is absent, or holds what its codec counts as absent, and the field has no default.
  bool absent = false;
  std::string message;  // the reader's own text: "missing field `x`", or the codec's
};

template <class T>
concept Record = requires { T::fields(); };

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

}  // namespace records
