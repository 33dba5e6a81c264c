/*
 * Stores users' workflow definitions, each a row with ordered steps and validators, and builds new
 * ones from agent conversations. Create and update check the request's modes, kinds and positions
 * before any statement runs, write everything in one transaction, and return the result by reading
 * it back through get_workflow. An update locks the workflow row first, then replaces whole lists
 * by deleting, moving the kept rows aside and rewriting them. Extraction turns a session's tool
 * calls and messages into steps, with the values of its input row replaced by placeholders.
 * Deleting only archives.
 */
#include "services/workflows/unified_workflow_service.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "error.hpp"
#include "platform/log.hpp"
#include "platform/pg.hpp"
#include "services/conversations/agent_session_service.hpp"
#include "services/rows/entity_row_service.hpp"
#include "services/templates/template_service.hpp"

namespace zarvo_backend::services::unified_workflow_service {

namespace json = boost::json;
namespace pg = platform::pg;
namespace wf = models::workflow;
using error::AppError;
using models::agent::AgentStep;
using models::workflow::CreateStepRequest;
using platform::Uuid;

namespace {

// Create and update word this refusal differently, so each passes its own text to check_kinds.
constexpr std::string_view kCreateFilesOnChainText =
    "accepted_input_kinds cannot include 'files' when execution_mode is 'template_chain'; switch to 'agent' "
    "mode "
    "for folder-scoped runs";
constexpr std::string_view kUpdateFilesOnChainText =
    "accepted_input_kinds cannot include 'files' when execution_mode is 'template_chain'";

// Runs `fn`, turning a failing statement into the Database variant.
template <class Fn>
auto with_db_errors(Fn&& fn) {
  // Only the driver's errors are translated; an AppError thrown inside fn, such as a not_found or
  // a bad_request, passes through unchanged.
  try {
    return fn();
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

// An absent value becomes SQL NULL, which an insert stores and the update's COALESCE reads as
// "keep the column". A value that holds a JSON null is different: it serialises to the text null
// and is stored as JSON.
pg::Param json_param(const std::optional<json::value>& v) {
  return v ? pg::jsonb(json::serialize(*v)) : pg::null(pg::oid::kJsonb);
}

// No list becomes SQL NULL, while an empty list becomes an empty array, so the two stay distinct
// in the column.
pg::Param text_array_param(const std::optional<std::vector<std::string>>& v) {
  return v ? pg::text_array(*v) : pg::null(pg::oid::kTextArray);
}

// An empty list gives the JSON array [] and not a null.
json::value uuid_array(const std::vector<Uuid>& ids) {
  json::array out;
  for (const auto& id : ids) out.emplace_back(id.str());
  return out;
}

// The JSON of a fan-out mode to store; BadRequest for a bounded mode of 0.
json::value stored_concurrency(const wf::ConcurrencyMode& mode) {
  if (auto fault = wf::validate(mode)) throw AppError::bad_request(*fault);
  return platform::json::write(mode);
}

void check_config(const json::value& config) {
  if (auto fault = wf::validate_workflow_config(config)) throw AppError::bad_request(*fault);
}

// The check runs on the JSON form and not on the request's records, so what is validated is
// exactly what gets stored.
json::value stored_constraints(const std::vector<wf::RowWriteConstraint>& constraints) {
  json::value stored = platform::json::write(constraints);
  auto check = wf::parse_and_validate_row_write_constraints(stored);
  if (check.error) throw AppError::bad_request(*check.error);
  return stored;
}

// Checks the kinds themselves first, then the one rule that ties them to the mode: a template
// chain cannot take 'files'. The caller passes the effective mode, which on an update may come
// from the stored row.
void check_kinds(const std::vector<std::string>& kinds, bool template_chain,
                 std::string_view files_on_chain) {
  if (auto fault = wf::validate_accepted_input_kinds(kinds)) throw AppError::bad_request(*fault);
  if (template_chain && std::find(kinds.begin(), kinds.end(), "files") != kinds.end())
    throw AppError::bad_request(std::string(files_on_chain));
}

void check_scope(const json::value& scope) {
  auto check = wf::parse_and_validate_default_file_scope(scope);
  if (check.error) throw AppError::bad_request(*check.error);
}

// Repeats, at the moment of writing, the kinds that check_validators accepts. A new kind has to be
// added in both places or one of them refuses it.
void check_validator_kind(const std::string& kind) {
  if (kind != "output_row_created" && kind != "entity_field_equals")
    throw AppError::bad_request("unknown validator kind: " + kind);
}

// The highest position a step or validator may take: every rewrite first shifts the stored
// positions by kStepShift, and a shifted position must still fit the 32-bit column.
constexpr std::int64_t kMaxPosition = std::int64_t{std::numeric_limits<std::int32_t>::max()} - kStepShift;

// The definition's faults that need no database, each naming its member ("steps[1].step_order:
// …"), found before any statement runs: the column checks and the unique positions would
// otherwise fail as database errors.
void check_mode(const std::optional<std::string>& mode) {
  // An absent mode passes: create then derives one from the steps, and update keeps the stored
  // one.
  if (mode && *mode != "template_chain" && *mode != "agent" && *mode != "tag_triggered")
    throw AppError::bad_request("execution_mode: unknown mode '" + *mode +
                                "' (expected 'template_chain', 'agent' or 'tag_triggered')");
}

// One list's positions: each inside 1..kMaxPosition, none given twice.
template <class Item, class Position>
void check_positions(const std::vector<Item>& items, std::string_view list, std::string_view member,
                     Position position) {
  // Gaps are fine, since only the range and uniqueness count: positions 1, 5 and 9 pass.
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Compared as 64-bit values, the type of kMaxPosition, so a position at the very top of the
    // 32-bit range is still judged correctly.
    const std::int64_t at = position(items[i]);
    const std::string field = std::string(list) + "[" + std::to_string(i) + "]." + std::string(member);
    if (at < 1 || at > kMaxPosition)
      throw AppError::bad_request(field + ": must be between 1 and " + std::to_string(kMaxPosition) +
                                  " (got " + std::to_string(at) + ")");
    // Looking only at earlier items makes the error name the later one as the intruder. With
    // positions 1, 2, 1 it reads "steps[2].step_order: position 1 is already taken by steps[0]".
    for (std::size_t j = 0; j < i; ++j)
      if (position(items[j]) == at)
        throw AppError::bad_request(field + ": position " + std::to_string(at) + " is already taken by " +
                                    std::string(list) + "[" + std::to_string(j) + "]");
  }
}

// Serves both the create and the update request, whose step types share these members. All step
// types are checked before any position, so an unknown type is reported ahead of a duplicate
// position.
template <class Step>
void check_steps(const std::vector<Step>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& type = steps[i].step_type;
    if (type != "template" && type != "tool_call" && type != "user_prompt")
      throw AppError::bad_request("steps[" + std::to_string(i) + "].step_type: unknown step type '" + type +
                                  "' (expected 'template', 'tool_call' or 'user_prompt')");
  }
  check_positions(steps, "steps", "step_order", [](const Step& s) { return s.step_order; });
}

// The same two passes as for steps: first every kind, then the positions, here under the member
// name sort_order.
void check_validators(const std::vector<wf::UpsertValidatorRequest>& validators) {
  for (std::size_t i = 0; i < validators.size(); ++i) {
    const auto& kind = validators[i].kind;
    if (kind != "output_row_created" && kind != "entity_field_equals")
      throw AppError::bad_request("validators[" + std::to_string(i) +
                                  "].kind: unknown validator kind: " + kind);
  }
  check_positions(validators, "validators", "sort_order",
                  [](const wf::UpsertValidatorRequest& v) { return v.sort_order; });
}

// Every template a step names is one of the caller's: one read, before anything is written.
template <class Db, class Step>
void check_templates(Db& db, const std::vector<Step>& steps, const Uuid& user_id) {
  // Two steps may use the same template; the repeated id does no harm in the ANY test of the
  // query.
  std::vector<Uuid> named;
  for (const auto& s : steps)
    if (s.template_id) named.push_back(*s.template_id);
  // Without a named template there is nothing to look up, and the query is spared.
  if (named.empty()) return;
  std::vector<Uuid> found;
  for (const auto& row :
       db.exec("SELECT template_id FROM prompt_templates WHERE user_id = $1 AND template_id = ANY($2)",
               {pg::uuid(user_id), pg::uuid_array(named)}))
    found.push_back(row.template get<Uuid>(0));
  // The second pass over the steps exists to name the offending index. A template of another user
  // is absent from the result and is refused just like one that does not exist.
  for (std::size_t i = 0; i < steps.size(); ++i)
    if (steps[i].template_id && std::find(found.begin(), found.end(), *steps[i].template_id) == found.end())
      throw AppError::bad_request("steps[" + std::to_string(i) + "].template_id: no prompt template " +
                                  steps[i].template_id->str() + " of yours exists");
}

// Drops everything but the template steps, so templates on either side of another step count as
// neighbours: with a template at 1, a tool call at 2 and a template at 3, the chain check compares
// 1 with 3.
template <class Step>
std::vector<ChainEntry> chain_of(const std::vector<Step>& steps) {
  std::vector<ChainEntry> out;
  for (const auto& step : steps)
    if (step.step_type == "template") out.push_back({step.step_order, step.template_id});
  return out;
}

// The entity type ids of a template's input list, when it is an array of UUID strings.
std::optional<std::vector<Uuid>> input_types_of(const json::value& ids) {
  // No value means the list could not be read, which validate_template_chain treats like an empty
  // list: no restriction on the input.
  if (!ids.is_array()) return std::nullopt;
  std::vector<Uuid> out;
  for (const auto& id : ids.get_array()) {
    const auto* text = id.if_string();
    auto parsed = text ? Uuid::parse(*text) : std::nullopt;
    // One entry that is not a UUID string voids the whole list, so a chain is never judged against
    // half of it.
    if (!parsed) return std::nullopt;
    out.push_back(*parsed);
  }
  return out;
}

// Shared by create, update and extraction. It checks nothing: the position must be free in this
// workflow and the caller must have established who owns it. The metadata column is not named, so
// a new step gets that column's default.
void insert_step(pg::Transaction& tx, const Uuid& workflow_id, std::int32_t order, const std::string& type,
                 const std::optional<Uuid>& template_id, const std::optional<std::string>& tool_name,
                 const std::optional<json::value>& tool_input, const std::optional<std::string>& content) {
  tx.exec(
      "INSERT INTO unified_workflow_steps (workflow_id, step_order, step_type, template_id, tool_name, "
      "tool_input, content) VALUES ($1, $2, $3, $4, $5, $6, $7)",
      {pg::uuid(workflow_id), pg::int4(order), pg::text(type), pg::uuid(template_id), pg::text(tool_name),
       json_param(tool_input), pg::text(content)});
}

// Like insert_step, this relies on the caller for the free position, the ownership of the workflow
// and the commit.
void insert_validator(pg::Transaction& tx, const Uuid& workflow_id, const wf::UpsertValidatorRequest& v) {
  tx.exec("INSERT INTO workflow_validators (workflow_id, sort_order, kind, config) VALUES ($1, $2, $3, $4)",
          {pg::uuid(workflow_id), pg::int4(v.sort_order), pg::text(v.kind),
           pg::jsonb(json::serialize(v.config))});
}

// The left join keeps steps that have no template, or whose template is not the caller's; those
// come back without a template_name. The workflow's own owner is not checked here, which
// get_workflow does beforehand.
std::vector<wf::UnifiedWorkflowStepDetail> load_steps_with_details(pg::Pool& pool, const Uuid& workflow_id,
                                                                   const Uuid& user_id) {
  std::vector<wf::UnifiedWorkflowStepDetail> out;
  // Only the caller's own templates lend their names.
  for (const auto& row :
       pool.exec("SELECT s.step_id, s.step_order, s.step_type, s.template_id, pt.name AS template_name, "
                 "s.tool_name, s.tool_input, s.content, s.metadata FROM unified_workflow_steps s "
                 "LEFT JOIN prompt_templates pt ON pt.template_id = s.template_id AND pt.user_id = $2 "
                 "WHERE s.workflow_id = $1 ORDER BY s.step_order",
                 {pg::uuid(workflow_id), pg::uuid(user_id)})) {
    wf::UnifiedWorkflowStepDetail d;
    d.step_id = row.get<Uuid>("step_id");
    d.step_order = row.get<std::int32_t>("step_order");
    d.step_type = row.get<std::string>("step_type");
    d.template_id = row.get<std::optional<Uuid>>("template_id");
    d.template_name = row.get<std::optional<std::string>>("template_name");
    d.tool_name = row.get<std::optional<std::string>>("tool_name");
    // A NULL tool_input stays unset. The metadata below is parsed without such a test, so it
    // relies on that column holding a value.
    if (!row.is_null("tool_input"))
      d.tool_input = platform::json::parse_value(row.raw(row.column("tool_input")));
    d.content = row.get<std::optional<std::string>>("content");
    d.metadata = platform::json::parse_value(row.raw(row.column("metadata")));
    out.push_back(std::move(d));
  }
  return out;
}

// Does not filter by user, so the caller must already have found the workflow under its owner.
std::vector<wf::WorkflowValidator> load_validators(pg::Pool& pool, const Uuid& workflow_id) {
  std::vector<wf::WorkflowValidator> out;
  for (const auto& row :
       pool.exec("SELECT * FROM workflow_validators WHERE workflow_id = $1 ORDER BY sort_order",
                 {pg::uuid(workflow_id)}))
    out.push_back(wf::WorkflowValidator::from_row(row));
  return out;
}

// Moves the kept rows of a list to temporary positions below 1 before they are rewritten: no
// requested position (1 and up) can meet one, whatever the stored positions were, and nothing can
// overflow the column, where adding kStepShift to a position near the top would.
void move_out_of_the_way(pg::Transaction& tx, std::string_view table, std::string_view id,
                         std::string_view position, const Uuid& workflow_id) {
  // Table and column names cannot be bound as parameters and go into the text directly, so callers
  // must pass fixed names and never request data. Stored positions 3, 7 and 20 become -1, -2 and
  // -3.
  const std::string t(table), k(id), p(position);
  tx.exec("UPDATE " + t + " AS x SET " + p + " = -n.rank FROM (SELECT " + k +
              ", row_number() OVER (ORDER BY " + p + ") AS rank FROM " + t +
              " WHERE workflow_id = $1) AS n WHERE x." + k + " = n." + k,
          {pg::uuid(workflow_id)});
}

// Deletes the validators the request does not name, moves the kept ones out of the way of the
// order index (so that kept validators may swap positions), then rewrites or inserts each.
void replace_validators(pg::Transaction& tx, const Uuid& workflow_id,
                        const std::vector<wf::UpsertValidatorRequest>& validators) {
  // The ids the request names; an entry without an id is a new validator and gets inserted below.
  std::vector<Uuid> kept;
  for (const auto& v : validators)
    if (v.validator_id) kept.push_back(*v.validator_id);
  // With no kept ids the ANY test is false for every row, so an empty list deletes all the
  // validators of this workflow.
  tx.exec("DELETE FROM workflow_validators WHERE workflow_id = $1 AND NOT (validator_id = ANY($2))",
          {pg::uuid(workflow_id), pg::uuid_array(kept)});
  // Comes after the delete, so only kept rows are moved, and before the rewrite. To swap A at 1
  // with B at 2, they first go to -1 and -2; then A can take 2 and B can take 1 without either
  // meeting the other.
  move_out_of_the_way(tx, "workflow_validators", "validator_id", "sort_order", workflow_id);
  for (const auto& v : validators) {
    check_validator_kind(v.kind);
    if (!v.validator_id) {
      insert_validator(tx, workflow_id, v);
      continue;
    }
    auto touched = tx.exec(
                         "UPDATE workflow_validators SET sort_order = $3, kind = $4, config = $5 "
                         "WHERE validator_id = $1 AND workflow_id = $2",
                         {pg::uuid(*v.validator_id), pg::uuid(workflow_id), pg::int4(v.sort_order),
                          pg::text(v.kind), pg::jsonb(json::serialize(v.config))})
                       .rows_affected();
    // An id from another workflow, or one that does not exist, matches no row. The exception keeps
    // the caller from reaching its commit, so the delete and the moves above do not last either.
    if (touched == 0)
      throw AppError::bad_request("validator_id " + v.validator_id->str() +
                                  " does not belong to this workflow");
  }
}

// Makes the stored steps equal to the requested list in the order delete, move aside, rewrite.
// Kept steps hold on to their step_id, which deleting and inserting everything again would change.
void replace_steps(pg::Transaction& tx, const Uuid& workflow_id,
                   const std::vector<wf::UpdateStepRequest>& steps) {
  std::vector<Uuid> kept;
  for (const auto& s : steps)
    if (s.step_id) kept.push_back(*s.step_id);
  // Comparing with ALL of an empty array is true for every row, so a request that names no step_id
  // removes all the old steps first.
  tx.exec("DELETE FROM unified_workflow_steps WHERE workflow_id = $1 AND step_id <> ALL($2)",
          {pg::uuid(workflow_id), pg::uuid_array(kept)});
  move_out_of_the_way(tx, "unified_workflow_steps", "step_id", "step_order", workflow_id);
  for (const auto& s : steps) {
    if (!s.step_id) {
      insert_step(tx, workflow_id, s.step_order, s.step_type, s.template_id, s.tool_name, s.tool_input,
                  s.content);
      continue;
    }
    // The columns are replaced and not merged: a member the request leaves out, such as content,
    // is stored as NULL. The metadata is not in the list and keeps its stored value.
    auto touched =
        tx.exec(
              "UPDATE unified_workflow_steps SET step_order = $3, step_type = $4, template_id = $5, "
              "tool_name = $6, tool_input = $7, content = $8 WHERE step_id = $1 AND workflow_id = $2",
              {pg::uuid(*s.step_id), pg::uuid(workflow_id), pg::int4(s.step_order), pg::text(s.step_type),
               pg::uuid(s.template_id), pg::text(s.tool_name), json_param(s.tool_input), pg::text(s.content)})
            .rows_affected();
    // The workflow_id in the condition is what stops a request from rewriting a step of some other
    // workflow; such an id touches no row and ends the update.
    if (touched == 0)
      throw AppError::bad_request("step_id " + s.step_id->str() + " does not belong to this workflow");
  }
}

// The placeholder for a value that is not tied to a particular member of the input row; generalise
// uses it for local paths and for a video argument.
constexpr std::string_view kFromContext = "${input_row.from_context}";

// Compares parsed ids and not text, so a different spelling that still parses to the same id
// matches. An unset id matches nothing, and neither does text that is no UUID.
bool names(std::string_view text, const std::optional<Uuid>& id) {
  if (!id) return false;
  auto parsed = Uuid::parse(text);
  return parsed && *parsed == *id;
}

// The row member whose value equals `text`: the longest name, the first in byte order among
// names of equal length.
std::optional<std::string> matching_member(std::string_view text, const std::optional<json::value>& row) {
  // Text of 7 bytes or fewer is never matched, because a short value can equal a member by mere
  // chance: "active" has 6 and stays literal, while "approved" has 8 and may be replaced.
  if (text.size() <= 7 || !row || !row->is_object()) return std::nullopt;
  std::optional<std::string> best;
  for (const auto& member : row->get_object()) {
    const auto* value = member.value().if_string();
    if (!value || std::string_view(*value) != text) continue;
    std::string_view key = member.key();
    // The rule does not depend on the order of the members. If "url" and "video_url" hold the same
    // text, "video_url" wins by length; between "link_a" and "link_b" it is "link_a".
    if (!best || key.size() > best->size() || (key.size() == best->size() && key < *best))
      best = std::string(key);
  }
  return best;
}

// ASCII letters, digits, dot and underscore. A second slash or a space does not count, so text
// such as "// note" is not taken for a path.
bool is_path_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
}

bool reads_as_local_path(std::string_view text) {
  // The length test also guards the read of text[1] below. Placeholders written earlier start with
  // "${" and are left alone, as are URLs.
  if (text.size() <= 3 || text.starts_with("${") || text.find("://") != std::string_view::npos) return false;
  // "/home/a" and "~/notes" count as paths, while "docs/a.txt" has no leading slash and stays
  // literal.
  return text.starts_with("~/") || (text[0] == '/' && is_path_start(text[1]));
}

// Turns the recorded arguments of one call into reusable ones. It works on its own copy of the
// input, so the session's step is unchanged, and it looks only at top-level strings: a value
// inside a nested object stays as it was, apart from the data member handled below.
json::object generalise(std::string_view tool, json::object input, const std::optional<Uuid>& row_id,
                        const std::optional<Uuid>& type_id, const std::optional<json::value>& row) {
  for (auto& member : input) {
    const auto* text = member.value().if_string();
    if (!text) continue;
    // This view points into the member itself, so each branch must finish reading it before it
    // assigns the placeholder.
    const std::string_view value = *text;
    // The row's id is tried before its type, and both before the row's members, so an id that is
    // also stored as a member gets the more specific placeholder.
    if (names(value, row_id)) {
      member.value() = "${input_row.id}";
    } else if (names(value, type_id)) {
      member.value() = "${input_row.entity_type_id}";
    } else if (auto name = matching_member(value, row)) {
      // If the row holds "title" with the value "Annual report", an argument with exactly that
      // text becomes "${input_row.title}". Text that merely contains the value is not replaced.
      member.value() = "${input_row." + *name + "}";
    }
  }
  // The data written during the session belongs to that one row, so it is emptied. The member
  // itself stays, and a call recorded without it does not gain one.
  if (tool == "create_row" || tool == "update_row") {
    if (auto* data = input.if_contains("data")) *data = json::object();
  }
  if (tool == "youtube_transcript_fetcher") {
    // Replaces the video whatever it holds, even a placeholder the loop above has just written.
    if (auto* video = input.if_contains("video")) *video = kFromContext;
  }
  // Paths come last, so one that equals a member of the row keeps the more precise placeholder
  // from the first loop.
  for (auto& member : input) {
    const auto* text = member.value().if_string();
    if (text && reads_as_local_path(*text)) member.value() = kFromContext;
  }
  return input;
}

// The strings of an array member of the pinned references that are not empty.
std::vector<std::string_view> pinned(const json::object& references, std::string_view key) {
  // The views point into the given references, which must outlive the result. A missing key or a
  // member that is not an array gives an empty list.
  std::vector<std::string_view> out;
  const auto* array = references.if_contains(key);
  if (!array || !array->is_array()) return out;
  for (const auto& item : array->get_array())
    if (const auto* s = item.if_string(); s && !s->empty()) out.emplace_back(*s);
  return out;
}

// Appends the pinned folders and files to the message as mentions, folders first. The content "Sum
// up" with folder "/a/b" and file "/a/c.txt" gives "Sum up", a blank line, then "@file/a/b/
// @file/a/c.txt".
std::string prompt_text(const AgentStep& step) {
  std::string text = step.content.value_or("");
  if (!step.pinned_references || !step.pinned_references->is_object()) return text;
  const auto& references = step.pinned_references->get_object();
  std::string mentions;
  auto mention = [&](std::string_view path, bool folder) {
    if (!mentions.empty()) mentions += ' ';
    mentions += "@file";
    mentions += path;
    if (folder) mentions += '/';
  };
  // Trailing slashes are stripped and mention() puts one back, so "/a/b" and "/a/b//" both come
  // out as "@file/a/b/". The final slash is what tells a folder from a file.
  for (auto path : pinned(references, "directory_paths")) {
    while (path.ends_with('/')) path.remove_suffix(1);
    mention(path, true);
  }
  for (auto path : pinned(references, "file_paths")) mention(path, false);
  if (mentions.empty()) return text;
  // A message without text becomes the mentions alone, with no blank line in front.
  return text.empty() ? mentions : text + "\n\n" + mentions;
}

}  // namespace

