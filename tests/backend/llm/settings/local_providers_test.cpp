// The local provider endpoints over a real listener and database, and the reads the
// provider resolution uses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "backend/agent_config/agent_config_support.hpp"
#include "services/llm/llm_key_service.hpp"
#include "services/llm/local_provider_service.hpp"
#include "settings_api_support.hpp"

namespace {

namespace pg = platform::pg;
namespace service = zarvo_backend::services::local_provider_service;
using ::testing::HasSubstr;
using zarvo_settings_test::SettingsApi;

// Single providers are addressed by appending a slash and their id; the selection endpoints
// /active and /use-local hang off the same prefix.
constexpr const char* kBase = "/api/llm/local-providers";

// Appends the unit n times, so n counts units and not bytes: 79 times the two-byte "é" gives 158
// bytes. Zero or a negative n gives an empty string.
std::string repeat(const std::string& unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

// Both arguments are pasted into the JSON as they are, without escaping, so a quote or backslash
// in them must already be written as JSON. The extra part lands just before the closing brace and
// therefore has to start with its own comma, as in ,"api_key":"...".
std::string create_body(const std::string& name, const std::string& extra = "") {
  return R"({"name":")" + name +
         R"(","kind":"ollama","base_url":"http://127.0.0.1:11434/v1","model":"llama3")" + extra + "}";
}

// Tests drive the endpoints through call() as the default user and then look at the same database
// through pool() or the service functions. That lets them check what was stored as well as what
// was answered, for instance that a refused request left no row behind.
class LocalProviders : public SettingsApi {
 protected:
  // Neither statement has a WHERE clause, so providers and selections of users made by earlier
  // tests are reset too. Tests that count the whole table, or insist on an empty list at the
  // start, depend on this.
  void SetUp() override {
    SettingsApi::SetUp();
    pool().exec("DELETE FROM user_local_providers");
    pool().exec(
        "UPDATE users SET use_local = false, active_local_provider_id = NULL, active_llm_provider = NULL");
  }

  // Creates a provider and returns its JSON.
  boost::json::object create(const std::string& body) {
    auto answer = call("POST", kBase, body);
    // An ASSERT macro cannot be used in a function that returns a value, so a failed create is
    // only recorded here and the code goes on to read the error body as if it were a provider.
    EXPECT_EQ(answer.status, 200) << answer.body;
    return json_of(answer).as_object();
  }
  static std::string id_of(const boost::json::object& provider) {
    return std::string(provider.at("id").as_string());
  }

  // The two key columns are NULL for a provider without a key, hence the optionals. The hint is
  // read as a plain string because it is empty, not NULL, in that case.
  struct KeyColumns {
    std::optional<std::vector<std::uint8_t>> ciphertext;
    std::optional<std::vector<std::uint8_t>> nonce;
    std::string hint;
  };
  // Reads the row past the API, whose answers carry the hint but not the encrypted columns. The id
  // comes out of JSON as text, which is why the statement casts it to uuid.
  static KeyColumns key_columns(const std::string& id) {
    auto row =
        pool()
            .exec("SELECT encrypted_key, nonce, key_hint FROM user_local_providers WHERE id = $1::uuid",
                  {pg::text(id)})
            .one();
    return {row.get<std::optional<std::vector<std::uint8_t>>>(0),
            row.get<std::optional<std::vector<std::uint8_t>>>(1), row.get<std::string>(2)};
  }
  // The cloud provider choice of the default user, empty when the column is NULL. It is read
  // straight from the users table because the local provider list does not show it.
  static std::optional<std::string> active_llm_provider() {
    return pool()
        .exec("SELECT active_llm_provider FROM users WHERE user_id = $1", {pg::uuid(default_user())})
        .one()
        .get<std::optional<std::string>>(0);
  }
  boost::json::object listed() {
    auto answer = call("GET", kBase);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return json_of(answer).as_object();
  }
};

