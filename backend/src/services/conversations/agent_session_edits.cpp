// The conversation settings the routes edit between turns: summaries, next-turn knobs, message
// overrides, entity-type scope and path scope.
#include <algorithm>

#include "error.hpp"
#include "platform/json_record.hpp"
#include "platform/pg.hpp"
#include "services/conversations/agent_session_service.hpp"

namespace zarvo_backend::services::agent_session_service {

namespace pg = platform::pg;
using error::AppError;
using models::agent::ScopeAssignment;

ZARVO_JSON_ENUM_IMPL(ExtendMode)

namespace {

// An omitted value and an explicit null both become SQL NULL here, so the parameter alone cannot
// tell "leave it" from "clear it". update_summary therefore sends has_value() as a separate flag
// beside it.
pg::Param optional_text(const PatchValue<std::string>& v) {
  return v && *v ? pg::text(**v) : pg::null(pg::oid::kText);
}

// A linear search keeps the stored order and adds an id once at the end. Adding B to [A, B] leaves
// the list unchanged.
void append_missing(std::vector<Uuid>& list, const Uuid& id) {
  if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
}

// Every copy of the id goes, not just the first, and an id that is not in the list changes
// nothing.
void remove_all(std::vector<Uuid>& list, const Uuid& id) {
  list.erase(std::remove(list.begin(), list.end(), id), list.end());
}

// Loads the two lists under the row's lock, lets `edit` change them and writes them back with
// `input_row_ids` cleared, all in one transaction.
template <class Edit>
ExtendedScope edit_entity_scope(pg::Pool& pool, const Uuid& user_id, const Uuid& session_id, Edit edit) {
  auto tx = pool.begin();
  // FOR UPDATE makes a second edit of the same conversation wait for this commit. Without it both
  // could read the same lists, and the later write would drop the earlier change.
  auto row = tx.exec(
                   "SELECT input_entity_type_ids, output_entity_type_ids FROM agent_sessions "
                   "WHERE session_id = $1 AND user_id = $2 FOR UPDATE",
                   {pg::uuid(session_id), pg::uuid(user_id)})
                 .maybe_one();
  // An unknown conversation and one of another user give the same answer, and nothing has been
  // written yet at this point.
  if (!row) throw AppError::not_found("not found");
  // The columns are read by position, so the order of the SELECT list decides which list is input
  // and which is output.
  ExtendedScope scope{row->get<std::vector<Uuid>>(0), row->get<std::vector<Uuid>>(1)};
  edit(scope);
  // The row restriction is cleared even when `edit` leaves both lists as they were.
  tx.exec(
      "UPDATE agent_sessions SET input_entity_type_ids = $3, output_entity_type_ids = $4, "
      "input_row_ids = NULL, updated_at = now() WHERE session_id = $1 AND user_id = $2",
      {pg::uuid(session_id), pg::uuid(user_id), pg::uuid_array(scope.input_entity_type_ids),
       pg::uuid_array(scope.output_entity_type_ids)});
  tx.commit();
  return scope;
}

}  // namespace

// The flags $3 and $5 say whether a text was sent at all. A summary sent as null gives $3 = true
// and $4 = NULL, which clears the text and still stamps its time; an omitted one keeps both.
// `mode` has no such flag, so a missing mode keeps the stored one and cannot reset it.
void update_summary(pg::Pool& pool, const Uuid& session_id, const Uuid& user_id,
                    const PatchValue<std::string>& user_summary, const PatchValue<std::string>& manual_text,
                    const std::optional<std::string>& mode) {
  pool.exec(
      "UPDATE agent_sessions SET "
      "user_summary_text = CASE WHEN $3::bool THEN $4 ELSE user_summary_text END, "
      "user_summary_updated_at = CASE WHEN $3::bool THEN now() ELSE user_summary_updated_at END, "
      "final_summary_manual_text = CASE WHEN $5::bool THEN $6 ELSE final_summary_manual_text END, "
      "final_summary_mode = COALESCE($7, final_summary_mode), "
      "updated_at = now() "
      "WHERE session_id = $1 AND user_id = $2",
      {pg::uuid(session_id), pg::uuid(user_id), pg::boolean(user_summary.has_value()),
       optional_text(user_summary), pg::boolean(manual_text.has_value()), optional_text(manual_text),
       pg::text(mode)});
}

// An absent knob arrives as NULL and COALESCE keeps the stored value. False and 0 are values, not
// NULL, so they are written.
void update_context_config(pg::Pool& pool, const Uuid& session_id, const Uuid& user_id,
                           std::optional<std::int32_t> default_n, std::optional<bool> include_summary,
                           std::optional<bool> include_pre_cut) {
  pool.exec(
      "UPDATE agent_sessions SET next_turn_default_n = COALESCE($3, next_turn_default_n), "
      "next_turn_include_summary = COALESCE($4, next_turn_include_summary), "
      "next_turn_include_pre_cut_messages = COALESCE($5, next_turn_include_pre_cut_messages), "
      "updated_at = now() WHERE session_id = $1 AND user_id = $2",
      {pg::uuid(session_id), pg::uuid(user_id), default_n ? pg::int4(*default_n) : pg::null(pg::oid::kInt4),
       pg::boolean(include_summary), pg::boolean(include_pre_cut)});
}

// There are three states: true and false store an override, while no value deletes it and returns
// the message to having none.
void set_message_override(pg::Pool& pool, const Uuid& session_id, const Uuid& message_id, const Uuid& user_id,
                          std::optional<bool> included) {
  if (!included) {
    // The join to the conversation carries the owner check. Deleting an override that does not
    // exist is not an error.
    pool.exec(
        "DELETE FROM agent_message_overrides o USING agent_sessions s WHERE o.session_id = $1 "
        "AND o.message_id = $2 AND s.session_id = o.session_id AND s.user_id = $3",
        {pg::uuid(session_id), pg::uuid(message_id), pg::uuid(user_id)});
    return;
  }
  // The check and the upsert in one statement: a message of another conversation, or a
  // conversation of another user, inserts nothing.
  auto written = pool.exec(
      "INSERT INTO agent_message_overrides (session_id, message_id, included, updated_at) "
      "SELECT m.session_id, m.message_id, $4, now() FROM agent_messages m "
      "JOIN agent_sessions s ON s.session_id = m.session_id "
      "WHERE m.message_id = $2 AND m.session_id = $1 AND s.user_id = $3 "
      "ON CONFLICT (session_id, message_id) DO UPDATE SET included = EXCLUDED.included, updated_at = now()",
      {pg::uuid(session_id), pg::uuid(message_id), pg::uuid(user_id), pg::boolean(*included)});
  // An upsert that hits an existing override still counts as one row, so zero means the SELECT
  // found no such message for this user.
  if (written.rows_affected() == 0) throw AppError::not_found("not found");
}

// This only adds. With inputs [A], ids [A, B] and mode Read, the inputs become [A, B] and the
// outputs stay as they are.
ExtendedScope extend_session_scope(pg::Pool& pool, const Uuid& user_id, const Uuid& session_id,
                                   const std::vector<Uuid>& entity_type_ids, ExtendMode mode) {
  return edit_entity_scope(pool, user_id, session_id, [&](ExtendedScope& scope) {
    if (mode != ExtendMode::Write)
      for (const auto& id : entity_type_ids) append_missing(scope.input_entity_type_ids, id);
    if (mode != ExtendMode::Read)
      for (const auto& id : entity_type_ids) append_missing(scope.output_entity_type_ids, id);
  });
}

// Unlike extend_session_scope, this sets the exact assignment of one entity type: it is added to
// the sides the mode names and removed from the others. Going from ReadWrite to Read leaves it in
// the inputs and takes it out of the outputs.
ExtendedScope set_session_scope_mode(pg::Pool& pool, const Uuid& user_id, const Uuid& session_id,
                                     const Uuid& entity_type_id, ScopeAssignment mode) {
  const bool read = mode == ScopeAssignment::Read || mode == ScopeAssignment::ReadWrite;
  const bool write = mode == ScopeAssignment::Write || mode == ScopeAssignment::ReadWrite;
  return edit_entity_scope(pool, user_id, session_id, [&](ExtendedScope& scope) {
    if (read)
      append_missing(scope.input_entity_type_ids, entity_type_id);
    else
      remove_all(scope.input_entity_type_ids, entity_type_id);
    if (write)
      append_missing(scope.output_entity_type_ids, entity_type_id);
    else
      remove_all(scope.output_entity_type_ids, entity_type_id);
  });
}

// Input files, input folders and scope_to_paths are replaced on each call. Write folders change
// only when a list is given, where an empty list clears them, and the primary folder only when
// set_primary is true.
SessionPaths set_session_paths(pg::Pool& pool, const Uuid& user_id, const Uuid& session_id,
                               const std::vector<std::string>& input_files,
                               const std::vector<std::string>& input_folders, bool scope_to_paths,
                               const std::optional<std::vector<std::string>>& write_folders, bool set_primary,
                               const std::optional<std::string>& primary_folder) {
  // When write_folders is absent, $6 still needs a value, so an empty array is bound and the false
  // $7 keeps it out of the row. RETURNING has to name every column SessionPaths::from_row reads.
  auto row =
      pool.exec(
              "UPDATE agent_sessions SET input_files = $3, input_folders = $4, scope_to_paths = $5, "
              "write_folders = CASE WHEN $7 THEN $6 ELSE write_folders END, "
              "primary_folder = CASE WHEN $9 THEN $8 ELSE primary_folder END, updated_at = now() "
              "WHERE session_id = $1 AND user_id = $2 "
              "RETURNING input_files, input_folders, write_folders, scope_to_paths, primary_folder",
              {pg::uuid(session_id), pg::uuid(user_id), pg::text_array(input_files),
               pg::text_array(input_folders), pg::boolean(scope_to_paths),
               pg::text_array(write_folders.value_or(std::vector<std::string>{})),
               pg::boolean(write_folders.has_value()), pg::text(primary_folder), pg::boolean(set_primary)})
          .maybe_one();
  if (!row) throw AppError::not_found("not found");
  return SessionPaths::from_row(*row);
}

}  // namespace zarvo_backend::services::agent_session_service
