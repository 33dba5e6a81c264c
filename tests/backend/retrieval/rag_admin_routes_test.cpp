// The /api/rag administration routes over HTTP on 127.0.0.1 with the real database: health
// (its probe against a scripted server), metrics, the queue, entity-type and folder enrolment
// with the targets view, prioritisation, one row's state and the per-file listing, states and
// actions. Job states are set with SQL where the worker would have set them.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "backend/entities/api/entity_api_support.hpp"
#include "services/retrieval/rag_vector_index.hpp"
#include "support/fake_llm_server.hpp"
#include "support/test_util.hpp"

namespace {

namespace fs = std::filesystem;
namespace pg = platform::pg;
namespace bj = boost::json;
namespace rvi = zarvo_backend::services::rag_vector_index;
using platform::Uuid;
using zarvo_auth_test::ScopedEnv;
using zarvo_entity_api_test::kNameField;
using zarvo_test::FakeLlmServer;
using zarvo_test::HttpAnswer;
using zarvo_test::Reply;

// Percent-encodes a query value byte by byte. Everything but ASCII letters, digits and "-_.~" is
// escaped, the slash included, so "/a b" becomes "%2Fa%20b" and the two UTF-8 bytes of "é" become
// "%C3%A9". The loop variable is unsigned because a negative char would give isalnum an invalid
// argument and index before the start of `hex`.
std::string encoded(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : text) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += char(ch);
    } else {
      out += '%';
      // High four bits first, then the low four: "/" is 0x2F, giving hex[2] and hex[15], "%2F".
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

// All tests share one database, so SetUp empties the tables they count in. The helpers write rows
// straight to the database, past the routes, so a test can start from states that a route would
// refuse or that the worker would produce.
class RagAdminRoutes : public zarvo_entity_api_test::EntityApiSuite {
 protected:
  // The index listeners are stopped first, while what the base suite set up still stands.
  static void TearDownTestSuite() {
    rvi::stop_listeners();
    EntityApiSuite::TearDownTestSuite();
  }
  void SetUp() override {
    EntityApiSuite::SetUp();
    // Dropped before each test as well as after it: if a run ended without its TearDown, the
    // leftover trigger would make every job insert of the next run fail.
    pool().exec("DROP TRIGGER IF EXISTS refuse_jobs ON rag_ingestion_jobs");
    pool().exec("DELETE FROM rag_ingestion_jobs");
    pool().exec("DELETE FROM rag_indexed_entity_types");
    pool().exec("DELETE FROM rag_indexed_folders");
    pool().exec("DELETE FROM rag_skipped_files");
    // With a blank provider the health route makes no probe, so a test that does not configure one
    // cannot reach a server address left by another.
    pool().exec(
        "UPDATE rag_embedding_settings SET provider = '', endpoint_url = '', model = '', api_key = NULL, "
        "locked_at = NULL WHERE id = 1");
    // The chunks are emptied through the same ChunkWriter that seed uses, not by a bare DELETE as
    // for the tables above. The writer's commit ends the transaction; without it the truncation
    // would not take effect.
    auto tx = pool().begin();
    rvi::ChunkWriter w(pool(), tx);
    w.truncate();
    w.commit();
  }
  void TearDown() override {
    pool().exec("DROP TRIGGER IF EXISTS refuse_jobs ON rag_ingestion_jobs");
    EntityApiSuite::TearDown();
  }

  // Stores one chunk in a transaction of its own, so the routes see it as soon as this returns.
  // The vector is a fixed unit vector, because these tests count and list chunks and never compare
  // embeddings. Passing nullopt for `tokens` stores no token count, which the metrics test uses.
  static Uuid seed(const std::string& kind, const bj::object& source_ref, const std::string& content,
                   std::optional<std::int32_t> tokens = 1) {
    std::vector<float> v(rvi::kDimensions, 0.0f);
    v[0] = 1.0f;
    auto tx = pool().begin();
    rvi::ChunkWriter w(pool(), tx);
    const Uuid id = w.insert(
        {kind, bj::serialize(source_ref), content, std::move(v), tokens, std::nullopt, std::nullopt});
    w.commit();
    return id;
  }
  // Calling this twice with one path gives two chunks of the same document, not a replacement; the
  // tests use that to tell chunk counts from file counts.
  static void file_chunk(const std::string& path) {
    seed("file", {{"absolute_path", path}, {"section_path", bj::array{}}}, "text of " + path);
  }
  // The length of `content` matters to the metrics test, which adds up its bytes. Neither the type
  // nor the row has to exist.
  static void entity_chunk(const Uuid& type, const Uuid& row, const std::string& content = "[T] x") {
    seed("entity",
         {{"entity_type_id", type.str()}, {"row_id", row.str()}, {"field_name", "name"}, {"chunk_index", 0}},
         content);
  }
  // The folder is stored as the text given, without a check against the enrolments, and the same
  // file may be recorded more than once. Both are used below.
  static void skip(const std::string& folder, const std::string& file, const std::string& reason) {
    pool().exec("INSERT INTO rag_skipped_files (folder_path, file_path, skip_reason) VALUES ($1, $2, $3)",
                {pg::text(folder), pg::text(file), pg::text(reason)});
  }
  // `parent` ties a row's job to the backfill that produced it, and `total` is the number of
  // children that backfill announces; a null total means it has not fanned out yet. The target is
  // not checked, so a job may name a row or a file that does not exist.
  static Uuid job(const std::string& kind, const bj::object& target, const std::string& status = "queued",
                  std::optional<Uuid> parent = std::nullopt,
                  std::optional<std::int32_t> total = std::nullopt) {
    return pool()
        .exec(
            "INSERT INTO rag_ingestion_jobs (job_kind, target_ref, status, parent_job_id, total_count) "
            "VALUES "
            "($1, $2, $3, $4, $5) RETURNING id",
            {pg::text(kind), pg::jsonb(bj::serialize(target)), pg::text(status), pg::uuid(parent),
             total ? pg::int4(*total) : pg::null(23)})
        .one()
        .get<Uuid>(0);
  }
  // The query must yield one row whose first column is a bigint, which is why the queries carry a
  // ::bigint cast.
  static std::int64_t count(const std::string& sql) { return pool().exec(sql).one().get<std::int64_t>(0); }
  // An enrolment row as the enrolment stores it, for routes that read enrolments and need no
  // folder on disk.
  static void enrolled(const std::string& root, bool recursive = true) {
    pool().exec("INSERT INTO rag_indexed_folders (root_path, recursive) VALUES ($1, $2)",
                {pg::text(root), pg::boolean(recursive)});
  }
  // Gives the targets in PostgreSQL's own jsonb text, oldest job first. That text has a space
  // after each colon and comma and orders members by key length, then by bytes, not as they were
  // sent: "recursive" and "root_path" come before "extensions", and "exclude_globs" comes last.
  // Expected strings in the tests must follow that form, unlike the compact text of bj::serialize.
  static std::vector<std::string> jobs_of_kind(const std::string& kind) {
    std::vector<std::string> out;
    for (const auto& row : pool().exec(
             "SELECT target_ref::text FROM rag_ingestion_jobs WHERE job_kind = $1 ORDER BY enqueued_at",
             {pg::text(kind)}))
      out.push_back(row.get<std::string>(0));
    return out;
  }
  // A trigger that refuses every new job, as a failing insert would.
  static void refuse_job_inserts() {
    // The function survives when the trigger is dropped, hence OR REPLACE for the next test that
    // calls this.
    pool().exec(
        "CREATE OR REPLACE FUNCTION refuse_job_insert() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE "
        "EXCEPTION 'job insert refused'; END $$");
    // It fires on inserts alone, so jobs already stored can still be updated and deleted.
    pool().exec(
        "CREATE TRIGGER refuse_jobs BEFORE INSERT ON rag_ingestion_jobs FOR EACH ROW EXECUTE FUNCTION "
        "refuse_job_insert()");
  }

  // A status other than 200 is reported but does not stop the test; the result is then a JSON
  // null. Reading a member of it throws, so a caller that wants to go on after a failure has to
  // test is_null() first, as the listing test does.
  bj::value ok(const std::string& method, const std::string& path,
               const std::optional<std::string>& body = std::nullopt) const {
    const auto answer = call(method, path, body);
    EXPECT_EQ(answer.status, 200) << method << " " << path << " " << answer.body;
    if (answer.status != 200) return nullptr;
    return json(answer);
  }
  bj::value targets() const { return ok("GET", "/api/rag/indexed_targets"); }
  // The pointer leads into the `targets` value passed in. That value must be a variable that
  // outlives the pointer, and after assigning a new view to it the element has to be looked up
  // again. A target not in the view gives nullptr.
  static const bj::object* view_of(const bj::value& targets, const std::string& member,
                                   const std::string& key, const std::string& id) {
    for (const auto& v : targets.at(member).as_array())
      if (v.at(key).as_string() == id) return &v.as_object();
    return nullptr;
  }
};

// ---- health, metrics and the queue ----

TEST_F(RagAdminRoutes, RetryTakesTwentyAtATimeAndClearKeepsWhatIsNotQueued) {
  for (int i = 0; i < 45; ++i) job("embed_file", {{"absolute_path", "/f" + std::to_string(i)}}, "failed");
  // Attempts, finish time and priority are set away from their defaults so that the retry's effect
  // shows: the first two must be reset, while the priority of 3 must survive.
  pool().exec("UPDATE rag_ingestion_jobs SET attempts = 5, finished_at = now(), priority = 3");
  auto health = ok("GET", "/api/rag/health");
  EXPECT_EQ(health.at("failed_jobs").as_int64(), 45);
  // Failed jobs without an error text leave last_error null.
  EXPECT_TRUE(health.at("last_error").is_null());
  EXPECT_FALSE(health.at("embedding_provider_reachable").as_bool());
  // 45 failed jobs in batches of at most 20 give 20, 20 and 5; a further call finds none and
  // answers 0, not an error.
  for (std::int64_t expected : {20, 20, 5, 0})
    EXPECT_EQ(ok("POST", "/api/rag/retry_failed").at("retried").as_int64(), expected);
  EXPECT_EQ(
      count("SELECT COUNT(*)::bigint FROM rag_ingestion_jobs WHERE status = 'queued' AND attempts = 0 AND "
            "finished_at IS NULL AND priority = 3"),
      45);

  // All 45 jobs are queued by now. One becomes running and two become failed, which leaves the 42
  // expected below. The two failures finish an hour apart, so last_error must follow the finish
  // time.
  pool().exec("UPDATE rag_ingestion_jobs SET status = 'running' WHERE target_ref->>'absolute_path' = '/f0'");
  pool().exec(
      "UPDATE rag_ingestion_jobs SET status = 'failed', error = 'old', finished_at = now() - interval '1 "
      "hour' "
      "WHERE target_ref->>'absolute_path' = '/f1'");
  pool().exec(
      "UPDATE rag_ingestion_jobs SET status = 'failed', error = 'newest', finished_at = now() WHERE "
      "target_ref->>'absolute_path' = '/f2'");
  pool().exec("UPDATE rag_embedding_settings SET worker_paused = true WHERE id = 1");
  health = ok("GET", "/api/rag/health");
  EXPECT_EQ(health.at("queue_depth").as_int64(), 42);
  EXPECT_EQ(health.at("running_jobs").as_int64(), 1);
  EXPECT_EQ(health.at("failed_jobs").as_int64(), 2);
  EXPECT_EQ(health.at("last_error").as_string(), "newest");
  EXPECT_TRUE(health.at("worker_paused").as_bool());

  // The 42 queued jobs go, a second call has nothing left to clear, and the running job and the
  // two failed ones remain, 3 rows in all.
  auto cleared = call("DELETE", "/api/rag/queue");
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(json(cleared).at("cleared").as_int64(), 42);
  EXPECT_EQ(json(call("DELETE", "/api/rag/queue")).at("cleared").as_int64(), 0);
  EXPECT_EQ(count("SELECT COUNT(*)::bigint FROM rag_ingestion_jobs"), 3);
}

TEST_F(RagAdminRoutes, RetriesAtOnceNeverCountAJobTwice) {
  for (int i = 0; i < 30; ++i) job("embed_file", {{"absolute_path", "/g" + std::to_string(i)}}, "failed");
  // Each thread writes its own element, so no lock is needed. The -1 marks a call that did not
  // answer 200 and fails the check after the join, which keeps the test assertions on the main
  // thread.
  std::vector<std::int64_t> retried(6, -1);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < retried.size(); ++i)
    threads.emplace_back([&, i] {
      const auto answer = call("POST", "/api/rag/retry_failed");
      if (answer.status == 200) retried[i] = json(answer).at("retried").as_int64();
    });
  for (auto& t : threads) t.join();
  std::int64_t sum = 0;
  for (auto r : retried) {
    EXPECT_GE(r, 0);
    sum += r;
  }
  // Six callers with up to 20 each could claim 120, yet there are 30 jobs. A job taken by two
  // callers would push the sum above 30, and one overlooked by all of them would leave it below.
  EXPECT_EQ(sum, 30);
  EXPECT_EQ(count("SELECT COUNT(*)::bigint FROM rag_ingestion_jobs WHERE status = 'queued'"), 30);
}

