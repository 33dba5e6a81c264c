// GET, PATCH and DELETE /api/settings/llm over a real listener and database: the local
// store with its config.toml fallback, and the cloud gateway mode against a scripted
// gateway on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <thread>

#include "fresh_user_api.hpp"
#include "llm/remote.hpp"
#include "services/llm/llm_key_service.hpp"
#include "support/fake_llm_server.hpp"
#include "support/test_util.hpp"

namespace {

namespace pg = platform::pg;
namespace keys = zarvo_backend::services::llm_key_service;
using ::testing::HasSubstr;
using zarvo_settings_test::FreshUserApi;
using zarvo_test::Reply;

constexpr const char* kPath = "/api/settings/llm";
// Spelled and ordered as the refusal messages print it. The messages are compared whole, so
// adding, renaming or reordering a provider has to be repeated here.
constexpr const char* kSupported =
    "claude, gemini, openai, groq, deepseek, openrouter, mistral, together, fireworks, ollama, lmstudio, "
    "custom";
// Compared with the body as text, so the order of the members counts too. An unset active provider
// shows as null, while an unset pinned model is left out altogether.
constexpr const char* kNothingStored =
    R"({"keys":[],"active_provider":null,"local_mode":true,"default_next_turn_n":5,"use_local":false})";

// Runs each test as the fresh person of the base class, with an empty ZARVO_HOME and no
// SUPABASE_URL, so neither a config.toml nor a cloud setting of the machine reaches the backend.
// Changes go in through HTTP; the helpers then read the tables directly, because an answer alone
// does not prove what was stored or for whom.
class LlmSettingsApi : public FreshUserApi {
 protected:
  zarvo_test::HttpAnswer patch(const std::string& body) { return call("PATCH", kPath, body); }
  zarvo_test::HttpAnswer remove(const std::string& provider) {
    return call("DELETE", std::string(kPath) + "/" + provider);
  }
  boost::json::value settings() {
    auto answer = get(kPath);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return json_of(answer);
  }

  // Replaces the whole file. Binary mode keeps broken bytes as given, and the stream closes on
  // return, so the next request reads the complete text.
  void write_config(const std::string& text) {
    std::ofstream out(home_.path / "config.toml", std::ios::binary);
    out << text;
  }

  std::int64_t count(const std::string& sql, const platform::Uuid& user) {
    return pool().exec(sql, {pg::uuid(user)}).one().get<std::int64_t>(0);
  }
  std::int64_t stored_keys(const platform::Uuid& user) {
    return count("SELECT count(*) FROM user_llm_keys WHERE user_id = $1", user);
  }
  std::int64_t defaults_rows(const platform::Uuid& user) {
    return count("SELECT count(*) FROM user_agent_defaults WHERE user_id = $1", user);
  }
  // Reads the column itself, with nullopt for SQL NULL. The person's row in users has to exist by
  // then, so a request must have come first.
  std::optional<std::string> active_column() {
    return pool()
        .exec("SELECT active_llm_provider FROM users WHERE user_id = $1", {pg::uuid(person_)})
        .one()
        .get<std::optional<std::string>>(0);
  }
  // A model registry entry of the person (the database seeds five).
  platform::Uuid some_model() {
    get(kPath);  // makes the user's row, which seeds the registry
    // Without an ORDER BY it may be any of the entries. Tests may rely only on its belonging to
    // the person.
    return pool()
        .exec("SELECT id FROM user_model_registry WHERE user_id = $1 LIMIT 1", {pg::uuid(person_)})
        .one()
        .get<platform::Uuid>(0);
  }

  // Must stay declared before home_env_, which reads its path while being constructed. Destruction
  // runs the other way round, so the variable's scope ends before the folder object goes.
  zarvo_test::TempDir home_;
  zarvo_test::ScopedEnv home_env_{"ZARVO_HOME", home_.path.c_str()};
  // nullptr unsets the variable, which is what makes local_mode true in the expected answers.
  zarvo_test::ScopedEnv supabase_{"SUPABASE_URL", nullptr};
};

TEST_F(LlmSettingsApi, NothingStoredAnswersNoKeysTheDefaultsAndNoIds) {
  auto answer = get(kPath);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, kNothingStored);
  auto again = patch("{}");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.body, kNothingStored);
  // The 5 in the answer is a default worked out on reading. Neither the GET nor the empty patch
  // may insert a row for it.
  EXPECT_EQ(defaults_rows(person_), 0);
}

