#pragma once
// Long-running processes the agent starts (dev servers, watch builds, local databases)
// that outlive the turn that started them: their output goes to a log file, at most 8
// exist at once, and each belongs to the conversation that started it.
//
// Each process runs sandboxed like any command the agent runs, in a process group of its own,
// which stop and drop signal whole (the sandbox's PID namespace ends with it). Processes are
// started by the registry's own thread, which lives as long as the registry: the sandbox
// dies with the thread that started it, so a process outlives the turn that started it and
// ends with the program (with the registry, or when the program dies). Logs
// live in a folder of this user's only (0700), each file made new (0600) for its process.
// Children do not inherit the process's secrets (ENCRYPTION_KEY, ARC_API_KEY).

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/uuid.hpp"

namespace zarvo_backend::agent::background_process {

inline constexpr std::size_t kGateSize = 8;

// The permits of the registry's gate; a permit comes back when its holder drops it.
class Gate;
class Permit {
 public:
  explicit Permit(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  Permit(Permit&&) = default;
  Permit& operator=(Permit&&) = default;
  ~Permit();

 private:
  std::shared_ptr<Gate> gate_;
};

struct ProcessState {
  bool running = true;
  std::optional<int> exit_code;  // set once it has exited: its code, -1 when ended by a signal
};

// One registered process, shared between the registry and whoever looked it up. Dropping
// the last share kills the group if it still runs and gives the permit back.
class ManagedProcess {
 public:
  ManagedProcess(platform::Uuid id, platform::Uuid session_id, std::string command,
                 std::filesystem::path working_dir, std::filesystem::path log_file, pid_t pid, Permit permit,
                 std::string sandbox_id = {}, std::vector<std::shared_ptr<void>> companions = {});
  ~ManagedProcess();
  ManagedProcess(const ManagedProcess&) = delete;
  ManagedProcess& operator=(const ManagedProcess&) = delete;

  const platform::Uuid id;
  const platform::Uuid session_id;
  const std::string command;
  const std::filesystem::path working_dir;
  const std::filesystem::path log_file;
  // Seconds since the Unix epoch at start; 0 when the clock reads earlier.
  const std::uint64_t started_unix;
  const std::chrono::steady_clock::time_point started_at;

  // None while it runs; its exit code once it has exited (-1 after a signal); none also
  // when the system cannot tell. Does not wait.
  std::optional<int> exit_code();
  ProcessState state();
  // Kills the whole process group and waits for the child to end.
  void terminate();
  // The process group, which is the child's pid.
  pid_t process_group() const { return pid_; }

 private:
  // Waits for the child without blocking (or blocking when `wait`); the caller holds mutex_.
  void reap_locked(bool wait);

  // Guards the child's status: one query or stop at a time.
  std::mutex mutex_;
  const pid_t pid_;
  const std::string sandbox_id_;  // the sandbox it runs in, ended with it
  bool reaped_ = false;
  std::optional<int> exit_code_;
  Permit permit_;
  // What the sandbox needs beside the process (its cgroups), released after it.
  std::vector<std::shared_ptr<void>> companions_;
};

// The thread that starts every background process, and so the one whose end ends them.
class Launcher {
 public:
  Launcher();
  // Stops the thread once the work handed to it is done.
  ~Launcher();
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;
  // Runs `work` on the thread and waits for it; what it throws is thrown here.
  void run(const std::function<void()>& work);

 private:
  void loop(std::stop_token stop);

  std::mutex mutex_;  // guards queue_
  std::condition_variable_any wake_;
  std::deque<std::function<void()>> queue_;
  std::jthread thread_;
};

// The error text of a failed start.
class StartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class BackgroundProcessRegistry {
 public:
  // Logs go to "background_processes" in `private_dir`; both folders are made (0700) at a
  // start when missing, and a start refuses to write logs when either is not a folder of
  // this user's only.
  explicit BackgroundProcessRegistry(std::filesystem::path private_dir);
  const std::filesystem::path& log_dir() const { return log_dir_; }

  // Starts `command` through the shell in `working_dir` for the conversation, in the sandbox:
  // read-write only `write_roots` (the working folder should lie in one) and a private /tmp,
  // without the network. Takes a permit without waiting. Throws StartError with the text the
  // tools report: the gate is full, the log file or the child could not be made (the sandbox
  // is not available among them). Nothing is registered then.
  std::shared_ptr<ManagedProcess> start(const std::string& command, const std::filesystem::path& working_dir,
                                        const platform::Uuid& session_id,
                                        const std::optional<std::string>& agent_shell,
                                        const std::vector<std::string>& write_roots = {},
                                        const std::vector<std::string>& hidden_roots = {});
  // The conversation's process of this id; none for an unknown id or another
  // conversation's process.
  std::shared_ptr<ManagedProcess> get(const platform::Uuid& id, const platform::Uuid& session_id) const;
  std::vector<std::shared_ptr<ManagedProcess>> list_for_session(const platform::Uuid& session_id) const;
  // Removes the conversation's process and kills its group; false for an unknown id or
  // another conversation's process (nothing changes then).
  bool stop(const platform::Uuid& id, const platform::Uuid& session_id);

 private:
  // Makes the folders when missing; the reason when they are not ours alone.
  std::optional<std::string> ensure_log_dir() const;

  std::filesystem::path private_dir_;
  std::filesystem::path log_dir_;
  std::shared_ptr<Gate> gate_;
  // Guards processes_.
  mutable std::shared_mutex mutex_;
  std::map<platform::Uuid, std::shared_ptr<ManagedProcess>> processes_;
  // Last: it ends before the processes are dropped, and with it the sandboxes it started.
  std::unique_ptr<Launcher> launcher_;
};

// The registry of the application: logs in "qelmar-<uid>/background_processes" of the
// system's temporary folder. Touches no file until the first start.
std::shared_ptr<BackgroundProcessRegistry> new_registry();

// The last `max_bytes` bytes of the log as text (invalid UTF-8 replaced), after a line
// "…[n earlier bytes elided]…" when bytes were skipped; with a non-empty filter only the
// lines that contain it. Never fails: "(could not read log <path>: <error>)".
std::string read_log_tail(const std::filesystem::path& log_file, std::size_t max_bytes,
                          const std::optional<std::string>& filter);

}  // namespace zarvo_backend::agent::background_process
