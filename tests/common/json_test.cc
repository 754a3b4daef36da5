// Tests of the JSON layer: key lookup, strict readers and the byte-exact writer.
#include "src/common/json.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace agent::common {
namespace {

// A failed parse is recorded without ending the test, and the caller then gets a null Json instead
// of dereferencing a failed result.
Json parse(std::string_view text) {
  auto j = ParseJson(text);
  EXPECT_TRUE(j.ok()) << text;
  return j.ok() ? *j : Json();
}

TEST(JsonParseTest, RejectsMalformedAndTrailingText) {
  EXPECT_TRUE(ParseJson(" {\"a\":1} \n").ok());
  // In order: no value at all, an unclosed object, text after a complete value, single quotes, a
  // trailing comma and a cut-off literal. Whitespace around a value is allowed, as the check above
  // shows.
  for (std::string_view bad : {"", "{", "{\"a\":1} x", "{'a':1}", "[1,]", "nul"}) {
    EXPECT_FALSE(ParseJson(bad).ok()) << bad;
  }
}

TEST(JsonParseTest, RefusesNestingDeeperThanTheLimitWithoutRecursing) {
  auto nested = [](int levels, char open, char close) {
    return std::string(levels, open) + std::string(levels, close);
  };
  // The limit is inclusive: exactly kMaxJsonDepth levels still parse, and one more is refused.
  EXPECT_TRUE(ParseJson(nested(kMaxJsonDepth, '[', ']')).ok());
  // Deep enough to overflow a thread's stack in any code that recursed per level.
  for (int levels : {kMaxJsonDepth + 1, 60000, 1000000}) {
    auto j = ParseJson(nested(levels, '[', ']'));
    ASSERT_FALSE(j.ok()) << levels;
    // The number is spelled out here while the depths above follow kMaxJsonDepth, so a new limit
    // means editing this text too.
    EXPECT_EQ(j.status().message(), "json: nesting deeper than 256 levels");
  }
  std::string objects;
  // The <= makes kMaxJsonDepth + 1 objects, closed by as many braces below. The text is otherwise
  // well formed, so depth is the only reason to refuse it.
  for (int i = 0; i <= kMaxJsonDepth; ++i) objects += "{\"a\":";
  objects += "1" + std::string(kMaxJsonDepth + 1, '}');
  EXPECT_FALSE(ParseJson(objects).ok());
  // Brackets inside strings (escaped quotes too) are text, not nesting.
  std::string text = "[\"" + std::string(1000, '[') + "\\\"{{{\"]";
  auto j = ParseJson(text);
  ASSERT_TRUE(j.ok()) << j.status();
  // 1000 brackets, one quote (its backslash is dropped in parsing) and three braces make 1004.
  EXPECT_EQ((*j)[0].get<std::string>().size(), 1004u);
}

TEST(JsonFindKeyTest, ExactKeyWinsOtherwiseLastCaseInsensitiveMatch) {
  // The exact key wins wherever it stands.
  Json j = parse(R"({"metric":"a","Metric":"b","METRIC":"c"})");
  ASSERT_NE(FindKey(j, "Metric"), nullptr);
  EXPECT_EQ(*FindKey(j, "Metric"), "b");
  // Without an exact key, the last key equal ignoring case.
  EXPECT_EQ(*FindKey(j, "mEtRiC"), "c");
  // Duplicates of one exact key: the last value.
  EXPECT_EQ(*FindKey(parse(R"({"a":1,"a":2})"), "a"), 2);
  EXPECT_EQ(FindKey(j, "metrics"), nullptr);
  // A value that is not an object has no keys: the lookup answers null instead of failing.
  EXPECT_EQ(FindKey(parse("[1]"), "a"), nullptr);
  EXPECT_EQ(FindKey(parse("\"x\""), "a"), nullptr);
}

TEST(JsonReadTest, StrictTypes) {
  // The numbers come in pairs around a limit: "big" is the largest int64_t and "over" one more,
  // and likewise for the uint32_t maximum and the int32_t minimum.
  Json j = parse(R"({"s":"x","i":42,"neg":-7,"f":1.5,"whole":2.0,"exp":1e3,"b":true,"n":null,
                     "big":9223372036854775807,"over":9223372036854775808,"u32max":4294967295,
                     "u32over":4294967296,"i32min":-2147483648,"i32under":-2147483649})");
  std::string s = "keep";
  int64_t i = 5;
  int32_t i32 = 5;
  uint32_t u32 = 5;
  double d = 5;
  bool b = false;

