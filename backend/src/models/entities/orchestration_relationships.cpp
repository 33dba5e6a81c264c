/*
 * Turns rows of the relationship and link queries into records, and defines the JSON conversions
 * of these, their requests and their list answers. Each from_row picks its columns by name, so a
 * query may return them in any order but must use exactly these names. The functions beside them
 * hold the accepted relationship types, the default one, and the summary of a relationship as seen
 * from one entity type. Nothing here runs a query or keeps state.
 */
#include "models/entities/orchestration_relationships.hpp"

#include "models/entities/orchestration_support.hpp"

namespace zarvo_backend::models::orchestration {

ZARVO_JSON_RECORD_IMPL(CustomEntityRelationship)
ZARVO_JSON_RECORD_IMPL(CreateRelationshipRequest)
ZARVO_JSON_RECORD_IMPL(CustomEntityRowLink)
ZARVO_JSON_RECORD_IMPL(LinkRowsRequest)
ZARVO_JSON_RECORD_IMPL(RowLinkPair)
ZARVO_JSON_RECORD_IMPL(RowLinkCount)
ZARVO_JSON_RECORD_IMPL(RelationshipLinkCount)
ZARVO_JSON_RECORD_IMPL(RelationshipListResponse)
ZARVO_JSON_RECORD_IMPL(RowLinkListResponse)
ZARVO_JSON_RECORD_IMPL(RowLinkPairsResponse)
ZARVO_JSON_RECORD_IMPL(RowLinkCountsResponse)
ZARVO_JSON_RECORD_IMPL(RelationshipLinkCountsResponse)

bool is_relationship_type(std::string_view text) {
  // The match is exact, so "One_To_Many" or an empty text gives false.
  // kInvalidRelationshipTypeMessage names the same three texts and has to change with this list.
  return text == "one_to_one" || text == "one_to_many" || text == "many_to_many";
}

std::string default_relationship_type() {
  // Must stay one of the texts that is_relationship_type accepts.
  return "one_to_many";
}

CustomEntityRelationship CustomEntityRelationship::from_row(const platform::pg::Row& row) {
  CustomEntityRelationship r;
  r.relationship_id = row.get<Uuid>("relationship_id");
  r.user_id = row.get<Uuid>("user_id");
  r.source_entity_type_id = row.get<Uuid>("source_entity_type_id");
  r.target_entity_type_id = row.get<Uuid>("target_entity_type_id");
  // Copied as stored; is_relationship_type is not applied to rows that are read.
  r.relationship_type = row.get<std::string>("relationship_type");
  r.name = row.get<std::string>("name");
  // This and parent_side are read as optionals, so a row without them still gives a record.
  r.foreign_key_field = row.get<std::optional<std::string>>("foreign_key_field");
  r.parent_side = row.get<std::optional<std::string>>("parent_side");
  r.created_at = row.get<Timestamp>("created_at");
  return r;
}

CustomEntityRowLink CustomEntityRowLink::from_row(const platform::pg::Row& row) {
  CustomEntityRowLink l;
  l.link_id = row.get<Uuid>("link_id");
  l.relationship_id = row.get<Uuid>("relationship_id");
  l.source_row_id = row.get<Uuid>("source_row_id");
  l.target_row_id = row.get<Uuid>("target_row_id");
  l.created_at = row.get<Timestamp>("created_at");
  return l;
}

RowLinkPair RowLinkPair::from_row(const platform::pg::Row& row) {
  RowLinkPair p;
  p.row_id = row.get<Uuid>("row_id");
  p.linked_row_id = row.get<Uuid>("linked_row_id");
  p.relationship_id = row.get<Uuid>("relationship_id");
  // The link record has no name of its own, so the query must supply the relationship's name under
  // this alias.
  p.relationship_name = row.get<std::string>("relationship_name");
  return p;
}

RowLinkCount RowLinkCount::from_row(const platform::pg::Row& row) {
  RowLinkCount c;
  c.row_id = row.get<Uuid>("row_id");
  c.relationship_id = row.get<Uuid>("relationship_id");
  c.relationship_name = row.get<std::string>("relationship_name");
  // 64 bits wide, as is the bigint that PostgreSQL's count(*) returns.
  c.link_count = row.get<std::int64_t>("link_count");
  return c;
}

RelationshipLinkCount RelationshipLinkCount::from_row(const platform::pg::Row& row) {
  RelationshipLinkCount c;
  c.relationship_id = row.get<Uuid>("relationship_id");
  c.link_count = row.get<std::int64_t>("link_count");
  return c;
}

boost::json::object relationship_summary(const CustomEntityRelationship& relationship,
                                         const Uuid& asked_entity_type_id) {
  // The object keeps insertion order, so a new key must be added at its sorted place:
  // "parent_side" would go between "name" and "relationship_id". Only the source is compared for
  // the direction, so an id that is neither end also gives "incoming".
  boost::json::object o;
  // Inserted in ascending key order, the order of every in-memory JSON object.
  o["direction"] = relationship.source_entity_type_id == asked_entity_type_id ? "outgoing" : "incoming";
  // Written as null when there is none, so the summary has the same seven keys either way.
  if (relationship.foreign_key_field) {
    o["foreign_key_field"] = *relationship.foreign_key_field;
  } else {
    o["foreign_key_field"] = nullptr;
  }
  o["name"] = relationship.name;
  o["relationship_id"] = relationship.relationship_id.str();
  o["relationship_type"] = relationship.relationship_type;
  o["source_entity_type_id"] = relationship.source_entity_type_id.str();
  o["target_entity_type_id"] = relationship.target_entity_type_id.str();
  return o;
}

}  // namespace zarvo_backend::models::orchestration
