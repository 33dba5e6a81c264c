// The multipart scan of a body kept in a file, on bodies full of false boundary hits
// ("\r\n--<boundary>" followed by something that is not a delimiter's end): the time per
// byte stays flat (bytes_per_second steady) as the body grows when the scan is linear in
// the body's size.

#include <stdlib.h>
#include <unistd.h>

#include "zarvo_bench.hpp"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/http.hpp"

namespace multipart_bench {

namespace fs = std::filesystem;
constexpr std::string_view kBoundary = "XyZ123";

// One form field whose data is `size` bytes of fake boundaries, written to a file.
fs::path write_body(std::int64_t size) {
  std::string templ = (fs::temp_directory_path() / "zarvo-multipart-bench-XXXXXX").string();
  int fd = ::mkstemp(templ.data());
  if (fd < 0) std::abort();
  ::close(fd);
  std::ofstream out(templ, std::ios::binary);
  out << "--" << kBoundary << "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.bin\"\r\n\r\n";
  const std::string fake = std::string("\r\n--") + std::string(kBoundary) + "x";
  std::string block;
  while (block.size() < (1 << 16)) block += fake;
  for (std::int64_t written = 0; written < size; written += static_cast<std::int64_t>(block.size()))
    out << block;
  out << "\r\n--" << kBoundary << "--\r\n";
  return templ;
}

void BM_MultipartFileScanOfFakeBoundaries(benchmark::State& state) {
  const fs::path body = write_body(state.range(0));
  const std::string content_type = "multipart/form-data; boundary=" + std::string(kBoundary);
  for (auto _ : state) {
    auto parts = platform::http::parse_multipart_file(content_type, body);
    if (parts.size() != 1) state.SkipWithError("the body did not parse as one part");
    benchmark::DoNotOptimize(parts);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(body)));
  fs::remove(body);
}
BENCHMARK(BM_MultipartFileScanOfFakeBoundaries)
    ->Arg(400 << 10)
    ->Arg(5 << 20)
    ->Arg(50 << 20)
    ->Unit(benchmark::kMillisecond);

}  // namespace multipart_bench

BENCHMARK_MAIN();