// Compares each template step with the next one by position: the type the earlier produces must be
// among those the later accepts. It takes a connection and not the pool, so that an update can run
// it inside its open transaction.
void validate_template_chain(pg::Connection& conn, const std::vector<ChainEntry>& entries,
                             const Uuid& user_id) {
  // A chain of fewer than two templates has no pair to compare.
  if (entries.size() < 2) return;
  auto sorted = entries;
  // The request may list its steps in any order, so a sorted copy decides who follows whom; the
  // caller's list is not changed.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const ChainEntry& a, const ChainEntry& b) { return a.step_order < b.step_order; });
  for (std::size_t i = 0; i + 1 < sorted.size(); ++i) {
    const auto& earlier = sorted[i];
    const auto& later = sorted[i + 1];
    if (!earlier.template_id || !later.template_id)
      throw AppError::bad_request("template step missing template_id");
    auto from = template_service::get_template(conn, *earlier.template_id, user_id);
    auto to = template_service::get_template(conn, *later.template_id, user_id);
    // A template without a declared output type may precede any other, so the pair is accepted.
    if (!from.output_entity_type_id) continue;
    auto inputs = input_types_of(to.input_entity_type_ids);
    // An empty or unreadable input list restricts nothing; refusing here would reject templates
    // that accept whatever comes.
    if (!inputs || inputs->empty()) continue;
    // If step 1 produces type X and step 3, the next template, accepts only Y, the error reads
    // "Step 1 output type is not in step 3 input types".
    if (std::find(inputs->begin(), inputs->end(), *from.output_entity_type_id) == inputs->end())
      throw AppError::bad_request("Step " + std::to_string(earlier.step_order) +
                                  " output type is not in step " + std::to_string(later.step_order) +
                                  " input types");
  }
}

