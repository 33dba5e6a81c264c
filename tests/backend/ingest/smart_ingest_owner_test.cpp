// Documents, jobs and enrolled folders belong to whoever queued or made them, served on
// 127.0.0.1 with two users signed in by local tokens: every route of the other user's row
// answers 404 and changes nothing, lists and counts hold the caller's own only, and what a user
// queues (and the engine writes) names that user. Also the request-time refusals: an output
// name whose partial file cannot be named, a stop of a queued row, a literal `q`, and a source
// read through a folder swapped for a link.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <filesystem>
#include <memory>
#include <string>

#include "backend/auth/auth_test_support.hpp"
#include "platform/jwt.hpp"
#include "platform/pg.hpp"
#include "services/ingest/smart_ingest_engine.hpp"
#include "support/fake_llm_server.hpp"
#include "support/http_client.hpp"
#include "support/pg_harness.hpp"
#include "support/test_util.hpp"

namespace {

namespace pg = platform::pg;
namespace fs = std::filesystem;
namespace bj = boost::json;
namespace engine = zarvo_backend::services::smart_ingest_engine;
using platform::Uuid;
using zarvo_auth_test::TestKey;

// Fixture for all tests here. The key lives as long as the suite, while GoogleTest builds a new
// object for each test, so every test gets its own backend, temp folder and pair of random user
// ids. Nothing here inserts a user: a user exists only as the subject of a token and as the owner
// id in rows.
class SmartIngestOwners : public zarvo_test::DatabaseSuite {
 protected:
  // The base suite is set up first and torn down last, so the key lives entirely inside the
  // suite's database lifetime.
  static void SetUpTestSuite() {
    DatabaseSuite::SetUpTestSuite();
    key_ = new TestKey(TestKey::ec());
  }
  static void TearDownTestSuite() {
    delete key_;
    DatabaseSuite::TearDownTestSuite();
  }
  // The tables are emptied for each test because rows would otherwise carry over from the one
  // before. The enrollment test relies on it, as it reads the job table with no filter and expects
  // its own row.
  void SetUp() override {
    auto state = zarvo_auth_test::state_on(shared_pool());
    // The backend gets only the public half of the key; `call` signs with the private half, so a
    // token passes the ES256 check just as a real one would.
    state.jwt_key =
        std::make_shared<platform::jwt::PublicKey>(platform::jwt::PublicKey::from_pem(key_->public_pem));
    backend_ = std::make_unique<zarvo_auth_test::RunningBackend>(std::move(state));
    pool().exec("DELETE FROM smart_ingest_jobs");
    pool().exec("DELETE FROM extracted_documents");
    pool().exec("DELETE FROM smart_ingest_enrollments");
    // Resolves links in the temp path once, so the paths sent in requests and stored in rows are
    // the real ones even where the system's temp folder is itself a link.
    root = fs::canonical(dir.path).string();
  }
  // Sends one request as `user`. The token is signed anew on each call and expires 300 seconds
  // later, so a slow test does not run into an old one. An empty `body` sends no body at all
  // rather than an empty one.
  zarvo_test::HttpAnswer call(const Uuid& user, const std::string& method, const std::string& path,
                              const std::string& body = "") {
    const std::string token =
        zarvo_auth_test::sign(*key_, "ES256",
                              R"({"sub":")" + user.str() + R"(","aud":"authenticated","exp":)" +
                                  std::to_string(zarvo_auth_test::now_s() + 300) + "}");
    return zarvo_test::http_request(
        method, backend_->url(path),
        {{"content-type", "application/json"}, {"authorization", "Bearer " + token}},
        body.empty() ? std::nullopt : std::optional<std::string>(body));
  }
  // Inserts the row directly, past the extract route, so neither path has to exist on disk and any
  // status can be set without running a conversion.
  Uuid document(const Uuid& owner, const std::string& source, const std::string& output,
                const std::string& status = "succeeded") {
    return pool()
        .exec(
            "INSERT INTO extracted_documents (source_path, extracted_path, last_extraction_status, user_id) "
            "VALUES ($1, $2, $3, $4) RETURNING id",
            {pg::text(source), pg::text(output), pg::text(status), pg::uuid(owner)})
        .one()
        .get<Uuid>(0);
  }
  // Names `root` as both the read and the write root. The paths are pasted into the JSON
  // unescaped, so they must hold no quotes or backslashes.
  std::string extract_body(const std::string& source, const std::string& output) {
    return R"({"source_path":")" + source + R"(","output_path":")" + output + R"(","fs_roots":[")" + root +
           R"("],"fs_write_roots":[")" + root + R"("]})";
  }
  // `sql` must take one uuid as `$1` and return a single count. Callers that also match the owner
  // paste that id into the text, since there is no second parameter.
  std::int64_t count(const std::string& sql, const Uuid& id) {
    return pool().exec(sql, {pg::uuid(id)}).one().get<std::int64_t>(0);
  }

  static TestKey* key_;
  zarvo_test::TempDir dir;
  std::string root;
  // Declared after `dir`, so it is destroyed first: the backend is gone before the folder it
  // serves from.
  std::unique_ptr<zarvo_auth_test::RunningBackend> backend_;
  const Uuid first = Uuid::v4(), second = Uuid::v4();
};
TestKey* SmartIngestOwners::key_;

