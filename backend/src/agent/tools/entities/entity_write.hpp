#pragma once
// The agent tools that propose rows and row updates, "create_row" and "update_row", and the
// coercion of the loose row data a model sends into the stored form of each field kind. With the
// context's approval flag set a write becomes a pending entity change; without it the row is
// written at once.

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/tool.hpp"
#include "models/entities/orchestration_fields.hpp"

namespace zarvo_backend::agent::tools::entity_write {

// The coerced data object, or the text that lists every problem found.
using CoercedData = std::variant<boost::json::object, std::string>;

// Checks every member of `data` against the field of the same name and brings the accepted
// loose forms into their stored form (numbers from text, booleans from "yes", lists from comma
// separated text, …). Members without a field and null members stay as they are. Fails with
// "Data must be a JSON object", or "Data validation failed:\n" followed by one "  - " line per
// problem, in the byte order of the member names. Pure: no I/O.
CoercedData validate_and_coerce_agent_data(const std::vector<models::orchestration::FieldDefinition>& fields,
                                           const boost::json::value& data);

// A JSON integer (saturated above the signed 64-bit range), a whole floating-point number
// (saturated), or a text of an optional sign and decimal digits within range; none otherwise.
std::optional<std::int64_t> coerce_to_i64(const boost::json::value& value);

// At most 50 bytes of `text`, cut back to a character boundary, without a mark.
std::string truncate_str(std::string_view text);
// A string's text or another value's compact JSON; beyond 30 bytes cut back to a character
// boundary and followed by "...".
std::string truncate_val(const boost::json::value& value);

class CreateRowTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "create_row"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::EntityWrite; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
  std::vector<effects::EffectSchema> effect_schema() const override;
};

class UpdateRowTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "update_row"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::EntityWrite; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
  std::vector<effects::EffectSchema> effect_schema() const override;
};

}  // namespace zarvo_backend::agent::tools::entity_write
