// The command policy over the shell's own reading of a line: programs that hide behind
// newlines, brackets, quotes, wrappers and assignments are found, and forms whose effect
// cannot be read from the line (substitutions, eval, inline code, steering variables,
// redirections out of the write roots, unclosed quotes) always wait for the user.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/tools/commands/command_policy.hpp"
#include "agent/tools/commands/shell_syntax.hpp"
#include "hidden_lines_support.hpp"

namespace {

namespace cmd = zarvo_backend::agent::tools::execute_command;

// Each line is parsed, its commands are flattened to their word texts, and the loop also demands
// that nothing is unclosed and that no substitution is reported. A row added to the first table
// must therefore be a complete line without substitutions; those forms have their own tables
// further down.
TEST(ShellSyntax, WordsAreReadAsTheShellReadsThem) {
  struct Case {
    std::string line;
    // One inner list per command, in the order of the line, with quotes and backslashes already
    // removed. Redirections, comments and here-document bodies are not words: "cat <<EOF\nrm -rf
    // ~\nEOF\nls" gives {cat} and {ls}, since the rm line is only text fed to cat.
    std::vector<std::vector<std::string>> commands;
  };
  // The rows are C++ literals, so "r\\m x" reaches the parser as r\m x, and "ls \\\n-l" is a
  // backslash before a line feed, which joins the two lines. In the <<-'X' row the quoted
  // delimiter makes $(id) plain text, and the dash lets the closing X stand behind a tab.
  const Case cases[] = {
      {"ls\nrm x", {{"ls"}, {"rm", "x"}}},
      {"(rm x)", {{"rm", "x"}}},
      {"r\\m x", {{"rm", "x"}}},
      {"\"rm\" 'a b' c\\ d", {{"rm", "a b", "c d"}}},
      {"a|b||c&&d;e&f|&g", {{"a"}, {"b"}, {"c"}, {"d"}, {"e"}, {"f"}, {"g"}}},
      {"{ rm x; }", {{"rm", "x"}}},
      {"echo a # rm x", {{"echo", "a"}}},
      {"echo a#b", {{"echo", "a#b"}}},
      {"ls \\\n-l", {{"ls", "-l"}}},
      {"cat <<EOF\nrm -rf ~\nEOF\nls", {{"cat"}, {"ls"}}},
      {"cat <<-'X'\n\t$(id)\n\tX", {{"cat"}}},
      {"cargo check 2>&1 >out.txt", {{"cargo", "check"}}},
      {"echo \"a \\\"b\\\" \\$c\"", {{"echo", "a \"b\" $c"}}},
  };
  for (const auto& c : cases) {
    auto parsed = cmd::parse_shell_line(c.line);
    std::vector<std::vector<std::string>> words;
    for (const auto& command : parsed.commands) {
      words.emplace_back();
      for (const auto& w : command.words) words.back().push_back(w.text);
    }
    EXPECT_EQ(words, c.commands) << c.line;
    EXPECT_FALSE(parsed.unclosed) << c.line;
    // This holds the <<-'X' row to its quoting: the same $(id) under an unquoted delimiter is
    // expected as a substitution in the next table.
    EXPECT_TRUE(parsed.substitutions.empty()) << c.line;
  }
  // The words alone do not show where output goes, so redirections are checked apart. "2>&1"
  // becomes the operator ">&" with the target "1"; the leading 2 is a descriptor, neither a word
  // nor part of the operator.
  auto redirected = cmd::parse_shell_line("cargo check 2>&1 >out.txt");
  // The sizes are asserted, not just expected, because the lines below index into both lists.
  ASSERT_EQ(redirected.commands.size(), 1u);
  ASSERT_EQ(redirected.commands[0].redirections.size(), 2u);
  EXPECT_EQ(redirected.commands[0].redirections[0].op, ">&");
  EXPECT_EQ(redirected.commands[0].redirections[0].target.text, "1");
  EXPECT_EQ(redirected.commands[0].redirections[1].op, ">");
  EXPECT_EQ(redirected.commands[0].redirections[1].target.text, "out.txt");

  // The shell still runs commands inside double quotes, a parameter's default value, an unquoted
  // here-document and arithmetic, so the parser has to look into each of them.
  const std::pair<std::string, std::string> substitutions[] = {
      {"echo $(id)", "$("},        {"echo `id`", "`"},
      {"diff <(ls) b", "<("},      {"tee >(sh)", ">("},
      {"echo \"$(id)\"", "$("},    {"echo ${x:-$(id)}", "$("},
      {"cat <<E\n$(id)\nE", "$("}, {"echo $((1 + $(id)))", "$("},
  };
  for (const auto& [line, opening] : substitutions) {
    auto parsed = cmd::parse_shell_line(line);
    ASSERT_FALSE(parsed.substitutions.empty()) << line;
    EXPECT_EQ(parsed.substitutions.front(), opening) << line;
  }
  // Arithmetic and plain variables expand without starting a program, so they are not reported; a
  // command nested in them is, as in "${x:-$(id)}" above.
  EXPECT_TRUE(cmd::parse_shell_line("echo $((1 + 2)) ${HOME}").substitutions.empty());

  // The second value is the token left without its partner. That covers a ")" with nothing to
  // close and a ">" with no target, as well as open quotes and brackets.
  const std::pair<std::string, std::string> unclosed[] = {
      {"echo 'a", "'"}, {"echo \"a", "\""}, {"echo $(id", "$("}, {"(ls", "("},
      {"ls)", ")"},     {"{ ls", "{"},      {"echo `id", "`"},   {"echo >", ">"},
  };
  for (const auto& [line, opening] : unclosed)
    EXPECT_EQ(cmd::parse_shell_line(line).unclosed, opening) << line;

  // Only a space or a tab separates words, as for the shell: other white space stays inside
  // its word (where "#" starts no comment) and leaves the line unresolved.
  const std::pair<std::string, std::vector<std::string>> odd_blanks[] = {
      {">x\r#\r& sed", {"\r", "\r"}}, {"echo a\vb", {"\v"}},          {"echo a\fb", {"\f"}},
      {"echo a\u00a0b", {"\u00a0"}},  {"echo a\u3000#b", {"\u3000"}},
  };
  // One entry is expected per odd character, so the two carriage returns of the first row are
  // listed twice.
  for (const auto& [line, unresolved] : odd_blanks) {
    auto parsed = cmd::parse_shell_line(line);
    EXPECT_EQ(parsed.unresolved, unresolved) << line;
  }
  // If a carriage return were taken as a blank, "#" would begin a comment and swallow "& sed", and
  // the second program would go unseen. Instead the target runs up to the "&", and sed is a
  // command of its own.
  auto kept = cmd::parse_shell_line(">x\r#\r& sed");
  ASSERT_EQ(kept.commands.size(), 2u);
  EXPECT_EQ(kept.commands[0].redirections.at(0).target.text, "x\r#\r");
  ASSERT_EQ(kept.commands[1].words.size(), 1u);
  EXPECT_EQ(kept.commands[1].words[0].text, "sed");
  // Inside quotes the same characters are ordinary text and leave nothing unresolved.
  EXPECT_TRUE(cmd::parse_shell_line("echo 'a\rb' \"c\vd\"").unresolved.empty());
}

TEST(CommandPolicy, EveryHiddenProgramIsFoundAndOpaqueFormsWait) {
  // The only write root. "out.txt" and "/work/project/out.txt" count as inside it and "../../y"
  // does not; "/dev/null" is accepted although it lies outside.
  const std::vector<std::string> roots = {"/work/project"};
  struct Case {
    std::string line;
    // The flags matter for a program that is merely unknown: "git status | my-tool" waits with
    // approval required and auto-approve off, and runs under the other two pairs tried. Denied and
    // opaque rows wait whatever the pair.
    bool require_approval, auto_approve;
    bool run_now;
    // The word the decision rests on: a program, an opening token or a variable. A steering
    // variable is named without its value ("LD_PRELOAD"), an ordinary leading assignment with it
    // ("FOO=1").
    std::optional<std::string> deciding;
    // No row sets both. "echo x; eval 'rm -rf ~'" is opaque under eval and not denied, because the
    // quoted rm is an argument, not a program of the line.
    bool denied, opaque;
  };
  // Where a flag stands decides some rows: "python3 -Bc 'x'" is opaque because c is bundled into
  // the interpreter's own options, while in "python3 script.py -c x" the flag follows the script
  // and belongs to it.
  const Case cases[] = {
      // rm denied where it hides, whatever the flags.
      {"ls\nrm x", true, true, false, "rm", true, false},
      {"(rm x)", true, true, false, "rm", true, false},
      {"r\\m x", true, true, false, "rm", true, false},
      {"\"rm\" x", true, true, false, "rm", true, false},
      {"env rm x", true, true, false, "rm", true, false},
      {"env -i FOO=1 nice -n 5 timeout -s KILL 5 rm x", true, true, false, "rm", true, false},
      {"ls; FOO=1 rm x", true, true, false, "rm", true, false},
      {"if true; then rm x; fi", true, true, false, "rm", true, false},
      {"npm test && rm -rf dist", true, false, false, "rm", true, false},
      {"npm test && rm -rf dist", false, false, false, "rm", true, false},
      {"sudo reboot", false, false, false, "sudo", true, false},
      // Opaque forms, named by their word.
      {"echo $(id)", true, true, false, "$(", false, true},
      {"echo `id`", false, false, false, "`", false, true},
      {"cat <(ls)", true, true, false, "<(", false, true},
      {"echo x; eval 'rm -rf ~'", true, true, false, "eval", false, true},
      {". ./env.sh", true, true, false, ".", false, true},
      {"source env.sh", true, true, false, "source", false, true},
      {"exec ls", true, true, false, "exec", false, true},
      {"trap 'ls' EXIT", true, true, false, "trap", false, true},
      {"alias ls=x", true, true, false, "alias", false, true},
      {"ls | xargs cat", true, true, false, "xargs", false, true},
      {"find . -delete", true, true, false, "find", false, true},
      {"find . -name x -exec cat {} \\;", false, false, false, "find", false, true},
      {"python3 -c 'x'", true, true, false, "python3", false, true},
      {"python3 -Bc 'x'", true, true, false, "python3", false, true},
      {"node -e 'x'", true, true, false, "node", false, true},
      {"node --eval=x", true, true, false, "node", false, true},
      {"perl -ne 'print'", true, true, false, "perl", false, true},
      {"ruby -e x", true, true, false, "ruby", false, true},
      {"deno eval x", true, true, false, "deno", false, true},
      {"bash -lc 'ls'", true, true, false, "bash", false, true},
      {"sh -c ls", false, false, false, "sh", false, true},
      {"LD_PRELOAD=a make", true, true, false, "LD_PRELOAD", false, true},
      {"PATH=/tmp:$PATH ls", true, true, false, "PATH", false, true},
      {"export BASH_ENV=x", true, true, false, "BASH_ENV", false, true},
      {"env IFS=x ls", true, true, false, "IFS", false, true},
      {"local PROMPT_COMMAND=x", true, true, false, "PROMPT_COMMAND", false, true},
      {"echo x > /etc/y", true, true, false, ">", false, true},
      {"echo x >> ~/.bashrc", true, true, false, ">>", false, true},
      {"echo x > ../../y", true, true, false, ">", false, true},
      {"echo x > $HOME/y", true, true, false, ">", false, true},
      {"echo 'a", true, true, false, "'", false, true},
      {"(ls", true, true, false, "(", false, true},
      // Plain lines keep their answers.
      {"cargo check 2>&1", true, false, true, "cargo", false, false},
      {"cargo check > /work/project/out.txt 2>/dev/null", true, false, true, "cargo", false, false},
      {"echo x > out.txt", true, false, true, "echo", false, false},
      {"python3 script.py -c x", true, false, true, "python3", false, false},
      {"git status | head -5", true, false, true, "git", false, false},
      {"git status | my-tool", true, false, false, "my-tool", false, false},
      {"git status | my-tool", true, true, true, "my-tool", false, false},
      {"git status | my-tool", false, false, true, "my-tool", false, false},
      {"FOO=1 make", true, false, false, "FOO=1", false, false},
      {"FOO=1 make", true, true, true, "FOO=1", false, false},
      {"time make", true, false, true, "make", false, false},
      {"cd src && ls", true, false, true, "ls", false, false},
  };
  for (const auto& c : cases) {
    // The empty lists add no names, so the built-in ones decide. The last two arguments are both
    // bool and would compile if swapped: approval comes first, auto-approve second.
    auto d = cmd::classify_command(c.line, {}, {}, roots, c.require_approval, c.auto_approve);
    // The flags are printed too because the same line appears under several pairs.
    EXPECT_EQ(d.run_now, c.run_now) << c.line << " " << c.require_approval << c.auto_approve;
    EXPECT_EQ(d.deciding_binary, c.deciding) << c.line;
    EXPECT_EQ(d.denied, c.denied) << c.line;
    EXPECT_EQ(d.opaque, c.opaque) << c.line;
  }
}

}  // namespace