TEST_F(SmartIngestOwners, EveryRouteOfAnotherUsersDocumentAnswersNotFound) {
  zarvo_test::write_file(dir.path / "a.png", "png bytes");
  zarvo_test::write_file(dir.path / "a.md", "# mine");
  const auto id = document(first, root + "/a.png", root + "/a.md");
  // This job has nothing to do with the document above, as its paths differ. It starts as failed
  // so that the retry route is tried on a job that has something to retry.
  const auto job =
      pool()
          .exec(
              "INSERT INTO smart_ingest_jobs (target_ref, status, user_id) VALUES "
              "('{\"kind\":\"extract_file\",\"source_path\":\"/s.png\",\"output_path\":\"/s.md\"}', "
              "'failed', $1) RETURNING id",
              {pg::uuid(first)})
          .one()
          .get<Uuid>(0);
  const std::string doc = "/api/smart-ingest/documents/" + id.str();
  // The PUT carries a well-formed body, so its 404 comes from the ownership of the row and not
  // from a malformed request.
  const struct {
    const char* method;
    std::string path;
    std::string body;
  } routes[] = {
      {"GET", doc, ""},
      {"PUT", doc + "/content", R"({"content":"theirs"})"},
      {"GET", doc + "/source", ""},
      {"POST", doc + "/mark-reviewed", ""},
      {"POST", doc + "/mark-unreviewed", ""},
      {"POST", doc + "/lock", ""},
      {"POST", doc + "/unlock", ""},
      {"POST", doc + "/stop", ""},
      {"DELETE", doc, ""},
      {"POST", "/api/smart-ingest/jobs/" + job.str() + "/retry", ""},
  };
  for (const auto& r : routes) {
    // All routes share one expectation, so the trace is what tells which of them failed.
    SCOPED_TRACE(std::string(r.method) + " " + r.path);
    EXPECT_EQ(call(second, r.method, r.path, r.body).status, 404);
  }
  // The lists, counts and bulk changes see the caller's own rows only.
  const auto ids = R"({"ids":[")" + id.str() + R"("]})";
  // The bulk routes do not answer 404 for an id the caller does not own; they skip it and report
  // zero rows.
  EXPECT_EQ(
      bj::parse(call(second, "POST", "/api/smart-ingest/documents/lock", ids).body).at("affected").as_int64(),
      0);
  EXPECT_EQ(bj::parse(call(second, "POST", "/api/smart-ingest/documents/re-extract", ids).body)
                .at("enqueued")
                .as_int64(),
            0);
  EXPECT_EQ(bj::parse(call(second, "POST", "/api/smart-ingest/documents/re-extract-all", "{}").body)
                .at("enqueued")
                .as_int64(),
            0);
  const auto listed = bj::parse(call(second, "GET", "/api/smart-ingest/documents").body);
  EXPECT_EQ(listed.at("total").as_int64(), 0);
  EXPECT_TRUE(bj::parse(call(second, "GET", "/api/smart-ingest/recent-jobs").body).as_array().empty());
  // A failed job would be missing from the pending list and the queued count whoever asked, and
  // the empty answers below would prove nothing. Once it is queued, only its owner keeps it out of
  // them; the first user's count of 1 further down comes from this same row.
  pool().exec("UPDATE smart_ingest_jobs SET status = 'queued'");
  EXPECT_TRUE(bj::parse(call(second, "GET", "/api/smart-ingest/pending-jobs").body).as_array().empty());
  EXPECT_EQ(bj::parse(call(second, "GET", "/api/smart-ingest/status").body).at("queued").as_int64(), 0);
  // The widest change of all, with file deletion switched on. The check of `a.md` after it shows
  // that the owner's output survived as well as the rows.
  const auto reset = bj::parse(
      call(second, "POST", "/api/smart-ingest/reset", R"({"confirmation":"RESET","delete_files":true})")
          .body);
  EXPECT_EQ(reset.at("deleted_rows").as_int64(), 0);
  EXPECT_EQ(reset.at("deleted_jobs").as_int64(), 0);

  // Nothing of the owner's changed; the owner still reaches all of it.
  EXPECT_EQ(zarvo_test::read_file(dir.path / "a.md"), "# mine");
  // One query covers lock, review, status and existence, so a count of 1 rules out an effect of
  // any earlier call on them.
  EXPECT_EQ(count("SELECT COUNT(*) FROM extracted_documents WHERE id = $1 AND locked_at IS NULL AND "
                  "reviewed_at IS NULL AND last_extraction_status = 'succeeded'",
                  id),
            1);
  // Only existence is checked, because the test itself changed the job's status above.
  EXPECT_EQ(count("SELECT COUNT(*) FROM smart_ingest_jobs WHERE id = $1", job), 1);
  // The same paths now answer their owner, which shows that the 404s above were not due to a wrong
  // address. The delete comes last, since it removes the row the other calls need.
  EXPECT_EQ(call(first, "GET", doc).status, 200);
  EXPECT_EQ(call(first, "GET", doc + "/source").body, "png bytes");
  EXPECT_EQ(bj::parse(call(first, "GET", "/api/smart-ingest/documents").body).at("total").as_int64(), 1);
  EXPECT_EQ(bj::parse(call(first, "GET", "/api/smart-ingest/status").body).at("queued").as_int64(), 1);
  EXPECT_EQ(call(first, "DELETE", doc).status, 204);
}

