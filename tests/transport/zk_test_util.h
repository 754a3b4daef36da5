// Test helpers around a real ZooKeeper server: a small synchronous client that registers service
// instances the way the back-end services do (ephemeral children holding a serialised
// NameNodeContent) and a private server for tests that stop and restart it. The log capture and
// Eventually come from tests/support.
#pragma once

#include <unistd.h>
#include <zookeeper/zookeeper.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "proto/name_node.pb.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"

namespace agent::transport::testing {

using ::agent::testing::Eventually;
using ::agent::testing::LogCapture;

// "127.0.0.1:<port>" of the shared test server, or "" when the suite runs without one.
inline std::string SharedZk() {
  const char* port = std::getenv("AGENT_ZK_PORT");
  return port == nullptr || *port == '\0' ? std::string() : std::string("127.0.0.1:") + port;
}

#define AGENT_REQUIRE_ZK()                                                               \
  if (::agent::transport::testing::SharedZk().empty())                                   \
  GTEST_SKIP() << "AGENT_ZK_PORT is not set: run through scripts/test.sh, which starts " \
                  "a ZooKeeper server"

// A unique service path per test process, so parallel test processes never meet.
inline std::string UniquePath(const std::string& name) {
  static int counter = 0;
  return "/agent-test/" + name + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

inline std::string NodeData(const std::string& ip, uint32_t port) {
  orbis3::NameNodeContent n;
  n.set_ip(ip);
  n.set_port(port);
  return n.SerializeAsString();
}

// Synchronous registration client (one session; its ephemeral nodes vanish when it closes).
class ZkTestClient {
 public:
  explicit ZkTestClient(const std::string& hosts) {
    zoo_set_debug_level(ZOO_LOG_LEVEL_WARN);
    zh_ = zookeeper_init(hosts.c_str(), nullptr, 10000, nullptr, nullptr, 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (zh_ != nullptr && zoo_state(zh_) != ZOO_CONNECTED_STATE &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~ZkTestClient() { Close(); }
  void Close() {
    if (zh_ != nullptr) zookeeper_close(zh_);
    zh_ = nullptr;
  }
  bool ok() const { return zh_ != nullptr && zoo_state(zh_) == ZOO_CONNECTED_STATE; }

  // Creates `path` and its missing parents as persistent nodes.
  int EnsurePath(const std::string& path) {
    int rc = ZOK;
    for (size_t p = 1; p != std::string::npos;) {
      p = path.find('/', p + 1);
      std::string prefix = path.substr(0, p);
      rc = zoo_create(zh_, prefix.c_str(), "", 0, &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0);
      if (rc == ZNODEEXISTS) rc = ZOK;
      if (rc != ZOK) return rc;
    }
    return rc;
  }
  // An ephemeral child of `service` named `child` holding `data`.
  int Register(const std::string& service, const std::string& child, const std::string& data) {
    int rc = EnsurePath(service);
    if (rc != ZOK) return rc;
    const std::string path = service + "/" + child;
    return zoo_create(zh_, path.c_str(), data.data(), static_cast<int>(data.size()),
                      &ZOO_OPEN_ACL_UNSAFE, ZOO_EPHEMERAL, nullptr, 0);
  }
  int Delete(const std::string& path) { return zoo_delete(zh_, path.c_str(), -1); }
  int Set(const std::string& path, const std::string& data) {
    return zoo_set(zh_, path.c_str(), data.data(), static_cast<int>(data.size()), -1);
  }

 private:
  zhandle_t* zh_ = nullptr;
};

// A private server in its own temporary directory, for tests that stop and restart it.
class PrivateZkServer {
 public:
  PrivateZkServer() {
    const char* script = std::getenv("AGENT_ZK_SCRIPT");
    if (script != nullptr) script_ = script;
  }
  ~PrivateZkServer() { Stop(); }
  bool available() const { return !script_.empty(); }
  // Starts the server (on `port`, or a free one when 0); returns the port or 0.
  int Start(int port = 0) {
    std::string cmd = "bash '" + script_ + "' start '" + dir_.dir() + "'";
    if (port != 0) cmd += " " + std::to_string(port);
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return 0;
    char buf[64] = {};
    std::string out;
    while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
    if (pclose(p) != 0) return 0;
    port_ = std::atoi(out.c_str());
    return port_;
  }
  void Stop() {
    if (!available()) return;
    std::string cmd = "bash '" + script_ + "' stop '" + dir_.dir() + "'";
    (void)std::system(cmd.c_str());
  }
  std::string Hosts() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::string script_;
  ::agent::testing::TempDir dir_{"agent-zk-private"};
  int port_ = 0;
};

}  // namespace agent::transport::testing
