#include "services/search/search_service.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "services/rows/entity_row_service.hpp"

namespace zarvo_backend::services::search_service {

using models::search::EntityResultPayload;
using models::search::SearchPage;
using models::search::SearchRequest;
using models::search::SearchResult;

namespace {

constexpr std::int64_t kDefaultLimit = 20;
constexpr std::int64_t kMaxLimit = 100;

bool runs_entities(const SearchRequest& request) {
  return request.scope.empty() ||
         std::find(request.scope.begin(), request.scope.end(), "entities") != request.scope.end();
}

EntityResultPayload entity_payload(models::orchestration::GlobalSearchResult hit) {
  EntityResultPayload out;
  out.row_id = hit.row_id;
  out.entity_type_id = hit.entity_type_id;
  out.entity_type_label = std::move(hit.entity_type_name);
  out.group_name = std::move(hit.group_name);
  if (!hit.matching_fields.empty()) {
    out.matched_field = std::move(hit.matching_fields.front());
    out.also_matches_in.assign(std::make_move_iterator(hit.matching_fields.begin() + 1),
                               std::make_move_iterator(hit.matching_fields.end()));
  }
  out.data = std::move(hit.data);
  out.created_at = hit.created_at;
  out.updated_at = hit.updated_at;
  return out;
}

}  // namespace

SearchPage execute_search(platform::pg::Pool& pool, const platform::Uuid& user_id,
                          const SearchRequest& request) {
  const std::int64_t limit = std::clamp(request.limit.value_or(kDefaultLimit), std::int64_t{1}, kMaxLimit);
  const std::int64_t offset = std::max(request.offset.value_or(0), std::int64_t{0});

  SearchPage page;
  if (!runs_entities(request)) return page;
  // Every hit, newest first, so that the total is known before the page is cut.
  auto hits = entity_row_service::search_across_entities(
      pool, user_id, request.q, request.entity_type_ids, request.group_ids,
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()), 0);
  page.total_count = static_cast<std::int64_t>(hits.size());
  const auto first = std::min(static_cast<std::size_t>(offset), hits.size());
  const auto last = std::min(first + static_cast<std::size_t>(limit), hits.size());
  for (auto i = first; i < last; ++i)
    page.results.push_back(SearchResult{entity_payload(std::move(hits[i]))});
  return page;
}

}  // namespace zarvo_backend::services::search_service
