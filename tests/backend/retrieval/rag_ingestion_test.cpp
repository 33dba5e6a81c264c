// The indexing worker against a scripted Ollama-compatible server on 127.0.0.1 and the test
// run's PostgreSQL: job execution, the two backfills, the scans, the orphan sweep and the
// loop under the process gate.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "backend/entity_test_support.hpp"
#include "backend/retrieval/embedding_answers.hpp"
#include "models/rag.hpp"
#include "platform/crypto.hpp"
#include "platform/pg.hpp"
#include "services/processes/gated_job_worker.hpp"
#include "services/processes/process_gate.hpp"
#include "services/retrieval/rag_ingestion_agent.hpp"
#include "services/retrieval/rag_staleness_scan.hpp"
#include "services/retrieval/rag_vector_index.hpp"
#include "support/fake_llm_server.hpp"
#include "support/log_capture.hpp"
#include "support/pg_harness.hpp"
#include "support/test_util.hpp"

namespace {

namespace fs = std::filesystem;
namespace pg = platform::pg;
namespace bj = boost::json;
namespace agent = zarvo_backend::services::rag_ingestion_agent;
namespace scan = zarvo_backend::services::rag_staleness_scan;
namespace rvi = zarvo_backend::services::rag_vector_index;
namespace gate_ns = zarvo_backend::services::process_gate;
namespace worker_ns = zarvo_backend::services::gated_job_worker;
using platform::Uuid;
using zarvo_backend::models::rag::IngestionJob;
using zarvo_backend::models::rag::RagIngestionConfig;
using zarvo_test::FakeLlmServer;
using zarvo_test::Reply;
using zarvo_test::vector_answer;
using Kind = worker_ns::JobResult::Kind;

// Answers every embedding request; the request numbered `fail_at` (from 1) and every one after
// it while `failing` is set answer 500.
struct Embedder {
  // Declared first, so the server is built before the constructor installs the responder that
  // captures this object. The responder runs while a test waits for its job, which is why the two
  // counters below are atomic.
  FakeLlmServer server;
  // Never reset between tests: it counts requests for the whole life of the object. A test that
  // wants the k-th request from now to fail must therefore add k to the current value.
  std::atomic<int> seen{0};
  // Zero switches failing off. A value of 1 makes each further request fail, because the request
  // number is at least 1 whatever came before.
  std::atomic<int> fail_at{0};
  Embedder() {
    server.set_responder([this](const zarvo_test::RecordedRequest&) -> std::optional<Reply> {
      // The increment and the read are one atomic step, so each request gets its own number. That
      // number is also the seed of the answer, so successive requests are answered from different
      // values.
      const int n = ++seen;
      if (fail_at > 0 && n >= fail_at) return Reply::json(500, R"({"error":"model crashed"})");
      return Reply::json(200, vector_answer(static_cast<float>(n)));
    });
  }
};

// Shared ground for the job and scan tests. The embedding server lives as long as the suite, while
// tables, settings and config are put back before each test. Tests either drive the agent directly
// or call drain(), and many end by comparing index_ids() with table_ids() to show that the
// in-memory index followed the table.
class RagIngestion : public zarvo_test::DatabaseSuite {
 protected:
  static void SetUpTestSuite() {
    DatabaseSuite::SetUpTestSuite();
    // RagWorker inherits this static function, so its suite runs it again and gets a fresh
    // Embedder, with its own URL and a request count that starts from zero.
    embedder_ = new Embedder();
  }
  static void TearDownTestSuite() {
    // The reverse of the set-up order: the base suite, which was set up first, is torn down last.
    // The pointer is left as it is, because the next suite's set-up overwrites it before use.
    delete embedder_;
    rvi::stop_listeners();
    DatabaseSuite::TearDownTestSuite();
  }
  // Resets what a test may have left behind: failing answers, queue and fingerprint tables,
  // chunks, the pause flag and the settings lock. Users, custom entity types and their rows are
  // not cleared, so tests must tolerate or remove those.
  void SetUp() override {
    embedder_->fail_at = 0;
    pool().exec(
        "TRUNCATE rag_ingestion_jobs, rag_indexed_files, rag_indexed_entity_rows, rag_skipped_files, "
        "rag_indexed_folders, rag_indexed_entity_types");
    auto tx = pool().begin();
    // rag_chunks is missing from the TRUNCATE above because it has to be emptied through the
    // writer: the vector index must lose its entries together with the table, or index_ids() would
    // still return chunks of the previous test.
    rvi::ChunkWriter w(pool(), tx);
    w.truncate();
    w.commit();
    // locked_at must be cleared because embedding a file sets it, and worker_paused because a test
    // may leave it on. The URL is written each time since it belongs to the current suite's
    // server.
    pool().exec(
        "UPDATE rag_embedding_settings SET endpoint_url = $1, worker_paused = false, locked_at = NULL",
        {pg::text(embedder_->server.url())});
    rvi::index_for(pool())->ensure_loaded();
    config_ = RagIngestionConfig::defaults();
    // The wait after attempt n is 2^n units, so with one millisecond the four retries ask for 2,
    // 4, 8 and 16 ms. Tests compare these numbers exactly.
    config_.retry_unit = std::chrono::milliseconds(1);
  }

  // Writes the row straight into the queue. `target` must already be JSON text; status and
  // attempts are left to the column defaults. The returned id lets a test find its row again after
  // the job has run.
  static Uuid enqueue(const std::string& kind, const std::string& target, int priority = 0) {
    return pool()
        .exec(
            "INSERT INTO rag_ingestion_jobs (job_kind, target_ref, priority) VALUES ($1, $2, $3) RETURNING "
            "id",
            {pg::text(kind), pg::jsonb(target), pg::int2(static_cast<std::int16_t>(priority))})
        .one()
        .get<Uuid>(0);
  }
  // Enrols `root` with the default settings, as the write of a file's chunks requires.
  static void enrol(const fs::path& root) {
    pool().exec("INSERT INTO rag_indexed_folders (root_path) VALUES ($1) ON CONFLICT DO NOTHING",
                {pg::text(root.string())});
  }
  // Built through the JSON serializer, so a path with quotes or backslashes still gives valid
  // JSON.
  static std::string file_target(const fs::path& p) {
    return bj::serialize(bj::object{{"absolute_path", p.string()}});
  }
  // Claims and runs jobs until the queue is empty; the kinds of results in order.
  std::vector<Kind> drain(int limit = 10000) {
    std::vector<Kind> out;
    // The limit ends the loop even if jobs keep queueing others; a test would then fail on the
    // result list instead of hanging.
    while (limit-- > 0) {
      auto job = agent::dequeue_next_job(pool());
      if (!job) break;
      out.push_back(agent::run_dequeued_job(pool(), config_, *job).kind);
    }
    return out;
  }
  // The query must give exactly one row whose first column is an int8. count(*) already is one;
  // smaller integer columns need the ::int8 cast that callers write.
  static std::int64_t count(const std::string& sql, std::initializer_list<pg::Param> params = {}) {
    return pool().exec(sql, params).one().get<std::int64_t>(0);
  }
  static std::set<Uuid> table_ids() {
    std::set<Uuid> ids;
    for (auto r : pool().exec("SELECT id FROM rag_chunks")) ids.insert(r.get<Uuid>(0));
    return ids;
  }
  // Lists the whole index by way of a search: the limit of 100000 is far above the roughly 1200
  // chunks the largest test stores, so the ranking cuts nothing off. The query vector needs the
  // same 1024 dimensions as the stored ones.
  static std::set<Uuid> index_ids() {
    std::set<Uuid> ids;
    for (const auto& h : rvi::index_for(pool())->search(std::vector<float>(1024, 1.0f), 100000))
      ids.insert(h.chunk_id);
    return ids;
  }
  // Sorting on the integer value of chunk_index keeps chunk 10 after chunk 2, which sorting the
  // JSON text would not.
  static std::vector<std::string> contents_of(const fs::path& p) {
    std::vector<std::string> out;
    for (auto r :
         pool().exec("SELECT content FROM rag_chunks WHERE source_ref->>'absolute_path' = $1 ORDER BY "
                     "(source_ref->>'chunk_index')::int",
                     {pg::text(p.string())}))
      out.push_back(r.get<std::string>(0));
    return out;
  }
  // A set hides duplicates, so a test that must rule out two jobs for one file also compares the
  // number of child rows.
  static std::set<std::string> children_of(const Uuid& parent) {
    std::set<std::string> out;
    for (auto r :
         pool().exec("SELECT target_ref->>'absolute_path' FROM rag_ingestion_jobs WHERE parent_job_id = $1",
                     {pg::uuid(parent)}))
      out.insert(r.get<std::string>(0));
    return out;
  }
  // Each entry is the path, one space and the reason, for example "/r/b.rst
  // unsupported_extension". Path and reason are thus checked as a pair.
  static std::set<std::string> skips_of(const std::string& folder) {
    std::set<std::string> out;
    for (auto r :
         pool().exec("SELECT file_path || ' ' || skip_reason FROM rag_skipped_files WHERE folder_path = $1",
                     {pg::text(folder)}))
      out.insert(r.get<std::string>(0));
    return out;
  }

