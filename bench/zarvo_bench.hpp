#pragma once
// Every benchmark of this folder is one file of one program, zarvo_bench: `zarvo_bench <name>
// [its arguments]` runs the file named <name>_bench.cpp as its own program ran before, and
// `zarvo_bench --list` names them all. A file's BENCHMARK and BENCHMARK_CAPTURE lines are held
// under the file's name and registered only when that file is the one run; BENCHMARK_MAIN()
// marks a file run by Google Benchmark's usual main, and ZARVO_BENCH_PROGRAM(function) a file
// with a main of its own (`int function(int argc, char** argv)`).

#include <benchmark/benchmark.h>

namespace zarvo_bench {

using ProgramMain = int (*)(int argc, char** argv);

// Called at static initialisation, once per file; `file` is the file's __FILE__.
int add_program(const char* file, ProgramMain main);
::benchmark::internal::Benchmark* hold(const char* file, ::benchmark::internal::Benchmark* benchmark);
// Google Benchmark's main: flags, every registered benchmark, the console report.
int run_registered(int argc, char** argv);

}  // namespace zarvo_bench

#undef BENCHMARK
#define BENCHMARK(...)                                     \
  BENCHMARK_PRIVATE_DECLARE(_benchmark_) =                 \
      ::zarvo_bench::hold(__FILE__, new ::benchmark::internal::FunctionBenchmark(#__VA_ARGS__, &__VA_ARGS__))

#undef BENCHMARK_CAPTURE
#define BENCHMARK_CAPTURE(func, test_case_name, ...)                                                 \
  BENCHMARK_PRIVATE_DECLARE(func) = ::zarvo_bench::hold(                                             \
      __FILE__, new ::benchmark::internal::FunctionBenchmark(                                        \
                    #func "/" #test_case_name, [](::benchmark::State& st) { func(st, __VA_ARGS__); }))

#undef BENCHMARK_MAIN
#define BENCHMARK_MAIN()                                                  \
  static const int BENCHMARK_PRIVATE_NAME(program_) BENCHMARK_UNUSED = \
      ::zarvo_bench::add_program(__FILE__, &::zarvo_bench::run_registered)

#define ZARVO_BENCH_PROGRAM(function)                                     \
  static const int BENCHMARK_PRIVATE_NAME(program_) BENCHMARK_UNUSED = \
      ::zarvo_bench::add_program(__FILE__, &function)
