#include "run.hpp"

int main() {
  zarvo_desktop::run();
  return 0;
}
