/*
 * Converts search requests and responses to and from JSON; a hit has its own writer, which
 * flattens whichever payload is set into one object, and a reader that always fails.
 */
#include "models/entities/search.hpp"

#include "platform/json_record.hpp"

namespace zarvo_backend::models::search {

namespace {

SearchResult read_search_result(const boost::json::value& v, platform::json::Context& c) {
  platform::json::fail(c, "a search hit is never read");
}

boost::json::value write_search_result(const SearchResult& hit) {
  boost::json::value out;
  auto& o = out.emplace_object();
  // The file wins if both payloads are set; with neither, the entity would be dereferenced while
  // empty, so one must be set.
  const auto payload =
      hit.file ? platform::json::write_ordered(*hit.file) : platform::json::write_ordered(*hit.entity);
  o["kind"] = hit.file ? "file" : "entity";
  // Boost.JSON objects keep insertion order, so "kind" stays first.
  for (const auto& member : payload.as_object()) o[member.key()] = member.value();
  return out;
}

}  // namespace

ZARVO_JSON_ENUM_IMPL(SearchScope)
ZARVO_JSON_ENUM_IMPL(MatchedFieldRole)
ZARVO_JSON_RECORD_IMPL(SearchRequest, .defaults = {"scope", "roots", "file_names_only"})
ZARVO_JSON_RECORD_IMPL(EntityResultPayload,
                       .skip_if_none = {"matched_geo_field", "relation", "distance_m", "geometry"})
ZARVO_JSON_RECORD_IMPL(FileResultPayload)
ZARVO_JSON_CUSTOM_IMPL(SearchResult, read_search_result, write_search_result)
ZARVO_JSON_RECORD_IMPL(SearchResponse)

}  // namespace zarvo_backend::models::search
