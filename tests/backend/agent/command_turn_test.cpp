// Shell commands in chat turns over the real routes: a fake OpenAI-compatible server on
// 127.0.0.1 scripts "execute_command" calls; commands run under sh in a write root. A run's
// progress reaches the turn's event stream and its file change the review queue; a denied
// line is queued, approved over HTTP, and its outcome reaches the model in the next message.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>

#include "agent/tools/commands/execute_command_tool.hpp"
#include "app_state.hpp"
#include "backend/auth/auth_test_support.hpp"
#include "local_conversation.hpp"
#include "platform/pg.hpp"
#include "services/agent_config/user_agent_defaults_service.hpp"
#include "services/conversations/agent_session_service.hpp"
#include "sse_reader.hpp"
#include "support/fake_llm_server.hpp"
#include "support/http_client.hpp"
#include "support/openai_scripts.hpp"
#include "support/pg_harness.hpp"
#include "support/test_util.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace pg = platform::pg;
namespace sse = zarvo_test::openai_sse;
using platform::Uuid;
using zarvo_test::Reply;
using zarvo_test::SseReader;

// Fixture that gives a test its own user, conversation, write root and running backend, with llm_
// standing in for the model. turn() queues the replies the backend will fetch, and send() posts
// one message and returns the stream as parsed events, which of_type() and result_of() pick apart.
// Replies have to be queued before the message is posted, because the backend asks for them while
// that request is open.
class CommandTurn : public zarvo_test::DatabaseSuite {
 protected:
  void SetUp() override {
    backend_ = std::make_unique<zarvo_auth_test::RunningBackend>(zarvo_test::chat_state(shared_pool()));
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user_)});
    zarvo_backend::services::user_agent_defaults_service::set_agent_shell(pool(), user_, "sh");
    // The review queue is searched by a path built from root_, so symlinks in the temporary
    // directory's path are resolved here, once.
    root_ = fs::canonical(tmp_.path).string();
    zarvo_backend::services::agent_session_service::NewSession s;
    s.user_id = user_;
    s.model = "m";
    s.system_prompt = "You help.";
    s.provider_kind = "local";
    s.local_provider_id = zarvo_test::fake_local_provider(pool(), user_, llm_);
    s.enabled_tools = std::vector<std::string>{"execute_command"};
    conversation_ = zarvo_backend::services::agent_session_service::create_session(pool(), s).session_id;
  }
  // The backend goes first so that no request can start another refresh, and the wait ends before
  // members such as tmp_ are destroyed.
  void TearDown() override {
    backend_.reset();
    zarvo_backend::agent::tools::execute_command::wait_for_project_map_refreshes();
  }
  std::uint16_t port() const { return static_cast<std::uint16_t>(std::stoi(backend_->url("").substr(17))); }

  // One turn: the model calls execute_command with `args`, then answers "Done.".
  std::vector<bj::object> turn(const bj::object& args, bj::object body = {}) {
    // The model is asked twice in such a turn, so two replies are queued in order: this one ends
    // with "tool_calls", and the next is used once the tool result has gone back.
    llm_.push(Reply::sse({sse::tool_calls({{0, "call_run", "execute_command", bj::serialize(args)}}),
                          sse::finish("tool_calls"), sse::usage(10, 2), std::string(sse::kDone)}));
    llm_.push(
        Reply::sse({sse::text("Done."), sse::finish("stop"), sse::usage(10, 2), std::string(sse::kDone)}));
    return send(std::move(body));
  }
  // Sends one message and reads its event stream to the end, so the turn is over on return. The
  // body may carry extra members, but "message" and "fs_write_roots" are overwritten here.
  std::vector<bj::object> send(bj::object body) {
    body["message"] = "go";
    body["fs_write_roots"] = bj::array{bj::value(root_)};
    SseReader reader(port(), "POST", "/api/agent/conversations/" + conversation_.str() + "/message",
                     {"Content-Type: application/json"}, bj::serialize(body));
    EXPECT_EQ(reader.status(), 200);
    std::vector<bj::object> events;
    // An event that isn't a JSON object makes the parse or as_object() throw, which fails the
    // test.
    for (auto& data : reader.rest()) events.push_back(bj::parse(data).as_object());
    return events;
  }
  static std::vector<bj::object> of_type(const std::vector<bj::object>& events, const char* type) {
    std::vector<bj::object> out;
    for (const auto& e : events)
      if (e.at("type") == type) out.push_back(e);
    return out;
  }
  // The tool result's content is a string holding JSON text, hence the second parse. It suits only
  // results with a JSON body; a plain refusal would throw here.
  static bj::object result_of(const std::vector<bj::object>& events) {
    auto results = of_type(events, "tool_result");
    EXPECT_EQ(results.size(), 1u);
    // EXPECT_EQ doesn't stop the function, so this guard keeps results[0] from being read when
    // there is none.
    if (results.empty()) return {};
    return bj::parse(results[0].at("content").as_string()).as_object();
  }

  // A random id keeps a test's rows apart from those of other tests in the shared database. It
  // must stay above acting_, whose initializer reads it, since members are built in declaration
  // order.
  const Uuid user_ = Uuid::v4();
  zarvo_auth_test::ScopedEnv acting_{"ZARVO_USER_ID", user_.str().c_str()};
  zarvo_test::FakeLlmServer llm_;
  zarvo_test::TempDir tmp_;
  std::string root_;
  Uuid conversation_;
  std::unique_ptr<zarvo_auth_test::RunningBackend> backend_;
};

