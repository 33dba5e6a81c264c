// Code outlines of a 10,000-line file per language beside a bare parse of the same text
// (the collectors' share), and the project map of a 200-file tree beside a plain
// recursive listing and read of the same files.
#include <tree_sitter/api.h>
#include "zarvo_bench.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "agent/code/code_outline.hpp"
#include "agent/code/code_outline_grammar.hpp"
#include "agent/code/project_map.hpp"

namespace code_outline_bench {

namespace fs = std::filesystem;
namespace outline_ns = zarvo_backend::agent::code_outline;

// One block of ten lines per language, repeated with numbered names to 10,000 lines.
std::string block(std::string_view extension, int n) {
  // The number goes into the declared names, so repeated blocks declare different symbols. Each
  // branch must keep exactly ten lines, since the totals below count on it. An extension not
  // tested here gets the Java block.
  const std::string i = std::to_string(n);
  if (extension == "rs")
    return "use std::io" + i + ";\n/// Doc.\n#[derive(Debug)]\nstruct S" + i + " { a: i32 }\nimpl S" + i +
           " {\n    fn get(&self) -> i32 {\n        self.a\n    }\n}\nconst C" + i + ": u8 = 1;\n";
  if (extension == "ts")
    return "import { a" + i + " } from './m" + i + "';\n// Doc.\nexport interface P" + i +
           " { a: string }\nexport function f" + i +
           "(x: number): number {\n  const y = x + 1;\n  return y;\n}\n" + "let v" + i +
           " = 1;\nexport const g" + i + " = () => 1;\ntype T" + i + " = string;\n";
  if (extension == "js")
    return "import a" + i + " from './m" + i + "';\n// Doc.\nclass K" + i + " {}\nfunction f" + i +
           "(x) {\n  const y = x + 1;\n  return y;\n}\nlet v" + i + " = 1;\nexport const g" + i +
           " = () => 1;\nvar w" + i + " = 2;\n";
  if (extension == "py")
    return "import m" + i + "\n# Doc.\n@decorator\ndef f" + i +
           "(x):\n    y = x + 1\n    return y\n\nclass K" + i + ":\n    pass\nfrom .p" + i + " import q\n";
  if (extension == "go")
    return "// Doc.\nfunc F" + i + "(x int) int {\n\ty := x + 1\n\treturn y\n}\ntype T" + i +
           " struct {\n\tA int\n}\nfunc (t *T" + i + ") Get() int { return t.A }\nvar V" + i + " = 1\n";
  // java: one class per block inside one outer class
  return "  // Doc.\n  static class K" + i + " {\n    int a;\n    K" + i +
         "() {}\n    int get() {\n      return a;\n" + "    }\n  }\n  void m" + i + "() {}\n  int f" + i +
         ";\n";
}

// 1,000 blocks of ten lines. Go adds a package clause (10,001 lines) and Java an enclosing class
// (10,002), because their blocks need one around or before them.
std::string ten_thousand_lines(std::string_view extension) {
  std::string text = extension == "go" ? "package main\n" : extension == "java" ? "class Outer {\n" : "";
  for (int n = 0; n < 1000; ++n) text += block(extension, n);
  if (extension == "java") text += "}\n";
  return text;
}

// The counter outline_lines is the number of symbols in the last result, not the length of the
// source. Bytes processed is iterations times source size, which makes the throughput comparable
// with the bare parse of the same text.
void BM_Outline(benchmark::State& state, std::string extension) {
  const std::string source = ten_thousand_lines(extension);
  std::size_t lines = 0;
  for (auto _ : state) {
    auto result = outline_ns::outline(source, extension);
    lines = result.symbols.size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["outline_lines"] = static_cast<double>(lines);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source.size()));
}

// Looks up the name "file", which no block declares.
void BM_Spans(benchmark::State& state, std::string extension) {
  const std::string source = ten_thousand_lines(extension);
  for (auto _ : state)
    benchmark::DoNotOptimize(outline_ns::symbol_spans_with_name(source, extension, "file"));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source.size()));
}

