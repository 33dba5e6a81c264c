// The agent's tables on the real database: stored results, iteration snapshots, the
// outbox guard, active checklist items, loop limits and registry prices.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "agent/blob_store.hpp"
#include "agent/loop/agentic_loop.hpp"
#include "agent/loop/loop_limits.hpp"
#include "agent/tool.hpp"
#include "platform/pg.hpp"
#include "services/agent_config/user_loop_limits_service.hpp"
#include "services/conversations/agent_iteration_snapshot_service.hpp"
#include "services/conversations/checklist_service.hpp"
#include "support/pg_harness.hpp"
#include "support/test_util.hpp"

namespace {

namespace pg = platform::pg;
namespace json = boost::json;
namespace blob_store = zarvo_backend::agent::blob_store;
namespace snapshots = zarvo_backend::services::agent_iteration_snapshot_service;
using platform::Uuid;
using zarvo_backend::agent::tool::ToolContext;
using zarvo_backend::agent::tool::ToolError;

// Runs the agent's storage functions against live tables and then reads the rows back with plain
// SQL, so both the returned values and the stored columns are pinned. Many tests start from
// new_session, whose id ties blobs, snapshots, checklist items and queued actions to one
// conversation. A fresh random user id per test keeps the rows of one test apart from those of
// another. Refusals by the schema surface as pg::Error, while refusals by the tool layer surface
// as ToolError with a kind and a display text.
class AgentStore : public zarvo_test::DatabaseSuite {
 protected:
  // Sets four columns and leaves the rest to the table, which the first test relies on to see the
  // defaults. The id is made by the database and comes back through RETURNING.
  Uuid new_session(bool capture = true) {
    return pool()
        .exec(
            "INSERT INTO agent_sessions (user_id, model, system_prompt, capture_snapshots) VALUES ($1, 'm', "
            "'s', $2) "
            "RETURNING session_id",
            {pg::uuid(user_), pg::boolean(capture)})
        .one()
        .get<Uuid>(0);
  }
  // The statement must yield one row whose first column is a bigint, the type that count(*) has in
  // PostgreSQL.
  std::int64_t count(const std::string& sql, std::initializer_list<pg::Param> params = {}) {
    return pool().exec(sql, params).one().get<std::int64_t>(0);
  }
  // Nothing in the fixture inserts this id into users, so a test that needs the parent row adds it
  // itself.
  Uuid user_ = Uuid::v4();
};

TEST_F(AgentStore, NewSessionTakesItsColumnDefaultsAndRefusesBadShapes) {
  auto id = new_session();
  auto row = pool().exec("SELECT * FROM agent_sessions WHERE session_id = $1", {pg::uuid(id)}).one();
  EXPECT_EQ(row.get<std::string>("status"), "active");
  EXPECT_EQ(row.get<std::string>("entry_point"), "freeform");
  EXPECT_EQ(row.get<std::string>("final_summary_mode"), "merged");
  EXPECT_EQ(row.get<std::int32_t>("next_turn_default_n"), 5);
  EXPECT_TRUE(row.is_null("enabled_tools"));
  EXPECT_FALSE(row.get<bool>("scope_to_paths"));
  // Each statement breaks one rule: the letter case of a mode, the upper bound of a number, and
  // the provider kind twice. 'cloud' is a kind that conversations do use together with a
  // cloud_provider, but this row was created without one. A refused UPDATE changes nothing, so the
  // next statement meets the same row.
  for (const char* bad : {"UPDATE agent_sessions SET final_summary_mode = 'Merged' WHERE session_id = $1",
                          "UPDATE agent_sessions SET next_turn_default_n = 1001 WHERE session_id = $1",
                          "UPDATE agent_sessions SET provider_kind = 'cloud' WHERE session_id = $1",
                          "UPDATE agent_sessions SET provider_kind = 'other' WHERE session_id = $1"}) {
    EXPECT_THROW(pool().exec(bad, {pg::uuid(id)}), pg::Error) << bad;
  }
}

TEST_F(AgentStore, StoredBodiesComeBackOnlyWithinTheirConversationAndGoWithIt) {
  auto session = new_session();
  auto other = new_session();
  // The accented letter takes two bytes in UTF-8, so the body has 2 + 4096 = 4098 bytes but only
  // 4097 characters. The sizes checked below would differ if characters were counted.
  std::string body = "é" + std::string(4096, 'x');
  auto handle = blob_store::persist(pool(), session, "call_1", "web_search", 2, "sum", body, "web_search");
  EXPECT_EQ(handle.size_bytes, body.size());
  // Compared as exact text, so the order of the keys counts too. The ref_id is the one part that
  // changes from run to run.
  EXPECT_EQ(handle.to_json(), R"({"kind":"web_search","ref_id":")" + handle.ref_id.str() +
                                  R"(","size_bytes":4098,"status":"success","summary":"sum"})");
  auto blob = blob_store::fetch(pool(), session, handle.ref_id);
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->body, body);
  EXPECT_EQ(blob->size_bytes, 4098);
  EXPECT_EQ(blob->status, "success");
  EXPECT_EQ(blob->kind, "web_search");
  // The reference exists, but the session is part of the lookup: another conversation of the same
  // user gets an empty result, not an error.
  EXPECT_FALSE(blob_store::fetch(pool(), other, handle.ref_id));
  // Only the conversation row is deleted here. Its stored bodies must go with it, or they would
  // stay behind with no conversation through which to fetch them.
  pool().exec("DELETE FROM agent_sessions WHERE session_id = $1", {pg::uuid(session)});
  EXPECT_EQ(
      count("SELECT count(*) FROM agent_tool_result_blobs WHERE ref_id = $1", {pg::uuid(handle.ref_id)}), 0);
}

