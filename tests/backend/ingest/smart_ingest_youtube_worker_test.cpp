// The worker's video jobs against a fake Gemini on 127.0.0.1: the system prompt each job is
// given (its own, its template's, the default template's) and the errors of a job that has none
// or names a template that is gone.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <string>

#include "platform/pg.hpp"
#include "services/ingest/smart_ingest_worker.hpp"
#include "services/llm/llm_key_service.hpp"
#include "support/fake_llm_server.hpp"
#include "support/gemini_wire.hpp"
#include "support/pg_harness.hpp"
#include "support/test_util.hpp"

namespace {

namespace pg = platform::pg;
namespace bj = boost::json;
namespace worker = zarvo_backend::services::smart_ingest_worker;
namespace yt = zarvo_backend::services::smart_ingest_youtube_engine;
using platform::Uuid;
using zarvo_backend::services::gated_job_worker::JobResult;
using zarvo_test::Reply;

// Runs video jobs directly in the test process, without the HTTP routes, and checks which system
// prompt reaches Gemini. SetUp empties the tables, saves a key for the configured user and gives
// both fakes a standing answer. run_job then inserts a job row, dequeues and runs it, and returns
// the row's error with the prompt that was sent. The order of the runs matters: the first needs an
// empty template table, and a later one needs the named template deleted.
class SmartIngestYoutubeWorker : public zarvo_test::DatabaseSuite {
 protected:
  void SetUp() override {
    pool().exec("DELETE FROM smart_ingest_jobs");
    pool().exec("DELETE FROM extracted_documents");
    pool().exec("DELETE FROM smart_ingest_prompt_templates");
    config_ = worker::SmartIngestWorkerConfig::defaults();
    config_.youtube.gemini_base_url = gemini_.url();
    config_.youtube.oembed_base_url = oembed_.url();
    // With a single attempt a failure is final; a job put back for another try could be taken by
    // the next run_job.
    config_.max_attempts = 1;
    // The users table is not emptied between tests, so the row may already be there.
    pool().exec("INSERT INTO users (user_id) VALUES ($1) ON CONFLICT DO NOTHING",
                {pg::uuid(config_.user_id)});
    auto tx = pool().begin();
    zarvo_backend::services::llm_key_service::save_key(tx, config_.user_id, "gemini", "worker-key",
                                                       std::nullopt, std::nullopt);
    // run_job works through the pool, outside this transaction, so the key must be committed
    // first.
    tx.commit();
    oembed_.set_fallback(Reply::json(404, "{}"));
    gemini_.set_fallback(Reply::sse(
        {zarvo_test::gemini_wire::candidate({zarvo_test::gemini_wire::text_part("# ok")}, "STOP")}));
  }
  Uuid add_template(const std::string& name, const std::string& content, bool is_default) {
    return pool()
        .exec(
            "INSERT INTO smart_ingest_prompt_templates (name, content, is_default) VALUES ($1, $2, $3) "
            "RETURNING id",
            {pg::text(name), pg::text(content), pg::boolean(is_default)})
        .one()
        .get<Uuid>(0);
  }
  // Queues one job (the target as JSON text), runs it, and answers the job row's error (empty
  // on success) and the system prompt Gemini was given (empty when none was asked).
  std::pair<std::string, std::string> run_job(const std::string& extra,
                                              const std::string& model = "gemini-2.5-flash") {
    // The counter gives each run a fresh file, v-1.md, then v-2.md, so no run meets the output of
    // an earlier one.
    const std::string out = (dir_.path / ("v-" + std::to_string(++n_) + ".md")).string();
    // Writing the target by hand lets a case leave members out or give a template_id that is no
    // uuid. extra must be empty or begin with a comma. No user_id is given, so the key saved for
    // the configured user is the one spent.
    const std::string target =
        R"({"kind":"extract_youtube_url","url":"https://youtu.be/abc","video_id":"abc",)"
        R"("output_path":")" +
        out + R"(","model":")" + model + "\"" + extra + "}";
    pool().exec("INSERT INTO smart_ingest_jobs (id, target_ref) VALUES ($1, $2)",
                {pg::uuid(Uuid::v4()), pg::jsonb(target)});
    // Remembered so that a run which never asks Gemini returns an empty prompt and not the one
    // from the run before.
    const std::size_t before = gemini_.requests().size();
    const auto job = worker::dequeue_next_job(pool());
    EXPECT_TRUE(job);
    const auto result = worker::run_dequeued_job(pool(), config_, *job);
    const auto row =
        pool().exec("SELECT error FROM smart_ingest_jobs WHERE id = $1", {pg::uuid(job->id)}).one();
    std::string error = row.is_null(0) ? "" : row.get<std::string>(0);
    // Ties the two results together: the job must be Done exactly when its row holds no error.
    EXPECT_EQ(result.kind == JobResult::Kind::Done, error.empty()) << error;
    std::string prompt;
    const auto seen = gemini_.requests();
    if (seen.size() > before)
      prompt = std::string(
          bj::parse(seen.back().body).at("systemInstruction").at("parts").at(0).at("text").as_string());
    return {error, prompt};
  }

