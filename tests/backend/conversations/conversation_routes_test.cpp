// The conversation read routes over HTTP on 127.0.0.1: list paging and cursors, search ranking
// and hits, workers, token totals, snapshots, and the list without the workflow runs table.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/json.hpp>
#include <memory>
#include <set>

#include "backend/auth/auth_test_support.hpp"
#include "backend/entities/api/entity_api_support.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "services/conversations/agent_iteration_snapshot_service.hpp"
#include "services/conversations/agent_session_service.hpp"
#include "support/http_client.hpp"
#include "support/pg_harness.hpp"

namespace {

namespace pg = platform::pg;
namespace bj = boost::json;
namespace store = zarvo_backend::services::agent_session_service;
namespace snapshots = zarvo_backend::services::agent_iteration_snapshot_service;
using platform::Uuid;
using zarvo_auth_test::ScopedEnv;
using zarvo_test::HttpAnswer;

// Rows are placed directly in the database, often with chosen ages, and the routes are then read
// over HTTP as caller_. conversation sets the time of creation so that the order of a list can be
// predicted, and say adds messages through the session service, which gives them the current time.
// Rows of a second user from new_user are mixed in to show what must stay out of the answers.
class ConversationRoutes : public zarvo_entity_api_test::EntityApiSuite {
 protected:
  HttpAnswer get(const std::string& path) const { return call("GET", path); }
  // A wrong status is reported together with the path, but the body is still parsed, so checks
  // that follow may fail as a consequence.
  bj::value get_json(const std::string& path) const {
    auto a = get(path);
    EXPECT_EQ(a.status, 200) << path << ": " << a.body;
    return json(a);
  }

