#pragma once
// What a workflow run runs over and how it fans out: the run input, the concurrency mode, the
// folder selection of file runs with its front-matter filter, the row-write allow-lists and the
// end-of-run row updates. The JSON forms are the ones stored in the database, sent by the UI and
// returned to it.

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "models/entities/query.hpp"
#include "platform/json.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::models::workflow {

using platform::Uuid;

// How the inputs of one run are dispatched. JSON: an object tagged by "kind":
// {"kind":"sequential"}, {"kind":"parallel_bounded","max":N}, {"kind":"parallel_unbounded"}; the
// reader also takes the array form ["parallel_bounded", N].
struct ConcurrencyMode {
  enum class Kind { Sequential, ParallelBounded, ParallelUnbounded };
  Kind kind = Kind::Sequential;
  std::uint32_t max = 0;  // ParallelBounded only

  bool operator==(const ConcurrencyMode&) const = default;
};
ZARVO_JSON_RECORD(ConcurrencyMode)

inline constexpr const char* kParallelBoundedMaxText = "ParallelBounded.max must be >= 1";

// The mode's fault, if any: a bounded mode with max 0.
std::optional<std::string> validate(const ConcurrencyMode& mode);
// The mode as log fields show it: "Sequential", "ParallelBounded { max: 4 }", "ParallelUnbounded".
std::string debug_text(const ConcurrencyMode& mode);

// "and": every predicate must hold; "or": one is enough. JSON "and" / "or" (also {"and": null}).
enum class FrontmatterCombinator { And, Or };
BOOST_DESCRIBE_ENUM(FrontmatterCombinator, And, Or)
ZARVO_JSON_ENUM(FrontmatterCombinator)

// One test on a file's YAML front matter. JSON: {"field","op","value"} or [field, op, value?].
struct FrontmatterPredicate {
  std::string field;  // a dotted path into nested mappings
  query::Op op = query::Op::Eq;
  boost::json::value value;  // null when absent

  bool operator==(const FrontmatterPredicate&) const = default;
};
BOOST_DESCRIBE_STRUCT(FrontmatterPredicate, (), (field, op, value))
ZARVO_JSON_RECORD(FrontmatterPredicate)

struct FrontmatterQuery {
  std::vector<FrontmatterPredicate> predicates;
  FrontmatterCombinator combinator = FrontmatterCombinator::And;

  // The first predicate that breaks the value rules, as a message ("frontmatter predicate[1] …").
  std::optional<std::string> validate() const;
  bool operator==(const FrontmatterQuery&) const = default;
};
BOOST_DESCRIBE_STRUCT(FrontmatterQuery, (), (predicates, combinator))
ZARVO_JSON_RECORD(FrontmatterQuery)

// Which files of a folder a file run takes. Every member is optional; the writer leaves out the
// unset ones, so an empty scope is {} and an empty `extensions` (no filter) stays.
struct FileScope {
  std::optional<std::string> folder_path;
  std::optional<bool> recursive;
  std::optional<std::string> include_glob;
  std::optional<std::vector<std::string>> extensions;
  std::optional<FrontmatterQuery> frontmatter_query;
  std::optional<std::uint32_t> limit;

  // This scope laid over `base`: each member is this scope's when set, else the base's.
  FileScope merged_with(const FileScope& base) const;
  bool operator==(const FileScope&) const = default;
};
BOOST_DESCRIBE_STRUCT(FileScope, (),
                      (folder_path, recursive, include_glob, extensions, frontmatter_query, limit))
ZARVO_JSON_RECORD(FileScope)

// What one run takes as input; JSON tagged by "kind": "rows", "row_query" or "folder".
struct RunInputSpec {
  enum class Kind { Rows, RowQuery, Folder };
  Kind kind = Kind::Rows;
  // Rows: explicit rows by entity type and/or as a flat list.
  std::optional<std::map<Uuid, std::vector<Uuid>>> input_rows;
  std::optional<std::vector<Uuid>> input_row_ids;
  // RowQuery: one query per entity type.
  std::map<Uuid, query::EntityQuery> queries;
  // Folder: the scope (empty when absent) and an optional explicit selection.
  FileScope scope;
  std::optional<std::vector<std::string>> selected_files;

  bool operator==(const RunInputSpec&) const = default;
};
ZARVO_JSON_RECORD(RunInputSpec)

// One allow-list of a workflow's agent runs: the values `column` of rows of the entity type may
// be set to.
struct RowWriteConstraint {
  Uuid entity_type_id;
  std::string column;
  std::vector<boost::json::value> allowed_values;

  bool operator==(const RowWriteConstraint&) const = default;
};
BOOST_DESCRIBE_STRUCT(RowWriteConstraint, (), (entity_type_id, column, allowed_values))
ZARVO_JSON_RECORD(RowWriteConstraint)

// A column value written to the input row when an agent run over it ends well.
struct EndOfRunRowUpdate {
  std::string column;
  boost::json::value value;  // required; null is a value

  bool operator==(const EndOfRunRowUpdate&) const = default;
};
BOOST_DESCRIBE_STRUCT(EndOfRunRowUpdate, (), (column, value))
ZARVO_JSON_RECORD(EndOfRunRowUpdate)

// The stored `default_file_scope` of a workflow: none for JSON null, the scope, or the first fault
// as a message. The checks: the value reads as a scope, no blank extension and none with a leading
// ".", a glob that compiles, a valid front-matter query.
struct ScopeCheck {
  std::optional<FileScope> scope;
  std::optional<std::string> error;
};
ScopeCheck parse_and_validate_default_file_scope(const boost::json::value& value);

// The stored `row_write_constraints` of a workflow: the list (empty for JSON null) or the first
// fault as a message: a value that is no list of constraints, an empty column, an empty allow-list.
struct ConstraintsCheck {
  std::vector<RowWriteConstraint> constraints;
  std::optional<std::string> error;
};
ConstraintsCheck parse_and_validate_row_write_constraints(const boost::json::value& value);

// Quoted forms of text in messages: a string literal ("a\"b", with \t, \r, \n and \u{hex} for
// other control characters) and the character literal of the character at `i` ('-'), which
// advances `i` past it.
std::string debug_string(std::string_view text);
std::string debug_char(std::string_view text, std::size_t& i);

}  // namespace zarvo_backend::models::workflow
