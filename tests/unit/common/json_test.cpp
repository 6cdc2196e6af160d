/*
 * Checks how JSON is written and read: dump's escapes and member order, parseFirst's reading of a
 * single value, parseObject's handling of a whole document and readField's copying of members into
 * variables. Text or a stream goes through a parse function first, and readField then works on the
 * resulting Value. readField and expectObject return an Error, so EXPECT_FALSE on them means
 * success.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "common/json.hpp"

namespace orv::json {
namespace {

TEST(JsonTest, DumpEscapesAndOrders) {
  Value map = {{"ok", false}, {"error", "a<b>&c\xe2\x80\xa8\xe2\x80\xa9"}};
  EXPECT_EQ(dump(map), R"({"error":"a\u003cb\u003e\u0026c\u2028\u2029","ok":false})");
  // Value sorts its members by name, whereas Ordered keeps the order of insertion: zeta stays
  // before alpha.
  Ordered rec;
  rec["zeta"] = 1;
  rec["alpha"] = "x";
  EXPECT_EQ(dump(rec), R"({"zeta":1,"alpha":"x"})");
  // A byte that is not valid UTF-8 is replaced by U+FFFD (ef bf bd) instead of making dump fail.
  EXPECT_EQ(dump(Value("bad\xff")), "\"bad\xef\xbf\xbd\"");
  EXPECT_EQ(dump(Value::object({{"a", 1}}), 2), "{\n  \"a\": 1\n}");
}

TEST(JsonTest, ParseFirstReadsOneValue) {
  auto v = parseFirst(R"( {"a":1} trailing garbage)");
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ((*v)["a"], 1);
  EXPECT_EQ(parseFirst("").error().message(), "EOF");
  EXPECT_EQ(parseFirst("  \n").error().message(), "EOF");
  EXPECT_FALSE(parseFirst("{\"a\":").ok());
  EXPECT_FALSE(parseFirst("nope").ok());
  auto n = parseFirst("null");
  ASSERT_TRUE(n.ok());
  EXPECT_TRUE(n->is_null());
  // null passes as an object without members, but an empty array does not.
  EXPECT_FALSE(expectObject(*n, "req"));
  EXPECT_TRUE(expectObject(Value::array(), "req"));
}

TEST(JsonTest, ParseFirstFromStreamReadsNoFurtherThanTheValue) {
  std::istringstream in(R"(  {"a":[1,2]}{"b":2} rest)");
  auto v = parseFirst(in);
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ((*v)["a"][1], 2);
  std::string rest;
  // The stream has to stand right behind the first value. Had the parser read ahead, the opening
  // brace of the second object would be missing here.
  std::getline(in, rest);
  EXPECT_EQ(rest, R"({"b":2} rest)");
  std::istringstream blank(" \n\t");
  EXPECT_EQ(parseFirst(blank).error().message(), "EOF");
  std::istringstream broken("[1,");
  EXPECT_FALSE(parseFirst(broken).ok());
}

// The opening of an object document, from text and from a stream alike:
// null is an object without members, another type is an error naming the
// expected type, and parse errors pass through unchanged.
TEST(JsonTest, ParseObjectOpensAnObjectDocument) {
  struct Case {
    std::string name;
    std::string text;
    std::string wantError;  // empty: success
    Value want;
  };
  // The "broken" case takes its expected text from parseFirst, so it demands the same error
  // without fixing the parser's wording.
  const std::vector<Case> cases = {
      {"object, rest unread", R"( {"a":1} {"b":2})", "", {{"a", 1}}},
      {"null", " null ", "", Value::object()},
      {"array", "[1]", "json: cannot unmarshal array into value of type req", {}},
      {"string", R"("x")", "json: cannot unmarshal string into value of type req", {}},
      {"blank", " \n", "EOF", {}},
      {"broken", R"({"a":)", parseFirst(R"({"a":)").error().message(), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.text);
    for (const auto& got : {parseObject(c.text, "req"), parseObject(in, "req")}) {
      if (c.wantError.empty()) {
        ASSERT_TRUE(got.ok()) << got.error().message();
        EXPECT_TRUE(got->is_object());
        EXPECT_EQ(*got, c.want);
      } else {
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().message(), c.wantError);
      }
    }
  }
}

TEST(JsonTest, ReadFieldRules) {
  auto v = parseFirst(R"({"ERP":"http://x","Token":null,"order_no":5,"list":["a",null,"b"],"flag":true})");
  ASSERT_TRUE(v.ok());
  std::string erp, token = "kept", order = "kept";
  EXPECT_FALSE(readField(*v, "erp", erp));  // letter case ignored
  EXPECT_EQ(erp, "http://x");
  EXPECT_FALSE(readField(*v, "token", token));  // null leaves the field
  EXPECT_EQ(token, "kept");
  EXPECT_TRUE(readField(*v, "order_no", order));  // wrong type fails
  EXPECT_EQ(order, "kept");
  std::vector<std::string> list;
  EXPECT_FALSE(readField(*v, "LIST", list));
  // Inside a list null becomes an empty string and keeps its place, unlike a null member, which
  // leaves its variable alone.
  EXPECT_EQ(list, (std::vector<std::string>{"a", "", "b"}));
  bool flag = false;
  EXPECT_FALSE(readField(*v, "flag", flag));
  EXPECT_TRUE(flag);
  int64_t n = 0;
  EXPECT_FALSE(readField(*v, "order_no", n));
  EXPECT_EQ(n, 5);
  // A boolean is not accepted as a number, so true does not turn into 1.
  EXPECT_TRUE(readField(*v, "flag", n));
  std::string absent = "same";
  EXPECT_FALSE(readField(*v, "missing", absent));
  EXPECT_EQ(absent, "same");
  // An exact match wins over a case-insensitive one.
  auto both = parseFirst(R"({"Name":"fold","name":"exact"})");
  std::string name;
  EXPECT_FALSE(readField(*both, "name", name));
  EXPECT_EQ(name, "exact");
}

}  // namespace
}  // namespace orv::json