// Writes the positions as given and does not commit, so the steps become visible together with the
// workflow row the caller inserted in the same transaction.
void insert_steps(pg::Transaction& tx, const Uuid& workflow_id, const std::vector<CreateStepRequest>& steps) {
  for (const auto& s : steps)
    insert_step(tx, workflow_id, s.step_order, s.step_type, s.template_id, s.tool_name, s.tool_input,
                s.content);
}

// Tells three states of a request member apart: absent means keep the column, an explicit null
// means clear it, and a list means store it. An empty list is a value, not a clear.
Override<std::vector<std::string>> split_override(
    const std::optional<std::optional<std::vector<std::string>>>& member) {
  if (!member) return {};
  if (!*member) return {std::nullopt, true};
  return {**member, false};
}

// The same three states for a JSON member. Only the last one carries a value, so a cleared member
// leaves the caller with nothing to validate.
Override<json::value> split_override(const std::optional<std::optional<json::value>>& member) {
  if (!member) return {};
  if (!*member) return {std::nullopt, true};
  return {**member, false};
}

// Reads that check the request use the pool before the transaction opens; the transaction holds
// only the inserts, so the workflow row, steps and validators appear together or not at all.
wf::UnifiedWorkflowDetail create_workflow(pg::Pool& pool, const Uuid& user_id,
                                          const wf::CreateUnifiedWorkflowRequest& request) {
  // std::all_of is true for an empty list, so the emptiness test is needed to keep a workflow
  // without steps from becoming a template chain.
  const bool all_templates = !request.steps.empty() && std::all_of(request.steps.begin(), request.steps.end(),
                                                                   [](const CreateStepRequest& s) {
                                                                     return s.step_type == "template";
                                                                   });
  // The request's mode wins. Otherwise two template steps give 'template_chain', while a template
  // and a tool call, or no steps at all, give 'agent'.
  const std::string mode = request.execution_mode.value_or(all_templates ? "template_chain" : "agent");
  const bool chain = mode == "template_chain";

  // The checks of the values come before the transaction opens; a refused create writes nothing.
  check_mode(request.execution_mode);
  check_steps(request.steps);
  check_validators(request.validators);
  // Runs before the chain check, so a template that is not the caller's is reported with its
  // step's index.
  with_db_errors([&] { check_templates(pool, request.steps, user_id); });
  if (chain) {
    // The connection goes back to the pool at the end of this block, so the transaction below does
    // not ask for a second one while this one is still held.
    auto lease = with_db_errors([&] { return pool.acquire(); });
    validate_template_chain(*lease, chain_of(request.steps), user_id);
  }
  std::optional<json::value> concurrency;
  if (request.default_concurrency) concurrency = stored_concurrency(*request.default_concurrency);
  if (request.config) check_config(*request.config);
  // Without constraints the column gets an empty JSON array and not NULL, unlike the optional
  // concurrency, config and file scope.
  json::value constraints = json::array();
  if (request.row_write_constraints) constraints = stored_constraints(*request.row_write_constraints);
  // A request that names no input kinds accepts rows only; the default goes through the same check
  // as a given list.
  const auto kinds = request.accepted_input_kinds.value_or(std::vector<std::string>{"rows"});
  check_kinds(kinds, chain, kCreateFilesOnChainText);
  if (request.default_file_scope) check_scope(*request.default_file_scope);

  const Uuid workflow_id = with_db_errors([&] {
    auto tx = pool.begin();
    auto row =
        tx.exec(
              "INSERT INTO unified_workflows (user_id, name, description, input_entity_type_ids, "
              "output_entity_type_id, execution_mode, require_approval, default_concurrency, config, "
              "accepted_input_kinds, enabled_tools, allowed_fs_roots, allowed_fs_write_roots, "
              "row_write_constraints, default_file_scope) "
              "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15) RETURNING *",
              {pg::uuid(user_id), pg::text(request.name), pg::text(request.description),
               pg::jsonb(
                   json::serialize(uuid_array(request.input_entity_type_ids.value_or(std::vector<Uuid>{})))),
               pg::uuid(request.output_entity_type_id), pg::text(mode),
               pg::boolean(request.require_approval.value_or(true)), json_param(concurrency),
               json_param(request.config), pg::text_array(kinds), text_array_param(request.enabled_tools),
               text_array_param(request.allowed_fs_roots), text_array_param(request.allowed_fs_write_roots),
               pg::jsonb(json::serialize(constraints)), json_param(request.default_file_scope)})
            .one();
    // The id comes from the inserted row, and the steps and validators need it as their parent, so
    // the workflow has to be inserted first.
    const auto id = row.get<Uuid>("workflow_id");
    insert_steps(tx, id, request.steps);
    for (const auto& v : request.validators) {
      check_validator_kind(v.kind);
      insert_validator(tx, id, v);
    }
    tx.commit();
    return id;
  });
  // Read after the commit, since the reads use the pool and could not see rows of a transaction
  // still open on another connection.
  return get_workflow(pool, workflow_id, user_id);
}

