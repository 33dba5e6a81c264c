// Peak resident size of a whole conversion through the engine: an image-only PDF of 200 pages
// beside one of 20 pages (the baseline), in the same run. Each conversion runs in a fresh
// child process (this program started again with --convert), which calls extract_one_file
// against the bench's own PostgreSQL server and a scripted Ollama-compatible vision server on
// 127.0.0.1; its peak comes from wait4. Pages are rendered and sent one at a time, so the
// 200-page peak (counter ratio_to_20_pages) should stay within 1.2 times the 20-page one.
//   zarvo_bench smart_ingest_rss [--benchmark_*]
#include <cairo-pdf.h>
#include <cairo.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include "zarvo_bench.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "bench_server.hpp"
#include "platform/pg.hpp"
#include "services/ingest/smart_ingest_engine.hpp"
#include "support/fake_llm_server.hpp"

namespace fs = std::filesystem;
namespace engine = zarvo_backend::services::smart_ingest_engine;
namespace pg = platform::pg;

namespace smart_ingest_rss_bench {

cairo_status_t append(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// Letter-size pages of coloured discs and no text, so every page goes to the vision model.
std::string make_image_pdf(int pages) {
  std::string out;
  cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(append, &out, 612, 792);
  cairo_t* cr = cairo_create(surface);
  for (int p = 0; p < pages; ++p) {
    for (int i = 0; i < 12; ++i) {
      cairo_set_source_rgb(cr, (i % 3) / 2.0, (p % 5) / 4.0, 0.5);
      cairo_arc(cr, 100 + 35 * i, 100 + 50 * i, 40, 0, 6.283);
      cairo_fill(cr);
    }
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  cairo_surface_destroy(surface);
  return out;
}

// The child: one conversion, its page count on stdout.
int convert(const char* url, const char* source, const char* output) {
  try {
    auto pool = pg::Pool::connect(url);
    const auto outcome = engine::extract_one_file(*pool, source, output, false);
    std::printf("%d %d\n", outcome.page_count, outcome.pages_via_fast_path);
    pool->close();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "conversion failed: %s\n", e.what());
    return 1;
  }
}

struct Fixture {
  zarvo_bench::BenchServer db{"smart-ingest-rss"};
  zarvo_test::FakeLlmServer vision;
  std::atomic<int> answered{0};
  fs::path dir = db.home / "docs";
  long baseline_peak_kib = 0;

  Fixture() {
    fs::create_directories(dir);
    vision.set_responder([this](const zarvo_test::RecordedRequest&) {
      const int n = ++answered;
      const std::string content = "# Page " + std::to_string(n) + "\n\nThe scanned text of this page.";
      return std::optional<zarvo_test::Reply>(zarvo_test::Reply::json(
          200, R"({"model":"llava","message":{"role":"assistant","content":)" +
                   boost::json::serialize(boost::json::value(content)) + R"(},"done":true})"));
    });
    db.pool->exec("UPDATE smart_ingest_settings SET provider = 'ollama', model = 'llava', endpoint_url = $1",
                  {pg::text(vision.url(""))});
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// This process's resident size now (VmRSS), 0 when unreadable.
long own_rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

struct Run {
  bool ok = false;
  long peak_kib = 0;
  // A forked child starts with this process's pages counted, so its peak is only its own
  // while it stays above this.
  long parent_rss_kib = 0;
  int requests = 0;
  std::string error;
};

Run failed(Run run, std::string error) {
  run.error = std::move(error);
  return run;
}

Run convert_in_child(Fixture& f, int pages) {
  Run run;
  const fs::path source = f.dir / ("scan" + std::to_string(pages) + ".pdf");
  const fs::path output = f.dir / ("scan" + std::to_string(pages) + ".md");
  std::ofstream(source, std::ios::binary) << make_image_pdf(pages);
  fs::remove(output);
  const int before = f.answered.load();

  run.parent_rss_kib = own_rss_kib();
  int out_pipe[2];
  if (::pipe(out_pipe) != 0) return failed(run, "pipe failed");
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    ::execl("/proc/self/exe", "smart_ingest_rss_bench", "--convert", f.db.url.c_str(), source.c_str(),
            output.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  std::string said;
  char buf[256];
  for (ssize_t n; (n = ::read(out_pipe[0], buf, sizeof buf)) > 0;)
    said.append(buf, static_cast<std::size_t>(n));
  ::close(out_pipe[0]);
  int status = 0;
  struct rusage usage {};
  ::wait4(child, &status, 0, &usage);
  run.peak_kib = usage.ru_maxrss;
  run.requests = f.answered.load() - before;
  const std::string expected = std::to_string(pages) + " 0\n";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return failed(run, "the conversion failed");
  if (said != expected) return failed(run, "unexpected outcome: " + said);
  if (run.requests != pages) return failed(run, "vision requests differ from the page count");
  std::ifstream in(output, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (engine::split_pages(text).size() != static_cast<std::size_t>(pages) ||
      text.find("# Page " + std::to_string(before + pages)) == std::string::npos)
    return failed(run, "the output does not hold every page");
  run.ok = true;
  return run;
}

void report(benchmark::State& state, const Run& run, int pages) {
  state.counters["peak_rss_kib"] = static_cast<double>(run.peak_kib);
  state.counters["pages"] = pages;
  state.counters["vision_requests"] = run.requests;
  state.counters["parent_rss_kib"] = static_cast<double>(run.parent_rss_kib);
}

// The baseline: a 20-page scan.
void BM_Baseline_ConvertImagePdf20Pages(benchmark::State& state) {
  auto& f = fixture();
  Run run;
  for (auto _ : state) run = convert_in_child(f, 20);
  if (!run.ok) return state.SkipWithError(run.error.c_str());
  f.baseline_peak_kib = run.peak_kib;
  report(state, run, 20);
}
BENCHMARK(BM_Baseline_ConvertImagePdf20Pages)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ConvertImagePdf200Pages(benchmark::State& state) {
  auto& f = fixture();
  Run run;
  for (auto _ : state) run = convert_in_child(f, 200);
  if (!run.ok) return state.SkipWithError(run.error.c_str());
  report(state, run, 200);
  if (f.baseline_peak_kib > 0)
    state.counters["ratio_to_20_pages"] = static_cast<double>(run.peak_kib) / f.baseline_peak_kib;
}
BENCHMARK(BM_ConvertImagePdf200Pages)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace smart_ingest_rss_bench

int smart_ingest_rss_main(int argc, char** argv) {
  using namespace smart_ingest_rss_bench;
  if (argc == 5 && std::string(argv[1]) == "--convert") return convert(argv[2], argv[3], argv[4]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

ZARVO_BENCH_PROGRAM(smart_ingest_rss_main);
