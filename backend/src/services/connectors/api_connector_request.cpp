// A connector's request: its parameters resolved, its templates filled, its secret attached, and
// the exchange run through the outbound screen with its bounds.
#include <algorithm>
#include <boost/json/serialize.hpp>
#include <cstdint>
#include <span>

#include "error.hpp"
#include "platform/charset.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "services/connectors/api_connector_executor.hpp"
#include "services/vault/credential_service.hpp"

namespace zarvo_backend::services::api_connector_executor {

namespace bj = boost::json;
namespace http = platform::http_client;
using error::AppError;
using models::api_connector::ApiConnector;
using models::api_connector::ConnectorParameter;

namespace {

// Plain ranges instead of isalnum keep the result independent of the locale. Bytes of 128 and up
// match none of them, so each byte of a UTF-8 sequence gets encoded.
bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Every byte but the unreserved ones as %XX; `space_plus` writes a space as "+" (form encoding).
std::string percent_encoded(std::string_view text, bool space_plus = false) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Unsigned, so that the shift below gives an index from 0 to 15 for high bytes too. The byte
    // 0xC3 becomes "%C3", and "/" (0x2F) becomes "%2F".
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out += ch;
    } else if (space_plus && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void replace_every(std::string& text, std::string_view from, std::string_view to) {
  // An empty pattern is found at every position, so the loop below would never end.
  if (from.empty()) return;
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    // Continues after the inserted text, so a replacement that itself contains the pattern is not
    // expanded again by this call and the loop ends.
    at += to.size();
  }
}

// Used only to compare header names; the names are sent in the connector's own spelling. Bytes
// outside A to Z stay as they are.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A header name must be an HTTP token.
bool is_token(std::string_view name) {
  if (name.empty()) return false;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    // Drops control characters and the space (up to 32), then DEL and all non-ASCII bytes (127 and
    // up). The separators are left to the next test.
    if (c <= 32 || c >= 127) return false;
    if (std::string_view("\"(),/:;<=>?@[\\]{}").find(ch) != std::string_view::npos) return false;
  }
  return true;
}

// For failures of an exchange that was allowed to start: a fetch error other than a refusal, or a
// body over the cap. It is an internal error, where request_refused answers with a bad request.
AppError request_failed(std::string_view why) {
  return AppError::internal("ApiConnector request failed: " + std::string(why));
}

// A request that is never sent: its URL, an address it names, or a header of the connector's
// is refused (the caller's to mend, so it is answered with its reason).
AppError request_refused(std::string_view why) {
  return AppError::bad_request("ApiConnector request failed: " + std::string(why));
}

void check_header(std::string_view name, std::string_view value) {
  if (!is_token(name)) throw request_refused("invalid header name '" + std::string(name) + "'");
  // The length 3 is spelled out because a view built from the bare literal would stop at the NUL
  // and not search for it. A CR or LF in a value would end the header and start another one.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    throw request_refused("the value of header '" + std::string(name) + "' holds a line break");
}

// `pair` appended to the URL's query, before any fragment.
std::string with_query_pair(const std::string& url, const std::string& pair) {
  // Without a fragment `hash` is npos, and substr(0, npos) takes the whole URL. With the pair
  // "k=v", "/items" becomes "/items?k=v" and "/items?a=1#top" becomes "/items?a=1&k=v#top".
  const auto hash = url.find('#');
  std::string head = url.substr(0, hash);
  const std::string tail = hash == std::string::npos ? std::string() : url.substr(hash);
  if (head.find('?') == std::string::npos)
    head += '?';
  else if (head.back() != '?' && head.back() != '&')
    head += '&';
  return head + pair + tail;
}

// The URL is kept beside the fetch request because apply_auth may still extend it, and
// build_and_send must parse and vet its final form before fetching.
struct BuiltRequest {
  std::string url;
  outbound_url::FetchRequest fetch;
};

