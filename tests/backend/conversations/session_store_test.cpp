// Conversations on the real database: creation with the user's next-turn default and the table
// defaults, loading in transcript order, the provider snapshot frozen by the first message, and
// token totals added in SQL.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "error.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "services/conversations/agent_session_service.hpp"
#include "support/pg_harness.hpp"

namespace {

namespace pg = platform::pg;
namespace json = boost::json;
namespace store = zarvo_backend::services::agent_session_service;
using platform::Uuid;
using zarvo_backend::error::AppError;

// Fixture for tests that run the store's functions against a real database through pool(). Tests
// make their users with random ids, so queries narrowed to a user or conversation see only the
// rows that test made. Plain SQL stands in where a test needs a state it does not set through the
// store, such as a back-dated message or a total close to its limit.
class SessionStore : public zarvo_test::DatabaseSuite {
 protected:
  // Sets just the owner, model and prompt. The rest of NewSession is left alone, which is what
  // lets tests see the table defaults and NULLs; a value added here would hide them.
  store::NewSession basic(const Uuid& user) {
    store::NewSession n;
    n.user_id = user;
    n.model = "model-a";
    n.system_prompt = "You help.";
    return n;
  }
  // One text block in the JSON shape messages are stored in. The string is pasted in unescaped, so
  // callers must pass text without quotes, backslashes or control characters.
  json::value text(const std::string& t) { return json::parse(R"([{"type":"text","text":")" + t + R"("}])"); }
};

TEST_F(SessionStore, NextTurnWindowComesFromTheUsersDefaultWithFiveWithoutOne) {
  const Uuid without = Uuid::v4(), zero = Uuid::v4(), twelve = Uuid::v4();
  // The third user gets no row at all. The stored 0 matters: it is a real choice and must not be
  // mistaken for a missing default, which would turn it into 5.
  pool().exec("INSERT INTO user_agent_defaults (user_id, default_next_turn_n) VALUES ($1, 0), ($2, 12)",
              {pg::uuid(zero), pg::uuid(twelve)});
  EXPECT_EQ(store::create_session(pool(), basic(without)).next_turn_default_n, 5);
  EXPECT_EQ(store::create_session(pool(), basic(zero)).next_turn_default_n, 0);
  EXPECT_EQ(store::create_session(pool(), basic(twelve)).next_turn_default_n, 12);
}

TEST_F(SessionStore, CreatedSessionReadsBackEveryGivenValueAndTableDefault) {
  const Uuid user = Uuid::v4(), type = Uuid::v4(), out_type = Uuid::v4();
  auto n = basic(user);
  n.entry_point = "entity_type";
  n.entry_point_id = type;
  n.input_entity_type_ids = {type};
  n.output_entity_type_ids = {out_type};
  // Both kinds of quote here, and the space in the file path below, must come back unchanged,
  // which shows that values reach the database as data and not as SQL or hand-built array text.
  n.title = "It's a \"title\"";
  // Set but empty, which is different from leaving the optional unset: this conversation has a
  // tool list with nothing in it. The end of the test compares the two.
  n.enabled_tools = std::vector<std::string>{};
  n.input_files = {"/a b/c.txt"};
  n.input_folders = {"/src"};
  n.scope_to_paths = true;
  n.provider_kind = "cloud";
  n.cloud_provider = "openai";
  n.write_folders = {"/out"};
  auto s = store::create_session(pool(), n);
  EXPECT_EQ(s.user_id, user);
  EXPECT_EQ(s.entry_point, "entity_type");
  EXPECT_EQ(s.entry_point_id, type);
  EXPECT_EQ(s.input_entity_type_ids, std::vector<Uuid>{type});
  EXPECT_EQ(s.output_entity_type_ids, std::vector<Uuid>{out_type});
  // Never given above, so it must read back as absent and not as an empty list.
  EXPECT_FALSE(s.input_row_ids);
  EXPECT_EQ(s.title, n.title);
  EXPECT_EQ(s.enabled_tools, std::vector<std::string>{});
  EXPECT_EQ(s.input_files, n.input_files);
  EXPECT_TRUE(s.scope_to_paths);
  EXPECT_EQ(s.provider_kind, "cloud");
  EXPECT_EQ(s.cloud_provider, "openai");
  EXPECT_EQ(s.write_folders, n.write_folders);
  EXPECT_TRUE(s.write_files.empty());
  // Builds the paths from the raw row instead of from the returned session. The comparison is on
  // exact text, so member order counts too, and an unset primary_folder is written as null.
  auto paths = store::SessionPaths::from_row(
      pool().exec("SELECT * FROM agent_sessions WHERE session_id = $1", {pg::uuid(s.session_id)}).one());
  EXPECT_EQ(platform::json::to_string(paths),
            R"({"input_files":["/a b/c.txt"],"input_folders":["/src"],"write_folders":["/out"],)"
            R"("scope_to_paths":true,"primary_folder":null})");
  // Table defaults.
  EXPECT_EQ(s.status, "active");
  EXPECT_EQ(s.total_input_tokens, 0);
  EXPECT_EQ(s.total_output_tokens, 0);
  EXPECT_TRUE(s.capture_snapshots);
  EXPECT_EQ(s.final_summary_mode, "merged");
  EXPECT_TRUE(s.next_turn_include_summary);
  EXPECT_FALSE(s.next_turn_include_pre_cut_messages);
  EXPECT_TRUE(s.active_mcp_servers.empty());
  EXPECT_FALSE(s.parent_session_id);
  EXPECT_FALSE(s.completed_at);
  // Holds only while a single clock reading fills both columns at creation; two separate readings
  // could differ by microseconds.
  EXPECT_EQ(s.created_at, s.updated_at);

  // An absent tool list is NULL, and reads back apart from the empty one.
  auto plain = store::create_session(pool(), basic(user));
  EXPECT_FALSE(plain.enabled_tools);
  // Fetches both conversations again, so the difference between NULL and an empty array is shown
  // for the stored rows and not just for what create_session returned.
  EXPECT_EQ(store::get_session(pool(), plain.session_id, user).enabled_tools, std::nullopt);
  EXPECT_EQ(store::get_session(pool(), s.session_id, user).enabled_tools, std::vector<std::string>{});
}

TEST_F(SessionStore, ProviderSnapshotOfTheWrongShapeIsRefusedAndStoresNothing) {
  const Uuid user = Uuid::v4();
  // The three wrong shapes are a cloud kind without a provider, a local kind with one, and a kind
  // that is not known. The refusal surfaces as a pg::Error, not as an AppError.
  for (auto [kind, cloud] :
       {std::pair<const char*, const char*>{"cloud", nullptr}, {"local", "openai"}, {"other", nullptr}}) {
    SCOPED_TRACE(kind);
    auto n = basic(user);
    n.provider_kind = kind;
    if (cloud) n.cloud_provider = cloud;
    EXPECT_THROW(store::create_session(pool(), n), pg::Error);
  }
  // Counted once after all three attempts, by a user id that nothing else uses, so a row left
  // behind by any of them would show. count(*) is a bigint, hence the 64-bit read.
  EXPECT_EQ(pool()
                .exec("SELECT count(*) FROM agent_sessions WHERE user_id = $1", {pg::uuid(user)})
                .one()
                .get<std::int64_t>(0),
            0);
}

TEST_F(SessionStore, AnotherUsersConversationIsNotFoundLikeAnUnknownOne) {
  const Uuid owner = Uuid::v4();
  auto s = store::create_session(pool(), basic(owner));
  // First a real conversation asked for by a stranger, then an unknown id asked for by a real
  // owner. Both must give the same kind and text, so the answer does not reveal that the id
  // exists.
  for (const auto& [id, user] : {std::pair{s.session_id, Uuid::v4()}, std::pair{Uuid::v4(), owner}}) {
    try {
      store::get_session(pool(), id, user);
      // Reached only when get_session returns normally; without it a lookup that wrongly succeeded
      // would let the test pass.
      ADD_FAILURE() << "found";
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), AppError::Kind::NotFound);
      EXPECT_EQ(e.text(), "not found");
    }
  }
  // Archiving does not hide a conversation from its owner: a lookup by id still returns it, with
  // the new status.
  pool().exec("UPDATE agent_sessions SET status = 'archived' WHERE session_id = $1",
              {pg::uuid(s.session_id)});
  EXPECT_EQ(store::get_session(pool(), s.session_id, owner).status, "archived");
}

