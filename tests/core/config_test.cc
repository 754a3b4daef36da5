/*
 * Follows the agent's configuration from file text to the record in use: decoding and its error
 * texts, the two JSON forms, the table of settings, loading from disk, and finding the host's own
 * address. DecodeConfig() builds a record, SetConfig() publishes one, and Config() returns the
 * current snapshot, which UpdateConfig(), UpdateConfigField(), TryLoadConfig() and the address
 * discovery replace. That snapshot is shared by the whole process, so tests that depend on it
 * publish their own first, and several restore an empty one at the end. Discovery is tested with
 * loopback ports.
 */
#include "src/core/config.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "absl/strings/ascii.h"
#include "src/common/json.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"
#include "tests/support/ports.h"

namespace agent::core {
namespace {

using ::testing::HasSubstr;

// One row of the decoding table. `check` is called for rows that should decode, so the rows that
// must fail carry a null function.
struct DecodeCase {
  const char* name;
  const char* json;
  bool ok;
  std::function<void(const GlobalConfig&)> check;
};

TEST(DecodeConfigTest, MatchingAndTypeRules) {
  // Keys match without regard to letter case, but an exact match beats a variant wherever it
  // stands; among equal keys the last one counts. Integers are strict: 30.0 is refused like 30.5.
  // Out-of-range values depend on the setting: package.frequency accepts the lowest int64, because
  // a fallback replaces it in use, but refuses the highest; a retention of 0 is refused because it
  // has no fallback.
  const DecodeCase cases[] = {
      {"keys ignore letter case", R"({"IP":"10.0.0.5","Transfer":{"INTERVAL":30}})", true,
       [](const GlobalConfig& c) {
         EXPECT_EQ(c.ip, "10.0.0.5");
         EXPECT_EQ(c.transfer.interval, 30);
       }},
      {"plugin section under any case", R"({"PLUGIN":{"Dir":"/p/"}})", true,
       [](const GlobalConfig& c) { EXPECT_EQ(c.Plugin.dir, "/p/"); }},
      {"exact match wins over a later case variant", R"({"ip":"a","IP":"b"})", true,
       [](const GlobalConfig& c) { EXPECT_EQ(c.ip, "a"); }},
      {"exact match wins over an earlier case variant", R"({"IP":"b","ip":"a"})", true,
       [](const GlobalConfig& c) { EXPECT_EQ(c.ip, "a"); }},
      {"last duplicate wins", R"({"zk":"one","zk":"two"})", true,
       [](const GlobalConfig& c) { EXPECT_EQ(c.zk, "two"); }},
      {"unknown keys ignored", R"({"nope":{"x":[1,2]},"http":{"listen_port":1988,"extra":true}})",
       true, [](const GlobalConfig& c) { EXPECT_EQ(c.http.listen_port, 1988); }},
      {"missing sections are all zero", R"({"ip":"10.1.1.1"})", true,
       [](const GlobalConfig& c) {
         // Missing sections keep the initial values of the record. Those are zero for the members
         // checked here but not throughout: the plugin limits start at 60, 512 and 1024, and the
         // retention starts at 86400, as ExactBytes shows.
         EXPECT_EQ(c.package.queuelen, 0);
         EXPECT_FALSE(c.resend.enabled);
         EXPECT_TRUE(c.log.logdir.empty());
       }},
      {"null leaves zero", R"({"ip":null,"package":null,"transfer":{"interval":null}})", true,
       [](const GlobalConfig& c) {
         // A null counts as a key that is not there, both for a single setting and for a whole
         // section.
         EXPECT_EQ(c.ip, "");
         EXPECT_EQ(c.transfer.interval, 0);
       }},
      {"float setting takes an integer and a fraction", R"({"limit":{"cpu":20,"memory":512}})",
       true,
       [](const GlobalConfig& c) {
         EXPECT_DOUBLE_EQ(c.limit.cpu, 20);
         EXPECT_EQ(c.limit.memory, 512);
       }},
      {"negative integers", R"({"transfer":{"interval":-1}})", true,
       [](const GlobalConfig& c) { EXPECT_EQ(c.transfer.interval, -1); }},
      {"widest int64", R"({"resend":{"splittime":86400,"retentiontime":315360000}})", true,
       [](const GlobalConfig& c) { EXPECT_EQ(c.resend.retentiontime, 315360000); }},
      {"lowest int64 below a fallback", R"({"package":{"frequency":-9223372036854775808}})", true,
       [](const GlobalConfig& c) { EXPECT_EQ(c.package.frequency, INT64_MIN); }},
      {"retention absent is the example's day", R"({"resend":{"enabled":true}})", true,
       [](const GlobalConfig& c) { EXPECT_EQ(c.resend.retentiontime, 86400); }},
      {"timeout that overflows a deadline", R"({"transfer":{"timeout":9223372036854775807}})",
       false, nullptr},
      {"batch period that spins the timer", R"({"package":{"frequency":9223372036854775807}})",
       false, nullptr},
      {"retention of zero", R"({"resend":{"retentiontime":0}})", false, nullptr},
      {"lists of patterns",
       R"({"collector":{"ifaceprefix":["eth","bond"],"filesys":{"mountPoint":{"blacklist":["^/proc"]}},
           "diskstats":{"deviceName":{"whitelist":["^sd"]}}}})",
       true,
       [](const GlobalConfig& c) {
         EXPECT_THAT(c.collector.ifaceprefix, ::testing::ElementsAre("eth", "bond"));
         EXPECT_THAT(c.collector.filesys.mountPoint.blacklist, ::testing::ElementsAre("^/proc"));
         EXPECT_THAT(c.collector.diskstats.deviceName.whitelist, ::testing::ElementsAre("^sd"));
       }},
      {"token absent means the default", R"({"transfer":{}})", true,
       [](const GlobalConfig& c) { EXPECT_EQ(c.TransferToken(), "7314062950"); }},
      {"token given", R"({"transfer":{"token":"abc"}})", true,
       [](const GlobalConfig& c) { EXPECT_EQ(c.TransferToken(), "abc"); }},
      {"fraction for an integer", R"({"transfer":{"interval":30.5}})", false, nullptr},
      {"fraction with zero part for an integer", R"({"transfer":{"interval":30.0}})", false,
       nullptr},
      {"text for a number", R"({"package":{"size":"100"}})", false, nullptr},
      {"number for a text", R"({"ip":5})", false, nullptr},
      {"number for a boolean", R"({"resend":{"enabled":1}})", false, nullptr},
      {"int32 setting out of range", R"({"limit":{"memory":2147483648}})", false, nullptr},
      {"int64 setting out of range", R"({"package":{"size":9223372036854775808}})", false, nullptr},
      {"huge number", R"({"package":{"size":1e30}})", false, nullptr},
      {"section that is not an object", R"({"log":"x"})", false, nullptr},
      {"list item that is not a text", R"({"collector":{"ifaceprefix":["eth",1]}})", false,
       nullptr},
      {"top level not an object", R"([1,2])", false, nullptr},
      {"broken JSON", R"({"ip":)", false, nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto cfg = DecodeConfig(tc.json);
    // Must stop the test on a mismatch, because the next line reads the record, and a failed
    // result holds none.
    ASSERT_EQ(cfg.ok(), tc.ok) << cfg.status();
    if (tc.ok && tc.check) tc.check(*cfg);
  }
}

