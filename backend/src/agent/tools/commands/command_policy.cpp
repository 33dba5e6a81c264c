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
constexpr std::array<std::string_view, 13> kShells = {"sh",   "bash", "zsh", "dash", "ksh",  "fish", "rbash",
                                                      "mksh", "ash",  "csh", "tcsh", "yash", "posh"};
// Interpreters: without a script file they read their code from standard input.
constexpr std::array<std::string_view, 16> kInterpreters = {
    "node",   "nodejs",  "deno",  "bun",  "perl", "ruby",  "php",   "lua",
    "luajit", "Rscript", "tclsh", "wish", "irb",  "julia", "guile", "pwsh"};
// Programs that run programs of their choosing, whatever the line shows: a multi-call binary,
// runners of other commands, editors and clients with shell escapes, and the shell's own
// builtins that load code or rename programs.
// clang-format off
constexpr std::array<std::string_view, 38> kOpaqueRunners = {
    "coproc", "busybox", "toybox", "setsid", "stdbuf", "ionice", "chrt", "taskset", "flock", "script",
    "watch", "strace", "ltrace", "gdb", "parallel", "su", "runuser", "doas", "pkexec", "chroot", "unshare",
    "nsenter", "systemd-run", "at", "batch", "fakeroot", "proot", "firejail", "bwrap", "expect", "enable",
    "hash", "vim", "vi", "nvim", "ex", "ed", "mysql"};
// clang-format on
constexpr std::array<std::string_view, 4> kAwks = {"awk", "gawk", "mawk", "nawk"};
// Reserved words that open a compound command: the program comes after them.
constexpr std::array<std::string_view, 8> kLeadingReserved = {"!",    "if", "then",  "else",
                                                              "elif", "do", "while", "until"};
// Reserved words of a segment that starts no program.
constexpr std::array<std::string_view, 8> kPassingReserved = {"for", "select", "case", "function",
                                                              "fi",  "done",   "esac", "in"};
// Redirections that write to their word.
constexpr std::array<std::string_view, 7> kWritingRedirections = {">", ">>", ">|", "&>", "&>>", "<>", ">&"};
// Variables that choose which programs run, how a shell reads a line, or code an interpreter
// or git runs before anything else.
// clang-format off
constexpr std::array<std::string_view, 18> kSteeringVariables = {
    "PATH", "BASH_ENV", "ENV", "IFS", "PROMPT_COMMAND", "PS0", "PS4", "SHELLOPTS", "BASHOPTS", "NODE_OPTIONS",
    "PERL5OPT", "RUBYOPT", "PYTHONSTARTUP", "PAGER", "EDITOR", "VISUAL", "LESSOPEN", "LESSCLOSE"};
// clang-format on
constexpr std::array<std::string_view, 3> kSteeringPrefixes = {"LD_", "GIT_", "BASH_FUNC_"};
// Builtins that take variable names: a name with a subscript evaluates it, commands included.
constexpr std::array<std::string_view, 11> kNameTakers = {"read",      "unset",   "declare",  "typeset",
                                                          "local",     "export",  "readonly", "mapfile",
                                                          "readarray", "getopts", "printf"};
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
  return listed(kSteeringVariables, name) ||
         std::any_of(kSteeringPrefixes.begin(), kSteeringPrefixes.end(),
                     [&](std::string_view prefix) { return name.starts_with(prefix); });
}

bool is_option(std::string_view word) {
  return word.size() > 1 && word.front() == '-';
}

// A single-dash cluster of letters holding one of `letters` ("-ec" holds "c").
bool cluster_holds(std::string_view word, std::string_view letters) {
  return word.size() > 1 && word[0] == '-' && word[1] != '-' &&
         word.substr(1).find_first_of(letters) != std::string_view::npos;
}

