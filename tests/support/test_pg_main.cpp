// Starts and stops the private PostgreSQL server of one test run:
//   zarvo-test-pg start DIR   (server left running, template database migrated)
//   zarvo-test-pg stop DIR
#include <cstdio>
#include <cstring>
#include <exception>

#include "support/pg_harness.hpp"

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "start") != 0 && std::strcmp(argv[1], "stop") != 0)) {
    std::fprintf(stderr, "usage: %s start|stop DIR\n", argv[0]);
    return 2;
  }
  try {
    if (std::strcmp(argv[1], "start") == 0) {
      std::printf("PostgreSQL for this run: %s\n", zarvo_test::start_run_server(argv[2]).c_str());
    } else {
      zarvo_test::stop_run_server(argv[2]);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
