// Transform runs over the real route: the caller's active local provider is a fake
// OpenAI-compatible server on 127.0.0.1 with scripted answers, the process gate is the real one
// and every answer lands in the real review queue.
#include <gtest/gtest.h>

#include <thread>

#include "backend/agent/sse_reader.hpp"
#include "backend/entities/api/entity_api_support.hpp"
#include "models/workflows/orchestration_templates.hpp"
#include "services/llm/local_provider_service.hpp"
#include "services/processes/process_gate.hpp"
#include "services/templates/template_service.hpp"
#include "services/templates/transform_service.hpp"
#include "support/fake_llm_server.hpp"
#include "support/openai_scripts.hpp"

namespace zarvo_entity_api_test {
namespace {

using namespace std::chrono_literals;
namespace sse = zarvo_test::openai_sse;
namespace gate = zarvo_backend::services::process_gate;
namespace model = zarvo_backend::models::orchestration;
using zarvo_test::Reply;
using zarvo_test::SseReader;

// Only the title is required, so an answer that holds nothing else can still be queued.
constexpr const char* kIdeaFields = R"([{"name":"title","field_type":"text","required":true},)"
                                    R"({"name":"score","field_type":"number","required":false},)"
                                    R"({"name":"topic","field_type":"text","required":false}])";
constexpr const char* kTopicFields = R"([{"name":"name","field_type":"text","required":true}])";

// One server-sent event, with its name taken from the "event:" line and its data already parsed as
// JSON.
struct Event {
  std::string name;
  bj::value data;
};

// Each test works as a new user with a backend and a scripted model of its own. The usual order is
// to create types, rows and a template, push the model's answers, start the run, and then compare
// the events, the model's requests and the database.
class TransformRun : public EntityApiSuite {
 protected:
  void SetUp() override {
    caller_ = new_user();
    // Both variables name the same new user, so the changes and process rows that the tests look
    // up by caller_ are the ones the routes make.
    acting_ = std::make_unique<ScopedEnv>("ZARVO_ORG_USER_ID", caller_.str().c_str());
    signed_in_ = std::make_unique<ScopedEnv>("ZARVO_USER_ID", caller_.str().c_str());
    auto state = zarvo_auth_test::state_on(shared_pool());
    state.process_gate = gate::ProcessGate::load(shared_pool());
    // The fixture and the backend's state share this one object. A test can therefore still change
    // a limit after the state has been moved into the running backend.
    limits_ = std::make_shared<zarvo_backend::services::transform_service::TransformLimits>();
    // Short enough to wait for in a test, yet above the 450 ms and 500 ms pauses of the slow
    // answers below, which must not count as stalled.
    limits_->stall = 1s;
    state.transform_limits = limits_;
    backend_ = std::make_unique<zarvo_auth_test::RunningBackend>(std::move(state));
    namespace local = zarvo_backend::services::local_provider_service;
    // The provider's address is the fake server's, so the model requests of this user's runs end
    // up in llm_, where a test can count and read them.
    auto provider = local::create(pool(), caller_, {"fake", "custom", llm_.url("/v1"), "m", std::nullopt});
    local::set_active(pool(), caller_, provider.id);
    local::set_use_local(pool(), caller_, true);
  }
  void TearDown() override {
    // The base is torn down first, while ZARVO_USER_ID is still set, and only then is the variable
    // given back.
    EntityApiSuite::TearDown();
    signed_in_.reset();
  }

  std::uint16_t port() const { return static_cast<std::uint16_t>(std::stoi(backend_->url("").substr(17))); }

  // Without an output type the template can still be stored; it is the run that refuses it. The
  // random name keeps the templates of one user apart.
  Uuid make_template(const std::optional<Uuid>& output, const std::string& prompt,
                     std::vector<model::OutputFieldMapping> mappings = {}) const {
    model::CreateTemplateRequest request;
    request.name = "t-" + Uuid::v4().str();
    request.prompt_text = prompt;
    request.output_entity_type_id = output;
    request.output_field_mappings = std::move(mappings);
    return zarvo_backend::services::template_service::create_template(pool(), caller_, request).template_id;
  }

  Uuid make_row(const Uuid& type, const std::string& name) const {
    // The name is pasted into the JSON unescaped, so it must not contain quotes or backslashes.
    // The type needs a "name" field, as kTopicFields has.
    auto made = call("POST", "/api/orchestration/entity-types/" + type.str() + "/rows",
                     R"({"data":{"name":")" + name + R"("}})");
    EXPECT_EQ(made.status, 201) << made.body;
    return *Uuid::parse(json(made).at("row_id").as_string());
  }

