// A connector's create or update body as a request or the agent hands it in, and the values an
// on-demand caller supplies, as the request building uses them. The input is the body, a NUL,
// then one value given for every declared parameter. Whatever they hold: reading fails with a
// read error or gives a request; the body template, filled, keeps its shape (values never add a
// member or an element) and its text parses back to itself; a URL filled with the value holds
// nothing but unreserved characters and escapes where the value went.

#include <boost/json.hpp>
#include <string>
#include <string_view>

#include "error.hpp"
#include "models/integrations/api_connector.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "services/connectors/api_connector_executor.hpp"
#include "support/fuzz_input.hpp"

namespace {

namespace bj = boost::json;
namespace ac = zarvo_backend::models::api_connector;
namespace ex = zarvo_backend::services::api_connector_executor;

// Whether `filled` has the structure of `shape`: the same kinds, arrays of the same length,
// objects with no more members.
bool same_shape(const bj::value& shape, const bj::value& filled) {
  if (shape.kind() != filled.kind()) return false;
  if (const auto* a = shape.if_array()) {
    const auto& b = filled.get_array();
    if (a->size() != b.size()) return false;
    for (std::size_t i = 0; i < a->size(); ++i)
      if (!same_shape((*a)[i], b[i])) return false;
    return true;
  }
  if (const auto* o = shape.if_object()) return filled.get_object().size() <= o->size();
  return true;
}

bool only_url_safe(std::string_view text) {
  for (const char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~' || c == '%';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zarvo_fuzz::Input input(data, size);
  const auto body = input.part('\0');
  // Supplied values arrive in JSON texts, so they are UTF-8.
  const std::string value = platform::text::from_utf8_lossy(input.rest());
  try {
    (void)platform::json::parse<ac::UpdateConnectorRequest>(body);
  } catch (const std::exception&) {
  }
  ac::CreateConnectorRequest request;
  try {
    request = platform::json::parse<ac::CreateConnectorRequest>(body);
  } catch (const platform::json::ParseError&) {
    return 0;
  } catch (const platform::json::ReadError&) {
    return 0;
  }
  const platform::Uuid user = platform::Uuid::v4();
  const auto connector = std::move(request).to_transient_feed(user);
  ZARVO_FUZZ_CHECK(connector.connector_id.is_nil());
  ZARVO_FUZZ_CHECK(connector.status == "enabled");

  ex::SuppliedValues supplied;
  if (connector.parameters.is_array())
    for (const auto& p : connector.parameters.get_array())
      if (const auto* o = p.if_object())
        if (const auto* name = o->if_contains("name"); name && name->is_string())
          supplied[std::string(name->get_string())] = value;
  ex::ParamValues values;
  try {
    values = ex::resolve_param_values(connector, supplied);
  } catch (const zarvo_backend::error::AppError&) {
    ZARVO_FUZZ_CHECK(false, "every declared parameter was supplied");
  }
  if (connector.body_template) {
    const auto filled = ex::substitute_body(*connector.body_template, connector, values);
    ZARVO_FUZZ_CHECK(same_shape(*connector.body_template, filled), "a value changed the body's shape");
    const auto text = bj::serialize(filled);
    ZARVO_FUZZ_CHECK(platform::json::equal(platform::json::parse_value(text), filled));
  }
  for (const auto& [name, v] : values) {
    const auto url = ex::substitute_templates("x{{" + name + "}}", connector, values, ex::Placement::Url);
    // A name of other characters may hold another name's placeholder.
    bool plain = !name.empty();
    for (const char c : name) plain = plain && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_');
    if (!plain || name == "cursor" || name == "last_run_at") continue;
    ZARVO_FUZZ_CHECK(url.size() >= 1 && only_url_safe(std::string_view(url).substr(1)), "%s", url.c_str());
  }
  return 0;
}
