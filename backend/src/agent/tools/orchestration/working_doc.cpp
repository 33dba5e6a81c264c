/*
 * Applies a partial update from the agent to its session's working document and stores the result.
 * The call locks the session's row, loads the document, merges the arguments into it and saves it,
 * all in one database transaction, so each merge starts from the last committed state. Parts that
 * are absent or of the wrong type stay as they were, while a list that is given replaces the old
 * one whole. Database and application errors are turned into internal tool errors that tell
 * whether loading or saving failed.
 */
#include "agent/tools/orchestration/working_doc.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "agent/tools/file_edits/staging.hpp"
#include "error.hpp"
#include "platform/pg.hpp"

namespace zarvo_backend::agent::tools::working_doc {

namespace json = boost::json;
namespace pg = platform::pg;
namespace docs = services::working_doc_service;
using tool::ToolError;
using tool::ToolResult;

namespace {

constexpr std::string_view kWorkingDocDescription =
    "Update your session working document. Use this to structure your thinking across abstraction levels. "
    "The "
    "document is shown to you at the start of each turn so you stay grounded.\n\nLevels:\n- task: What are "
    "you "
    "doing? Why? What's the success criteria?\n- architecture: Which systems/files are affected? What's the "
    "blast radius?\n- plan: Ordered steps. Mark dependencies: '1. Refactor X (blocks step 3)'\n- "
    "checkpoints: "
    "What has been verified. Set done=true when confirmed.\n- log: What was tried, what worked, errors "
    "encountered.\n\nYou can send partial updates \u2014 only include the fields you want to change. "
    "Example: to "
    "add a checkpoint, send `{\"checkpoints\": [{\"description\": \"Run cargo check\", \"done\": false}]}`";

// Returns a pointer into the object instead of a copy, valid as long as the object is. Null means
// absent or of another type, which the merge treats alike.
const json::string* string_member(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? &v->get_string() : nullptr;
}

// An empty array gives a non-null pointer, which is how the merge tells "clear this list" from
// "not sent".
const json::array* array_member(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_array() ? &v->get_array() : nullptr;
}

}  // namespace

// Changes the document in place and never refuses: input that is not an object leaves it
// untouched, and unusable parts are skipped one by one.
void merge_update(docs::WorkingDocument& doc, const json::value& input) {
  if (!input.is_object()) return;
  const auto& in = input.get_object();
  if (const auto* task = string_member(in, "task")) doc.task = std::string(*task);
  if (const auto* architecture = string_member(in, "architecture"))
    doc.architecture = std::string(*architecture);
  if (const auto* plan = array_member(in, "plan")) {
    // The list is replaced, not extended. With three stored steps, the update ["A", 7] leaves the
    // single step "A", and [] leaves none.
    doc.plan.clear();
    for (const auto& step : *plan)
      if (step.is_string()) doc.plan.emplace_back(step.get_string());
  }
  if (const auto* checkpoints = array_member(in, "checkpoints")) {
    doc.checkpoints.clear();
    for (const auto& c : *checkpoints) {
      if (!c.is_object()) continue;
      const auto* description = string_member(c.get_object(), "description");
      const json::value* done = c.get_object().if_contains("done");
      // Both members must be there with the right type. A checkpoint without done, or with "true"
      // as text, is dropped and not taken as open.
      if (description && done && done->is_bool())
        doc.checkpoints.push_back({std::string(*description), done->get_bool()});
    }
  }
  if (const auto* log = array_member(in, "log")) {
    doc.log.clear();
    for (const auto& e : *log) {
      if (!e.is_object()) continue;
      const auto* level = string_member(e.get_object(), "level");
      const auto* message = string_member(e.get_object(), "message");
      // Any string is accepted as the level; the three names in the schema's enum are not enforced
      // at this point.
      if (level && message) doc.log.push_back({std::string(*level), std::string(*message)});
    }
  }
}

// The schema has no required list at the top level, since each field may be left out. Within
// checkpoints and log entries, the required members are the ones merge_update needs to keep an
// element.
tool::ToolDefinition UpdateWorkingDocTool::definition() const {
  json::object properties;
  properties["task"] = {{"type", "string"}, {"description", "What am I doing? Why? Success criteria."}};
  properties["architecture"] = {{"type", "string"},
                                {"description", "Which systems/files are affected? Blast radius?"}};
  properties["plan"] = {{"type", "array"},
                        {"items", {{"type", "string"}}},
                        {"description", "Ordered steps. Include dependencies: '1. X (dep for 3)'"}};
  properties["checkpoints"] = {
      {"type", "array"},
      {"items",
       {{"type", "object"},
        {"properties", {{"description", {{"type", "string"}}}, {"done", {{"type", "boolean"}}}}},
        {"required", json::array{"description", "done"}}}}};
  properties["log"] = {
      {"type", "array"},
      {"items",
       {{"type", "object"},
        {"properties",
         {{"level", {{"type", "string"}, {"enum", json::array{"info", "error", "decision"}}}},
          {"message", {{"type", "string"}}}}},
        {"required", json::array{"level", "message"}}}}};
  json::object schema{
      {"type", "object"},
      {"description", "Send only the fields you want to update. Unset fields keep their current value."},
      {"properties", std::move(properties)}};
  return {std::string(name()), std::string(kWorkingDocDescription), sorted_schema(std::move(schema))};
}

// The update changes session state in the database and no file, so it is declared as internal
// state, not as a path.
std::vector<effects::EffectSchema> UpdateWorkingDocTool::effect_schema() const {
  return {effects::EffectSchema{
      effects::EffectSchema::WriteInternalState{effects::InternalSurface::ProtocolSession}}};
}

ToolResult UpdateWorkingDocTool::call(json::value args, const tool::ToolContext& ctx) const {
  if (!ctx.session_id || !ctx.db)
    throw ToolError::invalid_input("No active session \u2014 cannot save working document.");
  // This outer try catches database errors that the inner ones do not cover, such as a failure to
  // begin the transaction. ToolErrors thrown by the inner handlers pass through it unchanged.
  try {
    auto tx = ctx.db->begin();
    docs::WorkingDocument doc;
    try {
      // Overlapping calls of one conversation queue here instead of overwriting each other.
      tx.exec("SELECT 1 FROM agent_sessions WHERE session_id = $1 FOR UPDATE", {pg::uuid(*ctx.session_id)});
      // Must follow the row lock. If two calls loaded first and locked later, both would merge
      // into the same old document and the second save would drop the first one's changes.
      doc = docs::load(tx, *ctx.session_id);
    } catch (const error::AppError& e) {
      throw ToolError::internal("Failed to load working doc: " + e.display());
    } catch (const pg::Error& e) {
      throw ToolError::internal("Failed to load working doc: " + error::AppError::database(e).display());
    }
    merge_update(doc, args);
    try {
      // Saving and committing share one handler because the update is stored only once the commit
      // succeeds, and a failure of either means it was not saved.
      docs::save(tx, *ctx.session_id, doc);
      tx.commit();
    } catch (const error::AppError& e) {
      throw ToolError::internal("Failed to save working doc: " + e.display());
    } catch (const pg::Error& e) {
      throw ToolError::internal("Failed to save working doc: " + error::AppError::database(e).display());
    }
    // Built after the commit from the merged document in memory, so "saved" is reported only for
    // stored changes and the agent sees the whole document, not just the fields it sent.
    return ToolResult::success(compact_sorted(json::object{{"status", "saved"}, {"summary", doc.format()}}));
  } catch (const pg::Error& e) {
    throw ToolError::internal("Failed to load working doc: " + error::AppError::database(e).display());
  }
}

}  // namespace zarvo_backend::agent::tools::working_doc
