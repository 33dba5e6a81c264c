#pragma once
// The sync routes served on 127.0.0.1 over the suite's database, each test acting as a fresh
// user; builders of pushed changes, and reads of what a push left behind.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/auth/auth_test_support.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "platform/uuid.hpp"
#include "support/http_client.hpp"
#include "support/pg_harness.hpp"

namespace zarvo_sync_test {

namespace pg = platform::pg;
namespace bj = boost::json;
using platform::Uuid;
using zarvo_test::HttpAnswer;

// One pushed change; members left empty stay out of the JSON.
struct Change {
  Uuid type;
  Uuid row;
  std::string change_type;
  std::optional<bj::value> data;
  std::optional<bj::value> field_metadata;
  std::optional<std::string> document;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;

  bj::object json() const {
    bj::object out{{"entity_type_id", type.str()}, {"row_id", row.str()}, {"change_type", change_type}};
    if (data) out["data"] = *data;
    if (field_metadata) out["field_metadata"] = *field_metadata;
    if (document) out["document"] = *document;
    if (created_at) out["created_at"] = *created_at;
    if (updated_at) out["updated_at"] = *updated_at;
    return out;
  }
};

// Field metadata dating each named field: {"f": {"updated_at": time}}.
inline bj::value dated(std::initializer_list<std::pair<std::string, std::string>> fields) {
  bj::object out;
  for (const auto& [name, time] : fields) out[name] = bj::object{{"updated_at", time}};
  return out;
}

inline bj::value parse(const std::string& text) {
  return platform::json::parse_value(text);
}

// One history entry of a row.
struct HistoryEntry {
  std::string change_type;
  std::string source;
  std::string sync_status;
  bj::value changed_fields;
};

class SyncSuite : public zarvo_test::DatabaseSuite {
 protected:
  void SetUp() override {
    user_ = Uuid::v4();
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user_)});
    acting_ = std::make_unique<zarvo_auth_test::ScopedEnv>("ZARVO_ORG_USER_ID", user_.str().c_str());
    start();
  }
  void TearDown() override {
    backend_.reset();
    acting_.reset();
  }
  void start(std::chrono::milliseconds ws_poll = std::chrono::milliseconds(50)) {
    backend_.reset();
    auto state = zarvo_auth_test::state_on(shared_pool());
    state.sync_ws_poll = ws_poll;
    backend_ = std::make_unique<zarvo_auth_test::RunningBackend>(std::move(state));
  }

  HttpAnswer post(const std::string& path, const std::string& body) const {
    return zarvo_test::http_request("POST", backend_->url(path), {{"Content-Type", "application/json"}},
                                    body);
  }
  HttpAnswer get(const std::string& path) const {
    return zarvo_test::http_request("GET", backend_->url(path));
  }

  // The results of one row push of `changes`; the push must be answered 200.
  bj::array push(const std::vector<Change>& changes) const {
    bj::array list;
    for (const auto& c : changes) list.push_back(c.json());
    auto answer = post("/api/sync/push", bj::serialize(bj::object{{"changes", list}}));
    EXPECT_EQ(answer.status, 200) << answer.body;
    if (answer.status != 200) return {};
    return parse(answer.body).as_object().at("results").as_array();
  }
  bj::object push_one(const Change& change) const {
    auto results = push({change});
    EXPECT_EQ(results.size(), 1u);
    return results.empty() ? bj::object() : results[0].as_object();
  }
  bj::array push_schema(const bj::array& changes) const {
    auto answer = post("/api/sync/push-schema", bj::serialize(bj::object{{"changes", changes}}));
    EXPECT_EQ(answer.status, 200) << answer.body;
    if (answer.status != 200) return {};
    return parse(answer.body).as_object().at("results").as_array();
  }

  // A type of the caller with a native table, made through the type API.
  Uuid native_type(const std::string& fields_json, const std::string& name = "Native") const {
    auto answer = post("/api/orchestration/entity-types", R"({"name":)" + bj::serialize(bj::value(name)) +
                                                              R"(,"field_definitions":)" + fields_json + "}");
    EXPECT_EQ(answer.status, 201) << answer.body;
    return Uuid::parse(std::string(parse(answer.body).at("entity_type_id").as_string())).value();
  }
  // A type of the caller whose rows live in the shared table (a type from before native tables).
  // Its fields are stored as the type API stores them, "required" included.
  Uuid shared_type(const std::string& fields_json) const {
    return pool()
        .exec(
            "INSERT INTO custom_entity_types (user_id, name, field_definitions) VALUES ($1, 'Shared', $2) "
            "RETURNING entity_type_id",
            {pg::uuid(user_), pg::jsonb(fields_json)})
        .one()
        .get<Uuid>(0);
  }
  // A row of a shared-table type, written as a local edit would leave it.
  void shared_row(const Uuid& type, const Uuid& row, const std::string& data,
                  const std::string& metadata = "{}",
                  const std::string& updated_at = "2026-01-01T00:00:00Z") const {
    pool().exec(
        "INSERT INTO custom_entity_rows (row_id, entity_type_id, user_id, data, field_metadata, updated_at) "
        "VALUES ($1, $2, $3, $4, $5, $6::timestamptz)",
        {pg::uuid(row), pg::uuid(type), pg::uuid(user_), pg::jsonb(data), pg::jsonb(metadata),
         pg::text(updated_at)});
    // The update trigger does not run on INSERT, so the given time stays.
  }

  // The caller's row as the row API reads it; none when it answers 404.
  std::optional<bj::object> read_row(const Uuid& id) const {
    auto answer = get("/api/orchestration/rows/" + id.str());
    if (answer.status == 404) return std::nullopt;
    EXPECT_EQ(answer.status, 200) << answer.body;
    return parse(answer.body).as_object();
  }
  std::vector<HistoryEntry> history(const Uuid& row) const {
    std::vector<HistoryEntry> out;
    for (auto r :
         pool().exec("SELECT change_type, source, sync_status, changed_fields::text FROM "
                     "entity_row_change_history WHERE entity_row_id = $1 ORDER BY created_at, history_id",
                     {pg::uuid(row)}))
      out.push_back({r.get<std::string>(0), r.get<std::string>(1), r.get<std::string>(2),
                     parse(r.get<std::string>(3))});
    return out;
  }
  std::int64_t count(const std::string& sql, std::initializer_list<pg::Param> params = {}) const {
    return pool().exec(sql, params).one().get<std::int64_t>(0);
  }

  Uuid user_;
  std::unique_ptr<zarvo_auth_test::ScopedEnv> acting_;
  std::unique_ptr<zarvo_auth_test::RunningBackend> backend_;
};

inline std::string status_of(const bj::value& result) {
  return std::string(result.at("status").as_string());
}
inline std::string error_of(const bj::value& result) {
  const auto* e = result.as_object().if_contains("error");
  return e ? std::string(e->as_string()) : std::string();
}

}  // namespace zarvo_sync_test
