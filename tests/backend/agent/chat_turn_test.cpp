// Chat turns over the real routes: a conversation on a local provider that is a fake
// OpenAI-compatible server on 127.0.0.1, the real process gate and the real database.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "agent/streams.hpp"
#include "agent/turns/chat_turn.hpp"
#include "agent/turns/conversation_store.hpp"
#include "app_state.hpp"
#include "backend/auth/auth_test_support.hpp"
#include "llm_core/mock.hpp"
#include "local_conversation.hpp"
#include "platform/pg.hpp"
#include "routes/chat/agent_chat.hpp"
#include "services/conversations/agent_session_service.hpp"
#include "services/llm/local_provider_service.hpp"
#include "services/processes/process_gate.hpp"
#include "sse_reader.hpp"
#include "support/fake_llm_server.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/openai_scripts.hpp"
#include "support/pg_harness.hpp"

namespace {

using namespace std::chrono_literals;
namespace pg = platform::pg;
namespace sse = zarvo_test::openai_sse;
namespace store = zarvo_backend::services::agent_session_service;
using platform::Uuid;
using zarvo_test::Reply;
using zarvo_test::SseReader;

// Drives whole chat turns over HTTP and compares the event stream with the rows the turn leaves in
// the database. A test first queues model replies on the fake server, then sends a message and
// reads typed events until "done" or the end of the stream. Replies must be queued before the
// message that uses them, since the model call follows on the server's own threads. Overlaps are
// arranged with paused or silent replies, held database locks or an occupied process gate. The
// helper tests at the end call plain functions and need no server.
std::string type_of(const std::string& data) {
  return std::string(boost::json::parse(data).at("type").as_string());
}

// Member order matters here: acting_ is built from user_, and both exist before SetUp starts the
// backend, so the server finds the acting user in its environment.
class ChatTurn : public zarvo_test::DatabaseSuite {
 protected:
  // The backend works on the suite's own pool, so what the routes write is what the tests query.
  void SetUp() override {
    backend_ = std::make_unique<zarvo_auth_test::RunningBackend>(zarvo_test::chat_state(shared_pool()));
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user_)});
  }
  // Stops the backend while the fake model server and the environment override still exist; member
  // destruction comes only afterwards.
  void TearDown() override { backend_.reset(); }

  std::uint16_t port() const { return static_cast<std::uint16_t>(std::stoi(backend_->url("").substr(17))); }

  // The owner is a parameter so that a test can also create a conversation that the acting user
  // does not own.
  Uuid conversation(const Uuid& owner) { return zarvo_test::local_conversation(pool(), owner, llm_); }
  // Returns the reader with its stream still open, which lets a test post further requests while
  // the turn runs. The body goes through the JSON serializer, so line breaks in a message are
  // escaped.
  std::unique_ptr<SseReader> send(const Uuid& id, const std::string& message) {
    boost::json::object body{{"message", message}};
    return std::make_unique<SseReader>(port(), "POST", "/api/agent/conversations/" + id.str() + "/message",
                                       std::vector<std::string>{"Content-Type: application/json"},
                                       boost::json::serialize(body));
  }
  // Unlike send, this waits for the complete answer, so it suits refusals and short routes.
  zarvo_test::HttpAnswer post(const Uuid& id, const std::string& tail, const std::string& body = "{}") {
    return zarvo_test::http_request("POST", backend_->url("/api/agent/conversations/" + id.str() + tail),
                                    {{"Content-Type", "application/json"}}, body);
  }
  // Polls for up to 200 * 25 ms = 5 seconds, because the row may reach its final status a little
  // after the client has seen the stream end. A missing row is waited for in the same way, and a
  // timeout gives "unfinished" instead of a hang.
  std::string process_status(const Uuid& id) {
    for (int i = 0; i < 200; ++i) {
      auto row =
          pool()
              .exec("SELECT status FROM processes WHERE object_id = $1 ORDER BY enqueued_at DESC LIMIT 1",
                    {pg::uuid(id)})
              .maybe_one();
      if (row && row->get<std::string>(0) != "running" && row->get<std::string>(0) != "queued")
        return row->get<std::string>(0);
      std::this_thread::sleep_for(25ms);
    }
    return "unfinished";
  }
  // The pause applies to each of the four pieces, so 150 ms keeps the turn running for roughly 600
  // ms. The usage piece is the source of the 12 input tokens that a test later finds on the
  // conversation.
  static Reply answer(const std::string& text, std::chrono::milliseconds pause = 0ms) {
    return Reply::sse({sse::text(text), sse::finish("stop"), sse::usage(12, 3), std::string(sse::kDone)})
        .pause_each(pause);
  }

  const Uuid user_ = Uuid::v4();
  zarvo_auth_test::ScopedEnv acting_{"ZARVO_USER_ID", user_.str().c_str()};
  zarvo_test::FakeLlmServer llm_;
  std::unique_ptr<zarvo_auth_test::RunningBackend> backend_;
};

