#pragma once
// Live browser sessions: headless Chromium driven over its debugging pipe, each with a fresh
// profile under the browser folder's `profiles` (removed when the session ends), its egress
// policy enforced on every request it makes, and its recorded steps. At most 3 browsers run at
// a time; a launch finding them all running first ends the conversation session idle longest
// (one nothing uses), and is refused at once when there is none. A session nothing has used
// for the idle limit is ended by the registry's sweep. When this process is root the browser runs as
// an unprivileged account with its sandbox on (never without it); a browser whose sandbox cannot
// start fails its launch naming the cause. Ending a session kills the browser's process group;
// the system kills the browser when this process dies.
//
//   auto session = registry->get_or_launch(id, browser_dir, std::nullopt, false, policy);
//   auto use = session->use();                      // the sweep and the gate leave it alone
//   auto lock = session->lock();
//   auto page = session->active_page(lock);         // armed on first use
//   session->navigate(lock, page, "https://example.org/");
//   auto found = session->evaluate(lock, page, dom::tag_js(target));
//   registry->end(id);

#include <sys/types.h>

#include <atomic>
#include <boost/json/value.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "models/browser/web_flow.hpp"
#include "platform/uuid.hpp"
#include "services/browser/browser_error.hpp"
#include "services/browser/egress_policy.hpp"

namespace platform::cdp {
class Connection;
}

namespace zarvo_backend::services::browser {

// The browser folder: the system's home folder joined with "browser".
std::filesystem::path cft_base_dir(const std::filesystem::path& home);

struct LaunchSettings {
  // The browser's own binary (Debian's chromium; not the shell wrapper on PATH).
  std::filesystem::path chromium = "/usr/lib/chromium/chromium";
  // The account the browser runs as when this process is root.
  std::string account = "nobody";
  // The launch, until the browser answers on its pipe.
  std::chrono::milliseconds launch_limit{30000};
  // One protocol call.
  std::chrono::milliseconds call_limit{30000};
  // One page script (a user's regular expression may backtrack without end).
  std::chrono::milliseconds script_limit{10000};
  // How long ending a session waits for the browser to close before its group is killed.
  std::chrono::milliseconds close_grace{2000};
  // A session nothing used for this long is ended.
  std::chrono::milliseconds idle_limit{std::chrono::seconds(600)};
};

// ZARVO_CHROMIUM (the binary), ZARVO_BROWSER_ACCOUNT and ZARVO_BROWSER_IDLE_SECONDS (a whole
// number of seconds, at least 1) over the defaults.
LaunchSettings launch_settings_from_environment();

// A page of the session: its target and the flat protocol session that addresses it.
struct Page {
  std::string target_id;
  std::string session_id;
};

class BrowserSessionRegistry;
class EgressInterceptor;

// What a session is for: a conversation's browser tools, a live view the user opened, or a
// connector's replay.
enum class SessionKind { Conversation, LiveView, Replay };

// How much a session is used: holds now, and when a hold last began or ended.
struct SessionActivity {
  std::atomic<int> holds{0};
  std::atomic<std::chrono::steady_clock::rep> last_use{
      std::chrono::steady_clock::now().time_since_epoch().count()};
  void touch() { last_use.store(std::chrono::steady_clock::now().time_since_epoch().count()); }
};
class EgressProxy;

// The names of the profile folders in use, each added before its folder is made.
struct ProfileNames {
  std::mutex mutex;  // guards names; held by the sweep while it judges and removes a folder
  std::set<std::string> names;
};

class BrowserSession {
 public:
  using Lock = std::unique_lock<std::mutex>;
  ~BrowserSession();
  BrowserSession(const BrowserSession&) = delete;
  BrowserSession& operator=(const BrowserSession&) = delete;

