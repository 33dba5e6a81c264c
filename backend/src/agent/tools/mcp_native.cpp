#include "agent/tools/mcp_native.hpp"

#include "platform/json.hpp"
#include "services/entity_row_service.hpp"

namespace zarvo_backend::agent::tools::mcp_native {

namespace json = boost::json;

namespace {

constexpr std::size_t kMaxToolNameBytes = 64;

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string slugify(std::string_view server_name) {
  // Multi-byte characters become one "_" per byte; the collapse below makes that one.
  const std::string lowered = services::entity_row_service::unicode_lower(server_name);
  std::string slug;
  bool pending_separator = false;
  for (char c : lowered) {
    if (!is_ascii_alnum(c)) {
      pending_separator = !slug.empty();
      continue;
    }
    if (pending_separator) slug += '_';
    pending_separator = false;
    slug += c;
  }
  return slug.empty() ? "mcp" : slug;
}

std::string namespaced_tool_name(std::string_view slug, std::string_view tool_name) {
  std::string name(slug);
  name += "__";
  for (char c : tool_name) name += is_ascii_alnum(c) || c == '_' || c == '-' ? c : '_';
  if (name.size() <= kMaxToolNameBytes) return name;
  name.resize(kMaxToolNameBytes);
  while (!name.empty() && (name.back() == '_' || name.back() == '-')) name.pop_back();
  return name;
}

json::value sanitize_input_schema(const json::value& schema) {
  json::object out = schema.is_object() ? schema.get_object() : json::object();
  if (!out.contains("type")) out["type"] = "object";
  if (!out.contains("properties")) out["properties"] = json::object();
  json::value sorted(std::move(out));
  platform::json::sort_keys(sorted);
  return sorted;
}

bool tool_is_read_only(const std::optional<json::value>& annotations) {
  if (!annotations || !annotations->is_object()) return false;
  const json::value* hint = annotations->get_object().if_contains("readOnlyHint");
  return hint && hint->is_bool() && hint->get_bool();
}

}  // namespace zarvo_backend::agent::tools::mcp_native