// A file name through which a program reads its standard input.
bool names_standard_input(std::string_view word) {
  return word == "-" || word.starts_with("/dev/") || word.starts_with("/proc/");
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

// The arguments of a program: its words after `from`.
struct Arguments {
  const std::vector<ShellWord>& words;
  std::size_t from;
  std::size_t size() const { return words.size() - from; }
  const std::string& operator[](std::size_t i) const { return words[from + i].text; }
};

// A shell, python or another interpreter: code in the line ("-c", "-e", …), code from
// standard input (no script, "-", "/dev/stdin", "-s"), or a script file it names. Only its
// own options count: the words after the script are the script's.
bool interpreter_reads_unseen_code(std::string_view program, const Arguments& args) {
  const bool shell = listed(kShells, program);
  const bool python = program.starts_with("python") || program == "pypy" || program == "pypy3";
  if (!shell && !python && !listed(kInterpreters, program)) return false;
  static constexpr std::array<std::string_view, 6> kShellValued = {"-o", "+o",       "-O",
                                                                   "+O", "--rcfile", "--init-file"};
  static constexpr std::array<std::string_view, 3> kPythonValued = {"-W", "-X", "-Q"};
  static constexpr std::array<std::string_view, 6> kOtherValued = {"-r",       "--require", "-I",
                                                                   "--loader", "-C",        "--conditions"};
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view w = args[i];
    if (w == "--") return i + 1 >= args.size() || names_standard_input(args[i + 1]);
    const bool option = is_option(w) || (shell && w.size() > 1 && w.front() == '+');
    if (!option) {
      // The script: from standard input, or a file. deno and bun take a subcommand first.
      if (program == "deno" || program == "bun") {
        for (std::size_t j = i; j < args.size(); ++j)
          if (args[j] == "eval" || names_standard_input(args[j])) return true;
        return false;
      }
      return names_standard_input(w);
    }
    // Inline code under other letters: php -r/-B/-R/-E, guile and pwsh -c.
    if (program == "php" && cluster_holds(w, "rBRE")) return true;
    if ((program == "guile" || program == "pwsh") && (cluster_holds(w, "c") || w == "-Command")) return true;
    if ((shell || python) && cluster_holds(w, "c")) return true;
    if (shell && cluster_holds(w, "s")) return true;
    // A python module is a file of its installation or of the project.
    if (python && (w == "-m" || (w.starts_with("-m") && w[1] != '-'))) return false;
    if (!shell && !python &&
        (cluster_holds(w, "eEpM") || w.starts_with("--eval") || w.starts_with("--print") ||
         w.starts_with("--import") || w.starts_with("--input-type")))
      return true;
    if ((shell && listed(kShellValued, w)) || (python && listed(kPythonValued, w)) ||
        (!shell && !python && listed(kOtherValued, w)))
      ++i;
  }
  // No script: the code comes from standard input.
  return true;
}

// Whether an awk program can start other programs ("system", pipes, extensions), or its code
// comes from standard input or is missing.
bool awk_runs_commands(const Arguments& args) {
  std::vector<std::string_view> programs;
  bool from_file = false;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view w = args[i];
    if (w == "--") {
      ++i;
      break;
    }
    if (!is_option(w)) break;
    if (w == "-F" || w == "-v") {
      ++i;
    } else if (w == "-f" || w == "--file") {
      if (i + 1 >= args.size() || names_standard_input(args[i + 1])) return true;
      from_file = true;
      ++i;
    } else if (w.starts_with("-f") || w.starts_with("--file=")) {
      const auto file = w.substr(w.starts_with("-f") ? 2 : 7);
      if (names_standard_input(file)) return true;
      from_file = true;
    } else if (w == "-e" || w == "--source") {
      if (i + 1 >= args.size()) return true;
      programs.push_back(args[++i]);
    } else if (w.starts_with("--source=")) {
      programs.push_back(w.substr(9));
    } else if (w.starts_with("-l") || w.starts_with("--load") || w.starts_with("-E") ||
               w.starts_with("--exec")) {
      return true;
    }
  }
  if (programs.empty() && !from_file) {
    if (i >= args.size()) return true;
    programs.push_back(args[i]);
  }
  return std::any_of(programs.begin(), programs.end(), [](std::string_view text) {
    return text.find("system") != std::string_view::npos || text.find('|') != std::string_view::npos ||
           text.find("@load") != std::string_view::npos || text.find("@include") != std::string_view::npos;
  });
}