// The cases share one table and build on each other: "Home" from the first case is what the two
// 409 cases collide with, so the order of the list matters.
TEST_F(LocalProviders, CreateValidatesEachValueWithItsMessage) {
  const std::string name80 = repeat("é", 79) + "x";  // 80 characters, 159 bytes
  struct Case {
    std::string body;
    long status;
    std::string message;  // the error message, or the stored name
  };
  // Values are trimmed before they are checked and stored, and a no-break space counts as white
  // space. The kind is case-sensitive after trimming, and so are names, which is why "home" can
  // stand beside "Home". The length limit counts characters: name80 passes with 159 bytes, one
  // more "é" makes 81 characters and fails. The case with four bad values answers with the name's
  // message, so the name is checked first.
  const std::vector<Case> cases = {
      {R"({"name":"  Home  ","kind":" ollama ","base_url":" http://127.0.0.1:11434/v1 ","model":" llama3 "})",
       200, "Home"},
      {R"({"name":"Studio","kind":"lmstudio","base_url":"https://lm.example:1234","model":"qwen"})", 200,
       "Studio"},
      {R"({"name":")" + name80 + R"(","kind":"custom","base_url":"http://h","model":"m"})", 200, name80},
      {R"({"name":")" + name80 + R"(é","kind":"custom","base_url":"http://h","model":"m"})", 400,
       "local provider name too long (max 80 characters)"},
      {R"({"name":"a","kind":"Ollama","base_url":"http://h","model":"m"})", 400,
       "invalid kind 'Ollama'. Supported: ollama, lmstudio, custom"},
      {R"({"name":"a","kind":" openai ","base_url":"http://h","model":"m"})", 400,
       "invalid kind 'openai'. Supported: ollama, lmstudio, custom"},
      {R"({"name":" \t\u00a0","kind":"bad","base_url":"","model":""})", 400,
       "local provider name cannot be empty"},
      {R"({"name":"a","kind":"ollama","base_url":"   ","model":"m"})", 400, "base_url cannot be empty"},
      {R"({"name":"a","kind":"ollama","base_url":"localhost:11434","model":"m"})", 400,
       "base_url must be an http(s) URL"},
      {R"({"name":"a","kind":"ollama","base_url":"file:///etc/passwd","model":"m"})", 400,
       "base_url must be an http(s) URL"},
      {R"({"name":"a","kind":"ollama","base_url":"http://","model":"m"})", 400,
       "base_url must be an http(s) URL"},
      {R"({"name":"a","kind":"ollama","base_url":"http://exa mple.com","model":"m"})", 400,
       "base_url must be an http(s) URL"},
      {R"({"name":"a","kind":"ollama","base_url":"http://h","model":" "})", 400, "model cannot be empty"},
      {R"({"name":"Home","kind":"custom","base_url":"http://other","model":"m"})", 409,
       "a local provider with this name already exists"},
      {R"({"name":" Home\n","kind":"custom","base_url":"http://other","model":"m"})", 409,
       "a local provider with this name already exists"},
      {R"({"name":"home","kind":"custom","base_url":"http://other","model":"m"})", 200, "home"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto answer = call("POST", kBase, c.body);
    // Stops the whole test at the first wrong status, since later cases rely on the rows that
    // earlier ones stored or did not store.
    ASSERT_EQ(answer.status, c.status) << answer.body;
    if (c.status == 200) {
      EXPECT_EQ(json_of(answer).at("name").as_string(), c.message);
    } else {
      EXPECT_EQ(error_message(answer), c.message);
      EXPECT_EQ(error_code(answer), c.status == 409 ? "CONFLICT" : "BAD_REQUEST");
    }
  }
  auto home =
      pool()
          .exec("SELECT kind, base_url, model, key_hint FROM user_local_providers WHERE name = 'Home'")
          .one();
  EXPECT_EQ(home.get<std::string>(0), "ollama");
  EXPECT_EQ(home.get<std::string>(1), "http://127.0.0.1:11434/v1");
  EXPECT_EQ(home.get<std::string>(2), "llama3");
  EXPECT_EQ(home.get<std::string>(3), "");
  // Four cases answer 200: Home, Studio, the name of 80 characters and home. A higher count would
  // mean that a refused create left a row.
  EXPECT_EQ(pool().exec("SELECT count(*) FROM user_local_providers").one().get<std::int64_t>(0), 4);
}

TEST_F(LocalProviders, AnswerHoldsTheMembersInOrderAndNeverTheKey) {
  auto provider = create(create_body("Keyed", R"(,"api_key":"sk-local-0123456789abcdef")"));
  std::vector<std::string> keys;
  // The parsed object keeps the order in which the members arrived, so comparing the whole list
  // fails on a changed order as well as on an added member, such as one holding the key.
  for (const auto& kv : provider) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "user_id", "name", "kind", "base_url", "model", "key_hint",
                                            "created_at", "updated_at"}));
  EXPECT_EQ(provider.at("user_id").as_string(), zarvo_backend::auth::kDefaultUserId);
  EXPECT_EQ(provider.at("key_hint").as_string(), "sk-l...cdef");
  EXPECT_TRUE(provider.at("created_at").as_string().ends_with("Z"));
  // Searches for the middle of the key, because its first and last four characters legitimately
  // appear in the hint.
  EXPECT_EQ(call("GET", std::string(kBase) + "/" + id_of(provider)).body.find("0123456789"),
            std::string::npos);
}

