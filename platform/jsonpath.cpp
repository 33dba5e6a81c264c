/*
 * Parses JSONPath query text into a tree and runs that tree over a Boost.JSON document. parse()
 * checks the UTF-8, then Parser builds a Path of segments whose filters hold Expr trees, and the
 * result lives in a Program that Query reads. Query::select hands the Path to a new Evaluator,
 * which turns one node list into the next, segment by segment, and re-enters itself for queries
 * inside filters. Regular expressions pass through RegexTranslator before RE2 compiles them.
 * Inside, errors travel as ParseError and BoundError; parse() and select() turn them into message
 * strings.
 */
#include "platform/jsonpath.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <unordered_map>
#include <utility>

#include "platform/text.hpp"

namespace platform::jsonpath {

namespace bj = boost::json;

namespace detail {

namespace {

// Index and slice values are I-JSON integers.
constexpr std::int64_t kMaxInt = (std::int64_t{1} << 53) - 1;
// Nesting of filters, parentheses and function calls in one query.
constexpr int kMaxQueryNesting = 128;

// The kinds of thing an expression can yield, used by Parser to check function arguments and
// results. Logical is a test outcome, kept apart from a JSON true or false, which is a Value.
enum class Type { Value, Logical, Nodes };
enum class Function { Length, Count, Match, Search, Value };
enum class CompareOp { Eq, Ne, Lt, Le, Gt, Ge };

// Selector, Path and Expr refer to each other: a filter selector points to an Expr, and an Expr
// holds a Path by value. The pointer in Selector lets it be declared while Expr is still
// incomplete.
struct Expr;

// One entry between brackets, or the name or '*' after a dot. The kind decides which of the other
// fields carry meaning.
struct Selector {
  enum class Kind { Name, Wildcard, Index, Slice, Filter } kind = Kind::Name;
  std::string name;
  std::int64_t index = 0;
  // An absent bound stays empty instead of getting a default here, because the default depends on
  // the array length and on the sign of the step; Evaluator::slice fills it in.
  std::optional<std::int64_t> start, end, step;
  std::shared_ptr<const Expr> filter;
};

// One step of a query. The selectors run in written order on each input node, and their results
// are joined without removing duplicates, so $[0,0] gives the same element twice.
struct Segment {
  bool descendant = false;
  std::vector<Selector> selectors;
};

struct Path {
  bool relative = false;
  // True while no segment can yield more than one node: each is a single name or a single index.
  // Comparisons and value arguments accept only such paths. It starts true, so a bare '@' or '$'
  // is singular.
  bool singular = true;
  std::vector<Segment> segments;
};

// A node of a filter expression. The fields in use depend on the kind: literal for Literal, query
// for Query, op for Compare, and function, result and the pattern fields for Call.
struct Expr {
  enum class Kind { Literal, Query, Call, Not, And, Or, Compare } kind = Kind::Literal;
  bool grouped = false;  // written in parentheses: a logical expression, whatever is inside
  bj::value literal;
  Path query;
  Function function = Function::Length;
  // Meaningful for a Call, where it is copied from the function's signature.
  Type result = Type::Value;
  CompareOp op = CompareOp::Eq;
  std::vector<std::unique_ptr<Expr>> operands;  // arguments, or the operands of an operator
  // match and search with a literal pattern: compiled once; null when the pattern is no I-Regexp.
  std::shared_ptr<const RE2> pattern;
  // Set when the pattern was a string literal. It tells the evaluator that a null pattern means
  // "cannot match", not "work the pattern out for each node".
  bool literal_pattern = false;
};

using ExprPtr = std::unique_ptr<Expr>;

// Thrown by Parser::fail and caught in parse(). It does not derive from std::exception, so it
// needs a catch clause of its own.
struct ParseError {
  std::string message;
};

// Thrown when an evaluation exceeds one of the Limits; Query::select turns it into the selection's
// error. Like ParseError, it is no std::exception.
struct BoundError {
  std::string message;
};

// ---- I-Regexp --------------------------------------------------------------------------------

// The code point at `i` of valid UTF-8, advancing past it.
char32_t decode(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length: 110xxxxx starts two bytes, 1110xxxx three, and whatever is
  // left is taken as four. For C3 A9 the length is 2, the lead contributes 3, and (3 << 6) | 0x29
  // gives U+00E9.
  const std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xe ? 3 : 4;
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1f) : len == 3 ? (b0 & 0x0f) : (b0 & 0x07);
  for (std::size_t k = 1; k < len && i + k < s.size(); ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  i += len;
  return cp;
}

// Writes RE2's \x{...} form, which stands for the character itself whatever meaning it has in a
// pattern. The longest result, for U+10FFFF, is ten characters and fits the buffer.
std::string hex_escape(char32_t cp) {
  char buffer[16];
  const auto n = std::snprintf(buffer, sizeof buffer, "\\x{%X}", static_cast<unsigned>(cp));
  return std::string(buffer, static_cast<std::size_t>(n));
}

// Translates an I-Regexp (RFC 9485) into RE2 syntax; none when the text is not one.
class RegexTranslator {
 public:
  explicit RegexTranslator(std::string_view s) : s_(s) {}

  // Recursive descent over the pattern, writing RE2 text as it goes. UTF-8 is checked first
  // because decode() relies on it. Stopping before the end means something was left over, such as
  // the unmatched ')' in "a)b", and is a failure.
  std::optional<std::string> run() {
    if (!text::is_valid_utf8(s_)) return std::nullopt;
    std::string out;
    if (!regexp(out, 0) || i_ != s_.size()) return std::nullopt;
    return out;
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return at_end() ? '\0' : s_[i_]; }

  bool regexp(std::string& out, int depth) {
    // Each group recurses once more, so this bounds the stack that a pattern of many opening
    // parentheses can use.
    if (depth > kMaxQueryNesting) return false;
    if (!branch(out, depth)) return false;
    while (peek() == '|') {
      ++i_;
      out += '|';
      if (!branch(out, depth)) return false;
    }
    return true;
  }

  // Reads atoms up to '|', ')' or the end, leaving that character to the caller. No atom at all is
  // accepted, so "a|" and "()" are valid.
  bool branch(std::string& out, int depth) {
    while (!at_end() && peek() != '|' && peek() != ')') {
      if (!atom(out, depth)) return false;
      // At most one quantifier is taken per atom. In "a+?" the '?' therefore reaches atom(), which
      // refuses it; passed through, RE2 would read it as a lazy quantifier.
      if (!quantifier(out)) return false;
    }
    return true;
  }

