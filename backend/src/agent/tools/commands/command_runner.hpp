#pragma once
// Runs one shell command line to its end as a child process and returns what it printed:
// standard output and standard error as text, line by line, the exit code and the run time.
// A command that prints no line for the stall limit, or runs past the total limit, is killed
// and the call fails. With a tool-use id and an event sender the running turn sees the output
// as it grows.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent/tools/commands/execute_command.hpp"
#include "agent/types.hpp"

namespace zarvo_backend::agent::tools::execute_command {

// The outcome of one run.
struct CommandResult {
  std::string stdout_text;  // every line of standard output, each followed by "\n"
  std::string stderr_text;  // likewise, up to the first line that is not UTF-8
  int exit_code = -1;       // -1 when the process ended by a signal
  std::uint64_t duration_ms = 0;
};

// The limits of a run. The stall limit is the timeout's whole seconds brought into
// [min_stall, max_stall]; the total limit does not depend on the timeout.
struct RunnerLimits {
  std::chrono::seconds min_stall{90};
  std::chrono::seconds max_stall{600};
  std::chrono::seconds total{600};
  // After the shell has exited, a child it left in the background may hold the pipes open:
  // the rest of the output is read until both pipes end or they stay quiet this long.
  std::chrono::milliseconds drain_quiet{2000};
  // How long the command's process group has between SIGTERM and SIGKILL when a limit, a
  // stop or the caller ends the run.
  std::chrono::milliseconds kill_grace{2000};
  // The most of each stream that is kept: its first and last half around an elision line.
  std::size_t stream_cap = 8 * 1024 * 1024;
};

// The stall limit of a timeout: its whole seconds brought into [min_stall, max_stall].
std::chrono::seconds stall_limit(std::chrono::milliseconds timeout, const RunnerLimits& limits = {});

// The most output one progress event carries.
inline constexpr std::size_t kProgressBytes = 16384;

// Runs `command` through build_shell_command with `shell` in `working_dir`, standard input
// from the null device, confined as `confinement` says (a sandboxed run fails to spawn when
// the sandbox is not available: nothing runs unconfined by accident). Output on either stream
// counts as activity for the stall limit. Throws ToolError::Internal: "Failed to spawn command: …", "Failed
// to read stdout: …" (also for a line that is not UTF-8), "Failed to wait for command: …", "Command was stuck
// — no output for Ns. Last output: …", "Command exceeded maximum total time of Ns", and "Command was stopped
// with the turn" when `stop` fires. Whenever the call ends before the command did, the command's whole
// process group is ended (SIGTERM, then SIGKILL after the grace). Each stream keeps at most the cap
// (StreamCap). Progress events go out only when both `tool_use_id` and `events` are given.
CommandResult run_command_inner(const std::optional<std::string>& tool_use_id,
                                std::chrono::milliseconds timeout, std::string_view command,
                                const std::filesystem::path& working_dir,
                                const std::shared_ptr<types::EventSender>& events,
                                const std::optional<std::string>& shell, const Confinement& confinement,
                                std::stop_token stop = {}, const RunnerLimits& limits = {});

// The message of a progress event for the output so far: all of it up to 16384 bytes, else
// a header with its length and its last 16384 bytes (from the next character boundary).
std::string progress_message(std::string_view output);
// The same for output of `total_bytes` bytes whose end is `output_end`.
std::string progress_message(std::string_view output_end, std::size_t total_bytes);

// At most `cap` bytes of a stream: its first half, and once it has grown past the cap its
// last half, around the line "…[N bytes elided — kept first H + last H]…". Both halves are
// cut on character boundaries.
class StreamCap {
 public:
  explicit StreamCap(std::size_t cap) : half_(cap / 2) {}
  void append(std::string_view bytes);
  std::size_t total() const { return total_; }
  // The last `n` bytes written (fewer when fewer are kept).
  std::string last(std::size_t n) const;
  // What is kept, with the elision line when bytes were left out.
  std::string text() const;

 private:
  std::size_t half_;
  std::size_t total_ = 0;
  std::string head_;
  std::string tail_;  // the bytes after the head; trimmed to its last half_ when twice as long
};

}  // namespace zarvo_backend::agent::tools::execute_command
