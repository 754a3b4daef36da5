/*
 * Turns the byte stream of a kernel log device into decoded records and hands each to a callback.
 * KmsgReader has to be opened first: Open sets up the descriptor, the wake-up eventfd and the read
 * buffer that the reading methods share. Follow alternates between readHeld, which drains what is
 * there, and a poll on both descriptors. Each successful read passes through deliver, which cuts
 * it into lines, joins a line split across reads through pending_, and calls ParseKmsgRecord. The
 * first error that readHeld does not absorb ends the reading.
 */
#include "src/sys/kmsg.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <utility>

namespace agent::sys {
namespace {

// The first read buffer: the kernel's longest record text is 8 KiB.
constexpr size_t kFirstBuffer = 16 << 10;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The whole text must be digits: the end check rejects "12x", and from_chars itself reports
// overflow and takes no sign for an unsigned type.
bool parseNumber(std::string_view s, uint64_t* out) {
  if (s.empty()) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Reads errno, so it has to be called straight after the failing call.
absl::Status sysError(std::string_view what, const std::string& path) {
  return absl::UnknownError(std::string(what) + " " + path + ": " + std::strerror(errno));
}

}  // namespace

std::string UnescapeKmsg(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // An escape needs three more characters after the backslash. A cut-off or non-hex one falls
    // through and is copied literally, while "\x41" gives "A" and skips four characters.
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
      const int hi = hexValue(text[i + 2]), lo = hexValue(text[i + 3]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::optional<KmsgRecord> ParseKmsgRecord(std::string_view line) {
  const size_t semi = line.find(';');
  if (semi == std::string_view::npos) return std::nullopt;
  std::string_view header = line.substr(0, semi);
  uint64_t fields[3];
  for (uint64_t& f : fields) {
    // After the last comma the header becomes empty, so a header with fewer than three fields
    // fails in parseNumber on the next turn.
    const size_t comma = header.find(',');
    if (!parseNumber(header.substr(0, comma), &f)) return std::nullopt;
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
  }
  // Bounds the priority so that the shifted facility fits an int. A priority of 30 gives facility
  // 3 (30 >> 3) and level 6 (30 & 7).
  if (fields[0] > 0xffffffffu) return std::nullopt;
  KmsgRecord r;
  r.facility = static_cast<int>(fields[0] >> 3);
  r.level = static_cast<int>(fields[0] & 7);
  r.seq = fields[1];
  r.usec = fields[2];
  r.message = UnescapeKmsg(line.substr(semi + 1));
  return r;
}

bool KmsgKernelLine(const KmsgRecord& record) {
  if (record.facility == kKmsgKernelFacility) return true;
  const std::string_view m = record.message;
  // Without a blank the whole message is the first word. "foo[1]: up" yields "foo[1]:" and is not
  // a kernel line; "foo up" is one.
  const std::string_view first = m.substr(0, m.find(' '));
  return first.size() < 2 || first.back() != ':';
}

KmsgReader::KmsgReader(std::string path, ReadFn read)
    : path_(std::move(path)), read_(std::move(read)) {
  if (!read_) read_ = [](int fd, char* buf, size_t size) { return ::read(fd, buf, size); };
}

KmsgReader::~KmsgReader() {
  if (fd_ >= 0) ::close(fd_);
  if (wake_ >= 0) ::close(wake_);
}

absl::Status KmsgReader::Open() {
  // A second call is harmless, and the eventfd from a failed attempt is reused by the next one.
  if (fd_ >= 0) return absl::OkStatus();
  if (wake_ < 0) {
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_ < 0) return sysError("eventfd", path_);
  }
  fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) return sysError("open", path_);
  buf_.resize(kFirstBuffer);
  return absl::OkStatus();
}

void KmsgReader::deliver(std::string_view bytes, const RecordFn& fn) {
  while (!bytes.empty()) {
    const size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      // Part of a line (a FIFO); a runaway line is dropped rather than held without bound.
      if (pending_.size() + bytes.size() > kMaxBuffer) {
        pending_.clear();
      } else {
        pending_.append(bytes);
      }
      return;
    }
    std::string_view line = bytes.substr(0, nl);
    // Declared outside the branch because line may view it until the callback has returned.
    std::string joined;
    if (!pending_.empty()) {
      joined = std::move(pending_);
      pending_.clear();
      joined.append(line);
      line = joined;
    }
    bytes.remove_prefix(nl + 1);
    // Continuation lines carry the record's dictionary, not its message.
    if (line.empty() || line.front() == ' ') continue;
    if (std::optional<KmsgRecord> r = ParseKmsgRecord(line)) fn(*r);
  }
}

absl::Status KmsgReader::readHeld(std::stop_token st, const RecordFn& fn) {
  if (fd_ < 0) return absl::FailedPreconditionError("kernel log device not open: " + path_);
  while (!st.stop_requested()) {
    const ssize_t n = read_(fd_, buf_.data(), buf_.size());
    if (n > 0) {
      // Delivered before the next read, which overwrites buf_.
      deliver(std::string_view(buf_.data(), static_cast<size_t>(n)), fn);
      continue;
    }
    if (n == 0) return absl::UnavailableError("end of the kernel log at " + path_);
    switch (errno) {
      case EINTR:
      case EPIPE:  // overwritten: the next read gives the oldest record held
        continue;
      case EAGAIN:
        return absl::OkStatus();
      case EINVAL:
        // Doubles from 16 KiB up to 1 MiB, so at most six times; an EINVAL at full size is
        // returned as an error.
        if (buf_.size() < kMaxBuffer) {
          buf_.resize(buf_.size() * 2);
          continue;
        }
        [[fallthrough]];
      default:
        return sysError("read", path_);
    }
  }
  return absl::OkStatus();
}

absl::Status KmsgReader::Follow(std::stop_token st, const RecordFn& fn) {
  if (fd_ < 0) return absl::FailedPreconditionError("kernel log device not open: " + path_);
  // The eventfd stays readable once written, so a stop that lands between the loop's check and
  // poll still wakes it.
  std::stop_callback onStop(st, [this] {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
  });
  while (!st.stop_requested()) {
    // Drains before sleeping. Error or hang-up events on the device also lead back here, where the
    // read tells what happened.
    if (absl::Status s = readHeld(st, fn); !s.ok()) return s;
    struct pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    const int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return sysError("poll", path_);
    }
    if (fds[1].revents != 0) break;
  }
  return absl::OkStatus();
}

}  // namespace agent::sys