  // Succeeds without consuming anything when no quantifier follows. False is returned just for a
  // malformed brace form.
  bool quantifier(std::string& out) {
    const char c = peek();
    if (c == '*' || c == '+' || c == '?') {
      out += c;
      ++i_;
      return true;
    }
    if (c != '{') return true;
    ++i_;
    std::string q = "{";
    // The lower count is required, so "{,3}" fails, while "{2}", "{2,}" and "{2,5}" pass. Whether
    // the counts are acceptable is left to RE2 when it compiles the result.
    if (!digits(q)) return false;
    if (peek() == ',') {
      q += ',';
      ++i_;
      if (peek() != '}' && !digits(q)) return false;
    }
    if (peek() != '}') return false;
    ++i_;
    out += q + '}';
    return true;
  }

  // Appends a run of ASCII digits and reports whether there was at least one.
  bool digits(std::string& out) {
    const auto from = i_;
    while (peek() >= '0' && peek() <= '9') out += s_[i_++];
    return i_ > from;
  }

  bool atom(std::string& out, int depth) {
    const char c = peek();
    switch (c) {
      case '(': {
        ++i_;
        // Groups become non-capturing. Input such as "(?i)" cannot switch on RE2 flags, because
        // the '?' after the parenthesis is refused as an atom.
        out += "(?:";
        if (!regexp(out, depth + 1) || peek() != ')') return false;
        ++i_;
        out += ')';
        return true;
      }
      case '.':
        ++i_;
        // Spelled out as a class so that '.' excludes both line feed and carriage return.
        out += "[^\\n\\r]";
        return true;
      case '[':
        return class_expr(out);
      case '\\':
        return escape(out);
      // These characters have a role in the syntax and need a backslash to stand for themselves.
      // '^' and '$' are not in the list: they fall through to the default and match literally.
      case ')':
      case '*':
      case '+':
      case '?':
      case ']':
      case '{':
      case '}':
      case '|':
        return false;
      default: {
        const char32_t cp = decode(s_, i_);
        out += literal(cp);
        return true;
      }
    }
  }

  // Letters and digits are copied, and everything else is escaped, so no plain character gains a
  // special meaning in RE2. '$' becomes \x{24}, for example.
  static std::string literal(char32_t cp) {
    if (cp < 0x80 && std::isalnum(static_cast<int>(cp))) return std::string(1, static_cast<char>(cp));
    return hex_escape(cp);
  }

  // After a backslash: a single character escape or a category escape.
  bool escape(std::string& out) {
    ++i_;
    if (at_end()) return false;
    const char c = s_[i_++];
    switch (c) {
      case 'n':
        out += "\\n";
        return true;
      case 'r':
        out += "\\r";
        return true;
      case 't':
        out += "\\t";
        return true;
      case '(':
      case ')':
      case '*':
      case '+':
      case '-':
      case '.':
      case '?':
      case '[':
      case '\\':
      case ']':
      case '^':
      case '{':
      case '|':
      case '}':
        // An escaped punctuation mark goes out as its code point, which reads the same inside and
        // outside a class.
        out += hex_escape(static_cast<char32_t>(c));
        return true;
      case 'p':
      case 'P': {
        if (peek() != '{') return false;
        ++i_;
        std::string name;
        while (!at_end() && peek() != '}') name += s_[i_++];
        if (peek() != '}' || !category(name)) return false;
        ++i_;
        // RE2 knows every category but Cn (unassigned): a pattern naming it does not compile,
        // and so matches nothing.
        out += std::string("\\") + c + "{" + name + "}";
        return true;
      }
      default:
        return false;
    }
  }

  // The first letter of each entry is the major category and the rest are the minor letters
  // allowed after it. "Lu" finds "Llmotu" and then 'u' in "lmotu"; "L" alone passes; "Lx" fails.
  static bool category(std::string_view name) {
    if (name.empty() || name.size() > 2) return false;
    static constexpr std::string_view kSecond[] = {"Llmotu", "Mcen",  "Ndlo", "Pcdefios",
                                                   "Zlps",   "Sckmo", "Ccfo"};
    for (const auto& set : kSecond) {
      if (set[0] != name[0]) continue;
      return name.size() == 1 || set.substr(1).find(name[1]) != std::string_view::npos;
    }
    return false;
  }

  // "[" ["^"] ("-" / CCE1) *CCE1 ["-"] "]"
  bool class_expr(std::string& out) {
    ++i_;
    out += '[';
    if (peek() == '^') {
      out += '^';
      ++i_;
    }
    // Stays true until the class has a member, so "[]" and "[^]" are refused, and a leading '-' is
    // recognised as a literal.
    bool first = true;
    while (true) {
      if (at_end()) return false;
      const char c = peek();
      if (c == ']') {
        if (first) return false;
        ++i_;
        out += ']';
        return true;
      }
      if (c == '-') {
        // Only first or last.
        if (!first && !(i_ + 1 < s_.size() && s_[i_ + 1] == ']')) return false;
        ++i_;
        out += "\\x{2D}";
        first = false;
        continue;
      }
      first = false;
      // A category inside a class is a complete member and cannot begin a range, so it is handled
      // before the range check below.
      if (c == '\\' && i_ + 1 < s_.size() && (s_[i_ + 1] == 'p' || s_[i_ + 1] == 'P')) {
        if (!escape(out)) return false;
        continue;
      }
      std::string low;
      if (!class_char(low)) return false;
      out += low;
      // A '-' directly before ']' is not a range: "[a-]" leaves it to the next turn of the loop,
      // which takes it as a literal. "[a-z]" goes on here and becomes [\x{61}-\x{7A}].
      if (peek() == '-' && i_ + 1 < s_.size() && s_[i_ + 1] != ']') {
        ++i_;
        if (peek() == '\\' && i_ + 1 < s_.size() && (s_[i_ + 1] == 'p' || s_[i_ + 1] == 'P')) return false;
        std::string high;
        if (!class_char(high)) return false;
        out += '-';
        out += high;
      }
    }
  }

