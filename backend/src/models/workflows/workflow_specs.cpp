/*
 * Turns the JSON of run inputs, concurrency modes and file scopes into typed values and back, and
 * checks stored settings for faults a reader alone does not catch. Tagged values go through
 * read_kind first, whose index picks the enum member and so which further members are read.
 * Reading fails by throwing json::ReadError; the two parse_and_validate functions catch it and
 * return the first fault as a message instead. Value rules stay apart from reading, so a mode or
 * query that reads well still has to be passed to its validate. The code shares no mutable state.
 */
#include "models/workflows/workflow_specs.hpp"

#include <array>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <cstdio>
#include <string_view>

#include "platform/glob.hpp"
#include "platform/json_record.hpp"
#include "platform/text.hpp"

namespace zarvo_backend::models::workflow {

namespace {

namespace bj = boost::json;
namespace json = platform::json;

// The order must match ConcurrencyMode::Kind: read_mode casts an index in this table to the enum
// and write_mode indexes the table with the enum. Reordering one without the other would swap
// modes without any error.
constexpr std::array<std::string_view, 3> kModeKinds = {"sequential", "parallel_bounded",
                                                        "parallel_unbounded"};
// Bound to the order of RunInputSpec::Kind in the same way, for read_input and write_input.
constexpr std::array<std::string_view, 3> kInputKinds = {"rows", "row_query", "folder"};

// Builds the tail of the unknown-variant message, for example "one of `rows`, `row_query`,
// `folder`".
template <std::size_t N>
std::string one_of(const std::array<std::string_view, N>& names) {
  std::string out = "one of ";
  for (std::size_t i = 0; i < N; ++i) {
    if (i) out += ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}

// The "kind" of an internally tagged value: the member of an object or the first element of an
// array; `rest` gets the array's further elements.
template <std::size_t N>
std::size_t read_kind(const bj::value& v, json::Context& c, const std::array<std::string_view, N>& kinds,
                      std::string_view expected, bj::array* rest) {
  const bj::value* kind = nullptr;
  if (v.is_object()) {
    // A JSON object holds one value per key, so a repeated key can be learnt only from the
    // context, not from `v`.
    if (json::is_duplicate(c, "kind")) json::fail(c, "duplicate field `kind`");
    kind = v.get_object().if_contains("kind");
    if (!kind) json::fail(c, "missing field `kind`");
  } else if (v.is_array()) {
    // The emptiness check must come before arr[0]. For ["parallel_bounded", 4] the tag is element
    // 0 and `rest` becomes [4].
    const auto& arr = v.get_array();
    if (arr.empty()) json::fail(c, "invalid length 0, expected tag");
    kind = &arr[0];
    if (rest) *rest = bj::array(arr.begin() + 1, arr.end());
  } else {
    json::fail_invalid_type(c, v, expected);
  }
  // `kind` is dereferenced without another null check, which relies on the fail calls above not
  // returning. The key is pushed so that the error is reported at "kind" rather than at the whole
  // value.
  if (!kind->is_string()) {
    json::push_key(c, "kind");
    json::detail::PopGuard guard{c};
    json::fail_invalid_type(c, *kind, "variant identifier");
  }
  // Tags match exactly, case included. The index returned is what callers cast to their enum.
  std::string_view tag = kind->get_string();
  for (std::size_t i = 0; i < N; ++i)
    if (kinds[i] == tag) return i;
  json::fail(c, "unknown variant `" + std::string(tag) + "`, expected " + one_of(kinds));
}

// Only the bounded mode reads further members. The other two return early with `max` at 0, so
// {"kind":"sequential","max":3} gives the same value as {"kind":"sequential"}. A bounded max of 0
// is accepted here and is left to validate.
ConcurrencyMode read_mode(const bj::value& v, json::Context& c) {
  bj::array rest;
  ConcurrencyMode mode;
  mode.kind = static_cast<ConcurrencyMode::Kind>(
      read_kind(v, c, kModeKinds, "internally tagged enum ConcurrencyMode", &rest));
  if (mode.kind != ConcurrencyMode::Kind::ParallelBounded) return mode;
  if (v.is_array()) {
    if (rest.size() != 1)
      json::fail(c, "invalid length " + std::to_string(rest.size()) +
                        ", expected struct variant ConcurrencyMode::ParallelBounded with 1 element");
    // The value sits at rest[0], but errors name position 1, its place in the array as sent,
    // because read_kind took off the tag.
    mode.max = json::read_at<std::uint32_t>(c, rest[0], std::size_t{1});
    return mode;
  }
  if (json::is_duplicate(c, "max")) json::fail(c, "duplicate field `max`");
  const auto* max = v.get_object().if_contains("max");
  if (!max) json::fail(c, "missing field `max`");
  mode.max = json::read_at<std::uint32_t>(c, *max, "max");
  return mode;
}

// Writes the object form whichever form was read: ["parallel_bounded", 4] comes back as
// {"kind":"parallel_bounded","max":4}.
bj::value write_mode(const ConcurrencyMode& mode) {
  bj::object o;
  o["kind"] = kModeKinds[static_cast<std::size_t>(mode.kind)];
  if (mode.kind == ConcurrencyMode::Kind::ParallelBounded) o["max"] = mode.max;
  return o;
}

// A unit variant: "and" / "or", or the one-key object form {"and": null}.
FrontmatterCombinator read_combinator(const bj::value& v, json::Context& c) {
  // `text` and `payload` point into `v` and are used only while it is alive. `payload` stays null
  // for the plain string form, which has nothing more to check.
  std::string_view text;
  const bj::value* payload = nullptr;
  if (v.is_string()) {
    text = v.get_string();
  } else if (v.is_object() && v.get_object().size() == 1) {
    text = v.get_object().begin()->key();
    payload = &v.get_object().begin()->value();
  } else if (v.is_object()) {
    json::fail(c, "invalid value: map, expected map with a single key");
  } else {
    json::fail_invalid_type(c, v, "string or map");
  }
  FrontmatterCombinator out;
  if (text == "and") {
    out = FrontmatterCombinator::And;
  } else if (text == "or") {
    out = FrontmatterCombinator::Or;
  } else {
    json::fail(c, "unknown variant `" + std::string(text) + "`, expected `and` or `or`");
  }
  // Checked after the name, so {"xor": 1} is reported as an unknown variant and {"and": 1} as a
  // wrong payload.
  if (payload && !payload->is_null()) json::fail_invalid_type(c, *payload, "unit variant");
  return out;
}

bj::value write_combinator(const FrontmatterCombinator& k) {
  return bj::string(k == FrontmatterCombinator::And ? "and" : "or");
}

// One character of `text` at `i` (advanced past it) as it stands inside a quoted literal:
// backslash escapes for the backslash, the quote, tab, CR and LF, \u{hex} for other control
// characters.
std::string escaped_char(std::string_view text, std::size_t& i, char quote) {
  // Requires i < text.size(). The lead byte gives the UTF-8 length: 0xC3 >> 5 is 6, so two bytes.
  // A byte that is no valid lead counts as one.
  const auto b = static_cast<unsigned char>(text[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 1;
  // A sequence cut off by the end of the text is taken one byte at a time, which keeps `i` within
  // the text and the ch[1] read below in range.
  if (i + len > text.size()) len = 1;
  std::string_view ch = text.substr(i, len);
  i += len;
  // Only the quote in use is escaped, so an apostrophe stays plain inside a double-quoted string.
  if (b == '\\' || b == static_cast<unsigned char>(quote)) return std::string("\\") + static_cast<char>(b);
  if (b == '\t') return "\\t";
  if (b == '\r') return "\\r";
  if (b == '\n') return "\\n";
  unsigned cp = b;
  if (len == 2) cp = ((b & 0x1fu) << 6) | (static_cast<unsigned char>(ch[1]) & 0x3fu);
  if (b < 0x20 || b == 0x7f || (len == 2 && cp >= 0x80 && cp < 0xa0)) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
    return buf;
  }
  return std::string(ch);
}

// The members of each run input variant, read by the record reader.
struct RowsMembers {
  // Keys are read as plain text here and turned into UUIDs afterwards by uuid_keyed.
  std::optional<std::map<std::string, std::vector<Uuid>>> input_rows;
  std::optional<std::vector<Uuid>> input_row_ids;
};
BOOST_DESCRIBE_STRUCT(RowsMembers, (), (input_rows, input_row_ids))
ZARVO_JSON_RECORD(RowsMembers)
ZARVO_JSON_RECORD_IMPL(RowsMembers, .name = "variant RunInputSpec::Rows")

struct RowQueryMembers {
  std::map<std::string, query::EntityQuery> queries;
};
BOOST_DESCRIBE_STRUCT(RowQueryMembers, (), (queries))
ZARVO_JSON_RECORD(RowQueryMembers)
ZARVO_JSON_RECORD_IMPL(RowQueryMembers, .name = "variant RunInputSpec::RowQuery")

struct FolderMembers {
  // Listed as a default below, so a folder input without a scope gets an empty one instead of an
  // error.
  FileScope scope;
  std::optional<std::vector<std::string>> selected_files;
};
BOOST_DESCRIBE_STRUCT(FolderMembers, (), (scope, selected_files))
ZARVO_JSON_RECORD(FolderMembers)
ZARVO_JSON_RECORD_IMPL(FolderMembers, .defaults = {"scope"}, .name = "variant RunInputSpec::Folder")

// A map keyed by UUID text: each key must parse as a UUID.
template <class T>
std::map<Uuid, T> uuid_keyed(std::map<std::string, T> in, std::string_view member, json::Context& c) {
  std::map<Uuid, T> out;
  // The record reader has already left this member, so its name is pushed again to give key errors
  // their full path.
  json::push_key(c, member);
  json::detail::PopGuard guard{c};
  for (auto& [key, value] : in) {
    // The key is wrapped as a JSON string so that the ordinary Uuid reader parses it. If two key
    // texts give the same UUID, emplace keeps the first in text order.
    auto id = json::read_at<Uuid>(c, bj::value(key), key);
    out.emplace(id, std::move(value));
  }
  return out;
}

// Fills only the members of the chosen kind; the others keep their defaults, so equality between
// two specs depends on nothing left over from another variant.
RunInputSpec read_input(const bj::value& v, json::Context& c) {
  bj::array rest;
  RunInputSpec spec;
  spec.kind = static_cast<RunInputSpec::Kind>(
      read_kind(v, c, kInputKinds, "internally tagged enum RunInputSpec", &rest));
  // The array form is handed on without its tag, so the remaining elements line up with the
  // variant's members. An object is handed on whole, "kind" included. `rest_value` must outlive
  // `body`, which may refer to it.
  const bj::value rest_value = std::move(rest);
  const bj::value& body = v.is_array() ? rest_value : v;
  switch (spec.kind) {
    case RunInputSpec::Kind::Rows: {
      auto m = json::read<RowsMembers>(body, c);
      if (m.input_rows) spec.input_rows = uuid_keyed(std::move(*m.input_rows), "input_rows", c);
      spec.input_row_ids = std::move(m.input_row_ids);
      break;
    }
    case RunInputSpec::Kind::RowQuery:
      spec.queries = uuid_keyed(json::read<RowQueryMembers>(body, c).queries, "queries", c);
      break;
    case RunInputSpec::Kind::Folder: {
      auto m = json::read<FolderMembers>(body, c);
      spec.scope = std::move(m.scope);
      spec.selected_files = std::move(m.selected_files);
      break;
    }
  }
  return spec;
}

// Optional members are left out when unset, while "queries" and "scope" are written even when
// empty. Set but empty lists are kept, so unset and empty stay distinct.
bj::value write_input(const RunInputSpec& spec) {
  bj::object o;
  o["kind"] = kInputKinds[static_cast<std::size_t>(spec.kind)];
  switch (spec.kind) {
    case RunInputSpec::Kind::Rows:
      if (spec.input_rows) {
        bj::object rows;
        for (const auto& [type_id, ids] : *spec.input_rows) rows[type_id.str()] = json::write_ordered(ids);
        o["input_rows"] = std::move(rows);
      }
      if (spec.input_row_ids) o["input_row_ids"] = json::write_ordered(*spec.input_row_ids);
      break;
    case RunInputSpec::Kind::RowQuery: {
      bj::object queries;
      for (const auto& [type_id, q] : spec.queries) queries[type_id.str()] = json::write_ordered(q);
      o["queries"] = std::move(queries);
      break;
    }
    case RunInputSpec::Kind::Folder:
      o["scope"] = json::write_ordered(spec.scope);
      if (spec.selected_files) o["selected_files"] = json::write_ordered(*spec.selected_files);
      break;
  }
  return o;
}

}  // namespace

// Types whose shape depends on a tag or a bare name use the hand-written pairs above; the others
// are read from their described members. A predicate may omit "value" because some operators take
// none; FrontmatterQuery::validate decides when one is needed.
ZARVO_JSON_CUSTOM_IMPL(ConcurrencyMode, read_mode, write_mode)
ZARVO_JSON_CUSTOM_IMPL(FrontmatterCombinator, read_combinator, write_combinator)
ZARVO_JSON_RECORD_IMPL(FrontmatterPredicate, .defaults = {"value"})
ZARVO_JSON_RECORD_IMPL(FrontmatterQuery, .all_default = true)
ZARVO_JSON_RECORD_IMPL(FileScope, .all_default = true,
                       .skip_if_none = {"folder_path", "recursive", "include_glob", "extensions",
                                        "frontmatter_query", "limit"})
ZARVO_JSON_CUSTOM_IMPL(RunInputSpec, read_input, write_input)
ZARVO_JSON_RECORD_IMPL(RowWriteConstraint)
ZARVO_JSON_RECORD_IMPL(EndOfRunRowUpdate)

std::string debug_string(std::string_view text) {
  std::string out = "\"";
  // The loop has no increment because escaped_char moves `i` on by at least one byte.
  for (std::size_t i = 0; i < text.size();) out += escaped_char(text, i, '"');
  return out + "\"";
}

// The caller must pass an `i` inside the text; it is not checked here.
std::string debug_char(std::string_view text, std::size_t& i) {
  return "'" + escaped_char(text, i, '\'') + "'";
}

std::optional<std::string> validate(const ConcurrencyMode& mode) {
  if (mode.kind == ConcurrencyMode::Kind::ParallelBounded && mode.max == 0) return kParallelBoundedMaxText;
  return std::nullopt;
}

std::string debug_text(const ConcurrencyMode& mode) {
  switch (mode.kind) {
    case ConcurrencyMode::Kind::Sequential:
      return "Sequential";
    case ConcurrencyMode::Kind::ParallelBounded:
      return "ParallelBounded { max: " + std::to_string(mode.max) + " }";
    case ConcurrencyMode::Kind::ParallelUnbounded:
      return "ParallelUnbounded";
  }
  // Reached only by a kind outside the enumerators.
  return {};
}

// Stops at the first fault and counts predicates from 0. An empty predicate list is valid.
std::optional<std::string> FrontmatterQuery::validate() const {
  using query::Op;
  for (std::size_t i = 0; i < predicates.size(); ++i) {
    const auto& p = predicates[i];
    const std::string at = "frontmatter predicate[" + std::to_string(i) + "]";
    // The field is checked first because the later messages quote it.
    if (platform::text::trim(p.field).empty()) return at + ": 'field' must not be empty";
    const std::string on = at + " on '" + p.field + "': ";
    if (p.op == Op::IsNull || p.op == Op::IsNotNull) {
      if (!p.value.is_null())
        return on + "op '" + std::string(query::display_name(p.op)) + "' takes no value";
    } else if (p.op == Op::Contains) {
      if (!p.value.is_string()) return on + "op 'contains' requires a string value";
    } else if (p.value.is_null()) {
      return on + "missing value";
    }
  }
  return std::nullopt;
}

// Presence decides, not the value: recursive = false here wins over true in the base, and an empty
// extension list replaces a filled one. A front-matter query is replaced whole, its predicates are
// not combined.
FileScope FileScope::merged_with(const FileScope& base) const {
  FileScope out;
  out.folder_path = folder_path ? folder_path : base.folder_path;
  out.recursive = recursive ? recursive : base.recursive;
  out.include_glob = include_glob ? include_glob : base.include_glob;
  out.extensions = extensions ? extensions : base.extensions;
  out.frontmatter_query = frontmatter_query ? frontmatter_query : base.frontmatter_query;
  out.limit = limit ? limit : base.limit;
  return out;
}

ScopeCheck parse_and_validate_default_file_scope(const bj::value& value) {
  // JSON null gives neither scope nor error, so callers can tell "not set" from an empty scope.
  if (value.is_null()) return {};
  FileScope scope;
  try {
    scope = json::read<FileScope>(value);
  } catch (const json::ReadError& e) {
    return {std::nullopt, std::string("default_file_scope: ") + e.what()};
  }
  if (scope.extensions) {
    for (std::size_t i = 0; i < scope.extensions->size(); ++i) {
      const auto& ext = (*scope.extensions)[i];
      const std::string at = "default_file_scope.extensions[" + std::to_string(i) + "]";
      // Messages carry the position and the quoted text: ".md" as first entry gives
      // default_file_scope.extensions[0] (".md"): drop the leading '.'.
      if (platform::text::trim(ext).empty()) return {std::nullopt, at + ": must not be empty"};
      if (ext.starts_with('.'))
        return {std::nullopt, at + " (" + debug_string(ext) + "): drop the leading '.'"};
    }
  }
  // An empty glob is accepted without compiling. Otherwise the compiled result is dropped, since
  // only whether it compiles matters here.
  if (scope.include_glob && !scope.include_glob->empty()) {
    try {
      platform::glob::Glob::compile(*scope.include_glob);
    } catch (const platform::glob::GlobError& e) {
      return {std::nullopt,
              "default_file_scope.include_glob " + debug_string(*scope.include_glob) + ": " + e.what()};
    }
  }
  if (scope.frontmatter_query) {
    if (auto error = scope.frontmatter_query->validate())
      return {std::nullopt, "default_file_scope." + *error};
  }
  return {std::move(scope), std::nullopt};
}

ConstraintsCheck parse_and_validate_row_write_constraints(const bj::value& value) {
  if (value.is_null()) return {};
  std::vector<RowWriteConstraint> constraints;
  try {
    constraints = json::read<std::vector<RowWriteConstraint>>(value);
  } catch (const json::ReadError& e) {
    return {{}, std::string("row_write_constraints: ") + e.what()};
  }
  // One bad entry rejects the whole list: the result then has no constraints and an error, so
  // callers must look at `error` before taking an empty list to mean no limits.
  for (std::size_t i = 0; i < constraints.size(); ++i) {
    const std::string at = "row_write_constraints[" + std::to_string(i) + "]";
    if (constraints[i].column.empty()) return {{}, at + ": 'column' must not be empty"};
    if (constraints[i].allowed_values.empty())
      return {
          {},
          at + " (" + constraints[i].column +
              "): 'allowed_values' must not be empty (an empty allow-list rejects every write \u2014 drop "
              "the entry instead)"};
  }
  return {std::move(constraints), std::nullopt};
}

}  // namespace zarvo_backend::models::workflow
