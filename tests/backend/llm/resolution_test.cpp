// Which LLM client a user's settings and a conversation's snapshot resolve to, against the
// real database: stored keys, the active provider, local mode, the pinned registry model,
// the gateway, and the exact texts of every refusal.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "error.hpp"
#include "llm/remote.hpp"
#include "llm_core/claude.hpp"
#include "llm_core/gemini.hpp"
#include "llm_core/mock.hpp"
#include "llm_core/openai.hpp"
#include "platform/crypto.hpp"
#include "platform/pg.hpp"
#include "services/llm/llm_resolution.hpp"
#include "support/log_capture.hpp"
#include "support/pg_harness.hpp"
#include "support/test_util.hpp"

namespace {

namespace pg = platform::pg;
namespace res = zarvo_backend::services::llm_resolution;
namespace keys = zarvo_backend::services::llm_key_service;
namespace local = zarvo_backend::services::local_provider_service;
using platform::Uuid;
using zarvo_backend::error::AppError;

// Turns a resolved handle into text, so that a table of cases can compare plain strings. The
// comparison with the fallback must come first: the default is a mock, which none of the casts
// below recognise, so it would otherwise end as "?". Passing an empty handle as the fallback turns
// this label off for every handle that is not null.
std::string describe(const res::ProviderHandle& p, const res::ProviderHandle& fallback) {
  if (p == fallback) return "default";
  if (dynamic_cast<const zarvo_llm_core::claude::ClaudeProvider*>(p.get())) return "claude";
  if (dynamic_cast<const zarvo_llm_core::gemini::GeminiProvider*>(p.get())) return "gemini";
  if (dynamic_cast<const zarvo_backend::llm::remote::RemoteLlmProvider*>(p.get())) return "gateway";
  // Several backends share this one class, so the class alone does not tell them apart. Address,
  // model and key are printed too; a provider without a key ends in a bare "key=".
  if (auto o = dynamic_cast<const zarvo_llm_core::openai::OpenAIProvider*>(p.get()))
    return "openai " + o->base_url() + " " + o->model() + " key=" + o->api_key();
  return "?";
}

// The outcome of `fn`: its description, or "<Kind>: <text>" of the AppError it throws.
std::string outcome(const std::function<std::string()>& fn) {
  try {
    return fn();
  } catch (const AppError& e) {
    // Just BadRequest gets its own prefix; an AppError of another kind reads as "internal: ".
    // Exceptions of other types pass through and fail the test.
    return std::string(e.kind() == AppError::Kind::BadRequest ? "bad request: " : "internal: ") + e.text();
  }
}

// Fixture with one user factory, setters for that user's settings and two resolvers that return
// text. The environment members are built with the object, so the encryption key and the home
// folder are set before SetUp runs.
class LlmResolution : public zarvo_test::DatabaseSuite {
 public:  // the case tables call the helpers from lambdas
  // The default client is kept in state_ because describe recognises it by pointer: an equal mock
  // built elsewhere would not read as "default".
  void SetUp() override {
    state_.pool = shared_pool();
    state_.default_llm = std::make_shared<zarvo_llm_core::mock::MockLlmProvider>(
        zarvo_llm_core::mock::MockLlmProvider::with_response("{}"));
  }
  // Each call gives a new id, so cases in a loop do not see each other's keys. The row has to
  // exist before active() or pin, whose UPDATE statements would otherwise match nothing.
  Uuid user() {
    Uuid u = Uuid::v4();
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(u)});
    return u;
  }
  // The stored key text contains the provider's name, which lets an expected "key=" ending show
  // whose key was picked. The commit is needed because resolution reads through the pool, outside
  // this transaction.
  void key(const Uuid& u, const std::string& provider,
           const std::optional<std::string>& base_url = std::nullopt,
           const std::optional<std::string>& model = std::nullopt) {
    auto tx = pool().begin();
    keys::save_key(tx, u, provider, "sk-" + provider + "-0123456789abcdef", base_url, model);
    tx.commit();
  }
  // Address and model are fixed, so expected texts can be constants; what varies is the name and
  // the optional key. The returned id is what set_active and the snapshots refer to.
  Uuid local_provider(const Uuid& u, const std::string& name,
                      std::optional<std::string> api_key = std::nullopt) {
    return local::create(pool(), u,
                         {name, "ollama", "http://127.0.0.1:11434/v1", "llama3", std::move(api_key)})
        .id;
  }
  // Writes the column directly, with no look at the stored keys. The case with gemini active but
  // only claude and openai stored depends on that.
  void active(const Uuid& u, const std::string& provider) {
    pool().exec("UPDATE users SET active_llm_provider = $2 WHERE user_id = $1",
                {pg::uuid(u), pg::text(provider)});
  }
  // The sources are asked for anew on each call, so a config.toml written or a gateway set between
  // two calls is taken into account.
  std::string resolve(const Uuid& u) {
    return outcome(
        [&] { return describe(res::resolve_user_llm(state_.llm_sources(), caller(u)), state_.default_llm); });
  }
  // Same path as resolve, but with a conversation's snapshot: kind, cloud provider, local provider
  // id, and a last member these tests leave empty.
  std::string with_snapshot(const Uuid& u, res::ConvProviderSnapshot s) {
    return outcome([&] {
      return describe(res::resolve_user_llm_with_snapshot(state_.llm_sources(), caller(u), s),
                      state_.default_llm);
    });
  }
  // Both ids are the same user, so a lookup by either one finds the rows that the helpers wrote.
  static zarvo_backend::auth::AuthUser caller(const Uuid& u) { return {u, u, std::nullopt}; }

  // A fixed key of 32 bytes, each of value 7, in base64. It has to be set before key() or
  // local_provider() stores anything.
  zarvo_test::ScopedEnv encryption_{
      "ENCRYPTION_KEY", platform::crypto::base64_encode(std::vector<std::uint8_t>(32, 7)).c_str()};
  // A home folder of the test's own: no config.toml unless a test writes one.
  zarvo_test::TempDir home_;
  // Must stay below home_, whose path it reads while being built. Members are destroyed in
  // reverse, so this one also goes before the folder does.
  zarvo_test::ScopedEnv home_env_{"ZARVO_HOME", home_.path.c_str()};
  zarvo_backend::AppState state_;
};