TEST(DecodeConfigTest, ExampleConfigurationLoads) {
  // Reads the example from the source tree, relative to the fixtures directory. A change to that
  // file which the decoder would refuse therefore shows up here.
  std::string text =
      agent::testing::ReadFile(std::string(agent::testing::FixturesDir()) + "/../../etc/cfg.json");
  auto cfg = DecodeConfig(text);
  ASSERT_TRUE(cfg.ok()) << cfg.status();
  EXPECT_EQ(cfg->log.logprefix, "agent");
  // The JSON form writes the plugin section as "Plugin" and decodes back to the same record.
  std::string encoded = EncodeConfig(*cfg);
  EXPECT_THAT(encoded, HasSubstr("\"Plugin\":{"));
  auto again = DecodeConfig(encoded);
  ASSERT_TRUE(again.ok()) << again.status();
  // Records are compared by their encoded text, which covers each setting that has a place in the
  // JSON form.
  EXPECT_EQ(EncodeConfig(*again), encoded);
}

// A record in which every setting differs from its zero value, with a string that needs
// escaping and a fraction in the floating setting.
GlobalConfig everySettingSet() {
  // The members are filled by position, so their values follow the order of declaration, and
  // inserting a member shifts the ones after it. A new setting needs a value here that differs
  // from its default; otherwise DecoderEncoderAndDefaultsAgreeForEverySetting fails.
  GlobalConfig c;
  c.ip = "10.0.0.7";
  c.zk = "127.0.0.1:2181,127.0.0.1:2182";
  c.Plugin = {"/opt/plugins/", "http://127.0.0.1:8080/ping", {5, 256, 100}};
  c.heartbeat = {"127.0.0.1:9000", "/hb", true, 61, 11, 62};
  // The quote in the token needs escaping, while the angle brackets must come out unchanged. The
  // final true is `token_set`, which tells a given token, even an empty one, from a missing one.
  // It has no key of its own in the JSON.
  c.transfer = {"127.0.0.1:9100", "/tr", "/gray", true, 63, 12, "tok\"<en>", true};
  c.interval = {1, 2, 3, 4, 5, 6};
  c.log = {"/var/log/agent", "agent", ".txt", 51, 501, "WARN", 7200};
  // 12.5 has an exact binary form, so it prints and reads back without rounding.
  c.limit = {true, true, 12.5, 300};
  c.collector.ifaceprefix = {"eth", "bond"};
  c.collector.diskstats.deviceName = {{"^sd"}, {"^loop", "^ram"}};
  c.collector.filesys.fileSystem = {{"^ext4$"}, {"^tmpfs$"}};
  c.collector.filesys.mountDevice = {{"^/dev/sd"}, {"^/dev/loop"}};
  c.collector.filesys.mountPoint = {{"^/data"}, {"^/proc"}};
  c.http = {true, 1988};
  c.package = {1000, 5, 100000};
  c.resend = {true, 60, 172800, "./data/resend", "./data/resendgray"};
  return c;
}

// The record's JSON form has fixed bytes: key order, empty lists as [], the default token, "0.0"
// for a zero floating setting.
TEST(EncodeConfigTest, ExactBytes) {
  // Compares text instead of parsed values, so the order of keys, the spacing and the escaping are
  // all fixed. The neighbouring raw strings join into one line; renaming or moving a setting means
  // editing both expectations.
  EXPECT_EQ(EncodeConfig(everySettingSet()),
            R"({"ip":"10.0.0.7","zk":"127.0.0.1:2181,127.0.0.1:2182",)"
            R"("Plugin":{"dir":"/opt/plugins/","wget":"http://127.0.0.1:8080/ping",)"
            R"("limits":{"cpu_seconds":5,"memory":256,"open_files":100}},)"
            R"("heartbeat":{"addr":"127.0.0.1:9000","ns":"/hb","enabled":true,"interval":61,)"
            R"("timeout":11,"alive_interval":62},)"
            R"("transfer":{"addr":"127.0.0.1:9100","ns":"/tr","gray":"/gray","enabled":true,)"
            R"("interval":63,"timeout":12,"token":"tok\"<en>"},)"
            R"("interval":{"cpu":1,"net":2,"mem":3,"load":4,"diskio":5,"agent":6},)"
            R"("log":{"logdir":"/var/log/agent","logprefix":"agent","logsuffix":".txt",)"
            R"("logsize":51,"logtotalsize":501,"loglevel":"WARN","logretention":7200},)"
            R"("limit":{"cpu_disable":true,"memory_disable":true,"cpu":12.5,"memory":300},)"
            R"("collector":{"ifaceprefix":["eth","bond"],)"
            R"("diskstats":{"deviceName":{"whitelist":["^sd"],"blacklist":["^loop","^ram"]}},)"
            R"("filesys":{"fileSystem":{"whitelist":["^ext4$"],"blacklist":["^tmpfs$"]},)"
            R"("mountDevice":{"whitelist":["^/dev/sd"],"blacklist":["^/dev/loop"]},)"
            R"("mountPoint":{"whitelist":["^/data"],"blacklist":["^/proc"]}}},)"
            R"("http":{"enabled":true,"listen_port":1988},)"
            R"("package":{"size":1000,"frequency":5,"queuelen":100000},)"
            R"("resend":{"enabled":true,"splittime":60,"retentiontime":172800,)"
            R"("datadir":"./data/resend","datadirgray":"./data/resendgray"}})");
  // An empty record is not written as plain zeros: the token, the retention and the plugin limits
  // show their defaults. A zero limit.cpu is written "0.0", which keeps it recognisable as a
  // floating value.
  EXPECT_EQ(EncodeConfig(GlobalConfig{}),
            R"({"ip":"","zk":"","Plugin":{"dir":"","wget":"",)"
            R"("limits":{"cpu_seconds":60,"memory":512,"open_files":1024}},)"
            R"("heartbeat":{"addr":"","ns":"","enabled":false,"interval":0,"timeout":0,)"
            R"("alive_interval":0},)"
            R"("transfer":{"addr":"","ns":"","gray":"","enabled":false,"interval":0,"timeout":0,)"
            R"("token":"7314062950"},)"
            R"("interval":{"cpu":0,"net":0,"mem":0,"load":0,"diskio":0,"agent":0},)"
            R"("log":{"logdir":"","logprefix":"","logsuffix":"","logsize":0,"logtotalsize":0,)"
            R"("loglevel":"","logretention":0},)"
            R"("limit":{"cpu_disable":false,"memory_disable":false,"cpu":0.0,"memory":0},)"
            R"("collector":{"ifaceprefix":[],)"
            R"("diskstats":{"deviceName":{"whitelist":[],"blacklist":[]}},)"
            R"("filesys":{"fileSystem":{"whitelist":[],"blacklist":[]},)"
            R"("mountDevice":{"whitelist":[],"blacklist":[]},)"
            R"("mountPoint":{"whitelist":[],"blacklist":[]}}},)"
            R"("http":{"enabled":false,"listen_port":0},)"
            R"("package":{"size":0,"frequency":0,"queuelen":0},)"
            R"("resend":{"enabled":false,"splittime":0,"retentiontime":86400,"datadir":"",)"
            R"("datadirgray":""}})");
}

