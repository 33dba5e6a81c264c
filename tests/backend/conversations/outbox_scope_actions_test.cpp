// The outbox's "extend_scope" and "create_entity_type" actions approved over HTTP on 127.0.0.1:
// the stored lists, the step, the cached conversation whose next turn sends a prompt naming the
// new type to a fake OpenAI-compatible server, a refresh held up by a lock that leaves the
// conversation store free, racing refreshes, and the new type with its table.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "agent/turns/conversation_refresh.hpp"
#include "agent/turns/conversation_store.hpp"
#include "backend/conversations/conversation_suite.hpp"
#include "services/entities/entity_type_service.hpp"
#include "services/review/pending_external_action_service.hpp"

namespace {

using namespace zarvo_conversation_test;
using namespace std::chrono_literals;
namespace types = zarvo_backend::agent::types;
namespace outbox = zarvo_backend::services::pending_external_action_service;
using zarvo_backend::agent::turns::get_conversation_store;

// Tests queue an action, approve it over HTTP and then inspect up to three places: the answer, the
// database, and the in-memory conversation store that the backend shares with this process.
class OutboxScopeActions : public ConversationSuite {
 protected:
  // Files the action through the service, in place of an agent's tool call, and leaves it pending.
  // Returning the id lets the lock test choose when the approval starts.
  Uuid queue(const std::string& tool, bj::value input) const {
    outbox::EnqueueRequest r;
    r.user_id = user_;
    r.tool_name = tool;
    r.tool_input = std::move(input);
    r.display_summary = tool;
    return outbox::enqueue(pool(), r).action_id;
  }
  // Returns the raw answer without checking it, so it can run on another thread while the test
  // thread does the judging.
  zarvo_test::HttpAnswer approve(const Uuid& id) const {
    return call("POST", "/api/orchestration/external-actions/" + id.str() + "/approve", "{}");
  }
  // Expects 200 even for actions that fail: the status speaks for the approval, while the outcome
  // of the action is in execution_success and action.execution_error.
  bj::object approved(const std::string& tool, bj::value input) const {
    auto a = approve(queue(tool, std::move(input)));
    EXPECT_EQ(a.status, 200) << a.body;
    return json(a).as_object();
  }
  // Creates a real type with a single text field, for tests that look for its name in a prompt.
  // Tests that only compare scope lists make do with random UUIDs.
  Uuid native_type(const std::string& name) const {
    return zarvo_backend::services::entity_type_service::create_entity_type_with_group(
               pool(), user_, {name, std::nullopt, bj::parse(R"([{"name":"Name","field_type":"text"}])")},
               std::nullopt)
        .entity_type_id;
  }
  // The column name is joined into the SQL because PostgreSQL cannot bind an identifier as a
  // parameter; callers pass fixed names.
  static std::vector<Uuid> list(const Uuid& id, const char* column) {
    return pool()
        .exec(std::string("SELECT ") + column + " FROM agent_sessions WHERE session_id = $1", {pg::uuid(id)})
        .one()
        .get<std::vector<Uuid>>(0);
  }
  // Caches the conversation's working state as a finished turn leaves it.
  void cache(const Uuid& id, const std::string& prompt, std::vector<Uuid> readable = {}) const {
    // With no readable ids given the cached scope starts empty, so any id found there later was
    // put in by a refresh.
    types::AgentContextScope scope;
    scope.input_entity_type_ids = std::move(readable);
    types::ConversationState state(user_, prompt, scope, "m");
    state.session_id = id;
    state.enabled_tools = std::vector<std::string>{};
    get_conversation_store()->put(id, std::move(state));
  }
  // Uses the store's refresh callback purely to copy the state out. The conversation must be
  // cached, because without a callback run there would be no copy to dereference.
  static types::ConversationState cached(const Uuid& id) {
    std::optional<types::ConversationState> copy;
    get_conversation_store()->refresh(id, [&](types::ConversationState& s) { copy = s; });
    return *copy;
  }
  // Serves both sides of the tests, building action inputs as well as the id lists expected in
  // results.
  static bj::array texts(const std::vector<Uuid>& ids) {
    bj::array out;
    for (const auto& id : ids) out.emplace_back(id.str());
    return out;
  }
};

TEST_F(OutboxScopeActions, ExtendScopeChecksItsInputAndWidensTheStoredLists) {
  const Uuid id = local_conversation(user_);
  // Random ids that belong to no entity type: extending the scope succeeds with them all the same,
  // so the lists do not depend on the types existing.
  const Uuid a = Uuid::v4(), b = Uuid::v4();
  // Each input has one thing wrong: session missing, session no UUID, an array without a single
  // UUID, a string instead of an array, a mode in the wrong case, and a session that does not
  // exist.
  const std::pair<bj::object, std::string> refused[] = {
      {{{"entity_type_ids", bj::array{a.str()}}}, "extend_scope: missing or invalid 'session_id'"},
      {{{"session_id", "later"}, {"entity_type_ids", bj::array{a.str()}}},
       "extend_scope: missing or invalid 'session_id'"},
      {{{"session_id", id.str()}, {"entity_type_ids", bj::array{"x", 4}}},
       "extend_scope: 'entity_type_ids' must be a non-empty array of UUID strings"},
      {{{"session_id", id.str()}, {"entity_type_ids", a.str()}},
       "extend_scope: 'entity_type_ids' must be a non-empty array of UUID strings"},
      {{{"session_id", id.str()}, {"entity_type_ids", bj::array{a.str()}}, {"mode", "READ"}},
       "extend_scope: 'mode' must be read|write|read_write, got 'READ'"},
      {{{"session_id", Uuid::v4().str()}, {"entity_type_ids", bj::array{a.str()}}}, "Not found: not found"},
  };
  for (const auto& [input, text] : refused) {
    auto answer = approved("extend_scope", input);
    EXPECT_EQ(answer.at("execution_success"), false) << text;
    EXPECT_EQ(answer.at("action").at("execution_error"), text.c_str());
  }
  // None of the refusals may leave an id behind, which also gives the next step an empty list to
  // start from.
  EXPECT_TRUE(list(id, "input_entity_type_ids").empty());

  // One id that is no UUID is skipped; "read" adds to the readable list only.
  auto read = approved("extend_scope", bj::object{{"session_id", id.str()},
                                                  {"entity_type_ids", bj::array{"nope", a.str()}},
                                                  {"mode", "read"},
                                                  {"reason", "needs it"}});
  EXPECT_EQ(read.at("execution_success"), true);
  // The skipped "nope" does not show up among the added ids, and the writable list stays empty
  // because the mode was "read".
  EXPECT_EQ(read.at("action").at("execution_result"), (bj::object{{"added_entity_type_ids", texts({a})},
                                                                  {"input_entity_type_ids", texts({a})},
                                                                  {"mode", "read"},
                                                                  {"output_entity_type_ids", bj::array{}},
                                                                  {"session_id", id.str()},
                                                                  {"status", "extended"}}));
  // No mode: both lists, without duplicates.
  auto both =
      approved("extend_scope", bj::object{{"session_id", id.str()}, {"entity_type_ids", texts({a, b})}});
  // The readable list held a already and grows from [a] to [a, b], while the writable one goes
  // from empty to [a, b].
  EXPECT_EQ(both.at("action").at("execution_result").at("input_entity_type_ids"), texts({a, b}));
  EXPECT_EQ(both.at("action").at("execution_result").at("output_entity_type_ids"), texts({a, b}));
  EXPECT_EQ(list(id, "input_entity_type_ids"), (std::vector<Uuid>{a, b}));

  auto steps = pool().exec(
      "SELECT step_type, tool_name IS NULL, tool_input::text, content FROM agent_steps WHERE session_id = $1 "
      "ORDER BY step_order",
      {pg::uuid(id)});
  // Exactly two steps, one for each extension that succeeded; the six refused inputs recorded
  // none.
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].get<std::string>(0), "scope_extension");
  EXPECT_TRUE(steps[0].get<bool>(1));
  EXPECT_EQ(
      bj::parse(steps[0].get<std::string>(2)),
      (bj::object{{"added_entity_type_ids", texts({a})}, {"mode", "read"}, {"source", "agent_request"}}));
  // The count is 1 although two entries were sent, since the one that is no UUID is not counted.
  EXPECT_EQ(steps[0].get<std::string>(3),
            "Agent-requested scope extension approved (1 entity type(s), read)");
  // The absent mode is written out as read_write. Both ids count here, even though a was already
  // readable.
  EXPECT_EQ(steps[1].get<std::string>(3),
            "Agent-requested scope extension approved (2 entity type(s), read_write)");
  // This conversation was never cached, and extending its scope must not create an entry for it.
  EXPECT_FALSE(get_conversation_store()->contains(id));
}

