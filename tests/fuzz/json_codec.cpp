// The JSON codec: text is parsed, written and parsed again, and the two values are equal;
// the writer piece by piece (json_writer) writes the same text as the document writer; the
// nesting limit (128 levels) of both parsers holds.

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <string>

#include "llm_core/streaming.hpp"
#include "platform/json.hpp"
#include "platform/json_writer.hpp"
#include "support/fuzz_input.hpp"

namespace {

int depth_of(const boost::json::value& v) {
  int deepest = 0;
  if (v.is_array()) {
    for (const auto& e : v.get_array()) deepest = std::max(deepest, depth_of(e));
    return deepest + 1;
  }
  if (v.is_object()) {
    for (const auto& m : v.get_object()) deepest = std::max(deepest, depth_of(m.value()));
    return deepest + 1;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  boost::json::value first;
  try {
    first = platform::json::parse_value(text);
  } catch (const platform::json::ParseError&) {
    return 0;
  }
  ZARVO_FUZZ_CHECK(depth_of(first) <= 128);
  const std::string written = boost::json::serialize(first);
  const boost::json::value second = platform::json::parse_value(written);
  ZARVO_FUZZ_CHECK(platform::json::equal(first, second), "%s", written.c_str());

  // The piece-by-piece writer gives the text of the sorted document.
  std::string appended;
  platform::json::append(appended, first);
  boost::json::value sorted = first;
  platform::json::sort_keys(sorted);
  ZARVO_FUZZ_CHECK(platform::json::equal(platform::json::parse_value(appended), sorted));

  // The services' own parser keeps to its nesting limit.
  std::error_code ec;
  const auto limited = boost::json::parse(text, ec, {}, zarvo_llm_core::streaming::json_options());
  if (!ec) ZARVO_FUZZ_CHECK(depth_of(limited) <= 128);
  return 0;
}
