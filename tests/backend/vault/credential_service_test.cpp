// The integration credentials of the vault on a real database: the upsert that keeps a
// row's identity, the display hint, decryption failures, and the agent's look-up.
#include "services/vault/credential_service.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <thread>

#include "agent/tool.hpp"
#include "backend/llm/settings/settings_api_support.hpp"
#include "error.hpp"
#include "platform/crypto.hpp"
#include "platform/pg.hpp"
#include "support/pg_harness.hpp"

namespace {

namespace pg = platform::pg;
namespace credentials = zarvo_backend::services::credential_service;
using zarvo_backend::agent::tool::ToolContext;
using zarvo_backend::agent::tool::ToolError;
using zarvo_backend::error::AppError;

// A key of the right form, 32 bytes in base64, that differs from the suite's key, so decryption
// fails on the key and not on its format.
std::string other_key() {
  std::vector<std::uint8_t> raw(32, 0x11);
  return platform::crypto::base64_encode(raw);
}

// Each test works as its own new user under a test encryption key, calling the service directly
// and reading the table where the service's records do not show enough.
class CredentialService : public zarvo_test::DatabaseSuite {
 protected:
  void SetUp() override {
    user_ = platform::Uuid::v4();
    pool().exec("INSERT INTO users (user_id, display_name) VALUES ($1, 'vault')", {pg::uuid(user_)});
  }

  // The columns needed to tell an updated row from a new one. The id and time are read as text
  // because they are compared for equality and nothing more.
  struct Stored {
    std::string credential_id;
    std::string created_at;
    std::vector<std::uint8_t> ciphertext;
    std::vector<std::uint8_t> nonce;
  };
  Stored stored(const std::string& service_name) {
    auto row = pool()
                   .exec(
                       "SELECT credential_id::text, created_at::text, encrypted_value, nonce "
                       "FROM integration_credentials WHERE user_id = $1 AND service_name = $2",
                       {pg::uuid(user_), pg::text(service_name)})
                   .one();
    return {row.get<std::string>(0), row.get<std::string>(1), row.get<std::vector<std::uint8_t>>(2),
            row.get<std::vector<std::uint8_t>>(3)};
  }

  platform::Uuid user_;
  // As a member it is set before SetUp runs and lasts for the whole test. A test can put another
  // ScopedEnv over it for a while.
  zarvo_auth_test::ScopedEnv key_{"ENCRYPTION_KEY", zarvo_settings_test::test_encryption_key().c_str()};
};

TEST_F(CredentialService, StoringTwiceKeepsTheRowAndReplacesItsContent) {
  // The metadata given here matters later: the second store passes none, which shows whether the
  // old value survives.
  auto first =
      credentials::store_credential(pool(), user_, "telegram", "bearer_token", "first-bot-token-1111",
                                    boost::json::value(boost::json::object{{"chat_id", "42"}}));
  auto before = stored("telegram");
  EXPECT_EQ(first.key_hint, "firs...1111");
  // Without the pause both writes could carry the same time, and the strict comparison of
  // updated_at below could fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));

  // Changes the type, the secret and the metadata at once, for the same user and service name.
  auto second =
      credentials::store_credential(pool(), user_, "telegram", "oauth2", "second-token-2222", std::nullopt);
  auto after = stored("telegram");
  auto count = pool()
                   .exec("SELECT count(*) FROM integration_credentials WHERE user_id = $1", {pg::uuid(user_)})
                   .one()
                   .get<std::int64_t>(0);
  EXPECT_EQ(count, 1);
  // The row is updated in place: its id and creation time stay, so what refers to the credential
  // by id keeps working.
  EXPECT_EQ(second.credential_id, first.credential_id);
  EXPECT_EQ(after.credential_id, before.credential_id);
  EXPECT_EQ(after.created_at, before.created_at);
  EXPECT_GT(second.updated_at, first.updated_at);
  EXPECT_EQ(second.credential_type, "oauth2");
  EXPECT_EQ(second.key_hint, "seco...2222");
  // Passing no metadata stores an empty object and does not keep the earlier chat_id.
  EXPECT_EQ(second.metadata, boost::json::value(boost::json::object{}));
  EXPECT_NE(after.ciphertext, before.ciphertext);
  // The nonce has to change along with the ciphertext; a new secret stored under the old nonce
  // would fail here.
  EXPECT_NE(after.nonce, before.nonce);
  EXPECT_EQ(after.nonce.size(), 12u);

  auto read = credentials::get_credential(pool(), user_, "telegram");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->secret, "second-token-2222");
  EXPECT_EQ(read->credential_type, "oauth2");
  EXPECT_EQ(read->service_name, "telegram");

  auto listed = credentials::list_credentials(pool(), user_);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].key_hint, "seco...2222");
  // The list view carries no secret, in its record or its JSON.
  auto json = platform::json::to_string(listed[0]);
  EXPECT_EQ(json.find("second-token"), std::string::npos) << json;
  // Position 2 is right after the opening brace and quote, so credential_id is the first member of
  // the JSON.
  EXPECT_EQ(json.find("credential_id"), 2u) << json;
}

