/*
 * Turns a filter, a sort order or an aggregation written as text into SQL, with field names and
 * literals moved into a parameter list. The text is first cut into tokens in full; a recursive
 * descent parser then walks them and builds the SQL string directly, one method per precedence
 * level from OR down to single operands. Keywords, type names and function names in the result
 * come from fixed tables, and values become numbered placeholders. The parser works on the
 * caller's parameter vector, so the SQL is valid only together with that vector in the same order.
 * Errors are thrown as invalid input, and parameters bound before the throw stay in the vector.
 */
#include "agent/tools/query/query_expr.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <system_error>

#include "agent/tool.hpp"

namespace zarvo_backend::agent::tools::query_expr {

namespace pg = platform::pg;
using tool::ToolError;

namespace {

// End is a real token placed after the last one, so the parser can look at the current token
// without testing for the end of the list.
enum class Tok { Word, QuotedName, String, Number, Symbol, End };

struct Token {
  Tok kind = Tok::End;
  std::string text;      // a word as written, a name or string without quotes, a symbol
  std::string original;  // the token as written, for messages
};

// Builds the error without throwing it, so call sites write "throw unsupported(...)". The
// tokenizer passes the whole rest of the text, which is why it is cut to 40 bytes here.
ToolError unsupported(std::string_view near) {
  std::string shown(near.substr(0, 40));
  return ToolError::invalid_input("Unsupported expression near '" + shown + "'");
}

// The cast matters: the character functions are undefined for negative values, which a plain char
// can hold for bytes above 127.
bool word_start(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}
bool word_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Splits the text into tokens. Comments, statement separators, dollar quotes, escape strings
// and every character outside the grammar are refused here.
std::vector<Token> tokenize(std::string_view s) {
  // The index i marks the next unread byte, and start the first byte of the current token, so the
  // original spelling can be cut out for messages.
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    if (word_start(c)) {
      while (i < s.size() && word_char(s[i])) ++i;
      // A word glued to a quote is a prefixed string (E'…', U&'…', B'…'): none are taken.
      if (i < s.size() && (s[i] == '\'' || s[i] == '&')) throw unsupported(s.substr(start));
      out.push_back(
          {Tok::Word, std::string(s.substr(start, i - start)), std::string(s.substr(start, i - start))});
      continue;
    }
    if (c == '"' || c == '\'') {
      std::string text;
      ++i;
      bool closed = false;
      while (i < s.size()) {
        if (s[i] == c) {
          // A doubled quote stands for one quote character and does not close the text: 'it''s'
          // gives it's. The same rule serves names in double quotes.
          if (i + 1 < s.size() && s[i + 1] == c) {
            text += c;
            i += 2;
            continue;
          }
          ++i;
          closed = true;
          break;
        }
        // PostgreSQL text cannot hold a zero byte, so it is refused here and not left to the
        // server.
        if (s[i] == '\0') throw unsupported(s.substr(start));
        text += s[i++];
      }
      if (!closed) throw unsupported(s.substr(start));
      out.push_back({c == '"' ? Tok::QuotedName : Tok::String, std::move(text),
                     std::string(s.substr(start, i - start))});
      continue;
    }
    // A number carries no sign; a minus before it is a symbol that the parser handles. A leading
    // point is taken when a digit follows, as in .5.
    if (std::isdigit(static_cast<unsigned char>(c)) ||
        (c == '.' && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])))) {
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
      if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
      }
      // The exponent is taken only if a digit follows the optional sign. In 1e the index stays on
      // the e, and the check below then refuses the token.
      if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
        if (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) {
          i = j;
          while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
        }
      }
      // Without this check 12abc would split into the number 12 and the word abc.
      if (i < s.size() && word_char(s[i])) throw unsupported(s.substr(start));
      out.push_back(
          {Tok::Number, std::string(s.substr(start, i - start)), std::string(s.substr(start, i - start))});
      continue;
    }
    // Symbols, longest first; "--" and "/*" open comments, which are not taken.
    const std::string_view rest = s.substr(i);
    if (rest.starts_with("--") || rest.starts_with("/*")) throw unsupported(rest);
    // The order matters because the first match wins: "->>" has to stand before "-", and "<=" and
    // "<>" before "<".
    static constexpr std::string_view kSymbols[] = {"->>", "::", "<>", "!=", "<=", ">=", "=", "<",
                                                    ">",   "+",  "-",  "*",  "/",  "(",  ")", ","};
    bool matched = false;
    for (auto sym : kSymbols) {
      if (rest.starts_with(sym)) {
        out.push_back({Tok::Symbol, std::string(sym), std::string(sym)});
        i += sym.size();
        matched = true;
        break;
      }
    }
    if (!matched) throw unsupported(rest);
  }
  out.push_back({Tok::End, "", ""});
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& ch : out) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// Words the grammar gives a meaning; none of them is taken as a bare field name.
bool reserved(std::string_view upper_word) {
  static constexpr std::string_view kWords[] = {
      "AND",  "OR", "NOT", "LIKE", "ILIKE", "IN",    "BETWEEN", "IS",       "NULL",   "TRUE", "FALSE",
      "CAST", "AS", "ASC", "DESC", "NULLS", "FIRST", "LAST",    "DISTINCT", "FILTER", "WHERE"};
  // The caller passes the word in upper case, so a field called first or Last is also held back as
  // a bare name. Such a field can still be reached in double quotes or through data->>'first'.
  return std::find(std::begin(kWords), std::end(kWords), upper_word) != std::end(kWords);
}

