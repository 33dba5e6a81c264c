// Latency of a chat turn's text from the model to the client: a model server on 127.0.0.1 stamps
// every text delta with its monotonic send time; the turn runs through the real message route
// (process gate with 50 permits, turn task, forwarder, step recording, conversation stream) and
// the client measures receipt minus stamp. Beside it, in the same run, a bare SSE route of the
// same server sends the same frames, stamped by a thread at the same pace. 1 and 50
// conversations at once; the counters are p50 and p99 in microseconds.
//   zarvo_bench chat_turn [--benchmark_*]
// Starts a private PostgreSQL server in a temporary folder.
#include <stdlib.h>
#include "zarvo_bench.hpp"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "../tests/backend/agent/sse_reader.hpp"
#include "agent/types.hpp"
#include "app_state.hpp"
#include "bench_server.hpp"
#include "connection_registry.hpp"
#include "latency_counters.hpp"
#include "llm_core/mock.hpp"
#include "platform/channel.hpp"
#include "platform/http.hpp"
#include "platform/http_server.hpp"
#include "router.hpp"
#include "services/conversations/agent_session_service.hpp"
#include "services/llm/local_provider_service.hpp"
#include "services/processes/process_gate.hpp"

namespace chat_turn_bench {

using namespace std::chrono_literals;
namespace http = platform::http;
namespace pg = platform::pg;
using platform::Uuid;
using zarvo_bench::now_ns;

// Used by the model server and the bare route's sender alike, so both streams have the same
// length.
constexpr int kDeltas = 200;
// The pause after each delta. 200 deltas at 500 microseconds make a stream last at least 100 ms.
constexpr auto kPace = 500us;

// The first send time carried in an event's text: "t<ns> ".
std::optional<std::int64_t> stamp_of(const std::string& data) {
  // The searched text is 9 characters long, so pos + 9 is the first digit, and stoll stops at the
  // space after the number. An event that merged two deltas, "t100 t200 ", gives 100, so it counts
  // as one sample with its oldest stamp.
  auto pos = data.find("\"text\":\"t");
  if (pos == std::string::npos) return std::nullopt;
  return std::stoll(data.substr(pos + 9));
}

// Builds one chunk in the chat completions streaming format. finish_reason stays null until the
// closing chunk from finish_chunk.
std::string delta_chunk(const std::string& content) {
  boost::json::object choice{
      {"index", 0}, {"delta", boost::json::object{{"content", content}}}, {"finish_reason", nullptr}};
  return boost::json::serialize(boost::json::object{{"id", "c"},
                                                    {"object", "chat.completion.chunk"},
                                                    {"model", "m"},
                                                    {"choices", boost::json::array{std::move(choice)}}});
}

// The same envelope as delta_chunk with an empty delta and a finish_reason of "stop", which ends
// the model's answer without adding text or a stamp.
std::string finish_chunk() {
  boost::json::object choice{{"index", 0}, {"delta", boost::json::object{}}, {"finish_reason", "stop"}};
  return boost::json::serialize(boost::json::object{{"id", "c"},
                                                    {"object", "chat.completion.chunk"},
                                                    {"model", "m"},
                                                    {"choices", boost::json::array{std::move(choice)}}});
}

// Holds the database, the stamping model server and the backend under test in one process, so both
// ends of a measurement read the same clock. db is declared first and so destroyed last, after the
// servers and the state that use its pool. The echo route captures this, so a Rig must stay at one
// address.
struct Rig {
  zarvo_bench::BenchServer db{"turn"};
  Uuid user = Uuid::v4();
  Uuid provider_id;
  zarvo_backend::AppState state;
  http::Server llm;
  http::Server backend;
  std::mutex echo_mutex;  // guards echo_rx
  std::vector<std::shared_ptr<platform::Receiver<std::string>>> echo_rx;

  Rig() {
    // Set before the router is created, with the id that is inserted as a user next and that owns
    // the provider and the conversations. The clients' requests name no user.
    setenv("ZARVO_USER_ID", user.str().c_str(), 1);
    db.pool->exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});

