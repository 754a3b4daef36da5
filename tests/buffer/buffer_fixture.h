// Shared set-up of the buffer tests: an in-process back end on loopback as the transfer service
// (and, registered in the name cache, as the gray one), spill directories in a temporary tree, a
// pinned clock, immediate random pauses, and a log that tests can read back.
#pragma once

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proto/metric_value.h"
#include "proto/name_node.pb.h"
#include "src/buffer/pause.h"
#include "src/buffer/spill_fs.h"
#include "src/common/clock.h"
#include "src/common/random.h"
#include "src/core/buffer_stats.h"
#include "src/core/config.h"
#include "src/core/log.h"
#include "src/core/transfer_stats.h"
#include "src/transport/grpc_pool.h"
#include "src/transport/name_service.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"
#include "tools/backend/backend.h"

namespace agent::buffer::testing {

namespace fs = std::filesystem;

inline constexpr int64_t kT0 = 1'700'000'000;

// A sample with a distinguishing metric name and timestamp.
inline MetricValuePtr Value(const std::string& metric, double value = 1.5, int64_t ts = kT0,
                            const std::string& tags = "") {
  auto v = std::make_unique<MetricValue>();
  v->set_metric(metric);
  v->set_endpoint("10.0.0.5");
  v->set_tags(tags);
  v->set_value(value);
  v->set_timestamp(ts);
  v->set_metrictype("gauge");
  v->set_frequency(60);
  return v;
}

inline MetricValueList Values(const std::string& prefix, int n) {
  MetricValueList out;
  for (int i = 0; i < n; ++i) out.push_back(Value(prefix + std::to_string(i), i));
  return out;
}

inline std::string ReadAll(const fs::path& p) { return agent::testing::ReadFile(p.string()); }

inline void WriteFile(const fs::path& p, const std::string& text) {
  agent::testing::WriteFile(p.string(), text);
}

// Names of the regular files in `dir`, sorted.
inline std::vector<std::string> Files(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file()) out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Waits (real time, at most 10 s) until `pred` holds; for a state another thread reaches.
template <typename Pred>
bool Eventually(Pred pred) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Metric names of every value the back end received through Update, in arrival order.
inline std::vector<std::string> Received(const backend::Backend& b) {
  std::vector<std::string> out;
  for (const auto& req : b.Updates()) {
    for (const auto& v : req.metricvalues()) out.push_back(v.metric());
  }
  return out;
}

class BufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = backend::Backend::Start();
    ASSERT_TRUE(b.ok()) << b.status();
    backend_ = std::move(*b);
    tmp_ = std::make_unique<agent::testing::TempDir>("buffer-test");
    root_ = tmp_->dir();
    log_ = std::make_unique<agent::testing::LogCapture>("info");
    setConfig([](core::GlobalConfig&) {});
    common::SetClockForTest(
        [this] { return common::TimePoint(std::chrono::seconds(now_.load())); });
    common::SetRandForTest([](int64_t) { return 0; });
    transport::ResetNameContainerForTest();
    transport::ResetGrpcCacheForTest(transport::GGrpcCache());
    core::ResetTransferStatsForTest();
    core::ResetBufferStatsForTest();
  }

  void TearDown() override {
    SetSpillFsForTest(nullptr);
    SetPauseUnitForTest(-1);
    common::SetRandForTest(nullptr);
    common::SetClockForTest(nullptr);
    log_.reset();
    transport::ResetNameContainerForTest();
    transport::ResetGrpcCacheForTest(transport::GGrpcCache());
    backend_.reset();
    tmp_.reset();
  }

  // Defaults: transfer.addr at the back end, 2-second deadline, spill on, splittime 60, retention
  // one day, spill directories under the test's tree; then `edit`.
  void setConfig(const std::function<void(core::GlobalConfig&)>& edit) {
    core::GlobalConfig cfg;
    cfg.ip = "10.0.0.5";
    cfg.transfer.addr = backend_->addr();
    cfg.transfer.timeout = 2;
    cfg.package.size = 1000;
    cfg.package.frequency = 5;
    cfg.package.queuelen = 100;
    cfg.resend.enabled = true;
    cfg.resend.splittime = 60;
    cfg.resend.retentiontime = 86400;
    cfg.resend.datadir = dataDir().string();
    cfg.resend.datadirgray = grayDir().string();
    edit(cfg);
    core::SetConfig(cfg);
  }

  // Makes the back end the gray transfer service too (through the name cache).
  void enableGray() {
    setConfig([](core::GlobalConfig& c) { c.transfer.gray = "/orbis3/transfergray"; });
    orbis3::NameNodeContent n;
    n.set_ip("127.0.0.1");
    n.set_port(static_cast<uint32_t>(backend_->port()));
    transport::SetNameBatch(transport::kTransferGray, {"/orbis3/transfergray/g1"}, {n});
  }

  fs::path dataDir() const { return root_ / "data" / "resend"; }
  fs::path grayDir() const { return root_ / "data" / "resendgray"; }

  std::string logText() { return log_->Text(); }

  void refuse() {
    backend_->FailWith(backend::Method::kUpdate,
                       grpc::Status(grpc::StatusCode::UNAVAILABLE, "refused"));
  }

  std::unique_ptr<backend::Backend> backend_;
  std::unique_ptr<agent::testing::TempDir> tmp_;
  std::unique_ptr<agent::testing::LogCapture> log_;
  fs::path root_;  // the test's tree: spill directories and anything else it writes
  std::atomic<int64_t> now_{kT0};
};