// The SQL type of a cast name.
std::optional<std::string_view> cast_type(std::string_view lower_word) {
  // The returned text is the constant from this list and not the word as written, so int and
  // integer both come out as integer. A name outside the list gives no value, and the caller
  // refuses it.
  if (lower_word == "numeric") return "numeric";
  if (lower_word == "int" || lower_word == "integer") return "integer";
  if (lower_word == "bigint") return "bigint";
  if (lower_word == "float8") return "float8";
  if (lower_word == "text") return "text";
  if (lower_word == "boolean") return "boolean";
  if (lower_word == "date") return "date";
  if (lower_word == "timestamptz") return "timestamptz";
  return std::nullopt;
}

// The functions taken, with their argument counts.
struct Function {
  std::string_view name;
  std::size_t min_args, max_args;
};
// Names are in lower case because the lookup lowers the written word first. An entry added here is
// accepted in filters, sort orders and aggregations alike.
constexpr Function kFunctions[] = {{"lower", 1, 1}, {"upper", 1, 1},     {"length", 1, 1},
                                   {"trim", 1, 1},  {"coalesce", 1, 16}, {"abs", 1, 1},
                                   {"round", 1, 2}, {"date_trunc", 2, 2}};

// The SQL in brackets, unless one pair of brackets holds it whole already. The SQL written here
// holds no quoted text (every literal is bound), so brackets can be matched by counting.
std::string wrapped(const std::string& sql) {
  // Starting and ending with a bracket is not enough: in (a) + (b) the first bracket closes at
  // index 2, before the end, so the whole gets a new pair. (data->>$3) closes at its last
  // character and is returned unchanged.
  if (sql.size() >= 2 && sql.front() == '(' && sql.back() == ')') {
    int depth = 0;
    std::size_t i = 0;
    for (; i < sql.size(); ++i) {
      if (sql[i] == '(') ++depth;
      if (sql[i] == ')' && --depth == 0) break;
    }
    if (i == sql.size() - 1) return sql;
  }
  return "(" + sql + ")";
}

// Only Aggregation changes what the parser accepts, by allowing aggregate functions; Filter and
// Sort refuse them in the same way.
enum class Mode { Filter, Sort, Aggregation };

// Serves for one text: the position only moves forward and the flags are not reset. It keeps
// references to the field list and the parameter vector, so both must outlive it.
class Parser {
 public:
  Parser(std::string_view text, const std::vector<std::string>& fields, std::vector<pg::Param>& params,
         Mode mode)
      : tokens_(tokenize(text)), fields_(fields), params_(params), mode_(mode) {}

  // The end check is what refuses leftovers: after a = b = c the second "=" is still unread when
  // the expression returns.
  std::string whole_expression() {
    std::string sql = expression();
    expect_end();
    return sql;
  }

  // With fields a and b, "a desc nulls last, b" becomes (data->>$1) DESC NULLS LAST, (data->>$2)
  // when the vector starts empty. Empty text and a trailing comma are refused, since an expression
  // has to follow.
  std::string order_list() {
    std::string sql;
    for (;;) {
      if (!sql.empty()) sql += ", ";
      sql += expression();
      if (word_is("ASC") || word_is("DESC")) sql += " " + upper(take().text);
      if (word_is("NULLS")) {
        take();
        if (!word_is("FIRST") && !word_is("LAST")) throw unsupported(peek().original);
        sql += " NULLS " + upper(take().text);
      }
      if (!symbol_is(",")) break;
      take();
    }
    expect_end();
    return sql;
  }

  bool saw_aggregate() const { return saw_aggregate_; }

