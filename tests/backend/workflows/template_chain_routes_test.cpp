// The library chain routes over HTTP on 127.0.0.1 with the real database: list by name, create
// with its chain check and its refusals (another user's template, a mismatching pair, two equal
// orders) storing nothing when refused, an update that keeps what it does not carry and rolls
// back whole, delete, and a run against a scripted OpenAI-compatible server whose collected
// events stream once the chain is over, or a JSON error and no stream.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "backend/agent/sse_reader.hpp"
#include "backend/entities/api/entity_api_support.hpp"
#include "platform/pg.hpp"
#include "services/llm/local_provider_service.hpp"
#include "support/fake_llm_server.hpp"
#include "support/openai_scripts.hpp"
#include "support/pg_harness.hpp"

namespace {

namespace pg = platform::pg;
namespace bj = boost::json;
namespace sse = zarvo_test::openai_sse;
using platform::Uuid;
using zarvo_auth_test::ScopedEnv;
using zarvo_test::Reply;
using zarvo_test::SseReader;

// Drives the chain routes as an HTTP client and checks both the replies and the rows they leave in
// the tables. The fixture signs the caller in and makes the scripted server their active provider
// before a test body starts, so a posted run gets its answers from that script. Tests build entity
// types, then templates, then chains, because each of these refers to the ids of the one before.
// Plain replies are read as JSON, while a run goes through a stream reader whose blocks become
// named events.
constexpr const char* kChains = "/api/orchestration/workflows";

// One event of a run's stream. The payload is kept as parsed JSON, so comparisons do not depend on
// key order or spacing.
struct ChainEvent {
  std::string name;
  bj::value data;
};

class TemplateChainRoutes : public zarvo_entity_api_test::EntityApiSuite {
 protected:
  // The lines below use caller_ and pool(), which come from the base fixture, so its set-up has to
  // run first.
  void SetUp() override {
    EntityApiSuite::SetUp();
    // Held by pointer because the caller's id is known only here, while the variable must stay set
    // until TearDown.
    signed_in_ = std::make_unique<ScopedEnv>("ZARVO_USER_ID", caller_.str().c_str());
    namespace local = zarvo_backend::services::local_provider_service;
    // Creating the provider is not enough for a run to use it: it is also made the active one, by
    // the id returned here, and local providers are switched on for the caller.
    auto provider = local::create(pool(), caller_, {"fake", "custom", llm_.url("/v1"), "m", std::nullopt});
    local::set_active(pool(), caller_, provider.id);
    local::set_use_local(pool(), caller_, true);
  }
  // The reverse of SetUp: the base fixture finishes while the user variable is still set, and only
  // then is it restored.
  void TearDown() override {
    EntityApiSuite::TearDown();
    signed_in_.reset();
  }

  // Cuts the port out of the base URL: scheme with slashes, loopback address and colon take 7 + 9
  // + 1 = 17 characters. Another host or scheme would shift the cut.
  std::uint16_t port() const { return static_cast<std::uint16_t>(std::stoi(backend_->url("").substr(17))); }
  std::string at(const std::string& id) const { return std::string(kChains) + "/" + id; }

  // A prompt template of the caller through its route; its id.
  std::string make_template(const std::string& name, const std::string& prompt,
                            const std::optional<Uuid>& output, const std::vector<Uuid>& inputs = {}) const {
    bj::object body{{"name", name}, {"prompt_text", prompt}};
    // Without an output type the key is left out of the body rather than sent as null, while the
    // input list is sent even when empty.
    if (output) body["output_entity_type_id"] = output->str();
    bj::array ids;
    for (const auto& i : inputs) ids.emplace_back(i.str());
    body["input_entity_type_ids"] = std::move(ids);
    auto made = call("POST", "/api/orchestration/templates", bj::serialize(body));
    // An EXPECT, since ASSERT cannot be used in a function that returns a value. If creation
    // failed, the lookup below would throw on the missing key.
    EXPECT_EQ(made.status, 201) << made.body;
    return std::string(json(made).at("template_id").as_string());
  }
  // Turns (template id, order) pairs into a JSON array to splice into a request body. Neither
  // sorted nor checked, so tests can send shuffled or equal orders.
  static std::string steps(const std::vector<std::pair<std::string, int>>& list) {
    bj::array out;
    for (const auto& [id, order] : list)
      out.push_back(bj::object{{"template_id", id}, {"step_order", order}});
    return bj::serialize(out);
  }
  // (template_id, step_order) of a detail's steps in the order given.
  static std::vector<std::pair<std::string, std::int64_t>> step_list(const bj::value& detail) {
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (const auto& s : detail.at("steps").as_array())
      out.emplace_back(std::string(s.at("template_id").as_string()), s.at("step_order").as_int64());
    return out;
  }
  // Counts the caller's chains alone, so rows inserted for other users do not disturb the figure.
  std::int64_t chain_count() const {
    return pool()
        .exec("SELECT count(*) FROM workflows WHERE user_id = $1", {pg::uuid(caller_)})
        .one()
        .get<std::int64_t>(0);
  }