// Follows an approval all the way: stored list, cached scope and prompt, then the request that the
// next turn sends to the model.
TEST_F(OutboxScopeActions, AnApprovedExtensionReachesTheNextTurnsPrompt) {
  const Uuid accounts = native_type("Accounts");
  const Uuid invoices = native_type("Invoices");
  const Uuid id = local_conversation(user_, "OLD PROMPT");
  // The row and the cached state start with the same scope, so the only difference that can appear
  // later is the approved type.
  pool().exec("UPDATE agent_sessions SET input_entity_type_ids = $2 WHERE session_id = $1",
              {pg::uuid(id), pg::uuid_array({accounts})});
  cache(id, "OLD PROMPT", {accounts});

  auto extended = approved(
      "extend_scope",
      bj::object{{"session_id", id.str()}, {"entity_type_ids", texts({invoices})}, {"mode", "read"}});
  ASSERT_EQ(extended.at("execution_success"), true) << extended;
  // The cached prompt was the plain text "OLD PROMPT", so finding "Invoices" in it means the
  // approval rebuilt the prompt and not just the list.
  auto live = cached(id);
  EXPECT_EQ(live.scope.input_entity_type_ids, (std::vector<Uuid>{accounts, invoices}));
  EXPECT_NE(live.system_prompt.find("Invoices"), std::string::npos);

  llm_.push(answer("Done."));
  auto turn = call("POST", at(id, "/message"), R"({"message":"go on"})");
  ASSERT_EQ(turn.status, 200) << turn.body;
  // Waits until the fake server has seen a request, because requests()[0] below needs one to
  // exist.
  ASSERT_TRUE(llm_.wait_for_requests(1, 10s));
  // The first message of the request carries the system prompt. It must hold both the type's name
  // and its id.
  const std::string system =
      bj::serialize(bj::parse(llm_.requests()[0].body).at("messages").at(0).at("content"));
  EXPECT_NE(system.find("Invoices"), std::string::npos);
  EXPECT_NE(system.find(invoices.str()), std::string::npos);
  // Counted after the turn, so this also shows that running the turn does not record the extension
  // again.
  EXPECT_EQ(
      pool()
          .exec("SELECT count(*) FROM agent_steps WHERE session_id = $1 AND step_type = 'scope_extension'",
                {pg::uuid(id)})
          .one()
          .get<std::int64_t>(0),
      1);
  // The store outlives the test, so the entry is removed by hand.
  get_conversation_store()->drop(id);
}