TEST_F(RagAdminRoutes, ProbeCountsAnyAnswerAndGivesUpOnASilentServer) {
  // Shortens the probe's limit to 400 ms, so that the silent server below costs little time and
  // the bound of 3 s has ample room.
  ScopedEnv limit("ZARVO_RAG_PROBE_TIMEOUT_MS", "400");
  FakeLlmServer server;
  auto health_with = [&](const std::string& provider, const std::string& endpoint) {
    pool().exec("UPDATE rag_embedding_settings SET provider = $1, endpoint_url = $2 WHERE id = 1",
                {pg::text(provider), pg::text(endpoint)});
    return ok("GET", "/api/rag/health").at("embedding_provider_reachable").as_bool();
  };
  // No provider or no endpoint: no request is made.
  EXPECT_FALSE(health_with("", server.url()));
  EXPECT_FALSE(health_with("ollama", ""));
  EXPECT_TRUE(server.requests().empty());

  // Reachable means that an HTTP answer came back, whatever its status: 404 and 500 both count.
  // The trailing slashes of the first endpoint are dropped, and both providers are probed at the
  // same path.
  server.set_fallback(Reply::json(404, R"({"error":"no"})"));
  EXPECT_TRUE(health_with("ollama", server.url() + "//"));
  server.set_fallback(Reply::json(500, "{}"));
  EXPECT_TRUE(health_with("openai_compatible", server.url()));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/api/tags");
  }

  // A refused connection.
  EXPECT_FALSE(health_with("ollama", "http://127.0.0.1:1"));

  // A silent server: false within the limit, and no connection is held while it waits.
  server.set_fallback(Reply::silence());
  // The settings are written here and not through health_with, because the watcher has to be
  // running before the health call starts.
  pool().exec("UPDATE rag_embedding_settings SET provider = 'ollama', endpoint_url = $1 WHERE id = 1",
              {pg::text(server.url())});
  // Stays empty when the probe never reaches the server, so a missing sample fails the test
  // instead of passing as zero connections in use.
  std::optional<std::size_t> in_use_while_waiting;
  std::thread watcher([&] {
    // The third request is the silent probe: two came from the 404 and 500 cases, and the refused
    // connection went to another port. The 100 ms pause then lands inside the 400 ms limit, while
    // the route is still waiting.
    if (server.wait_for_requests(3, std::chrono::seconds(5))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      in_use_while_waiting = shared_pool()->size() - shared_pool()->idle();
    }
  });
  const auto start = std::chrono::steady_clock::now();
  const auto answer = call("GET", "/api/rag/health");
  const auto took = std::chrono::steady_clock::now() - start;
  // Joined before the first ASSERT, because an early return with a thread still joinable would end
  // the whole program.
  watcher.join();
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_FALSE(json(answer).at("embedding_provider_reachable").as_bool());
  EXPECT_LT(took, std::chrono::seconds(3));
  ASSERT_TRUE(in_use_while_waiting.has_value());
  // Pool size less idle connections is the number in use. A route that kept its database
  // connection during the probe would show 1 here.
  EXPECT_EQ(*in_use_while_waiting, 0u);
}

