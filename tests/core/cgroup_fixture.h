// Pieces shared by the control-group tests: fixture mount tables for the layouts a host may have,
// and a directory the agent may not create anything in.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace agent::core::cgroup_fixture {

// Only the unified hierarchy, at the usual place.
inline constexpr char kUnifiedOnly[] =
    "sysfs /sys sysfs rw,nosuid,nodev,noexec,relatime 0 0\n"
    "cgroup2 /sys/fs/cgroup cgroup2 rw,nosuid,nodev,noexec,relatime,nsdelegate 0 0\n";
// Version-1 hierarchies only, each controller on its own mount.
inline constexpr char kV1Only[] =
    "proc /proc proc rw,nosuid,nodev,noexec,relatime 0 0\n"
    "tmpfs /sys/fs/cgroup tmpfs rw,relatime,mode=755 0 0\n"
    "cgroup /sys/fs/cgroup/cpu,cpuacct cgroup rw,relatime,cpu,cpuacct 0 0\n"
    "cgroup /sys/fs/cgroup/memory cgroup rw,relatime,memory 0 0\n"
    "cgroup /sys/fs/cgroup/pids cgroup rw,relatime,pids 0 0\n";
// Hybrid: the controllers on version-1 mounts and a unified hierarchy beside them (which then
// offers no cpu or memory controller).
inline constexpr char kHybrid[] =
    "tmpfs /sys/fs/cgroup tmpfs ro,nosuid,nodev,noexec,mode=755 0 0\n"
    "cgroup2 /sys/fs/cgroup/unified cgroup2 rw,nosuid,nodev,noexec,relatime 0 0\n"
    "cgroup /sys/fs/cgroup/systemd cgroup rw,nosuid,nodev,noexec,relatime,name=systemd 0 0\n"
    "cgroup /sys/fs/cgroup/cpu,cpuacct cgroup rw,nosuid,nodev,noexec,relatime,cpu,cpuacct 0 0\n"
    "cgroup /sys/fs/cgroup/memory cgroup rw,nosuid,nodev,noexec,relatime,memory 0 0\n";
// Hybrid with the controllers given to the unified hierarchy: version 1 holds only the named
// systemd hierarchy.
inline constexpr char kHybridUnifiedControllers[] =
    "tmpfs /sys/fs/cgroup tmpfs ro,nosuid,nodev,noexec,mode=755 0 0\n"
    "cgroup2 /sys/fs/cgroup/unified cgroup2 rw,nosuid,nodev,noexec,relatime 0 0\n"
    "cgroup /sys/fs/cgroup/systemd cgroup rw,nosuid,nodev,noexec,relatime,name=systemd 0 0\n";

// While it exists, nothing can be created in `dir`: for root (who passes every permission
// check) the directory is made immutable, for anyone else it loses its write bits. ok() is false
// when the file system refuses the immutable flag.
class WriteDenied {
 public:
  explicit WriteDenied(std::string dir) : dir_(std::move(dir)) {
    if (::geteuid() != 0) {
      ok_ = ::chmod(dir_.c_str(), 0555) == 0;
      return;
    }
    ok_ = setImmutable(true);
  }
  ~WriteDenied() {
    if (!ok_) return;
    if (::geteuid() != 0) {
      ::chmod(dir_.c_str(), 0755);
    } else {
      setImmutable(false);
    }
  }
  WriteDenied(const WriteDenied&) = delete;
  WriteDenied& operator=(const WriteDenied&) = delete;
  bool ok() const { return ok_; }

 private:
  bool setImmutable(bool on) {
    int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
  }

  std::string dir_;
  bool ok_ = false;
};

}  // namespace agent::core::cgroup_fixture
