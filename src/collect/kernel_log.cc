#include "src/collect/kernel_log.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "src/common/file.h"
#include "src/common/log_quote.h"
#include "src/core/log.h"
#include "src/sys/klog_line.h"

namespace agent::collect {
namespace {

// The longest line the file scans accept.
constexpr size_t kScanLineLimit = 65536;

std::string_view trimNewlines(std::string_view s) {
  while (!s.empty() && s.front() == '\n') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

// Calls `fn` with each line of `path` (without its line end; a last line without one counts) and
// its 1-based number until `fn` returns true; returns that number, or the number of lines read
// when `fn` never returned true (then *found is false). A file that cannot be read or a line over
// kScanLineLimit is logged and ends the scan.
template <typename Fn>
int64_t scanLines(const std::string& path, Fn fn, bool* found) {
  *found = false;
  auto fail = [&](const std::string& err) {
    core::ERRORF("[sys][klog][filescaneof] scanner err: %s", err);
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fail("open " + path + ": " + std::strerror(errno));
    return 0;
  }
  std::string chunk(64 << 10, '\0');
  std::string carry;  // a line that spans chunks
  int64_t n = 0;
  auto line = [&](std::string_view l) {
    ++n;
    return fn(l);
  };
  for (;;) {
    const ssize_t r = ::read(fd, chunk.data(), chunk.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      fail("read " + path + ": " + std::strerror(errno));
      ::close(fd);
      return n;
    }
    if (r == 0) break;
    std::string_view rest(chunk.data(), static_cast<size_t>(r));
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      const std::string_view piece = rest.substr(0, nl);
      if (carry.size() + piece.size() > kScanLineLimit) {
        fail("token too long");
        ::close(fd);
        return n;
      }
      if (nl == std::string_view::npos) {
        carry.append(piece);
        break;
      }
      bool hit;
      if (carry.empty()) {
        hit = line(piece);
      } else {
        carry.append(piece);
        hit = line(carry);
        carry.clear();
      }
      if (hit) {
        *found = true;
        ::close(fd);
        return n;
      }
      rest.remove_prefix(nl + 1);
    }
  }
  ::close(fd);
  if (!carry.empty() && line(carry)) *found = true;
  return n;
}

}  // namespace

void kernelLogAlarm::appendData(const std::string& name) {
  absl::MutexLock l(&mu_);
  Count& c = counts_[name];
  if (c.noted >= kMaxNotesPerRule) {
    ++c.dropped;
    return;
  }
  ++c.noted;
  items_.push_back(name);
}

MetricValueList kernelLogAlarm::Drain(const core::KlogConfCache& rules) {
  MetricValueList out;
  absl::MutexLock l(&mu_);
  for (const core::KlogConf& rule : rules.GetItems()) {
    const std::string tag = "type=" + rule.ShortName;
    auto it = counts_.find(rule.Name);
    const int64_t noted = it == counts_.end() ? 0 : it->second.noted;
    if (noted == 0) {
      out.push_back(NewMetricValue(kKernelLogMetric, kGaugeType, {tag}, 0));
      continue;
    }
    for (int64_t i = 0; i < noted; ++i) {
      out.push_back(NewMetricValue(kKernelLogMetric, kGaugeType, {tag}, 1));
    }
    if (it->second.dropped > 0) {
      core::WARNF("[sys][KernelLog] rule %s matched %d more kernel lines than the %d noted\n",
                  common::QuoteForLog(rule.ShortName), it->second.dropped, kMaxNotesPerRule);
    }
  }
  items_.clear();
  counts_.clear();
  return out;
}

std::vector<std::string> kernelLogAlarm::Items() const {
  absl::MutexLock l(&mu_);
  return items_;
}

kernelLogAlarm& KernelLogCollector() {
  // Never destroyed: the watcher thread may outlive main's scope.
  static kernelLogAlarm* a = new kernelLogAlarm();
  return *a;
}

CollectResult KernelLog() { return KernelLogCollector().Drain(*core::KlogConfPointer().Load()); }

std::optional<std::string_view> errorKeywordMatch(std::string_view message,
                                                  const core::KlogConfCache& rules) {
  if (rules.GetItems().empty()) {
    core::ERROR("[sys][errorKeywordMatch]klog conf pointer.items = nil!");
    return std::nullopt;
  }
  const std::optional<size_t> i = rules.FirstMatch(message);
  if (!i) return std::nullopt;
  return std::string_view(rules.GetItems()[*i].Name);
}

std::optional<std::string> errorKeywordMatch(std::string_view message) {
  const auto rules = core::KlogConfPointer().Load();
  auto name = errorKeywordMatch(message, *rules);
  if (!name) return std::nullopt;
  return std::string(*name);
}

absl::Status writeDateToFile(const std::string& path, std::string_view text) {
  // The file is written from its start and then cut to the text's length rather than opened with
  // O_TRUNC: on ext4 a truncation to zero followed by a rewrite forces the data out at close
  // (about 6 ms a line here, against 30 us this way), and the watcher writes after every kernel
  // line. The content afterwards is the same.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0777);
  if (fd < 0) return absl::UnknownError("open " + path + ": " + std::strerror(errno));
  absl::Status st;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t w =
        ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (w < 0) {
      if (errno == EINTR) continue;
      st = absl::UnknownError("write " + path + ": " + std::strerror(errno));
      break;
    }
    done += static_cast<size_t>(w);
  }
  if (st.ok() && ::ftruncate(fd, static_cast<off_t>(text.size())) != 0) {
    st = absl::UnknownError("truncate " + path + ": " + std::strerror(errno));
  }
  if (!st.ok()) core::ERRORF("[sys][WriteDataToFile]Write data to file failed,error: %v\n", st);
  ::close(fd);
  return st;
}

