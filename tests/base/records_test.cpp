/*
 * Checks that JSON text is read into plain structs and written back by the field list each struct
 * declares, and that refusals carry exact wording. A struct's static fields() pairs keys with
 * members; read_text parses the text and fills the members from that list, and write walks the
 * same list the other way. Further static members of a struct change the rules, such as refusing
 * unknown keys, wording errors or checking fields against each other. A field may also name a
 * codec that converts its value. The tests share these structs but no state, so they can run in
 * any order.
 */
#include "base/records.hpp"

#include <gtest/gtest.h>

namespace {

// Used both alone and nested in Outer. Its quantity must be given in the text although the member
// has an initial value: the initialiser alone does not make a field optional.
struct Inner {
  std::string symbol;
  double quantity = 0;
  static constexpr std::string_view record_name = "Inner";
  static constexpr auto fields() {
    return std::tuple{records::field("symbol", &Inner::symbol), records::field("quantity", &Inner::quantity)};
  }
};

// One member for each kind of value under test: text, narrow and wide integers, an optional and a
// list of records. The record name appears in the errors about shape, as in "expected struct Outer
// with 6 elements".
struct Outer {
  std::string host;
  std::uint16_t port = 0;
  std::int32_t clientId = 0;
  std::optional<std::string> account;
  std::vector<Inner> items;
  std::uint64_t big = 0;
  static constexpr std::string_view record_name = "Outer";
  // The order of this list is the order of the array form and of the written keys, so moving an
  // entry changes both.
  static constexpr auto fields() {
    return std::tuple{records::field("host", &Outer::host), records::field("port", &Outer::port),
                      records::field("clientId", &Outer::clientId), records::field("account", &Outer::account),
                      records::field("items", &Outer::items), records::field("big", &Outer::big)};
  }
};

// It has no record name, which reading an object does not need.
struct Strict {
  std::string name;
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields() { return std::tuple{records::field("name", &Strict::name)}; }
};

std::expected<Outer, std::string> read_outer(std::string_view text) { return records::read_text<Outer>(text); }

TEST(Records, ReadsObjectByNameAndArrayInDeclarationOrder) {
  // The keys come in a shuffled order, "extra" is skipped and account is left out. The value of
  // big is the largest 64-bit unsigned integer, which a double could not hold exactly.
  const auto object = read_outer(
      R"({"big":18446744073709551615,"items":[{"quantity":2.5,"symbol":"AAPL"}],"clientId":-7,"port":4002,"host":"127.0.0.1","extra":1})");
  ASSERT_TRUE(object) << object.error();
  EXPECT_EQ(object->host, "127.0.0.1");
  EXPECT_EQ(object->port, 4002);
  EXPECT_EQ(object->clientId, -7);
  EXPECT_FALSE(object->account.has_value());
  ASSERT_EQ(object->items.size(), 1u);
  EXPECT_EQ(object->items[0].symbol, "AAPL");
  EXPECT_EQ(object->big, 18446744073709551615ull);

  // By position: "h" is host, 1 port, 2 clientId, "DU1" account, the nested list items and 4 big.
  // The inner record is read by position too, and its integer 3 is accepted for a double.
  const auto array = read_outer(R"(["h", 1, 2, "DU1", [["MSFT", 3]], 4])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->account, "DU1");
  EXPECT_EQ(array->items[0].symbol, "MSFT");
  EXPECT_EQ(array->items[0].quantity, 3.0);
}

TEST(Records, RefusesWhatDoesNotFit) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Integers are held to the member's range: 70000 is above 65535, and 2147483648 is one past the
  // largest i32. A number written with a fraction or exponent is refused for an integer even when
  // whole, so 4002.0 fails, and 1e3 is reported as 1000.0. Repeated keys are caught in nested
  // records as well. The array form needs all six elements, with null holding the place of an
  // absent account.
  const Case cases[] = {
      {R"({"host":"h","port":70000,"clientId":1,"items":[],"big":0})", "invalid value: integer `70000`, expected u16"},
      {R"({"host":"h","port":-1,"clientId":1,"items":[],"big":0})", "invalid value: integer `-1`, expected u16"},
      {R"({"host":"h","port":1.5,"clientId":1,"items":[],"big":0})", "invalid type: floating point `1.5`, expected u16"},
      {R"({"host":"h","port":4002.0,"clientId":1,"items":[],"big":0})", "invalid type: floating point `4002.0`, expected u16"},
      {R"({"host":"h","port":1,"clientId":2147483648,"items":[],"big":0})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"host":"h","port":1,"clientId":1,"items":[],"big":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"host":"h","port":1,"clientId":1,"items":[],"big":1e3})", "invalid type: floating point `1000.0`, expected u64"},
      {R"({"host":"h","port":"1","clientId":1,"items":[],"big":0})", "invalid type: string \"1\", expected u16"},
      {R"({"port":1,"clientId":1,"items":[],"big":0})", "missing field `host`"},
      {R"({"host":"h","port":1,"clientId":1,"big":0})", "missing field `items`"},
      {R"({"host":"h","port":1,"clientId":1,"items":[{"symbol":"A"}],"big":0})", "missing field `quantity`"},
      {R"({"host":"h","port":1,"clientId":1,"account":5,"items":[],"big":0})", "invalid type: integer `5`, expected a string"},
      {R"({"host":"h","host":"i","port":1,"clientId":1,"items":[],"big":0})", "duplicate field `host`"},
      {R"({"host":"h","port":1,"clientId":1,"items":[{"symbol":"A","quantity":1,"symbol":"B"}],"big":0})", "duplicate field `symbol`"},
      {R"(["h", 1, 2, null, []])", "invalid length 5, expected struct Outer with 6 elements"},
      {R"(["h", 1, 2, null, [], 0, 7])", "invalid length 7, expected struct Outer with 6 elements"},
      {R"("text")", "invalid type: string \"text\", expected struct Outer"},
  };
  for (const auto& c : cases) {
    // Names the failing text in the test output, since the checks below are the same for each
    // case.
    SCOPED_TRACE(c.text);
    const auto result = read_outer(c.text);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST(Records, OptionalIsAbsentOrNull) {
  const auto with_null = read_outer(R"({"host":"h","port":1,"clientId":1,"account":null,"items":[],"big":0})");
  ASSERT_TRUE(with_null);
  EXPECT_FALSE(with_null->account.has_value());
}

TEST(Records, UnknownKeysAreRefusedOnlyWhereTheRecordSaysSo) {
  // Inner does not declare deny_unknown_fields, so the extra key is skipped.
  EXPECT_TRUE(records::read_text<Inner>(R"({"symbol":"A","quantity":1,"other":2})"));
  const auto strict = records::read_text<Strict>(R"({"name":"x","other":2})");
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error(), "unknown field `other`, expected one of `name`");
}

TEST(Records, ParseRefusesTrailingTextAndBrokenJson) {
  EXPECT_FALSE(records::parse(R"({"a":1} x)"));
  EXPECT_FALSE(records::parse(R"({"a":)"));
  // 1e400 is beyond the range of a double, and it is refused instead of becoming infinity.
  EXPECT_FALSE(records::parse(R"({"a":1e400})"));
  // White space around the value is allowed, and "b" may appear twice because each time it is in a
  // different object.
  EXPECT_TRUE(records::parse(" \t\n{\"a\":[{\"b\":1},{\"b\":2}]}\r\n"));
}

// Deep nesting is refused while parsing, with the parser's own kind of error, so that nothing
// that later copies or prints a value can run out of stack on hostile text.
TEST(Records, ParseRefusesNestingDeeperThanTheLimit) {
  // A depth of 3 gives [[[]]].
  const auto arrays = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // A depth of 2 gives {"a":{"a":1}}; each level opens with five characters, which the columns
  // below rely on.
  const auto objects = [](int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "{\"a\":";
    return text + "1" + std::string(depth, '}');
  };
  // The limit itself is still accepted; one level more is not. The rows below spell out 65 and 64
  // as numbers, so they must change along with MAX_DEPTH.
  EXPECT_TRUE(records::parse(arrays(records::MAX_DEPTH)));
  EXPECT_TRUE(records::parse(objects(records::MAX_DEPTH)));
  struct Row {
    std::string text;
    std::string error;
  } rows[] = {
      {arrays(65), "[json.exception.parse_error.101] parse error at line 1, column 65: syntax error while parsing value - "
                   "nesting deeper than 64 levels"},
      {objects(65), "[json.exception.parse_error.101] parse error at line 1, column 321: syntax error while parsing "
                    "value - nesting deeper than 64 levels"},
      {"{\"a\":\n  " + arrays(64) + "}", "[json.exception.parse_error.101] parse error at line 2, column 66: syntax "
                                            "error while parsing value - nesting deeper than 64 levels"},
      {arrays(1'000'000), "[json.exception.parse_error.101] parse error at line 1, column 65: syntax error while "
                          "parsing value - nesting deeper than 64 levels"},
  };
  for (const auto& row : rows) {
    // Cut to 40 characters, as the longest text has two million.
    SCOPED_TRACE(row.text.substr(0, 40));
    const auto parsed = records::parse(row.text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), row.error);
  }
}

TEST(Records, WritesFieldsInDeclarationOrderAndLeavesOutAbsentOptionals) {
  // The values follow the order in which Outer declares its members; account starts without a
  // value.
  Outer value{"h", 1, -2, std::nullopt, {{"A", 1.5}}, 3};
  EXPECT_EQ(records::write(value).dump(),
            R"({"host":"h","port":1,"clientId":-2,"items":[{"symbol":"A","quantity":1.5}],"big":3})");
  // Once set, account appears in its declared place between clientId and items, not at the end.
  value.account = "DU1";
  EXPECT_EQ(records::write(value).dump(),
            R"({"host":"h","port":1,"clientId":-2,"account":"DU1","items":[{"symbol":"A","quantity":1.5}],"big":3})");
}

// An optional whose key is always written: null when it has no value, read back as absent.
struct KeptKey {
  std::optional<double> given;
  // The contrast to the member above: with a plain field entry, its key disappears when there is
  // no value.
  std::optional<double> left_out;
  static constexpr auto fields() {
    return std::tuple{records::kept_key("given", &KeptKey::given), records::field("leftOut", &KeptKey::left_out)};
  }
};

TEST(Records, AKeptKeyIsWrittenAsNullWhenItHasNoValue) {
  EXPECT_EQ(records::write(KeptKey{}).dump(), R"({"given":null})");
  // Zero is a value, so it is written as 0.0; only an empty optional gives null.
  EXPECT_EQ(records::write(KeptKey{0.0, 1.0}).dump(), R"({"given":0.0,"leftOut":1.0})");
  const auto read = records::read_text<KeptKey>(R"({"given":null})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->given, std::nullopt);
}

TEST(Records, NonFiniteNumbersAreWrittenAsNull) {
  // JSON has no way to write NaN, so the key stays and its value becomes null.
  Inner inner{"A", std::numeric_limits<double>::quiet_NaN()};
  EXPECT_EQ(records::write(inner).dump(), R"({"symbol":"A","quantity":null})");
}

// A peer's placeholder text for "none", and an amount read from text.
struct PeerText {
  static std::expected<std::string, std::string> read(const records::Json& v) {
    if (!v.is_string()) return std::unexpected(records::invalid_type(v, "a string"));
    return v.get<std::string>();
  }
  static records::OrderedJson write(const std::string& v) { return v; }
  // This answer comes before read: an empty text would pass read as a valid string, yet a required
  // field reports it as missing and a defaulted one keeps its default.
  static bool absent(const records::Json& v) { return v.is_null() || v == ""; }
};

// Without an absent function, this codec refuses a plain number as the wrong type. Writing uses
// std::to_string, which gives six decimals, so 10 goes out as "10.000000".
struct AmountText {
  static std::expected<double, std::string> read(const records::Json& v) {
    if (!v.is_string()) return std::unexpected(records::invalid_type(v, "a decimal text"));
    return std::stod(v.get<std::string>());
  }
  static records::OrderedJson write(double v) { return std::to_string(v); }
};

struct Fill {
  std::string id;
  double ordered = 0;
  double filled = 0;
  // This initial value is the default that stays when the text gives no note.
  std::string note = "none";
  static constexpr auto fields() {
    using records::via;
    // The codec belongs to the field, not to the member's type: these doubles travel as text,
    // while Inner's quantity is a plain number. Only note may be left out.
    return std::tuple{records::field("id", &Fill::id, via<PeerText>),
                      records::field("ordered", &Fill::ordered, via<AmountText>),
                      records::field("filled", &Fill::filled, via<AmountText>),
                      records::defaulted("note", &Fill::note, via<PeerText>)};
  }
};

// The same fields, worded by the record and checked together.
struct CheckedFill : Fill {
  // Replaces the reader's wording but keeps its message in brackets, so an empty id gives "id is
  // missing (missing field `id`)".
  static std::string field_error(const records::FieldError& e) {
    return std::string(e.field) + (e.absent ? " is missing" : " is invalid") + " (" + e.message + ")";
  }
  // An empty text means the check passed. It acts only when the field is "filled", because ordered
  // comes earlier in the list and both are then read; at ordered, filled would still be its
  // initial 0.
  static std::string check(std::string_view field, const Fill& fill) {
    if (field == "filled" && fill.filled > fill.ordered) return "filled above ordered";
    return {};
  }
};

TEST(Records, AFieldNamesItsCodecAndAPlaceholderReadsAsAbsent) {
  const auto fill = records::read_text<Fill>(R"({"id":"7","ordered":"10","filled":"4","note":""})");
  ASSERT_TRUE(fill) << fill.error();
  EXPECT_EQ(fill->id, "7");
  EXPECT_EQ(fill->ordered, 10);
  EXPECT_EQ(fill->note, "none");  // "" is the peer's none: the default stays
  // The default is written as a value of its own; the empty placeholder is not put back.
  EXPECT_EQ(records::write(*fill).dump(), R"({"id":"7","ordered":"10.000000","filled":"4.000000","note":"none"})");
  // The array form treats a null in the note's place as absent too.
  EXPECT_EQ(records::read_text<Fill>(R"(["8","1","1",null])")->note, "none");

  struct Case {
    const char* text;
    const char* error;
  };
  // An empty text and null both count as a missing id, while a number is a wrong type. The
  // three-element array is refused for its empty id, not for its length.
  const Case cases[] = {
      {R"({"id":"","ordered":"1","filled":"1"})", "missing field `id`"},
      {R"({"id":null,"ordered":"1","filled":"1"})", "missing field `id`"},
      {R"({"id":7,"ordered":"1","filled":"1"})", "invalid type: integer `7`, expected a string"},
      {R"({"id":"7","ordered":1,"filled":"1"})", "invalid type: integer `1`, expected a decimal text"},
      {R"(["", "1", "1"])", "missing field `id`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto result = records::read_text<Fill>(c.text);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
}

// Most texts here break more than one field, but a single error comes back. In the first, all
// three values are wrong and id is named, as it leads the field list. In the fourth, note is
// invalid too, but 5 filled of 4 ordered is caught first; with 5 of 5 the check passes and the
// note's error appears.
TEST(Records, TheFirstFailingFieldInFieldListOrderIsWordedByTheRecord) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      // The keys' order in the text does not matter; the field list's does.
      {R"({"filled":5,"ordered":7,"id":""})", "id is missing (missing field `id`)"},
      {R"({"filled":5,"ordered":7,"id":"1"})", "ordered is invalid (invalid type: integer `7`, expected a decimal text)"},
      {R"({"filled":"5","id":"1"})", "ordered is missing (missing field `ordered`)"},
      // The check runs once its fields are read, before the fields after them.
      {R"({"id":"1","ordered":"4","filled":"5","note":7})", "filled above ordered"},
      {R"({"id":"1","ordered":"5","filled":"5","note":7})", "note is invalid (invalid type: integer `7`, expected a string)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto result = records::read_text<CheckedFill>(c.text);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
  // Filled equal to ordered is allowed, and the missing note is no error.
  EXPECT_TRUE(records::read_text<CheckedFill>(R"({"id":"1","ordered":"5","filled":"5"})"));
}

}  // namespace