 private:
  // ---- tokens
  const Token& peek(std::size_t ahead = 0) const {
    // A look past the end gives the End token, so callers may look ahead without checking the
    // length.
    return tokens_[std::min(pos_ + ahead, tokens_.size() - 1)];
  }
  // Returns a copy and moves on. The token list itself never changes while parsing, so a reference
  // from peek stays valid after a take.
  Token take() { return tokens_[std::min(pos_++, tokens_.size() - 1)]; }
  bool word_is(std::string_view upper_word, std::size_t ahead = 0) const {
    const auto& t = peek(ahead);
    return t.kind == Tok::Word && upper(t.text) == upper_word;
  }
  bool symbol_is(std::string_view sym, std::size_t ahead = 0) const {
    const auto& t = peek(ahead);
    return t.kind == Tok::Symbol && t.text == sym;
  }
  void expect_symbol(std::string_view sym) {
    if (!symbol_is(sym)) throw unsupported(peek().kind == Tok::End ? "end of text" : peek().original);
    take();
  }
  void expect_word(std::string_view upper_word) {
    if (!word_is(upper_word)) throw unsupported(peek().kind == Tok::End ? "end of text" : peek().original);
    take();
  }
  void expect_end() {
    if (peek().kind != Tok::End) throw unsupported(peek().original);
  }

  // ---- parameters
  std::string bind(pg::Param p) {
    // PostgreSQL numbers placeholders from 1, so the size after the push is the number of the new
    // parameter. With two parameters already in the vector, the next one is $3. Nothing is shared:
    // a field used twice is bound twice.
    params_.push_back(std::move(p));
    return "$" + std::to_string(params_.size());
  }
  std::string field(const std::string& name) { return "(data->>" + bind(pg::text(name)) + ")"; }

  // Counts nesting for as long as the guard lives and so bounds the recursion. A pair of brackets
  // costs two levels, one in primary and one in the expression inside, so n pairs reach 2n + 1: 31
  // pairs give 63 and pass, 32 give 65 and are refused. Chains such as a OR b OR c are loops and
  // add no depth.
  struct Depth {
    explicit Depth(int& d) : d_(d) {
      if (++d_ > kMaxDepth) throw ToolError::invalid_input("Expression is nested too deeply");
    }
    ~Depth() { --d_; }
    int& d_;
  };

  // ---- grammar
  std::string expression() {
    // Brackets, casts, call arguments and list items come back to this method, so the guard here
    // sees each such level.
    Depth guard(depth_);
    std::string sql = conjunction();
    while (word_is("OR")) {
      take();
      sql = "(" + sql + " OR " + conjunction() + ")";
    }
    return sql;
  }

  std::string conjunction() {
    // AND binds tighter than OR because its operands are gathered here first: x OR y AND z becomes
    // (x OR (y AND z)).
    std::string sql = negation();
    while (word_is("AND")) {
      take();
      sql = "(" + sql + " AND " + negation() + ")";
    }
    return sql;
  }

  std::string negation() {
    // NOT sits above the comparisons, so NOT a = b negates the whole comparison. Each repeated NOT
    // recurses, hence the guard.
    if (word_is("NOT")) {
      Depth guard(depth_);
      take();
      return "(NOT " + negation() + ")";
    }
    return predicate();
  }

  // Takes at most one comparison or test after the left operand, and both sides stop at arithmetic
  // level. A comparison of comparisons therefore needs brackets.
  std::string predicate() {
    std::string left = additive();
    for (std::string_view op : {"=", "<>", "!=", "<=", ">=", "<", ">"})
      if (symbol_is(op)) {
        take();
        return "(" + left + " " + std::string(op) + " " + additive() + ")";
      }
    bool negated = false;
    // Looks one token ahead before taking NOT, so a NOT that does not belong to one of these four
    // tests stays unread and is refused further up.
    if (word_is("NOT") &&
        (word_is("LIKE", 1) || word_is("ILIKE", 1) || word_is("IN", 1) || word_is("BETWEEN", 1))) {
      take();
      negated = true;
    }
    const std::string no = negated ? "NOT " : "";
    if (word_is("LIKE") || word_is("ILIKE")) {
      const std::string op = upper(take().text);
      return "(" + left + " " + no + op + " " + additive() + ")";
    }
    if (word_is("IN")) {
      take();
      expect_symbol("(");
      // The list needs at least one item; IN () fails because the closing bracket is no operand.
      std::string list = expression();
      while (symbol_is(",")) {
        take();
        list += ", " + expression();
      }
      expect_symbol(")");
      return "(" + left + " " + no + "IN (" + list + "))";
    }
    if (word_is("BETWEEN")) {
      take();
      // The bounds are read below the level of AND, so the AND between them is left for
      // expect_word. In a BETWEEN 1 AND 5 AND b = 2 the second AND then goes to conjunction.
      std::string low = additive();
      expect_word("AND");
      std::string high = additive();
      return "(" + left + " " + no + "BETWEEN " + low + " AND " + high + ")";
    }
    if (negated) throw unsupported(peek().original);
    if (word_is("IS")) {
      take();
      std::string is = "IS ";
      if (word_is("NOT")) {
        take();
        is += "NOT ";
      }
      // Only NULL may follow IS or IS NOT; IS TRUE is refused.
      expect_word("NULL");
      return "(" + left + " " + is + "NULL)";
    }
    return left;
  }

