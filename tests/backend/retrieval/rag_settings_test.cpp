// The settings rows of the retrieval index through their services: the one reader with its
// key decrypted, the model lock, the pause switch and the JSON forms that never carry a key.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "error.hpp"
#include "models/rag.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "services/retrieval/rag_reranker_settings_service.hpp"
#include "services/retrieval/rag_settings_service.hpp"
#include "support/pg_harness.hpp"
#include "support/test_errors.hpp"
#include "support/test_util.hpp"

namespace {

namespace pg = platform::pg;
namespace settings = zarvo_backend::services::rag_settings_service;
namespace reranker = zarvo_backend::services::rag_reranker_settings_service;
using zarvo_backend::error::AppError;

// The result is the base64 text of 32 random bytes, so two calls give different keys, and a value
// sealed under one does not open under the other.
std::string random_key() {
  auto bytes = platform::crypto::random_bytes(32);
  return platform::crypto::base64_encode(bytes);
}

// SetUp puts back only the lock, the two keys and the pause flag. A test that changes anything
// else in these tables has to restore it or use a database of its own, as the missing-row test
// does.
class RagSettings : public zarvo_test::DatabaseSuite {
 protected:
  void SetUp() override {
    pool().exec(
        "UPDATE rag_embedding_settings SET locked_at = NULL, api_key = NULL, worker_paused = true WHERE id = "
        "1");
    pool().exec("UPDATE rag_reranker_settings SET api_key = NULL WHERE id = 1");
  }
  // The timestamp is compared as text, so a test can tell whether a write moved it without parsing
  // it.
  static std::string updated_at() {
    return pool().exec("SELECT updated_at::text FROM rag_embedding_settings").one().get<std::string>(0);
  }
  // gtest builds the fixture anew for each test and calls SetUp afterwards, so the key is in the
  // environment before any test body runs. A value sealed in an earlier test could not be opened
  // here, which is one reason SetUp clears both keys.
  zarvo_test::ScopedEnv key_{"ENCRYPTION_KEY", random_key().c_str()};
};

// The lock, key and pause values are the ones SetUp writes; the rest come from the seeded row, so
// a change to the seed must be made here too.
TEST_F(RagSettings, AFreshRowReadsAsSeededWithNoKeyAndPaused) {
  auto s = settings::get_settings(pool());
  EXPECT_EQ(s.id, 1);
  EXPECT_EQ(s.provider, "ollama");
  EXPECT_EQ(s.model, "qwen3-embedding:8b");
  EXPECT_EQ(s.endpoint_url, "http://127.0.0.1:11434");
  EXPECT_EQ(s.output_dim, 1024);
  EXPECT_EQ(s.truncate_dim, 1024);
  EXPECT_EQ(s.target_dim(), 1024);
  EXPECT_FALSE(s.api_key);
  EXPECT_FALSE(s.locked_at);
  EXPECT_EQ(s.staleness_scan_interval_files_secs, 600);
  EXPECT_EQ(s.staleness_scan_interval_entities_secs, 3600);
  EXPECT_TRUE(pool().exec("SELECT worker_paused FROM rag_embedding_settings").one().get<bool>(0));
  auto r = reranker::get_settings(pool());
  // An empty provider is a value for which build_reranker returns no back end.
  EXPECT_EQ(r.provider, "");
  EXPECT_FALSE(r.api_key);
}

TEST_F(RagSettings, KeysAreStoredSealedAndReadBackPlain) {
  const std::string plain = "sk-embedding-key-1234567890";
  const std::string sealed = settings::seal_key(plain);
  EXPECT_EQ(sealed.find(plain), std::string::npos);
  EXPECT_NE(settings::seal_key(plain), sealed);  // a fresh nonce each time
  // The sealed text is written with plain SQL, so the read is tested apart from any code that
  // saves settings.
  pool().exec("UPDATE rag_embedding_settings SET api_key = $1 WHERE id = 1", {pg::text(sealed)});
  // Both tables take values from the same seal_key, so one system key opens them both.
  pool().exec("UPDATE rag_reranker_settings SET api_key = $1 WHERE id = 1",
              {pg::text(settings::seal_key("rk"))});
  EXPECT_EQ(settings::get_settings(pool()).api_key, plain);
  EXPECT_EQ(reranker::get_settings(pool()).api_key, "rk");

  // Under another system key, or a text not of the sealed form, the read fails and rewrites nothing.
  for (const char* stored : {"", "not base64!", "c2hvcnQ="}) {
    SCOPED_TRACE(stored);
    pool().exec("UPDATE rag_embedding_settings SET api_key = $1 WHERE id = 1", {pg::text(stored)});
    auto e = zarvo_test::error_of([&] { settings::get_settings(pool()); });
    EXPECT_EQ(e.kind(), AppError::Kind::Internal);
    // Each bad value gives the same kind and text as a wrong key does below, so a caller cannot
    // tell the two causes apart.
    EXPECT_EQ(e.text(), "Decryption failed (wrong key or corrupted data)");
  }
  // The good value goes back first, so the failure in the next block can only come from the
  // changed key.
  pool().exec("UPDATE rag_embedding_settings SET api_key = $1 WHERE id = 1", {pg::text(sealed)});
  {
    // This holds only if the key is taken from the environment at the time of the read. A key
    // cached from the reads above would still open the value and no error would come.
    zarvo_test::ScopedEnv other("ENCRYPTION_KEY", random_key().c_str());
    auto e = zarvo_test::error_of([&] { settings::get_settings(pool()); });
    EXPECT_EQ(e.kind(), AppError::Kind::Internal);
    EXPECT_EQ(e.text(), "Decryption failed (wrong key or corrupted data)");
  }
  // After the failed reads the column still holds the exact sealed text, so the data is readable
  // again once the right key is back.
  EXPECT_EQ(pool().exec("SELECT api_key FROM rag_embedding_settings").one().get<std::string>(0), sealed);
}

TEST_F(RagSettings, TheLockIsSetOnceAndThePauseSwitchAlwaysWrites) {
  const std::string before = updated_at();
  settings::lock_if_unlocked(pool());
  auto first = pool().exec("SELECT locked_at::text, updated_at::text FROM rag_embedding_settings").one();
  EXPECT_NE(first.get<std::string>(1), before);
  // The second call must write nothing at all: a changed locked_at fails the first check below,
  // and a bare touch of updated_at fails the second.
  settings::lock_if_unlocked(pool());
  auto second = pool().exec("SELECT locked_at::text, updated_at::text FROM rag_embedding_settings").one();
  EXPECT_EQ(second.get<std::string>(0), first.get<std::string>(0));
  EXPECT_EQ(second.get<std::string>(1), first.get<std::string>(1));
  EXPECT_TRUE(settings::get_settings(pool()).locked_at);

  // Locked: the pause switch still writes, also to the value it has.
  settings::set_worker_paused(pool(), true);
  // SetUp left the flag true, so the call above changed no value, yet updated_at must move. An
  // update that skips equal values would break this.
  EXPECT_NE(updated_at(), second.get<std::string>(1));
  settings::set_worker_paused(pool(), false);
  EXPECT_FALSE(pool().exec("SELECT worker_paused FROM rag_embedding_settings").one().get<bool>(0));
}

TEST_F(RagSettings, AMissingRowIsTheDatabaseError) {
  // The test deletes a row and drops a table, so it works on its own database and leaves the
  // suite's pool alone.
  auto db = zarvo_test::TestDatabase();
  db.pool().exec("DELETE FROM rag_embedding_settings");
  db.pool().exec("DROP TABLE rag_reranker_settings");
  // An empty table and a dropped one both surface as the Database kind; a missing row is not
  // replaced by default settings.
  EXPECT_EQ(zarvo_test::error_of([&] { settings::get_settings(db.pool()); }).kind(),
            AppError::Kind::Database);
  EXPECT_EQ(zarvo_test::error_of([&] { reranker::get_settings(db.pool()); }).kind(),
            AppError::Kind::Database);
}

TEST_F(RagSettings, JsonFormsListEveryMemberInOrderAndNeverAKey) {
  pool().exec("UPDATE rag_embedding_settings SET api_key = $1 WHERE id = 1",
              {pg::text(settings::seal_key("sk-embedding-key-1234567890"))});
  pool().exec("UPDATE rag_reranker_settings SET api_key = $1 WHERE id = 1",
              {pg::text(settings::seal_key("rk"))});
  auto s = settings::get_settings(pool());
  // This is an ASSERT because the checks for a hidden key prove something only when the struct
  // really holds one.
  ASSERT_TRUE(s.api_key);
  const std::string text = platform::json::to_string(s);
  // Searching for the prefix also catches a shortened or masked key, in whatever member it might
  // appear.
  EXPECT_EQ(text.find("sk-"), std::string::npos);
  auto v = boost::json::parse(text).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : v) keys.emplace_back(kv.key());
  // Boost.JSON objects iterate in insertion order, so comparing the vectors pins the order of the
  // members as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "provider", "model", "endpoint_url", "api_key",
                                            "output_dim", "truncate_dim", "locked_at", "created_at",
                                            "updated_at", "staleness_scan_interval_files_secs",
                                            "staleness_scan_interval_entities_secs"}));
  // The member is present with a null value, not left out; at() would throw if it were missing.
  EXPECT_TRUE(v.at("api_key").is_null());
  EXPECT_TRUE(v.at("locked_at").is_null());
  EXPECT_EQ(v.at("truncate_dim"), 1024);
  EXPECT_TRUE(v.at("created_at").as_string().ends_with("Z"));
  // An answer sent back reads without a key.
  EXPECT_FALSE(platform::json::parse<zarvo_backend::models::rag::RagEmbeddingSettings>(text).api_key);

  auto r = boost::json::parse(platform::json::to_string(reranker::get_settings(pool()))).as_object();
  keys.clear();
  for (const auto& kv : r) keys.emplace_back(kv.key());
  // Here endpoint_url comes before model, the reverse of the embedding form, so the two lists
  // cannot be shared.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "provider", "endpoint_url", "model", "api_key",
                                            "created_at", "updated_at"}));
  EXPECT_TRUE(r.at("api_key").is_null());
}

}  // namespace