// Runs after the templates are filled, so the secret's own text is not searched for placeholders.
// A missing reference, an unknown credential or a bad type ends the request before anything is
// sent.
void apply_auth(const platform::Uuid& user_id, platform::pg::Pool& pool, const ApiConnector& connector,
                BuiltRequest& built) {
  const auto& type = connector.auth_type;
  if (type == "none") return;
  // Tested before the credential is read. It also means that the last branch below can only be
  // "api_key".
  if (type != "api_key" && type != "bearer" && type != "basic")
    throw AppError::internal("Bad auth_type '" + type + "'");
  if (!connector.auth_credential_ref)
    throw AppError::internal("ApiConnector auth is configured but no credential is referenced");
  const auto credential = credential_service::get_credential(pool, user_id, *connector.auth_credential_ref);
  if (!credential)
    throw AppError::internal("ApiConnector credential '" + *connector.auth_credential_ref + "' not found");
  const std::string& secret = credential->secret;
  auto& headers = built.fetch.headers;
  if (type == "bearer") {
    check_header("Authorization", secret);
    headers.emplace_back("Authorization", "Bearer " + secret);
  } else if (type == "basic") {
    // Splits at the first colon, so "ann:p:q" gives the user "ann" and the password "p:q". A
    // secret without a colon is a user with an empty password: "ann" is sent as "ann:".
    const auto colon = secret.find(':');
    const std::string user = secret.substr(0, colon);
    const std::string password = colon == std::string::npos ? std::string() : secret.substr(colon + 1);
    const std::string pair = user + ":" + password;
    headers.emplace_back("Authorization",
                         "Basic " + platform::crypto::base64_encode(std::span<const std::uint8_t>(
                                        reinterpret_cast<const std::uint8_t*>(pair.data()), pair.size())));
  } else {
    // These defaults stand when auth_config is not an object, or when its "name" or "in" is absent
    // or not a string.
    std::string name = "X-API-Key";
    bool in_query = false;
    if (const auto* config = connector.auth_config.if_object()) {
      if (const auto* n = config->if_contains("name"); n && n->is_string())
        name = std::string(n->get_string());
      if (const auto* in = config->if_contains("in"); in && in->is_string() && in->get_string() == "query")
        in_query = true;
    }
    if (in_query) {
      // Both halves are form-encoded, so an "&", "=" or "#" inside the secret cannot end the pair
      // early: "a b&c" is written "a+b%26c".
      built.url =
          with_query_pair(built.url, percent_encoded(name, true) + "=" + percent_encoded(secret, true));
    } else {
      check_header(name, secret);
      headers.emplace_back(name, secret);
      // The header's name comes from the connector's configuration, so the fetch is told which one
      // carries the secret.
      built.fetch.secret_headers.push_back(name);
    }
  }
}

// Parameters are resolved first, so a missing required one throws before the credential is looked
// up.
BuiltRequest build_request(const platform::Uuid& user_id, platform::pg::Pool& pool,
                           const ApiConnector& connector, const std::optional<SuppliedValues>& supplied) {
  const auto values = resolve_param_values(connector, supplied);
  BuiltRequest built;
  built.url = substitute_templates(connector.url, connector, values, Placement::Url);
  // The comparison is exact: any other stored method goes out as GET, and its body template is
  // then left out.
  const bool post = connector.http_method == "POST";
  built.fetch.method = post ? "POST" : "GET";
  bool has_accept = false;
  bool has_content_type = false;
  if (const auto* headers = connector.headers.if_object()) {
    std::vector<std::pair<std::string, std::string>> named;
    for (const auto& member : *headers) {
      if (!member.value().is_string()) continue;
      named.emplace_back(
          std::string(member.key()),
          substitute_templates(std::string_view(member.value().get_string()), connector, values));
    }
    // Gives the headers a fixed order whatever order the stored object has. The comparison is by
    // bytes, so uppercase names come before lowercase ones.
    std::sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [name, value] : named) {
      // Checked after substitution, so a line break brought in by a parameter value is caught too.
      check_header(name, value);
      // Must be taken before `name` is moved into the request below.
      const auto lower = lower_ascii(name);
      has_accept = has_accept || lower == "accept";
      has_content_type = has_content_type || lower == "content-type";
      built.fetch.headers.emplace_back(std::move(name), std::move(value));
    }
  }
  if (!has_accept) built.fetch.headers.emplace_back("Accept", "*/*");
  apply_auth(user_id, pool, connector, built);
  if (post && connector.body_template) {
    // Values are placed into the parsed JSON and serialized afterwards, so a quote or backslash in
    // a value is escaped and cannot break the body's structure.
    built.fetch.body = bj::serialize(substitute_body(*connector.body_template, connector, values));
    if (!has_content_type) built.fetch.headers.emplace_back("Content-Type", "application/json");
  }
  return built;
}

