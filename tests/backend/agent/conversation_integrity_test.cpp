// The stored conversation over the real chat routes: every message stored once and in order,
// every tool call answered, whatever the model's service sends (a repeated message, a stop,
// U+0000, a call closed by "stop" or cut by "length", a stream that breaks off, calls
// without ids). The model is a fake OpenAI-compatible server on 127.0.0.1.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <set>
#include <thread>

#include "agent/tool_sets.hpp"
#include "agent/turns/conversation_store.hpp"
#include "app_state.hpp"
#include "backend/auth/auth_test_support.hpp"
#include "local_conversation.hpp"
#include "platform/pg.hpp"
#include "services/conversations/agent_session_service.hpp"
#include "sse_reader.hpp"
#include "support/fake_llm_server.hpp"
#include "support/http_client.hpp"
#include "support/openai_scripts.hpp"
#include "support/pg_harness.hpp"

namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;
namespace pg = platform::pg;
namespace sse = zarvo_test::openai_sse;
namespace store = zarvo_backend::services::agent_session_service;
using platform::Uuid;
using zarvo_test::Reply;
using zarvo_test::SseReader;

// Keeps what the tests compare of one agent_messages row. The number is optional because the
// column is read as nullable: a row without one arrives as nullopt and then differs from any
// expected index, instead of breaking the read.
struct StoredMessage {
  std::string role;
  std::optional<std::int64_t> seq;
  bj::value content;
};

// Gives each test a user, a scripted model and a running backend of its own, while the database
// pool is shared. Tests script the model first, then drive the backend over HTTP, and check both
// the stored rows and the requests the model got.
class ConversationIntegrity : public zarvo_test::DatabaseSuite {
 protected:
  // Starts the backend and then adds the row for user_, before any test body creates a
  // conversation for that user.
  void SetUp() override {
    backend_ = std::make_unique<zarvo_auth_test::RunningBackend>(zarvo_test::chat_state(shared_pool()));
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user_)});
  }
  // Takes the backend down while the other members, the fake model among them, still exist, so a
  // turn that is still open at shutdown does not call into a destroyed server.
  void TearDown() override { backend_.reset(); }

  // Skips 17 characters, the length of the scheme (7), the dotted loopback host (9) and the colon
  // (1), and reads the digits that follow. A backend address with another host spelling would need
  // another offset.
  std::uint16_t port() const { return static_cast<std::uint16_t>(std::stoi(backend_->url("").substr(17))); }
  Uuid conversation() { return zarvo_test::local_conversation(pool(), user_, llm_); }

  // Hands back the reader with the event stream still open, so a test can post a stop or an
  // interjection while the turn runs. The caller drains it with rest().
  std::unique_ptr<SseReader> send(const Uuid& id, const std::string& message) {
    bj::object body{{"message", message}};
    return std::make_unique<SseReader>(port(), "POST", "/api/agent/conversations/" + id.str() + "/message",
                                       std::vector<std::string>{"Content-Type: application/json"},
                                       bj::serialize(body));
  }
  // The events of a whole turn, as parsed JSON.
  std::vector<bj::object> turn(const Uuid& id, const std::string& message) {
    auto reader = send(id, message);
    // An EXPECT, because gtest's ASSERT macros return without a value and so cannot be used in a
    // function that returns the events.
    EXPECT_EQ(reader->status(), 200);
    std::vector<bj::object> events;
    // Parsing throws on an event that is not JSON, and as_object() on one that is not an object,
    // so a malformed event fails the test by itself.
    for (const auto& data : reader->rest()) events.push_back(bj::parse(data).as_object());
    return events;
  }
  // For the control routes under a conversation, such as /stop and /interject, which answer with a
  // plain status and body instead of a stream.
  zarvo_test::HttpAnswer post(const Uuid& id, const std::string& tail, const std::string& body = "{}") {
    return zarvo_test::http_request("POST", backend_->url("/api/agent/conversations/" + id.str() + tail),
                                    {{"Content-Type", "application/json"}}, body);
  }
  // The stored transcript in the order a restart reads it back.
  std::vector<StoredMessage> stored(const Uuid& id) {
    std::vector<StoredMessage> out;
    // The order comes from load_messages alone. The sequence number is fetched separately for each
    // message id, so a test can hold the two against each other.
    for (const auto& m : store::load_messages(pool(), id)) {
      auto seq = pool()
                     .exec("SELECT seq FROM agent_messages WHERE message_id = $1", {pg::uuid(m.message_id)})
                     .one()
                     .get<std::optional<std::int64_t>>(0);
      out.push_back({m.role, seq, m.content});
    }
    return out;
  }
  // The shortest complete reply: one piece of text, a "stop" finish, the usage figures and the end
  // marker. A turn that gets it ends without calling a tool.
  static Reply answer(const std::string& text, std::chrono::milliseconds pause = 0ms) {
    return Reply::sse({sse::text(text), sse::finish("stop"), sse::usage(12, 3), std::string(sse::kDone)})
        .pause_each(pause);
  }
  // The `messages` of the n-th request the model received.
  bj::array request_messages(std::size_t n) {
    auto requests = llm_.requests();
    // Requests are counted from 0 over the whole test. An index past the end gives an empty array,
    // so a request that was never made shows up as a wrong size in the caller.
    if (n >= requests.size()) return {};
    return bj::parse(requests[n].body).at("messages").as_array();
  }

  // gtest builds a new fixture object for each test, so each test has a fresh user id and its rows
  // do not mix with those of another test.
  const Uuid user_ = Uuid::v4();
  // Must stay below user_: members are initialised in the order of declaration and this one reads
  // user_'s text. It is in place before SetUp builds the backend.
  zarvo_auth_test::ScopedEnv acting_{"ZARVO_USER_ID", user_.str().c_str()};
  // Replies are pushed ahead of the turn that uses them, in the order in which the backend will
  // ask for them.
  zarvo_test::FakeLlmServer llm_;
  std::unique_ptr<zarvo_auth_test::RunningBackend> backend_;
};