// /api/config shows what the agent runs with: values in force where the file's are unusable, lists
// as written, sections the file lacks as null, and the token masked whatever it is.
TEST(EncodeConfigTest, InForceForm) {
  // Mixes the cases that matter: a section with an unusable value, sections that are absent, an
  // empty list, and a section inside `collector` that is explicitly null.
  auto cfg = DecodeConfig(R"({"ip":"10.0.0.7","transfer":{"enabled":true,"interval":0},
      "interval":{"cpu":10},"log":{"logprefix":"agent","logretention":60},
      "collector":{"ifaceprefix":[],"diskstats":{"deviceName":{"blacklist":["^loop"]}},
                   "filesys":null}})");
  ASSERT_TRUE(cfg.ok()) << cfg.status();
  // Both sides are parsed, so the order of keys does not matter in this check. transfer.interval 0
  // becomes 60, and logretention 60 becomes 3600. In `interval` the given 10 stays, and missing
  // entries become 60, except `agent`, which shows 10. transfer.timeout has no fallback and
  // remains 0. The null `filesys` stays null, while its sibling is filled out.
  EXPECT_EQ(common::Json::parse(EncodeConfigInForce(*cfg)), common::Json::parse(R"({
      "ip":"10.0.0.7","zk":"","Plugin":null,"heartbeat":null,
      "transfer":{"addr":"","ns":"","gray":"","enabled":true,"interval":60,"timeout":0,
                  "token":"******"},
      "interval":{"cpu":10,"net":60,"mem":60,"load":60,"diskio":60,"agent":10},
      "log":{"logdir":"log","logprefix":"agent","logsuffix":".log","logsize":50,
             "logtotalsize":0,"loglevel":"DEBUG","logretention":3600},
      "limit":null,
      "collector":{"ifaceprefix":[],"diskstats":{"deviceName":{"whitelist":[],
                   "blacklist":["^loop"]}},"filesys":null},
      "http":null,"package":null,"resend":null})"));
  // The record itself keeps the file's values.
  EXPECT_EQ(cfg->transfer.interval, 0);
  EXPECT_EQ(cfg->log.logretention, 60);

  // The token never shows: neither the default, nor an empty one, nor a set one.
  for (const char* file : {R"({"transfer":{}})", R"({"transfer":{"token":""}})",
                           R"({"transfer":{"token":"secret"}})"}) {
    SCOPED_TRACE(file);
    auto c = DecodeConfig(file);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(common::Json::parse(EncodeConfigInForce(*c))["transfer"]["token"], "******");
  }

  // A run-time change of a setting brings its section back into view.
  SetConfig(*DecodeConfig(R"({"zk":"127.0.0.1:2181"})"));
  EXPECT_TRUE(common::Json::parse(EncodeConfigInForce(*Config()))["transfer"].is_null());
  // Changing one setting marks its section as present. The section is then shown whole, with
  // fallbacks for the rest, while the untouched heartbeat section remains null.
  ASSERT_TRUE(UpdateConfigField("transfer.ns", "/t").ok());
  auto shown = common::Json::parse(EncodeConfigInForce(*Config()));
  EXPECT_EQ(shown["transfer"]["ns"], "/t");
  EXPECT_EQ(shown["transfer"]["interval"], 60);
  EXPECT_TRUE(shown["heartbeat"].is_null());
  // Leaves an empty published record behind, because later tests in this process read the same
  // one.
  SetConfig(GlobalConfig{});
}

// The first wrong value of a file names itself; sections and lists that are not what they should
// be are named by their full path.
TEST(DecodeConfigTest, ErrorTexts) {
  // Messages name the setting by its table name, "plugin.wget" for a file that says "Plugin". A
  // number of the wrong kind is quoted with its value when a single setting refuses it, but not
  // when a section was expected. A limit.memory of -2147483649 lies one below the lowest int32 and
  // is reported as a number that does not fit the type.
  const struct {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"transfer":{"interval":30.5}})",
       "json: cannot decode number 30.5 into transfer.interval of type int64"},
      {R"({"package":{"size":"100"}})",
       "json: cannot decode string into package.size of type int64"},
      {R"({"resend":{"enabled":1}})",
       "json: cannot decode number 1 into resend.enabled of type bool"},
      {R"({"limit":{"memory":-2147483649}})",
       "json: cannot decode number -2147483649 into limit.memory of type int32"},
      {R"({"limit":{"cpu":"1"}})", "json: cannot decode string into limit.cpu of type double"},
      {R"({"transfer":{"token":5}})",
       "json: cannot decode number 5 into transfer.token of type string"},
      {R"({"plugin":[1]})", "json: cannot decode array into plugin of type object"},
      {R"({"Plugin":{"wget":false}})", "json: cannot decode bool into plugin.wget of type string"},
      {R"({"collector":{"ifaceprefix":"eth"}})",
       "json: cannot decode string into collector.ifaceprefix of type list of texts"},
      {R"({"collector":{"filesys":5}})",
       "json: cannot decode number into collector.filesys of type object"},
      {R"({"collector":{"diskstats":{"deviceName":[]}}})",
       "json: cannot decode array into collector.diskstats.deviceName of type object"},
      {R"({"collector":{"filesys":{"mountPoint":{"whitelist":[true]}}}})",
       "json: cannot decode bool into collector.filesys.mountPoint.whitelist of type string"},
      // Settings are read in the record's order, not the file's.
      {R"({"log":"x","ip":5})", "json: cannot decode number 5 into ip of type string"},
      {R"({"collector":{"filesys":{"mountDevice":3,"fileSystem":{"blacklist":{}}}}})",
       "json: cannot decode object into collector.filesys.fileSystem.blacklist of type list of "
       "texts"},
      {R"("x")", "json: cannot decode string into the configuration object"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json);
    auto cfg = DecodeConfig(tc.json);
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.status().message(), tc.error);
  }
  // A bare null at the top level gives the same record as an empty file object, unlike a text, a
  // number or a list, which do not describe a configuration.
  auto null = DecodeConfig("null");
  ASSERT_TRUE(null.ok()) << null.status();
  EXPECT_EQ(EncodeConfig(*null), EncodeConfig(GlobalConfig{}));
}

