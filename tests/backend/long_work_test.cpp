// Long work of each kind, more requests at once than the server has handler slots, while the test
// holds what they wait for (a type row locked by another session, a type's, a user's or a
// conversation's key, a model or a peer that does not answer, a folder that is slow to walk and
// read): /health and a one-row read still answer while it is held, no acquire of the pool times
// out, long work never holds more than its share of connections, and every slow request ends with
// its own answer once the blocker lets go. Work that belongs to its request ends when its client
// leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "backend/agent/sse_reader.hpp"
#include "backend/conversations/conversation_suite.hpp"
#include "long_work.hpp"
#include "services/conversations/agent_session_service.hpp"
#include "services/entities/entity_type_service.hpp"
#include "support/fake_llm_server.hpp"
#include "support/openai_scripts.hpp"
#include "support/test_util.hpp"
#include "support/xlsx_writer.hpp"

namespace {

using namespace zarvo_conversation_test;
using namespace std::chrono_literals;
using zarvo_test::HttpAnswer;

constexpr int kSlowRequests = 20;  // past the 16 handler slots
// The slow folders: names of one file of 1 MB (walks, greps), of one of 10 KB (searches).
constexpr int kSlowFolderNames = 500;
constexpr int kSearchedFiles = 4000;

// What a case holds while its requests wait, and lets go of.
struct Blocker {
  std::function<void()> release;
};

class LongWork : public ConversationSuite {
 protected:
  void SetUp() override {
    ConversationSuite::SetUp();
    // Connector runs reach their peer on 127.0.0.1.
    backend_.reset();
    auto state = zarvo_auth_test::state_on(shared_pool());
    state.outbound_allow = platform::net::parse_cidr_list("127.0.0.0/8");
    // Titles of videos, from a peer that holds its answers while titles_free_ is false.
    titles_.set_responder([this](const zarvo_test::RecordedRequest&) -> std::optional<zarvo_test::Reply> {
      const int now = ++titles_now_;
      for (int peak = titles_peak_; now > peak && !titles_peak_.compare_exchange_weak(peak, now);) {
      }
      while (!titles_free_) std::this_thread::sleep_for(5ms);
      --titles_now_;
      return zarvo_test::Reply::json(200, R"({"title":"A video"})");
    });
    state.oembed_base_url = titles_.url();
    backend_ = std::make_unique<zarvo_auth_test::RunningBackend>(std::move(state));
  }
  zarvo_test::FakeLlmServer titles_;
  std::atomic<bool> titles_free_ = true;
  std::atomic<int> titles_now_ = 0, titles_peak_ = 0;
  // A folder that is slow to walk and read: one text file of `bytes` holding "needle" once, under
  // `names` names (hard links), so that the disk holds it once. Its canonical path.
  static std::string slow_folder(const zarvo_test::TempDir& dir, int names, std::size_t bytes = 1'000'000) {
    const auto first = dir.path / "f00000.md";
    zarvo_test::write_file(first, std::string(bytes - 20, 'a') + "\nneedle in the text\n");
    for (int i = 1; i < names; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "f%05d.md", i);
      std::filesystem::create_hard_link(first, dir.path / name);
    }
    return std::filesystem::canonical(dir.path).string();
  }
  // An assistant message of `conversation` holding one call of the grep tool over `folder`.
  static void grep_call(const Uuid& conversation, const std::string& id, const std::string& folder) {
    pool().exec("INSERT INTO agent_messages (session_id, role, content) VALUES ($1, 'assistant', $2)",
                {pg::uuid(conversation),
                 pg::jsonb(bj::serialize(bj::array{bj::object{
                     {"type", "tool_use"},
                     {"id", id},
                     {"name", "grep"},
                     {"input", bj::object{{"path", folder}, {"pattern", "needle"}, {"mode", "count"}}}}}))});
  }
  // A pending create of a row of `type` by `source`.
  Uuid pending_create(const Uuid& type, const std::string& email, const std::string& source_type,
                      const std::optional<Uuid>& source_id = std::nullopt) const {
    return pool()
        .exec(
            "INSERT INTO pending_entity_changes (user_id, entity_type_id, change_type, proposed_values, "
            "source_type, source_id) VALUES ($1, $2, 'create', $3, $4, $5) RETURNING change_id",
            {pg::uuid(user_), pg::uuid(type), pg::jsonb(R"({"email":")" + email + R"("})"),
             pg::text(source_type), pg::uuid(source_id)})
        .one()
        .get<Uuid>(0);
  }
  // A finished extraction run of `type` whose approvals wait.
  Uuid finished_run(const Uuid& type) const {
    return pool()
        .exec(
            "INSERT INTO extraction_runs (user_id, entity_type_id, source_kind, source_text, source_label, "
            "status) VALUES ($1, $2, 'paste', 'x', 'pasted', 'succeeded') RETURNING run_id",
            {pg::uuid(user_), pg::uuid(type)})
        .one()
        .get<Uuid>(0);
  }
  Uuid create_type(const std::string& name, const std::string& more_fields = "") const {
    auto a = call(
        "POST", "/api/orchestration/entity-types",
        R"({"name":")" + name +
            R"(","match_key_fields":["email"],"field_definitions":[{"name":"email","field_type":"text","required":true},{"name":"n","field_type":"number","required":false})" +
            more_fields + "]}");
    EXPECT_EQ(a.status, 201) << a.body;
    return Uuid::parse(std::string(json(a).at("entity_type_id").as_string())).value();
  }
  Uuid create_row(const Uuid& type) const {
    auto a = call("POST", "/api/orchestration/entity-types/" + type.str() + "/rows",
                  R"({"data":{"email":"one@x"}})");
    EXPECT_EQ(a.status, 201) << a.body;
    return Uuid::parse(std::string(json(a).at("row_id").as_string())).value();
  }
  HttpAnswer commit(const Uuid& type, const std::string& workbook) const {
    const std::string boundary = "zarvo-long-work-7f3a";
    std::string body;
    const auto part = [&](const std::string& name, const std::string& data, const char* file) {
      body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
      if (file) body += std::string("; filename=\"") + file + "\"\r\nContent-Type: application/octet-stream";
      body += "\r\n\r\n" + data + "\r\n";
    };
    part("entity_type_id", type.str(), nullptr);
    part("mapping", R"([{"column":"Email","field":"email"},{"column":"N","field":"n"}])", nullptr);
    part("key_fields", R"(["email"])", nullptr);
    part("file", workbook, "rows.xlsx");
    body += "--" + boundary + "--\r\n";
    return zarvo_test::http_request("POST", backend_->url("/api/orchestration/excel-import/commit"),
                                    {{"Content-Type", "multipart/form-data; boundary=" + boundary}}, body);
  }
  std::uint16_t port() const {
    const auto u = backend_->url("/");
    return static_cast<std::uint16_t>(std::stoi(u.substr(u.rfind(':') + 1)));
  }
};