  // A hold on the session (a tool call, a route's work, a screencast on view): while one is
  // alive the idle sweep and a full gate leave the session alone. It does not keep the session
  // from ending (an ended session closes when its last owner lets go).
  class Use {
   public:
    explicit Use(std::shared_ptr<SessionActivity> activity);
    ~Use();
    Use(Use&& other) noexcept = default;
    Use& operator=(Use&&) = delete;
    Use(const Use&) = delete;

   private:
    std::shared_ptr<SessionActivity> activity_;
  };
  Use use() { return Use(activity_); }

  // The session's lock: held by whoever drives it.
  Lock lock() { return Lock(mutex_); }

  // The session's page; the first call opens one on about:blank in the session's browser
  // context and arms it: stealth traits and user agent, the clipboard mirror and dialog
  // handling (failures of these are ignored). Throws BrowserError.
  Page active_page(Lock& lock);
  // Evaluates a script in the page and gives its value; a script that outlasts `limit` (the
  // settings' script limit when none) is ended. Throws BrowserError: "page script failed: ...",
  // "page script ended at its limit of N ms", or the protocol's error.
  boost::json::value evaluate(Lock& lock, const Page& page, const std::string& script,
                              std::optional<std::chrono::milliseconds> limit = std::nullopt);
  // Loads `url` and waits for its load event. Only http and https URLs are loaded. Throws
  // BrowserError ("only http and https pages are loaded", "navigation failed: " and the
  // browser's error text, such as net::ERR_BLOCKED_BY_CLIENT for a refused request).
  void navigate(Lock& lock, const Page& page, const std::string& url);
  // The one place a page is sent to a URL: refuses what is not http or https ("only http and
  // https pages are loaded"), then asks the browser to load it and gives the browser's error
  // text (empty when the load began) without waiting for the load. Throws BrowserError.
  std::string start_navigation(Lock& lock, const Page& page, const std::string& url);

  // The recorded steps of a live session (held under the lock).
  std::vector<models::web_flow::WebFlowStep>& trace(Lock&) { return trace_; }
  const EgressPolicy& policy() const { return policy_; }
  SessionKind kind() const { return kind_; }
  // Holds now; steady-clock time of the last use.
  const SessionActivity& activity() const { return *activity_; }
  const std::string& browser_context() const { return browser_context_; }
  const std::filesystem::path& profile_dir() const { return profile_; }
  pid_t browser_pid() const;
  // The user whose route or tool launched the session; every route of the live view and the
  // tools answer only to that user. Unset for sessions of the system's own (a connector replay).
  const std::optional<platform::Uuid>& owner() const { return owner_; }
  bool owned_by(const platform::Uuid& user) const { return owner_ && *owner_ == user; }
  // While the user has taken over the live view, the agent's browser tools leave the page alone.
  bool taken_over() const { return taken_over_.load(); }
  void set_taken_over(bool on) { taken_over_.store(on); }
  // The live view's screencast: each one opened takes the next number, and a screencast whose
  // number is no longer the latest ends (a reopened view replaces the one it left behind).
  std::uint64_t open_screencast() { return ++screencast_.value; }
  bool screencast_current(std::uint64_t n) const { return screencast_.value.load() == n; }
  // The protocol connection (for callers that send their own commands).
  platform::cdp::Connection& cdp() { return *cdp_; }

 private:
  friend class BrowserSessionRegistry;
  BrowserSession() = default;
  void launch(const std::filesystem::path& browser_dir, const std::optional<std::string>& profile_name,
              bool headed);
  void arm(const Page& page);