TEST_F(AgentStore, BodyAboveTheLimitIsStoredCutAtACharacterBoundaryAndTheSummarySaysSo) {
  auto session = new_session();
  // Two-byte characters across the limit: the cut cannot fall inside one.
  std::string body(blob_store::kMaxStoredBodyBytes - 1, 'a');
  // With a limit of L bytes, the first accented letter occupies bytes L and L+1. A cut at L would
  // split it, so the cut moves back to L-1, and the whole body is L+3 bytes long.
  body += "éé";
  auto handle = blob_store::persist(pool(), session, "c", "fetch_url", 1, "sum.", body, "fetch_url");
  // The handle reports the size of the body as given, whereas the fetched blob below reports the
  // size that was kept. A caller can tell from the two that something was dropped.
  EXPECT_EQ(handle.size_bytes, body.size());
  const auto stored = blob_store::kMaxStoredBodyBytes - 1;
  // The notice is appended to the caller's summary after a space and names both sizes. The same
  // text is stored with the blob, so a later fetch shows it as well.
  EXPECT_EQ(handle.summary, "sum. Only the first " + std::to_string(stored) + " of the body's " +
                                std::to_string(body.size()) + " bytes were stored; the rest was dropped.");
  auto blob = blob_store::fetch(pool(), session, handle.ref_id);
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->body.size(), stored);
  EXPECT_EQ(blob->size_bytes, static_cast<std::int32_t>(stored));
  EXPECT_EQ(blob->summary, handle.summary);
  // The text is three bytes long. A limit of 2 ends inside the second character and drops it
  // whole, while a limit of 3 just fits everything.
  EXPECT_EQ(blob_store::cut_at_char_boundary("aé", 2), "a");
  EXPECT_EQ(blob_store::cut_at_char_boundary("aé", 3), "aé");
}

