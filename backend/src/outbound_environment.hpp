#pragma once
// The outbound settings of the process, read once at start-up: ZARVO_OUTBOUND_ALLOW_CIDRS (the
// address ranges that pass the outbound screen whatever their class), ZARVO_GEMINI_URL,
// ZARVO_EXA_API_URL and ZARVO_EXA_MCP_URL (base addresses of the web tools' services),
// ZARVO_OEMBED_URL (the video site's title look-up), and the
// OAuth integrations' provider hosts: ZARVO_GOOGLE_AUTH_URL, ZARVO_GOOGLE_TOKEN_URL,
// ZARVO_GOOGLE_API_URL, ZARVO_GMAIL_API_URL, ZARVO_LINKEDIN_URL, ZARVO_LINKEDIN_API_URL,
// ZARVO_REDDIT_URL, ZARVO_REDDIT_OAUTH_URL, and the Telegram Bot API host ZARVO_TELEGRAM_API_URL.

#include <string>
#include <vector>

#include "app_state.hpp"

namespace zarvo_backend {

// Fills the outbound members of `state` from the environment. A bad allow-list leaves the list
// empty (nothing private is reachable) and is returned as a warning, as is a base address
// that is not an http(s) URL (the default stays).
std::vector<std::string> read_outbound_environment(AppState& state);

// Hands the outbound members of `state` to the web tools and the provider hosts to the messaging
// tools (before any turn runs).
void install_web_tool_settings(const AppState& state);

}  // namespace zarvo_backend
