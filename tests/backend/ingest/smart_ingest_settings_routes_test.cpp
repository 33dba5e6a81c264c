// The vision settings and prompt template routes served on 127.0.0.1 over the test run's
// database: the interval floor, the sealed key that is never answered, the blank refusals, the
// template list order, a refused create that keeps the old default, and default changes that
// leave exactly one default, also when 300 arrive at once, and that wait for each other holding no
// handler slot.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backend/auth/auth_test_support.hpp"
#include "platform/key_lock.hpp"
#include "platform/pg.hpp"
#include "services/ingest/smart_ingest_settings_service.hpp"
#include "support/http_client.hpp"
#include "support/pg_harness.hpp"
#include "support/test_util.hpp"

namespace {

namespace pg = platform::pg;
namespace bj = boost::json;

// Each test starts its own backend over the run's shared pool and can look at the same tables
// through pool(), so an answer can be checked against what was really stored.
class SmartIngestSettingsRoutes : public zarvo_test::DatabaseSuite {
 protected:
  // The migrations seed templates, one of them the default. Clearing the table lets a test state
  // the whole list and the whole set of defaults. The settings row is not reset here.
  void SetUp() override {
    backend_ = std::make_unique<zarvo_auth_test::RunningBackend>(zarvo_auth_test::state_on(shared_pool()));
    pool().exec("DELETE FROM smart_ingest_prompt_templates");
  }
  // An empty body argument is sent as no body at all, so a test that wants an empty change must
  // pass "{}".
  zarvo_test::HttpAnswer call(const std::string& method, const std::string& path,
                              const std::string& body = "") {
    return zarvo_test::http_request(method, backend_->url("/api/smart-ingest" + path),
                                    {{"content-type", "application/json"}},
                                    body.empty() ? std::nullopt : std::optional<std::string>(body));
  }
  // A wrong status is recorded without stopping the test, and the body is parsed all the same; a
  // body that is not JSON throws and ends the test.
  bj::value ok(const zarvo_test::HttpAnswer& a) {
    EXPECT_EQ(a.status, 200) << a.body;
    return bj::parse(a.body);
  }
  std::string refusal(const zarvo_test::HttpAnswer& a, long status = 400) {
    EXPECT_EQ(a.status, status) << a.body;
    return std::string(bj::parse(a.body).at("error").at("message").as_string());
  }
  // The name is pasted into the JSON unescaped, so it must hold no quote or backslash. The
  // returned id is the text form the other routes take in their path.
  std::string create(const std::string& name, bool is_default) {
    const auto v = ok(call("POST", "/prompt-templates",
                           R"({"name":")" + name + R"(","content":"Prompt )" + name + R"(","is_default":)" +
                               (is_default ? "true" : "false") + "}"));
    return std::string(v.at("id").as_string());
  }
  // Reads the table past the routes, so two defaults at once would show up as two names. Sorting
  // by name keeps the comparison independent of row order.
  std::vector<std::string> defaults() {
    std::vector<std::string> out;
    for (const auto& r :
         pool().exec("SELECT name FROM smart_ingest_prompt_templates WHERE is_default ORDER BY name"))
      out.push_back(r.get<std::string>(0));
    return out;
  }

