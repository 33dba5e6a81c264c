// The entry through which chat turns, side tasks and workflow runs run one agent turn:
// it builds the turn's registry (the built-in tools the conversation's allow-list admits,
// plus, for local runs, the cached tools of the conversation's MCP servers) and runs the
// turn on it.
#include "agent/loop/agentic_loop.hpp"
#include "agent/tool_sets.hpp"
#include "agent/tools/mcp_native.hpp"
#include "platform/log.hpp"

namespace zarvo_backend::agent::agentic_loop {

namespace {

constexpr std::string_view kRegistryTarget = "zarvo_backend::agent::registry";

// The allow-list in its diagnostic form: None, or Some(["a", "b"]).
std::string allow_list_text(const std::optional<std::vector<std::string>>& enabled) {
  if (!enabled) return "None";
  std::string out = "Some([";
  for (std::size_t i = 0; i < enabled->size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : (*enabled)[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "])";
}

}  // namespace

std::pair<types::ConversationState, std::optional<platform::UnboundedReceiver<platform::Uuid>>>
run_turn_owned(types::ConversationState state, tool::ToolContext ctx, std::optional<std::string> user_text,
               loop_limits::LoopConfig config,
               std::shared_ptr<const zarvo_llm_core::provider::LlmProvider> provider,
               types::EventSender events,
               std::optional<platform::UnboundedReceiver<platform::Uuid>> interjections,
               std::stop_token stop) {
  namespace log = platform::log;
  const std::string session = state.session_id.str();
  log::emit(log::Level::Info, kRegistryTarget, "build_filtered_registry: applying allowlist",
            {log::display("session_id", session), log::display("is_local", ctx.is_local ? "true" : "false"),
             log::display("enabled_tools", allow_list_text(state.enabled_tools))});
  auto registry = registry::build_filtered_registry(state.enabled_tools, ctx.is_local);
  if (ctx.is_local && !state.active_mcp_servers.empty() && ctx.db) {
    tools::mcp_native::register_active_mcp_tools(registry, *ctx.db, ctx.user_id, state.active_mcp_servers);
  }
  log::emit(
      log::Level::Info, kRegistryTarget, "build_filtered_registry: registry size after filter",
      {log::display("session_id", session), log::display("registry_size", std::to_string(registry.size()))});
  run_turn(std::move(user_text), std::move(provider), registry, state, config, ctx, std::move(events),
           interjections ? &*interjections : nullptr, stop);
  return {std::move(state), std::move(interjections)};
}

}  // namespace zarvo_backend::agent::agentic_loop
