// The entry of zarvo_bench: picks the benchmark file named on the command line, registers the
// benchmarks that file holds and runs its main with the rest of the arguments.
//   zarvo_bench --list
//   zarvo_bench <name> [its arguments]     <name> is the file's name less "_bench.cpp"
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/program_start.hpp"
#include "zarvo_bench.hpp"

namespace zarvo_bench {
namespace {

struct Program {
  ProgramMain main = nullptr;
  std::vector<::benchmark::internal::Benchmark*> held;
};

// Filled during static initialisation (one thread), read by main.
std::map<std::string, Program>& programs() {
  static std::map<std::string, Program> all;
  return all;
}

// "/…/bench/entity_rows_bench.cpp" -> "entity_rows"
std::string program_name(std::string_view file) {
  if (const auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  if (file.ends_with(".cpp")) file.remove_suffix(4);
  if (file.ends_with("_bench")) file.remove_suffix(6);
  return std::string(file);
}

int usage(const char* self) {
  fprintf(stderr, "usage: %s --list | <benchmark> [its arguments]\n", self);
  return 2;
}

}  // namespace

int add_program(const char* file, ProgramMain main) {
  programs()[program_name(file)].main = main;
  return 0;
}

::benchmark::internal::Benchmark* hold(const char* file, ::benchmark::internal::Benchmark* benchmark) {
  programs()[program_name(file)].held.push_back(benchmark);
  return benchmark;
}

int run_registered(int argc, char** argv) {
  ::benchmark::Initialize(&argc, argv);
  if (::benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ::benchmark::RunSpecifiedBenchmarks();
  ::benchmark::Shutdown();
  return 0;
}

}  // namespace zarvo_bench

int main(int argc, char** argv) {
  using namespace zarvo_bench;
  // The backend behaves as in the program whose parts are measured.
  platform::start_as_the_program();
  if (argc < 2) return usage(argv[0]);
  const std::string_view first = argv[1];
  if (first == "--list") {
    for (const auto& [name, program] : programs())
      if (program.main) printf("%s\n", name.c_str());
    return 0;
  }
  if (first == "-h" || first == "--help") {
    usage(argv[0]);
    return 0;
  }
  const auto found = programs().find(program_name(first));
  if (found == programs().end() || !found->second.main) {
    fprintf(stderr, "%s: no benchmark named %s (--list names them)\n", argv[0], argv[1]);
    return 2;
  }
  for (auto* benchmark : found->second.held) ::benchmark::internal::RegisterBenchmarkInternal(benchmark);
  // The benchmark sees itself as the program it was: argv[0] names <folder>/<name>_bench.
  std::string self = argv[0];
  const auto slash = self.rfind('/');
  self = (slash == std::string::npos ? std::string() : self.substr(0, slash + 1)) + found->first + "_bench";
  std::vector<char*> args;
  args.push_back(self.data());
  for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  return found->second.main(static_cast<int>(args.size() - 1), args.data());
}