// Keeps the order of the stream, so back() tells how the turn ended. An event without a "type"
// makes at() throw.
std::vector<std::string> stream_event_types(const std::vector<bj::object>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.emplace_back(e.at("type").as_string());
  return out;
}

std::vector<std::string> error_texts(const std::vector<bj::object>& events) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (e.at("type").as_string() == "error") out.emplace_back(e.at("message").as_string());
  return out;
}

// Picks blocks by the presence of a "text" member, not by their type, and joins them without a
// separator. For an assistant message with a sentence and a tool call this gives just the
// sentence.
std::string text_of(const bj::value& content) {
  std::string out;
  for (const auto& block : content.as_array())
    if (const auto* text = block.as_object().if_contains("text")) out += text->as_string();
  return out;
}

// The ids of the tool calls and of the tool results of a transcript, in order.
std::pair<std::vector<std::string>, std::vector<std::string>> call_ids(const std::vector<StoredMessage>& ms) {
  // Two lists instead of pairs: they are equal exactly when each call has one result and the
  // results stand in the order of the calls. A missing, extra or swapped result makes them differ.
  std::vector<std::string> uses, results;
  for (const auto& m : ms)
    for (const auto& block : m.content.as_array()) {
      const auto& b = block.as_object();
      if (b.at("type").as_string() == "tool_use") uses.emplace_back(b.at("id").as_string());
      if (b.at("type").as_string() == "tool_result") results.emplace_back(b.at("tool_use_id").as_string());
    }
  return {uses, results};
}

// Both the question and the answer repeat word for word, so storage that told messages apart by
// their content would lose the second exchange. Four rows must come out, not two.
TEST_F(ConversationIntegrity, AMessageSentTwiceIsStoredTwiceInOrder) {
  Uuid id = conversation();
  llm_.push(answer("Carrying on."));
  llm_.push(answer("Carrying on."));
  EXPECT_EQ(stream_event_types(turn(id, "continue")).back(), "done");
  EXPECT_EQ(stream_event_types(turn(id, "continue")).back(), "done");

  auto messages = stored(id);
  ASSERT_EQ(messages.size(), 4u);
  const char* roles[] = {"user", "assistant", "user", "assistant"};
  for (std::size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(messages[i].role, roles[i]) << i;
    // Numbers start at 0 and leave no gap, here 0 to 3, the same as the position in the loaded
    // transcript.
    EXPECT_EQ(messages[i].seq, static_cast<std::int64_t>(i)) << i;
  }
  EXPECT_EQ(text_of(messages[2].content), "continue");
  // The second request carried the first exchange whole.
  EXPECT_EQ(request_messages(1).size(), 4u);  // system, user, assistant, user
}

