/*
 * Runs one HTTP call described by JSON arguments and returns the answer as pretty-printed JSON.
 * call() checks method and URL first, has the host looked up and screened, offers every non-GET
 * call to the approval queue, and only then builds headers and body and fetches. Faulty arguments
 * are thrown as ToolError::invalid_input, while lookup and network failures come back as error
 * results. The vetted URL from the screen is what the fetch receives, so the screen has to stay
 * ahead of it.
 */
#include "agent/tools/web/http_request.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <cctype>

#include "platform/charset.hpp"
#include "platform/json.hpp"

namespace zarvo_backend::agent::tools::http_request {

namespace json = boost::json;
namespace outbound = services::outbound_url;
using tool::ToolError;
using tool::ToolResult;

namespace {

// The model reads this text. Its account of approval mirrors call(), where GET alone skips the
// queue, so the two must change together.
constexpr std::string_view kHttpDescription =
    "Make an HTTP request to an external API. Use this to interact with external services, webhooks, or "
    "REST APIs. Cannot access localhost or private network addresses.\n\nApproval flow: GET requests run "
    "synchronously (read-shaped, bounded by the SSRF allowlist). POST/PUT/DELETE/PATCH requests are queued "
    "for user approval in the Outbox and return a 'pending_approval' status. Treat that response as success "
    "— do not retry.";

constexpr std::string_view kUserAgent = "ZarvoAgent/1.0";
constexpr std::uint64_t kDefaultTimeoutSeconds = 30;
// The schema text in definition() states this limit and the default as well.
constexpr std::uint64_t kMaxTimeoutSeconds = 120;
constexpr int kMaxRedirects = 10;
// These lower-case spellings become the keys of "headers" in the result; a header the answer lacks
// is left out.
constexpr std::array<std::string_view, 5> kPassedHeaders = {"content-type", "x-ratelimit-remaining",
                                                            "x-ratelimit-reset", "retry-after", "location"};

// A token is one or more bytes from 0x21 to 0x7e without the separators listed below. "X-Api-Key"
// passes; "X Key", "X:Key" and the empty string fail.
bool is_header_token(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c > 0x20 && c < 0x7f && std::string_view("()<>@,;:\\\"/[]?={}").find(ch) == std::string_view::npos;
  });
}

// Tab, 32 to 126 and 128 to 255.
bool is_header_value(std::string_view s) {
  // CR and LF lie below 32 and fail, so a value can't end its own line and begin another header.
  // An empty value passes.
  return std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 32 && c != 127);
  });
}

// Tab and 32 to 126 only: what is passed back to the model.
bool is_visible_ascii(std::string_view s) {
  // Narrower than is_header_value(): bytes from 128 up fail too, since they need not form the
  // UTF-8 that JSON text requires.
  return std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 32 && c < 127);
  });
}

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  // The cast matters: std::toupper is undefined for a negative char other than EOF.
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Header names ignore case in HTTP. The size test comes first because std::equal reads as many
// characters from b as a has.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// An integer may be held as signed or unsigned, so both kinds are tested. 500 gives 120 and 0
// stays 0, while -5, 2.5 or "10" leave the default of 30.
std::uint64_t timeout_seconds_of(const json::object& args) {
  const json::value* v = args.if_contains("timeout_seconds");
  std::uint64_t seconds = kDefaultTimeoutSeconds;
  if (v && v->is_uint64()) seconds = v->get_uint64();
  if (v && v->is_int64() && v->get_int64() >= 0) seconds = static_cast<std::uint64_t>(v->get_int64());
  return std::min(seconds, kMaxTimeoutSeconds);
}

std::size_t boundary_at(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  // text[end] is the first byte left out. While it is a continuation byte (10xxxxxx), the cut
  // would split a character, so it moves back. For the bytes 61 C3 A9 and limit 2, text[2] is A9,
  // so end becomes 1 and only "a" is kept. The early return above guarantees that text[limit]
  // exists.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return end;
}

// The marker is added on top of the limit: 5000 ASCII bytes cut at 4096 give 4096 bytes plus "...
// [truncated, 5000 chars total]".
std::string cut_body(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  return std::string(text.substr(0, boundary_at(text, limit))) + "... [truncated, " +
         std::to_string(text.size()) + " chars total]";
}

