/*
 * Starts child processes with fork and execve and follows them until they end. The three launchers
 * share one path: make_exec gathers path, arguments and environment before the fork, the child
 * then runs start_child and exec_child, and a close-on-exec pipe reports back to the parent. End
 * of file with nothing written on that pipe is taken as a successful exec; otherwise it carries
 * errno and the name of the failed step. run collects output and exit itself, spawn hands back a
 * bare pid, and spawn_piped returns a Child whose destructor ends and reaps what was not
 * collected.
 */
#include "platform/process.hpp"

#include <sys/stat.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/log.hpp"

namespace platform::process {

namespace {
constexpr std::string_view kTarget = "platform::process";
}  // namespace

namespace {

// The report is the raw bytes of errno followed by the step's name without a terminator;
// read_exec_error splits it at sizeof(int). errno is copied first because write may change it.
[[noreturn]] void child_fail(int fd, const char* what) {
  // Report errno to the parent through the close-on-exec pipe, then die.
  int err = errno;
  (void)!write(fd, &err, sizeof err);
  (void)!write(fd, what, std::strlen(what));
  // _exit skips the atexit handlers and the stdio buffers inherited from the parent, which exit
  // would run and flush a second time.
  _exit(127);
}

// Closes the descriptors from `first` to `last`, both included.
void close_range_of(int first, unsigned last) {
  if (static_cast<unsigned>(first) > last) return;
#ifdef SYS_close_range
  // One call covers the range even up to ~0U. Where it is not available or fails, the loop below
  // closes one by one and stops at descriptor 1023.
  if (syscall(SYS_close_range, first, last, 0) == 0) return;
#endif
  for (int fd = first; fd < 1024 && static_cast<unsigned>(fd) <= last; ++fd) close(fd);
}

// The names marked private (the .env file's).
struct PrivateNames {
  std::mutex mutex;  // guards names
  // The transparent comparator lets find take a string_view without building a string.
  std::set<std::string, std::less<>> names;
};
PrivateNames& private_names() {
  static PrivateNames p;
  return p;
}

// Only `text` is folded to upper case, and only its ASCII letters ('k' is 107, minus 32 gives
// 'K'), so `upper_word` must already be in upper case. An empty word matches any text.
bool contains_ignoring_case(std::string_view text, std::string_view upper_word) {
  if (upper_word.size() > text.size()) return false;
  for (std::size_t i = 0; i + upper_word.size() <= text.size(); ++i) {
    std::size_t k = 0;
    while (k < upper_word.size() &&
           (text[i + k] >= 'a' && text[i + k] <= 'z' ? static_cast<char>(text[i + k] - 32) : text[i + k]) ==
               upper_word[k])
      ++k;
    if (k == upper_word.size()) return true;
  }
  return false;
}

// What the child execs, prepared before the fork: the program's path, its arguments and its
// environment.
struct Exec {
  std::string path;
  // Points into the strings of Options::argv, so the options must outlive the exec. Ends with a
  // null pointer, as execve requires.
  std::vector<char*> argv;
  std::vector<std::string> env_storage;
  // Points into the strings of env_storage. Moving an Exec keeps those strings in place; a copy
  // would still point into the original.
  std::vector<char*> envp;
  // start_child overwrites these numbers, and those in cgroups, as it moves the descriptors.
  std::vector<int> passed;   // the descriptors the child keeps, in order
  std::vector<int> cgroups;  // cgroup.procs files the child joins
};

// The program as given, or its first executable match in PATH.
std::string program_path(const Options& o) {
  const std::string& program = o.argv.front();
  if (!o.search_path || program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    // With PATH "/a:/b" the first pass takes "/a" and leaves "/b"; the second finds no colon,
    // takes the rest and ends the loop. An empty entry means the current folder.
    auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  // Nothing matched: the bare name goes to execve, and a failure there reaches the caller through
  // the error pipe.
  return program;
}

// Whether the variable `name` of ours reaches the child.
bool passed_on(std::string_view name, const Options& o) {
  // Generic because the lists hold either C strings or std::string; both compare with `name` by
  // content.
  auto named = [&](const auto& list) {
    return std::any_of(std::begin(list), std::end(list), [&](const auto& n) { return name == n; });
  };
  // Refusals come before keep_env, so a name listed in both unset_env and keep_env stays out.
  if (named(kSecretVariables) || named(o.unset_env)) return false;
  if (o.agent_child && is_agent_hidden_variable(name)) return false;
  return o.keep_env.empty() || named(o.keep_env);
}

}  // namespace

Descriptor::~Descriptor() {
  if (fd_ >= 0) close(fd_);
}

// The words match anywhere in the name, so MONKEY_PATH is hidden too because it contains KEY. The
// prefixes, settings and private names below are compared with case.
bool is_agent_hidden_variable(std::string_view name) {
  static constexpr std::string_view kWords[] = {"KEY", "TOKEN", "SECRET", "PASSWORD", "PASSWD", "CREDENTIAL"};
  for (auto word : kWords)
    if (contains_ignoring_case(name, word)) return true;
  // The program's own settings, with or without its prefix.
  static constexpr std::string_view kSettings[] = {"DATABASE_URL", "CORS_ORIGIN", "SUPABASE_URL"};
  if (name.starts_with("ZARVO_") || name.starts_with("QELMAR_")) return true;
  for (auto setting : kSettings)
    if (name == setting) return true;
  auto& names = private_names();
  // Reached only before a fork, through make_exec, or by outside callers. In a forked child this
  // mutex could stay locked forever by a thread that does not exist there.
  std::lock_guard lock(names.mutex);
  return names.names.find(name) != names.names.end();
}

void mark_private_variable(std::string_view name) {
  auto& names = private_names();
  std::lock_guard lock(names.mutex);
  names.names.emplace(name);
}

std::vector<std::string> child_environment(const Options& o) {
  auto is_secret = [](std::string_view name) {
    return std::any_of(std::begin(kSecretVariables), std::end(kSecretVariables),
                       [&](const char* n) { return name == n; });
  };
  // An inherited variable that set_env also names is dropped, so the child does not get two
  // entries for it.
  auto set_here = [&](std::string_view name) {
    return std::any_of(o.set_env.begin(), o.set_env.end(), [&](const auto& kv) { return kv.first == name; });
  };
  std::vector<std::string> env;
  for (char** v = environ; *v; ++v) {
    std::string_view entry(*v);
    std::string_view name = entry.substr(0, entry.find('='));
    if (passed_on(name, o) && !set_here(name)) env.emplace_back(entry);
  }
  for (std::size_t i = 0; i < o.set_env.size(); ++i) {
    const std::string& name = o.set_env[i].first;
    const std::string& value = o.set_env[i].second;
    // A name with "=" would be read back differently: name "A=B" with value "c" would become A
    // with value "B=c".
    if (name.empty() || name.find('=') != std::string::npos || is_secret(name)) continue;
    if (o.agent_child && is_agent_hidden_variable(name)) continue;
    // Only the last entry for a name is written: X=1, Y=2, X=3 yields Y=2, X=3.
    bool later = std::any_of(o.set_env.begin() + static_cast<std::ptrdiff_t>(i) + 1, o.set_env.end(),
                             [&](const auto& kv) { return kv.first == name; });
    if (!later) env.push_back(name + "=" + value);
  }
  return env;
}

namespace {

// Does the work that allocates or locks while still in the parent. After a fork in a threaded
// process the heap's lock may be held by a thread the child does not have.
Exec make_exec(const Options& o) {
  if (o.argv.empty()) throw std::runtime_error("no program given");
  Exec e;
  e.path = program_path(o);
  for (const auto& a : o.argv) e.argv.push_back(const_cast<char*>(a.c_str()));
  e.argv.push_back(nullptr);
  e.env_storage = child_environment(o);
  // The pointers are taken once env_storage is complete; adding to it afterwards could move the
  // strings.
  for (auto& v : e.env_storage) e.envp.push_back(v.data());
  e.envp.push_back(nullptr);
  // Only the numbers are copied. The shared pointers in the options keep the descriptors open
  // until the fork, and none of them may be null.
  for (const auto& fd : o.pass_fds) e.passed.push_back(fd->get());
  for (const auto& fd : o.join_cgroups) e.cgroups.push_back(fd->get());
  return e;
}

// In the child: writes this process's pid into each cgroup.procs file.
bool join_cgroups(const Exec& e) {
  char digits[24];
  int n = 0;
  // Formats by hand, without the library's formatting, which is not async-signal-safe. Pid 407
  // gives the digits 7, 0, 4, which the next loop reverses.
  for (pid_t pid = getpid(); pid > 0 && n < 23; pid /= 10) digits[n++] = static_cast<char>('0' + pid % 10);
  char text[24];
  for (int i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
  for (int fd : e.cgroups)
    if (write(fd, text, static_cast<std::size_t>(n)) != n) return false;
  return true;
}

// In the child: become the account, move to the folder, exec. Only async-signal-safe
// calls from here on.
[[noreturn]] void exec_child(const Options& o, Exec& e, int err_fd) {
  if (!join_cgroups(e)) child_fail(err_fd, "join cgroup");
  // Set before the account changes, since raising a hard limit needs the privilege that setuid
  // gives up.
  for (const auto& [resource, value] : o.rlimits) {
    const rlimit limit{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
    if (setrlimit(static_cast<__rlimit_resource>(resource), &limit) != 0) child_fail(err_fd, "setrlimit");
  }
  // The uid goes last: once it is no longer root, setgid and setgroups would be refused.
  if (o.run_as) {
    if (setgid(o.run_as->gid) != 0) child_fail(err_fd, "setgid");
    if (setgroups(o.run_as->groups.size(), o.run_as->groups.data()) != 0) child_fail(err_fd, "setgroups");
    if (setuid(o.run_as->uid) != 0) child_fail(err_fd, "setuid");
  }
  // Runs under the new account, so a folder that account cannot enter fails the start here.
  if (chdir(o.cwd.c_str()) != 0) child_fail(err_fd, "chdir");
  let_signals_through();
  // Returns only on failure. On success the close-on-exec error pipe closes, which the parent
  // reads as end of file.
  execve(e.path.c_str(), e.argv.data(), e.envp.data());
  child_fail(err_fd, "exec");
}

// In the child: the three standard streams, the exec error pipe as descriptor 3, the kept
// descriptors from kFirstPassedFd on and nothing else open; then exec.
[[noreturn]] void start_child(const Options& o, Exec& e, int in, int out, int err, int report) {
  // The kept descriptors, then the cgroup files: first above their final numbers and out of
  // the way of the standard streams, then onto their numbers, so that no source is
  // overwritten before it was moved. dup2 clears close-on-exec, which the cgroup files get
  // back: they are written before exec and close with it. No allocation after the fork: the
  // two lists are walked by index.
  const int passed = static_cast<int>(e.passed.size());
  // With two kept descriptors and one cgroup file, total is 3: the final numbers are 100 to 102
  // and the temporary copies lie at 103 or above.
  const int total = passed + static_cast<int>(e.cgroups.size());
  auto slot = [&](int i) -> int& {
    return i < passed ? e.passed[static_cast<std::size_t>(i)]
                      : e.cgroups[static_cast<std::size_t>(i - passed)];
  };
  for (int i = 0; i < total; ++i) {
    const int moved = fcntl(slot(i), F_DUPFD_CLOEXEC, kFirstPassedFd + total);
    if (moved < 0) child_fail(report, "keep descriptor");
    slot(i) = moved;
  }
  // The kept descriptors were moved above 100 by now, so filling 0 to 2 cannot overwrite one of
  // them. The copies made by dup2 stay open across exec.
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  // dup2 onto the same number would change nothing, and the flag set by pipe2 is then still there.
  // A fresh copy lacks it, and without it the parent would wait on the pipe for as long as the
  // program runs.
  if (report != 3) {
    dup2(report, 3);
    fcntl(3, F_SETFD, FD_CLOEXEC);
  }
  for (int i = 0; i < total; ++i) {
    int& fd = slot(i);
    if (dup2(fd, kFirstPassedFd + i) < 0) child_fail(3, "keep descriptor");
    fd = kFirstPassedFd + i;
    if (i >= passed) fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  // Closes the gap between the error pipe and the kept descriptors, then everything above them,
  // which includes the temporary copies.
  close_range_of(4, static_cast<unsigned>(kFirstPassedFd - 1));
  close_range_of(kFirstPassedFd + total, ~0U);
  exec_child(o, e, 3);
}

// Reads what a failed child wrote to the error pipe; empty when exec succeeded.
std::string read_exec_error(int fd) {
  std::string msg;
  char buf[256];
  // The read ends only when no write end is left open, so the parent must close its own before
  // calling this.
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) msg.append(buf, static_cast<std::size_t>(n));
  if (msg.size() < sizeof(int)) return {};
  int err;
  std::memcpy(&err, msg.data(), sizeof err);
  // For errno ENOENT in the exec step this gives "exec: No such file or directory".
  return msg.substr(sizeof err) + ": " + std::strerror(err);
}

}  // namespace

namespace {

// Whether the account may enter a folder, asked of the kernel as that account.
bool account_can_enter(const std::filesystem::path& dir, const Account& account) {
  // A check that cannot be started counts as "no", so the caller goes on to grant the permission.
  try {
    return run({.argv = {"/usr/bin/test", "-x", dir.string()}, .run_as = account}).exit_code == 0;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

void grant_search(const std::filesystem::path& path, const Account& account) {
  // From the root down: a folder is only reachable once the ones above it are.
  std::vector<std::filesystem::path> ancestors;
  // For "/srv/app/x" this collects "/srv/app", "/srv" and "/"; the path itself is not touched. The
  // root is its own parent, so without the break the loop would not end.
  for (std::filesystem::path p = path.parent_path(); !p.empty(); p = p.parent_path()) {
    ancestors.push_back(p);
    if (p == p.root_path()) break;
  }
  for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
    const std::filesystem::path& p = *it;
    if (!account_can_enter(p, account)) {
      // Stays false when setfacl fails or cannot be started; the chmod below is then the fallback.
      bool acl = false;
      try {
        acl =
            run({.argv = {"/usr/bin/setfacl", "-m", "u:" + account.name + ":x", p.string()}}).exit_code == 0;
      } catch (const std::exception&) {
      }
      if (acl) {
        log::info(kTarget, "Granted the {} account search permission on {} (ACL entry)", account.name,
                  p.string());
      } else {
        struct stat st {};
        // Adds one bit and keeps the rest: 0750 becomes 0751. The mask drops the file type bits
        // that st_mode also holds.
        if (stat(p.c_str(), &st) != 0 || chmod(p.c_str(), (st.st_mode & 07777) | S_IXOTH) != 0)
          throw std::runtime_error("could not let the " + account.name + " account enter " + p.string() +
                                   ": " + std::strerror(errno));
        log::info(kTarget, "Granted search permission on {} to others, for the {} account", p.string(),
                  account.name);
      }
    }
  }
}

std::optional<Account> find_account(const std::string& name) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  // An unknown name and a failed lookup both give no account. The strings `found` points to live
  // in buf, so they are copied into the Account before it goes.
  if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
  Account account{name, found->pw_uid, found->pw_gid, found->pw_dir ? found->pw_dir : "", {}};
  int count = 64;
  account.groups.resize(static_cast<std::size_t>(count));
  // With more than 64 groups the call fails but stores the needed number in count, so the second
  // call has room. The final resize trims the list to the real number.
  if (getgrouplist(name.c_str(), found->pw_gid, account.groups.data(), &count) < 0) {
    account.groups.resize(static_cast<std::size_t>(count));
    getgrouplist(name.c_str(), found->pw_gid, account.groups.data(), &count);
  }
  account.groups.resize(static_cast<std::size_t>(count));
  return account;
}

void let_signals_through() {
  sigset_t none;
  sigemptyset(&none);
  // Blocked and ignored signals carry over through execve, while handlers are reset by it. That is
  // why only the mask and SIGPIPE are handled here.
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, nullptr);
}

Outcome run(const Options& o) {
  auto exec = make_exec(o);
  int out[2], in[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  if (pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  // Standard output and standard error share one pipe, which keeps their output in the order it
  // was written.
  if (pid == 0) start_child(o, exec, in[0], out[1], out[1], err[1]);
  // The parent drops the child's ends; while it held them, the reads from out and err below would
  // never see end of file.
  close(out[1]);
  close(in[0]);
  close(err[1]);
  // What the child needs beside it lives until it was collected.
  std::shared_ptr<void> companion;
  if (o.on_started) {
    try {
      // Called before the error pipe is read, so the child may not have reached its exec yet.
      companion = o.on_started(pid);
    } catch (...) {
      // Kills and reaps the child before passing the exception on, so that no process or zombie
      // stays behind.
      for (int fd : {out[0], in[1], err[0]}) close(fd);
      ::kill(pid, SIGKILL);
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      throw;
    }
  }
  if (o.stdin_data) {
    const std::string& data = *o.stdin_data;
    std::size_t off = 0;
    while (off < data.size()) {
      ssize_t n = write(in[1], data.data() + off, data.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Another error, such as EPIPE from a child that stopped reading, ends the input but not
        // the run: output and exit are still collected.
        break;
      }
      off += static_cast<std::size_t>(n);
    }
  }
  // Gives the child end of file on its input, at once when there was no stdin_data.
  close(in[1]);
  Outcome outcome;
  char buf[4096];
  // Ends when the last write end closes. A process the program left behind with its output still
  // open keeps run waiting.
  for (;;) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n > 0) {
      outcome.output.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  close(out[0]);
  std::string exec_error = read_exec_error(err[0]);
  close(err[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Thrown only after waitpid, so a failed start leaves no zombie.
  if (!exec_error.empty()) throw std::runtime_error("could not start " + o.argv[0] + ": " + exec_error);
  if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  return outcome;
}

// Returns once the exec has worked or failed. The running child is the caller's to collect by its
// pid; output_fd is borrowed and stays open here.
pid_t spawn(const Options& o) {
  // Nothing would hold what such a child needs beside it (its network) once this returns.
  if (o.on_started) throw std::runtime_error("a child set up after its start cannot be spawned detached");
  auto exec = make_exec(o);
  int err[2];
  if (pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    if (o.new_session) setsid();
    int target = o.output_fd >= 0 ? o.output_fd : devnull;
    start_child(o, exec, devnull, target, target, err[1]);
  }
  close(err[1]);
  if (devnull >= 0) close(devnull);
  std::string exec_error = read_exec_error(err[0]);
  close(err[0]);
  if (!exec_error.empty()) {
    int status;
    // The child has already failed and is exiting, so this wait is short and only reaps it.
    waitpid(pid, &status, 0);
    throw std::runtime_error("could not start " + o.argv[0] + ": " + exec_error);
  }
  return pid;
}

namespace {

// A child ended by SIGKILL gives exit_code -1 and signal 9; one that returned 3 gives exit_code 3
// and signal 0.
Exit exit_of(int status) {
  Exit out;
  if (WIFEXITED(status)) out.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
  return out;
}

}  // namespace

// The source is left with pid and descriptors at -1, so its destructor closes and kills nothing.
Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      out_fd_(std::exchange(o.out_fd_, -1)),
      err_fd_(std::exchange(o.err_fd_, -1)),
      leads_group_(o.leads_group_),
      collected_(o.collected_),
      exit_(o.exit_),
      companions_(std::move(o.companions_)) {}

Child::~Child() {
  // Closing the read ends first means a child blocked on a full pipe gets SIGPIPE or EPIPE instead
  // of staying stuck.
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
  if (pid_ <= 0 || collected_) return;
  if (leads_group_) {
    end_group(std::chrono::seconds(2));
    return;
  }
  ::kill(pid_, SIGKILL);
  int status;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

std::optional<Exit> Child::try_wait() {
  if (exit_) return exit_;
  siginfo_t info{};
  int r;
  // WNOWAIT leaves the exit uncollected: exit_ gets filled while collected_ stays false, so wait,
  // end_group or the destructor still reaps the child.
  while ((r = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT)) < 0 &&
         errno == EINTR) {
  }
  if (r < 0) throw std::runtime_error(std::strerror(errno));
  // With WNOHANG and nothing to report, si_pid stays 0, which means the child still runs.
  if (info.si_pid != pid_) return std::nullopt;
  Exit out;
  if (info.si_code == CLD_EXITED)
    out.exit_code = info.si_status;
  else
    out.signal = info.si_status;
  exit_ = out;
  return exit_;
}

Exit Child::wait() {
  if (collected_) return *exit_;
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error(std::strerror(errno));
  }
  collected_ = true;
  exit_ = exit_of(status);
  return *exit_;
}

bool Child::kill() {
  // Once collected, the pid may belong to another process, so no signal is sent. Only the child
  // itself is hit; end_group reaches its group.
  if (collected_) return false;
  return ::kill(pid_, SIGKILL) == 0;
}

bool Child::has_exited() const {
  siginfo_t info{};
  int r;
  while ((r = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT)) < 0 &&
         errno == EINTR) {
  }
  // An error counts as exited, so that end_group does not sit out the grace period for a child it
  // cannot ask about.
  return r < 0 || info.si_pid == pid_;
}

void Child::end_group(std::chrono::milliseconds grace) {
  if (collected_ || pid_ <= 0) return;
  // A negative pid addresses a process group: for a leading child 4200 the signals go to -4200.
  const pid_t target = leads_group_ ? -pid_ : pid_;
  // Polls for the child alone, every 20 ms. Others in the group that outlive it are ended by the
  // SIGKILL below, which follows at once if SIGTERM could not be sent.
  if (::kill(target, SIGTERM) == 0) {
    const auto until = std::chrono::steady_clock::now() + grace;
    while (!has_exited() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The child is not collected yet, so the group's id cannot name another group.
  ::kill(target, SIGKILL);
  try {
    wait();
  } catch (const std::exception&) {
    collected_ = true;
  }
}

Child spawn_piped(const Options& o) {
  auto exec = make_exec(o);
  int out[2], err_out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  if (pipe2(err_out, O_CLOEXEC) != 0) {
    // Saved because the close calls may overwrite errno before the message is built.
    int code = errno;
    close(out[0]);
    close(out[1]);
    throw std::runtime_error(std::string("pipe: ") + std::strerror(code));
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    int code = errno;
    for (int fd : {out[0], out[1], err_out[0], err_out[1]}) close(fd);
    throw std::runtime_error(std::string("pipe: ") + std::strerror(code));
  }
  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  // Taken before the fork so that the child can tell whether its parent is still the one that
  // started it.
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    int code = errno;
    for (int fd : {out[0], out[1], err_out[0], err_out[1], err[0], err[1], devnull}) close(fd);
    throw std::runtime_error(std::string("fork: ") + std::strerror(code));
  }
  if (pid == 0) {
    if (o.die_with_parent) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);  // the parent died before the signal was asked for
    }
    // Done before the exec, so once the parent sees the exec succeed the child already leads its
    // group and end_group can address it.
    if (o.new_session) setsid();
    start_child(o, exec, devnull, out[1], err_out[1], err[1]);
  }
  close(out[1]);
  close(err_out[1]);
  close(err[1]);
  if (devnull >= 0) close(devnull);
  // From here the Child owns the pid and both read ends, so an exception below closes the pipes
  // and ends the child.
  Child child(pid, out[0], err_out[0]);
  child.leads_group_ = o.new_session;
  child.companions_ = o.companions;
  std::string exec_error = read_exec_error(err[0]);
  close(err[0]);
  if (!exec_error.empty()) {
    // Marks the exit collected, so the destructor run by the throw only closes the pipes and sends
    // no signal.
    child.wait();
    throw std::runtime_error("could not start " + o.argv[0] + ": " + exec_error);
  }
  // Ended with its group on the way out when the set-up after the start fails.
  if (o.on_started) child.companions_.push_back(o.on_started(pid));
  return child;
}

}  // namespace platform::process
