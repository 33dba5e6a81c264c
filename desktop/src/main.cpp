#include <csignal>

#include "run.hpp"

int main() {
  // A peer that closed its end (a client gone, a closed stdout pipe) is an error
  // result of the write, not a reason to end the process.
  std::signal(SIGPIPE, SIG_IGN);
  zarvo_desktop::run();
  return 0;
}