TEST_F(LlmSettingsApi, ConfigFileKeyIsShownOnlyWhileNothingIsStored) {
  struct Case {
    std::string file;
    std::string keys;
  };
  // A missing and an empty provider both fall back to claude, and a provider without a key gives
  // no entry. The hint hides a short key entirely, so the five characters of "abcde" become ****,
  // while the 29-character key shows its first and last four: sk-a...wxyz.
  const std::vector<Case> cases = {
      {"[llm]\napi_key = \"abcde\"\n", R"([{"provider":"claude","key_hint":"****"}])"},
      {"[llm]\nprovider = \"openai\"\napi_key = \"abcde\"\n", R"([{"provider":"openai","key_hint":"****"}])"},
      {"[llm]\nprovider = \"\"\napi_key = \"sk-abcdefghijklmnopqrstuvwxyz\"\n[server]\nport = 8080\n",
       R"([{"provider":"claude","key_hint":"sk-a...wxyz"}])"},
      {"[llm]\nprovider = \"openai\"\n", "[]"},
      {"[database]\nport = 5433\n", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    write_config(c.file);
    auto body = settings();
    EXPECT_EQ(boost::json::serialize(body.at("keys")), c.keys);
    // A key from the file is listed but does not make its provider active, even where the file
    // names one.
    EXPECT_TRUE(body.at("active_provider").is_null());
  }

  // The pinned model is left out of the fallback answer.
  auto model = some_model();
  // The file still holds the last case, which has no key. What leaves the model out is that
  // neither a key nor an active provider is stored, not anything in the file.
  auto pinned = patch(R"({"active_cloud_model_id":")" + model.str() + "\"}");
  ASSERT_EQ(pinned.status, 200) << pinned.body;
  EXPECT_FALSE(json_of(pinned).as_object().contains("active_cloud_model_id"));

  // Once a key is stored the file is not looked at, and the pinned model shows.
  write_config("[llm]\napi_key = \"abcde\"\n");
  // The file has a usable key again, so a claude entry would appear beside or instead of gemini if
  // it were still consulted.
  ASSERT_EQ(patch(R"({"provider":"gemini","api_key":"AIzaSyExampleKey0001"})").status, 200);
  auto body = settings();
  EXPECT_EQ(boost::json::serialize(body.at("keys")), R"([{"provider":"gemini","key_hint":"AIza...0001"}])");
  EXPECT_EQ(body.at("active_cloud_model_id").as_string(), model.str());
}

TEST_F(LlmSettingsApi, UnreadableConfigFileIsLoggedAndAnsweredAsNoFile) {
  zarvo_test::LogLines logs;
  // One bad value anywhere spoils the whole file, even a port in a table this endpoint does not
  // show. The fourth text is not valid UTF-8 and fails while being read; the other four fail in
  // parsing, which gives the split of 4 and 1 below.
  for (std::string broken : {"[llm\napi_key = 1", "[llm]\napi_key = 5\n", "[server]\nport = 70000\n",
                             "[llm]\napi_key = \"\xff\xfe\"\n", "llm = \"x\"\n"}) {
    SCOPED_TRACE(broken);
    write_config(broken);
    auto answer = get(kPath);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.body, kNothingStored);
  }
  // One line for each GET of the loop. Counted before the patch below, which may look at the
  // broken file again.
  EXPECT_EQ(logs.count("config.toml ignored"), 5);
  EXPECT_EQ(logs.count("Failed to parse config"), 4);
  EXPECT_EQ(logs.count("Failed to read config"), 1);

  // An applied change is answered as applied.
  auto answer = patch(R"({"default_next_turn_n":9})");
  // The last broken file is still in place and must not turn a write that succeeded into an error.
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(json_of(answer).at("default_next_turn_n").as_int64(), 9);
}

