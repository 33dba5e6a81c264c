// Extraction runs over HTTP on 127.0.0.1 with the real database and an OpenAI-compatible fake
// model server: pasted text and a converted document's Markdown read into pending changes (creates,
// updates of the changed fields only, members that are no field dropped, values that fail
// validation left out), approve-all and reject-all, a rerun that withdraws the replaced run's
// changes, malformed answers and a silent model failing the run with nothing queued and the gate's
// permit free again, ownership answered as missing, the type's deletion taking its runs, and the
// settings.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "backend/agent/local_conversation.hpp"
#include "backend/entities/api/entity_api_support.hpp"
#include "services/ingest/structured/extraction_run_service.hpp"
#include "services/llm/local_provider_service.hpp"
#include "services/processes/process_gate.hpp"
#include "support/fake_llm_server.hpp"
#include "support/openai_scripts.hpp"

namespace {

namespace bj = boost::json;
namespace pg = platform::pg;
namespace sse = zarvo_test::openai_sse;
using platform::Uuid;
using zarvo_test::Reply;

// None of the fields is required, so a row holding only a sku, such as {"sku":"R-1"}, can still be
// proposed as a create.
constexpr const char* kFields = R"([{"name":"sku","field_type":"text","required":false},
  {"name":"name","field_type":"text","required":false},
  {"name":"price","field_type":"number","required":false}])";

// An answer streamed in two pieces, as a model writes it.
Reply answer(const std::string& json) {
  // The cut is made by byte count and usually lands in the middle of a JSON token, so the backend
  // has to join the streamed pieces before it parses the answer. The answers scripted here are
  // plain ASCII, so no character is split.
  const auto half = json.size() / 2;
  return Reply::sse({sse::text(json.substr(0, half)), sse::text(json.substr(half)), sse::usage(10, 5),
                     std::string(sse::kDone)});
}

// Runs are started over HTTP and end in the background, so a test scripts the model's answer
// first, starts the run, and polls it with finished() before it looks at the results. A run
// started before its answer is pushed would race with the script.
class ExtractRuns : public zarvo_entity_api_test::EntityApiSuite {
 protected:
  // The order matters: the user must exist before the environment variable names it, and the
  // variable is set before the backend starts. The fake server must be up before the provider row
  // that points at it is made.
  void SetUp() override {
    caller_ = new_user();
    // The caller signs in as itself: its model is its own active local provider.
    acting_ = std::make_unique<zarvo_auth_test::ScopedEnv>("ZARVO_USER_ID", caller_.str().c_str());
    backend_ = std::make_unique<zarvo_auth_test::RunningBackend>(zarvo_test::chat_state(shared_pool()));
    llm_ = std::make_unique<zarvo_test::FakeLlmServer>();
    namespace lp = zarvo_backend::services::local_provider_service;
    // Both settings are made for caller_, the same user the requests act as, so that the runs talk
    // to the fake server.
    lp::set_active(pool(), caller_, zarvo_test::fake_local_provider(pool(), caller_, *llm_));
    lp::set_use_local(pool(), caller_, true);
  }
  // The backend goes first, while the model server it may still be reading from and the variable
  // naming its user still exist.
  void TearDown() override {
    backend_.reset();
    llm_.reset();
    acting_.reset();
  }

  // A type keyed on "sku" with one stored row; its id.
  Uuid keyed_type(const std::string& name = "Product") {
    // The match key is set before the row is stored. It is what lets an extracted row with sku P-1
    // be recognised as this stored row and become an update, while another sku becomes a create.
    // The checks are EXPECT and not ASSERT because a fatal assertion cannot be used in a function
    // that returns a value.
    const auto type = create_type(name, kFields);
    EXPECT_EQ(
        call("PATCH", "/api/orchestration/entity-types/" + type.str(), R"({"match_key_fields":["sku"]})")
            .status,
        200);
    EXPECT_EQ(call("POST", "/api/orchestration/entity-types/" + type.str() + "/rows",
                   R"({"data":{"sku":"P-1","name":"Old","price":5}})")
                  .status,
              201);
    return type;
  }

