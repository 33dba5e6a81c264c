// Registered MCP servers and their cached tool lists on the real database: the tables'
// defaults and checks, the record's JSON, the scoped read and the cached tools.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "error.hpp"
#include "models/agent_config/mcp_server.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "services/mcp/mcp_client.hpp"
#include "services/mcp/mcp_server_service.hpp"
#include "support/pg_harness.hpp"

namespace {

namespace pg = platform::pg;
namespace json = boost::json;
namespace mcp = zarvo_backend::services::mcp_server_service;
using platform::Uuid;
using zarvo_backend::error::AppError;
using zarvo_backend::services::mcp_client::McpToolDef;

// Rows go in through raw SQL and are read back through the mcp_server_service calls or with SQL of
// their own, so the tests cover both the tables' rules and the service's parsing. The helpers
// build on each other: new_user gives the id that new_server needs, and cache needs both ids. The
// tests share the database but make fresh ids for their rows. Mind the argument order: cache takes
// the server first, the service reads take the user first, and both are Uuid, so a swap still
// compiles.
class McpServerStore : public zarvo_test::DatabaseSuite {
 protected:
  static Uuid new_user() {
    return pool()
        .exec("INSERT INTO users (user_id) VALUES (gen_random_uuid()) RETURNING user_id")
        .one()
        .get<Uuid>(0);
  }
  // Sets the owner and name only, leaving every other column to its table default, which the
  // defaults test depends on.
  static Uuid new_server(const Uuid& user, const std::string& name) {
    return pool()
        .exec("INSERT INTO mcp_servers (user_id, name) VALUES ($1, $2) RETURNING mcp_server_id",
              {pg::uuid(user), pg::text(name)})
        .one()
        .get<Uuid>(0);
  }
  // An upsert keyed on the server: a second call replaces tools and renews fetched_at, but keeps
  // the user_id stored first.
  static void cache(const Uuid& server, const Uuid& user, const std::string& tools) {
    pool().exec(
        "INSERT INTO mcp_server_tools (mcp_server_id, user_id, tools) VALUES ($1, $2, $3) "
        "ON CONFLICT (mcp_server_id) DO UPDATE SET tools = EXCLUDED.tools, fetched_at = now()",
        {pg::uuid(server), pg::uuid(user), pg::jsonb(tools)});
  }
  // Gives the display text of an AppError. "no error" also covers a server without a cache row,
  // since that read returns empty instead of throwing; any other exception type escapes and fails
  // the test.
  static std::string error_of(const Uuid& user, const Uuid& server) {
    try {
      mcp::get_cached_tools(pool(), user, server);
    } catch (const AppError& e) {
      return e.display();
    }
    return "no error";
  }
};

TEST_F(McpServerStore, ANameOnlyRowTakesTheDefaultsAndTheRecordWritesEveryMember) {
  auto user = new_user();
  auto id = new_server(user, "docs");
  auto server = mcp::get_mcp_server(pool(), user, id);
  EXPECT_EQ(server.transport, "stdio");
  EXPECT_TRUE(server.enabled);
  EXPECT_FALSE(server.description || server.url || server.command);
  auto text = platform::json::to_string(server);
  // Stops right after the opening quote of created_at, because the database sets that time and its
  // value can't be known here.
  std::string expected =
      R"({"mcp_server_id":")" + id.str() + R"(","user_id":")" + user.str() +
      R"(","name":"docs","description":null,"transport":"stdio","url":null,"command":null,)"
      R"("args":[],"env":{},"headers":{},"enabled":true,"created_at":")";
  EXPECT_EQ(text.substr(0, expected.size()), expected);
  // The Z directly before the closing quote of created_at shows that the time is written in UTC
  // form.
  EXPECT_NE(text.find(R"(Z","updated_at":")"), std::string::npos) << text;
  // headers is the table's last column: it came with its own later migration.
  auto last = pool()
                  .exec(
                      "SELECT column_name FROM information_schema.columns WHERE table_name = 'mcp_servers' "
                      "ORDER BY ordinal_position DESC LIMIT 1")
                  .one()
                  .get<std::string>(0);
  EXPECT_EQ(last, "headers");
}

