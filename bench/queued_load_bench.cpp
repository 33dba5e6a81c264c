// GET /api/me and GET /health latency of a backend whose process gate (one permit) is held by a
// long agent-mode run while 40 template-chain runs, 20 folder batches and 20 tag runs wait for
// it and 20 approved commands run (`sleep`), measured beside the same backend idle, in one run.
// The model server on 127.0.0.1 never answers, so the long run keeps its permit. Afterwards every
// queued run and batch is cancelled and then the long run; the counters give how long each
// cancel took to show in its rows, and how many model requests were made (1: the long run's).
//   zarvo_bench queued_load [--benchmark_*]
// Starts a private PostgreSQL server in a temporary folder.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>
#include "zarvo_bench.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app_state.hpp"
#include "bench_server.hpp"
#include "connection_registry.hpp"
#include "latency_counters.hpp"
#include "llm_core/openai.hpp"
#include "platform/http.hpp"
#include "platform/http_server.hpp"
#include "platform/pg.hpp"
#include "router.hpp"
#include "services/agent_config/user_agent_defaults_service.hpp"
#include "services/processes/process_gate.hpp"

namespace queued_load_bench {

using namespace std::chrono_literals;
namespace http = platform::http;
namespace pg = platform::pg;
namespace fs = std::filesystem;
using platform::Uuid;
using zarvo_bench::now_ns;

// The 40 chains, 20 batches and 20 tag runs add up to the 80 queued processes that queue_the_load
// waits for. Approvals are counted apart, by their own status.
constexpr int kChains = 40;
constexpr int kBatches = 20;
constexpr int kTagRuns = 20;
constexpr int kApprovals = 20;
constexpr int kRequests = 400;

// Returns a connected blocking socket that the caller must close. Receives on it give up after 60
// seconds without data, which read_answer turns into an exception, so a stuck backend ends the
// benchmark instead of hanging it.
int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("connect");
  return fd;
}

// send may take just part of the text, so the loop drops what was written and sends the rest until
// nothing is left.
void send_text(int fd, const std::string& text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    // MSG_NOSIGNAL makes a write to a closed connection return an error, and so throw here, where
    // the default SIGPIPE would end the whole process.
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send");
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string request(const std::string& method, const std::string& path, std::uint16_t port,
                    const std::string& body = {}) {
  std::string out = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // Only requests other than GET announce a body: "{}" gives Content-Length: 2. A GET must keep
  // the empty default, because body bytes without a length would be read as the start of the next
  // request.
  if (method != "GET")
    out += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  return out + "\r\n" + body;
}

// One whole answer with a Content-Length (or none, for 204) on a keep-alive connection; its status.
int read_answer(int fd, std::string& buffer) {
  // Blocks for at least one more byte. Zero means the peer closed and a negative value an error or
  // the receive timeout; both throw.
  auto fill = [&] {
    char chunk[8192];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) throw std::runtime_error("the backend closed the connection");
    buffer.append(chunk, static_cast<std::size_t>(n));
  };
  // Offset of the blank line that ends the headers; the body starts 4 bytes further on, after
  // "\r\n\r\n".
  std::size_t end;
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) fill();
  const std::string head = buffer.substr(0, end);
  // Stays 0 when neither spelling below is found, as with a 204, so the answer then ends at the
  // blank line.
  std::size_t length = 0;
  for (std::string name : {"content-length: ", "Content-Length: "})
    if (auto at = head.find(name); at != std::string::npos)
      length = std::stoul(head.substr(at + name.size()));
  while (buffer.size() < end + 4 + length) fill();
  // Removes just this answer. Bytes beyond it belong to the next one, which is why the caller
  // passes the same buffer for the life of the connection.
  buffer.erase(0, end + 4 + length);
  // "HTTP/1.1 " is 9 characters long, so "HTTP/1.1 200 OK" gives 200.
  return std::stoi(head.substr(9, 3));
}

// What has arrived on the connection so far.
std::string early_answer(int fd) {
  char chunk[4096];
  // MSG_DONTWAIT returns at once when no bytes are there. A closed connection or an error also
  // reads as "nothing", and bytes that are returned are taken off the socket.
  ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
  return n > 0 ? std::string(chunk, static_cast<std::size_t>(n)) : std::string("nothing");
}

// A request whose answer nobody reads: the connection stays open while the work waits.
struct Pending {
  // Owned by Rig::pending and closed in ~Rig.
  int fd;
};

