#include "src/core/config.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "src/common/file.h"
#include "src/common/json.h"
#include "src/core/log.h"
#include "src/core/stdlog.h"

namespace agent::core {

using common::Json;

std::string GlobalConfig::TransferToken() const {
  return transfer.token_set ? transfer.token : std::string(kDefaultTransferToken);
}

// ---------------------------------------------------------------------------------------------
// Decoding

namespace {

// Reads settings from one decoded object. The first failure is kept and every later read becomes
// a no-op, so a whole file fails on its first wrong value. An absent key or a JSON null leaves the
// setting as it is.
class Decoder {
 public:
  absl::Status status;

  void Text(const Json& obj, std::string_view key, std::string_view path, std::string* out,
            bool* present = nullptr) {
    const Json* v = lookup(obj, key);
    if (v == nullptr) return;
    keep(common::AsString(*v, path, out));
    if (present != nullptr && status.ok()) *present = true;
  }
  void Bool(const Json& obj, std::string_view key, std::string_view path, bool* out) {
    if (const Json* v = lookup(obj, key)) keep(common::AsBool(*v, path, out));
  }
  void Integer(const Json& obj, std::string_view key, std::string_view path, int64_t* out) {
    if (const Json* v = lookup(obj, key)) keep(common::AsInt64(*v, path, out));
  }
  void Integer(const Json& obj, std::string_view key, std::string_view path, int32_t* out) {
    if (const Json* v = lookup(obj, key)) keep(common::AsInt32(*v, path, out));
  }
  void Float(const Json& obj, std::string_view key, std::string_view path, double* out) {
    if (const Json* v = lookup(obj, key)) keep(common::AsDouble(*v, path, out));
  }
  void TextList(const Json& obj, std::string_view key, std::string_view path,
                std::vector<std::string>* out) {
    const Json* v = lookup(obj, key);
    if (v == nullptr) return;
    if (!v->is_array()) {
      keep(absl::InvalidArgumentError("json: cannot decode " + std::string(v->type_name()) +
                                      " into " + std::string(path) + " of type list of texts"));
      return;
    }
    std::vector<std::string> items;
    for (const auto& e : *v) {
      items.emplace_back();  // a null item stays empty
      keep(common::AsString(e, path, &items.back()));
      if (!status.ok()) return;
    }
    *out = std::move(items);
  }
  // The object under `key`, or null when absent (an all-zero section).
  const Json* Object(const Json& obj, std::string_view key, std::string_view path) {
    const Json* v = lookup(obj, key);
    if (v == nullptr) return nullptr;
    if (!v->is_object()) {
      keep(absl::InvalidArgumentError("json: cannot decode " + std::string(v->type_name()) +
                                      " into " + std::string(path) + " of type object"));
      return nullptr;
    }
    return v;
  }

