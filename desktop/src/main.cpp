#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <csignal>

#include "run.hpp"

namespace {

// WebKit's JavaScriptCore starts a thread from its library initialiser, before main.
// Had that thread SIGINT or SIGTERM unblocked, the kernel would deliver the signal
// there and its default action would end the process. An executable's
// pre-initialisers run before any shared library's initialisers, so blocking here
// reaches every thread; the main loop then takes both signals itself.
void block_termination_signals(int, char**, char**) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}
[[gnu::section(".preinit_array"), gnu::used]] void (*const kBlockTerminationSignals)(int, char**, char**) =
    block_termination_signals;

}  // namespace

int main() {
  // A peer that closed its end (a client gone, a closed stdout pipe) is an error
  // result of the write, not a reason to end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Lists and query results come and go in pieces of a few hundred kilobytes to a few
  // megabytes. With the allocator's defaults each such piece was mapped and trimmed anew,
  // and the process spent more time faulting pages in than encoding rows; pieces up to
  // 4 MB now come from the heap, which keeps up to 8 MB free at its top.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
  zarvo_desktop::run();
  return 0;
}