  // Builds {"input_rows":{"<type id>":["<row id>", ...]}}. Repeated ids stay repeated and an empty
  // list stays an empty array; tests below depend on both.
  static std::string input_rows(const Uuid& type, const std::vector<Uuid>& rows) {
    bj::array ids;
    for (const auto& r : rows) ids.emplace_back(r.str());
    return bj::serialize(bj::object{{"input_rows", bj::object{{type.str(), ids}}}});
  }

  // Hands back the open stream instead of a finished answer, so a test can act between two events,
  // for instance stop the process while a row is being written.
  std::unique_ptr<SseReader> run(const Uuid& template_id, const std::string& body) const {
    return std::make_unique<SseReader>(port(), "POST",
                                       "/api/orchestration/templates/" + template_id.str() + "/run",
                                       std::vector<std::string>{"Content-Type: application/json"}, body);
  }

  // Waits for the next named event and gives nullopt once the stream has ended. Blocks without a
  // name or data are skipped, so a test that wants to see keep-alives has to read the blocks
  // itself.
  static std::optional<Event> next_event(SseReader& reader) {
    while (auto block = reader.next()) {
      auto name = block->find("event: ");
      auto data = SseReader::data_of(*block);
      if (name == std::string::npos || !data) continue;  // a keep-alive comment
      // For "event: row_start" at position 0 the line ends at 16, and 16 - 0 - 7 leaves the 9
      // characters of "row_start". The name needs a line break after it, which the data line that
      // follows provides.
      auto end = block->find('\n', name);
      return Event{block->substr(name + 7, end - name - 7), bj::parse(*data)};
    }
    return std::nullopt;
  }

  // Returns only when the server closes the stream, and holds just the events that were not taken
  // before.
  static std::vector<Event> rest(SseReader& reader) {
    std::vector<Event> out;
    while (auto e = next_event(reader)) out.push_back(std::move(*e));
    return out;
  }

  static std::vector<std::string> names(const std::vector<Event>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.name);
    return out;
  }

  // Covers each transform process of this user, whatever its state, so an empty list proves that
  // no run got as far as a process row.
  std::vector<std::string> process_statuses() const {
    std::vector<std::string> out;
    for (auto row : pool().exec("SELECT status FROM processes WHERE user_id = $1 AND kind = 'transform'",
                                {pg::uuid(caller_)}))
      out.push_back(row.get<std::string>(0));
    return out;
  }

  // The run's process row once its permit's outcome was written.
  std::string settled_status() const {
    // The stream can end before the outcome is in the database, so the row is polled up to 400
    // times with 10 ms between, about four seconds. Exactly one transform row is expected: after a
    // second run by the same user the result would be "unsettled".
    for (int i = 0; i < 400; ++i) {
      auto statuses = process_statuses();
      if (statuses.size() == 1 && statuses[0] != "running" && statuses[0] != "queued" &&
          statuses[0] != "stopping")
        return statuses[0];
      std::this_thread::sleep_for(10ms);
    }
    // Not a status the tests expect, so a comparison fails with a readable word instead of
    // hanging.
    return "unsettled";
  }

  // Oldest first, so the positions match the order in which the run queued its answers.
  std::vector<bj::value> pending_values(const Uuid& template_id) const {
    std::vector<bj::value> out;
    for (auto row :
         pool().exec("SELECT proposed_values::text FROM pending_entity_changes WHERE user_id = $1 AND "
                     "source_type = 'template' AND source_id = $2 AND status = 'pending' "
                     "ORDER BY created_at",
                     {pg::uuid(caller_), pg::uuid(template_id)}))
      out.push_back(bj::parse(row.get<std::string>(0)));
    return out;
  }

  // A complete, well-formed answer: the text in one piece, the stop reason, the token usage and
  // the end marker. Tests that need pauses or gaps build their replies by hand.
  static Reply answer(const std::string& text) {
    return Reply::sse({sse::text(text), sse::finish("stop"), sse::usage(5, 2), std::string(sse::kDone)});
  }