// The owner is checked once, on the workflow row; the loaders of steps and validators rely on
// that. There is no filter on status, so an archived workflow can still be read by its id.
wf::UnifiedWorkflowDetail get_workflow(pg::Pool& pool, const Uuid& workflow_id, const Uuid& user_id) {
  return with_db_errors([&] {
    auto row = pool.exec("SELECT * FROM unified_workflows WHERE workflow_id = $1 AND user_id = $2",
                         {pg::uuid(workflow_id), pg::uuid(user_id)})
                   .maybe_one();
    if (!row) throw AppError::not_found("not found");
    wf::UnifiedWorkflowDetail detail;
    detail.workflow = wf::UnifiedWorkflow::from_row(*row);
    detail.steps = load_steps_with_details(pool, workflow_id, user_id);
    detail.validators = load_validators(pool, workflow_id);
    return detail;
  });
}

// Lists active workflows only, the latest changed first, and without their steps or validators.
std::vector<wf::UnifiedWorkflow> list_workflows(pg::Pool& pool, const Uuid& user_id) {
  return with_db_errors([&] {
    std::vector<wf::UnifiedWorkflow> out;
    for (const auto& row : pool.exec("SELECT * FROM unified_workflows WHERE user_id = $1 AND status = "
                                     "'active' ORDER BY updated_at DESC",
                                     {pg::uuid(user_id)}))
      out.push_back(wf::UnifiedWorkflow::from_row(row));
    return out;
  });
}