  std::string additive() {
    // The loop wraps what it has so far, which keeps operators left associative: 5 - 2 - 1 becomes
    // (($1 - $2) - $3).
    std::string sql = multiplicative();
    while (symbol_is("+") || symbol_is("-")) {
      const std::string op = take().text;
      sql = "(" + sql + " " + op + " " + multiplicative() + ")";
    }
    return sql;
  }

  std::string multiplicative() {
    std::string sql = unary();
    while (symbol_is("*") || symbol_is("/")) {
      const std::string op = take().text;
      sql = "(" + sql + " " + op + " " + unary() + ")";
    }
    return sql;
  }

  std::string unary() {
    // The minus takes in the casts that follow, as in PostgreSQL: -1::text becomes (- ($1)::text).
    if (symbol_is("-")) {
      Depth guard(depth_);
      take();
      return "(- " + unary() + ")";
    }
    std::string sql = primary();
    // Casts may be chained. Each step brackets the result so far, so the next cast applies to all
    // of it.
    while (symbol_is("::")) {
      take();
      sql = wrapped(sql) + "::" + std::string(type_name());
    }
    return sql;
  }

  std::string_view type_name() {
    // A type is a single word. In numeric(10,2) the bracket stays unread, and the caller refuses
    // it.
    const Token t = take();
    if (t.kind != Tok::Word) throw unsupported(t.kind == Tok::End ? "end of text" : t.original);
    const auto type = cast_type(lower(t.text));
    if (!type) throw unsupported(t.original);
    return *type;
  }