  // The reply to a successful start describes the run as it was queued, not its result; pass it to
  // finished() for that. On any other status the returned object holds just "error", so reading
  // "run_id" from it throws.
  bj::object paste(const Uuid& type, const std::string& text, int expected = 200) {
    auto r = call("POST", "/api/extract/runs/from_paste",
                  bj::serialize(bj::object{{"entity_type_id", type.str()}, {"text", text}}));
    EXPECT_EQ(r.status, expected) << r.body;
    return r.status == 200 ? json(r).as_object() : bj::object{{"error", json(r).at("error")}};
  }

  // The run once it ended.
  bj::object finished(const bj::object& run) {
    // The path is built from "run_id", so the object may be the reply to a start, to a rerun or an
    // earlier read of the run.
    const std::string path = "/api/extract/runs/" + std::string(run.at("run_id").as_string());
    // Polls up to 400 times, 25 ms apart, so it waits about 10 s plus the time of the requests.
    // Any status other than queued or running counts as ended, failed and cancelled included; the
    // caller checks which one it was.
    for (int i = 0; i < 400; ++i) {
      auto now = json(call("GET", path)).as_object();
      const auto status = now.at("status").as_string();
      if (status != "queued" && status != "running") return now;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // After the time is up the test is marked failed and an empty object is returned, so the
    // caller's next at() throws instead of checking a run that is still going.
    ADD_FAILURE() << "run did not end";
    return {};
  }

  std::string run_path(const bj::object& run, const std::string& tail = "") {
    return "/api/extract/runs/" + std::string(run.at("run_id").as_string()) + tail;
  }

  // Filters the list of pending changes down to one run. Changes that were approved or rejected
  // are not in that list, so an empty result means that nothing is left to decide, not that
  // nothing was ever proposed.
  bj::array pending_of(const bj::object& run) {
    bj::array out;
    const auto list = json(call("GET", "/api/orchestration/pending-changes?status=pending"));
    // contains() is asked first because a change that did not come from an extraction may lack the
    // member, and at() would throw on it.
    for (const auto& c : list.as_array())
      if (c.as_object().contains("extraction_run_id") && c.at("extraction_run_id") == run.at("run_id"))
        out.push_back(c);
    return out;
  }

  std::unique_ptr<zarvo_test::FakeLlmServer> llm_;
};

TEST_F(ExtractRuns, PastedTextBecomesCreatesAndUpdatesOfChangedFieldsAndApproveAllWritesThem) {
  const auto type = keyed_type();
  // Each row takes another path. P-1 matches the stored row (Old, 5): the name differs and the
  // price does not, so the update carries the name alone, and "colour" is dropped as no field. P-2
  // matches nothing and becomes a create. P-3 has a price that is no number, so the whole row is
  // dropped.
  llm_->push(answer(R"({"rows":[
    {"values":{"sku":"P-1","name":"New","price":5,"colour":"red"},"confidence":{"name":0.9,"price":0.7}},
    {"values":{"sku":"P-2","name":"Fresh","price":2},"confidence":{"sku":1}},
    {"values":{"sku":"P-3","price":"NaN"}}]})"));
  const auto started = paste(type, "P-1 is now called New. P-2 Fresh costs 2.");
  EXPECT_EQ(started.at("status"), "queued");
  const auto run = finished(started);
  EXPECT_EQ(run.at("status"), "succeeded") << bj::serialize(run);
  // All three rows count as extracted, the refused one too: 3 = 1 create + 1 update + 1 dropped.
  // Only the first two are pending.
  EXPECT_EQ(run.at("rows_extracted").as_int64(), 3);
  EXPECT_EQ(run.at("members_dropped").as_int64(), 1);
  EXPECT_EQ(run.at("creates_proposed").as_int64(), 1);
  EXPECT_EQ(run.at("updates_proposed").as_int64(), 1);
  EXPECT_EQ(run.at("rows_dropped").as_int64(), 1);
  EXPECT_EQ(run.at("pending_count").as_int64(), 2);
  // The warnings are searched as text, so the test asks that the refused field is named without
  // fixing the wording.
  EXPECT_NE(bj::serialize(run.at("warnings")).find("price"), std::string::npos);
  // The model read the pasted text.
  ASSERT_EQ(llm_->requests().size(), 1u);
  EXPECT_NE(llm_->requests()[0].body.find("P-2 Fresh costs 2."), std::string::npos);

