// The checklist routes over HTTP on 127.0.0.1: positions on append, insert and reorder, the cap
// on active items (also under concurrent writers), text limits, foreign conversations and the
// "checklist_changed" event.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <latch>
#include <set>
#include <thread>

#include "agent/streams.hpp"
#include "app_state.hpp"
#include "backend/conversations/conversation_suite.hpp"
#include "backend/entities/api/entity_api_support.hpp"
#include "error.hpp"
#include "platform/pg.hpp"
#include "services/conversations/checklist_service.hpp"
#include "support/http_client.hpp"

namespace {

using namespace std::chrono_literals;
namespace pg = platform::pg;
namespace bj = boost::json;
namespace checklist = zarvo_backend::services::checklist_service;
using platform::Uuid;

// Lists are built in two ways. add goes over HTTP and obeys the route's rules, while item_at
// writes rows directly and can therefore create gaps, finished items and lists of any length in
// one step. positions and count read the table itself, so a check does not depend on the route
// that is being tested.
class ChecklistRoutes : public zarvo_entity_api_test::EntityApiSuite {
 protected:
  static Uuid conversation(const Uuid& user) { return zarvo_conversation_test::insert_session(pool(), user); }
  static std::string base(const Uuid& id) { return "/api/agent/conversations/" + id.str() + "/checklist"; }
  // after_id is left out of the body altogether when no item is given, which asks for an append at
  // the end.
  zarvo_test::HttpAnswer add(const Uuid& id, const std::string& text,
                             const std::optional<Uuid>& after = std::nullopt) const {
    bj::object body{{"text", text}};
    if (after) body["after_id"] = after->str();
    return call("POST", base(id), bj::serialize(body));
  }
  // ASSERT macros return void and cannot be used in a function with a result, so a failed add is
  // reported with EXPECT and the answer is parsed anyway.
  Uuid added(const Uuid& id, const std::string& text) const {
    auto a = add(id, text);
    EXPECT_EQ(a.status, 200) << a.body;
    return *Uuid::parse(json(a).at("item_id").as_string());
  }
  // Items with their positions set directly.
  static Uuid item_at(const Uuid& id, int position, const std::string& status = "pending") {
    // The row bypasses the cap, the text rules and the position logic, and no "checklist_changed"
    // event is pushed for it.
    return pool()
        .exec(
            "INSERT INTO agent_session_checklist_items (session_id, position, text, status) "
            "VALUES ($1, $2, $3, $4) RETURNING item_id",
            {pg::uuid(id), pg::int4(position), pg::text("item " + std::to_string(position)),
             pg::text(status)})
        .one()
        .get<Uuid>(0);
  }
  // Returned as a map so that a test can compare whole layouts with ==, for instance to show that
  // a refused insert moved nothing.
  static std::map<Uuid, int> positions(const Uuid& id) {
    std::map<Uuid, int> out;
    for (const auto& row : pool().exec("SELECT item_id, position FROM agent_session_checklist_items WHERE "
                                       "session_id = $1",
                                       {pg::uuid(id)}))
      out[row.get<Uuid>(0)] = row.get<std::int32_t>(1);
    return out;
  }
  // Counts rows of every status, so done and skipped items are included although they do not use
  // up the cap.
  static std::int64_t count(const Uuid& id) {
    return pool()
        .exec("SELECT COUNT(*) FROM agent_session_checklist_items WHERE session_id = $1", {pg::uuid(id)})
        .one()
        .get<std::int64_t>(0);
  }
  zarvo_test::HttpAnswer patch(const Uuid& id, const Uuid& item, const std::string& body) const {
    return call("PATCH", base(id) + "/" + item.str(), body);
  }
};

TEST_F(ChecklistRoutes, AppendsAfterTheHighestPositionAndStartsAtZero) {
  const Uuid id = conversation(caller_);
  auto empty = call("GET", base(id));
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "[]");

