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

namespace zarvo_backend::agent::tool {
struct ToolContext;
}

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

// The line is read as the shell reads it (quotes, backslashes, comments, here-documents;
// separated at line feeds, ";", "&", "&&", "|", "|&", "||", "(", ")", "{" and "}";
// redirections kept apart from words; quotes removed before a word is compared, so `"rm"`,
// `r\m` and `(rm` all name rm). The binary of a segment is the file stem of its program,
// where a wrapper (env, command, nohup, nice, timeout, time, builtin) counts as the program
// it wraps; a segment whose program is a shell prefix word is passed over; one opened by
// assignments has its first assignment as binary (its program still meets the deny lists).

// The first binary of the line; when every segment is passed over, the line's first word as
// written. None for a blank line.
std::optional<std::string> extract_binary(std::string_view line);

// The binary of every segment that is not passed over, in order; the line's first word when
// every segment is; empty for a blank line.
std::vector<std::string> line_binaries(std::string_view line);

// True when the binary is one of the built-in denied programs or on the user's deny list.
bool is_denylisted(std::string_view binary, const std::vector<std::string>& user_denylist);

// What to do with a command line.
struct CommandDecision {
  bool run_now = false;
  // The binary the approval record and the tool's answer carry: the first denied program,
  // else the word of the first opaque form, else the first binary on neither allow list,
  // else the line's first; none for a blank line.
  std::optional<std::string> deciding_binary;
  bool denied = false;
  // The line holds a form whose effect cannot be read from it (see classify_command).
  bool opaque = false;
};

// The classification of a line under the call's flags.
//
// A denied line (a program on a deny list, wherever it hides) and an opaque one always wait
// for the user's approval, whatever the flags. The policy fails closed: what the reader does
// not resolve to plain words is opaque, each form named by its word:
// - a command or process substitution ("$(", "`", "<(", ">("); an arithmetic command or
//   expansion ("((", "$((", "$[", "let", and "[[" with an arithmetic comparison); a parameter
//   expansion with an operator, transform, subscript or indirection ("${"); a here-document
//   whose delimiter is built from expansions or that never ends ("<<");
// - a program word that expands, globs, brace-expands or is decoded ("$X", "r[m]",
//   "{rm,x}", "$'\x72m'": the word itself);
// - eval, exec, source, ".", trap, alias; xargs; find with -exec, -execdir, -ok, -okdir or
//   -delete; "set -x" (the trace prompt expands); test, "[" and "[[" with "-v" or "-R", and a
//   builtin given a variable name with a subscript (read, unset, declare, printf -v, …);
//   declarations of integers, references or arrays;
// - a program that runs programs of its choosing (busybox, setsid, coproc, chroot, editors,
//   …, see kOpaqueRunners in the source); an env option other than those whose effect is
//   known ("-i", "-u NAME", "-C DIR", "-0", "-v", "-", "--");
// - a shell, python or interpreter given inline code ("-c", "-e", "-p", "-M", "--eval",
//   "--import"), reading its code from standard input (no script, "-", "/dev/…", "-s"); an
//   awk program that calls "system", opens a pipe or loads an extension; sed with the "e"
//   command or flag (or a script the reader cannot follow); sqlite3 with a dot command or
//   without statements; psql with a backslash command or without -c/-f; make --eval; git
//   with "-c", "--config-env" or "git config";
// - an assignment of LD_*, GIT_*, BASH_FUNC_*, PATH, BASH_ENV, ENV, IFS, PROMPT_COMMAND, PS0,
//   PS4, SHELLOPTS, BASHOPTS, NODE_OPTIONS, PERL5OPT, RUBYOPT, PYTHONSTARTUP or PAGER (before a
//   program, through env, or through a declaration: the variable's name);
// - a redirection that writes to an absolute or "~" path outside `write_roots`, to a path
//   built from variables, or to a relative path through ".." (its operator; the null device
//   and the standard streams are always allowed); an unclosed quote or bracket (its opening).
// The policy decides what needs the user's eyes; it is not the boundary: every command runs
// in the sandbox, which keeps it inside its write roots whatever the line hides.
//
// Every other line is plain: it runs at once when every one of its binaries is allowed
// (built-in or the user's list); else when the context does not require approval; else when
// it has a binary and auto-approve is on; else it waits for the user's approval.
CommandDecision classify_command(std::string_view line, const std::vector<std::string>& user_allowlist,
                                 const std::vector<std::string>& user_denylist,
                                 const std::vector<std::string>& write_roots, bool require_approval,
                                 bool auto_approve);

// The user's own allow and deny lists. An allow list that cannot be loaded counts as empty (every
// program outside the built-in list then waits for approval); a deny list that cannot be loaded
// fails the call with ToolError::internal, since running on without it would let a denied
// program through.
struct UserCommandLists {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};
UserCommandLists user_command_lists(const tool::ToolContext& ctx);

// Text of at most 32768 characters as it is; a longer one keeps its first 8192 and last 24576
// characters around a line telling how many were left out.
std::string truncate_keep_ends(std::string_view text);

}  // namespace zarvo_backend::agent::tools::execute_command