// Five messages are stored, and three of them get a sequence number afterwards. Sorting by time
// alone would put the interjection first, as it is dated a minute back; its number 1 must move it
// to second place, between the user message and the answer.
TEST_F(SessionStore, TranscriptLoadsStampedRowsBySeqThenUnstampedRowsByTime) {
  auto s = store::create_session(pool(), basic(Uuid::v4()));
  EXPECT_FALSE(store::conversation_has_messages(pool(), s.session_id));
  // The interjection arrives first (stored early) but is stamped after the user message.
  auto interjection =
      pool()
          .exec(
              "INSERT INTO agent_messages (session_id, role, content, is_interjection, created_at)"
              " VALUES ($1, 'user', '[{\"type\":\"text\",\"text\":\"also this\"}]', TRUE,"
              " now() - interval '1 minute') RETURNING message_id",
              {pg::uuid(s.session_id)})
          .one()
          .get<Uuid>(0);
  // The row inserted by hand has no sequence number yet, and it already counts as a message.
  EXPECT_TRUE(store::conversation_has_messages(pool(), s.session_id));
  auto user = store::save_message(pool(), s.session_id, "user", text("first"));
  auto answer = store::save_message(pool(), s.session_id, "assistant", text("answer"));
  auto late_a = store::save_message(pool(), s.session_id, "user", text("late a"));
  auto late_b = store::save_message(pool(), s.session_id, "assistant", text("late b"));
  // Moves the second unstamped row clearly later, so that the order of these two rests on a
  // one-second gap and not on how close together the inserts ran.
  pool().exec("UPDATE agent_messages SET created_at = created_at + interval '1 second' WHERE message_id = $1",
              {pg::uuid(late_b.message_id)});
  // Stamping happens after all the rows exist, so neither insertion order nor created_at agrees
  // with the numbers for the interjection. The two late rows stay unstamped on purpose.
  store::set_message_seq(pool(), user.message_id, 0);
  store::set_message_seq(pool(), interjection, 1);
  store::set_message_seq(pool(), answer.message_id, 2);
  auto loaded = store::load_messages(pool(), s.session_id);
  std::vector<Uuid> order;
  for (const auto& m : loaded) order.push_back(m.message_id);
  EXPECT_EQ(order, (std::vector<Uuid>{user.message_id, interjection, answer.message_id, late_a.message_id,
                                      late_b.message_id}));
  EXPECT_TRUE(loaded[1].is_interjection);
}

