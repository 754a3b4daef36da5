// The local back end's download server for plugin scripts: the regular files directly inside one
// directory, served over HTTP GET on 127.0.0.1. A name with a "/" (after URL decoding), "." and
// "..", sub-directories, symbolic links and missing files are all answered 404, so nothing outside
// the directory can be reached.
// Thread-safety: the server answers on threads of its own; Stop may be called from any thread.
#pragma once

#include <httplib.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "absl/status/statusor.h"

namespace agent::local_backend {

class PluginServer {
 public:
  // One answered request: the requested name (the path without its leading "/"), the status,
  // the body size and the client's address.
  using OnRequest = std::function<void(const std::string& name, int status, size_t bytes,
                                       const std::string& client)>;

  // Serves `dir` on 127.0.0.1:`port` (0: a free port). `onRequest` may be empty.
  static absl::StatusOr<std::unique_ptr<PluginServer>> Start(std::string dir, int port,
                                                             OnRequest onRequest);
  ~PluginServer();
  PluginServer(const PluginServer&) = delete;
  PluginServer& operator=(const PluginServer&) = delete;

  int port() const { return port_; }
  // The prefix the agent puts a file name after: "http://127.0.0.1:<port>/".
  std::string UrlPrefix() const;
  // Stops serving and waits for the serving thread. Idempotent.
  void Stop();

 private:
  PluginServer(std::string dir, OnRequest onRequest);
  void answer(const httplib::Request& req, httplib::Response& res);

  std::string dir_;
  OnRequest onRequest_;
  int port_ = 0;
  httplib::Server server_;
  std::thread thread_;
};

}  // namespace agent::local_backend
