// The semantic search tool: the request it builds from the model's arguments and the
// conversation's scope, and calls through the registry over chunks seeded in the real index with
// a scripted Ollama-compatible embedder on 127.0.0.1: other users' chunks, the scope, the
// rendering, the reranker note and the embedder's failure.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "agent/tools/query/rag_search.hpp"
#include "backend/agent/tools/entities/entity_tools_support.hpp"
#include "services/retrieval/rag_vector_index.hpp"
#include "support/fake_llm_server.hpp"
#include "support/refusing_port.hpp"

namespace zarvo_entity_tools_test {
namespace {

namespace rvi = zarvo_backend::services::rag_vector_index;
namespace rs = zarvo_backend::agent::tools::rag_search;
namespace rag = zarvo_backend::models::rag;
using zarvo_auth_test::ScopedEnv;
using zarvo_backend::agent::tool::AgentContextScope;
using zarvo_test::FakeLlmServer;
using zarvo_test::Reply;

constexpr const char* kKey = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";

// Builds a vector of length 1 whose cosine with the first axis is the given similarity: 0.8 gives
// 0.8 on axis 0 and 0.6 on the other, as 0.64 + 0.36 = 1. The axis must be from 1 to kDimensions -
// 1, since 0 would overwrite the similarity.
std::vector<float> at(double similarity, std::size_t axis) {
  std::vector<float> v(rvi::kDimensions, 0.0f);
  v[0] = float(similarity);
  // The max keeps the root's argument from going below zero, which would give NaN.
  v[axis] = float(std::sqrt(std::max(0.0, 1.0 - similarity * similarity)));
  return v;
}

// The reply body the scripted embedder sends: one object with the vector under "embedding".
std::string ollama_answer(const std::vector<float>& v) {
  bj::array a;
  for (float x : v) a.push_back(double(x));
  return R"({"embedding":)" + bj::serialize(a) + "}";
}

// Turns the outcome into text, so refusals can be compared in one line; "(built)" means no
// refusal. Only ToolError is caught, so another exception still fails the test.
std::string thrown_by_build(const std::string& args, const AgentContextScope& scope,
                            const std::vector<std::string>& roots = {}) {
  try {
    rs::build_request(zarvo_test::json(args).as_object(), scope, roots);
  } catch (const zarvo_backend::agent::tool::ToolError& e) {
    return e.display();
  }
  return "(built)";
}

TEST(RagSearchRequest, ArgumentsBecomeTheRequestWithTheToolsDefaults) {
  const AgentContextScope open;
  // A blank query is kept as it is here. It is refused later, when the search itself runs, as the
  // registry test below shows.
  auto r = rs::build_request(zarvo_test::json(R"({"query":"  "})").as_object(), open, {});
  EXPECT_EQ(r.query, "  ");
  EXPECT_EQ(r.top_k, 5);
  EXPECT_EQ(r.threshold, 0.4);
  EXPECT_EQ(r.parent_depth, 1);
  EXPECT_EQ(r.include_siblings, false);
  // Unset, not empty: an absent list means no restriction.
  EXPECT_FALSE(r.scope);
  EXPECT_FALSE(r.entity_type_ids);
  EXPECT_FALSE(r.folder_paths);
  EXPECT_EQ(thrown_by_build(R"({})", open), "Invalid input: missing 'query'");
  EXPECT_EQ(thrown_by_build(R"({"query":3})", open), "Invalid input: missing 'query'");

  // Integers are clamped to 1 to 20, so 0 becomes 1 and 50 becomes 20. Anything else, such as 2.5,
  // a string or null, falls back to the default of 5.
  for (const auto& [k, expected] : std::vector<std::pair<std::string, std::int64_t>>{
           {"0", 1}, {"-5", 1}, {"7", 7}, {"50", 20}, {"2.5", 5}, {"\"3\"", 5}, {"null", 5}}) {
    r = rs::build_request(zarvo_test::json(R"({"query":"q","k":)" + k + "}").as_object(), open, {});
    EXPECT_EQ(r.top_k, expected) << k;
  }
  using S = rag::SearchScope;
  struct ScopeCase {
    std::string scope;
    std::optional<std::vector<S>> expected;
  };
  // Unknown kinds and non-strings are dropped, while order and repeats stay. If nothing usable is
  // left, the scope is unset, which means every kind instead of none.
  for (const auto& c : std::vector<ScopeCase>{
           {R"(["files","web"])", std::vector<S>{S::Files}},
           {R"(["web",1])", std::nullopt},
           {"[]", std::nullopt},
           {"\"files\"", std::nullopt},
           {R"(["entities","files","entities"])", std::vector<S>{S::Entities, S::Files, S::Entities}}}) {
    r = rs::build_request(zarvo_test::json(R"({"query":"q","scope":)" + c.scope + "}").as_object(), open, {});
    EXPECT_EQ(r.scope, c.expected) << c.scope;
  }
  const auto a = Uuid::v4(), b = Uuid::v4();
  // Entries that are not ids are skipped, and the valid one is kept.
  r = rs::build_request(
      zarvo_test::json(R"({"query":"q","entity_type_ids":[")" + a.str() + R"(","nope",4]})").as_object(),
      open, {});
  EXPECT_EQ(r.entity_type_ids, std::vector<Uuid>{a});
  // With no valid id left the list is unset, as if it had not been given.
  r = rs::build_request(zarvo_test::json(R"({"query":"q","entity_type_ids":["nope"]})").as_object(), open,
                        {});
  EXPECT_FALSE(r.entity_type_ids);

  // The scope: none asked restricts no type (the scope's types narrow entity chunks only, as the
  // readable types); the asked ones are narrowed to it.
  AgentContextScope scoped;
  scoped.input_entity_type_ids = {a};
  scoped.output_entity_type_ids = {b, a};
  r = rs::build_request(zarvo_test::json(R"({"query":"q"})").as_object(), scoped, {});
  EXPECT_FALSE(r.entity_type_ids);
  // The input types come first, then the output types not yet listed, so a appears once.
  EXPECT_EQ(rs::readable_entity_types(scoped), (std::vector<Uuid>{a, b}));
  EXPECT_FALSE(rs::readable_entity_types(open));
  const auto c = Uuid::v4();
  // One asked type outside the scope is dropped quietly as long as another is inside it: of c and
  // b, b remains.
  r = rs::build_request(
      zarvo_test::json(R"({"query":"q","entity_type_ids":[")" + c.str() + R"(",")" + b.str() + R"("]})")
          .as_object(),
      scoped, {});
  EXPECT_EQ(r.entity_type_ids, std::vector<Uuid>{b});
  // With none left the call has to be refused, because an unset list would mean no restriction.
  EXPECT_EQ(thrown_by_build(R"({"query":"q","entity_type_ids":[")" + c.str() + R"("]})", scoped),
            "Invalid input: Entity type " + c.str() +
                " is not in the agent's scope. Allowed entity types: [" + a.str() + "]");

  // Folders: inside the read roots or refused; none given: the read roots.
  struct FolderCase {
    // Raw JSON for the argument; an empty string leaves the argument out.
    std::string folders;
    std::vector<std::string> roots;
    std::string outcome;  // the folders sent joined by "|", or the error
  };
  // Roots are normalised first, so "/srv//data" becomes "/srv/data". A folder has to be a root or
  // lie below it by whole path parts: "/home/u/notesx" shares only the letters, and
  // "/home/u/notes/../secret" leads to "/home/u/secret". Relative paths are refused as well. With
  // no roots, "/x" passes unchecked; with nothing usable asked, the roots are sent.
  for (const auto& f : std::vector<FolderCase>{
           {"", {}, "(none)"},
           {"", {"/home/u/notes/", "/srv//data"}, "/home/u/notes|/srv/data"},
           {R"(["/home/u/notes/a","/home/u/notes"])", {"/home/u/notes"}, "/home/u/notes/a|/home/u/notes"},
           {R"(["/x", 5])", {}, "/x"},
           {R"([5])", {"/r"}, "/r"},
           {R"(["/home/u/notesx"])",
            {"/home/u/notes"},
            "Invalid input: folder '/home/u/notesx' is outside the conversation's readable folders"},
           {R"(["/home/u/notes/../secret"])",
            {"/home/u/notes"},
            "Invalid input: folder '/home/u/notes/../secret' is outside the conversation's readable folders"},
           {R"(["notes"])",
            {"/home/u/notes"},
            "Invalid input: folder 'notes' is outside the conversation's readable folders"},
       }) {
    const std::string args =
        R"({"query":"q")" + (f.folders.empty() ? "" : ",\"folder_paths\":" + f.folders) + "}";
    std::string outcome;
    try {
      const auto built = rs::build_request(zarvo_test::json(args).as_object(), open, f.roots);
      // An unset list gets its own word, so it cannot be mistaken for an empty one.
      if (!built.folder_paths) outcome = "(none)";
      for (const auto& p : built.folder_paths.value_or(std::vector<std::string>{}))
        outcome += (outcome.empty() ? "" : "|") + p;
    } catch (const zarvo_backend::agent::tool::ToolError& e) {
      outcome = e.display();
    }
    EXPECT_EQ(outcome, f.outcome) << args;
  }
}

TEST(RagSearchRender, PassagesNotesAndScores) {
  rag::RagSearchResponse response;
  // The query is put between the quotes as it is, with its own quotes left unescaped.
  EXPECT_EQ(rs::render_response("what \"now\"", response), "No results found for \"what \"now\"\".");
  rag::RagChunkResult first;
  first.title = "plan.md";
  first.breadcrumbs = std::vector<std::string>{"Plan", "Goals"};
  first.enriched_content = "Goal text";
  first.similarity = 0.8349;
  rag::RagChunkResult second;
  second.title = "Notes";
  // An empty trail must leave out the dash as well, giving "[Source: Notes]".
  second.breadcrumbs = std::vector<std::string>{};
  second.enriched_content = "Body";
  second.similarity = 0.8;
  // With a rerank score both figures are shown, the rerank one first; without it the cosine
  // appears alone, as similarity. Scores are rounded to two places, 0.8349 to 0.83.
  second.rerank_score = 0.905;
  response.results = {first, second};
  EXPECT_EQ(rs::render_response("q", response),
            "1. [Source: plan.md — Plan > Goals] (similarity 0.83)\nGoal text\n---\n"
            "2. [Source: Notes] (rerank 0.91, cosine 0.80)\nBody\n");
  response.rerank_error = "down";
  EXPECT_TRUE(rs::render_response("q", response)
                  .starts_with("(Note: the configured reranker was unavailable for this query — results are "
                               "cosine-ranked only and may be noisier than usual. Reason: down.)\n\n1. "));
  // The error text is still set, but the note depends on rerank_used too, so it disappears.
  response.rerank_used = true;
  EXPECT_TRUE(rs::render_response("q", response).starts_with("1. "));
}

TEST(RagSearchSummary, ReadsTheNumberLines) {
  const rs::RagSearchTool tool;
  struct Case {
    std::string body;
    std::string summary;  // without the " (<len> bytes total)" ending
  };
  // The summary is read back from the rendered text. A title ends at the dash or, without one, at
  // the line's end, which is why the score stays attached to "Notes". Closing brackets at the end
  // are stripped, three titles are named at most, and one of 70 characters is cut to 60. The top
  // score is the first found, so the third case takes it from the second marked line.
  for (const auto& c : std::vector<Case>{
           {"1. [Source: plan.md — Plan > Goals] (similarity 0.83)\nGoal\n---\n2. [Source: Notes] "
            "(similarity 0.61)\nx\n",
            "2 RAG chunks; top sources: [plan.md | Notes] (similarity 0.61)]; top score similarity 0.83"},
           {"1. [Source: a] (rerank 0.91, cosine 0.83)\r\n  2. [Source: b — c] (similarity 0.5)\n3. [Source: "
            "c]]]\n"
            "4. [Source: d] (similarity 0.1)\n",
            "4 RAG chunks; top sources: [a] (rerank 0.91, cosine 0.83) | b | c]; top score rerank 0.91, "
            "cosine 0.83"},
           {"(Note: x.)\n\n1. [Source: " + std::string(70, 'n') +
                "]\nbody. [Source: fake] (similarity 0.9)\n",
            "2 RAG chunks; top sources: [" + std::string(60, 'n') +
                " | fake] (similarity 0.9)]; top score similarity 0.9"},
           {"1. [Source:]\n2. short\n", "0 RAG chunks; top sources: []"},
       }) {
    // The size is in bytes, so the long dash counts as three in UTF-8.
    EXPECT_EQ(tool.summarize(c.body), c.summary + " (" + std::to_string(c.body.size()) + " bytes total)")
        << c.body;
  }
  // The no-results sentence passes through unchanged, without a byte count.
  EXPECT_EQ(tool.summarize("No results found for \"q\"."), "No results found for \"q\".");
}

// Through the registry, over seeded chunks.
class RagSearchToolCalls : public EntityTools {
 protected:
  // The index's listeners are stopped before the base class takes down what the suite shares.
  static void TearDownTestSuite() {
    rvi::stop_listeners();
    EntityTools::TearDownTestSuite();
  }
  // The base class goes first, because the registry and the pool used below come from it.
  void SetUp() override {
    EntityTools::SetUp();
    zarvo_backend::agent::registry::register_local_only_tools(registry_);
    key_ = std::make_unique<ScopedEnv>("ENCRYPTION_KEY", kKey);
    // Whatever the query text, the embedder answers with the first axis, so a chunk's cosine is
    // exactly the similarity it was seeded with.
    embedder_.set_fallback(Reply::json(200, ollama_answer(at(1.0, 1))));
    embed_at(embedder_.url());
    // Clears what an earlier test may have stored, such as the unreachable reranker in the last
    // test.
    pool().exec(
        "UPDATE rag_reranker_settings SET provider = '', endpoint_url = '', model = '', api_key = NULL");
    auto tx = pool().begin();
    rvi::ChunkWriter w(pool(), tx);
    // Each test starts from an empty index, since chunks are committed and would outlive the test
    // that wrote them.
    w.truncate();
    w.commit();
  }
  void TearDown() override {
    key_.reset();
    EntityTools::TearDown();
  }
  // Points the embedding settings at a given server. SetUp passes the scripted one, and the last
  // test switches to a dead address midway.
  static void embed_at(const std::string& url) {
    pool().exec(
        "UPDATE rag_embedding_settings SET provider = 'ollama', endpoint_url = $1, model = 'm', api_key = "
        "NULL, "
        "output_dim = 1024, truncate_dim = NULL, locked_at = NULL WHERE id = 1",
        {pg::text(url)});
  }
  // Seeds one committed chunk that the query will meet at the given similarity. The row id is made
  // up, so the chunk's owner can only be told through its type.
  Uuid entity(const Uuid& type, const std::string& content, double similarity) {
    auto tx = pool().begin();
    rvi::ChunkWriter w(pool(), tx);
    const bj::object ref{{"entity_type_id", type.str()},
                         {"row_id", Uuid::v4().str()},
                         {"field_name", "name"},
                         {"chunk_index", 0}};
    const Uuid id = w.insert(
        {"entity", bj::serialize(ref), content, at(similarity, ++axis_), 1, std::nullopt, std::nullopt});
    w.commit();
    return id;
  }

