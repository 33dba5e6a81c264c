// Enrolled folders over the test run's database: the scan interval's floor and fallback, which
// files are candidates, where their outputs go, the seven queueing rules (a waiting job, a new
// output, a lock, a busy row, an unchanged or edited source), vanished sources, scan-all over
// a disabled and a broken enrollment, and the create route's checks and two-phase creation.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "backend/auth/auth_test_support.hpp"
#include "platform/crypto.hpp"
#include "platform/pg.hpp"
#include "services/ingest/documents/smart_ingest_scan_service.hpp"
#include "support/http_client.hpp"
#include "support/pg_harness.hpp"
#include "support/test_util.hpp"

namespace {

namespace pg = platform::pg;
namespace fs = std::filesystem;
namespace bj = boost::json;
namespace scan = zarvo_backend::services::smart_ingest_scan_service;
using platform::Uuid;

// Checks the folder scan both by calling the scan service directly and through the HTTP routes,
// over real files in a temporary folder. A test lays out files with put(), adds an enrollment with
// enrol() or the create route, scans, and then compares the queued jobs with the expected source
// and output pairs. No test runs an extraction here: lineage() writes the rows that one would have
// left. SetUp empties jobs, documents and enrollments but not the settings, which the interval
// test therefore restores itself.
class SmartIngestScan : public zarvo_test::DatabaseSuite {
 protected:
  void SetUp() override {
    backend_ = std::make_unique<zarvo_auth_test::RunningBackend>(zarvo_auth_test::state_on(shared_pool()));
    pool().exec("DELETE FROM smart_ingest_jobs");
    pool().exec("DELETE FROM extracted_documents");
    pool().exec("DELETE FROM smart_ingest_enrollments");
    // Expected paths are compared as plain strings with what the create route stores in resolved
    // form, so the root must be free of links and dot parts.
    root = fs::canonical(dir.path).string();
    fs::create_directories(root + "/src");
    fs::create_directories(root + "/out");
  }
  zarvo_test::HttpAnswer call(const std::string& method, const std::string& path,
                              const std::string& body = "") {
    return zarvo_test::http_request(method, backend_->url("/api/smart-ingest" + path),
                                    {{"content-type", "application/json"}},
                                    body.empty() ? std::nullopt : std::optional<std::string>(body));
  }
  // Returns the error text of a refusal; a wrong status is recorded first, but the body is read
  // all the same.
  std::string message(const zarvo_test::HttpAnswer& a, long status = 400) {
    EXPECT_EQ(a.status, status) << a.body;
    return std::string(bj::parse(a.body).at("error").at("message").as_string());
  }
  // Writes the row directly, past the checks of the create route, which makes it possible to
  // enroll a folder that does not exist.
  scan::SmartIngestEnrollment enrol(const std::string& source, const std::string& output,
                                    bool enabled = true) {
    const auto r = pool().exec(
        "INSERT INTO smart_ingest_enrollments (source_dir, output_dir, enabled) VALUES ($1, $2, $3) "
        "RETURNING *",
        {pg::text(source), pg::text(output), pg::boolean(enabled)});
    return zarvo_backend::models::smart_ingest::enrollment_from_row(r.one());
  }
  void put(const std::string& relative, const std::string& bytes) {
    zarvo_test::write_file(root + "/" + relative, bytes);
  }
  // The (source, output) pairs of the waiting jobs.
  std::set<std::pair<std::string, std::string>> jobs() {
    // A set drops repeated pairs, so a source queued twice would show up in the enqueued count and
    // not in the size of this set.
    std::set<std::pair<std::string, std::string>> out;
    for (const auto& r :
         pool().exec("SELECT target_ref->>'source_path', target_ref->>'output_path' FROM smart_ingest_jobs"))
      out.emplace(r.get<std::string>(0), r.get<std::string>(1));
    return out;
  }
  // A missing hash is stored as NULL, and the CASE without an ELSE leaves locked_at NULL for an
  // unlocked row.
  void lineage(const std::string& source, const std::string& output, const std::string& status,
               const std::optional<std::string>& hash, bool locked = false) {
    pool().exec(
        "INSERT INTO extracted_documents (source_path, extracted_path, last_extraction_status, source_hash, "
        "locked_at) VALUES ($1, $2, $3, $4, CASE WHEN $5 THEN now() END)",
        {pg::text(source), pg::text(output), pg::text(status), pg::text(hash), pg::boolean(locked)});
  }
  std::string status_of(const std::string& output) {
    return pool()
        .exec("SELECT last_extraction_status FROM extracted_documents WHERE extracted_path = $1",
              {pg::text(output)})
        .one()
        .get<std::string>(0);
  }