// Keys that name no setting are ignored and listed by their path as written; a key matching a
// setting in another letter case is no unknown key, nor is anything below a known setting.
TEST(DecodeConfigTest, UnknownKeysAreListed) {
  // Paths are listed in the order of the file and in its spelling, so the second row gives
  // "Transfer.intervall" before "PLUGIN.limits.cpu". The correct keys around them differ in letter
  // case alone and are not listed. An unknown key with a null value, like "x", still counts.
  const struct {
    const char* json;
    std::vector<std::string> unknown;
  } cases[] = {
      {R"({"zk":"127.0.0.1:2181","trasnfer":{"enabled":true}})", {"trasnfer"}},
      {R"({"Transfer":{"ENABLED":true,"intervall":30},"PLUGIN":{"limits":{"cpu":1}}})",
       {"Transfer.intervall", "PLUGIN.limits.cpu"}},
      {R"({"collector":{"diskstats":{"deviceName":{"whitelist":[],"greylist":[]}}},"x":null})",
       {"collector.diskstats.deviceName.greylist", "x"}},
      {R"({"transfer":null,"log":{"logprefix":"agent"}})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    std::vector<std::string> unknown;
    auto cfg = DecodeConfig(c.json, &unknown);
    ASSERT_TRUE(cfg.ok()) << cfg.status();
    EXPECT_EQ(unknown, c.unknown);
  }
  // The example names no unknown key.
  std::vector<std::string> unknown;
  // Guards the example against a misspelt or outdated key, which would decode without an error and
  // simply have no effect.
  ASSERT_TRUE(DecodeConfig(agent::testing::ReadFile(std::string(agent::testing::FixturesDir()) +
                                                    "/../../etc/cfg.json"),
                           &unknown)
                  .ok());
  EXPECT_THAT(unknown, ::testing::IsEmpty());
}

// Every `zk` entry is an address the name service can connect to: host, host:port, [v6] or
// [v6]:port (a bare IPv6 address takes the default port); anything else fails the file naming zk.
TEST(DecodeConfigTest, ZooKeeperListMustParse) {
  // An entirely empty text is valid and means that no server is set. Blanks around an entry are
  // trimmed, and "::1" without brackets is taken as an address, not as a host with a port.
  for (const char* zk : {"", "127.0.0.1:2181", "zk1:2181,zk2:2182", "[::1]:2181", "[::1]", "::1",
                         "zk.example", " 127.0.0.1:2181 ,127.0.0.2:2181"}) {
    SCOPED_TRACE(zk);
    EXPECT_TRUE(DecodeConfig(common::Json({{"zk", zk}}).dump()).ok());
  }
  // Port trouble and address trouble have separate messages, and each quotes the offending entry
  // alone. A trailing comma leaves an empty entry, which is refused although an empty list is not.
  // 70000 is above the highest port, 65535, and ":2181" has a port but no host.
  const struct {
    const char* zk;
    const char* error;
  } bad[] = {
      {"127.0.0.1:abc", R"(config: zk: invalid port in "127.0.0.1:abc")"},
      {"127.0.0.1:70000", R"(config: zk: invalid port in "127.0.0.1:70000")"},
      {"127.0.0.1:", R"(config: zk: invalid port in "127.0.0.1:")"},
      {"[::1:2181", R"(config: zk: invalid server address "[::1:2181")"},
      {"[::1]2181", R"(config: zk: invalid server address "[::1]2181")"},
      {"127.0.0.1:2181,", R"(config: zk: invalid server address "")"},
      {":2181", R"(config: zk: invalid server address ":2181")"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.zk);
    auto cfg = DecodeConfig(common::Json({{"zk", c.zk}}).dump());
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.status().message(), c.error);
  }
}

// A file holding only `value` under the setting's keys.
std::string fileWith(const ConfigField& f, const common::Json& value) {
  // Builds the nesting from the setting's keys: for "transfer" and "interval" with the value 30
  // the result is {"transfer":{"interval":30}}. The keys must not be empty, because the last one
  // receives the value.
  common::Json root = common::Json::object();
  common::Json* at = &root;
  // Descends through the keys before the last one, creating each level on the way. `at` points
  // into `root`, so the finished tree can be written out from there.
  for (size_t i = 0; i + 1 < f.keys().size(); ++i) at = &(*at)[f.keys()[i]];
  (*at)[f.keys().back()] = value;
  return root.dump();
}

// A JSON value of the wrong type for a setting of `kind`.
common::Json wrongType(ConfigKind kind) {
  // A number is wrong for texts and for lists of texts, and a text is wrong for the remaining
  // kinds. The text "5" is chosen because it looks like a number and must be refused all the same.
  return kind == ConfigKind::kText || kind == ConfigKind::kTextList ? common::Json(5)
                                                                    : common::Json("5");
}

TEST(ConfigTableTest, DecoderEncoderAndDefaultsAgreeForEverySetting) {
  // Three records serve as references for the loop: `again` went through encoder and decoder,
  // `empty` came from a file without keys, and `zero` was never decoded at all.
  const GlobalConfig full = everySettingSet();
  auto again = DecodeConfig(EncodeConfig(full));
  ASSERT_TRUE(again.ok()) << again.status();
  auto empty = DecodeConfig("{}");
  ASSERT_TRUE(empty.ok()) << empty.status();
  const GlobalConfig zero;

  std::set<std::string> names;
  for (const ConfigField& f : ConfigFields()) {
    SCOPED_TRACE(f.name());
    EXPECT_TRUE(names.insert(f.name()).second) << "name used twice";
    // Compares addresses: a lookup by name has to return the entry of the table itself, not a copy
    // of it.
    EXPECT_EQ(FindConfigField(f.name()), &f);
    // Ties the enumeration to the value type: the number of a ConfigKind must equal the position
    // of its alternative in the variant. Reordering either one alone breaks this check.
    EXPECT_EQ(f.Get(full).index(), static_cast<size_t>(f.kind()));
    EXPECT_EQ(f.default_value().index(), static_cast<size_t>(f.kind()));
    // The sample record sets every setting, so each one is checked against a real value.
    EXPECT_NE(f.Get(full), f.default_value());
    EXPECT_EQ(f.Get(*again), f.Get(full));
    // Without its key (and before any load) a setting holds its default.
    EXPECT_EQ(f.Get(*empty), f.default_value());
    EXPECT_EQ(f.Get(zero), f.default_value());

    // The setting's key alone reaches this setting and no other.
    auto alone = DecodeConfig(fileWith(f, f.ToJson(full)));
    ASSERT_TRUE(alone.ok()) << alone.status();
    // Compares the whole table for each setting, so a key wired to the wrong member shows twice:
    // the intended setting keeps its default and another one changes.
    for (const ConfigField& other : ConfigFields()) {
      EXPECT_EQ(other.Get(*alone), &other == &f ? other.Get(full) : other.default_value())
          << other.name();
    }
    // Keys match ignoring letter case.
    common::Json upper = common::Json::object();
    // Builds the same nesting as fileWith(), but with the keys in capitals on each level, so that
    // section names are covered as well as the setting's own name.
    common::Json* at = &upper;
    for (size_t i = 0; i + 1 < f.keys().size(); ++i)
      at = &(*at)[absl::AsciiStrToUpper(f.keys()[i])];
    (*at)[absl::AsciiStrToUpper(f.keys().back())] = f.ToJson(full);
    auto shouted = DecodeConfig(upper.dump());
    ASSERT_TRUE(shouted.ok()) << shouted.status();
    EXPECT_EQ(f.Get(*shouted), f.Get(full));

    // A null leaves the default; a value of the wrong type fails the file, naming the setting.
    auto null = DecodeConfig(fileWith(f, nullptr));
    ASSERT_TRUE(null.ok()) << null.status();
    EXPECT_EQ(f.Get(*null), f.default_value());
    // The surrounding words " into " and " of type " pin the full name. Without them a short name
    // could also match inside a longer one.
    auto wrong = DecodeConfig(fileWith(f, wrongType(f.kind())));
    ASSERT_FALSE(wrong.ok());
    EXPECT_THAT(std::string(wrong.status().message()),
                HasSubstr(" into " + f.name() + " of type "));
  }
}

// Every integer setting is a duration, a size or a port and has a range: its ends are taken, a
// value past the top is refused naming the setting, and a value below the bottom is refused too
// unless the setting's fallback stands in for it. Beyond the width the width's error comes first.
TEST(ConfigTableTest, IntegerWidthsAndRanges) {
  for (const ConfigField& f : ConfigFields()) {
    // Texts, lists, booleans and the floating setting have no integer width to test.
    if (f.kind() != ConfigKind::kInt64 && f.kind() != ConfigKind::kInt32) continue;
    SCOPED_TRACE(f.name());
    // Makes a new integer setting without a range fail here, before its range is read below.
    ASSERT_TRUE(f.range().has_value()) << "an integer setting without a range";
    const ConfigRange r = *f.range();
    const bool narrow = f.kind() == ConfigKind::kInt32;
    const std::string widest = narrow ? "2147483647" : "9223372036854775807";
    const std::string lowest = narrow ? "-2147483648" : "-9223372036854775808";
    const std::string over = narrow ? "2147483648" : "9223372036854775808";
    const bool fallsBack = f.fallback().has_value();
    if (fallsBack) {
      // The fallback has to take over exactly where the range ends. If its minimum differed from
      // the range's bottom, some value would be accepted without being usable, or replaced
      // although it is in range.
      EXPECT_EQ(f.fallback()->min, r.min);
    }

    struct Case {
      std::string in;
      bool ok;
    };
    // Below the bottom the outcome depends on the fallback. package.frequency has one, so even
    // -9223372036854775808 loads; resend.retentiontime has none, and its 0 is refused. r.min - 1
    // is computed and must still fit the type, so a range has to begin above the lowest value of
    // its width.
    std::vector<Case> cases = {
        {std::to_string(r.min), true},
        {std::to_string(r.max), true},
        {std::to_string(r.min - 1), fallsBack},
        {lowest, fallsBack},
    };
    // Past the top within the width (a top at the width's end has only the width's error).
    if (std::to_string(r.max) != widest) {
      // Adding one is possible because the branch excludes a top that already is the widest value
      // of the type; there the sum would overflow or fail with the width's error instead.
      cases.push_back({std::to_string(r.max + 1), false});
      cases.push_back({widest, false});
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(c.in);
      auto cfg = DecodeConfig(fileWith(f, *common::ParseJson(c.in)));
      ASSERT_EQ(cfg.ok(), c.ok) << cfg.status();
      if (c.ok) {
        // An accepted value below the range stays in the record as it was written. The fallback
        // takes effect when the setting is used, not when it is decoded.
        EXPECT_EQ(f.ToJson(*cfg).dump(), c.in);
      } else {
        EXPECT_EQ(cfg.status().message(), "config: " + f.name() + " is " + c.in +
                                              ", outside its range " + std::to_string(r.min) +
                                              " .. " + std::to_string(r.max));
        // A single change by name is refused the same way.
        EXPECT_EQ(UpdateConfigField(f.name(), *common::ParseJson(c.in)).message(),
                  cfg.status().message());
      }
    }
    // One past the width, 2147483648 for int32 or 9223372036854775808 for int64, cannot be held in
    // the setting's type. The decoder therefore reports the type, and the range check is not
    // reached.
    auto cfg = DecodeConfig(fileWith(f, *common::ParseJson(over)));
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.status().message(), "json: cannot decode number " + over + " into " + f.name() +
                                          " of type " + (narrow ? "int32" : "int64"));
  }
}

