/*
 * Runs two gRPC services inside the calling process, counts the requests they get, copies them
 * when recording is on, and answers from state that callers can change at run time. A handler
 * first records its request and then goes through steer, which counts the call and picks its delay
 * and status. The synchronous handlers reach steer through admit and wait on their own thread,
 * while Update is a callback handler and moves a delay to a thread in stallers_. The mutex mu_
 * guards the records, the steering and the answers; cv_ signals both new calls and shutdown.
 */
#include "tools/backend/backend.h"

#include <algorithm>
#include <ctime>
#include <utility>

#include <google/protobuf/arena.h>
#include <grpcpp/support/message_allocator.h>

#include "absl/status/status.h"
#include "src/common/uuid.h"

namespace agent::backend {

const char* MethodPath(Method m) {
  switch (m) {
    case Method::kUpdate:
      return "/orbis3.Transfer/Update";
    case Method::kStringUpdate:
      return "/orbis3.Transfer/StringUpdate";
    case Method::kKernelLogConf:
      return "/orbis3.HeartBeater/KernelLogConf";
    case Method::kHeartbeatAlive:
      return "/orbis3.HeartBeater/HeartbeatAlive";
    case Method::kMonitorItems:
      return "/orbis3.HeartBeater/MonitorItems";
    case Method::kReportVersion:
      return "/orbis3.HeartBeater/ReportVersion";
  }
  // Reached only for a value outside the enumerators. With no default case, compilers can warn
  // when a new enumerator has no path here.
  return "";
}

namespace {

// Update requests are parsed into an arena that is dropped in one piece when the call ends, so a
// batch of a thousand values costs a few block allocations instead of thousands of small ones.
class ArenaHolder final
    : public grpc::MessageHolder<orbis3::TransferRequest, orbis3::TransferResponse> {
 public:
  ArenaHolder() : arena_(arenaOptions()) {
    // The arena owns both messages, so the holder hands out plain pointers and must not delete
    // them one by one.
    set_request(google::protobuf::Arena::CreateMessage<orbis3::TransferRequest>(&arena_));
    set_response(google::protobuf::Arena::CreateMessage<orbis3::TransferResponse>(&arena_));
  }
  // AllocateMessages makes the holder with new, and gRPC calls Release when the call is over.
  // Deleting the holder drops the arena and both messages, so no pointer to the request may be
  // kept past the call.
  void Release() override { delete this; }

 private:
  static google::protobuf::ArenaOptions arenaOptions() {
    google::protobuf::ArenaOptions o;
    o.start_block_size = 64 * 1024;
    o.max_block_size = 1024 * 1024;
    return o;
  }
  google::protobuf::Arena arena_;
};

class ArenaAllocator final
    : public grpc::MessageAllocator<orbis3::TransferRequest, orbis3::TransferResponse> {
 public:
  grpc::MessageHolder<orbis3::TransferRequest, orbis3::TransferResponse>* AllocateMessages()
      override {
    return new ArenaHolder();
  }
};

}  // namespace

class Backend::TransferImpl final
    : public orbis3::Transfer::WithCallbackMethod_Update<orbis3::Transfer::Service> {
 public:
  // The allocator is a member because gRPC keeps its address; it has to live as long as the
  // service does.
  explicit TransferImpl(Backend* b) : b_(b) { SetMessageAllocatorFor_Update(&allocator_); }

  grpc::ServerUnaryReactor* Update(grpc::CallbackServerContext* ctx,
                                   const orbis3::TransferRequest* req,
                                   orbis3::TransferResponse* resp) override {
    int64_t n = req->metricvalues_size();
    {
      // The request is stored before steer counts the call. Whoever sees the new count, through
      // Calls or WaitForCalls, therefore finds the request in the records already.
      std::lock_guard lock(b_->mu_);
      b_->update_values_ += n;
      if (b_->opts_.record) {
        b_->updates_.emplace_back();
        // A deep copy into a message outside the arena, since the arena goes away with the call.
        b_->updates_.back().CopyFrom(*req);
      }
    }
    grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
    std::chrono::milliseconds stall{0};
    grpc::Status st = b_->steer(Method::kUpdate, ctx, &stall);
    // The answer is filled in before any stall, so a delayed Update carries the values set when it
    // arrived. StringUpdate fills its answer after the wait instead. A refused call leaves the
    // response empty.
    if (st.ok()) fill(n, resp);
    if (stall.count() <= 0) {
      reactor->Finish(st);
      return reactor;
    }
    // A stalled answer is given from a thread of its own, so the library's threads stay free.
    std::lock_guard lock(b_->mu_);
    // This test and the insertion below share one lock with the swap in Shutdown. A thread added
    // after that swap would not be joined, and destroying a joinable std::thread terminates the
    // process.
    if (b_->stopping_) {
      reactor->Finish(st);
    } else {
      // The context and reactor stay valid until Finish, so the wait has to come first. The new
      // thread blocks in waitStall until this handler releases mu_.
      b_->stallers_.emplace_back([b = b_, ctx, reactor, st, stall] {
        b->waitStall(ctx, stall);
        reactor->Finish(st);
      });
    }
    return reactor;
  }

  grpc::Status StringUpdate(grpc::ServerContext* ctx, const orbis3::TransferStringRequest* req,
                            orbis3::TransferStringResponse* resp) override {
    {
      // Stored ahead of admit, as in Update, so refused calls are on record too.
      std::lock_guard lock(b_->mu_);
      if (b_->opts_.record) b_->string_updates_.push_back(*req);
    }
    grpc::Status st = b_->admit(Method::kStringUpdate, ctx);
    if (!st.ok()) return st;
    fill(req->metricvalues_size(), resp);
    return grpc::Status::OK;
  }

 private:
  template <typename Resp>
  void fill(int64_t n, Resp* resp) {
    // Takes mu_ itself, so callers must not hold it: std::mutex is not recursive.
    std::lock_guard lock(b_->mu_);
    // With three values in the request, kCount gives a Total of 3, while a set total of 10 gives
    // 10 whatever was sent. Invalid follows the same rule on the next line.
    resp->set_total(b_->total_ == kCount ? n : b_->total_);
    resp->set_invalid(b_->invalid_ == kCount ? n : b_->invalid_);
    resp->set_latency(b_->latency_);
    resp->set_message(b_->message_);
    resp->set_sessionid(common::NewUUID());
  }

  Backend* b_;
  ArenaAllocator allocator_;
};

class Backend::HeartBeaterImpl final : public orbis3::HeartBeater::Service {
 public:
  explicit HeartBeaterImpl(Backend* b) : b_(b) {}

