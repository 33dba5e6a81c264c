#pragma once
// The records of the global search: what a caller asks for and the hits it gets back. Only the
// entity hit exists so far; the search over files adds its own kind of hit.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::models::search {

struct SearchRequest {
  std::string q;
  std::vector<std::string> scope;  // "entities" and/or "files"; empty runs every branch
  std::optional<std::vector<platform::Uuid>> entity_type_ids;
  std::optional<std::vector<platform::Uuid>> group_ids;
  std::vector<std::string> roots;
  std::optional<std::vector<std::string>> root_filter;
  std::optional<std::string> path_prefix;
  bool file_names_only = false;
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;
};

// One row found by the entity branch.
struct EntityResultPayload {
  platform::Uuid row_id;
  platform::Uuid entity_type_id;
  std::string entity_type_label;
  std::optional<std::string> group_name;
  std::optional<std::string> matched_field;
  std::vector<std::string> also_matches_in;
  boost::json::value data;
  platform::Timestamp created_at;
  platform::Timestamp updated_at;
};

// One hit; `entity` is set for a row.
struct SearchResult {
  std::optional<EntityResultPayload> entity;
};

// A page of hits and the number of hits before paging.
struct SearchPage {
  std::vector<SearchResult> results;
  std::int64_t total_count = 0;
};

}  // namespace zarvo_backend::models::search