TEST_F(RagAdminRoutes, MetricsCountTheStoreAndOnlyTheCallersTypes) {
  const Uuid mine = create_shared_type(caller_, zarvo_entity_api_test::kNameField);
  const Uuid theirs =
      zarvo_entity_test::create_shared_type(pool(), new_user(), zarvo_entity_api_test::kNameField, "Theirs");
  // These two contents have 4 and 6 bytes, the 10 expected as content_bytes of the caller's type.
  entity_chunk(mine, Uuid::v4(), "abcd");
  entity_chunk(mine, Uuid::v4(), "abcdef");
  entity_chunk(theirs, Uuid::v4());
  entity_chunk(Uuid::v4(), Uuid::v4());  // a type that no longer exists
  // An id that is no UUID must neither break the grouping by type nor turn up in it, though the
  // chunk still counts in the total.
  seed("entity", {{"entity_type_id", "not-a-uuid"}, {"row_id", Uuid::v4().str()}}, "zz");
  file_chunk("/docs/a.md");
  file_chunk("/docs/a.md");
  file_chunk("/docs/b.md");
  // Without a path this chunk belongs to no document, and without a token count it adds nothing to
  // the token sum.
  seed("file", {{"section_path", bj::array{}}}, "no path", std::nullopt);

  const auto m = ok("GET", "/api/rag/metrics");
  auto index = rvi::index_for(pool());
  // The in-memory index must be loaded before its size can be compared with the route's figure.
  index->ensure_loaded();
  EXPECT_TRUE(m.at("available").as_bool());
  // Five entity chunks and four file chunks make 9. The token sum is 8, since the last one has no
  // count. The totals cover the whole store, while by_entity_type is cut down to the caller's own
  // type.
  EXPECT_EQ(m.at("total_chunks").as_int64(), 9);
  EXPECT_EQ(std::size_t(m.at("total_chunks").as_int64()), index->stats().chunks);
  EXPECT_EQ(m.at("total_tokens").as_int64(), 8);
  EXPECT_EQ(m.at("total_on_disk_bytes").as_int64(),
            m.at("data_on_disk_bytes").as_int64() + m.at("indexes_on_disk_bytes").as_int64());
  EXPECT_GT(m.at("indexes_on_disk_bytes").as_int64(), 0);
  const auto& types = m.at("by_entity_type").as_array();
  ASSERT_EQ(types.size(), 1u) << bj::serialize(types);
  EXPECT_EQ(types[0].at("entity_type_id").as_string(), mine.str());
  EXPECT_EQ(types[0].at("chunk_count").as_int64(), 2);
  EXPECT_EQ(types[0].at("content_bytes").as_int64(), 10);
  const auto& docs = m.at("by_document").as_array();
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0].at("absolute_path").as_string(), "/docs/a.md");
  EXPECT_EQ(docs[0].at("chunk_count").as_int64(), 2);
}

// ---- entity types ----