TEST_F(SessionStore, ProviderSnapshotChangesOnlyBeforeTheFirstMessage) {
  const Uuid user = Uuid::v4();
  auto s = store::create_session(pool(), basic(user));
  // A wrong owner is reported as zero changed rows, not as an exception, so callers have to look
  // at the returned count.
  EXPECT_EQ(store::update_session_provider_snapshot(pool(), s.session_id, Uuid::v4(), "x", std::nullopt,
                                                    std::nullopt, std::nullopt),
            0);
  // No message exists yet, so the owner's change goes through. These are the values that must
  // survive the later attempt.
  EXPECT_EQ(store::update_session_provider_snapshot(pool(), s.session_id, user, "model-b", "cloud",
                                                    "anthropic", std::nullopt),
            1);
  store::save_message(pool(), s.session_id, "user", text("hello"));
  // Same owner and same conversation as the successful call; the message saved just before is the
  // one difference, and it turns the result from 1 to 0.
  EXPECT_EQ(store::update_session_provider_snapshot(pool(), s.session_id, user, "model-c", std::nullopt,
                                                    std::nullopt, std::nullopt),
            0);
  auto now = store::get_session(pool(), s.session_id, user);
  EXPECT_EQ(now.model, "model-b");
  EXPECT_EQ(now.cloud_provider, "anthropic");

  const Uuid mcp = Uuid::v4();
  // The server list is not frozen with the provider: this update succeeds although a message has
  // already been saved.
  EXPECT_EQ(store::update_session_active_mcp_servers(pool(), s.session_id, user, {mcp}), 1);
  EXPECT_EQ(store::get_session(pool(), s.session_id, user).active_mcp_servers, std::vector<Uuid>{mcp});
  // The list given replaces the stored one instead of being merged into it, so an empty list
  // clears it. The row still counts as changed.
  EXPECT_EQ(store::update_session_active_mcp_servers(pool(), s.session_id, user, {}), 1);
  EXPECT_TRUE(store::get_session(pool(), s.session_id, user).active_mcp_servers.empty());
  EXPECT_EQ(store::update_session_active_mcp_servers(pool(), s.session_id, Uuid::v4(), {mcp}), 0);
}

