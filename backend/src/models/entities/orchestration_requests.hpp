#pragma once
// Request bodies that cloud sync, the skills API and the recorded agent workflows read. They
// live in their areas' namespaces; their readers check nothing beyond the JSON shape.

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::routes::skills {

struct CreateSkillRequest {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> body;
};
BOOST_DESCRIBE_STRUCT(CreateSkillRequest, (), (name, description, body))
ZARVO_JSON_RECORD(CreateSkillRequest)

struct UpdateSkillRequest {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> body;
};
BOOST_DESCRIBE_STRUCT(UpdateSkillRequest, (), (name, description, body))
ZARVO_JSON_RECORD(UpdateSkillRequest)

}  // namespace zarvo_backend::routes::skills

namespace zarvo_backend::services::sync_service {

// One pushed row change. "created_at" and "updated_at" are kept as the sender wrote them.
struct SyncChange {
  std::optional<platform::Uuid> source_history_id;
  platform::Uuid entity_type_id;
  platform::Uuid row_id;
  std::string change_type;
  std::optional<boost::json::value> data;
  std::optional<boost::json::value> field_metadata;
  std::optional<std::string> document;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
};
BOOST_DESCRIBE_STRUCT(SyncChange, (),
                      (source_history_id, entity_type_id, row_id, change_type, data, field_metadata, document,
                       created_at, updated_at))
ZARVO_JSON_RECORD(SyncChange)

// Body of the row push.
struct SyncPushRequest {
  std::vector<SyncChange> changes;
};
BOOST_DESCRIBE_STRUCT(SyncPushRequest, (), (changes))
ZARVO_JSON_RECORD(SyncPushRequest)

}  // namespace zarvo_backend::services::sync_service

namespace zarvo_backend::routes::sync {

// One pushed entity type change; "data" is required and may be null.
struct SchemaChange {
  platform::Uuid entity_type_id;
  std::string change_type;
  boost::json::value data;
};
BOOST_DESCRIBE_STRUCT(SchemaChange, (), (entity_type_id, change_type, data))
ZARVO_JSON_RECORD(SchemaChange)

// Body of the schema push.
struct SchemaPushRequest {
  std::vector<SchemaChange> changes;
};
BOOST_DESCRIBE_STRUCT(SchemaPushRequest, (), (changes))
ZARVO_JSON_RECORD(SchemaPushRequest)

}  // namespace zarvo_backend::routes::sync

namespace zarvo_backend::routes::agent {

// Partial change of a recorded agent workflow; "steps" is taken as any JSON value.
struct UpdateWorkflowRequest {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<boost::json::value> steps;
};
BOOST_DESCRIBE_STRUCT(UpdateWorkflowRequest, (), (name, description, steps))
ZARVO_JSON_RECORD(UpdateWorkflowRequest)

struct RunWorkflowRequest {
  std::vector<platform::Uuid> input_row_ids;
};
BOOST_DESCRIBE_STRUCT(RunWorkflowRequest, (), (input_row_ids))
ZARVO_JSON_RECORD(RunWorkflowRequest)

}  // namespace zarvo_backend::routes::agent