// Words the cap for the error message: 10485760 gives "10 MiB", while 1500000 is not a whole
// number of MiB and gives "1500000 bytes".
std::string cap_text(std::size_t cap) {
  if (cap % (1024 * 1024) == 0) return std::to_string(cap / (1024 * 1024)) + " MiB";
  return std::to_string(cap) + " bytes";
}

// Walks the template recursively and fills string values and object keys; numbers, booleans and
// null are copied. A filled string stays a string: "{{n}}" with the value 5 becomes "5", not the
// number 5. If two keys become equal after filling, the later member wins.
bj::value substituted_value(const bj::value& v, const ApiConnector& connector, const ParamValues& values) {
  if (const auto* s = v.if_string())
    return bj::string(substitute_templates(std::string_view(*s), connector, values));
  if (const auto* a = v.if_array()) {
    bj::array out;
    out.reserve(a->size());
    for (const auto& e : *a) out.push_back(substituted_value(e, connector, values));
    return out;
  }
  if (const auto* o = v.if_object()) {
    bj::object out;
    for (const auto& member : *o)
      out[substitute_templates(std::string_view(member.key()), connector, values)] =
          substituted_value(member.value(), connector, values);
    return out;
  }
  return v;
}

}  // namespace

// Only declared parameters get a value; supplied names that are not declared are ignored. A
// supplied value goes before the default, even when it is empty. An optional parameter with
// neither becomes empty text, so its placeholder vanishes instead of being sent literally.
ParamValues resolve_param_values(const ApiConnector& connector,
                                 const std::optional<SuppliedValues>& supplied) {
  std::vector<ConnectorParameter> declared;
  if (connector.parameters.is_array()) {
    try {
      declared = platform::json::read<std::vector<ConnectorParameter>>(connector.parameters);
    } catch (const std::exception&) {
      declared.clear();  // an unreadable list counts as no parameters
    }
  }
  ParamValues values;
  for (const auto& parameter : declared) {
    std::string text;
    if (supplied && supplied->contains(parameter.name)) {
      text = supplied->at(parameter.name);
    } else if (parameter.default_value) {
      text = value_to_string(*parameter.default_value);
    } else if (parameter.required) {
      throw AppError::bad_request("Missing required parameter '" + parameter.name + "'");
    }
    values[parameter.name] = std::move(text);
  }
  return values;
}

// Placeholders whose name is neither built in nor in `values` stay as written. For a URL each
// value is percent-encoded with a space as "%20", since it may stand in the path as well as the
// query: the cursor "a b" becomes "a%20b".
std::string substitute_templates(std::string_view template_text, const ApiConnector& connector,
                                 const ParamValues& values, Placement placement) {
  auto place = [&](std::string_view value) {
    return placement == Placement::Url ? percent_encoded(value) : std::string(value);
  };
  std::string out(template_text);
  // The built-in names are filled first, so a parameter also called "cursor" or "last_run_at" does
  // not replace them. A connector with no cursor or no earlier run gets empty text.
  replace_every(out, "{{cursor}}", place(connector.cursor_value.value_or("")));
  std::string last_run;
  if (connector.last_run_at)
    last_run =
        generated_datetime(std::chrono::time_point_cast<std::chrono::nanoseconds>(*connector.last_run_at));
  replace_every(out, "{{last_run_at}}", place(last_run));
  for (const auto& [name, value] : values) replace_every(out, "{{" + name + "}}", place(value));
  return out;
}

