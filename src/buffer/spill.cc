#include "src/buffer/spill.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "absl/cleanup/cleanup.h"
#include "absl/status/statusor.h"
#include "src/buffer/send_retry.h"
#include "src/buffer/spill_fs.h"
#include "src/buffer/spill_line.h"
#include "src/common/clock.h"
#include "src/core/buffer_stats.h"
#include "src/core/config.h"
#include "src/core/log.h"
#include "src/transport/wire_json.h"

namespace agent::buffer {
namespace {

using core::ERRORF;

constexpr auto kFileStateTtl = std::chrono::seconds(3600);
constexpr auto kFileStateSweep = std::chrono::seconds(36000);
constexpr auto kRefillGap = std::chrono::seconds(1);
// Bytes gathered before one write to a spill file: whole lines only, so a failed write loses whole
// values, and few enough system calls that writing costs little next to encoding.
constexpr size_t kWriteBuffer = 64 * 1024;

// Serialises every store of the process, so two batches never interleave in one file.
ABSL_CONST_INIT absl::Mutex gStoreMu(absl::kConstInit);

// Newest replayable file of each directory at the start of its current refill pass.
ABSL_CONST_INIT absl::Mutex gLatestMu(absl::kConstInit);
std::map<std::string, int64_t>* gLatestByDir ABSL_GUARDED_BY(gLatestMu) = nullptr;

void setLatest(const std::string& directory, int64_t n) {
  {
    absl::MutexLock lock(&gLatestMu);
    if (gLatestByDir == nullptr) gLatestByDir = new std::map<std::string, int64_t>();
    (*gLatestByDir)[directory] = n;
  }
  core::LatestFileName.store(n);
}

int64_t latestOf(const std::string& directory) {
  absl::MutexLock lock(&gLatestMu);
  if (gLatestByDir == nullptr) return 0;
  auto it = gLatestByDir->find(directory);
  return it == gLatestByDir->end() ? 0 : it->second;
}

size_t countValues(std::span<const MetricValuePtr> batch) {
  return static_cast<size_t>(std::count_if(batch.begin(), batch.end(),
                                           [](const MetricValuePtr& v) { return v != nullptr; }));
}

SendRoute refillRoute(std::string_view kind) {
  return kind == kGrayKind ? SendRoute::kRefillGray : SendRoute::kRefill;
}

// A spill file's number. Only the canonical decimal form the agent writes is accepted ("0", no
// leading zeros or plus sign), so that the number always names the file back.
absl::StatusOr<int64_t> parseFileName(const std::string& name) {
  auto invalid = [&](std::string_view why) {
    return absl::InvalidArgumentError("invalid file name \"" + name + "\": " + std::string(why));
  };
  std::string_view digits = name;
  if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return invalid("not a decimal integer");
  }
  if (digits.size() > 1 && digits.front() == '0') return invalid("not a decimal integer");
  if (name == "-0") return invalid("not a decimal integer");
  int64_t n = 0;
  auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
  if (ec != std::errc() || p != name.data() + name.size()) return invalid("value out of range");
  return n;
}

std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string dirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

common::ExpiringMap<std::string, std::shared_ptr<FileStateLock>>& FileStateMap() {
  static common::ExpiringMap<std::string, std::shared_ptr<FileStateLock>> m;
  return m;
}

void ModifyFileState(const std::string& name, FileOperate state) {
  auto entry = FileStateMap().GetOrCreate(
      name,
      [&] {
        auto e = std::make_shared<FileStateLock>();
        e->FileName = name;
        return e;
      },
      kFileStateTtl);
  absl::MutexLock lock(&entry->mu);
  entry->IsWriting = state;
}

bool GetFileState(const std::string& name) {
  auto entry = FileStateMap().Get(name);
  if (!entry.has_value()) return false;
  absl::MutexLock lock(&(*entry)->mu);
  return (*entry)->IsWriting;
}

bool PathExists(const std::string& path) { return spillFs().Exists(path); }

absl::Status CreateFile(const std::string& path) { return spillFs().CreateFile(path); }

std::string getDataFileName(const std::string& directory) {
  SpillFs& fs = spillFs();
  const int64_t now = common::NowUnix();
  const std::string candidate = directory + "/" + std::to_string(now);
  if (!fs.Exists(directory)) {
    if (absl::Status st = fs.MkdirAll(directory); !st.ok()) {
      ERRORF("[cache][getDataFileName] Create directory: %s, err: %v\n", directory, st);
      return "";
    }
  }
  auto names = fs.List(directory);
  if (!names.ok()) {
    ERRORF("[cache][getDataFileName] Find data dir err: %v\n", names.status());
    return "";
  }
  bool any = false;
  int64_t newest = 0;
  for (const std::string& name : *names) {
    auto n = parseFileName(name);
    if (!n.ok()) {
      ERRORF("[cache][getDataFileName] Invalid file Name: %s, err: %v\n", name, n.status());
      continue;
    }
    if (!any || *n > newest) newest = *n;
    any = true;
  }
  if (any && now - newest <= core::Config()->resend.splittime) return std::to_string(newest);
  if (absl::Status st = CreateFile(candidate); !st.ok()) {
    ERRORF("[cache][getDataFileName] Create file %s err: %v\n", candidate, st);
    return "";
  }
  core::storeTimeStamp.store(now);
  return std::to_string(now);
}

absl::Status StoreThroughBuff(const std::string& path, std::span<const MetricValuePtr> batch,
                              size_t* unwritten) {
  size_t lost = 0;
  absl::Cleanup report = [&] {
    if (unwritten != nullptr) *unwritten = lost;
  };
  const std::string name = baseName(path);
  if (!name.empty()) ModifyFileState(name, Lock);
  absl::Cleanup unlock = [&] {
    if (!name.empty()) ModifyFileState(name, UnLock);
  };
  auto file = spillFs().OpenAppend(path);
  if (!file.ok()) {
    ERRORF("[cache][storeThroughBuff] failed to open write file: %v\n", file.status());
    lost = countValues(batch);
    return file.status();
  }
  absl::Status first;
  std::string buf;
  buf.reserve(kWriteBuffer + 1024);
  size_t chunkStart = 0;  // index of the first value held in buf
  auto flush = [&](size_t end) {
    if (!buf.empty()) {
      absl::Status st = (*file)->Append(buf);
      if (!st.ok()) {
        for (size_t i = chunkStart; i < end; ++i) {
          if (batch[i] == nullptr) continue;
          ++lost;
          ERRORF("[cache][storeThroughBuff] Write data: %v error: %v\n",
                 transport::MessageToText(*batch[i]), st);
        }
        if (first.ok()) first = st;
      }
      buf.clear();
    }
    chunkStart = end;
  };
  for (size_t i = 0; i < batch.size(); ++i) {
    if (batch[i] == nullptr) continue;
    AppendSpillLine(*batch[i], &buf);
    if (buf.size() >= kWriteBuffer) flush(i + 1);
  }
  flush(batch.size());
  if (absl::Status st = (*file)->Close(); !st.ok()) {
    ERRORF("[cache][storeThroughBuff] close file err: %v\n", st);
    if (first.ok()) first = st;
  }
  return first;
}

absl::Status StoreBatch(const std::string& directory, std::span<const MetricValuePtr> batch,
                        size_t* unwritten) {
  absl::MutexLock lock(&gStoreMu);
  const int64_t now = common::NowUnix();
  const int64_t ts = core::storeTimeStamp.load();
  std::string name;
  // The newest file made is shared by both directories; it is used while it is young, unless
  // this directory does not exist yet (then the directory is made with a file of its own).
  if (ts != 0 && now - ts <= core::Config()->resend.splittime && spillFs().Exists(directory)) {
    name = std::to_string(ts);
  } else {
    name = getDataFileName(directory);
    if (name.empty()) {
      if (unwritten != nullptr) *unwritten = countValues(batch);
      return absl::UnavailableError("no spill file available in " + directory);
    }
  }
  return StoreThroughBuff(directory + "/" + name, batch, unwritten);
}

std::vector<int64_t> getFileNameArr(int64_t now, const std::string& directory) {
  SpillFs& fs = spillFs();
  std::vector<int64_t> out;
  if (!fs.Exists(directory)) return out;
  auto names = fs.List(directory);
  if (!names.ok()) {
    ERRORF("[cache][getFileNameArr] Find data dir err: %v\n", names.status());
    return out;
  }
  auto cfg = core::Config();
  for (const std::string& name : *names) {
    auto n = parseFileName(name);
    if (!n.ok()) {
      ERRORF("[cache][getFileNameArr] Invalid file Name: %s, err: %v\n", name, n.status());
      continue;
    }
    int64_t age = now - *n;
    if (age > cfg->resend.retentiontime) {
      if (absl::Status st = fs.Remove(directory + "/" + name); !st.ok()) {
        ERRORF("[cache][getFileNameArr]  remove file err: %v\n", st);
      }
      continue;
    }
    if (!GetFileState(name) && age > cfg->resend.splittime) out.push_back(*n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool sendData(std::span<MetricValuePtr> batch, std::string_view kind, const Pauses& pauses) {
  return SendWithRetries(batch, refillRoute(kind), pauses);
}

bool checkLatestFileChange(const std::string& directory) {
  auto arr = getFileNameArr(common::NowUnix(), directory);
  return !arr.empty() && arr.back() != latestOf(directory);
}

bool persistentSend(std::span<MetricValuePtr> batch, std::string_view kind, int64_t bound,
                    const std::string& directory, const Pauses& pauses) {
  for (;;) {
    if (checkLatestFileChange(directory)) return false;
    if (pauses.stopped()) return false;
    pauses.Seconds(bound);
    if (pauses.stopped()) return false;
    if (sendData(batch, kind, pauses)) return true;
  }
}

bool ReplayLines(common::LineReader& reader,
                 const std::function<bool(std::span<MetricValuePtr>, bool)>& deliver) {
  // Slots are reused from batch to batch: decoding into a cleared message keeps its buffers.
  MetricValueList slots;
  slots.reserve(kRefillBatch);
  size_t n = 0;
  for (;;) {
    auto line = reader.ReadLine();
    if (!line.ok()) {
      if (common::IsEof(line.status())) break;
      // The rest of the file cannot be read: keep the file, a later pass tries again.
      ERRORF("[cache][ReadThroughBuff]  read file err: %v\n", line.status());
      return false;
    }
    if (n == slots.size()) slots.push_back(std::make_unique<MetricValue>());
    if (absl::Status s = DecodeSpillLine(*line, slots[n].get()); !s.ok()) {
      core::UnmarshalFailedNum.fetch_add(1);
      ERRORF("[receiver][ReadThroughBuff] unmarshal failed, content: %s, err=%s\n", *line, s);
      continue;
    }
    if (++n == kRefillBatch) {
      if (!deliver(std::span<MetricValuePtr>(slots.data(), n), false)) return false;
      n = 0;
    }
  }
  return deliver(std::span<MetricValuePtr>(slots.data(), n), true);
}

bool ReadThroughBuff(const std::string& path, std::string_view kind, const Pauses& pauses) {
  auto reader = spillFs().OpenRead(path);
  if (!reader.ok()) {
    ERRORF("[cache][ReadThroughBuff]  br err: %v\n", reader.status());
    return false;
  }
  const std::string directory = dirName(path);
  size_t sent = 0;
  bool delivered = ReplayLines(**reader, [&](std::span<MetricValuePtr> batch, bool last) {
    if (sendData(batch, kind, pauses)) {
      sent += batch.size();
      if (!last) pauses.Seconds(kPacingBound);
      return true;
    }
    if (!persistentSend(batch, kind, kPacingBound, directory, pauses)) return false;
    sent += batch.size();
    return true;
  });
  if (!delivered) return false;
  if (absl::Status s = spillFs().Remove(path); !s.ok()) {
    ERRORF("[cache][ReadThroughBuff]  remove file err: %v\n", s);
  }
  core::INFOF("[cache][ReadThroughBuff] spill file %s replayed: %d values sent\n", path, sent);
  pauses.Seconds(kPacingBound);
  pauses.Millis(1000);
  return true;
}

int fillPass(const std::string& directory, std::string_view kind, const Pauses& pauses) {
  auto arr = getFileNameArr(common::NowUnix(), directory);
  if (arr.empty()) return 0;
  setLatest(directory, arr.back());
  int done = 0;
  for (auto it = arr.rbegin(); it != arr.rend(); ++it) {
    if (pauses.stopped()) break;
    if (!ReadThroughBuff(directory + "/" + std::to_string(*it), kind, pauses)) break;
    ++done;
  }
  return done;
}

common::Timer::TaskId FillPointTimmer(common::Timer& timer, std::string directory,
                                      std::string kind) {
  // The flags of the whole process are swept by one task, on the timer of the first refill.
  static std::atomic<bool> sweepRegistered{false};
  if (!sweepRegistered.exchange(true)) {
    FileStateMap().SweepEvery(timer, kFileStateSweep);
  }
  common::MonoClock* clock = &timer.clock();
  common::Timer::TaskId id = timer.EachAfter(
      "refill " + directory, kRefillGap, kRefillGap,
      [directory, kind = std::move(kind), clock](std::stop_token st) {
        fillPass(directory, kind, Pauses(st, *clock));
      },
      common::Timer::kOnWorker);
  // An absent or empty spill directory (the usual case) has nothing to replay: the pass is not
  // handed to a worker at all. A directory that cannot be listed still gets its pass, which logs.
  timer.SetReady(id, [directory] {
    SpillFs& fs = spillFs();
    if (!fs.Exists(directory)) return false;
    auto names = fs.List(directory);
    return !names.ok() || !names->empty();
  });
  return id;
}

}  // namespace agent::buffer
