/*
 * Fetches script files over HTTP and puts them in place only once their MD5 sum has matched.
 * checkScript hashes the file on disk and stops there on a match; for a missing or different file
 * it calls downloadScript, which has curl push the body through onBody into a ScriptFile. That
 * object writes and hashes each piece as it comes, and when both status and sum are right its
 * Store renames the temporary file over the target. The time and size limits are shared between
 * calls and guarded by a mutex.
 */
#include "src/plugins/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <utility>

#include "absl/base/const_init.h"
#include "absl/base/thread_annotations.h"
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "src/common/log_quote.h"
#include "src/common/memory_return.h"
#include "src/core/log.h"

namespace agent::plugins {
namespace {

ABSL_CONST_INIT absl::Mutex gLimitsMu(absl::kConstInit);
DownloadLimits gLimits ABSL_GUARDED_BY(gLimitsMu);

// Returns a copy, so a running download keeps the limits it started with and the lock is not held
// during the transfer.
DownloadLimits currentLimits() {
  absl::MutexLock lk(&gLimitsMu);
  return gLimits;
}

struct EvpCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using EvpCtx = std::unique_ptr<EVP_MD_CTX, EvpCtxFree>;

// Writes two digits a byte, high half first: 0xa7 becomes "a7".
std::string hexOf(const unsigned char* d, unsigned int n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 0xf];
  }
  return out;
}

// An MD5 sum fed in pieces.
class Md5 {
 public:
  Md5() : ctx_(EVP_MD_CTX_new()) {
    // A failed setup is only remembered in ok_; Add then does nothing and Hex reports the error,
    // so callers need a single check at the end.
    ok_ = ctx_ != nullptr && EVP_DigestInit_ex(ctx_.get(), EVP_md5(), nullptr) == 1;
  }
  void Add(const void* data, size_t n) {
    if (ok_ && n > 0) ok_ = EVP_DigestUpdate(ctx_.get(), data, n) == 1;
  }
  // Finishes the digest, so call it once, after the last Add.
  absl::StatusOr<std::string> Hex() {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), d, &n) != 1) {
      return absl::InternalError("md5: digest failed");
    }
    return hexOf(d, n);
  }

 private:
  EvpCtx ctx_;
  bool ok_ = false;
};

void closeFd(int fd) {
  while (::close(fd) < 0 && errno == EINTR) {
  }
}

// Writes all of `data` to `fd`.
absl::Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // write may take only part of the data: of 10 bytes it may accept 6, and the next pass then
    // offers the remaining 4.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return absl::ErrnoToStatus(errno, "write");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return absl::OkStatus();
}

// A script being received: written as it arrives to a temporary file beside its target (made at
// the first byte, so a failed answer makes none) with its MD5 sum computed on the way, and renamed
// over the target with mode 0755 by Store. The target is either the old file or the whole new one,
// and a process running the old file keeps it. Until Store succeeds the temporary file is removed
// when this is destroyed.
class ScriptFile {
 public:
  ScriptFile(std::string target, std::string name)
      : target_(std::move(target)), name_(std::move(name)) {}
  // A copy would close the same descriptor and unlink the same temporary file a second time.
  ScriptFile(const ScriptFile&) = delete;
  ScriptFile& operator=(const ScriptFile&) = delete;
  ~ScriptFile() {
    if (fd_ >= 0) closeFd(fd_);
    if (!tmp_.empty()) ::unlink(tmp_.c_str());
  }

  absl::Status Append(std::string_view data) {
    if (absl::Status err = open(); !err.ok()) return err;
    // Hashed and counted before the write, so after a failed write the sum and size may cover
    // bytes that are not on disk. onBody ends the transfer in that case and the sum is not used.
    md5_.Add(data.data(), data.size());
    size_ += data.size();
    absl::Status err = writeAll(fd_, data);
    if (!err.ok()) {
      error_ = absl::Status(err.code(), absl::StrCat(err.message(), " ", tmp_));
      core::WARNF("[plugins][downloadScript] write script %s failed:%s", name_, error_);
    }
    return error_;
  }
  // Why the file could not be made or written (already logged), or OK.
  const absl::Status& error() const { return error_; }
  size_t size() const { return size_; }
  absl::StatusOr<std::string> Md5Hex() { return md5_.Hex(); }

  absl::Status Store() {
    if (absl::Status err = open(); !err.ok()) return err;  // an empty script
    absl::Status err;
    // The mode is set before the rename, so the target never appears under its name without its
    // execute bits; mkostemp creates the file with mode 0600.
    if (::fchmod(fd_, 0755) != 0) err = absl::ErrnoToStatus(errno, "chmod " + tmp_);
    // Clearing fd_ first keeps the destructor from closing the descriptor again. The close result
    // counts here, since a delayed write error can show up in it.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && err.ok()) err = absl::ErrnoToStatus(errno, "close " + tmp_);
    if (err.ok() && ::rename(tmp_.c_str(), target_.c_str()) != 0) {
      err = absl::ErrnoToStatus(errno, "rename " + tmp_);
    }
    if (!err.ok()) {
      core::WARNF("[plugins][downloadScript] write script %s failed:%s", name_, err);
      return err;
    }
    // With the name cleared the destructor has nothing to unlink. On the error path above it stays
    // set, and the destructor removes the file.
    tmp_.clear();
    return err;
  }

