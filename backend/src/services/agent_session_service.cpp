/*
 * Stores the messages and steps of agent sessions, plus a session's summary, through free
 * functions that share no state but the database. Most send a single statement and leave
 * conditions such as "not delivered yet" to its WHERE clause, so Postgres decides them together
 * with the write. record_step is the exception: it needs a transaction, because the lock from
 * lock_conversation has to be held from numbering the step until the commit. Some columns are
 * filled by later calls that use the id of the row returned first.
 */
#include "services/agent_session_service.hpp"

#include <boost/json/serialize.hpp>

#include "platform/pg.hpp"

namespace zarvo_backend::services::agent_session_service {

namespace pg = platform::pg;

namespace {

// An absent value becomes SQL NULL, whereas a present JSON null is serialized and stored as the
// jsonb value null, which IS NULL does not match.
pg::Param json_param(const std::optional<boost::json::value>& v) {
  if (!v) return pg::null(pg::oid::kJsonb);
  return pg::jsonb(boost::json::serialize(*v));
}

// Tests presence, not value: a count of 0 is stored as 0.
pg::Param int4_param(std::optional<std::int32_t> v) {
  return v ? pg::int4(*v) : pg::null(pg::oid::kInt4);
}

// A present but empty list is sent as an empty array, which differs from the NULL of an absent
// one.
pg::Param uuid_array_param(const std::optional<std::vector<Uuid>>& v) {
  return v ? pg::uuid_array(*v) : pg::null(pg::oid::kUuidArray);
}

}  // namespace

// Repeating a role and content in a session within 5 seconds returns the earlier row. If the same
// message comes at second 0 and second 3, the trigger drops the second insert, `inserted` is empty
// and the first row is selected; the second call's tool calls and token counts are not stored.
// When the insert succeeds, its count of 1 switches the second branch off.
AgentMessage save_message(pg::Pool& pool, const Uuid& session_id, std::string_view role,
                          const boost::json::value& content,
                          const std::optional<boost::json::value>& tool_calls,
                          const std::optional<std::vector<Uuid>>& pending_change_ids,
                          std::optional<std::int32_t> input_tokens,
                          std::optional<std::int32_t> output_tokens) {
  // The table's trigger drops a duplicate insert; the second branch then finds the row that
  // caused the drop, with the trigger's own conditions. Both branches read one snapshot, so the
  // fallback never sees this statement's own row.
  auto rows = pool.exec(
      "WITH inserted AS ("
      " INSERT INTO agent_messages (session_id, role, content, tool_calls, pending_change_ids, input_tokens,"
      " output_tokens) VALUES ($1, $2, $3, $4, $5, $6, $7) RETURNING *) "
      "SELECT * FROM inserted "
      "UNION ALL "
      "SELECT * FROM agent_messages WHERE session_id = $1 AND role = $2 AND content = $3"
      " AND created_at > now() - interval '5 seconds' AND (SELECT count(*) FROM inserted) = 0 "
      "ORDER BY created_at DESC LIMIT 1",
      {pg::uuid(session_id), pg::text(role), pg::jsonb(boost::json::serialize(content)),
       json_param(tool_calls), uuid_array_param(pending_change_ids), int4_param(input_tokens),
       int4_param(output_tokens)});
  return AgentMessage::from_row(rows.one());
}

std::optional<std::int64_t> max_message_seq(pg::Pool& pool, const Uuid& session_id) {
  // MAX yields one row even for a session without messages, so one() holds and the NULL in it
  // becomes an empty optional.
  return pool.exec("SELECT MAX(seq) FROM agent_messages WHERE session_id = $1", {pg::uuid(session_id)})
      .one()
      .get<std::optional<std::int64_t>>(0);
}

// save_message does not set seq, so the number is written afterwards by message id. An unknown id
// changes nothing and raises no error.
void set_message_seq(pg::Pool& pool, const Uuid& message_id, std::int64_t seq) {
  pool.exec("UPDATE agent_messages SET seq = $2 WHERE message_id = $1",
            {pg::uuid(message_id), pg::int8(seq)});
}

std::optional<AgentMessage> fetch_interjection_by_id(pg::Pool& pool, const Uuid& message_id) {
  auto row = pool.exec("SELECT * FROM agent_messages WHERE message_id = $1 AND is_interjection = TRUE",
                       {pg::uuid(message_id)})
                 .maybe_one();
  if (!row) return std::nullopt;
  return AgentMessage::from_row(*row);
}

// Overwrites an iteration recorded earlier; claim_interjection_delivery is the variant in which
// the first caller wins.
void mark_interjection_delivered(pg::Pool& pool, const Uuid& message_id, std::int32_t iteration) {
  pool.exec(
      "UPDATE agent_messages SET delivered_iteration = $2 WHERE message_id = $1 AND is_interjection = TRUE",
      {pg::uuid(message_id), pg::int4(iteration)});
}

// After a claim with iteration 3, a claim with 4 matches no row, returns false and leaves 3 in
// place. Of two simultaneous claims, the later waits for the row and, under Postgres's default
// isolation, checks the NULL condition again, so only one gets true.
bool claim_interjection_delivery(pg::Pool& pool, const Uuid& message_id, std::int32_t iteration) {
  return pool.exec(
                 "UPDATE agent_messages SET delivered_iteration = $2 WHERE message_id = $1 AND "
                 "is_interjection = TRUE "
                 "AND delivered_iteration IS NULL",
                 {pg::uuid(message_id), pg::int4(iteration)})
             .rows_affected() == 1;
}

void update_pre_summary(pg::Pool& pool, const Uuid& session_id, std::string_view summary,
                        const std::optional<Uuid>& anchor_message_id) {
  // One statement replaces the text and its anchor together, so a reader never sees a new summary
  // with the old anchor.
  pool.exec(
      "UPDATE agent_sessions SET pre_summary_text = $2, pre_summary_anchor_message_id = $3,"
      " pre_summary_generated_at = now(), updated_at = now() WHERE session_id = $1",
      {pg::uuid(session_id), pg::text(summary), pg::uuid(anchor_message_id)});
}

// Postgres releases this lock when the transaction ends, so it needs no unlock. It holds back only
// code that takes the same key; the text before the id keeps that key apart from other hashes of
// the same id.
void lock_conversation(pg::Transaction& tx, const Uuid& session_id) {
  tx.exec("SELECT pg_advisory_xact_lock(hashtextextended('agent conversation ' || $1::text, 0))",
          {pg::uuid(session_id)});
}

AgentStep record_step(pg::Pool& pool, const Uuid& session_id, std::string_view step_type,
                      const StepFields& f) {
  // The highest number is read by the insert itself, after the lock is held, so a writer that
  // committed while this one waited is seen.
  auto tx = pool.begin();
  // Must come before the insert: two writers reading the same MAX would both number their step
  // alike.
  lock_conversation(tx, session_id);
  // An aggregate without GROUP BY gives one row even when the session has no steps, so the first
  // step gets 0 + 1 = 1, and after step 4 comes 5.
  auto row =
      tx.exec(
            "INSERT INTO agent_steps (session_id, step_order, step_type, tool_name, tool_input,"
            " tool_output, content, duration_ms, input_tokens, output_tokens, pending_change_ids) "
            "SELECT $1, COALESCE(MAX(step_order), 0) + 1, $2, $3, $4, $5, $6, $7, $8, $9, $10"
            " FROM agent_steps WHERE session_id = $1 RETURNING *",
            {pg::uuid(session_id), pg::text(step_type), pg::text(f.tool_name), json_param(f.tool_input),
             json_param(f.tool_output), pg::text(f.content), int4_param(f.duration_ms),
             int4_param(f.input_tokens), int4_param(f.output_tokens), uuid_array_param(f.pending_change_ids)})
          .one();
  AgentStep step = AgentStep::from_row(row);
  tx.commit();
  return step;
}

// record_step leaves stop_reason and tool_use_id unset; this function and the next fill them in,
// using the step_id of the row it returned.
void attach_stop_reason(pg::Pool& pool, const Uuid& step_id, std::string_view stop_reason) {
  pool.exec("UPDATE agent_steps SET stop_reason = $2 WHERE step_id = $1",
            {pg::uuid(step_id), pg::text(stop_reason)});
}

void attach_tool_use_id(pg::Pool& pool, const Uuid& step_id, std::string_view tool_use_id) {
  pool.exec("UPDATE agent_steps SET tool_use_id = $2 WHERE step_id = $1",
            {pg::uuid(step_id), pg::text(tool_use_id)});
}

}  // namespace zarvo_backend::services::agent_session_service