TEST_F(SmartIngestOwners, WhatAUserQueuesIsTheirsAndAnotherUsersOutputIsRefused) {
  zarvo_test::write_file(dir.path / "b.png", "png");
  auto a = call(second, "POST", "/api/smart-ingest/extract", extract_body(root + "/b.png", root + "/b.md"));
  ASSERT_EQ(a.status, 202) << a.body;
  const auto answer = bj::parse(a.body);
  const auto job_id = *Uuid::parse(std::string(answer.at("job_id").as_string()));
  const auto doc_id = *Uuid::parse(std::string(answer.at("document_id").as_string()));
  EXPECT_EQ(count("SELECT COUNT(*) FROM smart_ingest_jobs WHERE id = $1 AND user_id = '" + second.str() + "'",
                  job_id),
            1);
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM extracted_documents WHERE id = $1 AND user_id = '" + second.str() + "'",
            doc_id),
      1);
  // The first user may not convert over it.
  a = call(first, "POST", "/api/smart-ingest/extract", extract_body(root + "/b.png", root + "/b.md"));
  // The body is the same one the second user sent, so only the caller differs. The message is
  // checked too, because a 400 alone could have another cause.
  EXPECT_EQ(a.status, 400) << a.body;
  EXPECT_NE(a.body.find("belongs to another user"), std::string::npos) << a.body;

  // The engine writes the owner of a new row.
  zarvo_test::FakeLlmServer vision;
  // A fixed chat reply in Ollama's format, so the conversion below needs no real model.
  vision.set_fallback(zarvo_test::Reply::json(
      200, R"({"model":"llava","message":{"role":"assistant","content":"c"},"done":true})"));
  // Points the stored settings at the fake server. `SetUp` does not clear this table.
  pool().exec("UPDATE smart_ingest_settings SET provider = 'ollama', model = 'llava', endpoint_url = $1",
              {pg::text(vision.url(""))});
  // The engine is called directly, with no request and no token, so the owner has to come from the
  // options. The output is `c.md` because `b.md` already has a row from the request above.
  engine::Options options;
  options.user_id = second;
  const auto outcome = engine::extract_one_file(pool(), root + "/b.png", root + "/c.md", false, {}, options);
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM extracted_documents WHERE id = $1 AND user_id = '" + second.str() + "'",
            outcome.document_id),
      1);
  EXPECT_EQ(call(second, "GET", "/api/smart-ingest/documents/" + outcome.document_id.str()).status, 200);
  EXPECT_EQ(call(first, "GET", "/api/smart-ingest/documents/" + outcome.document_id.str()).status, 404);
}

