/*
 * Implements the four tools with which the model lists, starts, answers and aborts protocol walks.
 * Each call checks its context and arguments where it needs them, runs a service function through
 * mapped, and returns text for the model. Starting and answering both end in format_turn, so the
 * model gets the next instructions in one form. The state of a walk lives in the database, keyed
 * by conversation and user, and the tool objects hold none. Starting is refused while the
 * conversation has an active walk, so an old one must be finished or aborted first.
 */
#include "agent/tools/protocols/protocol_tools.hpp"

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "error.hpp"
#include "models/protocols/protocol.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "services/protocols/protocol_service.hpp"

namespace zarvo_backend::agent::tools::protocols {

namespace json = boost::json;
namespace pg = platform::pg;
namespace mp = models::protocol;
namespace walk = services::protocol_session_service;
using error::AppError;
using tool::ToolError;
using tool::ToolResult;

namespace {

// The one mapping of service failures to tool failures.
ToolError tool_error_of(const AppError& e) {
  // The kind decides how much detail the model sees: a bad request keeps its own text, a missing
  // row becomes a fixed phrase, and the rest, conflicts included, become internal errors with the
  // display text.
  switch (e.kind()) {
    case AppError::Kind::BadRequest:
      return ToolError::invalid_input(e.text());
    case AppError::Kind::NotFound:
      return ToolError::not_found("not found");
    default:
      return ToolError::internal(e.display());
  }
}

// Runs `fn`, turning service and database failures into tool failures.
template <class Fn>
auto mapped(Fn&& fn) {
  // The plain auto return type makes this return by value, so a result stays usable after the
  // lambda and its locals are gone.
  try {
    return fn();
  } catch (const AppError& e) {
    throw tool_error_of(e);
  } catch (const pg::Error& e) {
    // Wrapping the database error as an AppError first sends it through the same switch as service
    // errors.
    throw tool_error_of(AppError::database(e));
  }
}

// The reference points into ctx and is valid only as long as ctx is.
const platform::Uuid& conversation_of(const tool::ToolContext& ctx) {
  if (!ctx.session_id) throw ToolError::invalid_input(kNoConversationText);
  return *ctx.session_id;
}

// A name between double quotes, with double quotes, backslashes and control characters escaped.
std::string quoted_name(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    // Plain char may be signed, and then bytes from 0x80 up would be negative and pass the control
    // character test below. The cast keeps them out of it, so UTF-8 names come through unescaped.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", u);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Serves both a blank name and one without a match. Callers pass the name untrimmed, so the model
// sees exactly what it sent.
std::string no_protocol_named(std::string_view name) {
  return "No protocol named " + quoted_name(name) + ". Call list_protocols to see available names.";
}

// Builds the JSON schema of a tool's arguments. Two empty arguments describe a tool that takes
// none, and unknown members are ruled out in either case.
json::object schema(json::object properties, json::array required) {
  return {{"type", "object"},
          {"properties", std::move(properties)},
          {"required", std::move(required)},
          {"additionalProperties", false}};
}

effects::EffectSchema read_library() {
  return {effects::EffectSchema::ReadInternalState{effects::InternalSurface::ProtocolLibrary}};
}
effects::EffectSchema write_session() {
  return {effects::EffectSchema::WriteInternalState{effects::InternalSurface::ProtocolSession}};
}

}  // namespace

// Runs in a fixed order: refuse if a walk is active, find the protocol, check that it has steps,
// insert the session, then render its first turn. Because the active check comes first, a wrong
// name during a walk is answered with the active protocol, not with the name error.
std::string start_walk(pg::Pool& pool, const platform::Uuid& user_id, const platform::Uuid& conversation_id,
                       const json::value& name_value) {
  if (!name_value.is_string()) throw ToolError::invalid_input("missing or invalid 'name' (expected string)");
  const std::string_view name = name_value.get_string();
  platform::Uuid session_id;
  {
    // The connection belongs to this block and is let go before next_turn_for, which is handed the
    // pool instead. Widening the scope would hold one connection while that call may ask for
    // another.
    auto db = pool.acquire();
    if (auto active = mapped([&] { return walk::get_active_session(*db, conversation_id, user_id); })) {
      // The name only improves the message, so a database error while loading it must not replace
      // the refusal itself.
      std::string active_name = "unknown";
      try {
        active_name = walk::load_protocol(*db, active->protocol_id).name;
      } catch (const pg::Error&) {
        // The refusal names an unknown protocol.
      }
      throw ToolError::invalid_input(
          "Protocol \"" + active_name +
          "\" is already active in this conversation. Call abort_protocol to drop it "
          "before starting a new one.");
    }
    const auto trimmed = mp::trim_white_space(name);
    // A name of nothing but white space is refused here without a query.
    if (trimmed.empty()) throw ToolError::invalid_input(no_protocol_named(name));
    auto row = mapped([&] {
      // Case is ignored on both sides, so "Daily Review" and "daily review" can both match one
      // request. The ordering then picks the one created first, which keeps the choice stable. The
      // user_id condition limits the search to the user's own rows.
      return db
          ->exec(
              fmt::format("SELECT {} FROM protocols WHERE LOWER(name) = LOWER($1) AND user_id = $2 ORDER BY "
                          "created_at ASC LIMIT 1",
                          mp::kProtocolColumns),
              {pg::text(trimmed), pg::uuid(user_id)})
          .maybe_one();
    });
    if (!row) throw ToolError::invalid_input(no_protocol_named(name));
    const auto protocol = mp::Protocol::from_row(*row);
    auto steps = mapped([&] { return walk::list_steps(*db, protocol.protocol_id); });
    // The insert below takes steps.front() as the current step, which needs a list that is not
    // empty.
    if (steps.empty())
      throw ToolError::invalid_input("Protocol " + quoted_name(protocol.name) + " has no steps to walk.");
    // A start racing past the check above meets the unique index of walks in progress here.
    session_id = mapped([&] {
      // The id returned is that of the new walk, while conversation_id is stored in
      // agent_session_id. The walk starts without a parent and with an empty context and loop
      // stack.
      return db
          ->exec(
              "INSERT INTO protocol_sessions (protocol_id, user_id, current_step_id, status, "
              "agent_session_id, "
              "parent_session_id, session_context, loop_stack) VALUES ($1, $2, $3, 'in_progress', $4, NULL, "
              "'{}'::jsonb, '[]'::jsonb) RETURNING session_id",
              {pg::uuid(protocol.protocol_id), pg::uuid(user_id), pg::uuid(steps.front().step_id),
               pg::uuid(conversation_id)})
          .one()
          .get<platform::Uuid>(0);
    });
  }
  // The first turn is read back through the service by session id, not built from the steps loaded
  // above.
  return format_turn(mapped([&] { return walk::next_turn_for(pool, session_id); }));
}

tool::ToolDefinition ListProtocolsTool::definition() const {
  return {
      "list_protocols",
      "List the protocols available in the user's Library. Returns name + description per entry. Protocols "
      "are "
      "ordered, typed, multi-step questionnaires (yes/no, scale 1-5, score-matrix, …) you walk the user "
      "through "
      "with `start_protocol` / `submit_protocol_answer`. Use this when the user asks to run a protocol, work "
      "through a framework, or do a structured review.",
      schema({}, {})};
}

std::vector<effects::EffectSchema> ListProtocolsTool::effect_schema() const {
  return {read_library()};
}

// The arguments are ignored, as the schema declares none.
ToolResult ListProtocolsTool::call(json::value, const tool::ToolContext& ctx) const {
  auto list = mapped([&] { return services::protocol_service::list_protocols(*ctx.db, ctx.user_id); });
  // An empty library is answered with a sentence, not with an empty JSON list.
  if (list.data.empty()) return ToolResult::success(kNoProtocolsText);
  json::array protocols;
  for (const auto& p : list.data) {
    json::object o;
    // A missing category stays visible as null, while a missing description becomes an empty
    // string. An entry with neither reads {"category":null,"description":"","name":"Weekly"}.
    o["category"] = p.category ? json::value(*p.category) : json::value(nullptr);
    o["description"] = p.description.value_or("");
    o["name"] = p.name;
    protocols.push_back(std::move(o));
  }
  json::object answer;
  answer["protocols"] = std::move(protocols);
  return ToolResult::success(platform::json::to_string(json::value(std::move(answer))));
}

tool::ToolDefinition StartProtocolTool::definition() const {
  return {
      "start_protocol",
      "Open a protocol session and get the first prompt to ask the user. After this call, ask the user the "
      "returned prompt VERBATIM — protocol authors chose the wording deliberately; do not paraphrase. When "
      "the "
      "user replies, call `submit_protocol_answer({answer})` with the typed answer (see the prompt's "
      "`answer_hint`). Only one protocol can be active per conversation; call `abort_protocol` to drop a "
      "half-walked one before starting another.",
      schema({{"name", json::object{{"type", "string"},
                                    {"description",
                                     "Protocol name as shown by `list_protocols` (case-insensitive)."}}}},
             {"name"})};
}

// Starting looks the protocol up and also creates a session, so both effects are declared.
std::vector<effects::EffectSchema> StartProtocolTool::effect_schema() const {
  return {read_library(), write_session()};
}

ToolResult StartProtocolTool::call(json::value args, const tool::ToolContext& ctx) const {
  const auto& conversation = conversation_of(ctx);
  // if_object gives null when args is not an object, so a bare string and an object without the
  // member end in the same refusal.
  const auto* obj = args.if_object();
  const json::value* name = obj ? obj->if_contains("name") : nullptr;
  if (!name || !name->is_string())
    throw ToolError::invalid_input("missing or invalid 'name' (expected string)");
  return ToolResult::success(start_walk(*ctx.db, ctx.user_id, conversation, *name));
}

// The answer property has a description but no type, because the accepted shape changes with the
// prompt: a boolean for one, an array of strings for the next.
tool::ToolDefinition SubmitProtocolAnswerTool::definition() const {
  return {
      "submit_protocol_answer",
      "Record the answer to the current protocol prompt and get the next prompt back. WHO answers depends on "
      "the "
      "step kind in the last turn's instructions: for user_input steps you relay the user's reply; for "
      "internal_reasoning and expected_output steps you produce the answer yourself without asking the user. "
      "The "
      "runner — not you — decides what comes next; pass the answer in the shape the prompt's `answer_hint` "
      "describes (e.g. boolean for yes/no, integer for scale, array of strings for list). The stored answer "
      "is "
      "later displayed next to the prompt with no surrounding chat context, so free-text and list answers "
      "must be "
      "SELF-CONTAINED restatements (bake in any propositions or choices the user was responding to) rather "
      "than the "
      "raw user reply. If the answer fails validation (wrong type, scale out of range, …) the tool errors "
      "and you "
      "should retry (or, for user_input steps, ask the user to clarify). When the response has `kind: "
      "\"completed\"`, the protocol is done — summarise the walk back to the user.",
      schema({{"answer", json::object{{"description",
                                       "The answer to the current prompt. Shape depends on the prompt type — "
                                       "see the previous turn's "
                                       "`answer_hint`. Free-text → string; yes/no → boolean; scale → "
                                       "integer; list → array of strings; "
                                       "score_matrix → object {item: number}. For user_input free-text and "
                                       "list prompts, this must be a "
                                       "self-contained restatement of the user's reply (folding in any "
                                       "choices or examples they were "
                                       "responding to), NOT the raw user text — the answer is later shown "
                                       "next to the prompt with no "
                                       "surrounding chat context."}}}},
             {"answer"})};
}

std::vector<effects::EffectSchema> SubmitProtocolAnswerTool::effect_schema() const {
  return {write_session()};
}

ToolResult SubmitProtocolAnswerTool::call(json::value args, const tool::ToolContext& ctx) const {
  const auto& conversation = conversation_of(ctx);
  const auto* obj = args.if_object();
  const json::value* answer = obj ? obj->if_contains("answer") : nullptr;
  // Only presence is checked here. An explicit null or a value of the wrong type goes on to the
  // service, which knows the current prompt.
  if (!answer) throw ToolError::invalid_input("missing 'answer' field");
  // No prompt id is given here, whereas SessionProtocolCursor::submit_answer passes the one it
  // received. A bad request from the service reaches the model as invalid input with its text, so
  // it can correct the answer and retry.
  return ToolResult::success(
      format_turn(mapped([&] { return walk::submit_answer(*ctx.db, ctx.user_id, conversation, *answer); })));
}

tool::ToolDefinition AbortProtocolTool::definition() const {
  return {
      "abort_protocol",
      "Drop the active protocol session in this conversation. Use when the user wants to stop mid-walk, or "
      "before `start_protocol` if a stale session is in the way. Already-recorded answers stay in the DB for "
      "review; the session just transitions to 'abandoned' so a new one can start.",
      schema({}, {})};
}

std::vector<effects::EffectSchema> AbortProtocolTool::effect_schema() const {
  return {write_session()};
}

ToolResult AbortProtocolTool::call(json::value, const tool::ToolContext& ctx) const {
  const auto& conversation = conversation_of(ctx);
  // A false result is still reported as a success, with the flag telling the model that nothing
  // was aborted. Failures of the service are thrown by mapped instead.
  const bool aborted = mapped([&] { return walk::abort_walk(*ctx.db, ctx.user_id, conversation); });
  return ToolResult::success(aborted ? R"({"aborted":true})" : R"({"aborted":false})");
}

}  // namespace zarvo_backend::agent::tools::protocols
