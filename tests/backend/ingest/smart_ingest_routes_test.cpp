// The extraction and monitoring routes served on 127.0.0.1 over the test run's database: the
// order of the extract checks and their texts, the output a request resolves to, the lineage
// row and job it leaves, the lists and their limits, retry and stop answers, and a reset that
// removes only regular files reached without links.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <filesystem>
#include <memory>
#include <string>

#include "backend/auth/auth_test_support.hpp"
#include "platform/pg.hpp"
#include "support/http_client.hpp"
#include "support/pg_harness.hpp"
#include "support/test_util.hpp"

namespace {

namespace pg = platform::pg;
namespace fs = std::filesystem;
namespace bj = boost::json;

// Starts a backend for each test and talks to it over HTTP, then checks both the answers and the
// rows and files left behind. Requests go through call(), refusals are unpacked by refusal(), and
// the rows are read through a pool on the same database the backend uses. SetUp empties the jobs
// and documents tables, so tests can expect absolute counts, but it leaves the settings row alone;
// a test that removes that row has to put it back. The temporary folder serves as both read and
// write root in the bodies built by extract_body().
class SmartIngestRoutes : public zarvo_test::DatabaseSuite {
 protected:
  void SetUp() override {
    backend_ = std::make_unique<zarvo_auth_test::RunningBackend>(zarvo_auth_test::state_on(shared_pool()));
    pool().exec("DELETE FROM smart_ingest_jobs");
    pool().exec("DELETE FROM extracted_documents");
    root = dir.path.string();
  }
  // An empty body is sent as no body at all, though the JSON content type is still set.
  zarvo_test::HttpAnswer call(const std::string& method, const std::string& path,
                              const std::string& body = "") {
    return zarvo_test::http_request(method, backend_->url("/api/smart-ingest" + path),
                                    {{"content-type", "application/json"}},
                                    body.empty() ? std::nullopt : std::optional<std::string>(body));
  }
  // The error message of a refusal with `status`.
  std::string refusal(const zarvo_test::HttpAnswer& a, long status = 400) {
    // A wrong status is recorded without stopping, so the message is still read and compared; the
    // body must then be JSON with error.message in it.
    EXPECT_EQ(a.status, status) << a.body;
    const auto v = bj::parse(a.body);
    return std::string(v.at("error").at("message").as_string());
  }
  // The text in extra is placed just before the closing brace, so it must begin with a comma, as
  // in ,"output_path":"notes.txt". The source is inserted without JSON escaping.
  std::string extract_body(const std::string& source, const std::string& extra = "") {
    return R"({"source_path":")" + source + R"(","fs_roots":[")" + root + R"("],"fs_write_roots":[")" + root +
           R"("])" + extra + "}";
  }
  // The query must give exactly one row whose first column is a 64-bit integer, as count(*) does.
  std::int64_t count(const char* sql) { return pool().exec(sql).one().get<std::int64_t>(0); }

  zarvo_test::TempDir dir;
  std::string root;
  // Declared after dir and so destroyed before it: the folder outlives the backend that works in
  // it.
  std::unique_ptr<zarvo_auth_test::RunningBackend> backend_;
};