TEST_F(SessionStore, TokensAddInSqlAndASumPastTheRangeFailsLeavingBothTotals) {
  const Uuid user = Uuid::v4();
  auto s = store::create_session(pool(), basic(user));
  // The same call twice must give 20 and 40, not 10 and 20: the arguments are amounts to add, not
  // new totals.
  EXPECT_EQ(store::update_session_tokens(pool(), s.session_id, 10, 20), 1);
  EXPECT_EQ(store::update_session_tokens(pool(), s.session_id, 10, 20), 1);
  auto now = store::get_session(pool(), s.session_id, user);
  EXPECT_EQ(now.total_input_tokens, 20);
  EXPECT_EQ(now.total_output_tokens, 40);

  // Puts the input total 47 below 2147483647, the largest 32-bit signed integer. Adding 100 would
  // give 2147483700, which the column cannot hold.
  pool().exec("UPDATE agent_sessions SET total_input_tokens = 2147483600 WHERE session_id = $1",
              {pg::uuid(s.session_id)});
  // The output total alone could take its 1 and become 41. It must stay at 40, because a failure
  // on one total has to undo the whole update.
  EXPECT_THROW(store::update_session_tokens(pool(), s.session_id, 100, 1), pg::Error);
  now = store::get_session(pool(), s.session_id, user);
  EXPECT_EQ(now.total_input_tokens, 2147483600);
  EXPECT_EQ(now.total_output_tokens, 40);
  // An unknown conversation changes no row and does not throw.
  EXPECT_EQ(store::update_session_tokens(pool(), Uuid::v4(), 1, 1), 0);
}

TEST_F(SessionStore, OverridesAndStepsLoadForTheirConversation) {
  auto s = store::create_session(pool(), basic(Uuid::v4()));
  auto a = store::save_message(pool(), s.session_id, "user", text("a"));
  auto b = store::save_message(pool(), s.session_id, "assistant", text("b"));
  pool().exec(
      "INSERT INTO agent_message_overrides (session_id, message_id, included) VALUES ($1, $2, TRUE), ($1, "
      "$3, FALSE)",
      {pg::uuid(s.session_id), pg::uuid(a.message_id), pg::uuid(b.message_id)});
  auto overrides = store::load_message_overrides(pool(), s.session_id);
  EXPECT_EQ(overrides.size(), 2u);
  // The overrides are keyed by message id, with the included flag as value. at() throws when the
  // key is missing, so a lost override fails the test instead of reading as false.
  EXPECT_TRUE(overrides.at(a.message_id));
  EXPECT_FALSE(overrides.at(b.message_id));

  // No number is passed in; the store assigns it. The second step recorded for this conversation
  // must come back second and carry the number 2.
  store::record_step(pool(), s.session_id, "user_message");
  store::record_step(pool(), s.session_id, "assistant_message");
  auto steps = store::load_steps(pool(), s.session_id);
  // Has to stop the test on a mismatch, as the lines below index into the vector.
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].step_type, "user_message");
  EXPECT_EQ(steps[1].step_order, 2);
}

