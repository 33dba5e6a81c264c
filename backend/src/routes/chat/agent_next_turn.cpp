/*
 * Rebuilds from the database what the next turn would send to the model, and stores the user's
 * adjustments to it. load_assembly_state_from_db gathers the session, messages and overrides;
 * get_next_turn_context runs the assembly over them and copies the result and the stored settings
 * into the response. The patch handlers only write, and a later preview picks their changes up
 * because it reads everything afresh. regenerate_pre_summary loads the same state, has the model
 * write a summary in deferred work, stores it and answers with a new preview.
 */
#include "routes/chat/agent_next_turn.hpp"

#include <boost/json/value.hpp>

#include "agent/context/compaction.hpp"
#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "error.hpp"
#include "llm_core/provider.hpp"
#include "long_work.hpp"
#include "platform/http_rejection.hpp"
#include "platform/json_record.hpp"
#include "platform/log.hpp"
#include "platform/pg.hpp"
#include "platform/request_readers.hpp"
#include "routes/chat/agent_chat.hpp"
#include "routes/handler_support.hpp"
#include "services/conversations/agent_session_service.hpp"
#include "services/llm/llm_resolution.hpp"
#include "services/llm/local_provider_service.hpp"

namespace zarvo_backend::routes::agent {

namespace http = platform::http;
namespace pg = platform::pg;
namespace log = platform::log;
namespace store = services::agent_session_service;
namespace res = services::llm_resolution;
namespace assembly = zarvo_backend::agent::context_assembly;
namespace types = zarvo_backend::agent::types;
using error::AppError;
using platform::Uuid;
using zarvo_llm_core::types::Message;

ZARVO_JSON_RECORD_IMPL(NextTurnContextResponse)
ZARVO_JSON_RECORD_IMPL(PatchContextConfigRequest, .all_default = true)
ZARVO_JSON_RECORD_IMPL(PatchMessageIncludeRequest, .all_default = true)
ZARVO_JSON_RECORD_IMPL(PatchSummaryRequest, .all_default = true)

namespace {

// Log target shared by the start and the failure message of a regeneration.
constexpr std::string_view kSummaryTarget = "zarvo_backend::agent::summary";

// The member names equal the {id} and {message_id} placeholders of the include route.
struct MessagePath {
  Uuid id;
  Uuid message_id;
};
BOOST_DESCRIBE_STRUCT(MessagePath, (), (id, message_id))
ZARVO_JSON_RECORD(MessagePath)
ZARVO_JSON_RECORD_IMPL(MessagePath)

std::string mode_name(types::FinalSummaryMode mode) {
  // There is no default label, so a compiler that warns about unhandled enum values can point out
  // a new mode. Merged leaves the switch for the final return, which also gives every path a
  // value.
  switch (mode) {
    case types::FinalSummaryMode::Pre:
      return "pre";
    case types::FinalSummaryMode::User:
      return "user";
    case types::FinalSummaryMode::Manual:
      return "manual";
    case types::FinalSummaryMode::Merged:
      break;
  }
  return "merged";
}

// Accepts the same four words that mode_name produces; a new mode has to be added in both places,
// or the preview would show a mode that patch_summary refuses.
bool valid_mode(std::string_view mode) {
  return mode == "pre" || mode == "user" || mode == "merged" || mode == "manual";
}

}  // namespace

// Role and content are converted separately, so content that is not an array or cannot be read
// costs the message its blocks but not its place in the list.
Message llm_message_of(const models::agent::AgentMessage& message) {
  std::vector<zarvo_llm_core::types::ContentBlock> blocks;
  try {
    if (message.content.is_array())
      blocks = platform::json::read<std::vector<zarvo_llm_core::types::ContentBlock>>(message.content);
  } catch (const std::exception&) {
    blocks.clear();
  }
  auto role =
      message.role == "user" ? zarvo_llm_core::types::Role::User : zarvo_llm_core::types::Role::Assistant;
  return {role, std::move(blocks)};
}

AssemblyState load_assembly_state_from_db(pg::Pool& pool, const Uuid& session_id, const Uuid& user_id) {
  // Ownership is checked by this load. The two loads below take only the session id, so this one
  // has to come first.
  AssemblyState out{store::get_session(pool, session_id, user_id), {}, {}, {}, {}};
  auto messages = store::load_messages(pool, session_id);
  out.messages.reserve(messages.size());
  // Each stored message adds one entry to all three vectors, so an index means the same message in
  // each: three stored messages give three LLM messages, three empty iteration marks and three
  // ids.
  for (const auto& m : messages) {
    out.messages.push_back(llm_message_of(m));
    out.iterations.emplace_back(std::nullopt);
    out.message_ids.emplace_back(m.message_id);
  }
  auto overrides = store::load_message_overrides(pool, session_id);
  out.overrides.insert(overrides.begin(), overrides.end());
  return out;
}

// Loads, assembles, then fills the response. loaded has to outlive the assembly call, because
// input points at its overrides and s refers to its session.
NextTurnContextResponse get_next_turn_context(const AppState& state, const auth::AuthUser& caller,
                                              const Uuid& session_id) {
  auto& pool = *state.pool;
  auto loaded = load_assembly_state_from_db(pool, session_id, caller.user_id);
  const auto& s = loaded.session;
  auto settings = session_to_next_turn_settings(s);

  assembly::NextTurnContextInput input;
  input.pre_summary = settings.pre_summary;
  input.user_summary = settings.user_summary;
  input.final_summary_manual = settings.final_summary_manual;
  input.system_prompt = s.system_prompt;
  input.messages = loaded.messages;
  input.message_iterations = loaded.iterations;
  input.message_ids = loaded.message_ids;
  input.default_n = settings.default_n;
  // Tool definitions enter the assembly as zero characters, so the preview's estimate is worked
  // out without them.
  input.tool_definitions_chars = 0;
  input.overrides = &loaded.overrides;
  input.final_summary_mode = settings.final_summary_mode;
  input.pre_summary_anchor_message_id = settings.pre_summary_anchor_message_id;
  input.include_summary = settings.include_summary;
  input.include_pre_cut = settings.include_pre_cut;
  auto context = assembly::assemble_next_turn_context(input);

  // A provider kind stored with the conversation decides alone: "local" is local and any other
  // value is not. Only a conversation without one falls back to the user's current selection,
  // looked up by authenticated_user_id rather than user_id.
  const bool local =
      s.provider_kind
          ? *s.provider_kind == "local"
          : services::local_provider_service::get_selection(pool, caller.authenticated_user_id).use_local;
  // A local conversation passes 32768 along; for the others the empty optional leaves the window
  // to be resolved from the provider and model.
  const auto window =
      res::resolve_context_window(pool, caller, s.cloud_provider, s.model,
                                  local ? std::optional<std::uint32_t>(kLocalContextWindow) : std::nullopt);

  NextTurnContextResponse out;
  out.final_summary = std::move(context.final_summary);
  out.final_summary_mode = mode_name(context.final_summary_mode);
  out.messages_for_llm = std::move(context.messages);
  out.inclusions = std::move(context.inclusions);
  out.estimated_tokens = context.estimated_tokens;
  out.system_prompt_tokens = context.system_prompt_tokens;
  out.tools_tokens = context.tools_tokens;
  out.messages_tokens = context.messages_tokens;
  out.summary_tokens = context.summary_tokens;
  // From here the stored session values are answered, apart from the window and the reserve, so
  // the client sees the settings and summary texts as saved, next to the final_summary that the
  // assembly made of them.
  out.default_n = s.next_turn_default_n;
  out.include_summary = s.next_turn_include_summary;
  out.include_pre_cut = s.next_turn_include_pre_cut_messages;
  out.context_window = window;
  out.reserve_tokens = kReserveTokens;
  out.pre_summary = s.pre_summary_text;
  out.pre_summary_anchor_message_id = s.pre_summary_anchor_message_id;
  out.pre_summary_generated_at = s.pre_summary_generated_at;
  out.user_summary = s.user_summary_text;
  out.user_summary_updated_at = s.user_summary_updated_at;
  out.final_summary_manual = s.final_summary_manual_text;
  return out;
}

http::Response next_turn_context(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  auto id = http::read_path<Uuid>(request.captures);
  return json_ok(get_next_turn_context(state, caller, id));
}

http::Response patch_context_config(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  auto id = http::read_path<Uuid>(request.captures);
  auto body = json_body<PatchContextConfigRequest>(request);
  // Both ends are allowed: 0 and 1000 pass, -1 and 1001 are refused. A missing default_n skips the
  // check.
  if (body.default_n && (*body.default_n < 0 || *body.default_n > 1000))
    throw AppError::bad_request("default_n must be between 0 and 1000");
  store::update_context_config(*state.pool, id, caller.user_id, body.default_n, body.include_summary,
                               body.include_pre_cut);
  return http::Response::empty(204);
}

http::Response patch_message_include(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  auto path = http::read_path<MessagePath>(request.captures);
  auto body = json_body<PatchMessageIncludeRequest>(request);
  // included stays an optional up to the store: reducing it to a plain bool here would make a
  // missing value look like false.
  store::set_message_override(*state.pool, path.id, path.message_id, caller.user_id, body.included);
  return http::Response::empty(204);
}

http::Response patch_summary(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  auto id = http::read_path<Uuid>(request.captures);
  auto body = json_body<PatchSummaryRequest>(request);
  // Called for its throw. It comes before the mode check, so a conversation that is not the
  // caller's answers 404 even when the mode is invalid too.
  store::get_session(*state.pool, id, caller.user_id);
  // Checked before the write, so a bad mode leaves the two summary texts of the same request
  // unsaved as well.
  if (body.mode && !valid_mode(*body.mode))
    throw AppError::bad_request("invalid final_summary_mode: " + *body.mode);
  store::update_summary(*state.pool, id, caller.user_id, body.user_summary, body.final_manual_text,
                        body.mode);
  return http::Response::empty(204);
}

http::Response regenerate_pre_summary(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  auto id = http::read_path<Uuid>(request.captures);
  // The body has no members: it is read (and must be a JSON object) only when the request names a
  // content type.
  if (request.header("content-type") &&
      !http::read_json_body<boost::json::value>(request.header("content-type"), request.body).is_object())
    throw http::Rejection(422,
                          "Failed to deserialize the JSON body into the target type: expected an object");
  auto loaded = load_assembly_state_from_db(*state.pool, id, caller.user_id);
  const auto& s = loaded.session;
  // The deferred work relies on this check: it takes message_ids.back(), which is undefined on an
  // empty vector.
  if (loaded.messages.empty())
    throw AppError::bad_request("nothing to summarize: conversation has no messages");
  res::ConvProviderSnapshot snapshot{s.provider_kind, s.cloud_provider, s.local_provider_id, s.entry_point};
  auto provider = res::resolve_user_llm_with_snapshot(state.llm_sources(), caller, snapshot);
  log::emit(log::Level::Info, kSummaryTarget, "regenerate_pre_summary: invoking summarizer",
            {log::display("session_id", id.str()),
             log::display("message_count", std::to_string(loaded.messages.size())),
             log::display("has_user_notes", s.user_summary_text ? "true" : "false")});
  // The model's call is off the slots; it belongs to the request and stops when the client leaves.
  return http::defer_to(
      long_work::models(), http::OnLeave::Stop,
      [state, caller, id, provider, loaded = std::move(loaded)](std::stop_token stop) {
        // The handler has returned by the time this runs, so the closure owns its data. It must
        // read loaded.session and not s, which refers to the handler's moved-from local. notes is
        // a view into the captured session and stays valid for the whole call.
        std::optional<std::string_view> notes;
        if (loaded.session.user_summary_text) notes = *loaded.session.user_summary_text;
        auto outcome = zarvo_backend::agent::compaction::generate_summary(*provider, loaded.messages, notes,
                                                                          std::move(stop));
        // A failed call throws before the write below, so the summary stored earlier and its
        // anchor stay as they were.
        if (auto* failure = std::get_if<zarvo_llm_core::provider::LlmError>(&outcome)) {
          log::emit(log::Level::Error, kSummaryTarget, "regenerate_pre_summary: summarizer call failed",
                    {log::display("session_id", id.str()), log::str("error", failure->text())});
          throw AppError::llm("summarizer failed: " + failure->text());
        }
        // The anchor is the last message that was loaded for the summary, not the newest one at
        // this moment. If five messages were loaded and a sixth arrives while the model writes,
        // the anchor is the fifth, and the sixth is not taken as summarised.
        store::update_pre_summary(*state.pool, id, std::get<std::string>(outcome), loaded.message_ids.back());
        // Loads the conversation again instead of reusing loaded, which lacks the new summary and
        // anything saved during the call.
        return json_ok(get_next_turn_context(state, caller, id));
      });
}

void register_next_turn_routes(RouteRegistry& registry) {
  registry.add("GET", "/api/agent/conversations/{id}/next-turn-context", next_turn_context);
  registry.add("PATCH", "/api/agent/conversations/{id}/context-config", patch_context_config);
  registry.add("PATCH", "/api/agent/conversations/{id}/messages/{message_id}/include", patch_message_include);
  registry.add("PATCH", "/api/agent/conversations/{id}/summary", patch_summary);
  registry.add("POST", "/api/agent/conversations/{id}/summary/regenerate", regenerate_pre_summary);
}

}  // namespace zarvo_backend::routes::agent
