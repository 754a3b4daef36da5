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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <type_traits>

#include <re2/re2.h>

#include "absl/base/thread_annotations.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "absl/synchronization/mutex.h"
#include "src/common/file.h"
#include "src/common/host_port.h"
#include "src/common/json.h"
#include "src/common/log_quote.h"
#include "src/core/log.h"
#include "src/core/stdlog.h"

namespace agent::core {

using common::Json;

namespace {

// This build's absl::string_view is its own type; these pass views between the two.
absl::string_view toAbsl(std::string_view s) { return absl::string_view(s.data(), s.size()); }
std::string_view toStd(absl::string_view s) { return std::string_view(s.data(), s.size()); }

}  // namespace

std::string GlobalConfig::TransferToken() const {
  return transfer.token_set ? transfer.token : std::string(kDefaultTransferToken);
}

// ---------------------------------------------------------------------------------------------
// The table of settings

namespace {

// The member reached from `r` through a chain of pointers to members.
template <typename R, typename M>
auto& follow(R& r, M m) {
  return r.*m;
}
template <typename R, typename M, typename... Ms>
auto& follow(R& r, M m, Ms... rest) {
  return follow(r.*m, rest...);
}

bool unusable(const ConfigValue& v, int64_t min) {
  if (const auto* s = std::get_if<std::string>(&v)) return s->empty();
  if (const auto* i = std::get_if<int64_t>(&v)) return *i < min;
  if (const auto* i = std::get_if<int32_t>(&v)) return *i < min;
  if (const auto* d = std::get_if<double>(&v)) return std::trunc(*d) < static_cast<double>(min);
  return false;
}

// Whether the number `v` (for a fraction, its integer part) lies outside `r`.
bool outside(const ConfigValue& v, const ConfigRange& r) {
  if (const auto* i = std::get_if<int64_t>(&v)) return *i < r.min || *i > r.max;
  if (const auto* i = std::get_if<int32_t>(&v)) return *i < r.min || *i > r.max;
  if (const auto* d = std::get_if<double>(&v)) {
    const double t = std::trunc(*d);
    return !(t >= static_cast<double>(r.min) && t <= static_cast<double>(r.max));
  }
  return false;
}

ConfigFallback numberFallback(int64_t min, ConfigValue value,
                              std::optional<ConfigValue> corrected = std::nullopt) {
  return {min, std::move(value), std::move(corrected)};
}
ConfigFallback textFallback(std::string_view text) { return {0, std::string(text), std::nullopt}; }

}  // namespace

// Builds the rows of the table.
class ConfigFieldBuilder {
 public:
  // A setting stored in the member reached through `path`, found in the file under the keys of
  // its name; its default is the zero value of its kind.
  template <typename... Ms>
  static ConfigFieldBuilder Member(std::string_view name, Ms... path) {
    using T = std::remove_cvref_t<decltype(follow(std::declval<GlobalConfig&>(), path...))>;
    ConfigFieldBuilder b(name, ConfigValue(std::in_place_type<T>));
    b.f_.get_ = [=](const GlobalConfig& c) {
      return ConfigValue(std::in_place_type<T>, follow(c, path...));
    };
    b.f_.set_ = [=](GlobalConfig& c, ConfigValue&& v) {
      follow(c, path...) = std::get<T>(std::move(v));
    };
    return b;
  }
  // A setting read and stored through a pair of functions; `zero` is the value of its kind the
  // accessors work with.
  static ConfigFieldBuilder Accessors(std::string_view name, ConfigValue zero,
                                      std::function<ConfigValue(const GlobalConfig&)> get,
                                      std::function<void(GlobalConfig&, ConfigValue&&)> set) {
    ConfigFieldBuilder b(name, std::move(zero));
    b.f_.get_ = std::move(get);
    b.f_.set_ = std::move(set);
    return b;
  }

  // The keys in the file when they differ from the name's parts.
  ConfigFieldBuilder&& Keys(std::string_view dotted) && {
    f_.keys_ = absl::StrSplit(toAbsl(dotted), '.');
    return std::move(*this);
  }
  ConfigFieldBuilder&& Default(ConfigValue v) && {
    f_.default_ = std::move(v);
    return std::move(*this);
  }
  ConfigFieldBuilder&& Fallback(ConfigFallback fb) && {
    f_.fallback_ = std::move(fb);
    return std::move(*this);
  }
  ConfigFieldBuilder&& Range(int64_t min, int64_t max) && {
    f_.range_ = ConfigRange{min, max};
    return std::move(*this);
  }
  ConfigFieldBuilder&& Patterns() && {
    f_.patterns_ = true;
    return std::move(*this);
  }
  operator ConfigField() && { return std::move(f_); }

