// Caption documents in the json3 format through youtube_transcript_fetcher's flattening: a
// document either becomes lines or fails with CaptionsInvalid. The text is valid UTF-8 without
// empty lines or white space at its ends; with timestamps every line starts with one, and both
// forms have as many lines.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/tools/web/youtube_transcript_fetcher.hpp"
#include "platform/text.hpp"
#include "support/fuzz_input.hpp"

namespace {

namespace yt = zarvo_backend::agent::tools::youtube_transcript_fetcher;

using zarvo_fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  std::string plain, stamped;
  try {
    plain = yt::flatten_json3(body, false);
  } catch (const yt::CaptionsInvalid&) {
    try {
      yt::flatten_json3(body, true);
    } catch (const yt::CaptionsInvalid&) {
      return 0;
    }
    check(false, "only the timestamped form was read");
  }
  stamped = yt::flatten_json3(body, true);
  for (const std::string* text : {&plain, &stamped}) {
    check(platform::text::is_valid_utf8(*text), "the text is not UTF-8");
    check(text->find("\n\n") == std::string::npos, "an empty line");
    check(platform::text::trim(*text).size() == text->size(), "white space at an end");
  }
  check(std::count(plain.begin(), plain.end(), '\n') == std::count(stamped.begin(), stamped.end(), '\n'),
        "the forms have different numbers of lines");
  if (!stamped.empty()) {
    std::size_t start = 0;
    while (start < stamped.size()) {
      check(stamped[start] == '[', "a line without its timestamp");
      const std::size_t end = stamped.find('\n', start);
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return 0;
}