absl::StatusOr<std::string> readOrWriteData(std::string_view text, int op,
                                            const std::string& path) {
  switch (op) {
    case 0: {
      // Only the last line holds the record: the file is read from its end, so that a huge or
      // damaged file costs no more than one line. A longer line could never match a scanned one.
      absl::StatusOr<std::string> data = common::LastLine(path, kScanLineLimit);
      if (!data.ok() || data->empty()) {
        core::ERRORF("[sys][readOrWriteData] Read record file failed or empty file,error: %v\n",
                     data.status());
      }
      return data;
    }
    case 1: {
      absl::Status st = writeDateToFile(path, text);
      if (!st.ok()) return st;
      return std::string();
    }
    default:
      return absl::InvalidArgumentError("bad option");
  }
}

int64_t filescanline(const std::string& path, std::string_view text) {
  const std::string_view want = trimNewlines(text);
  bool found = false;
  const int64_t n = scanLines(
      path, [want](std::string_view l) { return trimNewlines(l) == want; }, &found);
  return found ? n : 0;
}

int64_t filescaneof(const std::string& path) {
  bool found = false;
  return scanLines(
      path, [](std::string_view) { return false; }, &found);
}

KlogWatcher::KlogWatcher(Options opts)
    : opts_(std::move(opts)), recordPath_(opts_.logdir + "/" + kKernelRecordName) {
  if (!opts_.makeSource) {
    opts_.makeSource = [](const std::string& path) -> std::unique_ptr<common::LineSource> {
      return std::make_unique<common::FileFollower>(path);
    };
  }
}

KlogWatcher::~KlogWatcher() { Stop(); }

void KlogWatcher::Start() {
  if (thread_.joinable()) return;
  ended_ = false;
  thread_ = std::jthread([this](std::stop_token st) { run(st); });
}

void KlogWatcher::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

