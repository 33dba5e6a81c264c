// Answers of a Nominatim-compatible geocoder: a read either gives one candidate per hit with the
// six members (bbox null or four numbers or nulls, a geometry, a display name), or fails
// with a std::exception. Nothing else may escape.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>

#include <boost/json.hpp>

#include "agent/tools/query/geocode_place.hpp"
#include "support/fuzz_input.hpp"

namespace {

namespace gp = zarvo_backend::agent::tools::geocode_place;

using zarvo_fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  boost::json::array candidates;
  try {
    candidates = gp::candidates_from_answer(body);
  } catch (const std::exception&) {
    return 0;
  }
  // A plain reading of the same text (when it takes it) sees as many hits.
  boost::json::error_code ec;
  const auto plain = boost::json::parse(body, ec);
  if (!ec && plain.is_array())
    check(plain.as_array().size() == candidates.size(), "another number of candidates");
  for (const auto& candidate : candidates) {
    const auto& c = candidate.as_object();
    check(c.size() == 6, "another set of members");
    check(c.at("display_name").is_string(), "a display name that is not text");
    const auto& bbox = c.at("bbox");
    check(bbox.is_null() || (bbox.is_array() && bbox.as_array().size() == 4), "a bbox of another shape");
    check(!c.at("geometry").is_null(), "no geometry");
  }
  return 0;
}