TEST_F(LlmSettingsApi, SavedKeyIsStoredEncryptedAndAnsweredByItsHint) {
  const std::string key = "sk-proj-0123456789abcdefXYZW";
  // "anthropic" is accepted as another name for claude. Both the key's row and the active provider
  // are stored and answered under "claude".
  auto answer = patch(R"({"provider":"anthropic","api_key":")" + key + R"(","active_provider":"anthropic"})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body,
            R"({"keys":[{"provider":"claude","key_hint":"sk-p...XYZW"}],"active_provider":"claude",)"
            R"("local_mode":true,"default_next_turn_n":5,"use_local":false})");

  auto row = pool()
                 .exec(
                     "SELECT provider, encrypted_key, nonce, key_hint, created_at::text AS created FROM "
                     "user_llm_keys "
                     "WHERE user_id = $1",
                     {pg::uuid(person_)})
                 .one();
  EXPECT_EQ(row.get<std::string>("provider"), "claude");
  auto ciphertext = row.get<std::vector<std::uint8_t>>("encrypted_key");
  // The ciphertext is 16 bytes longer than the key: 28 characters give 44 bytes.
  EXPECT_EQ(ciphertext.size(), key.size() + 16);
  // Looks for a stretch from the middle of the key, a part that the hint sk-p...XYZW does not
  // reveal either.
  EXPECT_EQ(std::string(ciphertext.begin(), ciphertext.end()).find("0123456789"), std::string::npos);
  EXPECT_EQ(row.get<std::vector<std::uint8_t>>("nonce").size(), 12u);
  EXPECT_EQ(keys::get_decrypted_key(pool(), person_, "claude")->api_key, key);
  EXPECT_EQ(active_column(), "claude");

  // A second save replaces the key and keeps the row's creation time.
  ASSERT_EQ(patch(R"({"provider":"claude","api_key":"another-key-000000000"})").status, 200);
  // The first save said "anthropic" and this one "claude". A single row shows that the name is
  // mapped before the row is looked up; otherwise the person would hold two keys for one provider.
  EXPECT_EQ(stored_keys(person_), 1);
  EXPECT_EQ(keys::get_decrypted_key(pool(), person_, "claude")->api_key, "another-key-000000000");
  // Both times are compared as the database's own text, so no timestamp conversion can hide a
  // small difference.
  EXPECT_EQ(pool()
                .exec("SELECT created_at::text FROM user_llm_keys WHERE user_id = $1", {pg::uuid(person_)})
                .one()
                .get<std::string>(0),
            row.get<std::string>("created"));
}

