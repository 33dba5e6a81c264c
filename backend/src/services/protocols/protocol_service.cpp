/*
 * Stores, replaces, copies, reads and deletes a user's protocols, each a row with ordered steps
 * that hold prompts. Create and replace check the dependency indexes before opening a transaction,
 * then check ownership of the named protocols, and write everything in that one transaction. Steps
 * are inserted first and their edges set in a second pass, since an edge needs the database id of
 * its target. Replacement also locks and ends the running walks before the old steps are deleted.
 * Listing runs the same graph check over stored steps, but reports a fault as a warning instead of
 * refusing.
 */
#include "services/protocols/protocol_service.hpp"

#include "services/protocols/protocol_session_service.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string_view>

#include "error.hpp"
#include "platform/log.hpp"
#include "platform/pg.hpp"
#include "services/protocols/protocol_dag.hpp"
#include "services/protocols/protocol_session_service.hpp"

namespace zarvo_backend::services::protocol_service {

namespace pg = platform::pg;
namespace dag = protocol_dag;
using error::AppError;

namespace {

// Graph nodes of a request's steps: a position's identity is derived from the position.
Uuid position_id(std::size_t position) {
  // The position becomes the last twelve hex digits, so position 10 ends in 00000000000a.
  // Different positions give different ids, and the text parses as long as the position fits in
  // those digits.
  return *Uuid::parse(fmt::format("00000000-0000-4000-8000-{:012x}", position));
}

// A step without a kind is stored as UserInput.
std::string_view kind_label(const mp::CreateProtocolStepRequest& step) {
  return mp::label(step.step_kind.value_or(mp::ProtocolStepKind::UserInput));
}

// An absent value is still sent with the int2 type.
pg::Param optional_int2(const std::optional<std::int16_t>& v) {
  return v ? pg::int2(*v) : pg::null(pg::oid::kInt2);
}

// Every protocol a request names (its variant, its steps' links) must be the caller's: the
// walk loads linked protocols without an owner filter.
void check_references_owned(pg::Transaction& tx, const Uuid& user_id, const std::optional<Uuid>& variant,
                            const std::vector<mp::CreateProtocolStepRequest>& steps) {
  // Compares the number of matching rows with the number of ids, so the ids must be distinct: the
  // same id given twice would match one row and fail as 1 against 2. A protocol that does not
  // exist and one of another user are refused alike.
  auto owned = [&](const std::vector<Uuid>& ids) {
    if (ids.empty()) return true;
    auto n = tx.exec("SELECT count(*) FROM protocols WHERE protocol_id = ANY($1) AND user_id = $2",
                     {pg::uuid_array(ids), pg::uuid(user_id)})
                 .one()
                 .get<std::int64_t>(0);
    return n == static_cast<std::int64_t>(ids.size());
  };
  if (variant && !owned({*variant})) throw AppError::bad_request(kForeignVariantText);
  // Several steps may link the same protocol, so the links are reduced to distinct ids for the
  // count above.
  std::vector<Uuid> linked;
  for (const auto& s : steps)
    if (s.linked_protocol_id &&
        std::find(linked.begin(), linked.end(), *s.linked_protocol_id) == linked.end())
      linked.push_back(*s.linked_protocol_id);
  if (!owned(linked)) throw AppError::bad_request(kForeignLinkText);
}

// Inserts the request's steps and prompts and their edges; the result in request order.
std::vector<mp::ProtocolStepWithPrompts> insert_definition(
    pg::Transaction& tx, const Uuid& protocol_id, const std::vector<mp::CreateProtocolStepRequest>& steps) {
  // Both vectors run parallel to the request: entry i belongs to request step i, which is what
  // lets a dependency index be turned into a step id.
  std::vector<mp::ProtocolStepWithPrompts> out;
  std::vector<Uuid> ids;
  out.reserve(steps.size());
  ids.reserve(steps.size());
  for (const auto& step : steps) {
    mp::ProtocolStepWithPrompts s{insert_step(tx, protocol_id, step), {}};
    for (const auto& prompt : step.prompts) s.prompts.push_back(insert_prompt(tx, s.step_id, prompt));
    ids.push_back(s.step_id);
    out.push_back(std::move(s));
  }
  // Has to follow the whole loop, because a step may depend on one that stands later in the
  // request and has no id until it is inserted.
  apply_step_dependencies(tx, steps, ids);
  // The returned rows were read before the edges were written, so the edge is filled in on the
  // copies as well. Indexing is in range here, as apply_step_dependencies has thrown otherwise. If
  // step 2 names index 0, its entry gets the id of step 0.
  for (std::size_t i = 0; i < steps.size(); ++i)
    if (steps[i].depends_on_step_index) out[i].depends_on_step_id = ids[*steps[i].depends_on_step_index];
  return out;
}

// The caller's protocol row, read with `lock` (a locking clause or nothing) appended.
std::optional<mp::Protocol> owned_protocol(pg::Connection& db, const Uuid& user_id, const Uuid& protocol_id,
                                           std::string_view lock) {
  // The lock text is pasted directly after the last parameter, so it must begin with a space, and
  // it must be a fixed clause, never request data.
  auto row = db.exec(fmt::format("SELECT {} FROM protocols WHERE protocol_id = $1 AND user_id = $2{}",
                                 mp::kProtocolColumns, lock),
                     {pg::uuid(protocol_id), pg::uuid(user_id)})
                 .maybe_one();
  if (!row) return std::nullopt;
  return mp::Protocol::from_row(*row);
}

std::vector<mp::ProtocolStep> steps_by_sort_order(pg::Connection& db, const Uuid& protocol_id) {
  std::vector<mp::ProtocolStep> steps;
  for (const auto& row : db.exec(fmt::format("SELECT {} FROM protocol_steps WHERE protocol_id = $1 ORDER BY "
                                             "sort_order",
                                             mp::kStepColumns),
                                 {pg::uuid(protocol_id)}))
    steps.push_back(mp::ProtocolStep::from_row(row));
  return steps;
}

}  // namespace

// Tests the raw indexes first, while the position can still be named in the message, then hands
// the steps to the graph check. An index may point forward in the list, as only sort_order counts:
// step 0 at order 5 may depend on step 1 at order 2.
void validate_request_dag(const std::vector<mp::CreateProtocolStepRequest>& steps) {
  const std::size_t n = steps.size();
  for (std::size_t j = 0; j < n; ++j) {
    if (!steps[j].depends_on_step_index) continue;
    const std::uint64_t s = *steps[j].depends_on_step_index;
    if (s >= n)
      throw AppError::bad_request(fmt::format(
          "step at index {} declares depends_on_step_index = {} but the request only has {} steps", j, s, n));
    if (s == j) throw AppError::bad_request(fmt::format("step at index {} cannot depend on itself", j));
  }
  std::vector<dag::DagNode> nodes;
  nodes.reserve(n);
  for (std::size_t j = 0; j < n; ++j) {
    // No protocol id is set, which turns off the cross-protocol test; a request's indexes can only
    // point within itself.
    dag::DagNode node{position_id(j), steps[j].sort_order, std::nullopt, std::nullopt};
    if (steps[j].depends_on_step_index)
      node.depends_on_step_id = position_id(*steps[j].depends_on_step_index);
    nodes.push_back(node);
  }
  auto fault = dag::validate_dag(nodes);
  if (!fault) return;
  // Every branch throws. After the index loop the fault to expect is ForwardEdge, since self
  // references and unknown targets are already refused and falling sort orders exclude a cycle.
  // The other branches keep the mapping complete, and the last one is an internal error because
  // validate_dag does not return SourceNotInGraph.
  std::visit(
      [](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, dag::SelfReference>) {
          throw AppError::bad_request("a step cannot depend on itself");
        } else if constexpr (std::is_same_v<E, dag::UnknownTarget>) {
          throw AppError::bad_request("depends_on_step_index points outside the request's step list");
        } else if constexpr (std::is_same_v<E, dag::CrossProtocol>) {
          throw AppError::bad_request("cross-protocol dependencies are not allowed");
        } else if constexpr (std::is_same_v<E, dag::ForwardEdge>) {
          throw AppError::bad_request(fmt::format(
              "a step (sort_order {}) cannot depend on a step later in the protocol (sort_order {})",
              e.step_sort_order, e.target_sort_order));
        } else if constexpr (std::is_same_v<E, dag::Cycle>) {
          throw AppError::bad_request("dependency graph contains a cycle");
        } else {
          throw AppError::internal("validator returned SourceNotInGraph from validate_dag");
        }
      },
      *fault);
}