TEST_F(CredentialService, AnotherUsersRowIsNeitherReadNorDeleted) {
  // The secret is itself JSON text here, and the service takes it as a plain string.
  credentials::store_credential(pool(), user_, "gmail", "oauth2", "{\"access_token\":\"a\"}", std::nullopt);
  auto stranger = platform::Uuid::v4();
  pool().exec("INSERT INTO users (user_id, display_name) VALUES ($1, 'stranger')", {pg::uuid(stranger)});
  EXPECT_FALSE(credentials::get_credential(pool(), stranger, "gmail"));
  EXPECT_TRUE(credentials::list_credentials(pool(), stranger).empty());
  // Returns without an error although the stranger has no such row. The read that follows is what
  // proves the owner's row was left alone.
  credentials::delete_credential(pool(), stranger, "gmail");
  EXPECT_TRUE(credentials::get_credential(pool(), user_, "gmail"));
  // Deleting what is not there succeeds.
  credentials::delete_credential(pool(), user_, "no-such-service");
  credentials::delete_credential(pool(), user_, "gmail");
  EXPECT_FALSE(credentials::get_credential(pool(), user_, "gmail"));
}

TEST_F(CredentialService, MaskSecretCutsWholeCharacters) {
  struct Case {
    std::string secret;
    std::string hint;
  };
  // Up to eight characters give "****", so a short secret does not show half of itself; from nine
  // on the first and last four remain, as "abcdefghi" gives "abcd...fghi". Lengths count UTF-8
  // characters and not bytes. The last case has nine characters of one to four bytes: cutting
  // after four bytes would keep two of the leading letters instead of four.
  const std::vector<Case> cases = {
      {"", ""},
      {"a", "****"},
      {"abcdefgh", "****"},
      {"abcdefghi", "abcd...fghi"},
      {"sk-live-0123456789", "sk-l...6789"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "****"},  // 8 characters, 16 bytes
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9x\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xf0\x9f\x98\x80",
       "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9...\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secret);
    EXPECT_EQ(credentials::mask_secret(c.secret), c.hint);
  }
}

TEST_F(CredentialService, ARowUnderAnotherKeyIsAnInternalErrorWithoutTheValue) {
  {
    // The other key holds for this block alone, so the row is written under it and read below
    // under the suite's key.
    zarvo_auth_test::ScopedEnv other("ENCRYPTION_KEY", other_key().c_str());
    credentials::store_credential(pool(), user_, "linkedin", "oauth2", "secret-under-old-key", std::nullopt);
  }
  try {
    credentials::get_credential(pool(), user_, "linkedin");
    FAIL() << "no error";
  } catch (const AppError& e) {
    // The message is compared in full, so neither the stored value nor the service name can slip
    // into it.
    EXPECT_EQ(e.kind(), AppError::Kind::Internal);
    EXPECT_EQ(e.display(), "Internal error: Decryption failed (wrong key or corrupted data)");
  }
  // The list decrypts nothing, so the row still shows.
  auto listed = credentials::list_credentials(pool(), user_);
  ASSERT_EQ(listed.size(), 1u);
  // The hint is readable without the right key: "secret-under-old-key" gives "secr" and "-key".
  EXPECT_EQ(listed[0].key_hint, "secr...-key");

  // No key at all is the helper's error too.
  zarvo_auth_test::ScopedEnv none("ENCRYPTION_KEY", nullptr);
  // With the variable removed the failure comes before decryption. text() gives the message
  // without the "Internal error: " prefix that display() carries above.
  try {
    credentials::get_credential(pool(), user_, "linkedin");
    FAIL() << "no error";
  } catch (const AppError& e) {
    EXPECT_EQ(e.text(), "ENCRYPTION_KEY not configured");
  }
}

TEST_F(CredentialService, TheToolContextLooksUpTheUsersCredential) {
  // The look-up needs the pool and the user id. A service without a credential gives an empty
  // result and not an error.
  ToolContext ctx;
  ctx.db = shared_pool();
  ctx.user_id = user_;
  EXPECT_FALSE(ctx.get_credential("telegram"));

  credentials::store_credential(pool(), user_, "telegram", "bearer_token", "123456:bot-token",
                                boost::json::value(boost::json::object{{"chat_id", "7"}}));
  auto found = ctx.get_credential("telegram");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->secret, "123456:bot-token");
  EXPECT_EQ(found->metadata.at("chat_id").as_string(), "7");

  // A damaged row: the nonce no longer fits the ciphertext.
  pool().exec("UPDATE integration_credentials SET nonce = '\\x000000000000000000000000' WHERE user_id = $1",
              {pg::uuid(user_)});
  // The planted nonce has the usual 12 bytes, so the row fails at decryption and not for its
  // length. The tool context turns the service's AppError into a ToolError and puts "credential
  // lookup failed: " before its display text.
  try {
    ctx.get_credential("telegram");
    FAIL() << "no error";
  } catch (const ToolError& e) {
    EXPECT_EQ(e.kind(), ToolError::Kind::Internal);
    EXPECT_EQ(e.payload(),
              "credential lookup failed: Internal error: Decryption failed (wrong key or corrupted data)");
  }
}

}  // namespace
