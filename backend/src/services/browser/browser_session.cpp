#include "services/browser/browser_session.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stop_token>

#include "platform/cdp.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "services/browser/egress_proxy.hpp"
#include "services/browser/page_arming.hpp"
#include "services/outbound_url.hpp"

namespace zarvo_backend::services::browser {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace cdp = platform::cdp;
namespace process = platform::process;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "browser";

bool valid_profile_name(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (unsigned char c : name)
    if (!(std::isalnum(c) || c == '-' || c == '_')) return false;
  return true;
}

// The last lines of the browser's standard error that say something (not its bus noise).
std::string error_tail(const fs::path& log_path) {
  std::ifstream in(log_path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.find("dbus") != std::string::npos ||
        line.find("Fontconfig") != std::string::npos)
      continue;
    lines.push_back(line);
    if (lines.size() > 3) lines.erase(lines.begin());
  }
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : "; ") + l;
  return out;
}

std::string text_member(const bj::value& v, std::string_view key) {
  if (!v.is_object()) return {};
  const auto* m = v.get_object().if_contains(key);
  return m && m->is_string() ? std::string(m->get_string()) : std::string();
}

}  // namespace

fs::path cft_base_dir(const fs::path& home) {
  return home / "browser";
}

LaunchSettings launch_settings_from_environment() {
  LaunchSettings s;
  if (const char* p = std::getenv("ZARVO_CHROMIUM"); p && *p) s.chromium = p;
  if (const char* a = std::getenv("ZARVO_BROWSER_ACCOUNT"); a && *a) s.account = a;
  if (const char* idle = std::getenv("ZARVO_BROWSER_IDLE_SECONDS"); idle && *idle) {
    char* end = nullptr;
    errno = 0;
    const long long seconds = std::strtoll(idle, &end, 10);
    if (errno == 0 && end && *end == '\0' && seconds >= 1 && seconds <= 7 * 24 * 3600)
      s.idle_limit = std::chrono::seconds(seconds);
    else
      platform::log::warn(kTarget, "ZARVO_BROWSER_IDLE_SECONDS '{}' is not a number of seconds; {} s it is",
                          idle, std::chrono::duration_cast<std::chrono::seconds>(s.idle_limit).count());
  }
  return s;
}

BrowserSession::Use::Use(std::shared_ptr<SessionActivity> activity) : activity_(std::move(activity)) {
  activity_->holds.fetch_add(1);
  activity_->touch();
}

BrowserSession::Use::~Use() {
  if (!activity_) return;  // moved from
  activity_->touch();
  activity_->holds.fetch_sub(1);
}

