// A browser connector's create body as the route, the agent's save tool and the outbox read it.
// Whatever it holds: reading fails with a parse or read error, or gives a request whose JSON
// text reads back to the same request, and whose flow either reads as a web flow that writes
// back to a document reading as the same flow, or is refused with a read error.

#include <string>

#include "models/browser/browser_connector.hpp"
#include "models/browser/web_flow.hpp"
#include "platform/json.hpp"
#include "support/fuzz_input.hpp"

namespace {

namespace bc = zarvo_backend::models::browser_connector;
namespace wf = zarvo_backend::models::web_flow;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zarvo_fuzz::Input input(data, size);
  const std::string body(input.rest());
  bc::CreateBrowserConnectorRequest request;
  try {
    request = platform::json::parse<bc::CreateBrowserConnectorRequest>(body);
  } catch (const platform::json::ParseError&) {
    return 0;
  } catch (const platform::json::ReadError&) {
    return 0;
  }
  const auto again =
      platform::json::parse<bc::CreateBrowserConnectorRequest>(platform::json::to_string(request));
  ZARVO_FUZZ_CHECK(again.name == request.name && again.write_mode == request.write_mode);
  ZARVO_FUZZ_CHECK(again.recorded_domains == request.recorded_domains);
  ZARVO_FUZZ_CHECK(again.target_entity_type_id == request.target_entity_type_id);
  ZARVO_FUZZ_CHECK(platform::json::equal(again.web_flow, request.web_flow));
  wf::WebFlow flow;
  try {
    flow = platform::json::read<wf::WebFlow>(request.web_flow);
  } catch (const platform::json::ReadError&) {
    return 0;
  }
  ZARVO_FUZZ_CHECK(platform::json::parse<wf::WebFlow>(platform::json::to_string(flow)) == flow);
  return 0;
}
