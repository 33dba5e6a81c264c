#pragma once
// The protocol authoring routes under /api/orchestration/protocols: list (with the graph
// warnings), create, read, replace, delete, usage and duplicate, each over the caller's own
// protocols.

#include <boost/describe/class.hpp>

#include "platform/http.hpp"
#include "platform/json.hpp"
#include "routes/registry.hpp"

namespace zarvo_backend::routes::protocols {

// The query of a replacement: `force` overwrites a protocol that has session history.
struct UpdateProtocolQuery {
  bool force = false;
};
BOOST_DESCRIBE_STRUCT(UpdateProtocolQuery, (), (force))
ZARVO_JSON_RECORD(UpdateProtocolQuery)

inline constexpr const char* kInUseCode = "PROTOCOL_IN_USE";
inline constexpr const char* kInUseText =
    "This protocol has session history. Pass ?force=true to overwrite, or duplicate it instead.";

platform::http::Response list_protocols(const AppState& state, platform::http::Request& request);
platform::http::Response create_protocol(const AppState& state, platform::http::Request& request);
platform::http::Response get_protocol(const AppState& state, platform::http::Request& request);
// 200 with the new definition, or 409 {"error":{"code","message"},"usage":{…}}.
platform::http::Response update_protocol(const AppState& state, platform::http::Request& request);
platform::http::Response delete_protocol(const AppState& state, platform::http::Request& request);
platform::http::Response get_protocol_usage(const AppState& state, platform::http::Request& request);
platform::http::Response duplicate_protocol(const AppState& state, platform::http::Request& request);

void register_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::protocols
