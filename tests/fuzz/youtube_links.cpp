// The video links a user submits and the titles the oEmbed endpoint answers, as the video
// engine reads them. Whatever they hold: an id, when one is found, is a non-empty run of ASCII
// letters, digits, "-" and "_" that occurs in the text; a slug is a non-empty stem of at most
// 80 bytes of lower-case letters, digits and inner hyphens, and slugging it again changes
// nothing; the file name ends in "-<id>.md"; a percent-encoded text holds only unreserved
// characters and "%XX" escapes, and is three times as long at most.

#include <string>
#include <string_view>

#include "services/ingest/smart_ingest_youtube_engine.hpp"
#include "support/fuzz_input.hpp"

namespace {

namespace engine = zarvo_backend::services::smart_ingest_youtube_engine;

bool slug_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

bool id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool upper_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto id = engine::parse_video_id(text);
  if (id) {
    ZARVO_FUZZ_CHECK(!id->empty());
    for (char c : *id) ZARVO_FUZZ_CHECK(id_char(c));
    ZARVO_FUZZ_CHECK(text.find(*id) != std::string_view::npos);
  }

  const std::string slug = engine::slugify(text);
  ZARVO_FUZZ_CHECK(!slug.empty() && slug.size() <= 80);
  ZARVO_FUZZ_CHECK(slug.front() != '-' && slug.back() != '-');
  ZARVO_FUZZ_CHECK(slug.find("--") == std::string::npos);
  for (char c : slug) ZARVO_FUZZ_CHECK(slug_char(c));
  ZARVO_FUZZ_CHECK(engine::slugify(slug) == slug);

  const std::string video = id ? *id : std::string("x");
  const std::string name = engine::filename_for(std::string(text), video);
  ZARVO_FUZZ_CHECK(name == slug + "-" + video + ".md");

  const std::string encoded = engine::percent_encode(text);
  ZARVO_FUZZ_CHECK(encoded.size() <= text.size() * 3);
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    if (c == '%') {
      ZARVO_FUZZ_CHECK(i + 2 < encoded.size());
      ZARVO_FUZZ_CHECK(upper_hex(encoded[i + 1]) && upper_hex(encoded[i + 2]));
      i += 2;
      continue;
    }
    ZARVO_FUZZ_CHECK(id_char(c) || c == '.' || c == '~');
  }
  return 0;
}