// The users act on the fallback in place of an unusable value, and the value shown as in force is
// the one they act on: for interval.agent, the sampler's 10 s (its collection group runs every
// 60 s).
TEST(ConfigTableTest, FallbacksOfTheUsers) {
  // Values are given as JSON text because the settings differ in type. An empty `stored` means a
  // file without the key, which is not the same as the stored empty text "\"\"".
  struct Case {
    const char* name;
    const char* stored;     // JSON in the file; "" for no key
    const char* effective;  // JSON of the value the users act on
    const char* inForce;    // JSON of the value in force; "" when it is the effective one
  };
  // Fallbacks start just below the smallest usable value: a retention of 3599 becomes 3600, and a
  // CPU limit of 0.9 becomes 1.0, while 1.5 stays. A missing token gives the default, but an empty
  // one is kept as a deliberate choice. heartbeat.timeout and package.queuelen have no fallback,
  // so their 0 stays. interval.agent has two replacements for 0: 60 for its users and 10 as the
  // value shown.
  const Case cases[] = {
      {"transfer.interval", "0", "60", ""},
      {"transfer.interval", "", "60", ""},
      {"transfer.interval", "-5", "60", ""},
      {"transfer.interval", "1", "1", ""},
      {"heartbeat.interval", "0", "60", ""},
      {"heartbeat.alive_interval", "-1", "60", ""},
      {"heartbeat.timeout", "0", "0", ""},
      {"interval.cpu", "0", "60", ""},
      {"interval.diskio", "30", "30", ""},
      {"interval.net", "", "60", ""},
      {"interval.agent", "", "60", "10"},
      {"interval.agent", "0", "60", "10"},
      {"interval.agent", "5", "5", ""},
      {"log.logdir", "", "\"log\"", ""},
      {"log.logprefix", "\"\"", "\"corekit_\"", ""},
      {"log.logsuffix", "", "\".log\"", ""},
      {"log.logsize", "0", "50", ""},
      {"log.loglevel", "", "\"DEBUG\"", ""},
      {"log.loglevel", "\"warn\"", "\"warn\"", ""},
      {"log.logretention", "", "3600", ""},
      {"log.logretention", "3599", "3600", ""},
      {"log.logretention", "7200", "7200", ""},
      {"limit.cpu", "0.9", "1.0", ""},
      {"limit.cpu", "1.5", "1.5", ""},
      {"limit.cpu", "-3", "1.0", ""},
      {"limit.memory", "0", "1", ""},
      {"limit.memory", "200", "200", ""},
      {"transfer.token", "", "\"7314062950\"", ""},
      {"transfer.token", "\"\"", "\"\"", ""},
      {"zk", "", "\"\"", ""},
      {"package.queuelen", "0", "0", ""},
      {"package.frequency", "0", "1", ""},
      {"package.frequency", "-7", "1", ""},
      {"resend.retentiontime", "", "86400", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " = " + c.stored);
    const ConfigField* f = FindConfigField(c.name);
    ASSERT_NE(f, nullptr);
    // A row without a stored value loads an empty object, so the setting falls back from its
    // default and not from something in the file.
    auto cfg = DecodeConfig(*c.stored ? fileWith(*f, *common::ParseJson(c.stored)) : "{}");
    ASSERT_TRUE(cfg.ok()) << cfg.status();
    // The record keeps what the file says.
    if (*c.stored) {
      EXPECT_EQ(f->ToJson(*cfg), *common::ParseJson(c.stored));
    }
    // FromJson() can fail, and it can also succeed without a value, as a null does. Both layers
    // are checked before they are taken off, and the expected text then has the same type as the
    // setting.
    auto value = [&](const char* json) {
      auto v = f->FromJson(*common::ParseJson(json));
      EXPECT_TRUE(v.ok() && v->has_value()) << json;
      return **v;
    };
    EXPECT_EQ(f->Effective(*cfg), value(c.effective));
    // An empty `inForce` stands for the effective value, since the two differ in no row but those
    // of interval.agent.
    EXPECT_EQ(f->InForce(*cfg), value(*c.inForce ? c.inForce : c.effective));
  }
}