  // White space at both ends, line breaks and tabs included, is cut off, while the blank between
  // the two words stays.
  auto first = add(id, "  \n first step \t ");
  ASSERT_EQ(first.status, 200) << first.body;
  auto item = json(first);
  EXPECT_EQ(item.at("position").as_int64(), 0);
  EXPECT_EQ(item.at("text").as_string(), "first step");
  EXPECT_EQ(item.at("status").as_string(), "pending");
  EXPECT_TRUE(item.at("triggering_tool_call_id").is_null());
  // Boost.JSON objects keep their members in the order they were parsed, so this pins the order on
  // the wire as well as the names.
  std::vector<std::string> keys;
  for (const auto& kv : item.as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"item_id", "session_id", "position", "text", "status",
                                            "triggering_tool_call_id", "created_at", "updated_at"}));

  // A gap below the highest position does not matter: 0 and 5 give 6, also for done items.
  pool().exec("DELETE FROM agent_session_checklist_items WHERE session_id = $1", {pg::uuid(id)});
  item_at(id, 0);
  // A count of the rows would give 2 and the highest active position would give 1; the answer 6
  // shows that the highest position of any status is what counts.
  item_at(id, 5, "done");
  EXPECT_EQ(json(add(id, "next")).at("position").as_int64(), 6);

  pool().exec("DELETE FROM agent_session_checklist_items WHERE session_id = $1", {pg::uuid(id)});
  // Nothing remembers the earlier 6: with no rows left, numbering begins at 0 again.
  EXPECT_EQ(json(add(id, "again")).at("position").as_int64(), 0);
}

TEST_F(ChecklistRoutes, InsertAfterAnItemMovesTheLaterOnesUp) {
  const Uuid id = conversation(caller_);
  std::vector<Uuid> items;
  for (int p = 0; p < 5; ++p) items.push_back(item_at(id, p));
  // The anchor sits at 2, so the new item gets 3 and the old 3 and 4 become 4 and 5. Items up to
  // the anchor keep their places.
  auto inserted = add(id, "between", items[2]);
  ASSERT_EQ(inserted.status, 200) << inserted.body;
  const Uuid fresh = *Uuid::parse(json(inserted).at("item_id").as_string());
  auto after = positions(id);
  EXPECT_EQ(after[fresh], 3);
  EXPECT_EQ(after[items[0]], 0);
  EXPECT_EQ(after[items[1]], 1);
  EXPECT_EQ(after[items[2]], 2);
  EXPECT_EQ(after[items[3]], 4);
  EXPECT_EQ(after[items[4]], 5);

  // An item of another conversation is not found here, and nothing moves.
  const Uuid other = conversation(caller_);
  // The foreign item exists and even belongs to the same user, so the refusal depends on the
  // conversation and not on ownership.
  const Uuid foreign_item = item_at(other, 0);
  auto refused = add(id, "x", foreign_item);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(message(refused), "after_id " + foreign_item.str() + " not found in this Session's Checklist.");
  EXPECT_EQ(positions(id), after);
}

TEST_F(ChecklistRoutes, ReorderShiftsTheItemsBetweenAndClamps) {
  const Uuid id = conversation(caller_);
  std::vector<Uuid> items;
  for (int p = 0; p < 5; ++p) items.push_back(item_at(id, p));

  // The item at 1 goes to 3, so those at 2 and 3 drop to 1 and 2 to close the hole, and the one at
  // 4 lies outside the range and stays.
  auto down = patch(id, items[1], R"({"position":3})");
  ASSERT_EQ(down.status, 200) << down.body;
  EXPECT_EQ(json(down).at("position").as_int64(), 3);
  auto p = positions(id);
  EXPECT_EQ(p[items[2]], 1);
  EXPECT_EQ(p[items[3]], 2);
  EXPECT_EQ(p[items[4]], 4);

  // Back up: the item now at 3 goes to 1; those at 1 and 2 move to 2 and 3.
  auto up = patch(id, items[1], R"({"position":1})");
  ASSERT_EQ(up.status, 200) << up.body;
  p = positions(id);
  EXPECT_EQ(p[items[1]], 1);
  EXPECT_EQ(p[items[2]], 2);
  EXPECT_EQ(p[items[3]], 3);

  // With five items the last position is 4, so 99 is clamped to 4; the next line clamps -7 to 0.
  // The two moves cancel out, and the item is back at 0 for the checks below.
  EXPECT_EQ(json(patch(id, items[0], R"({"position":99})")).at("position").as_int64(), 4);
  EXPECT_EQ(json(patch(id, items[0], R"({"position":-7})")).at("position").as_int64(), 0);

  // The same position writes nothing: updated_at stays.
  pool().exec(
      "UPDATE agent_session_checklist_items SET updated_at = '2020-01-01T00:00:00Z' WHERE item_id = $1",
      {pg::uuid(items[0])});
  // The item already stands at 0. The fixed stamp from 2020 would be replaced by any write, so
  // finding it unchanged proves that the row was left alone.
  auto same = patch(id, items[0], R"({"position":0})");
  ASSERT_EQ(same.status, 200);
  EXPECT_EQ(json(same).at("updated_at").as_string(), "2020-01-01T00:00:00Z");

  // Text only: the answer is the item re-read with its new text.
  auto text = patch(id, items[0], R"({"text":"  renamed  "})");
  ASSERT_EQ(text.status, 200);
  EXPECT_EQ(json(text).at("text").as_string(), "renamed");
  EXPECT_EQ(json(text).at("position").as_int64(), 0);

  // A member that is null counts like one that is missing, so both bodies ask for nothing and are
  // refused.
  for (const auto* body : {"{}", R"({"text":null,"position":null})"}) {
    auto none = patch(id, items[0], body);
    EXPECT_EQ(none.status, 400) << body;
    EXPECT_EQ(message(none), "PATCH body must include at least one of `text` or `position`.");
  }
  // An item of another conversation of the same user is not found through this one.
  const Uuid other = conversation(caller_);
  EXPECT_EQ(patch(other, items[0], R"({"position":1})").status, 404);
  EXPECT_EQ(patch(id, Uuid::v4(), R"({"text":"x"})").status, 404);
}

