// Reading an OpenAI-compatible event stream: (1) parse throughput of a 64 MB chunk stream
// through the line splitter, the JSON parser and process_chunk, fed in 16 B, 1 KiB and
// 64 KiB blocks, beside a plain memchr newline scan of the same bytes, and the same for
// 64 MB streams of the Anthropic and Gemini formats through their parsers and of the cloud
// gateway's NDJSON through its line reader; (2) time to first
// token of stream_conversation against the scripted server on 127.0.0.1, beside a bare
// libcurl transfer to the same server timed to its first body byte (and the provider's HTTP
// client on the calling thread between the two), interleaved in one run.

#include <curl/curl.h>
#include <boost/json/serialize.hpp>
#include "zarvo_bench.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "llm/remote.hpp"
#include "llm_core/claude.hpp"
#include "llm_core/gemini.hpp"
#include "llm_core/openai.hpp"
#include "llm_core/streaming.hpp"
#include "platform/text.hpp"
#include "support/claude_wire.hpp"
#include "support/fake_llm_server.hpp"
#include "support/gemini_wire.hpp"
#include "support/openai_scripts.hpp"

namespace llm_stream_bench {

using namespace std::chrono_literals;
using zarvo_llm_core::openai::OpenAIProvider;
using zarvo_llm_core::openai::OpenAIStreamState;
using zarvo_llm_core::types::StreamEvent;
namespace sse = zarvo_test::openai_sse;
namespace streaming = zarvo_llm_core::streaming;
namespace claude_wire = zarvo_test::claude_wire;
namespace gemini_wire = zarvo_test::gemini_wire;

constexpr std::size_t kStreamBytes = 64 * 1024 * 1024;

// Texts of one to four words, the same sequence for every format.
class Words {
 public:
  std::string next_text() {
    static const std::vector<std::string> words = {"the ", "model ", "streams ", "caf\xc3\xa9 ", "tokens, ",
                                                   "one ", "by ",    "one ",     "\xe2\x82\xac", "\n"};
    std::string text;
    for (std::uint32_t k = 1 + next() % 4; k > 0; --k) text += words[next() % words.size()];
    return text;
  }