TEST_F(SmartIngestRoutes, ExtractRefusesInOrderAndWritesNothing) {
  zarvo_test::write_file(dir.path / "a.pdf", "%PDF");
  zarvo_test::write_file(dir.path / "taken.pdf", "%PDF");
  zarvo_test::write_file(dir.path / "taken.md", "not ours");
  // This file lands beside the temporary folder, not in it, so the test removes it by hand at the
  // end.
  zarvo_test::write_file(dir.path / "../outside-103.pdf", "%PDF");
  // The same folder named through a link: not a root (its path is not the folder's own).
  zarvo_test::TempDir links;
  fs::create_directory_symlink(dir.path, links.path / "alias");
  const std::string alias = (links.path / "alias").string();
  const std::string unsupported =
      "source_path: unsupported extension '.%s' (v1 supports [\"png\", \"jpg\", \"jpeg\", \"pdf\"]; "
      "multi-page TIFF "
      "deferred).";
  // Works on a copy of the pattern and swaps its two characters %s for the extension: "tiff" gives
  // '.tiff', and an empty one gives '.'.
  auto unsupported_for = [&](const std::string& ext) {
    std::string s = unsupported;
    return s.replace(s.find("%s"), 2, ext);
  };
  // Several cases break more than one rule, so the message shows which check comes first.
  // photo.tiff does not exist, yet its extension is reported; /none/a.pdf does not exist either,
  // yet the empty lists are reported, the read list before the write list. The "outside" path
  // begins with the root's text but leaves it through "..", so it must be resolved before it is
  // compared. A dot at the end counts as an empty extension, whereas README and .pdf have none.
  const struct {
    const char* what;
    std::string body;
    std::string message;
  } cases[] = {
      {"tiff", extract_body(root + "/photo.tiff"), unsupported_for("tiff")},
      {"dot at the end", extract_body(root + "/photo."), unsupported_for("")},
      {"no extension", extract_body(root + "/README"), "source_path: missing file extension."},
      {"only a leading dot", extract_body(root + "/.pdf"), "source_path: missing file extension."},
      {"both lists empty", R"({"source_path":"/none/a.pdf","fs_roots":[],"fs_write_roots":[]})",
       "fs_roots must contain at least one directory."},
      {"write list empty", R"({"source_path":"/none/a.pdf","fs_roots":["/tmp"],"fs_write_roots":[]})",
       "fs_write_roots must contain at least one directory."},
      {"missing source", extract_body(root + "/none.pdf"),
       "source_path cannot be canonicalized (No such file or directory (os error 2)); does the file exist?"},
      {"outside", extract_body(root + "/../outside-103.pdf"),
       "source_path is outside the supplied Read Allowlist."},
      {"roots through a link",
       R"({"source_path":")" + alias + R"(/a.pdf","fs_roots":[")" + alias + R"("],"fs_write_roots":[")" +
           alias + R"("]})",
       "source_path is outside the supplied Read Allowlist."},
      {"txt output", extract_body(root + "/a.pdf", R"(,"output_path":"notes.txt")"),
       "output_path must end in .md"},
      {"foreign output", extract_body(root + "/taken.pdf"),
       "output_path already exists on disk and is not owned by a lineage row; refusing to overwrite (" +
           root + "/taken.md)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(refusal(call("POST", "/extract", c.body)), c.message);
  }
  // The part of the message after the colon is left open: rfind with position 0 gives 0 just when
  // the text starts with this prefix.
  const auto outside_write =
      refusal(call("POST", "/extract", extract_body(root + "/a.pdf", R"(,"output_path":"/etc/x.md")")));
  EXPECT_EQ(outside_write.rfind("output_path rejected: Path is outside allowed write roots: ", 0), 0u)
      << outside_write;
  // All the refusals above must come before the first write, so neither a lineage row nor a job
  // may be left by them.
  EXPECT_EQ(count("SELECT count(*) FROM extracted_documents"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM smart_ingest_jobs"), 0);
  fs::remove(dir.path / "../outside-103.pdf");
}

TEST_F(SmartIngestRoutes, ExtractQueuesAJobAndKeepsTheRowsId) {
  // The upper-case extension is accepted, and the default output swaps it for .md beside the
  // source: Scan.PDF gives Scan.md.
  zarvo_test::write_file(dir.path / "Scan.PDF", "%PDF");
  // Default output, then a relative one under the first write folder (not created).
  auto a = call("POST", "/extract", extract_body(root + "/Scan.PDF"));
  ASSERT_EQ(a.status, 202) << a.body;
  auto v = bj::parse(a.body);
  EXPECT_EQ(v.at("source_path").as_string(), root + "/Scan.PDF");
  EXPECT_EQ(v.at("output_path").as_string(), root + "/Scan.md");
  const std::string doc = std::string(v.at("document_id").as_string());
  auto rel =
      call("POST", "/extract",
           extract_body(root + "/Scan.PDF", R"(,"output_path":"sub/dir/Notes.MD","force_vision":true)"));
  ASSERT_EQ(rel.status, 202) << rel.body;
  // The .md check ignores case and the name is kept as it was sent, so Notes.MD stays Notes.MD.
  EXPECT_EQ(bj::parse(rel.body).at("output_path").as_string(), root + "/sub/dir/Notes.MD");
  // Queueing resolves the path without creating its folders.
  EXPECT_FALSE(fs::exists(dir.path / "sub"));
  const auto job = pool()
                       .exec("SELECT target_ref::text FROM smart_ingest_jobs WHERE id = $1::uuid",
                             {pg::text(std::string(bj::parse(rel.body).at("job_id").as_string()))})
                       .one();
  // Both sides are parsed, so the member order and spacing of the stored text do not matter. The
  // boolean force_vision must stay a boolean here, not become text.
  EXPECT_EQ(bj::parse(job.get<std::string>(0)),
            bj::parse(R"({"kind":"extract_file","source_path":")" + root + R"(/Scan.PDF","output_path":")" +
                      root + R"(/sub/dir/Notes.MD","force_vision":true})"));

  // A failed row keeps its id and goes back to pending with its error cleared; a locked one refuses.
  pool().exec(
      "UPDATE extracted_documents SET last_extraction_status = 'failed', error_message = 'x', "
      "error_kind = 'other' WHERE id = $1::uuid",
      {pg::text(doc)});
  // The same source resolves to the same default output, and so meets the row made by the first
  // request instead of adding another.
  auto again = call("POST", "/extract", extract_body(root + "/Scan.PDF"));
  ASSERT_EQ(again.status, 202);
  EXPECT_EQ(bj::parse(again.body).at("document_id").as_string(), doc);
  const auto r =
      pool()
          .exec("SELECT last_extraction_status, error_message FROM extracted_documents WHERE id = $1::uuid",
                {pg::text(doc)})
          .one();
  EXPECT_EQ(r.get<std::string>(0), "pending");
  EXPECT_TRUE(r.is_null(1));
  pool().exec("UPDATE extracted_documents SET locked_at = now() WHERE id = $1::uuid", {pg::text(doc)});
  EXPECT_EQ(refusal(call("POST", "/extract", extract_body(root + "/Scan.PDF"))),
            "Lineage row " + doc + " is locked; unlock before re-extracting.");
  // Three jobs come from the default, the relative and the repeated request; the refusal on the
  // locked row added none.
  EXPECT_EQ(count("SELECT count(*) FROM smart_ingest_jobs"), 3);

  // The debug route checks the output's extension before the lists.
  EXPECT_EQ(
      refusal(call("POST", "/debug/extract",
                   R"({"source_path":"/a.pdf","output_path":"x.txt","fs_roots":[],"fs_write_roots":[]})")),
      "output_path must end in .md");
}