 private:
  const Json* lookup(const Json& obj, std::string_view key) {
    if (!status.ok()) return nullptr;
    const Json* v = common::FindKey(obj, key);
    if (v == nullptr || v->is_null()) return nullptr;
    return v;
  }
  void keep(absl::Status s) {
    if (status.ok() && !s.ok()) status = std::move(s);
  }
};

void decodeBWList(Decoder& d, const Json* parent, std::string_view key, const std::string& path,
                  BlackWhiteList* out) {
  if (parent == nullptr) return;
  const Json* o = d.Object(*parent, key, path);
  if (o == nullptr) return;
  d.TextList(*o, "whitelist", path + ".whitelist", &out->whitelist);
  d.TextList(*o, "blacklist", path + ".blacklist", &out->blacklist);
}

}  // namespace

absl::StatusOr<GlobalConfig> DecodeConfig(std::string_view text) {
  auto parsed = common::ParseJson(text);
  if (!parsed.ok()) return parsed.status();
  const Json& root = *parsed;
  if (!root.is_object()) {
    if (root.is_null()) return GlobalConfig{};
    return absl::InvalidArgumentError("json: cannot decode " + std::string(root.type_name()) +
                                      " into the configuration object");
  }
  GlobalConfig c;
  Decoder d;
  d.Text(root, "ip", "ip", &c.ip);
  d.Text(root, "zk", "zk", &c.zk);
  if (const Json* o = d.Object(root, "Plugin", "plugin")) {
    d.Text(*o, "dir", "plugin.dir", &c.Plugin.dir);
    d.Text(*o, "wget", "plugin.wget", &c.Plugin.wget);
  }
  if (const Json* o = d.Object(root, "heartbeat", "heartbeat")) {
    auto& h = c.heartbeat;
    d.Text(*o, "addr", "heartbeat.addr", &h.addr);
    d.Text(*o, "ns", "heartbeat.ns", &h.ns);
    d.Bool(*o, "enabled", "heartbeat.enabled", &h.enabled);
    d.Integer(*o, "interval", "heartbeat.interval", &h.interval);
    d.Integer(*o, "timeout", "heartbeat.timeout", &h.timeout);
    d.Integer(*o, "alive_interval", "heartbeat.alive_interval", &h.alive_interval);
  }
  if (const Json* o = d.Object(root, "transfer", "transfer")) {
    auto& t = c.transfer;
    d.Text(*o, "addr", "transfer.addr", &t.addr);
    d.Text(*o, "ns", "transfer.ns", &t.ns);
    d.Text(*o, "gray", "transfer.gray", &t.gray);
    d.Bool(*o, "enabled", "transfer.enabled", &t.enabled);
    d.Integer(*o, "interval", "transfer.interval", &t.interval);
    d.Integer(*o, "timeout", "transfer.timeout", &t.timeout);
    d.Text(*o, "token", "transfer.token", &t.token, &t.token_set);
  }
  if (const Json* o = d.Object(root, "interval", "interval")) {
    auto& i = c.interval;
    d.Integer(*o, "cpu", "interval.cpu", &i.cpu);
    d.Integer(*o, "net", "interval.net", &i.net);
    d.Integer(*o, "mem", "interval.mem", &i.mem);
    d.Integer(*o, "load", "interval.load", &i.load);
    d.Integer(*o, "diskio", "interval.diskio", &i.diskio);
    d.Integer(*o, "agent", "interval.agent", &i.agent);
  }
  if (const Json* o = d.Object(root, "log", "log")) {
    auto& l = c.log;
    d.Text(*o, "logdir", "log.logdir", &l.logdir);
    d.Text(*o, "logprefix", "log.logprefix", &l.logprefix);
    d.Text(*o, "logsuffix", "log.logsuffix", &l.logsuffix);
    d.Integer(*o, "logsize", "log.logsize", &l.logsize);
    d.Integer(*o, "logtotalsize", "log.logtotalsize", &l.logtotalsize);
    d.Text(*o, "loglevel", "log.loglevel", &l.loglevel);
    d.Integer(*o, "logretention", "log.logretention", &l.logretention);
  }
  if (const Json* o = d.Object(root, "limit", "limit")) {
    auto& l = c.limit;
    d.Bool(*o, "cpu_disable", "limit.cpu_disable", &l.cpu_disable);
    d.Bool(*o, "memory_disable", "limit.memory_disable", &l.memory_disable);
    d.Float(*o, "cpu", "limit.cpu", &l.cpu);
    d.Integer(*o, "memory", "limit.memory", &l.memory);
  }
  if (const Json* o = d.Object(root, "collector", "collector")) {
    auto& col = c.collector;
    d.TextList(*o, "ifaceprefix", "collector.ifaceprefix", &col.ifaceprefix);
    const Json* ds = d.Object(*o, "diskstats", "collector.diskstats");
    decodeBWList(d, ds, "deviceName", "collector.diskstats.deviceName", &col.diskstats.deviceName);
    const Json* fs = d.Object(*o, "filesys", "collector.filesys");
    decodeBWList(d, fs, "fileSystem", "collector.filesys.fileSystem", &col.filesys.fileSystem);
    decodeBWList(d, fs, "mountDevice", "collector.filesys.mountDevice", &col.filesys.mountDevice);
    decodeBWList(d, fs, "mountPoint", "collector.filesys.mountPoint", &col.filesys.mountPoint);
  }
  if (const Json* o = d.Object(root, "http", "http")) {
    d.Bool(*o, "enabled", "http.enabled", &c.http.enabled);
    d.Integer(*o, "listen_port", "http.listen_port", &c.http.listen_port);
  }
  if (const Json* o = d.Object(root, "package", "package")) {
    d.Integer(*o, "size", "package.size", &c.package.size);
    d.Integer(*o, "frequency", "package.frequency", &c.package.frequency);
    d.Integer(*o, "queuelen", "package.queuelen", &c.package.queuelen);
  }
  if (const Json* o = d.Object(root, "resend", "resend")) {
    auto& r = c.resend;
    d.Bool(*o, "enabled", "resend.enabled", &r.enabled);
    d.Integer(*o, "splittime", "resend.splittime", &r.splittime);
    d.Integer(*o, "retentiontime", "resend.retentiontime", &r.retentiontime);
    d.Text(*o, "datadir", "resend.datadir", &r.datadir);
    d.Text(*o, "datadirgray", "resend.datadirgray", &r.datadirgray);
  }
  if (!d.status.ok()) return d.status;
  return c;
}

std::string EncodeConfig(const GlobalConfig& c) {
  auto bw = [](const BlackWhiteList& l) {
    Json j = Json::object();
    j["whitelist"] = l.whitelist.empty() ? Json(nullptr) : Json(l.whitelist);
    j["blacklist"] = l.blacklist.empty() ? Json(nullptr) : Json(l.blacklist);
    return j;
  };
  Json j = Json::object();
  j["ip"] = c.ip;
  j["zk"] = c.zk;
  j["Plugin"] = {{"dir", c.Plugin.dir}, {"wget", c.Plugin.wget}};
  j["heartbeat"] = {{"addr", c.heartbeat.addr},         {"ns", c.heartbeat.ns},
                    {"enabled", c.heartbeat.enabled},   {"interval", c.heartbeat.interval},
                    {"timeout", c.heartbeat.timeout},   {"alive_interval", c.heartbeat.alive_interval}};
  j["transfer"] = {{"addr", c.transfer.addr},       {"ns", c.transfer.ns},
                   {"gray", c.transfer.gray},       {"enabled", c.transfer.enabled},
                   {"interval", c.transfer.interval}, {"timeout", c.transfer.timeout},
                   {"token", c.TransferToken()}};
  j["interval"] = {{"cpu", c.interval.cpu},   {"net", c.interval.net},
                   {"mem", c.interval.mem},   {"load", c.interval.load},
                   {"diskio", c.interval.diskio}, {"agent", c.interval.agent}};
  j["log"] = {{"logdir", c.log.logdir},           {"logprefix", c.log.logprefix},
              {"logsuffix", c.log.logsuffix},     {"logsize", c.log.logsize},
              {"logtotalsize", c.log.logtotalsize}, {"loglevel", c.log.loglevel},
              {"logretention", c.log.logretention}};
  j["limit"] = {{"cpu_disable", c.limit.cpu_disable},
                {"memory_disable", c.limit.memory_disable},
                {"cpu", c.limit.cpu},
                {"memory", c.limit.memory}};
  Json col = Json::object();
  col["ifaceprefix"] = c.collector.ifaceprefix.empty() ? Json(nullptr) : Json(c.collector.ifaceprefix);
  col["diskstats"] = {{"deviceName", bw(c.collector.diskstats.deviceName)}};
  col["filesys"] = {{"fileSystem", bw(c.collector.filesys.fileSystem)},
                    {"mountDevice", bw(c.collector.filesys.mountDevice)},
                    {"mountPoint", bw(c.collector.filesys.mountPoint)}};
  j["collector"] = col;
  j["http"] = {{"enabled", c.http.enabled}, {"listen_port", c.http.listen_port}};
  j["package"] = {{"size", c.package.size},
                  {"frequency", c.package.frequency},
                  {"queuelen", c.package.queuelen}};
  j["resend"] = {{"enabled", c.resend.enabled},         {"splittime", c.resend.splittime},
                 {"retentiontime", c.resend.retentiontime}, {"datadir", c.resend.datadir},
                 {"datadirgray", c.resend.datadirgray}};
  return j.dump();
}

// ---------------------------------------------------------------------------------------------
// Publication

namespace {

std::atomic<std::shared_ptr<const GlobalConfig>>& current() {
  static std::atomic<std::shared_ptr<const GlobalConfig>> cfg{std::make_shared<const GlobalConfig>()};
  return cfg;
}

std::mutex& configFileMu() {
  static std::mutex mu;
  return mu;
}
std::string& configFile() {
  static std::string path;
  return path;
}

}  // namespace

std::shared_ptr<const GlobalConfig> Config() { return current().load(std::memory_order_acquire); }

void SetConfig(GlobalConfig cfg) {
  current().store(std::make_shared<const GlobalConfig>(std::move(cfg)), std::memory_order_release);
}

void UpdateConfig(const std::function<void(GlobalConfig&)>& change) {
  auto& cur = current();
  auto old = cur.load(std::memory_order_acquire);
  for (;;) {
    auto next = std::make_shared<GlobalConfig>(*old);
    change(*next);
    std::shared_ptr<const GlobalConfig> published = std::move(next);
    if (cur.compare_exchange_weak(old, published, std::memory_order_acq_rel)) return;
  }
}

std::string ConfigFile() {
  std::lock_guard lock(configFileMu());
  return configFile();
}

// ---------------------------------------------------------------------------------------------
// Loading

absl::Status TryLoadConfig(const std::string& path, bool announce) {
  if (path.empty())
    return absl::InvalidArgumentError(
        "[ERROR][config][LoadConfig] use -c to specify configuration file");
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return absl::NotFoundError("[ERROR][config][LoadConfig] config file: " + path +
                               " is not existent. maybe you need `mv cfg.example.json cfg.json`");
  {
    std::lock_guard lock(configFileMu());
    configFile() = path;
  }
  auto text = common::ToString(path);
  if (!text.ok())
    return absl::InternalError("[ERROR][config][LoadConfig] read config file: " + path +
                               " fail: " + std::string(text.status().message()));
  auto cfg = DecodeConfig(*text);
  if (!cfg.ok())
    return absl::InvalidArgumentError("[ERROR][config][LoadConfig] parse config file: " + path +
                                      " fail: " + std::string(cfg.status().message()));
  SetConfig(std::move(*cfg));
  if (announce) STDLOG("[INFO][config][LoadConfig] read config file:", path, "success");
  return absl::OkStatus();
}

void LoadConfig(const std::string& path, bool announce) {
  absl::Status s = TryLoadConfig(path, announce);
  if (!s.ok()) StdLogFatal(__FILE__, __LINE__, std::string(s.message()));
}

// ---------------------------------------------------------------------------------------------
// Address discovery

bool isPriviteIP(std::string_view addr) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(addr[i]); };
  if (addr.size() == 4) {
    if (b(0) == 127) return false;                                  // loopback
    if (b(0) == 224 && b(1) == 0 && b(2) == 0) return false;        // link-local multicast
    if (b(0) == 169 && b(1) == 254) return false;                   // link-local unicast
  } else if (addr.size() == 16) {
    static const unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(addr.data(), kLoop, 16) == 0) return false;     // ::1
    if (b(0) == 0xff && b(1) == 0x02) return false;                 // ff02::/16
    if (b(0) == 0xfe && (b(1) & 0xc0) == 0x80) return false;        // fe80::/10
    bool mapped = b(10) == 0xff && b(11) == 0xff;
    for (size_t i = 0; i < 10 && mapped; ++i) mapped = b(i) == 0;
    if (!mapped) return false;
    addr = addr.substr(12);
    // The embedded IPv4 address obeys the same exclusions.
    if (b(0) == 127 || (b(0) == 224 && b(1) == 0 && b(2) == 0) || (b(0) == 169 && b(1) == 254))
      return false;
  } else {
    return false;
  }
  return b(0) == 10 || (b(0) == 172 && b(1) >= 16 && b(1) <= 31) || (b(0) == 192 && b(1) == 168);
}