 private:
  std::uint32_t next() { return seed_ = seed_ * 1664525u + 1013904223u; }
  std::uint32_t seed_ = 7;
};

// 64 MB of chunks as a service sends them: text deltas of a few words, and every 25th chunk
// a tool-call delta (the first one of each call with its id and name), a keep-alive now and
// then, ending in the usage chunk and [DONE].
const std::string& synthetic_stream() {
  static const std::string bytes = [] {
    std::string out;
    out.reserve(kStreamBytes + 4096);
    Words words;
    std::size_t n = 0;
    std::uint64_t call = 0;
    while (out.size() < kStreamBytes) {
      ++n;
      if (n % 25 == 0) {
        if (n % 500 == 0) ++call;
        if (n % 500 == 25)
          out += sse::tool_calls({{call, "call_" + std::to_string(call), "read_file", "{\"path\":"}});
        else
          out += sse::tool_calls(
              {{call, std::nullopt, std::nullopt, "\"/src/file_" + std::to_string(n) + "\","}});
      } else if (n % 1000 == 0) {
        out += sse::kKeepAlive;
      } else {
        out += sse::text(words.next_text());
      }
    }
    out += sse::usage(1200, 380000);
    out += sse::kDone;
    return out;
  }();
  return bytes;
}

// The work of a conversation task on its body, without the network: blocks into lines,
// payloads through one parser, chunks into events.
void BM_ParseStream(benchmark::State& state) {
  const std::string& bytes = synthetic_stream();
  const auto block = static_cast<std::size_t>(state.range(0));
  std::size_t events = 0;
  for (auto _ : state) {
    streaming::DataLines lines;
    streaming::PayloadParser parser;
    OpenAIStreamState stream;
    std::string_view rest = bytes;
    bool done = false;
    while (!rest.empty() && !done) {
      lines.feed(rest.substr(0, block));
      rest.remove_prefix(std::min(block, rest.size()));
      while (auto payload = lines.next_payload()) {
        if (*payload == "[DONE]") {
          done = true;
          break;
        }
        const auto* chunk = parser.parse(*payload);
        if (!chunk || zarvo_llm_core::openai::stream_error(*chunk)) continue;
        auto out = zarvo_llm_core::openai::process_chunk(stream, *chunk);
        events += out.size();
        benchmark::DoNotOptimize(out.data());
      }
    }
    benchmark::DoNotOptimize(stream.output_tokens);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["events"] = static_cast<double>(events) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ParseStream)->Arg(16)->Arg(1024)->Arg(64 * 1024)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// 64 MB of Anthropic events: text blocks of text deltas, and every 25th event a tool_use
// block whose input arrives in three fragments, a ping now and then, ending in the message's
// usage and stop.
const std::string& synthetic_claude_stream() {
  static const std::string bytes = [] {
    std::string out;
    out.reserve(kStreamBytes + 4096);
    Words words;
    out += claude_wire::message_start(1200, 0, 800);
    int index = 0;
    out += claude_wire::text_start(index);
    for (std::size_t n = 1; out.size() < kStreamBytes; ++n) {
      if (n % 25 == 0) {
        out += claude_wire::block_stop(index);
        ++index;
        out += claude_wire::tool_use_start(index, "toolu_" + std::to_string(n), "read_file");
        out += claude_wire::input_json_delta(index, "");
        out += claude_wire::input_json_delta(index, "{\"path\":");
        out += claude_wire::input_json_delta(index, "\"/src/file_" + std::to_string(n) + "\"}");
        out += claude_wire::block_stop(index);
        ++index;
        out += claude_wire::text_start(index);
      } else if (n % 1000 == 0) {
        out += claude_wire::ping();
      } else {
        out += claude_wire::text_delta(index, words.next_text());
      }
    }
    out += claude_wire::block_stop(index);
    out += claude_wire::message_delta("tool_use", 380000);
    out += claude_wire::message_stop();
    return out;
  }();
  return bytes;
}

// 64 MB of Gemini payloads with CRLF line ends: a candidate of one text part each, every
// 25th a function call, ending in the finish reason and usage.
const std::string& synthetic_gemini_stream() {
  static const std::string bytes = [] {
    std::string out;
    out.reserve(kStreamBytes + 4096);
    Words words;
    for (std::size_t n = 1; out.size() < kStreamBytes; ++n) {
      if (n % 25 == 0) {
        boost::json::object args{{"path", "/src/file_" + std::to_string(n)}};
        out += gemini_wire::candidate(
            {gemini_wire::call_part("read_file", boost::json::value(std::move(args)))});
      } else {
        out += gemini_wire::candidate({gemini_wire::text_part(words.next_text())});
      }
    }
    out += gemini_wire::candidate({gemini_wire::text_part("")}, "STOP", gemini_wire::Usage{1200, 380000});
    return out;
  }();
  return bytes;
}

// Blocks of `block` bytes into payloads, for `handle`.
template <class Handle>
void read_payloads(const std::string& bytes, std::size_t block, Handle handle) {
  streaming::DataLines lines;
  std::string_view rest = bytes;
  while (!rest.empty()) {
    lines.feed(rest.substr(0, block));
    rest.remove_prefix(std::min(block, rest.size()));
    while (auto payload = lines.next_payload()) handle(*payload);
  }
}

// The work of the Anthropic conversation task on its body.
void BM_ParseClaudeStream(benchmark::State& state) {
  const std::string& bytes = synthetic_claude_stream();
  const auto block = static_cast<std::size_t>(state.range(0));
  std::size_t events = 0;
  for (auto _ : state) {
    streaming::PayloadParser parser;
    zarvo_llm_core::claude::UsageState usage;
    zarvo_llm_core::claude::ToolUseAccumulator tool;
    zarvo_llm_core::claude::ThinkingState thinking;
    read_payloads(bytes, block, [&](std::string_view payload) {
      const auto* parsed = parser.parse(payload);
      if (!parsed || !parsed->is_object() || zarvo_llm_core::claude::stream_error(parsed->get_object()))
        return;
      auto out = zarvo_llm_core::claude::extract_stream_events(parsed->get_object(), usage, tool, thinking);
      events += out.size();
      benchmark::DoNotOptimize(out.data());
    });
    benchmark::DoNotOptimize(usage.input_tokens);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["events"] = static_cast<double>(events) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ParseClaudeStream)
    ->Arg(16)
    ->Arg(1024)
    ->Arg(64 * 1024)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

// The work of the Gemini conversation task on its body, the closing events included.
void BM_ParseGeminiStream(benchmark::State& state) {
  const std::string& bytes = synthetic_gemini_stream();
  const auto block = static_cast<std::size_t>(state.range(0));
  std::size_t events = 0;
  for (auto _ : state) {
    streaming::PayloadParser parser;
    zarvo_llm_core::gemini::GeminiStreamState stream;
    read_payloads(bytes, block, [&](std::string_view payload) {
      const auto* parsed = parser.parse(payload);
      if (!parsed || !parsed->is_object()) return;
      auto out = zarvo_llm_core::gemini::process_payload(stream, parsed->get_object());
      events += out.size();
      benchmark::DoNotOptimize(out.data());
    });
    events += zarvo_llm_core::gemini::finish_stream(stream).size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["events"] = static_cast<double>(events) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ParseGeminiStream)
    ->Arg(16)
    ->Arg(1024)
    ->Arg(64 * 1024)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

// 64 MB of a cloud gateway's conversation answer, one JSON object per line: text deltas,
// every 25th line a tool-call input fragment, a blank line now and then, ending in usage,
// stop and done.
const std::string& synthetic_gateway_stream() {
  static const std::string bytes = [] {
    std::string out;
    out.reserve(kStreamBytes + 4096);
    Words words;
    for (std::size_t n = 1; out.size() < kStreamBytes; ++n) {
      boost::json::object line;
      if (n % 25 == 0) {
        line = {{"type", "tool_use_input_delta"},
                {"json", "{\"path\":\"/src/file_" + std::to_string(n) + "\"}"}};
      } else if (n % 1000 == 0) {
        out += "\n";
        continue;
      } else {
        line = {{"type", "text_delta"}, {"text", words.next_text()}};
      }
      out += boost::json::serialize(line) + "\n";
    }
    out += R"({"type":"usage","input_tokens":1200,"output_tokens":380000})"
           "\n";
    out += R"({"type":"stop","reason":"end_turn"})"
           "\n";
    out += R"({"type":"done"})"
           "\n";
    return out;
  }();
  return bytes;
}

// The work of a gateway call's task on its body: blocks into lines, each line probed for an
// error and read as a StreamEvent.
void BM_ParseGatewayStream(benchmark::State& state) {
  const std::string& bytes = synthetic_gateway_stream();
  const auto block = static_cast<std::size_t>(state.range(0));
  std::size_t events = 0;
  for (auto _ : state) {
    platform::text::LineSplitter lines;
    streaming::PayloadParser parser;
    std::string_view rest = bytes;
    while (!rest.empty()) {
      lines.feed(rest.substr(0, block));
      rest.remove_prefix(std::min(block, rest.size()));
      while (auto line = lines.next_line()) {
        auto item = zarvo_backend::llm::remote::read_line<StreamEvent>(*line, parser);
        if (!item) continue;
        if (!std::holds_alternative<StreamEvent>(*item)) {
          state.SkipWithError("a line did not read");
          return;
        }
        ++events;
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["events"] = static_cast<double>(events) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ParseGatewayStream)
    ->Arg(16)
    ->Arg(1024)
    ->Arg(64 * 1024)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

// The floor: finding the same bytes' line ends and nothing else.
void BM_MemchrNewlines(benchmark::State& state, const std::string& (*stream)()) {
  const std::string& bytes = stream();
  for (auto _ : state) {
    std::size_t lines = 0;
    const char* p = bytes.data();
    const char* end = p + bytes.size();
    while (const void* hit = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
      ++lines;
      p = static_cast<const char*>(hit) + 1;
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK_CAPTURE(BM_MemchrNewlines, openai, &synthetic_stream)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(BM_MemchrNewlines, claude, &synthetic_claude_stream)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);
BENCHMARK_CAPTURE(BM_MemchrNewlines, gemini, &synthetic_gemini_stream)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);
BENCHMARK_CAPTURE(BM_MemchrNewlines, gateway, &synthetic_gateway_stream)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

// A reply whose first chunk is a text delta, then a long pause the caller never waits out.
zarvo_test::Reply first_token_reply() {
  auto reply = zarvo_test::Reply::sse({sse::text("Hello"), sse::text(" world"), std::string(sse::kDone)});
  reply.body[1].pause = 2000ms;
  return reply;
}

std::size_t abort_on_first_byte(char*, std::size_t, std::size_t, void* user) {
  auto* at = static_cast<std::chrono::steady_clock::time_point*>(user);
  *at = std::chrono::steady_clock::now();
  return 0;  // ends the transfer
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// Each iteration makes 200 rounds of three calls: stream_conversation to its first TextDelta,
// the provider's HTTP client on the calling thread to its first block, and bare libcurl to its
// first body byte. The counters are the median and 95th percentile of each in microseconds,
// and of the difference between the first and the last of each round.
void BM_TimeToFirstToken(benchmark::State& state) {
  constexpr int kPairs = 200;
  zarvo_test::FakeLlmServer server;
  auto provider = OpenAIProvider::with_base_url("k", server.url("/v1"), "m");
  zarvo_llm_core::types::CompletionRequest request;
  request.messages = {zarvo_llm_core::types::Message::user("Say hello.")};
  request.max_tokens = 64;
  const std::string url = server.url("/v1/chat/completions");
  const std::string body = boost::json::serialize(zarvo_llm_core::openai::build_chat_body("m", request));
  std::vector<double> ours, client, bare, overhead;
  for (auto _ : state) {
    for (int i = 0; i < kPairs; ++i) {
      server.push(first_token_reply());
      auto start = std::chrono::steady_clock::now();
      {
        auto stream = provider.stream_conversation(request);
        while (auto item = stream.next()) {
          const auto* event = std::get_if<StreamEvent>(&*item);
          if (!event || event->get_if<StreamEvent::TextDelta>()) break;
        }
      }
      double ours_us =
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();

      // The same client on the calling thread: what the task and the channel add is the rest.
      server.push(first_token_reply());
      std::chrono::steady_clock::time_point first{};
      start = std::chrono::steady_clock::now();
      try {
        provider.client().stream(
            {"POST", url, {{"authorization", "Bearer k"}, {"content-type", "application/json"}}, body},
            {.on_data = [&](std::string_view) {
              first = std::chrono::steady_clock::now();
              return false;
            }});
      } catch (const platform::http_client::Error&) {
      }
      double client_us = std::chrono::duration<double, std::micro>(first - start).count();

      server.push(first_token_reply());
      CURL* c = curl_easy_init();
      curl_slist* headers = curl_slist_append(nullptr, "authorization: Bearer k");
      headers = curl_slist_append(headers, "content-type: application/json");
      headers = curl_slist_append(headers, "Expect:");
      curl_easy_setopt(c, CURLOPT_URL, url.c_str());
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &abort_on_first_byte);
      curl_easy_setopt(c, CURLOPT_WRITEDATA, &first);
      start = std::chrono::steady_clock::now();
      curl_easy_perform(c);
      double bare_us = std::chrono::duration<double, std::micro>(first - start).count();
      curl_easy_cleanup(c);
      curl_slist_free_all(headers);

      ours.push_back(ours_us);
      client.push_back(client_us);
      bare.push_back(bare_us);
      overhead.push_back(ours_us - bare_us);
    }
  }
  state.counters["ours_median_us"] = percentile(ours, 0.5);
  state.counters["ours_p95_us"] = percentile(ours, 0.95);
  state.counters["client_median_us"] = percentile(client, 0.5);
  state.counters["client_p95_us"] = percentile(client, 0.95);
  state.counters["bare_median_us"] = percentile(bare, 0.5);
  state.counters["bare_p95_us"] = percentile(bare, 0.95);
  state.counters["overhead_median_us"] = percentile(overhead, 0.5);
  state.counters["overhead_p95_us"] = percentile(overhead, 0.95);
}
BENCHMARK(BM_TimeToFirstToken)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace llm_stream_bench

BENCHMARK_MAIN();
