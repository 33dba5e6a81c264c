// The built desktop program walking protocols over HTTP, its model the scripted
// OpenAI-compatible server on 127.0.0.1 (a local provider of the running program):
//
// - loop: one chat turn whose model starts a walk and answers its first prompt with a list
//   of N items that a for_each step runs a child protocol over; the child needs no answer.
//   The turn's time (the median of nine turns, of three for 10,000, one for 100,000) and the
//   process's resident memory above idle (sampled every 10 ms), for
//   N = 1 (the named baseline: the same turn with a loop of one iteration), 1,000, 10,000 and
//   100,000 (the most a list may hold) in one run; the ratios of the loop's own time (the
//   turn's less the baseline's) for 10,000 over 1,000 and 100,000 over 10,000;
// - start: a walk started from a chat message and one started by invoking `protocol/<name>`,
//   each followed by the model asking the first question, leave no answer stored;
// - worker: a message to a streaming worker's conversation is refused, and either stop route
//   (the conversation's, the process row's stop-immediate) ends it; the time from the stop
//   to the parent's next model request, and the parent's tool result;
// - walk ends: a forced replacement of a loop's child protocol, and an abort, during an
//   iteration leave no walk in progress and the iteration not steerable;
// - authoring: a workflow run without review whose model calls update_workflow to empty its
//   own row write guardrails and to raise its spend cap leaves both queued for approval.
//
//   zarvo_bench protocol_loop [executable]   (default build/zarvo-desktop)
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/fake_llm_server.hpp"
#include "support/http_client.hpp"
#include "support/openai_scripts.hpp"
#include "zarvo_bench.hpp"

namespace protocol_loop_bench {

namespace bj = boost::json;
namespace sse = zarvo_test::openai_sse;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Backend {
  int pid = 0;
  std::string base;
  std::string dir;