  // Picks the narrowest type that holds the value: 42 is bound as int4, 3000000000 as int8, and
  // 12.5, 1e3 or an integer too large for 64 bits as numeric with its text unchanged. The text has
  // no sign, so only the upper limit needs a test.
  std::string number_literal(const std::string& text) {
    const bool integral = text.find_first_of(".eE") == std::string::npos;
    if (integral) {
      std::int64_t v = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec == std::errc{} && end == text.data() + text.size()) {
        if (v <= std::numeric_limits<std::int32_t>::max())
          return bind(pg::int4(static_cast<std::int32_t>(v)));
        return bind(pg::int8(v));
      }
    }
    pg::Param p;
    p.type = pg::oid::kNumeric;
    p.value = text;
    return bind(std::move(p));
  }

  std::string primary() {
    const Token& t = peek();
    switch (t.kind) {
      case Tok::End:
        throw unsupported("end of text");
      case Tok::Number:
        return number_literal(take().text);
      case Tok::String: {
        // Typed by where it stands, as a literal is: compared with a date, it is read as one.
        pg::Param p;
        p.type = 0;
        p.value = take().text;
        return bind(std::move(p));
      }
      case Tok::QuotedName: {
        const std::string name = take().text;
        // The match is exact and case-sensitive. Quoting selects a field even if it shares its
        // name with a column such as created_at, whereas the bare word means the column.
        if (std::find(fields_.begin(), fields_.end(), name) == fields_.end()) throw unsupported(t.original);
        return field(name);
      }
      case Tok::Symbol:
        if (t.text == "(") {
          Depth guard(depth_);
          take();
          std::string inner = expression();
          expect_symbol(")");
          // An inner expression that already has its own outer brackets gets no second pair.
          return wrapped(inner);
        }
        throw unsupported(t.original);
      case Tok::Word:
        break;
    }
    const std::string word = t.text;
    const std::string up = upper(word);
    if (up == "NULL" || up == "TRUE" || up == "FALSE") {
      take();
      return up;
    }
    // CAST is handled before the general call below, which would look it up as a function and
    // refuse it.
    if (up == "CAST" && symbol_is("(", 1)) {
      Depth guard(depth_);
      take();
      take();
      std::string inner = expression();
      expect_word("AS");
      const auto type = type_name();
      expect_symbol(")");
      return "CAST(" + inner + " AS " + std::string(type) + ")";
    }
    // A word followed by a bracket is a call even if a field has the same name, so this comes
    // before the field lookup.
    if (symbol_is("(", 1)) return call(word);
    // data->>'name'
    if (word == "data" && symbol_is("->>", 1)) {
      // The name is bound without a look at the field list. For a key the object does not hold,
      // ->> gives NULL and no error.
      take();
      take();
      const Token name = take();
      if (name.kind != Tok::String) throw unsupported(name.kind == Tok::End ? "end of text" : name.original);
      return field(name.text);
    }
    if (word == "row_id" || word == "created_at" || word == "updated_at") {
      take();
      return word;
    }
    if (!reserved(up) && std::find(fields_.begin(), fields_.end(), word) != fields_.end()) {
      take();
      return field(word);
    }
    throw unsupported(t.original);
  }

  std::string call(const std::string& word) {
    Depth guard(depth_);
    const std::string name = lower(word);
    static constexpr std::string_view kAggregates[] = {"count", "sum", "avg", "min", "max"};
    const bool aggregate =
        std::find(std::begin(kAggregates), std::end(kAggregates), name) != std::end(kAggregates);
    if (aggregate) {
      // The word is refused in filters and sort orders, and also inside another aggregate or its
      // FILTER.
      if (mode_ != Mode::Aggregation || in_aggregate_) throw unsupported(word);
      take();
      take();
      saw_aggregate_ = true;
      in_aggregate_ = true;
      std::string sql = upper(name) + "(";
      // The star is taken for count only; in sum(*) it reaches primary and is refused there.
      if (name == "count" && symbol_is("*")) {
        take();
        sql += "*";
      } else {
        if (word_is("DISTINCT")) {
          take();
          sql += "DISTINCT ";
        }
        sql += expression();
      }
      expect_symbol(")");
      sql += ")";
      // The flag is cleared once the brackets close, so SUM(x) / COUNT(*) may hold two aggregates
      // side by side.
      in_aggregate_ = false;
      if (word_is("FILTER")) {
        take();
        expect_symbol("(");
        expect_word("WHERE");
        in_aggregate_ = true;  // no aggregate inside the filter
        // With an empty vector, COUNT(*) FILTER (WHERE status = 'done') becomes COUNT(*) FILTER
        // (WHERE ((data->>$1) = $2)).
        sql += " FILTER (WHERE " + expression() + ")";
        in_aggregate_ = false;
        expect_symbol(")");
      }
      return sql;
    }
    const Function* function = nullptr;
    for (const auto& f : kFunctions)
      if (f.name == name) function = &f;
    if (!function) throw unsupported(word);
    take();
    take();
    std::vector<std::string> args;
    if (!symbol_is(")")) {
      args.push_back(expression());
      while (symbol_is(",")) {
        take();
        args.push_back(expression());
      }
    }
    expect_symbol(")");
    // An empty argument list parses, so coalesce() is turned away here by its minimum of one.
    if (args.size() < function->min_args || args.size() > function->max_args) throw unsupported(word);
    // The name is written from the table and not from the text, so Lower(x) comes out as
    // lower(...).
    std::string sql = std::string(function->name) + "(";
    for (std::size_t i = 0; i < args.size(); ++i) sql += (i ? ", " : "") + args[i];
    return sql + ")";
  }

  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
  const std::vector<std::string>& fields_;
  std::vector<pg::Param>& params_;
  Mode mode_;
  int depth_ = 0;
  bool in_aggregate_ = false;
  bool saw_aggregate_ = false;
};

}  // namespace

std::string compile_filter(std::string_view text, const std::vector<std::string>& field_names,
                           std::vector<pg::Param>& params) {
  return Parser(text, field_names, params, Mode::Filter).whole_expression();
}

std::string compile_order_by(std::string_view text, const std::vector<std::string>& field_names,
                             std::vector<pg::Param>& params) {
  return Parser(text, field_names, params, Mode::Sort).order_list();
}

std::string compile_aggregation(std::string_view text, const std::vector<std::string>& field_names,
                                std::vector<pg::Param>& params) {
  Parser parser(text, field_names, params, Mode::Aggregation);
  std::string sql = parser.whole_expression();
  // Text such as 1 + 2 parses without fault, so the missing aggregate can be noticed only after
  // the whole parse.
  if (!parser.saw_aggregate())
    throw ToolError::invalid_input(
        "The aggregation must use an aggregate function (COUNT, SUM, AVG, MIN or MAX)");
  return sql;
}

}  // namespace zarvo_backend::agent::tools::query_expr
