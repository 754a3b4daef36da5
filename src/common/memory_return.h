// Giving freed heap memory back to the system after a large piece of work (a request with a large
// body, a large download). The allocator keeps what was freed for later allocations, so without
// this the agent's resident size stays at its highest mark after one large request.
#pragma once

#include <cstddef>

namespace agent::common {

// Work that used at least this many bytes gives memory back when it is done.
inline constexpr size_t kGiveBackAfterBytes = size_t{1} << 20;

// Makes every allocation of kGiveBackAfterBytes or more a mapping of its own, unmapped when freed,
// for the whole process. The allocator otherwise raises that bound to the size of the largest block
// freed so far, and later large blocks (a request body, the JSON reader's buffer) are carved from
// the heap of the thread that asked, whose free end GiveBackFreeMemory cannot return. Call once at
// start, before other threads.
void MapLargeBlocksApart();

// Returns the free memory of every heap arena to the system (the whole heap is walked: call it
// after large work only).
void GiveBackFreeMemory();

// Calls GiveBackFreeMemory when it is destroyed, if the work it watched used at least
// kGiveBackAfterBytes (noted through Used). Declare it before what holds the large memory, so
// that memory is freed first.
class GiveBackWhenDone {
 public:
  GiveBackWhenDone() = default;
  // The watch moves with the work.
  GiveBackWhenDone(GiveBackWhenDone&& other) noexcept : used_(other.used_) { other.used_ = 0; }
  GiveBackWhenDone& operator=(GiveBackWhenDone&&) = delete;
  ~GiveBackWhenDone() {
    if (used_ >= kGiveBackAfterBytes) GiveBackFreeMemory();
  }
  void Used(size_t bytes) {
    if (bytes > used_) used_ = bytes;
  }

 private:
  size_t used_ = 0;
};

}  // namespace agent::common
