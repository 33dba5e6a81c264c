/*
 * Builds the JSON Schema properties that describe a connector definition to the model, and reads a
 * tool's arguments back into a create request. Small helpers each produce one schema fragment;
 * connector_definition_properties nests them and sorts the keys once at the end, so the helpers
 * may add members in whatever order reads best. build_connector_request works in the other
 * direction: it settles the name, then hands the whole object to the typed reader. Nothing here
 * keeps state between calls.
 */
#include "agent/tools/connectors/connector_definition.hpp"

#include <boost/json/array.hpp>

#include "agent/tool.hpp"
#include "platform/json.hpp"

namespace zarvo_backend::agent::tools::library {

namespace json = boost::json;
using tool::ToolError;

namespace {

// An empty description is left out altogether, so the schema carries no blank `description`
// member.
json::object typed(std::string_view type, std::string_view description = {}) {
  json::object fragment;
  fragment["type"] = type;
  if (!description.empty()) fragment["description"] = description;
  return fragment;
}

json::object with_enum(json::object fragment, std::initializer_list<std::string_view> values) {
  json::array list;
  for (auto v : values) list.emplace_back(v);
  fragment["enum"] = std::move(list);
  return fragment;
}

// Has no `type`, so the schema accepts a value of any JSON type, as a default or a constant needs.
json::object described(std::string_view description) {
  return json::object{{"description", description}};
}

// `required` is a single member name that becomes a one-element array: parameter_item demands
// `name` and leaves its other four members optional.
json::object object_item(json::object properties, std::string_view required) {
  json::object item;
  item["type"] = "object";
  item["properties"] = std::move(properties);
  item["required"] = json::array{json::value(required)};
  return item;
}

json::object parameter_item() {
  json::object p;
  p["name"] = typed("string", "The {{name}} token.");
  p["type"] = with_enum(typed("string"), {"string", "number", "boolean"});
  // An ordinary boolean member of a parameter, distinct from the schema keyword `required` that
  // object_item puts beside `properties`.
  p["required"] = typed("boolean");
  p["description"] = typed("string");
  p["default"] = described("Default value (used by scheduled runs).");
  return object_item(std::move(p), "name");
}

json::object mapping_item() {
  json::object p;
  p["source_path"] = typed("string", "JSONPath into each record.");
  p["target_field"] = typed("string", "Target column name.");
  p["coercion"] = with_enum(typed("string"), {"text", "number", "integer", "boolean", "date", "datetime"});
  p["value"] = described("Optional constant applied to every row (overrides source_path and generated).");
  p["generated"] = with_enum(typed("string",
                                   "Optional run-time variable, independent of the response (overrides "
                                   "source_path): datetime/date = run "
                                   "timestamp, uuid = fresh per row, run_id = this run's id."),
                             {"datetime", "date", "uuid", "run_id"});
  return object_item(std::move(p), "target_field");
}

// The length of the Unicode white space character at the start of `text` (UTF-8), else 0: the
// ASCII set, NEL, NBSP, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
std::size_t white_at(std::string_view text) {
  if (text.empty()) return 0;
  // Reads past the end give 0, which matches none of the continuation bytes tested below, so a
  // sequence cut off at the end counts as no white space.
  const auto b = [&](std::size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
  const auto c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (c == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
  if (c == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;
  // U+2000 to U+200A are E2 80 80 to E2 80 8A; the last bytes A8, A9 and AF give U+2028, U+2029
  // and U+202F. The zero width space U+200B, E2 80 8B, falls just outside the range and is kept.
  if (c == 0xe2 && b(1) == 0x80 &&
      ((b(2) >= 0x80 && b(2) <= 0x8a) || b(2) == 0xa8 || b(2) == 0xa9 || b(2) == 0xaf))
    return 3;
  if (c == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;
  if (c == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;
  return 0;
}

}  // namespace

// The result is a view into the caller's text and must not outlive it.
std::string_view trim_white(std::string_view text) {
  while (auto n = white_at(text)) text.remove_prefix(n);
  // The start of the last character is not known in advance, so each pass tries the last one, two
  // and three bytes and begins again after a hit.
  for (bool again = true; again && !text.empty();) {
    again = false;
    for (std::size_t n = 1; n <= 3 && n <= text.size(); ++n) {
      // The length must equal n, so that the suffix is exactly one white space character. For a
      // text ending in C2 A0, n = 1 sees A0 alone and gets 0, then n = 2 gets 2 and both bytes go.
      // For the ending " a", n = 2 gets 1, so the letter stays.
      if (white_at(text.substr(text.size() - n)) == n) {
        text.remove_suffix(n);
        again = true;
        break;
      }
    }
  }
  return text;
}

json::object connector_definition_properties() {
  json::object p;
  p["description"] = typed(
      "string",
      "What this connector fetches, in one line — the discovery signal other agents (and you, later) read "
      "via "
      "list_connectors to decide whether it already covers a need. e.g. 'Current weather for a city from "
      "OpenWeather'.");
  p["url"] =
      typed("string",
            "The API endpoint to pull from. May contain {{cursor}} and {{last_run_at}} template variables.");
  p["http_method"] = with_enum(typed("string", "Defaults to GET."), {"GET", "POST"});
  p["headers"] = typed("object", "Optional request headers as a flat string→string object.");
  p["body_template"] = described("Optional JSON request body (POST only).");
  p["auth_type"] =
      with_enum(typed("string",
                      "Defaults to none. Secrets are NEVER inlined here — set auth_credential_ref to "
                      "the NAME of a credential the user stores in Settings → Credentials."),
                {"none", "api_key", "bearer", "basic"});
  p["auth_credential_ref"] =
      typed("string",
            "Name of the credential (in credential_service) that holds the secret. If the user hasn't stored "
            "it yet, "
            "pick a clear name and tell them to add a credential under that exact name.");
  p["auth_config"] = typed(
      "object",
      "Non-secret auth params. For api_key: { \"in\": \"header\"|\"query\", \"name\": \"X-API-Key\" }.");
  json::object parameters = typed("array",
                                  "Declared request parameters. Each is substituted as {{name}} into "
                                  "url/headers/body. `default` is used for "
                                  "scheduled runs; an on-demand call may override it. Use a parameter so one "
                                  "connector serves many inputs "
                                  "(e.g. {{city}} for a weather endpoint).");
  parameters["items"] = parameter_item();
  p["parameters"] = std::move(parameters);
  p["response_parser"] = typed(
      "string",
      "JSONPath selecting the record node: an array (one row per element) or a single object (one row). e.g. "
      "\"$.data\" or \"$\". Use preview_connector first to see the real shape.");
  json::object mapping = typed("array", "How each record maps onto the target type's columns.");
  mapping["items"] = mapping_item();
  p["field_mapping"] = std::move(mapping);
  p["write_mode"] = with_enum(typed("string",
                                    "append = every record is a new row; upsert = match on match_keys and "
                                    "overwrite (skipping Verified rows). Defaults to append."),
                              {"append", "upsert"});
  json::object keys = typed("array", "Target field names that identify a row, for upsert.");
  keys["items"] = typed("string");
  p["match_keys"] = std::move(keys);
  p["cursor_enabled"] = typed("boolean", "Enable the incremental {{cursor}} watermark.");
  p["rate_limit_per_minute"] = typed("integer");
  p["store_raw_response"] = typed("boolean", "Persist each run's full raw response.");
  // sort_keys is applied to a json::value, so the object is wrapped for the call and moved out
  // again. A tool that adds members of its own afterwards has to sort again.
  json::value sorted = std::move(p);
  platform::json::sort_keys(sorted);
  return std::move(sorted.get_object());
}

std::pair<json::object, models::api_connector::CreateConnectorRequest> build_connector_request(
    const json::value& args, std::string_view default_name) {
  if (!args.is_object()) throw ToolError::invalid_input("expected a JSON object");
  json::object map = args.get_object();
  const auto* name = map.if_contains("name");
  // A missing name, a name of another type and a blank one are treated alike: with the default
  // "preview", both {"name": 7} and {"name": "  "} end up as "preview". A usable name stays in the
  // object as written, surrounding white space included.
  if (!name || !name->is_string() || trim_white(name->get_string()).empty()) map["name"] = default_name;
  try {
    // The reader gets its own copy, so the first half of the pair still holds the full object for
    // a caller that wants to queue it.
    return {map, platform::json::read<models::api_connector::CreateConnectorRequest>(json::value(map))};
  } catch (const platform::json::ReadError& e) {
    // Only the reader's own error becomes invalid input; other exception types pass through to the
    // caller.
    throw ToolError::invalid_input(std::string("invalid feed spec: ") + e.what());
  }
}

}  // namespace zarvo_backend::agent::tools::library
