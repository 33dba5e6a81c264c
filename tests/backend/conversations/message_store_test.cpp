// The conversation store's single-row writes on the real database: messages with their
// five-second duplicate guard, the order key, interjections, the automatic summary, and steps
// numbered under the conversation's lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <set>
#include <thread>

#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "services/conversations/agent_session_service.hpp"
#include "support/pg_harness.hpp"

namespace {

namespace pg = platform::pg;
namespace json = boost::json;
namespace store = zarvo_backend::services::agent_session_service;
using platform::Uuid;

// Fixture for the store functions, called directly on the real database without HTTP. Rows that
// the store's own calls would not produce, such as interjections and old messages, are inserted by
// raw SQL.
class MessageStore : public zarvo_test::DatabaseSuite {
 protected:
  Uuid new_session() {
    return pool()
        .exec(
            "INSERT INTO agent_sessions (user_id, model, system_prompt) VALUES ($1, 'm', 's') RETURNING "
            "session_id",
            {pg::uuid(user_)})
        .one()
        .get<Uuid>(0);
  }
  // Expects a query that yields one row with an integer in its first column, as count(*) does even
  // when nothing matches.
  std::int64_t count(const std::string& sql, std::initializer_list<pg::Param> params = {}) {
    return pool().exec(sql, params).one().get<std::int64_t>(0);
  }
  std::int64_t messages_of(const Uuid& session) {
    return count("SELECT count(*) FROM agent_messages WHERE session_id = $1", {pg::uuid(session)});
  }
  // Moves every message of the session `seconds` into the past.
  void back_date(const Uuid& session, int seconds) {
    // The new time is counted from the database's present, not from each row's earlier time, so
    // all messages of the session end up with the same created_at.
    pool().exec(
        "UPDATE agent_messages SET created_at = now() - make_interval(secs => $2) WHERE session_id = $1",
        {pg::uuid(session), pg::int4(seconds)});
  }
  Uuid user_ = Uuid::v4();
};

// The text is pasted into the JSON unescaped, so it must not contain quotes or backslashes.
json::value text_blocks(const std::string& text) {
  return json::parse(R"([{"type":"text","text":")" + text + R"("}])");
}

// Each case stores a first row by SQL, may age it, then saves through the store and checks whether
// the earlier row or a new one comes back.
TEST_F(MessageStore, DuplicateGuardReturnsTheEarlierRowOnlyForTheSameMessageWithinFiveSeconds) {
  struct Case {
    const char* name;
    // The first row, stored by raw SQL as (role, content text, is_interjection).
    const char* first_role;
    const char* first_content;
    bool first_is_interjection;
    int back_dated_seconds;  // 0: left as stored
    // When set, the second save goes to a different session from the first row.
    bool other_session;
    // The second save.
    const char* role;
    const char* content;
    // True when the save must return the first row's id and add nothing.
    bool same_row;
  };
  // Content is compared as JSON, not as text: member order and white space make no difference,
  // while the order of the blocks in the array does. The case at five seconds expects a new row,
  // because some time passes between back-dating and saving; the one at four seconds leaves about
  // a second of slack for a slow run.
  const Case cases[] = {
      {"same message", "user", R"([{"type":"text","text":"hi"}])", false, 0, false, "user",
       R"([{"type":"text","text":"hi"}])", true},
      {"key order and white space", "user", R"([ { "text" : "hi",  "type":"text" } ])", false, 0, false,
       "user", R"([{"type":"text","text":"hi"}])", true},
      {"other role", "user", R"([{"type":"text","text":"hi"}])", false, 0, false, "assistant",
       R"([{"type":"text","text":"hi"}])", false},
      {"other conversation", "user", R"([{"type":"text","text":"hi"}])", false, 0, true, "user",
       R"([{"type":"text","text":"hi"}])", false},
      {"blocks in another order", "user", R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])", false,
       0, false, "user", R"([{"type":"text","text":"b"},{"type":"text","text":"a"}])", false},
      {"interjection then equal user message", "user", R"([{"type":"text","text":"wait"}])", true, 0, false,
       "user", R"([{"type":"text","text":"wait"}])", true},
      {"four seconds back", "user", R"([{"type":"text","text":"hi"}])", false, 4, false, "user",
       R"([{"type":"text","text":"hi"}])", true},
      {"five seconds back", "user", R"([{"type":"text","text":"hi"}])", false, 5, false, "user",
       R"([{"type":"text","text":"hi"}])", false},
      {"six seconds back", "user", R"([{"type":"text","text":"hi"}])", false, 6, false, "user",
       R"([{"type":"text","text":"hi"}])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Uuid first_session = new_session();
    // A fresh session for each case keeps rows of earlier cases out of the guard's reach.
    Uuid session = c.other_session ? new_session() : first_session;
    Uuid first = pool()
                     .exec(
                         "INSERT INTO agent_messages (session_id, role, content, is_interjection) "
                         "VALUES ($1, $2, $3::jsonb, $4) RETURNING message_id",
                         {pg::uuid(first_session), pg::text(c.first_role), pg::text(c.first_content),
                          pg::boolean(c.first_is_interjection)})
                     .one()
                     .get<Uuid>(0);
    if (c.back_dated_seconds) back_date(first_session, c.back_dated_seconds);

    auto saved = store::save_message(pool(), session, c.role, json::parse(c.content));
    EXPECT_EQ(saved.message_id == first, c.same_row);
    EXPECT_EQ(saved.role, c.role);
    EXPECT_EQ(saved.content, json::parse(c.content));
    // A new row from save_message is not an interjection, so the flag can be true only when the
    // earlier row was returned and carried it.
    EXPECT_EQ(saved.is_interjection, c.same_row && c.first_is_interjection);
    // For a second session both are counted, 1 + 1 = 2. Otherwise the one session holds 1 row
    // after a dropped duplicate and 2 after a real save.
    EXPECT_EQ(messages_of(session) + (c.other_session ? messages_of(first_session) : 0), c.same_row ? 1 : 2);
  }
}