TEST_F(LocalProviders, KeysAreStoredEncryptedAndDecryptOnlyForTheirOwner) {
  const std::string key = "sk-local-0123456789abcdef";
  auto keyed = create(create_body("Keyed", R"(,"api_key":")" + key + "\""));
  auto stored = key_columns(id_of(keyed));
  // Both optionals are dereferenced below, so the test has to stop here if either column is NULL.
  ASSERT_TRUE(stored.ciphertext && stored.nonce);
  EXPECT_EQ(stored.nonce->size(), 12u);
  // Encryption adds 16 bytes to the plain key: the key here has 25 bytes, so 41 are stored, next
  // to a nonce of 12 bytes.
  EXPECT_EQ(stored.ciphertext->size(), key.size() + 16);
  EXPECT_EQ(std::string(stored.ciphertext->begin(), stored.ciphertext->end()).find("sk-local"),
            std::string::npos);

  auto id = *platform::Uuid::parse(id_of(keyed));
  auto row = service::get_decrypted(pool(), default_user(), id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->api_key, key);
  EXPECT_EQ(row->name, "Keyed");
  EXPECT_EQ(row->base_url, "http://127.0.0.1:11434/v1");
  // The lookup matches the user as well as the id, so a different user gets an empty result for an
  // existing provider instead of its key.
  EXPECT_FALSE(service::get_decrypted(pool(), new_user(), id));

  struct Case {
    std::string extra;
    std::string hint;
    bool stored;
  };
  // Null, an empty string and an absent member all mean no key. Keys of up to 15 characters are
  // masked completely. Longer ones show up to four bytes from each end, cut back so that no
  // character is split: "aééé..." would need five bytes for "aéé", so only "aé" with three bytes
  // is shown. The key with blanks around it keeps them in its hint, so unlike the other values a
  // key is not trimmed.
  const std::vector<Case> cases = {
      {R"(,"api_key":null)", "", false},
      {R"(,"api_key":"")", "", false},
      {"", "", false},
      {R"(,"api_key":"12345678")", "****", true},
      {R"(,"api_key":"123456789")", "****", true},
      {R"(,"api_key":"123456789012345")", "****", true},
      {R"(,"api_key":"  1234567890123456  ")", "  12...56  ", true},
      {R"(,"api_key":"aééé0123456789ééa")", "aé...éa", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    // The counter gives each case its own name, p0, p1 and so on, because a second provider with
    // the same name would be refused with 409.
    auto provider = create(create_body("p" + std::to_string(n++), c.extra));
    EXPECT_EQ(provider.at("key_hint").as_string(), c.hint);
    auto columns = key_columns(id_of(provider));
    EXPECT_EQ(columns.ciphertext.has_value(), c.stored);
    EXPECT_EQ(columns.nonce.has_value(), c.stored);
    auto decrypted = service::get_decrypted(pool(), default_user(), *platform::Uuid::parse(id_of(provider)));
    // A provider without a key is still found. The result is present and only its api_key is
    // empty, which callers must tell apart from no result at all.
    ASSERT_TRUE(decrypted);
    EXPECT_EQ(decrypted->api_key.has_value(), c.stored);
  }
}

