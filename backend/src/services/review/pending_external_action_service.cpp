/*
 * Moves each queued external action through the statuses of its row: pending, then approved or
 * rejected, then executed or failed. An approval reads the row, asks refusal_of, claims it with
 * kClaimSql, hands it to the dispatcher and records the outcome. No transaction spans these steps,
 * so concurrent calls meet only in the status column, and each UPDATE here names the status it
 * expects. A process that stops between claim and recording leaves 'approved' behind for
 * sweep_interrupted.
 */
#include "services/review/pending_external_action_service.hpp"

#include <boost/json/serialize.hpp>

#include "error.hpp"
#include "platform/log.hpp"
#include "platform/pg.hpp"
#include "services/review/outbox/action_dispatcher.hpp"

namespace zarvo_backend::services::pending_external_action_service {

namespace pg = platform::pg;
namespace model = models::workflow;
using error::AppError;
using platform::Uuid;

namespace {

constexpr std::string_view kOutboxTarget = "zarvo_backend::services::pending_external_action";

// Of the user's pending row, the move to 'approved', only while its prerequisite (if any) is
// executed: one statement, so that of two approvals that race exactly one gets the row.
constexpr std::string_view kClaimSql =
    "UPDATE pending_external_actions a SET status = 'approved', reviewed_by = $2, reviewed_at = now() "
    "WHERE a.action_id = $1 AND a.user_id = $2 AND a.status = 'pending' AND (a.blocked_on_action_id IS NULL "
    "OR EXISTS (SELECT 1 FROM pending_external_actions b WHERE b.action_id = a.blocked_on_action_id "
    "AND b.user_id = $2 AND b.status = 'executed')) RETURNING a.*";

// The refusal of an approval of `row` as it stands, or none when it could be claimed.
std::optional<AppError> refusal_of(pg::Pool& pool, const PendingExternalAction& row) {
  // The status comes first, so a row that has already been decided is refused for that and its
  // prerequisite is not looked up.
  if (row.status != "pending") return AppError::bad_request("Action is '" + row.status + "', not 'pending'");
  if (row.blocked_on_action_id) {
    bool executed = false;
    try {
      // The prerequisite is read as the same user's row, matching b.user_id = $2 in kClaimSql: one
      // that belongs to another user is not found and so counts as not executed.
      executed = get_pending(pool, *row.blocked_on_action_id, row.user_id).status == "executed";
    } catch (const std::exception&) {
      // A prerequisite that cannot be read counts as not executed.
    }
    if (!executed) return AppError::bad_request(std::string(kBlockedText));
  }
  // Stops a known action without a handler before the claim, so the row stays pending. A tool name
  // that find_action does not know passes this check and is left to the dispatcher.
  if (const auto* kind = outbox::find_action(row.tool_name); kind && !kind->handler)
    return AppError::bad_request(outbox::not_built_text(row.tool_name));
  return std::nullopt;
}

// Walks the value depth first, object keys included, and stops at the first NUL. edit_pending
// refuses such input because its sender can correct it, whereas a result that has already been
// produced goes through storable instead.
bool holds_nul(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::string:
      return v.get_string().find('\0') != boost::json::string::npos;
    case boost::json::kind::array:
      for (const auto& item : v.get_array())
        if (holds_nul(item)) return true;
      return false;
    case boost::json::kind::object:
      for (const auto& member : v.get_object())
        if (member.key().find('\0') != std::string_view::npos || holds_nul(member.value())) return true;
      return false;
    default:
      return false;
  }
}

// PostgreSQL text cannot hold NUL: in a result or a failure text of an outside service it becomes
// U+FFFD.
std::string without_nul(std::string_view text) {
  std::string out;
  // The reserve is only a starting size: each NUL grows from one byte to three, so a text of 3
  // bytes with one NUL comes out with 5.
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\0')
      out += "\xEF\xBF\xBD";
    else
      out += c;
  }
  return out;
}

boost::json::value storable(boost::json::value v) {
  const auto clean = [](std::string_view text) { return without_nul(text); };
  if (auto* text = v.if_string()) {
    if (text->find('\0') != boost::json::string::npos) *text = clean(*text);
  } else if (auto* array = v.if_array()) {
    for (auto& item : *array) item = storable(std::move(item));
  } else if (auto* object = v.if_object()) {
    // Keys cannot be changed in place, so the object is rebuilt in its old order. Two keys that
    // become equal through the replacement end up as one member holding the later value.
    boost::json::object out;
    for (auto& member : *object) out[clean(member.key())] = storable(std::move(member.value()));
    return out;
  }
  return v;
}