// The stopped question never gets an answer, so the transcript has two user messages in a row:
// question, question, answer, question, answer, numbered 0 to 4.
TEST_F(ConversationIntegrity, AStoppedTurnsMessageStaysInItsPlaceAfterARestart) {
  Uuid id = conversation();
  // The model accepts the request and says nothing, which keeps the turn running until the stop
  // arrives.
  llm_.push(Reply::silence());
  auto reader = send(id, "First question");
  ASSERT_EQ(reader->status(), 200);
  // Status 200 shows just that the stream has opened. The pause gives the turn time to get as far
  // as waiting for the model before it is stopped.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(post(id, "/stop").status, 204);
  // Reads the stopped stream to its end, so the next message does not meet a turn that is still
  // closing.
  reader->rest(10s);

  llm_.push(answer("Second answer."));
  EXPECT_EQ(stream_event_types(turn(id, "Second question")).back(), "done");
  // A restart: the conversation is read back from the store.
  zarvo_backend::agent::turns::get_conversation_store()->drop(id);
  llm_.push(answer("Third answer."));
  EXPECT_EQ(stream_event_types(turn(id, "Third question")).back(), "done");

  auto messages = stored(id);
  ASSERT_EQ(messages.size(), 5u);
  const std::string texts[] = {"First question", "Second question", "Second answer.", "Third question",
                               "Third answer."};
  for (std::size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(text_of(messages[i].content), texts[i]) << i;
    EXPECT_EQ(messages[i].seq, static_cast<std::int64_t>(i)) << i;
  }
  // Request 0 met the silence, 1 was the second question, and 2 is the first one made after the
  // drop. It holds the system prompt, then four stored messages, so the unanswered question sits
  // at index 1 and the newest at 4.
  auto sent = request_messages(2);
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[1].at("content").as_string(), "First question");
  EXPECT_EQ(sent[4].at("content").as_string(), "Third question");
}

// PostgreSQL can hold U+0000 neither in text nor in jsonb, so a message that kept it could not be
// inserted. Both ways in are tried: a raw byte in the text and an escape inside the tool
// arguments.
TEST_F(ConversationIntegrity, NulInTextAndToolArgumentsIsStoredAsTheReplacementCharacter) {
  Uuid id = conversation();
  llm_.push(Reply::sse({sse::text(std::string("before\0after", 12)),
                        sse::tool_calls({{0, "call_nul", "read_tool_result", R"({"ref_id":"x\u0000y"})"}}),
                        sse::finish("tool_calls"), std::string(sse::kDone)}));
  llm_.push(answer("Done."));
  auto events = turn(id, "Go");
  EXPECT_TRUE(error_texts(events).empty());

  zarvo_backend::agent::turns::get_conversation_store()->drop(id);
  auto messages = stored(id);
  // The question, the assistant's text with its call, the tool result and the closing "Done."
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(text_of(messages[1].content), "before\uFFFDafter");
  // Block 0 is the text and block 1 the call, in the order in which the model sent them.
  const auto& use = messages[1].content.as_array()[1].as_object();
  EXPECT_EQ(use.at("input").at("ref_id").as_string(), "x\uFFFDy");
  auto [uses, results] = call_ids(messages);
  EXPECT_EQ(uses, std::vector<std::string>{"call_nul"});
  EXPECT_EQ(results, std::vector<std::string>{"call_nul"});
  // The input of a call is also kept in agent_steps, apart from the transcript, so the replacement
  // has to hold in that table as well.
  auto step = pool().exec(
      "SELECT tool_input->>'ref_id' FROM agent_steps WHERE session_id = $1 AND step_type = 'tool_call'",
      {pg::uuid(id)});
  ASSERT_EQ(step.size(), 1);
  EXPECT_EQ(step[0].get<std::string>(0), "x\uFFFDy");
}

