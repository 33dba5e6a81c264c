#pragma once
// The records of the global search: what a caller asks for and the hits it gets back, rows of
// the caller's entity types and files below the folders the caller names.

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "platform/json.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::models::search {

// Which branches of the search may run.
enum class SearchScope { Entities, Files };
BOOST_DESCRIBE_ENUM(SearchScope, Entities, Files)
ZARVO_JSON_ENUM(SearchScope)

// The body of POST /api/search; also accepted as an array of the ten members in this order.
struct SearchRequest {
  std::string q;
  std::vector<SearchScope> scope;  // empty runs every branch
  std::optional<std::vector<platform::Uuid>> entity_type_ids;
  std::optional<std::vector<platform::Uuid>> group_ids;
  std::vector<std::string> roots;
  std::optional<std::vector<std::string>> root_filter;
  std::optional<std::string> path_prefix;
  bool file_names_only = false;
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;
};
BOOST_DESCRIBE_STRUCT(SearchRequest, (),
                      (q, scope, entity_type_ids, group_ids, roots, root_filter, path_prefix, file_names_only,
                       limit, offset))
ZARVO_JSON_RECORD(SearchRequest)

// How the field a hit is attributed to relates to the row.
enum class MatchedFieldRole { Display, Body, None };
BOOST_DESCRIBE_ENUM(MatchedFieldRole, Display, Body, None)
ZARVO_JSON_ENUM(MatchedFieldRole)

// One row found by the entity branch. The last four members are left out when unset (the
// global search never sets them).
struct EntityResultPayload {
  platform::Uuid row_id;
  platform::Uuid entity_type_id;
  std::string entity_type_label;
  std::optional<std::string> group_name;
  std::string title;
  std::optional<std::string> matched_field;
  MatchedFieldRole matched_field_role = MatchedFieldRole::None;
  std::optional<std::string> snippet;
  std::vector<std::string> also_matches_in;
  boost::json::value data;
  std::uint8_t score_tier = 4;
  platform::Timestamp created_at;
  platform::Timestamp updated_at;
  std::optional<std::string> matched_geo_field;
  std::optional<std::string> relation;
  std::optional<double> distance_m;
  std::optional<boost::json::value> geometry;
};
BOOST_DESCRIBE_STRUCT(EntityResultPayload, (),
                      (row_id, entity_type_id, entity_type_label, group_name, title, matched_field,
                       matched_field_role, snippet, also_matches_in, data, score_tier, created_at, updated_at,
                       matched_geo_field, relation, distance_m, geometry))
ZARVO_JSON_RECORD(EntityResultPayload)

// One file found by the file branch; `path` and `title` are its path below the folder it was
// found under, `absolute_path` its canonical path.
struct FileResultPayload {
  std::string path;
  std::string absolute_path;
  std::string title;
  std::optional<std::string> snippet;
  std::uint64_t match_count = 0;
  std::optional<std::uint64_t> first_match_line;
  std::uint8_t score_tier = 0;
  bool content_scanned = false;
  platform::Timestamp updated_at;
};
BOOST_DESCRIBE_STRUCT(FileResultPayload, (),
                      (path, absolute_path, title, snippet, match_count, first_match_line, score_tier,
                       content_scanned, updated_at))
ZARVO_JSON_RECORD(FileResultPayload)

// One hit: written as an object whose first member "kind" ("entity" or "file") is followed by
// the members of the payload that is set.
struct SearchResult {
  std::optional<EntityResultPayload> entity;
  std::optional<FileResultPayload> file;
};
ZARVO_JSON_RECORD(SearchResult)

// The answer of POST /api/search.
struct SearchResponse {
  std::string query;
  std::vector<SearchResult> results;
  std::int64_t total_count = 0;
  std::int64_t limit = 0;
  std::int64_t offset = 0;
  bool has_more = false;
  std::uint64_t files_examined = 0;
  bool files_truncated = false;
};
BOOST_DESCRIBE_STRUCT(SearchResponse, (),
                      (query, results, total_count, limit, offset, has_more, files_examined, files_truncated))
ZARVO_JSON_RECORD(SearchResponse)

}  // namespace zarvo_backend::models::search
