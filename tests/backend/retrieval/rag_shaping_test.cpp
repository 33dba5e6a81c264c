// The pure steps of semantic search (section collapse, word sets, MMR, titles, the file and row
// enrichment) over small hand-made hits, and the reranker back ends against a scripted server
// on 127.0.0.1 speaking the Cohere rerank shape.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "error.hpp"
#include "models/rag.hpp"
#include "models/rag_search.hpp"
#include "platform/json.hpp"
#include "services/retrieval/reranker_service.hpp"
#include "services/search/rag_search_service.hpp"
#include "support/fake_llm_server.hpp"
#include "support/test_errors.hpp"
#include "support/test_util.hpp"

namespace {

namespace rss = zarvo_backend::services::rag_search_service;
namespace rrs = zarvo_backend::services::reranker_service;
namespace bj = boost::json;
using zarvo_backend::error::AppError;
using zarvo_backend::models::rag::RagChunkResult;
using zarvo_test::FakeLlmServer;
using zarvo_test::Reply;

// The source_ref is given as JSON text and parsed here, so a test can write the reference as it
// would be stored. The chunk id is random, so no expectation can rest on it.
rss::RawHit hit(std::string kind, std::string source_ref, std::string content, double similarity) {
  rss::RawHit h;
  h.chunk_id = platform::Uuid::v4();
  h.source_kind = std::move(kind);
  h.source_ref = platform::json::parse_value(source_ref);
  h.content = std::move(content);
  h.similarity = similarity;
  return h;
}

// Hits are compared by content alone, in order, which is why the hits of one test carry distinct
// texts.
std::vector<std::string> contents(const std::vector<rss::RawHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.content);
  return out;
}

// Nine hits fall into five groups. Section A/B keeps the 0.9 hit that came first, since an equal
// score does not replace it. The two body chunks share a row and field, so 0.6 beats 0.5, while
// notes is a field of its own. The two references without ids form one group, where 0.41 beats
// 0.4.
TEST(RagShaping, CollapseKeepsOneHitPerSectionOrField) {
  std::vector<rss::RawHit> hits = {
      hit("file", R"({"absolute_path":"/d/a.md","section_path":["A","B"]})", "first of A/B", 0.8),
      hit("file", R"({"absolute_path":"/d/a.md","section_path":["A","C"]})", "A/C", 0.7),
      hit("file", R"({"absolute_path":"/d/a.md","section_path":["A","B"]})", "better of A/B", 0.9),
      hit("file", R"({"absolute_path":"/d/a.md","section_path":["A","B"]})", "equal of A/B", 0.9),
      hit("entity", R"({"entity_type_id":"t","row_id":"r","field_name":"body","chunk_index":0})", "body 0",
          0.6),
      hit("entity", R"({"entity_type_id":"t","row_id":"r","field_name":"body","chunk_index":1})", "body 1",
          0.5),
      hit("entity", R"({"entity_type_id":"t","row_id":"r","field_name":"notes"})", "notes", 0.5),
      hit("entity", R"({})", "bare 1", 0.4),
      hit("entity", R"({"other":1})", "bare 2", 0.41),
  };
  // The hits are moved in, so the local vector must not be read after this call.
  EXPECT_EQ(contents(rss::collapse_by_section(std::move(hits))),
            (std::vector<std::string>{"better of A/B", "A/C", "body 0", "notes", "bare 2"}));
}

TEST(RagShaping, WordSetsLowerCaseAndDropShortRuns) {
  // An unordered_set has no fixed order, so the words are sorted before comparing. The sort goes
  // by bytes, which puts digits before ASCII letters and those before the accented and Cyrillic
  // words.
  auto sorted = [](const std::unordered_set<std::string>& s) {
    std::vector<std::string> v(s.begin(), s.end());
    std::sort(v.begin(), v.end());
    return v;
  };
  // The apostrophe ends a word, so "cat's" gives "cat" and "s", and the single letter is dropped.
  // Length is counted in bytes: "the" has three and stays, while "v2" in the next check has two
  // and goes.
  EXPECT_EQ(sorted(rss::word_set("The cat's new bed")),
            (std::vector<std::string>{"bed", "cat", "new", "the"}));
  // Upper-case outside ASCII is lowered; two Cyrillic letters are four bytes and stay; digits count.
  EXPECT_EQ(sorted(rss::word_set("ÄRGER, да! v2 42x")), (std::vector<std::string>{"42x", "ärger", "да"}));
  EXPECT_TRUE(rss::word_set("a, b; --- ??").empty());
}

