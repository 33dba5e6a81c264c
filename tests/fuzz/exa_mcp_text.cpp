// What the Exa MCP endpoint answers: the JSON-RPC envelope out of an event stream or plain JSON,
// the "Title: / URL: / Text: " blocks of its text, and web_search's summary of any stored text.
// Each reads any bytes without failing; every entry it keeps has a URL.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/tools/web/web_search.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ws = zarvo_backend::agent::tools::web_search;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto envelope = ws::parse_mcp_envelope(input)) {
    if (!envelope->is_object() ||
        !(envelope->as_object().contains("result") || envelope->as_object().contains("error"))) {
      std::fprintf(stderr, "an envelope without result or error\n");
      std::abort();
    }
  }
  for (const auto& entry : ws::parse_mcp_text_blocks(input)) {
    if (entry.url.empty()) {
      std::fprintf(stderr, "an entry without a URL\n");
      std::abort();
    }
  }
  (void)ws::search_summary("web_search", input);
  (void)ws::quoted_literal(input);
  return 0;
}