TEST_F(SmartIngestOwners, AnotherUsersEnrollmentIsNotFound) {
  fs::create_directories(dir.path / "in");
  fs::create_directories(dir.path / "out");
  auto made = call(first, "POST", "/api/smart-ingest/enrollments",
                   R"({"source_dir":")" + root + R"(/in","output_dir":")" + root + R"(/out","fs_roots":[")" +
                       root + R"("],"fs_write_roots":[")" + root + R"("]})");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string id(bj::parse(made.body).at("enrollment").at("id").as_string());
  EXPECT_TRUE(bj::parse(call(second, "GET", "/api/smart-ingest/enrollments").body).as_array().empty());
  // Each refused call is aimed at the first user's real enrollment id. The count of 1 below shows
  // that the refused delete left it in place.
  EXPECT_EQ(call(second, "PATCH", "/api/smart-ingest/enrollments/" + id, R"({"enabled":false})").status, 404);
  EXPECT_EQ(call(second, "POST", "/api/smart-ingest/enrollments/" + id + "/scan-now").status, 404);
  EXPECT_EQ(call(second, "DELETE", "/api/smart-ingest/enrollments/" + id).status, 404);
  EXPECT_EQ(bj::parse(call(first, "GET", "/api/smart-ingest/enrollments").body).as_array().size(), 1u);
  // What the owner's scan queues is the owner's.
  zarvo_test::write_file(dir.path / "in/x.png", "png");
  auto scanned = call(first, "POST", "/api/smart-ingest/enrollments/" + id + "/scan-now");
  ASSERT_EQ(scanned.status, 200) << scanned.body;
  EXPECT_EQ(bj::parse(scanned.body).at("enqueued").as_int64(), 1);
  // No filter is needed: the table was emptied in `SetUp`, and the scan has queued exactly one
  // job.
  EXPECT_EQ(pool().exec("SELECT user_id FROM smart_ingest_jobs").one().get<Uuid>(0), first);
}