TEST_F(LongWork, SlowRequestsOfEveryKindLeaveTheSlotsAndTheReserveFree) {
  const Uuid other = create_type("Other");
  const Uuid row = create_row(other);
  const Uuid conversation = local_conversation(user_);
  say(conversation, "user", "Plan the trip.");
  say(conversation, "assistant", "Day one: museum.");

  struct Case {
    std::string name;
    // Holds the blocker and answers how to let it go.
    std::function<Blocker()> hold;
    // One slow request (i of kSlowRequests); its answer is checked after the release.
    std::function<void(int)> request;
    std::function<void()> check;
    // The blocker holds every request until it lets go; else (a slow folder) the requests end one
    // after another, and some are still running while the others are answered.
    bool holds_every_request = true;
  };

  // MCP tool calls on a type whose row another session holds.
  const Uuid edited = create_type("Edited");
  std::vector<std::unique_ptr<zarvo_test::SseReader>> streams;
  std::vector<std::string> sessions;
  std::atomic<int> accepted = 0;
  // Spreadsheet commits onto one type whose key the test holds.
  const Uuid imported = create_type("Imported");
  std::vector<std::vector<zarvo_test::XlsxValue>> sheet{
      {zarvo_test::XlsxValue{std::string("Email")}, zarvo_test::XlsxValue{std::string("N")}}};
  for (int i = 0; i < 300; ++i)
    sheet.push_back(
        {zarvo_test::XlsxValue{"r" + std::to_string(i) + "@x"}, zarvo_test::XlsxValue{double(i)}});
  const std::string workbook = zarvo_test::write_xlsx({{"Rows", sheet}});
  std::atomic<int> committed = 0;
  // Summary regenerations on a model that holds its answers.
  std::atomic<bool> model_free = false;
  std::atomic<int> summarised = 0;

  // Connector upserts of one connector, from a peer on 127.0.0.1 that holds its answers.
  const Uuid fed = create_type("Fed");
  std::atomic<bool> peer_free = false;
  zarvo_test::FakeLlmServer peer;
  peer.set_responder([&](const zarvo_test::RecordedRequest&) -> std::optional<zarvo_test::Reply> {
    while (!peer_free) std::this_thread::sleep_for(5ms);
    return zarvo_test::Reply::json(200, R"({"data":[{"ref":"a@x"},{"ref":"b@x"}]})");
  });
  auto made = call(
      "POST", "/api/api-connectors",
      R"({"name":"Feed","url":")" + peer.url("/items") +
          R"(","response_parser":"$.data","field_mapping":[{"source_path":"$.ref","target_field":"email"}],"target_entity_type_id":")" +
          fed.str() + R"(","write_mode":"upsert","match_keys":["email"]})");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string connector =
      "/api/api-connectors/" + std::string(json(made).at("connector_id").as_string());
  // Searches, UID rebuilds and replayed greps over folders that take their time (the search reads
  // more of each file, so its folder is smaller).
  zarvo_test::TempDir slow_dir, search_dir;
  const std::string slow = slow_folder(slow_dir, kSlowFolderNames);
  const std::string searched_roots = R"([")" + slow_folder(search_dir, kSearchedFiles, 10'000) + R"("])";
  grep_call(conversation, "call_grep", slow);
  const std::string slow_roots = R"([")" + slow + R"("])";
  // Field migrations and backfills of a type whose key the test holds.
  const Uuid migrated = create_type(
      "Migrated", R"(,{"name":"uid","field_type":"text","required":false,"default_column":true})");
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(call("POST", "/api/orchestration/entity-types/" + migrated.str() + "/rows",
                   R"({"data":{"email":"m)" + std::to_string(i) + R"(@x","n":)" + std::to_string(i) + "}}")
                  .status,
              201);
  // Bulk approvals, each of a change of a free type and then one of a type whose key the test
  // holds: half through the pending changes' bulk route, half a finished extraction run's.
  const Uuid free_type = create_type("Free");
  const Uuid held_type = create_type("Held");
  std::vector<std::string> approvals;
  for (int i = 0; i < kSlowRequests; ++i) {
    const std::string n = std::to_string(i);
    if (i % 2 == 0) {
      const auto a = pending_create(free_type, "f" + n + "@x", "agent");
      const auto b = pending_create(held_type, "h" + n + "@x", "agent");
      approvals.push_back(R"({"change_ids":[")" + a.str() + R"(",")" + b.str() + R"("],"action":"approve"})");
    } else {
      const Uuid run = finished_run(held_type);
      pending_create(free_type, "f" + n + "@x", "extraction", run);
      pending_create(held_type, "h" + n + "@x", "extraction", run);
      approvals.push_back("/api/extract/runs/" + run.str() + "/approve_all");
    }
  }
  // Seed imports of one user while the test holds the user's seed key.
  const std::string seed =
      R"({"version":2,"groups":[{"name":"SG"}],"entity_types":[{"name":"Seeded","field_definitions":[{"name":"a","field_type":"text","required":false}],"group_name":"SG","rows":[{"a":"1"},{"a":"2"}]}],"relationships":[]})";
  std::atomic<std::int64_t> types_created = 0, rows_created = 0;

  // Messages sent to conversations whose stopped turns still store what they finished: the test
  // holds each conversation's key, so the stopped turn's answered call waits to be stored.
  std::vector<Uuid> stopped;
  std::vector<std::unique_ptr<zarvo_test::SseReader>> stopped_turns;
  std::vector<platform::KeyGuard> stopped_keys;
  // Videos submitted into a folder of their own.
  zarvo_test::TempDir videos;
  const std::string video_root = std::filesystem::canonical(videos.path).string();
  // Checklist items created and moved on one conversation whose key the test holds.
  const Uuid listed = local_conversation(user_);
  const std::string listed_at = "/api/agent/conversations/" + listed.str() + "/checklist";
  std::vector<std::string> moved;
  const auto holding_key = [&](std::string key) {
    auto tx = std::make_shared<pg::Transaction>(pool().begin());
    tx->hold_key(key);
    return Blocker{[tx] { tx->rollback(); }};
  };
  const auto nothing_held = [] { return Blocker{[] {}}; };
  const auto rows_of = [&](const Uuid& type) {
    auto listed = call("GET", "/api/orchestration/entity-types/" + type.str() + "/rows?limit=1000");
    EXPECT_EQ(listed.status, 200) << listed.body;
    return json(listed).at("data").as_array().size();
  };

  const std::vector<Case> cases{
      {"mcp tool calls",
       [&] {
         for (int s = 0; s < 4; ++s) {
           streams.push_back(std::make_unique<zarvo_test::SseReader>(port(), "GET", "/api/mcp/sse",
                                                                     std::vector<std::string>{}));
           auto first = streams.back()->next(5s);
           EXPECT_TRUE(first);
           sessions.push_back(zarvo_test::SseReader::data_of(*first).value_or("").substr(
               std::string("/api/mcp/message?sessionId=").size()));
         }
         auto holder = std::make_shared<std::unique_ptr<pg::Connection>>(pg::Connection::connect(url()));
         (*holder)->exec("BEGIN");
         (*holder)->exec("SELECT 1 FROM custom_entity_types WHERE entity_type_id = $1 FOR UPDATE",
                         {pg::uuid(edited)});
         return Blocker{[holder] { (*holder)->exec("ROLLBACK"); }};
       },
       [&](int i) {
         const std::string body =
             R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
             R"(,"method":"tools/call","params":{"name":"update_entity_type","arguments":{"entity_type_id":")" +
             edited.str() + R"(","description":"d)" + std::to_string(i) + R"("}}})";
         auto a =
             zarvo_test::http_request("POST", backend_->url("/api/mcp/message?sessionId=" + sessions[i % 4]),
                                      {{"Content-Type", "application/json"}}, body);
         EXPECT_EQ(a.status, 202) << a.body;
         ++accepted;
       },
       [&] {
         EXPECT_EQ(accepted.load(), kSlowRequests);
         int replies = 0;
         for (auto& stream : streams)
           for (int k = 0; k < kSlowRequests / 4; ++k) {
             auto event = stream->next(10s);
             ASSERT_TRUE(event);
             auto reply = bj::parse(zarvo_test::SseReader::data_of(*event).value_or("{}"));
             const auto* failed = reply.at("result").as_object().if_contains("isError");
             EXPECT_TRUE(!failed || !failed->as_bool()) << *event;
             ++replies;
           }
         EXPECT_EQ(replies, kSlowRequests);
       }},
      {"spreadsheet commits",
       [&] {
         auto tx = std::make_shared<pg::Transaction>(pool().begin());
         tx->hold_key(zarvo_backend::services::entity_type_service::type_key(imported));
         return Blocker{[tx] { tx->rollback(); }};
       },
       [&](int) {
         auto a = commit(imported, workbook);
         EXPECT_EQ(a.status, 200) << a.body;
         if (a.status == 200) ++committed;
       },
       [&] {
         EXPECT_EQ(committed.load(), kSlowRequests);
         auto listed = call("GET", "/api/orchestration/entity-types/" + imported.str() + "/rows");
         ASSERT_EQ(listed.status, 200) << listed.body;
         const auto count = json(listed).at("data").as_array().size();
         EXPECT_EQ(count, 300u);  // the commits took turns: each later one updated the first's rows
       }},
      {"summary regenerations",
       [&] {
         for (int i = 0; i < kSlowRequests; ++i) {
           auto reply = answer("Summary.");
           reply.before_piece = [&](std::size_t) {
             while (!model_free) std::this_thread::sleep_for(5ms);
           };
           llm_.push(std::move(reply));
         }
         return Blocker{[&] { model_free = true; }};
       },
       [&](int) {
         auto a = call("POST", at(conversation, "/summary/regenerate"));
         EXPECT_EQ(a.status, 200) << a.body;
         if (a.status == 200) ++summarised;
       },
       [&] { EXPECT_EQ(summarised.load(), kSlowRequests); }},
      {"connector upserts", [&] { return Blocker{[&] { peer_free = true; }}; },
       [&](int) {
         auto a = call("POST", connector + "/run");
         EXPECT_EQ(a.status, 200) << a.body;
       },
       [&] {
         auto runs = call("GET", connector + "/runs?limit=100");
         ASSERT_EQ(runs.status, 200) << runs.body;
         int completed = 0;
         const auto listed = json(runs);
         for (const auto& run : listed.at("runs").as_array()) completed += run.at("status") == "completed";
         EXPECT_EQ(completed, kSlowRequests) << runs.body;
         EXPECT_EQ(rows_of(fed), 2u);  // the upserts took turns on their key
       }},
      {"global searches over a slow folder", nothing_held,
       [&](int) {
         auto a = call("POST", "/api/search",
                       R"({"q":"needle","scope":["files"],"roots":)" + searched_roots + "}");
         ASSERT_EQ(a.status, 200) << a.body;
         const auto answer = json(a);
         EXPECT_EQ(answer.at("files_examined").to_number<int>(), kSearchedFiles);
         EXPECT_EQ(answer.at("total_count").to_number<int>(), kSearchedFiles);
         EXPECT_FALSE(answer.at("files_truncated").as_bool());
       },
       [] {}, false},
      {"uid rebuild walks", nothing_held,
       [&](int) {
         auto a = call("POST", "/api/filesystem/uid/rebuild-index",
                       R"({"force":true,"roots":)" + slow_roots + "}");
         ASSERT_EQ(a.status, 200) << a.body;
         EXPECT_EQ(json(a).at("indexed").to_number<int>(), kSlowFolderNames);
       },
       [] {}, false},
      {"tool-call replays", nothing_held,
       [&](int) {
         auto a = call("POST", at(conversation, "/tool-calls/call_grep/replay"),
                       R"({"fs_roots":)" + slow_roots + "}");
         ASSERT_EQ(a.status, 200) << a.body;
         EXPECT_FALSE(json(a).at("is_error").as_bool()) << a.body;
         EXPECT_NE(a.body.find("\\\"files_scanned\\\":" + std::to_string(kSlowFolderNames)),
                   std::string::npos)
             << a.body;
       },
       [] {}, false},
      {"field migrations and backfills",
       [&] { return holding_key(zarvo_backend::services::entity_type_service::type_key(migrated)); },
       [&](int i) {
         const std::string type = "/api/orchestration/entity-types/" + migrated.str();
         auto a = i % 2 == 0
                      ? call("POST", type + "/migrate-field", R"({"field_name":"n","transform":"as_is"})")
                      : call("POST", type + "/backfill-defaults");
         ASSERT_EQ(a.status, 200) << a.body;
         if (i % 2 == 0) {
           EXPECT_EQ(json(a).at("errors").to_number<int>(), 0) << a.body;
         }
       },
       [&] { EXPECT_EQ(rows_of(migrated), 3u); }},
      {"bulk approvals",
       [&] { return holding_key(zarvo_backend::services::entity_type_service::type_key(held_type)); },
       [&](int i) {
         auto a = i % 2 == 0 ? call("POST", "/api/orchestration/pending-changes/bulk", approvals[i])
                             : call("POST", approvals[i]);
         ASSERT_EQ(a.status, 200) << a.body;
         // Both changes applied, the one before the busy type's once only.
         EXPECT_EQ(json(a).at("processed").to_number<int>(), 2) << a.body;
         const auto* errors = json(a).as_object().if_contains("errors");
         EXPECT_TRUE(!errors || errors->as_array().empty()) << a.body;
       },
       [&] {
         EXPECT_EQ(rows_of(free_type), std::size_t(kSlowRequests));
         EXPECT_EQ(rows_of(held_type), std::size_t(kSlowRequests));
       }},
      {"checklist creates and moves",
       [&] {
         // Items to move, made before the conversation's key is held.
         for (int i = 0; i < kSlowRequests / 2; ++i) {
           auto a = call("POST", listed_at, R"({"text":"first )" + std::to_string(i) + R"("})");
           EXPECT_EQ(a.status, 200) << a.body;
           moved.push_back(std::string(json(a).at("item_id").as_string()));
         }
         return holding_key(zarvo_backend::services::agent_session_service::conversation_key(listed));
       },
       [&](int i) {
         auto a = i < kSlowRequests / 2
                      ? call("POST", listed_at, R"({"text":"added )" + std::to_string(i) + R"("})")
                      : call("PATCH", listed_at + "/" + moved[i - kSlowRequests / 2], R"({"position":0})");
         EXPECT_EQ(a.status, 200) << a.body;
       },
       [&] {
         auto a = call("GET", listed_at);
         ASSERT_EQ(a.status, 200) << a.body;
         const auto items = json(a);
         std::set<std::int64_t> positions;
         for (const auto& item : items.as_array())
           positions.insert(item.at("position").to_number<std::int64_t>());
         EXPECT_EQ(items.as_array().size(), std::size_t(kSlowRequests));
         EXPECT_EQ(positions.size(), std::size_t(kSlowRequests)) << "two items share a position";
       }},
      {"messages after a stop",
       [&] {
         for (int i = 0; i < kSlowRequests; ++i) {
           const Uuid c = local_conversation(user_);
           stopped.push_back(c);
           // The turn's first answer calls a tool; its second never comes.
           llm_.push(zarvo_test::Reply::sse(zarvo_test::openai_sse::tool_call_transcript()));
           llm_.push(zarvo_test::Reply::silence());
           const auto before = llm_.requests().size();
           stopped_turns.push_back(std::make_unique<zarvo_test::SseReader>(
               port(), "POST", at(c, "/message"), std::vector<std::string>{"Content-Type: application/json"},
               R"({"message":"Weather please"})"));
           for (int k = 0; k < 500 && llm_.requests().size() < before + 2; ++k)
             std::this_thread::sleep_for(10ms);
           EXPECT_EQ(llm_.requests().size(), before + 2) << "the turn did not reach its second call";
           // Held in the process, where the stopped turn waits for it; the turn may be storing its
           // first round right now, so the key is taken once that is done.
           const auto key = zarvo_backend::services::agent_session_service::conversation_key(c);
           for (int k = 0; k < 500 && !platform::key_locks::try_take(key, platform::KeyMode::Exclusive); ++k)
             std::this_thread::sleep_for(10ms);
           stopped_keys.emplace_back(key, platform::KeyMode::Exclusive);
           EXPECT_EQ(call("POST", at(c, "/stop")).status, 204);
         }
         for (int i = 0; i < kSlowRequests; ++i) llm_.push(answer("In Celsius then."));
         return Blocker{[&] { stopped_keys.clear(); }};
       },
       [&](int i) {
         auto a = call("POST", at(stopped[i], "/message"), R"({"message":"In Celsius"})");
         EXPECT_EQ(a.status, 200) << a.body;
         EXPECT_NE(a.body.find("\"done\""), std::string::npos) << a.body;
       },
       [&] {
         // Each new turn started from what its stopped turn stored: the answered call, then the
         // new message.
         for (const auto& c : stopped) {
           const auto messages = zarvo_backend::services::agent_session_service::load_messages(pool(), c);
           ASSERT_EQ(messages.size(), 5u) << c.str();
           EXPECT_NE(bj::serialize(messages[3].content).find("In Celsius"), std::string::npos);
         }
       }},
      {"video submits whose titles wait",
       [&] {
         titles_free_ = false;
         return Blocker{[&] { titles_free_ = true; }};
       },
       [&](int i) {
         auto a = call("POST", "/api/smart-ingest/youtube/submit",
                       R"({"urls":["https://youtu.be/lw-)" + std::to_string(i) + R"("],"output_folder":")" +
                           video_root + R"(","fs_write_roots":[")" + video_root + R"("]})");
         EXPECT_EQ(a.status, 202) << a.body;
       },
       [&] {
         // The look-ups waited on the bounded executor of outside calls, not a thread each.
         EXPECT_LE(titles_peak_.load(), int(zarvo_backend::long_work::general().options().max_running));
         EXPECT_EQ(pool()
                       .exec("SELECT count(*) FROM extracted_documents WHERE video_id LIKE 'lw-%'")
                       .one()
                       .get<std::int64_t>(0),
                   kSlowRequests);
       }},
      {"seed imports", [&] { return holding_key("seed import " + user_.str()); },
       [&](int) {
         auto a = call("POST", "/api/snapshots/seed", seed);
         ASSERT_EQ(a.status, 201) << a.body;
         types_created += json(a).at("entity_types_created").to_number<std::int64_t>();
         rows_created += json(a).at("rows_created").to_number<std::int64_t>();
       },
       [&] {
         // The imports took turns: the first made the type and its rows, the others found them.
         EXPECT_EQ(types_created.load(), 1);
         EXPECT_EQ(rows_created.load(), 2);
       }},
  };

  auto& shared = *shared_pool();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Blocker blocker = c.hold();
    std::vector<std::future<void>> slow;
    for (int i = 0; i < kSlowRequests; ++i) slow.push_back(std::async(std::launch::async, c.request, i));
    std::this_thread::sleep_for(500ms);  // every slow request has reached what it waits for
    // While the blocker is held: the server answers others, and the slow ones still wait.
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(call("GET", "/health").status, 200);
      auto one = call("GET", "/api/orchestration/rows/" + row.str());
      EXPECT_EQ(one.status, 200) << one.body;
    }
    const auto waiting = std::count_if(slow.begin(), slow.end(), [](const std::future<void>& s) {
      return s.wait_for(0ms) == std::future_status::timeout;
    });
    if (c.holds_every_request)
      EXPECT_EQ(waiting, kSlowRequests);
    else
      EXPECT_GT(waiting, 0);
    EXPECT_LE(shared.long_work_leased(), shared.long_work_share());
    blocker.release();
    for (auto& s : slow) {
      ASSERT_EQ(s.wait_for(60s), std::future_status::ready);
      s.get();
    }
    c.check();
    EXPECT_EQ(shared.timeouts(), 0u);
    EXPECT_LE(shared.long_work_peak(), shared.long_work_share());
  }
}