// The full tool list is written when it differs from what came before and left NULL when it is
// unchanged, so a reader of such a row has to look back to an earlier row for the list.
TEST_F(AgentStore, SecondSnapshotWithTheSameToolsStoresNoFullListAndCompletionFillsTheRow) {
  auto session = new_session();
  EXPECT_TRUE(snapshots::capture_enabled_for_session(pool(), session));
  EXPECT_FALSE(snapshots::capture_enabled_for_session(pool(), new_session(false)));
  // An unknown conversation counts as capture switched off; it does not raise an error.
  EXPECT_FALSE(snapshots::capture_enabled_for_session(pool(), Uuid::v4()));

  std::vector<zarvo_llm_core::types::Message> messages{zarvo_llm_core::types::Message::user("hi")};
  std::vector<zarvo_llm_core::types::ToolDefinition> tools{{"grep", "d", json::object{}}};
  // The snapshot keeps pointers to the two vectors, so they must outlive each insert. This is also
  // why the later push_back on tools reaches the third insert without setting s.tools again.
  snapshots::PreCallSnapshot s;
  s.session_id = session;
  s.turn_id = Uuid::v4();
  s.iteration = 1;
  s.messages = &messages;
  s.tools = &tools;
  auto first = snapshots::insert_pre_call(pool(), s);
  s.iteration = 2;
  auto second = snapshots::insert_pre_call(pool(), s);
  // The iteration is still 2 here, so session, turn and iteration all repeat those of the second
  // row.
  EXPECT_THROW(snapshots::insert_pre_call(pool(), s), pg::Error) << "one row per iteration of a turn";
  tools.push_back({"read_file", "d", json::object{}});
  s.iteration = 3;
  auto third = snapshots::insert_pre_call(pool(), s);

  // Reads the column as an optional, so a NULL list comes back empty and can be told apart from a
  // stored empty list.
  auto full_of = [&](const Uuid& id) {
    return pool()
        .exec("SELECT tools_full FROM agent_iteration_snapshots WHERE snapshot_id = $1", {pg::uuid(id)})
        .one()
        .get<std::optional<std::string>>(0);
  };
  ASSERT_TRUE(full_of(first));
  EXPECT_EQ(json::parse(*full_of(first)),
            json::parse(R"([{"name":"grep","description":"d","input_schema":{}}])"));
  EXPECT_FALSE(full_of(second));
  EXPECT_TRUE(full_of(third));

  // The four counts are told apart by position alone: the first lands in actual_input_tokens and
  // the last in actual_cache_read_tokens. Distinct numbers make a swapped column show up.
  snapshots::complete_post_call(pool(), second, {5, 6, 7, 8}, "tool_use");
  auto row =
      pool().exec("SELECT * FROM agent_iteration_snapshots WHERE snapshot_id = $1", {pg::uuid(second)}).one();
  EXPECT_EQ(row.get<std::int32_t>("actual_input_tokens"), 5);
  EXPECT_EQ(row.get<std::int32_t>("actual_cache_read_tokens"), 8);
  EXPECT_EQ(row.get<std::string>("stop_reason"), "tool_use");
  EXPECT_FALSE(row.is_null("completed_at"));
  EXPECT_EQ(row.get<std::int16_t>("capture_version"), 1);
  // The conversation's own prompt is 's', but the snapshot was given none. The row records what
  // the caller passed and does not look the prompt up.
  EXPECT_EQ(row.get<std::string>("system_prompt"), "");
}

TEST_F(AgentStore, ApprovalGuardQueuesTheCallAndAnswersPendingApproval) {
  ToolContext ctx;
  ctx.db = shared_pool();
  ctx.user_id = user_;
  ctx.require_approval = true;
  ctx.session_id = new_session();
  ctx.tool_use_id = "toolu_1";
  // With require_approval set, the guard writes a pending row and returns a result that answers
  // the tool call. An engaged optional is therefore the sign that the call was queued.
  auto result = zarvo_backend::agent::tool::maybe_enqueue_external_action(
      ctx, "send_email", json::parse(R"({"to":"a@b"})"), "Email to a@b");
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->is_error());
  auto answer = json::parse(result->content);
  auto id = std::string(answer.at("pending_action_id").as_string());
  // The model reads this text, so it is compared whole. The id is taken from the parsed answer
  // first because it is new on each run.
  EXPECT_EQ(
      result->content,
      R"({"message":"External action queued for review: Email to a@b. Awaiting user approval in Automation > Outbox.","pending_action_id":")" +
          id + R"(","status":"pending_approval","tool":"send_email"})");
  auto row =
      pool()
          .exec("SELECT * FROM pending_external_actions WHERE action_id = $1", {pg::uuid(*Uuid::parse(id))})
          .one();
  EXPECT_EQ(row.get<std::string>("status"), "pending");
  EXPECT_EQ(row.get<std::string>("source_type"), "agent");
  EXPECT_EQ(row.get<Uuid>("source_id"), *ctx.session_id);
  EXPECT_EQ(row.get<std::string>("triggering_tool_call_id"), "toolu_1");
  // Ties the guard to the loop: awaits_approval has to recognise the very text the guard produced,
  // so a change to the answer's shape must keep both in step.
  EXPECT_TRUE(zarvo_backend::agent::agentic_loop::awaits_approval(result->content));

  // A second pool on the same database is closed to make the insert fail. The suite's shared pool
  // stays open for whatever runs next.
  auto closed = pg::Pool::connect(url());
  closed->close();
  ctx.db = closed;
  try {
    zarvo_backend::agent::tool::maybe_enqueue_external_action(ctx, "send_email", json::object{}, "x");
    FAIL() << "a failed enqueue is an error";
  } catch (const ToolError& e) {
    // A failed enqueue must throw. An empty result would look like a call that needs no approval,
    // and the action could then go ahead.
    EXPECT_EQ(e.kind(), ToolError::Kind::Internal);
    EXPECT_TRUE(e.display().starts_with("Internal error: Failed to enqueue external action: "))
        << e.display();
  }
}

