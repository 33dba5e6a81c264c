// The /api/rag search, debug and settings routes over HTTP on 127.0.0.1 with the real database,
// a scripted Ollama-compatible embedder and, where reranking is configured, a scripted
// Cohere-compatible reranker. Chunks are seeded through the vector index's writer with vectors
// chosen so that each one's cosine similarity to the query is known.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <map>
#include <set>
#include <thread>

#include "backend/entities/api/entity_api_support.hpp"
#include "services/retrieval/embedding_service.hpp"
#include "services/retrieval/rag_reranker_settings_service.hpp"
#include "services/retrieval/rag_settings_service.hpp"
#include "services/retrieval/rag_vector_index.hpp"
#include "services/search/rag_search_service.hpp"
#include "support/fake_llm_server.hpp"
#include "support/test_errors.hpp"

namespace {

namespace pg = platform::pg;
namespace bj = boost::json;
namespace rvi = zarvo_backend::services::rag_vector_index;
namespace rss = zarvo_backend::services::rag_search_service;
using platform::Uuid;
using zarvo_auth_test::ScopedEnv;
using zarvo_entity_api_test::kNameField;
using zarvo_test::FakeLlmServer;
using zarvo_test::HttpAnswer;
using zarvo_test::Reply;

// SetUp puts this into ENCRYPTION_KEY for the length of a test, so that API keys can be sealed and
// opened again. The sealing test lays a second value over it.
constexpr const char* kKey = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";
// Compared in full with the message of each 409 in the settings test, so a change of wording in
// the service has to be made here too.
constexpr const char* kLocked =
    "Embedding model is locked because chunks exist. Use Reset RAG to switch models.";

// A vector whose cosine similarity to the first axis is `similarity`; `axis` (1 or more) keeps
// chunks of equal similarity apart.
std::vector<float> at(double similarity, std::size_t axis) {
  // The result has length 1, which makes its dot product with the first axis equal to the cosine.
  // For 0.9 the two entries are 0.9 and sqrt(1 - 0.81), about 0.436. An axis of 0 would overwrite
  // the similarity, and one of kDimensions or more would write past the end.
  std::vector<float> v(rvi::kDimensions, 0.0f);
  v[0] = float(similarity);
  // The max keeps the square root away from a negative argument when the square comes out above 1.
  v[axis] = float(std::sqrt(std::max(0.0, 1.0 - similarity * similarity)));
  return v;
}

// Builds the body the scripted embedder sends back, {"embedding":[...]}, with each float widened
// to double because JSON values hold doubles.
std::string ollama_answer(const std::vector<float>& v) {
  bj::array a;
  for (float x : v) a.push_back(double(x));
  return R"({"embedding":)" + bj::serialize(a) + "}";
}

// Gives each test an empty chunk table, a scripted embedder, and settings rows that point at that
// embedder with reranking off. GoogleTest makes a new fixture object per test, so the members
// start afresh, while the database rows outlive a test and have to be put back by SetUp.
class RagSearchRoutes : public zarvo_entity_api_test::EntityApiSuite {
 protected:
  static void TearDownTestSuite() {
    // The listeners stop first, while what the base class provides is still up.
    rvi::stop_listeners();
    EntityApiSuite::TearDownTestSuite();
  }
  void SetUp() override {
    EntityApiSuite::SetUp();
    // Set before anything in the test can seal or open an API key.
    key_ = std::make_unique<ScopedEnv>("ENCRYPTION_KEY", kKey);
    embedder_ = std::make_unique<FakeLlmServer>();
    // Every prompt embeds as the first axis: the query's vector.
    embedder_->set_fallback(Reply::json(200, ollama_answer(at(1.0, 1))));
    // Written with SQL because the PATCH route refuses model changes while locked_at is set, and
    // an earlier test may have left it set. The embedder has to exist by now, as its URL goes into
    // the row.
    pool().exec(
        "UPDATE rag_embedding_settings SET provider = 'ollama', endpoint_url = $1, model = 'm', api_key = "
        "NULL, "
        "output_dim = 1024, truncate_dim = NULL, locked_at = NULL WHERE id = 1",
        {pg::text(embedder_->url())});
    // With an empty provider a search keeps its cosine order and reports rerank_used as false.
    // Tests that want a reranker configure one themselves.
    pool().exec(
        "UPDATE rag_reranker_settings SET provider = '', endpoint_url = '', model = '', api_key = NULL");
    // Chunks of the previous test are still stored at this point and would turn up in the searches
    // of this one.
    auto tx = pool().begin();
    rvi::ChunkWriter w(pool(), tx);
    w.truncate();
    w.commit();
  }
  void TearDown() override {
    // Taken down in the reverse order of SetUp: the embedder, then the environment variable, then
    // the base class.
    embedder_.reset();
    key_.reset();
    EntityApiSuite::TearDown();
  }

