#include "platform/sandbox.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string_view>

namespace platform::sandbox {

namespace fs = std::filesystem;

namespace {

// The last probe's outcome.
struct Cache {
  std::mutex mutex;  // guards known
  std::optional<Availability> known;
};
Cache& cache() {
  static Cache c;
  return c;
}

// The first executable regular file named `name` in PATH.
std::optional<std::string> find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path || !*path) return std::nullopt;
  std::string_view dirs = path;
  while (true) {
    const auto colon = dirs.find(':');
    const std::string dir(dirs.substr(0, colon));
    if (!dir.empty() && dir.front() == '/') {
      const std::string candidate = dir + "/" + std::string(name);
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

// The variable that carries a confined child's id; it is in the argv of the launcher and of
// the sandbox's first process, which bwrap forks without exec.
constexpr std::string_view kIdVariable = "ZARVO_SANDBOX_ID";

std::string new_id() {
  std::random_device random;
  std::uniform_int_distribution<int> digit(0, 15);
  std::string id;
  for (int i = 0; i < 32; ++i) id += "0123456789abcdef"[digit(random)];
  return id;
}

// The output of a failed probe on one line, cut short.
std::string first_line(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  if (auto lf = text.rfind('\n'); lf != std::string_view::npos) text = text.substr(lf + 1);
  if (text.size() > 300) text = text.substr(0, 300);
  return std::string(text);
}

}  // namespace

std::vector<std::string> bwrap_arguments(const Limits& limits, const fs::path& cwd) {
  // Capabilities are dropped even when we are root: with them the child could remount the
  // file system read-write. bwrap always sets no_new_privs, so setuid programs gain nothing.
  std::vector<std::string> args = {"--die-with-parent", "--new-session", "--unshare-pid",
                                   "--unshare-ipc",     "--cap-drop",    "ALL"};
  if (!limits.network) args.push_back("--unshare-net");
  for (const char* part : {"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--tmpfs", "/tmp"})
    args.emplace_back(part);
  // Without the network, the sockets of the machine's services (a container daemon, the
  // system bus) are out of reach too; with it, name resolution may need /run.
  if (!limits.network) {
    args.emplace_back("--tmpfs");
    args.emplace_back("/run");
  }
  // Bound after the private /tmp, so a root under /tmp is the real folder; outer folders
  // before inner ones, so an inner root is not hidden by its parent's bind.
  std::vector<std::string> roots;
  for (const auto& root : limits.write_roots) {
    std::error_code ec;
    const auto real = fs::canonical(root, ec);
    if (ec || !fs::is_directory(real, ec)) continue;
    roots.push_back(real.string());
  }
  std::sort(roots.begin(), roots.end());
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  for (const auto& root : roots) {
    args.emplace_back("--bind");
    args.push_back(root);
    args.push_back(root);
  }
  for (const auto& path : limits.read_only) {
    args.emplace_back("--ro-bind-try");
    args.push_back(path.string());
    args.push_back(path.string());
  }
  args.emplace_back("--chdir");
  args.push_back(cwd.string());
  args.emplace_back("--");
  return args;
}

Availability probe() {
  Availability found;
  if (auto bwrap = find_on_path("bwrap")) {
    found.bwrap = *bwrap;
    process::Options options;
    options.argv = {*bwrap};
    for (auto& arg : bwrap_arguments({}, "/")) options.argv.push_back(std::move(arg));
    options.argv.emplace_back("true");
    options.keep_env = {"PATH"};
    options.stdin_data = std::string();
    try {
      const auto outcome = process::run(options);
      if (outcome.exit_code == 0)
        found.available = true;
      else
        found.reason = "bwrap could not start a sandbox: " +
                       (outcome.output.empty()
                            ? std::string("it exited with status ") + std::to_string(outcome.exit_code)
                            : first_line(outcome.output));
    } catch (const std::exception& e) {
      found.reason = std::string("bwrap could not be started: ") + e.what();
    }
  } else {
    found.reason = "bwrap (package bubblewrap) was not found on PATH";
  }
  std::lock_guard lock(cache().mutex);
  cache().known = found;
  return found;
}

Availability availability() {
  {
    std::lock_guard lock(cache().mutex);
    if (cache().known) return *cache().known;
  }
  return probe();
}

process::Options confine(const process::Options& inner, const Limits& limits) {
  if (inner.argv.empty()) throw std::runtime_error("no program given");
  const auto state = availability();
  if (!state.available) throw std::runtime_error("the sandbox is not available: " + state.reason);
  process::Options outer = inner;
  outer.argv = {state.bwrap};
  for (auto& arg : bwrap_arguments(limits, inner.cwd)) outer.argv.push_back(std::move(arg));
  // Before the closing "--": the id, which the command sees as a variable too.
  outer.argv.insert(outer.argv.end() - 1, {"--setenv", std::string(kIdVariable), new_id()});
  // bwrap looks the program up in PATH itself.
  outer.argv.insert(outer.argv.end(), inner.argv.begin(), inner.argv.end());
  outer.search_path = false;
  return outer;
}

std::optional<std::string> sandbox_id(const process::Options& confined) {
  const auto& argv = confined.argv;
  for (std::size_t i = 1; i + 2 < argv.size(); ++i) {
    if (argv[i] == "--") break;
    if (argv[i] == "--setenv" && argv[i + 1] == kIdVariable) return argv[i + 2];
  }
  return std::nullopt;
}

void end_leftovers(const std::string& id) {
  if (id.empty()) return;
  std::string needle;
  needle += '\0';
  needle += kIdVariable;
  needle += '\0';
  needle += id;
  needle += '\0';
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string args;
    try {
      std::ifstream in(entry.path() / "cmdline", std::ios::binary);
      args.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
      continue;  // it ended while being read
    }
    if (args.find(needle) == std::string::npos) continue;
    ::kill(static_cast<pid_t>(std::stol(name)), SIGKILL);
  }
}

}  // namespace platform::sandbox
