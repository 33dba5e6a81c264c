// POST /api/rag/search over N chunks of 1,024 components (embedder answering at once from a
// server of our own on 127.0.0.1, no reranker), beside its baselines in the same run:
//   - the search's vector stage (the index query with the caller's entity types as its filter,
//     the nearest 50, on the exact path: the graph's size setting above the data's) beside a
//     plain memory-bandwidth scan of the same vectors (a 16-accumulator dot product per row);
//   - the same stage filtered to one entity type holding 10% of the chunks beside the scan of
//     the chosen rows only;
//   - the whole route over HTTP beside the bare index query for the same vector (the ratio is
//     the cost of the embedding call, the row load, shaping, enrichment and HTTP).
//   zarvo_bench rag_search [chunks=100000]
// Vectors are clustered like embeddings (2,000 centres plus noise); the chunks are entity
// chunks of 10 of the caller's types (chunk i has type i % 10), two fields per row. Starts a
// private PostgreSQL server in a temporary folder; the rows go in with psql's binary \copy.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "app_state.hpp"
#include "bench_server.hpp"
#include "connection_registry.hpp"
#include "platform/http.hpp"
#include "platform/http_client.hpp"
#include "platform/http_server.hpp"
#include "platform/pg.hpp"
#include "router.hpp"
#include "services/retrieval/rag_vector_index.hpp"
#include "zarvo_bench.hpp"

namespace http = platform::http;
namespace pg = platform::pg;
namespace rvi = zarvo_backend::services::rag_vector_index;
using platform::Uuid;
using Clock = std::chrono::steady_clock;

