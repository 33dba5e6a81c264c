/*
 * Creates, reads, lists, searches and updates agent conversations, together with their messages
 * and steps, in Postgres. Functions that take a user id put it into the SQL as an owner check;
 * those that take only a conversation, message or step id do not, so a caller that needs the check
 * makes it first. Message and step numbers are computed as highest plus one under the
 * conversation's lock, except in set_message_seq, which stores the number it is given. A listing
 * builds one SQL page, reads one row more than it shows to learn whether another page follows, and
 * turns the rows into items. write_after runs a write at once and, if the conversation's key is
 * busy, hands it to a background executor.
 */
#include "services/conversations/agent_session_service.hpp"

#include <algorithm>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <charconv>
#include <cstdlib>

#include "error.hpp"
#include "platform/executor.hpp"
#include "platform/json_record.hpp"
#include "platform/key_lock.hpp"
#include "platform/log.hpp"
#include "platform/pg.hpp"

namespace zarvo_backend::services::agent_session_service {

namespace pg = platform::pg;

namespace {

// No value becomes SQL NULL, while a present JSON null is serialized and stored as the jsonb value
// null. The two differ in an IS NULL test.
pg::Param json_param(const std::optional<boost::json::value>& v) {
  if (!v) return pg::null(pg::oid::kJsonb);
  return pg::jsonb(boost::json::serialize(*v));
}

// The NULL carries its type, and a present 0 is sent as 0 rather than treated as missing.
pg::Param int4_param(std::optional<std::int32_t> v) {
  return v ? pg::int4(*v) : pg::null(pg::oid::kInt4);
}

// A missing list becomes NULL and an empty list an empty array, so the row keeps the two apart.
pg::Param uuid_array_param(const std::optional<std::vector<Uuid>>& v) {
  return v ? pg::uuid_array(*v) : pg::null(pg::oid::kUuidArray);
}

pg::Param text_array_param(const std::optional<std::vector<std::string>>& v) {
  return v ? pg::text_array(*v) : pg::null(pg::oid::kTextArray);
}

namespace bj = boost::json;

// The summary's members and the extra ones sit side by side in one JSON object, so the summary is
// read from the whole value and each extra is looked up by key. A missing key leaves that field at
// its default.
ConversationListItem read_list_item(const bj::value& v, platform::json::Context& c) {
  ConversationListItem item;
  item.summary = platform::json::read<AgentSessionSummary>(v, c);
  // The key lookups below need an object; for any other value only the summary read has run.
  if (!v.is_object()) return item;
  const auto& o = v.get_object();
  if (auto* x = o.if_contains("match_tier"))
    item.match_tier = platform::json::read_at<std::optional<std::int32_t>>(c, *x, "match_tier");
  if (auto* x = o.if_contains("rank"))
    item.rank = platform::json::read_at<std::optional<float>>(c, *x, "rank");
  if (auto* x = o.if_contains("total_matches"))
    item.total_matches = platform::json::read_at<std::optional<std::int64_t>>(c, *x, "total_matches");
  if (auto* x = o.if_contains("matching_messages"))
    item.matching_messages =
        platform::json::read_at<std::vector<ConversationMessageHit>>(c, *x, "matching_messages");
  if (auto* x = o.if_contains("workflow_run"))
    item.workflow_run = platform::json::read_at<std::optional<WorkflowRunTiming>>(c, *x, "workflow_run");
  return item;
}

// A 32-bit float as the double its shortest text names (0.1f is sent as 0.1, not 0.100000001…).
double float_as_written(float f) {
  // The shortest text of a float fits well within 32 characters. to_chars writes no terminating
  // zero, so the text goes through a std::string before strtod reads it.
  char buf[32];
  auto end = std::to_chars(buf, buf + sizeof buf, f).ptr;
  return std::strtod(std::string(buf, end).c_str(), nullptr);
}

// The counterpart of read_list_item. Absent extras are left out instead of being written as null,
// and an empty hit list is left out too, which reads back as an empty list.
bj::value write_list_item(const ConversationListItem& item) {
  bj::value out;
  auto& o = out.emplace_object();
  item.summary.write_members(o);
  if (item.match_tier) o["match_tier"] = *item.match_tier;
  if (item.rank) o["rank"] = float_as_written(*item.rank);
  if (item.total_matches) o["total_matches"] = *item.total_matches;
  if (!item.matching_messages.empty())
    o["matching_messages"] = platform::json::write_ordered(item.matching_messages);
  if (item.workflow_run) o["workflow_run"] = platform::json::write_ordered(*item.workflow_run);
  return out;
}

// The ten summary columns of a conversation `s`.
constexpr const char* kSummaryColumns =
    "s.session_id, s.entry_point, s.entry_point_id, s.title, s.status, s.model, s.total_input_tokens,"
    " s.total_output_tokens, s.created_at, s.updated_at";

// A summary from a row of the summary columns with `last_message_at` and `message_count`.
AgentSessionSummary summary_from_row(const pg::Row& row) {
  // Columns are read by name, so their order in the SELECT is free, but each must be there. The
  // worker usage is not filled in here; search_or_list_conversations sets it afterwards.
  AgentSessionSummary s;
  s.session_id = row.get<Uuid>("session_id");
  s.entry_point = row.get<std::string>("entry_point");
  s.entry_point_id = row.get<std::optional<Uuid>>("entry_point_id");
  s.title = row.get<std::optional<std::string>>("title");
  s.status = row.get<std::string>("status");
  s.model = row.get<std::string>("model");
  s.message_count = row.get<std::int64_t>("message_count");
  s.total_input_tokens = row.get<std::int32_t>("total_input_tokens");
  s.total_output_tokens = row.get<std::int32_t>("total_output_tokens");
  s.created_at = row.get<Timestamp>("created_at");
  s.updated_at = row.get<Timestamp>("updated_at");
  s.last_message_at = row.get<std::optional<Timestamp>>("last_message_at");
  return s;
}

// Worker usage of a page row: the parallel arrays of conversation_page_sql, in model order.
std::vector<SubagentModelUsageEntry> usage_from_row(const pg::Row& row) {
  std::vector<SubagentModelUsageEntry> usage;
  // array_agg over no rows gives NULL, not an empty array, so NULL means the conversation has no
  // worker usage.
  if (row.is_null("usage_models")) return usage;
  const auto models = row.get<std::vector<std::string>>("usage_models");
  const auto calls = row.get<std::vector<std::int64_t>>("usage_calls");
  const auto input = row.get<std::vector<std::int64_t>>("usage_input_tokens");
  const auto output = row.get<std::vector<std::int64_t>>("usage_output_tokens");
  // The loop below indexes all four arrays with one counter. With three models and two call
  // counts, i = 2 would read past the end of `calls`, so unequal lengths are refused first.
  if (calls.size() != models.size() || input.size() != models.size() || output.size() != models.size())
    throw pg::Error(pg::Error::Kind::Decode,
                    "error occurred while decoding column usage: arrays differ in length");
  usage.reserve(models.size());
  for (std::size_t i = 0; i < models.size(); ++i) usage.push_back({models[i], calls[i], input[i], output[i]});
  return usage;
}

// Both message searches share these options, so a hit has the same form in the list and inside one
// conversation: one fragment of 10 to 20 words with the matches marked.
constexpr std::string_view kHeadlineOptions =
    "StartSel=<mark>, StopSel=</mark>, MaxWords=20, MinWords=10, MaxFragments=1";

// Returns at most three hits for each conversation, best rank first and the older message first on
// equal rank. A conversation without a hit has no entry in the map, so look it up with find.
std::unordered_map<Uuid, std::vector<ConversationMessageHit>> message_hits_for_sessions(
    pg::Pool& pool, std::string_view search, const std::vector<Uuid>& session_ids) {
  // The headline is built in the outer SELECT, after the rank filter, because ts_headline has to
  // parse the message text again and is slow. Doing it in `ranked` would run it for every match
  // instead of three per conversation.
  auto rows = pool.exec(
      "WITH q AS (SELECT plainto_tsquery('simple', $1) AS query), "
      "ranked AS (SELECT m.session_id, m.message_id, m.role, m.created_at, m.content, ROW_NUMBER() OVER ("
      " PARTITION BY m.session_id ORDER BY ts_rank(m.content_tsv, q.query) DESC, m.created_at ASC) AS rn"
      " FROM agent_messages m, q WHERE m.session_id = ANY($2) AND m.content_tsv @@ q.query) "
      "SELECT r.session_id, r.message_id, r.role, r.created_at, ts_headline('simple',"
      " COALESCE(agent_message_searchable_text(r.content), ''), q.query, $4) AS headline "
      "FROM ranked r, q WHERE r.rn <= $3 ORDER BY r.session_id, r.rn",
      {pg::text(search), pg::uuid_array(session_ids), pg::int8(3), pg::text(kHeadlineOptions)});
  std::unordered_map<Uuid, std::vector<ConversationMessageHit>> hits;
  // Rows arrive ordered by conversation and rank, so appending keeps the best hit first. The
  // values are given in the struct's field order, which is not the SELECT order.
  for (const auto& row : rows)
    hits[row.get<Uuid>("session_id")].push_back({row.get<Uuid>("message_id"), row.get<std::string>("role"),
                                                 row.get<std::string>("headline"),
                                                 row.get<Timestamp>("created_at")});
  return hits;
}

}  // namespace

ZARVO_JSON_RECORD_IMPL(ConversationMessageHit)
ZARVO_JSON_RECORD_IMPL(WorkflowRunTiming)
ZARVO_JSON_CUSTOM_IMPL(ConversationListItem, read_list_item, write_list_item)
ZARVO_JSON_RECORD_IMPL(ConversationListResult)
ZARVO_JSON_RECORD_IMPL(ConversationCost)
ZARVO_JSON_RECORD_IMPL(SessionPaths)

SessionPaths SessionPaths::from_row(const pg::Row& row) {
  // Reading by name lets this serve both a full row and the RETURNING list of set_session_paths.
  // The braces fill the fields by position, so reordering the struct's members means reordering
  // these lines.
  return {row.get<std::vector<std::string>>("input_files"),
          row.get<std::vector<std::string>>("input_folders"),
          row.get<std::vector<std::string>>("write_folders"), row.get<bool>("scope_to_paths"),
          row.get<std::optional<std::string>>("primary_folder")};
}

// The user's default message window is read first and copied into the new row. Changing the
// default later does not alter conversations that already exist.
AgentSession create_session(pg::Pool& pool, const NewSession& n) {
  // A user without a defaults row is normal. The window is then bound as NULL and COALESCE($15, 5)
  // stores 5; with a stored default of 12 the new row gets 12.
  auto window = pool.exec("SELECT default_next_turn_n FROM user_agent_defaults WHERE user_id = $1",
                          {pg::uuid(n.user_id)})
                    .maybe_one();
  // The parameters are matched to the columns by position alone, so a new column needs its name,
  // its placeholder and its value at the same place in all three lists. RETURNING * also brings
  // back what the database filled in itself, such as the id.
  auto row =
      pool.exec(
              "INSERT INTO agent_sessions (user_id, entry_point, entry_point_id, input_entity_type_ids,"
              " output_entity_type_ids, input_row_ids, path_id, model, system_prompt, title, enabled_tools,"
              " input_files, input_folders, scope_to_paths, next_turn_default_n, preset_id, persona_id,"
              " provider_kind, cloud_provider, local_provider_id, write_files, write_folders) "
              "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, COALESCE($15, 5), $16,"
              " $17, $18, $19, $20, $21, $22) RETURNING *",
              {pg::uuid(n.user_id),
               pg::text(n.entry_point),
               pg::uuid(n.entry_point_id),
               pg::uuid_array(n.input_entity_type_ids),
               pg::uuid_array(n.output_entity_type_ids),
               uuid_array_param(n.input_row_ids),
               pg::uuid(n.path_id),
               pg::text(n.model),
               pg::text(n.system_prompt),
               pg::text(n.title),
               text_array_param(n.enabled_tools),
               pg::text_array(n.input_files),
               pg::text_array(n.input_folders),
               pg::boolean(n.scope_to_paths),
               int4_param(window ? std::optional(window->get<std::int32_t>(0)) : std::nullopt),
               pg::uuid(n.preset_id),
               pg::uuid(n.persona_id),
               pg::text(n.provider_kind),
               pg::text(n.cloud_provider),
               pg::uuid(n.local_provider_id),
               pg::text_array(n.write_files),
               pg::text_array(n.write_folders)})
          .one();
  return AgentSession::from_row(row);
}

// A conversation of another user is reported exactly like one that does not exist, so the answer
// does not reveal that the id is taken.
AgentSession get_session(pg::Pool& pool, const Uuid& session_id, const Uuid& user_id) {
  auto row = pool.exec("SELECT * FROM agent_sessions WHERE session_id = $1 AND user_id = $2",
                       {pg::uuid(session_id), pg::uuid(user_id)})
                 .maybe_one();
  if (!row) throw error::AppError::not_found("not found");
  return AgentSession::from_row(*row);
}

namespace {

// Ends inside an open WHERE clause, so get_session_detail can add its owner condition before the
// ordering is appended.
constexpr std::string_view kMessagesOf = "SELECT * FROM agent_messages WHERE session_id = $1";
// Messages that have no number yet come after all numbered ones and are ordered by creation time
// among themselves.
constexpr std::string_view kMessageOrder = " ORDER BY seq ASC NULLS LAST, created_at ASC";
// The caller supplies the WHERE between this piece and kUsageGroups, and it has to be there
// because kUsageGroups starts with AND. The sums are cast since SUM over integers can return a
// wider type than the one read here.
constexpr std::string_view kUsageColumns =
    "SELECT session_id, tool_output->>'model' AS model, COUNT(*)::BIGINT AS calls,"
    " COALESCE(SUM(input_tokens), 0)::BIGINT AS input_tokens,"
    " COALESCE(SUM(output_tokens), 0)::BIGINT AS output_tokens FROM agent_steps ";
// The `?` is the jsonb test for a key, not a placeholder. Steps whose output names no model are
// skipped, so the model read in usage_entry comes from a key that is present.
constexpr std::string_view kUsageGroups =
    " AND step_type = 'subagent_model_usage' AND tool_output ? 'model'"
    " GROUP BY session_id, tool_output->>'model' ORDER BY session_id, model";

SubagentModelUsageEntry usage_entry(const pg::Row& row) {
  return {row.get<std::string>("model"), row.get<std::int64_t>("calls"),
          row.get<std::int64_t>("input_tokens"), row.get<std::int64_t>("output_tokens")};
}

}  // namespace

// Sends three statements together instead of waiting for the session first. Each one carries the
// owner condition itself, because the messages and the usage are fetched before the result of the
// first is looked at.
models::agent::AgentSessionDetail get_session_detail(pg::Pool& pool, const Uuid& session_id,
                                                     const Uuid& user_id) {
  // The transcript and the usage are read only when the conversation is the caller's.
  static const std::string kOwned =
      " AND EXISTS (SELECT 1 FROM agent_sessions s WHERE s.session_id = $1 AND s.user_id = $2)";
  // The texts are put together once and reused by later calls. The owner condition goes between
  // the WHERE and the ORDER BY.
  static const std::string kMessages = std::string(kMessagesOf) + kOwned + std::string(kMessageOrder);
  static const std::string kUsage =
      std::string(kUsageColumns) + "WHERE session_id = $1" + kOwned + std::string(kUsageGroups);
  // One parameter list serves all three statements because $1 and $2 mean the same in each. A
  // statement with other placeholders would need its own list.
  const pg::Param params[] = {pg::uuid(session_id), pg::uuid(user_id)};
  const pg::Statement statements[] = {
      {"SELECT * FROM agent_sessions WHERE session_id = $1 AND user_id = $2", params},
      {kMessages, params},
      {kUsage, params},
  };
  const auto results = pool.exec_together(statements);
  const auto row = results[0].maybe_one();
  // Results come in the order of the statements, so index 0 is the session. Without it there is
  // nothing to assemble, and the other two results are empty as well.
  if (!row) throw error::AppError::not_found("not found");
  models::agent::AgentSessionDetail detail;
  detail.session = AgentSession::from_row(*row);
  for (const auto& message : results[1]) detail.messages.push_back(AgentMessage::from_row(message));
  for (const auto& usage : results[2]) detail.subagent_model_usage.push_back(usage_entry(usage));
  return detail;
}

// Gives the same order as get_session_detail, but without an owner check.
std::vector<AgentMessage> load_messages(pg::Pool& pool, const Uuid& session_id) {
  std::vector<AgentMessage> out;
  static const std::string kSql = std::string(kMessagesOf) + std::string(kMessageOrder);
  for (const auto& row : pool.exec(kSql, {pg::uuid(session_id)})) out.push_back(AgentMessage::from_row(row));
  return out;
}

// The order is the one record_step assigned, which stays correct when several steps share a
// timestamp.
std::vector<AgentStep> load_steps(pg::Pool& pool, const Uuid& session_id) {
  std::vector<AgentStep> out;
  for (const auto& row : pool.exec("SELECT * FROM agent_steps WHERE session_id = $1 ORDER BY step_order ASC",
                                   {pg::uuid(session_id)}))
    out.push_back(AgentStep::from_row(row));
  return out;
}

// Only messages with an override are in the map, and false is a stored decision to leave a message
// out. Look ids up with find; operator[] would add a false entry for a message that has no
// override.
std::unordered_map<Uuid, bool> load_message_overrides(pg::Pool& pool, const Uuid& session_id) {
  std::unordered_map<Uuid, bool> out;
  for (const auto& row :
       pool.exec("SELECT message_id, included FROM agent_message_overrides WHERE session_id = $1",
                 {pg::uuid(session_id)}))
    out.emplace(row.get<Uuid>(0), row.get<bool>(1));
  return out;
}

// SELECT EXISTS returns one row whether or not there are messages, so one() fits here, and the
// search can stop at the first message.
bool conversation_has_messages(pg::Pool& pool, const Uuid& session_id) {
  return pool
      .exec("SELECT EXISTS(SELECT 1 FROM agent_messages WHERE session_id = $1)", {pg::uuid(session_id)})
      .one()
      .get<bool>(0);
}

namespace {

// A template, so the same statement runs on the pool or inside a caller's transaction. The model
// and provider can change only while the conversation has no messages, and that test is part of
// the UPDATE, not a separate query before it. Zero rows means the conversation is unknown, belongs
// to another user or has already started.
template <class Db>
std::int64_t write_provider_snapshot(Db& db, const Uuid& session_id, const Uuid& user_id,
                                     std::string_view model, const std::optional<std::string>& provider_kind,
                                     const std::optional<std::string>& cloud_provider,
                                     const std::optional<Uuid>& local_provider_id) {
  return db
      .exec(
          "UPDATE agent_sessions SET model = $3, provider_kind = $4, cloud_provider = $5, local_provider_id "
          "= $6,"
          " updated_at = now() WHERE session_id = $1 AND user_id = $2"
          " AND NOT EXISTS (SELECT 1 FROM agent_messages WHERE session_id = $1)",
          {pg::uuid(session_id), pg::uuid(user_id), pg::text(model), pg::text(provider_kind),
           pg::text(cloud_provider), pg::uuid(local_provider_id)})
      .rows_affected();
}

}  // namespace

std::int64_t update_session_provider_snapshot(pg::Pool& pool, const Uuid& session_id, const Uuid& user_id,
                                              std::string_view model,
                                              const std::optional<std::string>& provider_kind,
                                              const std::optional<std::string>& cloud_provider,
                                              const std::optional<Uuid>& local_provider_id) {
  return write_provider_snapshot(pool, session_id, user_id, model, provider_kind, cloud_provider,
                                 local_provider_id);
}

// In this overload the change becomes visible only when the caller commits, together with the rest
// of its transaction.
std::int64_t update_session_provider_snapshot(pg::Transaction& tx, const Uuid& session_id,
                                              const Uuid& user_id, std::string_view model,
                                              const std::optional<std::string>& provider_kind,
                                              const std::optional<std::string>& cloud_provider,
                                              const std::optional<Uuid>& local_provider_id) {
  return write_provider_snapshot(tx, session_id, user_id, model, provider_kind, cloud_provider,
                                 local_provider_id);
}

// Replaces each listed column outright, so an absent persona, preset or tool list is stored as
// NULL and does not keep the old value. The output entity types and the model are left alone.
// Unlike the provider snapshot, it does not ask whether messages exist. The caller commits, and
// zero rows means no such conversation for this user.
std::int64_t apply_launcher_to_session(pg::Transaction& tx, const Uuid& session_id, const Uuid& user_id,
                                       const LauncherSwitch& change) {
  return tx
      .exec(
          "UPDATE agent_sessions SET persona_id = $3, preset_id = $4, enabled_tools = $5, "
          "input_entity_type_ids = $6, input_folders = $7, write_folders = $8, scope_to_paths = $9, "
          "system_prompt = $10, updated_at = now() WHERE session_id = $1 AND user_id = $2",
          {pg::uuid(session_id), pg::uuid(user_id), pg::uuid(change.persona_id), pg::uuid(change.preset_id),
           text_array_param(change.enabled_tools), pg::uuid_array(change.input_entity_type_ids),
           pg::text_array(change.input_folders), pg::text_array(change.write_folders),
           pg::boolean(change.scope_to_paths), pg::text(change.system_prompt)})
      .rows_affected();
}

// Looks through the content blocks of the stored messages for attach_context calls of kind
// default_skill. The content must be a JSON array, since jsonb_array_elements raises an error on
// anything else, and a skill_id must be valid UUID text for the cast. A skill attached twice is
// returned once, in no fixed order.
std::vector<Uuid> attached_default_skill_ids(pg::Pool& pool, const Uuid& session_id) {
  auto rows = pool.exec(
      "SELECT DISTINCT (block->'input'->>'skill_id')::uuid FROM agent_messages m, "
      "jsonb_array_elements(m.content) "
      "AS block WHERE m.session_id = $1 AND block->>'name' = 'attach_context' AND block->'input'->>'kind' = "
      "'default_skill' AND block->'input'->>'skill_id' IS NOT NULL",
      {pg::uuid(session_id)});
  std::vector<Uuid> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(row.get<Uuid>(0));
  return out;
}

// Replaces the whole list; an empty vector stores an empty array. Zero rows means the conversation
// is not this user's.
std::int64_t update_session_active_mcp_servers(pg::Pool& pool, const Uuid& session_id, const Uuid& user_id,
                                               const std::vector<Uuid>& servers) {
  return pool
      .exec(
          "UPDATE agent_sessions SET active_mcp_servers = $3, updated_at = now() WHERE session_id = $1 AND "
          "user_id = $2",
          {pg::uuid(session_id), pg::uuid(user_id), pg::uuid_array(servers)})
      .rows_affected();
}

// No list stores NULL and an empty list stores an empty array, so "no choice made" and "nothing
// enabled" stay different in the row.
std::int64_t update_session_enabled_tools(pg::Pool& pool, const Uuid& session_id, const Uuid& user_id,
                                          const std::optional<std::vector<std::string>>& tools) {
  return pool
      .exec(
          "UPDATE agent_sessions SET enabled_tools = $3, updated_at = now() WHERE session_id = $1 AND "
          "user_id = $2",
          {pg::uuid(session_id), pg::uuid(user_id), text_array_param(tools)})
      .rows_affected();
}

// The arguments are increments, not totals. The addition happens inside the UPDATE, so two turns
// that finish together are both counted, but calling it twice for one turn counts that turn twice.
std::int64_t update_session_tokens(pg::Pool& pool, const Uuid& session_id, std::int32_t input_tokens,
                                   std::int32_t output_tokens) {
  return pool
      .exec(
          "UPDATE agent_sessions SET total_input_tokens = total_input_tokens + $2,"
          " total_output_tokens = total_output_tokens + $3, updated_at = now() WHERE session_id = $1",
          {pg::uuid(session_id), pg::int4(input_tokens), pg::int4(output_tokens)})
      .rows_affected();
}

// The cursor is simply the offset of the next page's first row, as decimal text.
std::string encode_cursor(std::int64_t offset) {
  return std::to_string(offset);
}

// A cursor that cannot be read starts at the first page instead of failing. "+20" gives 20, while
// "12a", "--5" and an empty text give 0.
std::int64_t parse_cursor(const std::optional<std::string>& cursor) {
  if (!cursor) return 0;
  std::string_view text = *cursor;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // from_chars takes a leading '-' only; a second sign or anything but digits is refused.
  std::string_view digits = !text.empty() && text.front() == '-' ? text.substr(1) : text;
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The digits were checked above, so what fails here is a number too large for 64 bits; it also
  // falls back to 0.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  // A negative number such as "-5" passes the digit check, but Postgres refuses a negative OFFSET,
  // so it becomes 0.
  return value < 0 ? 0 : value;
}

// The two forms number their placeholders differently. A listing takes user, statuses, include
// workers, entry point, entry point id, limit and offset as $1 to $7; a search puts the text first
// and moves the others to $2 to $8. Any change here has to be matched by the bind order in
// search_or_list_conversations.
std::string conversation_page_sql(bool search, bool sort_by_created) {
  // The conversations of the page are chosen first; the message counts and newest times are then
  // taken for those rows only, so a page costs one index probe per candidate, not a pass over
  // every message of the user.
  const std::string sort_key = sort_by_created ? "s.created_at"
                                               : "COALESCE((SELECT MAX(m.created_at) FROM agent_messages m"
                                                 " WHERE m.session_id = s.session_id), s.created_at)";
  // Each filter switches itself off: an empty status array accepts every status, and a NULL entry
  // point or entry point id is not compared. Unless workers are included, only conversations
  // without a parent pass. The casts give Postgres a type for parameters that may be NULL.
  const std::string filters = search
                                  ? " s.user_id = $2 AND (cardinality($3::text[]) = 0 OR s.status = ANY($3))"
                                    " AND ($4 OR s.parent_session_id IS NULL) AND ($5::text IS NULL OR"
                                    " s.entry_point = $5) AND ($6::uuid IS NULL OR s.entry_point_id = $6)"
                                  : " s.user_id = $1 AND (cardinality($2::text[]) = 0 OR s.status = ANY($2))"
                                    " AND ($3 OR s.parent_session_id IS NULL) AND ($4::text IS NULL OR"
                                    " s.entry_point = $4) AND ($5::uuid IS NULL OR s.entry_point_id = $5)";
  // This part runs on the rows of `page` alone. The lateral joins are LEFT joins ON TRUE so that a
  // conversation without usage or run stays in the page. The four arrays are ordered by the same
  // model, so one index means one model in all of them. run_found is needed because a run may have
  // neither a start nor an end time. A finished run is preferred to one without an end time.
  const std::string outer =
      "SELECT p.session_id, p.entry_point, p.entry_point_id, p.title, p.status, p.model, "
      "p.total_input_tokens,"
      " p.total_output_tokens, p.created_at, p.updated_at,"
      " (SELECT MAX(m.created_at) FROM agent_messages m WHERE m.session_id = p.session_id) AS "
      "last_message_at,"
      " (SELECT COUNT(*) FROM agent_messages m WHERE m.session_id = p.session_id) AS message_count,"
      " p.match_tier, p.rank, p.total_matches,"
      " u.usage_models, u.usage_calls, u.usage_input_tokens, u.usage_output_tokens,"
      " r.run_found, r.run_started_at, r.run_completed_at FROM page p"
      // Worker usage by model, as parallel arrays in the order of the models (none: NULL).
      " LEFT JOIN LATERAL (SELECT array_agg(g.model ORDER BY g.model) AS usage_models,"
      " array_agg(g.calls ORDER BY g.model) AS usage_calls,"
      " array_agg(g.input_tokens ORDER BY g.model) AS usage_input_tokens,"
      " array_agg(g.output_tokens ORDER BY g.model) AS usage_output_tokens"
      " FROM (SELECT st.tool_output->>'model' AS model, COUNT(*)::BIGINT AS calls,"
      " COALESCE(SUM(st.input_tokens), 0)::BIGINT AS input_tokens,"
      " COALESCE(SUM(st.output_tokens), 0)::BIGINT AS output_tokens FROM agent_steps st"
      " WHERE st.session_id = p.session_id AND st.step_type = 'subagent_model_usage'"
      " AND st.tool_output ? 'model' GROUP BY st.tool_output->>'model') g) u ON TRUE"
      // The latest workflow run naming the conversation.
      " LEFT JOIN LATERAL (SELECT TRUE AS run_found, wr.started_at AS run_started_at,"
      " wr.completed_at AS run_completed_at FROM unified_workflow_runs wr"
      " WHERE p.session_id = ANY(wr.session_ids)"
      " ORDER BY wr.completed_at DESC NULLS LAST, wr.started_at DESC NULLS LAST LIMIT 1) r ON TRUE ";
  // The match columns are typed NULLs so that the shared outer SELECT works for both forms. The
  // order is repeated at the end because the joins need not preserve that of `page`. session_id
  // breaks ties; without it, rows with equal times could change places between two pages and be
  // shown twice or skipped.
  if (!search)
    return "WITH page AS (SELECT s.*, NULL::int AS match_tier, NULL::real AS rank, NULL::bigint AS "
           "total_matches, " +
           sort_key + " AS sort_key FROM agent_sessions s WHERE" + filters +
           " ORDER BY sort_key DESC, s.session_id ASC LIMIT $6 OFFSET $7) " + outer +
           "ORDER BY p.sort_key DESC, p.session_id ASC";
  // Title matches form tier 1 and conversations found only by their messages tier 2, and the tier
  // is compared before the rank. With a title rank of 0.3 and a best message rank of 0.5, the rank
  // is max(0.6, 0.5) = 0.6 in tier 1. A message match of 0.9 in tier 2 still comes after it. The
  // LEFT JOIN to `hits` keeps conversations that match by title alone, with total_matches 0.
  return "WITH q AS (SELECT plainto_tsquery('simple', $1) AS query), "
         "hits AS (SELECT m.session_id, MAX(ts_rank(m.content_tsv, q.query)) AS best, COUNT(*) AS matches"
         " FROM agent_messages m, q WHERE m.content_tsv @@ q.query"
         " AND m.session_id IN (SELECT session_id FROM agent_sessions WHERE user_id = $2) GROUP BY "
         "m.session_id), "
         "page AS (SELECT s.*, (CASE WHEN s.title_tsv @@ q.query THEN 1 ELSE 2 END)::int AS match_tier,"
         " GREATEST(CASE WHEN s.title_tsv @@ q.query THEN ts_rank(s.title_tsv, q.query) * 2.0 ELSE 0 END,"
         " COALESCE(h.best, 0))::real AS rank, COALESCE(h.matches, 0)::bigint AS total_matches, " +
         sort_key +
         " AS sort_key FROM agent_sessions s CROSS JOIN q LEFT JOIN hits h ON h.session_id = s.session_id "
         "WHERE" +
         filters +
         " AND (s.title_tsv @@ q.query OR h.session_id IS NOT NULL)"
         " ORDER BY match_tier ASC, rank DESC, sort_key DESC, s.session_id ASC LIMIT $7 OFFSET $8) " +
         outer + "ORDER BY p.match_tier ASC, p.rank DESC, p.sort_key DESC, p.session_id ASC";
}

// Runs the page statement, fetches message hits if there is a search text, and joins both by
// conversation id.
ConversationListResult search_or_list_conversations(pg::Pool& pool, const Uuid& user_id,
                                                    const ConversationListQuery& query) {
  // A size of 0 or less becomes 1, and one above kConversationPageSize is cut to it.
  const std::int64_t page_size = std::clamp<std::int64_t>(query.page_size, 1, kConversationPageSize);
  const std::int64_t offset = parse_cursor(query.cursor);
  // An empty text lists everything. A text of blanks still counts as a search; it gives an empty
  // query, which matches nothing.
  const bool searching = query.search && !query.search->empty();
  const std::string sql = conversation_page_sql(searching, query.sort_by_created);
  pg::Result rows;
  // One row more than the page is requested. With a page size of 20 and offset 40 the limit is 21:
  // if 21 rows come back, 20 are kept and the next cursor is "60"; if 20 or fewer come back, there
  // is no cursor. This saves a separate count.
  if (!searching)
    rows = pool.exec(sql, {pg::uuid(user_id), pg::text_array(query.statuses),
                           pg::boolean(query.include_workers), pg::text(query.entry_point),
                           pg::uuid(query.entry_point_id), pg::int8(page_size + 1), pg::int8(offset)});
  else
    rows = pool.exec(sql, {pg::text(*query.search), pg::uuid(user_id), pg::text_array(query.statuses),
                           pg::boolean(query.include_workers), pg::text(query.entry_point),
                           pg::uuid(query.entry_point_id), pg::int8(page_size + 1), pg::int8(offset)});

  ConversationListResult result;
  const int kept = static_cast<int>(std::min<std::int64_t>(rows.size(), page_size));
  if (rows.size() > page_size) result.next_cursor = encode_cursor(offset + page_size);
  // An offset past the end lands here with no items and no cursor, before a second statement is
  // sent for an empty list of ids.
  if (kept == 0) return result;

  std::vector<Uuid> ids;
  // Only the kept rows are collected, so the extra row never has its messages searched. ids[i]
  // belongs to rows[i], which the loop below relies on.
  for (int i = 0; i < kept; ++i) ids.push_back(rows[i].get<Uuid>("session_id"));
  // The page statement brings worker usage and run timing along; only a search's message hits
  // take a second statement.
  std::unordered_map<Uuid, std::vector<ConversationMessageHit>> hits;
  if (searching) hits = message_hits_for_sessions(pool, *query.search, ids);

  for (int i = 0; i < kept; ++i) {
    const auto row = rows[i];
    ConversationListItem item;
    item.summary = summary_from_row(row);
    const Uuid& id = ids[i];
    item.summary.subagent_model_usage = usage_from_row(row);
    item.match_tier = row.get<std::optional<std::int32_t>>("match_tier");
    item.rank = row.get<std::optional<float>>("rank");
    item.total_matches = row.get<std::optional<std::int64_t>>("total_matches");
    // Each conversation appears once in the page, so its hits can be moved out of the map instead
    // of copied.
    if (auto it = hits.find(id); it != hits.end()) item.matching_messages = std::move(it->second);
    // Tests the flag and not the times: a run that has no times yet still produces a workflow_run,
    // with both of them empty. No run at all gives NULL, read here as false.
    if (row.get<std::optional<bool>>("run_found").value_or(false))
      item.workflow_run = WorkflowRunTiming{row.get<std::optional<Timestamp>>("run_started_at"),
                                            row.get<std::optional<Timestamp>>("run_completed_at")};
    result.items.push_back(std::move(item));
  }
  return result;
}

// Groups and filters as get_session_detail does, for many conversations in one statement. Those
// without worker usage have no entry, and the models of each one come in name order.
std::unordered_map<Uuid, std::vector<SubagentModelUsageEntry>> get_subagent_model_usage_for_sessions(
    pg::Pool& pool, const std::vector<Uuid>& session_ids) {
  std::unordered_map<Uuid, std::vector<SubagentModelUsageEntry>> usage;
  static const std::string kSql =
      std::string(kUsageColumns) + "WHERE session_id = ANY($1)" + std::string(kUsageGroups);
  for (const auto& row : pool.exec(kSql, {pg::uuid_array(session_ids)}))
    usage[row.get<Uuid>("session_id")].push_back(usage_entry(row));
  return usage;
}

// Inside the subquery, `session_ids` is the array column of the run table, not the argument of
// this function. The inner join leaves out conversations that no run names. NULLS LAST places
// finished runs first, so an unfinished run is returned only when no finished one names the
// conversation.
std::unordered_map<Uuid, WorkflowRunTiming> get_workflow_run_timing_for_sessions(
    pg::Pool& pool, const std::vector<Uuid>& session_ids) {
  std::unordered_map<Uuid, WorkflowRunTiming> timing;
  for (const auto& row :
       pool.exec("SELECT s.session_id, r.started_at, r.completed_at FROM unnest($1::uuid[]) AS s(session_id) "
                 "JOIN LATERAL (SELECT started_at, completed_at FROM unified_workflow_runs"
                 " WHERE s.session_id = ANY(session_ids)"
                 " ORDER BY completed_at DESC NULLS LAST, started_at DESC NULLS LAST LIMIT 1) r ON TRUE",
                 {pg::uuid_array(session_ids)}))
    timing.emplace(row.get<Uuid>("session_id"),
                   WorkflowRunTiming{row.get<std::optional<Timestamp>>("started_at"),
                                     row.get<std::optional<Timestamp>>("completed_at")});
  return timing;
}

// Ranks as the list search does, but returns every match in the conversation, not the best three.
// An empty search text matches nothing.
std::vector<ConversationMessageHit> search_session_messages(pg::Pool& pool, const Uuid& session_id,
                                                            std::string_view search) {
  std::vector<ConversationMessageHit> hits;
  for (const auto& row :
       pool.exec("WITH q AS (SELECT plainto_tsquery('simple', $1) AS query) "
                 "SELECT m.session_id, m.message_id, m.role, m.created_at, ts_headline('simple',"
                 " COALESCE(agent_message_searchable_text(m.content), ''), q.query, $3) AS headline "
                 "FROM agent_messages m, q WHERE m.session_id = $2 AND m.content_tsv @@ q.query "
                 "ORDER BY ts_rank(m.content_tsv, q.query) DESC, m.created_at ASC",
                 {pg::text(search), pg::uuid(session_id), pg::text(kHeadlineOptions)}))
    hits.push_back({row.get<Uuid>("message_id"), row.get<std::string>("role"),
                    row.get<std::string>("headline"), row.get<Timestamp>("created_at")});
  return hits;
}

// Returns direct children only, oldest first; workers started by a worker are not included. The
// subagent usage of the summaries is left unset.
std::vector<AgentSessionSummary> list_workers_for_session(pg::Pool& pool, const Uuid& user_id,
                                                          const Uuid& session_id) {
  std::vector<AgentSessionSummary> workers;
  // The LEFT JOIN keeps workers that have no messages. Counting m.message_id gives them 0, where
  // COUNT(*) would give 1 for the empty joined row. Grouping by session_id alone is accepted
  // because the other columns depend on that key.
  for (const auto& row :
       pool.exec(std::string("SELECT ") + kSummaryColumns +
                     ", MAX(m.created_at) AS last_message_at, COUNT(m.message_id) AS message_count "
                     "FROM agent_sessions s LEFT JOIN agent_messages m ON m.session_id = s.session_id "
                     "WHERE s.user_id = $1 AND s.parent_session_id = $2 "
                     "GROUP BY s.session_id ORDER BY s.created_at ASC",
                 {pg::uuid(user_id), pg::uuid(session_id)}))
    workers.push_back(summary_from_row(row));
  return workers;
}

// The flag decides only what the main figures contain; the descendant figures are filled in either
// way. Take a conversation with 100 input tokens, a worker with 30 and that worker's own worker
// with 20. With descendants the input is 150 over 3 conversations, without them 100 over 1, and
// descendant_input_tokens is 50 both times.
ConversationCost aggregate_cost(pg::Pool& pool, const Uuid& session_id, const Uuid& user_id,
                                bool include_descendants) {
  // UNION (not UNION ALL): a parent link that loops back ends the walk instead of running forever.
  auto tree_totals = [&](std::string_view start) {
    // `start` is pasted into the SQL as text, so it must stay a fixed condition on $1, as in the
    // two calls below. The owner is checked at the start and again at each level.
    return pool
        .exec(std::string(
                  "WITH RECURSIVE descendants AS (SELECT session_id, total_input_tokens, total_output_tokens"
                  " FROM agent_sessions WHERE ") +
                  std::string(start) +
                  " AND user_id = $2 UNION SELECT s.session_id, s.total_input_tokens, s.total_output_tokens"
                  " FROM agent_sessions s JOIN descendants d ON s.parent_session_id = d.session_id"
                  " WHERE s.user_id = $2) "
                  "SELECT COALESCE(SUM(total_input_tokens), 0)::BIGINT, COALESCE(SUM(total_output_tokens), "
                  "0)::BIGINT,"
                  " COUNT(*)::BIGINT FROM descendants",
              {pg::uuid(session_id), pg::uuid(user_id)})
        .one();
  };
  ConversationCost cost;
  cost.include_descendants = include_descendants;
  if (include_descendants) {
    // The walk starts at the conversation itself, so its own tokens are part of the sums. An
    // unknown conversation gives zeros and a count of 0, because the aggregates return a row even
    // over nothing.
    auto row = tree_totals("session_id = $1");
    cost.input_tokens = row.get<std::int64_t>(0);
    cost.output_tokens = row.get<std::int64_t>(1);
    cost.session_count = row.get<std::int64_t>(2);
  } else {
    auto row = pool.exec(
                       "SELECT total_input_tokens, total_output_tokens FROM agent_sessions"
                       " WHERE session_id = $1 AND user_id = $2",
                       {pg::uuid(session_id), pg::uuid(user_id)})
                   .one();
    // The plain columns are 32-bit while the sums above are cast to BIGINT, hence the different
    // types read in the two branches.
    cost.input_tokens = row.get<std::int32_t>(0);
    cost.output_tokens = row.get<std::int32_t>(1);
    cost.session_count = 1;
  }
  // This walk starts at the children, which keeps the conversation's own tokens out of the
  // descendant figures.
  auto below = tree_totals("parent_session_id = $1");
  cost.descendant_input_tokens = below.get<std::int64_t>(0);
  cost.descendant_output_tokens = below.get<std::int64_t>(1);
  return cost;
}

namespace {

// The insert of one message numbered after the conversation's highest `seq`; with the table's
// duplicate guard in force it returns the earlier row that caused a drop instead (see
// save_message). Runs under the conversation's lock, so two writers never pick one number.
constexpr const char* kInsertMessage =
    "WITH inserted AS ("
    " INSERT INTO agent_messages (session_id, role, content, tool_calls, pending_change_ids, input_tokens,"
    " output_tokens, seq) VALUES ($1, $2, $3, $4, $5, $6, $7,"
    " (SELECT COALESCE(MAX(seq) + 1, 0) FROM agent_messages WHERE session_id = $1)) RETURNING *) "
    "SELECT * FROM inserted "
    "UNION ALL "
    "SELECT * FROM agent_messages WHERE session_id = $1 AND role = $2 AND content = $3"
    " AND created_at > now() - interval '5 seconds' AND (SELECT count(*) FROM inserted) = 0 "
    "ORDER BY created_at DESC LIMIT 1";

// The insert itself, inside a transaction that holds the conversation's lock.
AgentMessage insert_locked_message(pg::Transaction& tx, const Uuid& session_id, std::string_view role,
                                   const boost::json::value& content,
                                   const std::optional<boost::json::value>& tool_calls,
                                   const std::optional<std::vector<Uuid>>& pending_change_ids,
                                   std::optional<std::int32_t> input_tokens,
                                   std::optional<std::int32_t> output_tokens) {
  // The parameters fill $1 to $7 in the order of kInsertMessage, which also reuses role and
  // content to look for an earlier duplicate. Either the insert or that lookup supplies the single
  // row that one() expects.
  auto row = tx.exec(kInsertMessage,
                     {pg::uuid(session_id), pg::text(role), pg::jsonb(boost::json::serialize(content)),
                      json_param(tool_calls), uuid_array_param(pending_change_ids), int4_param(input_tokens),
                      int4_param(output_tokens)})
                 .one();
  return AgentMessage::from_row(row);
}

// Holds the lock around one insert. `guarded` decides whether a quick repeat may be dropped as a
// duplicate, as in save_message, or must be stored, as in append_message.
AgentMessage insert_message(pg::Pool& pool, bool guarded, const Uuid& session_id, std::string_view role,
                            const boost::json::value& content,
                            const std::optional<boost::json::value>& tool_calls,
                            const std::optional<std::vector<Uuid>>& pending_change_ids,
                            std::optional<std::int32_t> input_tokens,
                            std::optional<std::int32_t> output_tokens) {
  return with_conversation_lock(pool, session_id, [&](pg::Transaction& tx) -> AgentMessage {
    // This has to come before the insert it applies to. The last argument limits the setting to
    // this transaction; otherwise the pooled connection would carry it into the next, unrelated
    // write.
    if (!guarded) tx.exec("SELECT set_config('zarvo.transcript_append', 'on', true)");
    AgentMessage message = insert_locked_message(tx, session_id, role, content, tool_calls,
                                                 pending_change_ids, input_tokens, output_tokens);
    return message;
  });
}

}  // namespace

// The returned message may be an older one. Saving the same role and content twice within five
// seconds gives back the first row both times, so take the id from the result and do not assume
// that a row was added.
AgentMessage save_message(pg::Pool& pool, const Uuid& session_id, std::string_view role,
                          const boost::json::value& content,
                          const std::optional<boost::json::value>& tool_calls,
                          const std::optional<std::vector<Uuid>>& pending_change_ids,
                          std::optional<std::int32_t> input_tokens,
                          std::optional<std::int32_t> output_tokens) {
  // The table's trigger drops a duplicate insert; the second branch then finds the row that
  // caused the drop, with the trigger's own conditions. Both branches read one snapshot, so the
  // fallback never sees this statement's own row.
  return insert_message(pool, true, session_id, role, content, tool_calls, pending_change_ids, input_tokens,
                        output_tokens);
}

// All messages are stored in one transaction under one lock, so no other locked writer can put a
// message between them, and a failure stores none. The result has one entry for each input in the
// same order, but a dropped duplicate repeats the earlier row's id.
std::vector<AgentMessage> save_messages(pg::Pool& pool, const Uuid& session_id,
                                        const std::vector<SavedMessage>& messages) {
  std::vector<AgentMessage> stored;
  if (messages.empty()) return stored;
  return with_conversation_lock(pool, session_id, [&](pg::Transaction& tx) -> std::vector<AgentMessage> {
    // Each insert sees the rows of the ones before it. If the highest number is 7, three new
    // messages get 8, 9 and 10.
    for (const auto& m : messages)
      stored.push_back(insert_locked_message(tx, session_id, m.role, m.content, std::nullopt, std::nullopt,
                                             std::nullopt, std::nullopt));
    return stored;
  });
}

// Stores the message even if an identical one was written a moment ago, so the returned row is a
// new one. Use it where repeats are real, and save_message where a repeat means a double
// submission.
AgentMessage append_message(pg::Pool& pool, const Uuid& session_id, std::string_view role,
                            const boost::json::value& content,
                            const std::optional<boost::json::value>& tool_calls,
                            std::optional<std::int32_t> input_tokens,
                            std::optional<std::int32_t> output_tokens) {
  return insert_message(pool, false, session_id, role, content, tool_calls, std::nullopt, input_tokens,
                        output_tokens);
}

// Writes a run's messages as one unbroken stretch of numbers and returns their ids in input order.
// Entries may be new or already stored. With a highest number of 4, a new message, a stored one
// without a number and another new one get 5, 6 and 7.
std::vector<Uuid> append_run(pg::Pool& pool, const Uuid& session_id,
                             const std::vector<RunMessage>& messages) {
  std::vector<Uuid> ids;
  if (messages.empty()) return ids;
  return with_conversation_lock(pool, session_id, [&](pg::Transaction& tx) -> std::vector<Uuid> {
    // Set once for the whole run: two equal messages in it are both kept, and each gets its own
    // id.
    tx.exec("SELECT set_config('zarvo.transcript_append', 'on', true)");
    for (const auto& m : messages) {
      if (m.stored) {
        // A stored message only receives its place in the order; its content is not touched. If it
        // already has a number, `seq IS NULL` matches nothing and it keeps that number, yet its id
        // is still returned.
        tx.exec(
            "UPDATE agent_messages SET seq = (SELECT COALESCE(MAX(seq) + 1, 0) FROM agent_messages"
            " WHERE session_id = $1) WHERE message_id = $2 AND session_id = $1 AND seq IS NULL",
            {pg::uuid(session_id), pg::uuid(*m.stored)});
        ids.push_back(*m.stored);
        continue;
      }
      // Token counts and pending changes are stored as NULL for messages of a run.
      auto row = tx.exec(kInsertMessage,
                         {pg::uuid(session_id), pg::text(m.role),
                          pg::jsonb(boost::json::serialize(m.content)), json_param(m.tool_calls),
                          uuid_array_param(std::nullopt), int4_param(std::nullopt), int4_param(std::nullopt)})
                     .one();
      ids.push_back(row.get<Uuid>("message_id"));
    }
    return ids;
  });
}

// Gives a message without a number the next one. True means that this call did it; false covers a
// message that already has a number, is unknown or belongs to another conversation. A repeated
// call therefore changes nothing.
bool stamp_message_seq(pg::Pool& pool, const Uuid& session_id, const Uuid& message_id) {
  return with_conversation_lock(pool, session_id, [&](pg::Transaction& tx) -> bool {
    const bool stamped =
        tx.exec(
              "UPDATE agent_messages SET seq = (SELECT COALESCE(MAX(seq) + 1, 0) FROM agent_messages"
              " WHERE session_id = $1) WHERE message_id = $2 AND session_id = $1 AND seq IS NULL",
              {pg::uuid(session_id), pg::uuid(message_id)})
            .rows_affected() == 1;
    return stamped;
  });
}

// MAX is NULL when there are no messages or none has a number, which gives no value. That differs
// from 0, the number of a first message. No lock is taken, so another writer may have gone further
// by the time the result is used.
std::optional<std::int64_t> max_message_seq(pg::Pool& pool, const Uuid& session_id) {
  return pool.exec("SELECT MAX(seq) FROM agent_messages WHERE session_id = $1", {pg::uuid(session_id)})
      .one()
      .get<std::optional<std::int64_t>>(0);
}

// Stores exactly the number given, replacing one that is already there, and takes no lock.
// stamp_message_seq is the call that picks the next free number.
void set_message_seq(pg::Pool& pool, const Uuid& message_id, std::int64_t seq) {
  pool.exec("UPDATE agent_messages SET seq = $2 WHERE message_id = $1",
            {pg::uuid(message_id), pg::int8(seq)});
}

// The id of an ordinary message gives no value, just like an unknown id.
std::optional<AgentMessage> fetch_interjection_by_id(pg::Pool& pool, const Uuid& message_id) {
  auto row = pool.exec("SELECT * FROM agent_messages WHERE message_id = $1 AND is_interjection = TRUE",
                       {pg::uuid(message_id)})
                 .maybe_one();
  if (!row) return std::nullopt;
  return AgentMessage::from_row(*row);
}

// Overwrites an iteration that was recorded before and does not report whether a row matched. Use
// claim_interjection_delivery when only one caller may deliver.
void mark_interjection_delivered(pg::Pool& pool, const Uuid& message_id, std::int32_t iteration) {
  pool.exec(
      "UPDATE agent_messages SET delivered_iteration = $2 WHERE message_id = $1 AND is_interjection = TRUE",
      {pg::uuid(message_id), pg::int4(iteration)});
}

// Test and write are one statement, so of two callers racing for the same message only one gets
// true. The second waits for the row, finds delivered_iteration set and updates nothing. An
// interjection already marked as delivered cannot be claimed either.
bool claim_interjection_delivery(pg::Pool& pool, const Uuid& message_id, std::int32_t iteration) {
  return pool.exec(
                 "UPDATE agent_messages SET delivered_iteration = $2 WHERE message_id = $1 AND "
                 "is_interjection = TRUE "
                 "AND delivered_iteration IS NULL",
                 {pg::uuid(message_id), pg::int4(iteration)})
             .rows_affected() == 1;
}

// Text, anchor and time are replaced together, so the anchor always belongs to the stored text. No
// anchor stores NULL and does not keep the previous one.
void update_pre_summary(pg::Pool& pool, const Uuid& session_id, std::string_view summary,
                        const std::optional<Uuid>& anchor_message_id) {
  pool.exec(
      "UPDATE agent_sessions SET pre_summary_text = $2, pre_summary_anchor_message_id = $3,"
      " pre_summary_generated_at = now(), updated_at = now() WHERE session_id = $1",
      {pg::uuid(session_id), pg::text(summary), pg::uuid(anchor_message_id)});
}

// Writers exclude each other only if they use the same key, so build it here and not by hand.
std::string conversation_key(const Uuid& session_id) {
  return "agent conversation " + session_id.str();
}

namespace {

constexpr std::string_view kWritesTarget = "zarvo_backend::services::agent_session_service";

// The conversation writes that found their key busy in a request. Never destroyed: a write
// handed over while the process exits still finds it.
platform::Executor& writes_after() {
  // Two writes may run side by side, so a caller should not count on handed-over writes finishing
  // in the order they were given.
  static auto* executor = new platform::Executor({.name = "conversation writes", .max_running = 2});
  return *executor;
}

}  // namespace

// The first attempt runs on the caller's thread, and any exception other than KeyBusy reaches the
// caller. After KeyBusy the same function is called again from the start, so `write` must not have
// changed anything before it asks for the key. It must also own what it captures, since it can run
// after the caller has returned.
void write_after(pg::Pool& pool, const Uuid& session_id, std::string what,
                 std::function<void(pg::Pool&)> write) {
  try {
    write(pool);
    return;
  } catch (const platform::KeyBusy&) {
    // Only a request that may not wait meets it here; the write waits off its thread.
  }
  // The shared pointer keeps the pool alive until the task has run, however long it waits in the
  // queue.
  auto kept = pool.shared_from_this();
  // The task outlives this call, so the id is captured by copy and not by reference. `what` is
  // copied as well because the warning below still needs it if the executor refuses the task.
  const bool handed =
      writes_after().post([kept, session_id, what, write = std::move(write)](std::stop_token stop) {
        pg::LongWork lane(stop);
        // Nobody is waiting for a result any more, so a failure here can only be logged. It is not
        // tried again.
        try {
          write(*kept);
        } catch (const std::exception& e) {
          platform::log::warn(kWritesTarget, "{} of conversation {} not written: {}", what, session_id.str(),
                              e.what());
        }
      });
  // When the queue refuses the task, the write is dropped with a warning. The function returns
  // nothing, so the caller cannot tell this from success.
  if (!handed)
    platform::log::warn(kWritesTarget, "{} of conversation {} not written: too many writes wait", what,
                        session_id.str());
}

// Steps are numbered from 1, while messages start at 0. The returned step carries the number and
// the id the database assigned, which the attach functions below need.
AgentStep record_step(pg::Pool& pool, const Uuid& session_id, std::string_view step_type,
                      const StepFields& f) {
  // The highest number is read by the insert itself, after the lock is held, so a writer that
  // committed while this one waited is seen.
  return with_conversation_lock(pool, session_id, [&](pg::Transaction& tx) -> AgentStep {
    // MAX without GROUP BY yields one row even for a conversation that has no steps. The SELECT
    // therefore always feeds one row to the insert, and the first step gets 0 + 1 = 1.
    auto row = tx.exec(
                     "INSERT INTO agent_steps (session_id, step_order, step_type, tool_name, tool_input,"
                     " tool_output, content, duration_ms, input_tokens, output_tokens, pending_change_ids) "
                     "SELECT $1, COALESCE(MAX(step_order), 0) + 1, $2, $3, $4, $5, $6, $7, $8, $9, $10"
                     " FROM agent_steps WHERE session_id = $1 RETURNING *",
                     {pg::uuid(session_id), pg::text(step_type), pg::text(f.tool_name),
                      json_param(f.tool_input), json_param(f.tool_output), pg::text(f.content),
                      int4_param(f.duration_ms), int4_param(f.input_tokens), int4_param(f.output_tokens),
                      uuid_array_param(f.pending_change_ids)})
                   .one();
    AgentStep step = AgentStep::from_row(row);
    return step;
  });
}

// Adds the reason to a step that is already recorded, replacing an earlier one. An unknown step id
// changes nothing and is not reported.
void attach_stop_reason(pg::Pool& pool, const Uuid& step_id, std::string_view stop_reason) {
  pool.exec("UPDATE agent_steps SET stop_reason = $2 WHERE step_id = $1",
            {pg::uuid(step_id), pg::text(stop_reason)});
}

// Works like attach_stop_reason: the step must have been recorded first, because its id comes from
// record_step.
void attach_tool_use_id(pg::Pool& pool, const Uuid& step_id, std::string_view tool_use_id) {
  pool.exec("UPDATE agent_steps SET tool_use_id = $2 WHERE step_id = $1",
            {pg::uuid(step_id), pg::text(tool_use_id)});
}

}  // namespace zarvo_backend::services::agent_session_service