TEST_F(SessionStore, SearchColumnsHoldOnlyTitlesAndSpokenTextInBlockOrder) {
  auto s = store::create_session(pool(), basic(Uuid::v4()));
  // Two text blocks surround a tool call and a thinking block. Just the text blocks may reach the
  // search columns, joined by a space in block order; \"hidden\" and \"secret\" must not become
  // searchable.
  auto spoken = store::save_message(
      pool(), s.session_id, "assistant",
      json::parse(
          R"([{"type":"text","text":"Second"},{"type":"tool_use","id":"t","name":"grep","input":{"q":"hidden"}},)"
          R"({"type":"thinking","thinking":"secret"},{"type":"text","text":"third"}])"));
  auto silent =
      store::save_message(pool(), s.session_id, "user",
                          json::parse(R"([{"type":"tool_result","tool_use_id":"t","content":"hidden"}])"));
  auto row = pool()
                 .exec(
                     "SELECT agent_message_searchable_text(content), content_tsv::text FROM agent_messages "
                     "WHERE message_id = $1",
                     {pg::uuid(spoken.message_id)})
                 .one();
  EXPECT_EQ(row.get<std::string>(0), "Second third");
  // Words are lower-cased and numbered by position in the joined text, so the skipped blocks leave
  // no gap between 1 and 2.
  EXPECT_EQ(row.get<std::string>(1), "'second':1 'third':2");
  auto empty =
      pool()
          .exec(
              "SELECT agent_message_searchable_text(content) IS NULL, content_tsv::text FROM agent_messages"
              " WHERE message_id = $1",
              {pg::uuid(silent.message_id)})
          .one();
  // With no text block the function yields NULL, yet the stored vector is empty and not NULL, so
  // the two checks differ.
  EXPECT_TRUE(empty.get<bool>(0));
  EXPECT_EQ(empty.get<std::string>(1), "");
  // This conversation was created without a title, and its title vector is likewise empty and not
  // NULL.
  EXPECT_EQ(
      pool()
          .exec("SELECT title_tsv::text FROM agent_sessions WHERE session_id = $1", {pg::uuid(s.session_id)})
          .one()
          .get<std::string>(0),
      "");
}

TEST_F(SessionStore, ConversationKeysOfOtherTablesKeepOrClearTheirRows) {
  const Uuid user = Uuid::v4();
  // The other tests create conversations without a users row; this one adds it ahead of the
  // workflow rows that carry the user's id.
  pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
  auto parent = store::create_session(pool(), basic(user));
  auto n = basic(user);
  auto worker = store::create_session(pool(), n);
  // Makes the worker a child of the parent. Its message and step, added next, let the final loop
  // check that a delete reaches two levels down.
  pool().exec("UPDATE agent_sessions SET parent_session_id = $1 WHERE session_id = $2",
              {pg::uuid(parent.session_id), pg::uuid(worker.session_id)});
  store::save_message(pool(), worker.session_id, "user", text("w"));
  store::record_step(pool(), worker.session_id, "user_message");
  auto chain = pool()
                   .exec(
                       "INSERT INTO workflows (user_id, name, derived_from_session_id) VALUES ($1, 'w', $2) "
                       "RETURNING workflow_id",
                       {pg::uuid(user), pg::uuid(parent.session_id)})
                   .one()
                   .get<Uuid>(0);
  // A recorded workflow holds its source conversation.
  pool().exec("INSERT INTO agent_workflows (user_id, name, source_session_id) VALUES ($1, 'r', $2)",
              {pg::uuid(user), pg::uuid(parent.session_id)});
  // The agent_workflows row still points at the parent, so the database must refuse the delete.
  // The workflows row and the child do not block it, as the next delete shows.
  EXPECT_THROW(pool().exec("DELETE FROM agent_sessions WHERE session_id = $1", {pg::uuid(parent.session_id)}),
               pg::Error);
  pool().exec("DELETE FROM agent_workflows WHERE source_session_id = $1", {pg::uuid(parent.session_id)});
  pool().exec("DELETE FROM agent_sessions WHERE session_id = $1", {pg::uuid(parent.session_id)});
  // The workflow outlives its source conversation and merely loses the reference. one() needs the
  // row to be there, so a workflow deleted along with it would not pass.
  EXPECT_TRUE(
      pool()
          .exec("SELECT derived_from_session_id FROM workflows WHERE workflow_id = $1", {pg::uuid(chain)})
          .one()
          .is_null(0));
  // Deleting the parent takes the worker with it, and the worker's messages and steps too. Table
  // names cannot be bound as parameters, so they are joined in from this fixed list.
  for (const char* table : {"agent_sessions", "agent_messages", "agent_steps"})
    EXPECT_EQ(pool()
                  .exec(std::string("SELECT count(*) FROM ") + table + " WHERE session_id = $1",
                        {pg::uuid(worker.session_id)})
                  .one()
                  .get<std::int64_t>(0),
              0)
        << table;
}

