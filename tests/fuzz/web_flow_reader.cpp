// The web flow reader over JSON text: a document either reads whole or fails with a reader's
// error; one that reads writes back to text that reads as the same flow and writes the same
// text again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "models/browser/web_flow.hpp"
#include "platform/json.hpp"

namespace wf = zarvo_backend::models::web_flow;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  wf::WebFlow flow;
  try {
    flow = platform::json::parse<wf::WebFlow>(text);
  } catch (const platform::json::ReadError&) {
    return 0;
  } catch (const platform::json::ParseError&) {
    return 0;
  }
  const std::string written = platform::json::to_string(flow);
  const auto again = platform::json::parse<wf::WebFlow>(written);
  if (!(again == flow)) std::abort();
  if (platform::json::to_string(again) != written) std::abort();
  return 0;
}
