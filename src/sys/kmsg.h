// The kernel's own log device, /dev/kmsg: parsing its records and reading them as they come.
//
// Each record the device hands out is one line "priority,sequence,microseconds,flags[,...];message"
// followed by continuation lines that start with a space ("KEY=value" dictionary entries, not part
// of the message). The priority is (facility << 3) | level; the sequence number rises by one per
// record from 0 at boot; the microseconds count from boot on the monotonic clock. Bytes of the
// message that are not printable (and the backslash) are escaped as \xHH.
//
// The device: one read(2) returns one record, and fails with EINVAL when the buffer is too small
// for it, with EPIPE when records this reader had not read yet were overwritten (the next read
// continues at the oldest record still held), and, opened non-blocking, with EAGAIN when no record
// is left. A freshly opened reader starts at the oldest record held.
//
// Thread-safety: the functions are pure; a KmsgReader is used by one thread, except that the stop
// token passed to Follow may be stopped from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "absl/status/status.h"

namespace agent::sys {

// Paths under the file-system root: the device, and the identity of the current boot (a sequence
// number means something only within the boot that gave it).
inline constexpr std::string_view kDevKmsg = "dev/kmsg";
inline constexpr std::string_view kBootIdFile = "proc/sys/kernel/random/boot_id";

inline constexpr int kKmsgKernelFacility = 0;

struct KmsgRecord {
  int facility = 0;
  int level = 0;
  uint64_t seq = 0;
  uint64_t usec = 0;    // since boot, on the monotonic clock
  std::string message;  // \xHH escapes decoded
};

// The record whose first line is `line` (without its line end), or nothing when the line is not a
// record: the header before the first ";" needs a priority, a sequence number and a time stamp,
// each a decimal number; further header fields (flags, caller) are not read.
std::optional<KmsgRecord> ParseKmsgRecord(std::string_view line);

// `text` with every \xHH (two hex digits, either case) replaced by its byte; other backslashes
// are kept as they stand.
std::string UnescapeKmsg(std::string_view text);

// Whether a record counts as a kernel line, the way a system log daemon files them under the
// "kernel:" tag: every record of the kernel facility, and a record written into the kernel log
// from user space (any other facility) unless its message starts with a syslog identifier of its
// own ("name:" or "name[pid]:" as its first word), which a daemon files under that identifier.
bool KmsgKernelLine(const KmsgRecord& record);

// Reads the records of a device (or of a FIFO standing in for it in tests, which may hand out
// several records or part of one per read).
class KmsgReader {
 public:
  // The read call (read(2) by default); a test seam for the device's errors.
  using ReadFn = std::function<ssize_t(int fd, char* buf, size_t size)>;
  using RecordFn = std::function<void(const KmsgRecord&)>;

  // The most the read buffer grows to when the device says a record does not fit.
  static constexpr size_t kMaxBuffer = 1 << 20;

  explicit KmsgReader(std::string path, ReadFn read = nullptr);
  ~KmsgReader();
  KmsgReader(const KmsgReader&) = delete;
  KmsgReader& operator=(const KmsgReader&) = delete;

  // Opens the device non-blocking; the error when it cannot be opened.
  absl::Status Open();
  // Delivers the records held now and returns once none is left. An overwrite (EPIPE) is passed
  // over: the next record delivered shows the gap in its sequence number.
  absl::Status ReadHeld(const RecordFn& fn) { return readHeld(std::stop_token(), fn); }
  // Delivers records as they come until `st` is stopped (OK) or the device fails (the error; a
  // FIFO whose writers are gone ends the same way). Sleeps in poll(2) between records.
  absl::Status Follow(std::stop_token st, const RecordFn& fn);

  const std::string& path() const { return path_; }

 private:
  absl::Status readHeld(std::stop_token st, const RecordFn& fn);
  void deliver(std::string_view bytes, const RecordFn& fn);

  std::string path_;
  ReadFn read_;
  int fd_ = -1;
  int wake_ = -1;  // eventfd written when the stop token is stopped
  std::string buf_;
  std::string pending_;  // the start of a line whose end has not been read yet (FIFO)
};

}  // namespace agent::sys