TEST_F(CommandTurn, ARunStreamsProgressAndStagesTheFileItWrote) {
  auto events = turn({{"command", "printf abcd > notes.txt && cat notes.txt"}, {"working_dir", root_}});
  auto progress = of_type(events, "tool_progress");
  // At least two events are needed: the printed line at the front and the closing status at the
  // back.
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.front().at("tool_use_id"), "call_run");
  // Neither printf nor cat adds a newline here, yet the progress message ends in one, while the
  // staged content below stays "abcd".
  EXPECT_EQ(progress.front().at("message"), "abcd\n");
  EXPECT_EQ(progress.back().at("message"), "✔ Done (exit code: 0)");
  auto result = result_of(events);
  EXPECT_EQ(result.at("status"), "changes_detected");
  const auto& file = result.at("changed_files").as_array().at(0);
  // The file didn't exist before the run, so its old size is 0; "abcd" gives the 4 new bytes.
  EXPECT_EQ(file.at("bytes_old"), 0);
  EXPECT_EQ(file.at("bytes_new"), 4);
  auto row = pool()
                 .exec(
                     "SELECT source_type, source_id, proposed_content FROM pending_filesystem_changes WHERE "
                     "user_id = $1 AND path = $2",
                     {pg::uuid(user_), pg::text(root_ + "/notes.txt")})
                 .one();
  EXPECT_EQ(row.get<std::string>(0), "command");
  EXPECT_EQ(row.get<std::optional<Uuid>>(1), conversation_);
  EXPECT_EQ(row.get<std::optional<std::string>>(2), "abcd");

  // A folder outside the roots: the refusal, and nothing runs.
  zarvo_test::TempDir outside;
  // A second turn in the same conversation. Its content is a plain error text, so the result is
  // read through of_type() rather than result_of().
  auto refused = turn({{"command", "printf x > marker"}, {"working_dir", outside.path.string()}});
  auto results = of_type(refused, "tool_result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].at("is_error"), true);
  EXPECT_NE(std::string(results[0].at("content").as_string()).find("is outside the Write Allowlist"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(outside.path / "marker"));
}

TEST_F(CommandTurn, ADeniedLineIsQueuedApprovedAndItsOutcomeReachesTheModel) {
  // The directory has to exist first, or its survival before approval and its removal after would
  // prove nothing.
  fs::create_directories(fs::path(root_) / "build");
  auto events = turn({{"command", "rm -rf build && echo removed"}, {"working_dir", root_}});
  // No progress event appears, because the line is held back instead of being run.
  EXPECT_TRUE(of_type(events, "tool_progress").empty());
  auto result = result_of(events);
  EXPECT_EQ(result.at("status"), "pending_approval");
  EXPECT_EQ(result.at("denylisted"), true);
  EXPECT_EQ(result.at("binary"), "rm");
  EXPECT_TRUE(fs::exists(fs::path(root_) / "build"));
  const std::string id(result.at("approval_id").as_string());
  EXPECT_EQ(
      pool()
          .exec("SELECT status FROM pending_command_approvals WHERE approval_id = $1 AND session_id = $2",
                {pg::uuid(*Uuid::parse(id)), pg::uuid(conversation_)})
          .one()
          .get<std::string>(0),
      "pending");

  auto approved =
      zarvo_test::http_request("POST", backend_->url("/api/agent/command-approvals/" + id + "/approve"),
                               {{"Content-Type", "application/json"}}, "{}");
  ASSERT_EQ(approved.status, 200) << approved.body;
  // The directory is already gone when the approve request returns, so the command runs within
  // that request.
  EXPECT_FALSE(fs::exists(fs::path(root_) / "build"));

  // One reply is enough here, as this turn has no tool call and the model is asked once.
  llm_.push(
      Reply::sse({sse::text("Seen."), sse::finish("stop"), sse::usage(10, 2), std::string(sse::kDone)}));
  send({{"resolved_command_ids", bj::array{bj::value(id)}}});
  // The body is raw JSON text, where a newline is written as a backslash and an n; the patterns
  // below therefore search for "\\n".
  const auto last = llm_.requests().back().body;
  EXPECT_NE(last.find("[Command approval results"), std::string::npos) << last;
  EXPECT_NE(last.find("$ rm -rf build && echo removed\\nstatus: executed; exit code: 0"), std::string::npos)
      << last;
  EXPECT_NE(last.find("--- stdout ---\\nremoved"), std::string::npos) << last;
}

}  // namespace
