// The agent's configuration: the record decoded from the JSON file, its process-wide publication,
// loading, and discovery of the host's own address.
//
// Thread-safety: Config() returns an immutable snapshot; take one per use. A reload publishes a
// completely built record in one atomic step. The few fields corrected at run time are changed with
// UpdateConfig, which publishes a copy with the change (copy-on-write), so no reader sees a torn
// value and concurrent updates never lose each other.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace agent::common {
// The JSON value type of src/common/json.h (repeated here so this header needs only the forward
// declarations).
using Json = nlohmann::ordered_json;
}  // namespace agent::common

namespace agent::core {

// Resource limits of every plugin run; 0 sets no limit. The defaults are far above what an
// ordinary script uses.
struct PluginLimitsConfig {
  int64_t cpu_seconds = 60;   // processor seconds of each process of a run
  int64_t memory = 512;       // MiB: the run's control group, or each process's address space
  int64_t open_files = 1024;  // descriptors of each process of a run
};

struct PluginConfig {
  std::string dir;
  std::string wget;
  PluginLimitsConfig limits;
};

struct HeartbeatConfig {
  std::string addr;
  std::string ns;
  bool enabled = false;
  int64_t interval = 0;
  int64_t timeout = 0;
  int64_t alive_interval = 0;
};

struct TransferConfig {
  std::string addr;
  std::string ns;
  std::string gray;
  bool enabled = false;
  int64_t interval = 0;
  int64_t timeout = 0;
  std::string token;
  bool token_set = false;  // true when the file names "token" (even as empty text)
};

struct IntervalConfig {
  int64_t cpu = 0;
  int64_t net = 0;
  int64_t mem = 0;
  int64_t load = 0;
  int64_t diskio = 0;
  int64_t agent = 0;
};

struct LogConfig {
  std::string logdir;
  std::string logprefix;
  std::string logsuffix;
  int64_t logsize = 0;
  int64_t logtotalsize = 0;
  std::string loglevel;
  int64_t logretention = 0;
};

struct LimitConfig {
  bool cpu_disable = false;
  bool memory_disable = false;
  double cpu = 0;
  int32_t memory = 0;
};

struct BlackWhiteList {
  std::vector<std::string> whitelist;
  std::vector<std::string> blacklist;
};

struct DiskStatsConfig {
  BlackWhiteList deviceName;
};

struct FileSysConfig {
  BlackWhiteList fileSystem;
  BlackWhiteList mountDevice;
  BlackWhiteList mountPoint;
};

struct CollectorConfig {
  std::vector<std::string> ifaceprefix;
  DiskStatsConfig diskstats;
  FileSysConfig filesys;
};

struct HttpConfig {
  bool enabled = false;
  int64_t listen_port = 0;
};

struct PackageConfig {
  int64_t size = 0;
  int64_t frequency = 0;
  int64_t queuelen = 0;
};

struct ResenderConfig {
  bool enabled = false;
  int64_t splittime = 0;
  // Absent from the file: the example's day, so that spill files outlive an outage.
  int64_t retentiontime = 86400;
  std::string datadir;
  std::string datadirgray;
};

struct GlobalConfig {
  std::string ip;
  std::string zk;
  PluginConfig Plugin;
  HeartbeatConfig heartbeat;
  TransferConfig transfer;
  IntervalConfig interval;
  LogConfig log;
  LimitConfig limit;
  CollectorConfig collector;
  HttpConfig http;
  PackageConfig package;
  ResenderConfig resend;

  // The sections the file did not hold (or held as null), named as their settings' names begin
  // ("transfer", "collector.diskstats"); their settings keep their defaults, and the record's
  // display shows them as null. A setting changed at run time brings its sections back.
  std::vector<std::string> absent_sections;