// The baseline creates a parser, parses and frees both objects in every iteration, so its time
// includes parser setup and memory does not grow with the iteration count.
void BM_BareParse(benchmark::State& state, std::string extension) {
  const std::string source = ten_thousand_lines(extension);
  const TSLanguage* grammar = outline_ns::grammar_for(extension);
  for (auto _ : state) {
    TSParser* parser = ts_parser_new();
    ts_parser_set_language(parser, grammar);
    // The null old tree asks for a full parse instead of an incremental one. The length is cast
    // because the API takes 32 bits, ample for a text of 10,000 short lines.
    TSTree* tree =
        ts_parser_parse_string(parser, nullptr, source.data(), static_cast<uint32_t>(source.size()));
    benchmark::DoNotOptimize(tree);
    ts_tree_delete(tree);
    ts_parser_delete(parser);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source.size()));
}

// The argument serves as the case name and, stringised, as the extension: rs registers
// BM_BareParse/rs, BM_Outline/rs and BM_Spans/rs, each passed "rs". The bare parse comes first, so
// it is reported beside the figures it is compared with.
#define LANGUAGE_BENCHES(ext)                              \
  BENCHMARK_CAPTURE(BM_BareParse, ext, std::string(#ext)); \
  BENCHMARK_CAPTURE(BM_Outline, ext, std::string(#ext));   \
  BENCHMARK_CAPTURE(BM_Spans, ext, std::string(#ext));

// Each extension listed needs its own branch in block, or the Java fallback at its end, and a
// grammar from grammar_for.
LANGUAGE_BENCHES(rs)
LANGUAGE_BENCHES(ts)
LANGUAGE_BENCHES(js)
LANGUAGE_BENCHES(py)
LANGUAGE_BENCHES(go)
LANGUAGE_BENCHES(java)

// A tree of 200 source files of about 100 lines each over folders four levels deep.
struct Tree {
  fs::path root;
  Tree() {
    std::string tmpl = (fs::temp_directory_path() / "zarvo-bench-map-XXXXXX").string();
    // mkdtemp replaces the X characters in place, which is why the template is a mutable string.
    root = mkdtemp(tmpl.data());
    const char* extensions[] = {"rs", "ts", "js", "py", "go", "java"};
    for (int n = 0; n < 200; ++n) {
      // The remainders spread files over six languages and 5 * 3 = 15 leaf folders. File 7 becomes
      // d2/e1/f/file7.ts, since 7 % 6 = 1, 7 % 5 = 2 and 7 % 3 = 1.
      std::string ext = extensions[n % 6];
      fs::path dir = root / ("d" + std::to_string(n % 5)) / ("e" + std::to_string(n % 3)) / "f";
      fs::create_directories(dir);
      std::string text = ext == "go" ? "package main\n" : ext == "java" ? "class Outer {\n" : "";
      // File n takes blocks n * 10 to n * 10 + 9, so file 7 holds 70 to 79 and no block number
      // occurs in two files.
      for (int b = 0; b < 10; ++b) text += block(ext, n * 10 + b);
      if (ext == "java") text += "}\n";
      // The temporary stream is flushed and closed at the end of this statement, so the file is
      // complete before anything reads it.
      std::ofstream(dir / ("file" + std::to_string(n) + "." + ext), std::ios::binary) << text;
    }
  }
  // Reports removal errors through ec, since throwing from a destructor would end the program.
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// Created on first use and shared by the map and its baseline, so both walk the same files. Each
// caller fetches the root before its loop, which keeps the creation out of the timing.
Tree& tree() {
  static Tree t;
  return t;
}

// Nothing is kept between calls, so every call walks, reads and outlines afresh.
void BM_ProjectMap(benchmark::State& state) {
  const fs::path& root = tree().root;
  for (auto _ : state) benchmark::DoNotOptimize(zarvo_backend::agent::project_map::build_project_map(root));
}
BENCHMARK(BM_ProjectMap)->Unit(benchmark::kMillisecond);

// Does the walking and reading without any outlining, so the gap to BM_ProjectMap is what the map
// does beyond file access.
void BM_ListAndReadOnly(benchmark::State& state) {
  const fs::path& root = tree().root;
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      // The extra parentheses around the first iterator stop the line from being parsed as a
      // function declaration.
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      bytes += text.size();
    }
    // The byte total depends on every file read, so the reads cannot be optimised away.
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_ListAndReadOnly)->Unit(benchmark::kMillisecond);

}  // namespace code_outline_bench

BENCHMARK_MAIN();
