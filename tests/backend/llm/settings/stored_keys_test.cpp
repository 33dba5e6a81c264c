// The read side of the stored LLM keys and the active provider, on the test database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "error.hpp"
#include "services/llm/llm_key_service.hpp"
#include "settings_api_support.hpp"

namespace {

namespace pg = platform::pg;
namespace keys = zarvo_backend::services::llm_key_service;
using zarvo_backend::error::AppError;

class StoredKeys : public zarvo_test::DatabaseSuite {
 protected:
  void SetUp() override {
    user_ = platform::Uuid::v4();
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user_)});
  }

  // Stores a key the way the settings save does: encrypted, with its hint.
  void store(const std::string& provider, const std::string& key,
             std::optional<std::string> base_url = std::nullopt,
             std::optional<std::string> model = std::nullopt) {
    auto sealed = keys::encrypt(key, keys::get_encryption_key());
    pool().exec(
        "INSERT INTO user_llm_keys (user_id, provider, encrypted_key, nonce, key_hint, base_url, model) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7)",
        {pg::uuid(user_), pg::text(provider), pg::bytea(sealed.ciphertext), pg::bytea(sealed.nonce),
         pg::text(keys::mask_key(key)), pg::text(base_url), pg::text(model)});
  }

  std::optional<std::string> active_column() {
    return pool()
        .exec("SELECT active_llm_provider FROM users WHERE user_id = $1", {pg::uuid(user_)})
        .one()
        .get<std::optional<std::string>>(0);
  }

  // The message of the AppError of the given kind that `fn` throws.
  template <class Fn>
  static std::string error_of(AppError::Kind kind, Fn&& fn) {
    try {
      fn();
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), kind) << e.text();
      return e.text();
    }
    ADD_FAILURE() << "no error was thrown";
    return {};
  }

  zarvo_auth_test::ScopedEnv key_{"ENCRYPTION_KEY", zarvo_settings_test::test_encryption_key().c_str()};
  platform::Uuid user_;
};

TEST(CanonicalProvider, MapsExactNamesAndTheOneAlias) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"anthropic", "claude"},      {"claude", "claude"},      {"gemini", "gemini"},
      {"openai", "openai"},         {"groq", "groq"},          {"deepseek", "deepseek"},
      {"openrouter", "openrouter"}, {"mistral", "mistral"},    {"together", "together"},
      {"fireworks", "fireworks"},   {"ollama", "ollama"},      {"lmstudio", "lmstudio"},
      {"custom", "custom"},         {"Claude", std::nullopt},  {"ANTHROPIC", std::nullopt},
      {" claude", std::nullopt},    {"openai ", std::nullopt}, {"", std::nullopt},
      {"google", std::nullopt},     {"gpt", std::nullopt},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(keys::canonical_provider(name), expected) << name;
}

TEST(MaskKey, ShortKeysShowNothingAndLongOnesKeepWholeCharactersAtBothEnds) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"a", "****"},
      {"12345678", "****"},
      {"123456789", "****"},
      {"123456789012345", "****"},
      {"1234567890123456", "1234...3456"},
      {"sk-ant-api03-abcdefghijklmnopqrstuvwxyz", "sk-a...wxyz"},
      {"aééé0123456789ééa", "aé...éa"},  // the cuts fall inside "é": whole characters only
      {"😀😀😀😀😀", "😀...😀"},                // four-byte characters
      {"ab😀cdefghijklmn😀", "ab...😀"},
  };
  for (const auto& [key, hint] : cases) {
    SCOPED_TRACE(key);
    EXPECT_EQ(keys::mask_key(key), hint);
  }
}

TEST_F(StoredKeys, AnthropicReadsAndSetsTheClaudeRow) {
  store("claude", "sk-ant-0123456789abcdef");
  auto stored = keys::get_decrypted_key(pool(), user_, "anthropic");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->api_key, "sk-ant-0123456789abcdef");
  EXPECT_FALSE(stored->base_url);
  EXPECT_EQ(keys::get_decrypted_key(pool(), user_, "claude")->api_key, "sk-ant-0123456789abcdef");

  keys::set_active_provider(pool(), user_, "anthropic");
  EXPECT_EQ(active_column(), "claude");
  EXPECT_EQ(keys::get_active_provider(pool(), user_), "claude");
  keys::set_active_provider(pool(), user_, std::nullopt);
  EXPECT_EQ(active_column(), std::nullopt);
  EXPECT_EQ(keys::get_active_provider(pool(), user_), std::nullopt);
  EXPECT_EQ(keys::get_active_provider(pool(), platform::Uuid::v4()), std::nullopt);
}