  // One end of a range or a single member. Brackets and '-' must be escaped here; a leading or
  // trailing '-' is dealt with in class_expr and does not reach this point as a member.
  bool class_char(std::string& out) {
    const char c = peek();
    if (c == '[' || c == ']' || c == '-') return false;
    if (c == '\\') return escape(out);
    out += hex_escape(decode(s_, i_));
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// Gives null both when the text is no I-Regexp and when RE2 refuses the translation; callers treat
// either as a pattern that matches nothing. The flag adds just a group: matching the whole string
// is done by RE2::FullMatch in call_logical, so the flag and the matching call have to agree.
std::shared_ptr<const RE2> compile_pattern(std::string_view pattern, bool anchored) {
  auto translated = RegexTranslator(pattern).run();
  if (!translated) return nullptr;
  RE2::Options options;
  // A bad pattern is an ordinary outcome, reported through ok(), and should not write to the log.
  options.set_log_errors(false);
  options.set_encoding(RE2::Options::EncodingUTF8);
  auto re = std::make_shared<RE2>(anchored ? "(?:" + *translated + ")" : *translated, options);
  if (!re->ok()) return nullptr;
  return re;
}

// ---- Parser ----------------------------------------------------------------------------------

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
// Any byte of a multi-byte UTF-8 character counts as a name character. Testing single bytes is
// enough because parse() has already validated the text.
bool is_name_first(char c) {
  return is_alpha(c) || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

// Recursive descent over the query text, with one cursor and no separate tokens. A method that
// looks past blanks for an operator or segment saves the cursor and restores it when none follows,
// so that the caller sees the blanks again.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Path query() {
    if (peek() != '$') fail("a query must start with '$'");
    ++i_;
    Path path;
    path.relative = false;
    path.segments = segments(path.singular);
    // segments() gives back blanks that no segment follows, so a trailing space ends up here and
    // is an error, as is any other leftover.
    if (!at_end()) fail("unexpected character '" + std::string(1, peek()) + "'");
    return path;
  }

 private:
  [[noreturn]] void fail(std::string what) const {
    // The position is the cursor's byte offset, counted from 0. Some callers move the cursor back
    // first so that the message points at the start of the offending word.
    throw ParseError{what + " at position " + std::to_string(i_)};
  }
  bool at_end() const { return i_ >= s_.size(); }
  char peek(std::size_t ahead = 0) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }
  void blanks() {
    while (!at_end() && is_blank(s_[i_])) ++i_;
  }
  void expect(char c) {
    if (peek() != c) {
      if (at_end()) fail(std::string("expected '") + c + "' but the query ended");
      fail(std::string("expected '") + c + "'");
    }
    ++i_;
  }

  // Counts the open calls of logical_or and basic, and so bounds the recursion. Both hold one,
  // which means a pair of parentheses costs two levels: with two for the outer expression, 2 + 2 *
  // 63 = 128 lets 63 nested pairs through.
  struct Nesting {
    explicit Nesting(Parser& p) : p_(p) {
      if (++p_.depth_ > kMaxQueryNesting) p_.fail("the query is nested too deeply");
    }
    ~Nesting() { --p_.depth_; }
    Parser& p_;
  };

  // Reads segments until something else follows. `singular` is cleared where a segment may yield
  // several nodes and is not set again, so the caller must pass it in as true.
  std::vector<Segment> segments(bool& singular) {
    std::vector<Segment> out;
    while (true) {
      const auto save = i_;
      blanks();
      // Two dots have to be tested before one, or ".." would be read as a '.' with no name after
      // it.
      if (peek() == '.' && peek(1) == '.') {
        i_ += 2;
        Segment seg;
        seg.descendant = true;
        if (peek() == '[') {
          seg.selectors = bracketed();
        } else if (peek() == '*') {
          ++i_;
          seg.selectors.push_back(Selector{Selector::Kind::Wildcard});
        } else if (is_name_first(peek())) {
          seg.selectors.push_back(name_selector(shorthand()));
        } else {
          fail("expected a name, '*' or '[' after '..'");
        }
        singular = false;
        out.push_back(std::move(seg));
      } else if (peek() == '.') {
        ++i_;
        Segment seg;
        if (peek() == '*') {
          ++i_;
          seg.selectors.push_back(Selector{Selector::Kind::Wildcard});
          singular = false;
        } else if (is_name_first(peek())) {
          seg.selectors.push_back(name_selector(shorthand()));
        } else {
          fail("expected a name or '*' after '.'");
        }
        out.push_back(std::move(seg));
      } else if (peek() == '[') {
        Segment seg;
        seg.selectors = bracketed();
        // ['a'] and [0] keep the path singular. Several selectors, a wildcard, a slice or a filter
        // end that, whatever the document holds.
        if (seg.selectors.size() != 1 ||
            (seg.selectors[0].kind != Selector::Kind::Name && seg.selectors[0].kind != Selector::Kind::Index))
          singular = false;
        out.push_back(std::move(seg));
      } else {
        // Blanks before a segment belong to it; with no segment they go back, which lets a filter
        // see the text after its query unchanged.
        i_ = save;
        return out;
      }
    }
  }

  static Selector name_selector(std::string name) {
    Selector s{Selector::Kind::Name};
    s.name = std::move(name);
    return s;
  }

  // The caller has checked that the first character may start a name, so the result is not empty;
  // digits are allowed from the second character on.
  std::string shorthand() {
    const auto from = i_;
    while (!at_end() && (is_name_first(peek()) || is_digit(peek()))) ++i_;
    return std::string(s_.substr(from, i_ - from));
  }

  std::vector<Selector> bracketed() {
    expect('[');
    std::vector<Selector> out;
    blanks();
    out.push_back(selector());
    while (true) {
      blanks();
      if (peek() == ',') {
        ++i_;
        blanks();
        out.push_back(selector());
      } else if (peek() == ']') {
        ++i_;
        return out;
      } else {
        fail(at_end() ? "expected ']' but the query ended" : "expected ',' or ']'");
      }
    }
  }

  Selector selector() {
    const char c = peek();
    if (c == '\'' || c == '"') return name_selector(string_literal());
    if (c == '*') {
      ++i_;
      return Selector{Selector::Kind::Wildcard};
    }
    if (c == '?') {
      ++i_;
      blanks();
      Selector s{Selector::Kind::Filter};
      auto expr = logical_or();
      // A filter has to be a test. [?@.a] asks whether the member exists, but [?1] and
      // [?length(@.a)] are refused.
      require_logical(*expr);
      s.filter = std::move(expr);
      return s;
    }
    // An index and a slice begin alike, so the number is read first and the next character other
    // than a blank decides between them.
    if (c == '-' || is_digit(c) || c == ':') {
      std::optional<std::int64_t> first;
      if (c != ':') first = integer();
      const auto after_first = i_;
      blanks();
      if (peek() != ':') {
        i_ = after_first;
        Selector s{Selector::Kind::Index};
        // `first` holds a value here: it is empty just when the selector began with ':', and then
        // the test above has found that ':' and gone on to the slice.
        s.index = *first;
        return s;
      }
      ++i_;
      Selector s{Selector::Kind::Slice};
      s.start = first;
      blanks();
      if (peek() == '-' || is_digit(peek())) {
        s.end = integer();
        blanks();
      }
      if (peek() == ':') {
        ++i_;
        blanks();
        if (peek() == '-' || is_digit(peek())) s.step = integer();
      }
      return s;
    }
    if (at_end()) fail("expected a selector but the query ended");
    fail("expected a selector");
  }