void KlogWatcher::run(std::stop_token st) {
  if (!opts_.inited->Wait(st)) return;
  core::INFO("[sys][CollectKernelLog] Klog Config init finished,start to collect!");
  // The source is chosen once, here: a watched file that appears later waits for the next start.
  struct stat sb;
  if (!opts_.kmsgPath.empty() && ::stat(opts_.watchedPath.c_str(), &sb) != 0 && errno == ENOENT) {
    sys::KmsgReader reader(opts_.kmsgPath, opts_.kmsgRead);
    absl::Status s = reader.Open();
    if (s.ok()) {
      core::INFOF("[sys][CollectKernelLog] kernel log source: %s (%s is missing)\n", opts_.kmsgPath,
                  opts_.watchedPath);
      s = followKmsg(st, reader);
      if (!s.ok()) core::ERRORF("[sys][CollectKernelLog] Read kernel log device, error: %v\n", s);
      ended_ = true;
      return;
    }
    core::ERRORF(
        "[sys][CollectKernelLog] %s is missing and the kernel log device cannot be read, error: "
        "%v\n",
        opts_.watchedPath, s);
  }
  core::INFOF("[sys][CollectKernelLog] kernel log source: %s\n", opts_.watchedPath);
  std::unique_ptr<common::LineSource> source = opts_.makeSource(opts_.watchedPath);
  absl::Status s = source->Start();
  if (s.ok()) {
    s = source->Run(st, [this](std::string_view line, int64_t n) { handleLine(line, n); });
  }
  if (!s.ok()) core::ERRORF("[sys][CollectKernelLog] Tail file, error: %v\n", s);
  ended_ = true;
}

void KlogWatcher::handleLine(std::string_view line, int64_t number) {
  if (number == 1) {
    core::INFOF("[sys][CollectKernelLog] Tail file, firstopen or reopen\n");
    absl::StatusOr<std::string> record = readOrWriteData("", 0, recordPath_);
    if (!record.ok()) {
      core::ERRORF("[sys][CollectKernelLog] Read kernel.record failed,error: %v\n",
                   record.status());
      skip_ = filescaneof(opts_.watchedPath);
      core::INFOF(
          "[sys][CollectKernelLog] Tail file, firstopen or reopen, not found kernel.record file "
          "offset: %d\n",
          skip_);
    } else if (const int64_t n = filescanline(opts_.watchedPath, *record); n != 0) {
      skip_ = n;
      core::INFOF(
          "[sys][CollectKernelLog] Tail file, firstopen or reopen, found [%s] in messages "
          "offset: %d\n",
          common::QuoteForLog(*record), n);
    } else {
      skip_ = filescaneof(opts_.watchedPath);
      // A new file of one line (just rotated) has that line handled.
      if (skip_ == 1) skip_ = 0;
      core::INFOF(
          "[sys][CollectKernelLog] Tail file, firstopen or reopen, not found [%s] in messages "
          "offset: %d\n",
          common::QuoteForLog(*record), skip_);
    }
  }
  if (number <= skip_) return;

  const std::optional<std::string_view> message = sys::analysisKlogString(line);
  if (!message) return;
  const std::shared_ptr<const core::KlogConfCache> rules = opts_.rules->Load();
  if (std::optional<std::string_view> name = errorKeywordMatch(*message, *rules)) {
    core::DEBUGF("[sys][CollectKernelLog] match success update alarm,%s\n",
                 common::QuoteForLog(line));
    opts_.alarm->appendData(std::string(*name));
  }
  absl::StatusOr<std::string> w = readOrWriteData(line, 1, recordPath_);
  if (!w.ok()) {
    core::ERRORF("[sys][CollectKernelLog] Save log time failed,error: %v\n", w.status());
  }
}

void CollectKernelLog(const std::string& logdir, const std::string& watchedPath,
                      const std::string& kmsgPath, const std::string& bootIdPath) {
  // Lives for the life of the process, like the timer and the worker pool.
  static KlogWatcher* watcher = [&] {
    KlogWatcher::Options o;
    o.logdir = logdir;
    o.watchedPath = watchedPath;
    o.kmsgPath = kmsgPath;
    o.bootIdPath = bootIdPath;
    auto* w = new KlogWatcher(std::move(o));
    w->Start();
    return w;
  }();
  (void)watcher;
}

}  // namespace agent::collect
