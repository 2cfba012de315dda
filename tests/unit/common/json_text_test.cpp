#include "common/json_text.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tovalin {
namespace {

TEST(JsonQuote, UsesTheShortEscapesAndLowerCaseHex) {
  EXPECT_EQ(json_quote("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(json_quote("\b\t\n\f\r"), R"("\b\t\n\f\r")");
  EXPECT_EQ(json_quote(std::string("\x01\x1f\x7f", 3)), "\"\\u0001\\u001f\x7f\"");
  EXPECT_EQ(json_quote("/ж€😀"), "\"/ж€😀\"");
}

TEST(ParseJson, KeepsDuplicateKeysAndIntegerKinds) {
  auto v = parse_json(
      R"({"a":1,"a":null,"n":-5,"f":1.0,"e":1e2,"big":18446744073709551615,"huge":18446744073709551616})");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->object.size(), 7u);
  EXPECT_EQ(v->object[0].value.kind, JNode::Kind::Uint);
  EXPECT_TRUE(v->object[1].value.is_null());
  EXPECT_EQ(v->find("n")->kind, JNode::Kind::Int);
  EXPECT_EQ(v->find("f")->kind, JNode::Kind::Double);
  EXPECT_EQ(v->find("e")->kind, JNode::Kind::Double);
  EXPECT_EQ(v->find("big")->u, 18446744073709551615ull);
  EXPECT_EQ(v->find("huge")->kind, JNode::Kind::Double);

  // The minus sign of a zero integer is kept: readers that want a non-negative
  // integer refuse it.
  auto z = parse_json("[-0,0,-0.0]");
  ASSERT_TRUE(z);
  EXPECT_EQ(z->array[0].kind, JNode::Kind::Int);
  EXPECT_EQ(z->array[0].i, 0);
  EXPECT_TRUE(std::signbit(z->array[0].d));
  EXPECT_EQ(z->array[1].kind, JNode::Kind::Uint);
  EXPECT_EQ(z->array[2].kind, JNode::Kind::Double);
}

TEST(ParseJson, IsStrict) {
  // Refused inputs: a byte-order mark, trailing text, trailing commas, a comment, empty or blank
  // input, invalid UTF-8 in a string, an extra brace and a truncated literal.
  for (const char* bad : {"\xEF\xBB\xBF{}", "{} x", "[1,]", "{\"a\":1,}", "// c\n{}", "", "  ",
                          "\"\xff\"", "{\"a\":1}}", "nul"}) {
    EXPECT_FALSE(parse_json(bad)) << bad;
  }
  for (const char* good : {"{} \t\r\n", " []", "null", "\"ж\"", "0"}) {
    EXPECT_TRUE(parse_json(good)) << good;
  }
}

TEST(ParseJson, DepthLimitIs128) {
  // nest(n) gives n '[' followed by n ']', so 128 levels pass and 129 fail.
  auto nest = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(parse_json(nest(128)));
  EXPECT_FALSE(parse_json(nest(129)));
}

}  // namespace
}  // namespace tovalin