// Writes one step without its dependency, which apply_step_dependencies adds later. The caller
// must already have checked that the linked protocol belongs to the user.
mp::ProtocolStep insert_step(pg::Transaction& tx, const Uuid& protocol_id,
                             const mp::CreateProtocolStepRequest& step) {
  auto slot = mp::normalize_slot(step.iter_source_slot);
  // A loop step needs both the slot it iterates over and the protocol it runs for each item. The
  // slot is tested after normalising, so the test sees the value that would be stored. A step with
  // no kind does not match and needs neither.
  if (step.step_kind == mp::ProtocolStepKind::ForEach) {
    if (!slot) throw AppError::bad_request(kForEachSlotText);
    if (!step.linked_protocol_id) throw AppError::bad_request(kForEachLinkText);
  }
  // The kind travels as text and is cast to the enum type in SQL. RETURNING hands back the stored
  // row, including the generated step id, without a second query.
  auto row =
      tx.exec(fmt::format("INSERT INTO protocol_steps (protocol_id, step_name, step_description, sort_order, "
                          "is_optional, output_entity_hint, step_kind, iter_source_slot, linked_protocol_id) "
                          "VALUES ($1, $2, $3, $4, $5, $6, $7::protocol_step_kind, $8, $9) RETURNING {}",
                          mp::kStepColumns),
              {pg::uuid(protocol_id), pg::text(step.step_name), pg::text(step.step_description),
               pg::int4(step.sort_order), pg::boolean(step.is_optional), pg::text(step.output_entity_hint),
               pg::text(kind_label(step)), pg::text(slot), pg::uuid(step.linked_protocol_id)})
          .one();
  return mp::ProtocolStep::from_row(row);
}