 private:
  ConfigFieldBuilder(std::string_view name, ConfigValue zero) {
    f_.name_ = std::string(name);
    f_.keys_ = absl::StrSplit(toAbsl(name), '.');
    f_.kind_ = static_cast<ConfigKind>(zero.index());
    f_.default_ = std::move(zero);
  }

  ConfigField f_;
};

const std::vector<ConfigField>& ConfigFields() {
  using B = ConfigFieldBuilder;
  using G = GlobalConfig;
  using C = CollectorConfig;
  using BW = BlackWhiteList;
  static const std::vector<ConfigField> fields = [] {
    auto tokenGet = [](const G& c) { return ConfigValue(c.TransferToken()); };
    auto tokenSet = [](G& c, ConfigValue&& v) {
      c.transfer.token = std::get<std::string>(std::move(v));
      c.transfer.token_set = true;
    };
    const int64_t minute = 60;
    // The ranges keep every duration and size within what its users can compute with: periods
    // from a second to a day, call deadlines up to an hour, ages up to ten years, sizes far
    // below any overflow of their byte counts.
    const int64_t day = 86400;
    const int64_t hour = 3600;
    const int64_t tenYears = 3650 * day;
    const int64_t tebibyteInMiB = int64_t{1} << 20;
    return std::vector<ConfigField>{
        B::Member("ip", &G::ip),
        B::Member("zk", &G::zk),
        B::Member("plugin.dir", &G::Plugin, &PluginConfig::dir).Keys("Plugin.dir"),
        B::Member("plugin.wget", &G::Plugin, &PluginConfig::wget).Keys("Plugin.wget"),
        // A negative limit means the default; 0 means none.
        B::Member("plugin.limits.cpu_seconds", &G::Plugin, &PluginConfig::limits,
                  &PluginLimitsConfig::cpu_seconds)
            .Keys("Plugin.limits.cpu_seconds")
            .Default(int64_t{60})
            .Fallback(numberFallback(0, int64_t{60}))
            .Range(0, day),
        B::Member("plugin.limits.memory", &G::Plugin, &PluginConfig::limits,
                  &PluginLimitsConfig::memory)
            .Keys("Plugin.limits.memory")
            .Default(int64_t{512})
            .Fallback(numberFallback(0, int64_t{512}))
            .Range(0, tebibyteInMiB),
        B::Member("plugin.limits.open_files", &G::Plugin, &PluginConfig::limits,
                  &PluginLimitsConfig::open_files)
            .Keys("Plugin.limits.open_files")
            .Default(int64_t{1024})
            .Fallback(numberFallback(0, int64_t{1024}))
            .Range(0, int64_t{1} << 20),

        B::Member("heartbeat.addr", &G::heartbeat, &HeartbeatConfig::addr),
        B::Member("heartbeat.ns", &G::heartbeat, &HeartbeatConfig::ns),
        B::Member("heartbeat.enabled", &G::heartbeat, &HeartbeatConfig::enabled),
        B::Member("heartbeat.interval", &G::heartbeat, &HeartbeatConfig::interval)
            .Fallback(numberFallback(1, minute))
            .Range(1, day),
        B::Member("heartbeat.timeout", &G::heartbeat, &HeartbeatConfig::timeout).Range(0, hour),
        B::Member("heartbeat.alive_interval", &G::heartbeat, &HeartbeatConfig::alive_interval)
            .Fallback(numberFallback(1, minute))
            .Range(1, day),

        B::Member("transfer.addr", &G::transfer, &TransferConfig::addr),
        B::Member("transfer.ns", &G::transfer, &TransferConfig::ns),
        B::Member("transfer.gray", &G::transfer, &TransferConfig::gray),
        B::Member("transfer.enabled", &G::transfer, &TransferConfig::enabled),
        B::Member("transfer.interval", &G::transfer, &TransferConfig::interval)
            .Fallback(numberFallback(1, minute))
            .Range(1, day),
        B::Member("transfer.timeout", &G::transfer, &TransferConfig::timeout).Range(0, hour),
        // Read as the token in use; storing one marks it as named by the file.
        B::Accessors("transfer.token", std::string(), tokenGet, tokenSet)
            .Default(std::string(kDefaultTransferToken)),

        B::Member("interval.cpu", &G::interval, &IntervalConfig::cpu)
            .Fallback(numberFallback(1, minute))
            .Range(1, day),
        B::Member("interval.net", &G::interval, &IntervalConfig::net)
            .Fallback(numberFallback(1, minute))
            .Range(1, day),
        B::Member("interval.mem", &G::interval, &IntervalConfig::mem)
            .Fallback(numberFallback(1, minute))
            .Range(1, day),
        B::Member("interval.load", &G::interval, &IntervalConfig::load)
            .Fallback(numberFallback(1, minute))
            .Range(1, day),
        B::Member("interval.diskio", &G::interval, &IntervalConfig::diskio)
            .Fallback(numberFallback(1, minute))
            .Range(1, day),
        // Its collection group runs every 60 seconds, the agent sampler every 10 seconds (the
        // value in force).
        B::Member("interval.agent", &G::interval, &IntervalConfig::agent)
            .Fallback(numberFallback(1, minute, int64_t{10}))
            .Range(1, day),

        B::Member("log.logdir", &G::log, &LogConfig::logdir).Fallback(textFallback("log")),
        B::Member("log.logprefix", &G::log, &LogConfig::logprefix)
            .Fallback(textFallback("corekit_")),
        B::Member("log.logsuffix", &G::log, &LogConfig::logsuffix).Fallback(textFallback(".log")),
        B::Member("log.logsize", &G::log, &LogConfig::logsize)
            .Fallback(numberFallback(1, int64_t{50}))
            .Range(1, tebibyteInMiB),
        B::Member("log.logtotalsize", &G::log, &LogConfig::logtotalsize).Range(0, tebibyteInMiB),
        // A name other than the four levels means INFO once the log is built.
        B::Member("log.loglevel", &G::log, &LogConfig::loglevel).Fallback(textFallback("DEBUG")),
        B::Member("log.logretention", &G::log, &LogConfig::logretention)
            .Fallback(numberFallback(hour, hour))
            .Range(hour, tenYears),

        B::Member("limit.cpu_disable", &G::limit, &LimitConfig::cpu_disable),
        B::Member("limit.memory_disable", &G::limit, &LimitConfig::memory_disable),
        B::Member("limit.cpu", &G::limit, &LimitConfig::cpu).Fallback(numberFallback(1, 1.0)),
        B::Member("limit.memory", &G::limit, &LimitConfig::memory)
            .Fallback(numberFallback(1, int32_t{1}))
            .Range(1, std::numeric_limits<int32_t>::max()),

        B::Member("collector.ifaceprefix", &G::collector, &C::ifaceprefix),
        B::Member("collector.diskstats.deviceName.whitelist", &G::collector, &C::diskstats,
                  &DiskStatsConfig::deviceName, &BW::whitelist)
            .Patterns(),
        B::Member("collector.diskstats.deviceName.blacklist", &G::collector, &C::diskstats,
                  &DiskStatsConfig::deviceName, &BW::blacklist)
            .Patterns(),
        B::Member("collector.filesys.fileSystem.whitelist", &G::collector, &C::filesys,
                  &FileSysConfig::fileSystem, &BW::whitelist)
            .Patterns(),
        B::Member("collector.filesys.fileSystem.blacklist", &G::collector, &C::filesys,
                  &FileSysConfig::fileSystem, &BW::blacklist)
            .Patterns(),
        B::Member("collector.filesys.mountDevice.whitelist", &G::collector, &C::filesys,
                  &FileSysConfig::mountDevice, &BW::whitelist)
            .Patterns(),
        B::Member("collector.filesys.mountDevice.blacklist", &G::collector, &C::filesys,
                  &FileSysConfig::mountDevice, &BW::blacklist)
            .Patterns(),
        B::Member("collector.filesys.mountPoint.whitelist", &G::collector, &C::filesys,
                  &FileSysConfig::mountPoint, &BW::whitelist)
            .Patterns(),
        B::Member("collector.filesys.mountPoint.blacklist", &G::collector, &C::filesys,
                  &FileSysConfig::mountPoint, &BW::blacklist)
            .Patterns(),

        B::Member("http.enabled", &G::http, &HttpConfig::enabled),
        B::Member("http.listen_port", &G::http, &HttpConfig::listen_port).Range(0, 65535),

        B::Member("package.size", &G::package, &PackageConfig::size).Range(0, 1000000),
        // The batch timer runs at least every second.
        B::Member("package.frequency", &G::package, &PackageConfig::frequency)
            .Fallback(numberFallback(1, int64_t{1}))
            .Range(1, day),
        B::Member("package.queuelen", &G::package, &PackageConfig::queuelen).Range(0, 10000000),

        B::Member("resend.enabled", &G::resend, &ResenderConfig::enabled),
        B::Member("resend.splittime", &G::resend, &ResenderConfig::splittime).Range(0, day),
        // Without the key, the example's day (see ResenderConfig); zero or less would delete
        // every spill file before it is replayed, so it is refused.
        B::Member("resend.retentiontime", &G::resend, &ResenderConfig::retentiontime)
            .Default(day)
            .Range(1, tenYears),
        B::Member("resend.datadir", &G::resend, &ResenderConfig::datadir),
        B::Member("resend.datadirgray", &G::resend, &ResenderConfig::datadirgray),
    };
  }();
  return fields;
}

const ConfigField* FindConfigField(std::string_view name) {
  for (const ConfigField& f : ConfigFields())
    if (absl::EqualsIgnoreCase(f.name(), toAbsl(name))) return &f;
  return nullptr;
}

ConfigValue ConfigField::Get(const GlobalConfig& cfg) const { return get_(cfg); }

absl::Status ConfigField::Set(GlobalConfig& cfg, ConfigValue v) const {
  if (v.index() != static_cast<size_t>(kind_))
    return absl::InvalidArgumentError("config: value of the wrong kind for " + name_);
  set_(cfg, std::move(v));
  return absl::OkStatus();
}

ConfigValue ConfigField::Effective(const GlobalConfig& cfg) const {
  ConfigValue v = Get(cfg);
  if (fallback_.has_value() && unusable(v, fallback_->min)) return fallback_->value;
  return v;
}

ConfigValue ConfigField::InForce(const GlobalConfig& cfg) const {
  ConfigValue v = Get(cfg);
  if (fallback_.has_value() && unusable(v, fallback_->min))
    return fallback_->corrected.value_or(fallback_->value);
  return v;
}

absl::StatusOr<std::optional<ConfigValue>> ConfigField::FromJson(const Json& v) const {
  if (v.is_null()) return std::nullopt;
  ConfigValue out = default_;  // holds the setting's kind; every case below overwrites it
  absl::Status s;
  switch (kind_) {
    case ConfigKind::kText:
      s = common::AsString(v, name_, &std::get<std::string>(out));
      break;
    case ConfigKind::kBool:
      s = common::AsBool(v, name_, &std::get<bool>(out));
      break;
    case ConfigKind::kInt64:
      s = common::AsInt64(v, name_, &std::get<int64_t>(out));
      break;
    case ConfigKind::kInt32:
      s = common::AsInt32(v, name_, &std::get<int32_t>(out));
      break;
    case ConfigKind::kFloat:
      s = common::AsDouble(v, name_, &std::get<double>(out));
      break;
    case ConfigKind::kTextList: {
      if (!v.is_array())
        return absl::InvalidArgumentError(absl::StrCat("json: cannot decode ", v.type_name(),
                                                       " into ", name_, " of type list of texts"));
      auto& items = std::get<std::vector<std::string>>(out);
      items.clear();
      for (const Json& e : v) {
        items.emplace_back();  // a null item stays empty
        s = common::AsString(e, name_, &items.back());
        if (!s.ok()) break;
      }
      break;
    }
  }
  if (!s.ok()) return s;
  if (range_.has_value() && !(fallback_.has_value() && unusable(out, fallback_->min))) {
    if (outside(out, *range_)) {
      return absl::InvalidArgumentError(absl::StrCat("config: ", name_, " is ", v.dump(),
                                                     ", outside its range ", range_->min, " .. ",
                                                     range_->max));
    }
  }
  return out;
}

namespace {

Json valueJson(ConfigValue v) {
  return std::visit(
      [](auto&& v) -> Json {
        using T = std::decay_t<decltype(v)>;
        // An empty list is an empty array, as it is written in the file.
        if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          if (v.empty()) return Json::array();
        }
        return Json(std::move(v));
      },
      std::move(v));
}

}  // namespace

