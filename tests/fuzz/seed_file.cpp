// The seed file reader: gzip by its magic bytes (inflated up to a cap), then the seed document.
// A read either gives a document, which written and read again gives the same text, or the
// bad request of a seed file; nothing else escapes.

#include <cstdint>
#include <string>
#include <string_view>

#include "error.hpp"
#include "platform/json.hpp"
#include "services/sync/seed_service.hpp"
#include "support/fuzz_input.hpp"

namespace seeds = zarvo_backend::services::seed_service;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  seeds::SeedExport seed;
  try {
    seed = seeds::read_seed_file(content, "upload.json", 1 << 20);
  } catch (const zarvo_backend::error::AppError& e) {
    const std::string_view message = e.text();
    ZARVO_FUZZ_CHECK(message.starts_with("gzip decode failed: ") ||
                         message.starts_with("Failed to parse seed file 'upload.json': "),
                     "%s", e.display().c_str());
    return 0;
  }
  const std::string written = platform::json::to_string(seed);
  const auto again = seeds::read_seed_text(written);
  ZARVO_FUZZ_CHECK(platform::json::to_string(again) == written, "%s", written.c_str());
  return 0;
}