// Whether a sed script runs commands: the "e" command or the "e" flag of "s". A script the
// scan cannot follow counts as one that does.
bool sed_script_runs_commands(std::string_view s) {
  std::size_t i = 0;
  const auto n = s.size();
  auto to_line_end = [&] {
    while (i < n && s[i] != '\n') i += (s[i] == '\\' && i + 1 < n) ? 2 : 1;
  };
  auto to_command_end = [&] {
    while (i < n && s[i] != '\n' && s[i] != ';' && s[i] != '}') ++i;
  };
  // A regular expression or a replacement up to its delimiter; false when it never ends.
  auto delimited = [&](char delim) {
    while (i < n && s[i] != delim) {
      if (s[i] == '\n') return false;
      i += (s[i] == '\\' && i + 1 < n) ? 2 : 1;
    }
    if (i >= n) return false;
    ++i;
    return true;
  };
  auto address = [&]() -> bool {
    if (i < n && (s[i] == '/' || s[i] == '\\')) {
      char delim = '/';
      if (s[i] == '\\') {
        if (++i >= n) return false;
        delim = s[i];
      }
      ++i;
      if (!delimited(delim)) return false;
      while (i < n && (s[i] == 'I' || s[i] == 'M')) ++i;
    } else {
      while (i < n && ((s[i] >= '0' && s[i] <= '9') || s[i] == '$' || s[i] == '~' || s[i] == '+')) ++i;
    }
    return true;
  };
  while (i < n) {
    while (i < n && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == ';')) ++i;
    if (i >= n) return false;
    if (!address()) return true;
    if (i < n && s[i] == ',') {
      ++i;
      if (!address()) return true;
    }
    while (i < n && (s[i] == ' ' || s[i] == '\t' || s[i] == '!')) ++i;
    if (i >= n) return true;
    const char c = s[i++];
    switch (c) {
      case '{':
      case '}':
        break;
      case '#':
      case 'a':
      case 'i':
      case 'c':
      case 'r':
      case 'R':
      case 'w':
      case 'W':
        to_line_end();
        break;
      case ':':
      case 'b':
      case 't':
      case 'T':
      case 'v':
      case 'q':
      case 'Q':
      case 'l':
      case 'L':
        to_command_end();
        break;
      case 'e':
        return true;
      case 's':
      case 'y': {
        if (i >= n || s[i] == '\\' || s[i] == '\n') return true;
        const char delim = s[i++];
        if (!delimited(delim) || !delimited(delim)) return true;
        if (c == 'y') break;
        while (i < n && s[i] != ';' && s[i] != '\n' && s[i] != '}') {
          if (s[i] == 'e') return true;
          if (s[i] == 'w') {
            to_line_end();
            break;
          }
          if (std::string_view("gpiImM0123456789 \t").find(s[i]) == std::string_view::npos) return true;
          ++i;
        }
        break;
      }
      default:
        if (std::string_view("=dDgGhHnNpPxzF").find(c) == std::string_view::npos) return true;
    }
  }
  return false;
}

// Whether sed runs commands from its script, or reads the script from standard input.
bool sed_runs_commands(const Arguments& args) {
  std::vector<std::string_view> scripts;
  bool from_file = false;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view w = args[i];
    if (w == "--") {
      ++i;
      break;
    }
    if (!is_option(w)) break;
    if (w == "-e" || w == "--expression") {
      if (i + 1 >= args.size()) return true;
      scripts.push_back(args[++i]);
    } else if (w.starts_with("--expression=")) {
      scripts.push_back(w.substr(13));
    } else if (w == "-f" || w == "--file") {
      if (i + 1 >= args.size() || names_standard_input(args[i + 1])) return true;
      from_file = true;
      ++i;
    } else if (w.starts_with("--file=")) {
      if (names_standard_input(w.substr(7))) return true;
      from_file = true;
    } else if (w == "-l" || w == "--line-length") {
      ++i;
    } else if (!w.starts_with("--")) {
      // A cluster such as "-ne": "e", "f" and "l" take the rest of it or the next word, "i"
      // takes the rest as its suffix.
      for (std::size_t at = 1; at < w.size(); ++at) {
        const char letter = w[at];
        if (std::string_view("nrsuzE").find(letter) != std::string_view::npos) continue;
        if (letter == 'i') break;
        if (letter != 'e' && letter != 'f' && letter != 'l') return true;
        std::string_view value = w.substr(at + 1);
        if (value.empty()) {
          if (i + 1 >= args.size()) return true;
          value = args[++i];
        }
        if (letter == 'e')
          scripts.push_back(value);
        else if (letter == 'f' && names_standard_input(value))
          return true;
        else if (letter == 'f')
          from_file = true;
        break;
      }
    }
  }
  if (scripts.empty() && !from_file) {
    if (i >= args.size()) return true;
    scripts.push_back(args[i]);
  }
  return std::any_of(scripts.begin(), scripts.end(), sed_script_runs_commands);
}

