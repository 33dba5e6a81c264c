/*
 * Plays the consent, token and API sides of Google, LinkedIn and Reddit on one scripted server and
 * tells them apart by path. A consent request is redirected back with a fresh code, a token
 * request trades a code or refresh token for a numbered access token, and the API paths want a
 * bearer with that token's prefix. Replies scripted for a path come before the built-in ones.
 * Requests are answered on the server's connection threads, so options, scripts, counters and
 * stored messages are shared with the test under one mutex.
 */
#include "support/fake_oauth_provider.hpp"

#include <boost/json.hpp>

#include "platform/crypto.hpp"
#include "platform/http.hpp"

namespace zarvo_test {

namespace bj = boost::json;

namespace {

std::string path_of(const std::string& target) {
  // Without a '?', find gives npos and substr returns the whole target.
  return target.substr(0, target.find('?'));
}

std::string query_of(const std::string& target) {
  auto at = target.find('?');
  return at == std::string::npos ? std::string() : target.substr(at + 1);
}

Reply refused(int status, const std::string& why) {
  return Reply::json(status, bj::serialize(bj::object{{"error", why}}));
}

}  // namespace

FormPairs parse_form(std::string_view body) {
  FormPairs pairs;
  std::size_t start = 0;
  // An empty body gives no pairs, but a trailing '&' gives one more, empty piece: in "a=1&" start
  // becomes 4, equal to the size, where substr is still valid.
  while (start <= body.size() && !body.empty()) {
    auto end = body.find('&', start);
    auto piece = body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    auto eq = piece.find('=');
    pairs.emplace_back(
        platform::http::percent_decode(piece.substr(0, eq), true),
        eq == std::string_view::npos ? "" : platform::http::percent_decode(piece.substr(eq + 1), true));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return pairs;
}

std::optional<std::string> form_value(const FormPairs& form, std::string_view name) {
  // The first field of that name wins; no value means the field is absent, which differs from one
  // sent empty.
  for (const auto& [key, value] : form)
    if (key == name) return value;
  return std::nullopt;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  // The URL form uses '-' and '_' for '+' and '/', and is expected here without padding, so a text
  // with any of the standard characters is refused.
  if (text.find_first_of("+/=") != std::string_view::npos) return std::nullopt;
  // Rebuilt in the standard alphabet and padded to a multiple of four for the decoder: "_-8"
  // becomes "/+8=".
  std::string standard(text);
  for (auto& c : standard) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (standard.size() % 4 != 0) standard.push_back('=');
  auto bytes = platform::crypto::base64_decode(standard);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

FakeOAuthProvider::FakeOAuthProvider(FakeOAuthOptions options) : options_(std::move(options)) {
  // The responder keeps `this`, so this object must stay at its address for as long as the server
  // may call it.
  server_.set_responder([this](const RecordedRequest& request) { return answer(request); });
}

zarvo_backend::services::integrations::ProviderEndpoints FakeOAuthProvider::endpoints() const {
  zarvo_backend::services::integrations::ProviderEndpoints e;
  e.google_auth_url = e.google_token_url = e.google_api_url = e.gmail_api_url = server_.url();
  e.linkedin_url = e.linkedin_api_url = server_.url();
  e.reddit_url = e.reddit_oauth_url = server_.url();
  return e;
}

void FakeOAuthProvider::script(const std::string& path, Reply reply) {
  std::lock_guard lock(mutex_);
  // Replies for one path are used once each, in the order given. The path is compared without its
  // query, so it has to be given without one.
  scripted_[path].push_back(std::move(reply));
}

void FakeOAuthProvider::set_options(FakeOAuthOptions options) {
  std::lock_guard lock(mutex_);
  options_ = std::move(options);
}

std::vector<RecordedRequest> FakeOAuthProvider::requests_to(std::string_view path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : server_.requests())
    if (path_of(r.target) == path) out.push_back(r);
  return out;
}

std::vector<std::string> FakeOAuthProvider::gmail_messages() const {
  std::lock_guard lock(mutex_);
  return gmail_messages_;
}

int FakeOAuthProvider::tokens_issued() const {
  std::lock_guard lock(mutex_);
  return issued_;
}

// Reads the options and advances the token counter without locking, so the caller must hold the
// mutex, as answer() does. The first check that fails decides the refusal.
Reply FakeOAuthProvider::token_answer(const RecordedRequest& request, std::string_view path) {
  if (request.method != "POST") return refused(405, "method");
  // The comparison is exact, so a content type with a charset parameter is refused too.
  if (request.header("content-type") != "application/x-www-form-urlencoded")
    return refused(400, "not a form");
  auto form = parse_form(request.body);
  // Reddit authenticates the client with HTTP basic authentication, the others in the form.
  if (path == "/api/v1/access_token") {
    std::string pair = options_.client_id + ":" + options_.client_secret;
    auto expected = "Basic " + platform::crypto::base64_encode(std::span<const std::uint8_t>(
                                   reinterpret_cast<const std::uint8_t*>(pair.data()), pair.size()));
    // A missing header is an empty optional, which is unequal to any string, so absent credentials
    // are refused like wrong ones. The same holds for the form fields below.
    if (request.header("authorization") != expected) return refused(401, "bad client authentication");
    if (form_value(form, "client_secret")) return refused(400, "secret in the form");
  } else if (form_value(form, "client_id") != options_.client_id ||
             form_value(form, "client_secret") != options_.client_secret) {
    return refused(401, "bad client");
  }
  auto grant = form_value(form, "grant_type");
  if (grant == "authorization_code") {
    // rfind from position 0 can match only at the start, so this is a prefix test; the number
    // after "code-" is not compared with the codes handed out.
    if (!form_value(form, "code") || form_value(form, "code")->rfind("code-", 0) != 0)
      return refused(400, "invalid_grant");
  } else if (grant == "refresh_token") {
    if (!form_value(form, "refresh_token")) return refused(400, "no refresh token");
  } else {
    return refused(400, "unsupported_grant_type");
  }
  // Reached only after all the checks, so refused exchanges and scripted replies do not count. The
  // first success gives "access-1".
  ++issued_;
  bj::object body{{"access_token", "access-" + std::to_string(issued_)},
                  {"expires_in", options_.expires_in},
                  {"token_type", "Bearer"}};
  // The refresh token has the same number as its access token. A refresh grant returns none, so
  // the client has to keep the one it holds.
  if (grant == "authorization_code" && options_.issue_refresh_token)
    body["refresh_token"] = "refresh-" + std::to_string(issued_);
  return Reply::json(200, bj::serialize(body));
}

std::optional<Reply> FakeOAuthProvider::answer(const RecordedRequest& request) {
  // Held for the whole answer, so requests on different connections are handled one at a time and
  // token_answer can rely on the lock.
  std::lock_guard lock(mutex_);
  const auto path = path_of(request.target);
  // A scripted reply skips every check below, so it can imitate any failure. Once the path's queue
  // is empty, the built-in answers apply again.
  if (auto found = scripted_.find(path); found != scripted_.end() && !found->second.empty()) {
    auto reply = std::move(found->second.front());
    found->second.pop_front();
    return reply;
  }
  // Consent pages: straight back to the application with a code and the state.
  if (path == "/o/oauth2/v2/auth" || path == "/oauth/v2/authorization" || path == "/api/v1/authorize") {
    auto query = query_of(request.target);
    auto pairs = parse_form(query);
    auto redirect = form_value(pairs, "redirect_uri");
    auto state = form_value(pairs, "state");
    if (!redirect || !state || form_value(pairs, "client_id") != options_.client_id)
      return refused(400, "bad consent request");
    Reply back = Reply::text(302, "");
    // With state "s", the first consent leads to the redirect address followed by
    // "?code=code-1&state=s".
    back.header("Location", *redirect + "?code=code-" + std::to_string(++codes_) + "&state=" + *state);
    return back;
  }
  if (path == "/token" || path == "/oauth/v2/accessToken" || path == "/api/v1/access_token")
    return token_answer(request, path);

  // From here on a bearer is needed whatever the path, so an unknown path without one gets 401 and
  // not the server's fallback. Only the prefix is tested, so earlier tokens keep working.
  auto bearer = request.header("authorization").value_or("");
  if (bearer.rfind("Bearer access-", 0) != 0) return refused(401, "no token");
  if (path == "/oauth2/v2/userinfo")
    return Reply::json(200, R"({"email":"alice@example.com","name":"Alice Example","id":"1"})");
  if (path == "/v2/userinfo") return Reply::json(200, R"({"sub":"member-7","name":"Alice Example"})");
  if (path == "/api/v1/me") {
    if (request.header("user-agent") != "Zarvo/1.0 (Zarvo agent Reddit integration)")
      return refused(403, "no user agent");
    return Reply::json(200, R"({"name":"alice_r","id":"t2"})");
  }
  if (path == "/gmail/v1/users/me/messages/send") {
    boost::system::error_code ec;
    auto body = bj::parse(request.body, ec);
    // Malformed JSON is reported through `ec` instead of an exception, and `ec` is tested before
    // the value is used. A parse error, a body that is no object and a missing member all leave a
    // null pointer, refused below.
    const bj::value* raw = !ec && body.is_object() ? body.as_object().if_contains("raw") : nullptr;
    if (raw == nullptr || !raw->is_string()) return refused(400, "no raw");
    auto message = base64url_decode(std::string(raw->as_string()));
    if (!message) return refused(400, "raw is not base64url");
    // Stored decoded, so a test can read the message text directly.
    gmail_messages_.push_back(*message);
    return Reply::json(200, R"({"id":"msg-)" + std::to_string(++messages_) + R"(","threadId":"t"})");
  }
  if (path == "/rest/posts") {
    // Both headers must match exactly; a missing one is refused like a wrong value.
    if (request.header("linkedin-version") != "202401") return refused(426, "version header");
    if (request.header("x-restli-protocol-version") != "2.0.0") return refused(400, "protocol header");
    return Reply::text(201, "");
  }
  if (path == "/api/submit") {
    if (request.header("user-agent") != "Zarvo/1.0 (Zarvo agent Reddit integration)")
      return refused(403, "no user agent");
    auto form = parse_form(request.body);
    // The form's `sr` value is built into the returned link, so a test can see that it arrived.
    return Reply::json(
        200, bj::serialize(bj::object{
                 {"json", bj::object{{"errors", bj::array{}},
                                     {"data", bj::object{{"url", "https://reddit.example/r/" +
                                                                     form_value(form, "sr").value_or("") +
                                                                     "/comments/1"}}}}}}));
  }
  // Hands the request back to the server, whose queue and then fallback answer it.
  return std::nullopt;
}

}  // namespace zarvo_test