// Shows that a repeat hands back the stored columns and not the arguments of the second call, and
// how unset columns appear in the JSON form.
TEST_F(MessageStore, ASecondSaveReturnsTheStoredRowWithItsColumns) {
  Uuid session = new_session();
  Uuid change = Uuid::v4();
  json::value calls =
      json::parse(R"([{"type":"tool_use","id":"t1","name":"read_file","input":{"path":"a"}}])");
  // The same array serves as content and as tool_calls; 12 and 34 are the input and output tokens.
  auto first =
      store::save_message(pool(), session, "assistant", calls, calls, std::vector<Uuid>{change}, 12, 34);
  EXPECT_FALSE(first.is_interjection);
  EXPECT_FALSE(first.delivered_iteration);
  ASSERT_TRUE(first.tool_calls);
  EXPECT_EQ(*first.tool_calls, calls);
  EXPECT_EQ(first.pending_change_ids, std::vector<Uuid>{change});
  EXPECT_EQ(first.input_tokens, 12);
  EXPECT_EQ(first.output_tokens, 34);

  // The repeat carries other optional values; it still returns the first row as stored.
  auto again = store::save_message(pool(), session, "assistant", calls);
  EXPECT_EQ(again.message_id, first.message_id);
  // The repeat passed no token counts, so 12 can come only from the first row. The optional
  // arguments play no part in recognising a duplicate.
  EXPECT_EQ(again.input_tokens, 12);
  EXPECT_EQ(messages_of(session), 1);

  auto bare = store::save_message(pool(), session, "user", text_blocks("plain"));
  EXPECT_FALSE(bare.tool_calls);
  EXPECT_FALSE(bare.pending_change_ids);
  EXPECT_FALSE(bare.input_tokens);
  // Compared as one string, so member order is fixed too, and unset values must be written as null
  // instead of being left out. Inside the block "text" comes before "type" although text_blocks()
  // writes them the other way round.
  EXPECT_EQ(platform::json::to_string(bare),
            R"({"message_id":")" + bare.message_id.str() + R"(","session_id":")" + session.str() +
                R"(","role":"user","content":[{"text":"plain","type":"text"}],"tool_calls":null,)"
                R"("pending_change_ids":null,"input_tokens":null,"output_tokens":null,"created_at":")" +
                platform::format_rfc3339(bare.created_at) +
                R"(","is_interjection":false,"delivered_iteration":null})");
}