TEST_F(McpServerStore, StoredValuesComeBackUnchanged) {
  auto user = new_user();
  auto id =
      pool()
          .exec(
              "INSERT INTO mcp_servers (user_id, name, description, transport, url, command, args, env, "
              "headers, enabled) VALUES ($1, 'Name \"q\"', '', 'http', 'http://127.0.0.1:1/mcp', 'npx', "
              "'[\"-y\", 5]', '{\"TOKEN\": \"s\"}', '{\"Authorization\": \"Bearer t\"}', false) "
              "RETURNING mcp_server_id",
              {pg::uuid(user)})
          .one()
          .get<Uuid>(0);
  auto s = mcp::get_mcp_server(pool(), user, id);
  EXPECT_EQ(s.name, "Name \"q\"");
  // Comparing an optional with "" fails when it is empty, so this also proves that a stored empty
  // string does not turn into null.
  EXPECT_EQ(s.description, "");
  EXPECT_EQ(s.transport, "http");
  EXPECT_EQ(s.url, "http://127.0.0.1:1/mcp");
  EXPECT_EQ(s.command, "npx");
  EXPECT_EQ(json::serialize(s.args), R"(["-y",5])");
  EXPECT_EQ(json::serialize(s.env), R"({"TOKEN":"s"})");
  EXPECT_EQ(json::serialize(s.headers), R"({"Authorization":"Bearer t"})");
  EXPECT_FALSE(s.enabled);
}

TEST_F(McpServerStore, TheTableRefusesOtherTransportsAndTakesNamesTwice) {
  auto user = new_user();
  // The check is exact: other case, a leading blank and the empty string are all refused.
  for (const char* bad : {"STDIO", " stdio", "websocket", ""}) {
    EXPECT_THROW(pool().exec("INSERT INTO mcp_servers (user_id, name, transport) VALUES ($1, 'x', $2)",
                             {pg::uuid(user), pg::text(bad)}),
                 pg::Error)
        << bad;
  }
  new_server(user, "same");
  new_server(user, "same");
  EXPECT_EQ(
      pool()
          .exec("SELECT count(*) FROM mcp_servers WHERE user_id = $1 AND name = 'same'", {pg::uuid(user)})
          .one()
          .get<std::int64_t>(0),
      2);
}

TEST_F(McpServerStore, AnotherUsersServerReadsAsNotFound) {
  auto owner = new_user();
  auto other = new_user();
  auto id = new_server(owner, "mine");
  // Without this row the other user's empty result below would prove nothing, as a server with no
  // cache reads as empty too.
  cache(id, owner, R"([{"name":"t"}])");
  try {
    mcp::get_mcp_server(pool(), other, id);
    FAIL() << "read another user's server";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::NotFound);
    EXPECT_EQ(e.text(), "not found");
  }
  EXPECT_THROW(mcp::get_mcp_server(pool(), owner, Uuid::v4()), AppError);
  // The two reads differ for a foreign server: get_mcp_server throws, while this one returns an
  // empty optional.
  EXPECT_FALSE(mcp::get_cached_tools(pool(), other, id));
  EXPECT_TRUE(mcp::get_cached_tools(pool(), owner, id));
}