  const auto changes = pending_of(run);
  ASSERT_EQ(changes.size(), 2u);
  for (const auto& c : changes) {
    EXPECT_EQ(c.at("source_type"), "extraction");
    EXPECT_EQ(c.at("source_id"), run.at("run_id"));
    // Each change carries the number of changes of its whole run, here 2, and not a number of its
    // own.
    EXPECT_EQ(c.at("extraction_run_change_count").as_int64(), 2);
    if (c.at("change_type") == "update") {
      // Comparing the whole serialized object also proves that the unchanged price and the sku are
      // absent, which a check of "name" alone would not.
      EXPECT_EQ(bj::serialize(c.at("proposed_values")), R"({"name":"New"})");
      EXPECT_EQ(c.at("field_confidence").at("name").as_double(), 0.9);
    } else {
      EXPECT_FALSE(c.at("proposed_values").as_object().contains("colour"));
      EXPECT_EQ(c.at("proposed_values").at("name"), "Fresh");
    }
  }
  // The run and its process refer to each other: the run gives "process_id", and the process gives
  // the run's id as its "object_id".
  const auto process =
      json(call("GET", "/api/processes/" + std::string(run.at("process_id").as_string()))).as_object();
  EXPECT_EQ(process.at("kind"), "extract");
  EXPECT_EQ(process.at("object_id"), run.at("run_id"));

  auto approved = call("POST", run_path(run, "/approve_all"));
  ASSERT_EQ(approved.status, 200) << approved.body;
  EXPECT_EQ(approved.body, R"({"processed":2})");
  const auto rows = json(call("GET", "/api/orchestration/entity-types/" + type.str() + "/rows"));
  // A map keyed by sku makes the comparison independent of the order in which the rows are listed.
  // It also shows that P-1 was changed in place and that P-3 was not stored.
  std::map<std::string, std::string> names;
  for (const auto& r : rows.at("data").as_array())
    names[std::string(r.at("data").at("sku").as_string())] = std::string(r.at("data").at("name").as_string());
  EXPECT_EQ(names, (std::map<std::string, std::string>{{"P-1", "New"}, {"P-2", "Fresh"}}));
  // Approving again finds nothing pending and answers 0, so a repeated request does not write the
  // rows twice.
  EXPECT_EQ(call("POST", run_path(run, "/approve_all")).body, R"({"processed":0})");
  EXPECT_EQ(json(call("GET", run_path(run))).at("pending_count").as_int64(), 0);
}

TEST_F(ExtractRuns, RejectAllLeavesNonePendingAndRerunWithdrawsTheReplacedRunsChanges) {
  const auto type = keyed_type();
  llm_->push(answer(R"({"rows":[{"values":{"sku":"R-1"}}]})"));
  const auto first = finished(paste(type, "R-1"));
  // Rejecting answers with the number of changes it settled, in the same form as approving.
  EXPECT_EQ(call("POST", run_path(first, "/reject_all")).body, R"({"processed":1})");
  EXPECT_TRUE(pending_of(first).empty());

  llm_->push(answer(R"({"rows":[{"values":{"sku":"S-1"}},{"values":{"sku":"S-2"}}]})"));
  const auto second = finished(paste(type, "S-1 and S-2"));
  ASSERT_EQ(pending_of(second).size(), 2u);
  // The new answer is pushed before the rerun is asked for, since the replacement may call the
  // model as soon as it starts.
  llm_->push(answer(R"({"rows":[{"values":{"sku":"S-1","name":"Better"}}]})"));
  auto again = call("POST", run_path(second, "/rerun"), R"({"instructions":"Names too."})");
  ASSERT_EQ(again.status, 200) << again.body;
  const auto replacement = finished(json(again).as_object());
  EXPECT_EQ(replacement.at("status"), "succeeded");
  EXPECT_EQ(replacement.at("replaces_run_id"), second.at("run_id"));
  EXPECT_EQ(replacement.at("instructions"), "Names too.");
  // The two changes of the replaced run are withdrawn and only the replacement's single change is
  // left, so approving cannot store both versions of S-1.
  EXPECT_TRUE(pending_of(second).empty());
  EXPECT_EQ(pending_of(replacement).size(), 1u);
  EXPECT_NE(llm_->requests().back().body.find("Names too."), std::string::npos);
  // The rerun request carried only instructions, so finding the pasted text in the model's request
  // shows that the run kept its source text and read it again.
  EXPECT_NE(llm_->requests().back().body.find("S-1 and S-2"), std::string::npos);
  // A run can be replaced once. A second rerun is refused with the id of the run that replaced it,
  // so the caller can go on from there.
  auto twice = call("POST", run_path(second, "/rerun"), "{}");
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(message(twice),
            "Extraction run was already rerun as " + std::string(replacement.at("run_id").as_string()));
  // The replaced run's changes stay rejected (counted, not pending).
  const auto rejected =
      pool().exec("SELECT COUNT(*) FROM pending_entity_changes WHERE source_id = $1 AND status = 'rejected'",
                  {pg::uuid(*Uuid::parse(second.at("run_id").as_string()))});
  EXPECT_EQ(rejected.one().get<std::int64_t>(0), 2);
}

