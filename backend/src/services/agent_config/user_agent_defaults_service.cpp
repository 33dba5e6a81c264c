/*
 * Reads and writes single columns of a user's row in `user_agent_defaults`. Getters fetch one
 * column and turn a missing row, and where it applies NULL, into a fallback; most setters go
 * through one upsert that creates the row on demand. Clearing the tools or folders is a plain
 * UPDATE instead, since a user without a row already reads as having none. Setters that take a
 * transaction take effect only when the caller commits it.
 */
#include "services/agent_config/user_agent_defaults_service.hpp"

#include <fmt/format.h>

#include "platform/pg.hpp"
#include "platform/text.hpp"

namespace zarvo_backend::services::user_agent_defaults_service {

namespace pg = platform::pg;

namespace {

// The one column of the row, or none without a row.
std::optional<pg::Row> select_column(pg::Pool& pool, const platform::Uuid& user_id, std::string_view sql) {
  // The statement must use `$1` for the user and nothing else, as that is the only parameter
  // bound.
  return pool.exec(sql, {pg::uuid(user_id)}).maybe_one();
}

// Folds no row, NULL and a stored empty list into the same empty result. NULL is tested before the
// read because a plain vector cannot express it.
std::vector<std::string> list_or_empty(pg::Pool& pool, const platform::Uuid& user_id, std::string_view sql) {
  auto row = select_column(pool, user_id, sql);
  if (!row || row->is_null(0)) return {};
  return row->get<std::vector<std::string>>(0);
}

// One statement that makes the row or changes only `column` and `updated_at`. `column` is
// one of this file's own column names.
// `db` is the pool or a transaction.
template <class Db>
void upsert_column(Db& db, const platform::Uuid& user_id, std::string_view column, pg::Param value) {
  // The column name is formatted into the text because SQL parameters carry values, not
  // identifiers. For `agent_shell` the update part reads `agent_shell = EXCLUDED.agent_shell`, and
  // the doubled braces come out as `'{}'`, an empty array. As `default_enabled_tools` is already
  // in the insert list, it must not be passed as `column`: PostgreSQL refuses a column named
  // twice.
  db.exec(fmt::format("INSERT INTO user_agent_defaults (user_id, default_enabled_tools, {0}, updated_at) "
                      "VALUES ($1, '{{}}', $2, now()) ON CONFLICT (user_id) DO UPDATE SET "
                      "{0} = EXCLUDED.{0}, updated_at = now()",
                      column),
          {pg::uuid(user_id), std::move(value)});
}

// Makes owned strings from the views, keeping the array's order and its repeats.
template <std::size_t N>
std::vector<std::string> to_strings(const std::array<std::string_view, N>& list) {
  return {list.begin(), list.end()};
}

}  // namespace

// Builds a new list on each call, so a caller may change its result without touching the constant.
std::vector<std::string> known_binaries() {
  return to_strings(kKnownBinaries);
}
std::vector<std::string> denylisted_binaries() {
  return to_strings(kDenylistedBinaries);
}

// Returns the stored additions alone; joining them with `known_binaries` is up to the caller.
std::vector<std::string> get_command_allowlist(pg::Pool& pool, const platform::Uuid& user_id) {
  return list_or_empty(pool, user_id, "SELECT command_allowlist FROM user_agent_defaults WHERE user_id = $1");
}

std::vector<std::string> get_command_denylist(pg::Pool& pool, const platform::Uuid& user_id) {
  return list_or_empty(pool, user_id, "SELECT command_denylist FROM user_agent_defaults WHERE user_id = $1");
}

std::vector<std::string> get_project_roots(pg::Pool& pool, const platform::Uuid& user_id) {
  return list_or_empty(pool, user_id, "SELECT project_roots FROM user_agent_defaults WHERE user_id = $1");
}

std::optional<std::string> get_agent_shell(pg::Pool& pool, const platform::Uuid& user_id) {
  auto row = select_column(pool, user_id, "SELECT agent_shell FROM user_agent_defaults WHERE user_id = $1");
  if (!row) return std::nullopt;
  // Read as an optional because the column can hold NULL, which `set_agent_shell` writes for none.
  auto shell = row->get<std::optional<std::string>>(0);
  if (!shell || platform::text::trim(*shell).empty()) return std::nullopt;
  return shell;
}

// An empty list has to count as no selection: `upsert_column` puts `'{}'` here when it creates a
// row for some other setting, so saving only a shell must not read as a choice of zero tools.
std::optional<std::vector<std::string>> get_default_tools(pg::Pool& pool, const platform::Uuid& user_id) {
  auto tools = list_or_empty(pool, user_id,
                             "SELECT default_enabled_tools FROM user_agent_defaults WHERE user_id = $1");
  if (tools.empty()) return std::nullopt;
  return tools;
}

// Does not use `list_or_empty`, which would merge NULL with an empty list. Here NULL means no
// preference and an empty list is a real choice, so the column is read as an optional list.
std::optional<std::vector<std::string>> get_default_fs_roots(pg::Pool& pool, const platform::Uuid& user_id) {
  auto row =
      select_column(pool, user_id, "SELECT default_fs_roots FROM user_agent_defaults WHERE user_id = $1");
  if (!row) return std::nullopt;
  return row->get<std::optional<std::vector<std::string>>>(0);
}

// None comes from two places, a missing row and a NULL column, and the caller cannot tell them
// apart.
std::optional<platform::Uuid> get_default_preset_id(pg::Pool& pool, const platform::Uuid& user_id) {
  auto row =
      select_column(pool, user_id, "SELECT default_preset_id FROM user_agent_defaults WHERE user_id = $1");
  if (!row) return std::nullopt;
  return row->get<std::optional<platform::Uuid>>(0);
}

std::optional<platform::Uuid> get_default_persona_id(pg::Pool& pool, const platform::Uuid& user_id) {
  auto row =
      select_column(pool, user_id, "SELECT default_persona_id FROM user_agent_defaults WHERE user_id = $1");
  if (!row) return std::nullopt;
  return row->get<std::optional<platform::Uuid>>(0);
}

// Replaces the whole stored list and does not merge, so a caller adding one program has to pass
// the earlier ones too.
void set_command_allowlist(pg::Pool& pool, const platform::Uuid& user_id,
                           const std::vector<std::string>& binaries) {
  upsert_column(pool, user_id, "command_allowlist", pg::text_array(binaries));
}

void set_command_denylist(pg::Pool& pool, const platform::Uuid& user_id,
                          const std::vector<std::string>& binaries) {
  upsert_column(pool, user_id, "command_denylist", pg::text_array(binaries));
}

void set_project_roots(pg::Pool& pool, const platform::Uuid& user_id, const std::vector<std::string>& roots) {
  upsert_column(pool, user_id, "project_roots", pg::text_array(roots));
}

// The column is read as a plain integer, so this relies on it never being NULL in an existing row.
// The constant covers only the missing row; a row created by another setter holds the table's own
// default.
std::int32_t get_default_next_turn_n(pg::Pool& pool, const platform::Uuid& user_id) {
  auto row =
      select_column(pool, user_id, "SELECT default_next_turn_n FROM user_agent_defaults WHERE user_id = $1");
  if (!row) return kDefaultNextTurnN;
  return row->get<std::int32_t>(0);
}

void set_default_next_turn_n(pg::Transaction& tx, const platform::Uuid& user_id, std::int32_t n) {
  upsert_column(tx, user_id, "default_next_turn_n", pg::int4(n));
}

// Has its own statements because the shared upsert already fills `default_enabled_tools` with an
// empty array in its insert.
void set_default_tools(pg::Transaction& tx, const platform::Uuid& user_id,
                       const std::optional<std::vector<std::string>>& tools) {
  if (tools) {
    tx.exec(
        "INSERT INTO user_agent_defaults (user_id, default_enabled_tools, updated_at) VALUES ($1, $2, now()) "
        "ON CONFLICT (user_id) DO UPDATE SET default_enabled_tools = EXCLUDED.default_enabled_tools, "
        "updated_at = now()",
        {pg::uuid(user_id), pg::text_array(*tools)});
    return;
  }
  // A plain UPDATE, so clearing creates no row. The empty array it stores is what
  // `get_default_tools` reads as none.
  tx.exec(
      "UPDATE user_agent_defaults SET default_enabled_tools = '{}', updated_at = now() WHERE user_id = $1",
      {pg::uuid(user_id)});
}

// None is stored as NULL through the same upsert, so clearing the preset of a user without a row
// still creates one. The persona setter works the same way.
void set_default_preset_id(pg::Transaction& tx, const platform::Uuid& user_id,
                           const std::optional<platform::Uuid>& preset_id) {
  upsert_column(tx, user_id, "default_preset_id", pg::uuid(preset_id));
}

void set_default_persona_id(pg::Transaction& tx, const platform::Uuid& user_id,
                            const std::optional<platform::Uuid>& persona_id) {
  upsert_column(tx, user_id, "default_persona_id", pg::uuid(persona_id));
}

void set_default_fs_roots(pg::Transaction& tx, const platform::Uuid& user_id,
                          const std::optional<std::vector<std::string>>& roots) {
  if (roots) {
    upsert_column(tx, user_id, "default_fs_roots", pg::text_array(*roots));
    return;
  }
  // Writes NULL and not `'{}'`, because `get_default_fs_roots` would return an empty array as a
  // choice of no folders.
  tx.exec("UPDATE user_agent_defaults SET default_fs_roots = NULL, updated_at = now() WHERE user_id = $1",
          {pg::uuid(user_id)});
}

// The text is stored without a check; a blank one is kept in the row but reads back as none
// through `get_agent_shell`.
void set_agent_shell(pg::Pool& pool, const platform::Uuid& user_id, const std::optional<std::string>& shell) {
  upsert_column(pool, user_id, "agent_shell", pg::text(shell));
}

}  // namespace zarvo_backend::services::user_agent_defaults_service
