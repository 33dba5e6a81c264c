#pragma once
// Relationships between entity types, the links between rows under them, and the aggregate
// records the link views read.

#include <boost/describe/class.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/entities/orchestration_entities.hpp"
#include "platform/json.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::models::orchestration {

// A row of `custom_entity_relationships`.
struct CustomEntityRelationship {
  Uuid relationship_id;
  Uuid user_id;
  Uuid source_entity_type_id;
  Uuid target_entity_type_id;
  std::string relationship_type;  // "one_to_one", "one_to_many" or "many_to_many"
  std::string name;
  std::optional<std::string> foreign_key_field;
  std::optional<std::string> parent_side;  // "source", "target" or none
  Timestamp created_at;

  static CustomEntityRelationship from_row(const platform::pg::Row& row);
};
BOOST_DESCRIBE_STRUCT(CustomEntityRelationship, (),
                      (relationship_id, user_id, source_entity_type_id, target_entity_type_id,
                       relationship_type, name, foreign_key_field, parent_side, created_at))
ZARVO_JSON_RECORD(CustomEntityRelationship)

// The three relationship types, and the refusal of relationship creation for any other text.
bool is_relationship_type(std::string_view text);
inline constexpr std::string_view kInvalidRelationshipTypeMessage =
    "relationship_type must be 'one_to_one', 'one_to_many', or 'many_to_many'";

// The relationship type of a description that states none: "one_to_many".
std::string default_relationship_type();

struct CreateRelationshipRequest {
  Uuid source_entity_type_id;
  Uuid target_entity_type_id;
  std::string relationship_type;
  std::string name;
  std::optional<std::string> foreign_key_field;
  std::optional<std::string> parent_side;
};
BOOST_DESCRIBE_STRUCT(CreateRelationshipRequest, (),
                      (source_entity_type_id, target_entity_type_id, relationship_type, name,
                       foreign_key_field, parent_side))
ZARVO_JSON_RECORD(CreateRelationshipRequest)

// A row of `custom_entity_row_links`.
struct CustomEntityRowLink {
  Uuid link_id;
  Uuid relationship_id;
  Uuid source_row_id;
  Uuid target_row_id;
  Timestamp created_at;

  static CustomEntityRowLink from_row(const platform::pg::Row& row);
};
BOOST_DESCRIBE_STRUCT(CustomEntityRowLink, (),
                      (link_id, relationship_id, source_row_id, target_row_id, created_at))
ZARVO_JSON_RECORD(CustomEntityRowLink)

struct LinkRowsRequest {
  Uuid source_row_id;
  Uuid target_row_id;
};
BOOST_DESCRIBE_STRUCT(LinkRowsRequest, (), (source_row_id, target_row_id))
ZARVO_JSON_RECORD(LinkRowsRequest)

// One linked pair seen from one row of an entity type.
struct RowLinkPair {
  Uuid row_id;
  Uuid linked_row_id;
  Uuid relationship_id;
  std::string relationship_name;

  static RowLinkPair from_row(const platform::pg::Row& row);
};
BOOST_DESCRIBE_STRUCT(RowLinkPair, (), (row_id, linked_row_id, relationship_id, relationship_name))
ZARVO_JSON_RECORD(RowLinkPair)

// How many links one row has under one relationship, whichever end it is.
struct RowLinkCount {
  Uuid row_id;
  Uuid relationship_id;
  std::string relationship_name;
  std::int64_t link_count = 0;

  static RowLinkCount from_row(const platform::pg::Row& row);
};
BOOST_DESCRIBE_STRUCT(RowLinkCount, (), (row_id, relationship_id, relationship_name, link_count))
ZARVO_JSON_RECORD(RowLinkCount)

// How many links one relationship has.
struct RelationshipLinkCount {
  Uuid relationship_id;
  std::int64_t link_count = 0;

  static RelationshipLinkCount from_row(const platform::pg::Row& row);
};
BOOST_DESCRIBE_STRUCT(RelationshipLinkCount, (), (relationship_id, link_count))
ZARVO_JSON_RECORD(RelationshipLinkCount)

struct RelationshipListResponse {
  std::vector<CustomEntityRelationship> data;
};
BOOST_DESCRIBE_STRUCT(RelationshipListResponse, (), (data))
ZARVO_JSON_RECORD(RelationshipListResponse)

struct RowLinkListResponse {
  std::vector<CustomEntityRow> data;
};
BOOST_DESCRIBE_STRUCT(RowLinkListResponse, (), (data))
ZARVO_JSON_RECORD(RowLinkListResponse)

struct RowLinkPairsResponse {
  std::vector<RowLinkPair> data;
};
BOOST_DESCRIBE_STRUCT(RowLinkPairsResponse, (), (data))
ZARVO_JSON_RECORD(RowLinkPairsResponse)

struct RowLinkCountsResponse {
  std::vector<RowLinkCount> data;
};
BOOST_DESCRIBE_STRUCT(RowLinkCountsResponse, (), (data))
ZARVO_JSON_RECORD(RowLinkCountsResponse)

struct RelationshipLinkCountsResponse {
  std::vector<RelationshipLinkCount> data;
};
BOOST_DESCRIBE_STRUCT(RelationshipLinkCountsResponse, (), (data))
ZARVO_JSON_RECORD(RelationshipLinkCountsResponse)

// The agent's view of a relationship asked about from `asked_entity_type_id`: seven members,
// keys sorted; "direction" is "outgoing" when the asked type is the source (also for a
// relationship of a type to itself), else "incoming".
boost::json::object relationship_summary(const CustomEntityRelationship& relationship,
                                         const Uuid& asked_entity_type_id);

}  // namespace zarvo_backend::models::orchestration
