// The OAuth connection routes of Gmail, LinkedIn and Reddit.
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <functional>

#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "error.hpp"
#include "long_work.hpp"
#include "models/integrations/integration_records.hpp"
#include "platform/request_readers.hpp"
#include "routes/handler_support.hpp"
#include "routes/integrations/integrations.hpp"
#include "services/integrations/gmail_service.hpp"
#include "services/integrations/linkedin_service.hpp"
#include "services/integrations/oauth_common.hpp"
#include "services/integrations/reddit_service.hpp"
#include "services/vault/credential_service.hpp"

namespace zarvo_backend::routes::integrations {

namespace http = platform::http;
namespace json = boost::json;
namespace gmail = services::gmail_service;
namespace linkedin = services::linkedin_service;
namespace reddit = services::reddit_service;
using error::AppError;
using services::integrations::ProviderEndpoints;

namespace {

// Gives the acting user for the consent, status, config and disconnect routes. The callbacks do
// not use it, since they learn their user from the redeemed state.
platform::Uuid caller_of(const AppState& state, const http::Request& request) {
  return auth::from_request_parts(request, state).user_id;
}

// Wraps a hand-built object as a 200 answer, for the replies here that have no record type of
// their own.
http::Response json_object(const json::object& object) {
  return http::Response::json(200, json::serialize(object));
}

// One consent address, two ways to deliver it. With redirect set the browser is sent on with a
// 307; otherwise the client gets the address under url and opens it itself.
http::Response consent_answer(bool redirect, const std::string& url) {
  if (redirect) return http::Response::redirect(307, url);
  json::object answer;
  answer["url"] = url;
  return json_object(answer);
}

using Exchange = std::function<void(platform::pg::Pool&, const ProviderEndpoints&, const platform::Uuid&,
                                    const std::string&)>;

// The callback: the state is redeemed here, at once, so that of two callbacks with one state
// exactly one goes on; the code exchange and the account lookup run in a task of their own
// behind a deferred answer. A client that leaves does not stop it: the code is good once, and
// the connection is kept when it completes.
http::Response complete_connection(const AppState& state, http::Request& request,
                                   std::string_view integration, std::string_view display_name,
                                   Exchange exchange) {
  // Supplies the state that is redeemed next and the code that is later moved into the task.
  auto params = http::read_query<models::integrations::OAuthCallbackParams>(request.query);
  // This must stay outside the task: a state that is not pending throws here, before any exchange
  // is queued. The user it yields is the one who began the consent, whoever is signed in to the
  // browser that makes the callback.
  auto user = redeem_oauth_state(state, integration, params.state);
  return http::defer_to(
      long_work::general(), http::OnLeave::RunOn,
      [pool = state.pool, endpoints = state.integration_endpoints, user, code = std::move(params.code),
       exchange = std::move(exchange), name = std::string(display_name)](std::stop_token) {
        // The task works on its own copies of the endpoints, user, code and display name, because
        // the request and the string views may be gone by the time it runs. If the exchange
        // throws, the success page below is not reached.
        exchange(*pool, endpoints, user, code);
        // Answers with HTML and not JSON, because this reply is shown in the browser window that
        // the provider sent back.
        return http::Response::html(200, services::oauth_common::success_page(name));
      });
}

// Disconnecting means deleting the vault entry of that name. The callers pass the token names,
// such as linkedin, and not linkedin_config, so a user's app config entry is not what is named for
// deletion.
http::Response disconnected(const AppState& state, http::Request& request, std::string_view service_name) {
  auto user = caller_of(state, request);
  services::credential_service::delete_credential(*state.pool, user, service_name);
  json::object answer;
  answer["disconnected"] = json::string_view(service_name.data(), service_name.size());
  return json_object(answer);
}

// Shared by the LinkedIn and Reddit config checks. It reports only whether a config exists and
// gives out none of its values.
http::Response configured(bool is_configured) {
  json::object answer;
  answer["configured"] = is_configured;
  return json_object(answer);
}

// Confirms a save without echoing the client secret that was just sent.
http::Response saved() {
  json::object answer;
  answer["saved"] = true;
  return json_object(answer);
}

// Gmail's app config comes from the process environment, so it is the same for every user, while
// LinkedIn and Reddit load one per user from the database.
http::Response gmail_consent(const AppState& state, http::Request& request, bool redirect) {
  auto user = caller_of(state, request);
  auto config = gmail::GmailConfig::from_env();
  // Issued only after the config has been loaded, so a failure to load it leaves no pending state
  // behind. The LinkedIn and Reddit versions keep the same order.
  auto oauth_state = issue_oauth_state(state, "gmail", user);
  return consent_answer(redirect, gmail::build_auth_url(state.integration_endpoints, config, oauth_state));
}

http::Response linkedin_consent(const AppState& state, http::Request& request, bool redirect) {
  auto user = caller_of(state, request);
  // Loaded for the acting user, so each user's consent goes through the app that this user has
  // saved.
  auto config = linkedin::LinkedInConfig::from_db(*state.pool, user);
  auto oauth_state = issue_oauth_state(state, "linkedin", user);
  return consent_answer(redirect, linkedin::build_auth_url(state.integration_endpoints, config, oauth_state));
}

http::Response reddit_consent(const AppState& state, http::Request& request, bool redirect) {
  auto user = caller_of(state, request);
  auto config = reddit::RedditConfig::from_db(*state.pool, user);
  // The name given here has to equal the one reddit_callback passes, or the state will not be
  // found when the provider returns.
  auto oauth_state = issue_oauth_state(state, "reddit", user);
  return consent_answer(redirect, reddit::build_auth_url(state.integration_endpoints, config, oauth_state));
}

}  // namespace

std::string issue_oauth_state(const AppState& state, std::string_view integration,
                              const platform::Uuid& user_id) {
  // The table is reached through a pointer, so it can change although AppState is const here. It
  // must be the same table that redeem_oauth_state reads, since a consent and its callback are
  // separate requests.
  return state.oauth_states->issue(integration, user_id);
}

platform::Uuid redeem_oauth_state(const AppState& state, std::string_view integration,
                                  std::string_view oauth_state) {
  // An empty result covers each reason for refusal, whether the state is unknown, already used or
  // issued for another integration. The caller sees one message for all of them.
  auto user = state.oauth_states->redeem(integration, oauth_state);
  if (!user) throw AppError::bad_request("Invalid OAuth state");
  return *user;
}

// Meant for direct navigation, because the answer is a redirect; gmail_auth_url runs the same
// steps for a client that wants the address as data.
http::Response gmail_auth(const AppState& state, http::Request& request) {
  return gmail_consent(state, request, true);
}
http::Response gmail_auth_url(const AppState& state, http::Request& request) {
  return gmail_consent(state, request, false);
}
http::Response gmail_callback(const AppState& state, http::Request& request) {
  // The first name is the key the state was issued under and must match gmail_consent. The second
  // is only the text for the success page.
  return complete_connection(state, request, "gmail", "Gmail", gmail::handle_callback);
}
http::Response gmail_status(const AppState& state, http::Request& request) {
  // The service builds the status object itself, so its fields are set there and passed through
  // here unchanged.
  return json_object(gmail::get_status(*state.pool, caller_of(state, request)));
}
http::Response gmail_disconnect(const AppState& state, http::Request& request) {
  return disconnected(state, request, "gmail");
}

http::Response linkedin_config_status(const AppState& state, http::Request& request) {
  return configured(linkedin::is_configured(*state.pool, caller_of(state, request)));
}
http::Response linkedin_save_config(const AppState& state, http::Request& request) {
  auto user = caller_of(state, request);
  auto body = json_body<models::integrations::LinkedInConfigRequest>(request);
  // The braces fill the config by position and all three values are text, so a swapped pair would
  // still compile. Keep the order client_id, client_secret, redirect_uri.
  linkedin::save_config(*state.pool, user, {body.client_id, body.client_secret, body.redirect_uri});
  return saved();
}
http::Response linkedin_auth(const AppState& state, http::Request& request) {
  return linkedin_consent(state, request, true);
}
http::Response linkedin_auth_url(const AppState& state, http::Request& request) {
  return linkedin_consent(state, request, false);
}
http::Response linkedin_callback(const AppState& state, http::Request& request) {
  // Of the three callbacks' differences, the handler passed last is the one that matters most: it
  // does the exchange for this provider, while the redeeming and the deferral are shared.
  return complete_connection(state, request, "linkedin", "LinkedIn", linkedin::handle_callback);
}
http::Response linkedin_status(const AppState& state, http::Request& request) {
  return json_object(linkedin::get_status(*state.pool, caller_of(state, request)));
}
http::Response linkedin_disconnect(const AppState& state, http::Request& request) {
  return disconnected(state, request, "linkedin");
}

http::Response reddit_config_status(const AppState& state, http::Request& request) {
  return configured(reddit::is_configured(*state.pool, caller_of(state, request)));
}
http::Response reddit_save_config(const AppState& state, http::Request& request) {
  auto user = caller_of(state, request);
  auto body = json_body<models::integrations::RedditConfigRequest>(request);
  // Takes the three values as separate arguments where the LinkedIn call takes one config object.
  // The order is the same and, again, the compiler would not notice a swap.
  reddit::save_config(*state.pool, user, body.client_id, body.client_secret, body.redirect_uri);
  return saved();
}
http::Response reddit_auth(const AppState& state, http::Request& request) {
  return reddit_consent(state, request, true);
}
http::Response reddit_auth_url(const AppState& state, http::Request& request) {
  return reddit_consent(state, request, false);
}
http::Response reddit_callback(const AppState& state, http::Request& request) {
  // The name reddit must agree with reddit_consent, just as the Gmail and LinkedIn pairs must
  // agree with theirs.
  return complete_connection(state, request, "reddit", "Reddit", reddit::handle_callback);
}
http::Response reddit_status(const AppState& state, http::Request& request) {
  return json_object(reddit::get_status(*state.pool, caller_of(state, request)));
}
http::Response reddit_disconnect(const AppState& state, http::Request& request) {
  return disconnected(state, request, "reddit");
}

// Also registers the credential vault handlers, which are defined apart from the OAuth ones but
// share this namespace, so a single call brings up everything under /api/integrations.
void register_routes(RouteRegistry& registry) {
  registry.add("GET", "/api/integrations/credentials", list_credentials);
  registry.add("POST", "/api/integrations/credentials", store_credential);
  registry.add("DELETE", "/api/integrations/credentials/{service_name}", delete_credential);
  registry.add("GET", "/api/integrations/linkedin/config", linkedin_config_status);
  registry.add("POST", "/api/integrations/linkedin/config", linkedin_save_config);
  registry.add("GET", "/api/integrations/linkedin/auth", linkedin_auth);
  registry.add("GET", "/api/integrations/linkedin/auth_url", linkedin_auth_url);
  // The provider sends the browser here after consent, so the redirect_uri a user saves in the
  // config has to lead to this path for the connection to be completed.
  registry.add("GET", "/api/integrations/linkedin/callback", linkedin_callback);
  registry.add("GET", "/api/integrations/linkedin/status", linkedin_status);
  registry.add("POST", "/api/integrations/linkedin/disconnect", linkedin_disconnect);
  registry.add("GET", "/api/integrations/reddit/config", reddit_config_status);
  registry.add("POST", "/api/integrations/reddit/config", reddit_save_config);
  registry.add("GET", "/api/integrations/reddit/auth", reddit_auth);
  registry.add("GET", "/api/integrations/reddit/auth_url", reddit_auth_url);
  registry.add("GET", "/api/integrations/reddit/callback", reddit_callback);
  registry.add("GET", "/api/integrations/reddit/status", reddit_status);
  registry.add("POST", "/api/integrations/reddit/disconnect", reddit_disconnect);
  // Gmail gets no config routes, unlike the two providers above, because nothing about its app is
  // stored per user.
  registry.add("GET", "/api/integrations/gmail/auth", gmail_auth);
  registry.add("GET", "/api/integrations/gmail/auth_url", gmail_auth_url);
  registry.add("GET", "/api/integrations/gmail/callback", gmail_callback);
  registry.add("GET", "/api/integrations/gmail/status", gmail_status);
  // Disconnecting is a POST because it deletes an entry, while the consent and callback routes are
  // GET so that a browser can follow them as links.
  registry.add("POST", "/api/integrations/gmail/disconnect", gmail_disconnect);
}

}  // namespace zarvo_backend::routes::integrations
