/*
 * Checks the UUID generator and the strict version-4 test against each other, then the test alone
 * against fixed samples. Generated texts must pass it and never repeat, whether they come from one
 * thread or from four at once.
 */
#include "src/common/uuid.h"

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace agent::common {
namespace {

TEST(UuidTest, NewUUIDIsCanonicalVersion4AndUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string id = NewUUID();
    ASSERT_TRUE(IsUUIDv4(id)) << id;
    ASSERT_TRUE(seen.insert(id).second) << "duplicate " << id;
  }
}

TEST(UuidTest, UniqueAcrossThreads) {
  std::vector<std::vector<std::string>> got(4);
  {
    // Leaving this block joins the threads, so the vectors are complete before they are merged.
    // Each thread appends to its own vector and needs no lock.
    std::vector<std::jthread> ts;
    for (auto& v : got)
      ts.emplace_back([&v] {
        for (int i = 0; i < 500; ++i) v.push_back(NewUUID());
      });
  }
  std::set<std::string> all;
  for (auto& v : got) all.insert(v.begin(), v.end());
  // Four threads times 500; a set drops duplicates, so any repeat would make it smaller.
  EXPECT_EQ(all.size(), 2000u);
}

TEST(UuidTest, IsUUIDv4RejectsOtherForms) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"3f1c2a9e-5b7d-4e0a-9c3b-1d2e3f405162", true},
      {"3F1C2A9E-5B7D-4E0A-9C3B-1D2E3F405162", false},    // upper case
      {"3f1c2a9e-5b7d-1e0a-9c3b-1d2e3f405162", false},    // version 1
      {"3f1c2a9e-5b7d-4e0a-cc3b-1d2e3f405162", false},    // wrong variant
      {"3f1c2a9e5b7d4e0a9c3b1d2e3f405162", false},        // no dashes
      {"3f1c2a9e-5b7d-4e0a-9c3b-1d2e3f40516", false},     // short
      {"{3f1c2a9e-5b7d-4e0a-9c3b-1d2e3f405162}", false},  // braces
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsUUIDv4(c.text), c.ok) << c.text;
}

}  // namespace
}  // namespace agent::common
