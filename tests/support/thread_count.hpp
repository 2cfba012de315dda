#pragma once

// Threads of this process, as the kernel lists them.

#include <chrono>
#include <filesystem>
#include <thread>

namespace tovalin::testing {

inline int thread_count() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Waits (bounded) until the count is back to `expected`; gives the last count seen.
inline int wait_for_thread_count(int expected,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  int n = thread_count();
  while (n != expected && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    n = thread_count();
  }
  return n;
}

}  // namespace tovalin::testing
