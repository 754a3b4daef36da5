#include "src/core/watch_lists.h"

#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace agent::core {
namespace {

// One list swapped as a whole under a mutex; readers copy the pointer and let go at once.
template <typename T>
class SharedList {
 public:
  std::shared_ptr<const T> Get() const {
    absl::MutexLock lock(&mu_);
    return list_;
  }
  void Set(T list) {
    auto next = std::make_shared<const T>(std::move(list));
    absl::MutexLock lock(&mu_);
    list_.swap(next);
    // The old list is released outside the lock (when `next` goes).
  }

 private:
  mutable absl::Mutex mu_;
  std::shared_ptr<const T> list_ ABSL_GUARDED_BY(mu_) = std::make_shared<const T>();
};

// Never destroyed: tasks that outlive main's scope may still read them.
SharedList<MonitorProcessList>& processes() {
  static auto* l = new SharedList<MonitorProcessList>();
  return *l;
}
SharedList<PortList>& ports() {
  static auto* l = new SharedList<PortList>();
  return *l;
}

}  // namespace

std::shared_ptr<const MonitorProcessList> MonitorProcesses() { return processes().Get(); }
void SetMonitorProcesses(MonitorProcessList list) { processes().Set(std::move(list)); }

std::shared_ptr<const PortList> Ports() { return ports().Get(); }
void SetPorts(PortList list) { ports().Set(std::move(list)); }

}  // namespace agent::core
