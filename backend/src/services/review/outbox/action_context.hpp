#pragma once
// What every handler of an approved outbox action is given and what it hands back: the pools,
// the acting user, the parts of the process it may use (the MCP process pool, the outbound
// allow-list, the refresh of a cached conversation), and one outcome, a JSON result or a
// one-line failure text. No handler writes `pending_external_actions`: the approval records
// the outcome.

#include <boost/json/value.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/net_address.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::services::mcp_process_pool {
class McpProcessPool;
}

namespace zarvo_backend::services::outbox {

// The refresh of a conversation's cached working state after its row changed, provided by the
// chat's conversation store (agent/turns/conversation_refresh): the scope is read from the
// committed row and the system prompt rebuilt for it, outside the store's lock; a refresh built
// from an older row never replaces a newer one. A conversation that is not cached is left alone.
// Never fails (a failure is logged).
class LiveConversationRefresh {
 public:
  virtual ~LiveConversationRefresh() = default;
  virtual void refresh(platform::pg::Pool& session_pool, platform::pg::Pool& request_pool,
                       const platform::Uuid& user_id, const platform::Uuid& session_id,
                       bool include_local_only_tools) = 0;
};

// What the actions use of the process, handed in by the approving route.
struct ActionEnvironment {
  // The warm stdio MCP processes; none: the process-wide pool.
  std::shared_ptr<mcp_process_pool::McpProcessPool> mcp_processes;
  // Address ranges that pass the outbound screen whatever their class (read at start-up).
  std::vector<platform::net::Cidr> outbound_allow;
  // None: no cached conversation is refreshed.
  std::shared_ptr<LiveConversationRefresh> live_refresh;
  // Whether a rebuilt prompt names the desktop-only tools (the desktop without a gateway).
  bool include_local_only_tools = false;
  // The whole exchange of one "http_request" action, redirects and body included.
  std::chrono::milliseconds http_timeout{30000};
};

struct ActionContext {
  platform::pg::Pool& pool;          // the approving request's database: the user's data
  platform::pg::Pool& session_pool;  // the default database: the stored conversations
  platform::Uuid user_id;
  const ActionEnvironment& env;
};

// Exactly one of a result or a failure text.
struct ActionOutcome {
  std::optional<boost::json::value> result;
  std::string error;

  static ActionOutcome success(boost::json::value result) { return {std::move(result), {}}; }
  static ActionOutcome failure(std::string text) { return {std::nullopt, std::move(text)}; }
  bool ok() const { return result.has_value(); }
};

// A handler reads its members from the stored input (an input that is no object has none),
// performs the action once and returns its outcome. What it throws becomes a failure text
// (failure_text).
using ActionHandler = ActionOutcome (*)(const ActionContext& ctx, const boost::json::value& input);

// The stored input's members; an empty object when the input is no object.
const boost::json::object& members_of(const boost::json::value& input);

// The failure text of what a called service threw: an AppError's display text ("Not found: not
// found"), a database error as the database AppError's, anything else its own text.
std::string failure_text(std::exception_ptr error);

}  // namespace zarvo_backend::services::outbox