  // Posts the run and hands back the open reader. Check its status before collecting events,
  // because a refused run answers with plain JSON instead of a stream.
  std::unique_ptr<SseReader> run(const std::string& id, const std::string& body) const {
    return std::make_unique<SseReader>(port(), "POST", at(id) + "/run",
                                       std::vector<std::string>{"Content-Type: application/json"}, body);
  }
  static std::vector<ChainEvent> events_of(SseReader& reader) {
    std::vector<ChainEvent> out;
    // Reads until the reader has no further block, so this returns only once the stream has ended.
    while (auto block = reader.next()) {
      auto name = block->find("event: ");
      auto data = SseReader::data_of(*block);
      if (name == std::string::npos || !data) continue;  // a keep-alive comment
      auto end = block->find('\n', name);
      // Skips the 7 characters of the event prefix and stops before the line break. For a
      // step_done event at the block's start the break is at 16, so 16 - 0 - 7 = 9 characters are
      // taken.
      out.push_back({block->substr(name + 7, end - name - 7), bj::parse(*data)});
    }
    return out;
  }
  static std::vector<std::string> names(const std::vector<ChainEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.name);
    return out;
  }
  static Reply answer(const std::string& text) {
    return Reply::sse({sse::text(text), sse::finish("stop"), sse::usage(5, 2), std::string(sse::kDone)});
  }

  zarvo_test::FakeLlmServer llm_;
  std::unique_ptr<ScopedEnv> signed_in_;
};

// Creation goes through three refusals between two accepted chains, so the final counts and list
// show that the refused ones left nothing behind.
TEST_F(TemplateChainRoutes, CreateChecksThePairsInOrderAndAnswersInRequestOrder) {
  // The caller starts without chains, which is what lets chain_count() be compared with a fixed
  // number later.
  EXPECT_EQ(call("GET", kChains).body, R"({"data":[]})");
  const auto topics = create_type("Topic", zarvo_entity_api_test::kNameField);
  const auto ideas = create_type("Idea", zarvo_entity_api_test::kNameField);
  const auto first = make_template("first", "p", ideas, {topics});
  // Takes what the first template produces, so first then second is a valid pair. The template
  // below accepts topics only and cannot follow the first.
  const auto second = make_template("second", "q", topics, {ideas});
  const auto elsewhere = make_template("elsewhere", "r", std::nullopt, {topics});

  // Orders 2 then 1: checked as 1, 2, stored and answered in request order, read back by order.
  auto made = call("POST", kChains, R"({"name":"B chain","steps":)" + steps({{second, 2}, {first, 1}}) + "}");
  ASSERT_EQ(made.status, 201) << made.body;
  const auto detail = json(made);
  EXPECT_EQ(step_list(detail), (std::vector<std::pair<std::string, std::int64_t>>{{second, 2}, {first, 1}}));
  EXPECT_EQ(detail.at("steps").at(0).at("template_name").as_string(), "second");
  // The request had no description, and the reply still carries the key, as null.
  EXPECT_TRUE(detail.at("workflow").at("description").is_null());
  const std::string id(detail.at("workflow").at("workflow_id").as_string());
  EXPECT_EQ(step_list(json(call("GET", at(id)))),
            (std::vector<std::pair<std::string, std::int64_t>>{{first, 1}, {second, 2}}));

  // The first template's output type is missing from the second's non-empty input list.
  auto refused = call("POST", kChains, R"({"name":"x","steps":)" + steps({{first, 1}, {elsewhere, 2}}) + "}");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(message(refused), "Step 1 output type is not in step 2 input types");
  // A step of another user's template.
  const auto other = new_user();
  // Inserted by SQL because the routes act for the signed-in caller and could not create a
  // template for someone else.
  const auto theirs =
      pool()
          .exec(
              "INSERT INTO prompt_templates (user_id, name, prompt_text) VALUES ($1, 't', 'p') "
              "RETURNING template_id",
              {pg::uuid(other)})
          .one()
          .get<Uuid>(0);
  refused = call("POST", kChains, R"({"name":"x","steps":)" + steps({{theirs.str(), 1}}) + "}");
  // Another user's template is reported as not found rather than forbidden.
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(message(refused), "not found");
  // Two equal orders: the unique index refuses the second, nothing is stored.
  refused = call("POST", kChains, R"({"name":"x","steps":)" + steps({{elsewhere, 1}, {elsewhere, 1}}) + "}");
  // This template has no output type and the pair gets past the type check: the answer is the
  // database's 500, not the 400 seen above.
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(json(refused).at("error").at("code").as_string(), "DATABASE_ERROR");
  // Only the B chain is there. The equal-order request had to undo its workflow row as well as its
  // steps.
  EXPECT_EQ(chain_count(), 1);

  // An empty chain; the list is by name and carries no steps.
  made = call("POST", kChains, R"({"name":"A chain","description":"d","steps":[]})");
  ASSERT_EQ(made.status, 201);
  EXPECT_TRUE(json(made).at("steps").as_array().empty());
  // Copied by value, because the parsed reply is a temporary that ends with this statement.
  const auto list = json(call("GET", kChains)).at("data").as_array();
  ASSERT_EQ(list.size(), 2u);
  // The A chain was created after the B chain, so this order can come from the name but not from
  // the time of creation.
  EXPECT_EQ(list[0].at("name").as_string(), "A chain");
  EXPECT_EQ(list[1].at("name").as_string(), "B chain");
  EXPECT_FALSE(list[0].as_object().contains("steps"));
}