TEST_F(ChatTurn, MessageStreamsToDoneStoresTheTurnAndRefusesASecondMessageMeanwhile) {
  Uuid id = conversation(user_);
  // The pauses keep the turn alive long enough for the second message below to meet it.
  llm_.push(answer("Hi there.", 150ms));
  auto reader = send(id, "  Hello there\nsecond line");
  ASSERT_EQ(reader->status(), 200);
  EXPECT_NE(reader->header().find("text/event-stream"), std::string::npos);
  // The refusal is a plain answer that points to the interjection route; the running stream is not
  // disturbed and still ends with "done".
  auto second = post(id, "/message", R"({"message":"again"})");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, "a turn is already running \u2014 use POST /interject");
  auto events = reader->rest();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(type_of(events.back()), "done");

  auto process = pool().exec("SELECT kind, priority, label, model_type FROM processes WHERE object_id = $1",
                             {pg::uuid(id)});
  ASSERT_EQ(process.size(), 1);
  EXPECT_EQ(process[0].get<std::string>("kind"), "conversation");
  // The gate's own priority of the kind (conversations head the queue).
  EXPECT_EQ(process[0].get<std::int32_t>("priority"), 1);
  EXPECT_EQ(process[0].get<std::string>("label"), "Conversation \u00b7 " + id.str().substr(0, 8));
  EXPECT_EQ(process_status(id), "done");

  auto messages = store::load_messages(pool(), id);
  ASSERT_EQ(messages.size(), 2u);
  // The message is stored exactly as typed, with its leading spaces and second line. Only the
  // title derived from it further down is trimmed and cut to the first line.
  EXPECT_EQ(messages[0].role, "user");
  EXPECT_EQ(boost::json::serialize(messages[0].content),
            R"([{"text":"  Hello there\nsecond line","type":"text"}])");
  EXPECT_EQ(messages[1].role, "assistant");
  auto seqs =
      pool().exec("SELECT seq FROM agent_messages WHERE session_id = $1 ORDER BY seq", {pg::uuid(id)});
  EXPECT_EQ(seqs[0].get<std::int64_t>(0), 0);
  EXPECT_EQ(seqs[1].get<std::int64_t>(0), 1);
  auto session = store::get_session(pool(), id, user_);
  EXPECT_EQ(session.title, "Hello there");
  EXPECT_EQ(session.total_input_tokens, 12);
  // After the turn the conversation stays cached for the next one, while its live stream is gone,
  // so there is nothing left to reconnect to.
  EXPECT_TRUE(zarvo_backend::agent::turns::get_conversation_store()->contains(id));
  EXPECT_EQ(backend_->state().streams->get(id), nullptr);

  // The next turn continues from the cached state and numbers after the highest seq.
  llm_.push(answer("Again."));
  auto next = send(id, "More");
  EXPECT_EQ(type_of(next->rest().back()), "done");
  auto more =
      pool().exec("SELECT seq FROM agent_messages WHERE session_id = $1 ORDER BY seq", {pg::uuid(id)});
  ASSERT_EQ(more.size(), 4);
  EXPECT_EQ(more[3].get<std::int64_t>(0), 3);
}

