// Waiting for a condition that another task or process makes true.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace agent::testing {

// Polls `cond` every `step` until it holds or `limit` passes; the last answer of `cond`.
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(5),
                       std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(step);
  }
  return cond();
}

}  // namespace agent::testing