TEST_F(ExtractRuns, MalformedAnswersFailTheRunWithTheirMessageAndQueueNothing) {
  const auto type = keyed_type();
  // With 1000 as the budget, two of the 900 character paragraphs below do not fit together (900 +
  // 2 + 900), so the long text is cut into three passages. 1000 is also the smallest value the
  // setting accepts.
  ASSERT_EQ(call("PATCH", "/api/settings/extraction", R"({"passage_chars":1000})").status, 200);
  struct Case {
    std::vector<std::string> answers;
    std::string text;
    std::string error;
  };
  const std::string long_text =
      std::string(900, 'a') + "\n\n" + std::string(900, 'b') + "\n\n" + std::string(900, 'c');
  // Each case scripts as many answers as its text has passages: one for "X", three for the long
  // text. Rows are numbered from 1 in the message, so "B" is row 2; the first row is accepted
  // although its members are not wrapped in "values".
  const Case cases[] = {
      {{"Sorry, I cannot help."}, "X", "The model's answer is not JSON"},
      {{R"({"rows":[{"sku":"A"},"B"]})"}, "X", "Row 2 of the model's answer is not an object"},
      {{R"({"items":[]})"}, "X", "The model's answer has no \"rows\" list"},
      // Two good passages, then a bad one: the good ones' rows are not queued either.
      {{R"({"rows":[{"sku":"G-1"}]})", R"({"rows":[{"sku":"G-2"}]})", "[1,"}, long_text, "(passage 3)"},
  };
  for (const auto& c : cases) {
    for (const auto& a : c.answers) llm_->push(answer(a));
    const auto run = finished(paste(type, c.text));
    EXPECT_EQ(run.at("status"), "failed");
    // Searching for a part of the message lets the last case check just the passage number,
    // whatever the text around it says.
    EXPECT_NE(std::string(run.at("error").as_string()).find(c.error), std::string::npos) << run.at("error");
    EXPECT_EQ(run.at("pending_count").as_int64(), 0);
    // The count covers the passage that failed as well, so the last case gives 3 and not 2.
    EXPECT_EQ(run.at("passage_count").as_int64(), static_cast<std::int64_t>(c.answers.size()));
    EXPECT_TRUE(pending_of(run).empty());
  }
}

