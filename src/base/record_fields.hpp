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
// an array may leave off the defaulted fields at its end.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace records {

template <class Record, class Member>
struct Field {
  std::string_view name;
  Member Record::*member;
  bool defaulted = false;
};

template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view name, Member Record::*member) {
  return {name, member};
}

template <class Record, class Member>
constexpr Field<Record, Member> defaulted(std::string_view name, Member Record::*member) {
  return {name, member, true};
}

template <class T>
concept Record = requires { T::fields(); };

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Customisation point of the JSON codec (base/records.hpp): specialise Codec<T> with
//   static std::expected<T, std::string> read(const nlohmann::json&);
//   static nlohmann::ordered_json write(const T&);
// A header may declare a specialisation with <nlohmann/json_fwd.hpp> and define it in its .cpp.
template <class T, class Enable = void>
struct Codec;

}  // namespace records