// Absent members keep their stored values, but steps and validators are whole lists: when given
// they replace the stored ones, and an empty list removes them all.
wf::UnifiedWorkflowDetail update_workflow(pg::Pool& pool, const Uuid& workflow_id, const Uuid& user_id,
                                          const wf::UpdateUnifiedWorkflowRequest& request) {
  // These need nothing from the database, so a malformed request is refused before it takes a
  // connection or the row lock.
  check_mode(request.execution_mode);
  if (request.steps) check_steps(*request.steps);
  if (request.validators) check_validators(*request.validators);
  // Everything from the lock to the commit is one transaction; an exception from any check inside
  // leaves the stored workflow as it was.
  with_db_errors([&] {
    auto tx = pool.begin();
    // The row lock makes concurrent updates of one workflow take turns, so two step lists are
    // never rewritten into each other.
    auto stored =
        tx.exec(
              "SELECT execution_mode FROM unified_workflows WHERE workflow_id = $1 AND user_id = $2 "
              "FOR UPDATE",
              {pg::uuid(workflow_id), pg::uuid(user_id)})
            .maybe_one();
    if (!stored) throw AppError::not_found("not found");
    // The mode the workflow will have afterwards: the request's or else the stored one. The checks
    // below must use it, because an update that sends only steps still has to respect a stored
    // 'template_chain'.
    const std::string mode = request.execution_mode.value_or(stored->get<std::string>(0));
    const bool chain = mode == "template_chain";

    // Left unset when the request omits the list, which becomes NULL and keeps the column. An
    // empty list is written as [] and does replace it.
    std::optional<json::value> inputs;
    if (request.input_entity_type_ids) inputs = uuid_array(*request.input_entity_type_ids);
    std::optional<json::value> concurrency;
    if (request.default_concurrency) concurrency = stored_concurrency(*request.default_concurrency);
    if (request.config) check_config(*request.config);
    std::optional<json::value> constraints;
    if (request.row_write_constraints) constraints = stored_constraints(*request.row_write_constraints);
    if (request.accepted_input_kinds)
      check_kinds(*request.accepted_input_kinds, chain, kUpdateFilesOnChainText);
    // These four columns may be set back to NULL, which COALESCE alone cannot express, so each
    // travels as a clear flag and a value.
    const auto tools = split_override(request.enabled_tools);
    const auto roots = split_override(request.allowed_fs_roots);
    const auto write_roots = split_override(request.allowed_fs_write_roots);
    const auto scope = split_override(request.default_file_scope);
    if (scope.value) check_scope(*scope.value);
    // Uses the transaction's own connection, so the update does not need a second one from the
    // pool while it holds the lock.
    if (request.steps) check_templates(tx, *request.steps, user_id);

    // A set clear flag writes NULL whatever the value is; otherwise the value is stored, or the
    // old one stays when the value is NULL. Columns with a plain COALESCE can be changed but not
    // emptied. Even a request that changes nothing renews updated_at and so moves the workflow up
    // in list_workflows.
    tx.exec(
        "UPDATE unified_workflows SET name = COALESCE($3, name), description = COALESCE($4, description), "
        "execution_mode = COALESCE($5, execution_mode), "
        "input_entity_type_ids = COALESCE($6, input_entity_type_ids), "
        "output_entity_type_id = COALESCE($7, output_entity_type_id), "
        "require_approval = COALESCE($8, require_approval), "
        "default_concurrency = COALESCE($9, default_concurrency), config = COALESCE($10, config), "
        "accepted_input_kinds = COALESCE($11, accepted_input_kinds), "
        "enabled_tools = CASE WHEN $12::bool THEN NULL ELSE COALESCE($13, enabled_tools) END, "
        "allowed_fs_roots = CASE WHEN $14::bool THEN NULL ELSE COALESCE($15, allowed_fs_roots) END, "
        "allowed_fs_write_roots = CASE WHEN $16::bool THEN NULL ELSE COALESCE($17, allowed_fs_write_roots) "
        "END, "
        "row_write_constraints = COALESCE($18, row_write_constraints), "
        "default_file_scope = CASE WHEN $19::bool THEN NULL ELSE COALESCE($20, default_file_scope) END, "
        "updated_at = now() WHERE workflow_id = $1 AND user_id = $2",
        {pg::uuid(workflow_id),
         pg::uuid(user_id),
         pg::text(request.name),
         pg::text(request.description),
         pg::text(request.execution_mode),
         json_param(inputs),
         pg::uuid(request.output_entity_type_id),
         pg::boolean(request.require_approval),
         json_param(concurrency),
         json_param(request.config),
         text_array_param(request.accepted_input_kinds),
         pg::boolean(tools.clear),
         text_array_param(tools.value),
         pg::boolean(roots.clear),
         text_array_param(roots.value),
         pg::boolean(write_roots.clear),
         text_array_param(write_roots.value),
         json_param(constraints),
         pg::boolean(scope.clear),
         json_param(scope.value)});

    if (request.steps) {
      // The chain is judged on the new list alone, since that list replaces the stored steps
      // completely, and before replace_steps touches any of them.
      if (chain) validate_template_chain(tx.connection(), chain_of(*request.steps), user_id);
      replace_steps(tx, workflow_id, *request.steps);
    }
    // Validators have their own positions, independent of those of the steps, so the two lists can
    // be replaced separately.
    if (request.validators) replace_validators(tx, workflow_id, *request.validators);
    tx.commit();
  });
  return get_workflow(pool, workflow_id, user_id);
}