bj::value substitute_body(const bj::value& body_template, const ApiConnector& connector,
                          const ParamValues& values) {
  bj::value out = substituted_value(body_template, connector, values);
  // Sorted after the filling, because substitution can change the keys.
  platform::json::sort_keys(out);
  return out;
}

// Does not judge the HTTP status: an answer of 404 is returned like one of 200, and the caller
// decides what it means.
ConnectorResponse build_and_send(const platform::Uuid& user_id, platform::pg::Pool& pool,
                                 const ApiConnector& connector, const std::optional<SuppliedValues>& supplied,
                                 const Outbound& outbound, std::stop_token stop, bool read_error_bodies) {
  auto built = build_request(user_id, pool, connector, supplied);
  outbound_url::VettedUrl first;
  try {
    // Vets the URL as it will be sent, with parameters and any query secret already in it. All
    // three errors below become a bad request that carries its reason.
    first = outbound_url::validate_url_safety(outbound_url::parse_url(built.url), outbound.policy, stop);
  } catch (const outbound_url::UrlInvalid& e) {
    throw request_refused(e.what());
  } catch (const outbound_url::UrlRefused& e) {
    throw request_refused(e.what());
  } catch (const outbound_url::UrlUnresolved& e) {
    throw request_refused(e.what());
  }
  const http::Client client({.connect_timeout = outbound.connect_timeout});
  outbound_url::FetchLimits limits;
  limits.max_redirects = 10;
  limits.timeout = outbound.request_timeout;
  limits.body_cap = outbound.body_cap;
  limits.refuse_declared_over_cap = true;
  // A run passes false, as it ends on a status outside 2xx without looking at the body.
  limits.skip_error_bodies = !read_error_bodies;
  outbound_url::FetchResponse answer;
  try {
    answer = outbound_url::fetch(client, built.fetch, std::move(first), limits, outbound.policy, stop);
  } catch (const outbound_url::FetchError& e) {
    if (e.kind() == outbound_url::FetchError::Kind::Refused) throw request_refused(e.what());
    throw request_failed(e.what());
  }
  // In either case the body is not whole, so it becomes an error instead of reaching the callers
  // as a complete answer.
  if (answer.declared_over_cap || answer.cut)
    throw request_failed("the response body is larger than " + cap_text(outbound.body_cap));
  ConnectorResponse response;
  response.status = answer.head.status;
  if (auto type = answer.head.header("content-type")) response.content_type = std::string(*type);
  response.body = std::move(answer.body);
  return response;
}

// A response without a content type is decoded with an empty one. Runs, previews and on-demand
// calls all read their text through here.
std::string decoded_body(const ConnectorResponse& response) {
  return platform::charset::decode_to_utf8(response.body, response.content_type.value_or(""));
}

// Serves the preview and the on-demand call, which report the status instead of failing on it.
std::pair<std::uint16_t, bj::value> fetch_raw(const platform::Uuid& user_id,
                                              const std::optional<SuppliedValues>& supplied,
                                              platform::pg::Pool& pool, const ApiConnector& connector,
                                              const Outbound& outbound, std::stop_token stop) {
  const auto response = build_and_send(user_id, pool, connector, supplied, outbound, stop);
  const std::string text = decoded_body(response);
  bj::value body;
  try {
    body = platform::json::parse_value(text);
  } catch (const std::exception&) {
    // Text that is not JSON is kept as a JSON string so that the caller can still show it; a run
    // treats the same body as an error.
    body = bj::string(text);
  }
  return {static_cast<std::uint16_t>(response.status), std::move(body)};
}

}  // namespace zarvo_backend::services::api_connector_executor
