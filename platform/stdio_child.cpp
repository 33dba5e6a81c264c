/*
 * Runs a program as a child process joined by pipes, and exchanges bytes with it under a deadline
 * and a stop token. Both spawn functions prepare arguments, environment and path on the caller's
 * thread, hand the fork to one lasting thread, and learn through a third pipe whether exec failed.
 * The parent's pipe ends are non-blocking: reads and writes are tried first, and wait_ready polls
 * only when they would block. The child stays uncollected until its object is destroyed, so its
 * pid, which is also its group id, can still be signalled.
 */
#include "platform/stdio_child.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace platform::process {

namespace {

// The one thread that forks these children. The parent-death signal a child asks for fires
// when the thread that forked it ends, so forking from a request's or a task's thread would
// kill the child with that thread.
class Spawner {
 public:
  static Spawner& get() {
    static Spawner* spawner = new Spawner;  // lives as long as the process
    return *spawner;
  }
  // Blocks until the spawner's thread has run the work; an exception thrown there is rethrown here
  // by the future. Work that itself called run would wait forever, since one thread serves the
  // queue.
  template <class F>
  auto run(F work) -> decltype(work()) {
    std::packaged_task<decltype(work())()> task(std::move(work));
    auto result = task.get_future();
    {
      std::lock_guard lock(mutex_);
      // std::function needs a copyable callable and a packaged_task only moves, so the queue holds
      // a reference to this frame's task. The frame must therefore last until the result is there.
      queue_.emplace_back([&task] { task(); });
    }
    wake_.notify_one();
    return result.get();
  }

 private:
  Spawner() {
    std::thread([this] { loop(); }).detach();
  }
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !queue_.empty(); });
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs without the lock, so callers can queue more meanwhile. Jobs go one at a time, in
      // order.
      job();
    }
  }
  std::mutex mutex_;  // guards queue_
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
};

// With SIGPIPE ignored, writing to a child that closed its input fails with EPIPE, which write_all
// throws, instead of ending this process. The setting is process-wide.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
  });
}

// The first match wins. "PATH" matches "PATH=/bin" but not "PATHS=/x", as '=' must follow the
// name. A missing entry and an empty value both give "".
std::string env_value(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& entry : env)
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=')
      return entry.substr(name.size() + 1);
  return {};
}

// The program as given, or its first executable match on the child's own PATH.
std::string resolve_program(const Options& o, const std::vector<std::string>& env) {
  const std::string& program = o.argv.front();
  if (!o.search_path || program.find('/') != std::string::npos) return program;
  std::string path = env_value(env, "PATH");
  std::string_view dirs = path.empty() ? std::string_view("/usr/local/bin:/usr/bin:/bin") : path;
  // An empty entry stands for ".": "/a::/b" tries "/a/prog", "./prog" and "/b/prog". The last
  // entry has no colon, and substr then takes all that is left.
  while (true) {
    auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return program;
}

// _exit skips the exit handlers and stdio buffers that fork copied from the parent.
[[noreturn]] void report_and_exit(int fd, int err) {
  (void)!write(fd, &err, sizeof err);
  _exit(127);
}

void close_all_from(int first) {
#ifdef SYS_close_range
  if (syscall(SYS_close_range, first, ~0U, 0) == 0) return;
#endif
  for (int fd = first; fd < 1024; ++fd) close(fd);
}

}  // namespace

struct StdioChildMaker {
  static std::unique_ptr<StdioChild> make(pid_t pid, int in_fd, int out_fd) {
    return std::unique_ptr<StdioChild>(new StdioChild(pid, in_fd, out_fd));
  }
};

