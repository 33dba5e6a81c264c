#include <pthread.h>
#include <signal.h>

#include "platform/program_start.hpp"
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
[[gnu::section(".preinit_array"),
  gnu::used]] void (*const kBlockTerminationSignals)(int, char**, char**) = block_termination_signals;

}  // namespace

int main() {
  platform::start_as_the_program();
  zarvo_desktop::run();
  return 0;
}
