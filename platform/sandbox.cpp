#include "platform/sandbox.hpp"

#include <fcntl.h>
#include <poll.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <tuple>

#include "platform/log.hpp"
#include "platform/path_scope.hpp"
#include "platform/safe_files.hpp"

namespace platform::sandbox {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "platform::sandbox";

// The last probe's outcome and the program's private folders.
struct Cache {
  std::mutex mutex;  // guards known and private_folders
  std::optional<Availability> known;
  std::vector<fs::path> private_folders;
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
constexpr std::string_view kIdVariable = "AGENT_SANDBOX_ID";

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

using process::Descriptor;
using Fd = std::shared_ptr<const Descriptor>;

// What a launch holds beside its arguments: the descriptors bwrap reads, in the order it
// sees them from kFirstPassedFd on.
struct Plan {
  std::vector<std::string> args;
  std::vector<Fd> fds;
  // The name under which the child sees `fd`.
  std::string pass(Fd fd) {
    fds.push_back(std::move(fd));
    return std::to_string(process::kFirstPassedFd + static_cast<int>(fds.size()) - 1);
  }
  void add(std::initializer_list<std::string> parts) { args.insert(args.end(), parts); }
};

Fd owned(int fd) {
  if (fd < 0) throw std::runtime_error(std::string("could not prepare the sandbox: ") + std::strerror(errno));
  return std::make_shared<const Descriptor>(fd);
}

// A sealed-size memory file holding `bytes`, read from its start.
Fd memory_file(const char* name, std::string_view bytes) {
  auto fd = owned(::memfd_create(name, MFD_CLOEXEC));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto n = ::write(fd->get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      throw std::runtime_error("could not prepare the sandbox: " + safe_files::os_error_text(errno));
    done += static_cast<std::size_t>(n);
  }
  ::lseek(fd->get(), 0, SEEK_SET);
  return fd;
}

bool inside(const fs::path& path, const fs::path& folder) {
  return path_scope::is_path_ancestor_or_equal(folder.string(), path.string());
}

// An existing real folder, canonical; none for a missing one or a link.
std::optional<fs::path> real_folder(const fs::path& path) {
  std::error_code ec;
  if (path.empty() || !path.is_absolute()) return std::nullopt;
  auto canonical = fs::canonical(path, ec);
  if (ec || !fs::is_directory(canonical, ec)) return std::nullopt;
  return canonical;
}

// The folders every child sees empty, even inside a root.
std::vector<fs::path> secret_folders() {
  std::vector<fs::path> out;
  {
    std::lock_guard lock(cache().mutex);
    out = cache().private_folders;
  }
  if (const char* home = std::getenv("ZARVO_HOME"); home && *home) out.emplace_back(home);
  out.emplace_back("/run");
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) out.emplace_back(runtime);
  if (const char* home = std::getenv("HOME"); home && *home == '/') {
    out.push_back(fs::path(home) / ".ssh");
    out.push_back(fs::path(home) / ".gnupg");
  }
  std::vector<fs::path> real;
  for (const auto& folder : out)
    if (auto found = real_folder(folder)) real.push_back(std::move(*found));
  return real;
}

// An empty read-only folder over `path` (made read-only at the end, after what is bound
// inside it).
void hide(Plan& plan, std::vector<std::string>& read_only_last, const fs::path& path) {
  plan.add({"--perms", "0755", "--tmpfs", path.string()});
  read_only_last.push_back(path.string());
}

Plan make_plan(const Limits& limits, const fs::path& cwd) {
  Plan plan;
  // Capabilities are dropped even when we are root: with them the child could remount the
  // file system read-write. bwrap always sets no_new_privs, so setuid programs gain nothing.
  plan.add({"--die-with-parent", "--new-session", "--unshare-pid", "--unshare-ipc", "--unshare-net",
            "--unshare-uts", "--cap-drop", "ALL"});
  plan.add({"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc"});
  plan.add({"--size", std::to_string(limits.tmp_bytes), "--tmpfs", "/tmp"});
  plan.add({"--size", std::to_string(limits.shm_bytes), "--tmpfs", "/dev/shm"});
  std::vector<std::string> read_only_last = {"/dev"};

  // The call's roots, each opened from "/" without following a link; outer before inner, so
  // an inner root is not hidden by its parent's bind.
  std::vector<std::string> write_paths, read_paths;
  for (const auto& root : limits.write_roots) write_paths.push_back(root.string());
  for (const auto& root : limits.read_roots) read_paths.push_back(root.string());
  auto writes = path_scope::open_roots(write_paths);
  auto reads = path_scope::open_roots(read_paths);
  auto by_path = [](const auto& a, const auto& b) { return a.path < b.path; };
  std::sort(writes.begin(), writes.end(), by_path);
  std::sort(reads.begin(), reads.end(), by_path);

  // Other roots the program knows: empty unless they hold one of the call's. Every mount in
  // the order of its path, so that an outer one never covers an inner one: a call's root
  // inside a hidden one is bound on top of the empty folder, a hidden root inside a call's
  // root is empty on top of the bind.
  struct Mount {
    fs::path path;
    int kind;  // 0 hidden, 1 read, 2 write: at one path the later kind wins
    const path_scope::OpenRoot* root;
  };
  // A root that holds one of the call's is not outside it: emptying it would take the tools
  // around the call's root away (a home folder's toolchains), and "/" everything.
  auto holds_call_root = [&](const fs::path& p) {
    auto held = [&](const path_scope::OpenRoot& r) { return inside(r.path, p); };
    return std::any_of(writes.begin(), writes.end(), held) || std::any_of(reads.begin(), reads.end(), held);
  };
  std::vector<Mount> mounts;
  for (const auto& folder : limits.hidden)
    if (auto real = real_folder(folder); real && *real != "/" && !holds_call_root(*real))
      mounts.push_back({*real, 0, nullptr});
  for (const auto& root : reads) mounts.push_back({root.path, 1, &root});
  for (const auto& root : writes) mounts.push_back({root.path, 2, &root});
  std::sort(mounts.begin(), mounts.end(), [](const Mount& a, const Mount& b) {
    return std::tie(a.path, a.kind) < std::tie(b.path, b.kind);
  });
  mounts.erase(
      std::unique(mounts.begin(), mounts.end(),
                  [](const Mount& a, const Mount& b) { return a.path == b.path && a.kind == b.kind; }),
      mounts.end());
  auto bind = [&](const path_scope::OpenRoot& root, bool writable) {
    const auto fd = owned(::fcntl(root.dir->fd(), F_DUPFD_CLOEXEC, 0));
    plan.add({writable ? "--bind-fd" : "--ro-bind-fd", plan.pass(fd), root.path});
  };
  // A hidden root is a folder that exists (real_folder), so bwrap makes no mount point on disk.
  auto emit = [&](const Mount& mount) {
    if (mount.kind == 0)
      hide(plan, read_only_last, mount.path);
    else
      bind(*mount.root, mount.kind == 2);
  };
  for (const auto& mount : mounts) emit(mount);

  // A root holding the user's home: the home and its dot-folders read-only (the shells'
  // start-up files, the tools' settings), its other folders bound back as they were.
  if (const char* home_text = std::getenv("HOME"); home_text && *home_text == '/') {
    const auto opened = path_scope::open_roots({home_text});
    const bool home_writable =
        !opened.empty() && std::any_of(writes.begin(), writes.end(), [&](const path_scope::OpenRoot& r) {
          return inside(opened.front().path, r.path);
        });
    if (home_writable) {
      const auto& home = opened.front();
      const auto fd = owned(::fcntl(home.dir->fd(), F_DUPFD_CLOEXEC, 0));
      plan.add({"--ro-bind-fd", plan.pass(fd), home.path});
      std::vector<std::string> names;
      try {
        names = safe_files::list_names(*home.dir);
      } catch (const safe_files::Failure&) {
      }
      std::sort(names.begin(), names.end());
      for (const auto& name : names) {
        if (name.starts_with('.')) continue;
        try {
          auto sub = safe_files::open_subdir_at(*home.dir, name);
          const auto sub_fd = owned(::fcntl(sub.fd(), F_DUPFD_CLOEXEC, 0));
          plan.add({"--bind-fd", plan.pass(sub_fd), sub.path()});
        } catch (const safe_files::Failure&) {
          // A file, a link or something unreadable: read-only with the home.
        }
      }
      // What lies inside the home is mounted again on top: hidden roots stay empty, roots
      // inside its dot-folders stay what the caller asked for.
      for (const auto& mount : mounts)
        if (inside(mount.path, home.path) && mount.path != fs::path(home.path)) emit(mount);
    }
  }
  for (const auto& path : limits.read_only) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) continue;
    plan.add({"--ro-bind-try", path.string(), path.string()});
  }
  // Last, so that no root brings them back.
  for (const auto& folder : secret_folders()) hide(plan, read_only_last, folder);
  for (const auto& path : read_only_last) plan.add({"--remount-ro", path});
  plan.add({"--chdir", cwd.string()});
  return plan;
}

