#include "agent/tools/commands/execute_command.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <iterator>

#include "agent/tool.hpp"
#include "platform/path_scope.hpp"
#include "platform/safe_files.hpp"
#include "platform/sandbox.hpp"
#include "platform/text.hpp"
#include "services/agent_config/pending_command_approval_service.hpp"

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
const std::string_view kPathPreamble =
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
                                         const std::filesystem::path& working_dir,
                                         const Confinement& confinement) {
  auto shell = build_shell_command(command_line, agent_shell);
  platform::process::Options options;
  options.argv.push_back(std::move(shell.program));
  options.argv.insert(options.argv.end(), std::make_move_iterator(shell.args.begin()),
                      std::make_move_iterator(shell.args.end()));
  options.cwd = working_dir;
  options.search_path = true;
  options.new_session = true;
  options.agent_child = true;
  if (!confinement.sandboxed) return options;
  platform::sandbox::Limits limits;
  for (const auto& root : confinement.write_roots) limits.write_roots.emplace_back(root);
  for (const auto& root : confinement.hidden_roots) limits.hidden.emplace_back(root);
  limits.network = confinement.network;
  return platform::sandbox::confine(options, limits);
}

std::vector<std::string> hidden_roots(platform::pg::Pool& pool) {
  try {
    return services::pending_command_approval_service::known_roots(pool);
  } catch (const std::exception& e) {
    throw tool::ToolError::internal(std::string("Failed to read the known roots: ") + e.what());
  }
}

std::vector<std::filesystem::path> other_roots(const std::vector<std::string>& known,
                                               const std::vector<std::string>& write_roots) {
  const auto own = platform::path_scope::usable_roots(write_roots);
  std::vector<std::filesystem::path> out;
  for (const auto& root : known) {
    // A root is the user's own setting: the one path resolved through links.
    const auto real = platform::safe_files::canonical(root);
    if (!real || *real == "/") continue;
    const bool holds_own = std::any_of(own.begin(), own.end(), [&](const std::string& mine) {
      return platform::path_scope::is_path_ancestor_or_equal(*real, mine);
    });
    if (!holds_own) out.push_back(*real);
  }
  return out;
}

std::optional<std::string> sandbox_unavailable_reason() {
  auto state = platform::sandbox::availability();
  if (state.available) return std::nullopt;
  return std::move(state.reason);
}

ShellCommand build_shell_command(std::string_view command_line,
                                 const std::optional<std::string>& agent_shell) {
  std::optional<ResolvedShell> shell;
  if (agent_shell) shell = resolve_shell(*agent_shell);
  std::string line(command_line);
  if (!shell) return {"bash", {"--noprofile", "--norc", "-c", std::string(kPathPreamble) + line + "\n"}};
  if (shell->login_interactive) return {shell->program, {"-l", "-i", "-c", std::move(line)}};
  return {shell->program, {"-c", std::move(line)}};
}

}  // namespace zarvo_backend::agent::tools::execute_command