  // As a member it is set before SetUp saves the key, and as the first one it is restored last.
  zarvo_test::ScopedEnv encryption_{"ENCRYPTION_KEY", "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY="};
  zarvo_test::FakeLlmServer gemini_;
  zarvo_test::FakeLlmServer oembed_;
  zarvo_test::TempDir dir_;
  worker::SmartIngestWorkerConfig config_;
  int n_ = 0;
};

TEST_F(SmartIngestYoutubeWorker, ResolvesEachJobsPromptInOrder) {
  const std::string none_default =
      "Bad request: No default prompt template configured and no override provided. Set a default in "
      "Settings "
      "\u2192 Smart Ingestion \u2192 YouTube or include a system_prompt_override.";
  // Must run before a template is added: the blank prompt and the null template are passed over,
  // and no default is left to use.
  EXPECT_EQ(run_job(R"(,"system_prompt_override":"   ","template_id":null)").first, none_default);
  // Both templates exist during the cases, so the prompt that arrives shows which one was chosen.
  const Uuid fallback = add_template("fallback", "Default prompt", true);
  const Uuid named = add_template("named", "Named prompt", false);
  // A prompt made of spaces and line breaks counts as blank, but one with text is sent with its
  // outer spaces. A template_id that is no uuid is treated like a missing one and leads to the
  // default.
  const struct {
    const char* what;
    std::string extra;
    std::string prompt;
  } cases[] = {
      {"own prompt, untrimmed", R"(,"system_prompt_override":" Own ","template_id":")" + named.str() + "\"",
       " Own "},
      {"blank own prompt: the template",
       R"(,"system_prompt_override":" \n","template_id":")" + named.str() + "\"", "Named prompt"},
      {"no template: the default", R"(,"system_prompt_override":null,"template_id":null)", "Default prompt"},
      {"not a uuid: the default", R"(,"template_id":"nope")", "Default prompt"},
      {"members absent: the default", "", "Default prompt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [error, prompt] = run_job(c.extra);
    EXPECT_EQ(error, "");
    EXPECT_EQ(prompt, c.prompt);
  }
  pool().exec("DELETE FROM smart_ingest_prompt_templates WHERE id = $1", {pg::uuid(named)});
  // A well-formed id whose template is gone is an error, although the default still exists; only
  // "nope" and missing ids fall back to it.
  EXPECT_EQ(run_job(R"(,"template_id":")" + named.str() + "\"").first, "Not found: not found");
  (void)fallback;
  // The worker checks the model name itself, since this row did not pass through a submit. rfind
  // with position 0 matches only at the start, so the rest of the message is left open.
  EXPECT_EQ(run_job("", "a/b").first.rfind("Bad request: model must be", 0), 0u);
}

}  // namespace
