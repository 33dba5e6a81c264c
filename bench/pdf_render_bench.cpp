// PDF page classification beside the tools it stands among, in the same run:
// - the text of a 50-page text PDF through classify_pdf_pages beside Debian's pdftotext on the
//   same file (one process run per iteration, so its start-up is part of its time);
// - the peak resident size of a child that renders every page of a 200-page image-only PDF
//   one at a time beside that of a 20-page one (counters peak_rss_kib; their ratio should stay
//   near 1, since a page is dropped before the next is rendered).
//   zarvo_bench pdf_render [--benchmark_*]
#include <cairo-pdf.h>
#include <cairo.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include "zarvo_bench.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>

#include "services/ingest/pdf_render.hpp"

namespace fs = std::filesystem;
namespace pdf = zarvo_backend::services::pdf_render;

namespace pdf_render_bench {

cairo_status_t append(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

std::string make_pdf(int pages, bool text) {
  std::string out;
  cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(append, &out, 612, 792);
  cairo_t* cr = cairo_create(surface);
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 10);
  for (int p = 0; p < pages; ++p) {
    if (text) {
      for (int line = 0; line < 45; ++line) {
        cairo_move_to(cr, 60, 60 + line * 15);
        cairo_show_text(cr, ("Page " + std::to_string(p + 1) + ", line " + std::to_string(line + 1) +
                             ": the warehouse report lists stock, orders and shifts in plain words.")
                                .c_str());
      }
    } else {
      for (int i = 0; i < 12; ++i) {
        cairo_set_source_rgb(cr, (i % 3) / 2.0, (p % 5) / 4.0, 0.5);
        cairo_arc(cr, 100 + 35 * i, 100 + 50 * i, 40, 0, 6.283);
        cairo_fill(cr);
      }
    }
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  cairo_surface_destroy(surface);
  return out;
}

struct Fixture {
  fs::path dir = fs::temp_directory_path() / ("pdf-render-bench-" + std::to_string(::getpid()));
  fs::path text_pdf = dir / "text50.pdf";
  std::string text_bytes = make_pdf(50, true);
  Fixture() {
    fs::create_directories(dir);
    std::ofstream(text_pdf, std::ios::binary) << text_bytes;
  }
  ~Fixture() { fs::remove_all(dir); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ClassifyTextPdf50Pages(benchmark::State& state) {
  auto& f = fixture();
  std::size_t chars = 0;
  for (auto _ : state) {
    const auto pages = pdf::classify_pdf_pages(f.text_bytes);
    if (pages.size() != 50 || !std::holds_alternative<pdf::PageText>(pages.back())) {
      state.SkipWithError("a page was not taken from its text layer");
      return;
    }
    chars = std::get<pdf::PageText>(pages.back()).text.size();
    benchmark::DoNotOptimize(pages);
  }
  state.counters["last_page_bytes"] = static_cast<double>(chars);
}
BENCHMARK(BM_ClassifyTextPdf50Pages)->Unit(benchmark::kMillisecond);

// The baseline: Debian's pdftotext over the same file, its text read back through a pipe.
void BM_Baseline_Pdftotext50Pages(benchmark::State& state) {
  auto& f = fixture();
  const std::string cmd = "pdftotext -q '" + f.text_pdf.string() + "' -";
  std::size_t bytes = 0;
  for (auto _ : state) {
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) {
      state.SkipWithError("pdftotext did not start");
      return;
    }
    char buf[65536];
    bytes = 0;
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) bytes += n;
    if (::pclose(p) != 0 || bytes == 0) {
      state.SkipWithError("pdftotext failed (is poppler-utils installed?)");
      return;
    }
  }
  state.counters["text_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Baseline_Pdftotext50Pages)->Unit(benchmark::kMillisecond);

// Renders every page of an image-only PDF in a child and reports the child's peak RSS.
void BM_PeakRssImagePdf(benchmark::State& state) {
  const int pages = static_cast<int>(state.range(0));
  const std::string bytes = make_pdf(pages, false);
  long peak_kib = 0;
  for (auto _ : state) {
    const pid_t child = ::fork();
    if (child == 0) {
      auto doc = pdf::PdfDocument::open(bytes);
      std::size_t png_bytes = 0;
      for (int i = 0; i < doc.page_count(); ++i) {
        auto page = doc.page(i);
        if (!page || !std::holds_alternative<pdf::PageImage>(*page)) ::_exit(2);
        png_bytes += std::get<pdf::PageImage>(*page).bytes.size();  // handed on, then dropped
      }
      ::_exit(png_bytes > 0 ? 0 : 3);
    }
    int status = 0;
    struct rusage usage {};
    ::wait4(child, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the child failed to render the pages");
      return;
    }
    peak_kib = usage.ru_maxrss;
  }
  state.counters["peak_rss_kib"] = static_cast<double>(peak_kib);
  state.counters["pages"] = pages;
}
BENCHMARK(BM_PeakRssImagePdf)->Arg(20)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace pdf_render_bench

BENCHMARK_MAIN();
