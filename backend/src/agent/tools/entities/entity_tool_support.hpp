#pragma once
// What the entity, schema and relationship tools share: the entity-type scope guard, the text
// forms of their answers (pretty or compact JSON with members in byte order, times in RFC 3339
// with a +00:00 offset), the JSON schema properties they declare and the failures of the
// services they call turned into tool errors.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/loop/effects.hpp"
#include "agent/tool.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::agent::tools::entity_support {

// "[a, b]": ids joined by ", " inside square brackets.
std::string id_list(const std::vector<platform::Uuid>& ids);

// Refuses an entity type that the scope does not allow (one of its lists is non-empty and holds
// neither): ToolError::InvalidInput "Entity type <id> is not in the agent's scope. Allowed entity
// types: [<input list>]".
void require_type_in_scope(const tool::AgentContextScope& scope, const platform::Uuid& entity_type_id);

// The value as pretty JSON text (two-space indentation), every object's members in byte order.
std::string pretty_json(boost::json::value value);
// The value as compact JSON text, every object's members in byte order.
std::string compact_json(boost::json::value value);

// The string "name" members of a stored field list, in stored order.
std::vector<std::string> field_names(const boost::json::value& field_definitions);

// The arguments when they are an object; an empty object otherwise.
const boost::json::object& args_object(const boost::json::value& args);

// RFC 3339 in UTC with the offset written "+00:00" and 0, 3 or 6 fraction digits.
std::string offset_time(platform::Timestamp t);

// When the user marked the row verified; none without a mark. Throws platform::pg::Error.
std::optional<platform::Timestamp> verified_at(const tool::ToolContext& ctx, const platform::Uuid& row_id);

// The display text of a service failure: an AppError's, a database error's as the database
// variant's, otherwise what() of the exception.
std::string display_of(const std::exception& e);
// ToolError::Internal carrying that display text.
tool::ToolError internal_error(const std::exception& e);

// Schema properties with their description: a UUID string, an integer with a default.
boost::json::object uuid_property(std::string_view description);
boost::json::object integer_property(std::string_view description, std::int64_t default_value);
// {"type": "object", "properties": …, "required": […]} with its keys sorted.
boost::json::value object_schema(boost::json::object properties, std::vector<std::string_view> required);

// The single effect of an entity tool on the type named at `pointer` of its input, or, with an
// empty pointer, on the types of the scope.
effects::EffectSchema read_type_effect(std::string_view pointer);
effects::EffectSchema write_type_effect(std::string_view pointer);
effects::EffectSchema schema_modify_effect(std::string_view pointer);

}  // namespace zarvo_backend::agent::tools::entity_support
