/*
 * Reads the outbound settings from environment variables into AppState, then copies them from
 * there into the web and messaging tools. Bad values do not stop start-up: each adds a warning to
 * the returned list. read_outbound_environment has to run before install_web_tool_settings, which
 * passes on whatever the state holds at that moment.
 */
#include "outbound_environment.hpp"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "agent/tools/integrations/messaging_tools.hpp"
#include "agent/tools/web/web_settings.hpp"
#include "services/outbound_url.hpp"

namespace zarvo_backend {

namespace {

// A variable set to empty text counts as unset. The text is copied because getenv returns storage
// that later environment changes may overwrite.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

// A base address: http(s) with a host, without a trailing slash.
void read_base(const char* name, std::string& target, std::vector<std::string>& warnings) {
  auto value = variable(name);
  if (!value) return;
  try {
    auto url = services::outbound_url::parse_url(*value);
    if ((url.scheme == "http" || url.scheme == "https") && url.has_host) {
      while (value->size() > 1 && value->back() == '/') value->pop_back();
      target = *value;
      return;
    }
  } catch (const services::outbound_url::UrlInvalid&) {
  }
  // `target` has not been touched here, so the message names the address that stays in use.
  warnings.push_back(std::string(name) + " is not an http(s) URL; using " + target);
}

}  // namespace

std::vector<std::string> read_outbound_environment(AppState& state) {
  std::vector<std::string> warnings;
  if (auto allow = variable("ZARVO_OUTBOUND_ALLOW_CIDRS")) {
    try {
      state.outbound_allow = platform::net::parse_cidr_list(*allow);
    } catch (const std::invalid_argument& e) {
      // One bad range drops the whole list, including anything `state` held before.
      state.outbound_allow.clear();
      warnings.push_back(std::string("ZARVO_OUTBOUND_ALLOW_CIDRS ignored: ") + e.what());
    }
  }
  if (auto timeout = variable("ZARVO_SYNC_REMOTE_TIMEOUT_MS")) {
    const auto& text = *timeout;
    // Nine digits at most keeps stoll within range. `variable` never returns empty text, so it has
    // at least one digit to read. "5000" sets all four timeouts to 5 seconds; "5s" and "-5" are
    // ignored with a warning.
    if (text.size() <= 9 &&
        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      const std::chrono::milliseconds each(std::stoll(text));
      state.sync_remote_timeouts = {each, each, each, each};
    } else {
      warnings.push_back("ZARVO_SYNC_REMOTE_TIMEOUT_MS is not a number of milliseconds; ignored");
    }
  }
  read_base("ZARVO_GEMINI_URL", state.gemini_base_url, warnings);
  read_base("ZARVO_OEMBED_URL", state.oembed_base_url, warnings);
  read_base("ZARVO_EXA_API_URL", state.exa_api_base_url, warnings);
  read_base("ZARVO_EXA_MCP_URL", state.exa_mcp_base_url, warnings);
  read_base("ZARVO_YOUTUBE_URL", state.youtube_base_url, warnings);
  // A reference, so the calls below write straight into `state`.
  auto& providers = state.integration_endpoints;
  read_base("ZARVO_GOOGLE_AUTH_URL", providers.google_auth_url, warnings);
  read_base("ZARVO_GOOGLE_TOKEN_URL", providers.google_token_url, warnings);
  read_base("ZARVO_GOOGLE_API_URL", providers.google_api_url, warnings);
  read_base("ZARVO_GMAIL_API_URL", providers.gmail_api_url, warnings);
  read_base("ZARVO_LINKEDIN_URL", providers.linkedin_url, warnings);
  read_base("ZARVO_LINKEDIN_API_URL", providers.linkedin_api_url, warnings);
  read_base("ZARVO_REDDIT_URL", providers.reddit_url, warnings);
  read_base("ZARVO_REDDIT_OAUTH_URL", providers.reddit_oauth_url, warnings);
  read_base("ZARVO_TELEGRAM_API_URL", providers.telegram_api_url, warnings);
  return warnings;
}

// The tools get copies, so a later change to `state` reaches them only through another call. The
// sync timeouts are not passed on here.
void install_web_tool_settings(const AppState& state) {
  agent::tools::web::WebToolSettings settings;
  settings.outbound.allow = state.outbound_allow;
  settings.gemini_base_url = state.gemini_base_url;
  settings.exa_api_base_url = state.exa_api_base_url;
  settings.exa_mcp_base_url = state.exa_mcp_base_url;
  settings.youtube.base_url = state.youtube_base_url;
  settings.oembed_base_url = state.oembed_base_url;
  agent::tools::web::install_settings(std::move(settings));
  agent::tools::messaging::install_endpoints(state.integration_endpoints);
}

}  // namespace zarvo_backend
