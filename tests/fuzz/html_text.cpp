// Web pages through fetch_url's text extraction: any bytes (decoded as a page would be) give
// valid UTF-8 text without a blank run of more than one empty line and without ends of white
// space.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/tools/web/fetch_url.hpp"
#include "platform/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string page =
      platform::text::from_utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string text = zarvo_backend::agent::tools::fetch_url::extract_page_text(page);
  if (!platform::text::is_valid_utf8(text)) {
    std::fprintf(stderr, "the text is not UTF-8\n");
    std::abort();
  }
  if (text.find("\n\n\n") != std::string::npos) {
    std::fprintf(stderr, "more than one empty line in a row\n");
    std::abort();
  }
  if (!text.empty() &&
      (text.front() == '\n' || text.back() == '\n' || text.front() == ' ' || text.back() == ' ')) {
    std::fprintf(stderr, "white space at an end\n");
    std::abort();
  }
  return 0;
}