  grpc::Status KernelLogConf(grpc::ServerContext* ctx, const orbis3::KernelLogConfRequest* req,
                             orbis3::KernelLogConfResponse* resp) override {
    // Recording and counting come before the stall and the refusal, so a call shows up in the
    // records while it is still held back.
    record(b_->klog_reqs_, *req);
    grpc::Status st = b_->admit(Method::kKernelLogConf, ctx);
    if (!st.ok()) return st;
    // Must run before mu_ is taken, because the hook may call SetKernelLogConf, which locks it. It
    // also runs after the stall, so the answer is as fresh as possible, and it is skipped for
    // refused calls.
    b_->beforeAnswer();
    std::lock_guard lock(b_->mu_);
    *resp = b_->klog_;
    return grpc::Status::OK;
  }

  grpc::Status HeartbeatAlive(grpc::ServerContext* ctx, const orbis3::HeartbeatAliveRequest* req,
                              orbis3::HeartbeatAliveResponse* resp) override {
    record(b_->alive_reqs_, *req);
    grpc::Status st = b_->admit(Method::kHeartbeatAlive, ctx);
    if (!st.ok()) return st;
    resp->set_ip(req->ip());
    resp->set_count(req->count());
    resp->set_timestamp(static_cast<int64_t>(std::time(nullptr)));
    return grpc::Status::OK;
  }

  grpc::Status MonitorItems(grpc::ServerContext* ctx, const orbis3::MonitorItemsRequest* req,
                            orbis3::MonitorItemsResponse* resp) override {
    record(b_->items_reqs_, *req);
    grpc::Status st = b_->admit(Method::kMonitorItems, ctx);
    if (!st.ok()) return st;
    // Same order as in KernelLogConf: the hook first without the lock, then the copy of the answer
    // under it.
    b_->beforeAnswer();
    std::lock_guard lock(b_->mu_);
    *resp = b_->items_;
    return grpc::Status::OK;
  }

  grpc::Status ReportVersion(grpc::ServerContext* ctx, const orbis3::ReportVersionRequest* req,
                             orbis3::ReportVersionResponse* resp) override {
    record(b_->version_reqs_, *req);
    grpc::Status st = b_->admit(Method::kReportVersion, ctx);
    if (!st.ok()) return st;
    resp->set_sessionid(req->sessionid());
    return grpc::Status::OK;
  }