  // Stores one chunk in a transaction of its own and returns its id, so the chunk is committed
  // before the test goes on to search. The commit goes through the writer, not through the
  // transaction object.
  static Uuid seed(const std::string& kind, const bj::object& source_ref, const std::string& content,
                   std::vector<float> v) {
    auto tx = pool().begin();
    rvi::ChunkWriter w(pool(), tx);
    const Uuid id =
        w.insert({kind, bj::serialize(source_ref), content, std::move(v), 1, std::nullopt, std::nullopt});
    w.commit();
    return id;
  }
  // The similarity decides where the chunk ranks. The pre-increment makes the first axis used 1,
  // which leaves axis 0 to the similarity itself.
  Uuid file(const std::string& path, double similarity, std::vector<std::string> sections = {}) {
    bj::array s;
    for (auto& x : sections) s.emplace_back(x);
    return seed("file", {{"absolute_path", path}, {"section_path", s}}, "text of " + path,
                at(similarity, ++axis_));
  }
  // The row id goes into the source reference as given; no row is created for it, so tests may
  // pass a fresh UUID.
  Uuid entity(const Uuid& type, const Uuid& row, const std::string& field, double similarity,
              const std::string& content) {
    return seed(
        "entity",
        {{"entity_type_id", type.str()}, {"row_id", row.str()}, {"field_name", field}, {"chunk_index", 0}},
        content, at(similarity, ++axis_));
  }

