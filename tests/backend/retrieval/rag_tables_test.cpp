// The retrieval index tables as the migrations leave them: all nine present without any
// extension, their seeds, the checks on chunk vectors and the model-lock trigger.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/pg.hpp"
#include "support/pg_harness.hpp"

namespace {

namespace pg = platform::pg;

// Runs SQL through the suite's pool and compares what PostgreSQL returns with the schema, seed
// values and refusals the retrieval tables are meant to have. Catalog queries cover tables,
// columns and indexes, and deliberately bad statements go through `failure`, which turns a thrown
// database error into text that can be inspected. Successful statements stay in the database, so
// the order matters: the seed test reads the settings rows before the later tests update them, and
// the chunk test counts on an empty rag_chunks.
class RagTables : public zarvo_test::DatabaseSuite {
 protected:
  // The error text of a statement, none when it succeeds.
  static std::optional<std::string> failure(const std::string& sql) {
    // The statement runs for real and is not rolled back on success, so an accepted insert or
    // update is seen by the queries after it. Only pg::Error becomes a result; another exception
    // type would leave the helper and fail the test.
    try {
      pool().exec(sql);
      return std::nullopt;
    } catch (const pg::Error& e) {
      return std::string(e.what());
    }
  }
  static std::string one_text(const std::string& sql) { return pool().exec(sql).one().get<std::string>(0); }
};

TEST_F(RagTables, AllNineTablesExistWithoutAnyVectorExtension) {
  // The doubled backslash reaches SQL as `\_`, which makes LIKE take the underscore literally. A
  // bare `_` matches any one character, so a table such as `ragged` would be listed too. The sort
  // gives the exact comparison below a fixed order.
  auto rows = pool().exec(
      "SELECT table_name::text FROM information_schema.tables WHERE table_schema = 'public' AND table_name "
      "LIKE "
      "'rag\\_%' ORDER BY 1");
  std::vector<std::string> names;
  for (auto row : rows) names.push_back(row.get<std::string>(0));
  EXPECT_EQ(names,
            (std::vector<std::string>{"rag_chunks", "rag_embedding_settings", "rag_indexed_entity_rows",
                                      "rag_indexed_entity_types", "rag_indexed_files", "rag_indexed_folders",
                                      "rag_ingestion_jobs", "rag_reranker_settings", "rag_skipped_files"}));
  EXPECT_EQ(
      pool().exec("SELECT count(*) FROM pg_extension WHERE extname = 'vector'").one().get<std::int64_t>(0),
      0);
  // The vector is a plain real array kept inside the row.
  auto column =
      pool()
          .exec(
              "SELECT format_type(a.atttypid, a.atttypmod), a.attstorage::text, a.attnotnull FROM "
              "pg_attribute a WHERE a.attrelid = 'rag_chunks'::regclass AND a.attname = 'embedding'")
          .one();
  EXPECT_EQ(column.get<std::string>(0), "real[]");
  // Storage "p" is PLAIN: the value is neither compressed nor moved out to a TOAST table. 1024
  // reals of 4 bytes are 4096 bytes plus a small array header, which fits a default 8 kB page; a
  // much longer vector would not.
  EXPECT_EQ(column.get<std::string>(1), "p");
  EXPECT_TRUE(column.get<bool>(2));
  // Primary keys are left out by their name suffix, and the rest must match in full. Adding,
  // renaming or dropping an index on one of these three tables therefore means changing the list
  // below.
  auto indexes = pool().exec(
      "SELECT indexname::text FROM pg_indexes WHERE tablename IN ('rag_chunks', 'rag_ingestion_jobs', "
      "'rag_skipped_files') AND indexname NOT LIKE '%pkey' ORDER BY 1");
  std::vector<std::string> index_names;
  for (auto row : indexes) index_names.push_back(row.get<std::string>(0));
  EXPECT_EQ(index_names,
            (std::vector<std::string>{"rag_chunks_absolute_path_idx", "rag_chunks_row_id_idx",
                                      "rag_chunks_source_kind_idx", "rag_chunks_source_ref_gin_idx",
                                      "rag_ingestion_jobs_parent_idx", "rag_ingestion_jobs_queue_idx",
                                      "rag_ingestion_jobs_status_idx", "rag_skipped_files_folder_idx"}));
}

TEST_F(RagTables, AFreshDatabaseHoldsTheTwoSettingsRowsPausedAndUnlocked) {
  // The subquery counts the whole table, not just the row with id 1, so n = 1 shows that the
  // seeded row has no siblings.
  auto row =
      pool()
          .exec(
              "SELECT provider, model, endpoint_url, api_key IS NULL AS no_key, output_dim, truncate_dim, "
              "locked_at IS NULL AS unlocked, worker_paused, staleness_scan_interval_files_secs, "
              "staleness_scan_interval_entities_secs, (SELECT count(*) FROM rag_embedding_settings) AS n "
              "FROM rag_embedding_settings WHERE id = 1")
          .one();
  EXPECT_EQ(row.get<std::string>("provider"), "ollama");
  EXPECT_EQ(row.get<std::string>("model"), "qwen3-embedding:8b");
  EXPECT_EQ(row.get<std::string>("endpoint_url"), "http://127.0.0.1:11434");
  EXPECT_TRUE(row.get<bool>("no_key"));
  // Both dimensions equal the 1024 components that the check on rag_chunks.embedding demands, so
  // seed and check have to change together.
  EXPECT_EQ(row.get<std::int32_t>("output_dim"), 1024);
  EXPECT_EQ(row.get<std::int32_t>("truncate_dim"), 1024);
  EXPECT_TRUE(row.get<bool>("unlocked"));
  EXPECT_TRUE(row.get<bool>("worker_paused"));
  EXPECT_EQ(row.get<std::int32_t>("staleness_scan_interval_files_secs"), 600);
  EXPECT_EQ(row.get<std::int32_t>("staleness_scan_interval_entities_secs"), 3600);
  EXPECT_EQ(row.get<std::int64_t>("n"), 1);
  auto reranker =
      pool()
          .exec(
              "SELECT provider, endpoint_url, model, api_key IS NULL FROM rag_reranker_settings WHERE id = 1")
          .one();
  EXPECT_EQ(reranker.get<std::string>(0), "");
  EXPECT_EQ(reranker.get<std::string>(1), "");
  EXPECT_EQ(reranker.get<std::string>(2), "");
  EXPECT_TRUE(reranker.get<bool>(3));
  // A second row of either cannot exist.
  EXPECT_TRUE(failure("INSERT INTO rag_embedding_settings (id) VALUES (2)"));
  // An optional counts as true when it holds a value, so EXPECT_TRUE(failure(...)) means refused
  // and EXPECT_FALSE means accepted.
  EXPECT_TRUE(failure("INSERT INTO rag_reranker_settings (id) VALUES (2)"));
}

TEST_F(RagTables, ChunkVectorsMustBeOneDimensionOfExactly1024ComponentsWithoutNulls) {
  struct Case {
    const char* what;
    // An SQL expression, not a bound value: it is pasted into the VALUES list so that the server
    // builds the odd array shapes itself.
    std::string vector_sql;
    bool stored;
  };
  // Several refused cases still hold 1024 elements, so counting elements is not enough for the
  // check: 1023 values plus one NULL, 2 x 512 in two dimensions, and 1024 values whose subscripts
  // run from 0 to 1023 instead of 1 to 1024.
  const std::vector<Case> cases = {
      {"1024 components", "array_fill(0.5::real, ARRAY[1024])", true},
      {"768 components", "array_fill(0.5::real, ARRAY[768])", false},
      {"1025 components", "array_fill(0.5::real, ARRAY[1025])", false},
      {"a NULL component", "array_fill(0.5::real, ARRAY[1023]) || NULL::real", false},
      {"two dimensions", "array_fill(0.5::real, ARRAY[2, 512])", false},
      {"shifted bounds", "array_fill(0.5::real, ARRAY[1024], ARRAY[0])", false},
      {"no vector", "NULL", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto error = failure(
        "INSERT INTO rag_chunks (source_kind, source_ref, content, embedding) VALUES ('file', "
        "'{\"absolute_path\": \"/a.md\"}', 'text', " +
        c.vector_sql + ")");
    EXPECT_EQ(!error.has_value(), c.stored) << error.value_or("");
    // The missing vector is stopped by the column's NOT NULL, whose message does not carry the
    // name of the check, so that case only has to fail.
    if (error && c.vector_sql != "NULL") {
      EXPECT_NE(error->find("rag_chunks_embedding_check"), std::string::npos) << *error;
    }
  }
  // Of the seven cases only the first is stored, so one row also shows that the refused inserts
  // left nothing behind.
  EXPECT_EQ(pool().exec("SELECT count(*) FROM rag_chunks").one().get<std::int64_t>(0), 1);
  // The words of the other checks.
  EXPECT_TRUE(
      failure("INSERT INTO rag_chunks (source_kind, source_ref, content, embedding) VALUES ('row', '{}', "
              "'t', array_fill(0::real, ARRAY[1024]))"));
  EXPECT_TRUE(failure("INSERT INTO rag_ingestion_jobs (job_kind, target_ref) VALUES ('reindex', '{}')"));
  EXPECT_TRUE(
      failure("INSERT INTO rag_ingestion_jobs (job_kind, target_ref, status) VALUES ('embed_file', '{}', "
              "'paused')"));
  EXPECT_TRUE(
      failure("INSERT INTO rag_skipped_files (folder_path, file_path, skip_reason) VALUES ('/d', '/d/x', "
              "'huge')"));
  // The same row as the refused one above with another skip_reason, which pins that refusal on the
  // reason and not on the paths.
  EXPECT_FALSE(
      failure("INSERT INTO rag_skipped_files (folder_path, file_path, skip_reason) VALUES ('/d', '/d/x', "
              "'sub_enrollment')"));
  // Differs from the seeded 'ollama' only in its capital letter, so the provider check has to be
  // case-sensitive.
  EXPECT_TRUE(failure("UPDATE rag_embedding_settings SET provider = 'Ollama' WHERE id = 1"));
  EXPECT_TRUE(failure("UPDATE rag_reranker_settings SET provider = 'cohere' WHERE id = 1"));
  EXPECT_FALSE(failure("UPDATE rag_reranker_settings SET provider = 'fastembed' WHERE id = 1"));
  EXPECT_FALSE(failure("UPDATE rag_reranker_settings SET provider = '' WHERE id = 1"));
}

TEST_F(RagTables, AJobQueuedHereTakesTheDefaultsAndABackfillsChildrenOutliveIt) {
  auto parent =
      pool()
          .exec(
              "INSERT INTO rag_ingestion_jobs (job_kind, target_ref) VALUES ('backfill_folder', '{}') "
              "RETURNING id, status, attempts, priority, completed_count, total_count IS NULL")
          .one();
  EXPECT_EQ(parent.get<std::string>("status"), "queued");
  EXPECT_EQ(parent.get<std::int32_t>("attempts"), 0);
  EXPECT_EQ(parent.get<std::int16_t>("priority"), 0);
  EXPECT_EQ(parent.get<std::int32_t>("completed_count"), 0);
  const auto parent_id = parent.get<platform::Uuid>("id");
  pool().exec(
      "INSERT INTO rag_ingestion_jobs (job_kind, target_ref, parent_job_id) VALUES ('embed_file', "
      "'{\"absolute_path\": \"/x\"}', $1)",
      {pg::uuid(parent_id)});
  // The child must survive with its link set to NULL. A cascading key would delete it, leaving the
  // next query without a row, and a restricting key would make this delete throw.
  pool().exec("DELETE FROM rag_ingestion_jobs WHERE id = $1", {pg::uuid(parent_id)});
  auto child =
      pool().exec("SELECT parent_job_id IS NULL FROM rag_ingestion_jobs WHERE job_kind = 'embed_file'").one();
  EXPECT_TRUE(child.get<bool>(0));
  // The CTE inserts a folder with only its path and returns the stored row, so the defaults can be
  // read as one string: four extensions, zero exclude globs, recursive true.
  EXPECT_EQ(one_text("WITH f AS (INSERT INTO rag_indexed_folders (root_path) VALUES ('/notes') RETURNING *) "
                     "SELECT array_to_string(extensions, ',') || '|' || cardinality(exclude_globs) || '|' || "
                     "recursive FROM f"),
            "md,mdx,markdown,txt|0|true");
}

TEST_F(RagTables, TheModelLockRefusesOnlyModelChangesThatKeepTheLock) {
  struct Case {
    const char* what;
    const char* before;  // sets up the row (unlocked, no key)
    // Just the assignments of a SET clause; the loop adds the UPDATE and the WHERE around them.
    const char* update;
    bool passes;
  };
  // An update is refused when the row was locked, stays locked and changes the key, provider,
  // model, endpoint or a dimension. Going from NULL to 'sealed' or from 1024 to NULL counts as a
  // change, which a plain `<>` in the trigger would miss because it yields NULL.
  const std::vector<Case> cases = {
      {"unlocked: lock and change the model at once", "", "locked_at = now(), model = 'other'", true},
      {"locked: only the pause switch", "locked_at = now()", "worker_paused = false", true},
      {"locked: the scan periods and time stamps", "locked_at = now()",
       "staleness_scan_interval_files_secs = 60, updated_at = now()", true},
      {"locked: no key to a key", "locked_at = now()", "api_key = 'sealed'", false},
      {"locked: the model", "locked_at = now()", "model = 'other'", false},
      {"locked: the provider", "locked_at = now()", "provider = 'openai_compatible'", false},
      {"locked: the endpoint", "locked_at = now()", "endpoint_url = 'http://127.0.0.1:1'", false},
      {"locked: the output dimension", "locked_at = now()", "output_dim = 768", false},
      {"locked: the truncate dimension to none", "locked_at = now()", "truncate_dim = NULL", false},
      {"locked: a new lock time", "locked_at = now()", "locked_at = now() + interval '1 day'", true},
      {"locked: unlock and change the model at once", "locked_at = now()",
       "locked_at = NULL, model = 'other'", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clearing locked_at in the same statement is what lets the model columns be reset: a refused
    // case leaves the row locked, and a reset that kept the lock would be refused as well.
    pool().exec(
        "UPDATE rag_embedding_settings SET locked_at = NULL, model = 'qwen3-embedding:8b', api_key = NULL, "
        "provider = 'ollama', endpoint_url = 'http://127.0.0.1:11434', output_dim = 1024, truncate_dim = "
        "1024, "
        "worker_paused = true, staleness_scan_interval_files_secs = 600 WHERE id = 1");
    // An empty `before` is skipped, since an UPDATE with nothing after SET is a syntax error.
    if (*c.before)
      pool().exec(std::string("UPDATE rag_embedding_settings SET ") + c.before + " WHERE id = 1");
    // The whole row as one text, so the comparison after a refusal covers every column, not only
    // the one the case tried to change.
    const std::string row_before =
        one_text("SELECT row(rag_embedding_settings.*)::text FROM rag_embedding_settings");
    auto error = failure(std::string("UPDATE rag_embedding_settings SET ") + c.update + " WHERE id = 1");
    EXPECT_EQ(!error.has_value(), c.passes) << error.value_or("");
    if (error) {
      EXPECT_NE(error->find("RAG embedding model is locked (locked_at = "), std::string::npos) << *error;
      EXPECT_NE(error->find("). Use Reset RAG to change the model."), std::string::npos) << *error;
      EXPECT_EQ(one_text("SELECT row(rag_embedding_settings.*)::text FROM rag_embedding_settings"),
                row_before);
    }
  }
  // The refusal is a check violation and names the old lock time in the server's text form.
  pool().exec("UPDATE rag_embedding_settings SET locked_at = '2026-05-13 10:00:00+00' WHERE id = 1");
  // Written out instead of using `failure`, which keeps only the message and drops the SQLSTATE.
  try {
    pool().exec("UPDATE rag_embedding_settings SET model = 'x' WHERE id = 1");
    FAIL();
  } catch (const pg::Error& e) {
    EXPECT_EQ(e.sqlstate(), "23514");
    // The text form of a timestamptz follows the session's time zone: at UTC+2 this lock time
    // reads 12:00:00+02. Asking the server for it avoids a fixed string that holds in one zone
    // only.
    const std::string shown = one_text("SELECT locked_at::text FROM rag_embedding_settings");
    EXPECT_NE(std::string(e.what()).find("(locked_at = " + shown + "). "), std::string::npos) << e.what();
  }
  // Only the lock is cleared. The model is still 'other' from the last case, so a test added after
  // this one must not expect the seeded row.
  pool().exec("UPDATE rag_embedding_settings SET locked_at = NULL WHERE id = 1");
}

}  // namespace
