// The model registry endpoints over a real listener and database, the seed of the
// built-in models and the price read of the turn loop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "error.hpp"
#include "services/llm/model_registry_service.hpp"
#include "settings_api_support.hpp"

namespace {

namespace pg = platform::pg;
namespace registry = zarvo_backend::services::model_registry_service;
using ::testing::HasSubstr;
using zarvo_settings_test::SettingsApi;

constexpr const char* kModelsPath = "/api/settings/models";

// Each test starts with the five seeded models for the default user, which is the base for the
// expected counts: 6 means one entry was added, 5 that entries were at most replaced. Entries of
// other users stay in the table, so counts are made per user.
class ModelRegistry : public SettingsApi {
 protected:
  // The delete comes first so that entries which earlier tests added or changed are gone before
  // the built-in models are seeded again.
  void SetUp() override {
    SettingsApi::SetUp();
    pool().exec("DELETE FROM user_model_registry WHERE user_id = $1", {pg::uuid(default_user())});
    pool().exec("SELECT seed_builtin_models($1)", {pg::uuid(default_user())});
  }

  boost::json::array listed() {
    auto answer = call("GET", kModelsPath);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return json_of(answer).as_array();
  }
  static std::int64_t count_for(const platform::Uuid& user) {
    return pool()
        .exec("SELECT count(*) FROM user_model_registry WHERE user_id = $1", {pg::uuid(user)})
        .one()
        .get<std::int64_t>(0);
  }
  // The four stored prices of a model of the default user, -1 for NULL.
  static std::vector<std::int64_t> prices(const std::string& provider, const std::string& model_id) {
    // The order of the selected columns is the order of the returned vector: input, output, cache
    // read, cache write. A stored 0 stays 0, so a price of nothing can be told from an unset one.
    auto row =
        pool()
            .exec(
                "SELECT cost_input_per_m, cost_output_per_m, cost_cache_read_per_m, cost_cache_write_per_m "
                "FROM user_model_registry WHERE user_id = $1 AND provider = $2 AND model_id = $3",
                {pg::uuid(default_user()), pg::text(provider), pg::text(model_id)})
            .one();
    std::vector<std::int64_t> out;
    for (int c = 0; c < 4; ++c) out.push_back(row.get<std::optional<std::int64_t>>(c).value_or(-1));
    return out;
  }
};

TEST_F(ModelRegistry, ANewUserIsSeededWithTheFiveBuiltInModelsInListOrder) {
  auto user = new_user();
  // The test does not call the seed for this user itself, so the five entries must come with the
  // creation of the user. They are sorted by provider and then by display name, which puts
  // "DeepSeek V4 Flash" before "DeepSeek V4 Pro".
  auto entries = registry::list_models(pool(), user);
  std::vector<std::string> listed_names;
  for (const auto& e : entries) listed_names.push_back(e.provider + "/" + e.display_name);
  EXPECT_EQ(listed_names,
            (std::vector<std::string>{"anthropic/Claude Sonnet 4", "deepseek/DeepSeek V4 Flash",
                                      "deepseek/DeepSeek V4 Pro", "google/Gemini 2.5 Pro", "openai/GPT-4o"}));
  // The checks below index up to entry 4, so the test must stop here if the list is shorter.
  ASSERT_EQ(entries.size(), 5u);
  const auto& pro = entries[2];
  EXPECT_EQ(pro.model_id, "deepseek-v4-pro");
  EXPECT_EQ(pro.context_window, 1000000);
  EXPECT_EQ(pro.max_tokens, 384000);
  EXPECT_TRUE(pro.reasoning);
  // Prices are whole micro-dollars: 1740000 stands for 1.74 dollars.
  EXPECT_EQ(pro.cost_input_per_m, 1740000);
  EXPECT_EQ(pro.cost_output_per_m, 3480000);
  EXPECT_EQ(pro.cost_cache_read_per_m, 145000);
  EXPECT_EQ(pro.cost_cache_write_per_m, 0);
  EXPECT_TRUE(pro.requires_reasoning_content_on_assistant_messages);
  EXPECT_EQ(pro.thinking_format, "deepseek");
  // The map is compared as text, so this also depends on the keys being written in alphabetical
  // order.
  EXPECT_EQ(platform::json::to_string(*pro.reasoning_effort_map),
            R"({"high":"high","low":"high","medium":"high","minimal":"high","xhigh":"max"})");
  const auto& sonnet = entries[0];
  EXPECT_EQ(platform::json::to_string(*sonnet.reasoning_effort_map),
            R"({"high":"high","low":"low","medium":"medium"})");
  EXPECT_EQ(sonnet.cost_cache_write_per_m, 3750000);
  EXPECT_FALSE(entries[4].reasoning_effort_map);
  EXPECT_FALSE(entries[4].thinking_format);

  // The seed is idempotent and the entries go with their user.
  pool().exec("SELECT seed_builtin_models($1)", {pg::uuid(user)});
  EXPECT_EQ(count_for(user), 5);
  pool().exec("DELETE FROM users WHERE user_id = $1", {pg::uuid(user)});
  EXPECT_EQ(count_for(user), 0);

  // Over HTTP: every member present, in order.
  auto first = listed()[0].as_object();
  std::vector<std::string> keys;
  for (const auto& kv : first) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "id", "user_id", "provider", "model_id", "display_name", "context_window", "max_tokens",
                      "reasoning", "cost_input_per_m", "cost_output_per_m", "cost_cache_read_per_m",
                      "cost_cache_write_per_m", "requires_reasoning_content_on_assistant_messages",
                      "thinking_format", "reasoning_effort_map", "created_at", "updated_at"}));
  EXPECT_EQ(first.at("reasoning_effort_map").at("medium").as_string(), "medium");
}

