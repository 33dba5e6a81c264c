/*
 * Performs approved outbound calls: a plain HTTP request, a call of an MCP tool, and a browser
 * login that just records the approval. For HTTP, read_http_action builds the request, the URL is
 * parsed and vetted, fetch sends it within the remaining time, and stored_http_body cuts the
 * answer to a storable size. The vetted URL goes from the check straight into the fetch, so the
 * check has to come first.
 */
#include "services/review/outbox/outbound_call_actions.hpp"

#include <algorithm>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <cctype>

#include "platform/charset.hpp"
#include "platform/http_client.hpp"
#include "services/mcp/mcp_server_service.hpp"
#include "services/mcp/process_pool.hpp"
#include "services/outbound_url.hpp"

namespace zarvo_backend::services::outbox {

namespace json = boost::json;
namespace outbound = services::outbound_url;

namespace {

constexpr int kActionRedirects = 10;

std::string upper_of(std::string_view s) {
  std::string out(s);
  // The cast matters: std::toupper is undefined for negative values, which a plain char above 127
  // may have.
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool header_name_ok(std::string_view s) {
  // An empty name has to be refused explicitly, because all_of is true for an empty range.
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    // Visible ASCII without separators: "X-Id" passes, "X Id" and "X:Id" do not.
    return c > 0x20 && c < 0x7f && std::string_view("()<>@,;:\\\"/[]?={}").find(ch) == std::string_view::npos;
  });
}

// Tab, 32 to 126 and 128 to 255.
bool header_value_ok(std::string_view s) {
  // Carriage return and line feed are below 32 and so refused, which keeps a value from starting a
  // new header line. An empty value passes.
  return std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 32 && c != 127);
  });
}

bool same_header(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// Does not report bad members: what it cannot use is left out, and the caller gets a request built
// from the rest.
HttpActionRequest read_http_action(const json::value& input) {
  const json::object& args = members_of(input);
  HttpActionRequest out;
  auto& request = out.request;
  if (const auto* m = args.if_contains("method"); m && m->is_string()) {
    const std::string upper = upper_of(m->get_string());
    // "patch" is stored as "PATCH"; any method outside these four, such as "GET", leaves the
    // request's default in place.
    if (upper == "POST" || upper == "PUT" || upper == "PATCH" || upper == "DELETE") request.method = upper;
  }
  if (const auto* u = args.if_contains("url"); u && u->is_string()) out.url = std::string(u->get_string());
  if (const auto* headers = args.if_contains("headers"); headers && headers->is_object()) {
    for (const auto& member : headers->get_object()) {
      if (!member.value().is_string()) continue;
      const std::string name(member.key());
      const std::string value(member.value().get_string());
      if (!header_name_ok(name) || !header_value_ok(value)) continue;
      request.headers.emplace_back(name, value);
    }
  }
  if (const auto* body = args.if_contains("body")) {
    // The body is written as JSON whatever its type, so the string hi is sent with its quotes and
    // an explicit null as the text null.
    request.body = json::serialize(*body);
    // Looks at the headers that were kept, so a content type dropped above does not hold back the
    // default.
    const bool typed = std::any_of(request.headers.begin(), request.headers.end(),
                                   [](const auto& h) { return same_header(h.first, "content-type"); });
    if (!typed) request.headers.emplace_back("Content-Type", "application/json");
  }
  return out;
}

std::string stored_http_body(std::string_view kept, std::uint64_t total, std::string_view content_type) {
  const std::string text = platform::charset::decode_to_utf8(kept, content_type);
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    // A NUL byte becomes U+FFFD, three bytes for one, so the text can grow here and its length
    // must be measured afterwards.
    if (c == '\0')
      clean += "\xEF\xBF\xBD";
    else
      clean += c;
  }
  // Marks the text as cut if the body was longer than the part received, or if decoding and
  // replacement pushed it past the limit.
  const bool longer = total > kept.size() || clean.size() > kStoredHttpBodyBytes;
  if (!longer) return clean;
  // If the cut falls inside a character, the loop steps back over continuation bytes (10xxxxxx) to
  // its first byte, so the character is dropped whole. A text shorter than the limit is kept
  // entire. The dots come on top of the limit.
  std::size_t end = std::min(clean.size(), kStoredHttpBodyBytes);
  while (end > 0 && end < clean.size() && (static_cast<unsigned char>(clean[end]) & 0xC0) == 0x80) --end;
  return clean.substr(0, end) + "...";
}