TEST_F(MessageStore, ContentThatIsNoArrayFailsAndStoresNothing) {
  Uuid session = new_session();
  // An object, a string and null are all valid JSON, so parsing succeeds and the failure has to
  // come from the store as a database error.
  for (const char* content : {R"({"type":"text","text":"hi"})", R"("hi")", "null"}) {
    SCOPED_TRACE(content);
    EXPECT_THROW(store::save_message(pool(), session, "user", json::parse(content)), pg::Error);
  }
  EXPECT_EQ(messages_of(session), 0);
  // A message in a conversation that does not exist fails on the key as well.
  EXPECT_THROW(store::save_message(pool(), Uuid::v4(), "user", text_blocks("x")), pg::Error);
}

TEST_F(MessageStore, SavesAreNumberedInOrderAndADroppedDuplicateKeepsItsNumber) {
  Uuid session = new_session();
  // An empty conversation has no highest number, which is different from 0, since 0 is the number
  // of its first message.
  EXPECT_FALSE(store::max_message_seq(pool(), session));
  auto a = store::save_message(pool(), session, "user", text_blocks("a"));
  auto b = store::save_message(pool(), session, "assistant", text_blocks("b"));
  EXPECT_EQ(store::max_message_seq(pool(), session), 1);
  // Another message has been saved since "a", so the guard must look further back than the latest
  // row.
  auto again = store::save_message(pool(), session, "user", text_blocks("a"));
  EXPECT_EQ(again.message_id, a.message_id);
  EXPECT_EQ(store::max_message_seq(pool(), session), 1);  // the earlier row is not renumbered
  // Reads an optional because seq may be null for a row that was never numbered.
  auto seq_of = [&](const Uuid& id) {
    return pool()
        .exec("SELECT seq FROM agent_messages WHERE message_id = $1", {pg::uuid(id)})
        .one()
        .get<std::optional<std::int64_t>>(0);
  };
  EXPECT_EQ(seq_of(a.message_id), 0);
  EXPECT_EQ(seq_of(b.message_id), 1);
  // Sets the number outright and may leave a gap: afterwards the highest is 7 with just two
  // messages stored.
  store::set_message_seq(pool(), b.message_id, 7);
  store::set_message_seq(pool(), Uuid::v4(), 99);  // unknown: no error, no row
  EXPECT_EQ(store::max_message_seq(pool(), session), 7);
  EXPECT_FALSE(store::max_message_seq(pool(), new_session()));
}

