// The document store's routes served on 127.0.0.1 over the test run's database: the list's
// filters and limits, opening an output that is missing or not UTF-8, saves (locked, empty,
// many at once, over a partial file a crash left), the source sent from an open file (pipes
// and links refused), deletion with its jobs, the locks, and re-extraction (a video row gets a
// video job; a locked row's job ends after one try).

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backend/auth/auth_test_support.hpp"
#include "platform/crypto.hpp"
#include "platform/pg.hpp"
#include "services/ingest/smart_ingest_worker.hpp"
#include "support/http_client.hpp"
#include "support/pg_harness.hpp"
#include "support/test_util.hpp"

namespace {

namespace pg = platform::pg;
namespace fs = std::filesystem;
namespace bj = boost::json;
namespace sw = zarvo_backend::services::smart_ingest_worker;
using platform::Uuid;

// Runs the document routes over real HTTP against a backend on the suite's database, and checks
// each answer together with what the tables and the disk hold afterwards. SetUp starts a backend
// and empties the job and document tables, so a test's counts come from the rows it put there.
// Rows go straight into the table through the fixture, which lets a test start from a locked,
// running or failed document without converting anything. The files a row names sit in a temporary
// folder, and the routes reach them through the paths stored in that row.
class SmartIngestDocuments : public zarvo_test::DatabaseSuite {
 protected:
  void SetUp() override {
    backend_ = std::make_unique<zarvo_auth_test::RunningBackend>(zarvo_auth_test::state_on(shared_pool()));
    pool().exec("DELETE FROM smart_ingest_jobs");
    pool().exec("DELETE FROM extracted_documents");
  }
  // An empty body means that no body is sent at all, not a body of length zero. The path may carry
  // a query string, since it is simply appended to the route prefix.
  zarvo_test::HttpAnswer call(const std::string& method, const std::string& path,
                              const std::string& body = "") {
    return zarvo_test::http_request(method, backend_->url("/api/smart-ingest" + path),
                                    {{"content-type", "application/json"}},
                                    body.empty() ? std::nullopt : std::optional<std::string>(body));
  }
  // The status check records a mismatch together with the body and goes on. An answer without
  // error.message then throws at the lookup and ends the test there.
  std::string message(const zarvo_test::HttpAnswer& a, long status) {
    EXPECT_EQ(a.status, status) << a.body;
    return std::string(bj::parse(a.body).at("error").at("message").as_string());
  }
  std::string path(const std::string& name) { return (dir.path / name).string(); }
  // Two columns are derived in SQL: locked_at is now() when the flag is set and null otherwise (a
  // CASE without ELSE), and video_url repeats the source path when a video id is given.
  Uuid row(const std::string& source, const std::string& output, const std::string& status = "succeeded",
           bool locked = false, const std::optional<std::string>& video_id = std::nullopt) {
    return pool()
        .exec(
            "INSERT INTO extracted_documents (source_path, extracted_path, last_extraction_status, "
            "locked_at, "
            "video_id, video_url) VALUES ($1, $2, $3, CASE WHEN $4 THEN now() END, $5, CASE WHEN $5 IS NOT "
            "NULL THEN $1 END) RETURNING id",
            {pg::text(source), pg::text(output), pg::text(status), pg::boolean(locked), pg::text(video_id)})
        .one()
        .get<Uuid>(0);
  }
  std::int64_t count(const std::string& sql) { return pool().exec(sql).one().get<std::int64_t>(0); }
  std::string save_body(const std::string& content) {
    return bj::serialize(bj::object{{"content", content}});
  }

