// The in-process vector index of rag_chunks beside its baselines, on the same data and thread
// count in one run:
//   - exact top 10 over N chunks beside a plain memory-bandwidth scan (a 16-accumulator dot
//     product of every row of an array of the same vectors);
//   - top 10 filtered by entity type with 10% and 1% of the chunks chosen, beside the same scan
//     over the chosen rows only;
//   - deleting one file's 10 chunks through the writer beside inserting 10;
//   - loading the index from the table beside psql's binary COPY of (id, embedding);
//   - past the graph's size: unfiltered and with the search service's usual filter (the
//     caller's readable types, all and half), its recall@10 against search_exact, its search
//     time beside search_exact's, its build time and the process's RSS.
//   zarvo_bench rag_vector_index [exact_chunks=20000] [graph_chunks=exact_chunks, 0: none] [build_threads=2]
//                          [ef_construction=64] [ef_search=128]
// Vectors are clustered like embeddings: 2,000 centres, each vector a centre plus noise,
// normalised. Entity chunks of 100 entity types (chunk i has type i % 100). Starts a private
// PostgreSQL server in a temporary folder; the rows go in with psql's binary \copy.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_server.hpp"
#include "platform/pg.hpp"
#include "services/retrieval/rag_vector_index.hpp"
#include "zarvo_bench.hpp"

namespace pg = platform::pg;
namespace rvi = zarvo_backend::services::rag_vector_index;
using platform::Uuid;
using Clock = std::chrono::steady_clock;

namespace rag_vector_index_bench {

constexpr std::size_t kDim = rvi::kDimensions;
constexpr int kTypes = 100;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

long rss_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6) / 1024;
  return 0;
}

struct Data {
  std::vector<std::vector<float>> centres;
  std::mt19937 rng{42};

  Data() {
    std::normal_distribution<float> d(0, 1);
    centres.resize(2000, std::vector<float>(kDim));
    for (auto& c : centres) {
      for (auto& x : c) x = d(rng);
      normalise(c.data());
    }
  }
  static void normalise(float* v) {
    double s = 0;
    for (std::size_t i = 0; i < kDim; ++i) s += double(v[i]) * v[i];
    const float k = float(1 / std::sqrt(s));
    for (std::size_t i = 0; i < kDim; ++i) v[i] *= k;
  }
  // A centre plus noise of about 0.7 of its length, normalised.
  void next(float* out) {
    std::normal_distribution<float> noise(0, 0.7f / 32.0f);
    const auto& c = centres[rng() % centres.size()];
    for (std::size_t i = 0; i < kDim; ++i) out[i] = c[i] + noise(rng);
    normalise(out);
  }
};

void put16(std::string& s, std::int16_t v) {
  s += char((v >> 8) & 0xff);
  s += char(v & 0xff);
}
void put32(std::string& s, std::int32_t v) {
  for (int i = 3; i >= 0; --i) s += char((std::uint32_t(v) >> (8 * i)) & 0xff);
}
void put_text(std::string& s, const std::string& t) {
  put32(s, std::int32_t(t.size()));
  s += t;
}

// Appends rows [from, to) (entity chunks, type i % 100) as binary COPY to `file` and loads them
// with psql; keeps the vectors in `keep` when given.
void copy_rows(const std::string& url, const std::string& file, Data& data, std::size_t from, std::size_t to,
               const std::vector<Uuid>& types, std::vector<float>* keep) {
  {
    std::ofstream out(file, std::ios::binary);
    std::string header("PGCOPY\n\377\r\n\0", 11);
    put32(header, 0);
    put32(header, 0);
    out << header;
    std::vector<float> v(kDim);
    std::string row;
    for (std::size_t i = from; i < to; ++i) {
      data.next(v.data());
      if (keep) keep->insert(keep->end(), v.begin(), v.end());
      row.clear();
      put16(row, 4);
      put_text(row, "entity");
      put_text(row, "\1{\"row_id\": \"" + Uuid::v4().str() + "\", \"entity_type_id\": \"" +
                        types[i % kTypes].str() + "\"}");
      put_text(row, "chunk " + std::to_string(i));
      put32(row, std::int32_t(20 + kDim * 8));
      put32(row, 1);
      put32(row, 0);
      put32(row, 700);
      put32(row, std::int32_t(kDim));
      put32(row, 1);
      for (float x : v) {
        put32(row, 4);
        std::uint32_t bits;
        std::memcpy(&bits, &x, 4);
        put32(row, std::int32_t(bits));
      }
      out << row;
    }
    std::string trailer;
    put16(trailer, -1);
    out << trailer;
  }
  const std::string command =
      "psql -q '" + url + "' -c \"\\copy rag_chunks (source_kind, source_ref, content, embedding) FROM '" +
      file + "' (FORMAT binary)\"";
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "psql \\copy failed\n");
    std::exit(1);
  }
  std::remove(file.c_str());
}

