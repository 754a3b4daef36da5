// Fills the name cache directly, for transport tests that need instances without ZooKeeper.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "proto/name_node.pb.h"
#include "src/transport/name_service.h"

namespace agent::transport {

// Registers `addrs` ("ip:port") under `shortName` in the name cache.
inline void registerNames(const std::string& shortName, const std::vector<std::string>& addrs) {
  std::vector<std::string> paths;
  std::vector<orbis3::NameNodeContent> contents;
  for (const auto& a : addrs) {
    auto colon = a.rfind(':');
    orbis3::NameNodeContent n;
    n.set_ip(a.substr(0, colon));
    n.set_port(static_cast<uint32_t>(std::stoul(a.substr(colon + 1))));
    paths.push_back("/svc/" + shortName + "/" + a);
    contents.push_back(n);
  }
  SetNameBatch(shortName, paths, contents);
}

}  // namespace agent::transport