// The first two hits hold the same words in another order, so their overlap is complete. With the
// usual MMR score the second gets 0.7 * 0.89 - 0.3 * 1 = 0.323, and the third, sharing no word,
// gets 0.7 * 0.8 = 0.56 and takes the second place.
TEST(RagShaping, MmrPrefersADistinctHitOverARepeatedOne) {
  auto a = hit("file", R"({"absolute_path":"/a"})", "alpha beta gamma", 0.9);
  auto b = hit("file", R"({"absolute_path":"/b"})", "gamma beta alpha", 0.89);
  auto c = hit("file", R"({"absolute_path":"/c"})", "delta epsilon zeta", 0.8);
  EXPECT_EQ(contents(rss::mmr_rerank({a, b, c}, 2)),
            (std::vector<std::string>{"alpha beta gamma", "delta epsilon zeta"}));
  // With room for all, the order stays as it came.
  EXPECT_EQ(contents(rss::mmr_rerank({b, c, a}, 3)),
            (std::vector<std::string>{"gamma beta alpha", "delta epsilon zeta", "alpha beta gamma"}));
  // The first hit leads whatever its words; the weight is 1 - 0.7 in doubles.
  EXPECT_EQ(contents(rss::mmr_rerank({c, a, b}, 1)), (std::vector<std::string>{"delta epsilon zeta"}));
  // The comparison is exact. The literal 0.3 is a different double, so replacing the computed
  // weight with it would fail here.
  EXPECT_EQ(rss::kMmrRedundancy, 0.30000000000000004);
}