TEST(ConfigTableTest, ChangingOneSettingByName) {
  SetConfig(everySettingSet());
  // Keeps the old snapshot alive across the changes, so that the test can show it being replaced
  // and not edited in place.
  auto before = Config();
  ASSERT_TRUE(UpdateConfigField("transfer.ns", "/other/transfer").ok());
  ASSERT_TRUE(UpdateConfigField("ZK", "127.0.0.1:3000").ok());  // names ignore letter case
  ASSERT_TRUE(UpdateConfigField("Plugin.Dir", "/p/").ok());
  ASSERT_TRUE(UpdateConfigField("limit.memory", 512).ok());
  ASSERT_TRUE(UpdateConfigField("collector.filesys.mountPoint.blacklist",
                                common::Json::array({"^/run", "^/sys"}))
                  .ok());
  auto after = Config();
  // The earlier snapshot is untouched: changes are published as a new record.
  EXPECT_EQ(EncodeConfig(*before), EncodeConfig(everySettingSet()));
  EXPECT_EQ(after->transfer.ns, "/other/transfer");
  EXPECT_EQ(after->zk, "127.0.0.1:3000");
  EXPECT_EQ(after->Plugin.dir, "/p/");
  EXPECT_EQ(after->limit.memory, 512);
  EXPECT_THAT(after->collector.filesys.mountPoint.blacklist,
              ::testing::ElementsAre("^/run", "^/sys"));
  // Nothing else moved.
  for (const ConfigField& f : ConfigFields()) {
    // The names are spelt as in the table, "plugin.dir", although the change above asked for
    // "Plugin.Dir". For every other setting the new record must equal the old one.
    if (f.name() == "transfer.ns" || f.name() == "zk" || f.name() == "plugin.dir" ||
        f.name() == "limit.memory" || f.name() == "collector.filesys.mountPoint.blacklist")
      continue;
    EXPECT_EQ(f.Get(*after), f.Get(*before)) << f.name();
  }

  // Failures change nothing.
  const std::string published = EncodeConfig(*Config());
  // An unknown name and an unusable value have different status codes, so a caller can tell a
  // misspelt setting from a bad value. The value's message is the same one that a file would give.
  absl::Status s = UpdateConfigField("transfer.nope", "x");
  EXPECT_EQ(s.code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(s.message(), "config: no setting named transfer.nope");
  s = UpdateConfigField("transfer.interval", 30.5);
  EXPECT_EQ(s.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(s.message(), "json: cannot decode number 30.5 into transfer.interval of type int64");
  // 1 << 31 is 2147483648, one more than an int32 holds. The constant is built from an int64_t
  // because shifting a plain int that far would not give this value.
  s = UpdateConfigField("limit.memory", int64_t{1} << 31);
  EXPECT_EQ(s.message(), "json: cannot decode number 2147483648 into limit.memory of type int32");
  EXPECT_TRUE(UpdateConfigField("zk", nullptr).ok());  // a null is no change, as in the file
  EXPECT_EQ(EncodeConfig(*Config()), published);

  // The token is named by the change even when it is empty.
  SetConfig(GlobalConfig{});
  ASSERT_TRUE(UpdateConfigField("transfer.token", "").ok());
  // An empty token that was set on purpose must stay empty. Without this flag it would look like a
  // missing one, and TransferToken() would return the default.
  EXPECT_TRUE(Config()->transfer.token_set);
  EXPECT_EQ(Config()->TransferToken(), "");
}

// Set() works on typed values and does not convert: an int64 of 5 would fit an int32 setting, yet
// it is refused and the record stays at 0. JSON input goes through FromJson(), which picks the
// type that the setting needs.
TEST(ConfigTableTest, SetRefusesAValueOfAnotherKind) {
  GlobalConfig c;
  const ConfigField* f = FindConfigField("limit.memory");
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(f->Set(c, int64_t{5}).ok());
  EXPECT_EQ(c.limit.memory, 0);
  EXPECT_TRUE(f->Set(c, int32_t{5}).ok());
  EXPECT_EQ(c.limit.memory, 5);
}

// Gives each loading test its own temporary directory. The record and the file name that
// TryLoadConfig() stores belong to the whole process and are not reset here, so a test that needs
// a known state publishes it itself.
class LoadConfigTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& text) {
    return tmp_.Write(name, text);
  }
  // Must stay above `dir_`, which is initialised from it; members are built in the order of their
  // declaration.
  agent::testing::TempDir tmp_{"cfgtest"};
  const std::filesystem::path dir_{tmp_.dir()};
};

// Four stages, each with a message of its own: no path given, no such file, a file that cannot be
// decoded, and a path that exists but cannot be read as a file. The texts are complete log lines
// with level and tag, so a caller can print them as they are.
TEST_F(LoadConfigTest, FailuresCarryTheOperatorMessages) {
  EXPECT_EQ(TryLoadConfig("", true).message(),
            "[ERROR][config][LoadConfig] use -c to specify configuration file");
  std::string missing = (dir_ / "none.json").string();
  EXPECT_EQ(TryLoadConfig(missing, true).message(),
            "[ERROR][config][LoadConfig] config file: " + missing +
                " is not existent. maybe you need a copy of the example configuration: "
                "/opt/agent/etc/cfg.json as the package installs it, etc/cfg.json in the source "
                "tree");
  std::string bad = write("bad.json", R"({"transfer":{"interval":30.5}})");
  absl::Status s = TryLoadConfig(bad, true);
  EXPECT_THAT(std::string(s.message()),
              HasSubstr("[ERROR][config][LoadConfig] parse config file: " + bad + " fail: "));
  // The path is recorded before reading, so a failed load still names it.
  EXPECT_EQ(ConfigFile(), bad);
  // The directory exists, so the load passes the check for a missing file and fails at the reading
  // step.
  std::string dirAsFile = dir_.string();
  EXPECT_THAT(std::string(TryLoadConfig(dirAsFile, true).message()),
              HasSubstr("[ERROR][config][LoadConfig] read config file: " + dirAsFile + " fail: "));
}

// Only a regular file up to the size limit is read: the limit itself is taken, one byte more is
// refused, and so are a directory and a device, leaving the published record as it was.
TEST_F(LoadConfigTest, OnlyARegularFileWithinTheLimitIsRead) {
  const std::string body = R"({"zk":"127.0.0.1:2181","log":{"logprefix":"agent"}})";
  // JSON ignores trailing blanks, so the padded file means the same as the short one and differs
  // in size alone. `size` must not be smaller than the body, because the unsigned subtraction
  // would wrap round to a huge number.
  auto padded = [&](size_t size) { return body + std::string(size - body.size(), ' '); };
  ASSERT_TRUE(TryLoadConfig(write("at.json", padded(kMaxConfigFileBytes)), false).ok());
  EXPECT_EQ(Config()->zk, "127.0.0.1:2181");

  // Clears the record that the successful load has just published. An empty `zk` after each
  // refusal then proves that nothing was taken from the file.
  SetConfig(GlobalConfig{});
  const std::string over = write("over.json", padded(kMaxConfigFileBytes + 1));
  // The file one byte too long holds valid JSON, so its refusal comes from the size and not from
  // the content. /dev/null would read as an empty file; naming it as not regular shows that the
  // type is checked first.
  const struct {
    std::string path;
    std::string why;
  } refused[] = {
      {over, "larger than 1048576 bytes"},
      {dir_.string(), "not a regular file"},
      {"/dev/null", "not a regular file"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.path);
    absl::Status s = TryLoadConfig(r.path, false);
    EXPECT_EQ(s.message(),
              "[ERROR][config][LoadConfig] read config file: " + r.path + " fail: " + r.why);
    EXPECT_EQ(Config()->zk, "");
  }
}

