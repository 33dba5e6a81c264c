// The in-process vector index of rag_chunks: kept equal to the table through the writer
// (from several threads, with rollbacks, a truncate and reloads meanwhile), its top 10 equal
// to a brute-force ordering in SQL, its filters, writes made outside the writer seen through
// the trigger's notices (also after the listener's session was ended), one index per database,
// and the file clean-up's deletes going through the writer.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/pg.hpp"
#include "services/retrieval/rag_vector_index.hpp"
#include "services/review/fs_ripple_service.hpp"
#include "support/pg_harness.hpp"

namespace {

namespace pg = platform::pg;
namespace rvi = zarvo_backend::services::rag_vector_index;
using platform::Uuid;

std::vector<float> random_vector(std::mt19937& rng) {
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> v(rvi::kDimensions);
  for (auto& x : v) x = d(rng);
  return v;
}

rvi::NewChunk file_chunk(const std::string& path, std::vector<float> v) {
  return {
      "file",      "{\"absolute_path\": \"" + path + "\"}", "text of " + path, std::move(v), 3, std::nullopt,
      std::nullopt};
}

rvi::NewChunk entity_chunk(const Uuid& type, std::vector<float> v) {
  return {
      "entity",     "{\"row_id\": \"" + Uuid::v4().str() + "\", \"entity_type_id\": \"" + type.str() + "\"}",
      "a row",      std::move(v),
      std::nullopt, std::nullopt,
      std::nullopt};
}

// The SQL of a chunk's cosine similarity to $1, in double precision.
constexpr const char* kSimilarity =
    "(SELECT sum(a::float8 * b::float8) FROM unnest(embedding, $1::real[]) AS t(a, b)) / "
    "nullif(sqrt((SELECT sum(a::float8 * a::float8) FROM unnest(embedding) AS a)) * "
    "sqrt((SELECT sum(b::float8 * b::float8) FROM unnest($1::real[]) AS b)), 0)";

class RagVectorIndex : public zarvo_test::DatabaseSuite {
 protected:
  static void TearDownTestSuite() {
    rvi::stop_listeners();
    DatabaseSuite::TearDownTestSuite();
  }
  void SetUp() override {
    index()->set_graph_settings({});
    auto tx = pool().begin();
    rvi::ChunkWriter w(pool(), tx);
    w.truncate();
    w.commit();
    vectors_.clear();
    index()->ensure_loaded();
  }
  static std::shared_ptr<rvi::Index> index() { return rvi::index_for(pool()); }

  static Uuid insert(const rvi::NewChunk& c) {
    auto tx = pool().begin();
    rvi::ChunkWriter w(pool(), tx);
    Uuid id = w.insert(c);
    w.commit();
    return id;
  }

  static std::int64_t table_count() {
    return pool().exec("SELECT count(*) FROM rag_chunks").one().get<std::int64_t>(0);
  }

  // The ids of the best 10 chunks that `condition` keeps, by the SQL similarity.
  static std::vector<Uuid> sql_brute_force(const std::vector<float>& q,
                                           const std::string& condition = "true") {
    auto rows = pool().exec("SELECT id FROM rag_chunks WHERE " + condition + " ORDER BY " + kSimilarity +
                                " DESC NULLS LAST, id LIMIT 10",
                            {pg::float4_array(q)});
    std::vector<Uuid> ids;
    for (auto row : rows) ids.push_back(row.get<Uuid>(0));
    return ids;
  }

