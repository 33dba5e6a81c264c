// Runs one fuzz target of the replay program once over each input of the files and folders
// named on the command line, the way the corpus replay of the test suite uses it: without
// libFuzzer, so any compiler builds it. A target that finds a fault aborts (a check or a
// sanitizer), which fails the run; the input being replayed is named on standard error first.
//   zarvo_fuzz_replay <target> <files or folders…>
//   zarvo_fuzz_replay --list

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "support/replay_targets.hpp"

int main(int argc, char** argv) {
  const auto targets = zarvo_fuzz::replay_targets();
  if (argc >= 2 && std::string_view(argv[1]) == "--list") {
    for (const auto& target : targets) std::printf("%s\n", target.name);
    return 0;
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <target> <files or folders…> | --list\n", argv[0]);
    return 2;
  }
  const auto target = std::find_if(targets.begin(), targets.end(),
                                   [&](const auto& t) { return std::string_view(t.name) == argv[1]; });
  if (target == targets.end()) {
    std::fprintf(stderr, "no fuzz target named %s (--list names them)\n", argv[1]);
    return 2;
  }
  // The target sees the arguments it would have seen as a program of its own.
  std::vector<char*> args{argv[0]};
  args.insert(args.end(), argv + 2, argv + argc);
  args.push_back(nullptr);
  int target_argc = static_cast<int>(args.size() - 1);
  char** target_argv = args.data();
  if (target->initialize) target->initialize(&target_argc, &target_argv);
  std::vector<std::filesystem::path> inputs;
  for (int i = 1; i < target_argc; ++i) {
    const std::filesystem::path arg = target_argv[i];
    if (std::filesystem::is_directory(arg)) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(arg))
        if (entry.is_regular_file()) inputs.push_back(entry.path());
    } else {
      inputs.push_back(arg);
    }
  }
  std::sort(inputs.begin(), inputs.end());
  if (inputs.empty()) {
    std::fprintf(stderr, "no inputs to replay\n");
    return 2;
  }
  for (const auto& path : inputs) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", path.c_str());
      return 2;
    }
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::fprintf(stderr, "replaying %s (%zu bytes)\n", path.c_str(), bytes.size());
    // An empty file still gives the target a valid pointer, as libFuzzer does.
    const char empty = 0;
    target->one_input(reinterpret_cast<const std::uint8_t*>(bytes.empty() ? &empty : bytes.data()),
                      bytes.size());
  }
  std::fprintf(stderr, "replayed %zu inputs\n", inputs.size());
  return 0;
}
