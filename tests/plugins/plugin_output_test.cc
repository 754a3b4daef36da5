// Decoding of plugin output: key matching, type errors, null handling, partial results, and text
// that is not JSON (truncated, trailing bytes, invalid UTF-8, absurd nesting).
#include "src/plugins/plugin_output.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace agent::plugins {
namespace {

// Tables of plugin output texts go through DecodeNumericOutput and DecodeStringOutput, and each
// row is judged twice: on the returned status and on the records left in the output list. The two
// are separate because a failed decode may still leave records behind. Most verdicts are written
// in the rows, while the syntax test takes its verdict from nlohmann::json::accept on the same
// text. Each row decodes into a list of its own, so the order of rows does not matter.
struct NumericCase {
  const char* name;
  std::string text;
  bool ok;
  std::vector<double> values;  // of the records decoded (also those before an error)
};

TEST(PluginOutputTest, NumericRecords) {
  // Two kinds of failure differ in what they leave. A type error keeps the records completed
  // before it, so 1, 2 and then a quoted 3 leaves {1, 2}. A text that is not JSON leaves nothing,
  // even when whole records precede the fault, as in the truncated and trailing text rows. The
  // million open brackets must come back as an error instead of exhausting the stack.
  const std::vector<NumericCase> cases = {
      {"null document", "null", true, {}},
      {"empty array", " [ ] ", true, {}},
      {"null records skipped", "[null, {\"Value\": 1}, null]", true, {1}},
      {"keys in any case, last wins", "[{\"value\": 1, \"VALUE\": 2.5}]", true, {2.5}},
      {"null value keeps the field", "[{\"Value\": 3, \"value\": null}]", true, {3}},
      {"integer and huge unsigned values",
       "[{\"Value\": -7}, {\"Value\": 18446744073709551615}]",
       true,
       {-7, 18446744073709551615.0}},
      {"unknown keys with nested values ignored",
       "[{\"x\": {\"Value\": \"s\", \"y\": [[{}]]}, \"Value\": 4, \"z\": [1, \"a\"]}]",
       true,
       {4}},
      {"quoted number", "[{\"Value\": \"1\"}]", false, {}},
      {"records before a type error kept",
       "[{\"Value\": 1}, {\"Value\": 2}, {\"Value\": \"3\"}]",
       false,
       {1, 2}},
      {"boolean value", "[{\"Value\": true}]", false, {}},
      {"object value", "[{\"Value\": {}}]", false, {}},
      {"fractional timestamp", "[{\"Timestamp\": 1.5}]", false, {}},
      {"timestamp past int64", "[{\"Timestamp\": 9223372036854775808}]", false, {}},
      {"quoted frequency", "[{\"Frequency\": \"60\"}]", false, {}},
      {"numeric tags", "[{\"Tags\": 1}]", false, {}},
      {"numeric metric", "[{\"metric\": 1}]", false, {}},
      {"object document", "{\"Value\": 1}", false, {}},
      {"number document", "5", false, {}},
      {"number record", "[1]", false, {}},
      {"array record", "[[]]", false, {}},
      {"truncated", "[{\"Value\": 1}, {\"Value\": 2}", false, {}},
      {"trailing text", "[{\"Value\": 1}] x", false, {}},
      {"empty output", "", false, {}},
      {"invalid UTF-8", "[{\"Value\": 1, \"Tags\": \"a=\xff\"}]", false, {}},
      {"deep nesting", std::string(1'000'000, '['), false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MetricValueList out;
    absl::Status s = DecodeNumericOutput(c.text, out);
    EXPECT_EQ(s.ok(), c.ok) << s;
    // A failed decode has to say why, because the run puts the decoder's error into its log line.
    if (!c.ok) {
      EXPECT_FALSE(s.message().empty());
    }
    std::vector<double> got;
    for (const auto& v : out) got.push_back(v->value());
    EXPECT_EQ(got, c.values);
  }
}

TEST(PluginOutputTest, NumericRecordsKeepTagsAndTypeOnly) {
  // The text gives each field a value that is neither empty nor zero, so an empty or zero field in
  // the record proves that the decoder dropped it. The number in Value is kept along with the tags
  // and the type.
  MetricValueList out;
  ASSERT_TRUE(DecodeNumericOutput(R"([{"Metric": "a", "Endpoint": "h", "Tags": "k=v,x=y",
      "Value": 0.25, "Timestamp": 17, "MetricType": "counter", "Frequency": 5}])",
                                  out)
                  .ok());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->tags(), "k=v,x=y");
  EXPECT_EQ(out[0]->metrictype(), "counter");
  EXPECT_EQ(out[0]->value(), 0.25);
  // Replaced by the run, so not taken from the output.
  EXPECT_EQ(out[0]->metric(), "");
  EXPECT_EQ(out[0]->endpoint(), "");
  EXPECT_EQ(out[0]->timestamp(), 0);
  EXPECT_EQ(out[0]->frequency(), 0);
}

