// Spill lines on replay: the direct decoding path gives exactly what the general decoder gives,
// for lines as written and for odd or broken ones; packed queue entries keep every field.
#include "src/buffer/spill_line.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "src/buffer/packed_value.h"
#include "src/transport/wire_json.h"

namespace agent::buffer {
namespace {

// Runs the line through both decoders and compares their verdicts first, then the message bytes on
// success or the error text on failure. Serialized bytes also tell -0 from 0, which a comparison
// of the numbers would not.
void expectSameAsGeneral(std::string_view line) {
  MetricValue fast, general;
  fast.set_metric("stale");  // both must start from a cleared message
  absl::Status a = DecodeSpillLine(line, &fast);
  absl::Status b = transport::DecodeMetricValue(line, &general);
  ASSERT_EQ(a.ok(), b.ok()) << line << "\n" << a << " / " << b;
  if (a.ok()) {
    EXPECT_EQ(fast.SerializeAsString(), general.SerializeAsString()) << line;
  } else {
    EXPECT_EQ(a.message(), b.message()) << line;
  }
}

// The table gives no expected result per line, just agreement. Its rows sit on borders such as the
// largest int64 and one past it, numbers that overflow or underflow a double, key case, repeated
// keys, broken escapes and cut lines. A row can be added without working out whether it decodes.
TEST(SpillLineTest, SameResultAsTheGeneralDecoder) {
  const char* lines[] = {
      R"({"Metric":"sys.host.cpu.idle","Endpoint":"10.0.0.5","Tags":"cpu=cpu0","Value":99.5,"Timestamp":1700000000,"MetricType":"gauge","Frequency":60})",
      R"({})",
      R"(  { "Value" : -0 , "Timestamp" : -0 }  )",
      R"({"Value":1e-7,"Frequency":9223372036854775807})",
      R"({"Value":5,"Timestamp":-9223372036854775808})",
      R"({"Value":123456789012345678901234567890})",
      R"({"Value":1e400})",
      R"({"Value":1e-400})",
      R"({"Timestamp":9223372036854775808})",
      R"({"Timestamp":1.0})",
      R"({"Timestamp":1e3})",
      R"({"Frequency":"60"})",
      R"({"Value":"1"})",
      R"({"Value":null,"Metric":null})",
      R"({"Value":01})",
      R"({"Value":1.})",
      R"({"Value":.5})",
      R"({"Value":+1})",
      R"({"Value":-})",
      R"({"Value":Infinity})",
      R"({"metric":"lower","METRIC":"upper"})",
      R"({"Metric":"a","Metric":"b"})",
      R"({"Metric":"a","metric":"b"})",
      R"({"Tags":"a\u003cb\u003e\u0026c\n\"q\"\\","Extra":{"x":[1,2,{"y":null}]}})",
      "{\"Metric\":\"\xc3\xa9t\xc3\xa9\"}",
      "{\"Metric\":\"bad\xff\"}",
      "{\"Metric\":\"tab\there\"}",
      R"({"Metric":"\ud83d\ude00"})",
      R"({"Metric":"\ud83d"})",
      R"({"Metric":"unterminated)",
      R"({"Metric":"x",})",
      R"({"Metric":"x"} trailing)",
      R"({"Metric":"x"}})",
      R"([{"Metric":"x"}])",
      R"("just text")",
      R"(null)",
      "",
      "   ",
      "garbage",
      R"({"Metric" "x"})",
      R"({Metric:"x"})",
  };
  for (const char* l : lines) expectSameAsGeneral(l);
}

// Found by fuzzing: a negative number that underflows reads as a negative zero; the writer leaves
// a zero value out of the line, so it is read back as plain zero (the same number).
TEST(SpillLineTest, ANegativeZeroValueIsWrittenAsNoValueAndReadBackAsZero) {
  const char* in = R"({"Metric":"sys.cpu.idle","Value":-0.25e-051615,"Frequency":60})";
  expectSameAsGeneral(in);
  MetricValue v;
  ASSERT_TRUE(DecodeSpillLine(in, &v).ok());
  EXPECT_EQ(v.value(), 0);
  // -0 == 0 holds, so the check above cannot see the sign; signbit can.
  EXPECT_TRUE(std::signbit(v.value()));
  std::string line;
  ASSERT_TRUE(AppendSpillLine(v, &line));
  EXPECT_EQ(line, "{\"Metric\":\"sys.cpu.idle\",\"Frequency\":60}\n");
  MetricValue back;
  // The writer ends the line with a newline, which is cut off here so that the decoder gets the
  // bare line.
  ASSERT_TRUE(DecodeSpillLine(std::string_view(line).substr(0, line.size() - 1), &back).ok());
  EXPECT_EQ(back.value(), 0);
  EXPECT_FALSE(std::signbit(back.value()));
  EXPECT_EQ(back.metric(), "sys.cpu.idle");
}