  // Replies are handed out in the order they were pushed, so the first push answers the first row.
  zarvo_test::FakeLlmServer llm_;
  std::unique_ptr<ScopedEnv> signed_in_;
  // Read by each run as it starts; a test may change them before its run.
  std::shared_ptr<zarvo_backend::services::transform_service::TransformLimits> limits_;
};

TEST_F(TransformRun, StreamsRowStartRowDoneAndDoneAndQueuesTheChanges) {
  const auto ideas = create_type("Ideas", kIdeaFields);
  const auto topics = create_type("Topics", kTopicFields);
  const auto tea = make_row(topics, "Tea");
  const auto rust = make_row(topics, "Rust");
  const auto template_id = make_template(
      ideas, "An idea about {{Topics.name}}.",
      {{"topic", model::OutputFieldMappingType::CopyField, std::nullopt, std::string("Topics.name")}});
  // The model answers "topic" although the schema does not ask for it, to show that the mapping
  // replaces it. The second answer has blanks around its JSON, which must not hurt, and omits both
  // optional fields.
  llm_.push(answer(R"({"title":"Tea ideas","score":1,"topic":"model's"})"));
  llm_.push(answer(R"(  {"title":"Rust ideas"}  )"));

  auto reader = run(template_id, input_rows(topics, {tea, rust}));
  ASSERT_EQ(reader->status(), 200);
  EXPECT_NE(reader->header().find("text/event-stream"), std::string::npos);
  EXPECT_NE(reader->header().find("no-cache"), std::string::npos);
  auto events = rest(*reader);
  ASSERT_EQ(names(events),
            (std::vector<std::string>{"row_start", "row_done", "row_start", "row_done", "done"}));
  // The index counts from zero, and the total is the number of combinations, here two rows of a
  // single input.
  EXPECT_EQ(events[0].data, bj::parse(R"({"index":0,"total":2})"));
  EXPECT_EQ(events[2].data, bj::parse(R"({"index":1,"total":2})"));
  EXPECT_EQ(events[4].data, bj::parse(R"({"total_created":2})"));

  auto pending = pending_values(template_id);
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].at("title").as_string(), "Tea ideas");
  EXPECT_EQ(pending[0].at("topic").as_string(), "Tea");  // the mapping wins over the model
  EXPECT_EQ(pending[1].at("topic").as_string(), "Rust");
  // Despite its name, created_row_id holds the id of the queued change: the answer waits for
  // approval and is not yet a row of the output type.
  EXPECT_EQ(
      events[1].data.at("created_row_id").as_string(),
      pool()
          .exec("SELECT change_id::text FROM pending_entity_changes WHERE source_id = $1 ORDER BY created_at "
                "LIMIT 1",
                {pg::uuid(template_id)})
          .one()
          .get<std::string>(0));

  // The prompt is filled from the row and the schema leaves the mapped field out.
  auto requests = llm_.requests();
  ASSERT_EQ(requests.size(), 2u);
  auto body = bj::parse(requests[0].body);
  EXPECT_NE(bj::serialize(body.at("messages")).find("An idea about Tea."), std::string::npos);
  // The quotes belong to the search text, so only the exact JSON strings "title" and "topic"
  // match, not a longer word that contains them.
  const auto schema = bj::serialize(body.at("response_format"));
  EXPECT_NE(schema.find("\"title\""), std::string::npos);
  EXPECT_EQ(schema.find("\"topic\""), std::string::npos);

  EXPECT_EQ(settled_status(), "done");
  // Looks for processes of every kind, and one() wants a single row, so this also checks that the
  // run registered nothing else for the user.
  auto label =
      pool()
          .exec("SELECT label, priority, object_id FROM processes WHERE user_id = $1", {pg::uuid(caller_)})
          .one();
  // The escape is the middle dot between the kind and the template's id.
  EXPECT_EQ(label.get<std::string>(0), "Transform \u00b7 " + template_id.str());
  EXPECT_EQ(label.get<std::int32_t>(1), 10);
  EXPECT_EQ(label.get<Uuid>(2), template_id);
}

TEST_F(TransformRun, UnusableAnswersEndTheirRowAndTheRunGoesOn) {
  const auto ideas = create_type("Notes", kIdeaFields);
  const auto topics = create_type("Subjects", kTopicFields);
  std::vector<Uuid> rows;
  for (const auto* n : {"a", "b", "c", "d"}) rows.push_back(make_row(topics, n));
  const auto template_id = make_template(ideas, "Write about {{Subjects.name}}");
  // A code fence around the JSON is not stripped, so even a correct object inside it counts as
  // unreadable.
  llm_.push(answer("```json\n{\"title\":\"fenced\"}\n```"));
  llm_.push(Reply::sse({sse::finish("stop"), std::string(sse::kDone)}));  // nothing said
  // This is valid JSON and passes the parser; it is the review queue that turns it down, since an
  // array offers no named fields.
  llm_.push(answer(R"([{"title":"in an array"}])"));
  llm_.push(sse::error_reply(400));

  auto events = rest(*run(template_id, input_rows(topics, rows)));
  // The second row has a row_start but neither row_done nor error: an empty answer is passed over
  // in silence. The three other rows each end in an error, and the next row starts all the same.
  ASSERT_EQ(names(events), (std::vector<std::string>{"row_start", "error", "row_start", "row_start", "error",
                                                     "row_start", "error", "done"}));
  // Only the fixed beginning, 28 characters here and 11 for the provider's error, is compared, as
  // the text behind it comes from elsewhere.
  EXPECT_EQ(events[1].data.at("message").as_string().subview(0, 28), "Failed to parse LLM output: ");
  EXPECT_EQ(events[4].data.at("message").as_string(),
            "Failed to enqueue change: Bad request: proposed_values must contain at least one field");
  EXPECT_EQ(events[6].data.at("message").as_string().subview(0, 11), "LLM error: ");
  EXPECT_EQ(events[7].data, bj::parse(R"({"total_created":0})"));
  EXPECT_TRUE(pending_values(template_id).empty());
  // Rows that fail do not make the run fail: it counts as done even with nothing created.
  EXPECT_EQ(settled_status(), "done");
}

TEST_F(TransformRun, ASlowRowReportsHeartbeatsAndASilentStreamKeepsAlive) {
  // Limits are read when a run starts, so both must be set before it. With 450 ms pauses in the
  // answer, a heartbeat every 250 ms and a keep-alive after 100 ms of silence both find time to
  // appear.
  limits_->heartbeat = 250ms;
  limits_->keep_alive = 100ms;
  const auto ideas = create_type("Essays", kIdeaFields);
  const auto topics = create_type("Prompts", kTopicFields);
  const auto template_id = make_template(ideas, "Essay on {{Prompts.name}}");
  llm_.push(Reply::sse({sse::text(R"({"title":)"), sse::text(R"("slow"})"), std::string(sse::kDone)})
                .pause_each(450ms));

  auto reader = run(template_id, input_rows(topics, {make_row(topics, "p")}));
  std::vector<std::string> blocks;
  std::vector<Event> heartbeats;
  std::vector<std::string> order;
  // Reads raw blocks because next_event drops the keep-alive comments that are counted here.
  while (auto block = reader->next()) {
    if (block->rfind(": keep-alive", 0) == 0) {
      blocks.push_back(*block);
      continue;
    }
    // Skips the 7 characters of "event: " and takes the rest of the first line.
    auto name = block->substr(7, block->find('\n') - 7);
    order.push_back(name);
    if (name == "heartbeat") heartbeats.push_back({name, bj::parse(*SseReader::data_of(*block))});
  }
  EXPECT_FALSE(blocks.empty());
  ASSERT_GE(heartbeats.size(), 2u);
  EXPECT_EQ(order.front(), "row_start");
  // Heartbeats belong to a row, so they must lie between its row_start and row_done and not follow
  // either closing event.
  EXPECT_EQ(order[order.size() - 2], "row_done");
  EXPECT_EQ(order.back(), "done");
  for (std::size_t i = 0; i < heartbeats.size(); ++i) {
    const auto& h = heartbeats[i].data;
    EXPECT_EQ(h.at("index").as_int64(), 0);
    // Nothing, the first piece ({"title": 9 bytes) or both (16 bytes) had come.
    const auto bytes = h.at("bytes_received").as_int64();
    EXPECT_TRUE(bytes == 0 || bytes == 9 || bytes == 16) << bytes;
    // Only a lower bound, so a slow machine cannot break it: the second heartbeat (i = 1) must
    // report at least 250 * 2 = 500 ms.
    EXPECT_GE(h.at("elapsed_ms").as_int64(), 250 * static_cast<std::int64_t>(i + 1));
    if (i > 0) {
      // The byte count grows over the whole row and is not reset by a heartbeat.
      EXPECT_GE(h.at("bytes_received").as_int64(), heartbeats[i - 1].data.at("bytes_received").as_int64());
    }
  }
}

TEST_F(TransformRun, ASilentStreamStallsAndTheNextRowIsAskedOnlyThen) {
  const auto ideas = create_type("Plans", kIdeaFields);
  const auto topics = create_type("Areas", kTopicFields);
  const auto template_id = make_template(ideas, "Plan {{Areas.name}}");
  // The request is accepted and then left without a single byte, so only the stall limit of one
  // second can end this row.
  llm_.push(Reply::silence());
  llm_.push(answer(R"({"title":"second"})"));

  auto reader = run(template_id, input_rows(topics, {make_row(topics, "x"), make_row(topics, "y")}));
  auto first = next_event(*reader);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "row_start");
  ASSERT_TRUE(llm_.wait_for_requests(1, 5s));
  // The silent request is the only one the server holds: the next row has not been asked yet.
  std::this_thread::sleep_for(300ms);
  // The 300 ms pause is well below the stall limit, so the first row is still waiting. A second
  // request at this point would mean that rows are asked side by side.
  EXPECT_EQ(llm_.requests().size(), 1u);