  // Refuses a leading zero and "-0", and keeps the value within plus or minus kMaxInt.
  std::int64_t integer() {
    const auto from = i_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      ++i_;
    }
    if (!is_digit(peek())) fail("expected a digit");
    if (peek() == '0') {
      ++i_;
      if (negative) fail("'-0' is not an integer");
      if (is_digit(peek())) fail("an integer cannot start with '0'");
      return 0;
    }
    while (is_digit(peek())) ++i_;
    // kMaxInt has 16 digits, and with a sign that makes 17 characters. Anything longer is refused
    // before the conversion, so from_chars cannot overflow an int64 and the test against kMaxInt
    // below is exact.
    if (i_ - from > 17) fail("integer out of range");
    std::int64_t value = 0;
    std::from_chars(s_.data() + from + (negative ? 1 : 0), s_.data() + i_, value);
    if (value > kMaxInt) fail("integer out of range");
    return negative ? -value : value;
  }

  // Takes a code point that is not a surrogate, which string_literal ensures. U+20AC falls in the
  // three-byte case and gives E2 82 AC.
  static void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xc0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xe0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }

  char32_t hex4() {
    char32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = peek();
      int d;
      if (is_digit(c)) {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        fail("expected four hexadecimal digits after '\\u'");
      }
      v = v * 16 + static_cast<char32_t>(d);
      ++i_;
    }
    return v;
  }

