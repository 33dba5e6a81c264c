/*
 * Closes a workflow run with its final status and then judges it by the validators of its
 * workflow. mark_run_terminal writes the status and goes on to evaluate_outcome only if that
 * update changed a row. evaluate_outcome loads the validators, reads each into a ValidatorConfig
 * and sends it to a count of created rows, a field check on one row or a field check on the input
 * file's front matter. A check that does not hold, like a database or file error caught within a
 * check, becomes a failed Outcome with a message. The totals are written to the run last.
 */
#include "services/workflows/workflow_run_outcome_service.hpp"

#include <yaml-cpp/yaml.h>

#include <array>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/string.hpp>

#include "error.hpp"
#include "platform/json_record.hpp"
#include "platform/log.hpp"
#include "platform/pg.hpp"
#include "platform/safe_files.hpp"
#include "platform/text.hpp"
#include "services/files/markdown_frontmatter.hpp"
#include "services/review/file_provenance.hpp"
#include "services/rows/entity_row_service.hpp"

namespace zarvo_backend::services::workflow_run_outcome_service {

namespace {

namespace bj = boost::json;
namespace json = platform::json;
namespace pg = platform::pg;
namespace log = platform::log;
using error::AppError;
using platform::Uuid;

constexpr std::string_view kOutcomeTarget = "zarvo_backend::services::workflow_run_outcome_service";

// The most of an input file that is read for its front matter.
constexpr std::size_t kInputFileHeadBytes = 1048576;

// The position of a name is the numeric value of its Kind: the readers cast the index to the enum
// and the writers index by the enum. Names and enumerators of this list and the next must
// therefore keep the same order.
constexpr std::array<std::string_view, 2> kConfigKinds = {"entity_field_equals", "output_row_created"};
constexpr std::array<std::string_view, 3> kTargetKinds = {"input_row", "input_file", "output_row"};

template <std::size_t N>
std::string listed(const std::array<std::string_view, N>& names) {
  // Two names "a" and "b" give "one of `a`, `b`", the tail of the unknown-variant message.
  std::string out = "one of ";
  for (std::size_t i = 0; i < N; ++i) {
    if (i) out += ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}

template <std::size_t N>
std::size_t variant_index(json::Context& c, std::string_view tag,
                          const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == tag) return i;
  // No value is returned after this call, so the function relies on json::fail not coming back.
  json::fail(c, "unknown variant `" + std::string(tag) + "`, expected " + listed(names));
}

// A required member of an object being read.
const bj::value& member(json::Context& c, const bj::object& o, std::string_view key) {
  // An object holds one value per key, so a repeated key shows only in the context. It is asked
  // first, so that a repeated key is refused instead of one of its values being used.
  if (json::is_duplicate(c, key)) json::fail(c, "duplicate field `" + std::string(key) + "`");
  const auto* v = o.if_contains(key);
  if (!v) json::fail(c, "missing field `" + std::string(key) + "`");
  return *v;
}

// Reads what stands under "output_row": an object with the member "entity_type_id", or an array
// whose single element is that id. The key is pushed first so that errors name the place, and the
// guard takes it off again on each way out, a throw included.
Uuid read_output_row(const bj::value& payload, json::Context& c) {
  json::push_key(c, "output_row");
  json::detail::PopGuard guard{c};
  if (payload.is_object())
    return json::read_at<Uuid>(c, member(c, payload.get_object(), "entity_type_id"), "entity_type_id");
  if (payload.is_array()) {
    const auto& arr = payload.get_array();
    if (arr.size() != 1)
      json::fail(c, "invalid length " + std::to_string(arr.size()) +
                        ", expected struct variant ValidatorTarget::OutputRow with 1 element");
    return json::read_at<Uuid>(c, arr[0], std::size_t{0});
  }
  json::fail_invalid_type(c, payload, "struct variant ValidatorTarget::OutputRow");
}

// Accepts a bare name, as in "input_row", or an object with exactly one key, as in {"output_row":
// {"entity_type_id": ...}}. A target that carries no data may also be written as that object form
// with null or {} as its value.
ValidatorTarget read_target(const bj::value& v, json::Context& c) {
  using Kind = ValidatorTarget::Kind;
  ValidatorTarget out;
  if (v.is_string()) {
    out.kind = static_cast<Kind>(variant_index(c, v.get_string(), kTargetKinds));
    // The bare form has no place for the entity type id, which this kind needs.
    if (out.kind == Kind::OutputRow)
      json::fail(c, "invalid type: unit variant, expected struct variant ValidatorTarget::OutputRow");
    return out;
  }
  if (!v.is_object()) json::fail_invalid_type(c, v, "string or map");
  const auto& o = v.get_object();
  if (o.size() != 1) json::fail(c, "invalid value: map, expected map with a single key");
  const auto& [key, payload] = *o.begin();
  out.kind = static_cast<Kind>(variant_index(c, key, kTargetKinds));
  if (out.kind == Kind::OutputRow) {
    out.entity_type_id = read_output_row(payload, c);
  } else if (!payload.is_null() && !(payload.is_object() && payload.get_object().empty())) {
    json::push_key(c, key);
    json::detail::PopGuard guard{c};
    json::fail_invalid_type(c, payload, "unit variant");
  }
  return out;
}

// Writes the forms that read_target accepts: a bare name for the two kinds without data, an object
// with one key for output_row.
bj::value write_target(const ValidatorTarget& t) {
  const std::string_view tag = kTargetKinds[static_cast<std::size_t>(t.kind)];
  if (t.kind != ValidatorTarget::Kind::OutputRow) return bj::string(tag);
  return bj::object{{tag, bj::object{{"entity_type_id", t.entity_type_id ? t.entity_type_id->str() : ""}}}};
}

// Reads two forms. The array form has the kind first and then the fields by position; the object
// form has "kind" beside its named fields. In both, the kind is settled first, because it decides
// which fields are required.
ValidatorConfig read_config(const bj::value& v, json::Context& c) {
  using Kind = ValidatorConfig::Kind;
  ValidatorConfig out;
  if (v.is_array()) {
    const auto& arr = v.get_array();
    if (arr.empty()) json::fail(c, "missing field `kind`");
    if (!arr[0].is_string()) json::fail_invalid_type(c, arr[0], "variant identifier");
    out.kind = static_cast<Kind>(variant_index(c, arr[0].get_string(), kConfigKinds));
    // The kind itself is not counted: ["output_row_created", id, 3] has 2 members, and leaving out
    // the 3 gives 1, in which case min_count keeps its default.
    const std::size_t members = arr.size() - 1;
    if (out.kind == Kind::OutputRowCreated) {
      if (members < 1 || members > 2)
        json::fail(c, "invalid length " + std::to_string(members) +
                          ", expected struct variant ValidatorConfig::OutputRowCreated with 2 elements");
      out.entity_type_id = json::read_at<Uuid>(c, arr[1], std::size_t{1});
      if (members == 2) out.min_count = json::read_at<std::int64_t>(c, arr[2], std::size_t{2});
    } else {
      if (members != 3)
        json::fail(c, "invalid length " + std::to_string(members) +
                          ", expected struct variant ValidatorConfig::EntityFieldEquals with 3 elements");
      // The index is pushed by hand because read_target is called directly and not through
      // read_at. The inner block ends the guard before the next element is read, so errors there
      // do not carry index 1.
      json::push_index(c, 1);
      {
        json::detail::PopGuard guard{c};
        out.target = read_target(arr[1], c);
      }
      out.field_path = json::read_at<std::string>(c, arr[2], std::size_t{2});
      // Any JSON value is allowed here; it is copied as it stands and only compared later.
      out.expected = arr[3];
    }
    return out;
  }
  if (!v.is_object()) json::fail_invalid_type(c, v, "internally tagged enum ValidatorConfig");
  const auto& o = v.get_object();
  const auto& kind = member(c, o, "kind");
  if (!kind.is_string()) {
    json::push_key(c, "kind");
    json::detail::PopGuard guard{c};
    json::fail_invalid_type(c, kind, "variant identifier");
  }
  out.kind = static_cast<Kind>(variant_index(c, kind.get_string(), kConfigKinds));
  if (out.kind == Kind::OutputRowCreated) {
    out.entity_type_id = json::read_at<Uuid>(c, member(c, o, "entity_type_id"), "entity_type_id");
    if (const auto* min = o.if_contains("min_count"))
      out.min_count = json::read_at<std::int64_t>(c, *min, "min_count");
    return out;
  }
  // The three required members are fetched before one of them is read, so a missing field is
  // reported ahead of a malformed target.
  const auto& target = member(c, o, "target");
  const auto& path = member(c, o, "field_path");
  const auto& expected = member(c, o, "expected");
  json::push_key(c, "target");
  {
    json::detail::PopGuard guard{c};
    out.target = read_target(target, c);
  }
  out.field_path = json::read_at<std::string>(c, path, "field_path");
  out.expected = expected;
  return out;
}

// Writes the object form, with only the fields that belong to the kind, so that read_config finds
// the members it requires.
bj::value write_config(const ValidatorConfig& config) {
  bj::object o;
  o["kind"] = kConfigKinds[static_cast<std::size_t>(config.kind)];
  if (config.kind == ValidatorConfig::Kind::OutputRowCreated) {
    o["entity_type_id"] = config.entity_type_id.str();
    o["min_count"] = config.min_count;
  } else {
    o["target"] = write_target(config.target);
    o["field_path"] = config.field_path;
    o["expected"] = config.expected;
  }
  return o;
}

// A sequence or array index: ASCII digits after at most one "+", fitting 64 bits.
std::optional<std::uint64_t> array_index(std::string_view segment) {
  if (segment.starts_with('+')) segment.remove_prefix(1);
  if (segment.empty()) return std::nullopt;
  std::uint64_t out = 0;
  for (char ch : segment) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(ch - '0');
    // Tested before the multiplication, since unsigned overflow would wrap silently to a small
    // index. With 1844674407370955161 read so far, a further 5 gives exactly the 64-bit maximum
    // and passes, while a 6 is refused.
    if (out > (UINT64_MAX - digit) / 10) return std::nullopt;
    out = out * 10 + digit;
  }
  return out;
}

// `bytes` without a last character that a read limit cut in two.
std::string_view whole_characters(std::string_view bytes) {
  std::size_t lead = bytes.size();
  // Steps back over continuation bytes, at most four bytes in all, to the byte that opens the last
  // character. A text ending in e2 82 has 2 of the 3 bytes that e2 calls for and is cut before e2;
  // one ending in e2 82 ac is kept whole.
  for (int k = 0; k < 4 && lead > 0; ++k) {
    const auto b = static_cast<unsigned char>(bytes[--lead]);
    if ((b & 0xc0) == 0x80) continue;
    // The high bits of the opening byte give the character's length. A byte that opens no valid
    // character counts as 1 and is kept, which leaves it to the UTF-8 check that follows in the
    // caller.
    const std::size_t need = b < 0x80           ? 1
                             : (b >> 5) == 0x6  ? 2
                             : (b >> 4) == 0xe  ? 3
                             : (b >> 3) == 0x1e ? 4
                                                : 1;
    return bytes.size() - lead >= need ? bytes : bytes.substr(0, lead);
  }
  return bytes;
}

std::string compact(const bj::value& v) {
  return json::to_string(v);
}

// The field check's two messages; `suffix` follows each (the front-matter form names the file).
Outcome compare_at(const bj::value& root, std::string_view field_path, const bj::value& expected,
                   std::string_view suffix) {
  const bj::value* found = walk_json_path(root, field_path);
  // A missing field differs from a null one: if null is expected, a field holding null passes and
  // an absent field fails with "<missing>".
  if (found && json::equal(*found, expected))
    return {true, std::string(field_path) + " == " + compact(expected) + std::string(suffix)};
  return {false, "expected " + std::string(field_path) + " == " + compact(expected) + ", got " +
                     (found ? compact(*found) : std::string("<missing>")) + std::string(suffix)};
}

std::string error_text(const std::exception& e) {
  // An AppError is shown by its own display text, other exceptions by what().
  if (const auto* app = dynamic_cast<const AppError*>(&e)) return app->display();
  return e.what();
}

Outcome check_rows_created(pg::Pool& pool, const Uuid& run_id, const Uuid& entity_type_id,
                           std::int64_t min_count) {
  std::int64_t count = 0;
  try {
    // Creations that were reverted do not count. COUNT gives one row even when nothing matches, so
    // one() always has a row to read here.
    count =
        pool.exec(
                "SELECT COUNT(*) FROM workflow_change_journal WHERE workflow_run_id = $1 AND mutation_kind = "
                "'entity_create' AND target_entity_type_id = $2 AND reverted_at IS NULL",
                {pg::uuid(run_id), pg::uuid(entity_type_id)})
            .one()
            .get<std::int64_t>(0);
  } catch (const pg::Error& e) {
    // A failed query fails this validator only; evaluate_outcome goes on with the next.
    return {false, "output_row_created query failed: " + std::string(e.what())};
  }
  const std::string type = entity_type_id.str();
  // With a min_count of zero or less this passes even for a run that created nothing.
  if (count >= min_count)
    return {true, "created " + std::to_string(count) + " rows of entity_type " + type +
                      " (>= " + std::to_string(min_count) + ")"};
  return {false, "expected >= " + std::to_string(min_count) + " rows of entity_type " + type + ", got " +
                     std::to_string(count)};
}

// The one row a field check reads, or the failed outcome that says why there is none.
std::variant<models::orchestration::CustomEntityRow, Outcome> resolve_target_row(
    pg::Pool& pool, const Uuid& run_id, const Uuid& owner, const ValidatorTarget& target) {
  using Kind = ValidatorTarget::Kind;
  std::vector<Uuid> ids;
  // evaluate_one sends this kind to check_input_file_frontmatter before it gets here; the branch
  // keeps such a target from being treated as output_row by the queries below.
  if (target.kind == Kind::InputFile)
    return Outcome{false, "input_file target should be handled before resolve_target_row"};
  const bool input = target.kind == Kind::InputRow;
  try {
    // Input rows are collected over all sessions of the run, and DISTINCT makes a row shared by
    // several sessions count once. Created rows come from the change journal, without reverted
    // ones.
    auto rows =
        input
            ? pool.exec(
                  "SELECT DISTINCT unnest(s.input_row_ids) FROM unified_workflow_runs r JOIN agent_sessions "
                  "s "
                  "ON s.session_id = ANY(r.session_ids) WHERE r.run_id = $1 AND s.input_row_ids IS NOT NULL",
                  {pg::uuid(run_id)})
            : pool.exec(
                  "SELECT target_row_id FROM workflow_change_journal WHERE workflow_run_id = $1 AND "
                  "mutation_kind = 'entity_create' AND target_entity_type_id = $2 AND reverted_at IS NULL "
                  "AND target_row_id IS NOT NULL",
                  {pg::uuid(run_id), pg::uuid(target.entity_type_id)});
    for (const auto& row : rows) ids.push_back(row.get<Uuid>(0));
  } catch (const pg::Error& e) {
    return Outcome{
        false,
        std::string(input ? "could not load input rows: " : "could not load created rows: ") + e.what()};
  }
  const std::string type = target.entity_type_id ? target.entity_type_id->str() : "";
  if (ids.empty())
    return Outcome{false,
                   input ? std::string("input_row target: run has no input rows")
                         : "output_row target: no rows of entity_type " + type + " were created by this run"};
  // A field check reads a single row, so several candidates fail the validator rather than one of
  // them being picked.
  if (ids.size() > 1)
    return Outcome{false, (input ? std::string("input_row target requires exactly one input row, got ")
                                 : "output_row target requires exactly one created row of entity_type " +
                                       type + ", got ") +
                              std::to_string(ids.size())};
  try {
    // The row is fetched on behalf of the run's user. Whatever this throws becomes a failed
    // outcome, for example when the row no longer exists.
    return entity_row_service::get_entity_row(pool, owner, ids.front());
  } catch (const std::exception& e) {
    return Outcome{false,
                   std::string(input ? "input row not found: " : "output row not found: ") + error_text(e)};
  }
}

// Goes from the run's file path to the file's head, its front-matter block, the YAML and finally
// JSON, so that the same comparison serves files and rows. Each stage that gives nothing usable
// returns a failed outcome with its own message.
Outcome check_input_file_frontmatter(pg::Pool& pool, const Uuid& run_id, std::string_view field_path,
                                     const bj::value& expected) {
  std::optional<std::string> path;
  try {
    path =
        pool.exec("SELECT input_file_path FROM unified_workflow_runs WHERE run_id = $1", {pg::uuid(run_id)})
            .one()
            .get<std::optional<std::string>>(0);
  } catch (const pg::Error& e) {
    return {false, "could not load run input_file_path: " + std::string(e.what())};
  }
  if (!path) return {false, "input_file target: run has no input_file_path (not a file-input run)"};
  std::string bytes;
  try {
    // A user's file: no link at its end, no pipe or device, and a bounded read.
    bytes = platform::safe_files::open_regular(*path).read_up_to(kInputFileHeadBytes);
  } catch (const platform::safe_files::Failure& e) {
    return {false, "input_file target: could not read " + *path + ": " + e.what()};
  }
  std::string_view text = bytes;
  // Only a read that filled the limit can have cut a character in two. A shorter file with a
  // broken last character is left as it is and fails the check below.
  if (bytes.size() == kInputFileHeadBytes) text = whole_characters(text);
  if (!platform::text::is_valid_utf8(text))
    return {false, "input_file target: could not read " + *path + ": stream did not contain valid UTF-8"};
  auto block = file_provenance::split_frontmatter(text);
  if (!block) return {false, "input_file target: " + *path + " has no YAML frontmatter"};
  YAML::Node doc;
  try {
    doc = YAML::Load(std::string(block->yaml));
  } catch (const YAML::Exception& e) {
    return {false, "input_file target: frontmatter did not parse as YAML: " + std::string(e.what())};
  }
  auto converted = markdown_frontmatter::yaml_value_to_json(doc);
  // The conversion gives either the JSON value or a text saying why there is none.
  if (auto* failure = std::get_if<std::string>(&converted))
    return {false, "input_file target: frontmatter could not be JSON-ified: " + *failure};
  return compare_at(std::get<bj::value>(converted), field_path, expected,
                    " (in frontmatter of " + *path + ")");
}

Outcome evaluate_one(pg::Pool& pool, const Uuid& run_id, const Uuid& owner, const ValidatorConfig& config) {
  if (config.kind == ValidatorConfig::Kind::OutputRowCreated)
    return check_rows_created(pool, run_id, config.entity_type_id, config.min_count);
  // Must come before resolve_target_row, which knows only targets that are rows.
  if (config.target.kind == ValidatorTarget::Kind::InputFile)
    return check_input_file_frontmatter(pool, run_id, config.field_path, config.expected);
  auto row = resolve_target_row(pool, run_id, owner, config.target);
  if (auto* failed = std::get_if<Outcome>(&row)) return std::move(*failed);
  return check_field_equals(std::get<models::orchestration::CustomEntityRow>(row), config.field_path,
                            config.expected);
}

// Runs `f` and rethrows a database error as an AppError. Other exceptions pass unchanged, such as
// the not-found error raised inside evaluate_outcome's first block.
template <class F>
auto with_db_errors(F&& f) {
  try {
    return f();
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

}  // namespace

// Ties the readers and writers above to the JSON layer, through which parse_validator reaches
// read_config.
ZARVO_JSON_CUSTOM_IMPL(ValidatorTarget, read_target, write_target)
ZARVO_JSON_CUSTOM_IMPL(ValidatorConfig, read_config, write_config)

ValidatorConfig parse_validator(std::string_view kind, const bj::value& config) {
  bj::value tagged = config;
  // The kind is stored apart from the config, so it is put into a copy to form the tagged object
  // that read_config expects, replacing a "kind" already there. A config that is not an object is
  // passed on as it is.
  if (tagged.is_object()) tagged.get_object()["kind"] = kind;
  return json::read<ValidatorConfig>(tagged);
}

// Follows `path` one dotted segment at a time: "items.0.name" on {"items": [{"name": "x"}]} goes
// through the member, element 0 and then "name". The result points into `root` and is valid only
// while `root` lives unchanged. An empty path is one empty segment, so it looks for a member named
// "" and does not give the root.
const bj::value* walk_json_path(const bj::value& root, std::string_view path) {
  const bj::value* current = &root;
  while (true) {
    const auto dot = path.find('.');
    const std::string_view segment = path.substr(0, dot);
    if (current->is_object()) {
      current = current->get_object().if_contains(segment);
      if (!current) return nullptr;
    } else if (current->is_array()) {
      const auto& arr = current->get_array();
      // Digits are an index only inside an array; in an object, "0" is an ordinary member name.
      auto index = array_index(segment);
      if (!index || *index >= arr.size()) return nullptr;
      current = &arr[static_cast<std::size_t>(*index)];
    } else {
      // Segments remain but the value is a scalar or null, so there is nothing to step into.
      return nullptr;
    }
    if (dot == std::string_view::npos) return current;
    path.remove_prefix(dot + 1);
  }
}

Outcome check_field_equals(const models::orchestration::CustomEntityRow& row, std::string_view field_path,
                           const bj::value& expected) {
  // The path starts at the row's data; the row's other members cannot be reached by it.
  return compare_at(row.data, field_path, expected, "");
}

void mark_run_terminal(pg::Pool& pool, const Uuid& run_id, std::string_view status,
                       const std::optional<std::string>& error_message,
                       std::optional<std::int32_t> total_rows_created) {
  // Both statements below keep the stored error message when none is given. The first also sets
  // total_rows_created, and the second leaves that column alone when the caller has no count.
  std::int64_t closed = 0;
  try {
    // Only a run still in progress is closed: a cancelled run, or one another call closed, keeps
    // its status, and its validators are not evaluated twice.
    closed =
        total_rows_created
            ? pool.exec(
                      "UPDATE unified_workflow_runs SET status = $2::workflow_run_status, total_rows_created "
                      "= "
                      "$3, error_message = COALESCE($4, error_message), completed_at = now() "
                      "WHERE run_id = $1 AND status IN ('pending', 'running')",
                      {pg::uuid(run_id), pg::text(status), pg::int4(*total_rows_created),
                       pg::text(error_message)})
                  .rows_affected()
            : pool.exec(
                      "UPDATE unified_workflow_runs SET status = $2::workflow_run_status, error_message = "
                      "COALESCE($3, error_message), completed_at = now() "
                      "WHERE run_id = $1 AND status IN ('pending', 'running')",
                      {pg::uuid(run_id), pg::text(status), pg::text(error_message)})
                  .rows_affected();
  } catch (const pg::Error& e) {
    // The error is logged and not passed on. The validators are skipped, as the run was not closed
    // by this call.
    log::emit(log::Level::Error, kOutcomeTarget, "failed to write terminal status for workflow run",
              {log::display("run_id", run_id.str()), log::display("error", e.what())});
    return;
  }
  // An id that matches no run ends here as well.
  if (closed == 0) {
    log::emit(log::Level::Debug, kOutcomeTarget,
              "workflow run was no longer in progress; status left as it was",
              {log::display("run_id", run_id.str())});
    return;
  }
  // The status is already written at this point, so a failure while judging the run is only logged
  // and does not undo it.
  try {
    evaluate_outcome(pool, run_id);
  } catch (const std::exception& e) {
    log::emit(log::Level::Error, kOutcomeTarget,
              "validator evaluation failed; run will show outcome_failed=NULL",
              {log::display("run_id", run_id.str()), log::display("error", error_text(e))});
  }
}

void evaluate_outcome(pg::Pool& pool, const Uuid& run_id) {
  struct Validator {
    Uuid id;
    std::string kind;
    bj::value config;
  };
  Uuid workflow_id, owner;
  std::vector<Validator> validators;
  // Loads the run and its validators before one is evaluated. A stored config that is not valid
  // JSON makes bj::parse throw, which ends the whole evaluation with no result written.
  with_db_errors([&] {
    auto run = pool.exec("SELECT workflow_id, user_id FROM unified_workflow_runs WHERE run_id = $1",
                         {pg::uuid(run_id)})
                   .maybe_one();
    if (!run) throw AppError::not_found("not found");
    workflow_id = run->get<Uuid>("workflow_id");
    owner = run->get<Uuid>("user_id");
    for (const auto& row : pool.exec("SELECT validator_id, kind, config FROM workflow_validators WHERE "
                                     "workflow_id = $1 ORDER BY sort_order",
                                     {pg::uuid(workflow_id)}))
      validators.push_back({row.get<Uuid>("validator_id"), row.get<std::string>("kind"),
                            bj::parse(row.get<std::string>("config"))});
  });
  // With nothing to judge, the run is marked as evaluated with totals of 0, and outcome_failed is
  // not touched, so it reads as neither passed nor failed.
  if (validators.empty()) {
    with_db_errors([&] {
      pool.exec(
          "UPDATE unified_workflow_runs SET outcome_evaluated_at = now(), validators_total = 0, "
          "validators_passed = 0 WHERE run_id = $1",
          {pg::uuid(run_id)});
    });
    return;
  }
  std::int32_t passed = 0;
  for (const auto& validator : validators) {
    Outcome outcome;
    try {
      // Only a config that does not fit its kind is caught here and counts as a failed validator.
      // Other exceptions leave the function before the totals are written.
      outcome = evaluate_one(pool, run_id, owner, parse_validator(validator.kind, validator.config));
    } catch (const json::ReadError& e) {
      outcome = {false, "validator config did not parse: " + std::string(e.what())};
    }
    if (outcome.passed) ++passed;
    try {
      pool.exec(
          "INSERT INTO workflow_validator_results (run_id, validator_id, passed, message) VALUES ($1, $2, "
          "$3, $4)",
          {pg::uuid(run_id), pg::uuid(validator.id), pg::boolean(outcome.passed), pg::text(outcome.message)});
    } catch (const pg::Error&) {
      // The result row is bookkeeping; the validator still counts.
    }
  }
  // The total includes validators whose config did not parse or whose result row could not be
  // stored. With 3 validators and 2 passed, 2 < 3 sets outcome_failed to true; it is false only
  // when all passed.
  with_db_errors([&] {
    pool.exec(
        "UPDATE unified_workflow_runs SET outcome_evaluated_at = now(), validators_total = $2, "
        "validators_passed = $3, outcome_failed = ($3 < $2) WHERE run_id = $1",
        {pg::uuid(run_id), pg::int4(static_cast<std::int32_t>(validators.size())), pg::int4(passed)});
  });
}

}  // namespace zarvo_backend::services::workflow_run_outcome_service