  auto events = rest(*reader);
  ASSERT_EQ(names(events), (std::vector<std::string>{"error", "row_start", "row_done", "done"}));
  // The duration in the text is the limit set in SetUp, so changing it there changes this message.
  EXPECT_EQ(events[0].data.at("message").as_string(), "LLM stream stalled \u2014 no chunk for 1s");
  EXPECT_EQ(events[3].data, bj::parse(R"({"total_created":1})"));
  EXPECT_EQ(llm_.requests().size(), 2u);
}

TEST_F(TransformRun, AStopDuringARowEndsTheRunBeforeTheNextOne) {
  const auto ideas = create_type("Drafts", kIdeaFields);
  const auto topics = create_type("Themes", kTopicFields);
  std::vector<Uuid> rows;
  // Far more rows than get asked, so a run that ignored the stop would be plain from the extra
  // events.
  for (int i = 0; i < 10; ++i) rows.push_back(make_row(topics, "t" + std::to_string(i)));
  const auto template_id = make_template(ideas, "Draft {{Themes.name}}");
  llm_.push(answer(R"({"title":"one"})"));
  llm_.push(answer(R"({"title":"two"})"));
  // The pauses keep the third row open long enough for the stop to arrive while its answer is
  // still coming in.
  llm_.push(Reply::sse({sse::text(R"({"title":)"), sse::text(R"("three"})"), std::string(sse::kDone)})
                .pause_each(500ms));
  // Answers whatever is asked beyond the three scripted replies, so a run that went on would
  // finish more rows and fail the counts below instead of waiting for a reply.
  llm_.set_fallback(answer(R"({"title":"later"})"));

  auto reader = run(template_id, input_rows(topics, rows));
  std::vector<Event> events;
  while (auto e = next_event(*reader)) {
    events.push_back(*e);
    // Index 2 is the slow third row. Its event is already stored, so the rest can simply be
    // appended later.
    if (e->name == "row_start" && e->data.at("index").as_int64() == 2) break;
  }
  // The events do not carry the process id, so it comes from the table, where this user must have
  // exactly one transform.
  auto process = pool()
                     .exec("SELECT process_id FROM processes WHERE user_id = $1 AND kind = 'transform'",
                           {pg::uuid(caller_)})
                     .one()
                     .get<Uuid>(0);
  auto stopped = call("POST", "/api/processes/" + process.str() + "/stop");
  ASSERT_LT(stopped.status, 300) << stopped.body;
  for (auto& e : rest(*reader)) events.push_back(std::move(e));

  ASSERT_EQ(names(events), (std::vector<std::string>{"row_start", "row_done", "row_start", "row_done",
                                                     "row_start", "row_done", "done"}));
  // The row that was open when the stop came is finished and counted. Only the seven after it are
  // dropped, and the process still ends as "done".
  EXPECT_EQ(events.back().data, bj::parse(R"({"total_created":3})"));
  EXPECT_EQ(pending_values(template_id).size(), 3u);
  EXPECT_EQ(llm_.requests().size(), 3u);
  EXPECT_EQ(settled_status(), "done");
}

