#include "base/records.hpp"

#include <gtest/gtest.h>

namespace {

struct Inner {
  std::string symbol;
  double quantity = 0;
  static constexpr std::string_view record_name = "Inner";
  static constexpr auto fields() {
    return std::tuple{records::field("symbol", &Inner::symbol), records::field("quantity", &Inner::quantity)};
  }
};

struct Outer {
  std::string host;
  std::uint16_t port = 0;
  std::int32_t clientId = 0;
  std::optional<std::string> account;
  std::vector<Inner> items;
  std::uint64_t big = 0;
  static constexpr std::string_view record_name = "Outer";
  static constexpr auto fields() {
    return std::tuple{records::field("host", &Outer::host), records::field("port", &Outer::port),
                      records::field("clientId", &Outer::clientId), records::field("account", &Outer::account),
                      records::field("items", &Outer::items), records::field("big", &Outer::big)};
  }
};

struct Strict {
  std::string name;
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields() { return std::tuple{records::field("name", &Strict::name)}; }
};

std::expected<Outer, std::string> read_outer(std::string_view text) { return records::read_text<Outer>(text); }

TEST(Records, ReadsObjectByNameAndArrayInDeclarationOrder) {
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
  EXPECT_TRUE(records::read_text<Inner>(R"({"symbol":"A","quantity":1,"other":2})"));
  const auto strict = records::read_text<Strict>(R"({"name":"x","other":2})");
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error(), "unknown field `other`, expected one of `name`");
}

TEST(Records, ParseRefusesTrailingTextAndBrokenJson) {
  EXPECT_FALSE(records::parse(R"({"a":1} x)"));
  EXPECT_FALSE(records::parse(R"({"a":)"));
  EXPECT_FALSE(records::parse(R"({"a":1e400})"));
  EXPECT_TRUE(records::parse(" \t\n{\"a\":[{\"b\":1},{\"b\":2}]}\r\n"));
}

// Deep nesting is refused while parsing, with the parser's own kind of error, so that nothing
// that later copies or prints a value can run out of stack on hostile text.
TEST(Records, ParseRefusesNestingDeeperThanTheLimit) {
  const auto arrays = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const auto objects = [](int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "{\"a\":";
    return text + "1" + std::string(depth, '}');
  };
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
    SCOPED_TRACE(row.text.substr(0, 40));
    const auto parsed = records::parse(row.text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), row.error);
  }
}

TEST(Records, WritesFieldsInDeclarationOrderAndLeavesOutAbsentOptionals) {
  Outer value{"h", 1, -2, std::nullopt, {{"A", 1.5}}, 3};
  EXPECT_EQ(records::write(value).dump(),
            R"({"host":"h","port":1,"clientId":-2,"items":[{"symbol":"A","quantity":1.5}],"big":3})");
  value.account = "DU1";
  EXPECT_EQ(records::write(value).dump(),
            R"({"host":"h","port":1,"clientId":-2,"account":"DU1","items":[{"symbol":"A","quantity":1.5}],"big":3})");
}

TEST(Records, NonFiniteNumbersAreWrittenAsNull) {
  Inner inner{"A", std::numeric_limits<double>::quiet_NaN()};
  EXPECT_EQ(records::write(inner).dump(), R"({"symbol":"A","quantity":null})");
}

}  // namespace