Json ConfigField::ToJson(const GlobalConfig& cfg) const { return valueJson(Get(cfg)); }

// ---------------------------------------------------------------------------------------------
// Decoding and encoding

namespace {

// The value of `field` in the decoded file, or null when it or one of its sections is absent or
// null. A section that is not an object is an error naming the section.
absl::StatusOr<const Json*> findSetting(const Json& root, const ConfigField& field) {
  const std::vector<std::string>& keys = field.keys();
  const Json* at = &root;
  for (size_t i = 0; i + 1 < keys.size(); ++i) {
    const Json* section = common::FindKey(*at, keys[i]);
    if (section == nullptr || section->is_null()) return nullptr;
    if (!section->is_object()) {
      std::vector<absl::string_view> path = absl::StrSplit(field.name(), '.');
      path.resize(i + 1);
      return absl::InvalidArgumentError(absl::StrCat("json: cannot decode ", section->type_name(),
                                                     " into ", absl::StrJoin(path, "."),
                                                     " of type object"));
    }
    at = section;
  }
  return common::FindKey(*at, keys.back());
}

// The section of `field` that is `depth` keys deep, named as the setting's name begins
// ("collector.diskstats" for depth 2).
std::string sectionName(const ConfigField& field, size_t depth) {
  std::vector<absl::string_view> parts = absl::StrSplit(field.name(), '.');
  parts.resize(depth);
  return absl::StrJoin(parts, ".");
}

// Every section of the table that `root` does not hold as an object, outer ones first.
std::vector<std::string> absentSections(const Json& root) {
  std::vector<std::string> absent;
  for (const ConfigField& field : ConfigFields()) {
    const std::vector<std::string>& keys = field.keys();
    const Json* at = &root;
    for (size_t i = 0; i + 1 < keys.size(); ++i) {
      at = at == nullptr ? nullptr : common::FindKey(*at, keys[i]);
      if (at != nullptr && at->is_object()) continue;
      at = nullptr;
      std::string name = sectionName(field, i + 1);
      if (std::find(absent.begin(), absent.end(), name) == absent.end())
        absent.push_back(std::move(name));
    }
  }
  return absent;
}

// Appends to `out` the keys of the object `at` (reached through `path`, and matched there by
// `fields` on their first `depth` keys) that name no setting or section of `fields`.
void collectUnknownKeys(const Json& at, const std::string& path,
                        const std::vector<const ConfigField*>& fields, size_t depth,
                        std::vector<std::string>* out) {
  for (const auto& [key, value] : at.items()) {
    std::vector<const ConfigField*> inside;
    bool leaf = false;
    for (const ConfigField* f : fields) {
      if (!absl::EqualsIgnoreCase(f->keys()[depth], key)) continue;
      if (f->keys().size() == depth + 1) leaf = true;
      inside.push_back(f);
    }
    const std::string here = path.empty() ? key : path + "." + key;
    if (inside.empty()) {
      out->push_back(here);
    } else if (!leaf && value.is_object()) {
      collectUnknownKeys(value, here, inside, depth + 1, out);
    }
  }
}

// The `zk` list is what the name service connects to: every entry must be an address.
absl::Status checkZkList(std::string_view zk) {
  // An empty list names no server; the name service then has nothing to connect to.
  if (zk.empty()) return absl::OkStatus();
  for (absl::string_view entry : absl::StrSplit(toAbsl(zk), ',')) {
    auto parsed = common::ParseHostPort(toStd(entry), kDefaultZkPort);
    if (!parsed.ok()) {
      return absl::InvalidArgumentError(absl::StrCat("config: zk: ", parsed.status().message()));
    }
  }
  return absl::OkStatus();
}

}  // namespace