// The row is only marked 'archived': its steps and validators stay, and list_workflows no longer
// shows it. Deleting it a second time succeeds again, because the condition does not look at the
// status.
void delete_workflow(pg::Pool& pool, const Uuid& workflow_id, const Uuid& user_id) {
  auto touched = with_db_errors([&] {
    return pool
        .exec(
            "UPDATE unified_workflows SET status = 'archived', updated_at = now() "
            "WHERE workflow_id = $1 AND user_id = $2",
            {pg::uuid(workflow_id), pg::uuid(user_id)})
        .rows_affected();
  });
  // No touched row means the workflow is missing or belongs to someone else, and the caller cannot
  // tell which.
  if (touched == 0) throw AppError::not_found("not found");
}

// Returns the plain steps by position, without the template names that get_workflow adds. It takes
// no user id, so the caller must have checked the ownership.
std::vector<wf::UnifiedWorkflowStep> load_steps(pg::Pool& pool, const Uuid& workflow_id) {
  return with_db_errors([&] {
    std::vector<wf::UnifiedWorkflowStep> out;
    for (const auto& row :
         pool.exec("SELECT * FROM unified_workflow_steps WHERE workflow_id = $1 ORDER BY step_order",
                   {pg::uuid(workflow_id)}))
      out.push_back(wf::UnifiedWorkflowStep::from_row(row));
    return out;
  });
}

