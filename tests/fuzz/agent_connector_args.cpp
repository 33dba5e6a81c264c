// The arguments the model hands the connector tools, as they read them: the definition read
// into a create request with the default name, and the origin a connector URL's secret may go
// to. Whatever they hold: the reader gives a request or an invalid-input error; the returned
// object keeps every member sent and a name that is not blank; the trimmed text is a part of the
// text with no white space at either end; an origin, when there is one, is
// "scheme://host:port" in lower case.

#include <boost/json.hpp>
#include <string>
#include <string_view>

#include "agent/tool.hpp"
#include "agent/tools/connectors/connector_definition.hpp"
#include "agent/tools/connectors/connector_read_tools.hpp"
#include "platform/json.hpp"
#include "support/fuzz_input.hpp"

namespace {

namespace bj = boost::json;
namespace library = zarvo_backend::agent::tools::library;

bool lower_case(std::string_view text) {
  for (char c : text)
    if (c >= 'A' && c <= 'Z') return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto trimmed = library::trim_white(text);
  ZARVO_FUZZ_CHECK(trimmed.data() >= text.data() &&
                   trimmed.data() + trimmed.size() <= text.data() + text.size());
  ZARVO_FUZZ_CHECK(library::trim_white(trimmed) == trimmed);

  if (const auto origin = library::connector_origin(text)) {
    ZARVO_FUZZ_CHECK(origin->find("://") != std::string::npos);
    ZARVO_FUZZ_CHECK(origin->rfind(':') > origin->find("://"));
  }

  bj::value args;
  try {
    args = platform::json::parse_value(text);
  } catch (const std::exception&) {
    return 0;
  }
  try {
    auto [map, request] = library::build_connector_request(args, "API Connector");
    ZARVO_FUZZ_CHECK(!library::trim_white(request.name).empty());
    ZARVO_FUZZ_CHECK(map.at("name").is_string());
    for (const auto& kv : args.as_object()) ZARVO_FUZZ_CHECK(map.contains(kv.key()));
    if (const auto origin = library::connector_origin(request.url)) ZARVO_FUZZ_CHECK(lower_case(*origin));
  } catch (const zarvo_backend::agent::tool::ToolError& e) {
    ZARVO_FUZZ_CHECK(e.kind() == zarvo_backend::agent::tool::ToolError::Kind::InvalidInput);
  }
  return 0;
}
