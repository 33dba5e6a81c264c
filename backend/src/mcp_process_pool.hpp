#pragma once
// The pool of running stdio MCP server processes as conversations use it: a conversation
// holds the servers it keeps warm, and releases them when it is archived. The pool itself
// is services::mcp_process_pool::McpProcessPool; AppState holds the process's one pool.

#include <memory>
#include <stop_token>
#include <utility>
#include <vector>

#include "platform/uuid.hpp"
#include "services/mcp/mcp_client.hpp"

namespace zarvo_backend {

// The stdio servers a conversation keeps warm, in order: each server id with its launch.
using McpLaunchList = std::vector<std::pair<platform::Uuid, services::mcp_client::ResolvedLaunch>>;

class McpProcessPool {
 public:
  virtual ~McpProcessPool() = default;
  // Keeps exactly these servers held for the conversation, releasing its other holds; holding
  // spawns and initialises a process where none runs, each within the request limit and until
  // `stop` fires (the servers not yet held then stay unheld). Failures are logged, never thrown.
  virtual void set_conversation_activations(const platform::Uuid& conversation_id,
                                            const McpLaunchList& launches, std::stop_token stop = {}) = 0;
  // Removes the conversation from the holders of every server and stamps each release.
  virtual void release_conversation(const platform::Uuid& conversation_id) = 0;
};

// The process-wide pool (services::mcp_process_pool::global_pool).
std::shared_ptr<McpProcessPool> default_mcp_pool();

}  // namespace zarvo_backend