// Whether the sqlite3 shell runs its own commands (".system", ".shell", extensions) or reads
// statements from standard input.
bool sqlite_runs_commands(const Arguments& args) {
  std::vector<std::string_view> operands;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view w = args[i];
    if (w == "-cmd" || w == "--cmd" || w == "-init" || w == "--init") return true;
    if (is_option(w)) {
      static constexpr std::array<std::string_view, 9> kValued = {"-separator", "-newline",   "-nullvalue",
                                                                  "-vfs",       "-mmap",      "-maxsize",
                                                                  "-heap",      "-lookaside", "-pagecache"};
      if (listed(kValued, w)) ++i;
      continue;
    }
    operands.push_back(w);
  }
  // The first operand is the database; without statements it reads them from standard input.
  if (operands.size() < 2) return true;
  return std::any_of(operands.begin() + 1, operands.end(), [](std::string_view sql) {
    const auto text = platform::text::trim(sql);
    return text.starts_with(".") || text.find("\n.") != std::string_view::npos ||
           text.find("load_extension") != std::string_view::npos;
  });
}

// Whether git takes configuration from the line (which can name programs: aliases, hooks, a
// file system monitor) or changes its configuration.
bool git_takes_configuration(const Arguments& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view w = args[i];
    if (w == "-c" || w.starts_with("--config-env") || w.starts_with("--exec-path")) return true;
    if (w == "-C" || w == "--git-dir" || w == "--work-tree" || w == "--namespace") {
      ++i;
      continue;
    }
    if (is_option(w)) continue;
    return w == "config";
  }
  return false;
}

// Options through which a program runs a command the line names: an archiver's filters and
// scripts, a remote shell, a compressor.
struct CommandOption {
  std::string_view program;
  std::string_view option;  // matched as the whole word, or as its prefix up to "="
};
// clang-format off
constexpr std::array<CommandOption, 16> kCommandOptions = {{
    {"tar", "--to-command"}, {"tar", "--checkpoint-action"}, {"tar", "--use-compress-program"}, {"tar", "-I"},
    {"tar", "--info-script"}, {"tar", "--new-volume-script"}, {"tar", "-F"}, {"tar", "--rsh-command"},
    {"tar", "--rmt-command"}, {"rsync", "-e"}, {"rsync", "--rsh"}, {"rsync", "--rsync-path"}, {"zip", "-TT"},
    {"zip", "--unzip-command"}, {"sort", "--compress-program"}, {"man", "-P"}}};
// clang-format on

bool takes_command_option(std::string_view program, const Arguments& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view w = args[i];
    for (const auto& [name, option] : kCommandOptions)
      if (name == program && (w == option || (w.starts_with(option) && w.size() > option.size() &&
                                              (w[option.size()] == '=' || option.size() == 2))))
        return true;
  }
  return false;
}

// Whether the program, given its arguments, runs code that the line does not show as plain
// words: inline code, code from standard input, or commands of its own language.
std::optional<std::string> hides_code(const std::string& program, const Arguments& args) {
  if (listed(kOpaqueRunners, program)) return program;
  if (interpreter_reads_unseen_code(program, args)) return program;
  if (listed(kAwks, program) && awk_runs_commands(args)) return program;
  if (program == "sed" && sed_runs_commands(args)) return program;
  if (program == "sqlite3" && sqlite_runs_commands(args)) return program;
  if (program == "git" && git_takes_configuration(args)) return program;
  if (takes_command_option(program, args)) return program;
  if (program == "psql") {
    bool has_input = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
      std::string_view w = args[i];
      if (w.find('\\') != std::string_view::npos) return program;
      if (w == "-c" || w == "-f" || w.starts_with("--command") || w.starts_with("--file") ||
          (w.starts_with("-c") && w.size() > 2) || (w.starts_with("-f") && w.size() > 2))
        has_input = true;
      if ((w == "-f" || w == "--file") && i + 1 < args.size() && names_standard_input(args[i + 1]))
        return program;
    }
    if (!has_input) return program;
  }
  if (program == "make" || program == "gmake" || program == "cmake") {
    for (std::size_t i = 0; i < args.size(); ++i) {
      std::string_view w = args[i];
      if (w.starts_with("--eval") || (w == "-E" && program != "cmake")) return program;
      if ((w == "-f" || w == "--file" || w == "--makefile" || w == "-P") && i + 1 < args.size() &&
          names_standard_input(args[i + 1]))
        return program;
    }
  }
  return std::nullopt;
}