  static Embedder* embedder_;
  // A plain member: gtest builds a new fixture object for each test, so a test may change its
  // config without affecting the next one.
  RagIngestionConfig config_;
};
Embedder* RagIngestion::embedder_ = nullptr;

// Builds n paragraphs parted by blank lines, each of them the word, a space and 700 letters. With
// "new" that is 704 characters, long enough that the chunker gives each paragraph a chunk of its
// own: four paragraphs, four chunks.
std::string paragraphs(const std::string& word, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += std::string(i ? "\n\n" : "") + word + " " + std::string(700, 'x');
  return out;
}

TEST_F(RagIngestion, AFileIsEmbeddedWithItsFingerprintAndTheIndexFollows) {
  zarvo_test::TempDir dir;
  enrol(dir.path);
  const auto file = dir.path / "plan.md";
  // Two nested headings with one line each. The headings should turn into the section trail of the
  // chunks and not appear as text of their own.
  zarvo_test::write_file(file, "# Plan\nfirst step\n## Later\nsecond step\n");
  const Uuid id = enqueue("embed_file", file_target(file));
  EXPECT_EQ(drain(), std::vector<Kind>{Kind::Done});
  const auto job =
      pool()
          .exec(
              "SELECT status, error IS NULL, finished_at IS NOT NULL FROM rag_ingestion_jobs WHERE "
              "id = $1",
              {pg::uuid(id)})
          .one();
  EXPECT_EQ(job.get<std::string>(0), "done");
  EXPECT_TRUE(job.get<bool>(1));
  EXPECT_TRUE(job.get<bool>(2));
  // Each chunk opens with the file path and its heading trail, so the embedded text carries its
  // context. The second trail reads "Plan > Later" because the level-two heading lies under the
  // level-one heading.
  EXPECT_EQ(contents_of(file),
            (std::vector<std::string>{"[" + file.string() + "]\n[Section: Plan]\n\nfirst step",
                                      "[" + file.string() + "]\n[Section: Plan > Later]\n\nsecond step"}));
  const auto fp = pool()
                      .exec("SELECT content_hash, size FROM rag_indexed_files WHERE absolute_path = $1",
                            {pg::text(file.string())})
                      .one();
  // The hash covers the raw bytes of the file, not the chunk texts, so a scan can compare it
  // without chunking again.
  EXPECT_EQ(fp.get<std::string>(0), platform::crypto::sha256_hex(zarvo_test::read_file(file)));
  EXPECT_EQ(fp.get<std::int64_t>(1), static_cast<std::int64_t>(fs::file_size(file)));
  // SetUp cleared locked_at, so a non-null value here was set by this embedding run.
  EXPECT_EQ(count("SELECT count(*) FROM rag_embedding_settings WHERE locked_at IS NOT NULL"), 1);
  EXPECT_EQ(index_ids(), table_ids());
  EXPECT_EQ(table_ids().size(), 2u);
}

TEST_F(RagIngestion, AServerFailingOnTheThirdChunkLeavesTheOldChunksAndTheIndexUnchanged) {
  zarvo_test::TempDir dir;
  enrol(dir.path);
  const auto file = dir.path / "long.txt";
  zarvo_test::write_file(file, "old text");
  enqueue("embed_file", file_target(file));
  ASSERT_EQ(drain(), std::vector<Kind>{Kind::Done});
  // The ids are kept, not just the number: if the old chunks were deleted and written again with
  // the same text, the ids would differ and the later comparison would show it.
  const auto before = table_ids();
  ASSERT_EQ(before.size(), 1u);

  zarvo_test::write_file(file, paragraphs("new", 4));  // four chunks
  // Counted from the requests seen so far. If seen is 1, fail_at becomes 4: requests 2 and 3 are
  // answered and request 4, the third of this job, gets the 500. Two embeddings have then
  // succeeded before the job breaks off.
  embedder_->fail_at = embedder_->seen + 3;
  const Uuid id = enqueue("embed_file", file_target(file));
  // Claimed by hand because drain() would take the job again straight after the Retry and hide the
  // state between the two attempts.
  auto job = agent::dequeue_next_job(pool());
  ASSERT_TRUE(job);
  const auto result = agent::run_dequeued_job(pool(), config_, *job);
  EXPECT_EQ(result.kind, Kind::Retry);
  // First attempt, so 2^1 units of one millisecond.
  EXPECT_EQ(result.retry_wait, std::chrono::milliseconds(2));
  // Neither table nor index may show the two new embeddings that succeeded: a file's chunks are
  // replaced together or not at all.
  EXPECT_EQ(table_ids(), before);
  EXPECT_EQ(index_ids(), before);
  // A text file without headings takes its name without the extension as section, here "long".
  EXPECT_EQ(contents_of(file),
            std::vector<std::string>{"[" + file.string() + "]\n[Section: long]\n\nold text"});
  const auto row =
      pool()
          .exec("SELECT status, attempts, error FROM rag_ingestion_jobs WHERE id = $1", {pg::uuid(id)})
          .one();
  // The same row goes back to the queue, keeping its attempt count and the error, so the next
  // claim continues the count.
  EXPECT_EQ(row.get<std::string>(0), "queued");
  EXPECT_EQ(row.get<std::int32_t>(1), 1);
  EXPECT_TRUE(row.get<std::string>(2).starts_with("Internal error: ")) << row.get<std::string>(2);

  embedder_->fail_at = 0;
  // No new job is enqueued. The drain picks up the row that was put back, and with the server
  // answering again all four chunks replace the old one.
  EXPECT_EQ(drain(), std::vector<Kind>{Kind::Done});
  EXPECT_EQ(contents_of(file).size(), 4u);
  EXPECT_EQ(index_ids(), table_ids());
}

TEST_F(RagIngestion, FilesThatCannotBeIndexedAreRecordedAndLoseTheirChunks) {
  zarvo_test::TempDir dir;
  pool().exec("INSERT INTO rag_indexed_folders (root_path) VALUES ($1)", {pg::text(dir.path.string())});
  const auto big = dir.path / "big.md";
  const auto bin = dir.path / "data.txt";
  zarvo_test::write_file(big, "small at first");
  zarvo_test::write_file(bin, "text at first");
  enqueue("embed_file", file_target(big));
  enqueue("embed_file", file_target(bin));
  // Both files must be indexed first; otherwise the later check that their chunks are gone would
  // prove nothing.
  ASSERT_EQ(drain(), (std::vector<Kind>{Kind::Done, Kind::Done}));
  ASSERT_EQ(table_ids().size(), 2u);

  zarvo_test::write_file(big, std::string(11 * 1024 * 1024, 'a'));
  // The length is passed explicitly because the literal holds a NUL: built from the pointer alone,
  // the string would end after "nul" and the file would be ordinary text.
  zarvo_test::write_file(bin, std::string("nul\0inside", 10));
  enqueue("embed_file", file_target(big));
  enqueue("embed_file", file_target(bin));
  // Leaving a file out is a normal outcome, so the jobs end as Done, not Failed. The reason goes
  // to rag_skipped_files instead of the job's error.
  EXPECT_EQ(drain(), (std::vector<Kind>{Kind::Done, Kind::Done}));
  EXPECT_TRUE(table_ids().empty());
  EXPECT_TRUE(index_ids().empty());
  // The fingerprints go with the chunks. That leaves the skip record as what tells the next scan
  // that these files were already looked at.
  EXPECT_EQ(count("SELECT count(*) FROM rag_indexed_files"), 0);
  EXPECT_EQ(skips_of(dir.path.string()),
            (std::set<std::string>{big.string() + " too_large", bin.string() + " binary"}));
  // Unchanged since, they are not queued again by the scan.
  EXPECT_EQ(scan::staleness_scan_files(pool()).updates, 0);
}

TEST_F(RagIngestion, OnlyServerAndDatabaseFailuresAreRetriedAfterDoublingWaits) {
  zarvo_test::TempDir dir;
  enrol(dir.path);
  // Enrolled below but never created on disk, so the backfill finds its row and then fails on the
  // folder itself.
  const auto missing = (dir.path / "gone").string();
  // The upper-case extension shows that it is lowered before the check: the expected error names
  // 'pdf' while the path keeps "notes.PDF".
  zarvo_test::write_file(dir.path / "notes.PDF", "x");
  zarvo_test::write_file(dir.path / "ok.md", "x");
  pool().exec("INSERT INTO rag_indexed_folders (root_path) VALUES ($1)", {pg::text(missing)});
  const fs::path bad_globs = dir.path / "globs";
  fs::create_directories(bad_globs);
  // The inner quotes belong to the PostgreSQL array literal; the stored element is the three
  // characters [ab, a character class that is never closed.
  pool().exec("INSERT INTO rag_indexed_folders (root_path, exclude_globs) VALUES ($1, '{\"[ab\"}')",
              {pg::text(bad_globs.string())});
  struct Case {
    std::string kind, target, error;
  };
  // What cannot succeed by waiting ends at once, after one attempt.
  const std::vector<Case> final_cases = {
      {"backfill_folder", bj::serialize(bj::object{{"root_path", missing}}),
       "Bad request: folder does not exist: " + missing},
      {"embed_file", file_target(dir.path / "notes.PDF"),
       "Bad request: unsupported file extension 'pdf' for " + (dir.path / "notes.PDF").string()},
      {"embed_file", "{}", "Internal error: target_ref missing absolute_path"},
      {"embed_entity_row", R"({"row_id":"nope"})",
       "Internal error: invalid uuid in target_ref.row_id: invalid UUID text 'nope'"},
      {"delete_chunks", R"({"other":1})",
       "Bad request: target_ref must contain row_id, absolute_path, entity_type_id, or folder_path"},
      {"backfill_folder", bj::serialize(bj::object{{"root_path", bad_globs.string()}}),
       "Internal error: invalid exclude_glob \"[ab\": error parsing glob '[ab': unclosed character class; "
       "missing ']'"},
  };
  for (const auto& c : final_cases) {
    // With the queue emptied, the next claim can only return this case's job, and the second claim
    // further down proves that it was not queued again.
    pool().exec("DELETE FROM rag_ingestion_jobs");
    const Uuid id = enqueue(c.kind, c.target);
    auto job = agent::dequeue_next_job(pool());
    ASSERT_TRUE(job) << c.kind;
    EXPECT_EQ(agent::run_dequeued_job(pool(), config_, *job).kind, Kind::Failed) << c.target;
    EXPECT_FALSE(agent::dequeue_next_job(pool())) << c.target;
    const auto row =
        pool()
            .exec("SELECT status, attempts, error FROM rag_ingestion_jobs WHERE id = $1", {pg::uuid(id)})
            .one();
    EXPECT_EQ(row.get<std::string>(0), "failed");
    EXPECT_EQ(row.get<std::int32_t>(1), 1);
    EXPECT_EQ(row.get<std::string>(2), c.error);
  }

  // A failing embedding server: retried after 2, 4, 8 and 16 units, then failed.
  embedder_->fail_at = 1;
  pool().exec("DELETE FROM rag_ingestion_jobs");
  const Uuid id = enqueue("embed_file", file_target(dir.path / "ok.md"));
  std::vector<std::chrono::milliseconds> waits;
  // Turns 0 to 3 are attempts 1 to 4 and end in Retry; turn 4 is the fifth attempt and ends in
  // Failed. Claiming works at once each time, because the wait is only reported in the result for
  // the caller to observe.
  for (int i = 0; i < 5; ++i) {
    auto job = agent::dequeue_next_job(pool());
    ASSERT_TRUE(job);
    const auto r = agent::run_dequeued_job(pool(), config_, *job);
    if (r.kind == Kind::Retry) waits.push_back(r.retry_wait);
    EXPECT_EQ(r.kind, i < 4 ? Kind::Retry : Kind::Failed);
  }
  using ms = std::chrono::milliseconds;
  EXPECT_EQ(waits, (std::vector<ms>{ms(2), ms(4), ms(8), ms(16)}));
  const auto row =
      pool()
          .exec("SELECT status, attempts, error FROM rag_ingestion_jobs WHERE id = $1", {pg::uuid(id)})
          .one();
  EXPECT_EQ(row.get<std::string>(0), "failed");
  // All five attempts are counted, the last one included, which matches the max_attempts=5 that
  // the worker logs at its start.
  EXPECT_EQ(row.get<std::int32_t>(1), 5);
  EXPECT_TRUE(row.get<std::string>(2).starts_with("Internal error: ")) << row.get<std::string>(2);

  // A backfill of a folder no longer enrolled, a row that is gone: nothing to do, done.
  embedder_->fail_at = 0;
  pool().exec("DELETE FROM rag_ingestion_jobs");
  // Neither target can be found, but that is no error: a folder may be withdrawn or a row deleted
  // while its job is still waiting in the queue.
  enqueue("backfill_folder", bj::serialize(bj::object{{"root_path", (dir.path / "never").string()}}));
  enqueue("embed_entity_row", R"({"row_id":")" + Uuid::v4().str() + R"("})");
  EXPECT_EQ(drain(), (std::vector<Kind>{Kind::Done, Kind::Done}));
}

TEST_F(RagIngestion, AFolderBackfillQueuesItsFilesAndRecordsWhatItLeavesOut) {
  zarvo_test::TempDir dir, outside;
  // The folder sits one level below the temporary directory, and the second temporary directory
  // gives the links a target that is really outside it.
  const fs::path root = dir.path / "x";
  const auto w = [&](const std::string& rel) { zarvo_test::write_file(root / rel, "text of " + rel); };
  // The list pairs names that differ in one respect: a.md and A.MD in case, which needs a
  // case-sensitive file system; app.min.js and node_modules at the top and deeper down; docs and
  // docs-old, where one name is a prefix of the other.
  for (const char* f : {"a.md", "A.MD", "b.rst", "c.pdf", "d.txt", "app.min.js", "lib/app.min.js", "lib/e.md",
                        "node_modules/m.md", "deep/node_modules/n.md", ".hidden.md", "docs/inner.md",
                        "docs-old/kept.md", "ignored.md", "sub/ignored-too.md"})
    w(f);
  // The word "outside" marks this text. No other file here contains it, so the LIKE checks below
  // find it if it was read through the link.
  zarvo_test::write_file(outside.path / "secret.md", "outside");
  fs::create_symlink(outside.path / "secret.md", root / "link-out.md");
  fs::create_symlink(root / "a.md", root / "link-in.md");
  // A named pipe with a matching extension. Opening one for reading blocks until a writer appears,
  // so the walk has to pass over anything that is not a regular file. It shows up neither among
  // the children nor among the skips.
  ASSERT_EQ(::mkfifo((root / "pipe.md").c_str(), 0644), 0);
  // Makes the folder a git repository, so the .gitignore written next has its usual meaning.
  // Ignored files, like the hidden one, leave no skip record at all.
  ASSERT_EQ(std::system(("git init -q " + root.string()).c_str()), 0);
  zarvo_test::write_file(root / ".gitignore", "ignored.md\nignored-too.md\n");
  // The docs folder is enrolled in its own right. Its files belong to that enrolment, so the
  // backfill of the outer folder records them as sub_enrollment instead of queueing them; docs-old
  // is not affected.
  pool().exec("INSERT INTO rag_indexed_folders (root_path) VALUES ($1), ($2)",
              {pg::text(root.string()), pg::text((root / "docs").string())});
  const auto p = [&](const std::string& rel) { return (root / rel).string(); };

  struct Case {
    const char* what;
    bj::object target;
    std::set<std::string> children;
    std::set<std::string> skips;
  };
  const std::string r = root.string();
  const std::vector<Case> cases = {
      {"default extensions",
       {{"root_path", r}},
       {p("a.md"), p("A.MD"), p("d.txt"), p("lib/e.md"), p("node_modules/m.md"), p("deep/node_modules/n.md"),
        p("docs-old/kept.md")},
       {p("b.rst") + " unsupported_extension", p("c.pdf") + " unsupported_extension",
        p("app.min.js") + " unsupported_extension", p("lib/app.min.js") + " unsupported_extension",
        p("docs/inner.md") + " sub_enrollment"}},
      {"no extensions at all",
       {{"root_path", r}, {"extensions", bj::array{}}, {"recursive", false}},
       {},
       {p("a.md") + " unsupported_extension", p("A.MD") + " unsupported_extension",
        p("b.rst") + " unsupported_extension", p("c.pdf") + " unsupported_extension",
        p("d.txt") + " unsupported_extension", p("app.min.js") + " unsupported_extension"}},
      {"\"MD\" matches both cases; not recursive",
       {{"root_path", r}, {"extensions", bj::array{"MD"}}, {"recursive", false}},
       {p("a.md"), p("A.MD")},
       {p("b.rst") + " unsupported_extension", p("c.pdf") + " unsupported_extension",
        p("d.txt") + " unsupported_extension", p("app.min.js") + " unsupported_extension"}},
      {"exclude globs keep to their folder level",
       {{"root_path", r},
        {"extensions", bj::array{"js", "md"}},
        {"exclude_globs", bj::array{"*.min.js", "node_modules/**"}}},
       {p("a.md"), p("A.MD"), p("lib/app.min.js"), p("lib/e.md"), p("deep/node_modules/n.md"),
        p("docs-old/kept.md")},
       {p("b.rst") + " unsupported_extension", p("c.pdf") + " unsupported_extension",
        p("d.txt") + " unsupported_extension", p("app.min.js") + " excluded_by_glob",
        p("node_modules/m.md") + " excluded_by_glob", p("docs/inner.md") + " sub_enrollment"}},
  };
  // The backfill walks as the folder's row stands: each case's settings are stored first.
  auto store = [&](const bj::object& settings) {
    // These defaults apply only when the key is absent. An empty array is a setting of its own,
    // meaning no extension at all, and is what the second case stores.
    std::vector<std::string> extensions{"md", "mdx", "markdown", "txt"}, excludes;
    if (const auto* e = settings.if_contains("extensions")) {
      extensions.clear();
      for (const auto& x : e->as_array()) extensions.emplace_back(x.as_string());
    }
    if (const auto* e = settings.if_contains("exclude_globs"))
      for (const auto& x : e->as_array()) excludes.emplace_back(x.as_string());
    const auto* rec = settings.if_contains("recursive");
    // Each setting is written every time, so nothing carries over from the previous case. The
    // WHERE clause leaves the row of the docs folder alone.
    pool().exec(
        "UPDATE rag_indexed_folders SET recursive = $2, extensions = $3, exclude_globs = $4 WHERE root_path "
        "= "
        "$1",
        {pg::text(r), pg::boolean(rec ? rec->as_bool() : true), pg::text_array(extensions),
         pg::text_array(excludes)});
  };
  for (const auto& c : cases) {
    // Only the jobs are cleared between cases. The skip records stay, so the exact comparison
    // below also shows that a backfill replaces the folder's earlier records.
    pool().exec("DELETE FROM rag_ingestion_jobs");
    store(c.target);
    const Uuid id = enqueue("backfill_folder", bj::serialize(bj::object{{"root_path", r}}), 10);
    auto job = agent::dequeue_next_job(pool());
    ASSERT_TRUE(job);
    EXPECT_EQ(agent::run_dequeued_job(pool(), config_, *job).kind, Kind::Done) << c.what;
    EXPECT_EQ(children_of(id), c.children) << c.what;
    EXPECT_EQ(skips_of(r), c.skips) << c.what;
    // Counts rows where children_of() returns a set, so a file queued twice is noticed here. It
    // also shows that the children take over the parent's priority of 10.
    EXPECT_EQ(count("SELECT count(*) FROM rag_ingestion_jobs WHERE parent_job_id = $1 AND priority = 10",
                    {pg::uuid(id)}),
              static_cast<std::int64_t>(c.children.size()))
        << c.what;
    EXPECT_EQ(count("SELECT total_count::int8 FROM rag_ingestion_jobs WHERE id = $1", {pg::uuid(id)}),
              static_cast<std::int64_t>(c.children.size()));
  }

  // The children run; each done child counts on its parent; no link is followed, not even one
  // to a file inside the folder.
  pool().exec("DELETE FROM rag_ingestion_jobs");
  // Empty settings bring back the defaults, so the first case's seven children are expected again.
  store({});
  const Uuid parent = enqueue("backfill_folder", bj::serialize(bj::object{{"root_path", r}}));
  const auto kinds = drain();
  // One result for the backfill and seven for its children, all run by the same drain.
  EXPECT_EQ(kinds.size(), 8u);
  EXPECT_EQ(count("SELECT completed_count::int8 FROM rag_ingestion_jobs WHERE id = $1", {pg::uuid(parent)}),
            7);
  EXPECT_EQ(count("SELECT count(*) FROM rag_chunks WHERE content LIKE '%outside%'"), 0);
  // This link points to an indexed file inside the folder, so following it would store the same
  // text under a second path.
  EXPECT_TRUE(contents_of(root / "link-in.md").empty());

  // A job naming a link (as a single-file action could) is refused, once.
  pool().exec("DELETE FROM rag_ingestion_jobs");
  enqueue("embed_file", file_target(root / "link-out.md"));
  auto job = agent::dequeue_next_job(pool());
  ASSERT_TRUE(job);
  EXPECT_EQ(agent::run_dequeued_job(pool(), config_, *job).kind, Kind::Failed);
  // The query needs no WHERE because the table was emptied before the one job was queued. The
  // error names the link's own path, not its target.
  EXPECT_EQ(pool().exec("SELECT error FROM rag_ingestion_jobs").one().get<std::string>(0),
            "Bad request: file " + p("link-out.md") + " is reached through a symbolic link");
  EXPECT_EQ(count("SELECT count(*) FROM rag_chunks WHERE content LIKE '%outside%'"), 0);
}

TEST_F(RagIngestion, AnEntityTypeBackfillListsTheOwnersRowsAndEmbedsThemAsThatUser) {
  // A user made just for this test, so the rows' owner is not the user named in the config.
  const Uuid other = pool()
                         .exec("INSERT INTO users (user_id) VALUES (gen_random_uuid()) RETURNING user_id")
                         .one()
                         .get<Uuid>(0);
  const Uuid type = zarvo_entity_test::create_shared_type(
      pool(), other,
      R"([{"name":"title","field_type":"text","required":false},{"name":"body","field_type":"rich_text","required":false}])",
      "Note");
  const Uuid row =
      zarvo_entity_test::insert_shared_row(pool(), type, other, R"({"title":"Hello","body":"World"})");
  // A row without the title field, to see which label its chunks get.
  zarvo_entity_test::insert_shared_row(pool(), type, other, R"({"body":"no title"})");
  pool().exec("INSERT INTO rag_indexed_entity_types (entity_type_id) VALUES ($1)", {pg::uuid(type)});
  const Uuid parent =
      enqueue("backfill_entity_type", bj::serialize(bj::object{{"entity_type_id", type.str()}}));
  // The first result is the backfill itself, the other two are the jobs it queued, one for each
  // row.
  EXPECT_EQ(drain(), (std::vector<Kind>{Kind::Done, Kind::Done, Kind::Done}));
  EXPECT_EQ(count("SELECT completed_count::int8 FROM rag_ingestion_jobs WHERE id = $1", {pg::uuid(parent)}),
            2);
  std::vector<std::string> contents;
  for (auto r :
       pool().exec("SELECT content FROM rag_chunks WHERE source_ref->>'row_id' = $1 ORDER BY content",
                   {pg::text(row.str())}))
    contents.push_back(r.get<std::string>(0));
  // The row yields one chunk for each filled field, headed by type, title and field name, and one
  // summary chunk that puts only the type in brackets.
  EXPECT_EQ(contents, (std::vector<std::string>{"[Note: Hello] body:\n\nWorld",
                                                "[Note: Hello] title:\n\nHello", "[Note] Hello"}));
  EXPECT_EQ(count("SELECT count(*) FROM rag_indexed_entity_rows"), 2);
  // The row without a title gets "(untitled)" in its summary chunk, so it is still indexed and can
  // still be found.
  EXPECT_EQ(count("SELECT count(*) FROM rag_chunks WHERE content = '[Note] (untitled)'"), 1);

  // Deleting by type removes both rows' chunks and fingerprints.
  enqueue("delete_chunks", bj::serialize(bj::object{{"entity_type_id", type.str()}}));
  EXPECT_EQ(drain(), std::vector<Kind>{Kind::Done});
  EXPECT_TRUE(table_ids().empty());
  EXPECT_EQ(count("SELECT count(*) FROM rag_indexed_entity_rows"), 0);
  EXPECT_EQ(index_ids(), table_ids());
}

TEST_F(RagIngestion, DeletesByFolderMatchTheFolderLiterally) {
  zarvo_test::TempDir dir;
  pool().exec("INSERT INTO rag_indexed_folders (root_path) VALUES ($1)", {pg::text(dir.path.string())});
  // In a LIKE pattern the underscore stands for any character, so an unescaped "a_b" would also
  // take aXb, and a prefix without the closing slash would also take a_bc. Just the two files
  // under a_b may go, which leaves two of four.
  for (const char* f : {"a_b/x.md", "a_b/y.md", "aXb/z.md", "a_bc/w.md"}) {
    zarvo_test::write_file(dir.path / f, std::string("text ") + f);
    enqueue("embed_file", file_target(dir.path / f));
  }
  drain();
  ASSERT_EQ(table_ids().size(), 4u);
  enqueue("delete_chunks", bj::serialize(bj::object{{"folder_path", (dir.path / "a_b").string()}}));
  drain();
  EXPECT_EQ(table_ids().size(), 2u);
  EXPECT_EQ(count("SELECT count(*) FROM rag_indexed_files"), 2);
  EXPECT_EQ(index_ids(), table_ids());
}

void set_mtime_ns(const fs::path& p, std::int64_t sec, long nsec) {
  // Sets access and modification time alike. The assertion sits in a helper, so a failure ends
  // only this function; the calling test runs on and is reported as failed.
  timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST_F(RagIngestion, ScansQueueWhatChangedOnceAndRefreshWhatWasOnlyTouched) {
  zarvo_test::TempDir dir;
  const std::string root = dir.path.string();
  pool().exec("INSERT INTO rag_indexed_folders (root_path) VALUES ($1)", {pg::text(root)});
  const auto a = dir.path / "a.md", b = dir.path / "b.md", c = dir.path / "c.md";
  for (const auto& f : {a, b, c}) zarvo_test::write_file(f, "content of " + f.filename().string());

  // New files: one job each, a second scan adds none.
  EXPECT_EQ(scan::staleness_scan_files(pool()).updates, 3);
  // The jobs of the first scan are still queued, as nothing has been drained yet. The scan must
  // notice them, since no fingerprint exists so far.
  EXPECT_EQ(scan::staleness_scan_files(pool()).updates, 0);
  drain();
  EXPECT_EQ(count("SELECT count(*) FROM rag_indexed_files"), 3);

  // Touched, unchanged: the fingerprint takes the new time, no job.
  set_mtime_ns(a, 1700000000, 123456789);
  EXPECT_EQ(scan::staleness_scan_files(pool()).updates, 0);
  EXPECT_EQ(count("SELECT count(*) FROM rag_ingestion_jobs WHERE status = 'queued'"), 0);
  // The file has 123456789 ns and the column keeps microseconds, so the last three digits are cut
  // off: 1700000000 s and 123456 us give 1700000000123456.
  EXPECT_EQ(count("SELECT (extract(epoch FROM mtime) * 1000000)::int8 FROM rag_indexed_files WHERE "
                  "absolute_path = $1",
                  {pg::text(a.string())}),
            1700000000123456);
  // Compared at the stored microsecond: the same time with other nanoseconds takes the fast path
  // (a same-length rewrite is not even read).
  zarvo_test::write_file(a, "CONTENT OF a.md");
  // Writing the file gave it a new time, so the old one is set again with other last digits:
  // 123456999 ns also cuts to 123456 us. The new text has the same length as the old, so size and
  // stored time both match and the scan looks no further.
  set_mtime_ns(a, 1700000000, 123456999);
  EXPECT_EQ(scan::staleness_scan_files(pool()).updates, 0);
  // Changed: one job.
  zarvo_test::write_file(b, "changed content of b");
  EXPECT_EQ(scan::staleness_scan_files(pool()).updates, 1);
  drain();

  // Deleted or newly excluded: one delete each, once.
  fs::remove(c);
  // One file is now excluded and another deleted, which makes the two deletes. The malformed
  // pattern in the same list must not stop the scan or disable the valid one. Without a WHERE
  // clause this is fine, since only one folder is enrolled.
  pool().exec("UPDATE rag_indexed_folders SET exclude_globs = '{b.md, \"[bad\"}'");
  const auto counts = scan::staleness_scan_files(pool());
  EXPECT_EQ(counts.deletes, 2);
  // The delete jobs are still waiting and the fingerprints still exist, so only the queue itself
  // can tell the scan not to add them again.
  EXPECT_EQ(scan::staleness_scan_files(pool()).deletes, 0);
  drain();
  EXPECT_EQ(count("SELECT count(*) FROM rag_indexed_files"), 1);
  EXPECT_EQ(index_ids(), table_ids());

  // The queue guard: 100 queued jobs still scan, 101 do not.
  fs::remove_all(dir.path / "a.md");
  zarvo_test::write_file(dir.path / "new.md", "new");
  // The row ids are random and match no chunk; the jobs only serve to fill the queue.
  pool().exec(
      "INSERT INTO rag_ingestion_jobs (job_kind, target_ref) SELECT 'delete_chunks', "
      "jsonb_build_object('row_id', gen_random_uuid()::text) FROM generate_series(1, 101)");
  EXPECT_EQ(scan::staleness_scan_files(pool()).updates, 0);
  pool().exec(
      "DELETE FROM rag_ingestion_jobs WHERE id = (SELECT id FROM rag_ingestion_jobs WHERE status = "
      "'queued' LIMIT 1)");
  ASSERT_EQ(count("SELECT count(*) FROM rag_ingestion_jobs WHERE status = 'queued'"), 100);
  const auto at_100 = scan::staleness_scan_files(pool());
  EXPECT_EQ(at_100.updates, 1);
  EXPECT_EQ(at_100.deletes, 1);

  // A folder whose root is gone yields nothing.
  pool().exec("DELETE FROM rag_ingestion_jobs");
  // The fingerprint of a.md is still stored, because its delete job was removed before it ran. A
  // missing root must not be read as every file in it being deleted: an unmounted disk would
  // otherwise empty the index.
  pool().exec("UPDATE rag_indexed_folders SET root_path = root_path || '-gone'");
  EXPECT_EQ(scan::staleness_scan_files(pool()).updates + scan::staleness_scan_files(pool()).deletes, 0);
}

TEST_F(RagIngestion, TheEntityScanQueuesRowsNeverIndexedOrChangedSince) {
  const Uuid user = pool().exec("SELECT user_id FROM users ORDER BY created_at LIMIT 1").one().get<Uuid>(0);
  const Uuid type = zarvo_entity_test::create_shared_type(
      pool(), user, R"([{"name":"t","field_type":"text","required":false}])");
  const Uuid row = zarvo_entity_test::insert_shared_row(pool(), type, user, R"({"t":"x"})");
  pool().exec("INSERT INTO rag_indexed_entity_types (entity_type_id) VALUES ($1)", {pg::uuid(type)});
  EXPECT_EQ(scan::staleness_scan_entities(pool()), 1);
  // The job is queued but has not run, so the row has no fingerprint yet; the waiting job alone
  // keeps the scan from adding a second one.
  EXPECT_EQ(scan::staleness_scan_entities(pool()), 0);
  drain();
  EXPECT_EQ(scan::staleness_scan_entities(pool()), 0);
  // Dated a second ahead, so the change is later than the indexing just done, however close
  // together the two happened.
  pool().exec("UPDATE custom_entity_rows SET updated_at = now() + interval '1 second' WHERE row_id = $1",
              {pg::uuid(row)});
  EXPECT_EQ(scan::staleness_scan_entities(pool()), 1);
}

TEST_F(RagIngestion, OneSweepReapsEveryStaleChunkAndSparesRowsOfNativeTypes) {
  zarvo_test::TempDir dir;
  pool().exec("INSERT INTO rag_indexed_folders (root_path) VALUES ($1)", {pg::text(dir.path.string())});
  // A type with a table name of its own. Its rows would be kept in that table and not in
  // custom_entity_rows, so not finding a row there says nothing about whether it exists.
  const Uuid native_type =
      pool()
          .exec(
              "INSERT INTO custom_entity_types (user_id, name, field_definitions, table_name) SELECT "
              "user_id, "
              "'Native', '[]', 'native_rows_x' FROM users LIMIT 1 RETURNING entity_type_id")
          .one()
          .get<Uuid>(0);
  pool().exec("INSERT INTO rag_indexed_entity_types (entity_type_id) VALUES ($1)", {pg::uuid(native_type)});
  const Uuid owner = pool().exec("SELECT user_id FROM users LIMIT 1").one().get<Uuid>(0);
  // Never enrolled here, while its row does exist. The chunk stored for it is stale because of the
  // type alone.
  const Uuid withdrawn = zarvo_entity_test::create_shared_type(pool(), owner, "[]", "Withdrawn");
  const Uuid kept_row = zarvo_entity_test::insert_shared_row(pool(), withdrawn, owner, "{}");
  {
    auto tx = pool().begin();
    rvi::ChunkWriter w(pool(), tx);
    const std::vector<float> v(1024, 0.25f);
    // A row that still exists, of a type no longer enrolled.
    w.insert({"entity",
              bj::serialize(bj::object{{"row_id", kept_row.str()}, {"entity_type_id", withdrawn.str()}}),
              "withdrawn type", v, 1, std::nullopt, std::nullopt});
    // Files that were never written to disk, under a folder that is enrolled. The large number
    // shows that a single call keeps going until all stale chunks are gone.
    for (int i = 0; i < 1200; ++i)
      w.insert({"file",
                bj::serialize(bj::object{
                    {"absolute_path", (dir.path / ("gone" + std::to_string(i) + ".md")).string()}}),
                "gone", v, 1, std::nullopt, std::nullopt});
    zarvo_test::write_file(dir.path / "here.md", "here");
    // The one file that exists under the enrolled folder, and the only file chunk that must
    // survive.
    w.insert({"file", file_target(dir.path / "here.md"), "here", v, 1, std::nullopt, std::nullopt});
    // Stale because no enrolled folder contains the path, whatever the disk holds.
    w.insert({"file", file_target("/not/enrolled/x.md"), "outside", v, 1, std::nullopt, std::nullopt});
    w.insert({"entity",
              bj::serialize(bj::object{{"row_id", Uuid::v4().str()}, {"entity_type_id", Uuid::v4().str()}}),
              "orphan row", v, 1, std::nullopt, std::nullopt});
    w.insert({"entity",
              bj::serialize(bj::object{{"row_id", Uuid::v4().str()}, {"entity_type_id", native_type.str()}}),
              "native row", v, 1, std::nullopt, std::nullopt});
    w.commit();
  }
  // The writer's own transaction sends no notice; the ages are set the same way as a restore would.
  pool().exec("UPDATE rag_chunks SET indexed_at = now() - interval '8 days' - (random() * interval '1 day')");
  // The ages were changed by plain SQL, past the writer, so the index is read afresh from the
  // table before the sweep.
  rvi::index_for(pool())->reload();
  const auto counts = agent::sweep_orphan_chunks(pool());
  // Two entity chunks go: the row whose type is not enrolled and the row that does not exist. The
  // file count is the 1200 missing files plus the one path outside any enrolled folder.
  EXPECT_EQ(counts.entity, 2);
  EXPECT_EQ(counts.file, 1201);
  std::set<std::string> left;
  for (auto r : pool().exec("SELECT content FROM rag_chunks")) left.insert(r.get<std::string>(0));
  EXPECT_EQ(left, (std::set<std::string>{"here", "native row"}));
  EXPECT_EQ(index_ids(), table_ids());

  // More than 100 queued jobs: the sweep stands aside.
  pool().exec(
      "INSERT INTO rag_ingestion_jobs (job_kind, target_ref) SELECT 'delete_chunks', "
      "jsonb_build_object('row_id', gen_random_uuid()::text) FROM generate_series(1, 101)");
  // Makes the last file chunk stale, so there is something to reap and the zero below can only
  // come from the full queue.
  fs::remove(dir.path / "here.md");
  EXPECT_EQ(agent::sweep_orphan_chunks(pool()).file, 0);
  // SetUp does not clear custom entity types, so this one has to be removed here, or later tests
  // would share the database with a type whose table was never created.
  pool().exec("DELETE FROM custom_entity_types WHERE entity_type_id = $1", {pg::uuid(native_type)});
}

// Adds the process gate to the ingestion fixture. Tests call run_pass() to take one job through
// claim, permit and execution, or run the whole agent loop in a thread. The limit of one permit
// makes it visible who holds it.
class RagWorker : public RagIngestion {
 protected:
  void SetUp() override {
    RagIngestion::SetUp();
    // Tests read the processes table as a whole, or search it by kind and status, so rows of
    // earlier tests must go.
    pool().exec("DELETE FROM processes");
    pool().exec("UPDATE process_gate_settings SET concurrency_limit = 1");
    gate_ns::GateOptions options;
    options.tick = std::chrono::milliseconds(50);
    options.unloading.llm_endpoint = [](pg::Pool&) { return std::optional<std::string>(); };
    options.unloading.embedding_settings = [](pg::Pool&) { return gate_ns::EmbeddingSettings{}; };
    options.unloading.post = [](const std::string&, const std::string&, std::chrono::milliseconds,
                                std::stop_token) {};
    // Created last, after the table was cleared and the limit set to 1, so the gate starts from
    // that state.
    gate_ = gate_ns::ProcessGate::load(shared_pool(), options);
  }
  // Takes the worker as the agent builds it and changes only two things: no upkeep, so that a pass
  // does nothing besides handling a job, and a short pause after errors. config_ is passed in at
  // this moment, so a test must change it before calling worker().
  worker_ns::Worker worker() {
    auto w = agent::make_worker(shared_pool(), config_, gate_);
    w.upkeep = nullptr;
    w.error_pause = std::chrono::milliseconds(10);
    return w;
  }
  std::shared_ptr<gate_ns::ProcessGate> gate_;
};

TEST_F(RagWorker, AJobRunsUnderAProcessRowWithItsLabelAndDetail) {
  zarvo_test::TempDir dir;
  enrol(dir.path);
  zarvo_test::write_file(dir.path / "one.md", "one");
  enqueue("embed_file", file_target(dir.path / "one.md"));
  enqueue("delete_chunks", R"({"absolute_path":"/nowhere.md"})");
  const auto w = worker();
  EXPECT_EQ(worker_ns::run_pass(w, {}), worker_ns::PassResult::Ran);
  EXPECT_EQ(worker_ns::run_pass(w, {}), worker_ns::PassResult::Ran);
  // The third pass finds the queue empty and must add no process row, which the row count of two
  // confirms.
  EXPECT_EQ(worker_ns::run_pass(w, {}), worker_ns::PassResult::Empty);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the gate's writer records outcomes
  auto rows = pool().exec(
      "SELECT kind, status, label, model_type, priority, detail::text FROM processes ORDER BY enqueued_at");
  ASSERT_EQ(rows.size(), 2);
  EXPECT_EQ(rows[0].get<std::string>(0), "rag_indexing");
  EXPECT_EQ(rows[0].get<std::string>(1), "done");
  // The job being run is not counted: when the first one starts, only the delete job is left. The
  // second row therefore says 0.
  EXPECT_EQ(rows[0].get<std::string>(2), "RAG Indexing \u00b7 1 jobs remaining");
  EXPECT_EQ(rows[0].get<std::string>(3), "embedding");
  // This is the priority of the process at the gate. It is separate from the job's own priority,
  // which was left at 0 here.
  EXPECT_EQ(rows[0].get<std::int32_t>(4), 10);
  // Both sides are parsed, because the database returns jsonb with its own key order and spacing
  // and a text comparison would fail on equal content.
  EXPECT_EQ(bj::parse(rows[0].get<std::string>(5)),
            bj::parse(bj::serialize(bj::object{{"job_kind", "embed_file"},
                                               {"target_kind", "file"},
                                               {"target_label", "one.md"},
                                               {"target_id", (dir.path / "one.md").string()}})));
  EXPECT_EQ(rows[1].get<std::string>(2), "RAG Indexing \u00b7 0 jobs remaining");
  EXPECT_TRUE(rows[1].is_null(5));
}

TEST_F(RagWorker, PausedClaimsNothingAndPriorityComesFirst) {
  // Queued first but with the lower priority, so a claim that went by age alone would return this
  // one.
  const Uuid old_job = enqueue("delete_chunks", R"({"absolute_path":"/a.md"})");
  const Uuid urgent = enqueue("delete_chunks", R"({"absolute_path":"/b.md"})", 10);
  pool().exec("UPDATE rag_embedding_settings SET worker_paused = true");
  const auto w = worker();
  EXPECT_EQ(worker_ns::run_pass(w, {}), worker_ns::PassResult::Paused);
  // The pause is checked before anything is claimed, so both jobs keep their place in the queue.
  EXPECT_EQ(count("SELECT count(*) FROM rag_ingestion_jobs WHERE status = 'queued'"), 2);
  pool().exec("UPDATE rag_embedding_settings SET worker_paused = false");
  auto first = agent::dequeue_next_job(pool());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, urgent);
  auto second = agent::dequeue_next_job(pool());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, old_job);
}