// A file is titled by what follows the last slash, so a path ending in a slash gives an empty
// title, and only a missing path gives the placeholder. A row uses the part after the colon inside
// the bracket if there is one, then the rest of the first line, then the bracket's own text.
TEST(RagShaping, TitlesOfFilesAndRows) {
  struct Case {
    std::string kind, source_ref, content, title;
  };
  const std::vector<Case> cases = {
      {"file", R"({"absolute_path":"/docs/guide/intro.md"})", "x", "intro.md"},
      {"file", R"({"absolute_path":"/docs/guide/"})", "x", ""},
      {"file", R"({})", "x", "(untitled)"},
      {"entity", "{}", "[Task] Fix login\nmore", "Fix login"},
      {"entity", "{}", "[Task: Status] more text", "Status"},
      {"entity", "{}", "[Task]\r\nbody", "Task"},
      {"entity", "{}", "no bracket here", "(untitled)"},
      {"entity", "{}", "]starts with it", "(untitled)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(rss::extract_title(c.kind, platform::json::parse_value(c.source_ref), c.content), c.title);
  }
}

// The section_path array is written even when there are no sections, so a top-level chunk carries
// an empty list and not a missing member.
RagChunkResult file_result(std::vector<std::string> sections, std::string content) {
  RagChunkResult r;
  r.source_kind = "file";
  bj::object ref;
  ref["absolute_path"] = "/d/doc.md";
  bj::array path;
  for (auto& s : sections) path.emplace_back(s);
  ref["section_path"] = std::move(path);
  r.source_ref = std::move(ref);
  r.content = std::move(content);
  return r;
}

// The braces fill the members by position, so the content must come before the reference.
rss::ChunkLite lite(const RagChunkResult& r) {
  return {r.content, r.source_ref};
}

// The chunk being enriched is the one at A/B. The second A/B chunk is neither an ancestor nor a
// sibling and shows up in no result.
TEST(RagShaping, FileEnrichmentTakesAncestorsByDepthAndSiblings) {
  const auto top = file_result({}, "TOP");
  const auto a1 = file_result({"A"}, "A1");
  const auto a2 = file_result({"A"}, "A2");
  const auto ab = file_result({"A", "B"}, "AB");
  const auto ab2 = file_result({"A", "B"}, "AB-2");
  const auto ac = file_result({"A", "C"}, "AC");
  const auto ad = file_result({"A", "D"}, "AD");
  // This one shares its last section name with a sibling but sits under another parent, so it must
  // stay out: siblings are matched by the whole parent path.
  const auto xc = file_result({"X", "C"}, "XC");
  // Group order puts a deeper ancestor first: the stable sort by depth brings TOP before A.
  rss::ChunkGroups groups{
      {"/d/doc.md", {lite(a1), lite(ac), lite(ab), lite(top), lite(ab2), lite(a2), lite(xc), lite(ad)}}};
  const std::string sep = "\n\n---\n\n";
  struct Case {
    std::int32_t depth;
    bool siblings;
    std::string expected;
  };
  // The depth counts chunks, not heading levels. Sorted by depth the ancestors are TOP, A1, A2,
  // and the last ones are taken: 1 gives A2, 2 gives A1 and A2, and -1 gives all three. Ancestors
  // go before the chunk, siblings after it in group order.
  const std::vector<Case> cases = {
      {1, false, "A2" + sep + "AB"},
      {2, false, "A1" + sep + "A2" + sep + "AB"},
      {-1, false, "TOP" + sep + "A1" + sep + "A2" + sep + "AB"},
      {0, true, "AB" + sep + "AC" + sep + "AD"},
      {0, false, "AB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.depth);
    EXPECT_EQ(rss::enrich_file_chunk(ab, groups, c.depth, c.siblings), c.expected);
  }
  // An empty section list gets neither ancestors nor siblings; an unknown file its content.
  EXPECT_EQ(rss::enrich_file_chunk(top, groups, -1, true), "TOP");
  // With an empty map no group exists for the path, so the lookup must allow for a missing file
  // even when all ancestors and siblings are asked for.
  EXPECT_EQ(rss::enrich_file_chunk(ab, {}, -1, true), "AB");
}

// Without an index the chunk_index member is left out of the reference altogether, which is how
// the title chunk is built below.
RagChunkResult row_chunk(const std::string& field, std::optional<int> index, std::string content) {
  RagChunkResult r;
  r.source_kind = "entity";
  bj::object ref{{"row_id", "r1"}, {"entity_type_id", "t"}, {"field_name", field}};
  if (index) ref["chunk_index"] = *index;
  r.source_ref = std::move(ref);
  r.content = std::move(content);
  return r;
}

TEST(RagShaping, RowEnrichmentFillsA500TokenBudgetInFieldOrder) {
  const std::string header = "\n\n---\nOther fields of this row:\n";
  // This is the chunk being enriched. It is told apart by field name and chunk index together,
  // since another chunk of the same field may be added to it.
  const auto own = row_chunk("body", 0, "OWN");
  const auto title = row_chunk("__title__", std::nullopt, "[Task] T");
  // The lengths are four times the token counts in the names: 1200 characters count as 300 tokens
  // and 2000 as 500.
  const std::string t300(1200, 'a'), t300b(1200, 'b'), t100(400, 'c'), t500(2000, 'd'), t10(40, 'e');
  struct Case {
    std::vector<RagChunkResult> others;
    std::string expected;
  };
  // In the first case the fields arrive as c, a, b and are walked as a, b, c. The first takes 300
  // of 500, the next 300 would make 600 and is skipped, and the last 100 brings the total to 400.
  // A chunk that is too large is passed over and does not end the walk.
  const std::vector<Case> cases = {
      // 300, 300, 100 tokens: the second does not fit, the third does.
      {{row_chunk("c_field", 0, t100), row_chunk("a_field", 0, t300), row_chunk("b_field", 0, t300b)},
       "OWN" + header + "\n" + t300 + "\n\n" + t100 + "\n"},
      // 500 fills the budget exactly and the walk stops before 10.
      {{row_chunk("a", 0, t500), row_chunk("b", 0, t10)}, "OWN" + header + "\n" + t500 + "\n"},
      // Only the title beside it: no header.
      {{}, "OWN"},
      // Another chunk of the own field counts; the own one does not.
      {{row_chunk("body", 1, "BODY-1")}, "OWN" + header + "\nBODY-1\n"},
  };
  for (const auto& c : cases) {
    // The own chunk and the title sit in each group, as neighbours fetched for the whole row would
    // include them. Neither may show up among the other fields.
    std::vector<rss::ChunkLite> group{lite(own), lite(title)};
    for (const auto& o : c.others) group.push_back(lite(o));
    // The group is found by the row_id of the reference, so the map key must be the "r1" that
    // row_chunk writes.
    EXPECT_EQ(rss::enrich_entity_chunk(own, {{"r1", group}}), c.expected);
  }
}

// Only string values that are not blank after trimming are kept, so the number, the flag, the list
// and the blank text vanish. Each remaining field becomes one line, sorted by key whatever the
// order in the input.
TEST(RagShaping, TheRowTextHoldsTrimmedStringFieldsInKeyOrder) {
  EXPECT_EQ(rss::serialize_row_for_embedding(platform::json::parse_value(
                R"({"title":" Hello ","count":3,"body":"x","flag":true,"blank":"  ","list":["a"]})")),
            "body: x\ntitle: Hello\n");
  EXPECT_EQ(rss::serialize_row_for_embedding(platform::json::parse_value(R"({"b":"2","a":" 1 "})")),
            "a: 1\nb: 2\n");
  // A value that is not an object gives an empty text and no error.
  EXPECT_EQ(rss::serialize_row_for_embedding(platform::json::parse_value(R"(["a"])")), "");
}

// Trailing slashes are cut first. An endpoint that then ends in /rerank is used as it is, and any
// other gets /v1/rerank appended, so one that ends in /v1 carries that segment twice. Slashes
// alone shrink to nothing and leave just the path.
TEST(Rerankers, TheUrlRuleAndTheBackEndChoice) {
  struct UrlCase {
    std::string endpoint, url;
  };
  for (const auto& c : std::vector<UrlCase>{{"http://h:1", "http://h:1/v1/rerank"},
                                            {"http://h:1/v1/rerank/", "http://h:1/v1/rerank"},
                                            {"http://h:1/rerank", "http://h:1/rerank"},
                                            {"http://h:1/v1", "http://h:1/v1/v1/rerank"},
                                            {"///", "/v1/rerank"}})
    EXPECT_EQ(rrs::rerank_url(c.endpoint), c.url);

  // The remote back end needs both an endpoint and a model, the local one only a model. Provider
  // names are matched with regard to case, and an unknown or empty one yields none.
  struct BuildCase {
    std::string provider, endpoint, model;
    std::string name;  // empty: none
  };
  for (const auto& c : std::vector<BuildCase>{{"cohere_compatible", "http://h", "m", "cohere_compatible"},
                                              {"cohere_compatible", "", "m", ""},
                                              {"cohere_compatible", "http://h", "", ""},
                                              {"fastembed", "", "BAAI/bge-reranker-base", "fastembed"},
                                              {"fastembed", "http://h", "", ""},
                                              {"", "http://h", "m", ""},
                                              {"Cohere_compatible", "http://h", "m", ""}}) {
    zarvo_backend::models::rag::RagRerankerSettings s;
    s.provider = c.provider;
    s.endpoint_url = c.endpoint;
    s.model = c.model;
    auto built = rrs::build_reranker(s);
    if (c.name.empty()) {
      // Incomplete settings give a null pointer and no exception, so a caller has to check the
      // result before using it.
      EXPECT_EQ(built, nullptr) << c.provider;
    } else {
      // This is an ASSERT because the next lines dereference the pointer.
      ASSERT_NE(built, nullptr);
      EXPECT_EQ(built->name(), c.name);
      EXPECT_EQ(built->model_id(), c.model);
    }
  }
}

// Five ids are accepted, while the error text lists four: the rozgo id works but is not named
// there. Ids are compared with regard to case, so the lower-case "baai/" form is refused.
TEST(Rerankers, LocalModelIdsAndTheCacheFolder) {
  for (const char* id : {"BAAI/bge-reranker-base", "BAAI/bge-reranker-v2-m3", "rozgo/bge-reranker-v2-m3",
                         "jinaai/jina-reranker-v1-turbo-en", "jinaai/jina-reranker-v2-base-multilingual"})
    EXPECT_NO_THROW(rrs::parse_fastembed_model(id)) << id;
  auto e = zarvo_test::error_of([] { rrs::parse_fastembed_model("baai/bge-reranker-base"); });
  EXPECT_EQ(e.kind(), AppError::Kind::BadRequest);
  EXPECT_EQ(
      e.text(),
      "Unknown fastembed reranker model 'baai/bge-reranker-base'. Supported: "
      "jinaai/jina-reranker-v2-base-multilingual, jinaai/jina-reranker-v1-turbo-en, BAAI/bge-reranker-base, "
      "BAAI/bge-reranker-v2-m3.");
  // A known model reaches the missing runtime; an empty list asks nothing.
  rrs::FastEmbedReranker local("BAAI/bge-reranker-v2-m3");
  // The constructor above succeeds without the runtime; the failure comes only when documents are
  // to be scored.
  auto missing = zarvo_test::error_of([&] { local.rerank("q", {"d"}); });
  EXPECT_EQ(missing.display(),
            "Internal error: fastembed reranker unavailable in this build (no ONNX Runtime)");
  // Even an unknown model id is accepted here, because an empty document list returns before the
  // id or the runtime matters.
  EXPECT_TRUE(rrs::FastEmbedReranker("nope").rerank("q", {}).empty());

  {
    // An absolute XDG_CACHE_HOME is used as the base, with the application's own subfolders below
    // it.
    zarvo_test::ScopedEnv xdg("XDG_CACHE_HOME", "/tmp/xdg-cache");
    EXPECT_EQ(rrs::resolve_cache_dir(), std::filesystem::path("/tmp/xdg-cache/zarvo/fastembed"));
  }
  {
    // The XDG rules call for absolute paths, so a relative value is ignored and the folder falls
    // back to .cache under HOME.
    zarvo_test::ScopedEnv xdg("XDG_CACHE_HOME", "relative/cache");
    zarvo_test::ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(rrs::resolve_cache_dir(), std::filesystem::path("/home/u/.cache/zarvo/fastembed"));
  }
}

TEST(Rerankers, TheRemoteBackEndSendsEveryDocumentAndReadsTheScores) {
  FakeLlmServer server;
  server.push(Reply::json(
      200, R"({"id":"x","results":[{"index":1,"relevance_score":2.5},{"index":0,"relevance_score":-1}]})"));
  // The trailing slash of the URL must not survive into the request, which the target check below
  // confirms with its single slash.
  rrs::CohereStyleReranker reranker(server.url("/"), "rerank-v3", std::string(""));
  const auto hits = reranker.rerank("which", {"one", "two"});
  ASSERT_EQ(hits.size(), 2u);
  // The index is the position in the documents that were sent, so 1 means "two". Scores are passed
  // on as the server gave them and may lie outside 0 to 1, like 2.5 here.
  EXPECT_EQ(hits[0].index, 1u);
  EXPECT_EQ(hits[0].score, 2.5);
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/rerank");
  // An empty key still sends the header (the server's reading drops the blank after the word).
  EXPECT_EQ(seen[0].header("authorization").value_or("none"), "Bearer");
  // Both sides are parsed first, so the order of members in the body does not matter. The top_n
  // value equals the number of documents, which asks the server to score every one of them.
  EXPECT_EQ(
      bj::parse(seen[0].body),
      bj::parse(
          R"({"model":"rerank-v3","query":"which","documents":["one","two"],"top_n":2,"return_documents":false})"));
  // No request at all for no documents.
  EXPECT_TRUE(reranker.rerank("which", {}).empty());
  // The count is still the one from the first call, which shows that the empty list never reached
  // the server.
  EXPECT_EQ(server.requests().size(), 1u);
}

// Any answer from the server is final: an error status or a malformed body costs one request. Only
// a connection that yields no answer is tried a second time.
TEST(Rerankers, FailuresOfTheRemoteBackEnd) {
  struct Case {
    std::vector<Reply> replies;
    std::size_t requests;
    std::string prefix;
  };
  std::vector<Case> cases;
  cases.push_back({{Reply::json(401, "{}")}, 1, "Internal error: Reranker returned error: HTTP status 401"});
  // A negative index cannot name a document, so the whole response is refused as malformed and the
  // entry is not just skipped.
  cases.push_back({{Reply::json(200, R"({"results":[{"index":-1,"relevance_score":1}]})")},
                   1,
                   "Internal error: Reranker response malformed: "});
  cases.push_back({{Reply::raw({}), Reply::raw({})}, 2, "Internal error: Reranker http://"});
  // The loop variable is not const because the replies are moved into the server. Each case gets a
  // new server, so request counts start from zero.
  for (auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    FakeLlmServer server;
    for (auto& r : c.replies) server.push(std::move(r));
    rrs::CohereStyleReranker reranker(server.url(), "m", std::nullopt);
    auto e = zarvo_test::error_of([&] { reranker.rerank("q", {"d"}); });
    EXPECT_TRUE(e.display().starts_with(c.prefix)) << e.display();
    EXPECT_EQ(server.requests().size(), c.requests);
    if (c.requests == 2) {
      EXPECT_NE(e.display().find("unreachable after retry"), std::string::npos);
      // With no key the header is absent, unlike the empty key in the test above, which still
      // sends it.
      EXPECT_FALSE(server.requests()[0].header("authorization"));
    }
  }
}

TEST(Rerankers, ATimedOutFirstAttemptIsRetriedAndASilentServerCostsTwoAttempts) {
  FakeLlmServer server;
  // Replies are used in order, so the first attempt meets silence and the retry gets the valid
  // answer.
  server.push(Reply::silence());
  server.push(Reply::json(200, R"({"results":[{"index":0,"relevance_score":0.5}]})"));
  // The short limit keeps the wait for the first attempt at about 300 ms.
  rrs::CohereStyleReranker reranker(server.url(), "m", std::nullopt, std::chrono::milliseconds(300));
  EXPECT_EQ(reranker.rerank("q", {"d"}).size(), 1u);
  EXPECT_EQ(server.requests().size(), 2u);

  FakeLlmServer silent;
  // The fallback answers whatever finds no queued reply, so the retry meets silence as well.
  silent.set_fallback(Reply::silence());
  rrs::CohereStyleReranker dead(silent.url(), "m", std::nullopt);  // the 2 s default
  // The steady clock is not moved by changes to the system time, so the measured span is reliable.
  const auto started = std::chrono::steady_clock::now();
  auto e = zarvo_test::error_of([&] { dead.rerank("q", {"d"}); });
  const auto took = std::chrono::steady_clock::now() - started;
  // The message names the limit of one attempt, not the sum of both.
  EXPECT_TRUE(e.text().ends_with("no complete answer within 2000 ms")) << e.text();
  EXPECT_EQ(silent.requests().size(), 2u);
  // Two attempts of 2 s take about 4 s, so 10 s leaves room for a slow machine and still catches a
  // wait that does not end.
  EXPECT_LT(took, std::chrono::seconds(10));
}

}  // namespace