// The scoped variable stays unset until the test ends, so both creates run without it. The first
// needs encryption and fails; the final count of one shows that it did not fall back to storing
// "Keyed" without its key.
TEST_F(LocalProviders, MissingEncryptionKeyFailsTheCreateAndWritesNothing) {
  zarvo_auth_test::ScopedEnv no_key("ENCRYPTION_KEY", nullptr);
  auto answer = call("POST", kBase, create_body("Keyed", R"(,"api_key":"sk-123456789012345678")"));
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(error_code(answer), "INTERNAL_ERROR");
  // Without a key nothing needs encrypting.
  EXPECT_EQ(call("POST", kBase, create_body("Plain")).status, 200);
  EXPECT_EQ(pool().exec("SELECT count(*) FROM user_local_providers").one().get<std::int64_t>(0), 1);
}

// The key has three outcomes in a patch: leaving the member out keeps it, null or an empty string
// clears it, and other text replaces it. For the remaining members null means keep.
TEST_F(LocalProviders, PatchKeepsClearsOrReplacesTheKey) {
  auto provider = create(create_body("Keyed", R"(,"api_key":"first-key-0123456789")"));
  const std::string path = std::string(kBase) + "/" + id_of(provider);
  const auto original = key_columns(id_of(provider));

  auto kept = call("PATCH", path, R"({"model":"llama3.1"})");
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(json_of(kept).at("model").as_string(), "llama3.1");
  EXPECT_EQ(json_of(kept).at("key_hint").as_string(), "firs...6789");
  // Comparing the raw bytes shows that the stored key was left alone. Encrypting the same key
  // again would give the same hint but, with a fresh nonce, different columns.
  EXPECT_EQ(key_columns(id_of(provider)).ciphertext, original.ciphertext);
  EXPECT_EQ(key_columns(id_of(provider)).nonce, original.nonce);

  auto replaced = call("PATCH", path, R"({"api_key":"second-key-abcdefghij"})");
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_EQ(json_of(replaced).at("key_hint").as_string(), "seco...ghij");
  // A replaced key must come with a new nonce; keeping the old one would mean encrypting two
  // different texts under the same nonce.
  EXPECT_NE(key_columns(id_of(provider)).nonce, original.nonce);
  auto id = *platform::Uuid::parse(id_of(provider));
  EXPECT_EQ(service::get_decrypted(pool(), default_user(), id)->api_key, "second-key-abcdefghij");

  for (const char* clear : {R"({"api_key":null})", R"({"api_key":""})", R"([null,null,null,null,null])"}) {
    SCOPED_TRACE(clear);
    // Each round stores a key again first. Without this, the second and third form would find the
    // key already cleared and pass without having done anything. In the array form the fifth
    // element is the key, so its null clears while the first four nulls keep their values.
    ASSERT_EQ(call("PATCH", path, R"({"api_key":"again-key-abcdefghij"})").status, 200);
    auto cleared = call("PATCH", path, clear);
    ASSERT_EQ(cleared.status, 200) << cleared.body;
    EXPECT_EQ(json_of(cleared).at("key_hint").as_string(), "");
    auto columns = key_columns(id_of(provider));
    EXPECT_FALSE(columns.ciphertext);
    EXPECT_FALSE(columns.nonce);
    EXPECT_FALSE(service::get_decrypted(pool(), default_user(), id)->api_key);
  }
  // The array form without the fifth element keeps the key.
  ASSERT_EQ(call("PATCH", path, R"({"api_key":"again-key-abcdefghij"})").status, 200);
  auto short_form = call("PATCH", path, R"(["Renamed",null,null,null])");
  ASSERT_EQ(short_form.status, 200) << short_form.body;
  EXPECT_EQ(json_of(short_form).at("name").as_string(), "Renamed");
  EXPECT_EQ(json_of(short_form).at("key_hint").as_string(), "agai...ghij");
  // Only the last element may be left off. Four elements were accepted above, three are refused,
  // although the message speaks of five.
  auto too_short = call("PATCH", path, R"(["Renamed",null,null])");
  EXPECT_EQ(too_short.status, 422);
  EXPECT_THAT(too_short.body,
              HasSubstr("invalid length 3, expected struct UpdateLocalProviderRequest with 5 elements"));
}

