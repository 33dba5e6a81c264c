#pragma once
// The connector definition the agent writes for "create_connector" and "preview_connector":
// the schema of its sixteen members, which each tool extends with its own, and the reading of a
// tool's arguments into a create request.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <string_view>
#include <utility>

#include "models/integrations/api_connector.hpp"

namespace zarvo_backend::agent::tools::library {

// The text without leading and trailing Unicode white space.
std::string_view trim_white(std::string_view text);

// The JSON Schema properties of the definition, keys in ascending order at every level.
boost::json::object connector_definition_properties();

// The arguments with `name` set to `default_name` unless they carry a name that is not blank,
// and the create request read from them. Members the request does not declare stay in the
// returned object. Throws ToolError invalid input "expected a JSON object" or
// "invalid feed spec: " and the reader's message.
std::pair<boost::json::object, models::api_connector::CreateConnectorRequest> build_connector_request(
    const boost::json::value& args, std::string_view default_name);

}  // namespace zarvo_backend::agent::tools::library