// Every case uses a new user without keys, so the file alone decides. An empty key or a file that
// does not parse gives the default client and no error.
TEST_F(LlmResolution, AKeyOnlyInConfigTomlAnswersForAUserWithNoStoredKey) {
  struct Case {
    const char* name;
    std::string file;
    std::string expected;
  };
  // A key without a provider counts as Claude's. The OpenAI model is asked of the backend, so a
  // change of its default does not break this table.
  const Case cases[] = {
      {"no file", "", "default"},
      {"a key, no provider", "[llm]\napi_key = \"sk-file-0123456789\"\n", "claude"},
      {"an openai key", "[llm]\nprovider = \"openai\"\napi_key = \"sk-file-0123456789\"\n",
       "openai https://api.openai.com/v1 " +
           zarvo_llm_core::openai::OpenAIBackend(zarvo_llm_core::openai::OpenAIBackend::OpenAI{})
               .default_model() +
           " key=sk-file-0123456789"},
      {"an empty key", "[llm]\napi_key = \"\"\n", "default"},
      {"not TOML", "[llm\n", "default"},
  };
  for (const auto& c : cases) {
    // Clears what the previous case wrote, since a case with empty text writes no file and would
    // otherwise read the old one. Removing a file that is not there is no error, which covers the
    // first round.
    std::filesystem::remove(home_.path / "config.toml");
    if (!c.file.empty()) zarvo_test::write_file(home_.path / "config.toml", c.file);
    EXPECT_EQ(resolve(user()), c.expected) << c.name;
  }
  // A stored key still comes first.
  zarvo_test::write_file(home_.path / "config.toml", "[llm]\napi_key = \"sk-file-0123456789\"\n");
  Uuid u = user();
  // The file's key would resolve to claude, so the answer gemini proves that the stored key was
  // taken.
  key(u, "gemini");
  EXPECT_EQ(resolve(u), "gemini");
  // The key as the process hands it to resolution, and the model of its provider.
  EXPECT_EQ(res::default_model_for_provider(state_.llm_sources().configured_key->provider),
            zarvo_llm_core::claude::kDefaultModel);
}