// The fixture both benchmarks share: database, fake model server and backend in one process.
// Members are destroyed in reverse order, so db, declared first, outlives the state and both
// servers that use its pool.
struct Rig {
  zarvo_bench::BenchServer db{"queued"};
  Uuid user = Uuid::v4();
  zarvo_backend::AppState state;
  http::Server llm;
  http::Server backend;
  // Raised in the model server's handler and read by the benchmark thread, hence atomic. It is not
  // reset between iterations.
  std::atomic<int> model_requests{0};
  fs::path folder;
  std::vector<Pending> pending;
  Uuid long_run_workflow, chain_workflow, batch_workflow, tag_workflow, long_row;
  // Medians left by BM_IdleServer as the divisors of the ratios in BM_UnderQueuedLoad. They are 0
  // until that benchmark has run, so it has to come first.
  double idle_me_p50 = 0, idle_health_p50 = 0;

  Rig() {
    // Set before the backend starts; the final 1 replaces a value already in the environment. The
    // same id owns the rows seeded below, so the backend's user and the data have to agree.
    setenv("ZARVO_USER_ID", user.str().c_str(), 1);
    db.pool->exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
    http::Router model;
    // The request is counted before the stream begins, so a count of 1 tells queue_the_load that
    // the long run has reached the model. The stream then sends nothing and lasts until wait_for
    // returns false.
    model.post("/v1/chat/completions", [this](http::Request&) {
      ++model_requests;
      return http::Response::sse([](http::SseStream& sse) {
        while (sse.wait_for(1s)) {
        }
      });
    });
    // Port 0 lets the system pick a free port. The provider's URL below is built from
    // local_port(), so the bind has to come first.
    llm.bind("127.0.0.1", 0);
    llm.serve(std::move(model));

    state.pool = db.pool;
    auto registry = std::make_shared<zarvo_backend::connection_registry::ConnectionRegistry>("default");
    registry->add({"default", "Local", db.pool, std::nullopt, std::nullopt});
    state.connections = registry;
    state.process_gate = zarvo_backend::services::process_gate::ProcessGate::load(db.pool);
    // With a single permit the long run blocks every other gated run, which is what makes the load
    // queue.
    state.process_gate->set_limit(1);
    state.default_llm = std::make_shared<zarvo_llm_core::openai::OpenAIProvider>(
        zarvo_llm_core::openai::OpenAIProvider::with_base_url(
            "k", "http://127.0.0.1:" + std::to_string(llm.local_port()) + "/v1", "m"));
    backend.bind("127.0.0.1", 0);
    // The port is known only after bind, and the state has to be complete before create_router
    // receives it.
    state.server_port = std::make_shared<std::atomic<std::uint16_t>>(backend.local_port());
    backend.serve(zarvo_backend::create_router(state));

    folder = db.home / "notes";
    fs::create_directories(folder);
    for (const char* name : {"a.md", "b.md", "c.md"}) std::ofstream(folder / name) << "# note\n";
    seed();
  }
  // Runs before any member is destroyed, so the model handler, which reaches model_requests
  // through this, is stopped while the counter still exists.
  ~Rig() {
    for (auto& p : pending) ::close(p.fd);
    backend.stop();
    llm.stop();
  }

  // Inserts a workflow with one step and returns its id. The mode serves as both name and
  // execution_mode, and kinds is a PostgreSQL array literal such as "{rows}". step_sql is a VALUES
  // tail whose $1 is the new workflow id and whose five values follow the column list below.
  Uuid workflow(const std::string& mode, const std::string& kinds, const std::string& step_sql) {
    auto id = db.pool
                  ->exec(
                      "INSERT INTO unified_workflows (user_id, name, execution_mode, accepted_input_kinds, "
                      "require_approval, allowed_fs_roots) VALUES ($1, $2, $2, $3::text[], false, ARRAY[$4]) "
                      "RETURNING workflow_id",
                      {pg::uuid(user), pg::text(mode), pg::text(kinds), pg::text(db.home.string())})
                  .one()
                  .get<Uuid>(0);
    db.pool->exec(
        "INSERT INTO unified_workflow_steps (workflow_id, step_order, step_type, template_id, content) " +
            step_sql,
        {pg::uuid(id)});
    return id;
  }