TEST_F(ChecklistRoutes, TwentyActiveItemsFillTheListAndTextsAreChecked) {
  const Uuid id = conversation(caller_);
  for (int p = 0; p < 19; ++p) item_at(id, p);
  // Positions 19, 21 and 23 become done, 20 and 22 skipped. These five do not count as active, so
  // 19 active items leave one place although the table holds 24 rows.
  for (int p = 19; p < 24; ++p) item_at(id, p, p % 2 ? "done" : "skipped");
  ASSERT_EQ(add(id, "twentieth").status, 200);
  auto full = add(id, "twenty-first");
  EXPECT_EQ(full.status, 409);
  EXPECT_EQ(message(full),
            "Checklist is full (20 active Items). Complete or skip an Item before adding another.");
  // 24 rows plus the twentieth active item make 25; the refused one left no row.
  EXPECT_EQ(count(id), 25);

  const Uuid texts = conversation(caller_);
  // 200 characters but 400 bytes. Accepting it shows that the limit counts characters, since a
  // byte count would refuse the text.
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "\xC3\xA9";  // é: two bytes each
  auto accepted = add(texts, wide);
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_EQ(json(accepted).at("text").as_string(), wide);
  // One character over the limit, and the message reports the length it found.
  auto too_long = add(texts, std::string(201, 'a'));
  EXPECT_EQ(too_long.status, 400);
  EXPECT_EQ(message(too_long), "Checklist Item text is too long (201 chars). Keep it under 200.");
  // The text is trimmed before it is checked, so white space alone counts as empty.
  auto blank = add(texts, " \n\t ");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(message(blank), "Checklist Item text cannot be empty.");
  EXPECT_EQ(count(texts), 1);
}

TEST_F(ChecklistRoutes, ConcurrentAddsNeverPassTheCapNorShareAPosition) {
  // Rounds of writers released together on a list one item short of the cap: one of them gets
  // the last place, the others the conflict, and no two items share a position. Their inserts
  // are held back a moment, so each writer has read the list before any other one commits.
  pool().exec(
      "CREATE FUNCTION checklist_slow_insert() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "IF NEW.text = 'last' THEN PERFORM pg_sleep(0.05); END IF; RETURN NEW; END $$");
  // The delay applies to rows with the text "last", so the 19 prepared items of each round, named
  // "item N", are not slowed down.
  pool().exec(
      "CREATE TRIGGER checklist_slow_insert BEFORE INSERT ON agent_session_checklist_items FOR EACH ROW "
      "EXECUTE FUNCTION checklist_slow_insert()");
  // A pool of its own with eight connections gives each writer one; with fewer, some writers would
  // queue for a connection and not overlap with the rest.
  auto writers_pool = pg::Pool::connect(url(), {.max_connections = 8});
  {
    // Every writer finds an open connection.
    std::vector<std::thread> openers;
    // Each query holds its connection for 0.2 seconds, so eight at once make the pool open all of
    // them. Otherwise the time to connect could spread the writers out in the first round.
    for (int w = 0; w < 8; ++w) openers.emplace_back([&] { writers_pool->exec("SELECT pg_sleep(0.2)"); });
    for (auto& t : openers) t.join();
  }
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const Uuid id = conversation(caller_);
    for (int p = 0; p < 19; ++p) item_at(id, p);
    // The count must match the number of writer threads: arrive_and_wait blocks until eight have
    // arrived, so a smaller number of threads would wait forever.
    std::latch start(8);
    std::atomic<int> ok{0}, full{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 8; ++w)
      writers.emplace_back([&] {
        start.arrive_and_wait();
        try {
          // The service is called directly, so a refusal arrives as an AppError and not as an HTTP
          // answer.
          checklist::add_item(*writers_pool, id, "last", std::nullopt);
          ++ok;
        } catch (const zarvo_backend::error::AppError& e) {
          // An AppError with another status raises neither counter, so the expected 1 and 7 would
          // no longer add up to the eight writers.
          if (e.status() == 409) ++full;
        }
      });
    for (auto& t : writers) t.join();
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(full.load(), 7);
    std::set<int> seen;
    // A set drops duplicates. The 19 prepared items and the one winner give 20 entries only if
    // each position is used once.
    for (const auto& [item, position] : positions(id)) seen.insert(position);
    EXPECT_EQ(seen.size(), 20u);
  }
  writers_pool->close();
  // The trigger goes first, because PostgreSQL refuses to drop a function that a trigger still
  // depends on.
  pool().exec("DROP TRIGGER checklist_slow_insert ON agent_session_checklist_items");
  pool().exec("DROP FUNCTION checklist_slow_insert()");
}