// append_message is for text that may rightly repeat, and stamp_message_seq is for rows stored
// without a number. The test runs both in one session and then checks the resulting order.
TEST_F(MessageStore, AppendStoresEveryCopyAndStampNumbersOnlyUnnumberedRows) {
  Uuid session = new_session();
  auto first = store::append_message(pool(), session, "user", text_blocks("continue"));
  auto second = store::append_message(pool(), session, "user", text_blocks("continue"));
  EXPECT_NE(first.message_id, second.message_id);
  EXPECT_EQ(messages_of(session), 2);
  // The guard still holds for a save of its own, and the append setting ended with its transaction.
  EXPECT_EQ(store::save_message(pool(), session, "user", text_blocks("continue")).message_id,
            second.message_id);
  EXPECT_EQ(messages_of(session), 2);

  // Inserted by SQL as a queued interjection, without an order number, which is the state that
  // stamping is meant for.
  Uuid queued = pool()
                    .exec(
                        "INSERT INTO agent_messages (session_id, role, content, is_interjection) VALUES ($1, "
                        "'user', '[{\"type\":\"text\",\"text\":\"later\"}]', TRUE) RETURNING message_id",
                        {pg::uuid(session)})
                    .one()
                    .get<Uuid>(0);
  // The result tells whether a number was given. The second call finds the row already numbered
  // and changes nothing, as does the call for a row that was numbered when it was appended.
  EXPECT_TRUE(store::stamp_message_seq(pool(), session, queued));
  EXPECT_FALSE(store::stamp_message_seq(pool(), session, queued));
  EXPECT_FALSE(store::stamp_message_seq(pool(), session, first.message_id));
  EXPECT_FALSE(store::stamp_message_seq(pool(), new_session(), queued));
  // Loading follows the order numbers: the two appended rows hold 0 and 1, and the queued one
  // received the next, 2.
  auto order = store::load_messages(pool(), session);
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[0].message_id, first.message_id);
  EXPECT_EQ(order[1].message_id, second.message_id);
  EXPECT_EQ(order[2].message_id, queued);
  EXPECT_EQ(store::max_message_seq(pool(), session), 2);
}

TEST_F(MessageStore, ConcurrentAppendsGetDistinctNumbers) {
  Uuid session = new_session();
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&] {
      // All writers send the same text, so an active duplicate guard would merge the rows and the
      // count below would fall short.
      for (int i = 0; i < 10; ++i) store::append_message(pool(), session, "user", text_blocks("same"));
    });
  for (auto& t : writers) t.join();
  // count(DISTINCT seq) skips nulls, so 40 means that each of the 4 x 10 rows has a number and no
  // two share one.
  EXPECT_EQ(
      count("SELECT count(DISTINCT seq) FROM agent_messages WHERE session_id = $1", {pg::uuid(session)}), 40);
  // Numbers start at 0, so 40 messages without a gap end at 39.
  EXPECT_EQ(store::max_message_seq(pool(), session), 39);
}

// Both functions take a bare message id, so they have to tell by themselves whether the row is an
// interjection. An ordinary message and an unknown id serve as the counterexamples.
TEST_F(MessageStore, InterjectionsAreFetchedAndMarkedOnlyAsInterjections) {
  Uuid session = new_session();
  Uuid interjection =
      pool()
          .exec(
              "INSERT INTO agent_messages (session_id, role, content, is_interjection) "
              "VALUES ($1, 'user', '[{\"type\":\"text\",\"text\":\"stop\"}]', TRUE) RETURNING message_id",
              {pg::uuid(session)})
          .one()
          .get<Uuid>(0);
  auto ordinary = store::save_message(pool(), session, "assistant", text_blocks("ok"));

  auto found = store::fetch_interjection_by_id(pool(), interjection);
  // Fatal, because the lines below dereference the result.
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->is_interjection);
  EXPECT_FALSE(found->delivered_iteration);
  EXPECT_EQ(found->content, text_blocks("stop"));
  EXPECT_FALSE(store::fetch_interjection_by_id(pool(), ordinary.message_id));
  EXPECT_FALSE(store::fetch_interjection_by_id(pool(), Uuid::v4()));

  store::mark_interjection_delivered(pool(), interjection, 3);
  // A later mark replaces the earlier one even when it is smaller. Iteration 0 is a real value
  // here and must not be taken for "not delivered".
  store::mark_interjection_delivered(pool(), interjection, 0);
  // Marking an ordinary message or an unknown id raises no error and has no effect; the last check
  // confirms that the ordinary row is still null.
  store::mark_interjection_delivered(pool(), ordinary.message_id, 5);
  store::mark_interjection_delivered(pool(), Uuid::v4(), 5);
  EXPECT_EQ(store::fetch_interjection_by_id(pool(), interjection)->delivered_iteration, 0);
  EXPECT_EQ(count("SELECT count(*) FROM agent_messages WHERE message_id = $1 AND delivered_iteration IS NULL",
                  {pg::uuid(ordinary.message_id)}),
            1);
}