// ---- The system-call filter ------------------------------------------------------------

std::string compile_filter() {
  scmp_filter_ctx ctx = ::seccomp_init(SCMP_ACT_ALLOW);
  if (!ctx) throw std::runtime_error("could not build the system-call filter");
  std::unique_ptr<void, void (*)(void*)> guard(ctx, [](void* c) { ::seccomp_release(c); });
  int rc = ::seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ERRNO(EPERM));
  if (rc == 0)
    rc = ::seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(socket), 1, SCMP_A0(SCMP_CMP_EQ, AF_UNIX));
  if (rc == 0) rc = ::seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(io_uring_setup), 0);
  if (rc != 0) throw std::runtime_error("could not build the system-call filter: " + std::to_string(rc));
  // The program goes to a memory file and back.
  auto fd = owned(::memfd_create("zarvo-seccomp", MFD_CLOEXEC));
  if (::seccomp_export_bpf(ctx, fd->get()) != 0) throw std::runtime_error("could not export the filter");
  std::string bytes;
  ::lseek(fd->get(), 0, SEEK_SET);
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd->get(), buffer, sizeof buffer)) > 0)
    bytes.append(buffer, static_cast<std::size_t>(n));
  return bytes;
}

// ---- Limits: a cgroup per child, else resource limits --------------------------------------