mp::ProtocolPrompt insert_prompt(pg::Transaction& tx, const Uuid& step_id,
                                 const mp::CreateProtocolPromptRequest& prompt) {
  // A prompt without a type is stored as free text.
  auto type = prompt.prompt_type.value_or(mp::ProtocolPromptType::FreeText);
  auto row =
      tx.exec(fmt::format("INSERT INTO protocol_prompts (step_id, prompt_text, prompt_type, rationale, "
                          "sort_order, is_optional, scale_min, scale_max, slot_name) VALUES ($1, $2, "
                          "$3::protocol_prompt_type, $4, $5, $6, $7, $8, $9) RETURNING {}",
                          mp::kPromptColumns),
              {pg::uuid(step_id), pg::text(prompt.prompt_text), pg::text(mp::label(type)),
               pg::text(prompt.rationale), pg::int4(prompt.sort_order), pg::boolean(prompt.is_optional),
               optional_int2(prompt.scale_min), optional_int2(prompt.scale_max),
               pg::text(mp::normalize_slot(prompt.slot_name))})
          .one();
  return mp::ProtocolPrompt::from_row(row);
}

// The ids must be in the same order as the request's steps, since both sides of an edge are looked
// up by position. Steps without an index are left untouched.
void apply_step_dependencies(pg::Transaction& tx, const std::vector<mp::CreateProtocolStepRequest>& steps,
                             const std::vector<Uuid>& step_ids) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (!steps[i].depends_on_step_index) continue;
    const std::uint64_t s = *steps[i].depends_on_step_index;
    // validate_request_dag has already refused such an index, so reaching this means the two lists
    // do not match; it is therefore an internal error and not a bad request.
    if (s >= step_ids.size() || i >= step_ids.size())
      throw AppError::internal("dependency index out of range after insert");
    tx.exec("UPDATE protocol_steps SET depends_on_step_id = $1 WHERE step_id = $2",
            {pg::uuid(step_ids[s]), pg::uuid(step_ids[i])});
  }
}