TEST_F(StoredKeys, NamesInOtherCaseOrWithBlanksAreUnknown) {
  store("claude", "sk-ant-0123456789abcdef");
  keys::set_active_provider(pool(), user_, "groq");
  for (const std::string name : {"Claude", "CLAUDE", " claude", "claude ", "Anthropic", "Gemini"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(error_of(AppError::Kind::BadRequest, [&] { keys::get_decrypted_key(pool(), user_, name); }),
              "Unknown provider: " + name);
    EXPECT_EQ(error_of(AppError::Kind::BadRequest, [&] { keys::set_active_provider(pool(), user_, name); }),
              "Unknown provider: " + name);
    EXPECT_EQ(active_column(), "groq");
  }
  // A known provider without a key is no error.
  EXPECT_EQ(keys::get_decrypted_key(pool(), user_, "gemini"), std::nullopt);
}

TEST_F(StoredKeys, ListIsOrderedByProviderAndHoldsNoSecret) {
  store("openai", "sk-openai-0123456789");
  store("claude", "sk-claude-0123456789");
  store("groq", "gsk-groq-0123456789");
  store("custom", "custom-key", "http://127.0.0.1:8000/v1", "local-model");
  auto other = platform::Uuid::v4();
  pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(other)});
  std::swap(user_, other);
  store("deepseek", "sk-deepseek-0123456789");
  std::swap(user_, other);

  auto listed = keys::list_keys(pool(), user_);
  std::vector<std::string> providers, hints;
  for (const auto& k : listed) {
    providers.push_back(k.provider);
    hints.push_back(k.key_hint);
  }
  EXPECT_EQ(providers, (std::vector<std::string>{"claude", "custom", "groq", "openai"}));
  EXPECT_EQ(hints, (std::vector<std::string>{"sk-c...6789", "****", "gsk-...6789", "sk-o...6789"}));
  EXPECT_EQ(listed[1].base_url, "http://127.0.0.1:8000/v1");
  EXPECT_EQ(listed[1].model, "local-model");
  EXPECT_FALSE(listed[0].base_url);
  auto custom = keys::get_decrypted_key(pool(), user_, "custom");
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->api_key, "custom-key");
  EXPECT_EQ(custom->model, "local-model");
  EXPECT_TRUE(keys::list_keys(pool(), platform::Uuid::v4()).empty());
}

TEST_F(StoredKeys, TheDatabaseRefusesRowsOutsideTheRules) {
  struct Case {
    std::string provider;
    std::optional<std::string> base_url;
    std::optional<std::string> model;
    std::string constraint;
  };
  const std::vector<Case> cases = {
      {"custom", std::nullopt, "m", "user_llm_keys_custom_requires_url"},
      {"custom", "http://h", std::nullopt, "user_llm_keys_custom_requires_url"},
      {"openai", "http://h", std::nullopt, "user_llm_keys_custom_requires_url"},
      {"openai", std::nullopt, "gpt-4o", "user_llm_keys_custom_requires_url"},
      {"anthropic", std::nullopt, std::nullopt, "user_llm_keys_provider_allowed"},
      {"Claude", std::nullopt, std::nullopt, "user_llm_keys_provider_allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    try {
      store(c.provider, "key-0123456789abcdef", c.base_url, c.model);
      ADD_FAILURE() << "stored";
    } catch (const pg::Error& e) {
      EXPECT_EQ(e.sqlstate(), "23514");
      EXPECT_EQ(e.details().constraint, c.constraint);
    }
  }
  store("openai", "key-0123456789abcdef");
  EXPECT_THROW(store("openai", "another-key-0123456789"), pg::Error);  // one key per provider
  try {
    pool().exec("UPDATE users SET active_llm_provider = 'anthropic' WHERE user_id = $1", {pg::uuid(user_)});
    ADD_FAILURE() << "stored";
  } catch (const pg::Error& e) {
    EXPECT_EQ(e.details().constraint, "users_active_llm_provider_allowed");
  }
  EXPECT_EQ(pool()
                .exec("SELECT count(*) FROM pg_indexes WHERE tablename = 'user_llm_keys' AND indexname = "
                      "'idx_user_llm_keys_user'")
                .one()
                .get<std::int64_t>(0),
            1);
  // The keys go with their user.
  pool().exec("DELETE FROM users WHERE user_id = $1", {pg::uuid(user_)});
  EXPECT_TRUE(keys::list_keys(pool(), user_).empty());
}

TEST_F(StoredKeys, AChangedCiphertextByteFailsTheReadAndLeavesTheRow) {
  store("gemini", "AIza-0123456789abcdef");
  pool().exec(
      "UPDATE user_llm_keys SET encrypted_key = set_byte(encrypted_key, 3, get_byte(encrypted_key, 3) # 1) "
      "WHERE user_id = $1",
      {pg::uuid(user_)});
  auto before =
      pool().exec("SELECT encrypted_key FROM user_llm_keys WHERE user_id = $1", {pg::uuid(user_)}).one();
  EXPECT_EQ(error_of(AppError::Kind::Internal, [&] { keys::get_decrypted_key(pool(), user_, "gemini"); }),
            "Decryption failed (wrong key or corrupted data)");
  auto after =
      pool().exec("SELECT encrypted_key FROM user_llm_keys WHERE user_id = $1", {pg::uuid(user_)}).one();
  EXPECT_EQ(before.get<std::vector<std::uint8_t>>(0), after.get<std::vector<std::uint8_t>>(0));

  // Without a configured key the helper's own message surfaces unchanged.
  zarvo_auth_test::ScopedEnv no_key("ENCRYPTION_KEY", nullptr);
  EXPECT_EQ(error_of(AppError::Kind::Internal, [&] { keys::get_decrypted_key(pool(), user_, "gemini"); }),
            "ENCRYPTION_KEY not configured");
}

}  // namespace