  // The access token of the agent's own transfer requests: the configured one, or 7314062950
  // when the file does not name one.
  std::string TransferToken() const;
};

inline constexpr std::string_view kDefaultTransferToken = "7314062950";
// The port of a `zk` entry that names none.
inline constexpr int kDefaultZkPort = 2181;
// How /api/config shows the transfer token, whatever its value.
inline constexpr std::string_view kMaskedToken = "******";

// ---------------------------------------------------------------------------------------------
// The table of settings. Every setting of the record is one ConfigField; decoding the file,
// encoding the record, the defaults and changes of a single setting by name all go through the
// table, so a setting is added or changed in exactly one place.

// How a setting is written in the file; each kind holds the ConfigValue alternative of the same
// index. A list of texts is a JSON array of strings (a null item is an empty text).
enum class ConfigKind { kText, kBool, kInt64, kInt32, kFloat, kTextList };

// The value of one setting.
using ConfigValue =
    std::variant<std::string, bool, int64_t, int32_t, double, std::vector<std::string>>;

// What the parts that use a setting act on when its value is unusable: an empty text, or a number
// whose integer part is below `min`. The decoder keeps the file's value as written; the users
// apply the rule through ConfigField::Effective or ConfigField::InForce.
struct ConfigFallback {
  int64_t min = 0;    // numbers only: the least usable integer part
  ConfigValue value;  // acted on in place of an unusable value
  // Where the setting's main user acts on another value than `value` (interval.agent: its
  // collection group runs every 60 s, its sampler every 10 s), that value; it is the one shown
  // as in force.
  std::optional<ConfigValue> corrected;
};

// The values a number setting accepts (for a fraction, its integer part). A value outside is
// refused when the file is decoded, naming the setting, unless the setting has a fallback and
// the value is below the fallback's `min` (it then means the fallback, as it always has).
struct ConfigRange {
  int64_t min = 0;
  int64_t max = 0;
};

class ConfigField {
 public:
  // The setting's keys joined with "." ("transfer.interval", "collector.diskstats.deviceName.
  // whitelist"), the plugin section written "plugin". Decoding errors name the setting so.
  const std::string& name() const { return name_; }
  // The keys leading to the setting in the file, sections first ({"Plugin", "dir"}). They match
  // the file's keys ignoring letter case and are written as they stand.
  const std::vector<std::string>& keys() const { return keys_; }
  ConfigKind kind() const { return kind_; }
  // The setting's value in a record decoded from a file without its key.
  const ConfigValue& default_value() const { return default_; }
  // The users' fallback for an unusable value, where the setting has one.
  const std::optional<ConfigFallback>& fallback() const { return fallback_; }
  // The accepted values, for the number settings that have a range.
  const std::optional<ConfigRange>& range() const { return range_; }
  // True for the lists of regular expressions (the disk collectors' black and white lists).
  bool patterns() const { return patterns_; }

  ConfigValue Get(const GlobalConfig& cfg) const;
  // Stores `v`; fails (changing nothing) when `v` does not hold the setting's kind.
  absl::Status Set(GlobalConfig& cfg, ConfigValue v) const;
  // The value the parts using the setting act on: the stored one, or the fallback in its place.
  ConfigValue Effective(const GlobalConfig& cfg) const;
  // The value in force, as /api/config shows it: the stored one, or in place of an unusable one
  // the fallback's `corrected` value where it has one, else its `value`.
  ConfigValue InForce(const GlobalConfig& cfg) const;
  // `v` converted to the setting's kind under the decoding rules (strict JSON types, integers
  // without fraction that fit the width, numbers within the setting's range); no value for a JSON
  // null.
  absl::StatusOr<std::optional<ConfigValue>> FromJson(const common::Json& v) const;
  // The setting's value as written in the record's JSON form.
  common::Json ToJson(const GlobalConfig& cfg) const;

 private:
  friend class ConfigFieldBuilder;
  ConfigField() = default;