TEST_F(MessageStore, PreSummaryStoresTextAnchorAndTimes) {
  Uuid session = new_session();
  // Set back by an hour, so that a fresh updated_at afterwards can only be the work of
  // update_pre_summary.
  pool().exec("UPDATE agent_sessions SET updated_at = now() - interval '1 hour' WHERE session_id = $1",
              {pg::uuid(session)});
  auto anchor = store::save_message(pool(), session, "user", text_blocks("covered"));
  // Leading blanks, both kinds of quotes and a final newline: the text must come back exactly,
  // neither trimmed nor altered.
  std::string summary = "  it's \"quoted\"\n";
  store::update_pre_summary(pool(), session, summary, anchor.message_id);
  // The ages are judged inside the query by the database's clock, so the clock of the test process
  // does not matter.
  auto row =
      pool()
          .exec(
              "SELECT pre_summary_text, pre_summary_anchor_message_id, "
              "pre_summary_generated_at > now() - interval '1 minute' AS fresh, "
              "updated_at > now() - interval '1 minute' AS touched FROM agent_sessions WHERE session_id = $1",
              {pg::uuid(session)})
          .one();
  EXPECT_EQ(row.get<std::string>(0), summary);
  EXPECT_EQ(row.get<Uuid>(1), anchor.message_id);
  EXPECT_TRUE(row.get<bool>(2));
  EXPECT_TRUE(row.get<bool>(3));

  // Passing no anchor clears the stored one. Keeping it would tie the new text to a message that
  // belonged to the earlier summary.
  store::update_pre_summary(pool(), session, "later", std::nullopt);
  EXPECT_EQ(count("SELECT count(*) FROM agent_sessions WHERE session_id = $1 AND pre_summary_text = 'later' "
                  "AND pre_summary_anchor_message_id IS NULL",
                  {pg::uuid(session)}),
            1);
  store::update_pre_summary(pool(), Uuid::v4(), "nobody", std::nullopt);  // no row: no error
}

TEST_F(MessageStore, StepsAreNumberedFromOneWithTheirColumns) {
  Uuid session = new_session();
  // Recorded without a StepFields argument, to show what a bare step looks like: the optional
  // columns checked here are unset, while was_edited is false.
  auto first = store::record_step(pool(), session, "user_message");
  EXPECT_EQ(first.step_order, 1);
  EXPECT_EQ(first.step_type, "user_message");
  EXPECT_FALSE(first.tool_name);
  EXPECT_FALSE(first.tool_input);
  EXPECT_FALSE(first.tool_output);
  EXPECT_FALSE(first.content);
  EXPECT_FALSE(first.duration_ms);
  EXPECT_FALSE(first.pending_change_ids);
  EXPECT_FALSE(first.was_approved);
  EXPECT_EQ(first.was_edited, false);
  EXPECT_FALSE(first.stop_reason);
  EXPECT_FALSE(first.tool_use_id);

  Uuid change = Uuid::v4();
  store::StepFields fields;
  fields.tool_name = "read_file";
  fields.tool_input = json::parse(R"({"path":"a b"})");
  fields.tool_output = json::parse(R"({"content":"x","is_error":false})");
  fields.content = "it's";
  fields.duration_ms = 17;
  fields.input_tokens = 1;
  fields.output_tokens = 2;
  fields.pending_change_ids = std::vector<Uuid>{change};
  // The step number is not among the fields; record_step assigns it, here 2 as the next in this
  // session.
  auto second = store::record_step(pool(), session, "tool_result", fields);
  EXPECT_EQ(second.step_order, 2);
  EXPECT_EQ(second.tool_name, "read_file");
  EXPECT_EQ(second.tool_input, fields.tool_input);
  EXPECT_EQ(second.tool_output, fields.tool_output);
  EXPECT_EQ(second.content, "it's");
  EXPECT_EQ(second.duration_ms, 17);
  EXPECT_EQ(second.input_tokens, 1);
  EXPECT_EQ(second.output_tokens, 2);
  EXPECT_EQ(second.pending_change_ids, std::vector<Uuid>{change});
  // Another conversation starts its own count.
  EXPECT_EQ(store::record_step(pool(), new_session(), "error").step_order, 1);

  store::attach_tool_use_id(pool(), second.step_id, "call_1");
  // A second attach overwrites the first, so "call_2" is what remains.
  store::attach_tool_use_id(pool(), second.step_id, "call_2");
  store::attach_stop_reason(pool(), first.step_id, "max_tokens");
  store::attach_stop_reason(pool(), Uuid::v4(), "end_turn");  // unknown: no error
  store::attach_tool_use_id(pool(), Uuid::v4(), "call_3");
  // The earlier results are copies from before the attach calls, so the rows are read again. Going
  // through from_row also checks how the columns map to members.
  auto rows =
      pool().exec("SELECT * FROM agent_steps WHERE session_id = $1 ORDER BY step_order", {pg::uuid(session)});
  ASSERT_EQ(rows.size(), 2);
  auto a = zarvo_backend::models::agent::AgentStep::from_row(rows[0]);
  auto b = zarvo_backend::models::agent::AgentStep::from_row(rows[1]);
  EXPECT_EQ(a.stop_reason, "max_tokens");
  // Each value was attached to one step only, so the other step must still lack it: an update that
  // reached the whole session would show here.
  EXPECT_FALSE(a.tool_use_id);
  EXPECT_EQ(b.tool_use_id, "call_2");
  EXPECT_FALSE(b.stop_reason);
}

