// The NUL-framed message reader of the browser's debugging pipe, fed the pipe's bytes in
// chunks whose sizes the input chooses: the first byte seeds the cuts, the rest is the stream.
// The messages that come out are the stream split at its NUL bytes, whatever the cuts; a
// message past the cap ends the stream.
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cdp.hpp"
#include "platform/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::uint32_t seed = data[0] | 1u;
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  constexpr std::size_t kCap = 512;
  platform::cdp::FrameReader reader(kCap);
  std::vector<std::string> got;
  bool too_long = false;
  std::string_view rest = stream;
  while (!rest.empty() && !too_long) {
    seed = seed * 1103515245u + 12345u;
    std::size_t cut = 1 + (seed >> 16) % 61;
    if (cut > rest.size()) cut = rest.size();
    try {
      reader.feed(rest.substr(0, cut), got);
    } catch (const platform::cdp::FrameReader::FrameTooLong&) {
      too_long = true;
    }
    rest.remove_prefix(cut);
  }
  // What the split must give.
  std::vector<std::string> expected;
  std::string current;
  bool expected_too_long = false;
  for (char c : stream) {
    if (c == '\0') {
      expected.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
      if (current.size() > kCap) {
        expected_too_long = true;
        break;
      }
    }
  }
  if (too_long != expected_too_long) std::abort();
  if (got != expected) std::abort();
  if (!too_long && reader.pending() != current.size()) std::abort();
  for (const auto& m : got) {
    try {
      (void)platform::json::parse_value(m);
    } catch (const std::exception&) {
    }
  }
  return 0;
}