// A random id matches no entity type. The message repeats the id and names the tool that lists
// real ones, so the model can correct its next call.
TEST_F(AgentStore, EntityTypeExistenceIsCheckedForTheUser) {
  ToolContext ctx;
  ctx.db = shared_pool();
  ctx.user_id = user_;
  auto id = Uuid::v4();
  try {
    zarvo_backend::agent::tool::validate_entity_type_exists(ctx, id);
    FAIL();
  } catch (const ToolError& e) {
    EXPECT_EQ(e.display(),
              "Invalid input: Entity type " + id.str() +
                  " does not exist or is not accessible. Call `list_entity_types` to see real UUIDs and "
                  "retry with one of those.");
  }
}

TEST_F(AgentStore, ActiveChecklistItemsInPositionOrder) {
  auto session = new_session();
  // The rows go in as positions 2, 1, 0, 3, so the expected order "a", "b" can only come from
  // sorting by position. The done and skipped items must be filtered out, which leaves two of the
  // four.
  for (auto [pos, text, status] : {std::tuple{2, "b", "pending"}, std::tuple{1, "a", "in_progress"},
                                   std::tuple{0, "done", "done"}, std::tuple{3, "s", "skipped"}}) {
    pool().exec(
        "INSERT INTO agent_session_checklist_items (session_id, position, text, status) VALUES ($1,$2,$3,$4)",
        {pg::uuid(session), pg::int4(pos), pg::text(text), pg::text(status)});
  }
  EXPECT_THROW(
      pool().exec("INSERT INTO agent_session_checklist_items (session_id, position, text) VALUES ($1, 0, '')",
                  {pg::uuid(session)}),
      pg::Error);
  auto items = zarvo_backend::services::checklist_service::list_active_items(pool(), session);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].text, "a");
  EXPECT_EQ(items[1].text, "b");
  // The inserts did not name this column, so it reads back as an empty optional.
  EXPECT_FALSE(items[0].triggering_tool_call_id);
}

TEST_F(AgentStore, LoopLimitsTakeOverridesOneByOne) {
  namespace limits = zarvo_backend::agent::loop_limits;
  pool().exec("INSERT INTO users (user_id) VALUES ($1) ON CONFLICT DO NOTHING", {pg::uuid(user_)});
  // The empty braces are the base configuration. The two flags choose the row of defaults: first
  // cloud or local, then workflow or manual.
  auto local_manual = limits::resolve_loop_config(pool(), user_, {}, false, false);
  EXPECT_EQ(local_manual.max_iterations, 20u);
  EXPECT_EQ(local_manual.max_same_tool_same_input, 6u);
  EXPECT_EQ(local_manual.stuck_cap, 8u);
  EXPECT_EQ(local_manual.max_consecutive_tool_errors, 2u);
  EXPECT_EQ(local_manual.max_tokens, 8192u) << "other fields stay as given";
  // The four optionals stand in a fixed order and the third is the stuck cap. An empty one means
  // no override, so max_iterations keeps its default of 20 below.
  zarvo_backend::services::user_loop_limits_service::set_loop_limit(
      pool(), user_, "local", "manual", {std::nullopt, std::nullopt, 3, std::nullopt});
  auto changed = limits::resolve_loop_config(pool(), user_, {}, false, false);
  EXPECT_EQ(changed.stuck_cap, 3u);
  EXPECT_EQ(changed.max_iterations, 20u);
  // The override was stored for local and manual. This combination still has a stuck cap of 8,
  // which shows that overrides do not leak from one pair to another.
  auto cloud_workflow = limits::resolve_loop_config(pool(), user_, {}, true, true);
  EXPECT_EQ(cloud_workflow.max_iterations, 12u);
  EXPECT_EQ(cloud_workflow.stuck_cap, 8u);
  auto cloud_manual = limits::resolve_loop_config(pool(), user_, {}, true, false);
  EXPECT_EQ(cloud_manual.max_iterations, 30u);
  EXPECT_EQ(cloud_manual.max_consecutive_tool_errors, 3u);
  auto local_workflow = limits::resolve_loop_config(pool(), user_, {}, false, true);
  EXPECT_EQ(local_workflow.max_iterations, 8u);
  EXPECT_EQ(local_workflow.stuck_cap, 6u);
}