  // A conversation of `user`, created `minutes_ago`.
  static Uuid conversation(const Uuid& user, std::optional<std::string> title = std::nullopt,
                           std::optional<Uuid> parent = std::nullopt, int minutes_ago = 0,
                           const std::string& entry_point = "freeform") {
    // Both times are moved back by the same amount, so a conversation without messages has the
    // same place whether a list goes by creation or by update. A missing title or parent is bound
    // as NULL, and a parent makes the row a worker.
    return pool()
        .exec(
            "INSERT INTO agent_sessions (user_id, title, parent_session_id, model, system_prompt, "
            "entry_point,"
            " created_at, updated_at) VALUES ($1, $2, $3, 'm', 's', $4, now() - make_interval(mins => $5),"
            " now() - make_interval(mins => $5)) RETURNING session_id",
            {pg::uuid(user), pg::text(title), pg::uuid(parent), pg::text(entry_point), pg::int4(minutes_ago)})
        .one()
        .get<Uuid>(0);
  }
  // Writes one text block per message, the block type that the search tests expect to be found.
  static void say(const Uuid& session, const std::string& role, const std::string& text) {
    store::save_message(pool(), session, role, bj::array{bj::object{{"type", "text"}, {"text", text}}});
  }
};

// Keeps the order of the page, so comparing the result checks the sorting as well as the
// selection.
std::vector<std::string> ids_of(const bj::value& page) {
  std::vector<std::string> ids;
  for (const auto& item : page.at("items").as_array()) ids.emplace_back(item.at("session_id").as_string());
  return ids;
}

TEST_F(ConversationRoutes, PagesHoldFiftyAndTheCursorIsTheNextOffset) {
  // The entry point works as a label: all three sets belong to the same caller, and a query by
  // entry_point sees just its own 50, 51 or 100 rows. Row i is i seconds old, so no two rows of a
  // set share a time and i = 1 is the newest.
  for (auto [entry, n] : {std::pair{"fifty", 50}, {"fifty_one", 51}, {"hundred", 100}})
    pool().exec(
        "INSERT INTO agent_sessions (user_id, model, system_prompt, entry_point, created_at) "
        "SELECT $1, 'm', 's', $2, now() - make_interval(secs => i) FROM generate_series(1, $3) AS i",
        {pg::uuid(caller_), pg::text(entry), pg::int4(n)});
  // An empty `next` stands for a null cursor, which means that the last page has been reached.
  struct Case {
    std::string query;
    std::size_t items;
    std::optional<std::string> next;
  };
  // A page of exactly 50 with nothing behind it has no cursor, while 49 + 50 = 99 still leaves one
  // row and gives "99". Signs and leading zeros are read as numbers: %2B50 is "+50". Negative
  // values, a leading blank, text and an empty value fall back to offset 0. 9223372036854775808 is
  // one more than a signed 64-bit integer holds and falls back too, while 9223372036854775807 is
  // valid and must give an empty page without overflowing when the page size is added.
  const Case cases[] = {
      {"entry_point=fifty", 50, std::nullopt},
      {"entry_point=fifty_one", 50, "50"},
      {"entry_point=fifty_one&after=50", 1, std::nullopt},
      {"entry_point=fifty_one&after=%2B50", 1, std::nullopt},
      {"entry_point=fifty_one&after=0050", 1, std::nullopt},
      {"entry_point=hundred", 50, "50"},
      {"entry_point=hundred&after=50", 50, std::nullopt},
      {"entry_point=hundred&after=49", 50, "99"},
      {"entry_point=hundred&after=-1", 50, "50"},
      {"entry_point=hundred&after=-0", 50, "50"},
      {"entry_point=hundred&after=%205", 50, "50"},
      {"entry_point=hundred&after=abc", 50, "50"},
      {"entry_point=hundred&after=", 50, "50"},
      {"entry_point=hundred&after=9223372036854775808", 50, "50"},
      {"entry_point=hundred&after=9223372036854775807", 0, std::nullopt},
      {"entry_point=hundred&after=100", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto page = get_json("/api/agent/conversations?" + c.query);
    EXPECT_EQ(page.at("items").as_array().size(), c.items);
    // The cursor is sent as a JSON string, although it is a number inside.
    if (c.next)
      EXPECT_EQ(page.at("next_cursor"), bj::value(*c.next));
    else
      EXPECT_TRUE(page.at("next_cursor").is_null());
  }
  // The pages cover every conversation once, newest first.
  auto first = ids_of(get_json("/api/agent/conversations?entry_point=hundred"));
  auto second = ids_of(get_json("/api/agent/conversations?entry_point=hundred&after=50"));
  std::set<std::string> all(first.begin(), first.end());
  all.insert(second.begin(), second.end());
  // Two pages of 50 make 100 different ids only if they do not overlap.
  EXPECT_EQ(all.size(), 100u);
  auto newest =
      pool()
          .exec(
              "SELECT session_id FROM agent_sessions WHERE user_id = $1 AND entry_point = 'hundred' "
              "ORDER BY created_at DESC LIMIT 1",
              {pg::uuid(caller_)})
          .one()
          .get<Uuid>(0);
  EXPECT_EQ(first.front(), newest.str());
}

TEST_F(ConversationRoutes, ListEntriesFollowActivityAndCarryNoSearchOrOptionalMembers) {
  const Uuid old = conversation(caller_, "old", std::nullopt, 60);
  const Uuid fresh = conversation(caller_, "fresh", std::nullopt, 10);
  // Having a parent makes this a worker, which the default list leaves out even though it is newer
  // than all the other rows of the caller.
  const Uuid worker = conversation(caller_, "worker", old, 5);
  const Uuid archived = conversation(caller_, "archived", std::nullopt, 20);
  pool().exec("UPDATE agent_sessions SET status = 'archived' WHERE session_id = $1", {pg::uuid(archived)});
  // These columns are filled on purpose, so that their absence from the list entry further down is
  // not just a matter of empty values.
  pool().exec("UPDATE agent_sessions SET enabled_tools = '{}', provider_kind = 'local' WHERE session_id = $1",
              {pg::uuid(old)});
  conversation(new_user(), "someone else's", std::nullopt, 0);
  say(old, "user", "back again");  // the old one now has the latest activity
  // Two steps for the same model are summed into one entry: two calls, 3 + 0 input tokens and 0 +
  // 4 output tokens. Missing counts are taken as 0.
  store::record_step(
      pool(), old, "subagent_model_usage",
      {.tool_name = "delegate", .tool_output = bj::object{{"model", "small"}}, .input_tokens = 3});
  store::record_step(
      pool(), old, "subagent_model_usage",
      {.tool_name = "delegate", .tool_output = bj::object{{"model", "small"}}, .output_tokens = 4});
  // Without a model name there is nothing to group by, and the step does not appear in the totals.
  store::record_step(pool(), old, "subagent_model_usage", {.tool_output = bj::object{{"no_model", true}}});
  store::record_step(pool(), old, "subagent_model_usage",
                     {.tool_output = bj::object{{"model", "big"}}, .input_tokens = 7, .output_tokens = 8});

  auto page = get_json("/api/agent/conversations");
  // The message just written puts the 60 minute old conversation before those of 10 and 20
  // minutes. The archived one is listed too, as no status filter is set, while the worker and the
  // other user's conversation are missing.
  EXPECT_EQ(ids_of(page), (std::vector<std::string>{old.str(), fresh.str(), archived.str()}));
  const auto& first = page.at("items").as_array()[0].as_object();
  for (const char* key : {"match_tier", "rank", "total_matches", "matching_messages", "workflow_run",
                          "enabled_tools", "preset_id", "persona_id", "provider_kind"})
    EXPECT_FALSE(first.contains(key)) << key;
  // The four recorded steps do not count as messages.
  EXPECT_EQ(first.at("message_count"), 1);
  EXPECT_EQ(first.at("subagent_model_usage"),
            bj::parse(R"([{"model":"big","calls":1,"input_tokens":7,"output_tokens":8},)"
                      R"({"model":"small","calls":2,"input_tokens":3,"output_tokens":4}])"));
  // The optional usage is left out when there is none, whereas last_message_at is present and
  // null. A client has to handle both forms.
  EXPECT_FALSE(page.at("items").as_array()[1].as_object().contains("subagent_model_usage"));
  EXPECT_TRUE(page.at("items").as_array()[1].at("last_message_at").is_null());

  // The blanks around the value are trimmed. By creation the order is 10, 20 and 60 minutes, so
  // the new message no longer lifts the old conversation.
  EXPECT_EQ(ids_of(get_json("/api/agent/conversations?sort=%20created%20")),
            (std::vector<std::string>{fresh.str(), archived.str(), old.str()}));
  EXPECT_EQ(ids_of(get_json("/api/agent/conversations?status=active,%20archived")).size(), 3u);
  EXPECT_EQ(ids_of(get_json("/api/agent/conversations?status=archived")),
            std::vector<std::string>{archived.str()});
  // Nothing remains once the empty parts are dropped, and an empty filter means every status, not
  // none.
  EXPECT_EQ(ids_of(get_json("/api/agent/conversations?status=,,")).size(), 3u);
  auto with_workers = ids_of(get_json("/api/agent/conversations?include_workers=true"));
  EXPECT_EQ(with_workers.size(), 4u);
  EXPECT_NE(std::find(with_workers.begin(), with_workers.end(), worker.str()), with_workers.end());
  // The flag takes "true" but not other spellings such as "yes", and a malformed entry_point_id is
  // refused as well; neither is ignored silently.
  EXPECT_EQ(get("/api/agent/conversations?include_workers=yes").status, 400);
  EXPECT_EQ(get("/api/agent/conversations?entry_point_id=nope").status, 400);
  // A query of blanks counts as no search, so the plain list comes back.
  EXPECT_EQ(ids_of(get_json("/api/agent/conversations?q=%20%20")).size(), 3u);
}

TEST_F(ConversationRoutes, SearchRanksTitleHitsFirstWithThreeMarkedHitsAndAllMatchesCounted) {
  // The title hit is 30 minutes old and the talkative conversation 1 minute, so the title can come
  // first only because its tier goes before activity.
  const Uuid titled = conversation(caller_, "Quarterly zebra review", std::nullopt, 30);
  const Uuid talky = conversation(caller_, "Untitled", std::nullopt, 1);
  // The five messages differ in one digit and hold the word three times each, so they rank equally
  // and their order has to come from something else.
  for (int i = 0; i < 5; ++i)
    say(talky, i % 2 ? "assistant" : "user", "zebra number " + std::to_string(i) + " zebra zebra");
  const Uuid tool_only = conversation(caller_, "Tools", std::nullopt, 2);
  // The word appears in a tool result and in a thinking block, but not in the text block. The
  // conversation must not be found, which shows that just the text is searched.
  store::save_message(
      pool(), tool_only, "user",
      bj::parse(R"([{"type":"tool_result","tool_use_id":"t","content":"zebra"},)"
                R"({"type":"thinking","thinking":"zebra"},{"type":"text","text":"nothing here"}])"));
  const Uuid other_user = conversation(new_user(), "zebra", std::nullopt, 0);

  auto page = get_json("/api/agent/conversations?q=ZEBRA");
  // The upper-case query matches lower-case text. The other user's conversation is missing
  // although its whole title is the word.
  ASSERT_EQ(ids_of(page), (std::vector<std::string>{titled.str(), talky.str()}));
  const auto& first = page.at("items").as_array()[0].as_object();
  const auto& second = page.at("items").as_array()[1].as_object();
  EXPECT_EQ(first.at("match_tier"), 1);
  // The total counts matching messages and not the title, so a pure title hit has 0 and no list of
  // messages.
  EXPECT_EQ(first.at("total_matches"), 0);
  EXPECT_FALSE(first.contains("matching_messages"));
  EXPECT_EQ(second.at("match_tier"), 2);
  EXPECT_GT(second.at("rank").to_number<double>(), 0.0);
  EXPECT_EQ(second.at("total_matches"), 5);
  const auto& hits = second.at("matching_messages").as_array();
  // The list shows at most three hits per conversation, while total_matches above still reports
  // all five.
  ASSERT_EQ(hits.size(), 3u);
  for (const auto& h : hits) {
    std::string headline(h.at("headline").as_string());
    // The mark surrounds the word as it was written in the message, not as it was typed in the
    // query.
    EXPECT_NE(headline.find("<mark>zebra</mark>"), std::string::npos) << headline;
    EXPECT_EQ(h.as_object().size(), 4u);
  }
  (void)other_user;

  // The single-conversation view shows all hits, equal ranks in the order written.
  auto all = get_json("/api/agent/conversations/" + talky.str() + "/message-hits?q=zebra");
  ASSERT_EQ(all.as_array().size(), 5u);
  EXPECT_NE(std::string(all.as_array()[0].at("headline").as_string()).find("number 0"), std::string::npos);
  EXPECT_NE(std::string(all.as_array()[4].at("headline").as_string()).find("number 4"), std::string::npos);
  std::vector<std::string> times;
  for (const auto& h : all.as_array()) times.emplace_back(h.at("created_at").as_string());
  EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
  // The conversation belongs to the caller, so a search without hits gives an empty array and not
  // a 404.
  EXPECT_EQ(
      get_json("/api/agent/conversations/" + tool_only.str() + "/message-hits?q=zebra").as_array().size(),
      0u);
  // A blank query is valid and finds nothing here, in contrast to the list, where it switches the
  // search off. Leaving q out altogether is a 400.
  EXPECT_EQ(get_json("/api/agent/conversations/" + talky.str() + "/message-hits?q=%20").as_array().size(),
            0u);
  EXPECT_EQ(get("/api/agent/conversations/" + talky.str() + "/message-hits").status, 400);
  // Bytes that are no UTF-8 are searched as U+FFFD (a word break), not sent to the database as they are.
  EXPECT_EQ(get_json("/api/agent/conversations?q=%FFzebra%FE").at("items").as_array().size(), 2u);
  // After the decoding, a blank and a replacement character remain, which contain no word to
  // search for.
  EXPECT_EQ(get_json("/api/agent/conversations/" + talky.str() + "/message-hits?q=%20%FF").as_array().size(),
            0u);
}

TEST_F(ConversationRoutes, WorkersAreDirectOnlyAndCostSumsTheCallersTreeOnly) {
  const Uuid root = conversation(caller_, "root", std::nullopt, 30);
  const Uuid child = conversation(caller_, "child", root, 20);
  const Uuid grandchild = conversation(caller_, "grandchild", child, 10);
  // Hangs below the caller's root but belongs to someone else, so it tests that walking down the
  // tree also checks the owner.
  const Uuid foreign_child = conversation(new_user(), "foreign", root, 5);
  const Uuid lone = conversation(caller_, "lone", std::nullopt, 1);
  auto tokens = [](const Uuid& s, int in, int out) {
    pool().exec(
        "UPDATE agent_sessions SET total_input_tokens = $2, total_output_tokens = $3 WHERE session_id = $1",
        {pg::uuid(s), pg::int4(in), pg::int4(out)});
  };
  tokens(root, 100, 10);
  tokens(child, 20, 2);
  tokens(grandchild, 3, 1);
  // The numbers are far larger than the rest, so a total that wrongly included this row would
  // stand out at once.
  tokens(foreign_child, 5000, 5000);
  tokens(lone, 7, 8);
  say(child, "user", "work");

  auto workers = get_json("/api/agent/conversations/" + root.str() + "/workers");
  // The grandchild is one level too deep and the foreign child has another owner, which leaves one
  // worker.
  ASSERT_EQ(workers.as_array().size(), 1u);
  EXPECT_EQ(workers.as_array()[0].at("session_id"), bj::value(child.str()));
  EXPECT_EQ(workers.as_array()[0].at("message_count"), 1);
  EXPECT_EQ(workers.as_array()[0].as_object().size(), 12u);
  EXPECT_EQ(get_json("/api/agent/conversations/" + lone.str() + "/workers").as_array().size(), 0u);

  struct Case {
    Uuid session;
    std::string query;
    std::string answer;
  };
  // The descendants of root add up to 20 + 3 = 23 input and 2 + 1 = 3 output tokens, and these are
  // reported in both forms. The flag changes the main figures: without it they are 100 and 10 for
  // one session, with it 100 + 23 = 123 and 10 + 3 = 13 for three. A conversation without workers
  // gives the same sums either way.
  const Case cases[] = {
      {root, "",
       R"({"descendant_input_tokens":23,"descendant_output_tokens":3,"include_descendants":false,)"
       R"("input_tokens":100,"output_tokens":10,"session_count":1})"},
      {root, "?include_descendants=true",
       R"({"descendant_input_tokens":23,"descendant_output_tokens":3,"include_descendants":true,)"
       R"("input_tokens":123,"output_tokens":13,"session_count":3})"},
      {lone, "?include_descendants=true",
       R"({"descendant_input_tokens":0,"descendant_output_tokens":0,"include_descendants":true,)"
       R"("input_tokens":7,"output_tokens":8,"session_count":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto a = get("/api/agent/conversations/" + c.session.str() + "/cost" + c.query);
    EXPECT_EQ(a.status, 200);
    // Comparing raw text pins the member order and shows that the numbers are not sent as strings.
    EXPECT_EQ(a.body, c.answer);
  }
  EXPECT_EQ(get("/api/agent/conversations/" + root.str() + "/cost?include_descendants=1").status, 400);

  // A parent link that loops back does not hang the walk.
  pool().exec("UPDATE agent_sessions SET parent_session_id = $2 WHERE session_id = $1",
              {pg::uuid(root), pg::uuid(grandchild)});
  // Root, child and grandchild now form a ring. Each is counted once, so the answer is still 3
  // sessions, and the walk ends when it meets root again.
  EXPECT_EQ(json(get("/api/agent/conversations/" + root.str() + "/cost?include_descendants=true"))
                .at("session_count"),
            3);
}

TEST_F(ConversationRoutes, TheDetailCarriesTheTranscriptInOrderAndTheWorkersUsageOfItsOwnerOnly) {
  // Given a message and a usage step of its own below, so that a leak would have something to
  // show.
  const Uuid id = conversation(caller_, "detailed");
  const Uuid foreign = conversation(new_user(), "theirs");
  say(id, "user", "first");
  say(id, "assistant", "second");
  say(foreign, "user", "not yours");
  // A message without a stamp comes after the stamped ones whatever its time.
  pool().exec(
      "INSERT INTO agent_messages (session_id, role, content, created_at) VALUES ($1, 'user', "
      "'[{\"type\":\"text\",\"text\":\"unstamped\"}]', now() - interval '1 day')",
      {pg::uuid(id)});
  store::record_step(pool(), id, "subagent_model_usage",
                     {.tool_output = bj::object{{"model", "small"}}, .input_tokens = 2, .output_tokens = 5});
  store::record_step(pool(), foreign, "subagent_model_usage", {.tool_output = bj::object{{"model", "other"}}});

  // Twice: the second read runs on what the first one prepared.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const auto detail = get_json("/api/agent/conversations/" + id.str());
    EXPECT_EQ(detail.at("session").at("title"), "detailed");
    std::vector<std::string> texts;
    for (const auto& m : detail.at("messages").as_array())
      texts.emplace_back(m.at("content").at(0).at("text").as_string());
    // The unstamped message comes last although its time is a day earlier than the others, so
    // sorting by time alone would put it first.
    EXPECT_EQ(texts, (std::vector<std::string>{"first", "second", "unstamped"}));
    EXPECT_EQ(detail.at("subagent_model_usage"),
              bj::parse(R"([{"model":"small","calls":1,"input_tokens":2,"output_tokens":5}])"));
    // A foreign id and an unknown one are answered alike, and the body must not contain any of the
    // foreign text.
    for (const Uuid& other : {foreign, Uuid::v4()}) {
      auto a = get("/api/agent/conversations/" + other.str());
      EXPECT_EQ(a.status, 404) << a.body;
      EXPECT_EQ(a.body.find("not yours"), std::string::npos);
    }
  }
}

TEST_F(ConversationRoutes, EveryConversationRouteAnswersNotFoundForAnotherUsersOrAnUnknownId) {
  const Uuid foreign = conversation(new_user(), "theirs");
  const Uuid snapshot = Uuid::v4();
  // The first id exists and the second does not. Both have to give the same status and message,
  // otherwise the answer would tell a user which ids are in use.
  for (const Uuid& id : {foreign, Uuid::v4()}) {
    for (const std::string& tail :
         {std::string("/message-hits?q=a"), std::string("/steps"), std::string("/workers"),
          std::string("/cost"), std::string("/snapshots"), "/snapshots/" + snapshot.str(),
          "/snapshots/" + snapshot.str() + "/tools"}) {
      SCOPED_TRACE(tail);
      auto a = get("/api/agent/conversations/" + id.str() + tail);
      EXPECT_EQ(a.status, 404) << a.body;
      EXPECT_EQ(json(a).at("error").at("message"), "not found");
    }
  }
  // An id that cannot be parsed is a malformed request, so it gets 400 and not the 404 of a
  // well-formed but unknown id.
  EXPECT_EQ(get("/api/agent/conversations/not-a-uuid/steps").status, 400);
}

TEST_F(ConversationRoutes, RenamesAreStoredAsSentAndATitleTooLargeToIndexIsABadRequest) {
  const Uuid id = conversation(caller_, "before");
  // The body is built with the JSON serializer because the titles contain quotes and line breaks
  // that would need escaping by hand.
  auto rename = [&](const std::string& title) {
    return call("PATCH", "/api/agent/conversations/" + id.str(), bj::serialize(bj::object{{"title", title}}));
  };
  // Long, quoted, multi-line and non-ASCII titles are stored exactly as sent.
  const std::string kept = std::string(300, 'x') + " \"quoted\"\nline two \u00e9\u6f22";
  auto renamed = rename(kept);
  EXPECT_EQ(renamed.status, 204) << renamed.body;
  // Read back through the service, since the 204 carries no body to compare with.
  EXPECT_EQ(store::get_session(pool(), id, caller_).title, kept);

  // A title whose search vector the database cannot hold is the request's fault.
  std::string words;
  // The 180000 words must all differ, because a tsvector stores a repeated word once. At seven
  // characters each they need 1,260,000 bytes, above the limit of about one megabyte that
  // PostgreSQL sets for one vector.
  for (int i = 0; i < 180000; ++i) words += fmt::format("w{:06} ", i);
  auto refused = rename(words);
  // The body is cut to 300 characters so that a failure does not flood the log if the title is
  // echoed back.
  EXPECT_EQ(refused.status, 400) << refused.body.substr(0, 300);
  EXPECT_EQ(json(refused).at("error").at("code"), "BAD_REQUEST");
  EXPECT_NE(message(refused).find("too long for tsvector"), std::string::npos) << message(refused);
  // The refused rename must not leave a partial change, so the earlier title is still there.
  EXPECT_EQ(store::get_session(pool(), id, caller_).title, kept);
}

TEST_F(ConversationRoutes, StepsComeInOrder) {
  const Uuid s = conversation(caller_);
  // A conversation without steps gives an empty array, not null and not a 404.
  EXPECT_EQ(get_json("/api/agent/conversations/" + s.str() + "/steps"), bj::array{});
  store::record_step(pool(), s, "user_message", {.content = "hi"});
  auto call =
      store::record_step(pool(), s, "tool_call", {.tool_name = "grep", .tool_input = bj::object{{"q", "x"}}});
  // The id is attached after the step has been stored, so the check below shows that the route
  // returns the updated row.
  store::attach_tool_use_id(pool(), call.step_id, "call_9");
  auto steps = get_json("/api/agent/conversations/" + s.str() + "/steps").as_array();
  ASSERT_EQ(steps.size(), 2u);
  // Step numbers start at 1, unlike checklist positions, which start at 0.
  EXPECT_EQ(steps[0].at("step_order"), 1);
  EXPECT_EQ(steps[1].at("tool_use_id"), "call_9");
  // The exact count makes the test fail when a member is added or dropped, so a change to the
  // route's shape is noticed.
  EXPECT_EQ(steps[1].as_object().size(), 19u);
}

TEST_F(ConversationRoutes, SnapshotsStoreToolsOnlyWhenTheyChangeAcrossTurnsAndTheToolsRouteFindsTheOwner) {
  const Uuid s = conversation(caller_);
  const Uuid other = conversation(caller_);
  std::vector<zarvo_llm_core::types::Message> messages{zarvo_llm_core::types::Message::user("hi")};
  std::vector<zarvo_llm_core::types::ToolDefinition> tools{{"grep", "d", bj::object{}}};
  // The snapshot holds pointers to the two vectors and not copies. They have to outlive it, and a
  // later push_back is seen by the next capture without setting the pointer again.
  snapshots::PreCallSnapshot pre;
  pre.session_id = s;
  pre.model = "m";
  pre.messages = &messages;
  pre.tools = &tools;
  // Turn and iteration are set anew for each call, while the session, the model and the vectors
  // are taken from whatever `pre` holds at that time.
  auto capture = [&](const Uuid& turn, int iteration) {
    pre.turn_id = turn;
    pre.iteration = iteration;
    return snapshots::insert_pre_call(pool(), pre);
  };
  const Uuid turn_a = Uuid::v4(), turn_b = Uuid::v4();
  // The declarators of one declaration are evaluated from left to right, so the snapshots are
  // stored in the order a1, a2, b1.
  const Uuid a1 = capture(turn_a, 1), a2 = capture(turn_a, 2), b1 = capture(turn_b, 1);
  // From here on there are two tools, so b2 differs from the snapshot before it and has to store
  // its own set.
  tools.push_back({"read_file", "d", bj::object{}});
  const Uuid b2 = capture(turn_b, 2);
  // Later captures go to the other conversation, which gives a snapshot that really exists but
  // does not belong to `s`.
  pre.session_id = other;
  const Uuid foreign = capture(Uuid::v4(), 1);

  auto list = get_json("/api/agent/conversations/" + s.str() + "/snapshots").as_array();
  ASSERT_EQ(list.size(), 4u);
  std::vector<std::string> order;
  for (const auto& x : list) order.emplace_back(x.at("snapshot_id").as_string());
  // The order is that of capture across both turns; going by iteration alone would put b1 next to
  // a1.
  EXPECT_EQ(order, (std::vector<std::string>{a1.str(), a2.str(), b1.str(), b2.str()}));
  EXPECT_EQ(list[0].as_object().size(), 22u);
  // The list leaves out the large parts such as the messages. An entry has 22 members, against 25
  // in the single snapshot checked below.
  EXPECT_FALSE(list[0].as_object().contains("messages"));

  auto full = [&](const Uuid& id) {
    return get_json("/api/agent/conversations/" + s.str() + "/snapshots/" + id.str());
  };
  EXPECT_FALSE(full(a1).at("tools_full").is_null());
  // A null does not mean that the call had no tools. It means that they equal those of an earlier
  // snapshot, which the tools route looks up.
  EXPECT_TRUE(full(a2).at("tools_full").is_null());
  EXPECT_TRUE(full(b1).at("tools_full").is_null()) << "the same tools in the next turn are not stored again";
  EXPECT_FALSE(full(b2).at("tools_full").is_null());
  EXPECT_EQ(full(a1).as_object().size(), 25u);

  auto owner = [&](const Uuid& id) {
    return get_json("/api/agent/conversations/" + s.str() + "/snapshots/" + id.str() + "/tools");
  };
  // b1 has no tools of its own, so the lookup goes back past the start of its turn to a1, the last
  // snapshot that stored them.
  EXPECT_EQ(owner(b1).at("owner_snapshot_id"), bj::value(a1.str()));
  EXPECT_EQ(owner(b1).at("owner_iteration"), 1);
  EXPECT_EQ(owner(b1).at("tools").as_array().size(), 1u);
  // A snapshot that stored its own tools is its own owner.
  EXPECT_EQ(owner(b2).at("owner_snapshot_id"), bj::value(b2.str()));
  EXPECT_EQ(owner(b2).at("tools_digest").at("tool_count"), 2);

  // All of turn b at one instant: the owner of b1 is still not the later b2.
  pool().exec(
      "UPDATE agent_iteration_snapshots SET captured_at = (SELECT captured_at FROM agent_iteration_snapshots"
      " WHERE snapshot_id = $1) WHERE snapshot_id = $2",
      {pg::uuid(b1), pg::uuid(b2)});
  // With equal times, going by the time alone could pick b2, whose two tools were not those of b1.
  // Another criterion has to break the tie.
  EXPECT_EQ(owner(b1).at("owner_snapshot_id"), bj::value(a1.str()));
  EXPECT_EQ(owner(b2).at("owner_snapshot_id"), bj::value(b2.str()));

  // The caller owns both conversations, so the 404 comes from the mismatch between conversation
  // and snapshot. Under its own conversation the same id is found, as the last check shows.
  EXPECT_EQ(get("/api/agent/conversations/" + s.str() + "/snapshots/" + foreign.str()).status, 404);
  EXPECT_EQ(get("/api/agent/conversations/" + s.str() + "/snapshots/" + foreign.str() + "/tools").status,
            404);
  EXPECT_EQ(get_json("/api/agent/conversations/" + other.str() + "/snapshots/" + foreign.str() + "/tools")
                .at("owner_snapshot_id"),
            bj::value(foreign.str()));
}

// Runs without the shared fixture, on a database and a backend of its own, because the workflow
// tables are involved and the one session has to be the only item in the list.
TEST(ConversationListWithRuns, RunTimingIsLeftOutUntilARunListsTheSession) {
  zarvo_test::TestDatabase db;
  const Uuid user = Uuid::v4();
  db.pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
  // Declared before the backend so that the variable is in place when the server starts, and, as
  // locals are destroyed in reverse order, still set while it shuts down.
  ScopedEnv acting("ZARVO_ORG_USER_ID", user.str().c_str());
  zarvo_auth_test::RunningBackend backend(zarvo_auth_test::state_on(db.shared_pool()));
  const Uuid session = db.pool()
                           .exec(
                               "INSERT INTO agent_sessions (user_id, model, system_prompt) VALUES ($1, 'm', "
                               "'s') RETURNING session_id",
                               {pg::uuid(user)})
                           .one()
                           .get<Uuid>(0);
  // Fetches the list anew on every call, so the check before the runs and the one after them see
  // the current state. An empty list would make at(0) throw and fail the test.
  auto first_item = [&] {
    auto a = zarvo_test::http_request("GET", backend.url("/api/agent/conversations"));
    EXPECT_EQ(a.status, 200) << a.body;
    return platform::json::parse_value(a.body).at("items").as_array().at(0).as_object();
  };
  // With no run the member is missing altogether and not null.
  EXPECT_FALSE(first_item().contains("workflow_run"));
  const Uuid flow =
      db.pool()
          .exec("INSERT INTO unified_workflows (user_id, name) VALUES ($1, 'Digest') RETURNING workflow_id",
                {pg::uuid(user)})
          .one()
          .get<Uuid>(0);
  // Both runs list the same session. The first took 1.5 seconds, and the second started a day
  // later and has no end.
  db.pool().exec(
      "INSERT INTO unified_workflow_runs (workflow_id, user_id, session_ids, started_at, completed_at) "
      "VALUES "
      "($2, $3, ARRAY[$1]::uuid[], '2026-03-01 08:00:00+00', '2026-03-01 08:00:01.5+00'),"
      "($2, $3, ARRAY[$1]::uuid[], '2026-03-02 08:00:00+00', NULL)",
      {pg::uuid(session), pg::uuid(flow), pg::uuid(user)});
  // The times are those of the finished run, although a later one is open. Whole seconds are
  // written without a fraction, and half a second appears as three digits, .500.
  EXPECT_EQ(bj::serialize(first_item().at("workflow_run")),
            R"({"started_at":"2026-03-01T08:00:00Z","completed_at":"2026-03-01T08:00:01.500Z"})");
}

}  // namespace
