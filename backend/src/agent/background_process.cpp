/*
 * Starts, tracks, stops and reads the logs of long-running shell commands. A start takes a place
 * at the gate, checks the log folders, creates the log file and hands the fork to the launcher's
 * thread; the process then enters the registry's map. Lookups hand out shares of it, and both a
 * stop and the loss of the last share lead to terminate, which kills the group and reaps the
 * child. The map and each child's status have separate locks, and a stop lets go of the map's lock
 * before it waits for the child.
 */
#include "agent/background_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstring>

#include "agent/tools/commands/execute_command.hpp"
#include "platform/process.hpp"
#include "platform/sandbox.hpp"
#include "platform/text.hpp"

namespace zarvo_backend::agent::background_process {

namespace fs = std::filesystem;

// Counts the free places for processes. A caller that finds none is refused at once and does not
// queue.
class Gate {
 public:
  explicit Gate(std::size_t size) : free_(size) {}
  bool try_acquire() {
    std::lock_guard lock(mutex_);
    if (free_ == 0) return false;
    --free_;
    return true;
  }
  // Must pair with one successful try_acquire, or the count would rise above the size it began
  // with. Permit keeps that pairing.
  void release() {
    std::lock_guard lock(mutex_);
    ++free_;
  }

 private:
  // Guards free_.
  std::mutex mutex_;
  std::size_t free_;
};

Permit::~Permit() {
  // A moved-from permit holds a null pointer, so handing a permit on returns the place once, from
  // its final holder. The shared gate also lets a process outlive the registry and still give its
  // place back.
  if (gate_) gate_->release();
}

namespace {

std::string os_error(int err) {
  return std::strerror(err);
}

// Makes `dir` (0700) when missing; the reason when it is not a real folder of this user
// with no access for others.
std::optional<std::string> ensure_private_dir(const fs::path& dir) {
  // An existing entry is no error here, but it proves nothing about what the entry is, so the
  // checks below run in both cases.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return os_error(errno);
  struct stat st {};
  // lstat does not follow a symbolic link, so a link to a folder is reported as not a folder
  // instead of being judged by its target.
  if (lstat(dir.c_str(), &st) != 0) return os_error(errno);
  if (!S_ISDIR(st.st_mode)) return dir.string() + " is not a folder";
  if (st.st_uid != geteuid()) return dir.string() + " belongs to another user";
  // Tests the group and other bits: 0750 leaves 050 and is refused, 0700 leaves 0 and passes.
  if ((st.st_mode & 077) != 0) return dir.string() + " is open to other users";
  return std::nullopt;
}

std::uint64_t unix_seconds_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return since.count() < 0
             ? 0
             : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Exit status 3 gives 3; a child ended by SIGKILL has no exit status and gives -1.
int exit_code_of(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// ---- ManagedProcess ----------------------------------------------------------------------

ManagedProcess::ManagedProcess(platform::Uuid id_, platform::Uuid session_id_, std::string command_,
                               fs::path working_dir_, fs::path log_file_, pid_t pid, Permit permit,
                               std::string sandbox_id, std::vector<std::shared_ptr<void>> companions)
    : id(id_),
      session_id(session_id_),
      command(std::move(command_)),
      working_dir(std::move(working_dir_)),
      log_file(std::move(log_file_)),
      started_unix(unix_seconds_now()),
      started_at(std::chrono::steady_clock::now()),
      pid_(pid),
      sandbox_id_(std::move(sandbox_id)),
      permit_(std::move(permit)),
      companions_(std::move(companions)) {}

ManagedProcess::~ManagedProcess() {
  // Does nothing more when the process was stopped before. The members go after this, so the
  // permit returns once the kill and the wait are over.
  terminate();
}

// Collects the child's status at most once. After a successful waitpid the system may give the pid
// to another process, so reaped_ must keep later calls away from it.
void ManagedProcess::reap_locked(bool wait) {
  if (reaped_) return;
  int status = 0;
  pid_t r;
  do {
    // A signal can interrupt the wait before the child ends; it is then simply repeated.
    r = waitpid(pid_, &status, wait ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    reaped_ = true;
    exit_code_ = exit_code_of(status);
  }
}

std::optional<int> ManagedProcess::exit_code() {
  std::lock_guard lock(mutex_);
  // A known code is final. Reaping sets it too, so the query below never asks about a pid that was
  // already reaped.
  if (exit_code_) return exit_code_;
  // Looked at without reaping: the exited leader stays a zombie, so its pid, and with it the
  // group id that terminate signals, cannot go to another process before terminate reaps it.
  siginfo_t info{};
  int r;
  do {
    r = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  // With WNOHANG, waitid also returns 0 when the child has not exited; si_pid then stays 0, which
  // is how a running child is told apart.
  if (r == 0 && info.si_pid == pid_) exit_code_ = info.si_code == CLD_EXITED ? info.si_status : -1;
  return exit_code_;
}

ProcessState ManagedProcess::state() {
  // One query feeds both members, so running and exit_code cannot contradict each other.
  auto code = exit_code();
  return {!code.has_value(), code};
}

void ManagedProcess::terminate() {
  std::lock_guard lock(mutex_);
  if (reaped_) return;
  // The group outlives its leader while children of the shell run: signal it whole. The
  // leader is not reaped yet, so the group id is still this process's.
  const bool sent = kill(-pid_, SIGKILL) == 0;
  // Blocks only when the signal was sent. After a failed kill the child might still be running,
  // and a blocking wait could hold the mutex without end.
  reap_locked(sent);
  platform::sandbox::end_leftovers(sandbox_id_);
}

// ---- Launcher ----------------------------------------------------------------------------

Launcher::Launcher() : thread_([this](std::stop_token stop) { loop(stop); }) {}

Launcher::~Launcher() {
  // The join happens in the destructor of thread_, which is the last member and so goes first,
  // while the queue and its mutex still exist.
  thread_.request_stop();
  wake_.notify_all();
}

void Launcher::loop(std::stop_token stop) {
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(mutex_);
      // On a stop request the wait still returns true while work is queued, so the loop empties
      // the queue before it ends and no caller of run is left waiting.
      if (!wake_.wait(lock, stop, [&] { return !queue_.empty(); })) return;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs without the mutex, so other threads can queue work meanwhile. The queued wrapper
    // catches what the work throws, which would otherwise end the program from this thread.
    work();
  }
}

// Blocks until the launcher's thread has run `work`, so it must not be called from that thread: it
// would wait for itself.
void Launcher::run(const std::function<void()>& work) {
  std::mutex done_mutex;  // guards done and failure
  std::condition_variable done_changed;
  bool done = false;
  std::exception_ptr failure;
  {
    std::lock_guard lock(mutex_);
    // Captures this call's locals by reference, which holds because run does not return before
    // done is set.
    queue_.push_back([&] {
      std::exception_ptr caught;
      try {
        work();
      } catch (...) {
        caught = std::current_exception();
      }
      std::lock_guard done_lock(done_mutex);
      failure = caught;
      done = true;
      // Notified while the lock is held: the waiter cannot leave run and destroy the condition
      // variable in the middle of this call.
      done_changed.notify_all();
    });
  }
  wake_.notify_all();
  // A start takes milliseconds (bwrap's set-up); the thread runs nothing else that waits.
  std::unique_lock lock(done_mutex);
  done_changed.wait(lock, [&] { return done; });
  if (failure) std::rethrow_exception(failure);
}

// ---- BackgroundProcessRegistry -----------------------------------------------------------

BackgroundProcessRegistry::BackgroundProcessRegistry(fs::path private_dir)
    : private_dir_(std::move(private_dir)),
      log_dir_(private_dir_ / "background_processes"),
      gate_(std::make_shared<Gate>(kGateSize)),
      launcher_(std::make_unique<Launcher>()) {}

std::shared_ptr<BackgroundProcessRegistry> new_registry() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  // The user id in the name gives each user a folder of their own; a shared name would fail the
  // owner check for all but the first.
  return std::make_shared<BackgroundProcessRegistry>(tmp / fmt::format("qelmar-{}", geteuid()));
}

std::optional<std::string> BackgroundProcessRegistry::ensure_log_dir() const {
  // The outer folder comes first, since mkdir makes one level at a time and the inner folder
  // relies on the outer one being private.
  if (auto err = ensure_private_dir(private_dir_)) return err;
  return ensure_private_dir(log_dir_);
}

std::shared_ptr<ManagedProcess> BackgroundProcessRegistry::start(
    const std::string& command, const fs::path& working_dir, const platform::Uuid& session_id,
    const std::optional<std::string>& agent_shell, const std::vector<std::string>& write_roots,
    const std::vector<std::string>& hidden_roots) {
  if (!gate_->try_acquire()) {
    throw StartError(
        fmt::format("Background Process Gate is full ({} concurrent processes). Stop one with "
                    "background_process(action=\"stop\") before starting another.",
                    kGateSize));
  }
  // Owns the place from here on, so each throw below gives it back.
  Permit permit(gate_);
  const auto id = platform::Uuid::v4();
  const fs::path log_file = log_dir_ / (id.str() + ".log");
  if (auto err = ensure_log_dir()) {
    throw StartError(fmt::format("failed to create log file {}: {}", log_file.string(), *err));
  }
  // O_EXCL refuses an existing file and O_NOFOLLOW a link, so the log is new. O_CLOEXEC keeps this
  // descriptor out of other programs started meanwhile.
  int fd = open(log_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    throw StartError(fmt::format("failed to create log file {}: {}", log_file.string(), os_error(errno)));

  tools::execute_command::Confinement confinement;
  confinement.write_roots = write_roots;
  confinement.hidden_roots = hidden_roots;
  pid_t pid = -1;
  std::string sandbox;
  std::vector<std::shared_ptr<void>> companions;
  try {
    auto options = tools::execute_command::shell_process(command, agent_shell, working_dir, confinement);
    options.output_fd = fd;
    sandbox = platform::sandbox::sandbox_id(options).value_or("");
    // Copied out because `options` ends with the try block, while these must last as long as the
    // process.
    companions = options.companions;
    // Forked by the launcher's thread: the sandbox dies with that thread, not with this one.
    launcher_->run([&] { pid = platform::process::spawn(options); });
  } catch (const std::exception& e) {
    close(fd);
    throw StartError(std::string("failed to spawn background process: ") + e.what());
  }
  // The child writes through its own copy, so this one is closed here on success and in the
  // handler on failure.
  close(fd);
  auto process =
      std::make_shared<ManagedProcess>(id, session_id, command, working_dir, log_file, pid, std::move(permit),
                                       std::move(sandbox), std::move(companions));
  std::unique_lock lock(mutex_);
  // Registered last: a start that throws earlier leaves the map as it was.
  processes_[id] = process;
  return process;
}

std::shared_ptr<ManagedProcess> BackgroundProcessRegistry::get(const platform::Uuid& id,
                                                               const platform::Uuid& session_id) const {
  // Lookups share the lock with each other and wait only for a start or stop that changes the map.
  std::shared_lock lock(mutex_);
  auto it = processes_.find(id);
  if (it == processes_.end() || it->second->session_id != session_id) return nullptr;
  return it->second;
}

std::vector<std::shared_ptr<ManagedProcess>> BackgroundProcessRegistry::list_for_session(
    const platform::Uuid& session_id) const {
  std::shared_lock lock(mutex_);
  std::vector<std::shared_ptr<ManagedProcess>> out;
  // Follows the order of the map's keys, which are random ids, so the result is not in order of
  // start.
  for (const auto& [id, process] : processes_)
    if (process->session_id == session_id) out.push_back(process);
  return out;
}

bool BackgroundProcessRegistry::stop(const platform::Uuid& id, const platform::Uuid& session_id) {
  std::shared_ptr<ManagedProcess> process;
  {
    std::unique_lock lock(mutex_);
    auto it = processes_.find(id);
    if (it == processes_.end() || it->second->session_id != session_id) return false;
    // Moved out under the lock, so of two stops for one id only the first finds it. The kill
    // follows outside the lock, as its wait would hold up lookups and starts.
    process = std::move(it->second);
    processes_.erase(it);
  }
  process->terminate();
  return true;
}

// ---- Logs --------------------------------------------------------------------------------

std::string read_log_tail(const fs::path& log_file, std::size_t max_bytes,
                          const std::optional<std::string>& filter) {
  auto failure = [&](int err) {
    return fmt::format("(could not read log {}: {})", log_file.string(), os_error(err));
  };
  int fd = open(log_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure(errno);
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    int err = errno;
    close(fd);
    return failure(err);
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  // A log of 1000 bytes with max_bytes 300 skips 700 and reads 300; one of 200 bytes skips
  // nothing.
  const std::size_t skip = size > max_bytes ? size - max_bytes : 0;
  std::string bytes;
  bytes.resize(size - skip);
  std::size_t got = 0;
  // A read may return less than asked, so it goes on from `got`. The size was fixed above, so
  // output written meanwhile is not chased.
  while (got < bytes.size()) {
    ssize_t n = pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(skip + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      return failure(err);
    }
    if (n == 0) break;  // the file shrank meanwhile
    got += static_cast<std::size_t>(n);
  }
  close(fd);
  bytes.resize(got);
  // The cut can fall inside a character; its leftover bytes are replaced here instead of making
  // the text invalid.
  std::string text = platform::text::from_utf8_lossy(bytes);
  if (skip > 0) text = fmt::format("…[{} earlier bytes elided]…\n", skip) + text;
  // Filtering comes after the elision line was added, so that line is dropped as well unless it
  // contains the filter.
  if (!filter || filter->empty()) return text;
  std::string out;
  bool first = true;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    bool last = end == std::string::npos;
    std::string_view line(text.data() + start, (last ? text.size() : end) - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find(*filter) != std::string_view::npos) {
      if (!first) out += '\n';
      out += line;
      first = false;
    }
    if (last) break;
    start = end + 1;
  }
  return out;
}

}  // namespace zarvo_backend::agent::background_process