TEST_F(SmartIngestRoutes, ListsStatusRetryAndStop) {
  // A model name made of spaces counts as not configured.
  pool().exec("UPDATE smart_ingest_settings SET model = '   '");
  auto status = bj::parse(call("GET", "/status").body);
  EXPECT_EQ(status.at("model_configured").as_bool(), false);
  // Row g was updated g minutes ago, so f1 is the newest of these. With 120 of them, the answer of
  // 100 for limit=500 below comes from the cap and not from a lack of rows.
  pool().exec(
      "INSERT INTO extracted_documents (source_path, extracted_path, last_extraction_status, updated_at) "
      "SELECT '/src/f' || g || '.pdf', '/out/f' || g || '.md', 'succeeded', now() - g * interval '1 minute' "
      "FROM generate_series(1, 120) g");
  pool().exec(
      "INSERT INTO extracted_documents (source_path, extracted_path, last_extraction_status, video_id, "
      "video_url, "
      "video_title) VALUES ('https://y/v', '/out/v.md', 'pending', 'vid', 'https://y/v', 'A talk')");
  // Without a limit the list has 20 entries; a given one is brought into the range 1 to 100, so 0
  // and -4 become 1 and 500 becomes 100. A value that is not a number is refused instead.
  const struct {
    std::string query;
    std::size_t size;
  } limits[] = {{"", 20}, {"?limit=0", 1}, {"?limit=1", 1}, {"?limit=-4", 1}, {"?limit=500", 100}};
  for (const auto& l : limits)
    EXPECT_EQ(bj::parse(call("GET", "/recent-jobs" + l.query).body).as_array().size(), l.size) << l.query;
  EXPECT_EQ(call("GET", "/recent-jobs?limit=x").status, 400);
  const auto newest = bj::parse(call("GET", "/recent-jobs?limit=2").body).as_array();
  // The video row was inserted last without an updated_at and ranks ahead of f1. Its label is the
  // video title, while a file's label is the last part of its source path.
  EXPECT_EQ(newest[0].at("source_kind").as_string(), "youtube");
  EXPECT_EQ(newest[0].at("display_label").as_string(), "A talk");
  EXPECT_EQ(newest[0].at("source_uri").as_string(), "https://y/v");
  EXPECT_EQ(newest[1].at("display_label").as_string(), "f1.pdf");

  // Six jobs: four queued, one running and one failed. Two of the queued ones are incomplete, one
  // without a kind and one without a source path. The ids are used by position further down, so
  // the order of these rows matters.
  const auto ids = pool().exec(
      "INSERT INTO smart_ingest_jobs (target_ref, status, enqueued_at) VALUES "
      "('{\"kind\":\"extract_file\",\"source_path\":\"/q/old.pdf\"}', 'queued', now() - interval '2 hours'), "
      "('{\"kind\":\"extract_file\",\"source_path\":\"/q/run.pdf\"}', 'running', now()), "
      "('{\"kind\":\"extract_youtube_url\",\"url\":\"https://y/2\",\"video_id\":\"v2\"}', 'queued', now() - "
      "interval '1 hour'), "
      "('{\"source_path\":\"/q/nokind.pdf\"}', 'queued', now()), "
      "('{\"kind\":\"extract_file\"}', 'queued', now()), "
      "('{\"kind\":\"extract_file\",\"source_path\":\"/q/f.pdf\"}', 'failed', now()) RETURNING id");
  // The running job comes first although it was enqueued after the others, then the queued ones
  // from the oldest: two hours, then one hour. The two incomplete jobs and the failed one are left
  // out. A video job without a title is labelled with its video id.
  const auto pending = bj::parse(call("GET", "/pending-jobs").body).as_array();
  ASSERT_EQ(pending.size(), 3u);
  EXPECT_EQ(pending[0].at("display_label").as_string(), "run.pdf");
  EXPECT_EQ(pending[1].at("display_label").as_string(), "old.pdf");
  EXPECT_EQ(pending[2].at("display_label").as_string(), "v2");
  EXPECT_EQ(pending[2].at("source_kind").as_string(), "youtube");

  status = bj::parse(call("GET", "/status").body);
  // The status counts queued rows whatever their target holds, so it says 4 where the list above
  // shows two queued jobs.
  EXPECT_EQ(status.at("queued").as_int64(), 4);
  EXPECT_EQ(status.at("running").as_int64(), 1);

  const std::string failed = ids[5].get<std::string>(0), queued = ids[0].get<std::string>(0);
  // A job that has not failed cannot be retried and is answered as if it did not exist.
  EXPECT_EQ(refusal(call("POST", "/jobs/" + queued + "/retry"), 404), "not found");
  EXPECT_EQ(call("POST", "/jobs/" + failed + "/retry").status, 204);
  // The first retry took the job out of the failed state, so the second finds nothing to retry. A
  // malformed id differs from an unknown one: 400, not 404.
  EXPECT_EQ(call("POST", "/jobs/" + failed + "/retry").status, 404);
  EXPECT_EQ(call("POST", "/jobs/not-a-uuid/retry").status, 400);

  const std::string pending_doc = pool()
                                      .exec("SELECT id::text FROM extracted_documents WHERE video_id = 'vid'")
                                      .one()
                                      .get<std::string>(0);
  const std::string done_doc =
      pool()
          .exec("SELECT id::text FROM extracted_documents WHERE extracted_path = '/out/f1.md'")
          .one()
          .get<std::string>(0);
  // Nothing converts it yet: the stop is whole at once.
  auto stopped = call("POST", "/documents/" + pending_doc + "/stop");
  ASSERT_EQ(stopped.status, 200);
  EXPECT_EQ(bj::parse(stopped.body).at("last_extraction_status").as_string(), "stopped");
  // A document that has already succeeded has nothing to stop and is answered with 404.
  EXPECT_EQ(refusal(call("POST", "/documents/" + done_doc + "/stop"), 404), "not found");

  // With no settings row the status route must still answer, with a null model and ollama as the
  // provider.
  pool().exec("DELETE FROM smart_ingest_settings");
  status = bj::parse(call("GET", "/status").body);
  EXPECT_TRUE(status.at("model").is_null());
  EXPECT_EQ(status.at("provider").as_string(), "ollama");
  // Puts the row back, since SetUp does not and the UPDATE of the settings at the top of this test
  // needs one to change.
  pool().exec("INSERT INTO smart_ingest_settings (id) VALUES (1)");
}