// A step a request records after its own change (a scope set, a decision) does not wait in the
// handler slot for a conversation whose key other work holds: every request answers while the key
// is held, and the steps land once it is let go, one each.
TEST_F(LongWork, AStepAfterARequestsChangeWaitsForItsConversationOffTheSlots) {
  const Uuid scoped = create_type("Scoped");
  const Uuid conversation = local_conversation(user_);
  auto held = std::make_shared<pg::Transaction>(pool().begin());
  held->hold_key(zarvo_backend::services::agent_session_service::conversation_key(conversation));
  std::vector<std::future<HttpAnswer>> set;
  for (int i = 0; i < kSlowRequests; ++i)
    set.push_back(std::async(std::launch::async, [&, i] {
      return call(
          "PATCH", "/api/agent/conversations/" + conversation.str() + "/scope",
          R"({"entity_type_id":")" + scoped.str() + R"(","mode":")" + (i % 2 ? "read" : "write") + R"("})");
    }));
  for (auto& s : set) {
    ASSERT_EQ(s.wait_for(10s), std::future_status::ready) << "the request waited for the conversation";
    const auto a = s.get();
    EXPECT_EQ(a.status, 200) << a.body;
  }
  EXPECT_EQ(call("GET", "/health").status, 200);
  const auto steps = [&] {
    return pool()
        .exec("SELECT count(*) FROM agent_steps WHERE session_id = $1 AND step_type = 'scope_assignment'",
              {pg::uuid(conversation)})
        .one()
        .get<std::int64_t>(0);
  };
  EXPECT_EQ(steps(), 0);
  held->rollback();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (steps() < kSlowRequests && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(steps(), kSlowRequests);
  EXPECT_EQ(shared_pool()->timeouts(), 0u);
}

// Work that belongs to its request (a search, a folder walk, a model's summary, a replayed tool)
// ends soon after its client leaves: the executor it ran on has nothing running any more, long
// before the work would have ended by itself.
TEST_F(LongWork, RequestOwnedWorkEndsWhenItsClientLeaves) {
  // Each of these would run for many seconds by itself.
  zarvo_test::TempDir folder;
  const std::string root = slow_folder(folder, 20'000);
  const Uuid conversation = local_conversation(user_);
  say(conversation, "user", "Plan the trip.");
  grep_call(conversation, "call_grep", root);
  std::atomic<bool> model_free = false;

  struct Case {
    std::string name;
    platform::Executor& executor;
    std::string path;
    std::string body;
    // Lets go of what the work waits for, so that work that ran on ends before the next case.
    std::function<void()> release = [] {};
  };
  const std::string roots = R"([")" + root + R"("])";
  const std::vector<Case> cases{
      {"global search", zarvo_backend::long_work::searches(), "/api/search",
       R"({"q":"needle","scope":["files"],"roots":)" + roots + "}"},
      {"uid rebuild walk", zarvo_backend::long_work::walks(), "/api/filesystem/uid/rebuild-index",
       R"({"roots":)" + roots + R"(,"force":true})"},
      {"summary regeneration", zarvo_backend::long_work::models(), at(conversation, "/summary/regenerate"),
       "{}", [&] { model_free = true; }},
      {"tool-call replay", zarvo_backend::long_work::general(),
       at(conversation, "/tool-calls/call_grep/replay"), R"({"fs_roots":)" + roots + "}"},
  };
  // The model holds its answer until the test lets go.
  auto stalled = answer("Summary.");
  stalled.before_piece = [&](std::size_t) {
    while (!model_free) std::this_thread::sleep_for(5ms);
  };
  llm_.push(std::move(stalled));

  const auto idle = [](const platform::Executor& e) { return e.running() == 0 && e.queued() == 0; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(idle(c.executor));
    // The client gives up after a second and closes its connection.
    EXPECT_THROW(zarvo_test::http_request("POST", backend_->url(c.path),
                                          {{"Content-Type", "application/json"}}, c.body, 1s),
                 std::runtime_error);
    const auto left = std::chrono::steady_clock::now();
    while (!idle(c.executor) && std::chrono::steady_clock::now() - left < 3s)
      std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(idle(c.executor)) << "still running 3 s after the client left";
    c.release();
    while (!idle(c.executor)) std::this_thread::sleep_for(50ms);
  }
}

}  // namespace
