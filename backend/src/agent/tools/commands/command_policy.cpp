#include "agent/tools/commands/command_policy.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>

#include "agent/fs_access.hpp"
#include "agent/tool.hpp"
#include "agent/tools/commands/shell_syntax.hpp"
#include "agent/tools/file_edits/staging.hpp"
#include "platform/text.hpp"
#include "services/agent_config/user_agent_defaults_service.hpp"

namespace zarvo_backend::agent::tools::execute_command {

namespace {

namespace defaults = services::user_agent_defaults_service;

constexpr std::size_t kKeepAtMost = 32768;
constexpr std::size_t kKeepHead = 8192;
constexpr std::size_t kKeepTail = 24576;

template <class List>
bool listed(const List& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool is_space_at(std::string_view text, std::size_t at) {
  return platform::text::trim(text.substr(at, char_len_at(text, at))).empty();
}

// The first word of a text that starts with a non-blank character.
std::string_view first_word(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && !is_space_at(text, at)) at += char_len_at(text, at);
  return text.substr(0, at);
}

// The last path component of a word without its last extension; the word itself when it has
// no file name ("/", "..", "a/..").
std::string file_stem(std::string_view word) {
  std::string_view name = word;
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::string(word);
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  return std::string(name);
}

constexpr std::array<std::string_view, 6> kOpaqueWords = {"eval", "exec", "source", ".", "trap", "alias"};
constexpr std::array<std::string_view, 7> kWrappers = {"env",     "command", "nohup",  "nice",
                                                       "timeout", "time",    "builtin"};
constexpr std::array<std::string_view, 5> kDeclarations = {"export", "declare", "typeset", "local",
                                                           "readonly"};
constexpr std::array<std::string_view, 6> kShells = {"sh", "bash", "zsh", "dash", "ksh", "fish"};
constexpr std::array<std::string_view, 5> kInterpreters = {"node", "deno", "bun", "perl", "ruby"};
// Reserved words that open a compound command: the program comes after them.
constexpr std::array<std::string_view, 8> kLeadingReserved = {"!",    "if", "then",  "else",
                                                              "elif", "do", "while", "until"};
// Reserved words of a segment that starts no program.
constexpr std::array<std::string_view, 8> kPassingReserved = {"for", "select", "case", "function",
                                                              "fi",  "done",   "esac", "in"};
// Redirections that write to their word.
constexpr std::array<std::string_view, 7> kWritingRedirections = {">", ">>", ">|", "&>", "&>>", "<>", ">&"};
// Variables that choose which programs run or how a shell reads a line.
constexpr std::array<std::string_view, 5> kSteeringVariables = {"PATH", "BASH_ENV", "ENV", "IFS",
                                                                "PROMPT_COMMAND"};
// Devices a redirection may write to wherever the write roots are.
constexpr std::array<std::string_view, 4> kHarmlessDevices = {"/dev/null", "/dev/stdout", "/dev/stderr",
                                                              "/dev/tty"};

bool is_identifier(std::string_view name) {
  if (name.empty() || (name.front() >= '0' && name.front() <= '9')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// The variable a word assigns ("A=1", "A+=1"), or none.
std::optional<std::string_view> assigned_name(std::string_view word) {
  const auto eq = word.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  auto name = word.substr(0, eq);
  if (!name.empty() && name.back() == '+') name.remove_suffix(1);
  if (!is_identifier(name)) return std::nullopt;
  return name;
}

bool steers_programs(std::string_view name) {
  return name.starts_with("LD_") || listed(kSteeringVariables, name);
}

bool is_option(std::string_view word) {
  return word.size() > 1 && word.front() == '-';
}

// A single-dash cluster of letters holding one of `letters` ("-ec" holds "c").
bool cluster_holds(std::string_view word, std::string_view letters) {
  return word.size() > 1 && word[0] == '-' && word[1] != '-' &&
         word.substr(1).find_first_of(letters) != std::string_view::npos;
}

// What one pass over a line found.
struct Analysis {
  std::vector<std::string> binaries;  // the binary of each segment that is not passed over
  std::vector<std::string> programs;  // every program the line starts, for the deny lists
  std::optional<std::string> opaque;  // the word of the first form whose effect cannot be read
  void hide(std::string word) {
    if (!opaque) opaque = std::move(word);
  }
};

// Whether the program, given its arguments from `from` on, runs code written into the line.
bool runs_inline_code(std::string_view program, const std::vector<ShellWord>& words, std::size_t from) {
  const bool shell = listed(kShells, program);
  const bool python = program.starts_with("python");
  const bool interpreter = listed(kInterpreters, program);
  if (!shell && !python && !interpreter) return false;
  for (std::size_t k = from; k < words.size(); ++k) {
    std::string_view w = words[k].text;
    if ((program == "deno" || program == "bun") && w == "eval") return true;
    if (!is_option(w)) break;
    if ((shell || python) && cluster_holds(w, "c")) return true;
    if (interpreter && (cluster_holds(w, "eEp") || w.starts_with("--eval") || w.starts_with("--print")))
      return true;
  }
  return false;
}

// The index of the first word after the wrapper at `k` with its own options and operands.
std::size_t after_wrapper(const std::vector<ShellWord>& words, std::size_t k, Analysis& a) {
  const std::string_view wrapper = words[k].text;
  ++k;
  if (wrapper == "builtin") return k;
  while (k < words.size()) {
    std::string_view w = words[k].text;
    if (wrapper == "env") {
      if (w.starts_with("-S") || w.starts_with("--split-string")) {
        a.hide("env");
        return words.size();
      }
      if (w == "-u" || w == "-C" || w == "--unset" || w == "--chdir") {
        k += 2;
        continue;
      }
      if (auto name = assigned_name(w)) {
        if (steers_programs(*name)) a.hide(std::string(*name));
        ++k;
        continue;
      }
    } else if (wrapper == "nice" && w == "-n") {
      k += 2;
      continue;
    } else if (wrapper == "timeout") {
      if (w == "-s" || w == "-k" || w == "--signal" || w == "--kill-after") {
        k += 2;
        continue;
      }
      if (!is_option(w)) return k + 1;  // past the duration
    }
    if (!is_option(w)) break;
    ++k;
  }
  return k;
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A redirection that writes where the line may not: to a path outside the write roots that
// it names absolutely or from the home folder, to one it builds from variables, or up and
// out of the working folder.
bool writes_outside(const ShellRedirection& r, const std::vector<std::string>& write_roots) {
  if (!listed(kWritingRedirections, r.op)) return false;
  const std::string& target = r.target.text;
  if (r.op == ">&" && (target == "-" || all_digits(target))) return false;
  if (r.target.expands) return true;
  if (listed(kHarmlessDevices, target) || target.starts_with("/dev/fd/")) return false;
  std::string path = target;
  if (path == "~" || path.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return true;
    path = std::string(home) + path.substr(1);
  } else if (path.starts_with("~")) {
    return true;
  }
  const std::filesystem::path p(path);
  if (!p.is_absolute())
    return std::any_of(p.begin(), p.end(), [](const std::filesystem::path& part) { return part == ".."; });
  return !fs_access::path_under_any_root(p.lexically_normal().string(), write_roots);
}

// One simple command: its binary (none when it is passed over), its program and the forms
// that hide what it does.
void analyse_command(const ParsedCommand& command, const std::vector<std::string>& write_roots, Analysis& a) {
  for (const auto& r : command.redirections)
    if (writes_outside(r, write_roots)) a.hide(r.op);
  const auto& words = command.words;
  std::size_t k = 0;
  for (; k < words.size(); ++k) {
    auto name = assigned_name(words[k].text);
    if (!name) break;
    if (steers_programs(*name)) a.hide(std::string(*name));
  }
  const bool opened_by_assignment = k > 0;
  // A segment opened by assignments keeps the first assignment as its binary; its program
  // still meets the deny lists.
  auto add_binary = [&](std::string program) {
    a.binaries.push_back(opened_by_assignment ? words.front().text : program);
    a.programs.push_back(std::move(program));
  };
  while (k < words.size()) {
    const std::string& w = words[k].text;
    if (listed(kLeadingReserved, w)) {
      ++k;
      continue;
    }
    if (listed(kPassingReserved, w)) return;
    if (listed(kOpaqueWords, w)) {
      a.hide(w);
      return;
    }
    if (listed(kDeclarations, w))
      for (std::size_t j = k + 1; j < words.size(); ++j)
        if (auto name = assigned_name(words[j].text); name && steers_programs(*name))
          a.hide(std::string(*name));
    if (listed(kWrappers, w)) {
      const auto next = after_wrapper(words, k, a);
      if (next < words.size()) {
        k = next;
        continue;
      }
    }
    if (listed(kShellPrefixWords, w)) {
      if (opened_by_assignment) a.binaries.push_back(words.front().text);
      return;
    }
    std::string program = words[k].expands ? w : file_stem(w);
    if (program == "xargs") a.hide("xargs");
    if (program == "find")
      for (std::size_t j = k + 1; j < words.size(); ++j)
        if (const auto& arg = words[j].text;
            arg == "-exec" || arg == "-execdir" || arg == "-ok" || arg == "-okdir" || arg == "-delete")
          a.hide("find");
    if (runs_inline_code(program, words, k + 1)) a.hide(program);
    add_binary(std::move(program));
    return;
  }
  if (opened_by_assignment) a.binaries.push_back(words.front().text);
}

Analysis analyse(std::string_view line, const std::vector<std::string>& write_roots) {
  Analysis a;
  line = platform::text::trim(line);
  if (line.empty()) return a;
  const auto parsed = parse_shell_line(line);
  if (parsed.unclosed) a.hide(*parsed.unclosed);
  if (!parsed.substitutions.empty()) a.hide(parsed.substitutions.front());
  for (const auto& command : parsed.commands) analyse_command(command, write_roots, a);
  // Every segment passed over: the line's first word as written.
  if (a.binaries.empty()) a.binaries.emplace_back(first_word(line));
  return a;
}

bool allowed(std::string_view binary, const std::vector<std::string>& user_allowlist) {
  return listed(defaults::kKnownBinaries, binary) || listed(user_allowlist, binary);
}

// The byte offset of the character numbered `n`.
std::size_t offset_of_char(std::string_view text, std::size_t n) {
  return first_chars(text, n).size();
}

}  // namespace

std::optional<std::string> extract_binary(std::string_view line) {
  auto binaries = line_binaries(line);
  if (binaries.empty()) return std::nullopt;
  return std::move(binaries.front());
}

std::vector<std::string> line_binaries(std::string_view line) {
  return analyse(line, {}).binaries;
}

bool runs_project_code(std::string_view binary) {
  return listed(kProjectCodeRunners, binary);
}

bool is_denylisted(std::string_view binary, const std::vector<std::string>& user_denylist) {
  return listed(defaults::kDenylistedBinaries, binary) || listed(user_denylist, binary);
}

CommandDecision classify_command(std::string_view line, const std::vector<std::string>& user_allowlist,
                                 const std::vector<std::string>& user_denylist,
                                 const std::vector<std::string>& write_roots, bool require_approval,
                                 bool auto_approve) {
  const auto a = analyse(line, write_roots);
  const auto& binaries = a.binaries;
  CommandDecision out;
  auto is_denied = [&](const std::string& b) { return is_denylisted(b, user_denylist); };
  std::optional<std::string> denied;
  for (const auto* list : {&a.programs, &binaries})
    if (auto it = std::find_if(list->begin(), list->end(), is_denied); !denied && it != list->end())
      denied = *it;
  // A denied program, or a form that hides what runs, waits for the user whatever the flags.
  if (denied) {
    out.denied = true;
    out.deciding_binary = std::move(denied);
    return out;
  }
  if (a.opaque) {
    out.opaque = true;
    out.deciding_binary = a.opaque;
    return out;
  }
  auto unknown = std::find_if(binaries.begin(), binaries.end(),
                              [&](const std::string& b) { return !allowed(b, user_allowlist); });
  if (unknown != binaries.end())
    out.deciding_binary = *unknown;
  else if (!binaries.empty())
    out.deciding_binary = binaries.front();
  const bool has_binary = !binaries.empty();
  if (has_binary && unknown == binaries.end())
    out.run_now = true;
  else if (!require_approval)
    out.run_now = true;
  else
    out.run_now = has_binary && auto_approve;
  return out;
}

std::string truncate_keep_ends(std::string_view text) {
  const auto count = char_count(text);
  if (count <= kKeepAtMost) return std::string(text);
  std::string out(first_chars(text, kKeepHead));
  out +=
      fmt::format("\n…[{} chars elided — kept first {} + last {}; the end is where failures usually are]…\n",
                  count - kKeepAtMost, kKeepHead, kKeepTail);
  out += text.substr(offset_of_char(text, count - kKeepTail));
  return out;
}

UserCommandLists user_command_lists(const tool::ToolContext& ctx) {
  UserCommandLists lists;
  if (!ctx.db) return lists;
  try {
    lists.allow = defaults::get_command_allowlist(*ctx.db, ctx.user_id);
  } catch (const std::exception&) {
    lists.allow.clear();
  }
  try {
    lists.deny = defaults::get_command_denylist(*ctx.db, ctx.user_id);
  } catch (const std::exception& e) {
    throw tool::ToolError::internal("Failed to load the command deny list: " + service_error_text(e));
  }
  return lists;
}

}  // namespace zarvo_backend::agent::tools::execute_command
