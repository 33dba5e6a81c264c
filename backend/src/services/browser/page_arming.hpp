#pragma once
// What a browser and its pages are armed with: the egress interceptor (every paused request
// continued or failed by the session's policy, refusals logged "[browser-egress] BLOCKED …"),
// and for each page the stealth traits, the user agent, the clipboard mirror
// (`window.__qelmarClipboard`) and dialog handling.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "services/browser/egress_policy.hpp"

namespace platform::cdp {
class Connection;
}

namespace zarvo_backend::services::browser {

// Judges the requests the browser pauses, on a thread of its own (a name's resolution may take
// seconds, which the pipe's reader must not wait for). Names resolved are kept for 30 seconds.
class EgressInterceptor {
 public:
  EgressInterceptor(platform::cdp::Connection& cdp, EgressPolicy policy);
  // Stops listening; a request still paused is failed.
  ~EgressInterceptor();
  // Sends Fetch.enable for every request of the browser and starts judging. Throws
  // BrowserError: "Fetch.enable failed: " or "Fetch listener failed: " and the cause.
  void attach(std::chrono::milliseconds limit);

 private:
  struct Paused {
    std::string request_id;
    std::string method;
    std::string url;
    std::string session_id;
  };
  void work(std::stop_token stop);
  std::vector<platform::net::Address> resolve_cached(const std::string& host);

  platform::cdp::Connection& cdp_;
  EgressPolicy policy_;
  std::uint64_t handler_ = 0;
  std::mutex mutex_;  // guards queue_
  std::condition_variable_any wake_;
  std::deque<Paused> queue_;
  std::map<std::string, std::pair<std::chrono::steady_clock::time_point, std::vector<platform::net::Address>>>
      cache_;
  std::jthread worker_;
};

namespace arming {

inline constexpr const char* kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/131.0.0.0 Safari/537.36";

const std::string& stealth_script();
const std::string& clipboard_script();
const std::string& dialog_script();
// Registers `script` for every new document of the page and runs it once in the current one.
// Throws platform::cdp::CdpError.
void apply_script(platform::cdp::Connection& cdp, const std::string& session_id, const std::string& script,
                  std::chrono::milliseconds limit);
// The user agent and its client hints. Throws platform::cdp::CdpError.
void set_user_agent(platform::cdp::Connection& cdp, const std::string& session_id,
                    std::chrono::milliseconds limit);
// Accepts every JavaScript dialog of the page (without prompt text). Returns the handler's id.
std::uint64_t auto_accept_dialogs(platform::cdp::Connection& cdp, const std::string& session_id);

}  // namespace arming

}  // namespace zarvo_backend::services::browser