// The baseline: a 16-accumulator dot product of the query with each listed row.
__attribute__((noinline)) float scan(const float* rows, const std::vector<std::uint32_t>* chosen,
                                     std::size_t n, const float* q, float* scores) {
  float best = -2;
  const std::size_t count = chosen ? chosen->size() : n;
  for (std::size_t r = 0; r < count; ++r) {
    const float* v = rows + std::size_t(chosen ? (*chosen)[r] : r) * kDim;
    float acc[16] = {};
    for (std::size_t i = 0; i < kDim; i += 16)
      for (int j = 0; j < 16; ++j) acc[j] += v[i + j] * q[i + j];
    float s = 0;
    for (float a : acc) s += a;
    scores[r] = s;
    best = std::max(best, s);
  }
  return best;
}

}  // namespace rag_vector_index_bench

int rag_vector_index_main(int argc, char** argv) {
  using namespace rag_vector_index_bench;
  const std::size_t exact_n = argc > 1 ? std::stoul(argv[1]) : 20000;
  const std::size_t graph_n = argc > 2 ? std::stoul(argv[2]) : exact_n;
  const unsigned threads = argc > 3 ? unsigned(std::stoul(argv[3])) : 2;
  const std::size_t ef_construction = argc > 4 ? std::stoul(argv[4]) : 64;
  const std::size_t ef_search = argc > 5 ? std::stoul(argv[5]) : 128;
  std::printf(
      "rag_vector_index_bench: %zu chunks exact, %zu for the graph, %u build threads, M 16, "
      "ef_construction %zu, ef_search %zu; searches on one thread\n",
      exact_n, graph_n, threads, ef_construction, ef_search);

  zarvo_bench::BenchServer server("rag_vector_index");
  auto index = rvi::index_for(*server.pool);
  rvi::GraphSettings off;
  off.min_chunks = std::size_t(-1);
  index->set_graph_settings(off);

  Data data;
  std::vector<Uuid> types;
  for (int i = 0; i < kTypes; ++i) types.push_back(Uuid::v4());
  std::vector<float> rows;
  rows.reserve(exact_n * kDim);
  auto t = Clock::now();
  copy_rows(server.url, server.home.string() + "/rows.copy", data, 0, exact_n, types, &rows);
  std::printf("rows written and copied in: %.0f ms\n", ms_since(t));

  // The load beside psql's binary COPY of the same table.
  std::vector<double> loads, copies;
  for (int i = 0; i < 3; ++i) {
    t = Clock::now();
    index->reload();
    loads.push_back(ms_since(t));
    t = Clock::now();
    const std::string command =
        "psql -q '" + server.url +
        "' -c \"COPY (SELECT id, embedding FROM rag_chunks) TO STDOUT (FORMAT binary)\" "
        "> /dev/null";
    if (std::system(command.c_str()) != 0) return 1;
    copies.push_back(ms_since(t));
  }
  std::printf("load of %zu chunks: %.0f ms; psql binary COPY: %.0f ms; ratio %.2f; RSS %ld MiB\n",
              index->stats().chunks, median(loads), median(copies), median(loads) / median(copies),
              rss_mib());

  std::vector<std::vector<float>> queries(30, std::vector<float>(kDim));
  for (auto& q : queries) data.next(q.data());
  std::vector<float> scores(exact_n);
  auto time_search = [&](const rvi::Filter& filter) {
    std::vector<double> v;
    for (const auto& q : queries) {
      const auto s = Clock::now();
      auto hits = index->search(q, 10, filter);
      v.push_back(ms_since(s));
      if (hits.empty()) std::abort();
    }
    return median(v);
  };
  auto time_scan = [&](const std::vector<std::uint32_t>* chosen) {
    std::vector<double> v;
    volatile float sink = 0;
    for (const auto& q : queries) {
      const auto s = Clock::now();
      sink = sink + scan(rows.data(), chosen, exact_n, q.data(), scores.data());
      v.push_back(ms_since(s));
    }
    return median(v);
  };
  time_search({});  // warm
  const double exact = time_search({}), plain = time_scan(nullptr);
  std::printf("exact top 10 over %zu x %zu: %.2f ms; plain scan %.2f ms; ratio %.2f\n", exact_n, kDim, exact,
              plain, exact / plain);
  for (int chosen_types : {10, 1}) {
    rvi::Filter f;
    f.entity_type_ids = std::vector<Uuid>(types.begin(), types.begin() + chosen_types);
    std::vector<std::uint32_t> chosen;
    for (std::size_t i = 0; i < exact_n; ++i)
      if (int(i % kTypes) < chosen_types) chosen.push_back(std::uint32_t(i));
    const double filtered = time_search(f), part = time_scan(&chosen);
    std::printf(
        "filtered top 10, %d%% chosen by entity type: %.3f ms; scan of the chosen rows %.3f ms; ratio %.2f\n",
        chosen_types, filtered, part, filtered / part);
  }

  // One file's 10 chunks deleted beside 10 inserted, through the writer.
  {
    std::vector<double> inserts, deletes;
    std::vector<float> v(kDim);
    for (int round = 0; round < 20; ++round) {
      const std::string path = "/bench/file-" + std::to_string(round) + ".md";
      auto s = Clock::now();
      {
        auto tx = server.pool->begin();
        rvi::ChunkWriter w(*server.pool, tx);
        for (int c = 0; c < 10; ++c) {
          data.next(v.data());
          w.insert(
              {"file", "{\"absolute_path\": \"" + path + "\"}", "part", v, 10, std::nullopt, std::nullopt});
        }
        w.commit();
      }
      inserts.push_back(ms_since(s));
      s = Clock::now();
      {
        auto tx = server.pool->begin();
        rvi::ChunkWriter w(*server.pool, tx);
        const pg::Param p[] = {pg::text(path)};
        w.delete_where("source_kind = 'file' AND source_ref->>'absolute_path' = $1", p);
        w.commit();
      }
      deletes.push_back(ms_since(s));
    }
    std::printf("one file's 10 chunks: delete %.2f ms; insert of 10 %.2f ms; ratio %.2f\n", median(deletes),
                median(inserts), median(deletes) / median(inserts));
  }
  rows = {};
  rows.shrink_to_fit();
  scores = {};

  if (graph_n == 0) {
    rvi::stop_listeners();
    return 0;
  }
  // The graph.
  if (graph_n > exact_n) {
    t = Clock::now();
    copy_rows(server.url, server.home.string() + "/more.copy", data, exact_n, graph_n, types, nullptr);
    index->reload();
    std::printf("grown to %zu chunks in %.0f ms\n", index->stats().chunks, ms_since(t));
  }
  rvi::GraphSettings on;
  on.min_chunks = 1;
  on.build_threads = threads;
  on.ef_construction = ef_construction;
  on.ef_search = ef_search;
  t = Clock::now();
  const auto builds = index->stats().graph_builds;
  index->set_graph_settings(on);
  while (index->stats().graph_builds == builds) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const double build = ms_since(t);
  std::vector<std::vector<float>> graph_queries(200, std::vector<float>(kDim));
  for (auto& q : graph_queries) data.next(q.data());
  // Unfiltered, then the search service's usual filter (the caller's readable types: all of
  // them, then half), each through the graph beside the exact scan of the same filter.
  struct Case {
    const char* what;
    rvi::Filter filter;
  };
  rvi::Filter all_types, half_types;
  all_types.readable_entity_types = types;
  half_types.readable_entity_types = std::vector<Uuid>(types.begin(), types.begin() + kTypes / 2);
  const std::vector<Case> cases = {
      {"unfiltered", {}}, {"readable: all types", all_types}, {"readable: half the types", half_types}};
  std::printf("graph over %zu chunks: built in %.0f ms on %u threads; RSS %ld MiB\n",
              index->stats().graph_chunks, build, threads, rss_mib());
  for (const auto& c : cases) {
    std::size_t found = 0, wanted = 0;
    std::vector<double> graph_ms, exact_ms;
    const auto searches = index->stats().graph_searches;
    for (const auto& q : graph_queries) {
      auto s = Clock::now();
      const auto approx = index->search(q, 10, c.filter);
      graph_ms.push_back(ms_since(s));
      s = Clock::now();
      const auto truth = index->search_exact(q, 10, c.filter);
      exact_ms.push_back(ms_since(s));
      for (const auto& h : truth)
        for (const auto& a : approx) found += a.chunk_id == h.chunk_id;
      wanted += truth.size();
    }
    std::printf(
        "  %s: recall@10 %.3f; search %.3f ms (%zu of %zu through the graph); search_exact %.2f ms; %.0fx "
        "faster\n",
        c.what, double(found) / double(wanted), median(graph_ms),
        std::size_t(index->stats().graph_searches - searches), graph_queries.size(), median(exact_ms),
        median(exact_ms) / median(graph_ms));
  }
  rvi::stop_listeners();
  return 0;
}

ZARVO_BENCH_PROGRAM(rag_vector_index_main);