TEST_F(LoadConfigTest, SuccessPublishesAWholeNewRecord) {
  // Publishes a different value first, so the check after the load cannot pass on a value left
  // over from another test.
  UpdateConfig([](GlobalConfig& c) { c.zk = "127.0.0.1:1"; });
  std::string good = write("good.json", R"({"zk":"127.0.0.1:2181","log":{"logprefix":"agent"}})");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(TryLoadConfig(good, true).ok());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("[INFO][config][LoadConfig] read config file: " + good + " success"));
  EXPECT_EQ(Config()->zk, "127.0.0.1:2181");
  ::testing::internal::CaptureStderr();
  // The second argument decides whether the load is announced on stderr. With false the same file
  // loads in silence.
  ASSERT_TRUE(TryLoadConfig(good, false).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  // Unknown keys are taken, named in one warning line when announced, and listed on request.
  std::string typo =
      write("typo.json", R"({"log":{"logprefix":"agent","loglvl":"x"},"trasnfer":{}})");
  ::testing::internal::CaptureStderr();
  // The load succeeds in spite of the two misspelt keys. The warning puts them in one line, and
  // the vector gives the caller the same names separately.
  std::vector<std::string> unknown;
  ASSERT_TRUE(TryLoadConfig(typo, true, &unknown).ok());
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("[WARN][config][LoadConfig] config file: " + typo +
                             R"( unknown keys ignored: "log.loglvl", "trasnfer")"));
  EXPECT_EQ(unknown, (std::vector<std::string>{"log.loglvl", "trasnfer"}));
}

// The address in use survives a file that names none (the shipped example leaves `ip` empty):
// after a reload every sample still carries the host's address. A file naming an address-shaped
// one replaces it.
TEST_F(LoadConfigTest, ReloadKeepsTheAddressInUseWhenTheFileNamesNone) {
  SetConfig(GlobalConfig{});
  const struct {
    std::string fileIp;
    std::string want;
  } cases[] = {
      {"", "10.9.9.9"},
      {"localhost", "10.9.9.9"},
      {"10.1.1.1", "10.1.1.1"},
      {"host-10.2.2.2", "host-10.2.2.2"},  // address-shaped: used as it stands
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fileIp);
    // Repeated for each row, because the last rows replace the address and a later row would
    // otherwise start from that result.
    UpdateConfig([](GlobalConfig& cfg) { cfg.ip = "10.9.9.9"; });  // as discovered at start
    std::string path = write("ip.json", common::Json({{"ip", c.fileIp}}).dump());
    ASSERT_TRUE(TryLoadConfig(path, false).ok());
    EXPECT_EQ(Config()->ip, c.want);
    EXPECT_EQ(common::Json::parse(EncodeConfigInForce(*Config()))["ip"], c.want);
  }
  // Nothing in use yet (start-up, `-t`): the file's value, discovered afterwards.
  SetConfig(GlobalConfig{});
  // With an empty record there is no address to protect, so even "localhost" is published. That
  // leaves it to the discovery to find a better one.
  ASSERT_TRUE(TryLoadConfig(write("none.json", R"({"ip":"localhost"})"), false).ok());
  EXPECT_EQ(Config()->ip, "localhost");
  SetConfig(GlobalConfig{});
}

// Each update copies the whole record, changes one field and publishes the copy. If two threads
// could copy the same version, the later publication would drop the other's increment even though
// they touch different fields. Both counters reach 2000 because the complete step is done by one
// thread at a time.
TEST(ConfigPublicationTest, ConcurrentFieldUpdatesAreNotLost) {
  SetConfig(GlobalConfig{});
  std::thread a([] {
    for (int i = 0; i < 2000; ++i) UpdateConfig([](GlobalConfig& c) { c.transfer.interval++; });
  });
  std::thread b([] {
    for (int i = 0; i < 2000; ++i) UpdateConfig([](GlobalConfig& c) { c.interval.net++; });
  });
  a.join();
  b.join();
  EXPECT_EQ(Config()->transfer.interval, 2000);
  EXPECT_EQ(Config()->interval.net, 2000);
}

std::string v4(const char* text) {
  unsigned char b[4];
  EXPECT_EQ(inet_pton(AF_INET, text, b), 1);
  return std::string(reinterpret_cast<char*>(b), 4);
}
std::string v6(const char* text) {
  unsigned char b[16];
  EXPECT_EQ(inet_pton(AF_INET6, text, b), 1);
  return std::string(reinterpret_cast<char*>(b), 16);
}