// The message names the `force` flag, so its wording has to change together with that parameter.
// The arguments must follow the order of the placeholders, as swapped counts would still compile.
std::string in_use_refusal(const mp::ProtocolUsage& usage) {
  return fmt::format(
      "Protocol has session history ({} in progress, {} completed, {} abandoned sessions; {} recorded "
      "responses). Replacing its definition abandons the running sessions and detaches the recorded answers "
      "from their prompts; pass `force: true` to replace it anyway.",
      usage.in_progress_sessions, usage.completed_sessions, usage.abandoned_sessions, usage.total_responses);
}

// The bare counts without advice, for example "1 in progress, 4 completed, 0 abandoned, 12
// responses".
std::string usage_counts(const mp::ProtocolUsage& usage) {
  return fmt::format("{} in progress, {} completed, {} abandoned, {} responses", usage.in_progress_sessions,
                     usage.completed_sessions, usage.abandoned_sessions, usage.total_responses);
}

// Does not look at the owner, so callers establish ownership first. An aggregate without GROUP BY
// gives exactly one row, so a protocol with no sessions yields four zeros. Responses are counted
// across sessions of every status.
mp::ProtocolUsage count_usage_inner(pg::Connection& db, const Uuid& protocol_id) {
  auto row = db.exec(
                   "SELECT count(*) FILTER (WHERE status = 'in_progress') AS in_progress_sessions, "
                   "count(*) FILTER (WHERE status = 'completed') AS completed_sessions, "
                   "count(*) FILTER (WHERE status = 'abandoned') AS abandoned_sessions, "
                   "(SELECT count(*) FROM protocol_session_responses r JOIN protocol_sessions s "
                   "ON s.session_id = r.session_id WHERE s.protocol_id = $1) AS total_responses "
                   "FROM protocol_sessions WHERE protocol_id = $1",
                   {pg::uuid(protocol_id)})
                 .one();
  return {row.get<std::int64_t>("in_progress_sessions"), row.get<std::int64_t>("completed_sessions"),
          row.get<std::int64_t>("abandoned_sessions"), row.get<std::int64_t>("total_responses")};
}

mp::ProtocolUsage count_usage(pg::Pool& pool, const Uuid& user_id, const Uuid& protocol_id) {
  auto lease = pool.acquire();
  auto exists = lease
                    ->exec("SELECT EXISTS (SELECT 1 FROM protocols WHERE protocol_id = $1 AND user_id = $2)",
                           {pg::uuid(protocol_id), pg::uuid(user_id)})
                    .one()
                    .get<bool>(0);
  // Without this test a missing protocol would look like one that was never used, with all counts
  // zero. Another user's protocol gets the same answer as a missing one.
  if (!exists) throw AppError::not_found(kNotFoundText);
  return count_usage_inner(*lease, protocol_id);
}

mp::ProtocolDetailResponse create_protocol(pg::Pool& pool, const Uuid& user_id,
                                           const mp::CreateProtocolRequest& request) {
  // Needs no database, so a malformed graph is refused before a connection is taken.
  validate_request_dag(request.steps);
  auto tx = pool.begin();
  check_references_owned(tx, user_id, request.variant_of_protocol_id, request.steps);
  // A protocol without a type is stored as a workflow.
  auto type = request.protocol_type.value_or(mp::ProtocolType::Workflow);
  auto row =
      tx.exec(
            fmt::format("INSERT INTO protocols (user_id, name, description, protocol_type, category, "
                        "variant_of_protocol_id) VALUES ($1, $2, $3, $4::protocol_type, $5, $6) "
                        "RETURNING {}",
                        mp::kProtocolColumns),
            {pg::uuid(user_id), pg::text(request.name), pg::text(request.description),
             pg::text(mp::label(type)), pg::text(request.category), pg::uuid(request.variant_of_protocol_id)})
          .one();
  mp::ProtocolDetailResponse detail{mp::Protocol::from_row(row), {}};
  detail.steps = insert_definition(tx, detail.protocol_id, request.steps);
  // The commit comes last, so an exception from any insert above leaves neither the protocol nor
  // part of its steps behind.
  tx.commit();
  return detail;
}

