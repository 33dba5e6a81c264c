#pragma once
// Helpers of the fuzz targets: reading a target's input as a few parts, and cutting a text
// into blocks the way a network delivers it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo_fuzz {

// Ends the run with a message when a property does not hold: libFuzzer (and the replay
// driver) take the abort as a finding and keep the input.
#define ZARVO_FUZZ_CHECK(cond, ...)                                                       \
  do {                                                                                    \
    if (!(cond)) {                                                                        \
      std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      __VA_OPT__(std::fprintf(stderr, "" __VA_ARGS__);)                                   \
      std::fprintf(stderr, "\n");                                                         \
      std::abort();                                                                       \
    }                                                                                     \
  } while (false)

// The same for a property with a fixed text.
inline void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

// The input as a sequence of values: leading bytes are taken as small numbers, the rest as
// text. Reading past the end gives zeros and empty texts.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : bytes_(reinterpret_cast<const char*>(data), size) {}

  std::uint8_t byte() {
    if (bytes_.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(bytes_.front());
    bytes_.remove_prefix(1);
    return b;
  }
  std::uint32_t u32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | byte();
    return v;
  }
  bool flag() { return byte() & 1; }
  // The text up to the next byte `separator` (dropped), or the rest.
  std::string_view part(char separator = '\0') {
    const auto at = bytes_.find(separator);
    const auto piece = bytes_.substr(0, at);
    bytes_.remove_prefix(at == std::string_view::npos ? bytes_.size() : at + 1);
    return piece;
  }
  std::string_view rest() {
    const auto all = bytes_;
    bytes_ = {};
    return all;
  }
  bool empty() const { return bytes_.empty(); }

 private:
  std::string_view bytes_;
};

// `text` cut into blocks whose sizes come from `seed` (1 to 16 bytes, or the whole rest when
// the seed's bits say so), so the same input gives the same cuts.
inline std::vector<std::string_view> chunked(std::string_view text, std::uint32_t seed) {
  std::vector<std::string_view> blocks;
  std::uint32_t state = seed | 1;
  while (!text.empty()) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    std::size_t n = (state % 7 == 0) ? text.size() : 1 + state % 16;
    if (n > text.size()) n = text.size();
    blocks.push_back(text.substr(0, n));
    text.remove_prefix(n);
  }
  return blocks;
}

}  // namespace zarvo_fuzz