PendingExternalAction record_outcome(pg::Pool& pool, const Uuid& action_id,
                                     const outbox::ActionOutcome& outcome) {
  // Both updates ask for 'approved', so an outcome lands only on a row that is still claimed. The
  // result is stored as jsonb and the failure as plain text, each with its NULs replaced first
  // because PostgreSQL would refuse the statement otherwise.
  auto result = outcome.ok()
                    ? pool.exec(
                          "UPDATE pending_external_actions SET status = 'executed', execution_result = $2 "
                          "WHERE action_id = $1 AND status = 'approved' RETURNING *",
                          {pg::uuid(action_id), pg::jsonb(boost::json::serialize(storable(*outcome.result)))})
                    : pool.exec(
                          "UPDATE pending_external_actions SET status = 'failed', execution_error = $2 "
                          "WHERE action_id = $1 AND status = 'approved' RETURNING *",
                          {pg::uuid(action_id), pg::text(without_nul(outcome.error))});
  auto row = result.maybe_one();
  // Only a sweep of another process on the same database moves a claimed row; the outcome then
  // has nowhere to go.
  if (!row) throw AppError::conflict("the action's row was changed while it was performed");
  return PendingExternalAction::from_row(*row);
}

}  // namespace

PendingExternalAction enqueue(pg::Pool& pool, const EnqueueRequest& r) {
  // Columns not named here, status and action_id among them, are filled in by the table and come
  // back through RETURNING.
  auto result = pool.exec(
      "INSERT INTO pending_external_actions (user_id, tool_name, tool_input, display_summary, source_type, "
      "source_id, workflow_id, triggering_tool_call_id, blocked_on_action_id) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) RETURNING *",
      {pg::uuid(r.user_id), pg::text(r.tool_name), pg::jsonb(boost::json::serialize(r.tool_input)),
       pg::text(r.display_summary), pg::text(r.source_type), pg::uuid(r.source_id), pg::uuid(r.workflow_id),
       pg::text(r.triggering_tool_call_id), pg::uuid(r.blocked_on_action_id)});
  return PendingExternalAction::from_row(result.one());
}

PendingExternalAction get_pending(pg::Pool& pool, const Uuid& action_id, const Uuid& user_id) {
  // There is no condition on the status: approve_and_execute needs the row after a lost claim too,
  // to learn what became of it.
  auto row = pool.exec("SELECT * FROM pending_external_actions WHERE action_id = $1 AND user_id = $2",
                       {pg::uuid(action_id), pg::uuid(user_id)})
                 .maybe_one();
  if (!row) throw AppError::not_found("not found");
  return PendingExternalAction::from_row(*row);
}

std::vector<PendingExternalAction> list_pending(pg::Pool& pool, const Uuid& user_id,
                                                const std::optional<std::string>& status,
                                                const std::optional<std::string>& tool_name) {
  // A null filter switches its condition off. The ::text casts give PostgreSQL a type for a
  // parameter that may be null.
  auto rows = pool.exec(
      "SELECT * FROM pending_external_actions WHERE user_id = $1 AND ($2::text IS NULL OR status = $2) "
      "AND ($3::text IS NULL OR tool_name = $3) ORDER BY created_at DESC",
      {pg::uuid(user_id), pg::text(status), pg::text(tool_name)});
  std::vector<PendingExternalAction> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(PendingExternalAction::from_row(row));
  return out;
}

std::optional<Uuid> find_pending_creation(pg::Pool& pool, const Uuid& user_id, std::string_view tool_name,
                                          const Uuid& connector_id) {
  // The ->> operator yields text, so the stored id has to equal connector_id.str() character for
  // character; the same UUID written in another letter case does not match.
  auto row =
      pool.exec(
              "SELECT action_id FROM pending_external_actions WHERE user_id = $1 AND tool_name = $2 AND "
              "status = 'pending' AND tool_input->>'connector_id' = $3 ORDER BY created_at DESC LIMIT 1",
              {pg::uuid(user_id), pg::text(tool_name), pg::text(connector_id.str())})
          .maybe_one();
  if (!row) return std::nullopt;
  return row->get<Uuid>(0);
}

std::int64_t count_pending(pg::Pool& pool, const Uuid& user_id) {
  return pool
      .exec("SELECT count(*) FROM pending_external_actions WHERE user_id = $1 AND status = 'pending'",
            {pg::uuid(user_id)})
      .one()
      .get<std::int64_t>(0);
}

PendingExternalAction edit_pending(pg::Pool& pool, const Uuid& user_id, const Uuid& action_id,
                                   const std::optional<boost::json::value>& tool_input) {
  // An absent value and a JSON null are both refused before the database is asked, so an edit
  // cannot blank the input.
  if (!tool_input || tool_input->is_null()) throw AppError::bad_request("tool_input required");
  if (holds_nul(*tool_input)) throw AppError::bad_request("tool_input must not hold NUL characters");
  auto row =
      pool.exec(
              "UPDATE pending_external_actions SET tool_input = $3 WHERE action_id = $1 AND user_id = $2 "
              "AND status = 'pending' RETURNING *",
              {pg::uuid(action_id), pg::uuid(user_id), pg::jsonb(boost::json::serialize(*tool_input))})
          .maybe_one();
  // One text answers for an unknown id, another user's row and a row already decided, since the
  // UPDATE cannot tell them apart.
  if (!row) throw AppError::bad_request(std::string(kNotPendingText));
  return PendingExternalAction::from_row(*row);
}