TEST_F(LlmSettingsApi, CustomProviderKeepsItsEndpointAndModel) {
  auto answer = patch(
      R"({"provider":"custom","api_key":"local-key-123456789","base_url":"http://127.0.0.1:8080/v1","model":"qwen"})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  // For a custom provider the endpoint and model belong to the key's entry and are answered in
  // full. Only the key is shortened.
  EXPECT_EQ(
      boost::json::serialize(json_of(answer).at("keys")),
      R"([{"provider":"custom","key_hint":"loca...6789","base_url":"http://127.0.0.1:8080/v1","model":"qwen"}])");
}

TEST_F(LlmSettingsApi, RefusedPatchChangesNothing) {
  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  const std::string model = some_model().str();
  // Valid members placed ahead of the faulty one. If anything were written before all checks had
  // passed, the 7 or the pinned model would show up after the refusal.
  const std::string before = R"("default_next_turn_n":7,"active_cloud_model_id":")" + model + R"(",)";
  // Provider names are matched exactly, so "Claude" and "claude " are both refused. An empty
  // base_url still counts as given and is refused for openai. The last case passes the checks and
  // fails only in the database, on a model id that does not exist, so the history size and key
  // sent with it must be rolled back. Its empty message means that the text is not compared.
  const std::vector<Case> cases = {
      {R"({"default_next_turn_n":-1})", 400, "default_next_turn_n must be between 0 and 1000"},
      {R"({"default_next_turn_n":1001,"api_key":"k","provider":"openai"})", 400,
       "default_next_turn_n must be between 0 and 1000"},
      {"{" + before + R"("api_key":"","provider":"openai"})", 400, "API key cannot be empty"},
      {"{" + before + R"("api_key":"k"})", 400, "Provider is required when saving an API key"},
      {"{" + before + R"("api_key":"k","provider":""})", 400, "Provider is required when saving an API key"},
      {"{" + before + R"("api_key":"k","provider":"Claude"})", 400,
       std::string("Invalid provider 'Claude'. Supported: ") + kSupported},
      {"{" + before + R"("api_key":"k","provider":"custom","model":"m"})", 400,
       "Custom provider requires both base_url and model"},
      {"{" + before + R"("api_key":"k","provider":"custom","base_url":"file:///etc/passwd","model":"m"})",
       400, "base_url must be an http(s) URL"},
      {"{" + before + R"("api_key":"k","provider":"custom","base_url":"not a url","model":"m"})", 400,
       "base_url must be an http(s) URL"},
      {"{" + before + R"("api_key":"k","provider":"openai","base_url":""})", 400,
       "base_url/model are only valid for provider='custom', not 'openai'"},
      {"{" + before + R"("api_key":"k","provider":"openai","active_provider":"Claude"})", 400,
       std::string("Invalid active provider 'Claude'. Supported: ") + kSupported},
      {"{" + before + R"("active_provider":"claude "})", 400,
       std::string("Invalid active provider 'claude '. Supported: ") + kSupported},
      {R"({"default_next_turn_n":7,"api_key":"k","provider":"openai","active_cloud_model_id":")" +
           platform::Uuid::v4().str() + "\"}",
       500, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto answer = patch(c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (!c.message.empty()) {
      EXPECT_EQ(error_message(answer), c.message);
    }
    auto body = settings();
    // 5 is the default, so the 7 sent along did not stay.
    EXPECT_EQ(body.at("default_next_turn_n").as_int64(), 5);
    EXPECT_TRUE(body.at("keys").as_array().empty());
    EXPECT_FALSE(body.as_object().contains("active_cloud_model_id"));
    EXPECT_EQ(stored_keys(person_), 0);
    EXPECT_EQ(defaults_rows(person_), 0);
    EXPECT_EQ(active_column(), std::nullopt);
    // Asked of the service because the answer leaves the pinned model out while neither a key nor
    // an active provider is stored, and so could not show a leftover one.
    EXPECT_EQ(keys::get_active_cloud_model_id(pool(), person_), std::nullopt);
  }
}

TEST_F(LlmSettingsApi, HistorySizeBoundsAreStoredAndTheDatabaseErrorIsAnswered) {
  // 0 and 1000 are the inclusive bounds; -1 and 1001 are refused in the test above. Ending on 5
  // gives the null patch below a known value to leave alone.
  for (int n : {0, 1000, 5}) {
    auto answer = patch(R"({"default_next_turn_n":)" + std::to_string(n) + "}");
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(json_of(answer).at("default_next_turn_n").as_int64(), n);
  }
  // Three saves share one row: later ones update it instead of adding another.
  EXPECT_EQ(defaults_rows(person_), 1);
  // null counts as absent.
  auto answer = patch(R"({"default_next_turn_n":null})");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(json_of(answer).at("default_next_turn_n").as_int64(), 5);

  // A well-formed id passes the request checks, so an unknown model is noticed only by the
  // database and answers 500, not 400.
  auto missing = patch(R"({"active_cloud_model_id":")" + platform::Uuid::v4().str() + "\"}");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(error_code(missing), "DATABASE_ERROR");
}

// For these two members absent and null differ: absent keeps the stored value, null clears it. In
// default_next_turn_n, by contrast, null is the same as absent.
TEST_F(LlmSettingsApi, ActiveProviderAndPinnedModelHaveThreeStates) {
  auto model = some_model();
  ASSERT_EQ(patch(R"({"active_provider":"anthropic","active_cloud_model_id":")" + model.str() + "\"}").status,
            200);
  EXPECT_EQ(active_column(), "claude");
  // Absent leaves both; the key-only members count only with a key.
  ASSERT_EQ(patch(R"({"provider":"openai","base_url":"http://x"})").status, 200);
  auto body = settings();
  EXPECT_EQ(body.at("active_provider").as_string(), "claude");
  // No key is stored here, yet the pinned model is shown: a stored active provider is enough to
  // leave the config file fallback.
  EXPECT_EQ(body.at("active_cloud_model_id").as_string(), model.str());
  // Together with a key, this base_url would be refused for openai. Without one, the provider and
  // base_url are neither checked nor stored.
  EXPECT_EQ(stored_keys(person_), 0);
  // null clears.
  ASSERT_EQ(patch(R"({"active_provider":null,"active_cloud_model_id":null})").status, 200);
  EXPECT_EQ(active_column(), std::nullopt);
  EXPECT_EQ(keys::get_active_cloud_model_id(pool(), person_), std::nullopt);
}

TEST_F(LlmSettingsApi, BodyMayBeAnArrayWhoseFirstTwoElementsAreRequired) {
  // Elements are taken by position, the third being the active provider. Three of the seven are
  // enough, since the later ones may be missing, and null fills the first two.
  auto answer = patch(R"([null,null,"gemini"])");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(active_column(), "gemini");
  auto short_array = patch(R"(["openai"])");
  // A body of the wrong shape answers 422, while a well-shaped body with a bad value answers 400.
  EXPECT_EQ(short_array.status, 422);
  EXPECT_THAT(short_array.body,
              HasSubstr("invalid length 1, expected struct UpdateLlmSettingsRequest with 7 elements"));
  auto text = patch(R"("openai")");
  EXPECT_EQ(text.status, 422);
  EXPECT_THAT(text.body, HasSubstr("expected struct UpdateLlmSettingsRequest"));
}

TEST_F(LlmSettingsApi, DeleteRemovesTheKeyAndClearsTheActiveProviderOnlyWhenItWasThatOne) {
  ASSERT_EQ(
      patch(R"({"provider":"claude","api_key":"claude-key-0000000","active_provider":"claude"})").status,
      200);
  ASSERT_EQ(patch(R"({"provider":"openai","api_key":"openai-key-0000000"})").status, 200);

  // The key was saved as "claude". Deleting by the other name must find the same row and also
  // clear the active provider, and the answer already shows the state after the deletion.
  auto answer = remove("anthropic");
  ASSERT_EQ(answer.status, 200) << answer.body;
  auto body = json_of(answer);
  EXPECT_EQ(boost::json::serialize(body.at("keys")), R"([{"provider":"openai","key_hint":"open...0000"}])");
  EXPECT_TRUE(body.at("active_provider").is_null());

  ASSERT_EQ(patch(R"({"active_provider":"openai"})").status, 200);
  ASSERT_EQ(remove("claude").status, 200);  // no key: no error
  // Deleting claude again finds no key and must leave another provider's active mark alone.
  EXPECT_EQ(active_column(), "openai");
  ASSERT_EQ(remove("openai").status, 200);
  EXPECT_EQ(active_column(), std::nullopt);
  EXPECT_EQ(stored_keys(person_), 0);

  // Names are as strict here as in a patch, but the message does not list the supported providers.
  auto refused = remove("Claude");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(error_message(refused), "Invalid provider: Claude");
}

TEST_F(LlmSettingsApi, HistorySizeIsTheActingUsersWhileKeysStayTheCallersOwn) {
  auto org = new_user();
  get(kPath);  // the caller's own row
  {
    // The backend is already running, so the variable has to be read for each request. It applies
    // to the patch in this block and is gone for the settings() call after it.
    zarvo_test::ScopedEnv acting("ZARVO_ORG_USER_ID", org.str().c_str());
    auto answer = patch(
        R"({"default_next_turn_n":11,"provider":"groq","api_key":"gsk-0000000000000000","active_provider":"groq"})");
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(json_of(answer).at("default_next_turn_n").as_int64(), 11);
    EXPECT_EQ(json_of(answer).at("keys").as_array().size(), 1u);
  }
  // One patch writes for two users: the history size goes to the organisation's user, while the
  // key and the active provider go to the caller.
  EXPECT_EQ(defaults_rows(org), 1);
  EXPECT_EQ(defaults_rows(person_), 0);
  EXPECT_EQ(stored_keys(person_), 1);
  EXPECT_EQ(stored_keys(org), 0);
  auto body = settings();
  // The caller has no defaults row, so the 11 saved for the other user must not show here.
  EXPECT_EQ(body.at("default_next_turn_n").as_int64(), 5);
  EXPECT_EQ(body.at("active_provider").as_string(), "groq");
}

TEST_F(LlmSettingsApi, LocalModeFollowsSupabaseUrl) {
  // Local means unset, empty or starting with exactly "your-". "your" lacks the dash and "YOUR-x"
  // differs in case, so both count as a real URL.
  const std::vector<std::pair<const char*, bool>> cases = {
      {nullptr, true},   {"", true},      {"your-project-url", true},
      {"your-", true},   {"your", false}, {"https://abc.supabase.co", false},
      {"YOUR-x", false},
  };
  for (const auto& [value, local] : cases) {
    SCOPED_TRACE(value ? value : "(unset)");
    // Overrides the fixture's unset variable for one turn. The change shows without a restart of
    // the backend.
    zarvo_test::ScopedEnv env("SUPABASE_URL", value);
    EXPECT_EQ(settings().at("local_mode").as_bool(), local);
  }
}

TEST_F(LlmSettingsApi, ConcurrentSavesOfOneProviderLeaveOneRow) {
  get(kPath);
  // The GET above has already made the person's row, so the threads compete only for the key's
  // row.
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      auto answer =
          patch(R"({"provider":"mistral","api_key":"mistral-key-)" + std::to_string(i) + R"(-padding"})");
      if (answer.status == 200) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 6);
  EXPECT_EQ(stored_keys(person_), 1);
  // Any of the six saves may come last, so only the part they share is checked. That it decrypts
  // at all shows that the ciphertext and nonce in the row come from the same save.
  EXPECT_THAT(keys::get_decrypted_key(pool(), person_, "mistral")->api_key, HasSubstr("-padding"));
}

// The same endpoints with a gateway client in the state.
class LlmSettingsGateway : public LlmSettingsApi {
 protected:
  // The base class has to go first, as it sets up the environment and a backend without a gateway.
  // That backend is then replaced by one whose state holds a client for the scripted gateway.
  void SetUp() override {
    LlmSettingsApi::SetUp();
    auto state = zarvo_auth_test::state_on(shared_pool());
    state.gateway = zarvo_backend::llm::remote::GatewayClient::make(gateway_.url(), "gw-token");
    backend_ = std::make_unique<zarvo_auth_test::RunningBackend>(std::move(state));
  }
  std::string keys_target() const { return "/v1/keys/" + person_.str(); }

  // Gives out pushed replies in order, one for each request, so a test must push as many as its
  // calls will cause.
  zarvo_test::FakeLlmServer gateway_;
};

TEST_F(LlmSettingsGateway, GetListsTheGatewaysKeysSkippingIncompleteElements) {
  // An element without a key_hint and one that is not an object are dropped. The custom one has
  // all it needs, so it stays and loses only its model, which is a number instead of a string.
  gateway_.push(Reply::json(200,
                            R"({"keys":[{"provider":"openai","key_hint":"sk-...abcd"},{"provider":"claude"},)"
                            R"(7,{"provider":"custom","key_hint":"****","base_url":"http://h","model":5}],)"
                            R"("active_provider":"openai"})"));
  auto answer = get(kPath);
  ASSERT_EQ(answer.status, 200) << answer.body;
  // local_mode is false although SUPABASE_URL is unset: a gateway in the state is enough. The
  // history size still comes from the local database.
  EXPECT_EQ(
      answer.body,
      R"({"keys":[{"provider":"openai","key_hint":"sk-...abcd"},{"provider":"custom","key_hint":"****",)"
      R"("base_url":"http://h"}],"active_provider":"openai","local_mode":false,"default_next_turn_n":5,)"
      R"("use_local":false})");
  auto seen = gateway_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, keys_target());
  EXPECT_EQ(seen[0].header("authorization"), "Bearer gw-token");

  // No "keys" member: an empty list; the config file is not looked at.
  write_config("[llm]\napi_key = \"abcde\"\n");
  gateway_.push(Reply::json(200, R"({"active_provider":null})"));
  EXPECT_EQ(
      get(kPath).body,
      R"({"keys":[],"active_provider":null,"local_mode":false,"default_next_turn_n":5,"use_local":false})");
}

TEST_F(LlmSettingsGateway, PatchSendsTheKeyAndProviderAsGivenAndStoresNoKey) {
  // One patch makes three requests in this order: save the key, set the active provider, then list
  // the keys for the answer.
  gateway_.push(Reply::json(200, "{}"));
  gateway_.push(Reply::text(204, ""));
  gateway_.push(Reply::json(200, R"({"keys":[]})"));
  auto answer = patch(
      R"({"provider":"anthropic","api_key":"k-1","model":"m","active_provider":null,"default_next_turn_n":3})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  // None of the gateway's replies holds this number, so it was stored and read locally.
  EXPECT_EQ(json_of(answer).at("default_next_turn_n").as_int64(), 3);
  auto seen = gateway_.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, keys_target());
  // "anthropic" is passed on unmapped, unlike in the local store. The model goes along although
  // the provider is not custom, and the absent base_url is left out, not sent as null.
  EXPECT_EQ(seen[0].body, R"({"api_key":"k-1","model":"m","provider":"anthropic"})");
  EXPECT_EQ(seen[1].method, "PUT");
  EXPECT_EQ(seen[1].target, keys_target() + "/active");
  // An explicit null is sent on to clear the active provider; an absent member would cause no such
  // request.
  EXPECT_EQ(seen[1].body, R"({"provider":null})");
  EXPECT_EQ(seen[2].method, "GET");
  EXPECT_EQ(stored_keys(person_), 0);
  EXPECT_EQ(active_column(), std::nullopt);
}

TEST_F(LlmSettingsGateway, SetActiveAndDeleteReachTheirPaths) {
  gateway_.push(Reply::text(204, ""));
  gateway_.push(Reply::json(200, R"({"keys":[]})"));
  ASSERT_EQ(patch(R"({"active_provider":"anthropic"})").status, 200);
  gateway_.push(Reply::text(204, ""));
  gateway_.push(Reply::json(200, R"({"keys":[]})"));
  ASSERT_EQ(remove("anthropic").status, 200);
  auto seen = gateway_.requests();
  // Each change is followed by a listing, so two changes make four requests; the listings are at 1
  // and 3.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].body, R"({"provider":"anthropic"})");
  EXPECT_EQ(seen[2].method, "DELETE");
  EXPECT_EQ(seen[2].target, keys_target() + "/anthropic");
  EXPECT_EQ(active_column(), std::nullopt);

  // Checks come before any request.
  EXPECT_EQ(patch(R"({"provider":"openai","api_key":"k","active_provider":"Claude"})").status, 400);
  EXPECT_EQ(remove("Claude").status, 400);
  EXPECT_EQ(gateway_.requests().size(), 4u);
}

TEST_F(LlmSettingsGateway, GatewayFailuresAnswer500AndLogTheirDetailAndUndoTheLocalWrites) {
  zarvo_test::LogLines logs;
  struct Case {
    std::string method;
    std::string body_or_provider;
    Reply reply;
    std::string detail;
  };
  // One reply is enough for each case, because the first failed request ends the call before any
  // listing. Saving a key needs a JSON body even with status 200, whereas setting the active
  // provider accepts an empty 204.
  const std::vector<Case> cases = {
      {"GET", "", Reply::json(503, "down"), "Gateway list_keys failed: HTTP status 503"},
      {"GET", "", Reply::text(200, "not json"), "Gateway list_keys failed: error decoding response body"},
      {"PATCH", R"({"default_next_turn_n":8,"provider":"openai","api_key":"k"})", Reply::json(500, "{}"),
       "Gateway save_key failed: HTTP status 500"},
      {"PATCH", R"({"default_next_turn_n":8,"provider":"openai","api_key":"k"})", Reply::text(200, "ok"),
       "Gateway save_key failed: error decoding response body"},
      {"PATCH", R"({"default_next_turn_n":8,"active_provider":"gemini"})", Reply::json(404, "{}"),
       "Gateway set_active_provider failed: HTTP status 404"},
      {"DELETE", "openai", Reply::json(500, "{}"), "Gateway delete_key failed: HTTP status 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    gateway_.push(c.reply);
    zarvo_test::HttpAnswer answer;
    if (c.method == "GET") answer = get(kPath);
    if (c.method == "PATCH") answer = patch(c.body_or_provider);
    if (c.method == "DELETE") answer = remove(c.body_or_provider);
    EXPECT_EQ(answer.status, 500) << answer.body;
    EXPECT_EQ(error_code(answer), "INTERNAL_ERROR");
    // The caller sees only this general text; the gateway's status or decoding error goes to the
    // log.
    EXPECT_EQ(error_message(answer), "An internal error occurred");
    // The log grows over all cases, but each detail text is different, so one match belongs to
    // this case.
    EXPECT_EQ(logs.count(c.detail), 1);
    // The patches also carry a history size of 8. No row may remain, so the local write is undone
    // when the gateway refuses.
    EXPECT_EQ(defaults_rows(person_), 0);
  }
  // Each request carries the token in its authorization header, yet no failure may copy it into
  // the log.
  EXPECT_EQ(logs.count("gw-token"), 0);
}

}  // namespace