// If "done" went out before the turn gave up its running state, a fast client would get a 409 for
// its next message. That window is narrow, so many rounds are needed to hit it.
TEST_F(ChatTurn, TheNextMessageSentTheMomentDoneArrivesAlwaysStartsATurn) {
  Uuid id = conversation(user_);
  // The fallback answers each model call for which no reply was queued, so all the turns share one
  // reply.
  llm_.set_fallback(answer("Noted."));
  constexpr int kTurns = 200;
  for (int i = 0; i < kTurns; ++i) {
    SCOPED_TRACE(i);
    auto reader = send(id, "message " + std::to_string(i));
    ASSERT_EQ(reader->status(), 200);
    bool done = false;
    while (auto event = reader->next()) {
      auto data = SseReader::data_of(*event);
      if (data && type_of(*data) == "done") {
        done = true;
        break;  // the next message goes out now, with this stream still open
      }
    }
    ASSERT_TRUE(done);
  }
  // Every turn stored its two messages, in order.
  auto messages = store::load_messages(pool(), id);
  ASSERT_EQ(messages.size(), 2u * kTurns);
  EXPECT_EQ(messages.back().role, "assistant");
  // With 200 turns of two messages, index 398 is the user message of the last turn, number 199.
  EXPECT_EQ(boost::json::serialize(messages[2 * kTurns - 2].content),
            R"([{"text":"message 199","type":"text"}])");
}

TEST_F(ChatTurn, LateInterjectionsAreDeliveredByAutoContinuationAndDuplicatesRefused) {
  Uuid id = conversation(user_);
  auto none = post(id, "/interject", R"({"text":"wait"})");
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(none.body, "no running turn \u2014 use POST /message");
  // No turn is running here either, yet the answer is 400 and not 409: empty text is refused
  // before the running turn is looked up.
  auto blank = post(id, "/interject", R"({"text":" \n\t "})");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.body, "text is empty");
  EXPECT_EQ(post(Uuid::v4(), "/interject", R"({"text":"x"})").status, 404);

  // The first reply is slow so that the interjection can arrive during it. The second is for the
  // run that the interjection itself starts.
  llm_.push(answer("Working on it.", 300ms));
  llm_.push(answer("Noted."));
  auto reader = send(id, "Start please");
  auto first = reader->next();  // the turn is running: its interjection queue is open
  ASSERT_TRUE(first);
  std::this_thread::sleep_for(100ms);
  // The message that opened the turn counts for the duplicate check too, not just earlier
  // interjections.
  auto dup = post(id, "/interject", R"({"text":"Start please"})");
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(dup.body, "duplicate of a message sent in the last 5 seconds");
  auto ok = post(id, "/interject", R"({"text":"  also this  "})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto answer_json = boost::json::parse(ok.body);
  EXPECT_EQ(answer_json.at("status").as_string(), "queued");
  Uuid message_id = *Uuid::parse(std::string(answer_json.at("message_id").as_string()));

  std::vector<std::string> types;
  for (auto& d : reader->rest()) types.push_back(type_of(d));
  // One "done" closes the first run and another the automatic continuation, both on the same
  // stream.
  EXPECT_EQ(std::count(types.begin(), types.end(), "done"), 2);
  EXPECT_EQ(std::count(types.begin(), types.end(), "interjection_queued"), 1);
  ASSERT_EQ(std::count(types.begin(), types.end(), "interjection_delivered"), 1);
  auto row = pool().exec("SELECT delivered_iteration, seq, content FROM agent_messages WHERE message_id = $1",
                         {pg::uuid(message_id)});
  // Iteration 0 marks a delivery between runs. An interjection taken up inside a loop carries the
  // number of the iteration it joined, as the next test shows.
  EXPECT_EQ(row[0].get<std::optional<std::int32_t>>(0), 0);
  EXPECT_EQ(row[0].get<std::optional<std::int64_t>>(1), 2);  // after the first run's two messages
  // This is the column's text as PostgreSQL prints it, with a space after each colon and comma;
  // the compact form elsewhere comes from the serializer. The spaces around the sent text were
  // trimmed.
  EXPECT_EQ(row[0].get<std::string>(2), R"([{"text": "also this", "type": "text"}])");
  EXPECT_EQ(store::load_messages(pool(), id).size(), 4u);
}

