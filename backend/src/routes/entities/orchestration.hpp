#pragma once
// The entity endpoints under /api/orchestration: entity types, their field migration and edit
// locks, rows and their history, relationships and row links, groups, saved views, bookmarks,
// custom field types and the older search route. Each handler reads the
// request's pool, the caller, the path id and the body in that order, calls the services and answers.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "models/entities/orchestration_entities.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "routes/registry.hpp"

namespace zarvo_backend::routes::orchestration {

// The count of row writes of the default backfill.
struct BackfillResponse {
  std::uint64_t rows_updated = 0;
};
BOOST_DESCRIBE_STRUCT(BackfillResponse, (), (rows_updated))
ZARVO_JSON_RECORD(BackfillResponse)

struct SetFieldConfidenceRequest {
  std::string field;
  std::optional<double> confidence;  // absent and null clear the confidence
};
BOOST_DESCRIBE_STRUCT(SetFieldConfidenceRequest, (), (field, confidence))
ZARVO_JSON_RECORD(SetFieldConfidenceRequest)

// The number of links the reference backfill inserted.
struct BackfillLinksResponse {
  std::uint64_t links_created = 0;
};
BOOST_DESCRIBE_STRUCT(BackfillLinksResponse, (), (links_created))
ZARVO_JSON_RECORD(BackfillLinksResponse)

// The query string of the saved view list.
struct SavedViewQuery {
  std::string context_key;
};
BOOST_DESCRIBE_STRUCT(SavedViewQuery, (), (context_key))
ZARVO_JSON_RECORD(SavedViewQuery)

// The query string of the older search route.
struct GlobalSearchQuery {
  std::string q;
  std::optional<std::string> entity_type_ids;  // comma-separated
  std::optional<std::string> group_ids;        // comma-separated
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;
};
BOOST_DESCRIBE_STRUCT(GlobalSearchQuery, (), (q, entity_type_ids, group_ids, limit, offset))
ZARVO_JSON_RECORD(GlobalSearchQuery)

// The UUIDs of a comma-separated list, pieces trimmed, those that do not parse dropped; absent
// when none is left.
std::optional<std::vector<platform::Uuid>> parse_id_list(const std::optional<std::string>& text);

using Handler = platform::http::Response(const AppState& state, platform::http::Request& request);

Handler list_entity_types;
Handler create_entity_type;
Handler bulk_delete_entity_types;
Handler get_entity_type;
Handler update_entity_type;
Handler delete_entity_type;
Handler migrate_entity_type_field;
Handler backfill_default_columns;

Handler get_entity_lock;
Handler acquire_entity_lock;
Handler release_entity_lock;

Handler list_entity_rows;
Handler create_entity_row;
Handler get_entity_row;
Handler update_entity_row;
Handler delete_entity_row;
Handler get_row_history;
Handler set_row_field_confidence;

Handler list_relationships;
Handler create_relationship;
Handler relationship_link_counts;
Handler delete_relationship;
Handler list_entity_type_relationships;

Handler link_rows;
Handler unlink_rows;
Handler list_linked_rows;
Handler row_link_counts_for_entity_type;
Handler row_link_pairs_for_entity_type;
Handler backfill_reference_links;

Handler list_groups;
Handler create_group;
Handler get_group;
Handler update_group;
Handler delete_group;

Handler list_saved_views;
Handler create_saved_view;
Handler get_saved_view;
Handler update_saved_view;
Handler delete_saved_view;

Handler get_view_row_bookmark;
Handler upsert_view_row_bookmark;
Handler delete_view_row_bookmark;

Handler list_custom_field_types;
Handler create_custom_field_type;
Handler get_custom_field_type;
Handler update_custom_field_type;
Handler delete_custom_field_type;

Handler global_search;

void register_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::orchestration