TEST_F(RagWorker, RunningJobsOfAnEarlierProcessAreQueuedAgainWithTheirAttempts) {
  const Uuid id = enqueue("delete_chunks", R"({"absolute_path":"/a.md"})");
  // Puts the row in the state left behind by a process that ended in the middle of a job, after
  // three attempts.
  pool().exec("UPDATE rag_ingestion_jobs SET status = 'running', attempts = 3 WHERE id = $1", {pg::uuid(id)});
  // Must exist before the thread starts, as the lines looked for are logged at the very start of
  // the loop.
  zarvo_test::LogCapture log;
  std::stop_source stop;
  std::thread t([&] { agent::run(shared_pool(), config_, gate_, stop.get_token()); });
  // Polls for up to five seconds, 100 times 50 ms. If the job never finishes, the loop still ends
  // and the status check below reports it.
  for (int i = 0; i < 100 && count("SELECT count(*) FROM rag_ingestion_jobs WHERE status = 'done'") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stop.request_stop();
  // The thread uses objects of this test by reference, so it has to end before they do, and before
  // the log is examined.
  t.join();
  EXPECT_TRUE(log.contains(
      "[rag-ingest] worker started (user_id=a1a1a1a1-a1a1-a1a1-a1a1-a1a1a1a1a1a1, max_attempts=5)"));
  EXPECT_TRUE(log.contains("[rag-ingest] reset 1 orphan 'running' jobs from previous worker crash"));
  const auto row =
      pool().exec("SELECT status, attempts FROM rag_ingestion_jobs WHERE id = $1", {pg::uuid(id)}).one();
  EXPECT_EQ(row.get<std::string>(0), "done");
  // Still 3: neither putting the job back nor finishing it counts as an attempt.
  EXPECT_EQ(row.get<std::int32_t>(1), 3);
}

TEST_F(RagWorker, AStoppedQueuedProcessEndsItsJobCancelledBeforeStart) {
  // Another workload holds the one permit, so the job's process waits in the queue.
  const Uuid user = config_.user_id;
  const auto holder_id = gate_->enqueue(pool(), user, gate_ns::ProcessKind::Conversation, std::nullopt,
                                        "chat", std::nullopt, std::nullopt);
  // The permit lives as long as this variable, to the end of the test, so the worker's process
  // cannot be admitted in between.
  auto holder = gate_->acquire(pool(), holder_id);
  const Uuid id = enqueue("delete_chunks", R"({"absolute_path":"/a.md"})");
  const auto w = worker();
  // The pass has to run in its own thread because it blocks at the gate until the process is
  // admitted or stopped.
  std::thread t([&] { worker_ns::run_pass(w, {}); });
  std::optional<Uuid> queued;
  // Waits up to about four seconds for the worker's process row to appear. Stopping it earlier is
  // impossible, as its id is not known before that.
  for (int i = 0; i < 200 && !queued; ++i) {
    if (auto r =
            pool()
                .exec("SELECT process_id FROM processes WHERE kind = 'rag_indexing' AND status = 'queued'")
                .maybe_one())
      queued = r->get<Uuid>(0);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(queued);
  ASSERT_TRUE(gate_ns::stop_row(pool(), *queued));
  // Stopping changes only the row. Waking the waiters makes the blocked pass look at it now.
  gate_->wake_all();
  t.join();
  const auto row =
      pool()
          .exec("SELECT status, error, attempts FROM rag_ingestion_jobs WHERE id = $1", {pg::uuid(id)})
          .one();
  EXPECT_EQ(row.get<std::string>(0), "failed");
  EXPECT_EQ(row.get<std::string>(1), "Cancelled by user before start");
  // No attempt is counted, since the job never got as far as running.
  EXPECT_EQ(row.get<std::int32_t>(2), 0);
}

TEST_F(RagWorker, WithoutAProcessRowTheJobWaitsInTheQueueInsteadOfRunningUngated) {
  const Uuid id = enqueue("delete_chunks", R"({"absolute_path":"/a.md"})");
  // NOT VALID skips the check of rows already present but still applies to new ones, so each
  // insert into processes now fails while the table stays usable otherwise.
  pool().exec("ALTER TABLE processes ADD CONSTRAINT no_processes CHECK (false) NOT VALID");
  const auto w = worker();
  const auto result = worker_ns::run_pass(w, {});
  // Dropped before the first expectation, because the constraint would outlast this test and block
  // the process rows of the following ones.
  pool().exec("ALTER TABLE processes DROP CONSTRAINT no_processes");
  EXPECT_EQ(result, worker_ns::PassResult::ClaimFailed);
  const auto row =
      pool()
          .exec("SELECT status, attempts, finished_at IS NULL FROM rag_ingestion_jobs WHERE id = $1",
                {pg::uuid(id)})
          .one();
  // The claim was undone completely: the job is queued again, with no attempt counted and no
  // finish time, and the next pass can run it as usual.
  EXPECT_EQ(row.get<std::string>(0), "queued");
  EXPECT_EQ(row.get<std::int32_t>(1), 0);
  EXPECT_TRUE(row.get<bool>(2));
  EXPECT_EQ(worker_ns::run_pass(w, {}), worker_ns::PassResult::Ran);
  EXPECT_EQ(count("SELECT count(*) FROM rag_ingestion_jobs WHERE status = 'done'"), 1);
}

TEST_F(RagWorker, AnotherWorkloadGetsThePermitDuringARetryWait) {
  embedder_->fail_at = 1;
  config_.retry_unit = std::chrono::milliseconds(1500);  // attempt 1 waits 3 s
  zarvo_test::TempDir dir;
  zarvo_test::write_file(dir.path / "f.md", "x");
  enqueue("embed_file", file_target(dir.path / "f.md"));
  const auto w = worker();
  const auto started = std::chrono::steady_clock::now();
  std::thread t([&] { worker_ns::run_pass(w, {}); });
  // Waits until the first attempt has been recorded as failed, so that the second process asks for
  // the permit during the retry wait and not during the attempt.
  for (int i = 0; i < 200 && count("SELECT count(*) FROM rag_ingestion_jobs WHERE attempts = 1") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto other = gate_->enqueue(pool(), config_.user_id, gate_ns::ProcessKind::WorkflowRun, std::nullopt,
                                    "other", std::nullopt, std::nullopt);
  std::stop_source give_up;
  // Gives up on the permit after two seconds. Without it, a worker that kept the permit would
  // leave acquire() blocking for the whole wait.
  std::thread timer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    give_up.request_stop();
  });
  bool admitted = false;
  try {
    auto permit = gate_->acquire(pool(), other, give_up.get_token());
    // Measured from before the pass began and held against 2900 ms, just under the 3 s wait. Being
    // admitted sooner means the worker had let go of the permit while it waited. The permit itself
    // ends with this block, so the worker can go on.
    admitted = std::chrono::steady_clock::now() - started < std::chrono::milliseconds(2900);
  } catch (const gate_ns::AcquireCancelled&) {
  }
  timer.join();
  t.join();
  EXPECT_TRUE(admitted);
  // After the pass has returned, the job is back in the queue with its one attempt, ready to be
  // claimed again.
  EXPECT_EQ(count("SELECT count(*) FROM rag_ingestion_jobs WHERE status = 'queued' AND attempts = 1"), 1);
}

}  // namespace