absl::StatusOr<GlobalConfig> DecodeConfig(std::string_view text,
                                          std::vector<std::string>* unknown_keys) {
  auto parsed = common::ParseJson(text);
  // The parser's text may repeat a long stretch of the file; it ends up in log lines.
  if (!parsed.ok())
    return absl::InvalidArgumentError(common::QuoteForLog(toStd(parsed.status().message())));
  const Json& root = *parsed;
  if (!root.is_object()) {
    if (root.is_null()) {
      GlobalConfig c;
      c.absent_sections = absentSections(root);
      return c;
    }
    return absl::InvalidArgumentError("json: cannot decode " + std::string(root.type_name()) +
                                      " into the configuration object");
  }
  GlobalConfig c;
  for (const ConfigField& field : ConfigFields()) {
    auto at = findSetting(root, field);
    if (!at.ok()) return at.status();
    if (*at == nullptr) continue;
    auto value = field.FromJson(**at);
    if (!value.ok()) return value.status();
    if (!value->has_value()) continue;
    absl::Status s = field.Set(c, std::move(**value));
    if (!s.ok()) return s;
  }
  if (absl::Status s = checkZkList(c.zk); !s.ok()) return s;
  c.absent_sections = absentSections(root);
  if (unknown_keys != nullptr) {
    std::vector<const ConfigField*> all;
    for (const ConfigField& f : ConfigFields()) all.push_back(&f);
    collectUnknownKeys(root, "", all, 0, unknown_keys);
  }
  return c;
}

