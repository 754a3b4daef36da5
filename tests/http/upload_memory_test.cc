// What decoding an /api/upload or /api/update body allocates at its peak, compared with the body's
// size. Hostile bodies (long lists of elements that are no samples, or samples that fail their
// check) build nothing per element; valid samples cost a small multiple of the body.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/http/upload.h"
#include "tests/support/alloc_peak.h"

namespace agent::http {
namespace {

using agent::testing::AllocPeakDuring;

TEST(UploadDecodingMemoryTest, PeakAllocationIsNothingPerRefusedElementAndASmallMultipleOfTheBody) {
  constexpr size_t kBody = 1 << 20;
  // A request whose list repeats `element` to about 1 MiB, then ends with `last`.
  auto listOf = [](const std::string& element, const std::string& last) {
    std::string s = R"({"SessionId":"s","MetricValues":[)";
    while (s.size() < kBody) s += element + ",";
    return s + last + "]}";
  };
  const std::string valid = R"({"Metric":"a.b.c","Endpoint":"h","Timestamp":1})";
  struct Case {
    const char* name;
    std::string body;
    bool decodes;
    int64_t code;
    int64_t maxPeak;
  };
  // The JSON library's reader keeps the text it read since the last string or number (for its
  // error messages), so a long run of literals and brackets costs up to twice its length there.
  const std::vector<Case> cases = {
      {"numbers", listOf("0", "0"), false, 0, kBody / 16},
      {"empty objects", listOf("{}", "{}"), true, kRetNullMetric, 2 * kBody},
      {"nulls", listOf("null", "null"), true, kRetNullMetric, 2 * kBody},
      {"samples with a bad metric", listOf(R"({"Metric":"x","Endpoint":"h","Timestamp":1})", "{}"),
       true, kRetBadMetric, kBody / 16},
      {"valid samples, then one that fails", listOf(valid, "{}"), true, kRetNullMetric, 5 * kBody},
      {"valid samples", listOf(valid, valid), true, kRetOk, 5 * kBody},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<UploadRequest> up;
    const int64_t peak =
        AllocPeakDuring([&] { up = DecodeUploadRequest(c.body, /*strict=*/true); });
    ASSERT_EQ(up.ok(), c.decodes) << up.status();
    if (up.ok()) {
      EXPECT_EQ(up->code, c.code);
      EXPECT_GT(up->total, 20000);
      EXPECT_EQ(up->request.metricvalues_size(), c.code == kRetOk ? up->total : 0);
    }
    EXPECT_LT(peak, c.maxPeak) << "peak " << peak << " bytes for a body of " << c.body.size();
  }
}

TEST(UpdateDecodingMemoryTest,
     PeakAllocationIsNothingPerUnusableElementAndASmallMultipleOfTheBody) {
  constexpr size_t kBody = 1 << 20;
  // A list that repeats `element` to just under 1 MiB, then ends with `last`.
  auto listOf = [](const std::string& element, const std::string& last) {
    std::string s = "[";
    while (s.size() + 2 * element.size() + last.size() + 2 < kBody) s += element + ",";
    return s + last + "]";
  };
  const std::string numeric = R"({"Metric":"a","Endpoint":"h","Value":1,"Timestamp":1})";
  const std::string text = R"({"Metric":"a","Endpoint":"h","Value":"up","Timestamp":1})";
  using Fault = UpdateSamples::Fault;
  struct Case {
    const char* name;
    std::string body;
    Fault fault;
    bool hasEmpty;
    int kept;  // 1: numeric samples, 2: text samples, 0: none
    int64_t maxPeak;
  };
  // As above, a long run of literals and brackets costs up to twice its length in the reader.
  const std::vector<Case> cases = {
      {"numbers", listOf("0", "0"), Fault::kType, false, 0, kBody / 16},
      {"nulls", listOf("null", "null"), Fault::kNone, true, 0, 2 * kBody},
      {"empty objects", listOf("{}", "{}"), Fault::kNone, true, 0, 2 * kBody},
      {"samples without an endpoint", listOf(R"({"Metric":"a","Value":1})", "{}"), Fault::kNone,
       true, 0, kBody / 16},
      {"numeric samples, then a number", listOf(numeric, "0"), Fault::kType, false, 0, 5 * kBody},
      {"text samples, then a numeric one", listOf(text, numeric), Fault::kMixed, false, 0,
       5 * kBody},
      {"numeric samples", listOf(numeric, numeric), Fault::kNone, false, 1, 5 * kBody},
      {"text samples", listOf(text, text), Fault::kNone, false, 2, 5 * kBody},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateSamples u;
    const int64_t peak = AllocPeakDuring([&] { u = DecodeUpdateSamples(c.body); });
    EXPECT_EQ(u.fault, c.fault);
    if (u.fault == Fault::kNone) {
      EXPECT_GT(u.count, 14000);
      EXPECT_EQ(u.hasEmpty, c.hasEmpty);
      EXPECT_EQ(static_cast<int64_t>(u.numeric.size()), c.kept == 1 ? u.count : 0);
      EXPECT_EQ(static_cast<int64_t>(u.text.size()), c.kept == 2 ? u.count : 0);
      EXPECT_EQ(u.isText, c.kept == 2);
    }
    EXPECT_LT(peak, c.maxPeak) << "peak " << peak << " bytes for a body of " << c.body.size();
  }
}

}  // namespace
}  // namespace agent::http
