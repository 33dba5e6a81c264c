// What the indexing worker writes is what is asked for when it writes: a folder or type withdrawn,
// re-enrolled or given an exclusion while its jobs wait gets nothing written for it; a reset or a
// model change while a job embeds fences that job's write; roots are stored in one form, excluded
// names match literally, a file that cannot be read is recorded once instead of retried, and a
// vanished file or row takes its chunks along. Against a scripted Ollama-compatible server on
// 127.0.0.1 and the test run's PostgreSQL.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "backend/entity_test_support.hpp"
#include "backend/retrieval/embedding_answers.hpp"
#include "error.hpp"
#include "models/rag.hpp"
#include "models/rag_admin.hpp"
#include "platform/pg.hpp"
#include "services/retrieval/rag_folder_files_service.hpp"
#include "services/retrieval/rag_folder_walk.hpp"
#include "services/retrieval/rag_ingestion_agent.hpp"
#include "services/retrieval/rag_settings_service.hpp"
#include "services/retrieval/rag_staleness_scan.hpp"
#include "services/retrieval/rag_vector_index.hpp"
#include "services/search/rag_indexed_targets_service.hpp"
#include "support/fake_llm_server.hpp"
#include "support/pg_harness.hpp"
#include "support/test_util.hpp"

namespace {

namespace fs = std::filesystem;
namespace pg = platform::pg;
namespace bj = boost::json;
namespace agent = zarvo_backend::services::rag_ingestion_agent;
namespace scan = zarvo_backend::services::rag_staleness_scan;
namespace rvi = zarvo_backend::services::rag_vector_index;
namespace walk = zarvo_backend::services::rag_folder_walk;
namespace targets = zarvo_backend::services::rag_indexed_targets_service;
namespace files = zarvo_backend::services::rag_folder_files_service;
namespace settings = zarvo_backend::services::rag_settings_service;
using platform::Uuid;
using zarvo_backend::error::AppError;
using zarvo_backend::models::rag::EnrollFolderRequest;
using zarvo_backend::models::rag::FileActionRequest;
using zarvo_backend::models::rag::RagIngestionConfig;
using zarvo_test::FakeLlmServer;
using zarvo_test::Reply;
using zarvo_test::vector_answer;
using Kind = zarvo_backend::services::gated_job_worker::JobResult::Kind;

// Answers every embedding request at once, or, while `hold` is set, only after `release()`.
struct HoldingEmbedder {
  std::mutex mutex;  // guards held, released
  std::condition_variable changed;
  bool hold = false;
  int held = 0;
  bool released = false;
  std::atomic<int> seen{0};
  // After the members its responder uses, so it goes first; a held request is let go then.
  FakeLlmServer server;
  HoldingEmbedder() {
    server.set_responder([this](const zarvo_test::RecordedRequest&) -> std::optional<Reply> {
      const int n = ++seen;
      std::unique_lock lock(mutex);
      if (hold) {
        ++held;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(20), [&] { return released; });
      }
      return Reply::json(200, vector_answer(static_cast<float>(n)));
    });
  }
  void wait_held() {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(20), [&] { return held > 0; });
  }
  ~HoldingEmbedder() { release(); }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  void reset() {
    std::lock_guard lock(mutex);
    hold = false;
    held = 0;
    released = false;
  }
};

class RagIndexIntegrity : public zarvo_test::DatabaseSuite {
 protected:
  static void SetUpTestSuite() {
    DatabaseSuite::SetUpTestSuite();
    embedder_ = new HoldingEmbedder();
  }
  static void TearDownTestSuite() {
    delete embedder_;
    rvi::stop_listeners();
    DatabaseSuite::TearDownTestSuite();
  }
  void SetUp() override {
    embedder_->reset();
    pool().exec(
        "TRUNCATE rag_ingestion_jobs, rag_indexed_files, rag_indexed_entity_rows, rag_skipped_files, "
        "rag_indexed_folders, rag_indexed_entity_types");
    auto tx = pool().begin();
    rvi::ChunkWriter w(pool(), tx);
    w.truncate();
    w.commit();
    pool().exec(
        "UPDATE rag_embedding_settings SET provider = 'ollama', model = 'm', endpoint_url = $1, "
        "worker_paused = true, locked_at = NULL",
        {pg::text(embedder_->server.url())});
    rvi::index_for(pool())->ensure_loaded();
    config_ = RagIngestionConfig::defaults();
    config_.retry_unit = std::chrono::milliseconds(1);
  }

