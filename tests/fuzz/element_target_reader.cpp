// The element target reader over JSON text, and the matcher spec and page scripts built from
// what it reads: a target reads or fails with a reader's error, writes back to text that reads
// as the same target, and every script embeds its spec as valid JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "models/browser/web_flow.hpp"
#include "platform/json.hpp"
#include "services/browser/page_scripts.hpp"

namespace wf = zarvo_backend::models::web_flow;
namespace dom = zarvo_backend::services::browser::dom;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  wf::ElementTarget target;
  try {
    target = platform::json::parse<wf::ElementTarget>(text);
  } catch (const platform::json::ReadError&) {
    return 0;
  } catch (const platform::json::ParseError&) {
    return 0;
  }
  const auto written = platform::json::to_string(target);
  if (!(platform::json::parse<wf::ElementTarget>(written) == target)) std::abort();
  const auto spec = dom::spec(target);
  const auto parsed = platform::json::parse_value(spec);  // throws (and fails the run) when not JSON
  if (!parsed.is_object() || parsed.get_object().size() != 6) std::abort();
  if (dom::tag_js(target).find(spec) == std::string::npos) std::abort();
  return 0;
}
