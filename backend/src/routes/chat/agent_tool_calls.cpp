/*
 * Two handlers work on tool calls a conversation has recorded: one returns a stored result body,
 * the other runs a recorded call again. Both take the caller and the path first and load the
 * conversation for that caller before they read its blobs or messages, so the later lookups rest
 * on that step. The replay finds the call in the stored messages, builds a tool context from the
 * session, the request body and the shared state, and hands the run to the long-work pool. Only
 * the tool's name and input come from the recording; the folder roots come from the new request.
 */
#include "routes/chat/agent_tool_calls.hpp"

#include <boost/json.hpp>

#include "agent/blob_store.hpp"
#include "agent/registry.hpp"
#include "agent/tool_sets.hpp"
#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "connection_registry.hpp"
#include "error.hpp"
#include "llm_core/types.hpp"
#include "long_work.hpp"
#include "platform/json_record.hpp"
#include "platform/request_readers.hpp"
#include "routes/chat/agent_chat.hpp"
#include "routes/handler_support.hpp"
#include "services/conversations/agent_session_service.hpp"
#include "services/llm/llm_resolution.hpp"

namespace zarvo_backend::routes::agent {

namespace http = platform::http;
namespace json = boost::json;
namespace store = services::agent_session_service;
namespace res = services::llm_resolution;
using error::AppError;
using platform::Uuid;
using zarvo_llm_core::types::ContentBlock;

// Either folder list may be missing from the body and is then left empty.
ZARVO_JSON_RECORD_IMPL(ReplayToolCallRequest, .all_default = true)

namespace {

// The members match the placeholders {id} and {ref_id} of the route registered at the end; keep
// the two in step.
struct BlobPath {
  Uuid id;
  Uuid ref_id;
};
BOOST_DESCRIBE_STRUCT(BlobPath, (), (id, ref_id))
ZARVO_JSON_RECORD(BlobPath)
ZARVO_JSON_RECORD_IMPL(BlobPath)

struct ReplayPath {
  Uuid id;
  // Text, not a Uuid: it is compared character by character with the id stored in the message's
  // block.
  std::string tool_use_id;
};
BOOST_DESCRIBE_STRUCT(ReplayPath, (), (id, tool_use_id))
ZARVO_JSON_RECORD(ReplayPath)
ZARVO_JSON_RECORD_IMPL(ReplayPath)

}  // namespace

std::optional<RecordedToolUse> find_tool_use_by_id(const std::vector<models::agent::AgentMessage>& messages,
                                                   std::string_view tool_use_id) {
  for (const auto& message : messages) {
    // Content that is not an array holds no blocks, so there is nothing to search.
    if (!message.content.is_array()) continue;
    std::vector<ContentBlock> blocks;
    try {
      blocks = platform::json::read<std::vector<ContentBlock>>(message.content);
    } catch (const std::exception&) {
      // One unreadable message must not hide a call recorded in a later one.
      continue;
    }
    // The blocks are a local copy, so the match can be moved out while the caller's messages stay
    // as they are. For other kinds of block get_if yields null, which is tested before the id is
    // read.
    for (auto& block : blocks)
      if (auto* use = std::get_if<ContentBlock::ToolUse>(&block.value); use && use->id == tool_use_id)
        return RecordedToolUse{std::move(use->name), std::move(use->input)};
  }
  return std::nullopt;
}

http::Response get_tool_result_blob(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  auto path = http::read_path<BlobPath>(request.captures);
  // The session itself is not needed; the call stands here because it throws unless the
  // conversation is the caller's.
  store::get_session(*state.pool, path.id, caller.user_id);
  auto blob = zarvo_backend::agent::blob_store::fetch(*state.pool, path.id, path.ref_id);
  if (!blob) throw AppError::not_found("not found");
  json::object answer;
  answer["body"] = blob->body;
  // A blob without a kind still gets the key, with a JSON null.
  answer["kind"] = blob->kind ? json::value(*blob->kind) : json::value(nullptr);
  answer["ref_id"] = blob->ref_id.str();
  answer["size_bytes"] = blob->size_bytes;
  answer["status"] = blob->status;
  answer["summary"] = blob->summary;
  answer["tool_name"] = blob->tool_name;
  return http::Response::json(200, json::serialize(answer));
}

http::Response replay_tool_call(const AppState& state, http::Request& request) {
  // This pool is the one the tool works on; the conversation, its messages and its provider
  // snapshot are read from state.pool.
  auto pool = connection_registry::db_pool(request, state);
  auto caller = auth::from_request_parts(request, state);
  auto path = http::read_path<ReplayPath>(request.captures);
  auto body = json_body<ReplayToolCallRequest>(request);

  auto session = store::get_session(*state.pool, path.id, caller.user_id);
  auto call = find_tool_use_by_id(store::load_messages(*state.pool, path.id), path.tool_use_id);
  if (!call) throw AppError::not_found("not found");
  auto snapshot = res::load_conv_provider_snapshot(*state.pool, path.id, caller.user_id);
  auto provider = res::resolve_user_llm_with_snapshot(state.llm_sources(), caller, snapshot);

  zarvo_backend::agent::tool::ToolContext ctx;
  ctx.user_id = caller.user_id;
  ctx.db = pool;
  ctx.llm = provider;
  ctx.scope = scope_of_session(session);
  // The same rule as a sent message: absolute, canonical, existing folders only.
  ctx.read_roots = platform::path_scope::usable_roots(body.fs_roots);
  ctx.write_roots = platform::path_scope::usable_roots(body.fs_write_roots);
  ctx.session_id = path.id;
  ctx.tool_use_id = path.tool_use_id;
  ctx.streams = state.streams;
  ctx.background_processes = state.background_processes;
  ctx.browser_sessions = state.browser_sessions;
  ctx.require_approval = true;
  ctx.auto_approve = false;
  ctx.is_local = true;

  // Any tool may run long (a command, a fetch, a model): off the slots, and it belongs to the
  // request: dropped when the client leaves before it starts, stopped (every wait of the tool
  // takes the answer's stop token) when it leaves while it runs.
  return http::defer_to(long_work::general(), http::OnLeave::Stop,
                        [ctx = std::move(ctx), name = call->name,
                         input = std::move(call->input)](std::stop_token stop) mutable {
                          // The token exists only once the deferred work starts, so it is the last
                          // member of the context to be set. The lambda owns all it uses, since
                          // the handler has returned by then.
                          ctx.stop = std::move(stop);
                          auto tools = zarvo_backend::agent::registry::build_default_registry();
                          auto result = tools.execute(name, std::move(input), ctx);
                          json::object answer;
                          // A failing tool is still answered with status 200; the client has to
                          // look at is_error, and the recovery key appears only on an error that
                          // carries one.
                          answer["content"] = result.content;
                          answer["is_error"] = result.is_error();
                          if (result.is_error() && result.recovery)
                            answer["recovery"] = result.recovery->to_json();
                          return http::Response::json(200, json::serialize(answer));
                        });
}

void register_tool_call_routes(RouteRegistry& registry) {
  registry.add("GET", "/api/agent/conversations/{id}/tool-result-blob/{ref_id}", get_tool_result_blob);
  registry.add("POST", "/api/agent/conversations/{id}/tool-calls/{tool_use_id}/replay", replay_tool_call);
}

}  // namespace zarvo_backend::routes::agent
