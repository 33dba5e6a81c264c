// The indexing worker in the built program: a row posted through the entity API of an
// enrolled type is embedded by the worker under a process row, and a program killed with
// SIGKILL in the middle of a backfill leaves every file with all its old chunks or all its new
// ones, the running job queued again with its attempts, and an index loaded equal to the table.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "desktop/program_database.hpp"
#include "platform/pg.hpp"
#include "support/desktop_process.hpp"
#include "support/fake_llm_server.hpp"
#include "support/http_client.hpp"
#include "support/test_util.hpp"

namespace {

namespace fs = std::filesystem;
namespace pg = platform::pg;
namespace bj = boost::json;
using zarvo_test::Reply;

std::string rag_vector() {
  bj::array a;
  for (int i = 0; i < 1024; ++i) a.push_back(0.25 + i * 0.001);
  return R"({"embedding":)" + bj::serialize(a) + "}";
}

// An Ollama-compatible embedder; past `stall_after` requests it answers nothing.
struct StallingEmbedder {
  zarvo_test::FakeLlmServer server;
  std::atomic<int> seen{0};
  std::atomic<int> stall_after{1 << 30};
  StallingEmbedder() {
    const std::string answer = rag_vector();
    server.set_responder([this, answer](const zarvo_test::RecordedRequest&) -> std::optional<Reply> {
      if (++seen > stall_after) return Reply::silence();
      return Reply::json(200, answer);
    });
  }
};

template <class Pred>
bool eventually(Pred pred, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return pred();
}

std::int64_t rag_count(pg::Pool& db, const std::string& sql) {
  return db.exec(sql).one().get<std::int64_t>(0);
}

TEST(RagWorkerInProgram, ARowPostedToAnEnrolledTypeIsEmbeddedUnderAProcessRow) {
  StallingEmbedder embedder;
  zarvo_test::TempDir dir{zarvo_test::TempDir::InMemory{}};
  zarvo_test::DesktopProcess desktop(zarvo_test::headless_env(dir.path));
  ASSERT_TRUE(desktop.wait_for_health(std::chrono::minutes(3))) << desktop.output();
  EXPECT_TRUE(desktop.wait_for_output(
      "[rag-ingest] worker started (user_id=a1a1a1a1-a1a1-a1a1-a1a1-a1a1a1a1a1a1, max_attempts=5)",
      std::chrono::seconds(30)));
  auto db = zarvo_test::program_database(dir.path / "home");
  db->exec("UPDATE rag_embedding_settings SET endpoint_url = $1, worker_paused = false",
           {pg::text(embedder.server.url())});

  const auto type = zarvo_test::http_request(
      "POST", desktop.url("/api/orchestration/entity-types"), {{"content-type", "application/json"}},
      R"({"name":"Note","field_definitions":[{"name":"title","field_type":"text","required":false},)"
      R"({"name":"body","field_type":"rich_text","required":false}]})");
  ASSERT_EQ(type.status, 201) << type.body;
  const std::string type_id(bj::parse(type.body).at("entity_type_id").as_string());
  db->exec("INSERT INTO rag_indexed_entity_types (entity_type_id) VALUES ($1::uuid)", {pg::text(type_id)});
  const auto row =
      zarvo_test::http_request("POST", desktop.url("/api/orchestration/entity-types/" + type_id + "/rows"),
                               {{"content-type", "application/json"}},
                               R"({"data":{"title":"Quarterly plan","body":"Ship the index."}})");
  ASSERT_EQ(row.status, 201) << row.body;
  const std::string row_id(bj::parse(row.body).at("row_id").as_string());

  ASSERT_TRUE(eventually(
      [&] { return rag_count(*db, "SELECT count(*) FROM rag_ingestion_jobs WHERE status = 'done'") == 1; },
      std::chrono::seconds(60)))
      << desktop.output();
  const auto job = db->exec("SELECT job_kind, target_ref->>'row_id', attempts FROM rag_ingestion_jobs").one();
  EXPECT_EQ(job.get<std::string>(0), "embed_entity_row");
  EXPECT_EQ(job.get<std::string>(1), row_id);
  EXPECT_EQ(job.get<std::int32_t>(2), 0);
  std::vector<std::string> contents;
  for (auto r : db->exec("SELECT content FROM rag_chunks WHERE source_ref->>'row_id' = $1 ORDER BY content",
                         {pg::text(row_id)}))
    contents.push_back(r.get<std::string>(0));
  EXPECT_EQ(contents, (std::vector<std::string>{"[Note: Quarterly plan] body:\n\nShip the index.",
                                                "[Note: Quarterly plan] title:\n\nQuarterly plan",
                                                "[Note] Quarterly plan"}));
  EXPECT_EQ(rag_count(*db, "SELECT count(*) FROM rag_indexed_entity_rows"), 1);
  ASSERT_TRUE(eventually(
      [&] {
        return rag_count(*db,
                         "SELECT count(*) FROM processes WHERE kind = 'rag_indexing' AND status = 'done'") ==
               1;
      },
      std::chrono::seconds(10)));
  const auto process =
      db->exec("SELECT label, detail->>'target_label' FROM processes WHERE kind = 'rag_indexing'").one();
  EXPECT_EQ(process.get<std::string>(0), "RAG Indexing \u00b7 0 jobs remaining");
  EXPECT_EQ(process.get<std::string>(1), "Note \u00b7 Quarterly plan");
  db.reset();
  desktop.signal(SIGTERM);
  EXPECT_EQ(desktop.wait_exit(std::chrono::minutes(1)), 0) << desktop.output();
}

TEST(RagWorkerInProgram, AKillDuringABackfillLeavesEveryFileWholeAndTheJobQueuedAgain) {
  StallingEmbedder embedder;
  zarvo_test::TempDir dir{zarvo_test::TempDir::InMemory{}};
  const fs::path docs = dir.path / "docs";
  constexpr int kFiles = 500;
  for (int i = 0; i < kFiles; ++i)
    zarvo_test::write_file(docs / ("f" + std::to_string(i) + ".md"), "old text " + std::to_string(i));
  const auto env = zarvo_test::headless_env(dir.path);
  const fs::path home = dir.path / "home";
  std::string running_id;
  {
    zarvo_test::DesktopProcess desktop(env);
    ASSERT_TRUE(desktop.wait_for_health(std::chrono::minutes(3))) << desktop.output();
    auto db = zarvo_test::program_database(home);
    db->exec("UPDATE rag_embedding_settings SET endpoint_url = $1, worker_paused = false",
             {pg::text(embedder.server.url())});
    db->exec("INSERT INTO rag_indexed_folders (root_path) VALUES ($1)", {pg::text(docs.string())});
    const std::string backfill = bj::serialize(bj::object{{"root_path", docs.string()}});
    db->exec("INSERT INTO rag_ingestion_jobs (job_kind, target_ref) VALUES ('backfill_folder', $1)",
             {pg::jsonb(backfill)});
    ASSERT_TRUE(eventually(
        [&] {
          return rag_count(*db, "SELECT count(*) FROM rag_ingestion_jobs WHERE status = 'done'") ==
                 kFiles + 1;
        },
        std::chrono::minutes(4)))
        << rag_count(*db, "SELECT count(*) FROM rag_ingestion_jobs WHERE status = 'done'");
    ASSERT_EQ(rag_count(*db, "SELECT count(*) FROM rag_chunks"), kFiles);

    // New content of two sections each; the server stalls part-way through the second backfill.
    for (int i = 0; i < kFiles; ++i)
      zarvo_test::write_file(docs / ("f" + std::to_string(i) + ".md"),
                             "# One\nnew first " + std::to_string(i) + "\n# Two\nnew second");
    embedder.stall_after = embedder.seen + 201;
    db->exec("INSERT INTO rag_ingestion_jobs (job_kind, target_ref) VALUES ('backfill_folder', $1)",
             {pg::jsonb(backfill)});
    ASSERT_TRUE(eventually([&] { return embedder.seen > embedder.stall_after; }, std::chrono::minutes(3)));
    ASSERT_TRUE(eventually(
        [&] {
          return rag_count(*db, "SELECT count(*) FROM rag_ingestion_jobs WHERE status = 'running'") == 1;
        },
        std::chrono::seconds(10)));
    running_id = db->exec("SELECT id::text FROM rag_ingestion_jobs WHERE status = 'running'")
                     .one()
                     .get<std::string>(0);
    // Paused, the restarted worker claims nothing, so the queue shows what the restart did.
    db->exec("UPDATE rag_embedding_settings SET worker_paused = true");
    db.reset();
    desktop.kill9();
  }
  zarvo_test::DesktopProcess again(env);
  ASSERT_TRUE(again.wait_for_health(std::chrono::minutes(3))) << again.output();
  ASSERT_TRUE(again.wait_for_output("[rag-ingest] reset 1 orphan 'running' jobs from previous worker crash",
                                    std::chrono::seconds(30)))
      << again.output();
  auto db = zarvo_test::program_database(home);
  const auto job =
      db->exec("SELECT status, attempts FROM rag_ingestion_jobs WHERE id = $1::uuid", {pg::text(running_id)})
          .one();
  EXPECT_EQ(job.get<std::string>(0), "queued");
  EXPECT_EQ(job.get<std::int32_t>(1), 0);

  std::map<std::string, std::vector<std::string>> by_file;
  for (auto r : db->exec("SELECT source_ref->>'absolute_path', content FROM rag_chunks ORDER BY 1, 2"))
    by_file[r.get<std::string>(0)].push_back(r.get<std::string>(1));
  int old_files = 0, new_files = 0;
  for (int i = 0; i < kFiles; ++i) {
    const std::string path = (docs / ("f" + std::to_string(i) + ".md")).string();
    const auto& chunks = by_file[path];
    const std::string p1 = "[" + path + "]\n[Section: ";
    if (chunks ==
        std::vector<std::string>{p1 + "f" + std::to_string(i) + "]\n\nold text " + std::to_string(i)})
      ++old_files;
    else if (chunks == std::vector<std::string>{p1 + "One]\n\nnew first " + std::to_string(i),
                                                p1 + "Two]\n\nnew second"})
      ++new_files;
    else
      ADD_FAILURE() << path << " holds " << chunks.size() << " chunks of mixed content";
  }
  EXPECT_EQ(old_files + new_files, kFiles);
  EXPECT_GT(new_files, 0);
  EXPECT_GT(old_files, 0);
  const auto loaded = again.lines_with("[rag] vector index loaded: ");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_NE(loaded[0].find("loaded: " + std::to_string(rag_count(*db, "SELECT count(*) FROM rag_chunks")) +
                           " chunks"),
            std::string::npos)
      << loaded[0];
  db.reset();
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait_exit(std::chrono::minutes(1)), 0) << again.output();
}

}  // namespace