 private:
  template <typename Req>
  void record(std::vector<Req>& into, const Req& req) {
    // The caller passes a reference to the vector without locking; its contents are touched only
    // under this lock.
    std::lock_guard lock(b_->mu_);
    if (b_->opts_.record) into.push_back(req);
  }

  Backend* b_;
};

Backend::Backend() = default;

absl::StatusOr<std::unique_ptr<Backend>> Backend::Start(const Options& opts) {
  // The constructor is private, so make_unique cannot reach it. The services keep the raw pointer,
  // which stays valid when the unique_ptr is moved to the caller.
  std::unique_ptr<Backend> b(new Backend());
  b->opts_ = opts;
  b->transfer_ = std::make_unique<TransferImpl>(b.get());
  b->heartbeater_ = std::make_unique<HeartBeaterImpl>(b.get());
  grpc::ServerBuilder builder;
  // BuildAndStart writes the bound port into port_. It stays 0 when binding fails, which is why
  // both the server and the port are checked below.
  builder.AddListeningPort(opts.host + ":" + std::to_string(opts.port),
                           grpc::InsecureServerCredentials(), &b->port_);
  builder.RegisterService(b->transfer_.get());
  builder.RegisterService(b->heartbeater_.get());
  b->server_ = builder.BuildAndStart();
  if (b->server_ == nullptr || b->port_ == 0) {
    return absl::UnavailableError("back end cannot listen on " + opts.host + ":" +
                                  std::to_string(opts.port));
  }
  return b;
}

// Handlers use mu_ and the other members, so they have to be finished before any member is
// destroyed.
Backend::~Backend() { Shutdown(); }

void Backend::Shutdown() {
  std::vector<std::thread> stallers;
  {
    std::lock_guard lock(mu_);
    // The flag makes later calls return at once, even while the first one is still waiting.
    if (stopping_) return;
    stopping_ = true;
    // The threads are moved out and joined without the lock, because they need mu_ to leave
    // waitStall; joining them under it would deadlock.
    stallers.swap(stallers_);
  }
  cv_.notify_all();
  for (auto& t : stallers) t.join();
  if (server_) {
    // Handlers wake from their stalls at once; a short grace period then cancels the rest.
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    server_->Wait();
  }
}

// Uses the port really bound, which differs from opts_.port when that was 0.
std::string Backend::addr() const { return opts_.host + ":" + std::to_string(port_); }

grpc::Status Backend::steer(Method m, grpc::ServerContextBase* ctx,
                            std::chrono::milliseconds* stall) {
  int i = static_cast<int>(m);
  std::string peer = ctx->peer();
  std::lock_guard lock(mu_);
  ++calls_[i];
  peers_[i].push_back(std::move(peer));
  // Wakes WaitForCalls. Stalled calls wake as well, recheck their own conditions and go back to
  // waiting.
  cv_.notify_all();
  Steer& s = steer_[i];
  *stall = std::chrono::milliseconds(0);
  // A count of 2 stalls two calls and then stops; -1 is not counted down and lasts until cleared.
  // Stalls and failures count separately: with one stall and two failures, the first call waits
  // and fails, the second fails at once, the third succeeds.
  if (s.stall_times != 0) {
    if (s.stall_times > 0) --s.stall_times;
    *stall = s.stall;
  }
  if (s.fail_times != 0) {
    if (s.fail_times > 0) --s.fail_times;
    return s.status;
  }
  return grpc::Status::OK;
}

void Backend::waitStall(grpc::ServerContextBase* ctx, std::chrono::milliseconds stall) {
  // Wake in slices so that a call the client gave up on is answered early.
  auto until = std::chrono::steady_clock::now() + stall;
  // The waits below release mu_, so other calls proceed during a stall.
  std::unique_lock lock(mu_);
  // A client's cancellation does not signal cv_, hence the polling. A 50 ms stall wakes after
  // about 20, 40 and 50 ms, the last slice being cut to the deadline.
  while (!stopping_ && !ctx->IsCancelled() && std::chrono::steady_clock::now() < until) {
    cv_.wait_until(
        lock, std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
  }
}

grpc::Status Backend::admit(Method m, grpc::ServerContextBase* ctx) {
  std::chrono::milliseconds stall{0};
  // The status is fixed on arrival; clearing or changing the steering during the wait does not
  // alter this call.
  grpc::Status st = steer(m, ctx, &stall);
  if (stall.count() > 0) waitStall(ctx, stall);
  return st;
}

void Backend::FailWith(Method m, grpc::Status status, int times) {
  std::lock_guard lock(mu_);
  // Replaces whatever count was left and leaves the stall settings alone, so both can be active
  // together.
  Steer& s = steer_[static_cast<int>(m)];
  s.status = std::move(status);
  s.fail_times = times;
}

void Backend::StallFor(Method m, std::chrono::milliseconds delay, int times) {
  std::lock_guard lock(mu_);
  Steer& s = steer_[static_cast<int>(m)];
  s.stall = delay;
  s.stall_times = times;
}

void Backend::Clear(Method m) {
  std::lock_guard lock(mu_);
  steer_[static_cast<int>(m)] = Steer{};
}

void Backend::ClearAll() {
  std::lock_guard lock(mu_);
  // Besides the steering, the Transfer answer goes back to its defaults. The heartbeat answers,
  // the hook and the records are kept.
  for (auto& s : steer_) s = Steer{};
  invalid_ = 0;
  total_ = kCount;
  latency_ = 0;
  message_.clear();
}

void Backend::SetTransferAnswer(int64_t invalid, int64_t latency, std::string message,
                                int64_t total) {
  // All four values change under one lock, so fill cannot mix old and new ones.
  std::lock_guard lock(mu_);
  total_ = total;
  invalid_ = invalid;
  latency_ = latency;
  message_ = std::move(message);
}

void Backend::SetKernelLogConf(orbis3::KernelLogConfResponse resp) {
  std::lock_guard lock(mu_);
  klog_ = std::move(resp);
}

void Backend::SetMonitorItems(orbis3::MonitorItemsResponse resp) {
  std::lock_guard lock(mu_);
  items_ = std::move(resp);
}

void Backend::OnHeartbeatAnswer(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  before_answer_ = std::move(fn);
}

void Backend::beforeAnswer() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    // Calling a copy outside the lock lets the hook use the setters, and keeps the function alive
    // if it is replaced meanwhile.
    fn = before_answer_;
  }
  if (fn) fn();
}

