// The main of the test programs: GoogleTest's, started as the program starts (SIGPIPE
// ignored, the allocator's settings), so the backend behaves in a test as in the program.
#include <gtest/gtest.h>

#include "platform/program_start.hpp"

int main(int argc, char** argv) {
  platform::start_as_the_program();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
