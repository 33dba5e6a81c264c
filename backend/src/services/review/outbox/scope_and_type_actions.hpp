#pragma once
// The actions that change the user's own system: "extend_scope" widens the entity types a
// conversation may read and write (its row, its cached working state, a step that notes it),
// "create_entity_type" creates a type with its native table.

#include "services/review/outbox/action_context.hpp"

namespace zarvo_backend::services::outbox {

// {"added_entity_type_ids", "input_entity_type_ids", "mode", "output_entity_type_ids",
// "session_id", "status": "extended"}.
ActionOutcome perform_extend_scope(const ActionContext& ctx, const boost::json::value& input);
// {"entity_type_id", "name", "status": "created", "table_name"}.
ActionOutcome perform_create_entity_type(const ActionContext& ctx, const boost::json::value& input);

}  // namespace zarvo_backend::services::outbox
