// The newline-framed JSON-RPC reader of the stdio MCP client, fed a server's output in
// chunks whose sizes the input chooses: the first byte seeds the cuts, the rest is the
// output. Every line that comes out is read as a message and its id looked for, as the
// client does; a line past the cap stops the reader for good.
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/json.hpp"
#include "services/mcp/mcp_client.hpp"

namespace mc = zarvo_backend::services::mcp_client;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::uint32_t seed = data[0] | 1u;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  mc::LineFramer framer(4096);
  std::size_t total = 0;
  while (!rest.empty()) {
    seed = seed * 1103515245u + 12345u;
    std::size_t cut = 1 + (seed >> 16) % 97;
    if (cut > rest.size()) cut = rest.size();
    framer.feed(rest.substr(0, cut));
    rest.remove_prefix(cut);
    while (auto line = framer.next_line()) {
      total += line->size() + 1;
      if (line->size() > 4096) std::abort();
      try {
        auto message = platform::json::parse_value(*line);
        (void)mc::message_id(message);
        try {
          (void)mc::extract_result(message, "tools/call");
        } catch (const std::exception&) {
        }
      } catch (const std::exception&) {
      }
    }
    if (framer.overflowed()) break;
  }
  if (total > size) std::abort();  // no line carries more than was fed
  return 0;
}