 private:
  // Creates the temporary file on the first call and does nothing while it is open. A failure to
  // create it is kept in error_ and handed back on later calls without another try or log line.
  absl::Status open() {
    if (fd_ >= 0) return absl::OkStatus();
    if (!error_.ok()) return error_;
    // mkostemp overwrites the six X characters in place, hence the writable local string. Being in
    // the target's own directory, the file is on the same file system, which rename needs.
    std::string tmp = target_ + ".XXXXXX";
    fd_ = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd_ < 0) {
      error_ = absl::ErrnoToStatus(errno, "open " + tmp);
      core::WARNF("[plugins][downloadScript] create script %s failed:%s", name_, error_);
      return error_;
    }
    // Set only after the file exists, so the destructor never unlinks a name that was not created.
    tmp_ = std::move(tmp);
    return absl::OkStatus();
  }

  const std::string target_;
  const std::string name_;
  std::string tmp_;  // the temporary file while it exists
  int fd_ = -1;
  absl::Status error_;
  Md5 md5_;
  size_t size_ = 0;
};

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// What onBody needs from httpGet, passed through curl's user pointer; too_big carries the reason
// for an abort back out.
struct Fetch {
  CURL* curl = nullptr;
  ScriptFile* file = nullptr;
  size_t max_body = 0;
  bool too_big = false;
};

// curl calls this for each piece of a body. Returning n means the piece was taken; any other count
// makes curl stop with a write error, and httpGet finds the real reason in too_big or the file's
// error.
size_t onBody(char* data, size_t size, size_t nmemb, void* user) {
  auto* f = static_cast<Fetch*>(user);
  const size_t n = size * nmemb;
  long code = 0;
  curl_easy_getinfo(f->curl, CURLINFO_RESPONSE_CODE, &code);
  if (code != 200) return n;  // the body of a failed answer is not used
  // The stored size never exceeds max_body, because this test precedes each Append, so the
  // subtraction cannot wrap. With a limit of 100 and 90 stored, a piece of 10 passes and one of 11
  // is refused.
  if (n > f->max_body - f->file->size()) {
    f->too_big = true;
    return 0;  // aborts the transfer
  }
  return f->file->Append(std::string_view(data, n)).ok() ? n : 0;
}

// GET `url` within `limits` into `file`, following redirects; proxies come from the environment.
// The answer's status, or why the transfer failed.
absl::StatusOr<long> httpGet(const std::string& url, const DownloadLimits& limits,
                             ScriptFile* file) {
  static std::once_flag once;
  // Global setup must happen once before handles are made, and downloads may start on several
  // threads at the same time.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return absl::InternalError("curl: cannot make a handle");
  Fetch f;
  f.curl = curl.get();
  f.file = file;
  f.max_body = limits.max_body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Keeps curl from using signals for its timeouts, which would be unsuitable in a process with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.timeout.count()));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Restricts the first request and, with the next option, redirects too, so a redirect cannot
  // lead to a file or another scheme curl supports.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Lets curl refuse a body whose announced length is over the limit before reading it. A body
  // without an announced length is caught by the count in onBody.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_body));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &f);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // The order of these checks matters: a failed write and an oversized body both reach curl as a
  // plain write error, so the specific causes are tested before rc.
  if (!file->error().ok()) return file->error();
  // An announced length over the limit counts as an oversized script only for status 200; for an
  // error page it is reported below as a failed transfer.
  if (f.too_big || (rc == CURLE_FILESIZE_EXCEEDED && status == 200)) {
    return absl::ResourceExhaustedError(
        absl::StrFormat("body of %s over %d bytes", url, limits.max_body));
  }
  if (rc != CURLE_OK) {
    std::string text = curl_easy_strerror(rc);
    if (errbuf[0] != '\0') absl::StrAppend(&text, ": ", errbuf);
    return absl::UnavailableError(text);
  }
  // A 404 also arrives here, since curl counts any completed answer as success; the caller must
  // check the status.
  return status;
}

}  // namespace

