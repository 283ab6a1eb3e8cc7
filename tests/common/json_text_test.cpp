/*
 * Pins how JSON text is read and written: parse_json gives an empty optional for text outside the
 * rules, and pretty_json and compact_json turn a value back into exact bytes. The acceptance tests
 * run tables of texts against an expected verdict, first with array_only set through a helper and
 * then with rules chosen per case. The formatting tests parse their main input first, so they
 * assert that this worked before they dereference the result.
 */
#include "common/base/json_text.h"

#include <gtest/gtest.h>

namespace tandrel {
namespace {

std::optional<JsonValue> parse_json_array_only(std::string_view text) {
  return parse_json(text, {.array_only = true});
}

std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The array is a level of its own, so the text is `objects` + 1 levels deep: two objects give
// [{"a":{"a":1}}], which is three levels. The innermost 1 adds none.
std::string nested_objects_in_array(int objects) {
  std::string text = "[";
  for (int i = 0; i < objects; ++i) text += "{\"a\":";
  text += "1";
  text += std::string(objects, '}') + "]";
  return text;
}

TEST(JsonTextTest, AcceptsOnlyOneArrayWithinTheRules) {
  struct Case {
    std::string what;
    std::string text;
    bool accepted;
  };
  // Arrays and objects share one limit of 127 levels: 127 arrays pass, as do one array and 126
  // objects, and one level more is refused. Brackets inside strings do not count, so escapes must
  // be tracked: after an escaped backslash the next quote closes the string, and the outer array
  // plus 127 more makes 128. Texts holding a NUL are given an explicit length, because a
  // std::string made from a bare literal ends at the first NUL.
  const Case cases[] = {
      {"empty array", "[]", true},
      {"JSON whitespace around", " \t\r\n[ 1 ,\n2 ]\r\n\t ", true},
      {"empty text", "", false},
      {"whitespace only", "  \n", false},
      {"byte-order mark", "\xEF\xBB\xBF[]", false},
      {"top-level object", "{\"epoch\": 1}", false},
      {"top-level number", "1", false},
      {"top-level string", "\"[]\"", false},
      {"text after the array", "[] x", false},
      {"second array", "[][]", false},
      {"vertical tab after", "[]\v", false},
      {"form feed after", "[]\f", false},
      {"NUL after", std::string("[]\0", 3), false},
      {"NUL then text", std::string("[]\0x", 4), false},
      {"NUL in a string", std::string("[\"a\0\"]", 6), false},
      {"trailing comma", "[1,]", false},
      {"leading zero", "[01]", false},
      {"NaN", "[NaN]", false},
      {"comment", "[/* c */]", false},
      {"single quotes", "['a']", false},
      {"raw control character in a string", "[\"a\x01\"]", false},
      {"invalid UTF-8 in a string", "[\"\xFF\"]", false},
      {"invalid UTF-8 outside strings", "[1]\xC3", false},
      {"lone surrogate escape", "[\"\\ud800\"]", false},
      {"surrogate pair escape", "[\"\\ud83d\\ude00\"]", true},
      {"non-ASCII raw", "[\"caf\xC3\xA9 \xF0\x9F\x98\x80\"]", true},
      {"127 levels of arrays", nested_arrays(127), true},
      {"128 levels of arrays", nested_arrays(128), false},
      {"array and 126 objects", nested_objects_in_array(126), true},
      {"array and 127 objects", nested_objects_in_array(127), false},
      {"brackets inside strings do not nest", "[\"" + std::string(300, '[') + "\"]", true},
      {"escaped quote keeps the string open", "[\"\\\"" + std::string(300, '{') + "\"]", true},
      {"escaped backslash closes the string", "[\"\\\\\"," + nested_arrays(127) + "]", false},
      {"unclosed array", "[1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_json_array_only(c.text).has_value(), c.accepted) << c.what;
  }
}

TEST(JsonTextTest, KeepsMemberOrderAndNumberKinds) {
  // 9223372036854775808 is 2^63, one above the largest signed 64-bit integer, so only an unsigned
  // integer holds it exactly. 1.0 stays a float although its value is whole.
  const auto value = parse_json_array_only(R"([{"z": 1, "a": 2, "m": 3}, 9223372036854775808, -1, 1.0])");
  ASSERT_TRUE(value.has_value());
  // Sorted keys would put "a" first.
  EXPECT_EQ((*value)[0].begin().key(), "z");
  EXPECT_TRUE((*value)[1].is_number_unsigned());
  EXPECT_TRUE((*value)[2].is_number_integer());
  EXPECT_TRUE((*value)[3].is_number_float());
}

TEST(JsonTextTest, PrettyTextForm) {
  EXPECT_EQ(pretty_json(JsonValue::array()), "[]");
  const auto value = parse_json_array_only(
      "[{\"epoch\": -5, \"message\": \"q\\\" b\\\\ n\\n t\\t c\\u0001\\u001f d\\u007f s/ \xC3\xA9\"},"
      " [], {}, [1, null, true], 1e3]");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(pretty_json(*value),
            "[\n"
            "  {\n"
            "    \"epoch\": -5,\n"
            "    \"message\": \"q\\\" b\\\\ n\\n t\\t c\\u0001\\u001f d\x7f s/ \xC3\xA9\"\n"
            "  },\n"
            "  [],\n"
            "  {},\n"
            "  [\n"
            "    1,\n"
            "    null,\n"
            "    true\n"
            "  ],\n"
            "  1000.0\n"
            "]");
  // The value is built directly because the parser refuses a 0xFF byte. Both writers answer a
  // string that is not UTF-8 with an empty result.
  EXPECT_FALSE(pretty_json(JsonValue::array({"bad\xFF"})).has_value());
  EXPECT_FALSE(compact_json(JsonValue::array({"bad\xFF"})).has_value());
}

TEST(JsonTextTest, RulesThatDifferBetweenDocuments) {
  struct Case {
    std::string what;
    std::string text;
    JsonReadRules rules;
    bool accepted;
  };
  // Nesting counts containers, not the value inside them: [[1]] has two levels and fits a limit of
  // 2, [[[1]]] has three.
  const Case cases[] = {
      {"object by default", R"({"pid": 1})", {}, true},
      {"object where an array is required", R"({"pid": 1})", {.array_only = true}, false},
      {"number by default", "7", {}, true},
      {"byte-order mark before an object", "\xEF\xBB\xBF{}", {}, false},
      {"NUL inside an object's string", std::string("{\"a\":\"\0\"}", 10), {}, false},
      {"within a lower nesting limit", "[[1]]", {.max_nesting = 2}, true},
      {"beyond a lower nesting limit", "[[[1]]]", {.max_nesting = 2}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_json(c.text, c.rules).has_value(), c.accepted) << c.what;
}

TEST(JsonTextTest, CompactTextForm) {
  const auto value = parse_json("{\"b\": [1, \"t\\u0001\\n\", null], \"a\": {}, \"c\": \"\xC3\xA9\x7f\"}");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(compact_json(*value), "{\"b\":[1,\"t\\u0001\\n\",null],\"a\":{},\"c\":\"\xC3\xA9\x7f\"}");
}

}  // namespace
}  // namespace tandrel