  std::string name_;
  std::vector<std::string> keys_;
  ConfigKind kind_ = ConfigKind::kText;
  ConfigValue default_;
  std::optional<ConfigFallback> fallback_;
  std::optional<ConfigRange> range_;
  bool patterns_ = false;
  std::function<ConfigValue(const GlobalConfig&)> get_;
  std::function<void(GlobalConfig&, ConfigValue&&)> set_;  // given a value of `kind_`
};

// Every setting, in the record's order (the order of decoding and of the JSON form).
const std::vector<ConfigField>& ConfigFields();
// The setting called `name` (see ConfigField::name; letter case ignored), or null.
const ConfigField* FindConfigField(std::string_view name);
// The value in force (ConfigField::InForce) of the setting `name`, which holds a T.
template <typename T>
T SettingInForce(std::string_view name, const GlobalConfig& cfg) {
  return std::get<T>(FindConfigField(name)->InForce(cfg));
}

// Decodes a configuration file's text into a new record. Keys match their settings ignoring
// letter case (an exact match wins), the last of duplicate keys wins, unknown keys are ignored
// (and, with `unknown_keys`, listed there by their dotted path as written); a value of the wrong
// JSON type, a fraction for an integer or a number outside the setting's width or range fails
// the whole text with the first wrong setting in the record's order, and so does a `zk` entry
// that is not a host, host:port, [v6] or [v6]:port address. A missing section is an all-zero
// section (resend.retentiontime excepted: see ResenderConfig).
absl::StatusOr<GlobalConfig> DecodeConfig(std::string_view text,
                                          std::vector<std::string>* unknown_keys = nullptr);
// The record's JSON form (the plugin section under "Plugin", the others under their keys); it
// decodes back to the same record.
std::string EncodeConfig(const GlobalConfig& cfg);
// The configuration as the agent runs with it, for display: every setting at its value in force
// (ConfigField::InForce), a section the file did not hold as null, the token masked.
std::string EncodeConfigInForce(const GlobalConfig& cfg);

// The current record (an all-zero record before the first load). Never null.
std::shared_ptr<const GlobalConfig> Config();
// Publishes `cfg` as the current record.
void SetConfig(GlobalConfig cfg);
// Applies `change` to a copy of the current record and publishes it atomically.
void UpdateConfig(const std::function<void(GlobalConfig&)>& change);
// Changes the setting called `name` of the current record to `value`, converted as the decoder
// does, and publishes the result through UpdateConfig; a JSON null changes nothing. Fails without
// a change for an unknown name (NotFound) or a value the decoder refuses (InvalidArgument, with
// the decoder's text).
absl::Status UpdateConfigField(std::string_view name, const common::Json& value);
// Path of the last file LoadConfig was asked to load.
std::string ConfigFile();

// The largest configuration file the agent reads; a larger one is refused unread.
inline constexpr int64_t kMaxConfigFileBytes = 1 << 20;

// Loads `path` and publishes it; returns the standard-error text on failure (without ending).
// Only a regular file of at most kMaxConfigFileBytes is read: a device, FIFO, socket or directory
// is refused without blocking, as is a larger file. When the file's `ip` is not address-shaped
// (IsAddressShaped), the address in use stays (a reload keeps the discovered one). With
// `announce`, success and the file's unknown keys are written through the standard-error logger;
// with `unknown_keys`, those keys are listed there (see DecodeConfig).
absl::Status TryLoadConfig(const std::string& path, bool announce,
                           std::vector<std::string>* unknown_keys = nullptr);
// As TryLoadConfig, but every failure ends the process with status 1 through the standard-error
// logger.
void LoadConfig(const std::string& path, bool announce);

// Address discovery. Paths and dial behaviour are parameters so tests need neither root nor the
// network; the defaults are the real ones.
struct LocalIpOptions {
  std::string sshd_config = "/etc/ssh/sshd_config";
  int attempts = 10;                // dial attempts per ZooKeeper address
  int64_t dial_timeout_ms = 10000;  // per attempt
  int64_t retry_sleep_ms = 6000;    // after every failed attempt
};
// Whether `ip` holds an address-shaped part (four groups of one to three digits joined by dots,
// anywhere in the text) and is used as it stands; any other text means the address is discovered.
bool IsAddressShaped(std::string_view ip);
// Finds the host's address and stores it as `ip`; returns the fatal text when every way failed.
// At start-up (`startup`) each ZooKeeper address is dialled up to `attempts` times, each failure
// written through the standard-error logger and followed by the retry sleep; otherwise each is
// dialled once, quietly.
absl::Status TryInitLocalIp(bool startup, const LocalIpOptions& opts = {});
// As TryInitLocalIp; total failure ends the process with status 1.
void InitLocalIp(bool startup, const LocalIpOptions& opts = {});
// The one-off discovery of a running agent (TryInitLocalIp without start-up): when it fails, the
// address in use stays and one ERROR line says so.
void RediscoverLocalIp(const LocalIpOptions& opts = {});
// The first usable "ListenAddress <addr>" of the SSH server configuration at `path`.
std::pair<std::string, bool> getSSHAddr(const std::string& path = "/etc/ssh/sshd_config");
// False for "", "0.0.0.0", "::" and unparsable text; otherwise isPriviteIP of the address.
bool checkAddr(std::string_view a);
// True for private IPv4 ranges (also in IPv4-mapped IPv6 form); false for loopback, link-local and
// everything else. `addr` holds 4 or 16 bytes (anything else is "no address").
bool isPriviteIP(std::string_view addr);

}  // namespace agent::core