  HttpAnswer search(const std::string& body) const { return call("POST", "/api/rag/search", body); }
  // The chunk ids of a successful search, in order.
  std::vector<std::string> ids(const std::string& body) const {
    auto answer = search(body);
    EXPECT_EQ(answer.status, 200) << body << " " << answer.body;
    std::vector<std::string> out;
    // The failed status is already recorded above, and an error body has no results to read.
    if (answer.status != 200) return out;
    const auto body = json(answer);
    for (const auto& r : body.at("results").as_array()) out.emplace_back(r.at("chunk_id").as_string());
    return out;
  }
  // Sets serve the cases where membership matters and rank does not; tests of rank compare the
  // vector from ids() directly.
  static std::set<std::string> set_of(std::initializer_list<Uuid> list) {
    std::set<std::string> s;
    for (const auto& id : list) s.insert(id.str());
    return s;
  }
  static std::set<std::string> as_set(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

  // Counts up across file() and entity(), and tests that call seed() directly must raise it as
  // well, so that no two chunks share a second axis.
  std::size_t axis_ = 0;
  std::unique_ptr<ScopedEnv> key_;
  std::unique_ptr<FakeLlmServer> embedder_;
};

// One set of chunks is searched under many filters. The similarities are spread so that the
// default threshold, 0, and 1 each cut the set at a different place, and one chunk belongs to
// another user's entity type.
TEST_F(RagSearchRoutes, FiltersThresholdsAndOwnershipAsATable) {
  const Uuid mine = create_shared_type(caller_, kNameField);
  const Uuid mine2 = zarvo_entity_test::create_shared_type(pool(), caller_, kNameField, "Second");
  const Uuid other_user = new_user();
  const Uuid theirs = zarvo_entity_test::create_shared_type(pool(), other_user, kNameField, "Theirs");
  // The file paths come in near-miss pairs. /a/bc.md shares the text prefix /a/b but lies outside
  // that folder, and /x/axb would match /x/a_b if the underscore were read as an SQL LIKE
  // wildcard.
  const Uuid abc = file("/a/b/c.md", 0.9);
  const Uuid bc = file("/a/bc.md", 0.85);
  const Uuid a_b = file("/x/a_b/n.md", 0.8);
  const Uuid axb = file("/x/axb/n.md", 0.79);
  const Uuid exact = file("/exact.md", 1.0);
  const Uuid low = file("/low.md", 0.3);
  // Its id is not kept because no search route case expects it; it comes back in the raw lookup
  // further down.
  file("/below.md", -0.2);
  const Uuid e1 = entity(mine, Uuid::v4(), "name", 0.95, "[Shared] one");
  const Uuid e2 = entity(mine2, Uuid::v4(), "name", 0.7, "[Second] two");
  // At 0.99 this would rank second overall if ownership were not applied, so a leak shows in the
  // unfiltered cases too.
  entity(theirs, Uuid::v4(), "name", 0.99, "[Theirs] secret");

  // What the default threshold lets through: 0.7 is in, 0.3 and -0.2 are out.
  const std::set<std::string> default_set = set_of({abc, bc, a_b, axb, exact, e1, e2});
  struct Case {
    std::string body;
    std::set<std::string> expected;
  };
  // A filter left out and a filter given as an empty list differ: no scope means both kinds, []
  // means nothing. entity_type_ids also shuts out files, whereas folder_paths narrows files and
  // leaves entities alone, which is why e1 and e2 stay in those cases. A threshold of 2 acts as 1
  // and still admits the exact match.
  const std::vector<Case> cases = {
      {R"({"query":"q"})", default_set},
      {R"({"query":" q "})", default_set},
      // -1 acts as 0: the chunk pointing away from the query stays out.
      {R"({"query":"q","threshold":-1})", set_of({abc, bc, a_b, axb, exact, low, e1, e2})},
      {R"({"query":"q","threshold":2})", set_of({exact})},
      {R"({"query":"q","scope":[]})", {}},
      {R"({"query":"q","scope":["files"]})", set_of({abc, bc, a_b, axb, exact})},
      {R"({"query":"q","scope":["entities"]})", set_of({e1, e2})},
      {R"({"query":"q","entity_type_ids":[")" + mine.str() + R"("]})", set_of({e1})},
      {R"({"query":"q","scope":["files"],"entity_type_ids":[")" + mine.str() + R"("]})", {}},
      {R"({"query":"q","entity_type_ids":[]})", {}},
      {R"({"query":"q","entity_type_ids":[")" + theirs.str() + R"("]})", {}},
      {R"({"query":"q","folder_paths":["/a/b/"]})", set_of({abc, e1, e2})},
      {R"({"query":"q","folder_paths":["/x/a_b///"]})", set_of({a_b, e1, e2})},
      // Named in another spelling, a folder is the one it resolves to.
      {R"({"query":"q","folder_paths":["/x/axb/../a_b"]})", set_of({a_b, e1, e2})},
      {R"({"query":"q","folder_paths":["/a/./b"]})", set_of({abc, e1, e2})},
      {R"({"query":"q","folder_paths":[]})", set_of({e1, e2})},
      {R"({"query":"q","folder_paths":["///"]})", default_set},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(as_set(ids(c.body)), c.expected);
  }
  // Nearest first; the other user's closer chunk is not among them.
  const auto order = ids(R"({"query":"q","scope":["entities"]})");
  EXPECT_EQ(order, (std::vector<std::string>{e1.str(), e2.str()}));

  // The count is taken before the blank query and must not move, which shows that the query is
  // refused before the embedder is asked.
  const std::size_t embedded = embedder_->requests().size();
  auto blank = search(R"({"query":" \t "})");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(message(blank), "query must not be empty");
  EXPECT_EQ(embedder_->requests().size(), embedded);
  // Request 1 belongs to the second case of the table, " q ". The prompt reaches the embedder
  // untrimmed. A case inserted ahead of it would shift this index.
  EXPECT_EQ(bj::parse(embedder_->requests()[1].body).at("prompt"), " q ");

  // The answer's shape: the query echoed untrimmed, token counts of the enriched text.
  auto answer = json(search(R"({"query":" q ","scope":["files"],"top_k":2})"));
  EXPECT_EQ(answer.at("query"), " q ");
  // Counts the five files above the threshold, before top_k cuts the results to two.
  EXPECT_EQ(answer.at("total_considered"), 5);
  EXPECT_EQ(answer.at("rerank_used"), false);
  EXPECT_TRUE(answer.at("rerank_model").is_null());
  EXPECT_TRUE(answer.at("rerank_error").is_null());
  for (const auto& r : answer.at("results").as_array()) {
    const auto& o = r.as_object();
    EXPECT_FALSE(o.contains("rerank_score"));
    // Four bytes count as one token, rounded up: a text of 17 bytes gives (17 + 3) / 4 = 5.
    EXPECT_EQ(o.at("token_count").to_number<std::int64_t>(),
              std::int64_t((o.at("enriched_content").as_string().size() + 3) / 4));
    EXPECT_TRUE(o.at("breadcrumbs").is_array());
  }
  EXPECT_EQ(answer.at("results").at(0).at("title"), "exact.md");

  // The raw lookup is scoped the same way.
  auto debug = call("POST", "/api/rag/debug/search", R"(["q", 50])");
  ASSERT_EQ(debug.status, 200) << debug.body;
  // The raw lookup applies no threshold, so the files at 0.3 and -0.2 count as well: seven files
  // and two entity chunks.
  EXPECT_EQ(json(debug).as_array().size(), 9u);  // every chunk but the other user's
  const auto debug_hits = json(debug);
  for (const auto& h : debug_hits.as_array()) EXPECT_NE(h.at("content"), bj::value("[Theirs] secret"));
}

TEST_F(RagSearchRoutes, CountsAndCutsOfTopK) {
  // Similarities run from 0.9 down to 0.61, all above the default threshold, and each path is
  // different, so nothing collapses and the counts depend on top_k alone.
  for (int i = 0; i < 30; ++i) file("/many/" + std::to_string(i) + ".md", 0.9 - i * 0.01);
  struct Case {
    std::string top_k;
    std::size_t results;
  };
  // Values below 1 are raised to 1, a large value returns whatever there is, and null means the
  // default of 20.
  for (const auto& c : std::vector<Case>{{"0", 1}, {"-5", 1}, {"1000", 30}, {"null", 20}, {"7", 7}}) {
    SCOPED_TRACE(c.top_k);
    EXPECT_EQ(ids(R"({"query":"q","top_k":)" + c.top_k + "}").size(), c.results);
  }
  struct DebugCase {
    std::string body;
    std::size_t hits;
  };
  // The raw lookup treats k the same way with a default of 5. Its body may be an object or a
  // positional array, where null stands for the default.
  for (const auto& c : std::vector<DebugCase>{{R"({"query":"q","k":0})", 1},
                                              {R"({"query":"q","k":-3})", 1},
                                              {R"({"query":"q","k":1000})", 30},
                                              {R"({"query":"q"})", 5},
                                              {R"(["q", null])", 5}}) {
    SCOPED_TRACE(c.body);
    auto answer = call("POST", "/api/rag/debug/search", c.body);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(json(answer).as_array().size(), c.hits);
  }
  // In the positional form the second element may be null but may not be left out.
  EXPECT_EQ(call("POST", "/api/rag/debug/search", R"(["q"])").status, 422);
  EXPECT_EQ(message(call("POST", "/api/rag/debug/search", R"({"query":""})")), "query must not be empty");
}

TEST_F(RagSearchRoutes, OneSectionCollapsesAndNeighboursEnrich) {
  std::vector<Uuid> section;
  // Ten chunks of one file and one section, the best of them first at 0.8.
  for (int i = 0; i < 10; ++i) section.push_back(file("/doc.md", 0.8 - i * 0.01, {"Guide", "Install"}));
  // Neighbours below the threshold still enrich.
  seed("file", {{"absolute_path", "/doc.md"}, {"section_path", bj::array{"Guide"}}}, "PARENT",
       at(0.1, ++axis_));
  // Guide/Use shares the parent Guide with Guide/Install, which makes it a sibling and not a
  // parent.
  seed("file", {{"absolute_path", "/doc.md"}, {"section_path", bj::array{"Guide", "Use"}}}, "SIBLING",
       at(0.1, ++axis_));
  auto answer = json(search(R"({"query":"q","include_siblings":true})"));
  // Counted before the section collapses to one result. The two neighbours at 0.1 are not
  // candidates, so they do not count.
  EXPECT_EQ(answer.at("total_considered"), 10);
  ASSERT_EQ(answer.at("results").as_array().size(), 1u);
  const auto& r = answer.at("results").at(0);
  // The collapsed section is represented by its nearest chunk.
  EXPECT_EQ(r.at("chunk_id").as_string(), section[0].str());
  EXPECT_EQ(r.at("breadcrumbs"), bj::parse(R"(["Guide","Install"])"));
  EXPECT_EQ(r.at("enriched_content"), bj::value("PARENT\n\n---\n\ntext of /doc.md\n\n---\n\nSIBLING"));
  // 6 + 7 + 15 + 7 + 7 = 42 bytes, which makes (42 + 3) / 4 = 11 tokens.
  EXPECT_EQ(r.at("token_count"),
            (std::string("PARENT\n\n---\n\ntext of /doc.md\n\n---\n\nSIBLING").size() + 3) / 4);

  // With no parents and siblings not asked for, the chunk's own text stands alone, without
  // separators.
  auto plain = json(search(R"({"query":"q","parent_depth":0})"));
  EXPECT_EQ(plain.at("results").at(0).at("enriched_content"), bj::value("text of /doc.md"));

  // A row's other fields follow its chunk.
  const Uuid type = create_shared_type(caller_, kNameField);
  const Uuid row = Uuid::v4();
  entity(type, row, "name", 0.99, "[Shared] Name here");
  // At similarity 0 this field cannot be a hit of its own; it reaches the answer through the row
  // id it shares with the chunk above.
  seed("entity",
       {{"entity_type_id", type.str()}, {"row_id", row.str()}, {"field_name", "notes"}, {"chunk_index", 0}},
       "NOTES", at(0.0, ++axis_));
  auto rows = json(search(R"({"query":"q","scope":["entities"]})"));
  EXPECT_EQ(rows.at("results").at(0).at("enriched_content"),
            bj::value("[Shared] Name here\n\n---\nOther fields of this row:\n\nNOTES\n"));
  // The bracketed type name at the front of the content is left out of the title.
  EXPECT_EQ(rows.at("results").at(0).at("title"), "Name here");
}

TEST_F(RagSearchRoutes, AttachKeepsTheLastPlaceOfARepeatedId) {
  const Uuid a = file("/attach/a.md", 0.9);
  const Uuid b = file("/attach/b.md", 0.8);
  // Of a, b, a the first a is dropped, which leaves b, a. The random id at the end matches no
  // chunk and is skipped without an error.
  const auto chunks = rss::fetch_chunks_for_attach(pool(), caller_, {a, b, a, Uuid::v4()});
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].chunk_id, b);
  EXPECT_EQ(chunks[1].chunk_id, a);
  EXPECT_TRUE(rss::fetch_chunks_for_attach(pool(), caller_, {}).empty());
}

TEST_F(RagSearchRoutes, ASearchDuringALoadAnswersTheLoadedIndex) {
  std::set<std::string> seeded;
  for (int i = 0; i < 40; ++i)
    seeded.insert(file("/load/" + std::to_string(i) + ".md", 0.6 + i * 0.005).str());
  auto index = rvi::index_for(pool());
  for (int round = 0; round < 3; ++round) {
    // Cleared before the loader starts, so the search may meet the index empty, half loaded or
    // loaded. In each case it has to return all 40 chunks, not the part read so far.
    index->clear();
    std::thread loader([&] { index->reload(); });
    EXPECT_EQ(as_set(ids(R"({"query":"q","top_k":100})")), seeded);
    // Joined in each round before the next clear(). The check above is an EXPECT because an early
    // return would destroy a running thread, which ends the program.
    loader.join();
  }
}

TEST_F(RagSearchRoutes, RerankScoresAreAppliedAndFailuresFallBack) {
  FakeLlmServer reranker;
  std::vector<Uuid> chunks;
  // Cosines fall from 0.95 to 0.655 in steps of 0.005, so the candidate at index i is chunks[i].
  for (int i = 0; i < 60; ++i) chunks.push_back(file("/r/" + std::to_string(i) + ".md", 0.95 - i * 0.005));
  auto patch = call("PATCH", "/api/rag/reranker_settings",
                    R"({"provider":"cohere_compatible","endpoint_url":")" + reranker.url() +
                        R"(","model":"rr-1","api_key":"rk"})");
  ASSERT_EQ(patch.status, 200) << patch.body;
  // The answer shows null although a key was just stored.
  EXPECT_TRUE(json(patch).at("api_key").is_null());