  // Raised before each use, so it starts at 1 and never hands out axis 0, and each chunk in a test
  // gets a direction of its own.
  std::size_t axis_ = 0;
  std::unique_ptr<ScopedEnv> key_;
  FakeLlmServer embedder_;
};

TEST_F(RagSearchToolCalls, FindsTheCallersChunksWithinTheScopeOnly) {
  const Uuid mine = create_shared_type(caller_, kNameField);
  const Uuid mine2 = zarvo_entity_test::create_shared_type(pool(), caller_, kNameField, "Second");
  const Uuid theirs = zarvo_entity_test::create_shared_type(pool(), new_user(), kNameField, "Theirs");
  // The stranger's chunk is the closest of the three, so without the owner check it would head the
  // results.
  entity(theirs, "[Theirs] secret plan", 0.99);
  entity(mine, "[Mine] my plan", 0.8349);
  entity(mine2, "[Second] other plan", 0.8);

  const auto text = ok("rag_search", bj::object{{"query", "plan"}});
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_NE(text.find("(similarity 0.83)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("(similarity 0.80)\n"), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("1. [Source: ")) << text;
  EXPECT_TRUE(summary("rag_search", text).starts_with("2 RAG chunks; top sources: ["))
      << summary("rag_search", text);

  auto scoped = ctx();
  // Only the second type is in scope, which hides the caller's own first type although its chunk
  // scores higher.
  scoped.scope.input_entity_type_ids = {mine2};
  const auto narrowed = ok("rag_search", bj::object{{"query", "plan"}}, scoped);
  EXPECT_EQ(narrowed.find("my plan"), std::string::npos) << narrowed;
  EXPECT_NE(narrowed.find("other plan"), std::string::npos) << narrowed;
  // Files stay in reach of a type-scoped conversation, with or without a scope of kinds.
  {
    auto tx = pool().begin();
    rvi::ChunkWriter w(pool(), tx);
    // A file chunk names a path and no entity type, so a type scope has nothing to compare it with
    // and must let it through.
    w.insert({"file",
              bj::serialize(bj::object{{"absolute_path", "/notes/plan.md"}, {"section_path", bj::array{}}}),
              "[/notes/plan.md]\nfile plan", at(0.81, ++axis_), 1, std::nullopt, std::nullopt});
    w.commit();
  }
  const auto files_only =
      ok("rag_search", bj::object{{"query", "plan"}, {"scope", bj::array{"files"}}}, scoped);
  EXPECT_NE(files_only.find("file plan"), std::string::npos) << files_only;
  EXPECT_EQ(files_only.find("other plan"), std::string::npos) << files_only;
  // Without a scope of kinds both remain in reach: the file and the chunks of the type in scope.
  const auto both = ok("rag_search", bj::object{{"query", "plan"}}, scoped);
  EXPECT_NE(both.find("file plan"), std::string::npos) << both;
  EXPECT_EQ(both.find("my plan"), std::string::npos) << both;
  EXPECT_EQ(refused("rag_search", bj::object{{"query", "plan"}, {"entity_type_ids", bj::array{mine.str()}}},
                    scoped),
            "Invalid input: Entity type " + mine.str() +
                " is not in the agent's scope. Allowed entity types: [" + mine2.str() + "]");
  // Asking for another user's type finds nothing of it.
  EXPECT_EQ(ok("rag_search", bj::object{{"query", "plan"}, {"entity_type_ids", bj::array{theirs.str()}}}),
            "No results found for \"plan\".");
  // The refusal comes from the search and not from the argument check, so it arrives wrapped in
  // the general failure message with the cause in parentheses.
  EXPECT_EQ(
      refused("rag_search", bj::object{{"query", "  "}}),
      "Internal error: RAG search failed — is the embedding service reachable? (Bad request: query must not "
      "be empty)");
}

TEST_F(RagSearchToolCalls, ADeadRerankerLeavesANoteAndADeadEmbedderFailsTheCall) {
  const Uuid mine = create_shared_type(caller_, kNameField);
  entity(mine, "[Mine] my plan", 0.9);
  zarvo_test::RefusingPort dead;
  pool().exec(
      "UPDATE rag_reranker_settings SET provider = 'cohere_compatible', endpoint_url = $1, model = 'rr'",
      {pg::text(dead.url())});
  // The reranker only reorders, so losing it costs a note and not the call; the passages still
  // come in cosine order.
  const auto noted = ok("rag_search", bj::object{{"query", "plan"}});
  EXPECT_TRUE(noted.starts_with(
      "(Note: the configured reranker was unavailable for this query — results are "
      "cosine-ranked only and may be noisier than usual. Reason: Internal error: Reranker "))
      << noted;
  EXPECT_NE(noted.find(".)\n\n1. [Source: "), std::string::npos) << noted;

  // The reranker is switched off again, so the failure that follows can come only from the
  // embedder.
  pool().exec("UPDATE rag_reranker_settings SET provider = '', endpoint_url = '', model = ''");
  embed_at(dead.url());
  // Without a query vector there is nothing to rank by, so here the call fails. The cause in the
  // middle can vary, so only the start and the closing parenthesis are compared.
  const auto failed = refused("rag_search", bj::object{{"query", "plan"}});
  EXPECT_TRUE(failed.starts_with("Internal error: RAG search failed — is the embedding service reachable? ("))
      << failed;
  EXPECT_TRUE(failed.ends_with(")")) << failed;
}

}  // namespace
}  // namespace zarvo_entity_tools_test