  // Members are destroyed in reverse order, so this folder object, declared before the backend,
  // outlives the server that reads and writes in it.
  zarvo_test::TempDir dir;
  std::unique_ptr<zarvo_auth_test::RunningBackend> backend_;
};

// The page size is 50 by default and is held between 1 and 500: limit=0 and limit=-4 give one
// item, limit=1000 gives 500.
TEST_F(SmartIngestDocuments, ListNormalisesLimitsAndAppliesEachFilter) {
  // 520 rows are more than the cap of 500, so the limit=1000 case meets the cap and not the end of
  // the table.
  for (int i = 0; i < 520; ++i)
    row("/s/many" + std::to_string(i) + ".pdf", "/o/many" + std::to_string(i) + ".md");
  // These three rows bring the total to 523: two failed, one stopped, and one of the failed ones
  // locked.
  row("/s/Report-A.pdf", "/o/fa.md", "failed");
  row("/s/b.pdf", "/o/fb.md", "failed", true);
  row("/s/c.pdf", "/o/st.md", "stopped");
  pool().exec("UPDATE extracted_documents SET reviewed_at = now() WHERE extracted_path = '/o/st.md'");
  // total counts the matches before limit and offset, so failed with offset=10 gives 0 items of 2.
  // An empty status or q filters nothing, a negative offset acts as 0, and an unknown key is
  // ignored. List parts are not trimmed: "failed,%20stopped" looks for " stopped" with its space,
  // so it finds just the two failed rows. The search ignores case, as report-a finds Report-A.pdf.
  const struct {
    const char* query;
    std::size_t items;
    std::int64_t total;
  } cases[] = {
      {"", 50, 523},
      {"limit=0", 1, 523},
      {"limit=-4", 1, 523},
      {"limit=1000", 500, 523},
      {"status=", 50, 523},
      {"status=failed,stopped", 3, 3},
      {"status=failed,%20stopped", 2, 2},
      {"status=failed&offset=10", 0, 2},
      {"status=failed&offset=-3", 2, 2},
      {"q=report-a", 1, 1},
      {"q=", 50, 523},
      {"locked=true", 1, 1},
      {"reviewed=true&status=stopped", 1, 1},
      {"reviewed=false&status=stopped", 0, 0},
      {"status=failed&other=1", 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto a = call("GET", std::string("/documents?") + c.query);
    ASSERT_EQ(a.status, 200) << a.body;
    const auto v = bj::parse(a.body);
    EXPECT_EQ(v.at("items").as_array().size(), c.items);
    EXPECT_EQ(v.at("total").as_int64(), c.total);
  }
  // Values that cannot be read are refused, unlike numbers out of range, which are clamped. A
  // repeated key is refused too, so neither of its values wins silently.
  for (const char* bad : {"locked=maybe", "status=a&status=b", "limit=x"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(call("GET", std::string("/documents?") + bad).status, 400);
  }
}

TEST_F(SmartIngestDocuments, OpenAnswersNullContentForMissingOrNonUtf8Output) {
  // Just the row exists at this point; a.md has not been written yet.
  const auto id = row(path("a.pdf"), path("a.md"));
  // Each call sends a new request, so the same row is seen against whatever the disk holds at that
  // moment.
  auto open = [&] { return bj::parse(call("GET", "/documents/" + id.str()).body); };
  EXPECT_TRUE(open().at("content").is_null());
  EXPECT_TRUE(open().at("file_missing").as_bool());
  // The length of 5 covers "ok " and two bytes that cannot occur in UTF-8. JSON text must be
  // Unicode, so such a file cannot be passed on as it is.
  zarvo_test::write_file(path("a.md"), std::string("ok \xff\xfe", 5));
  EXPECT_TRUE(open().at("content").is_null());
  zarvo_test::write_file(path("a.md"), "# Title\n");
  const auto v = open();
  EXPECT_EQ(v.at("content").as_string(), "# Title\n");
  EXPECT_FALSE(v.at("file_missing").as_bool());
  EXPECT_EQ(v.at("id").as_string(), id.str());  // the row's members sit at the top level
  EXPECT_EQ(message(call("GET", "/documents/" + Uuid::v4().str()), 404), "not found");
}

TEST_F(SmartIngestDocuments, SavesRefuseALockedRowAndStoreTheHashOfWhatWasWritten) {
  const auto locked = row(path("l.pdf"), path("l.md"), "succeeded", true);
  zarvo_test::write_file(path("l.md"), "keep");
  // The status alone would not show that the refusal comes before the write, so the file is read
  // again below.
  EXPECT_EQ(message(call("PUT", "/documents/" + locked.str() + "/content", save_body("new")), 400),
            "Document " + locked.str() + " is locked; unlock to edit.");
  EXPECT_EQ(zarvo_test::read_file(path("l.md")), "keep");

  // An empty save, into a folder that was removed, over a partial file a crash left behind.
  const auto id = row(path("a.pdf"), path("gone/deeper/a.md"));
  fs::create_directories(path("gone/deeper"));
  // This name is the output's name plus a suffix, and the file must come through the save
  // untouched.
  zarvo_test::write_file(path("gone/deeper/a.md.user-edit.partial"), "half a save");
  auto a = call("PUT", "/documents/" + id.str() + "/content", save_body(""));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(bj::parse(a.body).at("content_hash").as_string(), platform::crypto::sha256_hex(""));
  EXPECT_EQ(zarvo_test::read_file(path("gone/deeper/a.md")), "");
  // The save's temporary is its own (never named after the output), and none is left.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(path("gone/deeper")))
    names.insert(e.path().filename().string());
  // Comparing the whole set of names would reveal a leftover temporary whatever it was called.
  EXPECT_EQ(names, (std::set<std::string>{"a.md", "a.md.user-edit.partial"}));
  EXPECT_EQ(zarvo_test::read_file(path("gone/deeper/a.md.user-edit.partial")), "half a save");
  // Both folder levels are gone now, so the next save has to create them again before it can
  // write.
  fs::remove_all(path("gone"));
  a = call("PUT", "/documents/" + id.str() + "/content", save_body("back"));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(zarvo_test::read_file(path("gone/deeper/a.md")), "back");
  // A body without "content" is a malformed request, while an empty "content" was accepted above
  // as a real save.
  EXPECT_EQ(call("PUT", "/documents/" + id.str() + "/content", R"({"text":"x"})").status, 422);
}

TEST_F(SmartIngestDocuments, ConcurrentSavesOfOneDocumentLeaveOneWholeVersion) {
  const auto id = row(path("c.pdf"), path("c.md"));
  constexpr int kSaves = 24;  // more than the server's handler slots
  std::vector<std::string> versions;
  // Version i is 200,000 copies of one letter followed by its number. With 24 saves no letter
  // repeats, so a file mixed from two saves equals no version, and one cut short lacks its number.
  for (int i = 0; i < kSaves; ++i)
    versions.push_back(std::string(200000, static_cast<char>('a' + i % 26)) + std::to_string(i));
  // Sized before the threads start, so each one writes its own element and no lock is needed.
  std::vector<long> statuses(kSaves);
  std::vector<std::thread> threads;
  // The index is captured by value because the loop changes it; what is captured by reference
  // lives until the joins below.
  for (int i = 0; i < kSaves; ++i)
    threads.emplace_back([&, i] {
      statuses[i] = call("PUT", "/documents/" + id.str() + "/content", save_body(versions[i])).status;
    });
  for (auto& t : threads) t.join();
  for (long s : statuses) EXPECT_EQ(s, 200);
  // Which save ends last is not fixed, so any one whole version is accepted.
  const auto on_disk = zarvo_test::read_file(path("c.md"));
  EXPECT_NE(std::find(versions.begin(), versions.end(), on_disk), versions.end());
  EXPECT_FALSE(fs::exists(path("c.md.user-edit.partial")));
  // The hash in the row must belong to the version on disk. Saves that wrote the file in one order
  // and the row in another would fail here.
  EXPECT_EQ(pool()
                .exec("SELECT content_hash FROM extracted_documents WHERE id = $1", {pg::uuid(id)})
                .one()
                .get<std::string>(0),
            platform::crypto::sha256_hex(on_disk));
}

TEST_F(SmartIngestDocuments, SourceIsSentFromTheOpenFileWithItsTypeAndRefusesWhatIsNoFile) {
  // The type follows the extension in either case, not the content, which is the same in each
  // file. "tif" is not among the known extensions, and ".pdf" is a bare name without an extension,
  // so both are sent as plain bytes.
  const struct {
    const char* name;
    const char* type;
  } cases[] = {{"Scan.PDF", "application/pdf"},
               {"photo.JPG", "image/jpeg"},
               {"x.jpeg", "image/jpeg"},
               {"p.png", "image/png"},
               {"fax.TIFF", "image/tiff"},
               {"fax.tif", "application/octet-stream"},
               {"README", "application/octet-stream"},
               {".pdf", "application/octet-stream"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zarvo_test::write_file(path(c.name), "bytes");
    const auto a =
        call("GET", "/documents/" + row(path(c.name), path(std::string(c.name) + ".md")).str() + "/source");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("content-type").value_or(""), c.type);
  }
  // 3,145,745 bytes: the extra 17 keep the size from being a multiple of a usual buffer, so the
  // last read is a short one.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // The pattern repeats every 251 bytes, a prime, so it does not line up with buffers sized in
  // powers of two. A block dropped, doubled or swapped changes the content.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  zarvo_test::write_file(path("big.pdf"), big);
  const auto id = row(path("big.pdf"), path("big.md"));
  auto a = call("GET", "/documents/" + id.str() + "/source");
  ASSERT_EQ(a.status, 200);
  // Comparing to a bool keeps a failure from printing megabytes of binary text.
  EXPECT_EQ(a.body == big, true);

  fs::remove(path("big.pdf"));
  // A plain open of a pipe for reading blocks until someone opens it for writing, and nobody does
  // here.
  ASSERT_EQ(::mkfifo(path("big.pdf").c_str(), 0600), 0);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(message(call("GET", "/documents/" + id.str() + "/source"), 404), "not found");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));  // never waits for a writer
  fs::remove(path("big.pdf"));
  // The row still names the same path, which is now a link to a file elsewhere. The answer is the
  // same 404 as for the pipe.
  fs::create_symlink("/etc/hostname", path("big.pdf"));
  EXPECT_EQ(message(call("GET", "/documents/" + id.str() + "/source"), 404), "not found");
  fs::remove(path("big.pdf"));
  // A missing file is a 400 with the system's reason, unlike the 404 for a pipe or link. rfind
  // from position 0 tests how the message begins.
  EXPECT_EQ(message(call("GET", "/documents/" + id.str() + "/source"), 400)
                .rfind("source file no longer exists or is unreadable: No such file or directory", 0),
            0u);
}

TEST_F(SmartIngestDocuments, DeleteRefusesBusyRowsAndTakesTheJobsOfItsOutput) {
  const auto busy = row(path("r.pdf"), path("r.md"), "running");
  EXPECT_EQ(message(call("DELETE", "/documents/" + busy.str()), 400),
            "Cannot delete a pending or running job. Stop it first.");
  const auto done = row(path("d.pdf"), path("d.md"), "failed");
  zarvo_test::write_file(path("d.md"), "stays");
  // One finished and one waiting job for the same output: the delete has to take both.
  for (const char* status : {"failed", "queued"})
    pool().exec(
        "INSERT INTO smart_ingest_jobs (target_ref, status) VALUES (jsonb_build_object('kind', "
        "'extract_file', 'output_path', $1::text), $2)",
        {pg::text(path("d.md")), pg::text(status)});
  // This job belongs to the other document, so it is the one that must be left after the delete.
  pool().exec(
      "INSERT INTO smart_ingest_jobs (target_ref) VALUES (jsonb_build_object('output_path', $1::text))",
      {pg::text(path("r.md"))});
  EXPECT_EQ(call("DELETE", "/documents/" + done.str()).status, 204);
  EXPECT_EQ(count("SELECT count(*) FROM smart_ingest_jobs"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM extracted_documents"), 1);
  // Deleting a document removes its row and jobs but leaves the extracted file on disk.
  EXPECT_EQ(zarvo_test::read_file(path("d.md")), "stays");
  EXPECT_EQ(message(call("DELETE", "/documents/" + done.str()), 404), "not found");
}

TEST_F(SmartIngestDocuments, LocksCountOnlyRowsTheyChangeAndReviewMarksMove) {
  const auto locked = row(path("l.pdf"), path("l.md"), "succeeded", true);
  const auto open = row(path("u.pdf"), path("u.md"));
  // One locked row, one unlocked row and one id that has no row.
  const std::string ids =
      R"({"ids":[")" + locked.str() + R"(",")" + open.str() + R"(",")" + Uuid::v4().str() + R"("]})";
  // The locked row is not counted again and the unknown id is passed over without an error, which
  // leaves 1. Both rows are then locked, so the unlock counts 2.
  EXPECT_EQ(bj::parse(call("POST", "/documents/lock", ids).body).at("affected").as_int64(), 1);
  EXPECT_EQ(bj::parse(call("POST", "/documents/unlock", ids).body).at("affected").as_int64(), 2);
  EXPECT_EQ(bj::parse(call("POST", "/documents/lock", R"({"ids":[]})").body).at("affected").as_int64(), 0);
  // A missing list is malformed, while the empty list above is a valid request that changes
  // nothing.
  EXPECT_EQ(call("POST", "/documents/lock", "{}").status, 422);
  // The route for a single document answers 404 for an unknown id, which the list route skips.
  EXPECT_EQ(message(call("POST", "/documents/" + Uuid::v4().str() + "/lock"), 404), "not found");
  const auto first = bj::parse(call("POST", "/documents/" + open.str() + "/mark-reviewed").body);
  // Keeps the two review times apart, so that the second can be shown to replace the first.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto second = bj::parse(call("POST", "/documents/" + open.str() + "/mark-reviewed").body);
  // Compared as text, which follows time order because both stamps share one format.
  EXPECT_LT(first.at("reviewed_at").as_string(), second.at("reviewed_at").as_string());
  EXPECT_TRUE(bj::parse(call("POST", "/documents/" + open.str() + "/mark-unreviewed").body)
                  .at("reviewed_at")
                  .is_null());
}

TEST_F(SmartIngestDocuments, ReextractionSkipsLockedRowsAndQueuesVideosAsVideoJobs) {
  const auto locked = row(path("l.pdf"), path("l.md"), "succeeded", true);
  const auto open = row(path("u.pdf"), path("u.md"));
  const auto video =
      row("https://www.youtube.com/watch?v=dQw4w9WgXcQ", path("v.md"), "failed", false, "dQw4w9WgXcQ");
  auto enqueued = [&](const std::string& route, const std::string& body) {
    return bj::parse(call("POST", route, body).body).at("enqueued").as_int64();
  };
  EXPECT_EQ(enqueued("/documents/re-extract", R"({"ids":[]})"), 0);
  // The unlocked id is given twice and the locked one once, and one job comes out: duplicates are
  // folded and the locked row is passed over.
  EXPECT_EQ(enqueued("/documents/re-extract", R"({"ids":[")" + locked.str() + R"(",")" + open.str() +
                                                  R"(",")" + open.str() + R"("],"force_vision":true})"),
            1);
  // Both sides are parsed first, since jsonb does not keep the order of keys or the spacing of
  // what was stored.
  EXPECT_EQ(
      bj::parse(pool().exec("SELECT target_ref::text FROM smart_ingest_jobs").one().get<std::string>(0)),
      bj::parse(R"({"kind":"extract_file","source_path":")" + path("u.pdf") + R"(","output_path":")" +
                path("u.md") + R"(","force_vision":true})"));
  pool().exec("DELETE FROM smart_ingest_jobs");
  EXPECT_EQ(enqueued("/documents/re-extract", R"({"ids":[")" + video.str() + R"("]})"), 1);
  const auto job =
      bj::parse(pool().exec("SELECT target_ref::text FROM smart_ingest_jobs").one().get<std::string>(0));
  EXPECT_EQ(job.at("kind").as_string(), "extract_youtube_url");
  EXPECT_EQ(job.at("video_id").as_string(), "dQw4w9WgXcQ");
  EXPECT_EQ(job.at("url").as_string(), "https://www.youtube.com/watch?v=dQw4w9WgXcQ");
  EXPECT_EQ(job.at("output_path").as_string(), path("v.md"));
  EXPECT_EQ(job.at("model").as_string(), "gemini-2.5-flash");  // the video settings' model

  // Two rows are unlocked, the file and the video; the exact word "all" adds the locked one. A
  // missing, null or unknown scope such as "ALL" falls back to the unlocked rows, so a misspelt
  // word does not reach locked documents.
  const struct {
    const char* body;
    std::int64_t jobs;
  } scopes[] = {{"{}", 2},
                {R"({"scope":null})", 2},
                {R"({"scope":"unlocked"})", 2},
                {R"({"scope":"ALL"})", 2},
                {R"({"scope":"all"})", 3}};
  for (const auto& s : scopes) {
    SCOPED_TRACE(s.body);
    pool().exec("DELETE FROM smart_ingest_jobs");
    EXPECT_EQ(enqueued("/documents/re-extract-all", s.body), s.jobs);
    // A video's source is a web address, so a file job with such a source would mean that the
    // video was queued as a file.
    EXPECT_EQ(count("SELECT count(*) FROM smart_ingest_jobs WHERE target_ref->>'kind' = 'extract_file' AND "
                    "target_ref->>'source_path' LIKE 'http%'"),
              0);
    EXPECT_EQ(count("SELECT count(*) FROM smart_ingest_jobs WHERE target_ref->>'force_vision' = 'true'"), 0);
  }
  // A scope that is not a string is refused, whereas an unknown word is accepted as the narrower
  // scope.
  EXPECT_EQ(call("POST", "/documents/re-extract-all", R"({"scope":5})").status, 422);

  // The locked row's job under "all" ends at its first refusal.
  const auto claimed = [&] {
    // The order among the three jobs is not assumed: jobs are claimed until the locked row's turns
    // up. An empty queue ends the loop with no job, which the assertion below catches.
    for (;;) {
      auto j = sw::dequeue_next_job(pool());
      if (!j || j->target_ref.as_object().at("output_path").as_string() == path("l.md")) return j;
    }
  }();
  ASSERT_TRUE(claimed);
  auto config = sw::SmartIngestWorkerConfig::defaults();
  EXPECT_EQ(sw::run_dequeued_job(pool(), config, *claimed).kind, sw::JobResult::Kind::Failed);
  const auto r =
      pool()
          .exec("SELECT status, attempts FROM smart_ingest_jobs WHERE id = $1", {pg::uuid(claimed->id)})
          .one();
  EXPECT_EQ(r.get<std::string>(0), "failed");
  // One attempt, with the default settings: a lock is not something that a retry would cure, so
  // the job does not return to the queue.
  EXPECT_EQ(r.get<std::int32_t>(1), 1);
}

}  // namespace