  // Scores for the 3rd and 5th candidates and one out of range; the rest keep their cosine.
  reranker.push(Reply::json(
      200,
      R"({"results":[{"index":2,"relevance_score":3.0},{"index":4,"relevance_score":-4.0},{"index":60,"relevance_score":9}]})"));
  // Raw scores pass through the logistic function before they are ranked among the cosines. 3.0
  // becomes about 0.9526, just above the best cosine of 0.95, so chunks[2] leads and chunks[0]
  // follows. Index 60 lies past the last candidate, 59, and is ignored.
  auto answer = json(search(R"({"query":"q","top_k":60})"));
  EXPECT_EQ(answer.at("total_considered"), 60);
  EXPECT_EQ(answer.at("rerank_used"), true);
  EXPECT_EQ(answer.at("rerank_model"), "rr-1");
  const auto& results = answer.at("results").as_array();
  ASSERT_EQ(results.size(), 60u);
  EXPECT_EQ(results[0].at("chunk_id").as_string(), chunks[2].str());
  EXPECT_NEAR(results[0].at("rerank_score").as_double(), 1 / (1 + std::exp(-3.0)), 1e-12);
  EXPECT_EQ(results[1].at("chunk_id").as_string(), chunks[0].str());
  // A candidate the reranker did not score has no rerank_score member at all.
  EXPECT_FALSE(results[1].as_object().contains("rerank_score"));
  // logistic(-4) = 0.018 ranks below every cosine value of 0.65 and more.
  EXPECT_EQ(results.back().at("chunk_id").as_string(), chunks[4].str());
  const auto sent = reranker.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer rk");
  // The reranker is sent all 60 candidates, not just those it goes on to score.
  EXPECT_EQ(bj::parse(sent[0].body).at("documents").as_array().size(), 60u);

