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
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace agent::core {

struct PluginConfig {
  std::string dir;
  std::string wget;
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
  int64_t retentiontime = 0;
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

  // The access token of the agent's own transfer requests: the configured one, or 7314062950
  // when the file does not name one.
  std::string TransferToken() const;
};

inline constexpr std::string_view kDefaultTransferToken = "7314062950";

// Decodes a configuration file's text into a new record. Keys match their settings ignoring
// letter case (an exact match wins), the last of duplicate keys wins, unknown keys are ignored; a
// value of the wrong JSON type, a fraction for an integer or a number outside the setting's width
// fails the whole text. A missing section is an all-zero section.
absl::StatusOr<GlobalConfig> DecodeConfig(std::string_view text);
// The record's JSON form (the plugin section under "Plugin", the others under their keys).
std::string EncodeConfig(const GlobalConfig& cfg);

// The current record (an all-zero record before the first load). Never null.
std::shared_ptr<const GlobalConfig> Config();
// Publishes `cfg` as the current record.
void SetConfig(GlobalConfig cfg);
// Applies `change` to a copy of the current record and publishes it atomically.
void UpdateConfig(const std::function<void(GlobalConfig&)>& change);
// Path of the last file LoadConfig was asked to load.
std::string ConfigFile();

// Loads `path` and publishes it; returns the standard-error text on failure (without ending).
absl::Status TryLoadConfig(const std::string& path, bool announce);
// As TryLoadConfig, but every failure ends the process with status 1 through the standard-error
// logger.
void LoadConfig(const std::string& path, bool announce);

// Address discovery. Paths and dial behaviour are parameters so tests need neither root nor the
// network; the defaults are the real ones.
struct LocalIpOptions {
  std::string sshd_config = "/etc/ssh/sshd_config";
  int attempts = 10;                 // dial attempts per ZooKeeper address
  int64_t dial_timeout_ms = 10000;   // per attempt
  int64_t retry_sleep_ms = 6000;     // after every failed attempt
};
// Finds the host's address and stores it as `ip`; returns the fatal text when every way failed.
absl::Status TryInitLocalIp(bool startup, const LocalIpOptions& opts = {});
// As TryInitLocalIp; total failure ends the process with status 1.
void InitLocalIp(bool startup, const LocalIpOptions& opts = {});
// The first usable "ListenAddress <addr>" of the SSH server configuration at `path`.
std::pair<std::string, bool> getSSHAddr(const std::string& path = "/etc/ssh/sshd_config");
// False for "", "0.0.0.0", "::" and unparsable text; otherwise isPriviteIP of the address.
bool checkAddr(std::string_view a);
// True for private IPv4 ranges (also in IPv4-mapped IPv6 form); false for loopback, link-local and
// everything else. `addr` holds 4 or 16 bytes (anything else is "no address").
bool isPriviteIP(std::string_view addr);

}  // namespace agent::core
