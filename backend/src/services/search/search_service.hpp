#pragma once
// The global search: one query over the caller's entity rows and the files below the folders
// the request names. Each branch scores its hits into tiers; the two lists are merged into the
// one hit order (tier ascending, weight descending, newest first, stable), then paged.

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "models/entities/orchestration_entities.hpp"
#include "models/entities/search.hpp"
#include "platform/pg.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::services::search_service {

// A hit with the keys of the hit order.
struct ScoredResult {
  models::search::SearchResult result;
  std::uint8_t tier = 4;
  std::uint64_t weight = 0;
  platform::Timestamp recency;
};

// The text lower-cased with full Unicode rules (ASCII text without ICU).
std::string lower_case(std::string_view text);

// A boolean, number or string as text; none for null, an array or an object.
std::optional<std::string> json_to_string(const boost::json::value& value);

// The row's title: the title field's text when it is not blank, else the first member (in byte
// order of the names) whose text is not blank, else "(untitled)".
std::string render_title(const boost::json::value& data, const std::optional<std::string>& title_field);

// The text around the first occurrence of `lowered_needle` in the lower-cased `text`: 40
// characters before it and 80 after, "…" where the text was cut; none for an empty needle or
// none found. The excerpt keeps the letter case of `text`.
std::optional<std::string> build_snippet(std::string_view text, std::string_view lowered_needle);

// How a row that matched is shown and ranked.
struct EntityScore {
  std::string title;
  std::optional<std::string> matched_field;
  models::search::MatchedFieldRole role = models::search::MatchedFieldRole::None;
  std::optional<std::string> snippet;
  std::vector<std::string> also_matches_in;
  std::uint8_t tier = 4;
};
// Tiers 1 to 3 when the title field's text equals, starts with or contains the query; else 4,
// attributed to the first other matching field (or to none).
EntityScore score_entity_row(const models::orchestration::GlobalSearchResult& row,
                             std::string_view lowered_query, const std::optional<std::string>& title_field);

// The hit of a row listed while browsing (blank query): tier 4, titled without a title field.
models::search::EntityResultPayload empty_query_payload(models::orchestration::GlobalSearchResult row);

// The name of the type's title field: its first field of a text-like kind.
std::optional<std::string> title_field_of(const boost::json::value& field_definitions);

// The search with the effective `limit` (20 when absent, clamped to 1..100) and `offset` (0 when
// absent or negative). The file branch runs beside the entity branch on a thread of its own when
// the scope allows it and `roots` is not empty. Throws AppError: the errors of listing the
// caller's entity types, and the internal "file search join: …". `stop` ends the file branch's
// walk early: the answer then holds the files found so far and says `files_truncated`.
models::search::SearchResponse execute_search(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                              const models::search::SearchRequest& request,
                                              std::stop_token stop = {});

}  // namespace zarvo_backend::services::search_service