// Replaces the whole definition under the same protocol id. The order is fixed: lock the walks,
// lock the row, decide on usage, end the walks, detach the sessions, and only then delete and
// insert steps. A protocol in use is reported through the InUse result, not an exception.
UpdateProtocolOutcome update_protocol(pg::Pool& pool, const Uuid& user_id, const Uuid& protocol_id,
                                      const mp::CreateProtocolRequest& request, bool force) {
  validate_request_dag(request.steps);
  auto tx = pool.begin();
  // The walks that run it are locked first, as a walk operation locks its root before its
  // writes reach the protocol's row.
  auto walks = protocol_session_service::lock_walks_running(tx.connection(), user_id, protocol_id);
  // The row lock serialises replacements of one protocol from here on.
  if (!owned_protocol(tx.connection(), user_id, protocol_id, " FOR UPDATE"))
    throw AppError::not_found(kNotFoundText);
  // Counted under the row lock and before the first write, so a refusal changes nothing. Any
  // session or response is enough, even a single abandoned session. With `force` the count is
  // skipped altogether.
  if (!force) {
    auto usage = count_usage_inner(tx.connection(), protocol_id);
    if (usage.in_progress_sessions > 0 || usage.completed_sessions > 0 || usage.abandoned_sessions > 0 ||
        usage.total_responses > 0)
      return InUse{usage};
  }
  // A replacement's variant is never changed, so only the steps' links are checked.
  check_references_owned(tx, user_id, std::nullopt, request.steps);
  // A walk that runs this protocol anywhere in its tree ends whole: an iteration cut off in a
  // loop would leave its parent waiting on it for good.
  // A walk whose first iteration of it committed between that lock and the protocol's row lock
  // (which holds off every later one) is taken as well.
  for (const auto& root : protocol_session_service::lock_walks_running(tx.connection(), user_id, protocol_id))
    if (std::find(walks.begin(), walks.end(), root) == walks.end()) walks.push_back(root);
  protocol_session_service::abandon_walks(tx.connection(), walks);
  // Sessions must let go of their current step before the steps are deleted below. Running ones
  // become abandoned while the rest keep their status: a completed session that still points at a
  // step only loses the pointer. The last condition skips sessions with nothing to change, which
  // keeps their updated_at.
  tx.exec(
      "UPDATE protocol_sessions SET current_step_id = NULL, status = CASE WHEN status = 'in_progress' THEN "
      "'abandoned'::protocol_session_status ELSE status END, updated_at = now() WHERE protocol_id = $1 AND "
      "(current_step_id IS NOT NULL OR status = 'in_progress')",
      {pg::uuid(protocol_id)});
  // An absent type is sent as null, and COALESCE then keeps the stored one. Name, description and
  // category have no such fallback and take whatever the request holds.
  auto row =
      tx.exec(
            fmt::format("UPDATE protocols SET name = $3, description = $4, category = $5, protocol_type = "
                        "COALESCE($6::protocol_type, protocol_type), updated_at = now() WHERE "
                        "protocol_id = $1 AND user_id = $2 RETURNING {}",
                        mp::kProtocolColumns),
            {pg::uuid(protocol_id), pg::uuid(user_id), pg::text(request.name), pg::text(request.description),
             pg::text(request.category),
             request.protocol_type ? pg::text(mp::label(*request.protocol_type)) : pg::null(pg::oid::kText)})
          .one();
  mp::ProtocolDetailResponse detail{mp::Protocol::from_row(row), {}};
  // Steps are not matched against the new definition: even an unchanged step is deleted and
  // inserted again as a new row, so earlier step ids do not survive. The delete must precede the
  // insert, or it would remove the new steps too.
  tx.exec("DELETE FROM protocol_steps WHERE protocol_id = $1", {pg::uuid(protocol_id)});
  detail.steps = insert_definition(tx, protocol_id, request.steps);
  tx.commit();
  return Updated{std::move(detail)};
}