TEST_F(LocalProviders, EmptyPatchRefreshesOnlyUpdatedAtAndMovesTheProviderFirst) {
  auto older = create(create_body("Older", R"(,"api_key":"older-key-abcdefghij")"));
  create(create_body("Newer"));
  // Moving the times back puts a clear gap between the two rows, so the order of the list does not
  // hang on two creates that ran moments apart, and the refreshed updated_at is sure to differ.
  pool().exec(
      "UPDATE user_local_providers SET updated_at = now() - interval '1 hour', created_at = now() - "
      "interval '2 hours' WHERE name = 'Older'");
  auto before = listed();
  ASSERT_EQ(before.at("providers").as_array().size(), 2u);
  EXPECT_EQ(before.at("providers").as_array()[0].at("name").as_string(), "Newer");
  const auto stored = key_columns(id_of(older));
  // Taken from the list and not from the answer of the create, which still holds the created_at
  // from before the times were moved.
  const auto old_row = before.at("providers").as_array()[1].as_object();

  auto answer = call("PATCH", std::string(kBase) + "/" + id_of(older), "{}");
  ASSERT_EQ(answer.status, 200) << answer.body;
  auto patched = json_of(answer).as_object();
  for (const char* member :
       {"id", "user_id", "name", "kind", "base_url", "model", "key_hint", "created_at"}) {
    EXPECT_EQ(patched.at(member), old_row.at(member)) << member;
  }
  // The times are compared as text, which relies on a format that sorts in time order.
  EXPECT_GT(patched.at("updated_at").as_string(), old_row.at("updated_at").as_string());
  EXPECT_EQ(key_columns(id_of(older)).ciphertext, stored.ciphertext);
  EXPECT_EQ(listed().at("providers").as_array()[0].at("name").as_string(), "Older");

  // Null keeps a value as well; renaming to its own name is no conflict, to another's is.
  auto same = call("PATCH", std::string(kBase) + "/" + id_of(older), R"({"name":" Older ","kind":null})");
  EXPECT_EQ(same.status, 200) << same.body;
  auto taken = call("PATCH", std::string(kBase) + "/" + id_of(older), R"({"name":"Newer"})");
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(error_message(taken), "a local provider with this name already exists");
  // The raw string needs its own delimiter, js, because the body contains a closing parenthesis
  // followed by a quote, which would end a plain raw string early.
  auto bad_url =
      call("PATCH", std::string(kBase) + "/" + id_of(older), R"js({"base_url":"javascript:alert(1)"})js");
  EXPECT_EQ(bad_url.status, 400);
  EXPECT_EQ(error_message(bad_url), "base_url must be an http(s) URL");
}

