// The video routes served on 127.0.0.1 over the test run's database, with a fake oEmbed server
// for titles and a fake Gemini for the worker: the submit's checks and their texts (all before
// any write), the rows and jobs one batch leaves, a refused video queuing nothing, each user's
// jobs spending that user's key, and the video defaults.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <filesystem>
#include <memory>
#include <string>

#include "auth/auth_user.hpp"
#include "backend/auth/auth_test_support.hpp"
#include "platform/jwt.hpp"
#include "platform/pg.hpp"
#include "services/ingest/smart_ingest_worker.hpp"
#include "services/llm/llm_key_service.hpp"
#include "support/fake_llm_server.hpp"
#include "support/gemini_wire.hpp"
#include "support/http_client.hpp"
#include "support/pg_harness.hpp"
#include "support/test_util.hpp"

namespace {

namespace pg = platform::pg;
namespace fs = std::filesystem;
namespace bj = boost::json;
namespace worker = zarvo_backend::services::smart_ingest_worker;
using platform::Uuid;
using zarvo_test::Reply;

// Drives the video endpoints over HTTP through a backend started anew for each test, after the job
// and document tables are emptied and the settings row is reset. Requests are built around one
// temporary folder that is both output folder and write root, unless a test names another folder.
// The tests then read the tables directly, to check the stored rows as well as the answers. Titles
// depend on the video id alone, so expected file names can be written out by hand. A test that
// needs another application state passes it to start, which replaces the running backend.
class SmartIngestYoutubeRoutes : public zarvo_test::DatabaseSuite {
 protected:
  void SetUp() override {
    pool().exec("DELETE FROM smart_ingest_jobs");
    pool().exec("DELETE FROM extracted_documents");
    // The settings row is updated, not inserted, so it must already exist. Without the reset, the
    // model saved by the settings test could reach the batch test, which expects gemini-2.5-flash.
    pool().exec(
        "UPDATE smart_ingest_youtube_settings SET model = 'gemini-2.5-flash', default_output_dir = NULL");
    // Titles by video id: "t-<id>" answers that title, anything else 404.
    oembed_.set_responder([](const zarvo_test::RecordedRequest& r) -> std::optional<Reply> {
      const auto at = r.target.find("t-");
      if (at == std::string::npos) return Reply::json(404, "{}");
      // The title stops at the next '%' or '&', so "t-one&" gives "Title t-one". With neither
      // present, end is npos and substr cuts the oversized length to the rest of the target.
      const auto end = r.target.find_first_of("%&", at);
      return Reply::json(200, bj::serialize(bj::object{{"title", "Title " + r.target.substr(at, end - at)}}));
    });
    start(zarvo_auth_test::state_on(shared_pool()));
    root = dir.path.string();
  }
  void start(zarvo_backend::AppState state) {
    state.oembed_base_url = oembed_.url();
    // The old backend is destroyed first; assigning the new one alone would build it while the old
    // one was still running.
    backend_.reset();
    backend_ = std::make_unique<zarvo_auth_test::RunningBackend>(std::move(state));
  }
  // The path is relative to /api/smart-ingest. An empty body is sent as no body, and without a
  // token no authorization header goes out.
  zarvo_test::HttpAnswer call(const std::string& method, const std::string& path,
                              const std::string& body = "",
                              const std::optional<std::string>& token = std::nullopt) {
    std::vector<std::pair<std::string, std::string>> headers{{"content-type", "application/json"}};
    if (token) headers.emplace_back("authorization", "Bearer " + *token);
    return zarvo_test::http_request(method, backend_->url("/api/smart-ingest" + path), headers,
                                    body.empty() ? std::nullopt : std::optional<std::string>(body));
  }
  // A wrong status is reported together with the body, and the text is still read; a body without
  // error.message makes at() throw.
  std::string refusal(const zarvo_test::HttpAnswer& a, long status = 400) {
    EXPECT_EQ(a.status, status) << a.body;
    return std::string(bj::parse(a.body).at("error").at("message").as_string());
  }
  // A submit body: the URLs as a JSON array text, the folder, and further members.
  std::string submit_body(const std::string& urls, const std::string& extra = "",
                          const std::string& folder = "") {
    // Everything is pasted in unescaped: urls must already be JSON, extra must begin with a comma,
    // and the folder may hold no quotes or backslashes. submit_body("[]", R"(,"model":"m")") gives
    // urls, output_folder and fs_write_roots, followed by "model":"m".
    return R"({"urls":)" + urls + R"(,"output_folder":")" + (folder.empty() ? root : folder) +
           R"(","fs_write_roots":[")" + root + R"("])" + extra + "}";
  }
  std::int64_t count(const std::string& sql) { return pool().exec(sql).one().get<std::int64_t>(0); }
  void expect_nothing_written() {
    EXPECT_EQ(count("SELECT count(*) FROM extracted_documents"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM smart_ingest_jobs"), 0);
  }

  zarvo_test::FakeLlmServer oembed_;
  zarvo_test::TempDir dir;
  std::string root;
  // Declared last, so it is destroyed first, while the title server and the folder it works with
  // still exist.
  std::unique_ptr<zarvo_auth_test::RunningBackend> backend_;
};

TEST_F(SmartIngestYoutubeRoutes, EveryCheckComesBeforeAnyWrite) {
  zarvo_test::write_file(dir.path / "plain.txt", "x");
  // This folder beside the temporary one must exist, or the "outside" case would fail as a missing
  // folder. Its path in that case begins with the root's own text, so only a check on the resolved
  // path can refuse it.
  fs::create_directories(dir.path / "../outside-104");
  // Builds a0 to a50, which is 51 URLs and one over the cap; only the first goes in without a
  // comma before it.
  std::string fifty_one = "[";
  for (int i = 0; i < 51; ++i)
    fifty_one += std::string(i ? "," : "") + "\"https://youtu.be/a" + std::to_string(i) + "\"";
  fifty_one += "]";
  const std::string good = R"(["https://youtu.be/t-one"])";
  // Each body breaks the rule its label names, and the exact message shows which check answered. A
  // list of blanks has entries but no usable URL, hence its own text, and the bad URL is quoted
  // back with its outer spaces removed.
  const struct {
    const char* what;
    std::string body;
    std::string message;
  } cases[] = {
      {"no urls", submit_body("[]"), "urls must contain at least one URL."},
      {"51 urls", submit_body(fifty_one), "too many URLs in a single submit (51); cap is 50."},
      {"empty write roots",
       R"({"urls":["https://youtu.be/x"],"output_folder":")" + root + R"(","fs_write_roots":["",""]})",
       "fs_write_roots must contain at least one directory."},
      {"missing folder", submit_body(good, "", root + "/nope"),
       "output_folder cannot be canonicalized (No such file or directory (os error 2)); does the folder "
       "exist?"},
      {"not a folder", submit_body(good, "", root + "/plain.txt"), "output_folder must be a directory."},
      {"outside", submit_body(good, "", root + "/../outside-104"),
       "output_folder is outside the supplied Write Allowlist."},
      {"only blanks", submit_body(R"(["", "  ", "\t"])"), "urls must contain at least one non-empty URL."},
      {"one bad url", submit_body(R"(["https://youtu.be/t-one", " https://vimeo.com/1 "])"),
       "Not a recognisable YouTube URL: https://vimeo.com/1"},
      {"model with a slash", submit_body(good, R"(,"model":"models/x")"),
       "model must be a Gemini model name made only of ASCII letters, digits, '.', '_' and '-' "
       "([A-Za-z0-9._-]+)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(refusal(call("POST", "/youtube/submit", c.body)), c.message);
  }
  // Counted once after all the cases, since a row written by an earlier one would still be there.
  expect_nothing_written();
  EXPECT_TRUE(oembed_.requests().empty()) << "no title is looked up before the checks pass";
  // This body has no output_folder or fs_write_roots and is answered 422, not the 400 of the cases
  // above.
  EXPECT_EQ(call("POST", "/youtube/submit", R"({"urls":["x"]})").status, 422);
  fs::remove_all(dir.path / "../outside-104");
}

TEST_F(SmartIngestYoutubeRoutes, ABatchQueuesOneJobPerUrlAndSharesRowsOfOneFile) {
  // 50 entries, most of them blank, are accepted.
  std::string urls = R"([" https://youtu.be/t-one ", "https://www.youtube.com/watch?v=t-two&list=x",
                         "https://youtube.com/shorts/noTitle", "https://youtu.be/t-one")";
  // Four real entries and 46 blanks make exactly 50, the cap. Once trimmed, the first and the
  // fourth are the same URL.
  for (int i = 0; i < 46; ++i) urls += R"(,"  ")";
  urls += "]";
  const auto a = call("POST", "/youtube/submit",
                      submit_body(urls, R"(,"model":"  ","system_prompt_override":"  Be brief.  ")"));
  ASSERT_EQ(a.status, 202) << a.body;
  const auto jobs = bj::parse(a.body).at("jobs").as_array();
  // Blanks are dropped and the repeated URL keeps a job of its own. The assertion stops the test
  // before the indexes up to 3 are used.
  ASSERT_EQ(jobs.size(), 4u);
  const auto at = [&](std::size_t i, const char* key) { return std::string(jobs[i].at(key).as_string()); };
  EXPECT_EQ(at(0, "url"), "https://youtu.be/t-one");
  EXPECT_EQ(at(0, "video_id"), "t-one");
  // The name is the title in file form, then the video id: "Title t-one" gives title-t-one, and
  // "-t-one.md" follows. The third video gets a 404 for its title, so its name starts with "video"
  // instead.
  EXPECT_EQ(at(0, "expected_output_path"), root + "/title-t-one-t-one.md");
  EXPECT_EQ(at(1, "expected_output_path"), root + "/title-t-two-t-two.md");
  EXPECT_EQ(at(2, "expected_output_path"), root + "/video-noTitle.md");
  // Entries that lead to the same file share one document row, so four jobs stand against three
  // documents.
  EXPECT_EQ(at(3, "document_id"), at(0, "document_id"));
  EXPECT_NE(at(3, "job_id"), at(0, "job_id"));
  EXPECT_EQ(count("SELECT count(*) FROM smart_ingest_jobs WHERE status = 'queued'"), 4);
  EXPECT_EQ(count("SELECT count(*) FROM extracted_documents WHERE last_extraction_status = 'pending'"), 3);
  // The id comes out of the JSON answer as text, so it is bound as text and cast to uuid by the
  // database.
  const auto target =
      bj::parse(pool()
                    .exec("SELECT target_ref::text FROM smart_ingest_jobs WHERE id = $1::text::uuid",
                          {pg::text(at(1, "job_id"))})
                    .one()
                    .get<std::string>(0));
  EXPECT_EQ(target.at("model"), "gemini-2.5-flash") << "a blank model takes the settings' model";
  // The submit trims the prompt before storing it; the worker uses a stored prompt as it stands.
  EXPECT_EQ(target.at("system_prompt_override"), "Be brief.");
  // The request carried no token, so the job belongs to the default user.
  EXPECT_EQ(target.at("user_id"), zarvo_backend::auth::kDefaultUserId);
  EXPECT_TRUE(target.at("template_id").is_null());
  const auto row =
      pool()
          .exec("SELECT video_title, source_path FROM extracted_documents WHERE id = $1::text::uuid",
                {pg::text(at(1, "document_id"))})
          .one();
  EXPECT_EQ(row.get<std::string>(0), "Title t-two");
  // The URL is kept as submitted, with its list parameter, though the video id was taken out of
  // it.
  EXPECT_EQ(row.get<std::string>(1), "https://www.youtube.com/watch?v=t-two&list=x");
  // The three include the look-up that was answered 404, so a missing title is not asked for
  // again.
  EXPECT_EQ(oembed_.requests().size(), 3u) << "one look-up per distinct URL";

  // A re-submission clears the step and error of the row it shares, keeps its id and attempts.
  pool().exec(
      "UPDATE extracted_documents SET last_extraction_status = 'failed', error_kind = 'gemini_call', "
      "error_message = 'x', current_step = 'streaming', step_started_at = now(), attempt_count = 3");
  const auto b = call("POST", "/youtube/submit",
                      submit_body(R"(["https://youtu.be/t-one"])", R"(,"system_prompt_override":"   ")"));
  ASSERT_EQ(b.status, 202) << b.body;
  EXPECT_EQ(std::string(bj::parse(b.body).at("jobs").at(0).at("document_id").as_string()),
            at(0, "document_id"));
  const auto again = pool()
                         .exec(
                             "SELECT last_extraction_status, error_kind, current_step, attempt_count "
                             "FROM extracted_documents WHERE id = $1::text::uuid",
                             {pg::text(at(0, "document_id"))})
                         .one();
  EXPECT_EQ(again.get<std::string>(0), "pending");
  EXPECT_TRUE(again.is_null(1));
  EXPECT_TRUE(again.is_null(2));
  EXPECT_EQ(again.get<std::int32_t>(3), 3);
  // The arrow operator yields a JSON null for a member that is present and null, but an SQL NULL
  // for an absent one, which this comparison would not count. The first four jobs hold "Be
  // brief.", so only the re-submission matches.
  EXPECT_EQ(
      count("SELECT count(*) FROM smart_ingest_jobs WHERE target_ref->'system_prompt_override' = 'null'"), 1);
}

TEST_F(SmartIngestYoutubeRoutes, ARefusedThirdVideoQueuesNothing) {
  const std::string three =
      R"(["https://youtu.be/t-one","https://youtu.be/t-two","https://youtu.be/t-three"])";
  // The third's file is locked.
  const Uuid locked = Uuid::v4();
  // extracted_path must equal the path the submit will work out from the title "Title t-three", or
  // the lock would not be met.
  pool().exec(
      "INSERT INTO extracted_documents (id, source_path, extracted_path, last_extraction_status, locked_at) "
      "VALUES ($1, 'u', $2, 'succeeded', now())",
      {pg::uuid(locked), pg::text(root + "/title-t-three-t-three.md")});
  EXPECT_EQ(refusal(call("POST", "/youtube/submit", submit_body(three))),
            "Lineage row for title-t-three-t-three.md is locked (" + locked.str() +
                "); unlock before re-extracting.");
  // The one document is the locked row inserted above; the two acceptable videos ahead of it left
  // nothing.
  EXPECT_EQ(count("SELECT count(*) FROM extracted_documents"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM smart_ingest_jobs"), 0);

  // The third's file exists without a row.
  pool().exec("DELETE FROM extracted_documents");
  // With its row deleted, the file has no owner in the table, so the submit must refuse to
  // overwrite it.
  zarvo_test::write_file(dir.path / "title-t-three-t-three.md", "left behind");
  EXPECT_EQ(refusal(call("POST", "/youtube/submit", submit_body(three))),
            "output_path already exists on disk and is not owned by a lineage row; refusing to overwrite (" +
                root + "/title-t-three-t-three.md).");
  expect_nothing_written();
  EXPECT_EQ(zarvo_test::read_file(dir.path / "title-t-three-t-three.md"), "left behind");
}

TEST_F(SmartIngestYoutubeRoutes, EachUsersJobsSpendThatUsersKey) {
  // Stays set for the whole test, because keys are saved in the first loop and used when the jobs
  // run in the second.
  zarvo_test::ScopedEnv encryption{"ENCRYPTION_KEY", "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY="};
  const auto key = zarvo_auth_test::TestKey::ec();
  auto state = zarvo_auth_test::state_on(shared_pool());
  state.jwt_key =
      std::make_shared<platform::jwt::PublicKey>(platform::jwt::PublicKey::from_pem(key.public_pem));
  // Replaces the backend from SetUp with one that holds the public half of the key signing the
  // tokens below.
  start(std::move(state));
  zarvo_test::FakeLlmServer gemini;
  const Uuid users[] = {Uuid::v4(), Uuid::v4()};
  for (int i = 0; i < 2; ++i) {
    // The token's sub is the user id that the job will carry, and it expires 300 seconds from now.
    const auto token =
        zarvo_auth_test::sign(key, "ES256",
                              R"({"sub":")" + users[i].str() + R"(","aud":"authenticated","exp":)" +
                                  std::to_string(zarvo_auth_test::now_s() + 300) + "}");
    // The job brings its own prompt, so its run does not depend on the templates in the database.
    const auto a = call("POST", "/youtube/submit",
                        submit_body(R"(["https://youtu.be/t-u)" + std::to_string(i) + R"("])",
                                    R"(,"system_prompt_override":"P")"),
                        token);
    ASSERT_EQ(a.status, 202) << a.body;
    // The key is saved only after the submit was accepted: queuing works without one, and it is
    // the run that needs it.
    auto tx = pool().begin();
    zarvo_backend::services::llm_key_service::save_key(
        tx, users[i], "gemini", "key-of-user-" + std::to_string(i), std::nullopt, std::nullopt);
    tx.commit();
    gemini.push(Reply::sse(
        {zarvo_test::gemini_wire::candidate({zarvo_test::gemini_wire::text_part("# S")}, "STOP")}));
  }
  auto config = worker::SmartIngestWorkerConfig::defaults();
  // The worker runs inside the test and not in the backend, so its own configuration must point at
  // the fakes.
  config.youtube.gemini_base_url = gemini.url();
  config.youtube.oembed_base_url = oembed_.url();
  for (int i = 0; i < 2; ++i) {
    const auto job = worker::dequeue_next_job(pool());
    ASSERT_TRUE(job);
    EXPECT_EQ(worker::run_dequeued_job(pool(), config, *job).kind,
              zarvo_backend::services::gated_job_worker::JobResult::Kind::Done);
  }
  const auto seen = gemini.requests();
  ASSERT_EQ(seen.size(), 2u);
  // Both jobs ran under one configuration, so the key followed the job's user_id. The indexes also
  // rely on the jobs being taken in the order they were queued.
  EXPECT_EQ(seen[0].header("x-goog-api-key"), "key-of-user-0");
  EXPECT_EQ(seen[1].header("x-goog-api-key"), "key-of-user-1");
  EXPECT_EQ(zarvo_test::read_file(dir.path / "title-t-u1-t-u1.md"), "# S");
}

TEST_F(SmartIngestYoutubeRoutes, TheVideoDefaultsChangeOnlyWhatIsGiven) {
  const auto before = bj::parse(call("GET", "/youtube/settings").body).as_object();
  EXPECT_EQ(before.at("id"), 1);
  EXPECT_EQ(before.at("model"), "gemini-2.5-flash");
  EXPECT_TRUE(before.at("default_output_dir").is_null());
  // An empty patch changes no value but still counts as an update, so updated_at moves.
  const auto same = call("PATCH", "/youtube/settings", "{}");
  ASSERT_EQ(same.status, 200) << same.body;
  const auto after = bj::parse(same.body).as_object();
  EXPECT_EQ(after.at("model"), "gemini-2.5-flash");
  EXPECT_NE(after.at("updated_at"), before.at("updated_at"));
  // Here a blank model is an error, while a submit takes it as a request for the settings' model.
  EXPECT_EQ(
      refusal(call("PATCH", "/youtube/settings", R"({"model":"   ","default_output_dir":"/x"})")),
      "model cannot be blank. Pick a Gemini model (e.g. \"gemini-2.5-flash\") or omit the field to leave it "
      "unchanged.");
  EXPECT_EQ(call("PATCH", "/youtube/settings", R"({"model":"a/b"})").status, 400);
  const auto set = bj::parse(
      call("PATCH", "/youtube/settings", R"({"model":"gemini-2.5-pro","default_output_dir":""})").body);
  EXPECT_EQ(set.at("model"), "gemini-2.5-pro");
  // An empty folder is stored as an empty string and is not turned back into null.
  EXPECT_EQ(set.at("default_output_dir"), "");
  // A null model counts as not given, so the value saved just before stays.
  const auto kept = bj::parse(call("PATCH", "/youtube/settings", R"({"model":null})").body);
  EXPECT_EQ(kept.at("model"), "gemini-2.5-pro");
}

}  // namespace
