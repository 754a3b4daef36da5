/*
 * Keeps one process-wide string behind a mutex; the setter trims its input before taking the lock,
 * and the getter returns a copy.
 */
#include "src/core/release_version.h"

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace agent::core {
namespace {

absl::Mutex releaseMu;
std::string& releaseText() ABSL_EXCLUSIVE_LOCKS_REQUIRED(releaseMu) {
  static auto* text = new std::string();
  return *text;
}

}  // namespace

std::string ReleaseVersion() {
  absl::MutexLock l(&releaseMu);
  return releaseText();
}

void SetReleaseVersion(std::string_view release) {
  // Without a NUL, find gives npos and substr keeps the whole text.
  release = release.substr(0, release.find('\0'));
  if (release.size() > 65) release = release.substr(0, 65);
  absl::MutexLock l(&releaseMu);
  releaseText().assign(release);
}

}  // namespace agent::core
