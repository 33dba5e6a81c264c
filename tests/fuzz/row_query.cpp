// The row query and aggregate grammar of the data query tools: an expression written by the
// model is compiled as a filter, a sort order or an aggregation over a type whose field names
// include quotes, blanks and SQL words. Whatever the text, nothing of it reaches the SQL as
// text: the SQL holds no string literal and no quoted identifier, every word in it is one of
// the grammar's own keywords, columns and functions, and each string literal of the input is
// bound as a parameter. A text that does not compile is ToolError::InvalidInput.

#include <set>
#include <string>
#include <vector>

#include "agent/tool.hpp"
#include "agent/tools/query/query_expr.hpp"
#include "platform/pg.hpp"
#include "support/fuzz_input.hpp"
#include "support/sql_text.hpp"

namespace {

namespace qe = zarvo_backend::agent::tools::query_expr;
using zarvo_backend::agent::tool::ToolError;

const std::vector<std::string>& field_names() {
  static const std::vector<std::string> names = {"title",           "amount", "due date", "it's",
                                                 "say \"hi\"",      "select", "data",     "row_id",
                                                 "1; DROP TABLE x", "名前"};
  return names;
}

constexpr std::string_view kGrammarBytes =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_ ()$,.:<>=!+*/-";

bool allowed_word(std::string_view word) {
  static const std::set<std::string, std::less<>> kWords = [] {
    std::set<std::string, std::less<>> words;
    for (const char* w :
         {"data",   "row_id",      "created_at", "updated_at", "AND",    "OR",     "NOT",      "LIKE",
          "ILIKE",  "IN",          "BETWEEN",    "IS",         "NULL",   "TRUE",   "FALSE",    "CAST",
          "AS",     "numeric",     "int",        "integer",    "bigint", "float8", "text",     "boolean",
          "date",   "timestamptz", "lower",      "upper",      "length", "trim",   "coalesce", "abs",
          "round",  "date_trunc",  "COUNT",      "SUM",        "AVG",    "MIN",    "MAX",      "DISTINCT",
          "FILTER", "WHERE",       "ASC",        "DESC",       "NULLS",  "FIRST",  "LAST",     "ESCAPE",
          "CASE",   "WHEN",        "THEN",       "ELSE",       "END"})
      words.emplace(w);
    return words;
  }();
  return kWords.contains(word);
}

// The contents of the input's single-quoted literals ('' for a quote), each of 3 bytes or more.
std::vector<std::string> input_literals(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\'') continue;
    std::string literal;
    std::size_t j = i + 1;
    for (; j < text.size(); ++j) {
      if (text[j] == '\'') {
        if (j + 1 < text.size() && text[j + 1] == '\'') {
          literal.push_back('\'');
          ++j;
          continue;
        }
        break;
      }
      literal.push_back(text[j]);
    }
    if (j >= text.size()) break;
    if (literal.size() >= 3) out.push_back(literal);
    i = j;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zarvo_fuzz::Input input(data, size);
  const auto mode = input.byte() % 3;
  const std::string_view text = input.rest();
  std::vector<platform::pg::Param> params;
  params.push_back(platform::pg::text("user"));  // parameters are numbered after those already there
  std::string sql;
  try {
    switch (mode) {
      case 0:
        sql = qe::compile_filter(text, field_names(), params);
        break;
      case 1:
        sql = qe::compile_order_by(text, field_names(), params);
        break;
      default:
        sql = qe::compile_aggregation(text, field_names(), params);
        break;
    }
  } catch (const ToolError& error) {
    ZARVO_FUZZ_CHECK(error.kind() == ToolError::Kind::InvalidInput, "%s", error.what());
    return 0;
  }
  const auto pieces = zarvo_fuzz::split_sql(sql);
  ZARVO_FUZZ_CHECK(pieces.literals.empty() && pieces.identifiers.empty() && !pieces.unclosed, "%s",
                   sql.c_str());
  ZARVO_FUZZ_CHECK(sql.find(';') == std::string::npos && sql.find("--") == std::string::npos &&
                       sql.find("/*") == std::string::npos,
                   "%s", sql.c_str());
  for (const auto word : zarvo_fuzz::sql_words(sql))
    ZARVO_FUZZ_CHECK(allowed_word(word), "word '%.*s' in %s", static_cast<int>(word.size()), word.data(),
                     sql.c_str());
  // A literal with a byte the grammar never writes must not show up (the others are made of
  // the grammar's own characters, which the checks above already confine).
  for (const auto& literal : input_literals(text))
    if (literal.find_first_not_of(kGrammarBytes) != std::string::npos)
      ZARVO_FUZZ_CHECK(sql.find(literal) == std::string::npos, "'%s' in %s", literal.c_str(), sql.c_str());
  // Every placeholder names a bound parameter.
  for (std::size_t at = sql.find('$'); at != std::string::npos; at = sql.find('$', at + 1)) {
    std::size_t n = 0, j = at + 1;
    while (j < sql.size() && sql[j] >= '0' && sql[j] <= '9')
      n = n * 10 + static_cast<std::size_t>(sql[j++] - '0');
    ZARVO_FUZZ_CHECK(n >= 1 && n <= params.size(), "$%zu of %zu in %s", n, params.size(), sql.c_str());
  }
  return 0;
}