bool checkAddr(std::string_view a) {
  if (a.empty() || a == "0.0.0.0" || a == "::") return false;
  std::string s(a);
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1)
    return isPriviteIP(std::string_view(reinterpret_cast<char*>(buf), 4));
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1)
    return isPriviteIP(std::string_view(reinterpret_cast<char*>(buf), 16));
  return false;
}

std::pair<std::string, bool> getSSHAddr(const std::string& path) {
  auto text = common::ToString(path);
  if (!text.ok()) {
    ERRORF("[config][getSSHAddr] read %s failed:%v\n", path, text.status());
    return {"", false};
  }
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    size_t b = line.find_first_not_of(' ');
    if (b == std::string_view::npos) continue;
    line = line.substr(b, line.find_last_not_of(' ') - b + 1);
    if (line.size() <= 12 || line.substr(0, 13) != "ListenAddress") continue;
    // Split at single blanks: two blanks in a row make an empty piece and a third piece.
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) continue;
    std::string_view second = line.substr(sp + 1);
    if (second.find(' ') != std::string_view::npos) continue;
    if (checkAddr(second)) return {std::string(second), true};
  }
  return {"", false};
}

namespace {

// Connects to host:port within `timeout_ms` and returns the connection's local address text.
absl::StatusOr<std::string> dialLocalAddr(const std::string& target, int64_t timeout_ms) {
  size_t colon = target.rfind(':');
  if (colon == std::string::npos)
    return absl::InvalidArgumentError("dial tcp " + target + ": missing port in address");
  std::string host = target.substr(0, colon);
  std::string port = target.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0)
    return absl::UnavailableError("dial tcp " + target + ": lookup: " + gai_strerror(rc));
  std::string lastErr = "no address";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (auto* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErr = strerror(errno);
      continue;
    }
    int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (r != 0 && errno == EINPROGRESS) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      struct pollfd p {fd, POLLOUT, 0};
      int pr = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
      if (pr == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        r = err == 0 ? 0 : -1;
        errno = err;
      } else {
        r = -1;
        errno = ETIMEDOUT;
      }
    }
    if (r != 0) {
      lastErr = strerror(errno);
      ::close(fd);
      continue;
    }
    struct sockaddr_storage ss {};
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    ::close(fd);
    freeaddrinfo(res);
    char buf[INET6_ADDRSTRLEN] = {0};
    std::string text;
    if (ss.ss_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
      inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
      text = std::string(buf) + ":" + std::to_string(ntohs(sin->sin_port));
    } else {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
      inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf);
      text = "[" + std::string(buf) + "]:" + std::to_string(ntohs(sin6->sin6_port));
    }
    return text;
  }
  freeaddrinfo(res);
  return absl::UnavailableError("dial tcp " + target + ": " + lastErr);
}

}  // namespace