// The index of the first word after the wrapper at `k` with its own options and operands.
std::size_t after_wrapper(const std::vector<ShellWord>& words, std::size_t k, Analysis& a) {
  const std::string_view wrapper = words[k].text;
  ++k;
  if (wrapper == "builtin") return k;
  while (k < words.size()) {
    std::string_view w = words[k].text;
    if (wrapper == "env") {
      // Only options whose effect is known; any other (an option cluster, "-S", a split
      // string) can hide the program.
      if (w == "-" || w == "-i" || w == "--ignore-environment" || w == "-0" || w == "--null" || w == "-v" ||
          w == "--debug" || w.starts_with("--unset=") || w.starts_with("--chdir=")) {
        ++k;
        continue;
      }
      if (w == "--") return k + 1;
      if (w == "-u" || w == "-C" || w == "--unset" || w == "--chdir") {
        k += 2;
        continue;
      }
      if (auto name = assigned_name(w)) {
        if (steers_programs(*name)) a.hide(std::string(*name));
        ++k;
        continue;
      }
      if (is_option(w)) {
        a.hide("env");
        return words.size();
      }
      break;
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

// A builtin the line passes over, checked for the forms that make the shell run more than it
// shows: arithmetic ("let"), tracing with a prompt that expands ("set -x"), a variable test
// or a name with a subscript, which the shell evaluates.
void check_builtin(const std::string& w, const std::vector<ShellWord>& words, std::size_t k, Analysis& a) {
  if (w == "let") a.hide("let");
  for (std::size_t j = k + 1; j < words.size(); ++j) {
    const std::string& arg = words[j].text;
    const bool cluster = arg.size() > 1 && arg[0] == '-' && arg[1] != '-';
    if (w == "set" && ((cluster && arg.find('x') != std::string::npos) ||
                       (arg == "-o" && j + 1 < words.size() && words[j + 1].text == "xtrace")))
      a.hide("set -x");
    if ((w == "test" || w == "[") && (arg == "-v" || arg == "-R")) a.hide(w);
    // The name a builtin takes: the word itself, or what an assignment assigns.
    const std::string_view name = std::string_view(arg).substr(0, arg.find('='));
    if (w == "printf") {
      if (arg == "-v" && j + 1 < words.size() && words[j + 1].text.find('[') != std::string::npos) a.hide(w);
    } else if (listed(kNameTakers, w) && name.find('[') != std::string_view::npos) {
      a.hide(w);
    }
    if (listed(kDeclarations, w) && cluster && arg.find_first_of("inaA") != std::string::npos) a.hide(w);
  }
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
    const bool plain = !words[k].expands && !words[k].pattern && !words[k].ansi_c;
    if (plain && listed(kLeadingReserved, w)) {
      ++k;
      continue;
    }
    if (plain && listed(kPassingReserved, w)) return;
    if (plain && listed(kOpaqueWords, w)) {
      a.hide(w);
      return;
    }
    if (plain && w == "[[") {
      // Its arithmetic comparisons and variable tests evaluate what the variables hold.
      for (std::size_t j = k + 1; j < words.size(); ++j)
        if (const auto& arg = words[j].text; arg == "-v" || arg == "-R" || arg == "-eq" || arg == "-ne" ||
                                             arg == "-lt" || arg == "-le" || arg == "-gt" || arg == "-ge")
          a.hide("[[");
      if (opened_by_assignment) a.binaries.push_back(words.front().text);
      return;
    }
    if (plain && listed(kDeclarations, w))
      for (std::size_t j = k + 1; j < words.size(); ++j)
        if (auto name = assigned_name(words[j].text); name && steers_programs(*name))
          a.hide(std::string(*name));
    if (plain && listed(kWrappers, w)) {
      const auto next = after_wrapper(words, k, a);
      if (next < words.size()) {
        k = next;
        continue;
      }
    }
    if (plain && listed(kShellPrefixWords, w)) {
      check_builtin(w, words, k, a);
      if (opened_by_assignment) a.binaries.push_back(words.front().text);
      return;
    }
    // A program word that expands, globs or decodes names a program the line does not show.
    if (!plain) {
      a.hide(w);
      add_binary(w);
      return;
    }
    std::string program = file_stem(w);
    if (listed(kDeclarations, w)) check_builtin(w, words, k, a);
    if (program == "xargs") a.hide("xargs");
    if (program == "find")
      for (std::size_t j = k + 1; j < words.size(); ++j)
        if (const auto& arg = words[j].text;
            arg == "-exec" || arg == "-execdir" || arg == "-ok" || arg == "-okdir" || arg == "-delete")
          a.hide("find");
    if (auto hidden = hides_code(program, Arguments{words, k + 1})) a.hide(*hidden);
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
  if (!parsed.unresolved.empty()) a.hide(parsed.unresolved.front());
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