TEST_F(ChatTurn, AnInterjectionDuringAToolCallJoinsTheLoopAtTheNextIteration) {
  Uuid id = conversation(user_);
  // A tool call forces a second model call, which gives the interjection a point to join within
  // the same run.
  llm_.push(Reply::sse(sse::tool_call_transcript()).pause_each(150ms));
  llm_.push(answer("All done."));
  auto reader = send(id, "Weather please");
  auto first = reader->next();  // the model is answering with a tool call
  ASSERT_TRUE(first);
  auto ok = post(id, "/interject", R"({"text":"in Celsius"})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  Uuid message_id = *Uuid::parse(std::string(boost::json::parse(ok.body).at("message_id").as_string()));

  std::vector<std::string> types;
  std::optional<std::int64_t> delivered_at;
  for (auto& d : reader->rest()) {
    types.push_back(type_of(d));
    if (types.back() == "interjection_delivered")
      delivered_at = boost::json::parse(d).at("iteration").to_number<std::int64_t>();
  }
  // Delivered inside the one run (no auto-continuation): one "done".
  EXPECT_EQ(std::count(types.begin(), types.end(), "done"), 1);
  // Iteration 1 asked for the tool. The queue is emptied before the next model call, so the text
  // is delivered at iteration 2.
  EXPECT_EQ(delivered_at, 2);
  auto row = pool().exec("SELECT delivered_iteration FROM agent_messages WHERE message_id = $1",
                         {pg::uuid(message_id)});
  EXPECT_EQ(row[0].get<std::optional<std::int32_t>>(0), 2);
  // The second model call carries it, after the tool's result.
  auto requests = llm_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Checking both requests shows that the text was absent before delivery and present after it,
  // not merely stored.
  EXPECT_EQ(requests[0].body.find("in Celsius"), std::string::npos);
  EXPECT_NE(requests[1].body.find("in Celsius"), std::string::npos);
}

TEST_F(ChatTurn, AutoContinuationStopsAfterThreeAndLogsTheCap) {
  zarvo_test::LogCapture logs;
  Uuid id = conversation(user_);
  // One reply for the opening message and three for the continuations. A fifth model call would
  // find no queued reply.
  for (int i = 0; i < 4; ++i) llm_.push(answer("Answer " + std::to_string(i), 300ms));
  auto reader = send(id, "Begin");
  std::vector<Uuid> notes;
  std::vector<std::string> types;
  // One late interjection while each run's answer streams: the first three each start a run.
  while (auto event = reader->next()) {
    auto data = SseReader::data_of(*event);
    if (!data) continue;
    types.push_back(type_of(*data));
    auto runs = std::count(types.begin(), types.end(), "done");
    // The number of notes equals the number of finished runs exactly when the current run has no
    // note yet. In the second run, with one "done" seen and one note sent, the first text delta
    // sends "note 1" and later deltas send nothing.
    if (types.back() == "text_delta" && notes.size() == static_cast<std::size_t>(runs)) {
      // The run number makes each text different, so the duplicate check does not refuse it.
      auto ok = post(id, "/interject", R"({"text":"note )" + std::to_string(runs) + R"("})");
      ASSERT_EQ(ok.status, 200) << ok.body;
      notes.push_back(*Uuid::parse(std::string(boost::json::parse(ok.body).at("message_id").as_string())));
    }
  }
  // The fourth note is accepted although no run will follow to deliver it: the cap limits
  // continuations, not interjections.
  ASSERT_EQ(notes.size(), 4u);
  EXPECT_EQ(std::count(types.begin(), types.end(), "done"), 4);
  EXPECT_EQ(std::count(types.begin(), types.end(), "interjection_delivered"), 3);
  EXPECT_EQ(logs.count("auto-continuation cap (3) reached; pending Interjections left as undelivered"), 1u);
  for (std::size_t i = 0; i < notes.size(); ++i) {
    auto row = pool().exec("SELECT delivered_iteration FROM agent_messages WHERE message_id = $1",
                           {pg::uuid(notes[i])});
    // The first three rows say 0, delivered between runs. The last stays NULL, so the stored
    // message can still be recognised as undelivered.
    EXPECT_EQ(row[0].get<std::optional<std::int32_t>>(0),
              i < 3 ? std::optional<std::int32_t>(0) : std::nullopt)
        << i;
  }
  EXPECT_EQ(llm_.requests().size(), 4u);
}

TEST_F(ChatTurn, AReconnectWithLastEventIdGetsTheRestWithoutGapOrRepeat) {
  Uuid id = conversation(user_);
  std::vector<std::string> pieces;
  for (int i = 0; i < 30; ++i) pieces.push_back(sse::text("w" + std::to_string(i) + " "));
  pieces.push_back(sse::finish("stop"));
  pieces.push_back(std::string(sse::kDone));
  // Thirty words at 40 ms each keep the turn running for over a second, enough to drop the
  // connection and come back midway.
  llm_.push(Reply::sse(pieces).pause_each(40ms));
  auto reader = send(id, "Count");
  std::vector<std::string> ids;
  while (ids.size() < 10) {
    auto event = reader->next();
    ASSERT_TRUE(event);
    // Events without an id are passed over, since only numbered ones can be resumed from.
    if (auto event_id = SseReader::id_of(*event)) ids.push_back(*event_id);
  }
  reader->reset();
  // An id is the stream's id, a dash and a counter from 0. Splitting at the last dash holds even
  // if the stream's id contains dashes.
  auto dash = ids.back().rfind('-');
  const std::string stream_id = ids.back().substr(0, dash);
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], stream_id + "-" + std::to_string(i)) << i;

  // The header names the last event the client has seen, so replay starts one after it. Ten events
  // carry the numbers 0 to 9, and the first one expected here is 10.
  SseReader again(port(), "GET", "/api/agent/conversations/" + id.str() + "/stream",
                  {"Last-Event-ID: " + ids.back()});
  ASSERT_EQ(again.status(), 200);
  std::size_t expected = ids.size();
  std::string last_type;
  while (auto event = again.next()) {
    auto event_id = SseReader::id_of(*event);
    auto data = SseReader::data_of(*event);
    // Only events with both an id and data take part in the count; others would make the numbering
    // look broken.
    if (!event_id || !data) continue;
    EXPECT_EQ(*event_id, stream_id + "-" + std::to_string(expected));
    ++expected;
    last_type = type_of(*data);
  }
  EXPECT_GT(expected, ids.size() + 20);  // the rest of the 30 deltas came
  EXPECT_EQ(last_type, "done");
}