TEST_F(AgentStore, RegistryPriceUsesInputAndOutputPricesOnly) {
  namespace loop = zarvo_backend::agent::agentic_loop;
  pool().exec("INSERT INTO users (user_id) VALUES ($1) ON CONFLICT DO NOTHING", {pg::uuid(user_)});
  // Without a registry row the cost is unknown, and unknown is not the same as a cost of zero.
  EXPECT_EQ(loop::lookup_cost_from_registry(pool(), user_, "openai", "gpt-x", 1000, 500), std::nullopt);
  pool().exec(
      "INSERT INTO user_model_registry (user_id, provider, model_id, display_name, cost_input_per_m) "
      "VALUES ($1, 'openai', 'gpt-x', 'X', 2000000)",
      {pg::uuid(user_)});
  // Prices are per million tokens: 1000 input tokens * 2000000 / 1000000 = 2000. The row has no
  // output price, so the 500 output tokens add nothing and the result is still a number.
  EXPECT_EQ(loop::lookup_cost_from_registry(pool(), user_, "openai", "gpt-x", 1000, 500), 2000u);
  // The provider is derived from the model's name. A name that fits no known provider gives no
  // value, not a default provider.
  EXPECT_EQ(loop::provider_for_model("claude-3"), "anthropic");
  EXPECT_EQ(loop::provider_for_model("deepseek-chat"), "deepseek");
  EXPECT_EQ(loop::provider_for_model("mistral-large"), std::nullopt);
}

TEST_F(AgentStore, DeletingAPresetOrPersonaClearsTheDefaultsAndTheConversationLabels) {
  pool().exec("INSERT INTO users (user_id) VALUES ($1) ON CONFLICT DO NOTHING", {pg::uuid(user_)});
  auto preset = pool()
                    .exec("INSERT INTO tool_presets (user_id, name) VALUES ($1, 'P') RETURNING preset_id",
                          {pg::uuid(user_)})
                    .one()
                    .get<Uuid>(0);
  // The persona refers to the preset as well, so the preset has three referring rows when it is
  // deleted below.
  auto persona = pool()
                     .exec(
                         "INSERT INTO personas (user_id, name, system_prompt, tool_preset_id) "
                         "VALUES ($1, 'A', 'x', $2) RETURNING persona_id",
                         {pg::uuid(user_), pg::uuid(preset)})
                     .one()
                     .get<Uuid>(0);
  auto session = new_session();
  pool().exec("UPDATE agent_sessions SET preset_id = $2, persona_id = $3 WHERE session_id = $1",
              {pg::uuid(session), pg::uuid(preset), pg::uuid(persona)});
  pool().exec(
      "INSERT INTO user_agent_defaults (user_id, default_preset_id, default_persona_id) VALUES ($1, $2, $3)",
      {pg::uuid(user_), pg::uuid(preset), pg::uuid(persona)});
  EXPECT_THROW(pool().exec("UPDATE user_agent_defaults SET default_preset_id = $2 WHERE user_id = $1",
                           {pg::uuid(user_), pg::uuid(Uuid::v4())}),
               pg::Error)
      << "a default preset must exist";
  // The preset goes first, while the persona, the defaults and the conversation still point at it.
  // Both deletes must pass without being blocked by those references.
  pool().exec("DELETE FROM tool_presets WHERE preset_id = $1", {pg::uuid(preset)});
  pool().exec("DELETE FROM personas WHERE persona_id = $1", {pg::uuid(persona)});
  auto defaults =
      pool()
          .exec("SELECT default_preset_id, default_persona_id FROM user_agent_defaults WHERE user_id = $1",
                {pg::uuid(user_)})
          .one();
  EXPECT_TRUE(defaults.is_null(0));
  EXPECT_TRUE(defaults.is_null(1));
  // Reading with one() also shows that the conversation itself survived; only its two labels were
  // cleared.
  auto labels =
      pool()
          .exec("SELECT preset_id, persona_id FROM agent_sessions WHERE session_id = $1", {pg::uuid(session)})
          .one();
  EXPECT_TRUE(labels.is_null(0));
  EXPECT_TRUE(labels.is_null(1));
}

}  // namespace