TEST_F(TransformRun, AStopWhileQueuedEndsWithAnErrorAndNothingQueued) {
  const auto ideas = create_type("Queued", kIdeaFields);
  const auto topics = create_type("Waits", kTopicFields);
  const auto template_id = make_template(ideas, "Anything");
  auto& g = *backend_->state().process_gate;
  // One slot, taken by the conversation below, forces the transform to wait in the queue. The
  // permit stays in scope to the end of the test; giving it up earlier could let the run start.
  g.set_limit(1);
  auto holder = g.enqueue(pool(), caller_, gate::ProcessKind::Conversation, std::nullopt, "hold",
                          std::nullopt, std::nullopt);
  auto permit = g.acquire(pool(), holder);

  auto reader = run(template_id, input_rows(topics, {make_row(topics, "w")}));
  // The stream opens before the run has its slot, so what goes wrong while waiting can only be
  // told as an event and no longer as an HTTP status.
  ASSERT_EQ(reader->status(), 200);
  std::optional<Uuid> process;
  // The response can arrive before the process row does, so the row is awaited for up to about two
  // seconds.
  for (int i = 0; i < 200 && !process; ++i) {
    auto row =
        pool()
            .exec(
                "SELECT process_id FROM processes WHERE user_id = $1 AND kind = 'transform' AND status = "
                "'queued'",
                {pg::uuid(caller_)})
            .maybe_one();
    if (row)
      process = row->get<Uuid>(0);
    else
      std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(process);
  ASSERT_LT(call("POST", "/api/processes/" + process->str() + "/stop").status, 300);
  auto events = rest(*reader);
  // No row_start: the run ends before its first row, yet "done" still closes the stream.
  ASSERT_EQ(names(events), (std::vector<std::string>{"error", "done"}));
  EXPECT_NE(std::string(events[0].data.at("message").as_string()).find("left queue before acquire"),
            std::string::npos);
  EXPECT_EQ(events[1].data, bj::parse(R"({"total_created":0})"));
  EXPECT_TRUE(llm_.requests().empty());
  EXPECT_TRUE(pending_values(template_id).empty());
  // Unlike a stop during a row, which ends as "done", a run that never got its slot is recorded as
  // failed.
  EXPECT_EQ(process_statuses(), std::vector<std::string>{"failed"});
}

TEST_F(TransformRun, RefusedRequestsLeaveNoProcessRow) {
  const auto ideas = create_type("Cards", kIdeaFields);
  const auto topics = create_type("Decks", kTopicFields);
  const auto row = make_row(topics, "d");
  const auto template_id = make_template(ideas, "Card");
  const auto without_output = make_template(std::nullopt, "Nothing");
  // Three long lists of ids that name no row: refused by their product alone, before a row is read
  // or a combination built.
  const auto shelves = create_type("Shelves", kTopicFields);
  bj::object three_lists;
  for (const auto& type : {ideas, topics, shelves}) {
    bj::array ids;
    // 3000 * 3000 * 3000 is 27000000000, more than 32 bits can hold, so the exact number in the
    // message also proves that the product is counted without wrapping round.
    for (int i = 0; i < 3000; ++i) ids.emplace_back(Uuid::v4().str());
    three_lists[type.str()] = std::move(ids);
  }
  const auto too_many = bj::serialize(bj::object{{"input_rows", std::move(three_lists)}});
  struct Case {
    Uuid template_id;
    std::string body;
    int status;
    std::string message;
  };
  // The 501 ids are one existing row repeated, so no lookup can fail: duplicates count as separate
  // combinations, and 501 is the first number over the limit.
  const std::vector<Case> cases = {
      {Uuid::v4(), input_rows(topics, {row}), 404, "not found"},
      {without_output, input_rows(topics, {row}), 400, "Template has no output entity type configured"},
      {template_id, input_rows(Uuid::v4(), {row}), 404, "not found"},
      {template_id, input_rows(topics, {Uuid::v4()}), 404, "not found"},
      {template_id, input_rows(topics, std::vector<Uuid>(501, row)), 400,
       "Cross-product produces 501 combinations, max is 500"},
      {template_id, too_many, 400, "Cross-product produces 27000000000 combinations, max is 500"},
  };
  for (const auto& c : cases) {
    // A refusal is an ordinary answer with a status and a message, because it is decided before
    // the event stream opens.
    auto answer = call("POST", "/api/orchestration/templates/" + c.template_id.str() + "/run", c.body);
    EXPECT_EQ(answer.status, c.status) << c.message;
    EXPECT_EQ(message(answer), c.message);
  }
  // Checked before the run below, which does create a row; settled_status then relies on that row
  // being the only one.
  EXPECT_TRUE(process_statuses().empty());
  EXPECT_TRUE(llm_.requests().empty());

  // An input type with no rows: no combination, only "done".
  auto events = rest(*run(template_id, input_rows(topics, {})));
  // Having nothing to do is not an error: the run still takes a process and closes it as done.
  ASSERT_EQ(names(events), std::vector<std::string>{"done"});
  EXPECT_EQ(settled_status(), "done");
}

}  // namespace
}  // namespace zarvo_entity_api_test