// One chain is patched several times, and each check builds on the state the previous patch left.
TEST_F(TemplateChainRoutes, UpdateKeepsWhatItDoesNotCarryAndRollsBackWhole) {
  const auto topics = create_type("Topic", zarvo_entity_api_test::kNameField);
  const auto ideas = create_type("Idea", zarvo_entity_api_test::kNameField);
  const auto first = make_template("first", "p", ideas);
  const auto second = make_template("second", "q", topics, {ideas});
  const auto mismatch = make_template("mismatch", "r", std::nullopt, {topics});
  auto made = call("POST", kChains,
                   R"({"name":"chain","description":"d","steps":)" + steps({{first, 1}, {second, 2}}) + "}");
  ASSERT_EQ(made.status, 201);
  const std::string id(json(made).at("workflow").at("workflow_id").as_string());

  // A null description counts as not carried: the name changes, while the description stays "d"
  // and both steps remain.
  auto renamed = json(call("PATCH", at(id), R"({"name":"renamed","description":null})"));
  EXPECT_EQ(renamed.at("workflow").at("name").as_string(), "renamed");
  EXPECT_EQ(renamed.at("workflow").at("description").as_string(), "d");
  EXPECT_EQ(step_list(renamed).size(), 2u);

  // The name is valid and the steps are not. Both travel in one request, so a name saved before
  // the step check would show up in the read below.
  auto refused =
      call("PATCH", at(id), R"({"name":"lost","steps":)" + steps({{first, 1}, {mismatch, 2}}) + "}");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(message(refused), "Step 1 output type is not in step 2 input types");
  auto kept = json(call("GET", at(id)));
  EXPECT_EQ(kept.at("workflow").at("name").as_string(), "renamed");
  EXPECT_EQ(step_list(kept), (std::vector<std::pair<std::string, std::int64_t>>{{first, 1}, {second, 2}}));

  // A carried step list replaces the old one completely. The order 5 is stored as sent, not
  // renumbered to 1, and a lone step has no pair to check.
  auto replaced = json(call("PATCH", at(id), R"({"steps":)" + steps({{second, 5}}) + "}"));
  EXPECT_EQ(step_list(replaced), (std::vector<std::pair<std::string, std::int64_t>>{{second, 5}}));
  // An empty array is not the same as a missing key: it removes the steps, whereas the rename
  // above left them alone.
  EXPECT_TRUE(json(call("PATCH", at(id), R"({"steps":[]})")).at("steps").as_array().empty());

  // Another user's chain is missing for every route.
  const auto other = new_user();
  const auto theirs =
      pool()
          .exec("INSERT INTO workflows (user_id, name) VALUES ($1, 'theirs') RETURNING workflow_id",
                {pg::uuid(other)})
          .one()
          .get<Uuid>(0)
          .str();
  EXPECT_EQ(call("GET", at(theirs)).status, 404);
  EXPECT_EQ(call("PATCH", at(theirs), R"({"name":"mine"})").status, 404);
  EXPECT_EQ(call("DELETE", at(theirs)).status, 404);
  // This chain has no steps either, so a 404 instead of the 400 for an empty chain shows that
  // ownership is settled first.
  EXPECT_EQ(call("POST", at(theirs) + "/run", R"({"input_rows":{}})").status, 404);
  // Read straight from the table, since the caller's routes cannot see this row. Neither the PATCH
  // nor the DELETE touched it.
  EXPECT_EQ(pool()
                .exec("SELECT name FROM workflows WHERE workflow_id = $1", {pg::uuid(*Uuid::parse(theirs))})
                .one()
                .get<std::string>(0),
            "theirs");

  EXPECT_EQ(call("DELETE", at(id)).status, 204);
  // Deleting twice is not a silent success: the second call finds no row and says so.
  auto again = call("DELETE", at(id));
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(message(again), "not found");
}

