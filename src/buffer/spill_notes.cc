/*
 * Remembers, per path and for the life of the process, which messages were already given and which
 * files were already replayed. The notes sit in one map guarded by gMu. NoteReplayed stores the
 * file's identity, and AlreadyReplayed holds only while that identity is unchanged. ForgetNotes
 * and ForgetAbsent drop entries so that the map does not keep paths that are gone.
 */
#include "src/buffer/spill_notes.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace agent::buffer {
namespace {

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtimeNs = 0;
  bool operator==(const FileId&) const = default;
};

struct Note {
  std::set<std::string, std::less<>> said;
  bool replayed = false;
  FileId id;
};

// The entry itself (a link is not followed); false when it cannot be examined.
bool fileId(const std::string& path, FileId* out) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  out->dev = st.st_dev;
  out->ino = st.st_ino;
  out->size = st.st_size;
  out->mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return true;
}

ABSL_CONST_INIT absl::Mutex gMu(absl::kConstInit);
std::map<std::string, Note>* gNotes ABSL_GUARDED_BY(gMu) = nullptr;

std::map<std::string, Note>& notes() ABSL_EXCLUSIVE_LOCKS_REQUIRED(gMu) {
  if (gNotes == nullptr) gNotes = new std::map<std::string, Note>();
  return *gNotes;
}

}  // namespace

bool FirstNote(const std::string& path, std::string_view what) {
  absl::MutexLock lock(&gMu);
  return notes()[path].said.emplace(what).second;
}

bool HasNote(const std::string& path, std::string_view what) {
  absl::MutexLock lock(&gMu);
  // Looked up with find, so that asking does not create an entry as FirstNote does.
  auto it = notes().find(path);
  return it != notes().end() && it->second.said.contains(what);
}

void NoteReplayed(const std::string& path) {
  FileId id;
  if (!fileId(path, &id)) return;  // gone after all: nothing to keep away from
  absl::MutexLock lock(&gMu);
  Note& n = notes()[path];
  n.replayed = true;
  n.id = id;
}

bool AlreadyReplayed(const std::string& path) {
  {
    absl::MutexLock lock(&gMu);
    auto it = notes().find(path);
    if (it == notes().end() || !it->second.replayed) return false;
  }
  // The file is examined without the lock, so disk access does not hold up other callers. The
  // entry may be erased meanwhile, hence the second lookup.
  FileId now;
  const bool exists = fileId(path, &now);
  absl::MutexLock lock(&gMu);
  auto it = notes().find(path);
  if (it == notes().end() || !it->second.replayed) return false;
  if (exists && now == it->second.id) return true;
  // The file changed or is gone, so it counts as new; the messages in said stay.
  it->second.replayed = false;
  return false;
}

void ForgetNotes(const std::string& path) {
  absl::MutexLock lock(&gMu);
  notes().erase(path);
}

void ForgetAbsent(const std::string& dir, const std::vector<std::string>& present) {
  const std::string prefix = dir + "/";
  absl::MutexLock lock(&gMu);
  auto& all = notes();
  // The map is sorted, so the paths under prefix lie side by side and the walk ends at the first
  // other one. For dir "d", "d/5" is considered, while "d/sub/5" is kept because its rest holds a
  // slash.
  for (auto it = all.lower_bound(prefix); it != all.end() && it->first.starts_with(prefix);) {
    std::string_view name = std::string_view(it->first).substr(prefix.size());
    if (name.find('/') == std::string_view::npos &&
        std::find(present.begin(), present.end(), name) == present.end()) {
      it = all.erase(it);
    } else {
      ++it;
    }
  }
}

void ResetSpillNotesForTest() {
  absl::MutexLock lock(&gMu);
  notes().clear();
}

}  // namespace agent::buffer