  // The order follows the ids: the entity type comes first, then the row and the template that
  // refer to it, then the workflows that refer to the type or the template.
  void seed() {
    auto type =
        db.pool
            ->exec(
                "INSERT INTO custom_entity_types (user_id, name, field_definitions) VALUES ($1, 'Notes', "
                "'[{\"name\":\"title\",\"field_type\":\"text\",\"required\":false}]') "
                "RETURNING entity_type_id",
                {pg::uuid(user)})
            .one()
            .get<Uuid>(0);
    long_row = db.pool
                   ->exec(
                       "INSERT INTO custom_entity_rows (entity_type_id, user_id, data) VALUES ($1, $2, "
                       "'{\"title\":\"long\"}') RETURNING row_id",
                       {pg::uuid(type), pg::uuid(user)})
                   .one()
                   .get<Uuid>(0);
    auto tmpl = db.pool
                    ->exec(
                        "INSERT INTO prompt_templates (user_id, name, prompt_text, output_entity_type_id) "
                        "VALUES ($1, 'ideas', 'Ideas', $2) RETURNING template_id",
                        {pg::uuid(user), pg::uuid(type)})
                    .one()
                    .get<Uuid>(0);
    long_run_workflow = workflow("agent", "{rows}", "VALUES ($1, 1, 'user_prompt', NULL, 'Look at it')");
    // Ties the workflow to the type of long_row, the row the long run is started with. The value
    // is a JSON array holding one id.
    db.pool->exec("UPDATE unified_workflows SET input_entity_type_ids = $2 WHERE workflow_id = $1",
                  {pg::uuid(long_run_workflow), pg::jsonb("[\"" + type.str() + "\"]")});
    chain_workflow =
        workflow("template_chain", "{rows}", "VALUES ($1, 1, 'template', '" + tmpl.str() + "', NULL)");
    batch_workflow = workflow("agent", "{files}", "VALUES ($1, 1, 'user_prompt', NULL, 'Tidy ${file_name}')");
    tag_workflow =
        workflow("tag_triggered", "{rows}", "VALUES ($1, 1, 'user_prompt', NULL, 'Line ${line_number}')");
    zarvo_backend::services::user_agent_defaults_service::set_agent_shell(*db.pool, user, "sh");
  }

  // Sends the request and keeps the socket without reading. Sockets are stored in call order,
  // which the error message in queue_the_load relies on to find a tag run.
  void start(const std::string& method, const std::string& path, const std::string& body) {
    int fd = connect_to(backend.local_port());
    send_text(fd, request(method, path, backend.local_port(), body));
    pending.push_back({fd});
  }

  // A one-line summary for the error message, with entries such as "batches:running:20".
  std::string statuses() {
    std::string out;
    for (auto row : db.pool->exec(
             "SELECT kind || ':' || status || ':' || count(*) FROM processes GROUP BY kind, status"))
      out += row.get<std::string>(0) + " ";
    for (auto row : db.pool->exec(
             "SELECT 'batches:' || status || ':' || count(*) FROM workflow_run_batches GROUP BY status"))
      out += row.get<std::string>(0) + " ";
    return out;
  }
  // The statement must use $1 as the user id and return one bigint.
  std::int64_t count(const std::string& sql) {
    return db.pool->exec(sql, {pg::uuid(user)}).one().get<std::int64_t>(0);
  }
  // Tests the condition before the deadline and before sleeping, so one that already holds returns
  // at once. The 2 ms step also limits how finely the cancel times can be resolved.
  template <class Fn>
  bool eventually(Fn done, std::chrono::seconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  // The long run holds the gate; the rest waits for it or runs its command.
  void queue_the_load() {
    start("POST", "/api/automation/workflows/" + long_run_workflow.str() + "/run",
          R"({"input":{"kind":"rows","input_row_ids":[")" + long_row.str() + "\"]}}");
    // The rest must not be sent earlier: another run could take the only permit, and the long run
    // would then wait in the queue itself.
    if (!eventually([&] { return model_requests.load() == 1; }))
      throw std::runtime_error("the long run did not reach the model");
    for (int i = 0; i < kChains; ++i)
      start("POST", "/api/automation/workflows/" + chain_workflow.str() + "/run", "{}");
    for (int i = 0; i < kBatches; ++i)
      start("POST", "/api/automation/workflows/" + batch_workflow.str() + "/run",
            R"({"input":{"kind":"folder","scope":{"folder_path":")" + folder.string() +
                R"("}},"fs_roots":[")" + db.home.string() + "\"]}");
    for (int i = 0; i < kTagRuns; ++i)
      start("POST", "/api/automation/workflows/" + tag_workflow.str() + "/run",
            R"({"tag_input":{"file_path":")" + (folder / "a.md").string() +
                R"(","line_number":1,"line_text":"buy milk #todo","tag":"todo"}})");
    // The approval row is written straight to the table as pending, then approved through the API
    // so that the backend runs the command.
    for (int i = 0; i < kApprovals; ++i) {
      auto id =
          db.pool
              ->exec(
                  "INSERT INTO pending_command_approvals (user_id, command, working_dir, \"binary\", status) "
                  "VALUES ($1, 'sleep 20', $2, 'sh', 'pending') RETURNING approval_id",
                  {pg::uuid(user), pg::text(folder.string())})
              .one()
              .get<Uuid>(0);
      start("POST", "/api/agent/command-approvals/" + id.str() + "/approve", "{}");
    }
    const auto queued = kChains + kBatches + kTagRuns;
    // The match is exact, so a run that failed or started early keeps the count below 80 and ends
    // in the exception after 60 seconds. For approvals, any status other than pending counts as
    // taken. In the message, index 1 + 40 + 20 = 61 is the first tag run, after the long run, the
    // chains and the batches.
    if (!eventually([&] {
          return count("SELECT count(*) FROM processes WHERE user_id = $1 AND status = 'queued'") == queued &&
                 count(
                     "SELECT count(*) FROM pending_command_approvals WHERE user_id = $1 AND status <> "
                     "'pending'") == kApprovals;
        }))
      throw std::runtime_error(
          "the load did not queue: " +
          std::to_string(count("SELECT count(*) FROM processes WHERE user_id = $1 AND status = 'queued'")) +
          " queued, " +
          std::to_string(count(
              "SELECT count(*) FROM pending_command_approvals WHERE user_id = $1 AND status <> 'pending'")) +
          " approvals taken; a tag run answered: " + early_answer(pending[1 + kChains + kBatches].fd) + "; " +
          statuses());
  }
};