TEST_F(SmartIngestRoutes, ResetRemovesOnlyRegularFilesReachedWithoutLinks) {
  // Stands for a place the reset must not reach; both links below lead into it.
  zarvo_test::TempDir elsewhere;
  zarvo_test::write_file(elsewhere.path / "x.md", "precious");
  zarvo_test::write_file(dir.path / "out/a.md", "a");
  zarvo_test::write_file(dir.path / "out/a.md.partial", "a partial");
  // A folder whose name ends like an output, to show that the name alone does not make something
  // removable.
  fs::create_directories(dir.path / "out/folder.md");
  // Two kinds of link are covered: here a folder in the middle of the path is a link, and below
  // the last part itself is one.
  fs::create_directory_symlink(elsewhere.path, dir.path / "linked");
  fs::create_symlink(elsewhere.path / "x.md", dir.path / "out/link.md");
  // Each row is locked, so the reset further down also shows that a lock does not keep a row from
  // being deleted.
  auto add = [&](const std::string& path) {
    pool().exec(
        "INSERT INTO extracted_documents (source_path, extracted_path, last_extraction_status, locked_at) "
        "VALUES ('/s', $1, 'succeeded', now())",
        {pg::text(path)});
  };
  for (const auto* name : {"/out/a.md", "/out/missing.md", "/out/folder.md", "/linked/x.md", "/out/link.md"})
    add(root + name);
  pool().exec(
      "INSERT INTO smart_ingest_jobs (target_ref, status) VALUES ('{}', 'queued'), ('{}', 'running'), "
      "('{}', 'succeeded'), ('{}', 'failed')");

  // The confirmation is matched exactly: neither lower case nor a leading space is accepted, and
  // the rows must still be there afterwards.
  EXPECT_EQ(refusal(call("POST", "/reset", R"({"confirmation":"reset"})")),
            "confirmation must equal \"RESET\".");
  EXPECT_EQ(refusal(call("POST", "/reset", R"({"confirmation":" RESET"})")),
            "confirmation must equal \"RESET\".");
  EXPECT_EQ(count("SELECT count(*) FROM extracted_documents"), 5);

  auto a = call("POST", "/reset", R"({"confirmation":"RESET","delete_files":true})");
  ASSERT_EQ(a.status, 200) << a.body;
  // All five rows go, whatever became of their files. One file is counted, a.md: its .partial is
  // removed too but not counted, and the missing file, the folder and the two linked paths add
  // nothing. Two of the four jobs are deleted and two remain.
  EXPECT_EQ(bj::parse(a.body), bj::parse(R"({"deleted_rows":5,"deleted_jobs":2,"deleted_files":1})"));
  EXPECT_FALSE(fs::exists(dir.path / "out/a.md"));
  EXPECT_FALSE(fs::exists(dir.path / "out/a.md.partial"));
  EXPECT_TRUE(fs::is_directory(dir.path / "out/folder.md"));
  EXPECT_TRUE(fs::is_symlink(dir.path / "out/link.md"));
  EXPECT_EQ(zarvo_test::read_file(elsewhere.path / "x.md"), "precious");
  EXPECT_EQ(count("SELECT count(*) FROM smart_ingest_jobs"), 2);

  // Without delete_files the rows go and the files stay.
  zarvo_test::write_file(dir.path / "out/b.md", "b");
  add(root + "/out/b.md");
  // The body may also be an array holding the confirmation, which leaves delete_files off. The two
  // jobs that outlived the first reset are kept again, hence deleted_jobs 0.
  EXPECT_EQ(bj::parse(call("POST", "/reset", R"(["RESET"])").body),
            bj::parse(R"({"deleted_rows":1,"deleted_jobs":0,"deleted_files":0})"));
  EXPECT_TRUE(fs::exists(dir.path / "out/b.md"));
}

}  // namespace
