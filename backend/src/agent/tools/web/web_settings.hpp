#pragma once
// What the web tools take from the process: the outbound policy (allow-list and resolver) and
// the base addresses of the search services. The start-up installs them once from AppState;
// the registry's factories build each tool with what is installed, and tests build tools
// with settings of their own.

#include <chrono>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "services/outbound_url.hpp"

namespace zarvo_backend::agent::tools::web {

inline constexpr std::string_view kExaApiBaseUrl = "https://api.exa.ai";
inline constexpr std::string_view kExaMcpBaseUrl = "https://mcp.exa.ai";
inline constexpr std::string_view kYoutubeBaseUrl = "https://www.youtube.com";

// The video site: the web host of its player endpoint and the names its video links carry.
struct YoutubeSite {
  std::string base_url = std::string(kYoutubeBaseUrl);
  std::string short_host = "youtu.be";
  std::string main_domain = "youtube.com";
  std::string nocookie_domain = "youtube-nocookie.com";
};

struct WebToolSettings {
  services::outbound_url::OutboundPolicy outbound;
  std::string exa_api_base_url = std::string(kExaApiBaseUrl);
  std::string exa_mcp_base_url = std::string(kExaMcpBaseUrl);
  std::string gemini_base_url;  // empty: the Gemini API's public address
  // fetch_url's time-out (quoted in its message) and the search services' per request.
  std::chrono::milliseconds fetch_timeout{std::chrono::seconds(20)};
  std::chrono::milliseconds search_timeout{std::chrono::seconds(60)};
  YoutubeSite youtube;
  std::string oembed_base_url;  // empty: the video site's public title look-up
  // Each request of youtube_transcript_fetcher (quoted in its time-out message).
  std::chrono::milliseconds youtube_timeout{std::chrono::seconds(20)};
};

// Replaces the installed settings (at start-up, before any turn).
void install_settings(WebToolSettings settings);
// A copy of the installed settings (the defaults until something was installed).
WebToolSettings installed_settings();

// The settings' Gemini base address, or the public one.
std::string gemini_base(const WebToolSettings& settings);

}  // namespace zarvo_backend::agent::tools::web

namespace zarvo_backend::agent::tools::web {

// The answer of a POST to one of the search services.
struct PostAnswer {
  int status = 0;
  std::string body;
};

// The POST failed: before the answer's head arrived (`in_body` false: connecting, sending,
// waiting) or while its body was read.
class PostFailure : public std::runtime_error {
 public:
  PostFailure(bool in_body, std::string text) : std::runtime_error(std::move(text)), in_body_(in_body) {}
  bool in_body() const { return in_body_; }

 private:
  bool in_body_;
};

// The most of a search service's answer that is read.
inline constexpr std::size_t kMaxServiceBody = 16 * 1024 * 1024;

// POSTs `body` as JSON with the user agent "Zarvo/1.0", bounded by `timeout` from connecting
// to the body's end and by kMaxServiceBody. Throws PostFailure.
PostAnswer post_json(const platform::http_client::Client& client, const std::string& url,
                     std::vector<platform::http_client::Header> headers, std::string body,
                     std::chrono::milliseconds timeout, std::stop_token stop);

// "401 Unauthorized": the code and its reason phrase.
std::string status_words(int status);
// The first `n` characters of UTF-8 `text`.
std::string first_chars(std::string_view text, std::size_t n);

}  // namespace zarvo_backend::agent::tools::web

namespace zarvo_backend::agent::tools::web {
// A view of `text` that lives as long as the process (effect declarations hold views).
std::string_view interned(std::string_view text);
}  // namespace zarvo_backend::agent::tools::web