    http::Router model;
    model.post("/v1/chat/completions", [](http::Request&) {
      return http::Response::sse([](http::SseStream& sse) {
        for (int k = 0; k < kDeltas; ++k) {
          // The stamp is taken just before the send. The trailing space ends the number, which
          // keeps two stamps apart if their deltas are joined. A failed send ends the stream
          // early.
          if (!sse.send({}, delta_chunk("t" + std::to_string(now_ns()) + " "))) return;
          std::this_thread::sleep_for(kPace);
        }
        sse.send({}, finish_chunk());
        sse.send({}, "[DONE]");
      });
    });
    // Port 0 lets the system choose a free port, so the provider's address can be written only
    // after this bind.
    llm.bind("127.0.0.1", 0);
    llm.serve(std::move(model));

    state.pool = db.pool;
    auto registry = std::make_shared<zarvo_backend::connection_registry::ConnectionRegistry>("default");
    registry->add({"default", "Local", db.pool, std::nullopt, std::nullopt});
    state.connections = registry;
    state.process_gate = zarvo_backend::services::process_gate::ProcessGate::load(db.pool);
    // Matches the largest run, 50 conversations at once. Keep it at least as high as the biggest
    // Arg, or waiting for a permit would enter the measurement.
    state.process_gate->set_limit(50);
    state.default_llm = std::make_shared<zarvo_llm_core::mock::MockLlmProvider>(
        zarvo_llm_core::mock::MockLlmProvider::with_response("{}"));
    // Bound before the router is built, because state.server_port needs the real port and
    // create_router takes the finished state.
    backend.bind("127.0.0.1", 0);
    state.server_port = std::make_shared<std::atomic<std::uint16_t>>(backend.local_port());
    auto router = zarvo_backend::create_router(state);
    // Added to the backend's own router, so the bare frames leave through the same HTTP server as
    // the real turns. The number in the path is an index into echo_rx.
    router.get("/bench/echo/{i}", [this](http::Request& q) {
      std::shared_ptr<platform::Receiver<std::string>> rx;
      {
        // The lock covers just the lookup. The copied shared_ptr keeps the receiver alive while
        // its stream runs, even after the next iteration clears echo_rx. An index past the end
        // makes at() throw.
        std::lock_guard lock(echo_mutex);
        rx = echo_rx.at(std::stoul(std::string(*q.capture("i"))));
      }
      return http::Response::sse([rx](http::SseStream& sse) {
        while (auto frame = rx->receive(sse.stop_token()))
          if (!sse.send({}, *frame)) return;
      });
    });
    backend.serve(std::move(router));

