// The one strict reader and writer for records: command arguments and the program's own files.
// Records list their fields with base/record_fields.hpp; this header adds the JSON codec and is
// included only where JSON is read or written.
//
// It is read from a JSON object by field name or from a JSON array of exactly its field values in
// declaration order, and written as an ordered object with its fields in declaration order.
// Optional fields are absent or null; absent optionals are left out when written unless the
// record sets `write_null_optionals`.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/record_fields.hpp"

namespace records {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// The deepest nesting of arrays and objects the reader accepts. Our records nest a few levels;
// a limit far above that keeps hostile text from exhausting the stack of whatever walks a value.
inline constexpr int MAX_DEPTH = 64;

// Parses JSON text strictly: one value, nothing but white space around it, no key given twice in
// any object, no nesting deeper than MAX_DEPTH. The error is the parser's reason.
[[nodiscard]] std::expected<Json, std::string> parse(std::string_view text);

// A short description of a JSON value for error texts: `integer `70000``, `string "x"`, `map`.
std::string describe(const Json& value);
std::string invalid_type(const Json& value, std::string_view expected);
std::string invalid_value(const Json& value, std::string_view expected);

template <class T>
[[nodiscard]] std::expected<T, std::string> read(const Json& value) {
  return Codec<T>::read(value);
}

template <class T>
[[nodiscard]] OrderedJson write(const T& value) {
  return Codec<T>::write(value);
}

// Reads text into a record in one step (the program's own files).
template <class T>
[[nodiscard]] std::expected<T, std::string> read_text(std::string_view text) {
  auto parsed = parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  return read<T>(*parsed);
}

template <>
struct Codec<bool> {
  static std::expected<bool, std::string> read(const Json& v) {
    if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
    return v.get<bool>();
  }
  static OrderedJson write(bool v) { return v; }
};

template <>
struct Codec<std::string> {
  static std::expected<std::string, std::string> read(const Json& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    return v.get<std::string>();
  }
  static OrderedJson write(const std::string& v) { return v; }
};

template <>
struct Codec<double> {
  static std::expected<double, std::string> read(const Json& v) {
    if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
    return v.get<double>();
  }
  static OrderedJson write(double v) {
    // JSON has no NaN or infinity; such a value is written as null rather than as invalid text.
    if (!std::isfinite(v)) return nullptr;
    return v;
  }
};

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else return "i64";
}

// Whole numbers: JSON integers only (a fraction or exponent form is refused), within the range.
template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static std::expected<T, std::string> read(const Json& v) {
    constexpr auto name = integer_name<T>();
    if (v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return std::unexpected(invalid_value(v, name));
      return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
      const auto i = v.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (i < 0) return std::unexpected(invalid_value(v, name));
        if (static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
          return std::unexpected(invalid_value(v, name));
      } else {
        if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            i > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
          return std::unexpected(invalid_value(v, name));
      }
      return static_cast<T>(i);
    }
    return std::unexpected(invalid_type(v, name));
  }
  static OrderedJson write(T v) { return v; }
};

template <class T>
struct Codec<std::optional<T>> {
  static std::expected<std::optional<T>, std::string> read(const Json& v) {
    if (v.is_null()) return std::optional<T>{};
    auto inner = Codec<T>::read(v);
    if (!inner) return std::unexpected(inner.error());
    return std::optional<T>{std::move(*inner)};
  }
  static OrderedJson write(const std::optional<T>& v) {
    if (!v) return nullptr;
    return Codec<T>::write(*v);
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static std::expected<std::vector<T>, std::string> read(const Json& v) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& item : v) {
      auto inner = Codec<T>::read(item);
      if (!inner) return std::unexpected(inner.error());
      out.push_back(std::move(*inner));
    }
    return out;
  }
  static OrderedJson write(const std::vector<T>& v) {
    OrderedJson out = OrderedJson::array();
    for (const auto& item : v) out.push_back(Codec<T>::write(item));
    return out;
  }
};

// Raw JSON passes through unchanged (for the few places that hand a value on unread).
template <>
struct Codec<Json> {
  static std::expected<Json, std::string> read(const Json& v) { return v; }
  static OrderedJson write(const Json& v) { return OrderedJson::parse(v.dump()); }
};

template <>
struct Codec<OrderedJson> {
  static std::expected<OrderedJson, std::string> read(const Json& v) {
    return OrderedJson::parse(v.dump());
  }
  static OrderedJson write(const OrderedJson& v) { return v; }
};

