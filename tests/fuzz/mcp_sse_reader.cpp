// The event-stream reader of the streamable-HTTP MCP client, fed a reply stream in chunks
// whose sizes the input chooses (the first byte seeds the cuts): characters split across
// chunks, CR LF and LF line ends, "data:" lines with and without a space, events that are
// not the reply. The reply found must not depend on where the stream was cut.
#include <boost/json/serialize.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "services/mcp/mcp_client.hpp"

namespace mc = zarvo_backend::services::mcp_client;

namespace {

std::optional<std::string> read_in_chunks(std::string_view stream, std::uint32_t seed) {
  mc::SseReplyReader reader(1, 1 << 16);
  while (!stream.empty()) {
    seed = seed * 1103515245u + 12345u;
    std::size_t cut = 1 + (seed >> 16) % 61;
    if (cut > stream.size()) cut = stream.size();
    if (auto reply = reader.feed(stream.substr(0, cut))) return boost::json::serialize(*reply);
    stream.remove_prefix(cut);
    if (reader.overflowed()) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > (1 << 15)) return 0;
  std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  auto chunked = read_in_chunks(stream, data[0] | 1u);
  mc::SseReplyReader whole(1, 1 << 16);
  auto at_once = whole.feed(stream);
  std::optional<std::string> expected;
  if (at_once) expected = boost::json::serialize(*at_once);
  if (chunked != expected) std::abort();
  return 0;
}
