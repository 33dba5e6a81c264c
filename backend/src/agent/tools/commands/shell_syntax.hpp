#pragma once
// A shell command line read the way a POSIX shell (and bash) reads it, far enough to tell
// which simple commands it holds, what their words are once quotes are removed, where their
// output is redirected, and which parts of it run commands that cannot be read from the line
// itself (command and process substitutions). Nothing is expanded or run.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo_backend::agent::tools::execute_command {

// One word with its quotes and backslashes removed.
struct ShellWord {
  std::string text;
  bool quoted = false;   // some part of it was quoted or escaped
  bool expands = false;  // it holds a parameter expansion or a substitution ("$", "`")
  // It holds an unquoted glob character ("*", "?", "[") or a brace ("{", "}") that the shell
  // may expand into other words.
  bool pattern = false;
  bool ansi_c = false;  // it holds a "$'…'" or "$\"…\"" string, whose text the shell decodes
};

// A redirection: its operator (">", ">>", ">|", "&>", "&>>", "<>", ">&", "<", "<&", "<<",
// "<<-", "<<<"; a leading descriptor number is dropped) and the word after it.
struct ShellRedirection {
  std::string op;
  ShellWord target;
};

// A simple command: the words and redirections between two separators (a line feed, ";",
// "&", "&&", "|", "|&", "||", "(", ")", and the words "{" and "}").
struct ParsedCommand {
  std::vector<ShellWord> words;
  std::vector<ShellRedirection> redirections;
  bool piped_in = false;  // its standard input is the output of the command before it ("|", "|&")
};

struct ParsedLine {
  std::vector<ParsedCommand> commands;
  // The opening of every command or process substitution met, in order: "$(", "`", "<(",
  // ">(" (also inside double quotes and in the body of a here-document whose delimiter is
  // not quoted, where the shell runs them too).
  std::vector<std::string> substitutions;
  // The opening of the first quote, substitution or bracket that is never closed ("'", "\"",
  // "`", "$(", "${", "(", "{"), a closing bracket without its opening, or a redirection
  // operator without its word.
  std::optional<std::string> unclosed;
  // The opening of every form whose effect the reader does not resolve to plain words, in
  // order: an arithmetic command or expansion ("((", "$((", "$["), a parameter expansion
  // with an operator, a transform, a subscript or an indirection ("${"), a here-document
  // whose delimiter is built from expansions or whose end never comes ("<<"), a white space
  // character other than a space or a tab outside quotes (the character itself: the shell keeps
  // it inside its word).
  std::vector<std::string> unresolved;
};

ParsedLine parse_shell_line(std::string_view line);

}  // namespace zarvo_backend::agent::tools::execute_command
