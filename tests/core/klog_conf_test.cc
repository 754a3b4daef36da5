// The kernel-log rule list: replaced as a whole from a response, kept on an empty one, matched
// first-rule-wins with RE2 semantics, bad patterns never matching; and the first-fill flag's wait.
#include "src/core/klog_conf.h"

#include <thread>

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

namespace agent::core {
namespace {

orbis3::KernelLogConfResponse response(std::initializer_list<std::pair<const char*, const char*>> r,
                                       const char* session = "s-1") {
  orbis3::KernelLogConfResponse resp;
  int64_t id = 1;
  for (const auto& [name, shortName] : r) {
    auto* c = resp.add_klogconfs();
    c->set_id(id++);
    c->set_name(name);
    c->set_content("content");
    c->set_modifytime(99);
    c->set_shortname(shortName);
  }
  resp.set_sessionid(session);
  return resp;
}

TEST(KlogConfTest, ResponseReplacesTheListAndAnEmptyOneKeepsIt) {
  testing::LogCapture log;
  KlogConfHolder h;
  EXPECT_TRUE(h.Load()->GetItems().empty());

  EXPECT_EQ(h.UpdateKlogConfCache(response({{"EXT4-fs error", "ext4"}, {"Out of memory", "oom"}})),
            2);
  auto first = h.Load();
  ASSERT_EQ(first->GetItems().size(), 2u);
  EXPECT_EQ(first->GetItems()[1].Id, 2);
  EXPECT_EQ(first->GetItems()[1].Name, "Out of memory");
  EXPECT_EQ(first->GetItems()[1].Content, "content");
  EXPECT_EQ(first->GetItems()[1].ShortName, "oom");

  EXPECT_EQ(h.UpdateKlogConfCache(response({}, "s-empty")), 0);
  EXPECT_EQ(h.Load(), first);
  EXPECT_TRUE(log.Contains(
      "[ERROR][config][UpdateKlogConfCache]KernelLogConfResponse is none,SessionId: \"s-empty\""));

  // Further empty answers are the same lasting state: not logged again (the service answers
  // every few minutes, beyond the log's one-minute repeat window).
  EXPECT_EQ(h.UpdateKlogConfCache(response({}, "s-again")), 0);
  EXPECT_FALSE(log.Contains("s-again"));

  EXPECT_EQ(h.UpdateKlogConfCache(response({{"I/O error", "io"}})), 1);
  // A snapshot taken before the swap is unchanged by it.
  EXPECT_EQ(first->GetItems().size(), 2u);
  EXPECT_EQ(h.Load()->GetItems()[0].ShortName, "io");

  // Rules came, so an empty answer after them is news again.
  EXPECT_EQ(h.UpdateKlogConfCache(response({}, "s-after")), 0);
  EXPECT_TRUE(log.Contains("SessionId: \"s-after\""));
  EXPECT_EQ(h.Load()->GetItems()[0].ShortName, "io");
}

TEST(KlogConfTest, FirstMatchingRuleInListOrderWins) {
  KlogConfCache rules({{1, "error", "", "generic"},
                       {2, "(unlosed", "", "bad"},
                       {3, R"(EXT4-fs error \(device sd[a-z]\d\))", "", "ext4"},
                       {4, "^Out of memory", "", "oom"},
                       {5, "^(a*)*c$", "", "nested"}});
  struct Case {
    const char* message;
    std::optional<size_t> rule;
  };
  const Case cases[] = {
      {"EXT4-fs error (device sda1)", 0},             // rules 0 and 2 match: the first wins
      {"EXT4-fs ERROR (device sda1)", std::nullopt},  // case-sensitive
      {"Out of memory: Killed process 12", 3},
      {"kernel: Out of memory", std::nullopt},  // anchored at the start
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", std::nullopt},
      {"aac", 4},
      {"(unlosed", std::nullopt},  // the bad pattern "(unlosed" matches nothing
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(rules.FirstMatch(c.message), c.rule);
  }
  EXPECT_FALSE(KlogConfCache().FirstMatch("error").has_value());
  EXPECT_FALSE(KlogConfCache({{1, "(", "", "bad"}}).FirstMatch("(").has_value());
}

TEST(KlogConfTest, WaitEndsWhenTheFlagIsSetOrTheWaiterIsStopped) {
  InitFlag flag;
  bool got = false;
  std::jthread waiter([&](std::stop_token st) { got = flag.Wait(st); });
  flag.Set(true);
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_TRUE(flag.Wait({}));

  InitFlag never;
  got = true;
  std::jthread stopped([&](std::stop_token st) { got = never.Wait(st); });
  stopped.request_stop();
  stopped.join();
  EXPECT_FALSE(got);
}

}  // namespace
}  // namespace agent::core
