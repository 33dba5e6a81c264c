// Response bodies decoded by their declared charset: the first line is the Content-Type value,
// the rest the body. Any charset name and any bytes give valid UTF-8.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/charset.hpp"
#include "platform/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto line_end = input.find('\n');
  const std::string_view content_type = input.substr(0, line_end);
  const std::string_view body =
      line_end == std::string_view::npos ? std::string_view() : input.substr(line_end + 1);
  const std::string text = platform::charset::decode_to_utf8(body, content_type);
  if (!platform::text::is_valid_utf8(text)) {
    std::fprintf(stderr, "decoding gave invalid UTF-8\n");
    std::abort();
  }
  (void)platform::charset::charset_of(content_type);
  return 0;
}