// One controller's hierarchy: where it is mounted and this process's group in it.
struct Hierarchy {
  fs::path own;  // mount point joined with this process's group
  bool v2 = false;
};

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The lines of `text`, without their line feeds.
std::vector<std::string_view> lines_of(const std::string& text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.emplace_back(text.data() + start, end - start);
    start = end + 1;
  }
  return lines;
}

// The hierarchy of `controller` ("pids", "memory") where this process may make groups.
std::optional<Hierarchy> hierarchy_of(std::string_view controller) {
  const std::string mounts = read_text("/proc/self/mountinfo");
  const std::string groups = read_text("/proc/self/cgroup");
  std::optional<fs::path> v1_mount, v2_mount;
  for (const auto line : lines_of(mounts)) {
    const auto dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    // Fields: id parent major:minor root mount-point ...
    std::vector<std::string_view> fields;
    std::size_t p = 0;
    while (p < dash && fields.size() < 5) {
      auto q = line.find(' ', p);
      fields.push_back(line.substr(p, q - p));
      p = q + 1;
    }
    if (fields.size() < 5) continue;
    const std::string_view tail = line.substr(dash + 3);
    if (tail.starts_with("cgroup2 ")) {
      v2_mount = fs::path(std::string(fields[4]));
    } else if (tail.starts_with("cgroup ")) {
      const auto options = tail.substr(tail.rfind(' ') + 1);
      std::size_t o = 0;
      while (o <= options.size()) {
        auto comma = options.find(',', o);
        if (options.substr(o, comma - o) == controller) v1_mount = fs::path(std::string(fields[4]));
        if (comma == std::string_view::npos) break;
        o = comma + 1;
      }
    }
  }
  // Lines "id:controllers:path"; "0::path" is the unified hierarchy.
  auto own_path = [&](bool v2) -> std::optional<std::string> {
    for (const auto line : lines_of(groups)) {
      const auto first = line.find(':');
      const auto second = line.find(':', first + 1);
      if (first == std::string_view::npos || second == std::string_view::npos) continue;
      const auto names = line.substr(first + 1, second - first - 1);
      const bool match = v2 ? names.empty()
                            : ("," + std::string(names) + ",").find("," + std::string(controller) + ",") !=
                                  std::string::npos;
      if (match) return std::string(line.substr(second + 1));
    }
    return std::nullopt;
  };
  auto usable = [](const fs::path& dir) { return ::access(dir.c_str(), W_OK) == 0; };
  if (v1_mount)
    if (auto path = own_path(false)) {
      fs::path own = *v1_mount / fs::path(*path).relative_path();
      if (usable(own)) return Hierarchy{own, false};
    }
  if (v2_mount)
    if (auto path = own_path(true)) {
      fs::path own = *v2_mount / fs::path(*path).relative_path();
      const std::string enabled = read_text(own / "cgroup.subtree_control");
      if (usable(own) && enabled.find(controller) != std::string::npos) return Hierarchy{own, true};
    }
  return std::nullopt;
}

