// An in-process stand-in for the transfer and heartbeat services: gRPC servers implementing
// orbis3.Transfer and orbis3.HeartBeater on a loopback address, recording every request and
// steerable per method (fail with a status, stall before answering, report rejected values).
// Used by the tests, the benchmarks and the local back end program.
// Thread-safety: every public member may be called from any thread while the servers run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "absl/status/statusor.h"
#include "proto/orbis3.grpc.pb.h"
#include "proto/orbis3.pb.h"

namespace agent::backend {

enum class Method : int {
  kUpdate = 0,
  kStringUpdate,
  kKernelLogConf,
  kHeartbeatAlive,
  kMonitorItems,
  kReportVersion,
};
inline constexpr int kMethodCount = 6;

// The full method path, for example "/orbis3.Transfer/Update".
const char* MethodPath(Method m);

class Backend {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    int port = 0;        // 0 picks a free port
    bool record = true;  // keep a copy of every request (turn off for throughput runs)
  };

  // Builds and starts both services on host:port.
  static absl::StatusOr<std::unique_ptr<Backend>> Start(const Options& opts);
  static absl::StatusOr<std::unique_ptr<Backend>> Start() { return Start(Options{}); }
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // Stops serving; stalled handlers are woken and answer at once. Idempotent.
  void Shutdown();

  int port() const { return port_; }
  // "host:port" as a client dials it.
  std::string addr() const;

  // --- steering: each applies to the next `times` calls of `m` (-1: until cleared) ---
  // Answer with `status` instead of a response.
  void FailWith(Method m, grpc::Status status, int times = -1);
  // Wait `delay` before answering (a client deadline shorter than that expires first).
  void StallFor(Method m, std::chrono::milliseconds delay, int times = -1);
  // Back to answering at once and successfully.
  void Clear(Method m);
  void ClearAll();

  // Transfer answers: Total is `total` (kCount: the request's value count), Invalid is `invalid`
  // (kCount: the whole value count), Latency `latency`, Message `message`, SessionId a
  // server-made identifier.
  static constexpr int64_t kCount = -1;
  void SetTransferAnswer(int64_t invalid, int64_t latency, std::string message = "",
                         int64_t total = kCount);

  // Heartbeat answers. HeartbeatAlive echoes Ip and Count with the server's Unix time;
  // ReportVersion echoes the session.
  void SetKernelLogConf(orbis3::KernelLogConfResponse resp);
  void SetMonitorItems(orbis3::MonitorItemsResponse resp);
  // Called at each KernelLogConf and MonitorItems call before its answer is taken, outside the
  // back end's lock, so that it may replace the answers just in time (the local back end program
  // re-reads its heartbeat file there). It may run on several calls at once.
  void OnHeartbeatAnswer(std::function<void()> fn);

  // --- records ---
  int64_t Calls(Method m) const;
  // Values received by Update since start (counted also when recording is off).
  int64_t UpdateValues() const;
  // Peer text ("ipv4:127.0.0.1:54321") of each recorded call of `m`, in arrival order; equal
  // texts mean the calls came over the same connection.
  std::vector<std::string> Peers(Method m) const;
  std::vector<orbis3::TransferRequest> Updates() const;
  std::vector<orbis3::TransferStringRequest> StringUpdates() const;
  std::vector<orbis3::KernelLogConfRequest> KernelLogConfs() const;
  std::vector<orbis3::HeartbeatAliveRequest> HeartbeatAlives() const;
  std::vector<orbis3::MonitorItemsRequest> MonitorItemsRequests() const;
  std::vector<orbis3::ReportVersionRequest> ReportVersions() const;
  // Waits until `m` has been called at least `n` times; false on time-out.
  bool WaitForCalls(Method m, int64_t n, std::chrono::milliseconds timeout) const;
  void ClearRecords();

 private:
  class TransferImpl;
  class HeartBeaterImpl;

  struct Steer {
    grpc::Status status = grpc::Status::OK;
    int fail_times = 0;  // -1 forever
    std::chrono::milliseconds stall{0};
    int stall_times = 0;  // -1 forever
  };

  Backend();
  // Counts one arriving call of `m`, records its peer and consumes its steering: the stall to
  // wait out first and the status to answer with (OK: answer normally).
  grpc::Status steer(Method m, grpc::ServerContextBase* ctx, std::chrono::milliseconds* stall);
  // Waits out `stall`, ending early on shutdown or when the client gave up.
  void waitStall(grpc::ServerContextBase* ctx, std::chrono::milliseconds stall);
  // steer + waitStall, for the synchronous handlers.
  grpc::Status admit(Method m, grpc::ServerContextBase* ctx);
  // Runs the OnHeartbeatAnswer hook, if any.
  void beforeAnswer();

  Options opts_;
  int port_ = 0;
  std::unique_ptr<TransferImpl> transfer_;
  std::unique_ptr<HeartBeaterImpl> heartbeater_;
  std::unique_ptr<grpc::Server> server_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<std::thread> stallers_;  // answer stalled Update calls; joined at shutdown
  Steer steer_[kMethodCount];
  int64_t calls_[kMethodCount] = {};
  int64_t update_values_ = 0;
  std::vector<std::string> peers_[kMethodCount];
  int64_t invalid_ = 0;
  int64_t total_ = kCount;
  int64_t latency_ = 0;
  std::string message_;
  orbis3::KernelLogConfResponse klog_;
  orbis3::MonitorItemsResponse items_;
  std::function<void()> before_answer_;
  std::vector<orbis3::TransferRequest> updates_;
  std::vector<orbis3::TransferStringRequest> string_updates_;
  std::vector<orbis3::KernelLogConfRequest> klog_reqs_;
  std::vector<orbis3::HeartbeatAliveRequest> alive_reqs_;
  std::vector<orbis3::MonitorItemsRequest> items_reqs_;
  std::vector<orbis3::ReportVersionRequest> version_reqs_;
};

}  // namespace agent::backend