std::string EncodeConfig(const GlobalConfig& c) {
  Json j = Json::object();
  for (const ConfigField& field : ConfigFields()) {
    Json* at = &j;
    const std::vector<std::string>& keys = field.keys();
    for (size_t i = 0; i + 1 < keys.size(); ++i) at = &(*at)[keys[i]];
    (*at)[keys.back()] = field.ToJson(c);
  }
  return j.dump();
}

std::string EncodeConfigInForce(const GlobalConfig& c) {
  const auto absent = [&](const std::string& section) {
    return std::find(c.absent_sections.begin(), c.absent_sections.end(), section) !=
           c.absent_sections.end();
  };
  Json j = Json::object();
  for (const ConfigField& field : ConfigFields()) {
    Json* at = &j;
    const std::vector<std::string>& keys = field.keys();
    size_t i = 0;
    for (; i + 1 < keys.size() && !absent(sectionName(field, i + 1)); ++i) at = &(*at)[keys[i]];
    if (i + 1 < keys.size()) {
      (*at)[keys[i]] = nullptr;
    } else if (field.name() == "transfer.token") {
      (*at)[keys.back()] = kMaskedToken;
    } else {
      (*at)[keys.back()] = valueJson(field.InForce(c));
    }
  }
  return j.dump();
}

