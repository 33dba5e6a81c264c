#pragma once
// A child process spoken to over its standard input and output (a local protocol server):
// both are pipes of ours, its standard error goes to the null device. It leads a process
// group of its own, is killed with that group when its handle is dropped, and is killed by
// the system when this process dies (the fork happens on one thread that lives as long as
// the process, so the parent-death signal fires only then). Writing to a child that has
// exited is an error value: SIGPIPE is ignored in this process once the first such child
// starts.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

#include "platform/process.hpp"

namespace platform::process {

class StdioChild {
 public:
  using Clock = std::chrono::steady_clock;
  StdioChild(const StdioChild&) = delete;
  StdioChild& operator=(const StdioChild&) = delete;
  // Kills the child's process group and collects the child.
  ~StdioChild();

  pid_t pid() const { return pid_; }
  // Writes all of `data`. Throws std::system_error (the write's error, EPIPE once the child
  // closed its input) or std::runtime_error when `deadline` passes with the pipe full or
  // `stop` fires first (the caller's token tells which).
  void write_all(std::string_view data, Clock::time_point deadline, std::stop_token stop = {});
  // Reads what the child wrote, at most `size` bytes, waiting until `deadline`: the count,
  // 0 at the end of its output, none when the deadline passed or `stop` fired first (what is
  // there to read is read whatever the deadline). Throws std::system_error.
  std::optional<std::size_t> read_some(char* buffer, std::size_t size, Clock::time_point deadline,
                                       std::stop_token stop = {});
  // True while the child has not exited; never waits. A failed query counts as exited.
  bool is_alive() const;
  // Kills the child's process group now, from any thread; the child is collected when the
  // handle is dropped. A read then finds the end of the output.
  void terminate();

 private:
  friend struct StdioChildMaker;
  StdioChild(pid_t pid, int in_fd, int out_fd) : pid_(pid), in_fd_(in_fd), out_fd_(out_fd) {}
  // Waits until `fd` is ready for `events`: false when the deadline passed or `stop` fired.
  bool wait_ready(int fd, short events, Clock::time_point deadline, const std::stop_token& stop);
  pid_t pid_;
  int in_fd_;
  int out_fd_;
  int wake_fd_ = -1;  // an eventfd a fired stop token writes to, made at the first stoppable wait
};

// Starts `options.argv` (no shell) in `options.cwd` with the environment of
// child_environment(options); with `search_path` a program without "/" is looked up on the
// PATH of that environment. `run_as`, `stdin_data`, `output_fd` and `new_session` are not
// used (the child always leads a session of its own). Throws std::runtime_error naming the
// system's error when it cannot be started.
std::unique_ptr<StdioChild> spawn_stdio(const Options& options);

// The same for a child spoken to over its descriptors 3 (it reads what we write) and 4 (we read
// what it writes), as a browser's remote-debugging pipe is: its standard input and output are
// the null device, its standard error goes to `options.output_fd` (the null device when -1).
// With `run_as` it runs as that account; its parent-death signal is set after the change of
// account, which would clear it.
std::unique_ptr<StdioChild> spawn_fd_pair(const Options& options);

}  // namespace platform::process