TEST_F(ChecklistRoutes, ForeignConversationsAre404BeforeTheTextIsLookedAt) {
  const Uuid someone = new_user();
  const Uuid theirs = conversation(someone);
  const Uuid item = item_at(theirs, 0);
  EXPECT_EQ(call("GET", base(theirs)).status, 404);
  // In the caller's own conversation an empty text gives 400. The 404 here shows that ownership is
  // checked first, so the answer reveals nothing about a foreign conversation.
  auto empty_text = add(theirs, "");
  EXPECT_EQ(empty_text.status, 404);
  EXPECT_EQ(message(empty_text), "not found");
  EXPECT_EQ(patch(theirs, item, R"({"text":""})").status, 404);
  EXPECT_EQ(call("DELETE", base(theirs) + "/" + item.str()).status, 404);
  // The item survives the refused DELETE.
  EXPECT_EQ(count(theirs), 1);
}

TEST_F(ChecklistRoutes, DeleteLeavesAGap) {
  const Uuid id = conversation(caller_);
  const Uuid a = item_at(id, 0), b = item_at(id, 1), c = item_at(id, 2);
  auto deleted = call("DELETE", base(id) + "/" + b.str());
  EXPECT_EQ(deleted.status, 204);
  EXPECT_TRUE(deleted.body.empty());
  auto list = json(call("GET", base(id))).as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("item_id").as_string(), a.str());
  EXPECT_EQ(list[0].at("position").as_int64(), 0);
  // The last item keeps position 2 and is not moved to 1. Such gaps are why an append goes by the
  // highest position and not by the number of items.
  EXPECT_EQ(list[1].at("item_id").as_string(), c.str());
  EXPECT_EQ(list[1].at("position").as_int64(), 2);
  EXPECT_EQ(call("DELETE", base(id) + "/" + b.str()).status, 404);
}

TEST_F(ChecklistRoutes, SuccessfulWritesReachAnOpenStreamAndErrorsNever) {
  const Uuid id = conversation(caller_);
  // The stream is registered in the state of the backend that runs in this process, so writes
  // arriving over HTTP push into the same object the test reads.
  auto stream = backend_->state().streams->start(id);
  // The reader starts at sequence 0, so it would also get events pushed before it was created.
  zarvo_backend::agent::streams::Subscription reader(stream, 0);

  const Uuid item = added(id, "watched");
  auto batch = reader.next(2s);
  ASSERT_EQ(batch.frames.size(), 1u);
  // The event says that something changed but carries no item, so a client has to fetch the list
  // again.
  EXPECT_EQ(batch.frames[0]->data, R"({"type":"checklist_changed"})");

  // Refused writes push nothing.
  EXPECT_EQ(add(id, "   ").status, 400);
  EXPECT_EQ(patch(id, Uuid::v4(), R"({"position":2})").status, 404);
  EXPECT_EQ(call("DELETE", base(id) + "/" + Uuid::v4().str()).status, 404);
  // Sequence numbers start at 0: one event has been pushed and the next would be number 1. The
  // three refused requests did not advance it.
  EXPECT_EQ(stream->next_seq(), 1u);

  ASSERT_EQ(patch(id, item, R"({"text":"changed"})").status, 200);
  ASSERT_EQ(call("DELETE", base(id) + "/" + item.str()).status, 204);
  // The rename and the delete pushed one event each, which takes the counter from 1 to 3.
  EXPECT_EQ(stream->next_seq(), 3u);

  // Without a live stream the write answers the same.
  backend_->state().streams->finish(id, stream);
  EXPECT_EQ(add(id, "unwatched").status, 200);
}

}  // namespace