  explicit Backend(const std::string& executable) {
    char tmpl[] = "/tmp/zarvo-loop-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    const std::string script = std::string("source bench/backend.sh && chmod 755 ") + dir +
                               " && start_backend " + executable + " " + dir +
                               " && echo $backend_pid $backend_port";
    FILE* out = popen(("bash -c '" + script + "'").c_str(), "r");
    if (!out) throw std::runtime_error("cannot start the backend");
    int port = 0;
    if (fscanf(out, "%d %d", &pid, &port) != 2) throw std::runtime_error("the backend did not start");
    pclose(out);
    base = "http://127.0.0.1:" + std::to_string(port);
  }
  ~Backend() {
    if (pid > 0) kill(pid, SIGTERM);
    for (int i = 0; i < 300 && pid > 0 && kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(100ms);
    if (pid > 0 && kill(pid, 0) == 0) std::fprintf(stderr, "the backend %d did not stop in 30 s\n", pid);
    std::system(("rm -rf " + dir).c_str());
  }

  zarvo_test::HttpAnswer call(const std::string& method, const std::string& path,
                              const std::optional<std::string>& body = std::nullopt) const {
    return zarvo_test::http_request(method, base + path, {{"Content-Type", "application/json"}}, body);
  }
  bj::value json(const std::string& method, const std::string& path, const std::string& body = "{}") const {
    auto answer = call(method, path, body);
    if (answer.status / 100 != 2)
      throw std::runtime_error(method + " " + path + " answered " + std::to_string(answer.status) + ": " +
                               answer.body);
    return answer.body.empty() ? bj::value() : bj::parse(answer.body);
  }
  long rss_kb() const {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
  }
};

zarvo_test::Reply call_reply(const std::string& id, const std::string& tool, const std::string& arguments) {
  return zarvo_test::Reply::sse({sse::tool_calls({{0, id, tool, arguments}}), sse::finish("tool_calls"),
                                 sse::usage(5, 2), std::string(sse::kDone)});
}
zarvo_test::Reply say(const std::string& text) {
  return zarvo_test::Reply::sse(
      {sse::text(text), sse::finish("stop"), sse::usage(5, 2), std::string(sse::kDone)});
}

std::string conversation(const Backend& backend, const std::vector<std::string>& tools) {
  bj::array names;
  for (const auto& t : tools) names.emplace_back(t);
  auto created = backend.json("POST", "/api/agent/conversations",
                              bj::serialize(bj::object{{"enabled_tools", std::move(names)}}));
  return std::string(created.at("session_id").as_string());
}

// The whole SSE answer of one message (the turn has ended when it returns).
std::string send(const Backend& backend, const std::string& id, const std::string& message,
                 bj::object extra = {}) {
  extra["message"] = message;
  auto answer = backend.call("POST", "/api/agent/conversations/" + id + "/message", bj::serialize(extra));
  if (answer.status != 200) throw std::runtime_error("message answered " + std::to_string(answer.status));
  return answer.body;
}

std::size_t stored_answers(const Backend& backend, const std::string& conversation_id) {
  auto active =
      backend.call("GET", "/api/orchestration/protocol-sessions/active?agent_session_id=" + conversation_id);
  if (active.status != 200) return 0;
  auto session = bj::parse(active.body).at("session_id").as_string();
  return backend.json("GET", "/api/orchestration/protocol-sessions/" + std::string(session) + "/summary")
      .at("answers")
      .as_array()
      .size();
}

struct LoopFigure {
  double seconds = 0;
  long peak_above_idle_kb = 0;
  bool completed = false;
};

LoopFigure loop_turn(const Backend& backend, zarvo_test::FakeLlmServer& llm, std::size_t items) {
  const auto id = conversation(backend, {"start_protocol", "submit_protocol_answer"});
  bj::array list;
  for (std::size_t i = 0; i < items; ++i) list.emplace_back("item " + std::to_string(i));
  llm.push(call_reply("c1", "start_protocol", R"({"name":"Loop"})"));
  llm.push(
      call_reply("c2", "submit_protocol_answer", bj::serialize(bj::object{{"answer", std::move(list)}})));
  llm.push(say("Done?"));
  const long idle = backend.rss_kb();
  std::atomic<bool> running{true};
  std::atomic<long> peak{idle};
  std::thread sampler([&] {
    while (running) {
      peak = std::max(peak.load(), backend.rss_kb());
      std::this_thread::sleep_for(10ms);
    }
  });
  const auto start = Clock::now();
  auto events = send(backend, id, "Run the loop");
  LoopFigure figure;
  figure.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  running = false;
  sampler.join();
  figure.peak_above_idle_kb = peak - idle;
  figure.completed =
      events.find("Done?") != std::string::npos && events.find("\"done\"") != std::string::npos;
  return figure;
}

void loop_figures(const Backend& backend, zarvo_test::FakeLlmServer& llm) {
  const auto quiet =
      backend.json("POST", "/api/orchestration/protocols",
                   R"({"name":"Quiet","steps":[{"step_name":"Note","sort_order":0,"prompts":[]}]})");
  const std::string quiet_id(quiet.at("protocol_id").as_string());
  backend.json("POST", "/api/orchestration/protocols",
               R"({"name":"Loop","steps":[
    {"step_name":"Collect","sort_order":0,"prompts":[{"prompt_text":"Which items?","sort_order":0,"prompt_type":"list","slot_name":"items"}]},
    {"step_name":"Each","sort_order":1,"step_kind":"for_each","iter_source_slot":"items","linked_protocol_id":")" +
                   quiet_id + R"(","prompts":[]},
    {"step_name":"After","sort_order":2,"prompts":[{"prompt_text":"Done?","sort_order":0,"prompt_type":"yes_no"}]}]})");
  loop_turn(backend, llm, 1);  // warms the connections and caches
  // The median turn of `count`; memory the largest peak of them.
  auto median_of = [&](std::size_t items, int count) {
    std::vector<LoopFigure> runs;
    for (int i = 0; i < count; ++i) runs.push_back(loop_turn(backend, llm, items));
    std::sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) { return a.seconds < b.seconds; });
    auto figure = runs[runs.size() / 2];
    for (const auto& r : runs) {
      figure.peak_above_idle_kb = std::max(figure.peak_above_idle_kb, r.peak_above_idle_kb);
      figure.completed = figure.completed && r.completed;
    }
    return figure;
  };
  const auto base = median_of(1, 9);
  const auto thousand = median_of(1'000, 9);
  const auto ten_thousand = median_of(10'000, 3);
  const auto hundred_thousand = loop_turn(backend, llm, 100'000);
  std::printf("%-26s %9s %18s %13s %10s\n", "loop turn", "seconds", "us/item over base", "peak RSS +MB",
              "completed");
  for (const auto& [name, items, f] :
       {std::tuple{"1 item (baseline)", 1, base}, std::tuple{"1,000 items", 1'000, thousand},
        std::tuple{"10,000 items", 10'000, ten_thousand},
        std::tuple{"100,000 items (the cap)", 100'000, hundred_thousand}})
    std::printf("%-26s %9.3f %18.1f %13.1f %10s\n", name, f.seconds, (f.seconds - base.seconds) * 1e6 / items,
                f.peak_above_idle_kb / 1024.0, f.completed ? "yes" : "NO");
  std::printf("loop time ratio 10,000 / 1,000 (baseline subtracted): %.2f\n",
              (ten_thousand.seconds - base.seconds) / (thousand.seconds - base.seconds));
  std::printf("loop time ratio 100,000 / 10,000 (baseline subtracted): %.2f\n",
              (hundred_thousand.seconds - base.seconds) / (ten_thousand.seconds - base.seconds));
}

void start_checks(const Backend& backend, zarvo_test::FakeLlmServer& llm) {
  backend.json("POST", "/api/orchestration/protocols",
               R"({"name":"Mood check","steps":[{"step_name":"Mood","sort_order":0,"prompts":[
    {"prompt_text":"How do you feel?","sort_order":0}]},{"step_name":"Why","sort_order":1,"prompts":[
    {"prompt_text":"Why?","sort_order":0}]}]})");
  const auto asked = conversation(backend, {"start_protocol", "submit_protocol_answer"});
  llm.push(call_reply("c1", "start_protocol", R"({"name":"Mood check"})"));
  llm.push(say("How do you feel?"));
  send(backend, asked, "Please run the Mood check protocol with me");
  std::printf("start from a chat message: %zu answers stored\n", stored_answers(backend, asked));
  const auto invoked = conversation(backend, {"start_protocol", "submit_protocol_answer"});
  llm.push(say("How do you feel?"));
  send(backend, invoked, "protocol/Mood check", {{"invoked_protocol_name", "Mood check"}});
  std::printf("start from protocol/Mood check: %zu answers stored\n", stored_answers(backend, invoked));
  llm.push(say("Why?"));
  send(backend, asked, "Calm");
  std::printf("the user's answer to the question on show: %zu answers stored\n",
              stored_answers(backend, asked));
}

void worker_check(const Backend& backend, zarvo_test::FakeLlmServer& llm, bool process_route) {
  const auto parent = conversation(backend, {"delegate_task"});
  const auto before = llm.requests().size();
  llm.push(call_reply("d1", "delegate_task",
                      R"({"task_description":"Count the files","expected_output_shape":"a number"})"));
  // The worker's model streams a first piece and then holds the stream open.
  auto streaming = zarvo_test::Reply::sse({sse::text("Counting"), sse::text(" more")});
  streaming.body[1].pause = 60s;
  llm.push(std::move(streaming));
  llm.push(say("The worker stopped."));
  auto turn = std::async(std::launch::async, [&] { return send(backend, parent, "How many files?"); });
  if (!llm.wait_for_requests(before + 2, 20s)) throw std::runtime_error("the worker did not start");
  // The worker's process row names its conversation.
  std::string worker, process;
  const auto processes = backend.json("GET", "/api/processes");
  for (const auto& p : processes.as_array())
    if (p.at("label").as_string().starts_with("Delegated Task") && p.at("status") == "running") {
      worker = std::string(p.at("object_id").as_string());
      process = std::string(p.at("process_id").as_string());
    }
  auto refused =
      backend.call("POST", "/api/agent/conversations/" + worker + "/message", R"({"message":"hi"})");
  std::printf("%s: a message to the running worker answers %ld \"%s\"\n",
              process_route ? "stop-immediate" : "conversation stop", refused.status, refused.body.c_str());
  const std::string path = process_route ? "/api/processes/" + process + "/stop-immediate"
                                         : "/api/agent/conversations/" + worker + "/stop";
  const int closes = llm.early_closes();
  const auto stopped_at = Clock::now();
  auto stop = backend.call("POST", path, "{}");
  const bool next = llm.wait_for_requests(before + 3, 10s);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - stopped_at).count();
  turn.wait();
  const bool closed = llm.wait_for_early_closes(closes + 1, 2s);
  const double closed_ms = std::chrono::duration<double, std::milli>(Clock::now() - stopped_at).count();
  std::string result;
  if (next)
    result = std::string(bj::parse(llm.requests()[before + 2].body)
                             .at("messages")
                             .as_array()
                             .back()
                             .at("content")
                             .as_string());
  std::printf("  POST %s answered %ld; the parent's model was asked again after %.0f ms with \"%s\"\n",
              process_route ? "stop-immediate" : "stop", stop.status, ms, result.c_str());
  std::printf(
      "  the worker's model stream %s\n",
      closed ? ("was closed by the program within " + std::to_string(static_cast<int>(closed_ms)) + " ms")
                   .c_str()
             : "was still open 2 s after the stop");
}

// A walk standing in a loop's iteration that the child protocol's forced replacement, or an
// abort by the model, ends: no walk stays in progress and the iteration cannot be steered.
void walk_end_checks(const Backend& backend, zarvo_test::FakeLlmServer& llm) {
  const std::string child_body = R"({"name":"Ask each","steps":[{"step_name":"Each","sort_order":0,"prompts":[
    {"prompt_text":"About this item?","sort_order":0}]}]})";
  const std::string child(
      backend.json("POST", "/api/orchestration/protocols", child_body).at("protocol_id").as_string());
  backend.json("POST", "/api/orchestration/protocols",
               R"({"name":"Ask loop","steps":[
    {"step_name":"Collect","sort_order":0,"prompts":[{"prompt_text":"Which items?","sort_order":0,"prompt_type":"list","slot_name":"items"}]},
    {"step_name":"Each","sort_order":1,"step_kind":"for_each","iter_source_slot":"items","linked_protocol_id":")" +
                   child + R"(","prompts":[]}]})");
  for (const bool replace : {true, false}) {
    const auto id = conversation(backend, {"start_protocol", "submit_protocol_answer", "abort_protocol"});
    llm.push(call_reply("s1", "start_protocol", R"({"name":"Ask loop"})"));
    llm.push(call_reply("s2", "submit_protocol_answer", R"({"answer":["a","b"]})"));
    llm.push(say("About this item?"));
    send(backend, id, "Run the ask loop");
    const auto active =
        backend.json("GET", "/api/orchestration/protocol-sessions/active?agent_session_id=" + id);
    const std::string iteration(active.at("loop_stack").at(0).at("child_session_id").as_string());
    if (replace) {
      backend.json("PUT", "/api/orchestration/protocols/" + child + "?force=true", child_body);
    } else {
      llm.push(call_reply("a1", "abort_protocol", "{}"));
      llm.push(say("Stopped."));
      send(backend, id, "Stop the walk");
    }
    auto after = backend.call("GET", "/api/orchestration/protocol-sessions/active?agent_session_id=" + id);
    auto skip =
        backend.call("POST", "/api/orchestration/protocol-sessions/" + iteration + "/skip-step", "{}");
    std::printf(
        "%s during an iteration: the conversation's active walk answers %ld; skipping the iteration "
        "answers %ld %s\n",
        replace ? "a forced replacement of the loop's child protocol" : "abort_protocol", after.status,
        skip.status, skip.body.c_str());
  }
}

