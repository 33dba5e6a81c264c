/*
 * Sets up database state for tests of agent configuration and watches for lock waits. The insert
 * helpers bypass the services and run one INSERT on the pool, outside a transaction of the caller.
 * Most hand back the id the database generated, and that id feeds the next helper: a preset goes
 * into a persona, a persona into a launcher, a launcher into its subjects. The last function polls
 * the server's activity, so that a test can hold a row and know that a request has reached it
 * before letting go.
 */
#pragma once
// Rows of the agent's configuration written straight into their tables for the tests: presets,
// personas, skills, launchers, conversations, and the chunk table of databases that have one.

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/pg.hpp"
#include "platform/uuid.hpp"

namespace zarvo_agent_config_test {

namespace pg = platform::pg;
using platform::Uuid;

inline Uuid insert_preset(pg::Pool& pool, const Uuid& user, const std::string& name,
                          const std::vector<std::string>& categories,
                          const std::vector<Uuid>& mcp_servers = {}) {
  return pool
      .exec(
          "INSERT INTO tool_presets (user_id, name, included_categories, mcp_servers) VALUES ($1, $2, $3, "
          "$4) "
          "RETURNING preset_id",
          {pg::uuid(user), pg::text(name), pg::text_array(categories), pg::uuid_array(mcp_servers)})
      .one()
      .get<Uuid>(0);
}

// Its system prompt is "You are <name>.".
inline Uuid insert_persona(pg::Pool& pool, const Uuid& user, const std::string& name,
                           const std::optional<Uuid>& preset = {}, const std::vector<Uuid>& skills = {}) {
  // For the name "Writer" the prompt becomes "You are Writer.", a text the tests can predict from
  // the name. The skill ids are stored as given and need no skills row.
  return pool
      .exec(
          "INSERT INTO personas (user_id, name, system_prompt, tool_preset_id, default_skills) "
          "VALUES ($1, $2, $3, $4, $5) RETURNING persona_id",
          {pg::uuid(user), pg::text(name), pg::text("You are " + name + "."), pg::uuid(preset),
           pg::uuid_array(skills)})
      .one()
      .get<Uuid>(0);
}

// Body and folder are independent: a row may have one, both or neither, and the read tests use
// these combinations to see which source wins.
inline Uuid insert_skill(pg::Pool& pool, const Uuid& user, const std::string& name,
                         const std::optional<std::string>& body,
                         const std::optional<std::string>& folder = {}) {
  return pool
      .exec(
          "INSERT INTO skills (user_id, name, body, folder_path) VALUES ($1, $2, $3, $4) RETURNING skill_id",
          {pg::uuid(user), pg::text(name), pg::text(body), pg::text(folder)})
      .one()
      .get<Uuid>(0);
}

// `preset` is the launcher's own; left out, tool resolution turns to the preset of the persona.
inline Uuid insert_launcher(pg::Pool& pool, const Uuid& user, const std::string& name, const Uuid& persona,
                            const std::optional<Uuid>& preset = {},
                            const std::vector<Uuid>& added_skills = {}) {
  return pool
      .exec(
          "INSERT INTO launchers (user_id, name, persona_id, tool_preset_id, added_skills) VALUES ($1, $2, "
          "$3, $4, "
          "$5) RETURNING launcher_id",
          {pg::uuid(user), pg::text(name), pg::uuid(persona), pg::uuid(preset), pg::uuid_array(added_skills)})
      .one()
      .get<Uuid>(0);
}

// Returns nothing, since a subject is identified by its launcher, kind and id. A second default
// launcher for the same subject is refused with pg::Error.
inline void insert_subject(pg::Pool& pool, const Uuid& launcher, const std::string& kind, const Uuid& id,
                           bool is_default) {
  pool.exec(
      "INSERT INTO launcher_subjects (launcher_id, scope_kind, scope_id, is_default) VALUES ($1, $2, $3, $4)",
      {pg::uuid(launcher), pg::text(kind), pg::uuid(id), pg::boolean(is_default)});
}

inline Uuid insert_session(pg::Pool& pool, const Uuid& user) {
  return pool
      .exec(
          "INSERT INTO agent_sessions (user_id, model, system_prompt) VALUES ($1, 'm', 's') RETURNING "
          "session_id",
          {pg::uuid(user)})
      .one()
      .get<Uuid>(0);
}

// Whether `statements` statements of this database that name `table` come to wait for a lock,
// asked for up to ten seconds: requests started against a row that a test's transaction holds.
inline bool a_statement_waits_on(pg::Pool& pool, const std::string& table, std::int64_t statements = 1) {
  // 400 rounds with a pause of 25 ms make the ten seconds, plus the time of the queries. It
  // returns as soon as enough statements wait.
  for (int i = 0; i < 400; ++i) {
    // The table name travels as a parameter, so the text of this query does not contain it and the
    // poll does not count itself. The database filter leaves out other databases on the same
    // server.
    if (pool.exec("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                  "wait_event_type = 'Lock' AND query LIKE '%' || $1 || '%'",
                  {pg::text(table)})
            .one()
            .get<std::int64_t>(0) >= statements)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // Giving up is reported by value and not by a failed assertion, which lets the caller release
  // its lock before it judges the result.
  return false;
}

}  // namespace zarvo_agent_config_test
