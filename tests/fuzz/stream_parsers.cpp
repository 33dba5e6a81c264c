// The event-stream line splitter and each provider's stream parser (OpenAI-compatible,
// Anthropic, Gemini): a body, valid or broken, is fed once whole and once in blocks cut at
// random places, through DataLines, the payload parser and the provider's parser. The two
// feedings give the same payloads and the same events, and every payload is valid UTF-8.

#include <boost/json/value.hpp>
#include <string>
#include <vector>

#include "llm_core/claude.hpp"
#include "llm_core/gemini.hpp"
#include "llm_core/openai.hpp"
#include "llm_core/streaming.hpp"
#include "platform/text.hpp"
#include "support/fuzz_input.hpp"

namespace {

namespace lc = zarvo_llm_core;
using lc::types::StreamEvent;

struct Fed {
  std::vector<std::string> payloads;
  std::vector<StreamEvent> events;
};

void append(std::vector<StreamEvent>& out, std::vector<StreamEvent> more) {
  for (auto& e : more) out.push_back(std::move(e));
}

Fed feed(unsigned provider, const std::vector<std::string_view>& blocks) {
  Fed fed;
  lc::streaming::DataLines lines;
  lc::streaming::PayloadParser parser;
  lc::openai::OpenAIStreamState openai;
  lc::claude::UsageState usage;
  lc::claude::ToolUseAccumulator tool;
  lc::claude::ThinkingState thinking;
  lc::gemini::GeminiStreamState gemini;
  bool done = false;
  for (const auto block : blocks) {
    lines.feed(block);
    while (auto payload = lines.next_payload()) {
      ZARVO_FUZZ_CHECK(platform::text::is_valid_utf8(*payload));
      fed.payloads.emplace_back(*payload);
      if (done) continue;
      if (provider == 0 && *payload == "[DONE]") {
        done = true;
        continue;
      }
      const boost::json::value* value = parser.parse(*payload);
      if (!value) continue;
      switch (provider) {
        case 0:
          if (lc::openai::stream_error(*value)) break;
          append(fed.events, lc::openai::process_chunk(openai, *value));
          break;
        case 1:
          if (!value->is_object() || lc::claude::stream_error(value->get_object())) break;
          append(fed.events, lc::claude::extract_stream_events(value->get_object(), usage, tool, thinking));
          (void)lc::claude::extract_chunks_from_claude_event(value->get_object(), usage.input_tokens);
          break;
        default:
          if (!value->is_object()) break;
          append(fed.events, lc::gemini::process_payload(gemini, value->get_object()));
          (void)lc::gemini::extract_chunks_from_gemini_json(value->get_object());
          break;
      }
    }
  }
  switch (provider) {
    case 0:
      append(fed.events, lc::openai::finalize_stream(std::move(openai)));
      break;
    case 1:
      break;
    default:
      append(fed.events, lc::gemini::finish_stream(gemini));
      break;
  }
  return fed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zarvo_fuzz::Input input(data, size);
  const unsigned provider = input.byte() % 3;
  const std::uint32_t seed = input.u32();
  const std::string_view body = input.rest();
  const Fed whole = feed(provider, {body});
  const Fed cut = feed(provider, zarvo_fuzz::chunked(body, seed));
  ZARVO_FUZZ_CHECK(whole.payloads == cut.payloads);
  ZARVO_FUZZ_CHECK(whole.events.size() == cut.events.size(), "%zu events whole, %zu cut", whole.events.size(),
                   cut.events.size());
  // Gemini's calls get random ids; the other parsers' events are equal.
  if (provider != 2) ZARVO_FUZZ_CHECK(whole.events == cut.events);
  return 0;
}