BrowserSession::~BrowserSession() {
  interceptor_.reset();
  if (cdp_) {
    for (auto id : handlers_) cdp_->off(id);
    try {
      cdp_->send("Browser.close");
      const auto deadline = Clock::now() + settings_.close_grace;
      while (cdp_->child().is_alive() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } catch (const std::exception&) {
    }
    cdp_.reset();  // kills the browser's process group and collects the browser
  }
  proxy_.reset();
  if (remove_profile_ && !profile_.empty()) {
    std::error_code ec;
    fs::remove_all(profile_, ec);
    if (ec)
      platform::log::warn(kTarget, "could not remove the profile {}: {}", profile_.string(), ec.message());
  }
  if (gate_) gate_->fetch_sub(1);
}

pid_t BrowserSession::browser_pid() const {
  return cdp_ ? cdp_->child().pid() : -1;
}

void BrowserSession::launch(const fs::path& browser_dir, const std::optional<std::string>& profile_name,
                            bool headed) {
  const bool root = geteuid() == 0;
  std::optional<process::Account> account;
  if (root) {
    account = process::find_account(settings_.account);
    if (!account || account->uid == 0)
      throw BrowserError::launch("no unprivileged account '" + settings_.account +
                                 "' to run the browser as (it does not run as root)");
  }
  if (!fs::exists(settings_.chromium))
    throw BrowserError::launch("the browser binary " + settings_.chromium.string() + " is missing");
  std::error_code ec;
  const fs::path profiles = browser_dir / "profiles";
  fs::create_directories(profiles, ec);
  if (ec) throw BrowserError("io error: " + profiles.string() + ": " + ec.message());
  if (profile_name && !valid_profile_name(*profile_name))
    throw BrowserError::launch("profile name '" + *profile_name + "' is not usable");
  const std::string name = profile_name ? *profile_name : platform::Uuid::v4().str();
  {
    // Named before the folder exists, so the start-up sweep never takes it.
    std::lock_guard lock(in_use_->mutex);
    in_use_->names.insert(name);
  }
  profile_ = profiles / name;
  remove_profile_ = !profile_name;
  if (profile_name)
    fs::create_directories(profile_, ec);
  else
    fs::create_directory(profile_, ec);
  if (ec) throw BrowserError("io error: " + profile_.string() + ": " + ec.message());
  fs::permissions(profile_, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (account) {
    try {
      process::grant_search(profile_, *account);
    } catch (const std::exception& e) {
      throw BrowserError::launch(e.what());
    }
    if (chown(profile_.c_str(), account->uid, account->gid) != 0)
      throw BrowserError::launch("could not give the profile to the " + account->name +
                                 " account: " + std::strerror(errno));
  }
  const fs::path log_path = profile_ / "browser.log";
  int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);

  // Every connection of the browser goes through the proxy, loopback ones included.
  proxy_ = std::make_unique<EgressProxy>(policy_);
  process::Options options;
  options.argv = {
      settings_.chromium.string(), "--proxy-server=http://127.0.0.1:" + std::to_string(proxy_->port()),
      "--proxy-bypass-list=<-loopback>", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--no-default-browser-check", "--disable-background-networking", "--disable-component-update",
      "--disable-sync", "--disable-default-apps", "--disable-extensions", "--disable-breakpad",
      "--dns-prefetch-disable",
      // WebRTC would reach addresses past the interception: only through a proxy, of which there is none.
      "--force-webrtc-ip-handling-policy=disable_non_proxied_udp",
      "--disable-features=Translate,MediaRouter,OptimizationHints,NetworkPrediction",
      "--remote-debugging-pipe", "--user-data-dir=" + (profile_ / "data").string(), "about:blank"};
  if (!headed) options.argv.insert(options.argv.begin() + 1, "--headless");
  options.keep_env = {"PATH", "LANG", "LC_ALL", "TZ", "DISPLAY", "XAUTHORITY"};
  options.set_env = {{"HOME", profile_.string()},
                     {"XDG_CONFIG_HOME", (profile_ / "config").string()},
                     {"XDG_CACHE_HOME", (profile_ / "cache").string()}};
  options.cwd = profile_;
  options.run_as = account;
  options.output_fd = log_fd;
  std::unique_ptr<process::StdioChild> child;
  try {
    child = process::spawn_fd_pair(options);
  } catch (const std::exception& e) {
    if (log_fd >= 0) close(log_fd);
    throw BrowserError::launch(e.what());
  }
  if (log_fd >= 0) close(log_fd);
  cdp_ = std::make_unique<cdp::Connection>(std::move(child));
  auto failed = [&](const std::string& what) {
    std::string tail;
    // Give a browser that is going down a moment to say why.
    for (int i = 0; i < 20 && cdp_->child().is_alive(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    tail = error_tail(log_path);
    cdp_.reset();
    std::error_code ignored;
    fs::remove(log_path, ignored);
    return BrowserError::launch(what + (tail.empty() ? "" : " (" + tail + ")"));
  };
  try {
    cdp_->call("Browser.getVersion", {}, {}, settings_.launch_limit);
  } catch (const cdp::CdpError& e) {
    throw failed(std::string("the browser did not answer: ") + e.what());
  }
  fs::remove(log_path, ec);
  // Every request of every page, frame and worker of this browser passes the egress policy.
  try {
    interceptor_ = std::make_unique<EgressInterceptor>(*cdp_, policy_);
    interceptor_->attach(settings_.call_limit);
    const auto context =
        cdp_->call("Target.createBrowserContext", {{"disposeOnDetach", true}}, {}, settings_.call_limit);
    browser_context_ = text_member(context, "browserContextId");
  } catch (const std::exception& e) {
    throw BrowserError::launch(e.what());
  }
}

Page BrowserSession::active_page(Lock&) {
  if (page_) return *page_;
  Page page;
  try {
    const auto created =
        cdp_->call("Target.createTarget", {{"url", "about:blank"}, {"browserContextId", browser_context_}},
                   {}, settings_.call_limit);
    page.target_id = text_member(created, "targetId");
    const auto attached = cdp_->call(
        "Target.attachToTarget", {{"targetId", page.target_id}, {"flatten", true}}, {}, settings_.call_limit);
    page.session_id = text_member(attached, "sessionId");
    cdp_->call("Page.enable", {}, page.session_id, settings_.call_limit);
  } catch (const cdp::CdpError& e) {
    throw BrowserError::launch(e.what());
  }
  arm(page);
  page_ = page;
  return page;
}

void BrowserSession::arm(const Page& page) {
  auto best_effort = [&](std::string_view what, auto&& step) {
    try {
      step();
    } catch (const std::exception& e) {
      platform::log::warn(kTarget, "{}{}", what, e.what());
    }
  };
  const auto limit = settings_.call_limit;
  best_effort("stealth inject: ",
              [&] { arming::apply_script(*cdp_, page.session_id, arming::stealth_script(), limit); });
  best_effort("setUserAgentOverride: ", [&] { arming::set_user_agent(*cdp_, page.session_id, limit); });
  best_effort("clipboard interceptor: ",
              [&] { arming::apply_script(*cdp_, page.session_id, arming::clipboard_script(), limit); });
  best_effort("dialog listener: ", [&] {
    arming::apply_script(*cdp_, page.session_id, arming::dialog_script(), limit);
    handlers_.push_back(arming::auto_accept_dialogs(*cdp_, page.session_id));
  });
}

bj::value BrowserSession::evaluate(Lock&, const Page& page, const std::string& script,
                                   std::optional<std::chrono::milliseconds> limit) {
  const auto bound = limit.value_or(settings_.script_limit);
  bj::value answer;
  const auto started = Clock::now();
  try {
    answer = cdp_->call(
        "Runtime.evaluate",
        {{"expression", script}, {"returnByValue", true}, {"awaitPromise", true}, {"timeout", bound.count()}},
        page.session_id, bound + std::chrono::seconds(5));
  } catch (const cdp::CdpError& e) {
    // A script ended at the limit is reported as terminated, or (awaiting a promise) as an
    // internal error once the limit has passed.
    const std::string_view what = e.what();
    const bool ended =
        what.find("Execution was terminated") != std::string_view::npos ||
        (what.find("Internal error") != std::string_view::npos && Clock::now() - started >= bound);
    if (ended)
      throw BrowserError("page script ended at its limit of " + std::to_string(bound.count()) + " ms");
    throw BrowserError(e.what());
  }
  const auto& o = answer.as_object();
  if (const auto* details = o.if_contains("exceptionDetails")) {
    std::string text = text_member(*details, "text");
    if (const auto* ex = details->as_object().if_contains("exception")) {
      auto description = text_member(*ex, "description");
      if (!description.empty()) text = description.substr(0, description.find('\n'));
    }
    if (text.find("Execution was terminated") != std::string::npos)
      throw BrowserError("page script ended at its limit of " + std::to_string(bound.count()) + " ms");
    throw BrowserError("page script failed: " + text);
  }
  const auto* result = o.if_contains("result");
  if (!result || !result->is_object()) return nullptr;
  const auto* value = result->get_object().if_contains("value");
  return value ? *value : bj::value(nullptr);
}

std::string BrowserSession::start_navigation(Lock&, const Page& page, const std::string& url) {
  // Judged on the URL as the browser would read it: a scheme in another letter case, or with
  // white space before it, is still that scheme.
  std::string scheme;
  try {
    scheme = outbound_url::parse_url(url).scheme;
  } catch (const outbound_url::UrlInvalid&) {
  }
  if (scheme != "http" && scheme != "https") throw BrowserError("only http and https pages are loaded");
  bj::value answer;
  try {
    answer = cdp_->call("Page.navigate", {{"url", url}}, page.session_id, settings_.call_limit);
  } catch (const cdp::CdpError& e) {
    throw BrowserError(std::string("navigation failed: ") + e.what());
  }
  return text_member(answer, "errorText");
}

void BrowserSession::navigate(Lock& lock, const Page& page, const std::string& url) {
  auto loaded = cdp_->expect("Page.loadEventFired", page.session_id);
  const auto error = start_navigation(lock, page, url);
  if (!error.empty()) throw BrowserError("navigation failed: " + error);
  if (!loaded->wait(settings_.call_limit))
    throw BrowserError("navigation to " + url + " did not finish loading within " +
                       std::to_string(settings_.call_limit.count()) + " ms");
}

BrowserSessionRegistry::BrowserSessionRegistry(fs::path browser_dir, LaunchSettings settings)
    : browser_dir_(std::move(browser_dir)), settings_(std::move(settings)) {
  // A folder a session of this registry uses is named in `profiles_` before it is made, so the
  // sweep, judging and removing under that lock, never takes one of them.
  std::thread([profiles = browser_dir_ / "profiles", in_use = profiles_] {
    std::error_code ec;
    for (fs::directory_iterator it(profiles, ec), end; !ec && it != end; it.increment(ec)) {
      const auto name = it->path().filename().string();
      if (name == "persistent") continue;
      std::lock_guard lock(in_use->mutex);
      if (in_use->names.contains(name)) continue;
      std::error_code rm;
      fs::remove_all(it->path(), rm);
    }
  }).detach();
  const auto every = std::clamp<std::chrono::milliseconds>(
      settings_.idle_limit / 4, std::chrono::milliseconds(200), std::chrono::seconds(15));
  sweep_ = std::jthread([this, every](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any wake;
    for (;;) {
      {
        std::unique_lock lock(m);
        if (wake.wait_for(lock, stop, every, [] { return false; }); stop.stop_requested()) return;
      }
      try {
        end_idle();
      } catch (const std::exception& e) {
        platform::log::warn(kTarget, "the idle sweep failed: {}", e.what());
      }
    }
  });
}

BrowserSessionRegistry::~BrowserSessionRegistry() {
  sweep_.request_stop();
  if (sweep_.joinable()) sweep_.join();
}

namespace {

bool idle_for(const BrowserSession& session, std::chrono::milliseconds limit, Clock::time_point now) {
  const auto& activity = session.activity();
  if (activity.holds.load() > 0) return false;
  return now - Clock::time_point(Clock::duration(activity.last_use.load())) >= limit;
}

}  // namespace

int BrowserSessionRegistry::end_idle() {
  std::vector<std::shared_ptr<BrowserSession>> ended;
  {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (idle_for(*it->second, settings_.idle_limit, now)) {
        platform::log::info(kTarget, "ending browser session {}: idle for {} s", it->first.str(),
                            std::chrono::duration_cast<std::chrono::seconds>(settings_.idle_limit).count());
        ended.push_back(std::move(it->second));
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The browsers close here, outside the registry's lock.
  return static_cast<int>(ended.size());
}

bool BrowserSessionRegistry::end_longest_idle_conversation() {
  std::shared_ptr<BrowserSession> ended;
  {
    std::lock_guard lock(mutex_);
    auto oldest = sessions_.end();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      const auto& s = *it->second;
      if (s.kind() != SessionKind::Conversation || s.activity().holds.load() > 0) continue;
      if (oldest == sessions_.end() ||
          s.activity().last_use.load() < oldest->second->activity().last_use.load())
        oldest = it;
    }
    if (oldest == sessions_.end()) return false;
    platform::log::info(kTarget, "ending browser session {}: the gate needs its place", oldest->first.str());
    ended = std::move(oldest->second);
    sessions_.erase(oldest);
  }
  return true;  // the browser closes as `ended` goes, unless a caller still holds it
}

std::shared_ptr<LiveAllowList> BrowserSessionRegistry::allow_list(const platform::Uuid& user) {
  std::lock_guard lock(mutex_);
  auto& list = allow_lists_[user];
  if (!list) list = std::make_shared<LiveAllowList>();
  return list;
}

void BrowserSessionRegistry::refresh_allow_list(
    const platform::Uuid& user, const std::function<std::vector<platform::net::Cidr>()>& read) {
  auto list = allow_list(user);
  {
    std::lock_guard refresh(refresh_mutex_);
    list->replace(read());
  }
  std::vector<std::shared_ptr<BrowserSession>> affected;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, session] : sessions_)
      if (session->policy_.live_allow == list) affected.push_back(session);
  }
  for (const auto& session : affected)
    if (session->proxy_) session->proxy_->end_refused();
}

std::shared_ptr<BrowserSession> BrowserSessionRegistry::get_or_launch(
    const platform::Uuid& id, const fs::path& browser_dir, const std::optional<std::string>& profile_name,
    bool headed, EgressPolicy policy, std::optional<platform::Uuid> owner, SessionKind kind) {
  if (auto existing = get(id)) return existing;
  for (int running = gate_->load();;) {
    if (running >= kGateLimit) {
      // An idle conversation's browser gives its place (one still held elsewhere only when that
      // hold ends), so the gate is judged again.
      if (end_longest_idle_conversation()) {
        running = gate_->load();
        continue;
      }
      throw BrowserError::launch("Browser Session Gate is full (" + std::to_string(kGateLimit) +
                                 " concurrent browsers). Close a session or try again shortly.");
    }
    if (gate_->compare_exchange_weak(running, running + 1)) break;
  }
  std::shared_ptr<BrowserSession> session(new BrowserSession);
  session->gate_ = gate_;  // given back when the session goes
  session->settings_ = settings_;
  session->policy_ = std::move(policy);
  session->owner_ = std::move(owner);
  session->kind_ = kind;
  session->in_use_ = profiles_;
  session->launch(browser_dir, profile_name, headed);
  std::lock_guard lock(mutex_);
  auto [it, inserted] = sessions_.emplace(id, session);
  return it->second;  // a launch of the same id that finished first wins; ours closes
}

std::shared_ptr<BrowserSession> BrowserSessionRegistry::get(const platform::Uuid& id) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

void BrowserSessionRegistry::end(const platform::Uuid& id) {
  std::shared_ptr<BrowserSession> released;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    released = std::move(it->second);
    sessions_.erase(it);
  }
  // The browser closes here, outside the registry's lock, when this was the last hold.
}

}  // namespace zarvo_backend::services::browser