  EnrollFolderRequest folder(const fs::path& root, std::vector<std::string> extensions = {"md", "txt"},
                             std::vector<std::string> excludes = {}) const {
    EnrollFolderRequest r;
    r.root_path = root.string();
    r.recursive = true;
    r.extensions = std::move(extensions);
    r.exclude_globs = std::move(excludes);
    return r;
  }
  // Claims and runs jobs until the queue is empty; the kinds of results in order.
  std::vector<Kind> drain(int limit = 10000) {
    std::vector<Kind> out;
    while (limit-- > 0) {
      auto job = agent::dequeue_next_job(pool());
      if (!job) break;
      out.push_back(agent::run_dequeued_job(pool(), config_, *job).kind);
    }
    return out;
  }
  // Runs the queued jobs of `kind` only, leaving the rest queued.
  void run_kind(const std::string& kind) {
    for (auto row : pool().exec("SELECT id FROM rag_ingestion_jobs WHERE job_kind = $1 AND status = 'queued' "
                                "ORDER BY enqueued_at",
                                {pg::text(kind)})) {
      pool().exec("UPDATE rag_ingestion_jobs SET priority = 100 WHERE id = $1", {pg::uuid(row.get<Uuid>(0))});
      auto job = agent::dequeue_next_job(pool());
      ASSERT_TRUE(job);
      agent::run_dequeued_job(pool(), config_, *job);
    }
  }
  // A folder holding `names` (each "text <name>"), enrolled and walked: the files' jobs wait.
  void enrol_with_waiting_files(const fs::path& root, std::initializer_list<const char*> names) {
    for (const char* f : names) zarvo_test::write_file(root / f, std::string("text ") + f);
    targets::enroll_folder(pool(), folder(root));
    run_kind("backfill_folder");
  }
  // Queues a file's job as a scan or a reindex racing a change would.
  static void queue_file_job(const fs::path& file) {
    pool().exec("INSERT INTO rag_ingestion_jobs (job_kind, target_ref) VALUES ('embed_file', $1)",
                {pg::jsonb(bj::serialize(bj::object{{"absolute_path", file.string()}}))});
  }
  static std::int64_t count(const std::string& sql, std::initializer_list<pg::Param> params = {}) {
    return pool().exec(sql, params).one().get<std::int64_t>(0);
  }
  static std::set<std::string> chunk_paths() {
    std::set<std::string> out;
    for (auto r :
         pool().exec("SELECT DISTINCT source_ref->>'absolute_path' FROM rag_chunks WHERE source_kind = "
                     "'file'"))
      out.insert(r.get<std::string>(0));
    return out;
  }
  static std::set<Uuid> index_ids() {
    std::set<Uuid> ids;
    for (const auto& h : rvi::index_for(pool())->search_exact(std::vector<float>(1024, 1.0f), 100000))
      ids.insert(h.chunk_id);
    return ids;
  }
  static std::set<Uuid> table_ids() {
    std::set<Uuid> ids;
    for (auto r : pool().exec("SELECT id FROM rag_chunks")) ids.insert(r.get<Uuid>(0));
    return ids;
  }
  static Uuid new_user() {
    return pool()
        .exec("INSERT INTO users (user_id) VALUES (gen_random_uuid()) RETURNING user_id")
        .one()
        .get<Uuid>(0);
  }

  static inline HoldingEmbedder* embedder_ = nullptr;
  RagIngestionConfig config_;
};

