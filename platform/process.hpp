#pragma once
// Child processes: run one to completion with its output captured, or spawn one
// that lives on (its output going to a file).

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::process {

// An unprivileged account a child runs as (used when this process is root).
struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::filesystem::path home;
  std::vector<gid_t> groups;  // supplementary groups, looked up before any fork
};
std::optional<Account> find_account(const std::string& name);
// Lets the account pass through every ancestor folder of `path`: an ACL entry for that account
// alone where the file system has ACLs, else search permission for others. Throws
// std::runtime_error naming the folder it could not open.
void grant_search(const std::filesystem::path& path, const Account& account);

struct Options {
  std::vector<std::string> argv;  // argv[0] is the program's path; no shell is involved
  std::optional<std::string> stdin_data;
  std::optional<Account> run_as;
  std::filesystem::path cwd = "/";
  int output_fd = -1;                  // spawn: where stdout and stderr go (-1: /dev/null)
  bool new_session = true;             // spawn: leave our process group, so terminal signals don't reach it
  bool search_path = false;            // a program without "/" is looked up in PATH
  std::vector<std::string> unset_env;  // variables left out of the child's environment
  // When not empty, the only variables of ours the child receives (those of them that are set).
  std::vector<std::string> keep_env;
  // Variables set for the child on top of what it receives of ours (a name given twice: the
  // last value). The secret variables are never set this way either.
  std::vector<std::pair<std::string, std::string>> set_env;
  // spawn_piped: the system kills the child (SIGKILL) when the thread that started it ends,
  // and so when this process dies. Only for a child that the starting thread waits for.
  bool die_with_parent = false;
};

// Variables that hold this process's own secrets: no child ever receives them, whatever its
// options say (the database server's account, a git, a user's shell command).
inline constexpr const char* kSecretVariables[] = {"ENCRYPTION_KEY", "ARC_API_KEY", "ZARVO_PG_PASSWORD"};

// The environment `options` gives a child, as NAME=value entries: ours less the secret, unset
// and not-kept variables, then `set_env`.
std::vector<std::string> child_environment(const Options& options);

struct Outcome {
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;
  std::string output;  // stdout and stderr, interleaved
};

// Runs the program and waits for it. Throws std::runtime_error when it cannot be started.
Outcome run(const Options& options);

// Starts the program and returns its pid without waiting.
pid_t spawn(const Options& options);

// How a child ended.
struct Exit {
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;
};

// A started child reading the null device, its standard output and standard error each
// going to a pipe of ours. Released before its exit was collected, it is ended with its
// process group (end_group with a grace of two seconds) or, outside a session of its own,
// killed, and reaped.
class Child {
 public:
  Child(pid_t pid, int out_fd, int err_fd) : pid_(pid), out_fd_(out_fd), err_fd_(err_fd) {}
  Child(Child&& o) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  int stdout_fd() const { return out_fd_; }
  int stderr_fd() const { return err_fd_; }
  // How it ended, once it has; none while it runs. The exit is seen without being collected
  // (wait collects it). Throws std::runtime_error when the system cannot tell.
  std::optional<Exit> try_wait();
  // Waits for the end. Throws std::runtime_error when the system cannot tell.
  Exit wait();
  // Sends SIGKILL; false when it could not be sent (or the child was already collected).
  bool kill();
  // Ends the child with everything it started: SIGTERM to its process group (the child leads
  // one when it was started in a session of its own), SIGKILL to the group once the child
  // has ended or `grace` has passed, then collects the child's exit. Does nothing once the
  // exit was collected.
  void end_group(std::chrono::milliseconds grace);

 private:
  // Whether the child has exited, without collecting its exit: while it is not collected, its
  // pid, and with it the id of its process group, stays ours.
  bool has_exited() const;

  pid_t pid_;
  int out_fd_;
  int err_fd_;
  bool leads_group_ = false;  // started in a session of its own
  bool collected_ = false;    // its exit was collected (waitpid)
  std::optional<Exit> exit_;
  friend Child spawn_piped(const Options& options);
};

// Starts the program (`output_fd` is not used) with its output into two pipes. Throws
// std::runtime_error when it cannot be started.
Child spawn_piped(const Options& options);

}  // namespace platform::process