TEST_F(ModelRegistry, PutWithTheRequiredMembersReplacesTheWholeSeededEntry) {
  // Times are moved back so that the replaced entry can show both effects: created_at has to stay
  // two hours old, while updated_at has to move forward from one hour ago.
  pool().exec(
      "UPDATE user_model_registry SET created_at = now() - interval '2 hours', "
      "updated_at = now() - interval '1 hour'");
  auto seeded = listed()[0].as_object();
  ASSERT_EQ(seeded.at("model_id").as_string(), "claude-sonnet-4-20250514");

  auto answer =
      call("PUT", kModelsPath,
           R"({"provider":"anthropic","model_id":"claude-sonnet-4-20250514","display_name":"Sonnet"})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  auto entry = json_of(answer).as_object();
  // An entry is identified by user, provider and model_id. Putting an existing combination updates
  // the row in place, so its id survives and references to it remain valid.
  EXPECT_EQ(entry.at("id"), seeded.at("id"));
  EXPECT_EQ(entry.at("created_at"), seeded.at("created_at"));
  EXPECT_NE(entry.at("updated_at"), seeded.at("updated_at"));
  // The database compares the time with its own clock, which avoids parsing the text from the
  // answer. Ten minutes leaves room for a slow run and is still well short of the hour set above.
  EXPECT_TRUE(
      pool()
          .exec("SELECT updated_at > now() - interval '10 minutes' FROM user_model_registry WHERE id = $1",
                {pg::uuid(*platform::Uuid::parse(std::string(entry.at("id").as_string())))})
          .one()
          .get<bool>(0));
  EXPECT_EQ(entry.at("display_name").as_string(), "Sonnet");
  // Members left out of the body are set to NULL and do not keep their seeded values; the input
  // price, for example, goes from 3000000 to null. A caller who wants to change one member must
  // send the others again.
  for (const char* member :
       {"context_window", "max_tokens", "cost_input_per_m", "cost_output_per_m", "cost_cache_read_per_m",
        "cost_cache_write_per_m", "thinking_format", "reasoning_effort_map"}) {
    EXPECT_TRUE(entry.at(member).is_null()) << member;
  }
  EXPECT_EQ(entry.at("reasoning").as_bool(), false);
  EXPECT_EQ(listed().size(), 5u);
  EXPECT_EQ(prices("anthropic", "claude-sonnet-4-20250514"), (std::vector<std::int64_t>{-1, -1, -1, -1}));

  // The array form with every member, null for the absent ones.
  auto full = call("PUT", kModelsPath,
                   R"(["custom","m-1","M 1",32768,4096,true,1,2,null,null,true,"deepseek",{"high":"max"}])");
  ASSERT_EQ(full.status, 200) << full.body;
  EXPECT_EQ(json_of(full).at("context_window").as_int64(), 32768);
  EXPECT_EQ(json_of(full).at("reasoning_effort_map").at("high").as_string(), "max");
  EXPECT_EQ(json_of(full).at("requires_reasoning_content_on_assistant_messages").as_bool(), true);
  EXPECT_EQ(listed().size(), 6u);
}

// The first body has three empty members and reports the provider, the next has two and reports
// the model_id, which shows the order of the checks. Only emptiness is refused: a provider of one
// blank is stored. The context window of 3000000000 is above 2147483647, the largest signed 32-bit
// number, and already fails while the body is read.
TEST_F(ModelRegistry, PutChecksTheRequiredMembersInOrder) {
  struct Case {
    std::string body;
    long status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"provider":"","model_id":"","display_name":""})", 400, "provider is required"},
      {R"({"provider":"x","model_id":"","display_name":""})", 400, "model_id is required"},
      {R"({"provider":"x","model_id":"y","display_name":""})", 400, "display_name is required"},
      {R"({"provider":" ","model_id":"y","display_name":"z"})", 200, ""},
      {R"({"provider":"x","model_id":"y"})", 422, "missing field `display_name`"},
      {R"(["x","y","z"])", 422,
       "invalid length 3, expected struct UpsertModelRegistryRequest with 13 elements"},
      {R"({"provider":"x","model_id":"y","display_name":"z","context_window":3000000000})", 422,
       "context_window"},
      {R"(7)", 422, "expected struct UpsertModelRegistryRequest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto answer = call("PUT", kModelsPath, c.body);
    ASSERT_EQ(answer.status, c.status) << answer.body;
    if (c.status == 400) {
      EXPECT_EQ(error_message(answer), c.message);
    } else if (c.status == 422) {
      EXPECT_THAT(answer.body, HasSubstr(c.message));
    }
  }
  // Five seeded entries plus the one from the case that answers 200.
  EXPECT_EQ(count_for(default_user()), 6);
}