  // A dead server: one retry, the error reported, cosine order.
  reranker.push(Reply::raw({}));
  reranker.push(Reply::raw({}));
  auto fallback = json(search(R"({"query":"q","top_k":3})"));
  // One request from the successful search, then the failed attempt and its retry.
  EXPECT_EQ(reranker.requests().size(), 3u);
  EXPECT_EQ(fallback.at("rerank_used"), false);
  EXPECT_TRUE(fallback.at("rerank_model").is_null());
  EXPECT_TRUE(
      fallback.at("rerank_error").as_string().starts_with("Internal error: Reranker " + reranker.url()));
  EXPECT_EQ(fallback.at("total_considered"), 60);
  EXPECT_EQ(fallback.at("results").at(0).at("chunk_id").as_string(), chunks[0].str());

  struct Case {
    std::string model;
    std::string error;
  };
  // Both models are accepted when stored and fail at search time, the first as known but not
  // available here, the second as unknown.
  const std::vector<Case> cases = {
      {"BAAI/bge-reranker-base",
       "Internal error: fastembed reranker unavailable in this build (no ONNX Runtime)"},
      {"my/model",
       "Bad request: Unknown fastembed reranker model 'my/model'. Supported: "
       "jinaai/jina-reranker-v2-base-multilingual, jinaai/jina-reranker-v1-turbo-en, "
       "BAAI/bge-reranker-base, BAAI/bge-reranker-v2-m3."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    auto stored = call("PATCH", "/api/rag/reranker_settings",
                       R"({"provider":"fastembed","model":")" + c.model + R"("})");
    ASSERT_EQ(stored.status, 200) << stored.body;
    EXPECT_EQ(json(stored).at("model"), bj::value(c.model));
    // The PATCH named no endpoint_url, so the earlier one stays.
    EXPECT_EQ(json(stored).at("endpoint_url"), bj::value(reranker.url()));
    auto local = search(R"({"query":"q","top_k":2})");
    // A reranker that cannot run does not fail the search; the error travels beside the results.
    ASSERT_EQ(local.status, 200);
    EXPECT_EQ(json(local).at("rerank_error"), bj::value(c.error));
    EXPECT_EQ(json(local).at("results").as_array().size(), 2u);
  }
  // An unknown provider is the table's refusal; the row stays.
  auto refused = call("PATCH", "/api/rag/reranker_settings", R"({"provider":"cohere"})");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(json(refused).at("error").at("code"), "DATABASE_ERROR");
  EXPECT_EQ(json(call("GET", "/api/rag/reranker_settings")).at("provider"), "fastembed");
}

TEST_F(RagSearchRoutes, AnEmbedderThatNeverAnswersEndsWithItsTimeout) {
  file("/t.md", 0.9);
  embedder_->set_fallback(Reply::silence());
  rss::SearchLimits limits;
  // The service is called directly so that these short limits can be passed in. The server accepts
  // the request and stays silent, so it is the total of 300 ms that runs out, as the message
  // confirms.
  limits.embed = {.connect = std::chrono::milliseconds(500), .total = std::chrono::milliseconds(300)};
  zarvo_backend::models::rag::RagSearchRequest request;
  request.query = "q";
  const auto started = std::chrono::steady_clock::now();
  auto e = zarvo_test::error_of([&] { rss::search(pool(), caller_, request, limits); });
  // Set far above 300 ms so that a slow machine does not fail the test, yet low enough to catch a
  // hang.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(e.kind(), zarvo_backend::error::AppError::Kind::Internal);
  EXPECT_TRUE(e.text().ends_with("no complete answer within 300 ms")) << e.text();
}

TEST_F(RagSearchRoutes, SettingsTheModelLockAndTheKey) {
  auto get = json(call("GET", "/api/rag/settings"));
  EXPECT_EQ(get.at("provider"), "ollama");
  auto set_key = call("PATCH", "/api/rag/settings", R"({"api_key":"sk-1","truncate_dim":512})");
  ASSERT_EQ(set_key.status, 200) << set_key.body;
  EXPECT_TRUE(json(set_key).at("api_key").is_null());
  EXPECT_EQ(json(set_key).at("truncate_dim"), 512);
  // Read from the table, past the service, to see the stored form of the key.
  const auto stored = pool().exec("SELECT api_key FROM rag_embedding_settings").one().get<std::string>(0);
  EXPECT_NE(stored, "sk-1");  // sealed at rest
  namespace rs = zarvo_backend::services::rag_settings_service;
  EXPECT_EQ(rs::get_settings(pool()).api_key, "sk-1");
  // A null api_key leaves the stored key as it is. Blanking it takes an empty string, as the end
  // of this test does.
  EXPECT_EQ(call("PATCH", "/api/rag/settings", R"({"api_key":null})").status, 200);
  EXPECT_EQ(rs::get_settings(pool()).api_key, "sk-1");

  // Sets the lock while no chunk exists, so the refusals below come from the lock itself and not
  // from a count of chunks.
  rs::lock_if_unlocked(pool());
  struct Case {
    std::string body;
    int status;
  };
  // Under the lock a PATCH is judged by whether it changes a value, not by which members it names.
  // Sending the current key or the current output_dim of 1024 passes; a new value for any of the
  // others tried here is a 409.
  for (const auto& c :
       std::vector<Case>{{"{}", 200},
                         {R"({"provider":"ollama","model":"m","api_key":"sk-1","truncate_dim":512})", 200},
                         {R"({"model":"m2"})", 409},
                         {R"({"api_key":"sk-2"})", 409},
                         {R"({"truncate_dim":256})", 409},
                         {R"({"output_dim":1024})", 200},
                         {R"({"endpoint_url":"http://elsewhere"})", 409}}) {
    SCOPED_TRACE(c.body);
    auto answer = call("PATCH", "/api/rag/settings", c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.status == 409) EXPECT_EQ(message(answer), kLocked);
  }
  // The refused changes wrote nothing; the key's stored form survived the equal-key PATCH.
  EXPECT_EQ(pool().exec("SELECT api_key FROM rag_embedding_settings").one().get<std::string>(0), stored);
  EXPECT_EQ(json(call("GET", "/api/rag/settings")).at("model"), "m");

  // The reset empties the index and lifts the lock; then the model may change and the key blank.
  file("/one.md", 0.9);
  file("/two.md", 0.8);
  // A queued job gives the reset something to remove beside the chunks.
  pool().exec("INSERT INTO rag_ingestion_jobs (job_kind, target_ref) VALUES ('embed_file', '{}')");
  auto reset = call("POST", "/api/rag/reset");
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(json(reset).at("deleted_chunks"), 2);
  EXPECT_EQ(rvi::index_for(pool())->stats().chunks, 0u);
  EXPECT_EQ(pool().exec("SELECT count(*) FROM rag_ingestion_jobs").one().get<std::int64_t>(0), 0);
  EXPECT_TRUE(json(call("GET", "/api/rag/settings")).at("locked_at").is_null());
  EXPECT_EQ(call("PATCH", "/api/rag/settings", R"({"model":"m2","api_key":""})").status, 200);
  EXPECT_EQ(rs::get_settings(pool()).api_key, "");
  // A second reset finds nothing to delete and still succeeds.
  EXPECT_EQ(json(call("POST", "/api/rag/reset")).at("deleted_chunks"), 0);

  // Pausing twice checks that a repeated pause is accepted. The list ends with resume, which
  // matters beyond this test, since SetUp does not restore worker_paused.
  for (const char* path : {"/api/rag/worker/pause", "/api/rag/worker/pause", "/api/rag/worker/resume"}) {
    auto answer = call("POST", path);
    EXPECT_EQ(answer.status, 204);
    EXPECT_TRUE(answer.body.empty());
  }
  EXPECT_FALSE(pool().exec("SELECT worker_paused FROM rag_embedding_settings").one().get<bool>(0));
}

TEST_F(RagSearchRoutes, APatchBesideAnotherWriterKeepsTheirChange) {
  // Another writer holds the row and changes the model; a PATCH of the endpoint sent meanwhile
  // must not write the old model back when it gets its turn.
  struct Case {
    std::string table, path;
  };
  for (const auto& c : std::vector<Case>{{"rag_embedding_settings", "/api/rag/settings"},
                                         {"rag_reranker_settings", "/api/rag/reranker_settings"}}) {
    SCOPED_TRACE(c.path);
    auto tx = pool().begin();
    // The row lock makes the PATCH wait if it needs the row before the commit below.
    tx.exec("SELECT 1 FROM " + c.table + " WHERE id = 1 FOR UPDATE");
    HttpAnswer answer;
    // The thread writes the answer declared outside it, which is read after the join.
    std::thread patch([&] { answer = call("PATCH", c.path, R"({"endpoint_url":"http://127.0.0.1:1/e"})"); });
    // Gives the PATCH time to reach the locked row. If it arrives later than that, it runs after
    // the commit and the test still passes, without having tried the overlap.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    tx.exec("UPDATE " + c.table + " SET model = 'changed-meanwhile' WHERE id = 1");
    tx.commit();
    patch.join();
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(json(answer).at("model"), bj::value("changed-meanwhile"));
    EXPECT_EQ(json(call("GET", c.path)).at("endpoint_url"), bj::value("http://127.0.0.1:1/e"));
  }
}

TEST_F(RagSearchRoutes, AKeySealedUnderAnotherSystemKeyCanBeReplaced) {
  namespace rs = zarvo_backend::services::rag_settings_service;
  // Sealed under the key that SetUp installed, before the environment changes below.
  for (const char* table : {"rag_embedding_settings", "rag_reranker_settings"})
    pool().exec(std::string("UPDATE ") + table + " SET api_key = $1 WHERE id = 1",
                {pg::text(rs::seal_key("old"))});
  // From here on the stored keys cannot be opened, and the PATCH must replace them regardless.
  // This local object goes out of scope before TearDown drops key_, so the two settings are undone
  // in reverse order.
  ScopedEnv other_key("ENCRYPTION_KEY", "ZmVkY2JhOTg3NjU0MzIxMGZlZGNiYTk4NzY1NDMyMTA=");
  for (const char* path : {"/api/rag/settings", "/api/rag/reranker_settings"}) {
    SCOPED_TRACE(path);
    auto answer = call("PATCH", path, R"({"api_key":"new"})");
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_TRUE(json(answer).at("api_key").is_null());
  }
  // Reading the new keys back shows that they were sealed under the key now in force.
  EXPECT_EQ(rs::get_settings(pool()).api_key, "new");
  EXPECT_EQ(zarvo_backend::services::rag_reranker_settings_service::get_settings(pool()).api_key, "new");
}

TEST_F(RagSearchRoutes, ASearchBesideAResetSeesAllOrNothing) {
  for (int i = 0; i < 12; ++i) file("/all/" + std::to_string(i) + ".md", 0.7 + i * 0.01);
  std::atomic<bool> done{false};
  std::vector<std::size_t> sizes;
  // The searcher is the one thread that touches sizes until it is joined; the atomic flag is what
  // ends its loop.
  std::thread searcher([&] {
    while (!done) {
      auto answer = search(R"({"query":"q","top_k":100,"parent_depth":0})");
      if (answer.status == 200) sizes.push_back(json(answer).at("results").as_array().size());
    }
  });
  // Leaves time for some searches before the reset, and the second pause does the same after it,
  // so that both states can be seen.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(json(call("POST", "/api/rag/reset")).at("deleted_chunks"), 12);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Must come before the join, or the loop would not end.
  done = true;
  searcher.join();
  ASSERT_FALSE(sizes.empty());
  // Any other number would mean that a search saw the reset half done.
  for (std::size_t n : sizes) EXPECT_TRUE(n == 12 || n == 0) << n;
  EXPECT_EQ(sizes.back(), 0u);
}

TEST_F(RagSearchRoutes, TheOneRowIndexStoresAChunkTheNextSearchFinds) {
  const Uuid type = create_shared_type(caller_, kNameField);
  // The padded name and the number show how the text is built: strings are trimmed, and the age
  // does not appear in the prompt.
  const Uuid row = shared_row(type, caller_, R"({"name":" Ada ","age":36})");
  // A name of blanks counts as no text, and the age cannot stand in for it.
  const Uuid empty = shared_row(type, caller_, R"({"name":"  ","age":3})");
  const Uuid other = new_user();
  const Uuid their_row = shared_row(
      zarvo_entity_test::create_shared_type(pool(), other, kNameField, "Theirs"), other, R"({"name":"x"})");

  auto indexed = call("POST", "/api/rag/debug/index_row", R"({"row_id":")" + row.str() + R"("})");
  ASSERT_EQ(indexed.status, 200) << indexed.body;
  // The length of "name: Ada\n", newline included: 5 for "name:", 1 for the space, 3 for "Ada" and
  // 1 for the newline.
  EXPECT_EQ(json(indexed).at("content_length"), 10);
  EXPECT_EQ(json(indexed).at("embedding_dim"), 1024);
  EXPECT_EQ(bj::parse(embedder_->requests().back().body).at("prompt"), "name: Ada\n");
  // SetUp cleared locked_at, so it was storing this chunk that locked the model.
  EXPECT_FALSE(json(call("GET", "/api/rag/settings")).at("locked_at").is_null());
  const auto found = ids(R"({"query":"q"})");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], json(indexed).at("chunk_id").as_string());
  EXPECT_EQ(call("POST", "/api/rag/debug/index_row", R"([")" + row.str() + R"("])").status, 200);
  // Indexing the same row again adds a second chunk and does not replace the first.
  EXPECT_EQ(pool().exec("SELECT count(*) FROM rag_chunks").one().get<std::int64_t>(0), 2);

  auto blank = call("POST", "/api/rag/debug/index_row", R"({"row_id":")" + empty.str() + R"("})");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(message(blank), "row " + empty.str() + " has no string-shaped fields to embed");
  auto foreign = call("POST", "/api/rag/debug/index_row", R"({"row_id":")" + their_row.str() + R"("})");
  // Another user's row is answered as not found, which does not reveal that it exists.
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(message(foreign), "not found");
}

}  // namespace
