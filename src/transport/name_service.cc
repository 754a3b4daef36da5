#include "src/transport/name_service.h"

#include <mutex>

#include "src/common/random.h"
#include "src/core/log.h"

namespace agent::transport {

using core::ERROR;
using core::ERRORF;

NameContainer& nameContainer() {
  static NameContainer* c = new NameContainer();  // lives for the whole process
  return *c;
}

void ResetNameContainerForTest() {
  NameContainer& c = nameContainer();
  std::unique_lock lock(c.mu);
  c.MapNNC.clear();
  c.MapNameValues.clear();
}

std::string NameContainerInfo() {
  NameContainer& c = nameContainer();
  std::shared_lock lock(c.mu);
  std::string out = "MapNNC:map[";
  bool first = true;
  for (const auto& [path, nnc] : c.MapNNC) {
    if (!first) out += ' ';
    first = false;
    out += path + ":{" + nnc.ShortDebugString() + "}";
  }
  out += "] MapNameValues:map[";
  first = true;
  for (const auto& [name, paths] : c.MapNameValues) {
    if (!first) out += ' ';
    first = false;
    out += name + ":[";
    for (size_t i = 0; i < paths.size(); ++i) {
      if (i > 0) out += ' ';
      out += paths[i];
    }
    out += ']';
  }
  out += ']';
  return out;
}

NameTable BuildNameTable(const core::GlobalConfig& cfg) {
  NameTable t;
  t[kTransferNs] = cfg.transfer.ns;
  t[kHeartbeatNs] = cfg.heartbeat.ns;
  if (!cfg.transfer.gray.empty()) t[kTransferGray] = cfg.transfer.gray;
  return t;
}

void SetNameBatch(const std::string& shortName, const std::vector<std::string>& fullPaths,
                  const std::vector<orbis3::NameNodeContent>& contents) {
  NameContainer& c = nameContainer();
  std::unique_lock lock(c.mu);
  std::vector<std::string>& list = c.MapNameValues[shortName];
  list.clear();
  if (fullPaths.empty() || contents.empty()) return;
  const size_t n = std::min(fullPaths.size(), contents.size());
  list.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    c.MapNNC[fullPaths[i]] = contents[i];
    list.push_back(fullPaths[i]);
  }
}

absl::StatusOr<std::pair<std::string, uint32_t>> GetName(std::string_view shortName) {
  NameContainer& c = nameContainer();
  std::shared_lock lock(c.mu);
  auto it = c.MapNameValues.find(std::string(shortName));
  if (it == c.MapNameValues.end()) return absl::NotFoundError("shortname to zk node empty");
  const std::vector<std::string>& list = it->second;
  if (list.empty()) return absl::NotFoundError("shortname length to zk node empty");
  int64_t pick = common::RandInt(static_cast<int64_t>(list.size()));
  if (pick < 0 || pick >= static_cast<int64_t>(list.size())) pick = 0;  // a bad test source
  const std::string& full = list[static_cast<size_t>(pick)];
  if (full.empty()) {
    ERRORF("[name_container]no full name for short name %s", shortName);
    return absl::NotFoundError("no full name");
  }
  auto nit = c.MapNNC.find(full);
  if (nit == c.MapNNC.end()) {
    ERRORF("[name_container]no name node content for full name %s", full);
    return absl::NotFoundError("no name node");
  }
  return std::make_pair(nit->second.ip(), nit->second.port());
}

std::optional<std::pair<std::string, uint32_t>> GetInstance(std::string_view shortName) {
  auto r = GetName(shortName);
  if (!r.ok()) {
    ERROR(r.status());
    return std::nullopt;
  }
  return *std::move(r);
}

absl::StatusOr<std::vector<orbis3::NameNodeContent>> GetNameBatch(std::string_view shortName) {
  NameContainer& c = nameContainer();
  std::shared_lock lock(c.mu);
  auto it = c.MapNameValues.find(std::string(shortName));
  if (it == c.MapNameValues.end()) return absl::NotFoundError("shortname to zk node empty");
  if (it->second.empty()) return absl::NotFoundError("shortname length to zk node empty");
  std::vector<orbis3::NameNodeContent> out;
  out.reserve(it->second.size());
  for (const std::string& full : it->second) {
    auto nit = c.MapNNC.find(full);
    if (nit == c.MapNNC.end()) {
      orbis3::NameNodeContent empty;
      empty.set_ip("");
      empty.set_port(0);
      out.push_back(std::move(empty));
    } else {
      out.push_back(nit->second);
    }
  }
  return out;
}

// The ZooKeeper-backed part follows in the next change; until then every fetch fails.
absl::Status FetchZkName(const std::string&, const std::string&, const std::string&) {
  return absl::UnavailableError("connection string is empty");
}
absl::Status FetchZkListName(const std::string&, const std::string&, const std::string&) {
  return absl::UnavailableError("connection string is empty");
}
void updateNames(const std::string&, const NameTable&) {}
void updateListNames(const std::string&, const NameTable&) {}
void InitNameService() {}
void refreshNames(const NameTable&) {}
void StopNameServiceForTest() {}

}  // namespace agent::transport
