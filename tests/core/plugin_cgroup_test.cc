/*
 * Exercises the control groups that cap the memory of plugin runs: making one, reading its
 * counters, removing it, and sweeping up what an earlier agent left. Except in the last test, the
 * groups live in a temporary tree whose plain files stand for /proc and /sys/fs/cgroup, so a test
 * plays the kernel's part by writing counters or process ids itself. A group is made by Create,
 * joined through JoinFiles, asked MemoryLimitHit while it exists, and removed when its owner lets
 * it go. A directory with files in it cannot be removed in such a tree, and several tests use that
 * to stand for a group still in use. The last test repeats the main steps against the host's own
 * hierarchy and needs root.
 */
#include "src/core/plugin_cgroup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/core/cgroup_fs.h"
#include "tests/core/cgroup_fixture.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"
#include "tests/support/subprocess.h"

namespace agent::core {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::Not;
using testing::ReadFile;
using testing::TempDir;

// 32 MiB, 33554432 bytes. The tests compare that decimal text with the limit files, so a change
// here has to be made there too.
constexpr int64_t kLimit = 32 << 20;
using Files = std::vector<std::pair<std::string, std::string>>;

// A unified host whose agent runs in a service's group; the service's parent passes the memory
// controller on.
const Files kUnifiedHost = {
    {"proc/self/mounts", cgroup_fixture::kUnifiedOnly},
    {"sys/fs/cgroup/cgroup.controllers", "cpuset cpu io memory pids\n"},
    {"sys/fs/cgroup/cgroup.subtree_control", "cpu memory pids\n"},
    {"sys/fs/cgroup/system.slice/cgroup.controllers", "cpu memory pids\n"},
    {"sys/fs/cgroup/system.slice/cgroup.subtree_control", "cpu memory pids\n"},
    {"proc/self/cgroup", "0::/system.slice/orbis3_agent\n"}};
// Writing cgroup.procs also brings the memory hierarchy's directory into being, which the group is
// then made under.
const Files kV1Host = {{"proc/self/mounts", cgroup_fixture::kV1Only},
                       {"sys/fs/cgroup/memory/cgroup.procs", "1\n"},
                       {"proc/self/cgroup", "4:memory:/\n"}};
// This machine's layout: version-1 controllers, a unified part without controllers.
const Files kHybridHost = {{"proc/self/mounts", cgroup_fixture::kHybrid},
                           {"sys/fs/cgroup/unified/cgroup.controllers", ""},
                           {"sys/fs/cgroup/memory/cgroup.procs", "1\n"},
                           {"proc/self/cgroup", "4:memory:/\n0::/\n"}};

// The fake host. Declare it before the groups made in it: locals are destroyed in reverse order,
// so a group's removal then still finds its tree.
struct Root {
  TempDir dir{"agent-plugin-cgroup"};
  // Paths have no leading slash, as they are taken relative to the temporary directory. An empty
  // list gives a host without even a mount table.
  explicit Root(const Files& files) {
    for (const auto& [rel, text] : files) dir.Write(rel, text);
  }
  std::string Path(std::string_view rel) const { return dir.Path(rel); }
};

TEST(PluginRunGroupTest, GroupInTheHierarchyWithTheMemoryController) {
  struct Case {
    const char* name;
    const Files* host;
    // Runs after the host's files are written and before Create, so it can overwrite one of them
    // or plant a leftover group.
    std::function<void(Root&)> prepare;
    std::string dir;        // the run's group under the root
    std::string limitFile;  // in the group
    // Compared as whole texts. A plain file keeps just what was last written, so "+memory" shows
    // that Create wrote it, while an unchanged "cpu memory pids\n" shows that a parent already
    // passing memory on is left alone.
    Files after;            // files expected afterwards, under the root
  };
  const Case cases[] = {
      {"unified: beside the agent's group, the memory controller passed on",
       &kUnifiedHost,
       [](Root&) {},
       "sys/fs/cgroup/system.slice/orbis3_agent_plugins/run-1",
       "memory.max",
       {{"sys/fs/cgroup/system.slice/orbis3_agent_plugins/cgroup.subtree_control", "+memory"},
        {"sys/fs/cgroup/system.slice/cgroup.subtree_control", "cpu memory pids\n"}}},
      {
          "unified: the parent does not pass memory on yet",
          &kUnifiedHost,
          [](Root& r) {
            // The slice still lists memory in cgroup.controllers but no longer hands it to its
            // children. A group below would have no memory.max on a real host, so Create has to
            // enable the controller here first.
            r.dir.Write("sys/fs/cgroup/system.slice/cgroup.subtree_control", "pids\n");
          },
          "sys/fs/cgroup/system.slice/orbis3_agent_plugins/run-1",
          "memory.max",
          {{"sys/fs/cgroup/system.slice/cgroup.subtree_control", "+memory"}},
      },
      {"version 1 only: under the memory hierarchy's root",
       &kV1Host,
       [](Root&) {},
       "sys/fs/cgroup/memory/orbis3_agent_plugins/run-1",
       "memory.limit_in_bytes",
       {}},
      {"hybrid without controllers in the unified part: version 1",
       &kHybridHost,
       [](Root&) {},
       "sys/fs/cgroup/memory/orbis3_agent_plugins/run-1",
       "memory.limit_in_bytes",
       {}},
      {"an empty group of the same name left by an earlier run is replaced",
       &kV1Host,
       [](Root& r) {
         // An empty directory is enough to make a plain mkdir fail, so Create must cope with the
         // leftover. One with a file in it counts as in use and makes Create fail, as the next
         // test shows.
         fs::create_directories(r.Path("sys/fs/cgroup/memory/orbis3_agent_plugins/run-1"));
       },
       "sys/fs/cgroup/memory/orbis3_agent_plugins/run-1",
       "memory.limit_in_bytes",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tree for each case, since they all use the name run-1.
    Root r(*c.host);
    c.prepare(r);
    // The last argument is the directory under which proc and sys are looked up; the trial at the
    // end leaves it out to work on the real host.
    auto g = PluginRunGroup::Create("run-1", kLimit, r.dir.dir());
    ASSERT_TRUE(g.ok()) << g.status();
    const std::string dir = r.Path(c.dir);
    EXPECT_EQ((*g)->Dir(), dir);
    EXPECT_EQ((*g)->JoinFiles(), std::vector<std::string>{dir + "/cgroup.procs"});
    // No newline here because the file holds the bytes as written. The kernel adds one when it is
    // read back, which is why the trial compares with "33554432\n".
    EXPECT_EQ(ReadFile(dir + "/" + c.limitFile), "33554432");
    for (const auto& [rel, text] : c.after) EXPECT_EQ(ReadFile(r.Path(rel)), text) << rel;
    // The tree has no counter files at this point, and missing counters must read as "not hit".
    EXPECT_FALSE((*g)->MemoryLimitHit());
  }
}

TEST(PluginRunGroupTest, UnavailableWhereNoGroupCanBeMade) {
  struct Case {
    const char* name;
    Files host;
    // In the unified case both places are denied, because Create may fall back from the agent's
    // own slice to the root of the hierarchy.
    std::vector<std::string> denied;  // directories nothing can be made in
    const char* message;
  };
  const Case cases[] = {
      {"no hierarchy with the memory controller",
       {{"proc/self/mounts",
         "cgroup /sys/fs/cgroup/cpu cgroup rw,cpu 0 0\ncgroup2 /sys/fs/cgroup/unified cgroup2 rw 0 "
         "0\n"},
        {"sys/fs/cgroup/unified/cgroup.controllers", "cpu pids\n"}},
       {},
       "no control-group hierarchy with the memory controller"},
      {"no mount table", {}, {}, "control groups: open "},
      {"version 1: no permission", kV1Host, {"sys/fs/cgroup/memory"}, "plugin groups: mkdir "},
      {"unified: no permission beside the agent nor at the root",
       kUnifiedHost,
       {"sys/fs/cgroup/system.slice", "sys/fs/cgroup"},
       "plugin groups: mkdir "},
      {"a group of the same name still in use",
       [] {
         // The cgroup.procs file makes the old run-1 directory non-empty, so it can be neither
         // removed nor made anew.
         Files f = kV1Host;
         f.emplace_back("sys/fs/cgroup/memory/orbis3_agent_plugins/run-1/cgroup.procs", "77\n");
         return f;
       }(),
       {},
       "plugin group: mkdir "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Root r(c.host);
    // Held until the end of the case so that the denial is in force during Create, and declared
    // after the tree so that they are destroyed before it.
    std::vector<std::unique_ptr<cgroup_fixture::WriteDenied>> denied;
    for (const std::string& d : c.denied) {
      // The directory has to exist before it can be made unwritable; for those the host's files
      // already created, this does nothing.
      fs::create_directories(r.Path(d));
      denied.push_back(std::make_unique<cgroup_fixture::WriteDenied>(r.Path(d)));
      // Returns from the whole test, not just from this case.
      if (!denied.back()->ok()) GTEST_SKIP() << "this file system keeps no immutable flag";
    }
    auto g = PluginRunGroup::Create("run-1", kLimit, r.dir.dir());
    ASSERT_FALSE(g.ok());
    EXPECT_TRUE(absl::IsUnavailable(g.status())) << g.status();
    EXPECT_THAT(g.status().message(), HasSubstr(c.message));
    // Checks the limit file and not the directory, since in the last case run-1 exists beforehand.
    EXPECT_FALSE(
        fs::exists(r.Path("sys/fs/cgroup/memory/orbis3_agent_plugins/run-1/"
                          "memory.limit_in_bytes")));
  }

  // A run name must be a single new path component: "" and "." would mean the shared parent
  // directory itself, and the others a place outside it or deeper down.
  Root r(kV1Host);
  for (const char* name : {"", ".", "..", "a/b", "/run"}) {
    auto g = PluginRunGroup::Create(name, kLimit, r.dir.dir());
    EXPECT_TRUE(absl::IsInvalidArgument(g.status())) << name;
  }
  // The name is checked before anything is made, so not even the shared parent directory appears.
  EXPECT_FALSE(fs::exists(r.Path("sys/fs/cgroup/memory/orbis3_agent_plugins")));
}

// A hit means that the kernel killed something, not that usage touched the limit: "max 40" with
// "oom_kill 0" is no hit. Version 1 falls back to memory.failcnt only when memory.oom_control has
// no oom_kill line, so a failcnt of 9 beside "oom_kill 0" is no hit, while 3 without that line is
// one.
TEST(PluginRunGroupTest, MemoryLimitHitFromTheKernelsCounters) {
  struct Case {
    const char* name;
    const Files* host;
    Files counters;  // in the group
    bool hit;
  };
  const Case cases[] = {
      {"unified: a process killed at the limit",
       &kUnifiedHost,
       {{"memory.events", "low 0\nhigh 0\nmax 40\noom 1\noom_kill 1\noom_group_kill 0\n"}},
       true},
      {"unified: the limit reached, nothing killed",
       &kUnifiedHost,
       {{"memory.events", "low 0\nhigh 0\nmax 40\noom 0\noom_kill 0\n"}},
       false},
      {"unified: no counters", &kUnifiedHost, {}, false},
      {"version 1: a process killed at the limit",
       &kV1Host,
       {{"memory.oom_control", "oom_kill_disable 0\nunder_oom 0\noom_kill 2\n"},
        {"memory.failcnt", "9\n"}},
       true},
      {"version 1: the kill counter wins over the failure count",
       &kV1Host,
       {{"memory.oom_control", "oom_kill_disable 0\nunder_oom 0\noom_kill 0\n"},
        {"memory.failcnt", "9\n"}},
       false},
      {"version 1 without a kill counter: the failure count",
       &kV1Host,
       {{"memory.oom_control", "oom_kill_disable 0\nunder_oom 0\n"}, {"memory.failcnt", "3\n"}},
       true},
      {"version 1 without a kill counter, never at the limit",
       &kV1Host,
       {{"memory.oom_control", "oom_kill_disable 0\nunder_oom 0\n"}, {"memory.failcnt", "0\n"}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Root r(*c.host);
    auto g = PluginRunGroup::Create("run-1", kLimit, r.dir.dir());
    ASSERT_TRUE(g.ok()) << g.status();
    // Written after Create because the group's directory must exist first, and a non-empty run-1
    // would make Create fail.
    for (const auto& [file, text] : c.counters) testing::WriteFile((*g)->Dir() + "/" + file, text);
    EXPECT_EQ((*g)->MemoryLimitHit(), c.hit);
  }
}

// The end of a run: what is left in the group is killed, then the group goes.
TEST(PluginRunGroupTest, RemovalKillsWhatIsLeft) {
  {
    SCOPED_TRACE("version 1: each listed process gets SIGKILL");
    LogCapture log;
    Root r(kV1Host);
    testing::Subprocess left({"/bin/sleep", "30"});
    std::string dir;
    {
      // The inner scope ends the group's life, and its destructor does the removal under test; dir
      // is copied out for the checks that follow.
      auto g = PluginRunGroup::Create("run-1", kLimit, r.dir.dir());
      ASSERT_TRUE(g.ok()) << g.status();
      dir = (*g)->Dir();
      testing::WriteFile((*g)->JoinFiles()[0], std::to_string(left.pid()) + "\n");
    }
    // 128 + 9 = 137, the shell's way of reporting death by SIGKILL. Waiting 5 seconds for a 30
    // second sleep rules out that it simply ended by itself.
    EXPECT_EQ(left.Wait(std::chrono::seconds(5)), 128 + SIGKILL);
    // The kernel lists no files in a group it may remove; the fixture's files stand for a group
    // that stays.
    EXPECT_THAT(log.Text(), HasSubstr("[ERROR][cgroup][PluginRunGroup] remove " + dir +
                                      " failed: rmdir: Directory not empty\n"));
  }
  {
    SCOPED_TRACE("unified: cgroup.kill");
    Root r(kUnifiedHost);
    std::string dir;
    {
      auto g = PluginRunGroup::Create("run-1", kLimit, r.dir.dir());
      ASSERT_TRUE(g.ok()) << g.status();
      dir = (*g)->Dir();
      // On a real host the kernel supplies this file; here it is put in place by hand. It also
      // keeps the directory from being removed, so the "1" can be read afterwards.
      testing::WriteFile(dir + "/cgroup.kill", "");
    }
    EXPECT_EQ(ReadFile(dir + "/cgroup.kill"), "1");
  }
  {
    SCOPED_TRACE("an empty group is removed silently");
    LogCapture log;
    Root r(kV1Host);
    std::string dir;
    {
      auto g = PluginRunGroup::Create("run-1", kLimit, r.dir.dir());
      ASSERT_TRUE(g.ok()) << g.status();
      dir = (*g)->Dir();
      // The limit file is the only thing in this directory, so without it rmdir succeeds as it
      // would on a real, empty group.
      fs::remove(dir + "/memory.limit_in_bytes");
    }
    EXPECT_FALSE(fs::exists(dir));
    // The parent is shared by the runs and must outlive any one of them.
    EXPECT_TRUE(fs::exists(r.Path("sys/fs/cgroup/memory/orbis3_agent_plugins")));
    EXPECT_EQ(log.Text(), "");
  }
}

// The agent's stop removes the groups of the runs it cut short: the runs themselves may not get
// to remove them before the process ends.
TEST(PluginRunGroupTest, TheStopRemovesTheGroupsOfRunsInProgress) {
  LogCapture log;
  Root r(kV1Host);
  auto idle = PluginRunGroup::Create("run-1", kLimit, r.dir.dir());
  auto busy = PluginRunGroup::Create("run-2", kLimit, r.dir.dir());
  ASSERT_TRUE(idle.ok() && busy.ok());
  fs::remove((*idle)->Dir() + "/memory.limit_in_bytes");  // a group the kernel would let go
  testing::Subprocess left({"/bin/sleep", "30"});
  testing::WriteFile((*busy)->JoinFiles()[0], std::to_string(left.pid()) + "\n");

  // Takes no root, so it covers the groups alive in this whole process; a group leaked by another
  // test would upset the count. Only run-1 is counted: the process in run-2 is killed, but its
  // directory still holds files and stays.
  EXPECT_EQ(RemoveLiveRunGroups(), 1);
  EXPECT_FALSE(fs::exists((*idle)->Dir()));
  EXPECT_EQ(left.Wait(std::chrono::seconds(5)), 128 + SIGKILL) << "its member is the agent's own";
  EXPECT_EQ(RemoveLiveRunGroups(), 0) << "each group is removed once";

  // The runs' own removal afterwards finds the idle group gone and says nothing of it.
  idle->reset();
  // Looked at before the busy group is let go, so that only the idle group's second removal can
  // have added to the log.
  EXPECT_THAT(log.Text(), Not(HasSubstr("run-1")));
  busy->reset();
}

// At start, the groups a crashed agent left are swept: empty ones of agents no longer running go;
// those of a running process and those still holding processes stay, the latter said in one line.
TEST(SweepRunGroupsTest, EmptyGroupsOfAgentsThatAreGone) {
  // A live process other than this one, so the sweep is seen to check whether the process exists
  // and not merely to spare its own id.
  testing::Subprocess running({"/bin/sleep", "30"});
  const std::string gone = "4999999";  // above the kernel's largest process id
  struct Case {
    const char* name;
    const Files* host;
    // The unified host has two, matching the two places where Create may put groups.
    std::vector<std::string> pluginDirs;
  } cases[] = {
      {"version 1", &kV1Host, {"sys/fs/cgroup/memory/orbis3_agent_plugins"}},
      {"unified: beside the agent's group and at the root",
       &kUnifiedHost,
       {"sys/fs/cgroup/system.slice/orbis3_agent_plugins", "sys/fs/cgroup/orbis3_agent_plugins"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Root r(*c.host);
    std::vector<std::string> removed, kept;
    for (const std::string& p : c.pluginDirs) {
      for (const std::string& g : {"run-" + gone + "-0", "run-" + gone + "-7"}) {
        fs::create_directories(r.Path(p + "/" + g));
        removed.push_back(r.Path(p + "/" + g));
      }
      // Still holding a process (in a fixture tree: not empty).
      r.dir.Write(p + "/run-" + gone + "-9/cgroup.procs", "12345\n");
      // Must be the first entry added to kept: the warning is expected to name kept.front(), which
      // is the group that could not be removed in the first directory.
      kept.push_back(r.Path(p + "/run-" + gone + "-9"));
      // Names to be left alone: two with the id of a running process, then three that do not fit
      // run-<pid>-<number>, as they lack the prefix, the last number or a numeric id.
      for (const std::string& g : {"run-" + std::to_string(running.pid()) + "-0",
                                   "run-" + std::to_string(::getpid()) + "-0", std::string("other"),
                                   "run-" + gone, std::string("run-x-1")}) {
        fs::create_directories(r.Path(p + "/" + g));
        kept.push_back(r.Path(p + "/" + g));
      }
    }
    // Two groups per plugin directory: 2 for version 1, and 4 for the unified host.
    EXPECT_EQ(SweepRunGroups(r.dir.dir()), static_cast<int>(removed.size()));
    for (const std::string& d : removed) EXPECT_FALSE(fs::exists(d)) << d;
    for (const std::string& d : kept) EXPECT_TRUE(fs::exists(d)) << d;
    const std::string text = log.Text();
    EXPECT_THAT(
        text, HasSubstr("[INFO][cgroup][SweepRunGroups] removed " + std::to_string(removed.size()) +
                        " plugin run groups an earlier agent left\n"));
    // Counts only the "-9" groups, one per plugin directory. Those of running processes and those
    // with other names are passed over without a word.
    EXPECT_THAT(text,
                HasSubstr("[WARN][cgroup][SweepRunGroups] " + std::to_string(c.pluginDirs.size()) +
                          " plugin run groups an earlier agent left cannot be removed and "
                          "stay: " +
                          kept.front() + " (Directory not empty)"));
  }

  // With no plugin directory at all, the usual state of a fresh host, the sweep must neither fail
  // nor log.
  LogCapture log;
  Root none(kV1Host);
  EXPECT_EQ(SweepRunGroups(none.dir.dir()), 0) << "no plugin group yet";
  EXPECT_EQ(log.Text(), "");
}

// A swap limit the kernel offers but refuses is said once, not at every run.
TEST(PluginRunGroupTest, AFailedSwapLimitIsLoggedOnce) {
  LogCapture log;
  TempDir dir("swap-limit");
  LimitRunGroupSwap(dir.Path("memory.swap.max"), "0");
  EXPECT_FALSE(fs::exists(dir.Path("memory.swap.max"))) << "no swap accounting: nothing written";
  dir.Write("run-1/memory.swap.max", "max\n");
  LimitRunGroupSwap(dir.Path("run-1/memory.swap.max"), "0");
  EXPECT_EQ(ReadFile(dir.Path("run-1/memory.swap.max")), "0");
  EXPECT_EQ(log.Text(), "");

  // A directory in the file's place cannot be written, like a file the kernel refuses.
  for (const char* run : {"run-2", "run-3", "run-4"}) {
    // Opening a directory for writing fails even for root, whom file permissions would not stop.
    fs::create_directories(dir.Path(std::string(run) + "/memory.swap.max"));
    LimitRunGroupSwap(dir.Path(std::string(run) + "/memory.swap.max"), "0");
  }
  const std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("[WARN][cgroup][PluginRunGroup] set swap limit failed, plugin runs "
                              "may use swap past their memory limit: "));
  EXPECT_THAT(text, HasSubstr("run-2/memory.swap.max"));
  // The three calls name different files, so the warning is held back across calls and not per
  // file.
  EXPECT_THAT(text, Not(HasSubstr("run-3")));
  EXPECT_THAT(text, Not(HasSubstr("run-4")));
}

// On this machine's own hierarchy: a child that joins the group and allocates past its limit is
// killed by the kernel, and the group tells so; a child within the limit is not; the removal ends
// a process still in the group.
TEST(PluginRunGroupTrial, RealGroupOnThisHost) {
  if (::geteuid() != 0) GTEST_SKIP() << "making control groups needs root";
  // The process id in the names keeps two test runs on the same host apart.
  auto probe = PluginRunGroup::Create("trial-" + std::to_string(::getpid()) + "-probe", kLimit);
  if (!probe.ok()) GTEST_SKIP() << "no usable control-group hierarchy: " << probe.status();
  // Taken while the probe exists, for the rmdir at the end. That call fails harmlessly if other
  // groups are still inside.
  const std::string plugins = fs::path((*probe)->Dir()).parent_path();
  probe->reset();
  // Run by "sh": joins the group named by $1, then runs the rest.
  auto inGroup = [](const PluginRunGroup& g, const std::string& script) {
    // Writing 0 to cgroup.procs moves the writer itself, here the shell. exec keeps the same
    // process, so the command stays in the group under the child's pid, and && stops it from
    // running outside the group if joining fails.
    return std::vector<std::string>{"/bin/sh", "-c", "echo 0 > \"$1\" && exec " + script, "sh",
                                    g.JoinFiles()[0]};
  };
  {
    SCOPED_TRACE("past the limit");
    auto g = PluginRunGroup::Create("trial-" + std::to_string(::getpid()) + "-big", kLimit);
    ASSERT_TRUE(g.ok()) << g.status();
    // 256 MiB is eight times the limit.
    testing::Subprocess child(inGroup(**g, "perl -e '$x = q(a) x (256 << 20); print length $x'"));
    EXPECT_EQ(child.Wait(std::chrono::seconds(30)), 128 + SIGKILL);
    // Asked while the group still exists, since its counters vanish with its directory.
    EXPECT_TRUE((*g)->MemoryLimitHit());
  }
  {
    SCOPED_TRACE("within the limit");
    auto g = PluginRunGroup::Create("trial-" + std::to_string(::getpid()) + "-small", kLimit);
    ASSERT_TRUE(g.ok()) << g.status();
    testing::Subprocess child(inGroup(**g, "perl -e '$x = q(a) x (1 << 20); print length $x'"));
    EXPECT_EQ(child.Wait(std::chrono::seconds(30)), 0);
    // 1 << 20 = 1048576, printed only if the script ran to its end.
    EXPECT_EQ(child.Stdout(), "1048576");
    EXPECT_FALSE((*g)->MemoryLimitHit());
    // Swap does not stretch the limit.
    for (auto [file, want] : {std::pair{"memory.memsw.limit_in_bytes", "33554432\n"},
                              std::pair{"memory.swap.max", "0\n"}}) {
      const std::string path = (*g)->Dir() + "/" + file;
      if (fs::exists(path)) EXPECT_EQ(ReadFile(path), want) << file;
    }
  }
  {
    SCOPED_TRACE("a process left in the group");
    auto g = PluginRunGroup::Create("trial-" + std::to_string(::getpid()) + "-left", kLimit);
    ASSERT_TRUE(g.ok()) << g.status();
    testing::Subprocess child(inGroup(**g, "sleep 30"));
    const std::string procs = (*g)->JoinFiles()[0];
    // The child joins on its own time. Removing the group before that would miss it, and it would
    // go on running outside.
    ASSERT_TRUE(
        testing::Eventually([&] { return ReadFile(procs) == std::to_string(child.pid()) + "\n"; }));
    const std::string dir = (*g)->Dir();
    g->reset();
    EXPECT_EQ(child.Wait(std::chrono::seconds(5)), 128 + SIGKILL);
    // Unlike in the temporary trees, the kernel lets a group's directory go with its control files
    // in it once no process or child group is left.
    EXPECT_FALSE(fs::exists(dir));
  }
  ::rmdir(plugins.c_str());  // the sibling group stays otherwise, as it does for the agent
}

}  // namespace
}  // namespace agent::core
