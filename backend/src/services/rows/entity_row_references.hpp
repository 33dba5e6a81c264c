#pragma once
// Turns readable values in a row's reference fields into the ids of the target rows they name.
// A reference field stores a row id; callers that take values from a model or a tool client may
// instead give the value of the target type's display field, which is looked up among the
// caller's rows of the target type. Read-only: one type load and one lookup per resolved value,
// each on its own pooled connection, outside any transaction.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "models/entities/orchestration_fields.hpp"
#include "platform/pg.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::services::entity_row_service {

using models::orchestration::FieldDefinition;

// `text` unchanged when it has at most `max_bytes` bytes; otherwise its longest prefix of at most
// `max_bytes` bytes that ends on a UTF-8 character boundary, followed by "…".
std::string truncate_display(std::string_view text, std::size_t max_bytes);

// The one id among `ids` (the lookup fetches at most two). Throws AppError (bad request):
// "'<field>': no row in '<type>' matches '<name>'" when there is none, and
// "'<field>': multiple rows in '<type>' match '<name>'. Provide the UUID directly." for two or
// more; <name> is shortened to 40 bytes by truncate_display.
platform::Uuid resolve_exactly_one(const FieldDefinition& field, std::string_view name,
                                   std::string_view type_name, const std::vector<platform::Uuid>& ids);

// Replaces, in definition order, every string value of a reference field in `data` that is not a
// UUID text by the hyphenated lower-case id of the caller's target row whose display field holds
// exactly that text. Does nothing when `data` is not an object or `fields` is empty. The first
// failure ends the call; fields handled before it keep their replaced ids.
// Throws AppError: bad request for a field without a display field, a target type that is not
// the caller's, no matching row or several; internal "Failed to query native table for reference
// lookup: ..." or "Failed to query JSONB for reference lookup: ..." when the lookup fails.
void resolve_reference_names(platform::pg::Pool& pool, boost::json::value& data,
                             const std::vector<FieldDefinition>& fields, const platform::Uuid& user_id);

}  // namespace zarvo_backend::services::entity_row_service