  // Reads either kind of quoted string and returns it with its escapes resolved. Bytes of
  // multi-byte characters are copied as they are, the whole query having been validated
  // beforehand.
  std::string string_literal() {
    const char quote = peek();
    ++i_;
    std::string out;
    while (true) {
      if (at_end()) fail("unterminated string");
      const char c = s_[i_];
      if (c == quote) {
        ++i_;
        return out;
      }
      if (static_cast<unsigned char>(c) < 0x20) fail("control character in a string");
      if (c != '\\') {
        out += c;
        ++i_;
        continue;
      }
      ++i_;
      const char e = peek();
      ++i_;
      switch (e) {
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case '/':
          out += '/';
          break;
        case '\\':
          out += '\\';
          break;
        case 'u': {
          char32_t cp = hex4();
          // Surrogates are valid only as a high and low pair, since a lone one has no UTF-8 form.
          // A low one met first has no partner.
          if (cp >= 0xdc00 && cp <= 0xdfff) fail("unpaired low surrogate");
          if (cp >= 0xd800 && cp <= 0xdbff) {
            if (peek() != '\\' || peek(1) != 'u') fail("unpaired high surrogate");
            i_ += 2;
            const char32_t low = hex4();
            if (low < 0xdc00 || low > 0xdfff) fail("unpaired high surrogate");
            cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          // Just the quote that delimits the string may be escaped: \' is valid in a single-quoted
          // string and an error in a double-quoted one.
          if (e == quote) {
            out += e;
            break;
          }
          --i_;
          fail("invalid escape");
      }
    }
  }

  // ---- Filter expressions ----

  ExprPtr logical_or() {
    Nesting nesting(*this);
    auto first = logical_and();
    std::vector<ExprPtr> operands;
    while (true) {
      const auto save = i_;
      blanks();
      if (peek() == '|' && peek(1) == '|') {
        i_ += 2;
        blanks();
        // The first operand is checked once an operator is seen. Without one it is returned as it
        // is, because call() also parses arguments here, and those may be plain literals.
        if (operands.empty()) {
          require_logical(*first);
          operands.push_back(std::move(first));
        }
        auto next = logical_and();
        require_logical(*next);
        operands.push_back(std::move(next));
      } else {
        i_ = save;
        break;
      }
    }
    if (operands.empty()) return first;
    auto e = std::make_unique<Expr>();
    e->kind = Expr::Kind::Or;
    e->operands = std::move(operands);
    return e;
  }

  ExprPtr logical_and() {
    auto first = basic();
    std::vector<ExprPtr> operands;
    while (true) {
      const auto save = i_;
      blanks();
      if (peek() == '&' && peek(1) == '&') {
        i_ += 2;
        blanks();
        if (operands.empty()) {
          require_logical(*first);
          operands.push_back(std::move(first));
        }
        auto next = basic();
        require_logical(*next);
        operands.push_back(std::move(next));
      } else {
        i_ = save;
        break;
      }
    }
    if (operands.empty()) return first;
    auto e = std::make_unique<Expr>();
    e->kind = Expr::Kind::And;
    e->operands = std::move(operands);
    return e;
  }

  // One operand of &&: a negation, a parenthesised expression, a comparison, or a single primary
  // whose fitness as a test the caller checks.
  ExprPtr basic() {
    Nesting nesting(*this);
    if (peek() == '!') {
      ++i_;
      blanks();
      auto e = std::make_unique<Expr>();
      e->kind = Expr::Kind::Not;
      if (peek() == '(') {
        e->operands.push_back(parenthesised());
      } else {
        // '!' applies to a primary and does not take in a comparison, so negating one needs
        // parentheses, as in !(@.a == 1).
        auto operand = primary();
        if (operand->kind == Expr::Kind::Literal) fail("a literal cannot be negated");
        require_logical(*operand);
        e->operands.push_back(std::move(operand));
      }
      return e;
    }
    if (peek() == '(') return parenthesised();
    auto left = primary();
    const auto save = i_;
    blanks();
    const auto op = comparison_op();
    if (!op) {
      // Not a comparison after all: the blanks go back and the operand stands alone, as an
      // existence test or a function argument.
      i_ = save;
      return left;
    }
    blanks();
    auto right = primary();
    require_comparable(*left);
    require_comparable(*right);
    auto e = std::make_unique<Expr>();
    e->kind = Expr::Kind::Compare;
    e->op = *op;
    e->operands.push_back(std::move(left));
    e->operands.push_back(std::move(right));
    return e;
  }

  ExprPtr parenthesised() {
    expect('(');
    blanks();
    auto inner = logical_or();
    require_logical(*inner);
    blanks();
    expect(')');
    // The mark survives in the tree so that later checks can tell (@.a) from @.a: the former is a
    // logical result and can be neither compared nor passed as a value or a node list.
    inner->grouped = true;
    return inner;
  }

  std::optional<CompareOp> comparison_op() {
    // The two-character operators come first; otherwise "<=" would match as "<" and leave the '='
    // behind.
    static constexpr std::pair<std::string_view, CompareOp> kOps[] = {
        {"==", CompareOp::Eq}, {"!=", CompareOp::Ne}, {"<=", CompareOp::Le},
        {">=", CompareOp::Ge}, {"<", CompareOp::Lt},  {">", CompareOp::Gt},
    };
    for (const auto& [text, op] : kOps) {
      if (s_.substr(i_, text.size()) != text) continue;
      i_ += text.size();
      return op;
    }
    return std::nullopt;
  }

  // Builds a literal, a query or a function call. A new Expr starts out as a Literal, so the
  // literal branches set only the value.
  ExprPtr primary() {
    const char c = peek();
    auto e = std::make_unique<Expr>();
    if (c == '@' || c == '$') {
      ++i_;
      e->kind = Expr::Kind::Query;
      e->query.relative = c == '@';
      e->query.segments = segments(e->query.singular);
      return e;
    }
    if (c == '\'' || c == '"') {
      e->literal = bj::string(string_literal());
      return e;
    }
    if (c == '-' || is_digit(c)) {
      e->literal = number();
      return e;
    }
    if (c >= 'a' && c <= 'z') {
      const auto from = i_;
      while (!at_end() && ((peek() >= 'a' && peek() <= 'z') || peek() == '_' || is_digit(peek()))) ++i_;
      const std::string word(s_.substr(from, i_ - from));
      // The parenthesis must follow the name directly. This test comes before the keywords, so
      // "true(" is looked up as a function and refused.
      if (peek() == '(') return call(word, from);
      if (word == "true")
        e->literal = true;
      else if (word == "false")
        e->literal = false;
      else if (word == "null")
        e->literal = nullptr;
      else {
        i_ = from;
        fail("unknown word '" + word + "'");
      }
      return e;
    }
    if (at_end()) fail("expected an expression but the query ended");
    fail("expected an expression");
  }

  // Follows the JSON number grammar: no leading zeros, and digits required after a '.' and in an
  // exponent.
  bj::value number() {
    const auto from = i_;
    if (peek() == '-') ++i_;
    if (!is_digit(peek())) fail("expected a digit");
    if (peek() == '0') {
      ++i_;
      if (is_digit(peek())) fail("a number cannot start with '0'");
    } else {
      while (is_digit(peek())) ++i_;
    }
    bool integral = true;
    if (peek() == '.') {
      ++i_;
      if (!is_digit(peek())) fail("expected a digit after '.'");
      while (is_digit(peek())) ++i_;
      integral = false;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++i_;
      if (peek() == '+' || peek() == '-') ++i_;
      if (!is_digit(peek())) fail("expected a digit in the exponent");
      while (is_digit(peek())) ++i_;
      integral = false;
    }
    const std::string text(s_.substr(from, i_ - from));
    // Integers stay exact as int64. One that does not fit, such as 9223372036854775808, falls
    // through to double, and so does "-0", because an integer cannot keep its sign.
    if (integral && text != "-0") {
      std::int64_t v = 0;
      const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
      if (r.ec == std::errc()) return v;
    }
    double d = 0;
    std::from_chars(text.data(), text.data() + text.size(), d);
    return d;
  }

  struct Signature {
    Function function;
    std::vector<Type> params;
    Type result;
  };

  // The table of known functions. A new one needs an entry here, and its evaluation in call_value
  // or call_logical according to the result type.
  static std::optional<Signature> signature(std::string_view name) {
    if (name == "length") return Signature{Function::Length, {Type::Value}, Type::Value};
    if (name == "count") return Signature{Function::Count, {Type::Nodes}, Type::Value};
    if (name == "match") return Signature{Function::Match, {Type::Value, Type::Value}, Type::Logical};
    if (name == "search") return Signature{Function::Search, {Type::Value, Type::Value}, Type::Logical};
    if (name == "value") return Signature{Function::Value, {Type::Nodes}, Type::Value};
    return std::nullopt;
  }

  // `at` is the offset of the name, to which the cursor returns for an unknown function. Arguments
  // are parsed as general expressions first and checked against the signature afterwards, once
  // their number is known to be right.
  ExprPtr call(const std::string& name, std::size_t at) {
    const auto sig = signature(name);
    if (!sig) {
      i_ = at;
      fail("unknown function '" + name + "'");
    }
    expect('(');
    blanks();
    auto e = std::make_unique<Expr>();
    e->kind = Expr::Kind::Call;
    e->function = sig->function;
    e->result = sig->result;
    if (peek() != ')') {
      while (true) {
        e->operands.push_back(logical_or());
        blanks();
        if (peek() == ',') {
          ++i_;
          blanks();
          continue;
        }
        break;
      }
    }
    expect(')');
    if (e->operands.size() != sig->params.size())
      fail("function '" + name + "' takes " + std::to_string(sig->params.size()) + " argument" +
           (sig->params.size() == 1 ? "" : "s"));
    for (std::size_t k = 0; k < sig->params.size(); ++k)
      check_argument(name, k, sig->params[k], *e->operands[k]);
    // A fixed pattern is compiled once here instead of for each candidate node. A pattern that
    // does not compile is no parse error: the pointer stays null and the call yields false.
    if ((e->function == Function::Match || e->function == Function::Search) &&
        e->operands[1]->kind == Expr::Kind::Literal && e->operands[1]->literal.is_string()) {
      e->literal_pattern = true;
      e->pattern = compile_pattern(std::string_view(e->operands[1]->literal.as_string()),
                                   e->function == Function::Match);
    }
    return e;
  }

  // Decides from the parsed form whether an argument suits its parameter. length(@.a) passes,
  // length(@.*) fails because the query may give several nodes, and count((@.a)) fails because
  // parentheses make it logical.
  void check_argument(const std::string& name, std::size_t k, Type param, const Expr& arg) {
    const auto where = "argument " + std::to_string(k + 1) + " of '" + name + "'";
    const bool plain_query = arg.kind == Expr::Kind::Query && !arg.grouped;
    const bool plain_call = arg.kind == Expr::Kind::Call && !arg.grouped;
    switch (param) {
      case Type::Value:
        if ((arg.kind == Expr::Kind::Literal && !arg.grouped) || (plain_query && arg.query.singular) ||
            (plain_call && arg.result == Type::Value))
          return;
        fail(where + " must be a value (a literal, a singular query or a function giving a value)");
      case Type::Nodes:
        if (plain_query || (plain_call && arg.result == Type::Nodes)) return;
        fail(where + " must be a query");
      case Type::Logical:
        if (arg.kind == Expr::Kind::Literal && !arg.grouped) fail(where + " must be a logical expression");
        require_logical(arg);
        return;
    }
  }

  // Both sides of a comparison must come down to at most one value, which is what lets value_of
  // work without choosing between nodes.
  void require_comparable(const Expr& e) {
    if (e.grouped) fail("a parenthesised expression cannot be compared");
    switch (e.kind) {
      case Expr::Kind::Literal:
        return;
      case Expr::Kind::Query:
        if (!e.query.singular) fail("a query in a comparison must be singular");
        return;
      case Expr::Kind::Call:
        if (e.result != Type::Value) fail("a function in a comparison must give a value");
        return;
      default:
        fail("a logical expression cannot be compared");
    }
  }

  void require_logical(const Expr& e) {
    // parenthesised() has already put the inside through this check.
    if (e.grouped) return;
    switch (e.kind) {
      case Expr::Kind::Literal:
        fail("a literal is not a test; compare it with something");
      case Expr::Kind::Call:
        if (e.result == Type::Value) fail("a function giving a value is not a test; compare its result");
        return;
      default:
        return;
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  int depth_ = 0;
};

}  // namespace

// The parsed query with its text. The Path owns its names and literals as strings, so nothing here
// refers back to the text the caller passed to parse().
struct Program {
  std::string text;
  Path path;
};

namespace {

// ---- Evaluation ------------------------------------------------------------------------------

using Nodes = std::vector<const bj::value*>;

// One operand of a comparison or value argument: nothing, or a value.
struct Operand {
  // Refers to a value in the document or in the query tree, which saves copying whole subtrees.
  // When it is null the value is in `own`; it is not pointed at `own`, since that pointer would go
  // wrong when the Operand is copied.
  const bj::value* ref = nullptr;
  bj::value own;
  // Kept apart from JSON null: a missing member is nothing, a member holding null is a value, and
  // the two do not compare equal.
  bool nothing = true;

  static Operand none() { return {}; }
  static Operand of(const bj::value* v) {
    Operand o;
    o.ref = v;
    o.nothing = false;
    return o;
  }
  static Operand owned(bj::value v) {
    Operand o;
    o.own = std::move(v);
    o.nothing = false;
    return o;
  }
  const bj::value& get() const { return ref ? *ref : own; }
};

bool is_number(const bj::value& v) {
  return v.is_int64() || v.is_uint64() || v.is_double();
}

// -1, 0 or 1.
int compare_numbers(const bj::value& a, const bj::value& b) {
  if (!a.is_double() && !b.is_double()) {
    // 128 bits hold both the int64 and the uint64 range, so -1 stays below 18446744073709551615
    // instead of wrapping when the signs are mixed.
    const __int128 x = a.is_int64() ? __int128(a.get_int64()) : __int128(a.get_uint64());
    const __int128 y = b.is_int64() ? __int128(b.get_int64()) : __int128(b.get_uint64());
    return x < y ? -1 : x > y ? 1 : 0;
  }
  // With a double on either side both become doubles, so 1 equals 1.0.
  const double x = a.is_double()  ? a.get_double()
                   : a.is_int64() ? double(a.get_int64())
                                  : double(a.get_uint64());
  const double y = b.is_double()  ? b.get_double()
                   : b.is_int64() ? double(b.get_int64())
                                  : double(b.get_uint64());
  return x < y ? -1 : x > y ? 1 : 0;
}

// Counts the bytes that are not UTF-8 continuation bytes, of which each character has one. Two
// characters encoded as C3 A9 61 give 2.
std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (const char c : s)
    if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++n;
  return n;
}

// Runs one query over one document. The visit count and the pattern cache are shared by the outer
// path and the queries inside its filters, so the limit covers the work of the whole selection.
class Evaluator {
 public:
  Evaluator(const bj::value& root, const Limits& limits) : root_(root), limits_(limits) {}

  // Also called for queries inside filters, where '@' starts at the candidate node and '$' at the
  // root. The returned pointers lead into the document, which must outlive them unchanged.
  Nodes path(const Path& p, const bj::value& current) {
    Nodes nodes{p.relative ? &current : &root_};
    Nodes next;
    for (const auto& segment : p.segments) {
      next.clear();
      for (const auto* node : nodes) {
        if (segment.descendant)
          descend(segment, *node, next);
        else
          apply(segment, *node, next);
      }
      std::swap(nodes, next);
      // With no nodes left, the remaining segments could add nothing.
      if (nodes.empty()) break;
    }
    return nodes;
  }

 private:
  // Charged for each node examined and for each pair of values compared, not just for results, so
  // that a query which selects little but searches a lot is bounded too.
  void visit() {
    if (++visits_ > limits_.max_visits)
      throw BoundError{"the query visited more than " + std::to_string(limits_.max_visits) + " nodes"};
  }

  void push(Nodes& out, const bj::value* v) {
    // Applies to the output of each segment, intermediate ones included, and to queries in
    // filters. The test comes before the append, so exactly max_nodes nodes are still allowed.
    if (out.size() >= limits_.max_nodes)
      throw BoundError{"the query selected more than " + std::to_string(limits_.max_nodes) + " nodes"};
    visit();
    out.push_back(v);
  }

  void apply(const Segment& segment, const bj::value& node, Nodes& out) {
    for (const auto& selector : segment.selectors) select(selector, node, out);
  }

  // The node and every node below it, each before its descendants, arrays in order.
  void descend(const Segment& segment, const bj::value& start, Nodes& out) {
    // An explicit stack, so a deeply nested document does not use up the call stack. Each entry
    // carries its depth below the starting node.
    std::vector<std::pair<const bj::value*, std::size_t>> stack{{&start, 0}};
    while (!stack.empty()) {
      // Copied rather than bound by reference, because pop_back destroys the entry.
      const auto [node, depth] = stack.back();
      stack.pop_back();
      visit();
      apply(segment, *node, out);
      const bool has_children = (node->is_array() && !node->get_array().empty()) ||
                                (node->is_object() && !node->get_object().empty());
      if (!has_children) continue;
      // Tested when a node has children to push: a scalar or empty container at max_depth passes,
      // while a container with content there is an error.
      if (depth + 1 > limits_.max_depth)
        throw BoundError{"the document is nested deeper than " + std::to_string(limits_.max_depth) +
                         " levels"};
      if (const auto* a = node->if_array()) {
        // Pushed in reverse so that the first child is popped first, which yields document order.
        for (auto it = a->rbegin(); it != a->rend(); ++it) stack.emplace_back(&*it, depth + 1);
      } else if (const auto* o = node->if_object()) {
        for (auto it = o->end(); it != o->begin();) {
          --it;
          stack.emplace_back(&it->value(), depth + 1);
        }
      }
    }
  }

  void select(const Selector& s, const bj::value& node, Nodes& out) {
    switch (s.kind) {
      case Selector::Kind::Name:
        if (const auto* o = node.if_object())
          if (const auto* v = o->if_contains(s.name)) push(out, v);
        return;
      case Selector::Kind::Wildcard:
        if (const auto* a = node.if_array()) {
          for (const auto& v : *a) push(out, &v);
        } else if (const auto* o = node.if_object()) {
          for (const auto& m : *o) push(out, &m.value());
        }
        return;
      case Selector::Kind::Index:
        if (const auto* a = node.if_array()) {
          const auto n = static_cast<std::int64_t>(a->size());
          // Negative indexes count from the end: with three elements, -1 becomes 2. -4 becomes -1,
          // fails the range test and selects nothing, which is no error.
          const auto i = s.index < 0 ? n + s.index : s.index;
          if (i >= 0 && i < n) push(out, &(*a)[static_cast<std::size_t>(i)]);
        }
        return;
      case Selector::Kind::Slice:
        if (const auto* a = node.if_array()) slice(s, *a, out);
        return;
      case Selector::Kind::Filter:
        if (const auto* a = node.if_array()) {
          for (const auto& v : *a) {
            // Charged for each candidate, whether or not the test passes; a selected one is
            // charged again by push().
            visit();
            if (test(*s.filter, v)) push(out, &v);
          }
        } else if (const auto* o = node.if_object()) {
          for (const auto& m : *o) {
            visit();
            if (test(*s.filter, m.value())) push(out, &m.value());
          }
        }
        return;
    }
  }

  void slice(const Selector& s, const bj::array& a, Nodes& out) {
    const std::int64_t step = s.step.value_or(1);
    // A step of zero selects nothing; it would also keep the loops below from advancing.
    if (step == 0) return;
    const auto n = static_cast<std::int64_t>(a.size());
    auto normal = [n](std::int64_t i) { return i >= 0 ? i : n + i; };
    if (step > 0) {
      // The bounds are clamped, so those outside the array shorten the slice. With five elements,
      // [-3:] gives lower 2 and upper 5 and selects 2, 3 and 4.
      const auto lower = std::clamp(normal(s.start.value_or(0)), std::int64_t{0}, n);
      const auto upper = std::clamp(normal(s.end.value_or(n)), std::int64_t{0}, n);
      for (auto i = lower; i < upper; i += step) push(out, &a[static_cast<std::size_t>(i)]);
    } else {
      // Going backwards the start is included and the end excluded, so the bounds run from -1, one
      // before the first element, to n - 1. With seven elements, [5:1:-2] selects 5 and 3.
      const auto upper = std::clamp(normal(s.start.value_or(n - 1)), std::int64_t{-1}, n - 1);
      // The default -n - 1 becomes -1 in normal(). A default of -1 would turn into n - 1, the last
      // element, and [::-1] would select nothing.
      const auto lower = std::clamp(normal(s.end.value_or(-n - 1)), std::int64_t{-1}, n - 1);
      for (auto i = upper; lower < i; i += step) push(out, &a[static_cast<std::size_t>(i)]);
    }
  }

  // Whether an expression holds for one candidate node. A query is an existence test: @.a holds
  // when the member is there, even if its value is null or false.
  bool test(const Expr& e, const bj::value& current) {
    switch (e.kind) {
      case Expr::Kind::Query:
        return !path(e.query, current).empty();
      case Expr::Kind::Call:
        if (e.result == Type::Nodes) return !nodes_of(e, current).empty();
        return call_logical(e, current);
      case Expr::Kind::Not:
        return !test(*e.operands[0], current);
      case Expr::Kind::And:
        for (const auto& o : e.operands)
          if (!test(*o, current)) return false;
        return true;
      case Expr::Kind::Or:
        for (const auto& o : e.operands)
          if (test(*o, current)) return true;
        return false;
      case Expr::Kind::Compare:
        return compare(e.op, value_of(*e.operands[0], current), value_of(*e.operands[1], current));
      case Expr::Kind::Literal:
        return false;  // refused by the parser
    }
    return false;
  }

  Nodes nodes_of(const Expr& e, const bj::value& current) {
    if (e.kind == Expr::Kind::Query) return path(e.query, current);
    return {};  // no function of the language gives nodes
  }

  Operand value_of(const Expr& e, const bj::value& current) {
    switch (e.kind) {
      case Expr::Kind::Literal:
        return Operand::of(&e.literal);
      case Expr::Kind::Query: {
        auto nodes = path(e.query, current);
        // The parser admits only singular queries here, so there is either one node or nothing.
        return nodes.size() == 1 ? Operand::of(nodes[0]) : Operand::none();
      }
      case Expr::Kind::Call:
        return call_value(e, current);
      default:
        return Operand::none();
    }
  }

  // Functions that give a value. length() of a number, boolean or null is nothing rather than 0,
  // and value() is nothing unless its query selects exactly one node.
  Operand call_value(const Expr& e, const bj::value& current) {
    switch (e.function) {
      case Function::Length: {
        const auto arg = value_of(*e.operands[0], current);
        if (arg.nothing) return Operand::none();
        const auto& v = arg.get();
        if (const auto* s = v.if_string()) return Operand::owned(std::int64_t(code_points(*s)));
        if (const auto* a = v.if_array()) return Operand::owned(std::int64_t(a->size()));
        if (const auto* o = v.if_object()) return Operand::owned(std::int64_t(o->size()));
        return Operand::none();
      }
      case Function::Count:
        return Operand::owned(std::int64_t(nodes_of(*e.operands[0], current).size()));
      case Function::Value: {
        auto nodes = nodes_of(*e.operands[0], current);
        return nodes.size() == 1 ? Operand::of(nodes[0]) : Operand::none();
      }
      default:
        return Operand::none();
    }
  }

  // match() and search(). A subject or pattern that is missing or not a string makes the result
  // false, not an error.
  bool call_logical(const Expr& e, const bj::value& current) {
    const auto subject = value_of(*e.operands[0], current);
    if (subject.nothing || !subject.get().is_string()) return false;
    const bool anchored = e.function == Function::Match;
    std::shared_ptr<const RE2> re;
    if (e.literal_pattern) {
      re = e.pattern;
    } else {
      const auto pattern = value_of(*e.operands[1], current);
      if (pattern.nothing || !pattern.get().is_string()) return false;
      re = cached(std::string_view(pattern.get().get_string()), anchored);
    }
    if (!re) return false;
    const std::string_view text(subject.get().get_string());
    // match() must cover the whole string, while search() is content with a part: "b" finds "abc"
    // through search() but not through match().
    return anchored ? RE2::FullMatch(text, *re) : RE2::PartialMatch(text, *re);
  }

  std::shared_ptr<const RE2> cached(std::string_view pattern, bool anchored) {
    // The first character separates the two modes, so the same pattern used by match() and by
    // search() gets two entries.
    std::string key(anchored ? "^" : "~");
    key += pattern;
    if (auto it = patterns_.find(key); it != patterns_.end()) return it->second;
    // Keeps the cache bounded when patterns come from the document. Clearing it leaves an
    // expression in use intact, since the caller holds its own shared_ptr.
    if (patterns_.size() >= 64) patterns_.clear();
    auto re = compile_pattern(pattern, anchored);
    // A null result is stored as well, so a bad pattern is not translated again for every node.
    patterns_.emplace(std::move(key), re);
    return re;
  }

  // Deep equality, recursing in step through both values, with the depth limit bounding the
  // recursion. Numbers are compared before the kinds, because 1 and 1.0 are of different kinds and
  // still equal.
  bool equal(const bj::value& a, const bj::value& b, std::size_t depth) {
    if (depth > limits_.max_depth)
      throw BoundError{"the document is nested deeper than " + std::to_string(limits_.max_depth) + " levels"};
    visit();
    if (is_number(a) && is_number(b)) return compare_numbers(a, b) == 0;
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
      case bj::kind::null:
        return true;
      case bj::kind::bool_:
        return a.get_bool() == b.get_bool();
      case bj::kind::string:
        return a.get_string() == b.get_string();
      case bj::kind::array: {
        const auto& x = a.get_array();
        const auto& y = b.get_array();
        if (x.size() != y.size()) return false;
        for (std::size_t k = 0; k < x.size(); ++k)
          if (!equal(x[k], y[k], depth + 1)) return false;
        return true;
      }
      case bj::kind::object: {
        const auto& x = a.get_object();
        const auto& y = b.get_object();
        // Keys are unique within an object, so equal sizes together with each key of x found in y
        // mean the same set of keys. Member order plays no part.
        if (x.size() != y.size()) return false;
        for (const auto& m : x) {
          const auto* other = y.if_contains(m.key());
          if (!other || !equal(m.value(), *other, depth + 1)) return false;
        }
        return true;
      }
      default:
        return false;
    }
  }

  // Only two numbers or two strings are ordered. Any other pairing is false in both directions, so
  // neither a < b nor a > b holds.
  bool less(const Operand& a, const Operand& b) {
    if (a.nothing || b.nothing) return false;
    const auto& x = a.get();
    const auto& y = b.get();
    if (is_number(x) && is_number(y)) return compare_numbers(x, y) < 0;
    if (x.is_string() && y.is_string())
      return x.get_string() < y.get_string();  // UTF-8 order is code point order
    return false;
  }

  bool equal(const Operand& a, const Operand& b) {
    // Two missing operands are equal, so @.x == @.y holds for a node that has neither member.
    if (a.nothing || b.nothing) return a.nothing && b.nothing;
    return equal(a.get(), b.get(), 0);
  }

  bool compare(CompareOp op, const Operand& a, const Operand& b) {
    switch (op) {
      case CompareOp::Eq:
        return equal(a, b);
      case CompareOp::Ne:
        return !equal(a, b);
      case CompareOp::Lt:
        return less(a, b);
      case CompareOp::Le:
        // Equality is tested separately because values without an order can still be equal: null
        // <= null is true although null < null is false.
        return less(a, b) || equal(a, b);
      case CompareOp::Gt:
        return less(b, a);
      case CompareOp::Ge:
        return less(b, a) || equal(a, b);
    }
    return false;
  }

  const bj::value& root_;
  const Limits& limits_;
  std::size_t visits_ = 0;
  std::unordered_map<std::string, std::shared_ptr<const RE2>> patterns_;
};

}  // namespace

}  // namespace detail