TEST_F(McpServerStore, CachedToolsReadBothSchemaKeysInStoredOrder) {
  auto user = new_user();
  auto id = new_server(user, "srv");
  EXPECT_FALSE(mcp::get_cached_tools(pool(), user, id));
  // Three accepted shapes: an object with the camel-case schema key and an unknown member that is
  // ignored, an object with explicit nulls, and an array read by position as name, description,
  // schema.
  cache(id, user,
        R"([{"name":"b","inputSchema":{"type":"object"},"annotations":{"readOnlyHint":true},"extra":1},
            {"name":"a","description":null,"annotations":null},
            ["c","C tool",{"x":1}]])");
  auto cached = mcp::get_cached_tools(pool(), user, id);
  ASSERT_TRUE(cached);
  ASSERT_EQ(cached->tools.size(), 3u);
  EXPECT_EQ(cached->tools[0].name, "b");
  EXPECT_EQ(json::serialize(cached->tools[0].input_schema), R"({"type":"object"})");
  EXPECT_EQ(json::serialize(*cached->tools[0].annotations), R"({"readOnlyHint":true})");
  EXPECT_EQ(cached->tools[1].name, "a");
  EXPECT_FALSE(cached->tools[1].description);
  // A missing schema becomes JSON null, not an empty object, and is still written out; annotations
  // given as null count as absent.
  EXPECT_TRUE(cached->tools[1].input_schema.is_null());
  EXPECT_FALSE(cached->tools[1].annotations);
  EXPECT_EQ(cached->tools[2].description, "C tool");
  // The written form: snake-case schema key, null description, no absent annotations.
  EXPECT_EQ(platform::json::to_string(cached->tools[1]),
            R"({"name":"a","description":null,"input_schema":null})");
  auto text = platform::json::to_string(*cached);
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // test.
  EXPECT_EQ(text.rfind(R"({"tools":[{"name":"b","description":null,"input_schema":{"type":"object"},)"
                       R"("annotations":{"readOnlyHint":true}},)",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find(R"(],"fetched_at":")"), std::string::npos);
}

TEST_F(McpServerStore, ACacheThatIsNoListOfToolsFailsAsInternal) {
  auto user = new_user();
  struct Case {
    const char* tools;
    const char* message;
  };
  // Each case breaks one rule. Both schema spellings fill the same field, so giving both is a
  // duplicate; and an array has room for four values, so the fifth in the last case is refused.
  const Case cases[] = {
      {R"({"name":"x"})",
       "Internal error: deserialize cached mcp tools: invalid type: map, expected a sequence"},
      {R"([{"description":"no name"}])",
       "Internal error: deserialize cached mcp tools: missing field `name`"},
      {R"([{"name":"x","input_schema":{},"inputSchema":{}}])",
       "Internal error: deserialize cached mcp tools: duplicate field `input_schema`"},
      {R"([5])",
       "Internal error: deserialize cached mcp tools: invalid type: integer `5`, expected struct McpToolDef"},
      {R"([["a","b",{},{},5]])",
       "Internal error: deserialize cached mcp tools: invalid length 5, expected fewer "
       "elements in array"},
  };
  for (const auto& c : cases) {
    // A new server each round gives every case its own cache row; the repeated name is allowed.
    auto id = new_server(user, "bad");
    cache(id, user, c.tools);
    // Only the start is compared, so text following the expected message does not matter.
    EXPECT_EQ(error_of(user, id).substr(0, std::string(c.message).size()), c.message) << c.tools;
  }
}

TEST_F(McpServerStore, TheCacheRowGoesWithItsServer) {
  auto user = new_user();
  auto id = new_server(user, "gone");
  cache(id, user, "[]");
  // Deletes the parent row alone; the cache row has to disappear through the table's own rule.
  pool().exec("DELETE FROM mcp_servers WHERE mcp_server_id = $1", {pg::uuid(id)});
  EXPECT_EQ(pool()
                .exec("SELECT count(*) FROM mcp_server_tools WHERE mcp_server_id = $1", {pg::uuid(id)})
                .one()
                .get<std::int64_t>(0),
            0);
  // The user exists and the server id does not, so it is the missing server that makes the insert
  // fail.
  EXPECT_THROW(cache(Uuid::v4(), user, "[]"), pg::Error);
}

}  // namespace