  zarvo_test::TempDir dir;
  std::string root;
  std::unique_ptr<zarvo_auth_test::RunningBackend> backend_;
};

TEST_F(SmartIngestScan, IntervalHasAFloorAndAFallback) {
  // Anything below 30 seconds is raised to 30, including zero and negative values, while 31 is
  // kept as it is.
  for (const auto& [stored, expected] :
       std::vector<std::pair<int, int>>{{5, 30}, {0, 30}, {-10, 30}, {31, 31}, {45, 45}}) {
    SCOPED_TRACE(stored);
    pool().exec("UPDATE smart_ingest_settings SET staleness_scan_interval_seconds = $1 WHERE id = 1",
                {pg::int4(stored)});
    EXPECT_EQ(scan::effective_interval_seconds(pool()), expected);
  }
  // Without a settings row the interval falls back to 300 seconds. The row is put back right
  // after, because SetUp does not do it.
  pool().exec("DELETE FROM smart_ingest_settings");
  EXPECT_EQ(scan::effective_interval_seconds(pool()), 300);
  pool().exec("INSERT INTO smart_ingest_settings (id) VALUES (1)");
}

TEST_F(SmartIngestScan, SupportedSourcesGoByTheirLastExtension) {
  // Case is ignored and the last extension decides: .hidden.pdf and a.b.png pass.
  for (const char* yes : {"Report.PDF", "photo.JPG", "x.jpeg", "scan.JPeg", ".hidden.pdf", "a.b.png"})
    EXPECT_TRUE(scan::is_supported_source(yes)) << yes;
  // A name that is just .pdf has no extension, and a.pdf.txt counts as txt. The last name ends in
  // a byte that is not valid UTF-8 and must give false, not an error.
  for (const char* no :
       {"notes.md", "image.gif", "README", "scan.tiff", ".pdf", "a.pdf.txt", "pdf", "a.\xff"})
    EXPECT_FALSE(scan::is_supported_source(no)) << no;
}

TEST_F(SmartIngestScan, ScanQueuesNewAndChangedSourcesAndMarksVanishedOnes) {
  const std::string s = root + "/src", o = root + "/out";
  put("src/Report.PDF", "r");
  put("src/photo.JPG", "p");
  put("src/image.gif", "g");
  put("src/sub/deep/new.pdf", "n");
  // a.pdf and a.png would both be written to a.md, so the two compete for one output.
  put("src/a.pdf", "a1");
  put("src/a.png", "a2");
  put("elsewhere.pdf", "e");
  // A linked file is skipped as well, although its target is a supported PDF.
  fs::create_symlink(root + "/elsewhere.pdf", s + "/link.pdf");
  fs::create_directory_symlink(root, s + "/loop");  // never entered
  const auto e = enrol(s, o);
  auto counts = scan::scan_one(pool(), e);
  // Five files qualify but four jobs are queued: the report, the photo, the nested file and one of
  // the two a.* files. The GIF and both links add nothing.
  EXPECT_EQ(counts.enqueued, 4);
  const std::set<std::pair<std::string, std::string>> first{
      {s + "/Report.PDF", o + "/Report.md"},
      {s + "/photo.JPG", o + "/photo.md"},
      {s + "/sub/deep/new.pdf", o + "/sub/deep/new.md"}};
  auto queued = jobs();
  EXPECT_EQ(queued.size(), 4u);
  for (const auto& j : first) EXPECT_TRUE(queued.count(j)) << j.first;
  // Which of a.pdf and a.png wins is left open; just one job may aim at a.md.
  EXPECT_EQ(std::count_if(queued.begin(), queued.end(), [&](auto& j) { return j.second == o + "/a.md"; }), 1);
  EXPECT_EQ(scan::scan_one(pool(), e).enqueued, 0);  // every output has a waiting job

  // Lineage rows as extractions leave them; the jobs are done.
  pool().exec("DELETE FROM smart_ingest_jobs");
  // The stored hash is the SHA-256 of the file's bytes in hex, so the same text given to put() and
  // here stands for an unchanged source.
  const auto hash = [](const std::string& b) { return platform::crypto::sha256_hex(b); };
  // Each row keeps its source out for a different reason: failed and stopped ones are not tried
  // again while the content is the same, the nested one is locked and has no hash, and a.md is
  // running although its hash matches neither source.
  lineage(s + "/Report.PDF", o + "/Report.md", "failed", hash("r"));
  lineage(s + "/photo.JPG", o + "/photo.md", "stopped", hash("p"));
  lineage(s + "/sub/deep/new.pdf", o + "/sub/deep/new.md", "succeeded", std::nullopt, true);
  lineage(s + "/a.pdf", o + "/a.md", "running", hash("other"));
  EXPECT_EQ(scan::scan_one(pool(), e).enqueued, 0);  // unchanged, locked, running

  put("src/Report.PDF", "r edited");
  put("src/sub/deep/new.pdf", "n edited");  // locked: never queued
  // Takes away the one thing that held a.md back. Its stored hash differs from both a.* files, so
  // the next scan sees a changed source.
  pool().exec("UPDATE extracted_documents SET last_extraction_status = 'succeeded' WHERE extracted_path = $1",
              {pg::text(o + "/a.md")});
  // The photo's lineage row stays behind without its source, which the scan has to notice from the
  // row, as there is no file left to find.
  fs::remove(s + "/photo.JPG");
  counts = scan::scan_one(pool(), e);
  EXPECT_EQ(counts.enqueued, 2);  // the edited report, and the a.md whose stored hash neither a.* matches
  EXPECT_EQ(counts.marked_missing, 1);
  EXPECT_EQ(status_of(o + "/photo.md"), "source_missing");
  EXPECT_TRUE(jobs().count({s + "/Report.PDF", o + "/Report.md"}));
  pool().exec("DELETE FROM smart_ingest_jobs");
  // The photo's row already says source_missing, so a later scan does not count it again.
  EXPECT_EQ(scan::scan_one(pool(), e).marked_missing, 0);  // counted once
}

TEST_F(SmartIngestScan, ScanAllSkipsDisabledAndBrokenEnrollmentsAndStampsTheOthers) {
  put("src/one.pdf", "1");
  fs::create_directories(root + "/src2");
  put("src2/two.pdf", "2");
  const auto on = enrol(root + "/src", root + "/out");
  fs::create_directories(root + "/out-off");
  const auto off = enrol(root + "/src2", root + "/out-off", false);
  // The folder gone is never created, so this enrollment cannot be scanned.
  const auto broken = enrol(root + "/gone", root + "/out2");
  const auto a = call("POST", "/scan-now");
  ASSERT_EQ(a.status, 200) << a.body;
  // The one job is for one.pdf. The broken enrollment does not fail the request, and the disabled
  // one does not add two.pdf.
  EXPECT_EQ(bj::parse(a.body), bj::parse(R"({"enqueued":1,"marked_missing":0})"));
  const auto stamped = pool().exec("SELECT id FROM smart_ingest_enrollments WHERE last_scan_at IS NOT NULL");
  // A skipped enrollment must not look scanned, so neither the disabled nor the broken one gets a
  // last_scan_at.
  ASSERT_EQ(stamped.size(), 1u);
  EXPECT_EQ(stamped[0].get<Uuid>(0), on.id);
  const auto own = call("POST", "/enrollments/" + off.id.str() + "/scan-now");
  EXPECT_EQ(bj::parse(own.body).at("enqueued").as_int64(), 1);  // a disabled enrollment's own scan runs
  // Scanned by itself, the broken enrollment reports the reason that scan-all passes over in
  // silence.
  EXPECT_EQ(message(call("POST", "/enrollments/" + broken.id.str() + "/scan-now")),
            "source_dir is no longer a directory: " + root + "/gone");
  EXPECT_EQ(message(call("POST", "/enrollments/" + Uuid::v4().str() + "/scan-now"), 404), "not found");
}

TEST_F(SmartIngestScan, CreateChecksFoldersInCanonicalFormAndCreatesOnlyWhenAsked) {
  put("afile", "x");
  fs::create_directories(root + "/outside");
  fs::create_directory_symlink(root + "/outside", root + "/src/leave");
  // The two lists are inserted as raw JSON, so callers pass whole arrays such as [""] or [].
  // Without create the member create_directory is absent, not false.
  auto body = [&](const std::string& source, const std::string& output, const std::string& reads,
                  const std::string& writes, bool create = false) {
    return R"({"source_dir":")" + source + R"(","output_dir":")" + output + R"(","fs_roots":)" + reads +
           R"(,"fs_write_roots":)" + writes + (create ? R"(,"create_directory":true})" : "}");
  };
  const std::string r = R"([")" + root + R"("])";
  // A blank entry, or a root that is itself a link, is dropped from its list, and a list left with
  // nothing is reported as empty. The folder src/leave resolves to outside, so it is refused when
  // src is the read root. For an output that does not exist yet, an existing ancestor is checked
  // instead: /etc in the last case, which gives a message of its own.
  const struct {
    const char* what;
    std::string body;
    std::string message;
  } refusals[] = {
      {"empty read list", body(root + "/src", root + "/out", R"([""])", r),
       "fs_roots must contain at least one directory."},
      {"empty write list", body(root + "/src", root + "/out", r, "[]"),
       "fs_write_roots must contain at least one directory."},
      {"read root through a link",
       body(root + "/src/leave", root + "/out", R"([")" + root + R"(/src/leave"])", r),
       "fs_roots must contain at least one directory."},
      {"write root through a link", body(root + "/src", root + "/out", r, R"([")" + root + R"(/src/leave"])"),
       "fs_write_roots must contain at least one directory."},
      {"missing source", body(root + "/nope", root + "/out", r, r),
       "source_dir cannot be canonicalized (No such file or directory (os error 2)); does it exist?"},
      {"file as source", body(root + "/afile", root + "/out", r, r), "source_dir must be a directory."},
      {"link leaving the read roots",
       body(root + "/src/leave", root + "/out", R"([")" + root + R"(/src"])", r),
       "source_dir is outside the supplied Read Allowlist."},
      {"file as output", body(root + "/src", root + "/afile", r, r),
       "output_dir exists but is not a directory."},
      {"output outside", body(root + "/src", "/etc", r, r),
       "output_dir is outside the supplied Write Allowlist."},
      {"missing output outside", body(root + "/src", "/etc/zarvo-none/x", r, r),
       "output_dir's ancestor is outside the supplied Write Allowlist."},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(message(call("POST", "/enrollments", c.body)), c.message);
  }
  // Two phases: the first answer creates nothing, the second creates the folders and the row.
  auto a = call("POST", "/enrollments", body(root + "/src/./", root + "/out/new/sub", r, r));
  ASSERT_EQ(a.status, 200) << a.body;
  // The first answer is a success with a null enrollment, and it names the folder that would have
  // to be created.
  EXPECT_EQ(bj::parse(a.body),
            bj::parse(R"({"enrollment":null,"requires_directory_creation":true,"output_dir":")" + root +
                      R"(/out/new/sub"})"));
  EXPECT_FALSE(fs::exists(root + "/out/new"));
  EXPECT_EQ(pool().exec("SELECT count(*) FROM smart_ingest_enrollments").one().get<std::int64_t>(0), 0);
  a = call("POST", "/enrollments", body(root + "/src/./", root + "/out/new/sub", r, r, true));
  ASSERT_EQ(a.status, 200) << a.body;
  const auto created = bj::parse(a.body);
  // The dot part is gone: src/./ is stored as src.
  EXPECT_EQ(created.at("enrollment").at("source_dir").as_string(), root + "/src");
  EXPECT_FALSE(created.at("requires_directory_creation").as_bool());
  EXPECT_TRUE(fs::is_directory(root + "/out/new/sub"));
  // The slash at the end does not make this a different folder, because outputs are compared in
  // resolved form.
  EXPECT_EQ(message(call("POST", "/enrollments", body(root + "/src", root + "/out/new/sub/", r, r))),
            "An enrollment already exists for this output directory.");
  const std::string id(created.at("enrollment").at("id").as_string());
  // A patch without enabled changes nothing, so the enrollment is still on; text in place of a
  // boolean is refused with 422.
  a = call("PATCH", "/enrollments/" + id, "{}");
  EXPECT_TRUE(bj::parse(a.body).at("enabled").as_bool());
  EXPECT_EQ(call("PATCH", "/enrollments/" + id, R"({"enabled":"no"})").status, 422);
  EXPECT_FALSE(
      bj::parse(call("PATCH", "/enrollments/" + id, R"({"enabled":false})").body).at("enabled").as_bool());
  EXPECT_EQ(bj::parse(call("GET", "/enrollments").body).as_array().size(), 1u);
  EXPECT_EQ(call("DELETE", "/enrollments/" + id).status, 204);
  // The row is gone after the first delete, so a repeat is answered with 404.
  EXPECT_EQ(message(call("DELETE", "/enrollments/" + id), 404), "not found");
}

}  // namespace
