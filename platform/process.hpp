#pragma once
// Child processes: run one to completion with its output captured, or spawn one
// that lives on (its output going to a file).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// An open descriptor, closed when its owner is released.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor();
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The first number a child sees the descriptors of Options::pass_fds under.
inline constexpr int kFirstPassedFd = 100;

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
  // A child of an agent tool: besides the secret variables, every variable the rule of
  // is_agent_hidden_variable names stays out of its environment (set_env included).
  bool agent_child = false;
  // Descriptors the child keeps: pass_fds[i] is its descriptor kFirstPassedFd + i.
  std::vector<std::shared_ptr<const Descriptor>> pass_fds;
  // Open `cgroup.procs` files: the child writes its pid into each before it execs, so that
  // it and everything it starts belongs to those groups from its first instruction.
  std::vector<std::shared_ptr<const Descriptor>> join_cgroups;
  // Resource limits (RLIMIT_*, value for both soft and hard) set in the child before it execs.
  std::vector<std::pair<int, std::uint64_t>> rlimits;
  // Objects that live as long as the started child's handle: what the child's sandbox needs
  // beside it (a network helper, its cgroups). The caller of spawn holds them itself.
  std::vector<std::shared_ptr<void>> companions;
  // run and spawn_piped: called with the child's pid once it has started; what it returns lives
  // as long as the child like a companion. When it throws, the child is ended and the start
  // throws. spawn refuses options with it.
  std::function<std::shared_ptr<void>(pid_t)> on_started;
};

// Whether a child of an agent tool is kept from the variable `name`: a name holding KEY,
// TOKEN, SECRET, PASSWORD, PASSWD or CREDENTIAL (any case), one starting with ZARVO_ or
// QELMAR_, the program's settings DATABASE_URL, CORS_ORIGIN and SUPABASE_URL, and every name
// marked private (those the .env file set).
bool is_agent_hidden_variable(std::string_view name);
// Marks a variable this process set from a private source (the .env file): no child of an
// agent tool receives it.
void mark_private_variable(std::string_view name);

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
  // Released after the child was collected (see Options::companions).
  std::vector<std::shared_ptr<void>> companions_;
  friend Child spawn_piped(const Options& options);
};

// Starts the program (`output_fd` is not used) with its output into two pipes. Throws
// std::runtime_error when it cannot be started.
Child spawn_piped(const Options& options);

// In a forked child just before exec (async-signal-safe): the program starts with every signal
// let through and SIGPIPE at its default, whatever this process blocks (SIGINT, SIGTERM) or
// ignores (SIGPIPE), so a pipeline's writer ends quietly when its reader leaves and `timeout`
// can end what it runs.
void let_signals_through();

}  // namespace platform::process