namespace {

// Forks on the spawner's thread. With `fd_pair` the child's descriptors 3 (it reads) and 4 (it
// writes) are the pipes, its standard input and output the null device and its standard error
// `o.output_fd`; else its standard input and output are the pipes and its standard error the
// null device.
std::unique_ptr<StdioChild> spawn_child(const Options& o, bool fd_pair) {
  if (o.argv.empty()) throw std::runtime_error("no program given");
  ignore_sigpipe();
  // Everything that allocates is done before the fork, since another thread may hold the heap's
  // lock at that moment. The argv and envp pointers borrow from `o` and `env`, which outlive the
  // blocking run call.
  std::vector<std::string> env = child_environment(o);
  std::string path = resolve_program(o, env);
  std::vector<char*> argv;
  for (const auto& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string cwd = o.cwd.string();
  // The account and the output descriptor count only with fd_pair; otherwise both are ignored.
  const std::optional<Account> account = fd_pair ? o.run_as : std::nullopt;
  const int error_fd = fd_pair ? o.output_fd : -1;

  return Spawner::get().run([&]() -> std::unique_ptr<StdioChild> {
    int in[2], out[2], report[2];
    if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    if (pipe2(out, O_CLOEXEC) != 0) {
      // Saved first, because close may overwrite errno.
      int code = errno;
      close(in[0]);
      close(in[1]);
      throw std::runtime_error(std::string("pipe: ") + std::strerror(code));
    }
    if (pipe2(report, O_CLOEXEC) != 0) {
      int code = errno;
      for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
      throw std::runtime_error(std::string("pipe: ") + std::strerror(code));
    }
    int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
      int code = errno;
      for (int fd : {in[0], in[1], out[0], out[1], report[0], report[1], devnull}) close(fd);
      throw std::runtime_error(std::string("fork: ") + std::strerror(code));
    }
    if (pid == 0) {
      // Only async-signal-safe calls from here on. The descriptors are first moved above the
      // ones they are duplicated onto, so that no dup2 overwrites a source still needed.
      const int report_fd = fd_pair ? 5 : 3;
      int from_in = fcntl(in[0], F_DUPFD, 10), to_out = fcntl(out[1], F_DUPFD, 10);
      int to_report = fcntl(report[1], F_DUPFD_CLOEXEC, 10);
      int null_fd = fcntl(devnull, F_DUPFD, 10);
      int err_to = error_fd >= 0 ? fcntl(error_fd, F_DUPFD, 10) : null_fd;
      if (from_in < 0 || to_out < 0 || to_report < 0 || null_fd < 0 || err_to < 0) _exit(127);
      dup2(to_report, report_fd);
      // dup2 clears close-on-exec, so it is set again: a successful exec must close this pipe to
      // release the parent's read.
      fcntl(report_fd, F_SETFD, FD_CLOEXEC);
      if (account) {
        // The user id goes last, because giving up root also gives up the right to change groups.
        if (setgid(account->gid) != 0) report_and_exit(report_fd, errno);
        if (setgroups(account->groups.size(), account->groups.data()) != 0) report_and_exit(report_fd, errno);
        if (setuid(account->uid) != 0) report_and_exit(report_fd, errno);
      }
      // After any change of account, which clears it.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // Had the parent died before the prctl call, the signal would never come; a changed parent
      // pid reveals that.
      if (getppid() != parent) _exit(127);
      // Makes the child leader of a new group numbered by its pid, which kill(-pid) relies on.
      setsid();
      let_signals_through();
      if (fd_pair) {
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(err_to, 2);
        dup2(from_in, 3);
        dup2(to_out, 4);
      } else {
        dup2(from_in, 0);
        dup2(to_out, 1);
        dup2(null_fd, 2);
      }
      close_all_from(report_fd + 1);
      if (chdir(cwd.c_str()) != 0) report_and_exit(report_fd, errno);
      execve(path.c_str(), argv.data(), envp.data());
      report_and_exit(report_fd, errno);
    }
    // The parent drops the child's ends; holding report[1] would block the read below forever, and
    // holding out[1] would hide the child's end of output.
    close(in[0]);
    close(out[1]);
    close(report[1]);
    if (devnull >= 0) close(devnull);
    int err = 0;
    ssize_t n;
    while ((n = read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    // A whole int is the errno of a failed step, so the child is collected and the error thrown. A
    // successful exec closes the pipe and gives 0 bytes.
    if (n == static_cast<ssize_t>(sizeof err)) {
      close(in[1]);
      close(out[0]);
      int status;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      throw std::runtime_error(std::strerror(err));
    }
    // Each pipe end has its own status flags, so the child's ends stay blocking.
    fcntl(in[1], F_SETFL, fcntl(in[1], F_GETFL) | O_NONBLOCK);
    fcntl(out[0], F_SETFL, fcntl(out[0], F_GETFL) | O_NONBLOCK);
    return StdioChildMaker::make(pid, in[1], out[0]);
  });
}

}  // namespace

std::unique_ptr<StdioChild> spawn_stdio(const Options& o) {
  return spawn_child(o, false);
}

std::unique_ptr<StdioChild> spawn_fd_pair(const Options& o) {
  return spawn_child(o, true);
}

StdioChild::~StdioChild() {
  if (in_fd_ >= 0) close(in_fd_);
  if (out_fd_ >= 0) close(out_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
  if (pid_ <= 0) return;
  // The child leads its group, and it is not collected yet, so the group id is still ours.
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int status;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

// True once poll reports anything on fd, including hangup or error, which the caller's retried
// read or write then meets. False means the deadline passed or a stop was requested.
bool StdioChild::wait_ready(int fd, short events, Clock::time_point deadline, const std::stop_token& stop) {
  const bool stoppable = stop.stop_possible();
  if (stoppable && wake_fd_ < 0) {
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  }
  const int wake = wake_fd_;
  auto poke = [wake] {
    std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  };
  std::optional<std::stop_callback<decltype(poke)>> on_stop;
  // Registered before the loop tests the token, so a stop arriving between that test and poll
  // still leaves the eventfd readable and ends the poll.
  if (stoppable) on_stop.emplace(stop, poke);
  for (;;) {
    if (stop.stop_requested()) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    // The cast drops fractions, so 1.7 ms left counts as 1 and polls for 2, not waking early. Long
    // waits go in slices of a minute: 90 s polls 60 s, then the rest.
    int timeout = left.count() > 60000 ? 60000 : static_cast<int>(left.count()) + 1;
    int r = poll(p, stoppable ? 2 : 1, timeout);
    if (r < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
    if (r > 0 && stoppable && p[1].revents) {
      std::uint64_t count;
      (void)!::read(wake, &count, sizeof count);  // a wake of an earlier stop is only drained
    }
    if (r > 0 && p[0].revents) return true;
  }
}

// Only kills; collecting the child and closing the pipes remain the destructor's work.
void StdioChild::terminate() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
}

void StdioChild::write_all(std::string_view data, Clock::time_point deadline, std::stop_token stop) {
  while (!data.empty()) {
    ssize_t n = ::write(in_fd_, data.data(), data.size());
    if (n > 0) {
      // A pipe may take part of the data: if 65536 of 100000 bytes go, 34464 remain. When this
      // method throws, earlier parts have already been sent.
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      throw std::system_error(errno, std::generic_category());
    if (!wait_ready(in_fd_, POLLOUT, deadline, stop))
      throw std::runtime_error(stop.stop_requested() ? "stopped" : "the child's input stayed full");
  }
}

// Zero means the child's output ended, while nullopt means deadline or stop. Bytes already waiting
// are returned even after the deadline.
std::optional<std::size_t> StdioChild::read_some(char* buffer, std::size_t size, Clock::time_point deadline,
                                                 std::stop_token stop) {
  for (;;) {
    ssize_t n = ::read(out_fd_, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) throw std::system_error(errno, std::generic_category());
    if (!wait_ready(out_fd_, POLLIN, deadline, stop)) return std::nullopt;
  }
}

bool StdioChild::is_alive() const {
  siginfo_t info{};
  int r;
  // WNOWAIT leaves an exited child uncollected for the destructor. While it still runs, WNOHANG
  // returns 0 with si_pid left at zero.
  while ((r = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT)) < 0 &&
         errno == EINTR) {
  }
  return r == 0 && info.si_pid != pid_;
}

}  // namespace platform::process