absl::Status TryInitLocalIp(bool startup, const LocalIpOptions& opts) {
  auto [sshAddr, found] = getSSHAddr(opts.sshd_config);
  if (found) {
    UpdateConfig([&](GlobalConfig& c) { c.ip = sshAddr; });
    INFOF("[INFO][config][InitLocalIp] Get ssh Addr:%s\n", sshAddr);
    return absl::OkStatus();
  }
  std::string zk = Config()->zk;
  size_t start = 0;
  for (;;) {
    size_t comma = zk.find(',', start);
    std::string piece = zk.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    for (int attempt = 0; attempt < opts.attempts; ++attempt) {
      auto local = dialLocalAddr(piece, opts.dial_timeout_ms);
      if (local.ok()) {
        std::string ip = local->substr(0, local->find(':'));
        if (startup) {
          STDLOG("[INFO][config][InitLocalIp] get local ip success:", ip);
        } else {
          INFO("[INFO][config][InitLocalIp] get local ip success:", ip);
        }
        UpdateConfig([&](GlobalConfig& c) { c.ip = ip; });
        return absl::OkStatus();
      }
      STDLOG("[ERROR][config][InitLocalIp] get local addr failed", local.status(), "dial count:",
             attempt);
      std::this_thread::sleep_for(std::chrono::milliseconds(opts.retry_sleep_ms));
    }
    STDLOG("[ERROR][config][InitLocalIp] get local addr failed after 60s,zk=", piece);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return absl::UnavailableError(
      "[ERROR][config][InitLocalIp] get local addr failed from all zk in ZkList");
}

void InitLocalIp(bool startup, const LocalIpOptions& opts) {
  absl::Status s = TryInitLocalIp(startup, opts);
  if (!s.ok()) StdLogFatal(__FILE__, __LINE__, std::string(s.message()));
}

}  // namespace agent::core