// The decoder accepts exactly the JSON texts that the JSON library accepts: each value below sits
// under an ignored key, so only its syntax decides.
TEST(PluginOutputTest, SyntaxAgreesWithTheJsonLibrary) {
  // The string holding a NUL byte is built with an explicit length of 10 (two quotes, seven
  // letters and the NUL), since a plain literal would end at the NUL.
  const std::vector<std::string> values = {
      // numbers
      "0",
      "-0",
      "01",
      "-01",
      "1.",
      ".5",
      "1.5e-3",
      "1E+5",
      "1e",
      "1e+",
      "-",
      "--1",
      "+1",
      "1e400",
      "-1e400",
      "1e-400",
      "9223372036854775807",
      "9223372036854775808",
      "-9223372036854775808",
      "-9223372036854775809",
      "18446744073709551616",
      "0x10",
      "Infinity",
      "NaN",
      "1.0e0",
      // literals
      "true",
      "false",
      "null",
      "tru",
      "nul",
      "nulll",
      "True",
      // strings and escapes
      "\"\"",
      "\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\"",
      "\"\\u00e9\\u20AC\"",
      "\"\\ud83d\\ude00\"",
      "\"\\ud83d\"",
      "\"\\ud83dx\"",
      "\"\\ude00\"",
      "\"\\ud83d\\u0041\"",
      "\"\\x41\"",
      "\"\\u12\"",
      "\"\\u12G4\"",
      "\"tab\there\"",
      "\"nl\nhere\"",
      "\"\x7f\"",
      "\"\xc3\xa9\"",
      "\"\xe2\x82\xac\"",
      "\"\xf0\x9f\x98\x80\"",
      "\"\xf4\x8f\xbf\xbf\"",
      "\"\xc0\xaf\"",
      "\"\xc2\"",
      "\"\xe0\x80\xaf\"",
      "\"\xed\xa0\x80\"",
      "\"\xf4\x90\x80\x80\"",
      "\"\xf5\x80\x80\x80\"",
      "\"\xe2\x82\"",
      "\"\x80\"",
      "\"\xff\"",
      "\"unterminated",
      std::string("\"nul\0byte\"", 10),
      // containers
      "{}",
      "[]",
      "[[[]]]",
      "{\"a\":{\"b\":[1,{}]}}",
      "[1,]",
      "[,1]",
      "[1 2]",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "{\"a\":}",
      "{1:2}",
      "{'a':1}",
      "[",
      "{",
      "]",
      " [ 1 , 2 ] ",
      "/* c */ 1",
      "\t\r\n1",
  };
  for (const std::string& v : values) {
    SCOPED_TRACE(v);
    // The value 01 gives [{"x": 01, "Value": 1}]. Value comes after the tested text, so the
    // decoder must find the right end of that text to reach it.
    std::string text = "[{\"x\": " + v + ", \"Value\": 1}]";
    MetricValueList out;
    absl::Status s = DecodeNumericOutput(text, out);
    EXPECT_EQ(s.ok(), nlohmann::json::accept(text)) << s;
    // An accepted text yields its one record and a rejected one yields none, although the record
    // was already begun when the fault was met.
    EXPECT_EQ(out.size(), s.ok() ? 1u : 0u);
  }
}

TEST(PluginOutputTest, StringRecords) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
    std::vector<std::string> values;
  };
  // Frequency "y" passes here, while a quoted Frequency is a type error for the numeric decoder:
  // this format does not check the keys it has no use for.
  const Case cases[] = {
      {"value and tags", R"([{"value": "up", "TAGS": "k=v", "Timestamp": 3}, null])", true, {"up"}},
      {"keys of the numeric format ignored",
       R"([{"Value": "x", "MetricType": 1, "Frequency": "y"}])",
       true,
       {"x"}},
      {"bare number", R"([{"Value": 1}])", false, {}},
      {"not JSON", "up", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<StringValue> out;
    absl::Status s = DecodeStringOutput(c.text, out);
    EXPECT_EQ(s.ok(), c.ok) << s;
    std::vector<std::string> got;
    for (const auto& v : out) got.push_back(v.value());
    EXPECT_EQ(got, c.values);
  }
  std::vector<StringValue> out;
  // The raw literal hands the escapes to the decoder untouched. The surrogate pair d83d de00 must
  // be joined into the one code point U+1F600, which is the four bytes f0 9f 98 80 in UTF-8.
  ASSERT_TRUE(
      DecodeStringOutput(R"([{"Tags": "k=v", "Value": "a\"\u00e9\ud83d\ude00\n"}])", out).ok());
  EXPECT_EQ(out[0].tags(), "k=v");
  EXPECT_EQ(out[0].value(), "a\"\xc3\xa9\xf0\x9f\x98\x80\n");
}

}  // namespace
}  // namespace agent::plugins
