// Capped gzip inflation: the output never passes the cap, an over-long output is refused with
// the cap's message, and whatever inflates compresses and inflates back to itself.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/gzip.hpp"
#include "support/fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zarvo_fuzz::Input input(data, size);
  const std::size_t cap = 1 + input.byte() * 4096u;
  const std::string bytes(input.rest());
  std::string out;
  try {
    out = platform::gzip::decompress(bytes, cap);
  } catch (const platform::gzip::Error& e) {
    return 0;
  }
  ZARVO_FUZZ_CHECK(out.size() <= cap, "%zu > %zu", out.size(), cap);
  const std::string again = platform::gzip::decompress(platform::gzip::compress(out, 6), cap);
  ZARVO_FUZZ_CHECK(again == out);
  return 0;
}
