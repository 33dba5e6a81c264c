/*
 * Runs a backend inside the test process and lets tests drive it over HTTP while they put rows
 * straight into its database. SetUp scripts the model server, creates the caller, points two
 * environment variables at that user, creates the shared entity type the caller owns and then
 * starts the backend. Plain requests go through call; event streams go through open_stream and
 * next_block, which splits the text into named events and comments. The row helpers write to the
 * database the backend reads, so a test can insert a state and ask for it in the next request.
 */
#pragma once
// The automation routes served on 127.0.0.1 over the suite's database, with a process gate, the
// default provider and the LLM both played by a scripted OpenAI-compatible server, and short
// keep-alives; each test acts as a fresh user. Runs, sessions and batches are written through SQL
// where a test needs a state that a real run only passes through.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_state.hpp"
#include "backend/agent/sse_reader.hpp"
#include "backend/auth/auth_test_support.hpp"
#include "backend/entity_test_support.hpp"
#include "llm_core/openai.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "services/processes/process_gate.hpp"
#include "support/fake_llm_server.hpp"
#include "support/http_client.hpp"
#include "support/openai_scripts.hpp"
#include "support/pg_harness.hpp"

namespace zarvo_automation_test {

namespace pg = platform::pg;
namespace bj = boost::json;
using platform::Uuid;

// Used for both the run start stream and the subscriber stream, so a pause of 900 ms spans about
// six intervals and a test sees comments without waiting long.
inline constexpr std::chrono::milliseconds kShortKeepAlive{150};

// One block of an event stream: an event with its name and data, or a comment.
struct StreamBlock {
  std::string name;  // empty for a comment
  // Stays a JSON null when the block is a comment or carries no data.
  bj::value data;
  std::optional<std::string> comment;
};

class AutomationRoutes : public zarvo_test::DatabaseSuite {
 protected:
  void SetUp() override {
    // Replies to model calls that a test does not script itself, so a run can finish without any
    // setup.
    llm_.set_fallback(answer("Done."));
    caller_ = new_user();
    act_as(caller_);
    tasks_ = zarvo_entity_test::create_shared_type(
        pool(), caller_, R"([{"name":"title","field_type":"text","required":false}])", "Tasks");
    start_backend();
  }
  void TearDown() override {
    // The server goes first, so that no request is still being handled when the two user variables
    // are released.
    backend_.reset();
    org_env_.reset();
    user_env_.reset();
  }

  // (Re)starts the backend; `adjust` changes the state first.
  void start_backend(const std::function<void(zarvo_backend::AppState&)>& adjust = {}) {
    // The old backend is destroyed before the new state is built, so two never run side by side
    // over the same database.
    backend_.reset();
    auto state = zarvo_auth_test::state_on(shared_pool());
    state.process_gate = zarvo_backend::services::process_gate::ProcessGate::load(shared_pool());
    // The base URL points at the scripted server, so calls to the default provider show up in
    // llm_.requests().
    state.default_llm = std::make_shared<zarvo_llm_core::openai::OpenAIProvider>(
        zarvo_llm_core::openai::OpenAIProvider::with_base_url("test-key", llm_.url("/v1"), "test-model"));
    state.run_start_keep_alive = kShortKeepAlive;
    state.run_stream_keep_alive = kShortKeepAlive;
    // Runs after the defaults above, so a test can replace any of them, and before the state is
    // moved into the backend.
    if (adjust) adjust(state);
    backend_ = std::make_unique<zarvo_auth_test::RunningBackend>(std::move(state));
  }
  // The reference belongs to the running backend and dangles after the next start_backend.
  const zarvo_backend::AppState& state() const { return backend_->state(); }

  // The requests of the user from here on.
  void act_as(const Uuid& user) {
    // Both old guards are destroyed before the new ones are made. A plain assignment would build
    // the new guard first and destroy the old one afterwards, so the old guard's cleanup would hit
    // the value just set.
    org_env_.reset();
    user_env_.reset();
    user_env_ = std::make_unique<zarvo_auth_test::ScopedEnv>("ZARVO_USER_ID", user.str().c_str());
    org_env_ = std::make_unique<zarvo_auth_test::ScopedEnv>("ZARVO_ORG_USER_ID", user.str().c_str());
  }