  // Declared before backend_, so the variable is set before SetUp starts the backend and is
  // released after the backend has been destroyed.
  zarvo_test::ScopedEnv encryption_{"ENCRYPTION_KEY", "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY="};
  std::unique_ptr<zarvo_auth_test::RunningBackend> backend_;
};

TEST_F(SmartIngestSettingsRoutes, TheIntervalHasAFloorAndTheKeyIsSealedAndNeverAnswered) {
  // Values below 30 are raised to it, not refused: 29 is stored as 30, while 30 and 31 pass
  // unchanged. The large value shows that one day is not cut down.
  const struct {
    int given;
    int stored;
  } cases[] = {{-5, 30}, {0, 30}, {29, 30}, {30, 30}, {31, 31}, {86400, 86400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    const auto v = ok(
        call("PATCH", "/settings", R"({"staleness_scan_interval_seconds":)" + std::to_string(c.given) + "}"));
    EXPECT_EQ(v.at("staleness_scan_interval_seconds"), c.stored);
  }
  // Taken after the interval loop, so the later comparison of endpoint_url and model spans the key
  // change, the refused body and the empty one.
  const auto before = ok(call("GET", "/settings")).as_object();
  const auto with_key =
      ok(call("PATCH", "/settings", R"({"api_key":"sk-very-secret-1234","provider":""})")).as_object();
  EXPECT_EQ(with_key.at("api_key_set"), true);
  // The answer to the very request that set the key must not echo it either; callers learn no more
  // than that one is set.
  EXPECT_FALSE(with_key.contains("api_key"));
  EXPECT_EQ(with_key.at("provider"), "") << "stored as given";
  const auto read = ok(call("GET", "/settings")).as_object();
  EXPECT_EQ(read.at("api_key_set"), true);
  EXPECT_FALSE(read.contains("api_key"));
  // Pinning the number of fields makes a newly added one fail here, which forces a look at whether
  // it gives anything away.
  EXPECT_EQ(read.size(), 8u);
  // The column is read directly because the routes never show it. The stored text must not contain
  // the key, yet open_api_key must get the whole key back from it.
  const auto stored =
      pool().exec("SELECT api_key FROM smart_ingest_settings WHERE id = 1").one().get<std::string>(0);
  EXPECT_EQ(stored.find("sk-very-secret"), std::string::npos);
  EXPECT_EQ(zarvo_backend::services::smart_ingest_settings_service::open_api_key(stored),
            "sk-very-secret-1234");
  // Text that was never sealed comes back unchanged, so values stored in plain form stay usable.
  EXPECT_EQ(zarvo_backend::services::smart_ingest_settings_service::open_api_key("plain-from-before"),
            "plain-from-before");

  // A blank model refuses the whole body; {} moves only updated_at.
  EXPECT_EQ(refusal(call("PATCH", "/settings", R"({"model":"   ","endpoint_url":"http://x"})")),
            "model cannot be blank. Pick a vision model (e.g. \"qwen2.5vl\") or omit the field to leave it "
            "unchanged.");
  // The refused body also carried a valid endpoint_url. Finding the old one here proves that
  // nothing of a refused body is stored, not even its good fields.
  const auto after = ok(call("PATCH", "/settings", "{}")).as_object();
  EXPECT_EQ(after.at("endpoint_url"), before.at("endpoint_url"));
  EXPECT_EQ(after.at("model"), before.at("model"));
  EXPECT_NE(after.at("updated_at"), read.at("updated_at"));
  // A value of the wrong type is answered 422, apart from the 400 given to a well-typed value that
  // breaks a rule.
  EXPECT_EQ(call("PATCH", "/settings", R"({"staleness_scan_interval_seconds":"x"})").status, 422);
}

TEST_F(SmartIngestSettingsRoutes, TemplatesListTheDefaultFirstAndRefuseDuplicatesWithoutLosingIt) {
  create("zeta", false);
  // The default is neither the first created nor the first by name, so its place at the head of
  // the list can come from the default mark alone.
  const std::string mid = create("mid", true);
  create("alpha", false);
  create(" alpha", false);  // names are compared exactly
  const auto list = ok(call("GET", "/prompt-templates")).as_array();
  std::vector<std::string> names;
  for (const auto& t : list) names.emplace_back(t.at("name").as_string());
  EXPECT_EQ(names, (std::vector<std::string>{"mid", " alpha", "alpha", "zeta"}));

  // The duplicate asks to become the default. If the old mark were cleared and the failed insert
  // did not undo that, defaults() would be empty afterwards instead of holding mid.
  const auto dup = call("POST", "/prompt-templates", R"({"name":"zeta","content":"c","is_default":true})");
  EXPECT_EQ(refusal(dup), "a template named \"zeta\" already exists");
  EXPECT_EQ(bj::parse(dup.body).at("error").at("code"), "BAD_REQUEST");
  EXPECT_EQ(defaults(), (std::vector<std::string>{"mid"}));

  EXPECT_EQ(refusal(call("POST", "/prompt-templates", R"({"name":"  ","content":"c"})")),
            "template name cannot be blank");
  // A newline counts as blank just like a space. Leaving the field out is a different case and
  // gets 422 below.
  EXPECT_EQ(refusal(call("POST", "/prompt-templates", R"({"name":"n","content":" \n"})")),
            "template content cannot be blank");
  EXPECT_EQ(call("POST", "/prompt-templates", R"({"name":"n"})").status, 422);

  // A new default replaces the old one without touching the old one's updated_at.
  const auto mid_updated = [&] {
    return pool()
        .exec("SELECT updated_at::text FROM smart_ingest_prompt_templates WHERE name = 'mid'")
        .one()
        .get<std::string>(0);
  };
  const auto mid_before = mid_updated();
  // Making newer the default has to clear the mark on mid. The timestamp taken just before shows
  // that this clearing does not count as an edit of mid.
  create("newer", true);
  EXPECT_EQ(defaults(), (std::vector<std::string>{"newer"}));
  EXPECT_EQ(mid_updated(), mid_before);

  // Edits.
  const std::string unknown = platform::Uuid::v4().str();
  EXPECT_EQ(refusal(call("PATCH", "/prompt-templates/" + unknown, R"({"name":"x"})"), 404), "not found");
  // The same unknown id gives 400 once the name is blank, so the body is checked before the row is
  // looked up.
  EXPECT_EQ(refusal(call("PATCH", "/prompt-templates/" + unknown, R"({"name":" "})")),
            "template name cannot be blank");
  const auto renamed = call("PATCH", "/prompt-templates/" + mid, R"({"name":"zeta"})");
  EXPECT_EQ(renamed.status, 500);
  EXPECT_EQ(bj::parse(renamed.body).at("error").at("code"), "DATABASE_ERROR");
  // A field left out keeps its value. The name being mid also shows that the refused rename above
  // changed nothing.
  const auto edited = ok(call("PATCH", "/prompt-templates/" + mid, R"({"content":"New text"})"));
  EXPECT_EQ(edited.at("name"), "mid");
  EXPECT_EQ(edited.at("content"), "New text");
  EXPECT_EQ(call("PATCH", "/prompt-templates/not-a-uuid", "{}").status, 400);
}

TEST_F(SmartIngestSettingsRoutes, DefaultChangesLeaveExactlyOneDefault) {
  const std::string a = create("a", true);
  const std::string b = create("b", false);
  const std::string c = create("c", false);

  // An unknown id must be noticed before the old mark is lost for good; otherwise this 404 would
  // leave no default at all.
  EXPECT_EQ(refusal(call("POST", "/prompt-templates/" + platform::Uuid::v4().str() + "/set-default"), 404),
            "not found");
  EXPECT_EQ(defaults(), (std::vector<std::string>{"a"}));
  // Choosing the template that is already the default succeeds and keeps it, so a repeated request
  // does no harm.
  EXPECT_EQ(ok(call("POST", "/prompt-templates/" + a + "/set-default")).at("is_default"), true);
  EXPECT_EQ(defaults(), (std::vector<std::string>{"a"}));

  // Callers changing the default at once, through the routes: every change succeeds and one
  // default is left. A change that meets another's key gives its handler slot back and runs again
  // once the key is free.
  {
    EXPECT_EQ(ok(call("POST", "/prompt-templates/" + b + "/set-default")).at("is_default"), true);
    // With i % 3 the 300 callers split evenly, 100 for each template, so neighbouring requests
    // compete for different defaults.
    const std::string ids[] = {a, b, c};
    std::atomic<int> failures{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 300; ++i)
      callers.emplace_back([&, i] {
        // An exception that leaves a thread function ends the whole process, so a broken
        // connection is counted as a failure instead.
        try {
          const auto answer = call("POST", "/prompt-templates/" + ids[i % 3] + "/set-default");
          if (answer.status != 200) ++failures;
        } catch (const std::exception&) {
          ++failures;
        }
      });
    for (auto& t : callers) t.join();
    EXPECT_EQ(failures.load(), 0);
    // This has to stop the test when it fails, because front() below needs an element.
    ASSERT_EQ(defaults().size(), 1u);
  }

  // Deleting the default leaves none; deleting again answers 404.
  const std::string left = defaults().front();
  // Which caller came last is not known, so the surviving name is mapped back to its id.
  const std::string current = left == "a" ? a : left == "b" ? b : c;
  const auto gone = call("DELETE", "/prompt-templates/" + current);
  EXPECT_EQ(gone.status, 204);
  EXPECT_TRUE(gone.body.empty());
  EXPECT_TRUE(defaults().empty());
  EXPECT_EQ(refusal(call("DELETE", "/prompt-templates/" + current), 404), "not found");
}

TEST_F(SmartIngestSettingsRoutes, ChangesWaitingForTheDefaultsKeyHoldNoHandlerSlot) {
  const std::string a = create("a", true);
  const std::string b = create("b", false);
  // Another change of the default holds the key meanwhile.
  const std::string key = "smart_ingest_prompt_templates.is_default";
  // The test itself plays the other change by taking the key in exclusive mode. The text must
  // equal the key the route locks, or the callers would not wait.
  ASSERT_TRUE(platform::key_locks::take(key, platform::KeyMode::Exclusive, {}));
  std::vector<std::thread> callers;
  std::atomic<int> answered{0}, failures{0};
  // More waiting changes than the server has handler slots (16).
  for (int i = 0; i < 24; ++i)
    callers.emplace_back([&, i] {
      const auto answer = call("POST", "/prompt-templates/" + (i % 2 ? a : b) + "/set-default");
      if (answer.status != 200) ++failures;
      ++answered;
    });
  // Gives the 24 callers time to arrive and start waiting; the two checks that follow mean little
  // if they have not.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Every slot would be taken by a change waiting for the key: a read still answers.
  try {
    // Calls the client directly to set a limit of ten seconds, so a server with no free slot fails
    // the test instead of hanging it.
    const auto listed = zarvo_test::http_request("GET", backend_->url("/api/smart-ingest/prompt-templates"),
                                                 {}, std::nullopt, std::chrono::seconds(10));
    EXPECT_EQ(listed.status, 200) << listed.body;
  } catch (const std::exception& e) {
    // The failure is recorded and the test goes on, since the key must still be given back and the
    // threads joined; destroying a joinable thread ends the process.
    ADD_FAILURE() << "no handler slot was free for a read: " << e.what();
  }
  // Must be read before the key is given back, while an answered change can still only mean that
  // it ignored the key.
  EXPECT_EQ(answered.load(), 0) << "a change went past a key someone held";
  // Has to come before the joins: the callers cannot finish while the key is held, so the joins
  // would never return.
  platform::key_locks::give_back(key, platform::KeyMode::Exclusive);
  for (auto& t : callers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(defaults().size(), 1u);
}

}  // namespace