TEST_F(ChatTurn, AConversationWhoseProviderIsGoneRefusesTheMessage) {
  namespace local = zarvo_backend::services::local_provider_service;
  // The global choice would work: local mode with a live provider.
  auto live = local::create(pool(), user_, {"live", "custom", llm_.url("/v1"), "m", std::nullopt});
  local::set_active(pool(), user_, live.id);
  local::set_use_local(pool(), user_, true);

  // The conversation remembers the provider it was created with. Removing that provider orphans
  // it, even though another one is active.
  Uuid orphaned = conversation(user_);
  auto used = store::get_session(pool(), orphaned, user_).local_provider_id;
  ASSERT_TRUE(used);
  ASSERT_TRUE(local::remove(pool(), user_, *used));
  store::NewSession s;
  s.user_id = user_;
  s.model = "gemini-2.5-pro";
  s.system_prompt = "You help.";
  s.provider_kind = "cloud";
  s.cloud_provider = "gemini";
  s.enabled_tools = std::vector<std::string>{};
  // This cloud conversation names its provider, but the test stores no key for it, so it fails for
  // a different reason than the orphaned one.
  Uuid keyless = store::create_session(pool(), s).session_id;

  struct Case {
    Uuid conversation;
    std::string text;
  };
  const Case cases[] = {
      {orphaned,
       "The local provider this conversation used is no longer available. Start a new conversation and pick "
       "another model."},
      {keyless,
       "The cloud provider 'gemini' this conversation used no longer has a stored key. Add one in Settings "
       "\u2192 "
       "LLM, or start a new conversation with another model."},
  };
  for (const auto& c : cases) {
    auto refused = post(c.conversation, "/message", R"({"message":"hello"})");
    EXPECT_EQ(refused.status, 400) << c.text;
    EXPECT_NE(refused.body.find(c.text), std::string::npos) << refused.body;
    // The refusal must come before anything is written: no message in the transcript and no row at
    // the process gate.
    EXPECT_TRUE(store::load_messages(pool(), c.conversation).empty());
    EXPECT_TRUE(
        pool().exec("SELECT 1 FROM processes WHERE object_id = $1", {pg::uuid(c.conversation)}).empty());
  }
  // The active provider points at this same fake server, so an empty request list proves that no
  // turn silently fell back to it.
  EXPECT_TRUE(llm_.requests().empty());
}

TEST_F(ChatTurn, StopEndsTheStreamWithoutDoneAndAForeignStopIs404) {
  Uuid id = conversation(user_);
  // The model accepts the call and never answers, so only the stop can end this turn.
  llm_.push(Reply::silence());
  auto reader = send(id, "Take your time");
  ASSERT_EQ(reader->status(), 200);
  std::this_thread::sleep_for(300ms);
  Uuid other = Uuid::v4();
  pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(other)});
  Uuid foreign = conversation(other);
  // A conversation of another user gets the same status as one that does not exist, and its stop
  // has no effect on the running turn.
  EXPECT_EQ(post(foreign, "/stop").status, 404);
  EXPECT_EQ(post(id, "/stop").status, 204);
  auto events = reader->rest(10s);
  // rest() also returns when its ten seconds are over, so ended() is needed to tell a closed
  // stream from a timeout.
  EXPECT_TRUE(reader->ended());
  for (auto& d : events) EXPECT_NE(type_of(d), "done");
  // The stop drops the cached conversation, so the next turn has to rebuild its state from the
  // stored messages.
  EXPECT_FALSE(zarvo_backend::agent::turns::get_conversation_store()->contains(id));
  // Stopping without a running turn succeeds as well, so a client may repeat the request.
  EXPECT_EQ(post(id, "/stop").status, 204);
}

