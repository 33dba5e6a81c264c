#pragma once
// What every program of the tree that runs the backend (the desktop, the test programs, the
// benchmarks) sets first thing in main, so the backend behaves in each as it does in the
// desktop.

#include <malloc.h>

#include <csignal>

namespace platform {

inline void start_as_the_program() {
  // A peer that closed its end (a client gone, a child's closed input, a closed stdout pipe)
  // is an error result of the write, not a reason to end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Lists and query results come and go in pieces of a few hundred kilobytes to a few
  // megabytes. With the allocator's defaults each such piece was mapped and trimmed anew,
  // and the process spent more time faulting pages in than encoding rows; pieces up to 4 MB
  // come from the heap, which keeps up to 8 MB free at its top.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
}

}  // namespace platform
