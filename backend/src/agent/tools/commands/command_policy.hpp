#pragma once
// Which programs a shell command line proposed by the agent invokes, whether one of them is
// denied, whether the line may run without the user's approval, and how long command output
// is cut before the model sees it. Plain values in and out: the caller loads the user's own
// allow and deny lists (user_agent_defaults_service) and the call's approval flags.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo_backend::agent::tools::execute_command {

// Words that never count as the program of a command segment.
// clang-format off
inline constexpr std::array<std::string_view, 33> kShellPrefixWords = {
    "export", "source", ".", "which", "echo", "cd", "set", "unset", "alias", "type", "test", "[", "time",
    "eval", "exec", "shift", "read", "printf", "local", "declare", "typeset", "trap", "exit", "return",
    "continue", "break", "let", "true", "false", "pwd", "dirs", "pushd", "popd"};
// clang-format on

// Programs that run what a project's own files choose: package scripts (npm, pnpm, yarn, bun),
// its installed packages (npx, pnpx, bunx), build files that are programs (gradle and its
// wrapper, maven and its wrapper, make), build scripts and macros (cargo), checker plugins
// named in its configuration (mypy). A folder the agent can write to thus chooses what they
// run: they need the user's own allow list, whatever the built-in one says.
// clang-format off
inline constexpr std::array<std::string_view, 14> kProjectCodeRunners = {
    "npm", "pnpm", "yarn", "bun", "npx", "pnpx", "bunx", "gradle", "gradlew", "mvn", "mvnw", "make",
    "cargo", "mypy"};
// clang-format on

// True when the binary is one of kProjectCodeRunners.
bool runs_project_code(std::string_view binary);

// The program the line invokes: the file stem of the first word of its first segment (cut at
// "&", "|" and ";", but not at the "&" of a redirection such as "2>&1") that is neither an assignment nor a
// shell prefix word; when every segment is passed over, the line's first word as written. None for a blank
// line.
std::optional<std::string> extract_binary(std::string_view line);

// The program of every segment that is not passed over, in order; the line's first word when
// every segment is; empty for a blank line.
std::vector<std::string> line_binaries(std::string_view line);

// True when the binary is one of the built-in denied programs or on the user's deny list.
bool is_denylisted(std::string_view binary, const std::vector<std::string>& user_denylist);

// What to do with a command line.
struct CommandDecision {
  bool run_now = false;
  // The binary the approval record and the tool's answer carry: the first denied one, else
  // the first on neither allow list, else the line's first; none for a blank line.
  std::optional<std::string> deciding_binary;
  bool denied = false;
};

// The classification of a line under the call's flags. A line runs at once when every one of
// its programs is allowed (built-in or the user's list) and none is denied; else when the
// context does not require approval; else when nothing is denied and auto-approve is on.
// Every other line waits for the user's approval.
CommandDecision classify_command(std::string_view line, const std::vector<std::string>& user_allowlist,
                                 const std::vector<std::string>& user_denylist, bool require_approval,
                                 bool auto_approve);

// Text of at most 32768 characters as it is; a longer one keeps its first 8192 and last 24576
// characters around a line telling how many were left out.
std::string truncate_keep_ends(std::string_view text);

}  // namespace zarvo_backend::agent::tools::execute_command