PendingExternalAction reject(pg::Pool& pool, const Uuid& action_id, const Uuid& user_id) {
  // Asks for 'pending' just as kClaimSql does, so when a rejection and an approval race, whichever
  // updates the row first wins and the other matches nothing.
  auto row = pool.exec(
                     "UPDATE pending_external_actions SET status = 'rejected', reviewed_by = $2, "
                     "reviewed_at = now() WHERE action_id = $1 AND user_id = $2 AND status = 'pending' "
                     "RETURNING *",
                     {pg::uuid(action_id), pg::uuid(user_id)})
                 .maybe_one();
  if (!row) throw AppError::bad_request(std::string(kNotPendingText));
  return PendingExternalAction::from_row(*row);
}

model::ApproveExternalActionResponse approve_and_execute(pg::Pool& pool, pg::Pool& session_pool,
                                                         const Uuid& user_id, const Uuid& action_id,
                                                         const outbox::ActionEnvironment& env) {
  auto current = get_pending(pool, action_id, user_id);
  // This check serves to give a precise refusal; the claim below is what decides, because the row
  // can change between the two statements.
  if (auto refused = refusal_of(pool, current)) throw *refused;
  auto claimed = pool.exec(kClaimSql, {pg::uuid(action_id), pg::uuid(user_id)}).maybe_one();
  if (!claimed) {
    // Another approval or a rejection came first, or the prerequisite changed: the row's state
    // now says which.
    auto now = get_pending(pool, action_id, user_id);
    if (auto refused = refusal_of(pool, now)) throw *refused;
    // refusal_of can find nothing wrong by now, for instance when the prerequisite became executed
    // just after the claim failed. The row is then still pending and a new approval can succeed.
    throw AppError::bad_request(std::string(kBlockedText));
  }
  // The input is taken from the claimed row, not from `current`: an edit may have landed between
  // the read and the claim, while after the claim edit_pending no longer matches the row.
  auto action = PendingExternalAction::from_row(*claimed);
  const outbox::ActionContext ctx{pool, session_pool, user_id, env};
  auto outcome = outbox::execute_external_action(ctx, action.tool_name, action.tool_input);
  model::ApproveExternalActionResponse answer;
  // The action has been attempted by now. If recording fails and the row stays 'approved',
  // kClaimSql does not match it, so another approval cannot perform it again.
  answer.action = record_outcome(pool, action_id, outcome);
  answer.execution_success = outcome.ok();
  return answer;
}

model::BulkExternalActionResponse bulk_action(pg::Pool& pool, pg::Pool& session_pool, const Uuid& user_id,
                                              const model::BulkExternalActionRequest& request,
                                              const outbox::ActionEnvironment& env) {
  model::BulkExternalActionResponse answer;
  // The order of the ids matters. With a connector listed before the schedule it blocks, the
  // connector is executed when the schedule's turn comes; listed the other way round, the schedule
  // is refused with kBlockedText.
  for (const auto& id : request.action_ids) {
    try {
      if (request.action == "approve")
        approve_and_execute(pool, session_pool, user_id, id, env);
      else if (request.action == "reject")
        reject(pool, id, user_id);
      else
        throw AppError::bad_request("Unknown action: " + request.action);
      ++answer.processed;
    } catch (...) {
      // Catches whatever was thrown, so one id cannot keep the later ones from their turn.
      answer.errors.push_back(id.str() + ": " + outbox::failure_text(std::current_exception()));
    }
  }
  return answer;
}

std::int64_t sweep_interrupted(pg::Pool& pool) {
  try {
    // The update has no condition on owner or age and takes each 'approved' row, live claims
    // included. It therefore has to run before this process starts approving, or record_outcome
    // would find its row already failed.
    auto n = pool.exec(
                     "UPDATE pending_external_actions SET status = 'failed', execution_error = $1 "
                     "WHERE status = 'approved'",
                     {pg::text(kInterruptedText)})
                 .rows_affected();
    if (n > 0)
      platform::log::warn(kOutboxTarget, "{} outbox actions interrupted by a restart marked failed", n);
    return n;
  } catch (const pg::Error& e) {
    platform::log::warn(kOutboxTarget, "sweep of interrupted outbox actions failed: {}", e.what());
    // Zero stands both for nothing to mark and for a failed statement; the log tells them apart.
    return 0;
  }
}

}  // namespace zarvo_backend::services::pending_external_action_service