TEST_F(RagIndexIntegrity, AFolderWithdrawnBeforeItsJobsRunKeepsNoChunk) {
  zarvo_test::TempDir dir;
  for (const char* f : {"a.md", "b.md", "sub/c.txt"})
    zarvo_test::write_file(dir.path / f, std::string("text ") + f);
  targets::enroll_folder(pool(), folder(dir.path));
  run_kind("backfill_folder");  // the children are queued
  ASSERT_EQ(count("SELECT count(*) FROM rag_ingestion_jobs WHERE job_kind = 'embed_file'"), 3);
  targets::unenroll_folder(pool(), dir.path.string());
  drain();
  EXPECT_TRUE(chunk_paths().empty());
  EXPECT_EQ(count("SELECT count(*) FROM rag_indexed_files"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM rag_ingestion_jobs WHERE status <> 'done'"), 0);

  // A job queued after the withdrawal's removal ran (a reindex that checked the enrolment just
  // before the withdrawal, a scan's job) writes nothing either.
  queue_file_job(dir.path / "a.md");
  EXPECT_EQ(drain(), std::vector<Kind>{Kind::Done});
  EXPECT_TRUE(chunk_paths().empty());

  // Enrolled and withdrawn before even the backfill ran: the same.
  targets::enroll_folder(pool(), folder(dir.path));
  targets::unenroll_folder(pool(), dir.path.string());
  drain();
  EXPECT_TRUE(chunk_paths().empty());

  // Ten rounds of enrol, withdraw and reindex at once, then one withdrawal: nothing stays.
  std::vector<std::thread> threads;
  for (int i = 0; i < 10; ++i)
    threads.emplace_back([&] {
      targets::enroll_folder(pool(), folder(dir.path));
      targets::unenroll_folder(pool(), dir.path.string());
      try {
        files::reindex_file(pool(), FileActionRequest{dir.path.string(), "a.md"});
      } catch (const AppError&) {  // not enrolled at that moment
      }
    });
  for (auto& t : threads) t.join();
  targets::unenroll_folder(pool(), dir.path.string());
  drain();
  EXPECT_TRUE(chunk_paths().empty());
  EXPECT_EQ(index_ids(), table_ids());
}

TEST_F(RagIndexIntegrity, AnExclusionOrADroppedExtensionWhileTheChildrenWaitIsNotIndexed) {
  zarvo_test::TempDir dir;
  enrol_with_waiting_files(dir.path, {"keep.md", "drop.md", "notes.txt"});
  files::exclude_file(pool(), FileActionRequest{dir.path.string(), "drop.md"});
  // Enrolled again without "txt": its own backfill is queued after the waiting children.
  targets::enroll_folder(pool(), folder(dir.path, {"md"}, {"drop.md"}));
  drain();
  EXPECT_EQ(chunk_paths(), std::set<std::string>{(dir.path / "keep.md").string()});
  // Jobs for the excluded file and the dropped extension queued after the clean-up (as a scan or a
  // reindex racing the change would): nothing written.
  for (const char* f : {"drop.md", "notes.txt"}) queue_file_job(dir.path / f);
  EXPECT_EQ(drain(), (std::vector<Kind>{Kind::Done, Kind::Done}));
  EXPECT_EQ(chunk_paths(), std::set<std::string>{(dir.path / "keep.md").string()});
}

TEST_F(RagIndexIntegrity, AFileHiddenOrIgnoredSinceItWasQueuedIsNotIndexed) {
  zarvo_test::TempDir dir;
  enrol_with_waiting_files(dir.path, {"keep.md", "skip.md", "sub/inner.md"});
  ASSERT_EQ(count("SELECT count(*) FROM rag_ingestion_jobs WHERE job_kind = 'embed_file'"), 3);
  // Ignored while the children wait: the file itself, and a folder above one.
  zarvo_test::write_file(dir.path / ".ignore", "skip.md\nsub/\n");
  drain();
  EXPECT_EQ(chunk_paths(), std::set<std::string>{(dir.path / "keep.md").string()});
  // Jobs for files the walk never takes (a hidden name on the way), queued as a scan or a
  // reindex racing a rename would: nothing written.
  for (const char* f : {".hidden/a.md", "deep/.cache/b.md", ".c.md"}) {
    zarvo_test::write_file(dir.path / f, std::string("text ") + f);
    queue_file_job(dir.path / f);
  }
  EXPECT_EQ(drain(), (std::vector<Kind>{Kind::Done, Kind::Done, Kind::Done}));
  EXPECT_EQ(chunk_paths(), std::set<std::string>{(dir.path / "keep.md").string()});
  EXPECT_EQ(index_ids(), table_ids());
}

TEST_F(RagIndexIntegrity, ATypeWithdrawnBeforeItsRowsAreEmbeddedKeepsNoChunk) {
  const Uuid owner = new_user();
  const Uuid type = zarvo_entity_test::create_shared_type(
      pool(), owner, R"([{"name":"title","field_type":"text","required":false}])", "Note");
  for (int i = 0; i < 3; ++i)
    zarvo_entity_test::insert_shared_row(pool(), type, owner,
                                         R"({"title":"row )" + std::to_string(i) + R"("})");
  targets::enroll_entity_type(pool(), owner, type);
  run_kind("backfill_entity_type");
  ASSERT_EQ(count("SELECT count(*) FROM rag_ingestion_jobs WHERE job_kind = 'embed_entity_row'"), 3);
  targets::unenroll_entity_type(pool(), owner, type);
  drain();
  EXPECT_EQ(count("SELECT count(*) FROM rag_chunks"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM rag_indexed_entity_rows"), 0);
  // A row write's job queued after the withdrawal's removal ran (the write checked the enrolment
  // just before): nothing written.
  const Uuid late = zarvo_entity_test::insert_shared_row(pool(), type, owner, R"({"title":"late"})");
  pool().exec("INSERT INTO rag_ingestion_jobs (job_kind, target_ref) VALUES ('embed_entity_row', $1)",
              {pg::jsonb(bj::serialize(bj::object{{"row_id", late.str()}, {"user_id", owner.str()}}))});
  EXPECT_EQ(drain(), std::vector<Kind>{Kind::Done});
  EXPECT_EQ(count("SELECT count(*) FROM rag_chunks"), 0);

  // Chunks of a type no longer enrolled (written before the guard, or by a debug embed) go with
  // the sweep.
  targets::enroll_entity_type(pool(), owner, type);
  drain();
  ASSERT_GT(count("SELECT count(*) FROM rag_chunks"), 0);
  pool().exec("DELETE FROM rag_indexed_entity_types");
  const auto reaped = agent::sweep_orphan_chunks(pool());
  EXPECT_GT(reaped.entity, 0);
  EXPECT_EQ(count("SELECT count(*) FROM rag_chunks"), 0);
  EXPECT_EQ(index_ids(), table_ids());
}

TEST_F(RagIndexIntegrity, AResetOrAModelChangeWhileAJobEmbedsFencesItsWrite) {
  zarvo_test::TempDir dir;
  zarvo_test::write_file(dir.path / "a.md", "# A\none\n## B\ntwo\n");
  targets::enroll_folder(pool(), folder(dir.path));
  run_kind("backfill_folder");
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"reset", [] { settings::reset_rag(pool()); }},
      {"model change",
       [] {
         zarvo_backend::models::rag::UpdateRagEmbeddingSettings update;
         update.model = "another";
         settings::update_settings(pool(), update);
       }},
  };
  for (const auto& c : cases) {
    embedder_->reset();
    {
      std::lock_guard lock(embedder_->mutex);
      embedder_->hold = true;
    }
    pool().exec("UPDATE rag_embedding_settings SET model = 'm', locked_at = NULL");
    if (count(
            "SELECT count(*) FROM rag_ingestion_jobs WHERE job_kind = 'embed_file' AND status = 'queued'") ==
        0)
      queue_file_job(dir.path / "a.md");
    const auto generation = count("SELECT store_generation FROM rag_embedding_settings");
    auto job = agent::dequeue_next_job(pool());
    ASSERT_TRUE(job);
    Kind result{};
    std::thread runner([&] { result = agent::run_dequeued_job(pool(), config_, *job).kind; });
    embedder_->wait_held();
    c.change();
    embedder_->release();
    runner.join();
    EXPECT_GT(count("SELECT store_generation FROM rag_embedding_settings"), generation) << c.what;
    EXPECT_EQ(count("SELECT count(*) FROM rag_chunks"), 0) << c.what;
    EXPECT_EQ(count("SELECT count(*) FROM rag_embedding_settings WHERE locked_at IS NOT NULL"), 0) << c.what;
    EXPECT_EQ(count("SELECT count(*) FROM rag_indexed_files"), 0) << c.what;
    EXPECT_EQ(result, Kind::Retry) << c.what;
    // A reset emptied the queue; a model change queued the job again for the new model.
    EXPECT_EQ(count("SELECT count(*) FROM rag_ingestion_jobs WHERE id = $1 AND status = 'queued'",
                    {pg::uuid(job->id)}),
              std::string(c.what) == "reset" ? 0 : 1)
        << c.what;
  }
  // Run with the store as it is now: written, locked to the new model.
  embedder_->reset();
  drain();
  EXPECT_EQ(chunk_paths(), std::set<std::string>{(dir.path / "a.md").string()});
  EXPECT_EQ(count("SELECT count(*) FROM rag_embedding_settings WHERE locked_at IS NOT NULL AND model = "
                  "'another'"),
            1);
}

TEST_F(RagIndexIntegrity, UnreadableFilesAreRecordedOnceAndVanishedOnesLoseTheirChunks) {
  zarvo_test::TempDir dir;
  targets::enroll_folder(pool(), folder(dir.path));
  for (int i = 0; i < 6; ++i)
    zarvo_test::write_file(dir.path / ("latin" + std::to_string(i) + ".txt"), "caf\xe9 cr\xe8me");
  zarvo_test::write_file(dir.path / "gone.md", "soon gone");
  drain();
  ASSERT_EQ(chunk_paths(), std::set<std::string>{(dir.path / "gone.md").string()});
  EXPECT_EQ(
      count("SELECT count(*) FROM rag_ingestion_jobs WHERE job_kind = 'embed_file' AND attempts = 0 AND "
            "status = 'done'"),
      7);
  EXPECT_EQ(
      count("SELECT count(*) FROM rag_skipped_files WHERE skip_reason = 'read_error' AND folder_path = $1",
            {pg::text(dir.path.string())}),
      6);
  EXPECT_EQ(scan::staleness_scan_files(pool()).updates, 0);

  // A retry queues the file again; it is recorded again, once.
  files::retry_skipped_file(pool(), FileActionRequest{dir.path.string(), "latin0.txt"});
  EXPECT_EQ(drain(), std::vector<Kind>{Kind::Done});
  EXPECT_EQ(count("SELECT count(*) FROM rag_skipped_files WHERE skip_reason = 'read_error'"), 6);

  // A file gone before its job runs: its chunks and fingerprint go, done at once.
  fs::remove(dir.path / "gone.md");
  queue_file_job(dir.path / "gone.md");
  EXPECT_EQ(drain(), std::vector<Kind>{Kind::Done});
  EXPECT_TRUE(chunk_paths().empty());
  EXPECT_EQ(count("SELECT count(*) FROM rag_indexed_files"), 0);

  // A row gone before its job runs: the same.
  const Uuid owner = new_user();
  const Uuid type = zarvo_entity_test::create_shared_type(
      pool(), owner, R"([{"name":"title","field_type":"text","required":false}])", "Note");
  const Uuid row = zarvo_entity_test::insert_shared_row(pool(), type, owner, R"({"title":"x"})");
  targets::enroll_entity_type(pool(), owner, type);
  drain();
  ASSERT_GT(count("SELECT count(*) FROM rag_chunks"), 0);
  pool().exec("DELETE FROM custom_entity_rows WHERE row_id = $1", {pg::uuid(row)});
  targets::enqueue_for_row_change(pool(), type, row, "update", owner);
  EXPECT_EQ(drain(), std::vector<Kind>{Kind::Done});
  EXPECT_EQ(count("SELECT count(*) FROM rag_chunks"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM rag_indexed_entity_rows"), 0);
  EXPECT_EQ(index_ids(), table_ids());
}

TEST_F(RagIndexIntegrity, RootsAreStoredInOneFormAndEveryReaderUsesIt) {
  zarvo_test::TempDir dir;
  const fs::path docs = dir.path / "docs", outside = dir.path / "outside", real = dir.path / "real5";
  fs::create_directories(docs);
  zarvo_test::write_file(outside / "a.md", "outside text");
  zarvo_test::write_file(real / "b.md", "real text");
  fs::create_symlink(real, dir.path / "link5");
  zarvo_test::write_file(dir.path / "plain", "a file");
  const std::string d = dir.path.string();

  struct Spelling {
    std::string sent;
    std::optional<std::string> stored;  // none: refused
    std::string message;
  };
  const std::vector<Spelling> spellings = {
      {d + "/docs/../outside", d + "/outside", ""},
      {d + "/outside/", d + "/outside", ""},
      {d + "//outside///", d + "/outside", ""},
      {d + "/./outside/.", d + "/outside", ""},
      {d + "/link5", std::nullopt,
       "folder " + d + "/link5 is reached through a symbolic link; enrol its real location " + d + "/real5"},
      {d + "/link5/../outside", d + "/outside", ""},
      {d + "/missing", std::nullopt, "folder does not exist: " + d + "/missing"},
      {d + "/plain", std::nullopt, "not a folder: " + d + "/plain"},
      {"relative/docs", std::nullopt, "root_path must be an absolute folder path: relative/docs"},
  };
  for (const auto& s : spellings) {
    try {
      EXPECT_EQ(walk::enrolment_root(s.sent), s.stored.value_or("(refused)")) << s.sent;
    } catch (const AppError& e) {
      EXPECT_FALSE(s.stored) << s.sent << ": " << e.text();
      EXPECT_EQ(e.kind(), AppError::Kind::BadRequest) << s.sent;
      EXPECT_EQ(e.text(), s.message) << s.sent;
    }
  }
  EXPECT_EQ(walk::lookup_root(d + "/link5/"), real.string());
  EXPECT_EQ(walk::lookup_root(d + "/gone/../gone2/"), d + "/gone2");

  // Enrolled by one spelling: answered, counted, listed, scanned and withdrawn by the stored one.
  const auto row = targets::enroll_folder(pool(), folder(d + "/docs/../outside"));
  EXPECT_EQ(row.root_path, outside.string());
  targets::enroll_folder(pool(), folder(outside.string() + "/"));
  EXPECT_EQ(count("SELECT count(*) FROM rag_indexed_folders"), 1);
  drain();
  const auto view = targets::get_indexed_targets_view(pool(), new_user());
  ASSERT_EQ(view.folders.size(), 1u);
  EXPECT_EQ(view.folders[0].chunk_count, 1);
  EXPECT_EQ(files::get_folder_files(pool(), d + "/docs/../outside/", {}).indexed.total, 1);
  EXPECT_EQ(scan::staleness_scan_files(pool()).updates, 0);
  targets::unenroll_folder(pool(), d + "/docs/../outside/");
  drain();
  EXPECT_TRUE(chunk_paths().empty());

  // A row stored before, through the link: rewritten at start-up to the real location.
  pool().exec("INSERT INTO rag_indexed_folders (root_path) VALUES ($1), ($2)",
              {pg::text(d + "/link5"), pg::text(outside.string() + "/")});
  EXPECT_EQ(targets::rewrite_stored_roots(pool()), 2);
  std::set<std::string> roots;
  for (auto r : pool().exec("SELECT root_path FROM rag_indexed_folders")) roots.insert(r.get<std::string>(0));
  EXPECT_EQ(roots, (std::set<std::string>{real.string(), outside.string()}));
}

TEST_F(RagIndexIntegrity, ExcludedNamesAreLiteral) {
  zarvo_test::TempDir dir;
  const std::vector<std::string> names = {"x[1].md", "x1.md",    "a[b.md", "ab.md",
                                          "*.md",    "{a,b}.md", "a.md",   "b.md"};
  for (const auto& n : names) zarvo_test::write_file(dir.path / n, "text of " + n);
  targets::enroll_folder(pool(), folder(dir.path));
  drain();
  ASSERT_EQ(chunk_paths().size(), names.size());
  const std::set<std::string> excluded = {"x[1].md", "a[b.md", "*.md", "{a,b}.md"};
  for (const auto& n : excluded) files::exclude_file(pool(), FileActionRequest{dir.path.string(), n});
  drain();
  std::set<std::string> kept;
  for (const auto& n : names)
    if (!excluded.contains(n)) kept.insert((dir.path / n).string());
  EXPECT_EQ(chunk_paths(), kept);
  // A scan agrees: nothing to add, nothing to remove.
  const auto counts = scan::staleness_scan_files(pool());
  EXPECT_EQ(counts.updates, 0);
  EXPECT_EQ(counts.deletes, 0);
  drain();
  EXPECT_EQ(chunk_paths(), kept);

  // A pattern that does not compile is refused at enrolment.
  try {
    targets::enroll_folder(pool(), folder(dir.path, {"md"}, {"a[b.md"}));
    ADD_FAILURE() << "enrolled";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::BadRequest);
    EXPECT_EQ(e.text(),
              "invalid exclude_glob \"a[b.md\": error parsing glob 'a[b.md': unclosed character class; "
              "missing ']'");
  }
}

}  // namespace