wf::UnifiedWorkflowDetail extract_from_session(pg::Pool& pool, const Uuid& session_id, const Uuid& user_id,
                                               const std::string& name,
                                               const std::optional<std::string>& description) {
  // The session is fetched with the user's id, while the steps are loaded by session id alone, so
  // this order must stay.
  auto session = agent_session_service::get_session(pool, session_id, user_id);
  auto steps = agent_session_service::load_steps(pool, session_id);
  std::optional<Uuid> row_id;
  // A session may have run over several rows, but only the first serves as the example whose
  // values turn into placeholders.
  if (session.input_row_ids && !session.input_row_ids->empty()) row_id = session.input_row_ids->front();
  std::optional<Uuid> type_id;
  // The type is used only when there is exactly one; with two it would be unclear which of them
  // the input row's type stands for.
  if (session.input_entity_type_ids.size() == 1) type_id = session.input_entity_type_ids.front();
  std::optional<json::value> row_data;
  if (row_id) {
    try {
      // The row's values are read as they are now; one changed since the session no longer equals
      // the recorded argument, which then stays literal.
      row_data = entity_row_service::get_entity_row(pool, user_id, *row_id).data;
    } catch (const AppError&) {
      // The row may be gone; the steps are extracted without its values.
    }
  }
  auto definitions = extract_step_definitions(steps, row_id, type_id, row_data);
  if (definitions.empty())
    throw AppError::bad_request(
        "No tool calls found in this session. A workflow needs at least one tool call step.");

  const Uuid workflow_id = with_db_errors([&] {
    auto tx = pool.begin();
    std::optional<Uuid> output;
    // A workflow has a single output type, so only the session's first one is kept, while all its
    // input types are stored.
    if (!session.output_entity_type_ids.empty()) output = session.output_entity_type_ids.front();
    auto id = tx.exec(
                    "INSERT INTO unified_workflows (user_id, name, description, input_entity_type_ids, "
                    "output_entity_type_id, source_session_id, execution_mode, require_approval) "
                    "VALUES ($1, $2, $3, $4, $5, $6, 'agent', true) RETURNING *",
                    {pg::uuid(user_id), pg::text(name), pg::text(description),
                     pg::jsonb(json::serialize(uuid_array(session.input_entity_type_ids))), pg::uuid(output),
                     pg::uuid(session_id)})
                  .one()
                  .get<Uuid>("workflow_id");
    // The definitions arrive numbered 1, 2, 3 and so on, which meets the need for distinct
    // positions without calling check_steps.
    insert_steps(tx, id, definitions);
    tx.commit();
    return id;
  });
  // The link is best effort and comes after the commit, so that its failure cannot take the
  // workflow with it.
  try {
    pool.exec("UPDATE agent_sessions SET extracted_workflow_id = $2 WHERE session_id = $1",
              {pg::uuid(session_id), pg::uuid(workflow_id)});
  } catch (const pg::Error& e) {
    platform::log::emit(
        platform::log::Level::Warn, "zarvo_backend::services::unified_workflow_service",
        "could not link the conversation to its extracted workflow",
        {platform::log::display("session_id", session_id.str()), platform::log::display("error", e.what())});
  }
  return get_workflow(pool, workflow_id, user_id);
}