TEST(SpillLineTest, RandomLinesAndTheirCorruptionsMatchTheGeneralDecoder) {
  std::mt19937_64 rng(20261215);
  const std::string alphabet = "abcXYZ09.,=<>&\"\\/ _-\n\t\x01\xc3\xa9\xe2\x80\xa8";
  // These pieces are whole characters, so the generated fields are valid UTF-8 and can come back
  // unchanged; the alphabet above is picked from byte by byte and may leave half a character
  // behind.
  const char* pieces[] = {"a",           "Z",  "0",  ".",    ",",        "=",
                          "<",           ">",  "&",  "\"",   "\\",       "/",
                          " ",           "\n", "\t", "\x01", "\xc3\xa9", "\xe2\x80\xa8",
                          "sys.host.cpu"};
  auto text = [&] {
    std::string s;
    int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) s += pieces[rng() % std::size(pieces)];
    return s;
  };
  // 1e-6 and 1e21 are where the written form changes between plain digits and an exponent; the
  // last two are the smallest magnitude above zero and the largest finite value of a double.
  const double specials[] = {0, -0.0, 1e-7, 1e21, 1e-6, 123.456, -5e-324, 1.7976931348623157e308};
  for (int round = 0; round < 5000; ++round) {
    MetricValue v;
    if (rng() % 4) v.set_metric(text());
    if (rng() % 4) v.set_endpoint(text());
    if (rng() % 4) v.set_tags(text());
    if (rng() % 4) v.set_metrictype(text());
    // About a third of the values come from the list; the rest are integers from -500000 to 499999
    // scaled by a power of two from 2^-60 to 2^59.
    double d = rng() % 3 == 0 ? specials[rng() % 8]
                              : std::ldexp(static_cast<double>(rng() % 1000000) - 500000,
                                           static_cast<int>(rng() % 120) - 60);
    v.set_value(d);
    v.set_timestamp(static_cast<int64_t>(rng()));
    v.set_frequency(static_cast<int64_t>(rng() % 3600));
    std::string line = transport::EncodeMetricValue(v);
    // Written byte for byte as the general encoder writes it.
    std::string mine, general;
    ASSERT_TRUE(AppendSpillLine(v, &mine));
    ASSERT_TRUE(transport::AppendMetricValueLine(v, &general));
    ASSERT_EQ(mine, general);
    ASSERT_EQ(mine, line + "\n");
    expectSameAsGeneral(line);
    // The written line reads back as the same value (a zero is left out, so -0 reads as 0).
    if (v.value() == 0) v.set_value(0);
    MetricValue back;
    ASSERT_TRUE(DecodeSpillLine(line, &back).ok()) << line;
    EXPECT_EQ(back.SerializeAsString(), v.SerializeAsString()) << line;
    // A corrupted copy: cut, a byte changed, or a byte inserted.
    std::string bad = line;
    // The result may still be valid: a cut to the full length removes nothing, and the replaced
    // byte may equal the old one. This is why the copy goes through the comparison instead of
    // being expected to fail.
    switch (rng() % 3) {
      case 0:
        bad.resize(rng() % (bad.size() + 1));
        break;
      case 1:
        if (!bad.empty()) bad[rng() % bad.size()] = alphabet[rng() % alphabet.size()];
        break;
      default:
        bad.insert(bad.begin() + static_cast<long>(rng() % (bad.size() + 1)),
                   "{}[]:,\"0e-"[rng() % 10]);
    }
    expectSameAsGeneral(bad);
  }
}

TEST(SpillLineTest, UnencodableValuesGiveEmptyLines) {
  for (double d : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    MetricValue v;
    v.set_metric("m");
    v.set_value(d);
    // The text already in out shows that the function appends, and that it adds a bare newline
    // even when it returns false, so the value keeps its place as an empty line.
    std::string out = "x";
    EXPECT_FALSE(AppendSpillLine(v, &out));
    EXPECT_EQ(out, "x\n");
  }
}

TEST(PackedValueTest, KeepsEveryField) {
  MetricValue v;
  v.set_metric("sys.host.disk.io.read_bytes");
  v.set_endpoint("10.0.0.5");
  // Seven characters, a NUL and an x make 9 bytes. The explicit length keeps the NUL; packing that
  // relied on C strings would cut the tags at 7.
  v.set_tags(std::string("dev=sda\0x", 9));
  v.set_value(-1.25);
  v.set_timestamp(-7);
  v.set_metrictype("gauge");
  v.set_frequency(60);
  PackedValue p(v);
  PackedValue moved = std::move(p);
  MetricValuePtr back = moved.Unpack();
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->SerializeAsString(), v.SerializeAsString());
  // An empty message and no message are different: the first unpacks to a message with no fields
  // set, the default-constructed entry to null.
  EXPECT_EQ(PackedValue(MetricValue()).Unpack()->SerializeAsString(), "");
  EXPECT_EQ(PackedValue().Unpack(), nullptr);
}

}  // namespace
}  // namespace agent::buffer