TEST_F(RagAdminRoutes, EntityTypeEnrolmentStatesAndRowRoutes) {
  // Comparing the whole text pins the empty answer: empty arrays and zero counts, not nulls or
  // absent members.
  EXPECT_EQ(
      bj::serialize(targets()),
      R"({"entity_types":[],"folders":[],"queue_summary":{"queued":0,"running":0,"done":0,"failed":0}})");
  const Uuid type = create_shared_type(caller_, kNameField);
  const std::string body = R"({"entity_type_id":")" + type.str() + R"("})";
  const auto first = ok("POST", "/api/rag/indexed_entity_types", body);
  // The pause makes a restamped enabled_at differ from the first. Enrolling again must keep the
  // old time, yet it queues a second backfill.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto second = ok("POST", "/api/rag/indexed_entity_types", body);
  EXPECT_EQ(first.at("enabled_at"), second.at("enabled_at"));
  EXPECT_EQ(jobs_of_kind("backfill_entity_type"),
            (std::vector<std::string>(2, R"({"entity_type_id": ")" + type.str() + R"("})")));

  // Right after enrolment: indexing, no total yet, nothing done.
  auto view = targets();
  const auto* t = view_of(view, "entity_types", "entity_type_id", type.str());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->at("state").as_string(), "indexing");
  EXPECT_TRUE(t->at("backfill_total").is_null());
  EXPECT_EQ(t->at("backfill_completed").as_int64(), 0);
  EXPECT_EQ(t->at("chunk_count").as_int64(), 0);

  // The newest backfill fans out to three rows, one done: a fraction.
  pool().exec("UPDATE rag_ingestion_jobs SET status = 'done' WHERE job_kind = 'backfill_entity_type'");
  // This backfill is newer than the two that the enrolments queued and the one of them with a
  // total, so the progress must come from it: 3 children announced, 1 of them done.
  const Uuid backfill =
      job("backfill_entity_type", {{"entity_type_id", type.str()}}, "done", std::nullopt, 3);
  std::vector<Uuid> rows{Uuid::v4(), Uuid::v4(), Uuid::v4()};
  job("embed_entity_row", {{"row_id", rows[0].str()}}, "done", backfill);
  job("embed_entity_row", {{"row_id", rows[1].str()}}, "running", backfill);
  job("embed_entity_row", {{"row_id", rows[2].str()}}, "queued", backfill);
  entity_chunk(type, rows[0]);
  view = targets();
  t = view_of(view, "entity_types", "entity_type_id", type.str());
  EXPECT_EQ(t->at("state").as_string(), "indexing");
  EXPECT_EQ(t->at("backfill_total").as_int64(), 3);
  EXPECT_EQ(t->at("backfill_completed").as_int64(), 1);
  EXPECT_EQ(t->at("chunk_count").as_int64(), 1);
  // Four done jobs: the two backfills of the enrolments, the one added here and its first child.
  EXPECT_EQ(view.at("queue_summary").at("done").as_int64(), 4);

  // Children done; a row write's own job (row_id only, no parent) leaves it up to date.
  pool().exec("UPDATE rag_ingestion_jobs SET status = 'done'");
  // This job is queued but has no parent, so it belongs to no backfill. The state turns to
  // up_to_date, and total and completed both become null instead of showing 3 of 3.
  job("embed_entity_row", {{"row_id", Uuid::v4().str()}});
  view = targets();
  t = view_of(view, "entity_types", "entity_type_id", type.str());
  EXPECT_EQ(t->at("state").as_string(), "up_to_date");
  EXPECT_TRUE(t->at("backfill_total").is_null());
  EXPECT_TRUE(t->at("backfill_completed").is_null());

  // Row status.
  const auto status = ok("GET", "/api/rag/row_status/" + rows[0].str() + "?type_id=" + type.str());
  EXPECT_EQ(bj::serialize(status), R"({"type_enrolled":true,"chunk_count":1,"pending_jobs":0})");
  // A type that is the caller's but not enrolled is answered with type_enrolled false, not with an
  // error.
  const Uuid mine = create_shared_type(caller_, kNameField);
  EXPECT_EQ(bj::serialize(ok("GET", "/api/rag/row_status/" + Uuid::v4().str() + "?type_id=" + mine.str())),
            R"({"type_enrolled":false,"chunk_count":0,"pending_jobs":0})");
  // The query must name the type, and both a missing parameter and a malformed id in the path are
  // bad requests.
  EXPECT_EQ(call("GET", "/api/rag/row_status/" + rows[0].str()).status, 400);
  EXPECT_EQ(call("GET", "/api/rag/row_status/nope?type_id=" + type.str()).status, 400);

  // Re-embedding a row: refused for a type not enrolled, queued (naming the owner) for an
  // enrolled one.
  const Uuid mine_row = shared_row(mine, caller_, R"({"name":"m"})");
  const auto before = count("SELECT COUNT(*)::bigint FROM rag_ingestion_jobs");
  auto refused = call("POST", "/api/rag/reindex_row",
                      R"({"row_id":")" + mine_row.str() + R"(","entity_type_id":")" + mine.str() + R"("})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(message(refused), "entity type " + mine.str() + " is not enrolled for RAG");
  EXPECT_EQ(count("SELECT COUNT(*)::bigint FROM rag_ingestion_jobs"), before);
  const Uuid own_row = shared_row(type, caller_, R"({"name":"r"})");
  EXPECT_EQ(call("POST", "/api/rag/reindex_row",
                 R"({"row_id":")" + own_row.str() + R"(","entity_type_id":")" + type.str() + R"("})")
                .status,
            204);
  EXPECT_EQ(bj::serialize(ok("GET", "/api/rag/row_status/" + own_row.str() + "?type_id=" + type.str())),
            R"({"type_enrolled":true,"chunk_count":0,"pending_jobs":1})");
  // The route adds the owner as user_id, which a job written by a plain row change in this test
  // does not carry.
  EXPECT_EQ(jobs_of_kind("embed_entity_row").back(),
            R"({"row_id": ")" + own_row.str() + R"(", "user_id": ")" + caller_.str() + R"("})");
  // A row that is not the type's, or none at all: not found, nothing queued.
  for (const Uuid& row : {mine_row, Uuid::v4()})
    EXPECT_EQ(call("POST", "/api/rag/reindex_row",
                   R"({"row_id":")" + row.str() + R"(","entity_type_id":")" + type.str() + R"("})")
                  .status,
              404);

  // Withdrawal, also of a type never enrolled, queues a removal.
  EXPECT_EQ(call("DELETE", "/api/rag/indexed_entity_types/" + type.str()).status, 204);
  EXPECT_EQ(call("DELETE", "/api/rag/indexed_entity_types/" + mine.str()).status, 204);
  // Both withdrawals queue a removal, in the order of the calls, although the second type was
  // never enrolled.
  EXPECT_EQ(jobs_of_kind("delete_chunks"),
            (std::vector<std::string>{R"({"entity_type_id": ")" + type.str() + R"("})",
                                      R"({"entity_type_id": ")" + mine.str() + R"("})"}));
  EXPECT_TRUE(targets().at("entity_types").as_array().empty());
  // A malformed id is a 400 in the path but a 422 in a JSON body.
  EXPECT_EQ(call("DELETE", "/api/rag/indexed_entity_types/nope").status, 400);
  EXPECT_EQ(call("POST", "/api/rag/indexed_entity_types", R"({"entity_type_id":"x"})").status, 422);
}

TEST_F(RagAdminRoutes, AnotherUsersTypeIsNotTheCallersToAdminister) {
  const Uuid other = new_user();
  const Uuid theirs = create_shared_type(other, kNameField);
  const Uuid their_row = shared_row(theirs, other, R"({"name":"theirs"})");
  // Written by SQL, since the enrolment route refuses the caller another user's type, as the
  // routes below show.
  pool().exec("INSERT INTO rag_indexed_entity_types (entity_type_id) VALUES ($1)", {pg::uuid(theirs)});
  // Chunks that must all still be there after the refused calls.
  for (int i = 0; i < 9; ++i) entity_chunk(theirs, their_row);
  // Three ways in which a job leads to the other user: by the user_id in its target, by its entity
  // type, and by nothing but a row id, which has to be traced to the row's type. None of them may
  // be touched by the caller's queue calls.
  const Uuid their_failed =
      job("embed_entity_row", {{"row_id", their_row.str()}, {"user_id", other.str()}}, "failed");
  const Uuid their_queued = job("backfill_entity_type", {{"entity_type_id", theirs.str()}});
  const Uuid legacy_queued = job("embed_entity_row", {{"row_id", their_row.str()}});
  // The caller's own and the shared file jobs are the caller's to act on.
  const Uuid mine = create_shared_type(caller_, kNameField);
  const Uuid my_failed = job("backfill_entity_type", {{"entity_type_id", mine.str()}}, "failed");
  // A file job names no user; it is shared, and so the caller may clear it.
  const Uuid file_queued = job("embed_file", {{"absolute_path", "/shared/a.md"}});

  const std::string id = theirs.str();
  struct Route {
    std::string method, path;
    std::optional<std::string> body;
  };
  // Every route that names the type is tried with valid ids, so the answer depends on ownership
  // alone. It must be 404 "not found" and not a refusal that would confirm the type exists.
  const std::vector<Route> routes = {
      {"DELETE", "/api/rag/indexed_entity_types/" + id, std::nullopt},
      {"POST", "/api/rag/indexed_entity_types", R"({"entity_type_id":")" + id + R"("})"},
      {"POST", "/api/rag/targets/prioritise", R"({"kind":"entity_type","entity_type_id":")" + id + R"("})"},
      {"POST", "/api/rag/reindex_row",
       R"({"row_id":")" + their_row.str() + R"(","entity_type_id":")" + id + R"("})"},
      {"GET", "/api/rag/row_status/" + their_row.str() + "?type_id=" + id, std::nullopt},
  };
  const auto jobs_before = count("SELECT COUNT(*)::bigint FROM rag_ingestion_jobs");
  for (const auto& r : routes) {
    const auto answer = call(r.method, r.path, r.body);
    EXPECT_EQ(answer.status, 404) << r.method << " " << r.path << " " << answer.body;
    if (answer.status == 404) EXPECT_EQ(message(answer), "not found") << r.path;
  }
  // No job was added, no chunk or enrolment removed and no priority raised, so the refusals came
  // before any change.
  EXPECT_EQ(count("SELECT COUNT(*)::bigint FROM rag_ingestion_jobs"), jobs_before);
  EXPECT_EQ(count("SELECT COUNT(*)::bigint FROM rag_chunks"), 9);
  EXPECT_EQ(count("SELECT COUNT(*)::bigint FROM rag_indexed_entity_types"), 1);
  EXPECT_EQ(count("SELECT COUNT(*)::bigint FROM rag_ingestion_jobs WHERE priority > 0"), 0);
  EXPECT_TRUE(targets().at("entity_types").as_array().empty());

  // The queue routes touch the caller's jobs and the shared file jobs only.
  EXPECT_EQ(ok("POST", "/api/rag/retry_failed").at("retried").as_int64(), 1);
  // Gives an empty optional once the row is gone, which tells a cleared job from one that merely
  // changed status.
  auto status_of = [&](const Uuid& job_id) {
    return pool().exec("SELECT status FROM rag_ingestion_jobs WHERE id = $1", {pg::uuid(job_id)}).maybe_one();
  };
  EXPECT_EQ(status_of(their_failed)->get<std::string>(0), "failed");
  EXPECT_EQ(status_of(my_failed)->get<std::string>(0), "queued");
  // The two cleared jobs are the caller's backfill, queued again by the retry above, and the
  // shared file job.
  EXPECT_EQ(ok("DELETE", "/api/rag/queue").at("cleared").as_int64(), 2);
  EXPECT_FALSE(status_of(my_failed));
  EXPECT_FALSE(status_of(file_queued));
  EXPECT_TRUE(status_of(their_queued));
  EXPECT_TRUE(status_of(legacy_queued));
}

