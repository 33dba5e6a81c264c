#pragma once
// The tools of the external MCP servers a conversation has activated, offered to the model
// as tools of their own under a name made of the server's slug and the tool's name.

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace zarvo_backend::agent::tools::mcp_native {

// The server name lower-cased (full Unicode case mapping), every character other than an
// ASCII letter or digit turned into "_", runs of "_" collapsed and the ends trimmed; "mcp"
// when nothing is left. "GitHub MCP!" gives "github_mcp".
std::string slugify(std::string_view server_name);

// slug + "__" + the tool name with every character other than an ASCII letter, digit, "_"
// or "-" turned into "_". A result over 64 bytes is cut to 64 and loses its trailing "_"
// and "-"; a shorter one is kept as it is.
std::string namespaced_tool_name(std::string_view slug, std::string_view tool_name);

// The schema as an object with "type" ("object" when absent) and "properties" ({} when
// absent); a schema that is not an object becomes {"properties":{},"type":"object"}.
boost::json::value sanitize_input_schema(const boost::json::value& schema);

// True only for annotations that are an object whose "readOnlyHint" is the boolean true.
bool tool_is_read_only(const std::optional<boost::json::value>& annotations);

}  // namespace zarvo_backend::agent::tools::mcp_native