TEST_F(SmartIngestOwners, RequestTimeRefusalsAndAQueuedStop) {
  zarvo_test::write_file(dir.path / "s.png", "png");
  // A 240-byte output name is taken; a 252-byte one has no room for its ".partial".
  const std::string fits = root + "/" + std::string(237, 'n') + ".md";
  // 249 letters plus ".md" make 252 bytes, which by itself fits the usual 255-byte limit for a
  // file name. With the 8 bytes of ".partial" it comes to 260 and does not. The name above makes
  // 240, or 248 with the suffix, and fits.
  const std::string too_long = root + "/" + std::string(249, 'n') + ".md";
  auto a = call(first, "POST", "/api/smart-ingest/extract", extract_body(root + "/s.png", fits));
  EXPECT_EQ(a.status, 202) << a.body;
  a = call(first, "POST", "/api/smart-ingest/extract", extract_body(root + "/s.png", too_long));
  EXPECT_EQ(a.status, 400) << a.body;
  EXPECT_NE(a.body.find("its partial file would be 260 bytes"), std::string::npos) << a.body;

  // A stop of the queued row ends it and its job at once.
  const std::string doc(bj::parse(call(first, "POST", "/api/smart-ingest/extract",
                                       extract_body(root + "/s.png", root + "/stop.md"))
                                      .body)
                            .at("document_id")
                            .as_string());
  a = call(first, "POST", "/api/smart-ingest/documents/" + doc + "/stop");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(bj::parse(a.body).at("last_extraction_status").as_string(), "stopped");
  // The job is found by its output path, which is unique here because the earlier accepted request
  // wrote to another name.
  const auto stopped_job =
      pool()
          .exec("SELECT status, error FROM smart_ingest_jobs WHERE target_ref->>'output_path' = $1",
                {pg::text(root + "/stop.md")})
          .one();
  // The two rows end differently: the document reads "stopped", while its job reads "failed" and
  // carries the reason in its error text.
  EXPECT_EQ(stopped_job.get<std::string>(0), "failed");
  EXPECT_EQ(stopped_job.get<std::string>(1), "Extraction stopped by user.");
  EXPECT_EQ(call(first, "DELETE", "/api/smart-ingest/documents/" + doc).status, 204);

  // `q` is literal: "_" and "%" are characters of the name, no wildcards.
  document(first, "/src/plain.pdf", "/o/plain.md");
  // As an SQL pattern, "_" stands for any one character and "%" for any run of them, so either
  // would match all three names. Taken literally, each is found in just one.
  document(first, "/src/under_score.pdf", "/o/under.md");
  document(first, "/src/per%cent.pdf", "/o/per.md");
  // `q` goes into the address as given, so the caller must encode it: "%25" reaches the backend as
  // "%". The "/src/" filter drops rows left by the extract requests above, whose temp paths might
  // themselves contain an underscore.
  auto listed = [&](const std::string& q) {
    std::vector<std::string> out;
    const auto page = bj::parse(call(first, "GET", "/api/smart-ingest/documents?q=" + q).body);
    for (const auto& d : page.at("items").as_array())
      if (d.at("source_path").as_string().starts_with("/src/"))
        out.emplace_back(d.at("source_path").as_string());
    return out;
  };
  EXPECT_EQ(listed("_"), (std::vector<std::string>{"/src/under_score.pdf"}));
  EXPECT_EQ(listed("%25"), (std::vector<std::string>{"/src/per%cent.pdf"}));
  EXPECT_EQ(listed("plain").size(), 1u);
}

TEST_F(SmartIngestOwners, TheSourceOfADocumentIsNeverReadThroughASwappedFolder) {
  zarvo_test::TempDir outside;
  fs::create_directories(dir.path / "r/sub");
  zarvo_test::write_file(dir.path / "r/sub/a.pdf", "inside");
  // Both folders hold a file of the same name, so after the swap the stored path still leads to an
  // existing file, and a 404 cannot be put down to a missing one.
  zarvo_test::write_file(outside.path / "a.pdf", "outside secret");
  const auto id = document(first, root + "/r/sub/a.pdf", root + "/a.md");
  // Read once before the swap, to show that the route serves this document while the folder is
  // real.
  EXPECT_EQ(call(first, "GET", "/api/smart-ingest/documents/" + id.str() + "/source").body, "inside");
  // The real folder has to move away first to free its name for the link. The row is untouched:
  // its stored path stays the same text and only what lies behind it changes.
  fs::rename(dir.path / "r/sub", dir.path / "r/moved");
  fs::create_directory_symlink(outside.path, dir.path / "r/sub");
  const auto a = call(first, "GET", "/api/smart-ingest/documents/" + id.str() + "/source");
  EXPECT_EQ(a.status, 404) << a.body;
  // The status alone would not show that the outside file's text stayed out of the answer, so the
  // error body is searched as well.
  EXPECT_EQ(a.body.find("outside secret"), std::string::npos);
}

}  // namespace