TEST_F(LocalProviders, AnotherUsersProviderIsNotFoundEverywhere) {
  auto other = new_user();
  // Created through the service, since the endpoints act as the default user here and could not
  // make a provider for somebody else.
  auto theirs = service::create(pool(), other,
                                {"Theirs", "ollama", "http://h", "m", std::string("their-key-0123456789")});
  const std::string path = std::string(kBase) + "/" + theirs.id.str();
  auto mine = create(create_body("Mine"));
  // Having an active provider beforehand lets the check after the loop show that the refused
  // attempt to select the other user's provider did not change or clear the selection.
  ASSERT_EQ(call("PUT", std::string(kBase) + "/active", R"({"id":")" + id_of(mine) + R"("})").status, 204);

  struct Case {
    std::string method;
    std::string path;
    std::optional<std::string> body;
  };
  // The patch with three invalid values must answer 404 and not 400, so the owner is checked
  // before the values. A random id gets the very same answer, which means a caller cannot learn
  // from it whether an id exists for another user.
  const std::vector<Case> cases = {
      {"GET", path, std::nullopt},
      {"PATCH", path, R"({"kind":"Bad","name":"","base_url":"nope"})"},
      {"PATCH", path, "{}"},
      {"DELETE", path, std::nullopt},
      {"PUT", std::string(kBase) + "/active", R"({"id":")" + theirs.id.str() + R"("})"},
      {"GET", std::string(kBase) + "/" + platform::Uuid::v4().str(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto answer = call(c.method, c.path, c.body);
    EXPECT_EQ(answer.status, 404) << answer.body;
    EXPECT_EQ(error_code(answer), "NOT_FOUND");
    EXPECT_EQ(error_message(answer), "not found");
  }
  auto still = service::get(pool(), other, theirs.id);
  EXPECT_EQ(still.name, "Theirs");
  // An empty patch refreshes updated_at when it goes through, so an unchanged time shows that the
  // refused one did not touch the row.
  EXPECT_EQ(still.updated_at, theirs.updated_at);
  EXPECT_EQ(service::get_selection(pool(), default_user()).active_local_provider_id,
            platform::Uuid::parse(id_of(mine)));
  EXPECT_EQ(listed().at("providers").as_array().size(), 1u);
  // Text that is no UUID is refused as a bad request before there is an id to look up, hence 400
  // and not 404.
  EXPECT_EQ(call("GET", std::string(kBase) + "/not-a-uuid").status, 400);
}

TEST_F(LocalProviders, DeleteTwiceAnswers204Then404) {
  auto provider = create(create_body("Gone"));
  const std::string path = std::string(kBase) + "/" + id_of(provider);
  auto first = call("DELETE", path);
  EXPECT_EQ(first.status, 204);
  EXPECT_EQ(first.body, "");
  auto second = call("DELETE", path);
  EXPECT_EQ(second.status, 404);
  EXPECT_EQ(error_message(second), "not found");
}

TEST_F(LocalProviders, SelectionFollowsTheActiveProviderAndTheSwitch) {
  // Comparing the complete text fixes the order of the members and the form of the empty state: an
  // empty array and an explicit null.
  EXPECT_EQ(call("GET", kBase).body, R"({"providers":[],"use_local":false,"active_local_provider_id":null})");

  auto provider = create(create_body("Active"));
  auto chosen = call("PUT", std::string(kBase) + "/active", R"({"id":")" + id_of(provider) + R"("})");
  EXPECT_EQ(chosen.status, 204);
  EXPECT_EQ(call("PUT", std::string(kBase) + "/use-local", R"({"enabled":true})").status, 204);
  auto list = listed();
  EXPECT_EQ(list.at("use_local").as_bool(), true);
  EXPECT_EQ(list.at("active_local_provider_id").as_string(), id_of(provider));

  // Deleting the active provider clears the pointer and leaves the switch on.
  EXPECT_EQ(call("DELETE", std::string(kBase) + "/" + id_of(provider)).status, 204);
  list = listed();
  EXPECT_TRUE(list.at("active_local_provider_id").is_null());
  EXPECT_EQ(list.at("use_local").as_bool(), true);
  auto selection = service::get_selection(pool(), default_user());
  EXPECT_TRUE(selection.use_local);
  EXPECT_FALSE(selection.active_local_provider_id);

  // An empty object clears the selection.
  auto next = create(create_body("Next"));
  ASSERT_EQ(call("PUT", std::string(kBase) + "/active", R"([")" + id_of(next) + R"("])").status, 204);
  EXPECT_EQ(listed().at("active_local_provider_id").as_string(), id_of(next));
  EXPECT_EQ(call("PUT", std::string(kBase) + "/active", "{}").status, 204);
  EXPECT_TRUE(listed().at("active_local_provider_id").is_null());

  // Turning the switch off clears the cloud choice; turning it on restores nothing.
  zarvo_backend::services::llm_key_service::set_active_provider(pool(), default_user(), "anthropic");
  // The service stores the choice under another name: "anthropic" goes in and "claude" is read
  // back.
  ASSERT_EQ(active_llm_provider(), "claude");
  EXPECT_EQ(call("PUT", std::string(kBase) + "/use-local", R"({"enabled":false})").status, 204);
  EXPECT_EQ(active_llm_provider(), std::nullopt);
  EXPECT_FALSE(service::get_selection(pool(), default_user()).use_local);
  EXPECT_EQ(call("PUT", std::string(kBase) + "/use-local", R"([true])").status, 204);
  EXPECT_EQ(active_llm_provider(), std::nullopt);
  EXPECT_TRUE(service::get_selection(pool(), default_user()).use_local);

  // A user id without a row in the users table reads as the switch being off; it is not an error.
  EXPECT_FALSE(service::get_selection(pool(), platform::Uuid::v4()).use_local);
}

// These bodies fail while being read into the request, which answers 422, whereas a well-formed
// body with an unacceptable value answers 400. Note that an empty object is refused for /use-local
// but accepted for /active, where it clears the selection.
TEST_F(LocalProviders, BodiesTheReaderRefuses) {
  struct Case {
    std::string method;
    std::string path;
    std::string body;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"POST", kBase, R"({"name":"a","kind":"ollama","base_url":"http://h"})", "missing field `model`"},
      {"POST", kBase, R"(["a","ollama","http://h"])",
       "invalid length 3, expected struct CreateLocalProviderRequest with 5 elements"},
      {"POST", kBase, R"("a")", "expected struct CreateLocalProviderRequest"},
      {"POST", kBase, R"({"name":"a","name":"b","kind":"ollama","base_url":"http://h","model":"m"})",
       "duplicate field `name`"},
      {"PUT", std::string(kBase) + "/use-local", "{}", "missing field `enabled`"},
      {"PUT", std::string(kBase) + "/use-local", "[]",
       "invalid length 0, expected struct SetUseLocalRequest with 1 element"},
      {"PUT", std::string(kBase) + "/use-local", "5", "expected struct SetUseLocalRequest"},
      {"PUT", std::string(kBase) + "/active", "[]",
       "invalid length 0, expected struct SetActiveLocalProviderRequest with 1 element"},
      {"PUT", std::string(kBase) + "/active", R"({"id":"nope"})", "id: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    auto answer = call(c.method, c.path, c.body);
    EXPECT_EQ(answer.status, 422);
    EXPECT_THAT(answer.body, HasSubstr(c.text));
  }
  // The array form of a create may leave the key off the end.
  auto array_form = call("POST", kBase, R"(["Array","custom","https://h/v1","m"])");
  ASSERT_EQ(array_form.status, 200) << array_form.body;
  EXPECT_EQ(json_of(array_form).at("key_hint").as_string(), "");
}

// The first provider is created before the organisation variables are set, the second while they
// are. Both belong to the default user, so the acting organisation user must not enter into the
// lookup or the create.
TEST_F(LocalProviders, ProvidersBelongToThePersonNotTheActingOrganisationUser) {
  auto mine = create(create_body("Mine"));
  zarvo_auth_test::ScopedEnv org_user("ZARVO_ORG_USER_ID", "0c0c0c0c-0000-4000-8000-000000000001");
  zarvo_auth_test::ScopedEnv role("ZARVO_ORG_ROLE", "admin");
  auto list = listed();
  ASSERT_EQ(list.at("providers").as_array().size(), 1u);
  EXPECT_EQ(list.at("providers").as_array()[0].at("id").as_string(), id_of(mine));
  auto created = create(create_body("AlsoMine"));
  EXPECT_EQ(created.at("user_id").as_string(), zarvo_backend::auth::kDefaultUserId);
}

// A look for the name before the insert would not be enough here, because both requests could look
// before either inserts. Any answer other than 200 or 409 leaves a counter short and fails the
// round.
TEST_F(LocalProviders, TwoCreatesWithOneNameAtOnceGiveOneProviderAndOneConflict) {
  for (int round = 0; round < 5; ++round) {
    const std::string name = "Race " + std::to_string(round);
    std::atomic<int> ok = 0, conflict = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      // The lambda captures the name and the counters by reference, so the threads must be joined
      // before the round ends. The counters are atomic because both threads may raise them at
      // once.
      threads.emplace_back([&] {
        auto answer = call("POST", kBase, create_body(name));
        if (answer.status == 200) ++ok;
        if (answer.status == 409) ++conflict;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(conflict.load(), 1);
  }
  EXPECT_EQ(pool().exec("SELECT count(*) FROM user_local_providers").one().get<std::int64_t>(0), 5);
}

TEST_F(LocalProviders, AnEditWaitsForTheRowAndKeepsWhatAnotherWriterCommitted) {
  const auto id = id_of(create(create_body("Shared")));
  // Another writer holds the row with a new model; the rename waits for it and is merged into
  // what that writer committed.
  auto tx = pool().begin();
  tx.exec("UPDATE user_local_providers SET model = 'set-meanwhile' WHERE id = $1::uuid", {pg::text(id)});
  // The launch policy matters: a deferred call would not start before get(), and then nothing
  // would be waiting while the transaction is open.
  auto renamed = std::async(std::launch::async, [&] {
    return call("PATCH", std::string(kBase) + "/" + id, R"({"name":"Renamed"})");
  });
  // The wait has to be seen before the commit, otherwise the patch might simply run afterwards and
  // prove nothing. The result is asserted only after commit and get: returning early would destroy
  // the future first, which blocks until the patch ends, while the patch may be waiting for the
  // row that the open transaction still holds.
  const bool waited = zarvo_agent_config_test::a_statement_waits_on(pool(), "user_local_providers");
  tx.commit();
  auto answer = renamed.get();
  ASSERT_TRUE(waited);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(json_of(answer).at("name").as_string(), "Renamed");
  // An edit that read the row before waiting and then wrote all values back would restore "llama3"
  // here.
  EXPECT_EQ(json_of(answer).at("model").as_string(), "set-meanwhile");
  auto stored = service::get(pool(), default_user(), *platform::Uuid::parse(id));
  EXPECT_EQ(stored.name, "Renamed");
  EXPECT_EQ(stored.model, "set-meanwhile");
}

// The inserts bypass the service, so the refusals come from the table's own rules. Every case has
// a different name, which rules out a name conflict as the cause.
TEST_F(LocalProviders, TheDatabaseKeepsKeyColumnsTogetherAndProvidersWithTheirUser) {
  auto user = new_user();
  const std::string insert =
      "INSERT INTO user_local_providers (user_id, name, kind, base_url, model, encrypted_key, nonce) "
      "VALUES ($1, $2, $3, 'http://h', 'm', $4, $5)";
  const std::vector<std::uint8_t> bytes(12, 7);
  struct Case {
    std::string name;
    std::string kind;
    bool ciphertext;
    bool nonce;
    bool stored;
  };
  // Ciphertext and nonce must be both set or both NULL, as one is useless without the other. The
  // table also checks the kind, and with the exact case: "Ollama" is refused.
  const std::vector<Case> cases = {
      {"only ciphertext", "ollama", true, false, false},
      {"only nonce", "ollama", false, true, false},
      {"both", "ollama", true, true, true},
      {"neither", "custom", false, false, true},
      {"other kind", "Ollama", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = [&] {
      pool().exec(insert, {pg::uuid(user), pg::text(c.name), pg::text(c.kind),
                           c.ciphertext ? pg::bytea(bytes) : pg::null(pg::oid::kBytea),
                           c.nonce ? pg::bytea(bytes) : pg::null(pg::oid::kBytea)});
    };
    if (c.stored) {
      EXPECT_NO_THROW(run());
    } else {
      EXPECT_THROW(run(), pg::Error);
    }
  }
  // The user still owns the rows "both" and "neither". Deleting the user has to succeed in spite
  // of them and take them along.
  pool().exec("DELETE FROM users WHERE user_id = $1", {pg::uuid(user)});
  EXPECT_EQ(pool()
                .exec("SELECT count(*) FROM user_local_providers WHERE user_id = $1", {pg::uuid(user)})
                .one()
                .get<std::int64_t>(0),
            0);
}

}  // namespace