// A small tmpfs mounted on `dir` (needs root with the right to mount; ok() tells), unmounted when
// the object goes. Gives a real full disk (ENOSPC) and a real read-only one (EROFS).
class SmallFs {
 public:
  SmallFs(const fs::path& dir, const std::string& size) : dir_(dir), opts_("size=" + size) {
    fs::create_directories(dir);
    ok_ = ::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts_.c_str()) == 0;
  }
  ~SmallFs() {
    if (ok_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool ok() const { return ok_; }
  bool MakeReadOnly() {
    return ::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
                   opts_.c_str()) == 0;
  }

 private:
  fs::path dir_;
  std::string opts_;
  bool ok_ = false;
};

// A file system whose operations fail on demand (a full or read-only disk).
class FaultFs : public SpillFs {
 public:
  bool failMkdir = false, failList = false, failCreate = false, failOpenAppend = false,
       failOpenRead = false, failRemove = false;
  int failAppends = 0;  // the next n appends fail (-1: all)

  absl::Status MkdirAll(const std::string& dir) override {
    if (failMkdir) return absl::PermissionDeniedError("mkdir " + dir + ": read-only file system");
    return SpillFs::MkdirAll(dir);
  }
  absl::StatusOr<std::vector<std::string>> List(const std::string& dir,
                                                std::vector<std::string>* others) override {
    if (failList) return absl::PermissionDeniedError("open " + dir + ": permission denied");
    return SpillFs::List(dir, others);
  }
  absl::Status CreateFile(const std::string& path) override {
    if (failCreate)
      return absl::ResourceExhaustedError("open " + path + ": no space left on device");
    return SpillFs::CreateFile(path);
  }
  absl::StatusOr<std::unique_ptr<SpillFile>> OpenAppend(const std::string& path) override {
    if (failOpenAppend)
      return absl::PermissionDeniedError("open " + path + ": read-only file system");
    auto f = SpillFs::OpenAppend(path);
    if (!f.ok()) return f.status();
    return std::unique_ptr<SpillFile>(new Faulty(std::move(*f), this));
  }
  absl::StatusOr<std::unique_ptr<common::LineReader>> OpenRead(const std::string& path) override {
    if (failOpenRead) return absl::PermissionDeniedError("open " + path + ": permission denied");
    return SpillFs::OpenRead(path);
  }
  absl::Status Remove(const std::string& path) override {
    if (failRemove)
      return absl::PermissionDeniedError("remove " + path + ": read-only file system");
    return SpillFs::Remove(path);
  }

 private:
  class Faulty : public SpillFile {
   public:
    Faulty(std::unique_ptr<SpillFile> f, FaultFs* fs) : f_(std::move(f)), fs_(fs) {}
    absl::Status Append(std::string_view data) override {
      if (fs_->failAppends != 0) {
        if (fs_->failAppends > 0) --fs_->failAppends;
        return absl::ResourceExhaustedError("write: no space left on device");
      }
      return f_->Append(data);
    }
    absl::Status Close() override { return f_->Close(); }

   private:
    std::unique_ptr<SpillFile> f_;
    FaultFs* fs_;
  };
};

}  // namespace agent::buffer::testing
