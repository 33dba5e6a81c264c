#pragma once
// The conversation routes that read stored conversations: the list and search, and per
// conversation its message hits, steps, workers, token totals and iteration snapshots. Each
// handler takes the caller, loads the conversation for it (missing or another user's: 404 "not
// found") and reads on the default pool.

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/uuid.hpp"
#include "routes/registry.hpp"

namespace zarvo_backend::routes::agent {

// Query string of the conversation list.
struct ListHistoryQuery {
  std::optional<std::string> q;
  std::optional<std::string> status;  // comma-separated
  std::optional<std::string> entry_point;
  std::optional<platform::Uuid> entry_point_id;
  std::optional<bool> include_workers;
  std::optional<std::string> after;
  std::optional<std::string> sort;  // "created", else last activity
};
BOOST_DESCRIBE_STRUCT(ListHistoryQuery, (),
                      (q, status, entry_point, entry_point_id, include_workers, after, sort))
ZARVO_JSON_RECORD(ListHistoryQuery)

struct MessageHitsQuery {
  std::string q;
};
BOOST_DESCRIBE_STRUCT(MessageHitsQuery, (), (q))
ZARVO_JSON_RECORD(MessageHitsQuery)

struct CostQuery {
  std::optional<bool> include_descendants;
};
BOOST_DESCRIBE_STRUCT(CostQuery, (), (include_descendants))
ZARVO_JSON_RECORD(CostQuery)

// The tool definitions in force for one snapshot, with the snapshot that stores them.
struct SnapshotToolsAnswer {
  std::int32_t owner_iteration = 0;
  platform::Uuid owner_snapshot_id;
  boost::json::value tools;
  boost::json::value tools_digest;
};
BOOST_DESCRIBE_STRUCT(SnapshotToolsAnswer, (), (owner_iteration, owner_snapshot_id, tools, tools_digest))
ZARVO_JSON_RECORD(SnapshotToolsAnswer)

using Handler = platform::http::Response(const AppState& state, platform::http::Request& request);

Handler list_conversations;
Handler list_conversation_message_hits;
Handler get_steps;
Handler list_workers;
Handler get_conversation_cost;
Handler list_snapshots;
Handler get_snapshot;
Handler get_snapshot_tools;

void register_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::agent