  std::mutex mutex_;
  LaunchSettings settings_;
  EgressPolicy policy_;
  std::filesystem::path profile_;
  bool remove_profile_ = true;
  std::unique_ptr<platform::cdp::Connection> cdp_;
  std::unique_ptr<EgressInterceptor> interceptor_;
  std::unique_ptr<EgressProxy> proxy_;
  std::string browser_context_;
  std::optional<Page> page_;
  std::vector<std::uint64_t> handlers_;
  std::vector<models::web_flow::WebFlowStep> trace_;
  std::optional<platform::Uuid> owner_;
  std::atomic<bool> taken_over_{false};
  SessionKind kind_ = SessionKind::LiveView;
  std::shared_ptr<SessionActivity> activity_ = std::make_shared<SessionActivity>();
  struct {
    std::atomic<std::uint64_t> value{0};
  } screencast_;
  // The profile's name among those in use, taken out once its folder is gone.
  std::shared_ptr<ProfileNames> in_use_;
  // The gate's place, given back when the session is released.
  std::shared_ptr<std::atomic<int>> gate_;
};

class BrowserSessionRegistry {
 public:
  static constexpr int kGateLimit = 3;

  // Starts a thread that deletes the profiles earlier runs left under `browser_dir`/profiles
  // (all but "persistent"), and the idle sweep.
  BrowserSessionRegistry(std::filesystem::path browser_dir, LaunchSettings settings = {});
  // Stops the sweep; the sessions close as their last owners let go.
  ~BrowserSessionRegistry();
  BrowserSessionRegistry(const BrowserSessionRegistry&) = delete;
  BrowserSessionRegistry& operator=(const BrowserSessionRegistry&) = delete;

  // The session with this id, launched when there is none: a place at the gate taken without
  // waiting (when every place is taken, the conversation session idle longest that nothing
  // holds is ended first; with none, "browser launch failed: Browser Session Gate is full (3
  // concurrent browsers). Close a session or try again shortly."), a fresh profile unless `profile_name`
  // names one, headless unless `headed`, every request judged by `policy`, owned by `owner` (the user whose
  // route or tool asked for it). Throws BrowserError.
  std::shared_ptr<BrowserSession> get_or_launch(const platform::Uuid& id,
                                                const std::filesystem::path& browser_dir,
                                                const std::optional<std::string>& profile_name, bool headed,
                                                EgressPolicy policy,
                                                std::optional<platform::Uuid> owner = std::nullopt,
                                                SessionKind kind = SessionKind::LiveView);
  std::shared_ptr<BrowserSession> get(const platform::Uuid& id) const;
  // Drops the registry's hold; the browser closes when the last holder lets go. An unknown id
  // does nothing.
  void end(const platform::Uuid& id);

  const std::filesystem::path& browser_dir() const { return browser_dir_; }
  const LaunchSettings& settings() const { return settings_; }
  // Browsers running now (their gate places).
  int running() const { return gate_->load(); }

  // Ends every session that nothing holds and nothing used for the idle limit. Run by the
  // registry's sweep; returns how many it ended.
  int end_idle();

  // The user's live allow-list, shared by the live sessions of the user.
  std::shared_ptr<LiveAllowList> allow_list(const platform::Uuid& user);
  // Replaces the user's live list with what `read` gives (the stored list, read after a change
  // was committed); refreshes run one at a time, so the last to read is the last to write. Then
  // ends the connections of the user's sessions that the list no longer admits. What `read`
  // throws is passed on.
  void refresh_allow_list(const platform::Uuid& user,
                          const std::function<std::vector<platform::net::Cidr>()>& read);

 private:
  // Ends the conversation session idle longest that nothing holds; false when there is none.
  bool end_longest_idle_conversation();

  std::filesystem::path browser_dir_;
  LaunchSettings settings_;
  std::shared_ptr<std::atomic<int>> gate_ = std::make_shared<std::atomic<int>>(0);
  // The profile folders this registry's sessions use: the start-up sweep leaves them alone.
  std::shared_ptr<ProfileNames> profiles_ = std::make_shared<ProfileNames>();
  mutable std::mutex mutex_;  // guards sessions_ and allow_lists_
  std::map<platform::Uuid, std::shared_ptr<BrowserSession>> sessions_;
  std::map<platform::Uuid, std::shared_ptr<LiveAllowList>> allow_lists_;
  std::mutex refresh_mutex_;  // held by one refresh of a live list from its read to its replace
  std::jthread sweep_;
};

}  // namespace zarvo_backend::services::browser