  // The readers match keys as FindKey does, so "S" finds "s" here and "B" finds "b" below.
  EXPECT_TRUE(ReadString(j, "S", &s).ok());
  EXPECT_EQ(s, "x");
  EXPECT_FALSE(ReadString(j, "i", &s).ok());
  EXPECT_TRUE(ReadInt64(j, "i", &i).ok());
  EXPECT_EQ(i, 42);
  EXPECT_TRUE(ReadInt64(j, "neg", &i).ok());
  EXPECT_EQ(i, -7);
  EXPECT_TRUE(ReadInt64(j, "big", &i).ok());
  EXPECT_EQ(i, std::numeric_limits<int64_t>::max());

  // Fractions, exponents, out-of-range numbers and other types fail an integer.
  for (auto key : {"f", "whole", "exp", "over", "s", "b"}) {
    // A fresh 9 for each key shows that a failed read leaves its target alone.
    int64_t x = 9;
    auto st = ReadInt64(j, key, &x);
    EXPECT_FALSE(st.ok()) << key;
    EXPECT_EQ(x, 9) << key;
  }
  EXPECT_TRUE(ReadUint32(j, "u32max", &u32).ok());
  EXPECT_EQ(u32, 4294967295u);
  // Plain narrowing to 32 bits would turn 4294967296 into 0 and -7 into 4294967289, so both must
  // be refused by range.
  EXPECT_FALSE(ReadUint32(j, "u32over", &u32).ok());
  EXPECT_FALSE(ReadUint32(j, "neg", &u32).ok());
  EXPECT_TRUE(ReadInt32(j, "i32min", &i32).ok());
  EXPECT_EQ(i32, std::numeric_limits<int32_t>::min());
  EXPECT_FALSE(ReadInt32(j, "i32under", &i32).ok());

  // A double takes any number, never text.
  EXPECT_TRUE(ReadDouble(j, "i", &d).ok());
  EXPECT_EQ(d, 42);
  // The same 1e3 that ReadInt64 refuses above is a valid double.
  EXPECT_TRUE(ReadDouble(j, "exp", &d).ok());
  EXPECT_EQ(d, 1000);
  EXPECT_FALSE(ReadDouble(j, "s", &d).ok());
  EXPECT_TRUE(ReadBool(j, "B", &b).ok());
  EXPECT_TRUE(b);
  EXPECT_FALSE(ReadBool(j, "i", &b).ok());

  // Absent keys and null leave the target unchanged.
  s = "keep";
  // Absence counts as success, so a caller can put a default in the target before reading.
  EXPECT_TRUE(ReadString(j, "absent", &s).ok());
  EXPECT_TRUE(ReadString(j, "n", &s).ok());
  EXPECT_EQ(s, "keep");
  // The error names the field and the types.
  auto st = ReadString(j, "i", &s);
  EXPECT_NE(std::string(st.message()).find("number 42 into i of type string"), std::string::npos)
      << st.message();
}

std::string str(std::string_view s) {
  std::string out;
  AppendJsonString(&out, s);
  return out;
}