// ---------------------------------------------------------------------------------------------
// Publication

namespace {

std::atomic<std::shared_ptr<const GlobalConfig>>& current() {
  static std::atomic<std::shared_ptr<const GlobalConfig>> cfg{
      std::make_shared<const GlobalConfig>()};
  return cfg;
}

// The path of the last file LoadConfig was asked to load.
struct ConfigFilePath {
  absl::Mutex mu;
  std::string path ABSL_GUARDED_BY(mu);
};
ConfigFilePath& configFile() {
  static ConfigFilePath file;
  return file;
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

absl::Status UpdateConfigField(std::string_view name, const Json& value) {
  const ConfigField* field = FindConfigField(name);
  if (field == nullptr)
    return absl::NotFoundError(absl::StrCat("config: no setting named ", toAbsl(name)));
  auto v = field->FromJson(value);
  if (!v.ok()) return v.status();
  if (!v->has_value()) return absl::OkStatus();
  UpdateConfig([&](GlobalConfig& c) {
    // The value holds the setting's kind, so storing it cannot fail.
    field->Set(c, **v).IgnoreError();
    // The sections holding the setting are in force now.
    std::erase_if(c.absent_sections, [&](const std::string& section) {
      return absl::StartsWith(field->name(), section + ".");
    });
  });
  return absl::OkStatus();
}

std::string ConfigFile() {
  ConfigFilePath& f = configFile();
  absl::MutexLock lock(&f.mu);
  return f.path;
}

// ---------------------------------------------------------------------------------------------
// Loading

namespace {

// The text of the configuration file at `path`: a regular file of at most kMaxConfigFileBytes.
// The type is checked on a descriptor opened without blocking, so a FIFO or a device is refused
// at once, and no more than one byte past the limit is ever read.
absl::StatusOr<std::string> readConfigText(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return absl::ErrnoToStatus(errno, "open " + path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return absl::ErrnoToStatus(err, "stat " + path);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return absl::FailedPreconditionError("not a regular file");
  }
  const auto tooLarge = [] {
    return absl::FailedPreconditionError(
        absl::StrCat("larger than ", kMaxConfigFileBytes, " bytes"));
  };
  if (st.st_size > kMaxConfigFileBytes) {
    ::close(fd);
    return tooLarge();
  }
  // The file may grow between the check and the read; the read stops one byte past the limit.
  std::string text(static_cast<size_t>(kMaxConfigFileBytes) + 1, '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return absl::ErrnoToStatus(err, "read " + path);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got > static_cast<size_t>(kMaxConfigFileBytes)) return tooLarge();
  text.resize(got);
  return text;
}

}  // namespace

bool IsAddressShaped(std::string_view ip) {
  static const RE2 kAddrShape(R"([0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3})");
  return RE2::PartialMatch(re2::StringPiece(ip.data(), ip.size()), kAddrShape);
}

absl::Status TryLoadConfig(const std::string& path, bool announce,
                           std::vector<std::string>* unknown_keys) {
  if (path.empty())
    return absl::InvalidArgumentError(
        "[ERROR][config][LoadConfig] use -c to specify configuration file");
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return absl::NotFoundError("[ERROR][config][LoadConfig] config file: " + path +
                               " is not existent. maybe you need a copy of the example "
                               "configuration: /opt/agent/etc/cfg.json as the package installs "
                               "it, etc/cfg.json in the source tree");
  {
    ConfigFilePath& f = configFile();
    absl::MutexLock lock(&f.mu);
    f.path = path;
  }
  auto text = readConfigText(path);
  if (!text.ok())
    return absl::InternalError("[ERROR][config][LoadConfig] read config file: " + path +
                               " fail: " + std::string(text.status().message()));
  std::vector<std::string> unknown;
  auto cfg = DecodeConfig(*text, &unknown);
  if (!cfg.ok())
    return absl::InvalidArgumentError("[ERROR][config][LoadConfig] parse config file: " + path +
                                      " fail: " + std::string(cfg.status().message()));
  // The whole record is replaced, but a file that names no address keeps the one in use: the
  // one discovered at start (or later), or the one an earlier file named.
  UpdateConfig([&](GlobalConfig& c) {
    std::string inUse = std::move(c.ip);
    c = *cfg;
    if (!IsAddressShaped(c.ip) && !inUse.empty()) c.ip = std::move(inUse);
  });
  if (announce) {
    STDLOG("[INFO][config][LoadConfig] read config file:", path, "success");
    if (!unknown.empty()) {
      std::vector<std::string> quoted;
      for (const std::string& k : unknown) quoted.push_back(common::QuoteForLog(k));
      STDLOG("[WARN][config][LoadConfig] config file:", path,
             "unknown keys ignored:", absl::StrJoin(quoted, ", "));
    }
  }
  if (unknown_keys != nullptr) *unknown_keys = std::move(unknown);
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
    if (b(0) == 127) return false;                            // loopback
    if (b(0) == 224 && b(1) == 0 && b(2) == 0) return false;  // link-local multicast
    if (b(0) == 169 && b(1) == 254) return false;             // link-local unicast
  } else if (addr.size() == 16) {
    static const unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(addr.data(), kLoop, 16) == 0) return false;  // ::1
    if (b(0) == 0xff && b(1) == 0x02) return false;              // ff02::/16
    if (b(0) == 0xfe && (b(1) & 0xc0) == 0x80) return false;     // fe80::/10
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
  auto reader = common::LineReader::Open(path);
  if (!reader.ok()) {
    ERRORF("[config][getSSHAddr] read %s failed:%v\n", path, reader.status());
    return {"", false};
  }
  for (;;) {
    // Lines come without their line end, "\n" or "\r\n".
    auto read = (*reader)->ReadLine();
    if (common::IsEof(read.status())) break;
    if (!read.ok()) {
      ERROR("[config][getSSHAddr] read", path, "failed:", read.status());
      break;
    }
    absl::string_view line = toAbsl(*read);
    // Blanks are trimmed, tabs are not.
    size_t b = line.find_first_not_of(' ');
    if (b == absl::string_view::npos) continue;
    line = line.substr(b, line.find_last_not_of(' ') - b + 1);
    if (line.size() <= 12 || !absl::StartsWith(line, "ListenAddress")) continue;
    // Split at single blanks: two blanks in a row make an empty piece and a third piece.
    std::vector<absl::string_view> pieces = absl::StrSplit(line, ' ');
    if (pieces.size() == 2 && checkAddr(toStd(pieces[1]))) return {std::string(pieces[1]), true};
  }
  return {"", false};
}

namespace {

// Connects to the ZooKeeper entry `target` (see common::ParseHostPort) within `timeout_ms` and
// returns the connection's local address, without its port.
absl::StatusOr<std::string> dialLocalAddr(const std::string& target, int64_t timeout_ms) {
  auto parsed = common::ParseHostPort(target, kDefaultZkPort);
  if (!parsed.ok())
    return absl::InvalidArgumentError("dial tcp " + target + ": " +
                                      std::string(parsed.status().message()));
  const std::string& host = parsed->host;
  const std::string port = std::to_string(parsed->port);
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0)
    return absl::UnavailableError("dial tcp " + target + ": lookup: " + gai_strerror(rc));
  std::string lastErr = "no address";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (auto* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErr = strerror(errno);
      continue;
    }
    int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (r != 0 && errno == EINPROGRESS) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      struct pollfd p {
        fd, POLLOUT, 0
      };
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
    if (ss.ss_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
    } else {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof buf);
    }
    return std::string(buf);
  }
  freeaddrinfo(res);
  return absl::UnavailableError("dial tcp " + target + ": " + lastErr);
}

}  // namespace