TEST_F(MessageStore, AStepOfAMissingConversationFailsAndStoresNothing) {
  Uuid missing = Uuid::v4();
  // The step needs an existing conversation, so a random id ends in a database error and not in a
  // step numbered 1.
  EXPECT_THROW(store::record_step(pool(), missing, "error"), pg::Error);
  EXPECT_EQ(count("SELECT count(*) FROM agent_steps WHERE session_id = $1", {pg::uuid(missing)}), 0);
}

// Several threads record steps in one session at once. If two read the same highest number before
// writing, they would clash or share a number, which the conversation's lock has to prevent.
TEST_F(MessageStore, ConcurrentWritersOfOneConversationNeverShareAStepNumber) {
  Uuid session = new_session();
  constexpr int kWriters = 4;
  constexpr int kEach = 40;
  std::vector<std::thread> writers;
  // Has one slot for each writer and is sized before the threads start, so each thread writes its
  // own element without a lock and the vector does not move.
  std::vector<std::string> failures(kWriters);
  for (int w = 0; w < kWriters; ++w) {
    // w is captured by value because the loop goes on changing it while the threads run; the rest
    // is captured by reference and outlives them, thanks to the join below.
    writers.emplace_back([&, w] {
      // An exception leaving a thread function would end the whole test program through
      // std::terminate, so its text is kept and checked after the join.
      try {
        for (int i = 0; i < kEach; ++i) store::record_step(pool(), session, "tool_call");
      } catch (const std::exception& e) {
        failures[w] = e.what();
      }
    });
  }
  for (auto& t : writers) t.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
  // A set drops repeats, so a number used twice would make it smaller than the count of steps
  // written.
  std::set<std::int32_t> orders;
  for (auto row :
       pool().exec("SELECT step_order FROM agent_steps WHERE session_id = $1", {pg::uuid(session)}))
    orders.insert(row.get<std::int32_t>(0));
  EXPECT_EQ(orders.size(), static_cast<std::size_t>(kWriters * kEach));
  EXPECT_EQ(*orders.begin(), 1);
  // 160 distinct numbers from 1 to 160 leave no room for a gap: 4 writers x 40 steps, each
  // numbered exactly once.
  EXPECT_EQ(*orders.rbegin(), kWriters * kEach);
}

}  // namespace