  static Uuid new_user() {
    const Uuid user = Uuid::v4();
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
    return user;
  }

  zarvo_test::HttpAnswer call(const std::string& method, const std::string& path,
                              const std::optional<std::string>& body = std::nullopt) const {
    // Without a body no Content-Type is sent either.
    if (!body) return zarvo_test::http_request(method, backend_->url(path));
    return zarvo_test::http_request(method, backend_->url(path), {{"Content-Type", "application/json"}},
                                    body);
  }
  // Throws when the body is not JSON, so an empty 204 answer has to be checked through its body
  // text instead.
  static bj::value json(const zarvo_test::HttpAnswer& answer) { return bj::parse(answer.body); }
  static std::string message(const zarvo_test::HttpAnswer& answer) {
    return std::string(json(answer).at("error").at("message").as_string());
  }

  std::uint16_t port() const { return static_cast<std::uint16_t>(std::stoi(backend_->url("").substr(17))); }
  std::unique_ptr<zarvo_test::SseReader> open_stream(const std::string& method, const std::string& path,
                                                     const std::string& body = {}) const {
    std::vector<std::string> headers;
    if (method == "POST") headers.push_back("Content-Type: application/json");
    return std::make_unique<zarvo_test::SseReader>(port(), method, path, headers, body);
  }
  // The next block of the stream; none once it ended (or nothing came in 30 s).
  static std::optional<StreamBlock> next_block(zarvo_test::SseReader& reader) {
    auto block = reader.next();
    if (!block) return std::nullopt;
    StreamBlock out;
    // ": keep-alive" gives "keep-alive" and a bare ":" gives an empty text; only one space after
    // the colon is dropped.
    if (block->starts_with(":")) {
      out.comment = block->size() > 1 && (*block)[1] == ' ' ? block->substr(2) : block->substr(1);
      return out;
    }
    auto name = block->find("event: ");
    if (name != std::string::npos) {
      auto end = block->find('\n', name);
      // Skips the 7 characters of "event: ". For "event: row_done" followed by a newline at 15,
      // the length is 15 - 0 - 7 = 8, which is "row_done".
      out.name = block->substr(name + 7, end == std::string::npos ? std::string::npos : end - name - 7);
    }
    if (auto data = zarvo_test::SseReader::data_of(*block)) out.data = bj::parse(*data);
    return out;
  }
  static std::vector<StreamBlock> read_all(zarvo_test::SseReader& reader) {
    // Blocks until the stream ends, so whatever ends it must already be under way when this is
    // called.
    std::vector<StreamBlock> out;
    while (auto block = next_block(reader)) out.push_back(std::move(*block));
    return out;
  }
  static std::vector<std::string> event_names(const std::vector<StreamBlock>& blocks) {
    // Comments are left out because their number depends on timing, while the order of events does
    // not.
    std::vector<std::string> out;
    for (const auto& b : blocks)
      if (!b.comment) out.push_back(b.name);
    return out;
  }

  static zarvo_test::Reply answer(const std::string& text) {
    namespace sse = zarvo_test::openai_sse;
    return zarvo_test::Reply::sse(
        {sse::text(text), sse::finish("stop"), sse::usage(5, 2), std::string(sse::kDone)});
  }