int64_t Backend::Calls(Method m) const {
  std::lock_guard lock(mu_);
  return calls_[static_cast<int>(m)];
}

int64_t Backend::UpdateValues() const {
  std::lock_guard lock(mu_);
  return update_values_;
}

std::vector<std::string> Backend::Peers(Method m) const {
  std::lock_guard lock(mu_);
  return peers_[static_cast<int>(m)];
}

std::vector<orbis3::TransferRequest> Backend::Updates() const {
  // This getter and those below return copies, which callers can walk through while new calls
  // arrive.
  std::lock_guard lock(mu_);
  return updates_;
}
std::vector<orbis3::TransferStringRequest> Backend::StringUpdates() const {
  std::lock_guard lock(mu_);
  return string_updates_;
}
std::vector<orbis3::KernelLogConfRequest> Backend::KernelLogConfs() const {
  std::lock_guard lock(mu_);
  return klog_reqs_;
}
std::vector<orbis3::HeartbeatAliveRequest> Backend::HeartbeatAlives() const {
  std::lock_guard lock(mu_);
  return alive_reqs_;
}
std::vector<orbis3::MonitorItemsRequest> Backend::MonitorItemsRequests() const {
  std::lock_guard lock(mu_);
  return items_reqs_;
}
std::vector<orbis3::ReportVersionRequest> Backend::ReportVersions() const {
  std::lock_guard lock(mu_);
  return version_reqs_;
}

bool Backend::WaitForCalls(Method m, int64_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Counts from start or the last ClearRecords, not from this call, so it returns at once when
  // enough calls have already come.
  return cv_.wait_for(lock, timeout, [&] { return calls_[static_cast<int>(m)] >= n; });
}

void Backend::ClearRecords() {
  // Steering and answers are untouched. A reader that remembers positions in these records has to
  // start over after this.
  std::lock_guard lock(mu_);
  for (auto& c : calls_) c = 0;
  for (auto& p : peers_) p.clear();
  update_values_ = 0;
  updates_.clear();
  string_updates_.clear();
  klog_reqs_.clear();
  alive_reqs_.clear();
  items_reqs_.clear();
  version_reqs_.clear();
}

}  // namespace agent::backend
