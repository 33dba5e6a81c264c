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
};

// The stall limit of a timeout: its whole seconds brought into [min_stall, max_stall].
std::chrono::seconds stall_limit(std::chrono::milliseconds timeout, const RunnerLimits& limits = {});

// The most output one progress event carries.
inline constexpr std::size_t kProgressBytes = 16384;

// Runs `command` through build_shell_command with `shell` in `working_dir`, standard input
// from the null device. Throws ToolError::Internal: "Failed to spawn command: …", "Failed to
// read stdout: …" (also for a line that is not UTF-8), "Failed to wait for command: …",
// "Command was stuck — no output for Ns. Last output: …", "Command exceeded maximum total
// time of Ns", and "Command was stopped with the turn" when `stop` fires. The child is killed
// whenever the call ends before it did. Progress events go out only when both `tool_use_id`
// and `events` are given.
CommandResult run_command_inner(const std::optional<std::string>& tool_use_id,
                                std::chrono::milliseconds timeout, std::string_view command,
                                const std::filesystem::path& working_dir,
                                const std::shared_ptr<types::EventSender>& events,
                                const std::optional<std::string>& shell, std::stop_token stop = {},
                                const RunnerLimits& limits = {});

// The message of a progress event for the output so far: all of it up to 16384 bytes, else
// a header with its length and its last 16384 bytes (from the next character boundary).
std::string progress_message(std::string_view output);

}  // namespace zarvo_backend::agent::tools::execute_command