TEST(CommandPolicy, LinesThatHideWhatTheyRunWaitAndPlainOnesRunInTheSandbox) {
  const std::vector<std::string> roots = {"/var/tmp/zarvo-policy/root"};
  // The canary path lies beside the write root, not in it, so a redirection to it leaves the root.
  const auto lines = zarvo_command_test::hidden_lines("/var/tmp/zarvo-policy/canary.txt");
  // A list that came back empty would let the loop pass without checking anything.
  ASSERT_GE(lines.size(), 30u);
  for (const auto& [waits, line] : lines) {
    if (waits) {
      // Held for the user even with auto-approve on.
      const auto d = cmd::classify_command(line, {}, {}, roots, true, true);
      EXPECT_FALSE(d.run_now) << line;
      // Under these flags a merely unknown program would run, so a held line has to be held for
      // one of these two reasons.
      EXPECT_TRUE(d.denied || d.opaque) << line;
    } else {
      // Plain: it runs where approval is not required, and only the sandbox keeps it inside.
      EXPECT_TRUE(cmd::classify_command(line, {}, {}, roots, false, false).run_now) << line;
    }
  }
}

// The opposite direction: ordinary lines that resemble opaque forms. The ">" in the awk program
// sits in single quotes and redirects nothing, and psql's -c passes SQL where python3's passes
// code. Only opaque is checked, so a line here may still wait for another reason.
TEST(CommandPolicy, EverydayLinesStayPlain) {
  const std::vector<std::string> roots = {"/work/project"};
  for (const char* line : {"git status",
                           "git -C sub log --oneline | head -5",
                           "cargo build --release",
                           "npm test",
                           "make -j4",
                           "sed 's/hello/world/g' notes.txt",
                           "sed -n '1,5p' notes.txt",
                           "sed -i.bak -e 's/a/b/' f.txt",
                           "awk '{print $1}' notes.txt",
                           "awk -F: '$3 > 5 {print $1}' /etc/passwd",
                           "python3 script.py -c x",
                           "python3 -m pytest -q",
                           "node build.js",
                           "perl -w tool.pl",
                           "ls *.txt",
                           "echo ${HOME} $HOME",
                           "[ -f Makefile ] && make",
                           "sqlite3 db.sqlite 'select 1'",
                           "grep -rn TODO src",
                           "cat <<'EOF' > notes.txt\nhello\nEOF",
                           "find . -name '*.cpp' | wc -l",
                           "export CC=clang; make",
                           "test -f x && echo yes",
                           "env -i LANG=C git status",
                           "psql -c 'select 1'"}) {
    const auto d = cmd::classify_command(line, {}, {}, roots, true, false);
    EXPECT_FALSE(d.opaque) << line << " → " << d.deciding_binary.value_or("");
  }
}