TEST_F(ModelRegistry, ImportConvertsDollarsToMicroDollarsRoundedToNearest) {
  // Kept from before the import, so that the id and created_at of the replaced entry can be
  // compared with the original further down.
  const auto seeded_pro = registry::list_models(pool(), default_user())[2];
  ASSERT_EQ(seeded_pro.model_id, "deepseek-v4-pro");
  auto answer = call("POST", std::string(kModelsPath) + "/import", R"({"providers":{
      "deepseek":{"base_url":"https://api.deepseek.com","api":"openai","api_key":"ignored","models":[
        {"id":"deepseek-v4-pro","name":"Pro","cost":{"input":1.74,"output":3.48,"cache_read":0.145}},
        {"id":"odd","cost":{"input":1.001,"output":0.0000007,"cache_read":2.675,"cache_write":0.3}}]},
      "acme":{"models":[
        {"id":"plain","context_window":8192,"max_tokens":1024,"reasoning":true,
         "compat":{"requires_reasoning_content_on_assistant_messages":true,"thinking_format":"x",
                   "reasoning_effort_map":{"low":"high"}}},
        ["arr","Array model",null,null,null,[1,2],null]]},
      "empty":{}}})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  auto stored = json_of(answer).as_array();
  ASSERT_EQ(stored.size(), 4u);
  std::vector<std::string> ids;
  for (const auto& e : stored) ids.emplace_back(e.at("model_id").as_string());
  EXPECT_THAT(ids, ::testing::UnorderedElementsAre("deepseek-v4-pro", "odd", "plain", "arr"));

  // The import names no cache write price for this model, so the seeded 0 becomes NULL, shown as
  // -1. An import replaces the entire entry, just as a put does.
  EXPECT_EQ(prices("deepseek", "deepseek-v4-pro"), (std::vector<std::int64_t>{1740000, 3480000, 145000, -1}));
  // An output price of 0.0000007 dollars is 0.7 micro-dollars and becomes 1; cutting off the
  // fraction would have stored 0.
  EXPECT_EQ(prices("deepseek", "odd"), (std::vector<std::int64_t>{1001000, 1, 2675000, 300000}));
  EXPECT_EQ(prices("acme", "plain"), (std::vector<std::int64_t>{-1, -1, -1, -1}));
  // The array form of the cost, [1,2], gives input and output by position. The two cache prices
  // may be left off the end and are then NULL.
  EXPECT_EQ(prices("acme", "arr"), (std::vector<std::int64_t>{1000000, 2000000, -1, -1}));

  auto entries = registry::list_models(pool(), default_user());
  // The lambda returns a copy of the entry. For an unknown model_id it records a failure and hands
  // back the first entry, because it has to return something.
  auto find = [&](const std::string& model_id) {
    for (const auto& e : entries)
      if (e.model_id == model_id) return e;
    ADD_FAILURE() << model_id;
    return entries.front();
  };
  EXPECT_EQ(find("deepseek-v4-pro").display_name, "Pro");
  EXPECT_EQ(find("deepseek-v4-pro").id, seeded_pro.id);
  EXPECT_EQ(find("deepseek-v4-pro").created_at, seeded_pro.created_at);
  // Without a name in the import, the id serves as the display name.
  EXPECT_EQ(find("odd").display_name, "odd");
  EXPECT_EQ(find("arr").display_name, "Array model");
  EXPECT_EQ(find("plain").context_window, 8192);
  EXPECT_TRUE(find("plain").reasoning);
  EXPECT_TRUE(find("plain").requires_reasoning_content_on_assistant_messages);
  EXPECT_EQ(find("plain").thinking_format, "x");
  EXPECT_FALSE(find("odd").reasoning);
  // The import replaced the seeded entry of the same key instead of adding one.
  EXPECT_EQ(count_for(default_user()), 8);
  EXPECT_FALSE(find("deepseek-v4-pro").requires_reasoning_content_on_assistant_messages);
}