// Reports failure through `error` instead of throwing. The query is assigned after parsing has
// finished, so a failed parse leaves it as it was initialised.
Parsed parse(std::string_view text) {
  Parsed parsed;
  try {
    std::string why;
    // Has to come before parsing: the Parser copies bytes of 0x80 and above into names and strings
    // without looking at them again.
    if (!platform::text::is_valid_utf8(text, &why)) {
      parsed.error = "the query is not valid UTF-8";
      return parsed;
    }
    auto program = std::make_shared<detail::Program>();
    program->text = std::string(text);
    program->path = detail::Parser(text).query();
    parsed.query = Query(std::move(program));
  } catch (const detail::ParseError& e) {
    parsed.error = e.message;
  } catch (const std::exception& e) {
    parsed.error = e.what();
  }
  return parsed;
}

// Each call makes its own Evaluator, so the visit count and the pattern cache start afresh. The
// nodes returned point into `root`, which has to stay alive and unmodified while they are in use.
Selection Query::select(const bj::value& root, const Limits& limits) const {
  Selection selection;
  try {
    detail::Evaluator evaluator(root, limits);
    selection.nodes = evaluator.path(program_->path, root);
  } catch (const detail::BoundError& e) {
    // An error comes with an empty selection, so a partial result cannot be mistaken for a
    // complete one.
    selection.nodes.clear();
    selection.error = e.message;
  } catch (const std::exception& e) {
    selection.nodes.clear();
    selection.error = e.what();
  }
  return selection;
}

const std::string& Query::text() const {
  return program_->text;
}

}  // namespace platform::jsonpath