// The order of choice: local mode decides first and does not fall back to cloud keys; then comes
// the active provider if it has a key; then another stored key; and the default client when there
// is none. With gemini active but only claude and openai stored, the answer is therefore claude
// and not a refusal.
TEST_F(LlmResolution, GlobalSettingsChooseTheClient) {
  // Stops right after "key=", so it is the whole text for a provider without a key, and the keyed
  // case appends its key.
  const std::string ollama_local = "openai http://127.0.0.1:11434/v1 llama3 key=";
  struct Case {
    const char* name;
    std::function<void(LlmResolution&, const Uuid&)> setup;
    std::string expected;
  };
  const Case cases[] = {
      {"no keys", [](auto&, auto&) {}, "default"},
      {"claude and openai, active gemini",
       [](LlmResolution& t, const Uuid& u) {
         t.key(u, "claude");
         t.key(u, "openai");
         t.active(u, "gemini");
       },
       "claude"},
      {"groq and openai, no active",
       [](LlmResolution& t, const Uuid& u) {
         t.key(u, "groq");
         t.key(u, "openai");
       },
       "openai https://api.groq.com/openai/v1 " +
           zarvo_llm_core::openai::OpenAIBackend(zarvo_llm_core::openai::OpenAIBackend::Groq{})
               .default_model() +
           " key=sk-groq-0123456789abcdef"},
      {"active openai with its key",
       [](LlmResolution& t, const Uuid& u) {
         t.key(u, "claude");
         t.key(u, "openai");
         t.active(u, "openai");
       },
       "openai https://api.openai.com/v1 " +
           zarvo_llm_core::openai::OpenAIBackend(zarvo_llm_core::openai::OpenAIBackend::OpenAI{})
               .default_model() +
           " key=sk-openai-0123456789abcdef"},
      {"custom key",
       [](LlmResolution& t, const Uuid& u) { t.key(u, "custom", "http://127.0.0.1:9/v1", "m1"); },
       "openai http://127.0.0.1:9/v1 m1 key=sk-custom-0123456789abcdef"},
      {"local mode without a selection, keys present",
       [](LlmResolution& t, const Uuid& u) {
         // The claude key is there to show that local mode without a selection is refused even
         // when a cloud key could have answered.
         t.key(u, "claude");
         local::set_use_local(t.pool(), u, true);
       },
       "bad request: Local mode is on but no local provider is selected. Pick one in Settings \u2192 LLM."},
      {"local mode with a keyless provider",
       [](LlmResolution& t, const Uuid& u) {
         t.key(u, "claude");
         local::set_active(t.pool(), u, t.local_provider(u, "box"));
         local::set_use_local(t.pool(), u, true);
       },
       ollama_local},
      {"local mode with a keyed provider",
       [](LlmResolution& t, const Uuid& u) {
         local::set_active(t.pool(), u, t.local_provider(u, "box", "lk-0123456789"));
         local::set_use_local(t.pool(), u, true);
       },
       ollama_local + "lk-0123456789"},
  };
  for (const auto& c : cases) {
    // Created inside the loop, so the count below covers this case alone.
    zarvo_test::LogCapture logs;
    Uuid u = user();
    c.setup(*this, u);
    EXPECT_EQ(resolve(u), c.expected) << c.name;
    // Falling back to the default must leave exactly one line naming the user. The other outcomes
    // are not checked for log lines.
    if (c.expected == "default") {
      EXPECT_EQ(
          logs.count("LLM resolution (background): no stored key for user=" + u.str() +
                     ", falling back to env-configured provider (MockLlmProvider unless ANTHROPIC_API_KEY / "
                     "GEMINI_API_KEY is set)"),
          1u);
    }
  }
}