// The groups of one child, removed once it and everything in it has ended.
class Groups {
 public:
  ~Groups() {
    for (const auto& dir : dirs_) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (::rmdir(dir.c_str()) != 0 && errno == EBUSY && std::chrono::steady_clock::now() < until) {
        // What is left in it is ended: the sandbox's first process went, so the rest goes too.
        const std::string procs = read_text(dir / "cgroup.procs");
        for (const auto line : lines_of(procs))
          if (!line.empty()) ::kill(static_cast<pid_t>(std::stol(std::string(line))), SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
  std::vector<fs::path> dirs_;
};

bool write_limit(const fs::path& file, std::uint64_t value) {
  std::ofstream out(file);
  out << value;
  out.flush();
  return static_cast<bool>(out);
}

// Puts the child into a new group of each controller that is writable here; resource limits
// stand in for the others.
void limit(process::Options& outer, const Limits& limits, const std::string& id) {
  auto groups = std::make_shared<Groups>();
  auto make = [&](std::string_view controller, std::string_view file, std::uint64_t value) {
    const auto found = hierarchy_of(controller);
    if (!found) return false;
    const fs::path dir = found->own / ("zarvo-sandbox-" + id);
    if (::mkdir(dir.c_str(), 0755) != 0) return false;
    groups->dirs_.push_back(dir);
    if (!write_limit(dir / std::string(file), value)) return false;
    const int procs = ::open((dir / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
    if (procs < 0) return false;
    outer.join_cgroups.push_back(std::make_shared<const Descriptor>(procs));
    return true;
  };
  const bool pids = make("pids", "pids.max", limits.max_processes);
  const auto memory_v2 = hierarchy_of("memory");
  const bool memory = make("memory", memory_v2 && memory_v2->v2 ? "memory.max" : "memory.limit_in_bytes",
                           limits.memory_bytes);
  if (!memory) outer.rlimits.emplace_back(RLIMIT_AS, limits.memory_bytes);
  // RLIMIT_NPROC counts the user's processes and does not bind root.
  if (!pids && ::geteuid() != 0) outer.rlimits.emplace_back(RLIMIT_NPROC, limits.max_processes);
  if (!groups->dirs_.empty()) outer.companions.push_back(groups);
}

// ---- The network: slirp4netns in front of the child's namespace ---------------------------

// The network helper of one child, ended with it.
class Network {
 public:
  Network(pid_t pid, Fd exit_fd) : pid_(pid), exit_fd_(std::move(exit_fd)) {}
  ~Network() {
    exit_fd_.reset();  // slirp4netns ends when this closes
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  pid_t pid_;
  Fd exit_fd_;
};

constexpr std::chrono::seconds kNetworkSetUp{10};

// Reads from `fd` until `done(text)` or the deadline; false at the deadline or the end.
template <class Done>
bool read_until(int fd, std::string& text, std::chrono::steady_clock::time_point deadline, Done&& done) {
  while (!done(text)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[256];
    const auto n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

// The child's pid in bwrap's report ({"child-pid": N, ...}).
std::optional<pid_t> child_pid_of(const std::string& info) {
  const auto key = info.find("\"child-pid\"");
  if (key == std::string::npos) return std::nullopt;
  auto p = info.find(':', key);
  if (p == std::string::npos) return std::nullopt;
  ++p;
  while (p < info.size() && info[p] == ' ') ++p;
  const auto end = info.find_first_not_of("0123456789", p);
  if (end == std::string::npos || end == p) return std::nullopt;
  return static_cast<pid_t>(std::stol(info.substr(p, end - p)));
}

// Pipe ends: [0] read, [1] write.
std::pair<Fd, Fd> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    throw std::runtime_error("could not prepare the sandbox: " + safe_files::os_error_text(errno));
  return {std::make_shared<const Descriptor>(fds[0]), std::make_shared<const Descriptor>(fds[1])};
}

// Gives the held child its network: bwrap names the child's pid on the info pipe, slirp4netns
// attaches to its namespace, and the block pipe lets the command start.
void add_network(process::Options& outer, Plan& plan, const std::string& slirp) {
  auto [info_read, info_write] = make_pipe();
  auto [block_read, block_write] = make_pipe();
  plan.add({"--info-fd", plan.pass(info_write), "--block-fd", plan.pass(block_read)});
  // The child's name server is slirp4netns's.
  plan.add({"--ro-bind-data", plan.pass(memory_file("zarvo-resolv", "nameserver 10.0.2.3\n")),
            "/etc/resolv.conf"});
  outer.on_started = [info_read, block_write, slirp](pid_t) -> std::shared_ptr<void> {
    const auto deadline = std::chrono::steady_clock::now() + kNetworkSetUp;
    std::string info;
    if (!read_until(info_read->get(), info, deadline,
                    [](const std::string& t) { return t.find('}') != std::string::npos; }))
      throw std::runtime_error("the sandbox did not report its process");
    const auto pid = child_pid_of(info);
    if (!pid) throw std::runtime_error("the sandbox reported no process: " + first_line(info));
    auto [ready_read, ready_write] = make_pipe();
    auto [exit_read, exit_write] = make_pipe();
    process::Options helper;
    helper.argv = {slirp,
                   "--configure",
                   "--mtu=65520",
                   "--disable-host-loopback",
                   "--enable-sandbox",
                   "--enable-seccomp",
                   "--ready-fd",
                   std::to_string(process::kFirstPassedFd),
                   "--exit-fd",
                   std::to_string(process::kFirstPassedFd + 1),
                   std::to_string(*pid),
                   "tap0"};
    helper.pass_fds = {ready_write, exit_read};
    helper.keep_env = {"PATH"};
    const pid_t helper_pid = process::spawn(helper);
    auto network = std::make_shared<Network>(helper_pid, exit_write);
    ready_write.reset();
    exit_read.reset();
    std::string ready;
    if (!read_until(ready_read->get(), ready, deadline, [](const std::string& t) { return !t.empty(); }))
      throw std::runtime_error("slirp4netns did not bring the sandbox's network up");
    const char go = '1';
    if (::write(block_write->get(), &go, 1) != 1)
      throw std::runtime_error("could not start the sandboxed command: " + safe_files::os_error_text(errno));
    return network;
  };
}

}  // namespace

std::vector<std::string> bwrap_arguments(const Limits& limits, const fs::path& cwd) {
  auto plan = make_plan(limits, cwd);
  plan.args.emplace_back("--");
  return plan.args;
}

std::string seccomp_program() {
  static const std::string program = compile_filter();
  return program;
}

bool process_groups_available() {
  return hierarchy_of("pids").has_value();
}

void set_private_folders(std::vector<fs::path> folders) {
  std::lock_guard lock(cache().mutex);
  cache().private_folders = std::move(folders);
}

std::optional<std::string> network_unavailable_reason() {
  if (!availability().slirp.empty()) return std::nullopt;
  return std::string(
      "slirp4netns (package slirp4netns) was not found on PATH; approved commands run "
      "without the network");
}

namespace {

// `inner` behind the launcher `bwrap`, confined to `limits`.
process::Options launch(const std::string& bwrap, const std::string& slirp, const process::Options& inner,
                        const Limits& limits) {
  process::Options outer = inner;
  outer.agent_child = true;
  auto plan = make_plan(limits, inner.cwd);
  plan.add({"--add-seccomp-fd", plan.pass(memory_file("zarvo-seccomp", seccomp_program()))});
  // Without slirp4netns a child allowed the network gets its own loopback only.
  if (limits.network && !slirp.empty()) add_network(outer, plan, slirp);
  const std::string id = new_id();
  // The id, which the command sees as a variable too.
  plan.add({"--setenv", std::string(kIdVariable), id, "--"});
  outer.argv = {bwrap};
  outer.argv.insert(outer.argv.end(), plan.args.begin(), plan.args.end());
  // bwrap looks the program up in PATH itself.
  outer.argv.insert(outer.argv.end(), inner.argv.begin(), inner.argv.end());
  outer.search_path = false;
  outer.pass_fds = std::move(plan.fds);
  limit(outer, limits, id);
  return outer;
}

}  // namespace

Availability probe() {
  Availability found;
  if (auto bwrap = find_on_path("bwrap")) {
    found.bwrap = *bwrap;
    found.slirp = find_on_path("slirp4netns").value_or("");
    process::Options inner;
    inner.argv = {"true"};
    inner.keep_env = {"PATH"};
    inner.stdin_data = std::string();
    try {
      const auto outcome = process::run(launch(*bwrap, "", inner, {}));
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
  if (found.available && found.slirp.empty())
    log::warn(kTarget, "slirp4netns was not found on PATH: approved commands will run without the network");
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
  return launch(state.bwrap, state.slirp, inner, limits);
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