// Several bodies put a valid model before the faulty one, so an import that stored models while
// still checking the rest would raise the count after the loop. The price 1e300 reads as a number
// and fails only in the conversion, hence 400 and not 422.
TEST_F(ModelRegistry, ImportBodiesThatStoreNothing) {
  struct Case {
    std::string body;
    long status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {R"({"providers":{}})", 400, "providers object is empty"},
      {R"({"providers":{"a":{"models":[{"id":"ok"},{"name":"no id"}]}}})", 422, "missing field `id`"},
      {R"({"providers":{"a":{"models":[["ok",null,null]]}}})", 422,
       "invalid length 3, expected struct ModelImport with 7 elements"},
      {R"({"providers":{"a":{"models":[{"id":"ok","cost":{"input":1}}]}}})", 422, "missing field `output`"},
      {R"({"providers":{"a":{"models":[{"id":"ok","cost":[1]}]}}})", 422,
       "invalid length 1, expected struct CostImport with 4 elements"},
      {R"({"providers":{"a":{"models":[{"id":"ok"},{"id":"big","cost":{"input":1e300,"output":1}}]}}})", 400,
       "price out of range: 1e+300"},
      {R"({})", 422, "missing field `providers`"},
      {R"([])", 422, "invalid length 0, expected struct BulkImportModelsRequest with 1 element"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto answer = call("POST", std::string(kModelsPath) + "/import", c.body);
    ASSERT_EQ(answer.status, c.status) << answer.body;
    if (c.status == 400) {
      EXPECT_EQ(error_message(answer), c.text);
    } else {
      EXPECT_THAT(answer.body, HasSubstr(c.text));
    }
  }
  EXPECT_EQ(count_for(default_user()), 5);
  // An empty providers object is refused above, but providers without models are accepted and give
  // an empty list.
  auto nothing =
      call("POST", std::string(kModelsPath) + "/import", R"({"providers":{"a":{},"b":{"models":[]}}})");
  EXPECT_EQ(nothing.status, 200);
  EXPECT_EQ(nothing.body, "[]");
}

// The later value replaces the earlier one as a whole and the two model lists are not merged, so
// "earlier" is not stored.
TEST_F(ModelRegistry, AProviderNamedTwiceInAnImportKeepsItsLaterValue) {
  auto answer =
      call("POST", std::string(kModelsPath) + "/import",
           R"({"providers":{"dup":{"models":[{"id":"earlier"}]},"dup":{"models":[{"id":"later"}]}}})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  auto stored = json_of(answer).as_array();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].at("model_id").as_string(), "later");
  EXPECT_EQ(count_for(default_user()), 6);
}

TEST_F(ModelRegistry, AFailingModelInTheMiddleOfAnImportStoresNothing) {
  // A text value cannot hold U+0000: the third model's statement is refused (a bad request).
  // Providers are visited by name: "deepseek" replaces its seeded entry before "z" fails.
  auto answer = call("POST", std::string(kModelsPath) + "/import", R"({"providers":{"z":{"models":[
      {"id":"first","cost":{"input":1,"output":2}},
      {"id":"deepseek-v4-pro"},
      {"id":"third","name":"a\u0000b"}]},
      "deepseek":{"models":[{"id":"deepseek-v4-pro","name":"Replaced"}]}}})");
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(error_code(answer), "BAD_REQUEST");
  EXPECT_EQ(count_for(default_user()), 5);
  // The count alone would not reveal a replacement that was kept, since replacing an entry leaves
  // the number at five. The display name does.
  for (const auto& e : registry::list_models(pool(), default_user())) EXPECT_NE(e.display_name, "Replaced");
}