// What decides is whether a call's arguments are complete, not the finish reason: a whole call
// under "stop" or "length" runs, while a cut one is reported to the client and to the model.
TEST_F(ConversationIntegrity, CallsClosedByAnyFinishReasonAreRunAndACutCallIsNamed) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    // Ids expected three times over: as stored calls, as stored results and as tool messages of
    // the follow-up request.
    std::vector<std::string> answered;
    std::vector<std::string> errors;
  };
  // In the second case the arguments of call_c end inside the city's name, without the closing
  // quote and brace, so they are no valid JSON. The call_b before it is whole and still runs.
  const Case cases[] = {
      {"stop",
       {sse::tool_calls({{0, "call_a", "read_tool_result", "{}"}}), sse::finish("stop"),
        std::string(sse::kDone)},
       {"call_a"},
       {}},
      {"length with the second call cut",
       {sse::tool_calls({{0, "call_b", "read_tool_result", "{}"}}),
        sse::tool_calls({{1, "call_c", "get_weather", R"({"city":"Os)"}}), sse::finish("length"),
        sse::usage(20, 64), std::string(sse::kDone)},
       {"call_b"},
       {"The model's call to `get_weather` was cut off before its arguments were complete and was not run"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Uuid id = conversation();
    // The fake model lives as long as the test, so its requests add up over the cases. With two
    // requests a case, the first starts at 0 and the second at 2, which puts the follow-ups at 1
    // and 3.
    const std::size_t before = llm_.requests().size();
    llm_.push(Reply::sse(c.pieces));
    llm_.push(answer("Finished."));
    auto events = turn(id, "Call it");
    EXPECT_EQ(error_texts(events), c.errors);
    // The note about a cut call follows the results as a message of its own.
    auto messages = stored(id);
    ASSERT_EQ(messages.size(), c.errors.empty() ? 4u : 5u);
    auto [uses, results] = call_ids(messages);
    EXPECT_EQ(uses, c.answered);
    EXPECT_EQ(results, c.answered);
    EXPECT_EQ(text_of(messages.back().content), "Finished.");
    // The follow-up request answers the call; a cut call is explained to the model.
    auto sent = request_messages(before + 1);
    // The role is tested first because at() throws on a missing member, and tool_call_id is
    // expected just on tool messages.
    std::vector<std::string> answered;
    for (const auto& m : sent)
      if (m.at("role").as_string() == "tool" && m.at("tool_call_id").as_string().starts_with("call_"))
        answered.emplace_back(m.at("tool_call_id").as_string());
    EXPECT_EQ(answered, c.answered);
    // Searches the serialized messages as a whole, so the check does not depend on the role or the
    // place that carries the note.
    const bool explained = bj::serialize(sent).find("was cut off before its arguments") != std::string::npos;
    EXPECT_EQ(explained, !c.errors.empty());
  }
}

// None of the scripts has a finish piece or the end marker, so the backend has to notice their
// absence once the connection closes. What text had arrived is kept, and the client is told.
TEST_F(ConversationIntegrity, AStreamCutOffEndsWithAnErrorAndKeepsThePartialAnswer) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    // Expected number of messages: 2 for the question and a partial answer, 1 when no text came
    // and there is nothing to keep beside the question.
    std::size_t stored;
  };
  const Case cases[] = {
      {"mid-sentence", {sse::text("Half a sen")}, 2},
      {"inside a tool call",
       {sse::text("Let me look"), sse::tool_calls({{0, "call_x", "grep", R"({"pat)"}})},
       2},
      {"before any text", {std::string(sse::kKeepAlive)}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Uuid id = conversation();
    llm_.push(Reply::sse(c.pieces).framed(Reply::Framing::Close));
    auto events = turn(id, "Tell me");
    EXPECT_EQ(error_texts(events), std::vector<std::string>{"The model's answer was cut off"});
    // The error does not replace the regular end: a client waiting for "done" still gets it, after
    // the error.
    EXPECT_EQ(stream_event_types(events).back(), "done");
    auto messages = stored(id);
    ASSERT_EQ(messages.size(), c.stored);
    if (c.stored == 2) {
      EXPECT_EQ(messages[1].role, "assistant");
      EXPECT_FALSE(text_of(messages[1].content).empty());
      // A half-received call must not be stored, as it was never run and would stand in the
      // transcript without a result.
      EXPECT_TRUE(call_ids(messages).first.empty());
    }
  }
}

TEST_F(ConversationIntegrity, CallsWithoutIdsOrWithRepeatedIdsGetIdsOfTheirOwn) {
  Uuid id = conversation();
  // Both rounds use one conversation, so the "call_1" of the second round collides with the one
  // already stored in the first.
  for (int i = 0; i < 2; ++i) {
    // With no ids, the indexes 0 and 1 are what tells the two calls of this reply apart.
    llm_.push(Reply::sse({sse::tool_calls({{0, std::nullopt, "read_tool_result", "{}"}}),
                          sse::tool_calls({{1, std::nullopt, "read_tool_result", "{}"}}),
                          sse::finish("tool_calls"), std::string(sse::kDone)}));
    llm_.push(Reply::sse(sse::tool_call_transcript()));  // always "call_1"
    llm_.push(answer("Done."));
    EXPECT_EQ(stream_event_types(turn(id, "Round " + std::to_string(i))).back(), "done");
  }
  auto [uses, results] = call_ids(stored(id));
  // Each round makes two calls without ids and one "call_1", so two rounds make 6.
  ASSERT_EQ(uses.size(), 6u);
  EXPECT_EQ(std::set<std::string>(uses.begin(), uses.end()).size(), uses.size());
  // An id that was given or changed must appear on the result too, otherwise the result would
  // point to no call.
  EXPECT_EQ(results, uses);
  // The first "call_1" keeps its id. The second is the one that gets another.
  EXPECT_EQ(std::count(uses.begin(), uses.end(), "call_1"), 1);
}

// The interjection is sent before the stopped stream has been read to its end, so the refusal must
// follow from the stop itself and not wait for the client to see the turn finish.
TEST_F(ConversationIntegrity, AnInterjectionAfterAStopIsRefused) {
  Uuid id = conversation();
  llm_.push(Reply::silence());
  auto reader = send(id, "Take your time");
  ASSERT_EQ(reader->status(), 200);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(post(id, "/stop").status, 204);
  auto late = post(id, "/interject", R"({"text":"one more thing"})");
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(late.body, "no running turn \u2014 use POST /message");
  // Lets the turn end before the table is queried, so a late write would still be found.
  reader->rest(10s);
  EXPECT_TRUE(
      pool()
          .exec("SELECT 1 FROM agent_messages WHERE session_id = $1 AND is_interjection", {pg::uuid(id)})
          .empty());
}

TEST_F(ConversationIntegrity, TheModelIsOfferedOnlyBuiltTools) {
  // Sets up the session by hand and names no list of tools, so the request shows what is offered
  // when nothing narrows it.
  store::NewSession s;
  s.user_id = user_;
  s.model = "m";
  s.system_prompt = "You help.";
  s.provider_kind = "local";
  s.local_provider_id = zarvo_test::fake_local_provider(pool(), user_, llm_);
  Uuid id = store::create_session(pool(), s).session_id;  // every tool allowed
  llm_.push(answer("Hello."));
  turn(id, "Hi");
  auto requests = llm_.requests();
  // A plain answer calls no tool, so the turn makes one request and requests[0] is the one that
  // carries the tools.
  ASSERT_EQ(requests.size(), 1u);
  const auto tools = bj::parse(requests[0].body).at("tools").as_array();
  ASSERT_FALSE(tools.empty());
  for (const auto& t : tools) {
    const auto& function = t.at("function").as_object();
    const std::string name(function.at("name").as_string());
    EXPECT_TRUE(zarvo_backend::agent::registry::is_built_tool(name)) << name;
    EXPECT_NE(function.at("description").as_string(), "Not available in this build.") << name;
  }
  // Every tool of the sets is built now, so a local conversation is offered all of them.
  EXPECT_EQ(tools.size(), zarvo_backend::agent::registry::kDefaultToolCount +
                              zarvo_backend::agent::registry::kLocalOnlyToolCount);
}

TEST_F(ConversationIntegrity, AFailedSaveReachesTheClientAndNothingAfterItIsStored) {
  // A message the table refuses: this database's own trigger turns down a marked text.
  pool().exec(
      "CREATE FUNCTION refuse_marked_message() RETURNS TRIGGER LANGUAGE plpgsql AS $$ BEGIN "
      "IF NEW.content::text LIKE '%refuse-me%' THEN RAISE EXCEPTION 'marked message refused'; END IF; "
      "RETURN NEW; END; $$");
  // The trigger looks for the marker anywhere in the row's content as text. The user's "Go on"
  // passes, and the assistant message with "refuse-me" is turned down.
  pool().exec(
      "CREATE TRIGGER refuse_marked BEFORE INSERT ON agent_messages FOR EACH ROW EXECUTE FUNCTION "
      "refuse_marked_message()");
  Uuid id = conversation();
  llm_.push(Reply::sse({sse::text("refuse-me "), sse::tool_calls({{0, "call_r", "read_tool_result", "{}"}}),
                        sse::finish("tool_calls"), std::string(sse::kDone)}));
  // Queued in case the turn asks the model again. Either way "After." must not reach the table.
  llm_.push(answer("After."));
  auto events = turn(id, "Go on");
  // Removed before the first ASSERT, since a failing one leaves the test at once and the trigger
  // would stay for whatever uses this database next. The trigger goes first because PostgreSQL
  // will not drop a function that a trigger still needs.
  pool().exec("DROP TRIGGER refuse_marked ON agent_messages");
  pool().exec("DROP FUNCTION refuse_marked_message()");

  auto errors = error_texts(events);
  // One failed save gives one error, with no further ones for the messages that would have
  // followed it.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("The conversation could not be saved: "), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("marked message refused"), std::string::npos) << errors[0];
  // The call and its result are not stored apart: the transcript stops before the refused message.
  auto messages = stored(id);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(text_of(messages[0].content), "Go on");
}

}  // namespace