namespace detail {

template <class T>
constexpr std::string_view record_name() {
  if constexpr (requires { T::record_name; }) return T::record_name;
  else return "record";
}

template <class T>
constexpr bool deny_unknown() {
  if constexpr (requires { T::deny_unknown_fields; }) return T::deny_unknown_fields;
  else return false;
}

template <class T>
constexpr bool write_nulls() {
  if constexpr (requires { T::write_null_optionals; }) return T::write_null_optionals;
  else return false;
}

template <class T>
std::string expected_fields() {
  std::string out;
  std::apply(
      [&](const auto&... f) {
        ((out += (out.empty() ? "`" : ", `"), out += f.name, out += "`"), ...);
      },
      T::fields());
  return out;
}

template <class T>
constexpr std::size_t field_count() {
  return std::tuple_size_v<decltype(T::fields())>;
}

// The shortest array that reads: the defaulted fields at the end may be left off.
template <class T>
constexpr std::size_t required_elements() {
  std::size_t required = 0, index = 0;
  std::apply([&](const auto&... f) { ((++index, required = f.defaulted ? required : index), ...); }, T::fields());
  return required;
}

}  // namespace detail

template <Record T>
struct Codec<T> {
  static std::expected<T, std::string> read(const Json& v) {
    constexpr auto count = detail::field_count<T>();
    T out{};
    std::string error;
    if (v.is_object()) {
      if constexpr (detail::deny_unknown<T>()) {
        for (const auto& [key, _] : v.items()) {
          bool known = false;
          std::apply([&](const auto&... f) { ((known = known || f.name == key), ...); }, T::fields());
          if (!known)
            return std::unexpected("unknown field `" + key + "`, expected one of " +
                                   detail::expected_fields<T>());
        }
      }
      std::apply(
          [&](const auto&... f) {
            ((error.empty() ? (void)read_member(v, f, out, error) : (void)0), ...);
          },
          T::fields());
    } else if (v.is_array()) {
      constexpr auto required = detail::required_elements<T>();
      if (v.size() < required || v.size() > count)
        return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected struct " +
                               std::string(detail::record_name<T>()) + " with " +
                               (required == count ? "" : std::to_string(required) + " to ") +
                               std::to_string(count) + " elements");
      std::size_t index = 0;
      std::apply(
          [&](const auto&... f) {
            ((error.empty() && index < v.size() ? (void)read_element(&v[index], f, out, error) : (void)0, ++index),
             ...);
          },
          T::fields());
    } else {
      return std::unexpected(
          invalid_type(v, "struct " + std::string(detail::record_name<T>())));
    }
    if (!error.empty()) return std::unexpected(error);
    return out;
  }

  static OrderedJson write(const T& value) {
    OrderedJson out = OrderedJson::object();
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                using M = std::remove_cvref_t<decltype(value.*(f.member))>;
                using C = typename std::remove_cvref_t<decltype(f)>::codec;
                if constexpr (is_optional<M>::value) {
                  if (!(value.*(f.member)) && !detail::write_nulls<T>() && !f.null_when_absent) return;
                }
                out[std::string(f.name)] = C::write(value.*(f.member));
              }(),
              ...);
        },
        T::fields());
    return out;
  }

 private:
  template <class F>
  static void read_member(const Json& object, const F& f, T& out, std::string& error) {
    const auto it = object.find(std::string(f.name));
    read_element(it == object.end() ? nullptr : &*it, f, out, error);
  }

  // `value` is none when the key is absent.
  template <class F>
  static void read_element(const Json* value, const F& f, T& out, std::string& error) {
    using M = std::remove_cvref_t<decltype(out.*(f.member))>;
    using C = typename F::codec;
    bool absent = value == nullptr;
    if constexpr (requires { { C::absent(*value) } -> std::convertible_to<bool>; })
      absent = absent || C::absent(*value);
    if (absent) {
      if (!is_optional<M>::value && !f.defaulted)
        error = word(FieldError{f.name, true, "missing field `" + std::string(f.name) + "`"});
      else
        check(f, out, error);
      return;
    }
    auto parsed = C::read(*value);
    if (!parsed) {
      error = word(FieldError{f.name, false, std::move(parsed.error())});
      return;
    }
    out.*(f.member) = std::move(*parsed);
    check(f, out, error);
  }

  static std::string word(FieldError failed) {
    if constexpr (requires { { T::field_error(failed) } -> std::convertible_to<std::string>; })
      return T::field_error(failed);
    else
      return std::move(failed.message);
  }

  template <class F>
  static void check(const F& f, const T& out, std::string& error) {
    if constexpr (requires { { T::check(f.name, out) } -> std::convertible_to<std::string>; })
      error = T::check(f.name, out);
  }
};

// Enumerations written as fixed words: specialise with
//   template <> struct records::Codec<MyEnum> : records::WordCodec<MyEnum> {
//     static constexpr std::array words{std::pair{MyEnum::A, "a"}, ...};
//     static constexpr std::string_view expected = "one of `a`, `b`";
//   };
template <class E>
struct WordCodec {
  template <class Self = Codec<E>>
  static std::expected<E, std::string> read(const Json& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, Self::expected));
    const auto& text = v.get_ref<const std::string&>();
    for (const auto& [value, word] : Self::words)
      if (text == word) return value;
    return std::unexpected("unknown variant `" + text + "`, expected " + std::string(Self::expected));
  }
  template <class Self = Codec<E>>
  static OrderedJson write(E value) {
    for (const auto& [v, word] : Self::words)
      if (v == value) return std::string(word);
    return nullptr;
  }
};

}  // namespace records