TEST_F(RagAdminRoutes, AFailedJobInsertLeavesEveryChangeUndone) {
  const Uuid type = create_shared_type(caller_, kNameField);
  zarvo_test::TempDir base;
  const std::string keep = base.path.string() + "/keep", fresh = base.path.string() + "/new";
  fs::create_directories(keep);
  fs::create_directories(fresh);
  // `more` goes in just before the closing brace, so it has to start with its own comma.
  auto folder_body = [](const std::string& root, const std::string& more = "") {
    return R"({"root_path":")" + root + "\"" + more + "}";
  };
  // Enrolled while inserts still work: the later calls need an existing folder to change, exclude
  // from and remove. Its backfill is the one job that may exist at the end, and the last count
  // leaves that kind out.
  ok("POST", "/api/rag/indexed_folders", folder_body(keep));
  skip(keep, keep + "/bad.md", "read_error");
  // From here on every new job is refused. Each route has to make its change and queue its job in
  // one transaction, so a refused job must answer 500 and take the change back with it.
  refuse_job_inserts();
  EXPECT_EQ(
      call("POST", "/api/rag/indexed_entity_types", R"({"entity_type_id":")" + type.str() + R"("})").status,
      500);
  EXPECT_EQ(call("POST", "/api/rag/indexed_folders", folder_body(fresh)).status, 500);
  EXPECT_EQ(call("POST", "/api/rag/indexed_folders", folder_body(keep, R"(,"recursive":false)")).status, 500);
  EXPECT_EQ(call("DELETE", "/api/rag/indexed_folders?root_path=" + encoded(keep)).status, 500);
  EXPECT_EQ(call("POST", "/api/rag/files/exclude",
                 bj::serialize(bj::object{{"root_path", keep}, {"relative_path", "bad.md"}}))
                .status,
            500);
  EXPECT_EQ(call("POST", "/api/rag/files/retry_skipped",
                 bj::serialize(bj::object{{"root_path", keep}, {"relative_path", "bad.md"}}))
                .status,
            500);
  // The failed enrolment left no row, so one is added by hand to give the withdrawal something to
  // delete. It must still be there afterwards, and the count of 1 below covers both calls.
  pool().exec("INSERT INTO rag_indexed_entity_types (entity_type_id) VALUES ($1)", {pg::uuid(type)});
  EXPECT_EQ(call("DELETE", "/api/rag/indexed_entity_types/" + type.str()).status, 500);

  EXPECT_EQ(count("SELECT COUNT(*)::bigint FROM rag_indexed_entity_types"), 1);
  // One row shows that the new folder was not kept and the old one not removed. It is still
  // recursive, so the second enrolment did not change it, and it has no exclusions, so the exclude
  // was undone too.
  const auto folders =
      pool().exec("SELECT root_path, recursive, cardinality(exclude_globs)::bigint FROM rag_indexed_folders");
  ASSERT_EQ(folders.size(), 1);
  EXPECT_EQ(folders[0].get<std::string>(0), keep);
  EXPECT_TRUE(folders[0].get<bool>(1));
  EXPECT_EQ(folders[0].get<std::int64_t>(2), 0);
  // The skip record would be gone if retry_skipped had deleted it without its job.
  EXPECT_EQ(count("SELECT COUNT(*)::bigint FROM rag_skipped_files"), 1);
  EXPECT_EQ(count("SELECT COUNT(*)::bigint FROM rag_ingestion_jobs WHERE job_kind <> 'backfill_folder'"), 0);
}

// ---- folders and prioritisation ----