// Rebuilding a prompt reads the database and can take long. This test freezes such a read and
// checks that the conversation store stays usable meanwhile.
TEST_F(OutboxScopeActions, ARefreshHeldUpByALockLeavesOtherConversationsFree) {
  const Uuid invoices = native_type("Invoices");
  const Uuid held = local_conversation(user_, "HELD");
  const Uuid other = local_conversation(user_, "OTHER");
  cache(held, "HELD");
  // Queued before the table is locked, so that only the approval itself can run into the lock.
  const Uuid action =
      queue("extend_scope", bj::object{{"session_id", held.str()}, {"entity_type_ids", texts({invoices})}});

  // ACCESS EXCLUSIVE conflicts even with a plain SELECT, so any read of the entity types waits
  // until this transaction ends.
  auto lock = pool().begin();
  lock.exec("LOCK TABLE custom_entity_types IN ACCESS EXCLUSIVE MODE");
  auto approval = std::async(std::launch::async, [&] { return approve(action); });
  // Goes on only when a statement is really waiting on the table. Without this the checks below
  // could pass simply because the refresh had not got that far.
  ASSERT_TRUE(zarvo_agent_config_test::a_statement_waits_on(pool(), "custom_entity_types"));

  // The store's lock is free while the prompt waits on the database, and a message to another
  // conversation is answered.
  auto free_store = std::async(std::launch::async, [&] { return get_conversation_store()->contains(held); });
  // contains() runs on its own thread, so a store that is held shows up as a timeout after 5
  // seconds instead of hanging the test thread.
  ASSERT_EQ(free_store.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(free_store.get());
  llm_.push(answer("Hi."));
  auto message = std::async(std::launch::async,
                            [&] { return call("POST", at(other, "/message"), R"({"message":"hi"})"); });
  // The result is kept rather than asserted, so that a failure here still lets the test reach the
  // commit that frees the approval.
  const bool answered = message.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(answered);
  // A zero wait only polls. The approval must still be pending, which proves that the two answers
  // above came while the refresh was blocked.
  EXPECT_EQ(approval.wait_for(0s), std::future_status::timeout);

  // Has to come before approval.get(), which would otherwise wait for a lock that this very thread
  // holds.
  lock.commit();
  auto a = approval.get();
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(json(a).at("execution_success"), true);
  EXPECT_NE(cached(held).system_prompt.find("Invoices"), std::string::npos);
  if (answered) EXPECT_EQ(message.get().status, 200);
  get_conversation_store()->drop(held);
  get_conversation_store()->drop(other);
}

TEST_F(OutboxScopeActions, OfRacingRefreshesTheNewerScopeStaysCached) {
  const Uuid id = Uuid::v4();
  const Uuid older = Uuid::v4(), newer = Uuid::v4();
  cache(id, "P");
  auto store = get_conversation_store();
  // The returned callback captures the id by value, since it runs after the outer lambda and its
  // parameter reference are gone.
  auto apply = [&](const Uuid& type) {
    return [type](types::ConversationState& s) { s.scope.input_entity_type_ids = {type}; };
  };
  // The later ticket read the newer row; it lands first, and the earlier one is dropped.
  const auto first = store->begin_refresh(id), second = store->begin_refresh(id);
  // Both tickets are dereferenced below, so an empty one has to stop the test; begin_refresh gives
  // none for a conversation that is not cached.
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(store->finish_refresh(id, *second, apply(newer)));
  EXPECT_FALSE(store->finish_refresh(id, *first, apply(older)));
  EXPECT_EQ(cached(id).scope.input_entity_type_ids, std::vector<Uuid>{newer});
  // In order, both land.
  const auto third = store->begin_refresh(id), fourth = store->begin_refresh(id);
  // An earlier ticket is accepted as long as no later one has landed, even though the fourth has
  // already been handed out.
  EXPECT_TRUE(store->finish_refresh(id, *third, apply(older)));
  EXPECT_TRUE(store->finish_refresh(id, *fourth, apply(newer)));
  EXPECT_EQ(cached(id).scope.input_entity_type_ids, std::vector<Uuid>{newer});
  // A state put back after a refresh began wins over it.
  const auto fifth = store->begin_refresh(id);
  cache(id, "PUT BACK", {older});
  // The fifth is the newest ticket and would win against any other refresh, but the put in between
  // makes it stale.
  EXPECT_FALSE(store->finish_refresh(id, *fifth, apply(newer)));
  EXPECT_EQ(cached(id).scope.input_entity_type_ids, std::vector<Uuid>{older});
  store->drop(id);
  // With the entry dropped there is nothing to refresh, so no ticket is given.
  EXPECT_FALSE(store->begin_refresh(id));

  // Two real refreshes racing over two committed edits leave the newer row's scope.
  const Uuid conversation = local_conversation(user_);
  cache(conversation, "P");
  // How the two threads interleave is up to the scheduler, so the race is repeated ten times.
  for (int round = 0; round < 10; ++round) {
    const Uuid type = Uuid::v4();
    // Written before either thread starts, and with a fresh id each round, so a scope left over
    // from the round before fails the comparison.
    pool().exec("UPDATE agent_sessions SET input_entity_type_ids = $2 WHERE session_id = $1",
                {pg::uuid(conversation), pg::uuid_array({type})});
    std::thread a([&] {
      zarvo_backend::agent::turns::refresh_live_prompt(pool(), pool(), user_, conversation, false);
    });
    std::thread b([&] {
      zarvo_backend::agent::turns::refresh_live_prompt(pool(), pool(), user_, conversation, false);
    });
    // Both refreshes must be over before the cached scope is read, or the check could see a state
    // between the two.
    a.join();
    b.join();
    EXPECT_EQ(cached(conversation).scope.input_entity_type_ids, std::vector<Uuid>{type});
  }
  store->drop(conversation);
}

// The name is trimmed, while the description is stored with its spaces.
TEST_F(OutboxScopeActions, CreateEntityTypeMakesTheTypeAndItsTable) {
  auto made =
      approved("create_entity_type",
               bj::object{{"name", "  Leads  "},
                          {"description", " kept as given "},
                          {"field_definitions", bj::parse(R"([{"name":"Name","field_type":"text"}])")}});
  ASSERT_EQ(made.at("execution_success"), true) << made;
  const auto& result = made.at("action").at("execution_result").as_object();
  EXPECT_EQ(result.at("status"), "created");
  EXPECT_EQ(result.at("name"), "Leads");
  // The returned id is used to find the row under this user, tying the answer to what was stored
  // and to its owner.
  const auto type_id = *Uuid::parse(std::string(result.at("entity_type_id").as_string()));
  auto stored =
      pool()
          .exec(
              "SELECT name, description, table_name FROM custom_entity_types WHERE entity_type_id = $1 "
              "AND user_id = $2",
              {pg::uuid(type_id), pg::uuid(user_)})
          .one();
  EXPECT_EQ(stored.get<std::string>(0), "Leads");
  EXPECT_EQ(stored.get<std::string>(1), " kept as given ");
  ASSERT_TRUE(result.at("table_name").is_string());
  EXPECT_EQ(stored.get<std::string>(2), std::string(result.at("table_name").as_string()));
  // to_regclass yields NULL for an unknown table instead of raising an error. It parses its
  // argument as an identifier, so quote_ident keeps a name with capitals or special characters
  // intact.
  EXPECT_TRUE(
      pool()
          .exec("SELECT to_regclass(quote_ident($1)) IS NOT NULL", {pg::text(stored.get<std::string>(2))})
          .one()
          .get<bool>(0));
  std::vector<std::string> keys;
  for (const auto& kv : result) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"entity_type_id", "name", "status", "table_name"}));

  // A blank name and a number get the same message. Both inputs include field_definitions, so the
  // name is what gets them refused.
  const std::pair<bj::object, std::string> refused[] = {
      {{{"name", "   "}, {"field_definitions", bj::array{}}}, "create_entity_type: missing or empty 'name'"},
      {{{"name", 5}, {"field_definitions", bj::array{}}}, "create_entity_type: missing or empty 'name'"},
      {{{"name", "Deals"}}, "create_entity_type: missing 'field_definitions'"},
  };
  for (const auto& [input, text] : refused) {
    auto answer = approved("create_entity_type", input);
    EXPECT_EQ(answer.at("action").at("execution_error"), text.c_str());
  }
  // The service's own refusal is stored with its prefix.
  auto bad_fields = approved(
      "create_entity_type",
      bj::object{{"name", "Deals"},
                 {"field_definitions", bj::parse(R"([{"name":"Name","field_type":"no_such_kind"}])")}});
  // This input has a name and field definitions, so it passes the checks tested above and fails
  // only on the unknown field kind.
  EXPECT_EQ(bad_fields.at("execution_success"), false);
  const std::string error(bad_fields.at("action").at("execution_error").as_string());
  EXPECT_EQ(error.rfind("Bad request: ", 0), 0u) << error;
}

}  // namespace
