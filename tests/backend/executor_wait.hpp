#pragma once
// Tests that count what their own deferred requests start on an executor of the backend first
// wait for the work that earlier tests of the same program left on it (a call waiting out its
// peer's time-out) to end: the executors are the process's own.

#include <chrono>
#include <thread>

#include "platform/executor.hpp"

namespace zarvo_backend_test {

inline bool wait_until_idle(const platform::Executor& executor,
                            std::chrono::seconds limit = std::chrono::seconds(90)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (executor.running() != 0 || executor.queued() != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace zarvo_backend_test