TEST_F(RagAdminRoutes, FolderEnrolmentStoresDefaultsAndQueuesItsBackfill) {
  zarvo_test::TempDir base;
  const std::string x = base.path.string() + "/x";
  fs::create_directories(x);
  // Replaces the first "ROOT" only. The body is taken by value, so each call works on a fresh
  // copy, and it must contain the word: otherwise find returns npos and replace throws.
  auto with_root = [&](std::string body, const std::string& root) {
    const auto at = body.find("ROOT");
    return body.replace(at, 4, root);
  };
  // The unknown member "colour" is ignored, and each setting left out gets its default.
  const auto row =
      ok("POST", "/api/rag/indexed_folders", with_root(R"({"root_path":"ROOT","colour":"red"})", x));
  EXPECT_EQ(row.at("recursive"), true);
  EXPECT_TRUE(row.at("include_glob").is_null());
  EXPECT_EQ(bj::serialize(row.at("extensions")), R"(["md","mdx","markdown","txt"])");
  EXPECT_EQ(bj::serialize(row.at("exclude_globs")), "[]");
  // The job carries a copy of the stored settings. The unset include_glob is left out of it and
  // not written as null.
  EXPECT_EQ(jobs_of_kind("backfill_folder"),
            (std::vector<std::string>{
                R"({"recursive": true, "root_path": ")" + x +
                R"(", "extensions": ["md", "mdx", "markdown", "txt"], "exclude_globs": []})"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Enrolling again replaces the settings but keeps the first enabled_at. An empty extension list
  // is stored as empty, whereas the null in the next call brings the four defaults back.
  const auto again = ok(
      "POST", "/api/rag/indexed_folders",
      with_root(
          R"({"root_path":"ROOT","recursive":false,"include_glob":"*.md","extensions":[],"exclude_globs":["a/**"]})",
          x));
  EXPECT_EQ(again.at("enabled_at"), row.at("enabled_at"));
  EXPECT_EQ(again.at("recursive"), false);
  EXPECT_EQ(again.at("include_glob"), "*.md");
  EXPECT_EQ(bj::serialize(again.at("extensions")), "[]");
  EXPECT_EQ(jobs_of_kind("backfill_folder").size(), 2u);
  EXPECT_EQ(bj::serialize(ok("POST", "/api/rag/indexed_folders",
                             with_root(R"({"root_path":"ROOT","extensions":null})", x))
                              .at("extensions")),
            R"(["md","mdx","markdown","txt"])");
  // A trailing slash names the same folder: the same enrolment, answered in its stored form.
  EXPECT_EQ(ok("POST", "/api/rag/indexed_folders", with_root(R"({"root_path":"ROOT/"})", x))
                .at("root_path")
                .as_string(),
            x);
  EXPECT_EQ(count("SELECT COUNT(*)::bigint FROM rag_indexed_folders"), 1);
  // A missing root_path is refused, and so is a null for `recursive` or `exclude_globs`; among the
  // settings tried here, null is accepted for `extensions`.
  for (const char* bad : {R"({"recursive":true})", R"({"root_path":"/y","recursive":null})",
                          R"({"root_path":"/y","exclude_globs":null})"})
    EXPECT_EQ(call("POST", "/api/rag/indexed_folders", bad).status, 422) << bad;
  // A folder that is not there, a pattern that does not compile: refused, nothing stored.
  const auto missing = call("POST", "/api/rag/indexed_folders", with_root(R"({"root_path":"ROOT/nope"})", x));
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(message(missing), "folder does not exist: " + x + "/nope");
  // The pattern opens a brace and never closes it.
  const auto bad_glob = call("POST", "/api/rag/indexed_folders",
                             with_root(R"({"root_path":"ROOT","exclude_globs":["{a"]})", x));
  EXPECT_EQ(bad_glob.status, 400);
  EXPECT_EQ(count("SELECT COUNT(*)::bigint FROM rag_indexed_folders"), 1);
  EXPECT_EQ(
      pool().exec("SELECT exclude_globs FROM rag_indexed_folders").one().get<std::vector<std::string>>(0),
      std::vector<std::string>{});

  // The path is resolved as text before use: "x/../never" becomes "never" beside x, and a trailing
  // slash is dropped. A folder that was never enrolled still answers 204 and queues a removal,
  // while leaving the parameter out is a bad request.
  EXPECT_EQ(call("DELETE", "/api/rag/indexed_folders?root_path=" + encoded(x + "/../never")).status, 204);
  EXPECT_EQ(call("DELETE", "/api/rag/indexed_folders?root_path=" + encoded(x + "/")).status, 204);
  EXPECT_EQ(call("DELETE", "/api/rag/indexed_folders").status, 400);
  EXPECT_EQ(jobs_of_kind("delete_chunks"),
            (std::vector<std::string>{R"({"folder_path": ")" + base.path.string() + R"(/never"})",
                                      R"({"folder_path": ")" + x + R"("})"}));
  EXPECT_EQ(count("SELECT COUNT(*)::bigint FROM rag_indexed_folders"), 0);
}

TEST_F(RagAdminRoutes, PrioritiseAndCountsTreatFolderNamesAsLiteralText) {
  // "/a_b" and "/axb" differ in one character that a LIKE pattern would treat as equal, and
  // "/notes2" below merely begins with the text of "/notes".
  for (const char* root : {"/notes", "/a_b", "/axb"}) enrolled(root);
  job("embed_file", {{"absolute_path", "/notes/a.md"}});
  job("embed_file", {{"absolute_path", "/notes2/b.md"}});
  job("delete_chunks", {{"folder_path", "/notes"}});
  job("embed_file", {{"absolute_path", "/notes/run.md"}}, "running");
  job("embed_file", {{"absolute_path", "/axb/c.md"}});
  file_chunk("/axb/c.md");
  file_chunk("/axb/d.md");
  file_chunk("/a_b/e.md");
  skip("/axb", "/axb/s.md", "binary");

  auto lift = [&](const std::string& body) { return call("POST", "/api/rag/targets/prioritise", body); };
  auto first = lift(R"({"kind":"folder","root_path":"/notes"})");
  ASSERT_EQ(first.status, 200) << first.body;
  // The queued file under /notes and the queued removal of the folder itself are lifted. The
  // running job is not, nor is the file in /notes2. A second call finds both at priority 10
  // already and counts 0.
  EXPECT_EQ(json(first).at("boosted_count").as_int64(), 2);
  EXPECT_EQ(json(lift(R"({"kind":"folder","root_path":"/notes"})")).at("boosted_count").as_int64(), 0);
  EXPECT_EQ(count("SELECT COUNT(*)::bigint FROM rag_ingestion_jobs WHERE priority = 10"), 2);
  EXPECT_EQ(count("SELECT COUNT(*)::bigint FROM rag_ingestion_jobs WHERE priority = 10 AND "
                  "target_ref->>'absolute_path' = '/notes2/b.md'"),
            0);
  // "_" in a folder name is a character, not a wildcard.
  EXPECT_EQ(json(lift(R"({"kind":"folder","root_path":"/a_b/"})")).at("boosted_count").as_int64(), 0);
  // A well-formed request for a target that is not enrolled gets 400 with its name; the bodies
  // further down have the wrong shape and get 422.
  auto unknown = lift(R"({"kind":"folder","root_path":"/nope"})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(message(unknown), "folder /nope is not enrolled");
  const Uuid type = create_shared_type(caller_, kNameField);
  auto not_enrolled = lift(R"({"kind":"entity_type","entity_type_id":")" + type.str() + R"("})");
  EXPECT_EQ(not_enrolled.status, 400);
  EXPECT_EQ(message(not_enrolled), "entity type " + type.str() + " is not enrolled");
  for (const char* bad :
       {R"({"kind":"folder"})", R"({"kind":"row","root_path":"/notes"})", R"({"root_path":"/notes"})",
        R"({"kind":"entity_type","entity_type_id":"x"})", "[]"})
    EXPECT_EQ(lift(bad).status, 422) << bad;

  const auto view = targets();
  const auto* a_b = view_of(view, "folders", "root_path", "/a_b");
  const auto* axb = view_of(view, "folders", "root_path", "/axb");
  ASSERT_TRUE(a_b && axb);
  // Had "_" matched any character, /a_b would also have counted the two chunks and the skipped
  // file of /axb, and its queued job would have made the state "indexing".
  EXPECT_EQ(a_b->at("chunk_count").as_int64(), 1);
  EXPECT_EQ(a_b->at("skipped_count").as_int64(), 0);
  EXPECT_EQ(a_b->at("state").as_string(), "up_to_date");
  EXPECT_EQ(axb->at("chunk_count").as_int64(), 2);
  EXPECT_EQ(axb->at("skipped_count").as_int64(), 1);
  EXPECT_EQ(axb->at("state").as_string(), "indexing");
  EXPECT_EQ(view_of(view, "folders", "root_path", "/notes")->at("state").as_string(), "indexing");
  // The root is asked for with a trailing slash and still finds the enrolment stored without one.
  const auto listing = ok("GET", "/api/rag/folders/files?root_path=" + encoded("/a_b/"));
  EXPECT_EQ(listing.at("indexed").at("total").as_int64(), 1);
  EXPECT_EQ(listing.at("indexed").at("items").at(0).at("relative_path").as_string(), "e.md");
}

TEST_F(RagAdminRoutes, PrioritiseAnEntityTypeLiftsItsBackfillAndItsRows) {
  const Uuid type = create_shared_type(caller_, kNameField);
  ok("POST", "/api/rag/indexed_entity_types", R"({"entity_type_id":")" + type.str() + R"("})");
  // A finished backfill beside the queued one from the enrolment. Its child below links the row to
  // the type, although the row itself does not exist.
  const Uuid backfill =
      job("backfill_entity_type", {{"entity_type_id", type.str()}}, "done", std::nullopt, 2);
  const Uuid row = Uuid::v4();
  job("embed_entity_row", {{"row_id", row.str()}}, "done", backfill);
  // This job has no parent, so it can be found only because the same row appears under one of the
  // type's backfills.
  job("embed_entity_row", {{"row_id", row.str()}});         // a row write's later job for the same row
  job("embed_entity_row", {{"row_id", Uuid::v4().str()}});  // another type's row
  const auto answer = call("POST", "/api/rag/targets/prioritise",
                           R"({"kind":"entity_type","entity_type_id":")" + type.str() + R"("})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  // The enrolment's queued backfill and the row's later job. The finished jobs are not lifted, and
  // the row without a link to the type is left alone.
  EXPECT_EQ(json(answer).at("boosted_count").as_int64(), 2);
  EXPECT_EQ(
      count("SELECT COUNT(*)::bigint FROM rag_ingestion_jobs WHERE priority = 10 AND status = 'queued'"), 2);
}

TEST_F(RagAdminRoutes, FolderCountsTakeEveryPathUnderTheRootAndNoOther) {
  enrolled("/n");
  enrolled("/été");
  // Under /n are a.md, é.md, ~ and sub/z.md, four files. The others probe the edges of a text
  // range: "." and "0" are the bytes just before and after "/", so /n.md and /n0/x.md lie right
  // outside it, while "~" and "é" sort after the letters and must still be inside. The root's own
  // path and the capital /N do not count.
  for (const char* path : {"/n/a.md", "/n/é.md", "/n/~", "/n/sub/z.md", "/n0/x.md", "/n.md", "/n", "/N/a.md",
                           "/été/a.md", "/été0/a.md", "/été"})
    file_chunk(path);
  const auto view = targets();
  EXPECT_EQ(view_of(view, "folders", "root_path", "/n")->at("chunk_count").as_int64(), 4);
  EXPECT_EQ(view_of(view, "folders", "root_path", "/été")->at("chunk_count").as_int64(), 1);
  EXPECT_EQ(ok("GET", "/api/rag/folders/files?root_path=%2Fn").at("indexed").at("total").as_int64(), 4);
  EXPECT_EQ(ok("GET", "/api/rag/folders/files?root_path=" + encoded("/été/"))
                .at("indexed")
                .at("items")
                .at(0)
                .at("relative_path")
                .as_string(),
            "a.md");
  // Three and not four, because sub/z.md belongs to a subdirectory and is not listed as a file of
  // /n.
  EXPECT_EQ(ok("GET", "/api/rag/file_statuses?dir=%2Fn").at("files").as_object().size(), 3u);
}

// ---- files ----

TEST_F(RagAdminRoutes, FileListingPagesFiltersAndKinds) {
  enrolled("/r");
  // 600 skipped files, /r/s/0001.bin to /r/s/0600.bin. With NOTES/big.md below that makes the 601
  // expected in the cases.
  pool().exec(
      "INSERT INTO rag_skipped_files (folder_path, file_path, skip_reason) SELECT '/r', '/r/s/' || "
      "lpad(i::text, 4, "
      "'0') || '.bin', 'binary' FROM generate_series(1, 600) i");
  skip("/r", "/r/NOTES/big.md", "too_large");
  skip("/r/", "/r/other.md", "binary");  // another enrolment's text: not this folder's
  // Two chunks of one file. Together with b%.md the folder has 2 indexed files; /rx is another
  // folder whose name merely starts the same.
  file_chunk("/r/notes/a.md");
  file_chunk("/r/notes/a.md");
  file_chunk("/r/b%.md");
  file_chunk("/rx/notes/c.md");

  auto page = [&](const std::string& query) {
    return ok("GET", "/api/rag/folders/files?root_path=%2Fr" + query);
  };
  struct Case {
    std::string query;
    std::size_t indexed_items, skipped_items;
    std::int64_t indexed_total, skipped_total;
  };
  // The limit is 100 by default and is held between 1 and 500; a negative offset counts as 0.
  // Limit and offset apply to both lists, but the totals ignore them: offset 600 leaves no indexed
  // item and one of the 601 skipped. The kind is read without regard to case, and an unknown one
  // means both. The search also ignores case, so NOTES finds notes/a.md and NOTES/big.md, and it
  // takes "%" and "_" literally: the first finds b%.md, the second nothing.
  for (const auto& c : std::vector<Case>{{"", 2, 100, 2, 601},
                                         {"&limit=0", 1, 1, 2, 601},
                                         {"&limit=-4", 1, 1, 2, 601},
                                         {"&limit=900", 2, 500, 2, 601},
                                         {"&offset=-3&limit=1", 1, 1, 2, 601},
                                         {"&offset=600", 0, 1, 2, 601},
                                         {"&kind=Skipped", 0, 100, 0, 601},
                                         {"&kind=INDEXED", 2, 0, 2, 0},
                                         {"&kind=other", 2, 100, 2, 601},
                                         {"&q=", 2, 100, 2, 601},
                                         {"&q=NOTES", 1, 1, 1, 1},
                                         {"&q=%25", 1, 0, 1, 0},
                                         {"&q=_", 0, 0, 0, 0}}) {
    const auto p = page(c.query);
    // ok() has already reported the failure; going on with a null would throw and hide the
    // remaining cases.
    if (p.is_null()) continue;
    EXPECT_EQ(p.at("indexed").at("items").as_array().size(), c.indexed_items) << c.query;
    EXPECT_EQ(p.at("skipped").at("items").as_array().size(), c.skipped_items) << c.query;
    EXPECT_EQ(p.at("indexed").at("total").as_int64(), c.indexed_total) << c.query;
    EXPECT_EQ(p.at("skipped").at("total").as_int64(), c.skipped_total) << c.query;
  }
  const auto first = page("");
  EXPECT_EQ(first.at("root_path").as_string(), "/r");
  EXPECT_EQ(first.at("indexed").at("items").at(0).at("relative_path").as_string(), "b%.md");
  EXPECT_EQ(first.at("indexed").at("items").at(1).at("relative_path").as_string(), "notes/a.md");
  // A file is listed once, with the number of its chunks.
  EXPECT_EQ(first.at("indexed").at("items").at(1).at("chunk_count").as_int64(), 2);
  EXPECT_EQ(first.at("skipped").at("items").at(0).at("relative_path").as_string(), "NOTES/big.md");
  EXPECT_EQ(page("&q=NOTES").at("skipped").at("items").at(0).at("skip_reason").as_string(), "too_large");
  // A folder that is not enrolled is a 404, while a limit that is no number or a missing root_path
  // is a 400.
  EXPECT_EQ(call("GET", "/api/rag/folders/files?root_path=%2Fnope").status, 404);
  EXPECT_EQ(call("GET", "/api/rag/folders/files?root_path=%2Fr&limit=x").status, 400);
  EXPECT_EQ(call("GET", "/api/rag/folders/files").status, 400);
}

TEST_F(RagAdminRoutes, FileStatusesOfADirectory) {
  // Not recursive, although a chunk is stored below its subdirectory. The test uses that to tell
  // what is in scope from what is merely stored.
  enrolled("/flat", false);
  enrolled("/deep");
  file_chunk("/flat/a.md");
  file_chunk("/flat/sub/b.md");
  file_chunk("/deep/x/one.md");
  file_chunk("/deep/x/y/two.md");
  file_chunk("/deep/x/y/z/three.md");
  // This file is both indexed and skipped, and must be reported as indexed.
  file_chunk("/deep/x/both.md");
  skip("/deep", "/deep/x/both.md", "read_error");
  // Skipped twice for different reasons, yet it has to appear as one file.
  skip("/deep", "/deep/x/gone.md", "binary");
  skip("/deep", "/deep/x/gone.md", "too_large");
  skip("/deep", "/deep/x/y/s.md", "binary");
  file_chunk("/deep/x_y/n.md");
  file_chunk("/deep/xay/n.md");

  auto statuses = [&](const std::string& dir) {
    return ok("GET", "/api/rag/file_statuses?dir=" + encoded(dir));
  };
  auto flat = statuses("/flat");
  EXPECT_TRUE(flat.at("in_scope").as_bool());
  EXPECT_EQ(bj::serialize(flat.at("files")), R"({"/flat/a.md":{"state":"indexed","skip_reason":null}})");
  // The subdirectory is counted from the parent's view even though it is out of scope itself:
  // asked for directly, as in the next check, it answers with empty maps.
  EXPECT_EQ(bj::serialize(flat.at("subdirs")), R"({"/flat/sub":{"indexed_count":1,"skipped_count":0}})");
  EXPECT_EQ(bj::serialize(statuses("/flat/sub")),
            R"({"dir":"/flat/sub","in_scope":false,"files":{},"subdirs":{}})");

  const auto x = statuses("/deep/x");
  EXPECT_TRUE(x.at("in_scope").as_bool());
  const auto& files = x.at("files").as_object();
  // one.md, both.md and gone.md. The files further down appear in the subdirectory counts instead.
  EXPECT_EQ(files.size(), 3u);
  EXPECT_EQ(files.at("/deep/x/both.md").at("state").as_string(), "indexed");
  EXPECT_EQ(files.at("/deep/x/one.md").at("state").as_string(), "indexed");
  EXPECT_EQ(files.at("/deep/x/gone.md").at("state").as_string(), "skipped");
  // The count takes in the whole subtree: two.md and z/three.md make 2 indexed, s.md makes 1
  // skipped. The deeper directory z gets no entry of its own.
  EXPECT_EQ(bj::serialize(x.at("subdirs")), R"({"/deep/x/y":{"indexed_count":2,"skipped_count":1}})");
  // The immediate subdirectories x, x_y and xay.
  EXPECT_EQ(statuses("/deep").at("subdirs").as_object().size(), 3u);
  // "_" in the directory is a character.
  EXPECT_EQ(bj::serialize(statuses("/deep/x_y").at("files")),
            R"({"/deep/x_y/n.md":{"state":"indexed","skip_reason":null}})");
  EXPECT_FALSE(statuses("/elsewhere").at("in_scope").as_bool());
  EXPECT_EQ(call("GET", "/api/rag/file_statuses").status, 400);
}

TEST_F(RagAdminRoutes, FileActionsChangeAndQueueTogether) {
  enrolled("/r");
  // The bodies name the root as "/r/" while the enrolment is stored as "/r"; both must mean the
  // same folder.
  auto act = [&](const std::string& action, const std::string& root, const std::string& rel) {
    bj::object body{{"root_path", root}, {"relative_path", rel}};
    return call("POST", "/api/rag/files/" + action, bj::serialize(body));
  };
  // Excluding a file twice stores its pattern once but queues the removal of its chunks each time.
  EXPECT_EQ(act("exclude", "/r/", "n/a.md").status, 204);
  EXPECT_EQ(act("exclude", "/r/", "n/a.md").status, 204);
  EXPECT_EQ(
      pool().exec("SELECT exclude_globs FROM rag_indexed_folders").one().get<std::vector<std::string>>(0),
      (std::vector<std::string>{"n/a.md"}));
  EXPECT_EQ(jobs_of_kind("delete_chunks"),
            (std::vector<std::string>(2, R"({"absolute_path": "/r/n/a.md"})")));

  // Two excludes of different files at once keep both.
  std::vector<std::thread> threads;
  std::vector<long> statuses(8);
  // Eight excludes at once all change the same array of the same row. If a call wrote back an
  // array it had read before another's change, that pattern would be lost. The 9 expected are
  // these eight and the earlier n/a.md.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { statuses[i] = act("exclude", "/r/", "p" + std::to_string(i)).status; });
  for (auto& t : threads) t.join();
  for (long s : statuses) EXPECT_EQ(s, 204);
  EXPECT_EQ(pool()
                .exec("SELECT cardinality(exclude_globs)::bigint FROM rag_indexed_folders")
                .one()
                .get<std::int64_t>(0),
            9);

  struct Bad {
    std::string action, root, rel;
    long status;
    std::string message;
  };
  // A root that is not enrolled and a file without a skip record are both 404. The path rules give
  // 400, and the ".." is refused for being there, wherever the path would lead.
  for (const auto& b : std::vector<Bad>{
           {"exclude", "/q", "a.md", 404, "not found"},
           {"reindex", "/r/", "", 400, "relative_path is empty"},
           {"reindex", "/r/", "/etc/passwd", 400, "relative_path must be relative, not absolute"},
           {"exclude", "/r/", "a/../../etc", 400, "relative_path may not contain `.` or `..` segments"},
           {"retry_skipped", "/r/", "./a", 400, "relative_path may not contain `.` or `..` segments"},
           {"retry_skipped", "/r/", "none.md", 404, "not found"}}) {
    const auto answer = act(b.action, b.root, b.rel);
    EXPECT_EQ(answer.status, b.status) << b.action << " " << b.rel;
    if (answer.status == b.status) EXPECT_EQ(message(answer), b.message) << b.rel;
  }
  // A missing relative_path is a 422, unlike the empty one above, which is a 400.
  EXPECT_EQ(call("POST", "/api/rag/files/reindex", R"({"root_path":"/r/"})").status, 422);

  // The doubled slash inside the relative path is kept as sent, while the root's trailing slash
  // does not add another.
  EXPECT_EQ(act("reindex", "/r/", "a//b.md").status, 204);
  EXPECT_EQ(jobs_of_kind("embed_file"), (std::vector<std::string>{R"({"absolute_path": "/r/a//b.md"})"}));

  skip("/r", "/r/big.md", "too_large");
  // The same file is recorded twice so that the retry has to remove both records: the second retry
  // then finds none and answers 404.
  skip("/r", "/r/err.md", "read_error");
  skip("/r", "/r/err.md", "read_error");
  auto too_large = act("retry_skipped", "/r/", "big.md");
  EXPECT_EQ(too_large.status, 400);
  EXPECT_EQ(message(too_large), "skip reason 'too_large' is not retryable; only 'read_error' can be retried");
  EXPECT_EQ(act("retry_skipped", "/r/", "err.md").status, 204);
  EXPECT_EQ(act("retry_skipped", "/r/", "err.md").status, 404);
  EXPECT_EQ(jobs_of_kind("embed_file").size(), 2u);
  // What remains is big.md, whose retry was refused and so left its record in place.
  EXPECT_EQ(count("SELECT COUNT(*)::bigint FROM rag_skipped_files"), 1);
}

}  // namespace
