#include "agent/tools/commands/execute_command.hpp"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <iterator>

#include "platform/text.hpp"

namespace zarvo_backend::agent::tools::execute_command {

namespace {

constexpr std::array<std::string_view, 4> kLoginShells = {"bash", "zsh", "ksh", "fish"};
constexpr std::array<std::string_view, 2> kPlainShells = {"sh", "dash"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view name) {
  for (auto n : names)
    if (n == name) return true;
  return false;
}

bool is_regular_file(std::string_view path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(std::filesystem::path(path), ec);
}

}  // namespace

// clang-format off
const std::string_view kProfilePreamble =
    "\n"
    "# Source user profile\n"
    "for __p in \"$HOME/.zshrc\" \"$HOME/.bash_profile\" \"$HOME/.bashrc\" \"$HOME/.profile\"; do\n"
    "    if [ -f \"$__p\" ]; then\n"
    "        . \"$__p\" 2>/dev/null || true\n"
    "    fi\n"
    "done\n"
    "unset __p\n"
    "\n"
    "# Add common tool directories to PATH if not already there\n"
    "for __dir in \\\n"
    "    \"$HOME/Library/pnpm\" \\\n"
    "    \"/opt/homebrew/bin\" \\\n"
    "    \"/usr/local/bin\" \\\n"
    "    \"$HOME/.cargo/bin\" \\\n"
    "    \"$HOME/go/bin\"\n"
    "do\n"
    "    if [ -d \"$__dir\" ] && [[ \":$PATH:\" != *\":$__dir:\"* ]]; then\n"
    "        export PATH=\"$__dir:$PATH\"\n"
    "    fi\n"
    "done\n"
    "unset __dir\n"
    "\n"
    "# Find the latest nvm node version and add to PATH\n"
    "__nvm_dir=\"$HOME/.nvm/versions/node\"\n"
    "if [ -d \"$__nvm_dir\" ]; then\n"
    "    __latest=$(ls -t \"$__nvm_dir\" 2>/dev/null | head -1)\n"
    "    if [ -n \"$__latest\" ] && [ -d \"$__nvm_dir/$__latest/bin\" ]; then\n"
    "        export PATH=\"$__nvm_dir/$__latest/bin:$PATH\"\n"
    "    fi\n"
    "fi\n"
    "unset __nvm_dir __latest\n"
    "\n";
// clang-format on

std::optional<ResolvedShell> resolve_shell(std::string_view setting) {
  if (!platform::text::is_valid_utf8(setting)) return std::nullopt;
  const std::string_view text = platform::text::trim(setting);
  if (text.empty()) return std::nullopt;
  // The last path component (trailing separators ignored), else the whole text.
  std::string_view name = text.substr(0, text.find_last_not_of('/') + 1);
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
  if (name.empty() || name == "..") name = text;
  const bool absolute = text.front() == '/';
  bool login;
  if (one_of(kLoginShells, name)) {
    login = true;
  } else if (one_of(kPlainShells, name)) {
    login = false;
  } else {
    if (!absolute || !is_regular_file(text)) return std::nullopt;
    return ResolvedShell{std::string(text), false};
  }
  if (absolute && !is_regular_file(text)) return std::nullopt;
  return ResolvedShell{std::string(text), login};
}

platform::process::Options shell_process(std::string_view command_line,
                                         const std::optional<std::string>& agent_shell,
                                         const std::filesystem::path& working_dir) {
  auto shell = build_shell_command(command_line, agent_shell);
  platform::process::Options options;
  options.argv.push_back(std::move(shell.program));
  options.argv.insert(options.argv.end(), std::make_move_iterator(shell.args.begin()),
                      std::make_move_iterator(shell.args.end()));
  options.cwd = working_dir;
  options.search_path = true;
  options.new_session = true;
  options.unset_env = {"ENCRYPTION_KEY", "ARC_API_KEY"};
  return options;
}

ShellCommand build_shell_command(std::string_view command_line,
                                 const std::optional<std::string>& agent_shell) {
  std::optional<ResolvedShell> shell;
  if (agent_shell) shell = resolve_shell(*agent_shell);
  if (!shell) {
    if (const char* env = std::getenv("SHELL")) shell = resolve_shell(env);
  }
  std::string line(command_line);
  if (!shell) return {"bash", {"-c", std::string(kProfilePreamble) + line + "\n"}};
  if (shell->login_interactive) return {shell->program, {"-l", "-i", "-c", std::move(line)}};
  return {shell->program, {"-c", std::move(line)}};
}

}  // namespace zarvo_backend::agent::tools::execute_command
