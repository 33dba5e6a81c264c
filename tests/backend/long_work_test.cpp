// Long work of each kind, more requests at once than the server has handler slots, while the test
// holds what they wait for (a type row locked by another session, the type's import key, a model
// that does not answer): /health and a one-row read still answer while it is held, no acquire of
// the pool times out, long work never holds more than its share of connections, and every slow
// request ends with its own answer once the blocker lets go.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <functional>
#include <future>
#include <thread>

#include "backend/agent/sse_reader.hpp"
#include "backend/conversations/conversation_suite.hpp"
#include "services/entities/entity_type_service.hpp"
#include "support/xlsx_writer.hpp"

namespace {

using namespace zarvo_conversation_test;
using namespace std::chrono_literals;
using zarvo_test::HttpAnswer;

constexpr int kSlowRequests = 20;  // past the 16 handler slots

// What a case holds while its requests wait, and lets go of.
struct Blocker {
  std::function<void()> release;
};

class LongWork : public ConversationSuite {
 protected:
  Uuid create_type(const std::string& name) const {
    auto a = call(
        "POST", "/api/orchestration/entity-types",
        R"({"name":")" + name +
            R"(","match_key_fields":["email"],"field_definitions":[{"name":"email","field_type":"text","required":true},{"name":"n","field_type":"number","required":false}]})");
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
    for (auto& s : slow) EXPECT_EQ(s.wait_for(0ms), std::future_status::timeout);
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

}  // namespace