namespace rag_search_bench {

constexpr std::size_t kDim = rvi::kDimensions;
constexpr int kTypes = 10;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void normalise(float* v) {
  double s = 0;
  for (std::size_t i = 0; i < kDim; ++i) s += double(v[i]) * v[i];
  const float k = float(1 / std::sqrt(s));
  for (std::size_t i = 0; i < kDim; ++i) v[i] *= k;
}

struct Data {
  std::vector<std::vector<float>> centres;
  std::mt19937 rng{7};
  Data() {
    std::normal_distribution<float> d(0, 1);
    centres.resize(2000, std::vector<float>(kDim));
    for (auto& c : centres) {
      for (auto& x : c) x = d(rng);
      normalise(c.data());
    }
  }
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

void copy_rows(const std::string& url, const std::string& file, Data& data, std::size_t n,
               const std::vector<Uuid>& types, std::vector<float>& keep) {
  {
    std::ofstream out(file, std::ios::binary);
    std::string header("PGCOPY\n\377\r\n\0", 11);
    put32(header, 0);
    put32(header, 0);
    out << header;
    std::vector<float> v(kDim);
    std::string row;
    Uuid row_id = Uuid::v4();
    for (std::size_t i = 0; i < n; ++i) {
      if (i % 2 == 0) row_id = Uuid::v4();
      data.next(v.data());
      keep.insert(keep.end(), v.begin(), v.end());
      row.clear();
      put16(row, 4);
      put_text(row, "entity");
      put_text(row, "\1{\"row_id\": \"" + row_id.str() + "\", \"entity_type_id\": \"" +
                        types[i % kTypes].str() + "\", \"field_name\": \"" + (i % 2 ? "notes" : "name") +
                        "\", \"chunk_index\": 0}");
      put_text(row, "[Type " + std::to_string(i % kTypes) + "] chunk " + std::to_string(i) +
                        " with a few words of text about item " + std::to_string(i % 977));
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

}  // namespace rag_search_bench

int rag_search_main(int argc, char** argv) {
  using namespace rag_search_bench;
  const std::size_t n = argc > 1 ? std::stoul(argv[1]) : 100000;
  std::printf("rag_search_bench: %zu chunks of %zu components, %d entity types; one thread\n", n, kDim,
              kTypes);
  zarvo_bench::BenchServer server("rag_search");
  const Uuid user = Uuid::v4();
  setenv("ZARVO_USER_ID", user.str().c_str(), 1);
  server.pool->exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
  std::vector<Uuid> types;
  for (int i = 0; i < kTypes; ++i)
    types.push_back(
        server.pool
            ->exec("INSERT INTO custom_entity_types (user_id, name, field_definitions) VALUES ($1, $2, "
                   "'[]') RETURNING entity_type_id",
                   {pg::uuid(user), pg::text("Type " + std::to_string(i))})
            .one()
            .get<Uuid>(0));

  auto index = rvi::index_for(*server.pool);
  rvi::GraphSettings exact;
  exact.min_chunks = n + 1;  // above the data: every search takes the exact path
  index->set_graph_settings(exact);
  Data data;
  std::vector<float> rows;
  rows.reserve(n * kDim);
  auto t = Clock::now();
  copy_rows(server.url, server.home.string() + "/rows.copy", data, n, types, rows);
  server.pool->exec("ANALYZE rag_chunks");
  index->reload();
  std::printf("rows written, copied and loaded in %.0f ms; index holds %zu\n", ms_since(t),
              index->stats().chunks);

  // The embedding server answers every text with one fixed vector at once.
  std::vector<float> query(kDim);
  data.next(query.data());
  boost::json::array components;
  for (float x : query) components.push_back(double(x));
  const std::string embedding_answer = "{\"embedding\":" + boost::json::serialize(components) + "}";
  http::Server embedder;
  embedder.bind("127.0.0.1", 0);
  http::Router embed_router;
  embed_router.route(http::Method::Post, "/api/embeddings",
                     [&](http::Request&) { return http::Response::json(200, embedding_answer); });
  embedder.serve(std::move(embed_router));
  server.pool->exec(
      "UPDATE rag_embedding_settings SET provider = 'ollama', model = 'm', endpoint_url = $1 WHERE id = 1",
      {pg::text("http://127.0.0.1:" + std::to_string(embedder.local_port()))});

  zarvo_backend::AppState state;
  state.pool = server.pool;
  auto registry = std::make_shared<zarvo_backend::connection_registry::ConnectionRegistry>("default");
  registry->add({"default", "Local", server.pool, std::nullopt, std::nullopt});
  state.connections = registry;
  http::Server backend;
  backend.bind("127.0.0.1", 0);
  state.server_port = std::make_shared<std::atomic<std::uint16_t>>(backend.local_port());
  backend.serve(zarvo_backend::create_router(state));

  // What the search asks of the index: the caller's types as the readable filter, 50 nearest.
  rvi::Filter readable;
  readable.readable_entity_types = types;
  rvi::Filter one_type = readable;
  one_type.entity_type_ids = std::vector<Uuid>{types[0]};
  std::vector<std::uint32_t> chosen;
  for (std::size_t i = 0; i < n; ++i)
    if (i % kTypes == 0) chosen.push_back(std::uint32_t(i));

  std::vector<std::vector<float>> queries(21, std::vector<float>(kDim));
  for (auto& q : queries) data.next(q.data());
  std::vector<float> scores(n);
  auto time_index = [&](const rvi::Filter& f, const std::vector<std::vector<float>>& qs) {
    std::vector<double> v;
    for (const auto& q : qs) {
      const auto s = Clock::now();
      if (index->search(q, 50, f, 0.5 - 1e-5).size() > 50) std::abort();
      v.push_back(ms_since(s));
    }
    return median(v);
  };
  auto time_scan = [&](const std::vector<std::uint32_t>* only) {
    std::vector<double> v;
    volatile float sink = 0;
    for (const auto& q : queries) {
      const auto s = Clock::now();
      sink = sink + scan(rows.data(), only, n, q.data(), scores.data());
      v.push_back(ms_since(s));
    }
    return median(v);
  };
  time_index(readable, queries);  // warm
  const double stage = time_index(readable, queries), plain = time_scan(nullptr);
  std::printf("vector stage, all %zu chunks: %.2f ms; plain scan %.2f ms; ratio %.2f\n", n, stage, plain,
              stage / plain);
  const double filtered = time_index(one_type, queries), part = time_scan(&chosen);
  std::printf(
      "vector stage, one type (%zu chunks, 10%%): %.2f ms; scan of the chosen rows %.2f ms; ratio %.2f\n",
      chosen.size(), filtered, part, filtered / part);

  platform::http_client::Client client;
  platform::http_client::Request request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(backend.local_port()) + "/api/rag/search";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = R"({"query":"what about the item","threshold":0,"top_k":20})";
  std::vector<double> route;
  std::size_t results = 0;
  for (int i = 0; i < 21; ++i) {
    const auto s = Clock::now();
    auto answer = client.send(request, std::chrono::seconds(60));
    route.push_back(ms_since(s));
    if (answer.head.status != 200) {
      std::fprintf(stderr, "search answered %d: %s\n", answer.head.status, answer.body.c_str());
      return 1;
    }
    results = boost::json::parse(answer.body).at("results").as_array().size();
  }
  const double bare = time_index(readable, std::vector<std::vector<float>>(21, query));
  std::printf(
      "POST /api/rag/search (%zu results, top_k 20): %.2f ms; bare index query, same vector %.2f ms; "
      "ratio %.2f\n",
      results, median(route), bare, median(route) / bare);
  backend.stop();
  embedder.stop();
  rvi::stop_listeners();
  return 0;
}

ZARVO_BENCH_PROGRAM(rag_search_main);