// A run with rows, one without and two refused ones share a single script of two answers, so the
// request count at the end covers them all.
TEST_F(TemplateChainRoutes, ARunStreamsItsEventsOnceTheChainIsOver) {
  const auto topics = create_type("Topic", zarvo_entity_api_test::kNameField);
  const auto ideas = create_type("Idea", zarvo_entity_api_test::kNameField);
  const auto a =
      call("POST", "/api/orchestration/entity-types/" + topics.str() + "/rows", R"({"data":{"name":"tea"}})");
  const auto b = call("POST", "/api/orchestration/entity-types/" + topics.str() + "/rows",
                      R"({"data":{"name":"jazz"}})");
  ASSERT_EQ(a.status, 201);
  ASSERT_EQ(b.status, 201);
  const std::string row_a(json(a).at("row_id").as_string());
  const std::string row_b(json(b).at("row_id").as_string());
  const auto idea = make_template("ideas", "An idea about {{Topic.name}}", ideas);
  auto made = call("POST", kChains, R"({"name":"chain","steps":)" + steps({{idea, 1}}) + "}");
  const std::string id(json(made).at("workflow").at("workflow_id").as_string());
  // One answer per input row. No fallback is set, so the script covers exactly the two calls of
  // the first run.
  llm_.push(answer(R"({"name":"tea idea"})"));
  llm_.push(answer(R"({"name":"jazz idea"})"));

  // The body maps an entity type id to a list of row ids, here one type with two rows, which gives
  // two combinations.
  auto reader =
      run(id, R"({"input_rows":{")" + topics.str() + R"(":[")" + row_a + R"(",")" + row_b + R"("]}})");
  ASSERT_EQ(reader->status(), 200);
  EXPECT_NE(reader->header().find("text/event-stream"), std::string::npos);
  EXPECT_NE(reader->header().find("no-cache"), std::string::npos);
  auto events = events_of(*reader);
  ASSERT_EQ(names(events), (std::vector<std::string>{"step_start", "step_done", "workflow_done"}));
  EXPECT_EQ(events[0].data, bj::parse(R"({"step_order":1,"template_name":"ideas","row_count":2})"));
  EXPECT_EQ(events[1].data, bj::parse(R"({"step_order":1,"rows_created":2})"));
  EXPECT_EQ(events[2].data.at("total_rows_created").as_int64(), 2);
  // The last event is the only place where the client learns the run's id, and the database checks
  // below depend on it.
  const auto run_id = *Uuid::parse(events[2].data.at("run_id").as_string());
  // The run queues its output as pending changes under its own id, one for each of the two
  // answers.
  EXPECT_EQ(
      pool()
          .exec("SELECT count(*) FROM pending_entity_changes WHERE source_id = $1 AND status = 'pending' AND "
                "source_type = 'workflow'",
                {pg::uuid(run_id)})
          .one()
          .get<std::int64_t>(0),
      2);
  EXPECT_EQ(pool()
                .exec("SELECT status::text FROM workflow_runs WHERE run_id = $1", {pg::uuid(run_id)})
                .one()
                .get<std::string>(0),
            "completed");

  // No input rows: the empty events.
  reader = run(id, R"({"input_rows":{}})");
  ASSERT_EQ(reader->status(), 200);
  events = events_of(*reader);
  ASSERT_EQ(names(events), (std::vector<std::string>{"step_start", "step_done", "workflow_done"}));
  EXPECT_EQ(events[0].data.at("row_count").as_int64(), 0);
  EXPECT_EQ(events[2].data.at("total_rows_created").as_int64(), 0);

  // A row of another user: a JSON 404 and no stream; an empty chain: 400.
  const auto other = new_user();
  // The row belongs to another user's type but is sent under the caller's own topic type, so the
  // type passes and the row itself has to be refused.
  const auto their_row =
      shared_row(create_shared_type(other, zarvo_entity_api_test::kNameField), other, R"({"name":"x"})");
  auto refused = call("POST", at(id) + "/run",
                      R"({"input_rows":{")" + topics.str() + R"(":[")" + their_row.str() + R"("]}})");
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(message(refused), "not found");
  auto empty = call("POST", kChains, R"({"name":"empty","steps":[]})");
  refused = call("POST", at(std::string(json(empty).at("workflow").at("workflow_id").as_string())) + "/run",
                 R"({"input_rows":{}})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(message(refused), "Workflow has no steps");
  // Still the two calls of the first run: neither the empty run nor the refused ones reached the
  // model.
  EXPECT_EQ(llm_.requests().size(), 2u);
}

}  // namespace
