#include "services/workflows/workflow_change_journal_service.hpp"

#include <algorithm>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <variant>

#include "error.hpp"
#include "platform/json.hpp"
#include "platform/path_scope.hpp"
#include "platform/pg.hpp"
#include "platform/safe_files.hpp"
#include "platform/text.hpp"
#include "services/entities/entity_type_options.hpp"
#include "services/entities/entity_type_service.hpp"
#include "services/rows/entity_row_service.hpp"

namespace zarvo_backend::services::workflow_change_journal_service {

namespace pg = platform::pg;
namespace bj = boost::json;
namespace files = platform::safe_files;
using error::AppError;
using models::orchestration::CustomEntityRow;
using models::orchestration::FieldDefinition;
using platform::Uuid;

namespace {

bool is_system_column(std::string_view name, const std::vector<FieldDefinition>& fields) {
  return std::any_of(fields.begin(), fields.end(), [&](const FieldDefinition& f) {
    return f.name == name && f.default_column.value_or(false);
  });
}

std::vector<FieldDefinition> fields_of(pg::Transaction& tx, const Uuid& user_id, const Uuid& entity_type_id) {
  return models::orchestration::field_definitions_or_empty(
      entity_type_service::get_entity_type(tx, entity_type_id, user_id).field_definitions);
}

// Select fields take up the new options a write stored once it has committed, as any row write
// does; the write stands whatever happens here.
void absorb_options(pg::Pool& pool, const Uuid& user_id, const Uuid& entity_type_id,
                    const std::vector<FieldDefinition>& fields, const bj::value& data) {
  try {
    entity_type_service::absorb_new_select_options(pool, user_id, entity_type_id, fields, data);
  } catch (const std::exception&) {
  }
}

template <class Db>
std::optional<platform::Uuid> run_id_of(Db& db, std::string_view source_type,
                                        const std::optional<platform::Uuid>& source_id) {
  if (!source_id) return std::nullopt;
  if (source_type == "workflow") return source_id;
  if (source_type != "agent") return std::nullopt;
  // Only an id that names a run row counts: sessions of recorded workflows run on rows carry the
  // recorded workflow's id under the same entry point.
  auto row = db.exec(
                   "SELECT s.entry_point, r.run_id FROM agent_sessions s "
                   "LEFT JOIN unified_workflow_runs r ON r.run_id = s.entry_point_id WHERE s.session_id = $1",
                   {pg::uuid(*source_id)})
                 .maybe_one();
  if (!row) return std::nullopt;
  // The sessions a run opens for itself: agent-mode rows, the files of a batch, tagged lines.
  const auto entry_point = row->template get<std::optional<std::string>>("entry_point");
  if (entry_point != "workflow_run" && entry_point != "file_batch_run" && entry_point != "tag_triggered_run")
    return std::nullopt;
  return row->template get<std::optional<platform::Uuid>>("run_id");
}

}  // namespace

std::optional<platform::Uuid> resolve_workflow_run_id(pg::Pool& pool, std::string_view source_type,
                                                      const std::optional<platform::Uuid>& source_id) {
  return run_id_of(pool, source_type, source_id);
}

std::optional<platform::Uuid> resolve_workflow_run_id(pg::Transaction& tx, std::string_view source_type,
                                                      const std::optional<platform::Uuid>& source_id) {
  return run_id_of(tx, source_type, source_id);
}

JournalEntry record_file_mutation(pg::Pool& pool, const platform::Uuid& user_id,
                                  const platform::Uuid& workflow_run_id,
                                  const std::optional<platform::Uuid>& session_id,
                                  const std::optional<std::string>& tool_use_id,
                                  std::string_view mutation_kind, std::string_view target_path,
                                  const boost::json::value& previous_state,
                                  const boost::json::value& new_state) {
  auto row =
      pool.exec(
              "INSERT INTO workflow_change_journal (user_id, workflow_run_id, session_id, tool_use_id, "
              "mutation_kind, target_path, previous_state, new_state) "
              "VALUES ($1, $2, $3, $4, $5, $6, $7, $8) RETURNING *",
              {pg::uuid(user_id), pg::uuid(workflow_run_id), pg::uuid(session_id), pg::text(tool_use_id),
               pg::text(mutation_kind), pg::text(target_path),
               pg::jsonb(boost::json::serialize(previous_state)),
               pg::jsonb(boost::json::serialize(new_state))})
          .one();
  return JournalEntry::from_row(row);
}

JournalEntry record_entity_mutation(
    pg::Transaction& tx, const platform::Uuid& user_id, const platform::Uuid& workflow_run_id,
    const std::optional<platform::Uuid>& session_id, const std::optional<std::string>& tool_use_id,
    std::string_view mutation_kind, const platform::Uuid& target_entity_type_id,
    const std::optional<platform::Uuid>& target_row_id, const boost::json::value& previous_state,
    const boost::json::value& new_state) {
  auto row =
      tx.exec(
            "INSERT INTO workflow_change_journal (user_id, workflow_run_id, session_id, tool_use_id, "
            "mutation_kind, target_entity_type_id, target_row_id, previous_state, new_state) "
            "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) RETURNING *",
            {pg::uuid(user_id), pg::uuid(workflow_run_id), pg::uuid(session_id), pg::text(tool_use_id),
             pg::text(mutation_kind), pg::uuid(target_entity_type_id), pg::uuid(target_row_id),
             pg::jsonb(boost::json::serialize(previous_state)), pg::jsonb(boost::json::serialize(new_state))})
          .one();
  return JournalEntry::from_row(row);
}

bj::object new_state_of_create(const bj::value& stored_data, const std::vector<FieldDefinition>& fields) {
  bj::object out;
  if (const auto* data = stored_data.if_object())
    for (const auto& [key, value] : *data)
      if (!is_system_column(key, fields)) out[key] = value;
  return out;
}

bj::object new_state_of_update(const bj::value& stored_data, const bj::value& request_data,
                               const std::vector<FieldDefinition>& fields) {
  bj::object out;
  const auto* stored = stored_data.if_object();
  if (const auto* wrote = request_data.if_object())
    for (const auto& member : *wrote) {
      if (is_system_column(member.key(), fields)) continue;
      const auto* value = stored ? stored->if_contains(member.key()) : nullptr;
      out[member.key()] = value ? *value : bj::value(nullptr);
    }
  return out;
}

CustomEntityRow create_row_journaled(pg::Pool& pool, const Uuid& user_id, const WriteSource& source,
                                     const Uuid& entity_type_id,
                                     const models::orchestration::CreateEntityRowRequest& request,
                                     std::string_view row_source) {
  CustomEntityRow row;
  std::vector<FieldDefinition> fields;
  try {
    auto tx = pool.begin();
    const auto run = resolve_workflow_run_id(tx, source.source_type, source.source_id);
    row = entity_row_service::create_entity_row(pool, tx, user_id, entity_type_id, request, row_source);
    fields = fields_of(tx, user_id, entity_type_id);
    if (run)
      record_entity_mutation(tx, user_id, *run, source.source_id, source.tool_use_id, "entity_create",
                             entity_type_id, row.row_id, nullptr, new_state_of_create(row.data, fields));
    tx.commit();
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  absorb_options(pool, user_id, entity_type_id, fields, row.data);
  return row;
}

CustomEntityRow update_row_journaled(pg::Pool& pool, const Uuid& user_id, const WriteSource& source,
                                     const Uuid& row_id,
                                     const models::orchestration::UpdateEntityRowRequest& request) {
  CustomEntityRow row;
  std::vector<FieldDefinition> fields;
  try {
    auto tx = pool.begin();
    const auto run = resolve_workflow_run_id(tx, source.source_type, source.source_id);
    // A run's row is locked from here on, so the earlier values are those the update replaces.
    std::optional<CustomEntityRow> before;
    if (run) before = entity_row_service::lock_entity_row(tx, user_id, row_id);
    row = entity_row_service::update_entity_row(pool, tx, user_id, row_id, request);
    fields = fields_of(tx, user_id, row.entity_type_id);
    if (run)
      record_entity_mutation(
          tx, user_id, *run, source.source_id, source.tool_use_id, "entity_update", row.entity_type_id,
          row_id, before->data,
          new_state_of_update(row.data, request.data.value_or(bj::value(nullptr)), fields));
    tx.commit();
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  absorb_options(pool, user_id, row.entity_type_id, fields, row.data);
  return row;
}

void check_run_owner(pg::Pool& pool, const Uuid& user_id, const Uuid& workflow_run_id) {
  std::optional<pg::Row> row;
  try {
    row = pool.exec("SELECT run_id FROM unified_workflow_runs WHERE run_id = $1 AND user_id = $2",
                    {pg::uuid(workflow_run_id), pg::uuid(user_id)})
              .maybe_one();
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  if (!row) throw AppError::not_found("not found");
}

std::vector<JournalEntry> list_for_run(pg::Pool& pool, const Uuid& user_id, const Uuid& workflow_run_id) {
  try {
    std::vector<JournalEntry> out;
    for (const auto& row :
         pool.exec("SELECT * FROM workflow_change_journal WHERE user_id = $1 AND workflow_run_id = $2 "
                   "ORDER BY created_at ASC",
                   {pg::uuid(user_id), pg::uuid(workflow_run_id)}))
      out.push_back(JournalEntry::from_row(row));
    return out;
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

std::vector<JournalEntry> find_conflicting_subsequent_writes(pg::Pool& pool, const Uuid& user_id,
                                                             const Uuid& workflow_run_id,
                                                             const std::vector<JournalEntry>& active) {
  if (active.empty()) return {};
  auto earliest = active.front().created_at;
  std::vector<Uuid> rows;
  std::vector<std::string> paths;
  for (const auto& e : active) {
    if (e.created_at < earliest) earliest = e.created_at;
    if (e.target_row_id) rows.push_back(*e.target_row_id);
    if (e.target_path) paths.push_back(*e.target_path);
  }
  try {
    std::vector<JournalEntry> out;
    for (const auto& row : pool.exec(
             "SELECT * FROM workflow_change_journal WHERE user_id = $1 AND workflow_run_id <> $2 "
             "AND reverted_at IS NULL AND created_at > $3 AND ((target_row_id = ANY($4) AND target_row_id IS "
             "NOT NULL) OR (target_path = ANY($5) AND target_path IS NOT NULL)) ORDER BY created_at ASC",
             {pg::uuid(user_id), pg::uuid(workflow_run_id), pg::timestamptz(earliest), pg::uuid_array(rows),
              pg::text_array(paths)}))
      out.push_back(JournalEntry::from_row(row));
    return out;
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

namespace {

constexpr std::string_view kChangedSinceRun = "changed since the run";

// The undo of one record: done, left alone as not revertable, or the failure text.
struct Undone {};
struct NotRevertable {};
using Undo = std::variant<Undone, NotRevertable, std::string>;

const bj::value kNull = nullptr;

// The value of `key` in `object`, a missing one read as null (a native row leaves out what a
// shared row stores as null).
const bj::value& member_or_null(const bj::object* object, std::string_view key) {
  const auto* v = object ? object->if_contains(key) : nullptr;
  return v ? *v : kNull;
}

// Whether two stored values are the same value. Numbers compare by value: a number the journal
// kept went through JSONB, which writes 10.0 as 10, while the row may read it back as 10.0.
bool same_value(const bj::value& a, const bj::value& b) {
  if (a.is_number() && b.is_number()) return a.to_number<double>() == b.to_number<double>();
  if (a.is_array() && b.is_array()) {
    const auto& x = a.get_array();
    const auto& y = b.get_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
      if (!same_value(x[i], y[i])) return false;
    return true;
  }
  if (a.is_object() && b.is_object()) {
    const auto& x = a.get_object();
    const auto& y = b.get_object();
    if (x.size() != y.size()) return false;
    for (const auto& [key, value] : x) {
      const auto* other = y.if_contains(key);
      if (!other || !same_value(value, *other)) return false;
    }
    return true;
  }
  return platform::json::equal(a, b);
}

// Whether a row still holds what the record says the run wrote: for an update the keys it
// wrote; for a create every value of the row but the system columns (one the user filled in
// since is a difference too).
bool row_holds_what_run_wrote(const JournalEntry& e, const CustomEntityRow& row,
                              const std::vector<FieldDefinition>& fields) {
  const auto* written = e.new_state.if_object();
  if (!written) return true;
  const auto* data = row.data.if_object();
  for (const auto& [key, value] : *written)
    if (!same_value(member_or_null(data, key), value)) return false;
  if (e.mutation_kind == "entity_create" && data)
    for (const auto& [key, value] : *data)
      if (!is_system_column(key, fields) && !written->contains(key) && !value.is_null()) return false;
  return true;
}

// Whether the record's row was changed since the run wrote it (outside any run, so with no record
// of its own). A row that is gone is no change: its undo reports it.
template <class Db>
bool changed_since_run(Db& db, const Uuid& user_id, const JournalEntry& e) {
  CustomEntityRow row;
  try {
    row = entity_row_service::get_entity_row(db, user_id, *e.target_row_id);
  } catch (const AppError&) {
    return false;
  }
  std::vector<FieldDefinition> fields;
  try {
    if (e.mutation_kind == "entity_create")
      fields = models::orchestration::field_definitions_or_empty(
          entity_type_service::get_entity_type(db, row.entity_type_id, user_id).field_definitions);
  } catch (const AppError&) {
    return false;  // the type went with its rows
  }
  return !row_holds_what_run_wrote(e, row, fields);
}

// Locks the record's row for the undo (no write slips in between the check and the undo until
// `tx` ends) and checks it still holds what the run wrote: the failure text, or none.
std::optional<std::string> lock_row_as_written(pg::Transaction& tx, const Uuid& user_id,
                                               const JournalEntry& e, std::string_view failure_prefix) {
  CustomEntityRow row;
  std::vector<FieldDefinition> fields;
  try {
    row = entity_row_service::lock_entity_row(tx, user_id, *e.target_row_id);
    if (e.mutation_kind == "entity_create") fields = fields_of(tx, user_id, row.entity_type_id);
  } catch (const AppError& err) {
    return std::string(failure_prefix) + err.display();
  }
  if (!row_holds_what_run_wrote(e, row, fields)) return std::string(kChangedSinceRun);
  return std::nullopt;
}

// The data that sets back what an update wrote: each key it wrote with its value before the
// update (null where the row had none); none when the earlier row was not recorded.
std::optional<bj::object> earlier_values(const JournalEntry& e) {
  const auto* before = e.previous_state.if_object();
  if (!before) return std::nullopt;
  bj::object out;
  if (const auto* written = e.new_state.if_object())
    for (const auto& member : *written) out[member.key()] = member_or_null(before, member.key());
  return out;
}

// The text of the file `name` in `dir`, none when it is gone. Read through the folder without
// following a link; at most one byte more than `expected_size`, enough to tell a difference.
std::optional<std::string> current_text(const files::Dir& dir, std::string_view name,
                                        std::size_t expected_size) {
  try {
    return files::open_regular_at(dir, name).read_up_to(expected_size + 1);
  } catch (const files::Failure& f) {
    if (f.is_not_found()) return std::nullopt;
    throw;
  }
}

// Undoes one record inside `tx`, which already holds the record's claim; anything but Undone
// rolls the transaction back.
Undo revert_one(pg::Pool& pool, pg::Transaction& tx, const Uuid& user_id, const JournalEntry& e,
                const std::vector<std::string>& allowed_write_roots) {
  const std::string& kind = e.mutation_kind;
  if (kind == "entity_create") {
    if (!e.target_row_id) return std::string("entity_create entry has no target_row_id");
    if (auto refused = lock_row_as_written(tx, user_id, e, "delete failed: ")) return *refused;
    try {
      entity_row_service::delete_entity_row(pool, tx, *e.target_row_id, user_id);
    } catch (const AppError& err) {
      return "delete failed: " + err.display();
    }
    return Undone{};
  }
  if (kind == "entity_update") {
    if (!e.target_row_id) return std::string("entity_update entry has no target_row_id");
    const auto earlier = earlier_values(e);
    if (!earlier) return std::string("update revert failed: the row's earlier values were not recorded");
    if (auto refused = lock_row_as_written(tx, user_id, e, "update revert failed: ")) return *refused;
    if (earlier->empty()) return Undone{};
    try {
      models::orchestration::UpdateEntityRowRequest request{bj::value(*earlier), std::nullopt, std::nullopt};
      entity_row_service::update_entity_row(pool, tx, user_id, *e.target_row_id, request);
    } catch (const AppError& err) {
      return "update revert failed: " + err.display();
    }
    return Undone{};
  }
  if (kind == "entity_delete") {
    if (!e.target_entity_type_id) return std::string("entity_delete entry has no target_entity_type_id");
    try {
      models::orchestration::CreateEntityRowRequest request{e.previous_state, std::nullopt};
      entity_row_service::create_entity_row(pool, tx, user_id, *e.target_entity_type_id, request, "revert");
    } catch (const AppError& err) {
      return "delete revert (re-insert) failed: " + err.display();
    }
    return Undone{};
  }
  if (kind == "file_write" || kind == "file_edit") {
    if (!e.target_path) return std::string("file mutation has no target_path");
    const std::string& path = *e.target_path;
    if (!platform::path_scope::path_under_any_root(path, allowed_write_roots))
      return "path " + path + " is no longer inside an allowed write root";
    const auto* written = e.new_state.is_object() ? e.new_state.get_object().if_contains("content") : nullptr;
    const auto* previous =
        e.previous_state.is_object() ? e.previous_state.get_object().if_contains("existed") : nullptr;
    const bool restore = previous && previous->is_bool() && previous->get_bool();
    const bj::value* content =
        e.previous_state.is_object() ? e.previous_state.get_object().if_contains("content") : nullptr;
    if (restore && (!content || !content->is_string()))
      return std::string("previous_state missing 'content'");
    // The file is undone only while it still holds what the run wrote.
    auto parts = files::split_parent(path);
    if (!parts)
      return std::string(restore ? "target has no parent directory"
                                 : "file delete failed: target has no parent directory");
    try {
      auto dir = files::open_dir(parts->first);
      const std::string_view expected =
          written && written->is_string() ? std::string_view(written->get_string()) : std::string_view();
      auto now = current_text(dir, parts->second, expected.size());
      if (!now) {
        if (!restore) return Undone{};  // already gone
        return std::string(kChangedSinceRun);
      }
      if (!written || !written->is_string() || *now != expected) return std::string(kChangedSinceRun);
      if (!restore) {
        try {
          files::unlink_at(dir, parts->second);
        } catch (const files::Failure& f) {
          return "file delete failed: " + std::string(f.what());
        }
        return Undone{};
      }
    } catch (const files::Failure& f) {
      return std::string(restore ? "file restore failed: write tmp: " : "file delete failed: ") + f.what();
    }
    if (auto failure = atomic_write_revert(path, content->get_string()))
      return "file restore failed: " + *failure;
    return Undone{};
  }
  if (kind == "schema_modify") return NotRevertable{};
  return "unknown mutation_kind '" + kind + "'";
}

}  // namespace

std::optional<std::string> atomic_write_revert(const std::string& target, std::string_view text) {
  auto parts = files::split_parent(target);
  if (!parts) return std::string("target has no parent directory");
  const auto& [parent, name] = *parts;
  if (name.empty() || !platform::text::is_valid_utf8(name)) return std::string("target has no file name");
  const std::string tmp = "." + name + ".revert-" + Uuid::v4().str();
  std::optional<files::Dir> dir;
  try {
    dir.emplace(files::open_dir(parent));
    // The file keeps the mode it has now; a file made again gets the usual one.
    mode_t mode = 0644;
    if (auto st = files::stat_at(*dir, name); st && !st->is_dir && !st->is_link) mode = st->mode;
    files::write_new_at(*dir, tmp, text, mode);
  } catch (const files::Failure& f) {
    return "write tmp: " + std::string(f.what());
  }
  try {
    files::rename_at(*dir, tmp, *dir, name, files::Replace::Allow);
    files::sync(*dir);
  } catch (const files::Failure& f) {
    try {
      files::unlink_at(*dir, tmp);
    } catch (const files::Failure&) {
      // The temporary file may stay; the target is untouched.
    }
    return "rename tmp -> target: " + std::string(f.what());
  }
  return std::nullopt;
}

RevertOutcome revert_workflow_run(pg::Pool& pool, const Uuid& user_id, const Uuid& workflow_run_id,
                                  const std::vector<std::string>& allowed_write_roots) {
  const auto records = list_for_run(pool, user_id, workflow_run_id);
  std::vector<JournalEntry> active;
  for (const auto& e : records)
    if (!e.reverted_at) active.push_back(e);
  RevertSummary summary;
  if (active.empty()) {
    summary.message = records.empty() ? "This run recorded no changes, so there is nothing to revert."
                                      : "Every change this run recorded has been reverted already.";
    return summary;
  }
  auto conflicts = find_conflicting_subsequent_writes(pool, user_id, workflow_run_id, active);
  if (!conflicts.empty()) return conflicts;

  // A row changed since the run refuses the whole revert. Only the run's newest record of each row
  // is compared with the row as it is now; the earlier ones meet the row as the newer undo left it.
  ChangedSinceRun changed;
  std::vector<Uuid> compared;
  try {
    for (auto it = active.rbegin(); it != active.rend(); ++it) {
      if (!it->target_row_id ||
          (it->mutation_kind != "entity_create" && it->mutation_kind != "entity_update"))
        continue;
      if (std::find(compared.begin(), compared.end(), *it->target_row_id) != compared.end()) continue;
      compared.push_back(*it->target_row_id);
      if (changed_since_run(pool, user_id, *it)) changed.records.push_back(*it);
    }
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  if (!changed.records.empty()) {
    std::reverse(changed.records.begin(), changed.records.end());
    return changed;
  }

  std::size_t undone = 0;
  for (auto it = active.rbegin(); it != active.rend(); ++it) {
    // Each record is claimed and undone in one transaction: a revert running at the same time
    // skips what this one claimed, and a failed undo leaves its record unreverted.
    Undo result;
    try {
      auto tx = pool.begin();
      if (tx.exec("UPDATE workflow_change_journal SET reverted_at = now() WHERE user_id = $1 AND "
                  "journal_id = $2 AND reverted_at IS NULL",
                  {pg::uuid(user_id), pg::uuid(it->journal_id)})
              .rows_affected() == 0)
        continue;
      result = revert_one(pool, tx, user_id, *it, allowed_write_roots);
      if (std::holds_alternative<Undone>(result)) tx.commit();
    } catch (const pg::Error& e) {
      throw AppError::database(e);
    }
    if (std::holds_alternative<Undone>(result)) {
      ++undone;
      ++summary.by_kind[it->mutation_kind];
    } else if (std::holds_alternative<NotRevertable>(result)) {
      summary.skipped_non_revertable.push_back(it->journal_id.str());
    } else {
      summary.failed[it->journal_id.str()] = std::get<std::string>(std::move(result));
    }
  }
  summary.reverted_count = undone;
  return summary;
}

}  // namespace zarvo_backend::services::workflow_change_journal_service
