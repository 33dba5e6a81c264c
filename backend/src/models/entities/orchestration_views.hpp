#pragma once
// Entity groups, saved views, row bookmarks and custom field types, with their requests and the
// portable seed forms of groups and custom field types.

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <vector>

#include "models/entities/orchestration_entities.hpp"
#include "platform/json.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::models::orchestration {

// A row of `entity_groups`.
struct EntityGroup {
  Uuid group_id;
  Uuid user_id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> icon;
  std::optional<Uuid> source_blueprint_id;
  Timestamp created_at;
  Timestamp updated_at;

  static EntityGroup from_row(const platform::pg::Row& row);
};
BOOST_DESCRIBE_STRUCT(EntityGroup, (),
                      (group_id, user_id, name, description, icon, source_blueprint_id, created_at,
                       updated_at))
ZARVO_JSON_RECORD(EntityGroup)

// A row of `saved_views`.
struct SavedView {
  Uuid view_id;
  Uuid user_id;
  std::string context_key;
  std::string name;
  boost::json::value config;  // the UI's view state, opaque here
  bool is_default = false;
  Timestamp created_at;
  Timestamp updated_at;

  static SavedView from_row(const platform::pg::Row& row);
};
BOOST_DESCRIBE_STRUCT(SavedView, (),
                      (view_id, user_id, context_key, name, config, is_default, created_at, updated_at))
ZARVO_JSON_RECORD(SavedView)

// The context key of the views of one entity type that blueprint application creates and
// blueprint export reads: "entity_type:" and the type's id.
std::string entity_type_context_key(const Uuid& entity_type_id);

// A row of `view_row_bookmarks`.
struct ViewRowBookmark {
  Uuid bookmark_id;
  Uuid user_id;
  std::string context_key;
  std::optional<Uuid> view_id;  // none: the default table view of the context
  Uuid row_id;
  Timestamp created_at;
  Timestamp updated_at;

  static ViewRowBookmark from_row(const platform::pg::Row& row);
};
BOOST_DESCRIBE_STRUCT(ViewRowBookmark, (),
                      (bookmark_id, user_id, context_key, view_id, row_id, created_at, updated_at))
ZARVO_JSON_RECORD(ViewRowBookmark)

// A row of `custom_field_types`.
struct CustomFieldType {
  Uuid type_id;
  std::optional<Uuid> user_id;  // none for a system type
  std::string name;
  std::optional<std::string> description;
  std::string base_type;
  boost::json::value validation_rules;
  boost::json::value display_config;
  bool is_system = false;
  Timestamp created_at;
  Timestamp updated_at;

  static CustomFieldType from_row(const platform::pg::Row& row);
};
BOOST_DESCRIBE_STRUCT(CustomFieldType, (),
                      (type_id, user_id, name, description, base_type, validation_rules, display_config,
                       is_system, created_at, updated_at))
ZARVO_JSON_RECORD(CustomFieldType)

struct EntityGroupListResponse {
  std::vector<EntityGroup> data;
};
BOOST_DESCRIBE_STRUCT(EntityGroupListResponse, (), (data))
ZARVO_JSON_RECORD(EntityGroupListResponse)

struct SavedViewListResponse {
  std::vector<SavedView> data;
};
BOOST_DESCRIBE_STRUCT(SavedViewListResponse, (), (data))
ZARVO_JSON_RECORD(SavedViewListResponse)

struct CustomFieldTypeListResponse {
  std::vector<CustomFieldType> data;
};
BOOST_DESCRIBE_STRUCT(CustomFieldTypeListResponse, (), (data))
ZARVO_JSON_RECORD(CustomFieldTypeListResponse)

// ------------------------------------------------------------------------------------------------
// Requests; a none member of an update keeps the stored value.

struct CreateEntityGroupRequest {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> icon;
  std::optional<Uuid> source_blueprint_id;
};
BOOST_DESCRIBE_STRUCT(CreateEntityGroupRequest, (), (name, description, icon, source_blueprint_id))
ZARVO_JSON_RECORD(CreateEntityGroupRequest)

struct UpdateEntityGroupRequest {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> icon;
};
BOOST_DESCRIBE_STRUCT(UpdateEntityGroupRequest, (), (name, description, icon))
ZARVO_JSON_RECORD(UpdateEntityGroupRequest)

struct CreateSavedViewRequest {
  std::string context_key;
  std::string name;
  boost::json::value config;       // required; null is stored as null
  std::optional<bool> is_default;  // none is stored as false
};
BOOST_DESCRIBE_STRUCT(CreateSavedViewRequest, (), (context_key, name, config, is_default))
ZARVO_JSON_RECORD(CreateSavedViewRequest)

struct UpdateSavedViewRequest {
  std::optional<std::string> name;
  std::optional<boost::json::value> config;  // null counts as absent
  std::optional<bool> is_default;
};
BOOST_DESCRIBE_STRUCT(UpdateSavedViewRequest, (), (name, config, is_default))
ZARVO_JSON_RECORD(UpdateSavedViewRequest)

struct UpsertViewRowBookmarkRequest {
  std::string context_key;
  std::optional<Uuid> view_id;
  Uuid row_id;
};
BOOST_DESCRIBE_STRUCT(UpsertViewRowBookmarkRequest, (), (context_key, view_id, row_id))
ZARVO_JSON_RECORD(UpsertViewRowBookmarkRequest)

// Query string of the bookmark read and delete endpoints.
struct ViewRowBookmarkQuery {
  std::string context_key;
  std::optional<Uuid> view_id;
};
BOOST_DESCRIBE_STRUCT(ViewRowBookmarkQuery, (), (context_key, view_id))
ZARVO_JSON_RECORD(ViewRowBookmarkQuery)

struct CreateCustomFieldTypeRequest {
  std::string name;
  std::optional<std::string> description;
  std::string base_type;
  std::optional<boost::json::value> validation_rules;  // none is stored as {}
  std::optional<boost::json::value> display_config;    // none is stored as {}
};
BOOST_DESCRIBE_STRUCT(CreateCustomFieldTypeRequest, (),
                      (name, description, base_type, validation_rules, display_config))
ZARVO_JSON_RECORD(CreateCustomFieldTypeRequest)

struct UpdateCustomFieldTypeRequest {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> base_type;
  std::optional<boost::json::value> validation_rules;
  std::optional<boost::json::value> display_config;
};
BOOST_DESCRIBE_STRUCT(UpdateCustomFieldTypeRequest, (),
                      (name, description, base_type, validation_rules, display_config))
ZARVO_JSON_RECORD(UpdateCustomFieldTypeRequest)

// ------------------------------------------------------------------------------------------------
// Seed forms.

struct SeedGroup {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> icon;
};
BOOST_DESCRIBE_STRUCT(SeedGroup, (), (name, description, icon))
ZARVO_JSON_RECORD(SeedGroup)

struct SeedCustomFieldType {
  std::string name;
  std::optional<std::string> description;
  std::string base_type;
  boost::json::value validation_rules;  // required, any JSON value
  boost::json::value display_config;    // required, any JSON value
};
BOOST_DESCRIBE_STRUCT(SeedCustomFieldType, (),
                      (name, description, base_type, validation_rules, display_config))
ZARVO_JSON_RECORD(SeedCustomFieldType)

}  // namespace zarvo_backend::models::orchestration
