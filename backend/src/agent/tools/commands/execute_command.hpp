#pragma once
// How the agent's shell commands are started: which shell runs a command line, with which
// arguments, and inside which sandbox.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"

namespace platform::pg {
class Pool;
}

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

// The agent shell setting runs the line with "-l -i -c" (login shells, which read the user's
// start-up files) or "-c". Without a usable setting, bash runs without any start-up file
// ("--noprofile --norc -c") a preamble that adds common tool folders to PATH, then the line:
// no file a command can write decides what the next command runs.
ShellCommand build_shell_command(std::string_view command_line,
                                 const std::optional<std::string>& agent_shell);

// Where a command's child runs. Sandboxed (the default), it sees the file system read-only
// but for `write_roots` and a private /tmp, every root of `hidden_roots` that is not its own
// empty, without the network unless `network` (the user approved it). Only a command the
// user approved to run outside the sandbox has `sandboxed` false.
struct Confinement {
  bool sandboxed = true;
  std::vector<std::string> write_roots;
  bool network = false;
  std::vector<std::string> hidden_roots;
};

// The child process of a command line: the shell of build_shell_command (found through PATH)
// in `working_dir`, in a session of its own, with the environment of an agent's child (no
// secret, key, token or setting of this process), confined as `confinement` says. The caller
// adds where the output goes. Throws std::runtime_error when it is to be sandboxed and the
// sandbox is not available.
platform::process::Options shell_process(std::string_view command_line,
                                         const std::optional<std::string>& agent_shell,
                                         const std::filesystem::path& working_dir,
                                         const Confinement& confinement);

// The roots the program knows (services::pending_command_approval_service::known_roots), which
// a sandbox shows empty unless they are its own. Throws ToolError::Internal "Failed to read
// the known roots: …": a command never runs seeing them by accident.
std::vector<std::string> hidden_roots(platform::pg::Pool& pool);

// Of `known` (hidden_roots), those a command with these write roots does not own: neither one
// of them nor holding one, which its sandbox shows empty and its capture never enters (what
// changes there is another's). Canonical; the missing left out.
std::vector<std::filesystem::path> other_roots(const std::vector<std::string>& known,
                                               const std::vector<std::string>& write_roots);

// The reason no command can be sandboxed on this machine; none when the sandbox works.
std::optional<std::string> sandbox_unavailable_reason();

// The preamble of the bash fallback.
extern const std::string_view kPathPreamble;

}  // namespace zarvo_backend::agent::tools::execute_command