TEST_F(ChatTurn, AMessageRightAfterAStopStartsFromWhatTheStoppedTurnStored) {
  Uuid id = conversation(user_);
  llm_.push(Reply::sse(sse::tool_call_transcript()));
  llm_.push(Reply::silence());
  auto reader = send(id, "Weather please");
  ASSERT_EQ(reader->status(), 200);
  // Reading up to the tool result makes sure that the first call is answered before the stop; the
  // transcript checks below depend on that pair.
  while (auto event = reader->next()) {
    auto data = SseReader::data_of(*event);
    if (data && type_of(*data) == "tool_result") break;
  }
  for (int i = 0; i < 400 && llm_.requests().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(llm_.requests().size(), 2u);  // the turn waits for its second answer

  // The conversation's transcript lock is held, so the stopped turn cannot store its answered
  // call yet: a new turn that started now would not see it.
  auto holder = pool().begin();
  // The key must be built exactly as the transcript code builds it, or the lock would hold nothing
  // back. It belongs to the transaction, so ending that transaction releases it.
  holder.exec("SELECT pg_advisory_xact_lock(hashtextextended('agent conversation ' || $1::text, 0))",
              {pg::uuid(id)});
  EXPECT_EQ(post(id, "/stop").status, 204);
  llm_.push(answer("In Celsius then."));
  std::atomic<bool> answered = false;
  std::unique_ptr<SseReader> next;
  // The message goes out on its own thread because it may get no answer until the lock is
  // released, and this thread is the one that releases it.
  std::thread sender([&] {
    next = send(id, "In Celsius");
    answered = true;
  });
  // Gives the new message up to a second to be answered too early. With correct waiting the loop
  // runs its full length; a turn that started at once would end it sooner and miss the stored
  // call.
  for (int i = 0; i < 100 && !answered; ++i) std::this_thread::sleep_for(10ms);
  holder.rollback();
  // The join comes before next is read, so the plain pointer needs no guard of its own; only the
  // flag is shared while both threads run.
  sender.join();
  ASSERT_EQ(next->status(), 200);
  auto events = next->rest();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(type_of(events.back()), "done");
  for (auto& d : reader->rest(10s)) EXPECT_NE(type_of(d), "done");

  // The new turn's model call carries the stopped turn's answered call, and the transcript
  // keeps the turns apart: the first turn's call and result before the second message.
  auto requests = llm_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[2].body.find("call_1"), std::string::npos);
  auto messages = store::load_messages(pool(), id);
  std::vector<std::string> texts;
  for (const auto& m : messages) texts.push_back(m.role + " " + boost::json::serialize(m.content));
  // The five are the first message, the tool call, its result, the second message and the new
  // answer. The texts are printed on a mismatch to show which one is missing or out of place.
  ASSERT_EQ(messages.size(), 5u) << ::testing::PrintToString(texts);
  EXPECT_NE(texts[1].find("tool_use"), std::string::npos) << texts[1];
  EXPECT_NE(texts[2].find("tool_result"), std::string::npos) << texts[2];
  EXPECT_NE(texts[3].find("In Celsius"), std::string::npos) << texts[3];
  EXPECT_EQ(messages[4].role, "assistant");
}

