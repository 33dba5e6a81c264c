/*
 * Keeps the process-wide copy of the web tools' settings and holds the helpers those tools share.
 * Settings go in and come out by value under one mutex, so a reader never sees a half-replaced
 * set. post_json() gathers a streamed answer through callbacks that write into its own locals, and
 * turns the client's http::Error into a PostFailure.
 */
#include "agent/tools/web/web_settings.hpp"

#include <mutex>
#include <set>

#include "llm_core/gemini.hpp"

namespace zarvo_backend::agent::tools::web {

namespace {

struct Installed {
  std::mutex mutex;  // guards settings
  WebToolSettings settings;
};

// The local static is built on first use, so the order in which other statics are initialised does
// not matter.
Installed& installed() {
  static Installed kInstalled;
  return kInstalled;
}

}  // namespace

void install_settings(WebToolSettings settings) {
  std::lock_guard lock(installed().mutex);
  installed().settings = std::move(settings);
}

WebToolSettings installed_settings() {
  std::lock_guard lock(installed().mutex);
  return installed().settings;
}

std::string gemini_base(const WebToolSettings& settings) {
  return settings.gemini_base_url.empty() ? std::string(zarvo_llm_core::gemini::kBaseUrl)
                                          : settings.gemini_base_url;
}

}  // namespace zarvo_backend::agent::tools::web

namespace zarvo_backend::agent::tools::web {

namespace http = platform::http_client;

PostAnswer post_json(const http::Client& client, const std::string& url, std::vector<http::Header> headers,
                     std::string body, std::chrono::milliseconds timeout, std::stop_token stop) {
  http::Request request{.method = "POST", .url = url, .headers = std::move(headers), .body = std::move(body)};
  request.headers.emplace_back("Content-Type", "application/json");
  request.headers.emplace_back("User-Agent", "Zarvo/1.0");
  PostAnswer answer;
  bool head_seen = false;
  // Fixed once, before the request; the callback keeps returning this instant, so data that
  // trickles in does not extend the time allowed.
  const auto deadline = http::Clock::now() + timeout;
  http::StreamCallbacks callbacks;
  callbacks.on_head = [&](const http::ResponseHead& head) {
    head_seen = true;
    answer.status = head.status;
    return true;
  };
  bool too_large = false;
  callbacks.on_data = [&](std::string_view block) {
    // Tested before appending, so the body never passes the limit, and one of exactly 16 MiB still
    // fits. too_large lets the catch block name this reason in place of the client's own text.
    if (answer.body.size() + block.size() > kMaxServiceBody) {
      too_large = true;
      return false;
    }
    answer.body.append(block);
    return true;
  };
  callbacks.deadline = [&]() -> std::optional<http::Clock::time_point> { return deadline; };
  try {
    client.stream(request, callbacks, stop);
  } catch (const http::Error& e) {
    if (too_large)
      throw PostFailure(true, "the answer is larger than " + std::to_string(kMaxServiceBody) + " bytes");
    std::string text = e.what();
    if (e.kind() == http::Error::Kind::Deadline) text = "operation timed out";
    throw PostFailure(head_seen, text);
  }
  return answer;
}

std::string status_words(int status) {
  const std::string_view phrase = http::reason_phrase(status);
  return std::to_string(status) + " " + std::string(phrase.empty() ? "<unknown status code>" : phrase);
}

std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size() && seen < n; ++seen) {
    // One step takes a lead byte and its continuation bytes (10xxxxxx), so no character is cut:
    // with n = 2, "aéb" gives the three bytes of "aé".
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(text.substr(0, i));
}

}  // namespace zarvo_backend::agent::tools::web

namespace zarvo_backend::agent::tools::web {

// Set nodes stay where they are when others are added and nothing is erased, so the views handed
// out stay valid.
std::string_view interned(std::string_view text) {
  static std::mutex mutex;  // guards texts
  static std::set<std::string, std::less<>> texts;
  std::lock_guard lock(mutex);
  auto it = texts.find(text);
  if (it == texts.end()) it = texts.emplace(text).first;
  return *it;
}

}  // namespace zarvo_backend::agent::tools::web