  // The same ids, the similarity worked out here as the SQL works it out (the sums in double in
  // the vectors' order, no score for a zero vector, NaN above every number, ties by id), in a
  // fraction of the SQL's time. A chunk's vector is read once: no test changes one in place,
  // and a new chunk has a new id.
  static std::vector<Uuid> brute_force(const std::vector<float>& q, const std::string& condition = "true") {
    std::vector<std::string> ids;
    std::string missing;
    for (auto row : pool().exec("SELECT id::text FROM rag_chunks WHERE " + condition)) {
      ids.push_back(row.get<std::string>(0));
      if (!vectors_.contains(ids.back())) missing += (missing.empty() ? "'" : ",'") + ids.back() + "'";
    }
    if (!missing.empty())
      for (auto row :
           pool().exec("SELECT id::text, coalesce(embedding::text, '{}') FROM rag_chunks WHERE id IN (" +
                       missing + ")")) {
        auto& v = vectors_[row.get<std::string>(0)];
        const auto text = row.get<std::string>(1);
        for (const char* at = text.c_str() + 1; *at && *at != '}';) {
          char* end = nullptr;
          v.push_back(std::strtof(at, &end));
          at = *end == ',' ? end + 1 : end;
        }
      }
    double qq = 0;
    for (const float b : q) qq += double(b) * double(b);
    struct Scored {
      std::optional<double> score;
      std::string id;
    };
    std::vector<Scored> all;
    for (auto& id : ids) {
      const auto& v = vectors_.at(id);
      double ab = 0, aa = 0;
      for (std::size_t i = 0; i < v.size(); ++i) {
        ab += double(v[i]) * double(q.at(i));
        aa += double(v[i]) * double(v[i]);
      }
      const double norm = std::sqrt(aa) * std::sqrt(qq);
      all.push_back({norm == 0 ? std::nullopt : std::optional<double>(ab / norm), std::move(id)});
    }
    std::sort(all.begin(), all.end(), [](const Scored& x, const Scored& y) {
      if (x.score.has_value() != y.score.has_value()) return x.score.has_value();
      if (x.score && std::isnan(*x.score) != std::isnan(*y.score)) return std::isnan(*x.score);
      if (x.score && !std::isnan(*x.score) && *x.score != *y.score) return *x.score > *y.score;
      return x.id < y.id;
    });
    std::vector<Uuid> best;
    for (std::size_t i = 0; i < all.size() && i < 10; ++i) best.push_back(Uuid::parse(all[i].id).value());
    return best;
  }
  static inline std::map<std::string, std::vector<float>> vectors_;

  static std::vector<Uuid> ids_of(const std::vector<rvi::Hit>& hits) {
    std::vector<Uuid> ids;
    for (const auto& h : hits) ids.push_back(h.chunk_id);
    return ids;
  }