TEST(AddressTest, PrivateAddressRules) {
  // Private means 10.x, 192.168.x and 172.16 to 172.31; the rows with 172.15 and 172.32 stand just
  // outside that block. An IPv4-mapped address is judged by the IPv4 address inside it. Other IPv6
  // addresses do not count, fd00::1 included, and neither does text that is not a complete
  // address.
  struct {
    const char* text;
    bool want;
  } cases[] = {
      {"10.1.2.3", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.15.0.1", false},
      {"172.32.0.1", false},
      {"192.168.1.9", true},
      {"192.169.1.9", false},
      {"8.8.8.8", false},
      {"127.0.0.1", false},
      {"169.254.1.1", false},
      {"224.0.0.5", false},
      {"0.0.0.0", false},
      {"::ffff:192.168.1.9", true},
      {"::ffff:8.8.8.8", false},
      {"::1", false},
      {"fe80::1", false},
      {"ff02::1", false},
      {"fd00::1", false},
      {"", false},
      {"::", false},
      {"10.0.0", false},
      {"not-an-address", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(checkAddr(c.text), c.want);
  }
  EXPECT_TRUE(isPriviteIP(v4("10.0.0.1")));
  EXPECT_TRUE(isPriviteIP(v6("::ffff:10.0.0.1")));
  EXPECT_FALSE(isPriviteIP(v6("::ffff:127.0.0.1")));
  // Just 4 and 16 bytes can be an address. Lengths of 0 and 3 have to be turned down before a byte
  // is read.
  EXPECT_FALSE(isPriviteIP(""));
  EXPECT_FALSE(isPriviteIP("abc"));
}

TEST(AddressTest, SshListenAddress) {
  agent::testing::TempDir dir("sshd");
  std::filesystem::path tmp = dir.Path("sshd_config");
  // The stream is a temporary, so the file is flushed and closed at the end of the statement,
  // before getSSHAddr() opens it. Writing to the same path again truncates the old content.
  std::ofstream(tmp) << "# comment\n"
                        "ListenAddress 0.0.0.0\n"
                        "ListenAddress 127.0.0.1\n"
                        "ListenAddress 8.8.8.8\n"
                        "ListenAddress  10.1.2.4\n"   // two blanks: skipped
                        "\tListenAddress 10.1.2.5\n"  // a tab is not trimmed
                        "ListenAddress 10.1.2.6 extra\n"
                        "   ListenAddress ::ffff:192.168.1.9   \n"
                        "ListenAddress 10.1.2.3\n";
  auto [addr, found] = getSSHAddr(tmp.string());
  EXPECT_TRUE(found);
  EXPECT_EQ(addr, "::ffff:192.168.1.9");

  std::ofstream(tmp) << "Port 22\nListenAddress 10.1.2.3";  // no final newline
  std::tie(addr, found) = getSSHAddr(tmp.string());
  EXPECT_TRUE(found);
  EXPECT_EQ(addr, "10.1.2.3");

  // Lines ending in CR LF (a file edited on another system) lose both.
  std::ofstream(tmp) << "Port 22\r\nListenAddress 10.1.2.7\r\n";
  std::tie(addr, found) = getSSHAddr(tmp.string());
  EXPECT_TRUE(found);
  EXPECT_EQ(addr, "10.1.2.7");

  std::ofstream(tmp) << "ListenAddress 0.0.0.0\n";
  // A file without a private address and a file that does not exist give the same answer, so a
  // caller goes on to the next source in both cases.
  EXPECT_FALSE(getSSHAddr(tmp.string()).second);
  std::filesystem::remove(tmp);
  EXPECT_FALSE(getSSHAddr(tmp.string()).second);
}

// A loopback listener (127.0.0.1, or ::1 with `v6`) stands in for a ZooKeeper address; port 0
// when it could not be made.
class Listener {
 public:
  // The structure is zeroed and no port is filled in, so bind() lets the system pick a free one,
  // and getsockname() reads it back. Nothing ever calls accept(): the system completes a
  // connection to a listening socket by itself, which is all a dialling client needs here.
  explicit Listener(bool v6 = false) {
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    // An early return leaves `port_` at 0, the sign of failure that the IPv6 test looks for. A
    // socket that was already opened is closed by the destructor.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
        ::listen(fd_, 8) != 0) {
      return;
    }
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

 private:
  // Starts at -1, which is no valid descriptor, so the destructor can tell a socket that was never
  // made from one that has to be closed.
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port that refuses connections, so a dial to it fails at once and does not wait for
// its timeout.
int closedPort() { return agent::testing::ClosedLoopbackPort(); }

TEST(InitLocalIpTest, SshAddressNeedsNoNetwork) {
  agent::testing::TempDir dir("sshd");
  std::filesystem::path tmp = dir.Path("sshd_config");
  std::ofstream(tmp) << "ListenAddress 10.1.2.3\n";
  // The empty record has no ZooKeeper address, so the discovery can succeed through the sshd file
  // alone.
  SetConfig(GlobalConfig{});
  LocalIpOptions opts;
  opts.sshd_config = tmp.string();
  ASSERT_TRUE(TryInitLocalIp(true, opts).ok());
  EXPECT_EQ(Config()->ip, "10.1.2.3");
  std::filesystem::remove(tmp);
}

TEST(InitLocalIpTest, DiscoversTheLocalAddressTowardsZooKeeper) {
  Listener zk;
  int dead = closedPort();
  GlobalConfig cfg;
  // The refusing entry comes first, so the test passes only if the discovery gives up on it and
  // moves on to the second.
  cfg.zk = "127.0.0.1:" + std::to_string(dead) + ",127.0.0.1:" + std::to_string(zk.port());
  SetConfig(cfg);
  LocalIpOptions opts;
  // A path that does not exist switches off the first source, the sshd file, and forces the way
  // through ZooKeeper.
  opts.sshd_config = "/nonexistent/sshd_config";
  opts.attempts = 2;
  opts.retry_sleep_ms = 0;
  opts.dial_timeout_ms = 1000;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(TryInitLocalIp(true, opts).ok());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Config()->ip, "127.0.0.1");
  // Two attempts are expected to reach a count of 1. The "60s" in the error that follows is fixed
  // text: this run sleeps 0 ms between its attempts.
  EXPECT_THAT(err, HasSubstr("dial count: 1"));
  EXPECT_THAT(err, HasSubstr("[ERROR][config][InitLocalIp] get local addr failed after 60s,zk= "
                             "127.0.0.1:" +
                             std::to_string(dead)));
  EXPECT_THAT(err, HasSubstr("[INFO][config][InitLocalIp] get local ip success: 127.0.0.1"));
}

// An IPv6 ZooKeeper address in brackets gives the host's IPv6 address, not "[".
TEST(InitLocalIpTest, DiscoversAnIpv6AddressTowardsABracketedEntry) {
  Listener zk(/*v6=*/true);
  // A port of 0 means that the listener could not be made, as on a host without IPv6. The test is
  // skipped then, because the entry built below would be meaningless.
  if (zk.port() == 0) GTEST_SKIP() << "no IPv6 loopback here";
  GlobalConfig cfg;
  cfg.zk = "[::1]:" + std::to_string(zk.port());
  SetConfig(cfg);
  LocalIpOptions opts;
  opts.sshd_config = "/nonexistent/sshd_config";
  opts.attempts = 1;
  ::testing::internal::CaptureStderr();
  absl::Status s = TryInitLocalIp(true, opts);
  std::string err = ::testing::internal::GetCapturedStderr();
  // The captured stderr is added to the failure message, since it holds the lines of the
  // individual attempts that explain what went wrong.
  ASSERT_TRUE(s.ok()) << s << err;
  EXPECT_EQ(Config()->ip, "::1");
  SetConfig(GlobalConfig{});
}

// The one-off re-discovery of a running agent with ZooKeeper unreachable: the agent keeps the
// address it has, dials each address once without the start-up's per-attempt lines, and says so
// in one line.
TEST(InitLocalIpTest, FailedRediscoveryKeepsTheAddressInUse) {
  agent::testing::LogCapture log("debug");
  agent::testing::TempDir dir("sshd");
  // A readable sshd file without a ListenAddress line, so the first source gives nothing and the
  // ZooKeeper entries are tried.
  const std::string sshd = dir.Write("sshd_config", "Port 22\n");
  const int dead = closedPort();
  GlobalConfig cfg;
  cfg.ip = "10.0.0.9";
  // The same refusing port twice, so that a message written per entry would appear twice and be
  // caught by the check for a single line.
  cfg.zk = "127.0.0.1:" + std::to_string(dead) + ",127.0.0.1:" + std::to_string(dead);
  SetConfig(cfg);
  LocalIpOptions opts;
  opts.sshd_config = sshd;
  opts.retry_sleep_ms = 0;
  ::testing::internal::CaptureStderr();
  RediscoverLocalIp(opts);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Config()->ip, "10.0.0.9");
  // At start-up progress goes to stderr. A running agent writes to its log alone, so nothing may
  // appear here.
  EXPECT_EQ(err, "");
  const std::string text = log.Text();
  const std::string line =
      "[ERROR][config][InitLocalIp] get local addr failed from all zk in ZkList";
  EXPECT_THAT(text, HasSubstr(line));
  EXPECT_THAT(text, HasSubstr("keeping ip \"10.0.0.9\""));
  // The first and the last position agree when the line occurs once.
  EXPECT_EQ(text.find(line), text.rfind(line)) << text;
  EXPECT_THAT(text, ::testing::Not(HasSubstr("[ERROR][ERROR]"))) << "the level is written once";

  // A re-discovery that succeeds replaces the address, logged at INFO.
  Listener zk;
  UpdateConfig([&](GlobalConfig& c) { c.zk = "127.0.0.1:" + std::to_string(zk.port()); });
  RediscoverLocalIp(opts);
  EXPECT_EQ(Config()->ip, "127.0.0.1");
  EXPECT_TRUE(log.Contains("[INFO][config][InitLocalIp] get local ip success: 127.0.0.1"));
  SetConfig(GlobalConfig{});
}

TEST(InitLocalIpTest, EveryAddressFailing) {
  // An empty list and a list whose single entry refuses must end alike. The empty one goes through
  // the attempts too, as the same "dial count: 2" is expected of it.
  for (const std::string& zk : {std::string(""), "127.0.0.1:" + std::to_string(closedPort())}) {
    SCOPED_TRACE(zk);
    GlobalConfig cfg;
    cfg.zk = zk;
    SetConfig(cfg);
    LocalIpOptions opts;
    opts.sshd_config = "/nonexistent/sshd_config";
    opts.attempts = 3;
    opts.retry_sleep_ms = 0;
    ::testing::internal::CaptureStderr();
    absl::Status s = TryInitLocalIp(true, opts);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.message(),
              "[ERROR][config][InitLocalIp] get local addr failed from all zk in ZkList");
    EXPECT_THAT(err, HasSubstr("dial count: 2"));
    // There was no address before, and a failed discovery must not publish one, so the field is
    // still empty.
    EXPECT_EQ(Config()->ip, "");
  }
}

}  // namespace
}  // namespace agent::core