void copy_steps_and_prompts(pg::Transaction& tx, const Uuid& source_id, const Uuid& target_id) {
  // The source's steps are read into a vector before the first insert, so the loop does not see
  // rows it adds.
  for (const auto& step : steps_by_sort_order(tx.connection(), source_id)) {
    auto new_id =
        tx.exec(
              "INSERT INTO protocol_steps (protocol_id, step_name, step_description, sort_order, "
              "is_optional, output_entity_hint, step_kind, iter_source_slot, linked_protocol_id) "
              "SELECT $1, step_name, step_description, sort_order, is_optional, output_entity_hint, "
              "step_kind, iter_source_slot, linked_protocol_id FROM protocol_steps WHERE step_id = $2 "
              "RETURNING step_id",
              {pg::uuid(target_id), pg::uuid(step.step_id)})
            .one()
            .get<Uuid>(0);
    // Prompts hang on the step and not on the protocol, so each set is copied under the id just
    // returned for the new step. The insert and select column lists must stay in the same order.
    tx.exec(
        "INSERT INTO protocol_prompts (step_id, prompt_text, prompt_type, rationale, sort_order, "
        "is_optional, "
        "scale_min, scale_max, slot_name) SELECT $1, prompt_text, prompt_type, rationale, sort_order, "
        "is_optional, scale_min, scale_max, slot_name FROM protocol_prompts WHERE step_id = $2 ORDER BY "
        "sort_order",
        {pg::uuid(new_id), pg::uuid(step.step_id)});
  }
}

// Keeps the order of the given steps and runs one prompt query for each; a step without prompts
// gets an empty list. The SQL text is the same for all steps and so is built once.
std::vector<mp::ProtocolStepWithPrompts> collect_steps_with_prompts(
    pg::Connection& db, const std::vector<mp::ProtocolStep>& steps) {
  std::vector<mp::ProtocolStepWithPrompts> out;
  out.reserve(steps.size());
  const auto sql = fmt::format("SELECT {} FROM protocol_prompts WHERE step_id = $1 ORDER BY sort_order",
                               mp::kPromptColumns);
  for (const auto& step : steps) {
    mp::ProtocolStepWithPrompts s{step, {}};
    for (const auto& row : db.exec(sql, {pg::uuid(step.step_id)}))
      s.prompts.push_back(mp::ProtocolPrompt::from_row(row));
    out.push_back(std::move(s));
  }
  return out;
}

mp::ProtocolDetailResponse duplicate_protocol(pg::Pool& pool, const Uuid& user_id, const Uuid& protocol_id,
                                              const std::optional<std::string>& new_name) {
  auto tx = pool.begin();
  // The share lock keeps a replacement of the source out until the copy is made: its steps and
  // their prompts are read by several statements, and all of them must see one definition.
  auto source = owned_protocol(tx.connection(), user_id, protocol_id, " FOR SHARE");
  if (!source) throw AppError::not_found(kNotFoundText);
  // A missing or blank name falls back to the source's name with a suffix: "Buffer prep" becomes
  // "Buffer prep (copy)". A given name is stored trimmed.
  std::string name = source->name + " (copy)";
  if (new_name) {
    auto trimmed = mp::trim_white_space(*new_name);
    if (!trimmed.empty()) name = std::string(trimmed);
  }
  // The variant link is copied as it is, so the copy points at the same parent as the source and
  // does not become a variant of the source itself.
  auto row =
      tx.exec(fmt::format("INSERT INTO protocols (user_id, name, description, protocol_type, category, "
                          "variant_of_protocol_id) SELECT $1, $2, description, protocol_type, category, "
                          "variant_of_protocol_id FROM protocols WHERE protocol_id = $3 RETURNING {}",
                          mp::kProtocolColumns),
              {pg::uuid(user_id), pg::text(name), pg::uuid(protocol_id)})
          .one();
  mp::ProtocolDetailResponse detail{mp::Protocol::from_row(row), {}};
  copy_steps_and_prompts(tx, protocol_id, detail.protocol_id);
  // Read back from the database on the transaction's own connection, since the new rows are not
  // visible to other connections before the commit.
  detail.steps =
      collect_steps_with_prompts(tx.connection(), steps_by_sort_order(tx.connection(), detail.protocol_id));
  tx.commit();
  return detail;
}

