/*
 * Puts one web question to Gemini with the google_search tool switched on and reshapes the reply
 * into an answer with its sources, as pretty JSON. call() checks its arguments first, then reads
 * the user's stored key, then posts, so bad input costs neither a database read nor a request. The
 * base address is fixed when the tool is built, and effect_schema() declares the host of that same
 * address. The reply is walked with look-ups that accept null, so one without candidates or
 * sources gives an empty answer and an empty list, not an error.
 */
#include "agent/tools/web/web_search_gemini.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "agent/tools/web/web_search.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "services/llm/llm_key_service.hpp"

namespace zarvo_backend::agent::tools::web_search_gemini {

namespace json = boost::json;
using tool::ToolError;
using tool::ToolResult;

namespace {

// The promises made here have to match call(): it writes an empty `snippet` for each source and
// refuses to run without a stored Gemini key.
constexpr std::string_view kGeminiDescription =
    "Search the web via Gemini with Google Search grounding. Returns a synthesised answer plus source URLs "
    "(title + link). Equivalent to `web_search` but uses Gemini's server-side google_search tool instead of "
    "Exa — useful when Exa is down, when you want Google's freshest crawl, or when you want a second "
    "opinion. \n\nNote: snippets are NOT returned (the google_search tool surfaces only titles + URIs); the "
    "`snippet` field in each result will be empty. If you need a preview of the source, follow up with "
    "`fetch_url`.\n\nWhen you use these results in your reply to the user, ALWAYS cite the source URLs as "
    "inline markdown links like `[title](url)` next to the claim they support. Do NOT use `[N]` numeric "
    "markers — those are reserved for the RAG attach_context system. End your reply with a `## Sources` "
    "section listing every URL you drew from. Without this the user can't audit your claims.\n\nRequires a "
    "Gemini API key configured in Settings → LLM.";

// Stands in when the `model` argument is absent, blank or not a string. definition() names the
// same model in its text, so the two have to change together.
constexpr std::string_view kGeminiDefaultModel = "gemini-2.5-flash";

// Gives 0 when the usage object or the member is missing, or the value is negative or no integer.
// Boost.JSON parses an ordinary 12 as int64 and uses uint64 only above the int64 range, so both
// kinds are looked at.
std::uint32_t token_count(const json::object* usage, std::string_view key) {
  if (!usage) return 0;
  const json::value* v = usage->if_contains(key);
  if (!v) return 0;
  std::uint64_t n = 0;
  if (v->is_uint64())
    n = v->get_uint64();
  else if (v->is_int64() && v->get_int64() >= 0)
    n = static_cast<std::uint64_t>(v->get_int64());
  return static_cast<std::uint32_t>(n);
}

// Takes null and gives null, which lets look-ups be nested without a test at each level: a missing
// member or one of another type anywhere in the chain ends in null.
const json::object* object_at(const json::object* o, std::string_view key) {
  if (!o) return nullptr;
  const json::value* v = o->if_contains(key);
  return v ? v->if_object() : nullptr;
}

const json::array* array_at(const json::object* o, std::string_view key) {
  if (!o) return nullptr;
  const json::value* v = o->if_contains(key);
  return v ? v->if_array() : nullptr;
}

}  // namespace

// The empty name needs its own test because all_of is true for an empty range. "gemini-2.5-pro"
// passes, while "a/b" or "a?b" fails and so cannot add a path segment or a query to the URL.
bool is_model_name(std::string_view model) {
  return !model.empty() && std::all_of(model.begin(), model.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

// Copies the settings installed at this moment; a later install_settings() does not reach a tool
// already built.
WebSearchGeminiTool::WebSearchGeminiTool() : WebSearchGeminiTool(web::installed_settings()) {}

// settings_ is declared before base_url_ and so initialised first; gemini_base() has to read the
// member, since the parameter is already moved from.
WebSearchGeminiTool::WebSearchGeminiTool(web::WebToolSettings settings)
    : settings_(std::move(settings)), base_url_(web::gemini_base(settings_)) {}

tool::ToolDefinition WebSearchGeminiTool::definition() const {
  json::object properties;
  properties["query"] = {{"type", "string"}, {"description", "The search query"}};
  properties["model"] = {
      {"type", "string"},
      {"description",
       "Optional Gemini model override (e.g. 'gemini-2.5-pro' for harder questions). Defaults "
       "to gemini-2.5-flash."}};
  json::value schema = json::object{
      {"type", "object"}, {"properties", std::move(properties)}, {"required", json::array{"query"}}};
  platform::json::sort_keys(schema);
  return {std::string(name()), std::string(kGeminiDescription), std::move(schema)};
}

std::vector<effects::EffectSchema> WebSearchGeminiTool::effect_schema() const {
  using effects::DomainConstraintSchema;
  using effects::HttpMethodSchema;
  // Stays empty when the base address cannot be parsed, so the declaration then carries an empty
  // host instead of throwing.
  std::string host;
  try {
    host = services::outbound_url::parse_url(base_url_).host;
  } catch (const services::outbound_url::UrlInvalid&) {
  }
  // The declaration keeps a view of the host while the local string dies on return, hence the
  // process-long copy from interned().
  return {effects::EffectSchema{effects::EffectSchema::OutboundHttp{
      HttpMethodSchema{HttpMethodSchema::Kind::Literal, effects::HttpMethod::Post, {}},
      DomainConstraintSchema{DomainConstraintSchema::Kind::Literal, web::interned(host)}}}};
}

std::string WebSearchGeminiTool::summarize(std::string_view body) const {
  return web_search::search_summary("web_search_gemini", body);
}

// Throws invalid_input for what the caller or user can put right (arguments, no stored key) and
// internal for failures of the look-up, the request or the reply.
ToolResult WebSearchGeminiTool::call(json::value args_value, const tool::ToolContext& ctx) const {
  // A value that is no object is read as one without members and so ends in the same "missing
  // 'query'" error.
  static const json::object kNoArgs;
  const json::object& args = args_value.is_object() ? args_value.get_object() : kNoArgs;
  const json::value* query_arg = args.if_contains("query");
  if (!query_arg || !query_arg->is_string()) throw ToolError::invalid_input("missing 'query'");
  const std::string query(platform::text::trim(query_arg->get_string()));
  if (query.empty()) throw ToolError::invalid_input("'query' must not be empty");

  std::string model(kGeminiDefaultModel);
  if (const json::value* m = args.if_contains("model"); m && m->is_string()) {
    std::string_view chosen = platform::text::trim(m->get_string());
    if (!chosen.empty()) model = std::string(chosen);
  }
  // The name goes into the request's path: nothing but a plain name may.
  if (!is_model_name(model))
    throw ToolError::invalid_input("invalid model '" + model +
                                   "': a Gemini model name holds only letters, digits, '.', '_' and '-'");

  if (!ctx.db) throw ToolError::internal("Gemini key lookup failed: no database in this context");
  std::optional<services::llm_key_service::StoredKey> key;
  try {
    // An empty result means that no key is stored, which the user can mend; an exception means
    // that the look-up itself failed. The two are reported differently.
    key = services::llm_key_service::get_decrypted_key(*ctx.db, ctx.user_id, "gemini");
  } catch (const std::exception& e) {
    throw ToolError::internal(std::string("Gemini key lookup failed: ") + e.what());
  }
  if (!key)
    throw ToolError::invalid_input(
        "Set your Gemini API key in Settings → LLM before calling web_search_gemini.");

  // The presence of google_search in `tools` is what switches grounding on; it needs no options,
  // so its object is empty.
  json::value body =
      json::object{{"contents", json::array{json::object{{"parts", json::array{{{"text", query}}}}}}},
                   {"tools", json::array{json::object{{"google_search", json::object{}}}}}};
  web::PostAnswer answer;
  try {
    answer = web::post_json(client_, base_url_ + "/v1beta/models/" + model + ":generateContent",
                            {{"x-goog-api-key", key->api_key}}, json::serialize(body),
                            settings_.search_timeout, ctx.stop);
  } catch (const web::PostFailure& e) {
    throw ToolError::internal(std::string("Gemini request failed: ") + e.what());
  }
  // post_json() returns whatever status arrives, so an HTTP error has to be recognised here,
  // before the body is parsed as an answer.
  if (answer.status < 200 || answer.status > 299)
    throw ToolError::internal("Gemini web search failed: HTTP " + web::status_words(answer.status) + ": " +
                              platform::text::from_utf8_lossy(answer.body));
  boost::system::error_code ec;
  json::value response = json::parse(answer.body, ec);
  if (ec) throw ToolError::internal("Gemini response not valid JSON: " + ec.message());

  const json::object* root = response.if_object();
  // Sent before the answer is read, so the tokens are reported even when the reply holds no text.
  // A reply that is valid JSON but no object leaves root null and both counts 0.
  if (ctx.events && ctx.tool_use_id) {
    const json::object* usage = object_at(root, "usageMetadata");
    ctx.send_event(types::AgentEvent{types::AgentEvent::SubagentModelUsage{
        *ctx.tool_use_id, std::string(name()), model, token_count(usage, "promptTokenCount"),
        token_count(usage, "candidatesTokenCount")}});
  }
  std::string text;
  json::array results;
  const json::array* candidates = array_at(root, "candidates");
  const json::object* first = candidates && !candidates->empty() ? (*candidates)[0].if_object() : nullptr;
  if (const json::array* parts = array_at(object_at(first, "content"), "parts")) {
    for (const json::value& part : *parts) {
      const json::object* p = part.if_object();
      if (!p) continue;
      // The answer may be split over several parts. They are joined without a separator: "Paris
      // is" and " the capital" give "Paris is the capital".
      if (const json::value* t = p->if_contains("text"); t && t->is_string()) text.append(t->get_string());
    }
  }
  // A source is listed only with a string `uri`; a missing title becomes an empty string, so each
  // result has the same three members.
  if (const json::array* chunks = array_at(object_at(first, "groundingMetadata"), "groundingChunks")) {
    for (const json::value& chunk : *chunks) {
      const json::object* web = object_at(chunk.if_object(), "web");
      if (!web) continue;
      const json::value* uri = web->if_contains("uri");
      if (!uri || !uri->is_string()) continue;
      const json::value* title = web->if_contains("title");
      results.push_back(
          json::object{{"snippet", ""},
                       {"title", title && title->is_string() ? title->get_string() : json::string()},
                       {"url", uri->get_string()}});
    }
  }
  // Taken before std::move(results) below hands the array over.
  const std::size_t count = results.size();
  json::value result =
      json::object{{"answer", text}, {"count", count}, {"query", query}, {"results", std::move(results)}};
  return ToolResult::success(platform::json::to_string_pretty(result));
}

}  // namespace zarvo_backend::agent::tools::web_search_gemini