  // Waits up to five seconds for the index to hold `n` chunks.
  static bool eventually_holds(std::int64_t n) {
    for (int i = 0; i < 100; ++i) {
      if (std::int64_t(index()->stats().chunks) == n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
};

TEST_F(RagVectorIndex, WritesFromSeveralThreadsKeepTheIndexEqualToTheTable) {
  std::mutex ids_mutex;
  std::vector<Uuid> live;
  std::atomic<bool> writing{true};
  auto worker = [&](unsigned seed) {
    std::mt19937 rng(seed);
    for (int step = 0; step < 40; ++step) {
      const int action = int(rng() % 10);
      auto tx = pool().begin();
      rvi::ChunkWriter w(pool(), tx);
      if (action < 5) {
        std::vector<Uuid> made;
        for (int i = 0; i < 3; ++i)
          made.push_back(w.insert(
              file_chunk("/t/" + std::to_string(seed) + "/" + std::to_string(step), random_vector(rng))));
        w.commit();
        std::lock_guard lock(ids_mutex);
        live.insert(live.end(), made.begin(), made.end());
      } else if (action < 8) {
        Uuid victim;
        {
          std::lock_guard lock(ids_mutex);
          if (live.empty()) continue;
          victim = live[rng() % live.size()];
        }
        const pg::Param p[] = {pg::uuid(victim)};
        w.delete_where("id = $1", p);
        w.commit();
      } else if (action == 8) {
        w.insert(file_chunk("/rolled/back", random_vector(rng)));
        const pg::Param p[] = {pg::text("/t/%")};
        w.delete_where("source_ref->>'absolute_path' LIKE $1", p);
        // Dropped without commit: the transaction rolls back and the index sees nothing.
      } else if (seed == 2 && step == 20) {
        w.truncate();
        w.commit();
      }
    }
  };
  std::thread reloader([&] {
    while (writing) {
      index()->reload();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::vector<std::thread> threads;
  for (unsigned t = 1; t <= 4; ++t) threads.emplace_back(worker, t);
  for (auto& t : threads) t.join();
  writing = false;
  reloader.join();

  ASSERT_GT(table_count(), 0);
  EXPECT_EQ(std::int64_t(index()->stats().chunks), table_count());
  std::mt19937 rng(99);
  std::vector<std::vector<float>> queries;
  for (int i = 0; i < 3; ++i) queries.push_back(random_vector(rng));
  for (const auto& q : queries) EXPECT_EQ(ids_of(index()->search(q, 10)), brute_force(q));

  // A rebuild from the table answers the same.
  std::vector<std::vector<Uuid>> before;
  for (const auto& q : queries) before.push_back(ids_of(index()->search(q, 10)));
  index()->reload();
  for (std::size_t i = 0; i < queries.size(); ++i)
    EXPECT_EQ(ids_of(index()->search(queries[i], 10)), before[i]);
}

TEST_F(RagVectorIndex, ScoresAreCosineSimilarityAndAZeroVectorScoresZero) {
  std::mt19937 rng(5);
  auto v = random_vector(rng);
  auto scaled = v;
  for (auto& x : scaled) x *= 7.5f;
  auto opposite = v;
  for (auto& x : opposite) x = -x;
  const Uuid same = insert(file_chunk("/s/same", scaled));
  const Uuid away = insert(file_chunk("/s/away", opposite));
  const Uuid zero = insert(file_chunk("/s/zero", std::vector<float>(rvi::kDimensions, 0.0f)));
  auto with_nan = random_vector(rng);
  with_nan[3] = std::nanf("");
  const Uuid nan = insert(file_chunk("/s/nan", with_nan));

  auto hits = index()->search(v, 10);
  ASSERT_EQ(hits.size(), 4u);
  EXPECT_EQ(hits[0].chunk_id, same);
  EXPECT_NEAR(hits[0].similarity, 1.0, 1e-5);
  EXPECT_EQ(hits.back().chunk_id, away);
  EXPECT_NEAR(hits.back().similarity, -1.0, 1e-5);
  for (const auto& h : hits) {
    EXPECT_FALSE(std::isnan(h.similarity));
    if (h.chunk_id == zero || h.chunk_id == nan) EXPECT_EQ(h.similarity, 0.0);
  }
  // The threshold keeps chunks scoring at least it; a zero query scores 0 everywhere.
  EXPECT_EQ(ids_of(index()->search(v, 10, {}, 0.5)), std::vector<Uuid>{same});
  for (const auto& h : index()->search(std::vector<float>(rvi::kDimensions, 0.0f), 10))
    EXPECT_EQ(h.similarity, 0.0);
  EXPECT_THROW(index()->search(std::vector<float>(12, 1.0f), 10), std::exception);
  // The tests' own ranking is the SQL's, NaN and zero vectors too.
  EXPECT_EQ(brute_force(v), sql_brute_force(v));
}

TEST_F(RagVectorIndex, FiltersKeepOnlyTheChosenChunksBestFirst) {
  std::mt19937 rng(11);
  const Uuid type_a = Uuid::v4(), type_b = Uuid::v4(), type_unused = Uuid::v4();
  for (int i = 0; i < 12; ++i) insert(entity_chunk(i % 3 == 0 ? type_a : type_b, random_vector(rng)));
  for (const char* path :
       {"/a/b/c.md", "/a/b/d/e.md", "/a/bc.md", "/a/b", "/x_y/z.md", "/xzy/z.md", "/q/%/r.md"})
    for (int i = 0; i < 2; ++i) insert(file_chunk(path, random_vector(rng)));
  const auto q = random_vector(rng);
  const std::string a = "'" + type_a.str() + "'";

  struct Case {
    const char* name;
    rvi::Filter filter;
    std::string sql;  // the same choice in SQL, with literal prefixes
  };
  const std::vector<Case> cases = {
      {"files only", {.source_kinds = std::vector<std::string>{"file"}}, "source_kind = 'file'"},
      {"entities only", {.source_kinds = std::vector<std::string>{"entity"}}, "source_kind = 'entity'"},
      {"empty scope", {.source_kinds = std::vector<std::string>{}}, "false"},
      {"one entity type",
       {.entity_type_ids = std::vector<Uuid>{type_a}},
       "source_ref->>'entity_type_id' = " + a},
      {"a type no chunk has", {.entity_type_ids = std::vector<Uuid>{type_unused}}, "false"},
      {"type with files scope",
       {.source_kinds = std::vector<std::string>{"file"}, .entity_type_ids = std::vector<Uuid>{type_a}},
       "false"},
      {"folder with slash",
       {.folder_prefixes = std::vector<std::string>{"/a/b/"}},
       "source_kind = 'entity' OR left(source_ref->>'absolute_path', 5) = '/a/b/'"},
      {"folder without slash",
       {.folder_prefixes = std::vector<std::string>{"/a/b//"}},
       "source_kind = 'entity' OR left(source_ref->>'absolute_path', 5) = '/a/b/'"},
      {"underscore is literal",
       {.folder_prefixes = std::vector<std::string>{"/x_y"}},
       "source_kind = 'entity' OR left(source_ref->>'absolute_path', 5) = '/x_y/'"},
      {"percent is literal",
       {.folder_prefixes = std::vector<std::string>{"/q/%"}},
       "source_kind = 'entity' OR left(source_ref->>'absolute_path', 5) = '/q/%/'"},
      {"root keeps every path", {.folder_prefixes = std::vector<std::string>{"///"}}, "true"},
      {"empty folder list", {.folder_prefixes = std::vector<std::string>{}}, "source_kind = 'entity'"},
      {"readable types",
       {.readable_entity_types = std::vector<Uuid>{type_a}},
       "source_kind = 'file' OR source_ref->>'entity_type_id' = " + a},
      {"readable types and files scope",
       {.source_kinds = std::vector<std::string>{"file"}, .readable_entity_types = std::vector<Uuid>{type_b}},
       "source_kind = 'file'"},
  };
  auto check = [&](const char* when) {
    for (const auto& c : cases) {
      auto hits = index()->search(q, 10, c.filter);
      EXPECT_EQ(ids_of(hits), brute_force(q, c.sql)) << c.name << when;
      for (std::size_t i = 1; i < hits.size(); ++i)
        EXPECT_GE(hits[i - 1].similarity, hits[i].similarity) << c.name << when;
    }
  };
  check("");
  // Among many chunks a type's few slots are visited through its own list.
  {
    auto tx = pool().begin();
    rvi::ChunkWriter w(pool(), tx);
    for (int i = 0; i < 600; ++i) w.insert(file_chunk("/bulk/" + std::to_string(i), random_vector(rng)));
    // The last slots, which the deletes below move into their holes.
    for (int i = 0; i < 8; ++i) w.insert(entity_chunk(type_a, random_vector(rng)));
    w.commit();
  }
  check(" among many");
  // Deletes move other slots into the holes; the slots of each type stay found.
  {
    auto tx = pool().begin();
    rvi::ChunkWriter w(pool(), tx);
    w.delete_where("id IN (SELECT id FROM rag_chunks ORDER BY id LIMIT 60)", {});
    w.commit();
  }
  check(" after deletes");
  // New slots take the freed places at the end.
  {
    auto tx = pool().begin();
    rvi::ChunkWriter w(pool(), tx);
    for (int i = 0; i < 60; ++i) w.insert(file_chunk("/later/" + std::to_string(i), random_vector(rng)));
    w.commit();
  }
  check(" after inserts");
}

TEST_F(RagVectorIndex, WritesOutsideTheWriterAreSeenAlsoAfterTheListenerLostItsSession) {
  std::mt19937 rng(3);
  insert(file_chunk("/w/one", random_vector(rng)));
  const auto loads_before = index()->stats().loads;
  auto outside_insert = [&](const std::string& path) {
    pool().exec(
        "INSERT INTO rag_chunks (source_kind, source_ref, content, embedding) VALUES ('file', "
        "jsonb_build_object('absolute_path', $1::text), 'x', $2)",
        {pg::text(path), pg::float4_array(random_vector(rng))});
  };
  outside_insert("/w/two");
  ASSERT_TRUE(eventually_holds(2));
  EXPECT_GT(index()->stats().loads, loads_before);
  pool().exec("DELETE FROM rag_chunks WHERE source_ref->>'absolute_path' = '/w/one'");
  ASSERT_TRUE(eventually_holds(1));
  // A rolled-back outside write sends no notice and changes nothing.
  {
    auto tx = pool().begin();
    tx.exec("DELETE FROM rag_chunks");
    tx.rollback();
  }
  pool().exec("TRUNCATE rag_chunks");
  ASSERT_TRUE(eventually_holds(0));

  // The listener's session ended by the server: the index reloads once it listens again, and
  // later notices still arrive.
  auto ended = pool().exec(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() AND query "
      "LIKE 'LISTEN%'");
  ASSERT_EQ(ended.size(), 1);
  outside_insert("/w/three");
  ASSERT_TRUE(eventually_holds(1));
  outside_insert("/w/four");
  ASSERT_TRUE(eventually_holds(2));
  const auto q = random_vector(rng);
  EXPECT_EQ(ids_of(index()->search(q, 10)), brute_force(q));
}

TEST_F(RagVectorIndex, TheWritersOwnTransactionsSendNoNotice) {
  auto listener = pg::Connection::connect(url());
  listener->exec("LISTEN rag_chunks_changed");
  std::mt19937 rng(8);
  insert(file_chunk("/n/own", random_vector(rng)));
  {
    auto tx = pool().begin();
    rvi::ChunkWriter w(pool(), tx);
    const pg::Param p[] = {pg::text("/n/own")};
    w.delete_where("source_ref->>'absolute_path' = $1", p);
    w.commit();
  }
  EXPECT_EQ(listener->wait_for_notices(std::chrono::milliseconds(300)), 0);
  // After the writer's transaction the setting is gone: an outside write on the same
  // session of the pool notifies.
  for (int i = 0; i < 5; ++i) pool().exec("DELETE FROM rag_chunks WHERE false");
  EXPECT_GE(listener->wait_for_notices(std::chrono::milliseconds(2000)), 1);
}

TEST_F(RagVectorIndex, ASecondDatabaseHasAnIndexOfItsOwn) {
  zarvo_test::TestDatabase other;
  std::mt19937 rng(21);
  const Uuid here = insert(file_chunk("/db/default", random_vector(rng)));
  Uuid there;
  {
    auto tx = other.pool().begin();
    rvi::ChunkWriter w(other.pool(), tx);
    there = w.insert(file_chunk("/db/other", random_vector(rng)));
    w.commit();
  }
  const auto q = random_vector(rng);
  auto other_index = rvi::index_for(other.pool());
  EXPECT_NE(other_index.get(), index().get());
  EXPECT_EQ(ids_of(other_index->search(q, 10)), std::vector<Uuid>{there});
  EXPECT_EQ(ids_of(index()->search(q, 10)), std::vector<Uuid>{here});
  other_index->stop_listener();
}

TEST_F(RagVectorIndex, TheFileCleanUpDeletesThroughTheWriter) {
  std::mt19937 rng(4);
  for (const char* path : {"/c/dir/a.md", "/c/dir/sub/b.md", "/c/dir", "/c/dirt.md"})
    insert(file_chunk(path, random_vector(rng)));
  const Uuid kept = insert(file_chunk("/c/dirt.md", random_vector(rng)));
  const auto loads = index()->stats().loads;
  zarvo_backend::services::fs_ripple_service::cleanup_path_ripple(pool(), Uuid::v4(), "/c/dir", true);
  EXPECT_EQ(table_count(), 2);
  // Applied by the writer at once, not by a reload after a notice.
  EXPECT_EQ(index()->stats().chunks, 2u);
  EXPECT_EQ(index()->stats().loads, loads);
  const auto hits = index()->search(random_vector(rng), 10);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_TRUE(hits[0].chunk_id == kept || hits[1].chunk_id == kept);
}

TEST_F(RagVectorIndex, ClearingEveryIndexLoadsAgainOnTheNextSearch) {
  std::mt19937 rng(6);
  for (int i = 0; i < 5; ++i) insert(file_chunk("/e/" + std::to_string(i), random_vector(rng)));
  rvi::clear_all();
  EXPECT_FALSE(index()->stats().loaded);
  EXPECT_EQ(index()->stats().chunks, 0u);
  // A write while nothing is loaded is read by the next load.
  insert(file_chunk("/e/later", random_vector(rng)));
  const auto q = random_vector(rng);
  EXPECT_EQ(ids_of(index()->search(q, 10)), brute_force(q));
  EXPECT_EQ(index()->stats().chunks, 6u);
}

// Vectors like an embedder's: a few centres, each vector a centre plus noise.
std::vector<std::vector<float>> clustered(std::mt19937& rng, std::size_t n) {
  std::vector<std::vector<float>> centres;
  for (int i = 0; i < 30; ++i) centres.push_back(random_vector(rng));
  std::normal_distribution<float> noise(0.0f, 0.5f);
  std::vector<std::vector<float>> out;
  for (std::size_t i = 0; i < n; ++i) {
    auto v = centres[rng() % centres.size()];
    for (auto& x : v) x += noise(rng);
    out.push_back(std::move(v));
  }
  return out;
}

TEST_F(RagVectorIndex, PastItsSizeTheGraphAnswersUnfilteredSearchesAndIsRebuiltPastTheDeletions) {
  rvi::GraphSettings gs;
  gs.min_chunks = 800;
  gs.build_threads = 2;
  index()->set_graph_settings(gs);
  std::mt19937 rng(17);
  const auto vectors = clustered(rng, 1200);
  const Uuid type = Uuid::v4();
  std::vector<Uuid> ids;
  {
    auto tx = pool().begin();
    rvi::ChunkWriter w(pool(), tx);
    for (std::size_t i = 0; i < vectors.size(); ++i)
      ids.push_back(w.insert(i % 2 ? entity_chunk(type, vectors[i])
                                   : file_chunk("/g/" + std::to_string(i), vectors[i])));
    w.commit();
  }
  // The build runs on its own task: meanwhile searches are exact.
  const auto q0 = clustered(rng, 1)[0];
  ASSERT_EQ(index()->stats().graph_builds, 0u);
  const auto during_build = ids_of(index()->search(q0, 10));
  EXPECT_EQ(during_build, brute_force(q0));
  EXPECT_EQ(brute_force(q0), sql_brute_force(q0));
  EXPECT_EQ(index()->stats().graph_searches, 0u);

  auto wait_for_builds = [&](std::uint64_t n) {
    for (int i = 0; i < 1200 && index()->stats().graph_builds < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return index()->stats().graph_builds >= n;
  };
  ASSERT_TRUE(wait_for_builds(1));
  EXPECT_EQ(index()->stats().graph_chunks, 1200u);

  const auto queries = clustered(rng, 10);
  auto recall = [&] {
    std::size_t found = 0, wanted = 0;
    for (const auto& q : queries) {
      const auto exact = brute_force(q);
      const auto approx = ids_of(index()->search(q, 10));
      for (const auto& id : exact) found += std::count(approx.begin(), approx.end(), id);
      wanted += exact.size();
    }
    return double(found) / double(wanted);
  };
  const auto searches = index()->stats().graph_searches;
  EXPECT_GE(recall(), 0.95);
  EXPECT_EQ(index()->stats().graph_searches, searches + queries.size());

  // The exact scan by request answers as the SQL does; the graph was not asked.
  const rvi::Filter entities{.entity_type_ids = std::vector<Uuid>{type}};
  EXPECT_EQ(ids_of(index()->search_exact(q0, 10, entities)),
            brute_force(q0, "source_ref->>'entity_type_id' = '" + type.str() + "'"));
  EXPECT_EQ(index()->stats().graph_searches, searches + queries.size());

  // Deleted chunks never come back; a new one is found at once.
  auto delete_ids = [&](std::size_t from, std::size_t to) {
    auto tx = pool().begin();
    rvi::ChunkWriter w(pool(), tx);
    std::vector<Uuid> chosen(ids.begin() + std::ptrdiff_t(from), ids.begin() + std::ptrdiff_t(to));
    const pg::Param p[] = {pg::uuid_array(chosen)};
    w.delete_where("id = ANY($1)", p);
    w.commit();
  };
  delete_ids(0, 10);
  for (std::size_t i = 0; i < 10; ++i) {
    const auto hits = ids_of(index()->search(vectors[i], 10));
    EXPECT_EQ(std::count(hits.begin(), hits.end(), ids[i]), 0) << i;
  }
  const auto fresh = clustered(rng, 1)[0];
  const Uuid added = insert(file_chunk("/g/new", fresh));
  EXPECT_EQ(index()->search(fresh, 1).at(0).chunk_id, added);
  EXPECT_EQ(index()->stats().graph_deleted, 10u);
  EXPECT_EQ(index()->stats().graph_builds, 1u);

  // Writes made outside the writer: after the reload the graph follows the table, unbuilt.
  {
    const auto loads = index()->stats().loads;
    const auto outside = clustered(rng, 1)[0];
    pool().exec("DELETE FROM rag_chunks WHERE id = $1", {pg::uuid(added)});
    const Uuid inserted =
        pool()
            .exec(
                "INSERT INTO rag_chunks (source_kind, source_ref, content, embedding) VALUES ('file', "
                "'{\"absolute_path\": \"/g/outside\"}', 'x', $1) RETURNING id",
                {pg::float4_array(outside)})
            .one()
            .get<Uuid>(0);
    // Reloaded once an exact search (a filter that keeps everything) finds the new chunk.
    const rvi::Filter every{.source_kinds = std::vector<std::string>{"file", "entity"}};
    for (int i = 0; i < 100 && index()->search_exact(outside, 1, every).at(0).chunk_id != inserted; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_GT(index()->stats().loads, loads);
    EXPECT_EQ(index()->stats().graph_builds, 1u);
    EXPECT_EQ(index()->stats().graph_chunks, index()->stats().chunks);
    const auto searched = index()->stats().graph_searches;
    EXPECT_EQ(index()->search(outside, 1).at(0).chunk_id, inserted);
    const auto near_fresh = ids_of(index()->search(fresh, 10));
    EXPECT_EQ(std::count(near_fresh.begin(), near_fresh.end(), added), 0);
    EXPECT_EQ(index()->stats().graph_searches, searched + 2);
  }

  // Past a fifth marked deleted, a rebuild runs; it answers as a fresh build does.
  delete_ids(10, 260);
  ASSERT_TRUE(wait_for_builds(2));
  EXPECT_EQ(index()->stats().graph_deleted, 0u);
  EXPECT_EQ(index()->stats().graph_chunks, index()->stats().chunks);
  EXPECT_EQ(std::int64_t(index()->stats().chunks), table_count());
  EXPECT_GE(recall(), 0.95);
  // With a search breadth past the size the graph's answer is exact, so a rebuilt graph that
  // lost or kept a wrong chunk shows; a fresh build from the table answers the same.
  gs.ef_search = 2000;
  index()->set_graph_settings(gs);
  for (const auto& q : queries) EXPECT_EQ(ids_of(index()->search(q, 10)), brute_force(q));
  // A fresh build: the graph is dropped below its size, then built again.
  auto unwanted = gs;
  unwanted.min_chunks = 1000000;
  index()->set_graph_settings(unwanted);
  EXPECT_EQ(index()->stats().graph_chunks, 0u);
  index()->set_graph_settings(gs);
  ASSERT_TRUE(wait_for_builds(3));
  for (const auto& q : queries) EXPECT_EQ(ids_of(index()->search(q, 10)), brute_force(q));
  for (std::size_t i = 0; i < 260; ++i) {
    const auto hits = ids_of(index()->search(vectors[i], 10));
    EXPECT_EQ(std::count(hits.begin(), hits.end(), ids[i]), 0) << i;
  }
}

TEST_F(RagVectorIndex, AFilterKeepingAShareGoesThroughTheGraphAndASmallOneIsExact) {
  rvi::GraphSettings gs;
  gs.min_chunks = 800;
  gs.build_threads = 2;
  index()->set_graph_settings(gs);
  const auto builds = index()->stats().graph_builds;  // counted over the index's life
  std::mt19937 rng(23);
  const auto vectors = clustered(rng, 2000);
  const Uuid half = Uuid::v4(), rare = Uuid::v4(), unread = Uuid::v4();
  {
    auto tx = pool().begin();
    rvi::ChunkWriter w(pool(), tx);
    for (std::size_t i = 0; i < vectors.size(); ++i) {
      if (i % 100 == 0)
        w.insert(entity_chunk(rare, vectors[i]));  // 1%
      else if (i % 100 == 1)
        w.insert(entity_chunk(unread, vectors[i]));
      else if (i % 2)
        w.insert(entity_chunk(half, vectors[i]));
      else
        w.insert(file_chunk("/g/" + std::to_string(i), vectors[i]));
    }
    w.commit();
  }
  for (int i = 0; i < 1200 && index()->stats().graph_builds == builds; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(index()->stats().graph_builds, builds + 1);
  ASSERT_EQ(index()->stats().graph_chunks, vectors.size());

  const auto queries = clustered(rng, 10);
  struct Case {
    const char* what;
    rvi::Filter filter;
    bool graph;
  };
  // The search service's usual filter (the caller's types readable: here all but one), a half,
  // and a type of 1% of the chunks, under the share: exact.
  const std::vector<Case> cases = {
      {"usual", {.readable_entity_types = std::vector<Uuid>{half, rare}}, true},
      {"files", {.source_kinds = std::vector<std::string>{"file"}}, true},
      {"half by type", {.entity_type_ids = std::vector<Uuid>{half}}, true},
      {"one percent", {.entity_type_ids = std::vector<Uuid>{rare}}, false},
  };
  for (const auto& c : cases) {
    const auto before = index()->stats().graph_searches;
    std::size_t found = 0, wanted = 0;
    for (const auto& q : queries) {
      const auto exact = ids_of(index()->search_exact(q, 10, c.filter));
      const auto answered = ids_of(index()->search(q, 10, c.filter));
      ASSERT_EQ(answered.size(), exact.size()) << c.what;
      if (!c.graph) EXPECT_EQ(answered, exact) << c.what;
      for (const auto& id : exact) found += std::count(answered.begin(), answered.end(), id);
      wanted += exact.size();
    }
    // These vectors sit in 30 tight clusters, so the graph's deeper answers (what a filter
    // keeping half reaches) are near-ties; the bench measures recall on data like an embedder's.
    EXPECT_GE(double(found) / double(wanted), 0.9) << c.what;
    EXPECT_EQ(index()->stats().graph_searches, before + (c.graph ? queries.size() : 0)) << c.what;
  }
  // The unread type never comes back through the graph.
  for (const auto& q : queries)
    for (const auto& hit : index()->search(q, 50, cases[0].filter))
      EXPECT_EQ(
          pool()
              .exec("SELECT source_ref->>'entity_type_id' IS DISTINCT FROM $2 FROM rag_chunks WHERE id = $1",
                    {pg::uuid(hit.chunk_id), pg::text(unread.str())})
              .one()
              .get<bool>(0),
          true);
  // A threshold that only a few pass stops the graph's widening early and keeps the answer.
  const auto q = vectors[4];
  const rvi::Filter files{.source_kinds = std::vector<std::string>{"file"}};
  EXPECT_EQ(ids_of(index()->search(q, 10, files, 0.99)), ids_of(index()->search_exact(q, 10, files, 0.99)));
}

TEST(RagVectorIndexCopy, BytesOfAnyOtherShapeAreRefused) {
  const std::string header("PGCOPY\n\377\r\n\0\0\0\0\0\0\0\0\0", 19);
  auto be32 = [](std::int32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = char((std::uint32_t(v) >> (24 - 8 * i)) & 0xff);
    return s;
  };
  auto field = [&](const std::string& bytes) { return be32(std::int32_t(bytes.size())) + bytes; };
  std::string array = be32(1) + be32(0) + be32(700) + be32(1024) + be32(1);
  for (int i = 0; i < 1024; ++i) array += be32(4) + be32(0x3f800000);  // 1.0f
  const std::string row = std::string("\0\5", 2) + field(std::string(16, '\x11')) + field("file") + be32(-1) +
                          field("/p") + field(array);
  const std::string trailer("\xff\xff", 2);

  int rows = 0;
  auto count = [&](const rvi::CopyRow& r) {
    ++rows;
    EXPECT_EQ(r.source_kind, "file");
    EXPECT_FALSE(r.entity_type_id);
    EXPECT_EQ(r.absolute_path.value_or(""), "/p");
  };
  bool seen = false, ended = false;
  EXPECT_FALSE(rvi::read_copy_buffer(header + row, seen, ended, count));
  EXPECT_FALSE(rvi::read_copy_buffer(row + trailer, seen, ended, count));
  EXPECT_EQ(rows, 2);
  EXPECT_TRUE(ended);

  std::string wrong_length = array;
  wrong_length.replace(12, 4, be32(1023));
  std::string null_element = array;
  null_element.replace(20, 4, be32(-1));
  const std::vector<std::pair<const char*, std::string>> bad = {
      {"no signature", "PGCOPX" + header.substr(6) + row},
      {"cut header", header.substr(0, 15)},
      {"cut row", header + row.substr(0, row.size() - 3)},
      {"four fields", header + std::string("\0\4", 2) + row.substr(2)},
      {"1023 floats", header + std::string("\0\5", 2) + field(std::string(16, 'a')) + field("file") +
                          be32(-1) + be32(-1) + field(wrong_length)},
      {"a NULL element", header + std::string("\0\5", 2) + field(std::string(16, 'a')) + field("file") +
                             be32(-1) + be32(-1) + field(null_element)},
      {"negative length", header + std::string("\0\5", 2) + be32(-7)},
      {"after the trailer", header + trailer + row},
  };
  for (const auto& [name, bytes] : bad) {
    bool s = false, e = false;
    EXPECT_TRUE(rvi::read_copy_buffer(bytes, s, e, [](const rvi::CopyRow&) {})) << name;
  }
}

}  // namespace