// Built on the first call and shared afterwards, so the loaded benchmark measures the same backend
// that was measured idle.
Rig& rig() {
  static Rig r;
  return r;
}

// Sends the requests one after another on one connection, so connecting is not timed. The
// latencies come back in nanoseconds and sorted, as p50_us and p99_us require.
std::vector<std::int64_t> measure(std::uint16_t port, const std::string& path) {
  int fd = connect_to(port);
  std::string buffer;
  std::vector<std::int64_t> lat;
  const std::string text = request("GET", path, port);
  for (int i = 0; i < kRequests; ++i) {
    const auto sent = now_ns();
    send_text(fd, text);
    if (read_answer(fd, buffer) != 200) throw std::runtime_error(path + " did not answer 200");
    lat.push_back(now_ns() - sent);
  }
  ::close(fd);
  std::sort(lat.begin(), lat.end());
  return lat;
}

double p50_us(const std::vector<std::int64_t>& lat) {
  return static_cast<double>(lat[lat.size() / 2]) / 1000.0;
}
// With 400 samples the index is 400 * 99 / 100 = 396, the fourth slowest request. The input must
// be sorted and not empty.
double p99_us(const std::vector<std::int64_t>& lat) {
  return static_cast<double>(lat[lat.size() * 99 / 100]) / 1000.0;
}

void BM_IdleServer(benchmark::State& state) {
  auto& r = rig();
  // A first round warms the pool's sessions and the caches up.
  (void)measure(r.backend.local_port(), "/api/me");
  (void)measure(r.backend.local_port(), "/health");
  for (auto _ : state) {
    auto me = measure(r.backend.local_port(), "/api/me");
    auto health = measure(r.backend.local_port(), "/health");
    r.idle_me_p50 = p50_us(me);
    r.idle_health_p50 = p50_us(health);
    state.counters["me_p50_us"] = p50_us(me);
    state.counters["me_p99_us"] = p99_us(me);
    state.counters["health_p50_us"] = p50_us(health);
    state.counters["health_p99_us"] = p99_us(health);
  }
}