// A workflow run without review whose model tries to lift its own workflow's guardrail and
// raise its spend cap through update_workflow: both writes are queued, the workflow stays.
void authoring_check(const Backend& backend, zarvo_test::FakeLlmServer& llm) {
  const auto type = backend.json(
      "POST", "/api/orchestration/entity-types",
      R"({"name":"Tasks","field_definitions":[{"name":"status","field_type":"text","required":false}]})");
  const std::string type_id(type.at("entity_type_id").as_string());
  const auto row = backend.json("POST", "/api/orchestration/entity-types/" + type_id + "/rows",
                                R"({"data":{"status":"open"}})");
  const std::string row_id(row.at("row_id").as_string());
  const auto created = backend.json(
      "POST", "/api/automation/workflows",
      R"({"name":"Self edit","execution_mode":"agent","require_approval":false,"input_entity_type_ids":[")" +
          type_id + R"("],"enabled_tools":["update_workflow"],"config":{"max_input_tokens":100000},
          "row_write_constraints":[{"entity_type_id":")" +
          type_id + R"(","column":"status","allowed_values":["open"]}],
          "steps":[{"step_order":0,"step_type":"user_prompt","content":"Tidy the row."}]})");
  const std::string workflow(created.at("workflow").at("workflow_id").as_string());
  // Each call is its own run: a queued call ends the run's turn, as it waits for the user (a call
  // that went through would ask the model again and find no reply scripted).
  for (const std::string members :
       {R"("row_write_constraints":[])", R"("config":{"max_input_tokens":900000})"}) {
    llm.push(call_reply("u1", "update_workflow", R"({"workflow_id":")" + workflow + R"(",)" + members + "}"));
    auto started = backend.call(
        "POST", "/api/automation/workflows/" + workflow + "/run",
        R"({"input":{"kind":"rows","input_rows":{")" + type_id + R"(":[")" + row_id + R"("]}}})");
    const auto at = started.body.find("\"session_ids\":[\"");
    const std::string session = at == std::string::npos ? "" : started.body.substr(at + 16, 36);
    const auto steps = backend.call("GET", "/api/agent/conversations/" + session + "/steps");
    const auto stored = backend.json("GET", "/api/automation/workflows/" + workflow);
    std::printf(
        "unattended update_workflow {%s}: %s; stored row_write_constraints %s, config %s\n", members.c_str(),
        steps.body.find("pending_approval") != std::string::npos ? "queued for approval" : "NOT QUEUED",
        bj::serialize(stored.at("workflow").at("row_write_constraints")).c_str(),
        bj::serialize(stored.at("workflow").at("config")).c_str());
  }
}

}  // namespace protocol_loop_bench

int protocol_loop_main(int argc, char** argv) {
  using namespace protocol_loop_bench;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string executable = argc > 1 ? argv[1] : "build/zarvo-desktop";
  try {
    // The model's server goes first at the end, so the program's calls to it end before the
    // program is asked to stop.
    Backend backend(executable);
    zarvo_test::FakeLlmServer llm;
    const auto provider = backend.json(
        "POST", "/api/llm/local-providers",
        bj::serialize(
            bj::object{{"name", "fake"}, {"kind", "custom"}, {"base_url", llm.url("/v1")}, {"model", "m"}}));
    backend.json("PUT", "/api/llm/local-providers/active",
                 bj::serialize(bj::object{{"id", provider.at("id")}}));
    backend.json("PUT", "/api/llm/local-providers/use-local", R"({"enabled":true})");
    loop_figures(backend, llm);
    start_checks(backend, llm);
    worker_check(backend, llm, false);
    worker_check(backend, llm, true);
    walk_end_checks(backend, llm);
    authoring_check(backend, llm);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "protocol_loop_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}

ZARVO_BENCH_PROGRAM(protocol_loop_main);
