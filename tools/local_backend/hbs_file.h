// The heartbeat answers of the local back end read from a JSON file: the plugin items, the
// watched processes and ports (the MonitorItems answer) and the kernel-log rules (the
// KernelLogConf answer). The file is one object with the list fields of those answers, each list
// element in the protobuf JSON form of its message in proto/orbis3.proto:
//   {"MonitorItems": [MonitorItem...], "MonitorProcesses": [MonitorProcess...],
//    "MonitorPorts": [port...], "KlogConfs": [KernelLogConfResponse.KlogConf...]}
// Every key may be absent (an empty list); any other key is an error.
// Thread-safety: Refresh may be called from several threads at once.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "proto/orbis3.pb.h"
#include "tools/backend/backend.h"

namespace agent::local_backend {

// The two answers held by a heartbeat file.
struct HbsAnswers {
  orbis3::MonitorItemsResponse items;
  orbis3::KernelLogConfResponse klog;
};

// Parses the file's text. Errors name the place: "line L, column C" for a syntax error, the list
// and element ("MonitorItems[2]") for an element that does not fit its message.
absl::Status ParseHbsAnswers(std::string_view text, HbsAnswers* out);

// Keeps a back end's heartbeat answers equal to the last good version of a file.
class HbsFile {
 public:
  // `note` receives the one-line messages (answers loaded, file unreadable or broken).
  HbsFile(std::string path, backend::Backend* backend,
          std::function<void(const std::string&)> note);

  // Reads the file and hands its answers to the back end; an error when it cannot be read or
  // does not parse (nothing is handed over then).
  absl::Status Load();

  // Looks at the file's modification time, size and inode; when any changed since the last look,
  // reads it again and hands the new answers over. A file that cannot be read or parsed keeps
  // the previous answers and is reported once per version.
  void Refresh();

 private:
  struct Version {
    ino_t ino = 0;
    off_t size = -1;
    timespec mtime{};
    bool operator==(const Version& o) const {
      return ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
             mtime.tv_nsec == o.mtime.tv_nsec;
    }
  };
  // Reads and parses the file; hands the answers over on success.
  absl::Status read();

  std::string path_;
  backend::Backend* backend_;
  std::function<void(const std::string&)> note_;
  std::mutex mu_;
  Version seen_;             // the version last looked at (guarded by mu_)
  bool statFailed_ = false;  // the last look could not stat the file (guarded by mu_)
};

}  // namespace agent::local_backend