    // Registers the stamping server as a local provider, with the port it was bound to.
    // Conversations refer to it by the id kept here.
    provider_id = zarvo_backend::services::local_provider_service::create(
                      *db.pool, user,
                      {"stamping", "custom", "http://127.0.0.1:" + std::to_string(llm.local_port()) + "/v1",
                       "m", std::nullopt})
                      .id;
  }

  // Creates a fresh session for each client in each iteration, so no turn carries the history of
  // an earlier one. The provider id sends its model calls to the stamping server, and the tool
  // list is set but empty.
  Uuid conversation() {
    zarvo_backend::services::agent_session_service::NewSession s;
    s.user_id = user;
    s.model = "m";
    s.system_prompt = "You help.";
    s.provider_kind = "local";
    s.local_provider_id = provider_id;
    s.enabled_tools = std::vector<std::string>{};
    return zarvo_backend::services::agent_session_service::create_session(*db.pool, s).session_id;
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

// Every text delta's latency, read until the event whose type is "done" (or the end).
void read_deltas(zarvo_test::SseReader& reader, std::vector<std::int64_t>& out) {
  // The 30 seconds limit the wait for each event, not for the whole stream; when no event comes,
  // reading ends with the samples gathered so far.
  while (auto e = reader.next(30s)) {
    auto data = zarvo_test::SseReader::data_of(*e);
    if (!data) continue;
    // The clock is read before the text is searched for its stamp, so that search adds nothing to
    // the latency.
    auto received = now_ns();
    if (auto stamp = stamp_of(*data)) out.push_back(received - *stamp);
    if (data->find("\"type\":\"done\"") != std::string::npos) return;
  }
}

// The iteration time also covers creating the conversations and starting threads; the latencies
// come from the stamps alone. With 50 clients an iteration yields up to 50 * 200 = 10,000 samples.
void BM_ChatTurn(benchmark::State& state) {
  auto& r = rig();
  const int n = static_cast<int>(state.range(0));
  std::vector<std::int64_t> all;
  for (auto _ : state) {
    std::vector<Uuid> ids;
    for (int i = 0; i < n; ++i) ids.push_back(r.conversation());
    // Each thread writes to its own inner vector, so no lock is needed. The vectors are merged
    // after every client has been joined.
    std::vector<std::vector<std::int64_t>> lat(n);
    std::vector<std::thread> clients;
    for (int i = 0; i < n; ++i) {
      clients.emplace_back([&, i] {
        zarvo_test::SseReader reader(r.backend.local_port(), "POST",
                                     "/api/agent/conversations/" + ids[i].str() + "/message",
                                     {"Content-Type: application/json"}, R"({"message":"Count"})");
        read_deltas(reader, lat[i]);
      });
    }
    for (auto& t : clients) t.join();
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  }
  zarvo_bench::report_latencies(state, all);
}

void BM_BareSseEcho(benchmark::State& state) {
  auto& r = rig();
  const int n = static_cast<int>(state.range(0));
  std::vector<std::int64_t> all;
  for (auto _ : state) {
    std::vector<platform::Sender<std::string>> senders;
    {
      // The receivers are replaced under the lock before any client starts, so index i in the path
      // finds this iteration's channel.
      std::lock_guard lock(r.echo_mutex);
      r.echo_rx.clear();
      for (int i = 0; i < n; ++i) {
        // The 256 is above the 201 frames one stream sends: 200 deltas and the done event.
        auto [tx, rx] = platform::channel<std::string>(256);
        senders.push_back(std::move(tx));
        r.echo_rx.push_back(std::make_shared<platform::Receiver<std::string>>(std::move(rx)));
      }
    }
    std::vector<std::vector<std::int64_t>> lat(n);
    // Sized at construction because atomics cannot be moved; every flag starts out false.
    std::vector<std::atomic<bool>> connected(n);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        zarvo_test::SseReader reader(r.backend.local_port(), "GET", "/bench/echo/" + std::to_string(i));
        // Set once the reader has been constructed. The paired sender waits for it, so no frame is
        // stamped while its client is still connecting, which would count as latency.
        connected[i] = true;
        read_deltas(reader, lat[i]);
      });
      // The same frames at the same pace, one model stream per conversation, once its client is in.
      threads.emplace_back([&, i, tx = std::move(senders[i])]() mutable {
        while (!connected[i]) std::this_thread::sleep_for(1ms);
        for (int k = 0; k < kDeltas; ++k) {
          // Serialised through the agent's own event type, so the frame carries the "text" field
          // that stamp_of searches for.
          zarvo_backend::agent::types::AgentEvent ev =
              zarvo_backend::agent::types::AgentEvent::TextDelta{"t" + std::to_string(now_ns()) + " ", 1};
          tx.send(ev.to_json());
          std::this_thread::sleep_for(kPace);
        }
        // The event on which read_deltas returns.
        tx.send(R"({"type":"done"})");
      });
    }
    for (auto& t : threads) t.join();
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  }
  zarvo_bench::report_latencies(state, all);
}

// Real time is used because the work happens on other threads, which the benchmark thread's CPU
// time would miss.
BENCHMARK(BM_ChatTurn)->Arg(1)->Arg(50)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareSseEcho)->Arg(1)->Arg(50)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace chat_turn_bench

BENCHMARK_MAIN();