TEST_F(ChatTurn, APathScopeEditDuringATurnHoldsForTheNextTurn) {
  Uuid id = conversation(user_);
  llm_.push(answer("Hello.", 150ms));
  auto reader = send(id, "Hello");
  ASSERT_EQ(reader->status(), 200);
  ASSERT_TRUE(reader->next());  // the turn is running: it holds the conversation's state
  // The random part keeps the name from turning up in a prompt by accident, so finding it proves
  // that the edit got there.
  const std::string folder = "/srv/scoped-" + Uuid::v4().str();
  // The running turn started with the old scope. If it put that scope back when it finished, this
  // edit would be lost, although the route had answered 200.
  auto edit =
      zarvo_test::http_request("PATCH", backend_->url("/api/agent/conversations/" + id.str() + "/paths"),
                               {{"Content-Type", "application/json"}},
                               R"({"input_folders":[")" + folder + R"("],"scope_to_paths":true})");
  ASSERT_EQ(edit.status, 200) << edit.body;
  EXPECT_EQ(type_of(reader->rest().back()), "done");

  // The next turn works in the edited scope and its prompt names the folder.
  llm_.push(answer("Scoped."));
  EXPECT_EQ(type_of(send(id, "Go on")->rest().back()), "done");
  auto requests = llm_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body.find(folder), std::string::npos);
  EXPECT_NE(requests[1].body.find(folder), std::string::npos);
  bool scoped = false;
  // The cached entry is examined under the store's lock and only a flag leaves the callback, so no
  // reference into the map outlives the lock.
  zarvo_backend::agent::turns::get_conversation_store()->with_lock([&](auto& map) {
    auto it = map.find(id);
    scoped = it != map.end() && it->second.scope.scope_to_paths &&
             it->second.scope.input_folders == std::vector<std::string>{folder};
  });
  EXPECT_TRUE(scoped);
}