ActionOutcome perform_http_request(const ActionContext& ctx, const json::value& input) {
  // Binds by position: HttpActionRequest must declare the URL first and the request second.
  auto [url_text, request] = read_http_action(input);
  outbound::OutboundPolicy policy;
  policy.allow = ctx.env.outbound_allow;
  const auto started = std::chrono::steady_clock::now();
  outbound::VettedUrl vetted;
  try {
    auto url = outbound::parse_url(url_text);
    // The lookup gets between 1 ms and 10 s: a time-out of 30000 ms gives 10000, one of 0 gives 1.
    const auto resolve_limit =
        std::clamp(ctx.env.http_timeout, std::chrono::milliseconds(1), std::chrono::milliseconds(10000));
    vetted = outbound::validate_url_safety(url, policy, {}, resolve_limit);
  } catch (const outbound::UrlInvalid& e) {
    return ActionOutcome::failure(std::string("invalid URL: ") + e.what());
  } catch (const outbound::UrlRefused& e) {
    return ActionOutcome::failure(e.what());
  } catch (const outbound::UrlUnresolved& e) {
    return ActionOutcome::failure(e.what());
  }

  outbound::FetchLimits limits;
  limits.max_redirects = kActionRedirects;
  // The time-out covers the lookup as well.
  const auto spent =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  // With a time-out of 30000 ms and 400 ms spent, 29600 remain. If the lookup used up everything,
  // 1 ms is left instead of zero or a negative value.
  limits.timeout = std::max(ctx.env.http_timeout - spent, std::chrono::milliseconds(1));
  // A few bytes past the stored part, so that the cut can find a character boundary.
  limits.body_cap = kStoredHttpBodyBytes + 4;
  platform::http_client::ClientOptions options;
  // Keeps the connect time-out from exceeding the configured time-out for the whole action.
  options.connect_timeout = std::min(options.connect_timeout, ctx.env.http_timeout);
  const platform::http_client::Client client(options);
  outbound::FetchResponse answer;
  try {
    answer = outbound::fetch(client, request, std::move(vetted), limits, policy);
  } catch (const outbound::FetchError& e) {
    return ActionOutcome::failure(e.what());
  }
  const std::string body =
      stored_http_body(answer.body, answer.body_length, answer.head.header("content-type").value_or(""));
  // An HTTP error status is still a success of the action: a 404 that fetch returns is recorded
  // with its status and body.
  return ActionOutcome::success(json::object{{"body", body}, {"status", answer.head.status}});
}

ActionOutcome perform_mcp_tool_call(const ActionContext& ctx, const json::value& input) {
  const json::object& args = members_of(input);
  std::optional<platform::Uuid> server_id;
  if (const auto* id = args.if_contains("mcp_server_id"); id && id->is_string())
    server_id = platform::Uuid::parse(std::string(id->get_string()));
  if (!server_id) return ActionOutcome::failure("mcp_tool_call: missing or invalid 'mcp_server_id'");
  const auto* tool = args.if_contains("tool_name");
  if (!tool || !tool->is_string()) return ActionOutcome::failure("mcp_tool_call: missing 'tool_name'");
  // Absent arguments become an empty object; given ones are passed on whatever their type.
  json::value arguments = json::object{};
  if (const auto* given = args.if_contains("arguments")) arguments = *given;
  // The process pool is lent as a raw pointer; ctx.env keeps its ownership.
  return ActionOutcome::success(mcp_server_service::invoke_tool(
      ctx.pool, ctx.user_id, *server_id, tool->get_string(), arguments, ctx.env.mcp_processes.get()));
}

// Reads neither the context nor the input and starts no login; the result states the approval and
// nothing more.
ActionOutcome perform_browser_login(const ActionContext&, const json::value&) {
  return ActionOutcome::success(json::object{{"status", "approved"}});
}

}  // namespace zarvo_backend::services::outbox