TEST_F(ModelRegistry, DeletingAnEntryUnpinsItAndASecondDeleteIsNotFound) {
  auto entries = registry::list_models(pool(), default_user());
  const auto pinned = entries[0].id;
  auto other = new_user();
  // Pins the entry directly in the users table. Deleting it afterwards has to succeed although the
  // user row refers to it, and has to set that reference to NULL.
  pool().exec("UPDATE users SET active_cloud_model_id = $2 WHERE user_id = $1",
              {pg::uuid(default_user()), pg::uuid(pinned)});
  auto theirs = registry::list_models(pool(), other)[0].id;

  // Another user's entry behaves like a missing one.
  auto foreign = call("DELETE", std::string(kModelsPath) + "/" + theirs.str());
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(error_message(foreign), "not found");
  EXPECT_EQ(count_for(other), 5);

  auto first = call("DELETE", std::string(kModelsPath) + "/" + pinned.str());
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, R"({"deleted":true})");
  auto pin =
      pool()
          .exec("SELECT active_cloud_model_id FROM users WHERE user_id = $1", {pg::uuid(default_user())})
          .one()
          .get<std::optional<platform::Uuid>>(0);
  EXPECT_FALSE(pin);
  auto second = call("DELETE", std::string(kModelsPath) + "/" + pinned.str());
  EXPECT_EQ(second.status, 404);
  EXPECT_EQ(error_message(second), "not found");
  // An id that is no UUID is a bad request, while a well-formed but unknown one is not found.
  EXPECT_EQ(call("DELETE", std::string(kModelsPath) + "/42").status, 400);
}

TEST_F(ModelRegistry, TheRegistryFollowsTheActingOrganisationUser) {
  zarvo_auth_test::ScopedEnv org_user("ZARVO_ORG_USER_ID", "0d0d0d0d-0000-4000-8000-000000000001");
  zarvo_auth_test::ScopedEnv role("ZARVO_ORG_ROLE", "editor");
  auto put = call("PUT", kModelsPath, R"({"provider":"org","model_id":"shared","display_name":"Shared"})");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(json_of(put).at("user_id").as_string(), "0d0d0d0d-0000-4000-8000-000000000001");
  EXPECT_EQ(listed().size(), 6u);  // the organisation user's seeded five and this one
  EXPECT_EQ(count_for(default_user()), 5);
}

// The result separates two situations: no entry for this user, provider and model gives no row at
// all, while an entry without a price gives a row whose price is empty. The last check shows that
// one user's prices do not serve another.
TEST_F(ModelRegistry, PricesReadAsOneJsonObject) {
  auto sonnet = registry::get_cost_row(pool(), default_user(), "anthropic", "claude-sonnet-4-20250514");
  ASSERT_TRUE(sonnet);
  EXPECT_EQ(sonnet->input, 3000000);
  EXPECT_EQ(sonnet->output, 15000000);
  EXPECT_EQ(sonnet->cache_read, 300000);
  EXPECT_EQ(sonnet->cache_write, 3750000);
  ASSERT_EQ(
      call("PUT", kModelsPath, R"({"provider":"p","model_id":"m","display_name":"d","cost_input_per_m":7})")
          .status,
      200);
  auto partial = registry::get_cost_row(pool(), default_user(), "p", "m");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->input, 7);
  EXPECT_FALSE(partial->output);
  EXPECT_FALSE(partial->cache_write);
  EXPECT_FALSE(registry::get_cost_row(pool(), default_user(), "p", "none"));
  EXPECT_FALSE(registry::get_cost_row(pool(), new_user(), "p", "m"));
}

// 0.4 micro-dollars round to 0 and 0.6 to 1, and negative amounts are converted too. The bound is
// the 64-bit result: 9e12 dollars give 9e18, just under the maximum of about 9.22e18, while 1e13
// dollars would give 1e19 and are refused.
TEST(DollarsToMicros, RoundsToNearestAndRefusesWhatDoesNotFit) {
  const std::vector<std::pair<double, std::int64_t>> cases = {
      {1.74, 1740000}, {0.145, 145000},  {1.001, 1001000},
      {0.28, 280000},  {0.0000004, 0},   {0.0000006, 1},
      {0, 0},          {-1.5, -1500000}, {9e12, 9000000000000000000},
  };
  for (const auto& [dollars, micros] : cases)
    EXPECT_EQ(registry::dollars_to_micros(dollars), micros) << dollars;
  // NaN compares false with every bound, so a check that merely asks whether the value is too
  // large or too small would let it through.
  for (double bad : {1e13, -1e13, std::numeric_limits<double>::infinity(), std::nan("")}) {
    EXPECT_THROW(registry::dollars_to_micros(bad), zarvo_backend::error::AppError) << bad;
  }
}

}  // namespace
