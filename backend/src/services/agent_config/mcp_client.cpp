/*
 * Converts tool records between JSON and McpToolDef by way of a private struct whose described
 * member names serve as the JSON keys. Reading first settles which spelling of the schema key is
 * present and then hands over to the generic record reader; writing fills the same struct, so the
 * schema goes out as "input_schema" however it came in.
 */
#include "services/agent_config/mcp_client.hpp"

#include <boost/describe/class.hpp>

#include "platform/json_record.hpp"

namespace zarvo_backend::services::mcp_client {

namespace {

namespace json = boost::json;

// The members under their written keys; the reader of McpToolDef maps "inputSchema" onto
// "input_schema" first.
struct ToolFields {
  std::string name;
  std::optional<std::string> description;
  json::value input_schema;
  std::optional<json::value> annotations;
};
BOOST_DESCRIBE_STRUCT(ToolFields, (), (name, description, input_schema, annotations))
ZARVO_JSON_RECORD(ToolFields)
ZARVO_JSON_RECORD_IMPL(ToolFields, .defaults = {"description", "input_schema", "annotations"},
                       .skip_if_none = {"annotations"}, .name = "McpToolDef")

McpToolDef read_tool(const json::value& v, platform::json::Context& c) {
  ToolFields f;
  const json::object* obj = v.if_object();
  if (obj && obj->contains("inputSchema")) {
    // Checked before the copy, where both spellings would land on one entry and the later one
    // would replace the earlier.
    if (obj->contains("input_schema")) platform::json::fail(c, "duplicate field `input_schema`");
    json::object renamed;
    for (const auto& kv : *obj) renamed[kv.key() == "inputSchema" ? "input_schema" : kv.key()] = kv.value();
    f = platform::json::read<ToolFields>(json::value(std::move(renamed)), c);
  } else {
    // Arrays also take this path, since if_object gives null for them.
    f = platform::json::read<ToolFields>(v, c);
  }
  return {std::move(f.name), std::move(f.description), std::move(f.input_schema), std::move(f.annotations)};
}

json::value write_tool(const McpToolDef& t) {
  return platform::json::write_ordered(ToolFields{t.name, t.description, t.input_schema, t.annotations});
}

}  // namespace

ZARVO_JSON_CUSTOM_IMPL(McpToolDef, read_tool, write_tool)

}  // namespace zarvo_backend::services::mcp_client