// Uses two queries however many protocols there are: one for the protocols, one for the steps of
// all of them, which are then grouped by protocol.
mp::ProtocolListResponse list_protocols(pg::Pool& pool, const Uuid& user_id) {
  auto lease = pool.acquire();
  mp::ProtocolListResponse answer;
  std::vector<Uuid> ids;
  for (const auto& row : lease->exec(
           fmt::format("SELECT {} FROM protocols WHERE user_id = $1 ORDER BY name", mp::kProtocolColumns),
           {pg::uuid(user_id)})) {
    answer.data.push_back({mp::Protocol::from_row(row), {}});
    ids.push_back(answer.data.back().protocol_id);
  }
  if (ids.empty()) return answer;
  std::map<Uuid, std::vector<dag::DagNode>> nodes;
  for (const auto& row :
       lease->exec("SELECT step_id, protocol_id, sort_order, depends_on_step_id FROM "
                   "protocol_steps WHERE protocol_id = ANY($1) ORDER BY protocol_id, sort_order",
                   {pg::uuid_array(ids)})) {
    auto protocol = row.get<Uuid>(1);
    // The node is filled by position, and its field order differs from the SELECT order: columns
    // 0, 2 and 3 are the step id, sort order and dependency. Changing the column list means
    // changing these numbers.
    nodes[protocol].push_back(
        {row.get<Uuid>(0), row.get<std::int32_t>(2), row.get<std::optional<Uuid>>(3), protocol});
  }
  for (auto& item : answer.data) {
    auto it = nodes.find(item.protocol_id);
    // A protocol without steps has no entry and gets no warning.
    if (it == nodes.end()) continue;
    // Each graph holds only its own protocol's steps, so an edge into another protocol shows up as
    // an unknown target. The check stops at the first fault, so an item gets at most one warning.
    if (auto fault = dag::validate_dag(it->second))
      item.validation_warnings.push_back(dag::describe_validation_failure(*fault));
  }
  return answer;
}

// A plain read without a row lock; another user's protocol is reported as not found, just like a
// missing one.
mp::ProtocolDetailResponse get_protocol(pg::Pool& pool, const Uuid& user_id, const Uuid& protocol_id) {
  auto lease = pool.acquire();
  auto protocol = owned_protocol(*lease, user_id, protocol_id, "");
  if (!protocol) throw AppError::not_found(kNotFoundText);
  mp::ProtocolDetailResponse detail{std::move(*protocol), {}};
  detail.steps = collect_steps_with_prompts(*lease, steps_by_sort_order(*lease, protocol_id));
  return detail;
}

void delete_protocol(pg::Pool& pool, const Uuid& user_id, const Uuid& protocol_id) {
  // One statement: a missing row and another user's row both delete nothing.
  auto deleted = pool.exec("DELETE FROM protocols WHERE protocol_id = $1 AND user_id = $2",
                           {pg::uuid(protocol_id), pg::uuid(user_id)})
                     .rows_affected();
  // The row count is the only sign that nothing matched, so deleting the same protocol a second
  // time ends here.
  if (deleted == 0) throw AppError::not_found(kNotFoundText);
}

}  // namespace zarvo_backend::services::protocol_service