TEST(JsonStringTest, EscapesExactly) {
  struct Case {
    // A std::string because some inputs hold a zero byte: "nul\0x" is built with its length of 5,
    // where a C string would end after "nul".
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain text 123", R"("plain text 123")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("\x01\x08\x0c\x1f", 4), R"("\u0001\u0008\u000c\u001f")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"<a href=x>&amp;</a>", R"("\u003ca href=x\u003e\u0026amp;\u003c/a\u003e")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", R"("line\u2028para\u2029")"},
      // Invalid UTF-8: every byte that does not start a valid sequence becomes \ufffd.
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},                      // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong form
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\x80x", R"("\ufffdx")"},                              // stray continuation byte
  };
  for (const auto& c : cases) EXPECT_EQ(str(c.in), c.want) << c.in;

  // What the writer escapes reads back to the original (valid UTF-8) text.
  std::string tricky = "<&>\"\\\n\x01\xe2\x80\xa8 caf\xc3\xa9";
  auto back = ParseJson(str(tricky));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->get<std::string>(), tricky);
}

std::string num(double v) {
  std::string out;
  EXPECT_TRUE(AppendJsonDouble(&out, v)) << v;
  return out;
}

// Plain digits are used from 1e-6 up to just below 1e21, and an exponent outside that range:
// 9.99e20 is written out, 1e21 becomes 1e+21. Negative exponents get no padding zero, and 0.1 +
// 0.2 needs all 17 digits to read back as the same double.
TEST(JsonDoubleTest, ShortestRoundTripWithPlainAndExponentRanges) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {9.99e20, "999000000000000000000"},
      {1e21, "1e+21"},
      {-1.5e21, "-1.5e+21"},
      {1e-6, "0.000001"},
      {1.25e-6, "0.00000125"},
      {1e-7, "1e-7"},
      {-9.5e-7, "-9.5e-7"},
      {1.5e-10, "1.5e-10"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) EXPECT_EQ(num(c.v), c.want) << c.want;

  std::string out = "x";
  EXPECT_FALSE(AppendJsonDouble(&out, std::nan("")));
  EXPECT_FALSE(AppendJsonDouble(&out, std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(AppendJsonDouble(&out, -std::numeric_limits<double>::infinity()));
  // A refused value adds nothing, not even a partial text.
  EXPECT_EQ(out, "x");

  // Random doubles over the whole range read back bit for bit.
  std::mt19937_64 gen(7);
  // The fixed seed gives the same doubles on every run. Raw bit patterns spread over all
  // exponents, including subnormals, which a uniform distribution would hardly reach.
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = gen();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    // Patterns with all exponent bits set are infinities or NaN, which the writer refuses.
    if (!std::isfinite(v)) continue;
    auto back = ParseJson(num(v));
    ASSERT_TRUE(back.ok()) << num(v);
    EXPECT_EQ(back->get<double>(), v) << num(v);
  }
}

TEST(JsonWriterTest, SeparatorsNestingAndZeroOmission) {
  std::string out;
  JsonWriter w(&out);
  // An Opt call with an empty, zero or false value drops the key, the value and the separator
  // together. The first member here is dropped, so "s" must follow the brace without a comma,
  // while the empty {} and [] inside the list still count as elements and get theirs.
  w.BeginObject()
      .OptString("empty", "")
      .OptString("s", "v")
      .OptInt("zero", 0)
      .OptInt("i", -3)
      .OptUint("u", 7)
      .OptDouble("d0", 0.0)
      .OptDouble("d", 0.5)
      .OptBool("f", false)
      .OptBool("t", true)
      .Key("list")
      .BeginArray()
      .Int(1)
      .BeginObject()
      .EndObject()
      .BeginArray()
      .EndArray()
      .Null()
      .EndArray()
      .Key("raw")
      .Raw(R"({"x":1})")
      .EndObject();
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(out, R"({"s":"v","i":-3,"u":7,"d":0.5,"t":true,"list":[1,{},[],null],"raw":{"x":1}})");

  std::string bad;
  JsonWriter w2(&bad);
  // A value that cannot be written does not break the chain; the failure shows up in ok() at the
  // end, so callers have to check it before using the text.
  w2.BeginObject().OptDouble("v", std::nan("")).EndObject();
  EXPECT_FALSE(w2.ok());
}

}  // namespace
}  // namespace agent::common