TEST_F(ChatTurn, ARenameWhileTheFirstMessageNamesTheConversationIsKept) {
  Uuid id = conversation(user_);
  // The conversation's row is held, so the turn's naming waits on it with the title still
  // empty; the user's rename commits first.
  auto holder = pool().begin();
  // This lock strength blocks an UPDATE of the row but not the key-share locks of foreign key
  // checks, so rows that refer to the conversation can still be inserted meanwhile.
  holder.exec("SELECT 1 FROM agent_sessions WHERE session_id = $1 FOR NO KEY UPDATE", {pg::uuid(id)});
  llm_.push(answer("Hi."));
  auto reader = send(id, "Name me after this");
  ASSERT_EQ(reader->status(), 200);
  bool waiting = false;
  // Waits up to five seconds until PostgreSQL reports the naming statement as blocked. The pattern
  // matches the beginning of that statement, so rewording it in the store requires the same change
  // here. The polling query starts with SELECT and cannot match itself.
  for (int i = 0; i < 500 && !waiting; ++i) {
    waiting = !pool()
                   .exec(
                       "SELECT 1 FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND query LIKE "
                       "'UPDATE agent_sessions SET title%'")
                   .empty();
    if (!waiting) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(waiting);
  // The rename runs in the transaction that already holds the row, so it does not wait for itself.
  holder.exec("UPDATE agent_sessions SET title = 'Mine', updated_at = now() WHERE session_id = $1",
              {pg::uuid(id)});
  // The commit wakes the blocked UPDATE, which then checks its condition again on the new version
  // of the row. The title is no longer empty, so the generated one is not written.
  holder.commit();
  EXPECT_EQ(type_of(reader->rest().back()), "done");
  EXPECT_EQ(store::get_session(pool(), id, user_).title, "Mine");
}

TEST_F(ChatTurn, ATurnWaitingForTheGateRefusesInterjectionsAndAStopFailsItsRow) {
  namespace gate = zarvo_backend::services::process_gate;
  auto& g = *backend_->state().process_gate;
  // With a single slot, one placeholder process is enough to keep the chat turn queued.
  g.set_limit(1);
  auto holder = g.enqueue(pool(), user_, gate::ProcessKind::Transform, std::nullopt, "hold", std::nullopt,
                          std::nullopt);
  // The permit has to stay in scope until the end of the test; giving it up would let the queued
  // turn start.
  auto permit = g.acquire(pool(), holder);
  Uuid id = conversation(user_);
  auto reader = send(id, "Queued message");
  // The stream opens with 200 while the turn is still waiting for its slot, so this status does
  // not mean that the turn has begun.
  ASSERT_EQ(reader->status(), 200);
  std::this_thread::sleep_for(300ms);
  auto early = post(id, "/interject", R"({"text":"hi"})");
  // Interjections are accepted only once the turn runs. A queued turn counts as none, hence the
  // same text as for an idle conversation.
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(early.body, "no running turn — use POST /message");
  EXPECT_EQ(post(id, "/stop").status, 204);
  auto events = reader->rest(10s);
  EXPECT_TRUE(reader->ended());
  EXPECT_TRUE(events.empty());
  // A stopped waiting turn must not leave its row queued, or the gate would keep an entry that
  // nobody is waiting on.
  EXPECT_EQ(process_status(id), "failed");
  auto row = pool().exec("SELECT error FROM processes WHERE object_id = $1", {pg::uuid(id)});
  ASSERT_EQ(row.size(), 1);
  EXPECT_EQ(row[0].get<std::optional<std::string>>(0), "Stopped before it started");
  // The message is not in the transcript: a turn that never got its slot stores nothing.
  EXPECT_TRUE(store::load_messages(pool(), id).empty());
}

TEST_F(ChatTurn, StreamRouteAnswers204WithoutATurnAnd404ForOthers) {
  Uuid id = conversation(user_);
  auto idle =
      zarvo_test::http_request("GET", backend_->url("/api/agent/conversations/" + id.str() + "/stream"));
  // No turn means nothing to resume, which is a normal state and not an error. An unknown id gives
  // 404, and one that is not a UUID gives 400.
  EXPECT_EQ(idle.status, 204);
  EXPECT_TRUE(idle.body.empty());
  auto unknown = zarvo_test::http_request(
      "GET", backend_->url("/api/agent/conversations/" + Uuid::v4().str() + "/stream"));
  EXPECT_EQ(unknown.status, 404);
  auto bad = zarvo_test::http_request("GET", backend_->url("/api/agent/conversations/nope/stream"));
  EXPECT_EQ(bad.status, 400);
}

TEST(ChatTurnHelpers, TitleFromTheFirstMessage) {
  using zarvo_backend::agent::turns::generate_title_from_message;
  const std::string sixty(60, 'a');
  struct Case {
    std::string message;
    std::string title;
  };
  // Titles are trimmed and end at the first line break. Sixty bytes fit unchanged, while 61 are
  // cut to 60 plus "...". In the case with 52 + 1 + 27 = 80 bytes, a cut at 60 would fall inside
  // the second word, so it moves back to the space and keeps the 52.
  const Case cases[] = {
      {"", ""},
      {"  hi  ", "hi"},
      {"first\r\nsecond", "first"},
      {sixty, sixty},
      {sixty + "b", sixty + "..."},
      {std::string(52, 'x') + " " + std::string(27, 'y'), std::string(52, 'x') + "..."},
      // Byte 60 falls inside "é": the cut moves back to the character's start.
      {std::string(59, 'a') + "\u00e9" + "zz", std::string(59, 'a') + "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(generate_title_from_message(c.message), c.title) << c.message;
}

TEST(ChatTurnHelpers, ReferencesOnlyWhenPresentWithSortedKeys) {
  using namespace zarvo_backend::agent::turns;
  // With nothing referenced there is no value at all, not an empty object, so the message carries
  // no references.
  EXPECT_FALSE(build_user_message_references({}));
  UserMessageReferences r;
  // The fields are set in another order than the expected text lists them: the output is sorted by
  // key, and each symbol pair becomes an object with file_path and name.
  r.file_paths = {"/a"};
  r.invoked_symbols = {{"/a", "f"}};
  r.invoked_row_id = *Uuid::parse("11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(boost::json::serialize(*build_user_message_references(r)),
            R"({"file_paths":["/a"],"invoked_row_id":"11111111-2222-4333-8444-555555555555",)"
            R"("invoked_symbols":[{"file_path":"/a","name":"f"}]})");
}

TEST(ChatTurnHelpers, OnlyAbsoluteExistingFoldersCount) {
  auto dir = std::filesystem::temp_directory_path() / ("zarvo-roots-" + Uuid::v4().str());
  std::filesystem::create_directories(dir / "sub");
  std::ofstream(dir / "file.txt") << "x";
  // The relative path, the empty one, the plain file and the missing folder are dropped. The last
  // two inputs resolve to the same folder, so it is listed once.
  auto got = zarvo_backend::routes::agent::existing_absolute_folders(
      {"relative/dir", "", (dir / "file.txt").string(), (dir / "missing").string(),
       (dir / "sub" / "..").string(), dir.string()});
  // The expected path is made canonical too, because the system's temporary directory may itself
  // be reached through a symbolic link.
  EXPECT_EQ(got, std::vector<std::string>{std::filesystem::canonical(dir).string()});
  std::filesystem::remove_all(dir);
}

}  // namespace