TEST_F(LlmResolution, GatewayWinsWithoutReadingSettings) {
  Uuid u = user();
  local::set_use_local(pool(), u, true);  // would fail without the gateway
  state_.gateway = zarvo_backend::llm::remote::GatewayClient::make("http://127.0.0.1:9", "t");
  EXPECT_EQ(resolve(u), "gateway");
  // SnapshotFailsClosed shows this same snapshot, local without an id, being refused when no
  // gateway is set.
  EXPECT_EQ(with_snapshot(u, {"local", std::nullopt, std::nullopt, std::nullopt}), "gateway");
  // A user without a row at all: still nothing is read.
  EXPECT_EQ(resolve(Uuid::v4()), "gateway");
}

// Calls the two builders directly, without a user's settings. With the null handle as fallback,
// describe has to name the class that was really built.
TEST_F(LlmResolution, BuildersByNameAndKind) {
  auto none = res::ProviderHandle();
  struct Case {
    std::string provider;
    keys::StoredKey key;
    std::string expected;
  };
  const auto ollama_default =
      zarvo_llm_core::openai::OpenAIBackend(zarvo_llm_core::openai::OpenAIBackend::Ollama{});
  // Names are matched exactly: "anthropic" is accepted beside "claude", but "Claude" is unknown.
  // For custom the address is checked before the model, so a key lacking both reports base_url.
  const Case cases[] = {
      {"anthropic", {"k", std::nullopt, std::nullopt}, "claude"},
      {"claude", {"k", "http://x", "m"}, "claude"},
      {"gemini", {"k", "http://ignored", std::nullopt}, "gemini"},
      {"ollama", {"k", "http://h:1/v1", "m"}, "openai http://h:1/v1 m key=k"},
      {"ollama",
       {"k", "http://h:1/v1", std::nullopt},
       "openai " + ollama_default.base_url() + " " + ollama_default.default_model() + " key=k"},
      {"custom",
       {"k", std::nullopt, "m"},
       "internal: custom provider stored without base_url (db constraint violation)"},
      {"custom",
       {"k", std::nullopt, std::nullopt},
       "internal: custom provider stored without base_url (db constraint violation)"},
      {"custom",
       {"k", "http://h", std::nullopt},
       "internal: custom provider stored without model (db constraint violation)"},
      {"Claude", {"k", std::nullopt, std::nullopt}, "internal: Unknown LLM provider stored for user: Claude"},
      {"vllm", {"k", std::nullopt, std::nullopt}, "internal: Unknown LLM provider stored for user: vllm"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome([&] { return describe(res::build_local_provider(c.provider, c.key), none); }),
              c.expected)
        << c.provider;
  // The three known kinds build the same kind of client from the row's address and model, and a
  // row without a key gives an empty one. Matching is by exact case here too, so "Ollama" is
  // refused.
  for (std::string kind : {"ollama", "lmstudio", "custom", "vllm", "Ollama"}) {
    local::LocalProviderRow row{Uuid::v4(), Uuid::v4(), "n", kind, "http://h/v1", "m", std::nullopt};
    EXPECT_EQ(outcome([&] { return describe(res::build_provider_from_local_row(row), none); }),
              (kind == "vllm" || kind == "Ollama") ? "internal: Unknown local provider kind: " + kind
                                                   : "openai http://h/v1 m key=")
        << kind;
  }
}

// A snapshot that names a provider gets that provider or a refusal. The claude key stored here
// would satisfy the global settings, which makes a silent switch to it visible as a wrong answer.
TEST_F(LlmResolution, SnapshotFailsClosed) {
  Uuid u = user();
  key(u, "claude");
  Uuid box = local_provider(u, "box", "lk-0123456789");
  const std::string local_gone =
      "bad request: The local provider this conversation used is no longer available. Start a new "
      "conversation "
      "and pick another model.";
  EXPECT_EQ(with_snapshot(u, {"local", std::nullopt, box, std::nullopt}),
            "openai http://127.0.0.1:11434/v1 llama3 key=lk-0123456789");
  EXPECT_EQ(with_snapshot(u, {"local", std::nullopt, std::nullopt, std::nullopt}), local_gone);
  // The snapshot on the next line is the one that worked above; only the row is gone. The text is
  // the same as for a snapshot that has no id at all.
  local::remove(pool(), u, box);
  EXPECT_EQ(with_snapshot(u, {"local", std::nullopt, box, std::nullopt}), local_gone);
  EXPECT_EQ(with_snapshot(u, {"cloud", "claude", std::nullopt, std::nullopt}), "claude");
  EXPECT_EQ(with_snapshot(u, {"cloud", "anthropic", std::nullopt, std::nullopt}), "claude");
  EXPECT_EQ(
      with_snapshot(u, {"cloud", "gemini", std::nullopt, std::nullopt}),
      "bad request: The cloud provider 'gemini' this conversation used no longer has a stored key. Add one "
      "in Settings \u2192 LLM, or start a new conversation with another model.");
  // A cloud snapshot without a provider name is reported as internal and not as a bad request,
  // because the user cannot have caused it by removing a key.
  EXPECT_EQ(with_snapshot(u, {"cloud", std::nullopt, std::nullopt, std::nullopt}),
            "internal: cloud provider snapshot missing cloud_provider (db constraint violation)");
  // No kind, or an unknown one, follows the global settings.
  EXPECT_EQ(with_snapshot(u, {std::nullopt, "gemini", std::nullopt, std::nullopt}), "claude");
  EXPECT_EQ(with_snapshot(u, {"other", std::nullopt, std::nullopt, std::nullopt}), "claude");
}

// Covers the two ways a snapshot comes about: from the user's global settings, and from an
// explicit pick that is checked and normalised. The users made in the first half are reused in the
// second.
TEST_F(LlmResolution, GlobalSnapshotAndNormalisedPicks) {
  // Prints kind, cloud provider or "-", and model. "none" stands for an empty result, which a user
  // without keys or local mode gets.
  auto global = [&](const Uuid& u) {
    return outcome([&] {
      auto g = res::resolve_global_provider_snapshot(pool(), u);
      if (!g) return std::string("none");
      return g->provider_kind + " " + g->cloud_provider.value_or("-") + " " + g->model;
    });
  };
  // Makes a registry model the user's active one. It looks for the row first and inserts only when
  // it is missing, so pinning a model that is already registered adds no second row.
  auto pin = [&](const Uuid& u, const std::string& provider, const std::string& model) {
    auto id =
        pool()
            .exec("SELECT id FROM user_model_registry WHERE user_id = $1 AND provider = $2 AND model_id = $3",
                  {pg::uuid(u), pg::text(provider), pg::text(model)})
            .maybe_one();
    Uuid rid = id ? id->get<Uuid>(0)
                  : pool()
                        .exec(
                            "INSERT INTO user_model_registry (user_id, provider, model_id, "
                            "display_name) VALUES ($1, $2, $3, $3) RETURNING id",
                            {pg::uuid(u), pg::text(provider), pg::text(model)})
                        .one()
                        .get<Uuid>(0);
    pool().exec("UPDATE users SET active_cloud_model_id = $2 WHERE user_id = $1",
                {pg::uuid(u), pg::uuid(rid)});
  };
  Uuid none = user();
  EXPECT_EQ(global(none), "none");
  // Two keys and no active provider are refused here, while resolve_user_llm picks one of the keys
  // in the same situation.
  Uuid two = user();
  key(two, "claude");
  key(two, "openai");
  EXPECT_EQ(global(two),
            "bad request: No active LLM provider is set. Pick one in Settings \u2192 LLM before starting a "
            "conversation.");
  // The pinned model settles the choice between the two keys. The registry calls the provider
  // "anthropic", but the snapshot carries the name the key is stored under, "claude".
  pin(two, "anthropic", "claude-opus-x");
  EXPECT_EQ(global(two), "cloud claude claude-opus-x");
  Uuid only_claude = user();
  key(only_claude, "claude");
  // A pin for a provider without a stored key is passed over: the single claude key answers, with
  // its default model and not gpt-x.
  pin(only_claude, "openai", "gpt-x");
  EXPECT_EQ(global(only_claude), "cloud claude claude-sonnet-4-20250514");
  // For custom the model comes from the stored key itself, as no model was pinned.
  Uuid custom = user();
  key(custom, "custom", "http://127.0.0.1:9/v1", "my-model");
  EXPECT_EQ(global(custom), "cloud custom my-model");
  Uuid loc = user();
  key(loc, "claude");
  Uuid box = local_provider(loc, "box");
  local::set_active(pool(), loc, box);
  local::set_use_local(pool(), loc, true);
  EXPECT_EQ(global(loc), "local - llama3");
  // Without a selection local mode is an error, not "none", although this user has no keys either.
  Uuid loc_none = user();
  local::set_use_local(pool(), loc_none, true);
  EXPECT_EQ(
      global(loc_none),
      "bad request: Local mode is on but no local provider is selected. Pick one in Settings \u2192 LLM "
      "before starting a conversation.");

  // Prints the normalised pick with "-" for each absent member, so a member that was dropped shows
  // up.
  auto pick = [&](const Uuid& u, res::ProviderPick p) {
    return outcome([&] {
      auto n = res::normalize_provider_snapshot(pool(), u, p);
      return n.provider_kind.value_or("-") + " " + n.cloud_provider.value_or("-") + " " +
             (n.local_provider_id ? n.local_provider_id->str() : "-") + " " + n.model.value_or("-");
    });
  };
  EXPECT_EQ(pick(loc, {"Cloud", "claude", std::nullopt, "m"}),
            "bad request: invalid provider_kind 'Cloud' (expected 'cloud' or 'local')");
  // A cloud pick loses its local id, even a valid one. In the next case there is no kind, so both
  // provider members go and only the model stays.
  EXPECT_EQ(pick(loc, {"cloud", "claude", box, "m"}), "cloud claude - m");
  EXPECT_EQ(pick(loc, {std::nullopt, "claude", box, "m"}), "- - - m");
  EXPECT_EQ(pick(loc, {"cloud", std::nullopt, std::nullopt, std::nullopt}),
            "bad request: provider_kind=cloud requires cloud_provider");
  // This user's key is stored as "claude", and a pick is compared with the stored name as given. A
  // snapshot that says "anthropic" does resolve, as SnapshotFailsClosed shows.
  EXPECT_EQ(pick(loc, {"cloud", "anthropic", std::nullopt, std::nullopt}),
            "bad request: no stored key for cloud provider 'anthropic' \u2014 add one in Settings \u2192 LLM "
            "before selecting its models");
  EXPECT_EQ(pick(loc, {"local", "claude", box, std::nullopt}), "local - " + box.str() + " -");
  EXPECT_EQ(pick(loc, {"local", std::nullopt, std::nullopt, std::nullopt}),
            "bad request: provider_kind=local requires local_provider_id");
  // The id is real but belongs to the user loc, so it is refused for two, with a text that does
  // not reveal which of the two reasons applied.
  EXPECT_EQ(pick(two, {"local", std::nullopt, box, std::nullopt}),
            "bad request: local_provider_id does not exist or is not owned by the user");
}

// The size comes from the user's model registry when provider and model lead to an entry, and is
// 200000 otherwise, as with no provider or an empty model name.
TEST_F(LlmResolution, ContextWindowFromTheRegistryOrTheFallback) {
  Uuid u = user();
  auto c = caller(u);
  EXPECT_EQ(res::resolve_context_window(pool(), c, std::string("google"), "gemini-2.5-pro", std::nullopt),
            1048576u);
  // Here the last argument is given and the provider is "gemini", not "google": the answer is the
  // number passed in, not the 1048576 of the call above.
  EXPECT_EQ(res::resolve_context_window(pool(), c, std::string("gemini"), "gemini-2.5-pro", 32768u), 32768u);
  EXPECT_EQ(res::resolve_context_window(pool(), c, std::nullopt, "gemini-2.5-pro", std::nullopt), 200000u);
  EXPECT_EQ(res::resolve_context_window(pool(), c, std::string("google"), "", std::nullopt), 200000u);
  // Sets the entry to 0 to show that zero counts as unknown: the same call that gave 1048576 now
  // gives the fallback. The test inserts no registry row of its own, so this relies on one being
  // there by now.
  pool().exec(
      "UPDATE user_model_registry SET context_window = 0 WHERE user_id = $1 AND model_id = 'gemini-2.5-pro'",
      {pg::uuid(u)});
  EXPECT_EQ(res::resolve_context_window(pool(), c, std::string("google"), "gemini-2.5-pro", std::nullopt),
            200000u);
}

}  // namespace
