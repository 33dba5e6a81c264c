// Worker delegation inside a chat turn over the real routes: the parent conversation's turn
// runs under the real process gate, its model and its worker's are one scripted
// OpenAI-compatible server on 127.0.0.1, answered in the order the calls arrive.
#include "agent/streams.hpp"
#include "backend/agent/background_turn_support.hpp"
#include "backend/agent/sse_reader.hpp"
#include "services/conversations/agent_session_service.hpp"

namespace {

using namespace zarvo_background_test;
namespace sse = zarvo_test::openai_sse;
namespace store = zarvo_backend::services::agent_session_service;

// The parent and its worker share one scripted model server, so the order of llm_.push calls in a
// test must match the order in which the two models are asked.
class DelegationRoutes : public BackgroundTurnSuite {
 protected:
  Uuid conversation() {
    store::NewSession s;
    s.user_id = user_;
    s.model = "m";
    s.system_prompt = "You direct.";
    s.provider_kind = "local";
    s.local_provider_id = zarvo_test::fake_local_provider(pool(), user_, llm_);
    s.enabled_tools = std::vector<std::string>{"delegate_task", "spawn_subagents"};
    return store::create_session(pool(), s).session_id;
  }
  std::unique_ptr<zarvo_test::SseReader> send(const Uuid& id, const std::string& message) {
    bj::object body{{"message", message}};
    return std::make_unique<zarvo_test::SseReader>(
        port(), "POST", "/api/agent/conversations/" + id.str() + "/message",
        std::vector<std::string>{"Content-Type: application/json"}, bj::serialize(body));
  }
  // Finishing with tool_calls is what tells the loop to run delegate_task and ask the model again
  // with its result.
  static zarvo_test::Reply delegation_call() {
    return zarvo_test::Reply::sse(
        {sse::tool_calls({{0, "call_d", "delegate_task",
                           R"({"task_description":"Count the files","expected_output_shape":"a number"})"}}),
         sse::finish("tool_calls"), sse::usage(10, 5), std::string(sse::kDone)});
  }
  // Empty as long as no worker row exists; the tests therefore wait for the worker's model request
  // before they ask.
  std::optional<Uuid> worker_of(const Uuid& parent) {
    auto row =
        pool()
            .exec("SELECT session_id FROM agent_sessions WHERE parent_session_id = $1", {pg::uuid(parent)})
            .maybe_one();
    if (!row) return std::nullopt;
    return row->get<Uuid>(0);
  }
  // Counts by user, so the parent's and the worker's processes are both included.
  std::int64_t rows_in(const std::string& status) {
    return pool()
        .exec("SELECT count(*) FROM processes WHERE user_id = $1 AND status = $2",
              {pg::uuid(user_), pg::text(status)})
        .one()
        .get<std::int64_t>(0);
  }
};

TEST_F(DelegationRoutes, TheParentStreamShowsTheDelegationAndTheAnswerComesBackAsTheToolResult) {
  Uuid id = conversation();
  // Replies in call order: the parent asks for a worker, the worker answers, then the parent
  // closes the turn with the worker's result at hand.
  llm_.push(delegation_call());
  llm_.push(answer("42 files", 200ms));
  llm_.push(answer("There are 42 files."));
  auto reader = send(id, "How many files?");
  ASSERT_EQ(reader->status(), 200);
  // The second request is the worker's, so from here on the parent has handed over.
  ASSERT_TRUE(llm_.wait_for_requests(2, 10s));
  EXPECT_TRUE(eventually([&] { return rows_in("delegating") == 1; }));
  auto events = reader->rest();
  std::vector<std::string> types;
  std::string tool_result;
  for (const auto& data : events) {
    auto e = bj::parse(data);
    types.emplace_back(e.at("type").as_string());
    if (types.back() == "tool_result") tool_result = data;
  }
  // A missing type gives types.size(), which is why the two assertions against the size come
  // before the order is compared.
  auto at = [&](const std::string& t) { return std::find(types.begin(), types.end(), t) - types.begin(); };
  ASSERT_LT(at("delegation_started"), static_cast<long>(types.size()));
  ASSERT_LT(at("delegation_ended"), static_cast<long>(types.size()));
  EXPECT_LT(at("delegation_started"), at("delegation_ended"));
  EXPECT_LT(at("delegation_ended"), at("tool_result"));
  EXPECT_EQ(types.back(), "done");
  EXPECT_NE(tool_result.find("42 files"), std::string::npos) << tool_result;

  auto worker = worker_of(id);
  ASSERT_TRUE(worker);
  // The process rows may settle just after the stream ends, hence the wait before the statuses are
  // read.
  EXPECT_TRUE(eventually([&] { return finished(id); }));
  EXPECT_EQ(process_status(id), "done");
  EXPECT_EQ(process_status(*worker), "done");
  EXPECT_EQ(state().streams->get(*worker), nullptr);
  // The worker's work stays in its own conversation.
  EXPECT_EQ(store::load_messages(pool(), *worker).size(), 2u);
  // The parent's four are the user's message, the tool call, the tool result and the final answer.
  EXPECT_EQ(store::load_messages(pool(), id).size(), 4u);
}

TEST_F(DelegationRoutes, AStopDuringTheWorkersTurnLeavesNothingRunningOrDelegating) {
  Uuid id = conversation();
  llm_.push(delegation_call());
  // The worker's model stays silent, so its turn is still open when the stop arrives.
  llm_.push(zarvo_test::Reply::silence());
  auto reader = send(id, "How many files?");
  ASSERT_EQ(reader->status(), 200);
  ASSERT_TRUE(llm_.wait_for_requests(2, 10s));
  auto worker = worker_of(id);
  ASSERT_TRUE(worker);
  EXPECT_NE(state().streams->get(*worker), nullptr);
  EXPECT_EQ(process_status(*worker), "running");
  EXPECT_EQ(process_status(id), "delegating");

  // The stop names the parent alone, yet the worker's process and stream have to end too.
  auto stop = call("POST", "/api/agent/conversations/" + id.str() + "/stop", "{}");
  EXPECT_EQ(stop.status, 204);
  reader->rest(10s);
  EXPECT_TRUE(eventually([&] { return rows_in("running") == 0 && rows_in("delegating") == 0; }));
  EXPECT_EQ(process_status(*worker), "failed");
  EXPECT_EQ(state().streams->get(*worker), nullptr);
  auto messages = store::load_messages(pool(), *worker);
  // Only the task message stays; the interrupted turn adds no assistant message.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].role, "user");
}

TEST_F(DelegationRoutes, ARunningWorkerRefusesAMessageAndEitherStopRouteStopsItAloneAsStopped) {
  for (const std::string route : {"conversation", "process"}) {
    SCOPED_TRACE(route);
    // The server keeps requests from the earlier pass, so counts are taken from here: base is 0 in
    // the first pass and 3 in the second.
    const auto base = llm_.requests().size();
    Uuid id = conversation();
    llm_.push(delegation_call());
    llm_.push(zarvo_test::Reply::silence());
    // Needed because the parent's turn outlives the worker: its model is asked a second time.
    llm_.push(answer("The worker was stopped."));
    auto reader = send(id, "How many files?");
    ASSERT_EQ(reader->status(), 200);
    ASSERT_TRUE(llm_.wait_for_requests(base + 2, 10s));
    auto worker = worker_of(id);
    ASSERT_TRUE(worker);

    // A second turn on the worker's conversation would interleave with the worker's own history.
    auto refused = call("POST", "/api/agent/conversations/" + worker->str() + "/message",
                        R"({"message":"What are you doing?"})");
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.body, "a turn is already running \u2014 use POST /interject");

    // One route takes the worker's conversation id, the other a process id, which is looked up
    // through object_id.
    if (route == "conversation") {
      EXPECT_EQ(call("POST", "/api/agent/conversations/" + worker->str() + "/stop", "{}").status, 204);
    } else {
      auto process = pool()
                         .exec("SELECT process_id FROM processes WHERE object_id = $1", {pg::uuid(*worker)})
                         .one()
                         .get<Uuid>(0);
      EXPECT_EQ(call("POST", "/api/processes/" + process.str() + "/stop-immediate", "{}").status, 204);
    }
    // The parent goes on: its model is asked again, with the worker's result saying it stopped.
    auto events = reader->rest(10s);
    // Parent, worker and parent again make three; the refused message led to no model call.
    ASSERT_EQ(llm_.requests().size(), base + 3);
    const auto last = bj::parse(llm_.requests()[base + 2].body).at("messages").as_array().back();
    EXPECT_EQ(last.at("role"), "tool");
    EXPECT_EQ(last.at("content"), "The worker was stopped before it finished; it gave no answer.");
    // If no such event arrives, this stays empty and the search for stopped fails.
    std::string ended;
    for (const auto& data : events)
      if (data.find("\"delegation_ended\"") != std::string::npos) ended = data;
    EXPECT_NE(ended.find("\"stopped\""), std::string::npos) << ended;
    EXPECT_TRUE(eventually([&] { return finished(id); }));
    EXPECT_EQ(process_status(id), "done");
    EXPECT_EQ(process_status(*worker), "failed");
    // A stopped worker leaves no abort handle behind, whichever route stopped it.
    EXPECT_FALSE(state().abort_handles->contains(*worker));
  }
}

}  // namespace