  // An agent-mode workflow of the user over the Tasks type, with one step unless `with_steps` is
  // false; the id is given or new.
  Uuid workflow_of(const Uuid& user, bool with_steps = true, const std::optional<Uuid>& id = std::nullopt,
                   const std::string& name = "Runs") const {
    // A missing id is bound as NULL, and COALESCE then lets the database generate one.
    const auto workflow_id =
        pool()
            .exec(
                "INSERT INTO unified_workflows (workflow_id, user_id, name, execution_mode, "
                "input_entity_type_ids, "
                "accepted_input_kinds, require_approval) VALUES (COALESCE($1, gen_random_uuid()), $2, $3, "
                "'agent', $4, '{rows}', false) RETURNING workflow_id",
                {pg::uuid(id), pg::uuid(user), pg::text(name), pg::jsonb("[\"" + tasks_.str() + "\"]")})
            .one()
            .get<Uuid>(0);
    // A workflow without steps is refused at run start, which tests use to get a refusal at a
    // known point.
    if (with_steps)
      pool().exec(
          "INSERT INTO unified_workflow_steps (workflow_id, step_order, step_type, content) VALUES ($1, 1, "
          "'user_prompt', 'Look at it')",
          {pg::uuid(workflow_id)});
    return workflow_id;
  }
  Uuid task_row(const std::string& title) const {
    // The title is pasted into the JSON unescaped, so it must hold no quote or backslash.
    return zarvo_entity_test::insert_shared_row(pool(), tasks_, caller_, R"({"title":")" + title + "\"}");
  }
  static std::string rows_body(const std::vector<Uuid>& rows, const std::string& extra = "") {
    std::string ids;
    // Two ids become "a","b" and no ids leave an empty array. `extra` is appended after the input
    // object and so has to begin with a comma.
    for (const auto& r : rows) ids += (ids.empty() ? "\"" : ",\"") + r.str() + "\"";
    return R"({"input":{"kind":"rows","input_row_ids":[)" + ids + "]}" + extra + "}";
  }

  // A run row written directly: its status, session ids and times as SQL expressions.
  static Uuid run_row(const Uuid& workflow_id, const Uuid& user, const std::string& status,
                      const std::optional<std::vector<Uuid>>& sessions = std::vector<Uuid>{},
                      const std::string& started_at = "now()", const std::string& completed_at = "NULL") {
    // The two times are spliced into the statement as SQL, so a literal timestamp needs its own
    // single quotes. Missing sessions are stored as NULL, which differs from the empty array of
    // the default; the ids need not belong to existing sessions.
    return pool()
        .exec(
            "INSERT INTO unified_workflow_runs (workflow_id, user_id, status, execution_mode, session_ids, "
            "started_at, completed_at) VALUES ($1, $2, $3::workflow_run_status, 'agent', $4, " +
                started_at + ", " + completed_at + ") RETURNING run_id",
            {pg::uuid(workflow_id), pg::uuid(user), pg::text(status),
             sessions ? pg::uuid_array(*sessions) : pg::null(pg::oid::kUuidArray)})
        .one()
        .get<Uuid>(0);
  }
  static Uuid session_of(const Uuid& user, const std::optional<std::vector<Uuid>>& input_rows = std::nullopt,
                         std::int32_t input_tokens = 0, std::int32_t output_tokens = 0,
                         const std::string& created_at = "now()") {
    // As in run_row, missing input rows become NULL rather than an empty array, and created_at is
    // spliced in as SQL.
    return pool()
        .exec(
            "INSERT INTO agent_sessions (user_id, model, system_prompt, input_row_ids, total_input_tokens, "
            "total_output_tokens, created_at) VALUES ($1, 'm1', 'p', $2, $3, $4, " +
                created_at + ") RETURNING session_id",
            {pg::uuid(user), input_rows ? pg::uuid_array(*input_rows) : pg::null(pg::oid::kUuidArray),
             pg::int4(input_tokens), pg::int4(output_tokens)})
        .one()
        .get<Uuid>(0);
  }
  static std::string run_status(const Uuid& run_id) {
    // The column is an enum, so it is cast to text to be read as a string.
    return pool()
        .exec("SELECT status::text FROM unified_workflow_runs WHERE run_id = $1", {pg::uuid(run_id)})
        .one()
        .get<std::string>(0);
  }

  // Declared before backend_, and so destroyed after it: the model server outlives the backend
  // that calls it.
  zarvo_test::FakeLlmServer llm_;
  Uuid caller_;
  Uuid tasks_;
  std::unique_ptr<zarvo_auth_test::ScopedEnv> user_env_;
  std::unique_ptr<zarvo_auth_test::ScopedEnv> org_env_;
  std::unique_ptr<zarvo_auth_test::RunningBackend> backend_;
};

}  // namespace zarvo_automation_test