void BM_UnderQueuedLoad(benchmark::State& state) {
  auto& r = rig();
  for (auto _ : state) {
    r.queue_the_load();
    // Linux lists one entry per thread here, so the count covers the backend, the model server and
    // the benchmark itself while the load stands.
    const auto threads = std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator{});
    auto me = measure(r.backend.local_port(), "/api/me");
    auto health = measure(r.backend.local_port(), "/health");
    state.counters["me_p50_us"] = p50_us(me);
    state.counters["me_p99_us"] = p99_us(me);
    state.counters["health_p50_us"] = p50_us(health);
    state.counters["health_p99_us"] = p99_us(health);
    state.counters["me_p50_ratio_to_idle"] = p50_us(me) / r.idle_me_p50;
    state.counters["health_p50_ratio_to_idle"] = p50_us(health) / r.idle_health_p50;
    state.counters["process_threads"] = static_cast<double>(threads);

    // Every queued run and batch is cancelled while queued, then the long run.
    const int port = r.backend.local_port();
    int control = connect_to(static_cast<std::uint16_t>(port));
    std::string buffer;
    double slowest_ms = 0;
    // Times one cancel from sending the request until settled_sql, given the id as $1, returns
    // true. The figure therefore includes the HTTP answer and the polling. Anything but a 204, or
    // 10 seconds without the expected rows, throws.
    auto cancel = [&](const std::string& path, const std::string& settled_sql, const Uuid& id) {
      const auto began = std::chrono::steady_clock::now();
      send_text(control, request("POST", path, static_cast<std::uint16_t>(port), "{}"));
      if (read_answer(control, buffer) != 204) throw std::runtime_error(path + " did not answer 204");
      if (!r.eventually([&] { return r.db.pool->exec(settled_sql, {pg::uuid(id)}).one().get<bool>(0); }, 10s))
        throw std::runtime_error(path + " did not take effect");
      const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - began;
      return took.count();
    };
    // Both rows have to agree: the run is cancelled and the process it belongs to has left the
    // queue as failed.
    const std::string run_settled =
        "SELECT r.status = 'cancelled' AND p.status = 'failed' FROM unified_workflow_runs r JOIN processes p "
        "ON "
        "p.process_id = r.process_id WHERE r.run_id = $1";
    // The long run is left out because cancelling it now would free the permit and let a queued
    // run start. The runs are selected as 'running' although their processes are still 'queued'.
    for (auto row : r.db.pool->exec("SELECT run_id FROM unified_workflow_runs WHERE user_id = $1 AND status "
                                    "= 'running' AND workflow_id "
                                    "<> $2",
                                    {pg::uuid(r.user), pg::uuid(r.long_run_workflow)})) {
      const auto id = row.get<Uuid>(0);
      slowest_ms =
          std::max(slowest_ms, cancel("/api/automation/runs/" + id.str() + "/cancel", run_settled, id));
    }
    for (auto row : r.db.pool->exec(
             "SELECT batch_id FROM workflow_run_batches WHERE user_id = $1 AND status = 'running'",
             {pg::uuid(r.user)})) {
      const auto id = row.get<Uuid>(0);
      slowest_ms = std::max(slowest_ms, cancel("/api/automation/workflow-batches/" + id.str() + "/cancel",
                                               "SELECT b.status = 'cancelled' AND p.status = 'failed' FROM "
                                               "workflow_run_batches b JOIN processes p "
                                               "ON p.process_id = b.process_id WHERE b.batch_id = $1",
                                               id));
    }
    state.counters["slowest_queued_cancel_ms"] = slowest_ms;
    // Counted while the long run still holds the permit; later, a leftover process could have
    // started and would be missed.
    state.counters["queued_left"] = static_cast<double>(
        r.count("SELECT count(*) FROM processes WHERE user_id = $1 AND status = 'queued'"));
    const auto long_run = r.db.pool
                              ->exec("SELECT run_id FROM unified_workflow_runs WHERE workflow_id = $1",
                                     {pg::uuid(r.long_run_workflow)})
                              .one()
                              .get<Uuid>(0);
    // Unlike the queued runs, this one had started, so any process status other than 'running' is
    // accepted as its end.
    state.counters["long_run_cancel_ms"] = cancel("/api/automation/runs/" + long_run.str() + "/cancel",
                                                  "SELECT r.status = 'cancelled' AND p.status <> 'running' "
                                                  "FROM unified_workflow_runs r JOIN processes p "
                                                  "ON p.process_id = r.process_id WHERE r.run_id = $1",
                                                  long_run);
    ::close(control);
    // Gives a run that escaped its cancel time to reach the model once the permit is free, so that
    // it would show as a count above 1.
    std::this_thread::sleep_for(200ms);
    state.counters["model_requests"] = r.model_requests.load();
  }
}

// Benchmarks run in the order they are registered. This one goes first because it needs an empty
// queue and supplies the idle medians.
BENCHMARK(BM_IdleServer)->Iterations(1)->Unit(benchmark::kMillisecond);
// Limited to one iteration: model_requests would already be 1 on a second pass, so the wait for
// the long run would end too soon, and the lookup of the long run expects its workflow to have a
// single run.
BENCHMARK(BM_UnderQueuedLoad)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace queued_load_bench

BENCHMARK_MAIN();