// The list and search pages as one aggregate over every message and then a sort: the store's
// statements, which choose the page first, must give the same rows in the same order.
TEST_F(SessionStore, PagesMatchTheAggregateThenSortFormOfTheirStatements) {
  const Uuid user = Uuid::v4();
  // Seeds 120 conversations: every seventh is titled 'plum tart' (17) and every fifth is archived
  // (24). now() is constant within a statement, so i % 13 gives 13 distinct creation times shared
  // by nine or ten rows each, which forces the tie-break on session_id.
  pool().exec(
      "INSERT INTO agent_sessions (user_id, title, model, system_prompt, status, created_at) "
      "SELECT $1, CASE WHEN i % 7 = 0 THEN 'plum tart' ELSE 'talk ' || i END, 'm', 's',"
      " CASE WHEN i % 5 = 0 THEN 'archived' ELSE 'active' END, now() - make_interval(mins => i % 13) "
      "FROM generate_series(1, 120) AS i",
      {pg::uuid(user)});
  // Title length decides the messages. 'plum tart' has 9 characters, so 1 + 63 % 6 = 4 messages,
  // the third with the search word. 'talk 10' has 7: two messages, the second matching. 'talk 1'
  // has 6: one message and no match. Titles and messages therefore match in different mixes.
  pool().exec(
      "INSERT INTO agent_messages (session_id, role, content, created_at) "
      "SELECT s.session_id, 'user', jsonb_build_array(jsonb_build_object('type', 'text', 'text',"
      " CASE WHEN (j + length(s.title)) % 3 = 0 THEN 'a plum ' || repeat('plum ', j % 4) ELSE 'other ' || j "
      "END)),"
      " s.created_at + make_interval(secs => j * (length(s.title) % 5)) "
      "FROM agent_sessions s, generate_series(1, 1 + (length(s.title) * 7) % 6) AS j WHERE s.user_id = $1",
      {pg::uuid(user)});
  // An empty status array or a NULL entry point switches that filter off. A false $3 keeps only
  // conversations that have no parent.
  const std::string filters =
      "s.user_id = $1 AND (cardinality($2::text[]) = 0 OR s.status = ANY($2)) AND ($3 OR s.parent_session_id "
      "IS NULL)"
      " AND ($4::text IS NULL OR s.entry_point = $4) AND ($5::uuid IS NULL OR s.entry_point_id = $5)";
  for (bool created : {false, true}) {
    const std::string key =
        created ? "s.created_at DESC"
                : "COALESCE((SELECT MAX(m.created_at) FROM agent_messages m WHERE m.session_id = "
                  "s.session_id),s.created_at) DESC";
    // The three NULL columns exist only to give this form the same column names as the search
    // form, so rows_text can read both.
    const std::string list =
        "SELECT s.session_id, MAX(m.created_at) AS last_message_at, COUNT(m.message_id) AS message_count,"
        " NULL::int AS match_tier, NULL::real AS rank, NULL::bigint AS total_matches FROM agent_sessions s"
        " LEFT JOIN agent_messages m ON m.session_id = s.session_id WHERE " +
        filters + " GROUP BY s.session_id ORDER BY " + key + ", s.session_id ASC LIMIT $6 OFFSET $7";
    // The search statement takes its term as $1, so each filter parameter moves up by one. Going
    // from 5 down to 1 matters: counting upwards, $1 would become $2 and then be moved again with
    // the real $2. The two-character replacement works for single-digit numbers only.
    std::string shifted = filters;
    for (int n = 5; n >= 1; --n) {
      for (auto at = shifted.find("$" + std::to_string(n)); at != std::string::npos;
           at = shifted.find("$" + std::to_string(n), at + 2))
        shifted.replace(at, 2, "$" + std::to_string(n + 1));
    }
    // Tier 1 is a title match and tier 2 a match in messages alone. The rank is the larger of the
    // doubled title rank and the best message rank.
    const std::string search =
        "WITH q AS (SELECT plainto_tsquery('simple', $1) AS query) SELECT s.session_id,"
        " (SELECT MAX(m.created_at) FROM agent_messages m WHERE m.session_id = s.session_id) AS "
        "last_message_at,"
        " (SELECT COUNT(*) FROM agent_messages m WHERE m.session_id = s.session_id) AS message_count,"
        " (CASE WHEN s.title_tsv @@ q.query THEN 1 ELSE 2 END)::int AS match_tier,"
        " GREATEST(CASE WHEN s.title_tsv @@ q.query THEN ts_rank(s.title_tsv, q.query) * 2.0 ELSE 0 END,"
        " COALESCE((SELECT MAX(ts_rank(m.content_tsv, q.query)) FROM agent_messages m WHERE m.session_id ="
        " s.session_id AND m.content_tsv @@ q.query), 0))::real AS rank, (SELECT COUNT(*) FROM "
        "agent_messages m"
        " WHERE m.session_id = s.session_id AND m.content_tsv @@ q.query)::bigint AS total_matches"
        " FROM agent_sessions s, q WHERE " +
        shifted +
        " AND (s.title_tsv @@ q.query OR EXISTS (SELECT 1 FROM agent_messages m WHERE m.session_id = "
        "s.session_id"
        " AND m.content_tsv @@ q.query)) ORDER BY match_tier ASC, rank DESC, " +
        key + ", s.session_id ASC LIMIT $7 OFFSET $8";
    // Joins the raw column text of each row, so timestamps and ranks are compared digit for digit
    // and the vector keeps the row order.
    auto rows_text = [](const pg::Result& r) {
      std::vector<std::string> out;
      for (const auto& row : r) {
        std::string line;
        for (const char* c :
             {"session_id", "last_message_at", "message_count", "match_tier", "rank", "total_matches"})
          line += std::string(row.raw(row.column(c))) + "|";
        out.push_back(line);
      }
      return out;
    };
    // Pages of 51 rows. Of 120 conversations, offset 0 and 30 give full pages and 95 gives the
    // last 25; with only the 96 active ones, 95 leaves a single row.
    for (std::int64_t offset : {0, 30, 95}) {
      for (const auto& statuses : {std::vector<std::string>{}, std::vector<std::string>{"active"}}) {
        SCOPED_TRACE(std::to_string(created) + " " + std::to_string(offset) + " " +
                     std::to_string(statuses.size()));
        std::vector<pg::Param> params = {pg::uuid(user),           pg::text_array(statuses),
                                         pg::boolean(false),       pg::null(pg::oid::kText),
                                         pg::null(pg::oid::kUuid), pg::int8(51),
                                         pg::int8(offset)};
        EXPECT_EQ(rows_text(pool().exec(store::conversation_page_sql(false, created), params)),
                  rows_text(pool().exec(list, params)));
        // Puts the term in front, which moves the other values to the numbers the shifted filters
        // use.
        params.insert(params.begin(), pg::text("plum"));
        auto expected = rows_text(pool().exec(search, params));
        // Two empty pages would compare equal and prove nothing, so the first page must have rows.
        // Later ones may be empty: 89 active conversations match, fewer than the offset of 95.
        EXPECT_FALSE(offset == 0 && expected.empty());
        EXPECT_EQ(rows_text(pool().exec(store::conversation_page_sql(true, created), params)), expected);
      }
    }
  }
}

}  // namespace