HttpRequestTool::HttpRequestTool() : HttpRequestTool(web::installed_settings()) {}

HttpRequestTool::HttpRequestTool(web::WebToolSettings settings) : settings_(std::move(settings)) {}

tool::ToolDefinition HttpRequestTool::definition() const {
  json::object properties;
  properties["method"] = {{"type", "string"},
                          {"enum", json::array{"GET", "POST", "PUT", "DELETE", "PATCH"}},
                          {"description", "HTTP method"}};
  properties["url"] = {{"type", "string"},
                       {"description", "The URL to send the request to (must be a public URL)"}};
  properties["headers"] = {
      {"type", "object"},
      {"additionalProperties", {{"type", "string"}}},
      {"description", "HTTP headers as key-value pairs (e.g. {\"Authorization\": \"Bearer token\"})"}};
  properties["body"] = {{"type", "object"}, {"description", "JSON body for POST/PUT/PATCH requests"}};
  properties["timeout_seconds"] = {{"type", "integer"},
                                   {"description", "Request timeout in seconds (default 30, max 120)"}};
  json::value schema = json::object{
      {"type", "object"}, {"properties", std::move(properties)}, {"required", json::array{"method", "url"}}};
  // Sorting makes the key order independent of the order of the assignments above.
  platform::json::sort_keys(schema);
  return {std::string(name()), std::string(kHttpDescription), std::move(schema)};
}

std::vector<effects::EffectSchema> HttpRequestTool::effect_schema() const {
  using effects::DomainConstraintSchema;
  using effects::HttpMethodSchema;
  // One tool serves five methods, so the declared method is read from the input at "/method"
  // instead of being fixed.
  return {effects::EffectSchema{effects::EffectSchema::OutboundHttp{
      HttpMethodSchema{HttpMethodSchema::Kind::FromInput, effects::HttpMethod::Get, "/method"},
      DomainConstraintSchema{DomainConstraintSchema::Kind::InSsrfAllowlist, {}}}}};
}

