#include "agent/tools/commands/shell_syntax.hpp"

#include <algorithm>
#include <array>

#include "platform/text.hpp"

namespace zarvo_backend::agent::tools::execute_command {

namespace {

// Whether `at` holds a blank, which separates words: only a space or a tab, as for the shell.
bool is_blank(std::string_view s, std::size_t at) {
  return s[at] == ' ' || s[at] == '\t';
}

// The length of a white space character at `at` that the shell does not take as a blank
// (Unicode White_Space other than the space, the tab and the line feed), 0 for any other
// character. The shell keeps such a character inside its word, where it reads like a blank
// to a person and to any reader that splits on white space: the line is not resolved.
std::size_t odd_blank_length(std::string_view s, std::size_t at) {
  const auto lead = static_cast<unsigned char>(s[at]);
  if (lead < 0x80) return lead == '\v' || lead == '\f' || lead == '\r' ? 1 : 0;
  const std::size_t len = std::min<std::size_t>(lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4, s.size() - at);
  const auto one = s.substr(at, len);
  return platform::text::is_valid_utf8(one) && platform::text::trim(one).empty() ? len : 0;
}

// The inside of "${…}" that names one parameter and nothing more: a name, a positional
// number or a special parameter, optionally with "#" for its length.
bool plain_parameter(std::string_view inner) {
  if (inner.size() > 1 && inner.front() == '#') inner.remove_prefix(1);
  if (inner.empty()) return false;
  if (inner.size() == 1 &&
      std::string_view("@*#?$!-0123456789").find(inner.front()) != std::string_view::npos)
    return true;
  const bool digits = std::all_of(inner.begin(), inner.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits) return true;
  if (inner.front() >= '0' && inner.front() <= '9') return false;
  return std::all_of(inner.begin(), inner.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Unquoted characters that the shell may expand into other words: a glob ("*", "?", a
// bracket expression) or a brace expansion.
bool is_pattern(std::string_view unquoted) {
  if (unquoted.find_first_of("*?") != std::string_view::npos) return true;
  for (auto [open, close] : {std::pair{'[', ']'}, std::pair{'{', '}'}}) {
    const auto at = unquoted.find(open);
    if (at != std::string_view::npos && unquoted.find(close, at + 1) != std::string_view::npos) return true;
  }
  return false;
}

// Characters that end an unquoted word (besides white space).
bool ends_word(char c) {
  return c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '<' || c == '>';
}

// Redirection operators, longest first so that a prefix never wins.
constexpr std::array<std::string_view, 12> kRedirections = {"&>>", "<<<", "<<-", "&>", ">>", ">|",
                                                            ">&",  "<<",  "<&",  "<>", ">",  "<"};

// A here-document waiting for its body after the next line feed.
struct HereDocument {
  std::string delimiter;
  bool strip_tabs = false;  // "<<-"
  bool literal = false;     // a quoted delimiter: the body is not expanded
};

class ShellReader {
 public:
  explicit ShellReader(std::string_view text) : s_(text) {}

  ParsedLine read() {
    while (at_ < s_.size()) {
      const char c = s_[at_];
      if (is_blank(s_, at_)) {
        ++at_;
      } else if (c == '\n') {
        ++at_;
        end_command();
        pipe_pending_ = false;
        read_here_documents();
      } else if (c == '#') {
        while (at_ < s_.size() && s_[at_] != '\n') ++at_;
      } else if (c == '\\' && at_ + 1 < s_.size() && s_[at_ + 1] == '\n') {
        at_ += 2;
      } else if ((c == '<' || c == '>') && at_ + 1 < s_.size() && s_[at_ + 1] == '(') {
        read_word();
      } else if (auto op = redirection_at(); !op.empty()) {
        at_ += op.size();
        if (redirect_op_) unclosed(*redirect_op_);
        redirect_op_ = std::string(op);
      } else if (c == ';' || c == '&' || c == '|') {
        const bool doubled = at_ + 1 < s_.size() && s_[at_ + 1] == c;
        const bool pipe = c == '|' && !doubled;
        at_ += (doubled || (c == '|' && at_ + 1 < s_.size() && s_[at_ + 1] == '&')) ? 2 : 1;
        end_command();
        pipe_pending_ = pipe;
      } else if (c == '(') {
        // "((" opens an arithmetic command (or two subshells: the shell decides by what follows).
        if (at_ + 1 < s_.size() && s_[at_ + 1] == '(') out_.unresolved.emplace_back("((");
        ++at_;
        ++parens_;
        end_command();
      } else if (c == ')') {
        ++at_;
        if (parens_ == 0)
          unclosed(")");
        else
          --parens_;
        end_command();
      } else {
        read_word();
      }
    }
    end_command();
    // A here-document opened on the last line has no body: the shell reads to the end.
    if (!here_documents_.empty()) out_.unresolved.emplace_back("<<");
    if (parens_ > 0) unclosed("(");
    if (braces_ > 0) unclosed("{");
    return std::move(out_);
  }

 private:
  void unclosed(std::string what) {
    if (!out_.unclosed) out_.unclosed = std::move(what);
  }

  void end_command() {
    if (redirect_op_) {
      unclosed(*redirect_op_);
      redirect_op_.reset();
    }
    if (!current_.words.empty() || !current_.redirections.empty()) {
      current_.piped_in = pipe_pending_;
      pipe_pending_ = false;
      out_.commands.push_back(std::move(current_));
    }
    current_ = {};
  }

  std::string_view redirection_at() const {
    for (auto op : kRedirections)
      if (s_.substr(at_).starts_with(op)) return op;
    return {};
  }

  // The index just after the ")" that closes a "(" opened before `from`, honouring quotes,
  // escapes and nested parentheses; none when the text ends first.
  std::optional<std::size_t> closing_paren(std::size_t from) {
    int depth = 1;
    std::size_t i = from;
    while (i < s_.size()) {
      const char c = s_[i];
      if (c == '\\') {
        i += 2;
      } else if (c == '\'') {
        auto end = s_.find('\'', i + 1);
        if (end == std::string_view::npos) return std::nullopt;
        i = end + 1;
      } else if (c == '"') {
        ++i;
        while (i < s_.size() && s_[i] != '"') i += s_[i] == '\\' ? 2 : 1;
        if (i >= s_.size()) return std::nullopt;
        ++i;
      } else if (c == '(') {
        ++depth;
        ++i;
      } else if (c == ')') {
        ++i;
        if (--depth == 0) return i;
      } else {
        ++i;
      }
    }
    return std::nullopt;
  }

  // The index just after the "}" that closes "${" opened before `from`.
  std::optional<std::size_t> closing_brace(std::size_t from) {
    int depth = 1;
    for (std::size_t i = from; i < s_.size(); ++i) {
      if (s_[i] == '\\') {
        ++i;
      } else if (s_[i] == '{') {
        ++depth;
      } else if (s_[i] == '}' && --depth == 0) {
        return i + 1;
      }
    }
    return std::nullopt;
  }

  // The index just after the backquote that closes one opened before `from`.
  std::optional<std::size_t> closing_backquote(std::size_t from) {
    for (std::size_t i = from; i < s_.size(); ++i) {
      if (s_[i] == '\\')
        ++i;
      else if (s_[i] == '`')
        return i + 1;
    }
    return std::nullopt;
  }

  // Substitutions inside a text that the shell expands ("${…}", an arithmetic expansion).
  void note_inner_substitutions(std::string_view inner) {
    if (inner.find("$(") != std::string_view::npos) out_.substitutions.emplace_back("$(");
    if (inner.find('`') != std::string_view::npos) out_.substitutions.emplace_back("`");
    if (inner.find("<(") != std::string_view::npos) out_.substitutions.emplace_back("<(");
    if (inner.find(">(") != std::string_view::npos) out_.substitutions.emplace_back(">(");
  }

  // "$" at `at_` (inside double quotes or not): a parameter, "${…}", "$(…)" or "$((…))".
  void read_dollar(ShellWord& word, bool in_double_quotes) {
    const std::size_t start = at_;
    word.expands = true;
    if (at_ + 1 < s_.size() && s_[at_ + 1] == '(') {
      auto end = closing_paren(at_ + 2);
      if (!end) {
        unclosed("$(");
        at_ = s_.size();
        return;
      }
      const bool arithmetic = at_ + 2 < s_.size() && s_[at_ + 2] == '(';
      if (arithmetic) {
        // The shell evaluates the names in it, and a name's value can hold a subscript
        // that runs a command.
        out_.unresolved.emplace_back("$((");
        note_inner_substitutions(s_.substr(at_ + 3, *end - at_ - 3));
      } else {
        out_.substitutions.emplace_back("$(");
      }
      at_ = *end;
    } else if (at_ + 1 < s_.size() && s_[at_ + 1] == '{') {
      auto end = closing_brace(at_ + 2);
      if (!end) {
        unclosed("${");
        at_ = s_.size();
        return;
      }
      const auto inner = s_.substr(at_ + 2, *end - at_ - 3);
      if (!plain_parameter(inner)) out_.unresolved.emplace_back("${");
      note_inner_substitutions(inner);
      at_ = *end;
    } else if (at_ + 1 < s_.size() && s_[at_ + 1] == '[') {
      out_.unresolved.emplace_back("$[");
      ++at_;
    } else if (!in_double_quotes && at_ + 1 < s_.size() && (s_[at_ + 1] == '\'' || s_[at_ + 1] == '"')) {
      // "$'…'" decodes escapes into any text; "$\"…\"" is translated. Either can name a
      // program the line does not show.
      word.ansi_c = true;
      word.quoted = true;
      if (s_[at_ + 1] == '"') {
        ++at_;
        read_double_quoted(word);
        return;
      }
      std::size_t i = at_ + 2;
      while (i < s_.size() && s_[i] != '\'') i += s_[i] == '\\' ? 2 : 1;
      if (i >= s_.size()) {
        unclosed("$'");
        word.text += s_.substr(start);
        at_ = s_.size();
        return;
      }
      word.text += s_.substr(start, i + 1 - start);
      at_ = i + 1;
      return;
    } else {
      ++at_;
    }
    word.text += s_.substr(start, at_ - start);
  }

  void read_backquote(ShellWord& word) {
    word.expands = true;
    auto end = closing_backquote(at_ + 1);
    out_.substitutions.emplace_back("`");
    if (!end) {
      unclosed("`");
      at_ = s_.size();
      return;
    }
    word.text += s_.substr(at_, *end - at_);
    at_ = *end;
  }

  void read_double_quoted(ShellWord& word) {
    word.quoted = true;
    ++at_;
    while (at_ < s_.size() && s_[at_] != '"') {
      const char c = s_[at_];
      if (c == '\\' && at_ + 1 < s_.size()) {
        const char next = s_[at_ + 1];
        if (next == '\n') {
        } else if (next == '$' || next == '`' || next == '"' || next == '\\') {
          word.text += next;
        } else {
          word.text += c;
          word.text += next;
        }
        at_ += 2;
      } else if (c == '$') {
        read_dollar(word, true);
      } else if (c == '`') {
        read_backquote(word);
      } else {
        word.text += c;
        ++at_;
      }
    }
    if (at_ >= s_.size()) {
      unclosed("\"");
      return;
    }
    ++at_;
  }

  void read_word() {
    ShellWord word;
    std::string unquoted;  // the characters of the word that were not quoted
    const std::size_t start = at_;
    // A process substitution is a word of its own.
    if ((s_[at_] == '<' || s_[at_] == '>') && at_ + 1 < s_.size() && s_[at_ + 1] == '(') {
      out_.substitutions.emplace_back(s_.substr(at_, 2));
      word.expands = true;
      auto end = closing_paren(at_ + 2);
      if (!end) {
        unclosed(std::string(s_.substr(at_, 2)));
        at_ = s_.size();
      } else {
        at_ = *end;
      }
      word.text = std::string(s_.substr(start, at_ - start));
      add_word(std::move(word));
      return;
    }
    while (at_ < s_.size() && !ends_word(s_[at_]) && !is_blank(s_, at_)) {
      const char c = s_[at_];
      if (auto odd = odd_blank_length(s_, at_)) {
        out_.unresolved.emplace_back(s_.substr(at_, odd));
        unquoted += s_.substr(at_, odd);
        word.text += s_.substr(at_, odd);
        at_ += odd;
        continue;
      }
      if (c == '\'') {
        word.quoted = true;
        auto end = s_.find('\'', at_ + 1);
        if (end == std::string_view::npos) {
          unclosed("'");
          word.text += s_.substr(at_ + 1);
          at_ = s_.size();
          break;
        }
        word.text += s_.substr(at_ + 1, end - at_ - 1);
        at_ = end + 1;
      } else if (c == '"') {
        read_double_quoted(word);
      } else if (c == '\\') {
        word.quoted = true;
        if (at_ + 1 < s_.size() && s_[at_ + 1] != '\n') word.text += s_[at_ + 1];
        at_ += 2;
      } else if (c == '$') {
        read_dollar(word, false);
      } else if (c == '`') {
        read_backquote(word);
      } else {
        unquoted += c;
        word.text += c;
        ++at_;
      }
    }
    at_ = std::min(at_, s_.size());
    word.pattern = is_pattern(unquoted);
    // A descriptor number directly before a redirection belongs to it.
    if (!word.quoted && !word.text.empty() && at_ < s_.size() && (s_[at_] == '<' || s_[at_] == '>') &&
        std::all_of(word.text.begin(), word.text.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return;
    add_word(std::move(word));
  }

  void add_word(ShellWord word) {
    if (redirect_op_) {
      if (*redirect_op_ == "<<" || *redirect_op_ == "<<-") {
        // The shell takes such a delimiter as written, quotes and all: the reader would guess.
        if (word.expands || word.ansi_c) out_.unresolved.emplace_back("<<");
        here_documents_.push_back({word.text, *redirect_op_ == "<<-", word.quoted});
      }
      current_.redirections.push_back({std::move(*redirect_op_), std::move(word)});
      redirect_op_.reset();
      return;
    }
    if (!word.quoted && (word.text == "{" || word.text == "}")) {
      if (word.text == "{") {
        ++braces_;
      } else if (braces_ == 0) {
        unclosed("}");
      } else {
        --braces_;
      }
      end_command();
      return;
    }
    current_.words.push_back(std::move(word));
  }

  // The bodies of the here-documents opened on the line that just ended. The shell expands a
  // body whose delimiter is not quoted, substitutions included.
  void read_here_documents() {
    for (const auto& doc : here_documents_) {
      bool ended = false;
      while (at_ < s_.size()) {
        auto lf = s_.find('\n', at_);
        const std::size_t end = lf == std::string_view::npos ? s_.size() : lf;
        std::string_view body_line = s_.substr(at_, end - at_);
        at_ = lf == std::string_view::npos ? s_.size() : lf + 1;
        if (doc.strip_tabs)
          while (!body_line.empty() && body_line.front() == '\t') body_line.remove_prefix(1);
        if (body_line == doc.delimiter) {
          ended = true;
          break;
        }
        if (!doc.literal) note_inner_substitutions(body_line);
      }
      if (!ended) out_.unresolved.emplace_back("<<");
    }
    here_documents_.clear();
  }

  std::string_view s_;
  std::size_t at_ = 0;
  ParsedLine out_;
  ParsedCommand current_;
  std::optional<std::string> redirect_op_;
  std::vector<HereDocument> here_documents_;
  bool pipe_pending_ = false;  // the next command reads the output of the one before
  int parens_ = 0;
  int braces_ = 0;
};

}  // namespace

ParsedLine parse_shell_line(std::string_view line) {
  return ShellReader(line).read();
}

}  // namespace zarvo_backend::agent::tools::execute_command
