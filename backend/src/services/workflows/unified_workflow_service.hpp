#pragma once
// Unified workflows built from a conversation: the step definitions that a conversation's
// recorded steps stand for, with the values of one particular row or file replaced by
// placeholders so that the workflow can run again on other inputs.

#include <boost/json/value.hpp>
#include <optional>
#include <vector>

#include "models/agent.hpp"
#include "models/workflows/workflow.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::services::unified_workflow_service {

// The definitions of a conversation's steps (given in `step_order`), numbered from 1, none
// with a template: each tool call (the result step right after it dropped; reads of stored
// tool results skipped) with its object input generalised, and each user message with text
// or pinned references as a prompt. Every other step yields nothing. Pure; never fails.
//
// Generalising, member by member at the top level of the input: a string naming the input
// row's id or the input entity type's id becomes "${input_row.id}" or
// "${input_row.entity_type_id}"; a string of more than 7 bytes equal to a member of the row
// data becomes "${input_row.<member>}" (the longest member name, the first in byte order among
// equals); "data" of create_row and update_row becomes {}; "video" of
// youtube_transcript_fetcher and every string that reads as a local path ("~/…", or "/"
// followed by a letter, digit, "." or "_"; not a URL, not a placeholder, more than 3 bytes)
// become "${input_row.from_context}".
std::vector<models::workflow::CreateStepRequest> extract_step_definitions(
    const std::vector<models::agent::AgentStep>& steps, const std::optional<platform::Uuid>& input_row_id,
    const std::optional<platform::Uuid>& input_entity_type_id,
    const std::optional<boost::json::value>& input_row_data);

}  // namespace zarvo_backend::services::unified_workflow_service