ToolResult HttpRequestTool::call(json::value args_value, const tool::ToolContext& ctx) const {
  // Arguments that aren't an object count as empty and end in "missing 'method'". The object is
  // static so that the reference stays valid.
  static const json::object kNoArgs;
  const json::object& args = args_value.is_object() ? args_value.get_object() : kNoArgs;

  const json::value* method_arg = args.if_contains("method");
  if (!method_arg || !method_arg->is_string()) throw ToolError::invalid_input("missing 'method'");
  // The caller's spelling is kept for the approval summary; checks and request use the upper-case
  // form, so "post" works as POST.
  const std::string method_as_written(method_arg->get_string());
  const std::string method = upper_ascii(method_as_written);
  if (method != "GET" && method != "POST" && method != "PUT" && method != "DELETE" && method != "PATCH")
    throw ToolError::invalid_input("unsupported method '" + method +
                                   "'. Use GET, POST, PUT, DELETE, or PATCH");

  const json::value* url_arg = args.if_contains("url");
  if (!url_arg || !url_arg->is_string()) throw ToolError::invalid_input("missing 'url'");
  const std::string url_as_written(url_arg->get_string());
  outbound::WebUrl url;
  try {
    url = outbound::parse_url(url_as_written);
  } catch (const outbound::UrlInvalid& e) {
    throw ToolError::invalid_input(std::string("invalid URL: ") + e.what());
  }
  outbound::VettedUrl vetted;
  try {
    // The lookup waits no longer than the call's time-out (at least a second, so that a call of
    // 0 s still hears why its host was refused).
    const auto limit = std::chrono::seconds(std::clamp<std::uint64_t>(timeout_seconds_of(args), 1, 10));
    // With the default time-out of 30 s the lookup gets 10 s, with 5 s it gets 5.
    vetted = outbound::validate_url_safety(url, settings_.outbound, ctx.stop, limit);
  } catch (const outbound::UrlRefused& e) {
    throw ToolError::invalid_input(e.what());
  } catch (const outbound::UrlUnresolved& e) {
    return ToolResult::error(std::string("Connection failed: ") + e.what());
  }

  // Queuing comes after the screen, so a refused URL never waits for approval. A body of {"a":1}
  // adds " (7 bytes)" to the summary.
  if (method != "GET") {
    std::string summary = method_as_written + " " + url_as_written;
    if (const json::value* body = args.if_contains("body"))
      summary += " (" + std::to_string(json::serialize(*body).size()) + " bytes)";
    // An empty optional means the call goes ahead now. args refers into args_value, which
    // therefore must not be moved from here.
    if (auto queued = tool::maybe_enqueue_external_action(ctx, name(), args_value, summary)) return *queued;
  }

  const std::uint64_t timeout = timeout_seconds_of(args);
  outbound::FetchRequest request;
  request.method = method;
  if (const json::value* headers = args.if_contains("headers"); headers && headers->is_object()) {
    for (const auto& member : headers->get_object()) {
      // A value that isn't a string is skipped without an error, whereas a malformed name or value
      // below ends the call.
      if (!member.value().is_string()) continue;
      const std::string header_name(member.key());
      const std::string value(member.value().get_string());
      if (!is_header_token(header_name))
        throw ToolError::invalid_input("invalid header name '" + header_name +
                                       "': not a valid HTTP header name (a token)");
      if (!is_header_value(value))
        throw ToolError::invalid_input("invalid header value for '" + header_name +
                                       "': contains a control character");
      request.headers.emplace_back(header_name, value);
    }
  }
  // Reads request.headers by reference, so it also sees headers appended after this point.
  auto has_header = [&](std::string_view wanted) {
    return std::any_of(request.headers.begin(), request.headers.end(),
                       [&](const auto& h) { return same_name(h.first, wanted); });
  };
  // A body given with GET or DELETE is not sent. The caller's own Content-Type wins over the
  // default.
  if (method == "POST" || method == "PUT" || method == "PATCH") {
    if (const json::value* body = args.if_contains("body")) {
      request.body = json::serialize(*body);
      if (!has_header("content-type")) request.headers.emplace_back("Content-Type", "application/json");
    }
  }
  if (!has_header("user-agent")) request.headers.emplace_back("User-Agent", std::string(kUserAgent));

  outbound::FetchLimits limits;
  limits.max_redirects = kMaxRedirects;
  limits.timeout = std::chrono::seconds(timeout);
  limits.body_cap = kBodyReadCap;
  outbound::FetchResponse answer;
  try {
    // vetted is moved from here and can't be used again.
    answer = outbound::fetch(client_, request, std::move(vetted), limits, settings_.outbound, ctx.stop);
  } catch (const outbound::FetchError& e) {
    switch (e.kind()) {
      case outbound::FetchError::Kind::Timeout:
        return ToolResult::error("Request timed out after " + std::to_string(timeout) + "s");
      case outbound::FetchError::Kind::Connect:
        return ToolResult::error(std::string("Connection failed: ") + e.what());
      default:
        return ToolResult::error(std::string("Request failed: ") + e.what());
    }
  }

  json::object headers;
  for (std::string_view wanted : kPassedHeaders) {
    auto value = answer.head.header(wanted);
    if (value && is_visible_ascii(*value)) headers[wanted] = *value;
  }
  const auto content_type = answer.head.header("content-type");
  // Sizes from here on count bytes of the decoded UTF-8 text, not bytes received.
  std::string text = platform::charset::decode_to_utf8(answer.body, content_type.value_or(""));
  std::string body;
  // cut_body() would report text.size() as the total, which is only a lower bound here.
  if (answer.cut) {
    // Past the read cap the transfer ended: the whole length is not known.
    body = std::string(text.substr(0, boundary_at(text, kBodyShown))) + "... [truncated, more than " +
           std::to_string(text.size()) + " chars total]";
  } else {
    body = cut_body(text, kBodyShown);
  }
  const std::string_view phrase = platform::http_client::reason_phrase(answer.head.status);
  // Any status, 404 and 500 included, counts as a success result; the model judges by "status".
  json::value result = json::object{{"body", body},
                                    {"headers", std::move(headers)},
                                    {"status", answer.head.status},
                                    {"status_text", phrase.empty() ? std::string_view("Unknown") : phrase}};
  return ToolResult::success(platform::json::to_string_pretty(result));
}

}  // namespace zarvo_backend::agent::tools::http_request
