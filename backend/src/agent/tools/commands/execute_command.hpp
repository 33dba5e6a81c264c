#pragma once
// How the agent's shell commands are started: which shell runs a command line, and with
// which arguments.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"

namespace zarvo_backend::agent::tools::execute_command {

struct ResolvedShell {
  std::string program;  // the setting trimmed: a bare name or an absolute path
  bool login_interactive = false;
};

// A shell setting read as a shell: "bash", "zsh", "ksh" and "fish" start as login and
// interactive shells, "sh" and "dash" plainly; an absolute path must name a regular file
// (any other name is accepted only so); none for a blank or unusable setting.
std::optional<ResolvedShell> resolve_shell(std::string_view setting);

// A child process not yet started: the program (found through PATH when it has no "/")
// and its arguments, without the program itself.
struct ShellCommand {
  std::string program;
  std::vector<std::string> args;
};

// The agent shell setting, else $SHELL, runs the line with "-l -i -c" (login shells) or
// "-c"; without either, bash runs a preamble that loads the user's profile and common tool
// folders, then the line.
ShellCommand build_shell_command(std::string_view command_line,
                                 const std::optional<std::string>& agent_shell);

// The child process of a command line: the shell of build_shell_command (found through PATH)
// in `working_dir`, in a session of its own, without the secrets of this process (the
// encryption key, the ARC key) in its environment. The caller adds where the output goes.
platform::process::Options shell_process(std::string_view command_line,
                                         const std::optional<std::string>& agent_shell,
                                         const std::filesystem::path& working_dir);

// The preamble of the bash fallback.
extern const std::string_view kProfilePreamble;

}  // namespace zarvo_backend::agent::tools::execute_command