absl::Status TryInitLocalIp(bool startup, const LocalIpOptions& opts) {
  auto [sshAddr, found] = getSSHAddr(opts.sshd_config);
  if (found) {
    // Captured by name: clang before 16 cannot capture a structured binding.
    UpdateConfig([&addr = sshAddr](GlobalConfig& c) { c.ip = addr; });
    INFOF("[INFO][config][InitLocalIp] Get ssh Addr:%s\n", sshAddr);
    return absl::OkStatus();
  }
  const std::string zk = Config()->zk;
  // A running agent dials each address once: it keeps its address when all fail.
  const int attempts = startup ? opts.attempts : 1;
  absl::Status last = absl::UnavailableError("no ZooKeeper address");
  // Every piece between commas; an empty list is one empty piece.
  for (absl::string_view zkPiece : absl::StrSplit(zk, ',')) {
    const std::string piece(zkPiece);
    for (int attempt = 0; attempt < attempts; ++attempt) {
      auto local = dialLocalAddr(piece, opts.dial_timeout_ms);
      if (local.ok()) {
        const std::string& ip = *local;
        if (startup) {
          STDLOG("[INFO][config][InitLocalIp] get local ip success:", ip);
        } else {
          INFO("[INFO][config][InitLocalIp] get local ip success:", ip);
        }
        UpdateConfig([&](GlobalConfig& c) { c.ip = ip; });
        return absl::OkStatus();
      }
      last = local.status();
      if (!startup) continue;
      STDLOG("[ERROR][config][InitLocalIp] get local addr failed", local.status(),
             "dial count:", attempt);
      std::this_thread::sleep_for(std::chrono::milliseconds(opts.retry_sleep_ms));
    }
    if (startup) STDLOG("[ERROR][config][InitLocalIp] get local addr failed after 60s,zk=", piece);
  }
  return absl::UnavailableError(
      absl::StrCat("[ERROR][config][InitLocalIp] get local addr failed from all zk in ZkList",
                   startup ? "" : absl::StrCat(" (last: ", last.message(), ")")));
}

void InitLocalIp(bool startup, const LocalIpOptions& opts) {
  absl::Status s = TryInitLocalIp(startup, opts);
  if (!s.ok()) StdLogFatal(__FILE__, __LINE__, std::string(s.message()));
}

void RediscoverLocalIp(const LocalIpOptions& opts) {
  absl::Status s = TryInitLocalIp(false, opts);
  if (!s.ok()) {
    // The error's text is the start-up's fatal line, level included; ERROR adds its own.
    ERROR(std::string(absl::StripPrefix(s.message(), "[ERROR]")) + "; keeping ip",
          common::QuoteForLog(Config()->ip));
  }
}

}  // namespace agent::core