// Walks the session once, keeping tool calls and user messages in their order and passing over
// every other kind of step. A message, a tool call with its result and a second message give three
// steps: 'user_prompt', 'tool_call', 'user_prompt'.
std::vector<CreateStepRequest> extract_step_definitions(const std::vector<AgentStep>& steps,
                                                        const std::optional<Uuid>& input_row_id,
                                                        const std::optional<Uuid>& input_entity_type_id,
                                                        const std::optional<json::value>& input_row_data) {
  std::vector<CreateStepRequest> out;
  auto add = [&](CreateStepRequest definition) {
    // The number comes from the steps kept so far and not from the session's index, so skipped
    // steps leave no gap.
    definition.step_order = static_cast<std::int32_t>(out.size() + 1);
    out.push_back(std::move(definition));
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& step = steps[i];
    if (step.step_type == "tool_call") {
      // Passes over the result that directly follows its call. The bounds test matters for a
      // session that ended before the result arrived.
      if (i + 1 < steps.size() && steps[i + 1].step_type == "tool_result") ++i;
      // Comes after the result has been passed over, so the call and its result both vanish. Such
      // a call reads the output of an earlier one, which a new run would not have.
      if (step.tool_name == "read_tool_result") continue;
      CreateStepRequest definition;
      definition.step_type = "tool_call";
      if (step.tool_name) {
        definition.tool_name = step.tool_name;
        // An input that is not an object has no members to generalise; the step then keeps its
        // tool name and has no input.
        if (step.tool_input && step.tool_input->is_object())
          definition.tool_input = generalise(*step.tool_name, step.tool_input->get_object(), input_row_id,
                                             input_entity_type_id, input_row_data);
      }
      add(std::move(definition));
    } else if (step.step_type == "user_message") {
      auto text = prompt_text(step);
      // A message with neither text nor pinned paths gives no step and uses up no position.
      if (text.empty()) continue;
      CreateStepRequest definition;
      definition.step_type = "user_prompt";
      definition.content = std::move(text);
      add(std::move(definition));
    }
  }
  return out;
}

}  // namespace zarvo_backend::services::unified_workflow_service