TEST_F(ExtractRuns, ASilentModelFailsTheRunAtTheIdleLimitAndFreesThePermit) {
  const auto type = keyed_type();
  // One second replaces the default of 120, which would outlast the wait in finished().
  ASSERT_EQ(call("PATCH", "/api/settings/extraction", R"({"idle_timeout_seconds":1})").status, 200);
  llm_->push(Reply::silence());
  const auto started = paste(type, "T-1");
  // While it waits on the model the run cannot be approved, rejected or rerun.
  ASSERT_TRUE(llm_->wait_for_requests(1, std::chrono::seconds(5)));
  // These requests have to arrive before the one second idle limit ends the run. Waiting for the
  // model's request just above makes sure that the run is already under way.
  EXPECT_EQ(call("POST", run_path(started, "/approve_all")).status, 409);
  EXPECT_EQ(call("POST", run_path(started, "/rerun"), "{}").status, 409);
  const auto t0 = std::chrono::steady_clock::now();
  const auto run = finished(started);
  // The bound is loose enough for a slow machine, yet far below the default limit, so passing it
  // shows that the changed setting reached the run.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(run.at("status"), "failed");
  EXPECT_EQ(run.at("error"), "The model sent nothing for 1 s (idle limit)");
  // The backend has to hang up on the silent server itself; a run marked failed with its
  // connection still open would not pass.
  EXPECT_TRUE(llm_->wait_for_early_closes(1, std::chrono::seconds(5)));
  // The backend runs inside the test's own process, so its gate can be read directly instead of
  // over HTTP.
  const auto& gate = *backend_->state().process_gate;
  // The run's status can be visible before its permit is returned, so this polls for up to about 2
  // s. When permits() equals limit(), no permit is held.
  for (int i = 0; i < 100 && gate.permits() != static_cast<std::size_t>(gate.limit()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(gate.permits(), static_cast<std::size_t>(gate.limit()));
  // The gate's writer records the outcome shortly after the permit was let go.
  const std::string process_path = "/api/processes/" + std::string(run.at("process_id").as_string());
  // Starts as null, which differs from "failed", so the loop asks at least once. It gives up after
  // about 4 s and leaves the last status for the check below.
  bj::value process_status;
  for (int i = 0; i < 200 && process_status != "failed"; ++i) {
    process_status = json(call("GET", process_path)).at("status");
    if (process_status != "failed") std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(process_status, "failed");
  // The slot really is free: the next run gets it.
  llm_->push(answer(R"({"rows":[{"values":{"sku":"T-2"}}]})"));
  EXPECT_EQ(finished(paste(type, "T-2")).at("status"), "succeeded");
}

TEST_F(ExtractRuns, StoppingTheRunsProcessCancelsItWhileTheModelIsSilent) {
  const auto type = keyed_type();
  // The idle limit is not lowered here, so a run that ends within the wait of finished() was ended
  // by the stop and not by a timeout.
  llm_->push(Reply::silence());
  const auto started = paste(type, "Q-1");
  ASSERT_TRUE(llm_->wait_for_requests(1, std::chrono::seconds(5)));
  const std::string process = "/api/processes/" + std::string(started.at("process_id").as_string());
  // The stop goes to the process and not to the run; the run's own status must then follow as
  // cancelled, which is distinct from failed.
  ASSERT_EQ(call("POST", process + "/stop").status, 204);
  const auto run = finished(started);
  EXPECT_EQ(run.at("status"), "cancelled");
  EXPECT_EQ(run.at("error"), "Stopped by user");
  EXPECT_TRUE(llm_->wait_for_early_closes(1, std::chrono::seconds(5)));
  EXPECT_EQ(run.at("pending_count").as_int64(), 0);
}

TEST_F(ExtractRuns, ADocumentRunReadsItsMarkdownAndOtherUsersTypesAndDocumentsAreMissing) {
  const auto type = keyed_type();
  const auto dir = std::filesystem::temp_directory_path() / ("extract-" + Uuid::v4().str());
  std::filesystem::create_directories(dir);
  const auto md = dir / "orders.md";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before any run reads it.
  std::ofstream(md) << "# Orders\n\nP-9 Widget costs 3.\n";
  // Adds four random characters to the Markdown path so that the inserted rows do not share one.
  // Such a path names no real file, so a document that is to be read must be given the true path
  // afterwards.
  auto document = [&](const Uuid& owner, const std::string& status) {
    return pool()
        .exec(
            "INSERT INTO extracted_documents (source_path, extracted_path, last_extraction_status, user_id) "
            "VALUES ($1, $2, $3, $4) RETURNING id",
            {pg::text((dir / "orders.pdf").string()), pg::text(md.string() + Uuid::v4().str().substr(0, 4)),
             pg::text(status), pg::uuid(owner)})
        .one()
        .get<Uuid>(0);
  };
  const Uuid mine = document(caller_, "succeeded");
  // Only this document is pointed at the Markdown file that exists; the refused ones further down
  // never need theirs.
  pool().exec("UPDATE extracted_documents SET extracted_path = $2 WHERE id = $1",
              {pg::uuid(mine), pg::text(md.string())});
  llm_->push(answer(R"({"rows":[{"values":{"sku":"P-9","name":"Widget","price":3}}]})"));
  auto started = call("POST", "/api/extract/runs",
                      R"({"entity_type_id":")" + type.str() + R"(","document_id":")" + mine.str() + R"("})");
  ASSERT_EQ(started.status, 200) << started.body;
  // The label is the file name of the source path without its directory. The PDF itself is never
  // created, so the run works from the Markdown alone.
  EXPECT_EQ(json(started).at("source_label"), "orders.pdf");
  const auto run = finished(json(started).as_object());
  EXPECT_EQ(run.at("status"), "succeeded") << bj::serialize(run);
  EXPECT_EQ(run.at("source_kind"), "document");
  EXPECT_NE(llm_->requests()[0].body.find("P-9 Widget costs 3."), std::string::npos);
  EXPECT_EQ(pending_of(run).size(), 1u);

  const Uuid other = new_user();
  const Uuid theirs = document(other, "succeeded");
  const Uuid unconverted = document(caller_, "pending");
  const Uuid their_type = create_shared_type(other, kFields);
  struct Case {
    std::string path, body;
    int status;
    std::string message;
  };
  // Another user's document and a random id get the same status and message, so the answer does
  // not reveal that the document exists. The caller's own unconverted document may be named
  // openly, so it gets 400 with its status. Text of nothing but white space is refused as empty.
  const Case cases[] = {
      {"/api/extract/runs",
       R"({"entity_type_id":")" + type.str() + R"(","document_id":")" + theirs.str() + R"("})", 404,
       "Document not found"},
      {"/api/extract/runs",
       R"({"entity_type_id":")" + type.str() + R"(","document_id":")" + Uuid::v4().str() + R"("})", 404,
       "Document not found"},
      {"/api/extract/runs",
       R"({"entity_type_id":")" + their_type.str() + R"(","document_id":")" + mine.str() + R"("})", 404,
       "Entity type not found"},
      {"/api/extract/runs",
       R"({"entity_type_id":")" + type.str() + R"(","document_id":")" + unconverted.str() + R"("})", 400,
       "Document " + unconverted.str() + " has not been converted (status pending)"},
      {"/api/extract/runs/from_paste", R"({"entity_type_id":")" + their_type.str() + R"(","text":"x"})", 404,
       "Entity type not found"},
      {"/api/extract/runs/from_paste", R"({"entity_type_id":")" + type.str() + R"(","text":" \n "})", 400,
       "text must not be empty"},
  };
  for (const auto& c : cases) {
    auto r = call("POST", c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    EXPECT_EQ(message(r), c.message);
  }
  // A well-formed id that matches nothing is 404, while a malformed one is 400.
  EXPECT_EQ(call("GET", "/api/extract/runs/" + Uuid::v4().str()).status, 404);
  EXPECT_EQ(call("GET", "/api/extract/runs/not-a-uuid").status, 400);
  EXPECT_EQ(call("GET", "/api/extract/dependents/by-type/" + their_type.str()).status, 404);
  // A body without "text" is refused with 422 for its shape, unlike the blank text above, which is
  // 400.
  EXPECT_EQ(
      call("POST", "/api/extract/runs/from_paste", R"({"entity_type_id":")" + type.str() + R"("})").status,
      422);
  // Nothing of the refused requests reached the model or the run table.
  EXPECT_EQ(llm_->requests().size(), 1u);
  // The one row is the successful document run from the start of the test.
  EXPECT_EQ(pool()
                .exec("SELECT COUNT(*) FROM extraction_runs WHERE user_id = $1", {pg::uuid(caller_)})
                .one()
                .get<std::int64_t>(0),
            1);
  std::filesystem::remove_all(dir);
}

// The dependents are counted while a finished run still has a pending change, so active_run_count
// is 0 and pending_change_count is 1.
TEST_F(ExtractRuns, TheTypesDependentsListItsRunsAndItsDeletionRemovesThem) {
  const auto type = keyed_type();
  llm_->push(answer(R"({"rows":[{"values":{"sku":"D-1"}}]})"));
  const auto run = finished(paste(type, "D-1"));
  const auto dependents = json(call("GET", "/api/extract/dependents/by-type/" + type.str())).as_object();
  EXPECT_EQ(dependents.at("run_count").as_int64(), 1);
  EXPECT_EQ(dependents.at("active_run_count").as_int64(), 0);
  EXPECT_EQ(dependents.at("pending_change_count").as_int64(), 1);
  EXPECT_EQ(dependents.at("runs").at(0).at("run_id"), run.at("run_id"));
  // Neither the stored row, the finished run nor its pending change blocks the deletion.
  ASSERT_EQ(call("DELETE", "/api/orchestration/entity-types/" + type.str()).status, 204);
  EXPECT_EQ(call("GET", run_path(run)).status, 404);
  // The table is read directly because a 404 alone could also mean that the run was merely hidden.
  EXPECT_EQ(pool()
                .exec("SELECT COUNT(*) FROM extraction_runs WHERE entity_type_id = $1", {pg::uuid(type)})
                .one()
                .get<std::int64_t>(0),
            0);
}

TEST_F(ExtractRuns, SettingsKeepTheirDefaultsUntilChangedAndRefuseValuesOutOfRange) {
  // The whole body is compared, so the order of the members is fixed along with the defaults.
  // "updated_at" is null as long as nothing was changed.
  EXPECT_EQ(
      call("GET", "/api/settings/extraction").body,
      R"({"passage_chars":12000,"max_rows":1000,"idle_timeout_seconds":120,"instructions":null,"updated_at":null})");
  // A PATCH changes only the members it names: passage_chars keeps its default.
  const auto changed =
      json(call("PATCH", "/api/settings/extraction", R"({"max_rows":2,"instructions":"Use euro."})"));
  EXPECT_EQ(changed.at("max_rows").as_int64(), 2);
  EXPECT_EQ(changed.at("passage_chars").as_int64(), 12000);
  EXPECT_EQ(changed.at("instructions"), "Use euro.");
  // Each value lies one step outside its range: 999 under 1000, 0 under 1, and 601 over 600.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"passage_chars":999})", "passage_chars must be between 1000 and 200000"},
      {R"({"max_rows":0})", "max_rows must be between 1 and 10000"},
      {R"({"idle_timeout_seconds":601})", "idle_timeout_seconds must be between 1 and 600"},
  };
  for (const auto& [body, text] : refused) {
    auto r = call("PATCH", "/api/settings/extraction", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(message(r), text);
  }
  // A value of the wrong type is 422, whereas a number out of range is 400.
  EXPECT_EQ(call("PATCH", "/api/settings/extraction", R"({"max_rows":"many"})").status, 422);
  // The row cap and the instructions reach the next run.
  const auto type = keyed_type();
  // Three rows against a cap of 2: the run keeps two of them and does not fail. It also shows that
  // the refused requests left max_rows at 2.
  llm_->push(answer(R"({"rows":[{"sku":"M-1"},{"sku":"M-2"},{"sku":"M-3"}]})"));
  const auto run = finished(paste(type, "M"));
  EXPECT_EQ(run.at("rows_extracted").as_int64(), 2);
  EXPECT_NE(llm_->requests().back().body.find("Use euro."), std::string::npos);
  const auto cleared = json(call("PATCH", "/api/settings/extraction", R"({"instructions":""})"));
  EXPECT_TRUE(cleared.at("instructions").is_null());
  EXPECT_EQ(cleared.at("max_rows").as_int64(), 2);
}

TEST_F(ExtractRuns, TwoRerunsAtOnceStartOneRunAndLabelsAreBounded) {
  const auto type = keyed_type();
  // A fallback answer serves however many requests the runs of this test make, so nothing has to
  // be counted while two reruns compete.
  llm_->set_fallback(answer(R"({"rows":[{"values":{"sku":"C-1"}}]})"));
  const auto run = finished(paste(type, "C-1"));
  // Sized up front so that each thread writes an element of its own; the results are read only
  // after both threads are joined.
  std::vector<int> statuses(2);
  {
    std::vector<std::thread> both;
    for (int i = 0; i < 2; ++i)
      both.emplace_back([&, i] { statuses[i] = call("POST", run_path(run, "/rerun"), "{}").status; });
    for (auto& t : both) t.join();
  }
  // Either thread may win, so the statuses are sorted before they are compared: one 200 and one
  // 409 in any order.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{200, 409}));
  EXPECT_EQ(pool()
                .exec("SELECT COUNT(*) FROM extraction_runs WHERE replaces_run_id = $1",
                      {pg::uuid(*Uuid::parse(run.at("run_id").as_string()))})
                .one()
                .get<std::int64_t>(0),
            1);
  // 17 + 230 = 247 bytes, just inside the limit of 250. The quotes check that the label comes back
  // unchanged through JSON and the database.
  const std::string quoted = "O'Brien \"quotes\" " + std::string(230, 'x');
  auto named =
      call("POST", "/api/extract/runs/from_paste",
           bj::serialize(bj::object{{"entity_type_id", type.str()}, {"text", "C-2"}, {"label", quoted}}));
  ASSERT_EQ(named.status, 200) << named.body;
  EXPECT_EQ(json(named).at("source_label").as_string(), quoted);
  // The result is not used; the call waits until this run has ended before the test goes on.
  finished(json(named).as_object());
  // 251 bytes is the first length over the limit. The label is refused and not shortened.
  auto too_long =
      call("POST", "/api/extract/runs/from_paste",
           bj::serialize(bj::object{
               {"entity_type_id", type.str()}, {"text", "C-3"}, {"label", std::string(251, 'y')}}));
  EXPECT_EQ(too_long.status, 400);
  EXPECT_EQ(message(too_long), "label must be at most 250 bytes");
}

TEST_F(ExtractRuns, RunsAnEarlierProcessLeftUnfinishedFailAtStartUpWithTheirChangesWithdrawn) {
  const auto type = keyed_type();
  llm_->push(answer(R"({"rows":[{"values":{"sku":"K-1"}},{"values":{"sku":"K-2"}}]})"));
  // The run first ends normally, which gives it two real pending changes; the update below then
  // turns it back into an unfinished one.
  const auto run = finished(paste(type, "K"));
  const Uuid id = *Uuid::parse(run.at("run_id").as_string());
  // As if the process had died while queuing: the run still 'running', its changes pending.
  pool().exec(
      "UPDATE extraction_runs SET status = 'running', stage = 'queuing', finished_at = NULL WHERE run_id = "
      "$1",
      {pg::uuid(id)});
  llm_->push(answer(R"({"rows":[]})"));
  // This run must have ended before the sweep, as it stands for the runs that the sweep has to
  // leave alone. An answer with no rows is still a success.
  const Uuid done = *Uuid::parse(finished(paste(type, "K")).at("run_id").as_string());
  // The sweep is called directly, so the test needs no restart of the server.
  zarvo_backend::services::extraction_run_service::sweep_interrupted(pool());
  const auto swept = json(call("GET", run_path(run))).as_object();
  EXPECT_EQ(swept.at("status"), "failed");
  EXPECT_EQ(swept.at("error"), "Interrupted by server restart");
  EXPECT_EQ(swept.at("pending_count").as_int64(), 0);
  // A run that ended is left as it was.
  EXPECT_EQ(json(call("GET", "/api/extract/runs/" + done.str())).at("status"), "succeeded");
}

// Values the columns would refuse are never queued: approve_all could not store them. The run
// counts them as dropped rows.
TEST_F(ExtractRuns, ValuesTheColumnsRefuseAreDroppedNotQueued) {
  // No match key is set on this type, so a valid row is proposed as a create.
  const auto type = create_type("Members", R"([{"name":"email","field_type":"text","required":false},
    {"name":"score","field_type":"number","required":false},
    {"name":"joined","field_type":"date","required":false}])");
  // One bad value drops its whole row, the good email included. "not-a-number" fails as a number
  // and 30 February 2024 does not exist, so two rows go. The third stays: "12.5" is a string that
  // reads as a number, and 29 February exists in 2024, a leap year.
  llm_->push(answer(R"({"rows":[
    {"values":{"email":"a@x","score":"not-a-number"}},
    {"values":{"email":"b@x","joined":"2024-02-30"}},
    {"values":{"email":"c@x","score":"12.5","joined":"2024-02-29"}}]})"));
  const auto run = finished(paste(type, "three members"));
  EXPECT_EQ(run.at("status"), "succeeded") << bj::serialize(run);
  EXPECT_EQ(run.at("rows_dropped").as_int64(), 2);
  EXPECT_EQ(run.at("creates_proposed").as_int64(), 1);
  const auto queued = pending_of(run);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_NE(bj::serialize(queued[0]).find("c@x"), std::string::npos);
  // What was queued is approved and stored.
  auto approved = call("POST", run_path(run, "/approve_all"));
  // Dividing by 100 accepts any 2xx status, as this test only asks that the stored columns took
  // the values.
  EXPECT_EQ(approved.status / 100, 2) << approved.body;
  EXPECT_TRUE(pending_of(run).empty());
}

}  // namespace