bool ValidScriptName(std::string_view name) {
  // The explicit length 2 is needed because a view built from the literal alone would end at the
  // NUL and search for "/" only.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// Returns an empty string when the digest fails, so a caller can tell that from a sum, which has
// 32 digits.
std::string Md5Hex(std::string_view data) {
  Md5 md5;
  md5.Add(data.data(), data.size());
  auto hex = md5.Hex();
  return hex.ok() ? *hex : std::string();
}

// Reads in pieces of 64 KiB, so memory use does not grow with the file. An empty file is valid and
// gives the MD5 sum of no data.
absl::StatusOr<std::string> FileMd5Hex(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return absl::ErrnoToStatus(errno, "open " + path);
  Md5 md5;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The status is built before closeFd, which could change errno.
      absl::Status err = absl::ErrnoToStatus(errno, "read " + path);
      closeFd(fd);
      return err;
    }
    if (n == 0) break;
    md5.Add(buf, static_cast<size_t>(n));
  }
  closeFd(fd);
  return md5.Hex();
}

void SetDownloadLimitsForTest(const DownloadLimits& limits) {
  absl::MutexLock lk(&gLimitsMu);
  gLimits = limits;
}

absl::Status downloadScript(const std::string& domain, const std::string& dir,
                            const std::string& name, const std::string& md5) {
  core::INFOF("[plugins][downloadScript] download script %s from %s", common::QuoteForLog(name),
              common::QuoteForLog(domain));
  if (!ValidScriptName(name)) {
    return absl::InvalidArgumentError(
        absl::StrCat("script name ", common::QuoteForLog(name), " is not a file name"));
  }
  // Plain concatenation: `domain` and `dir` must already end with their separator. "/opt/p/" and
  // "a.sh" give "/opt/p/a.sh", while "/opt/p" would give "/opt/pa.sh".
  const std::string url = domain + name;
  const std::string target = dir + name;

  common::GiveBackWhenDone giveBack;  // after a large download, once the file is closed
  ScriptFile file(target, name);
  auto status = httpGet(url, currentLimits(), &file);
  // Reported before the error returns, so a download that fails midway is counted as well.
  giveBack.Used(file.size());
  if (!status.ok()) {
    if (file.error().ok()) {  // a file error has been logged as such
      core::WARNF("[plugins][downloadScript] http server:%s ,error:%s ", url, status.status());
    }
    return status.status();
  }
  if (*status != 200) {
    core::WARNF("[plugins][downloadScript] download script %s from %s failed", name, url);
    return absl::UnavailableError(absl::StrCat("download script failed, StatusCode:", *status));
  }
  auto sum = file.Md5Hex();
  if (!sum.ok()) return sum.status();
  // From here on, returning without Store lets the destructor of `file` delete the temporary file,
  // and the old target stays untouched.
  if (!absl::EqualsIgnoreCase(*sum, md5)) {
    return absl::DataLossError(
        absl::StrFormat("downloaded script %s has md5sum %s, expected %s", name, *sum, md5));
  }
  return file.Store();
}

absl::Status checkScript(const std::string& domain, const std::string& dir, const std::string& name,
                         const std::string& md5) {
  if (!ValidScriptName(name)) {
    return absl::InvalidArgumentError(
        absl::StrCat("script name ", common::QuoteForLog(name), " is not a file name"));
  }
  const std::string path = dir + name;
  auto sum = FileMd5Hex(path);
  // Only a missing file leads to a download here, recognised by the system's error text in lower
  // case. Other failures, such as denied permission, are returned further down without a download.
  if (!sum.ok() && absl::StrContains(absl::AsciiStrToLower(sum.status().message()),
                                     "no such file or directory")) {
    core::INFOF("[plugins][checkScript] script %s not exists,download it, downloadDomainName: %s",
                path, domain);
    if (absl::Status err = downloadScript(domain, dir, name, md5); !err.ok()) {
      core::WARNF("[plugins][checkScript] script %s not exists,download it failed:%s", path, err);
      return err;
    }
    core::INFOF(
        "[plugins][checkScript] script %s not exists,download it success, downloadDomainName: %s",
        path, domain);
    ::chmod(path.c_str(), 0755);
    return absl::OkStatus();
  }
  if (!sum.ok()) {
    core::WARN("[plugins][checkScript] open script", name, "failed:", sum.status());
    return sum.status();
  }
  core::INFOF("[plugins][checkScript] script %s md5sum: %s, checksum: %s\n", name, *sum, md5);
  // The content is right, but the mode may have been changed since, so it is set again without a
  // download.
  if (*sum == md5) {
    ::chmod(path.c_str(), 0755);
    return absl::OkStatus();
  }
  core::INFOF(
      "[plugins][checkScript] script %s md5sum is not %s,download it, downloadDomainName: %s", path,
      md5, domain);
  if (absl::Status err = downloadScript(domain, dir, name, md5); !err.ok()) {
    core::WARN("[plugins][checkScript] download script", name, "failed:", err);
    return err;
  }
  core::INFOF(
      "[plugins][checkScript] script %s md5sum error,download it success, downloadDomainName: %s",
      path, domain);
  ::chmod(path.c_str(), 0755);
  return absl::OkStatus();
}

}  // namespace agent::plugins
