/*
 * Applies a batch of pushed type definitions one change at a time and gathers one result for each.
 * push_schema hands a change to create or update, which write their outcome into the result they
 * are given, and answers a delete or an unknown change type itself. The small helpers read the
 * loosely typed JSON of a change, and additive_fields merges a pushed field list with the stored
 * one. The history entry comes last, outside the change's own transaction, and is left out when
 * create finds the type already there.
 */
#include "services/sync/schema_push.hpp"

#include <algorithm>

#include <boost/json.hpp>

#include "error.hpp"
#include "models/entities/orchestration_entities.hpp"
#include "services/entities/entity_type_service.hpp"

namespace zarvo_backend::services::sync_service {

namespace bj = boost::json;
namespace pg = platform::pg;
using error::AppError;
using platform::Uuid;
using routes::sync::SchemaChange;
using routes::sync::SchemaChangeResult;

namespace {

// Null both when the value is not an object and when the key is missing, so callers need not check
// the shape of the pushed JSON first. The pointer looks into `data` and must not outlive it.
const bj::value* member_of(const bj::value& data, std::string_view key) {
  const auto* object = data.if_object();
  return object ? object->if_contains(key) : nullptr;
}

// A member of another JSON kind counts as absent: {"name": 5} gives nullopt just as {} does.
std::optional<std::string> string_member(const bj::value& data, std::string_view key) {
  const auto* value = member_of(data, key);
  if (!value || !value->is_string()) return std::nullopt;
  return std::string(value->as_string());
}

// The entry's outcome is not looked at: a change type the table refuses leaves no entry.
void log_schema_change(pg::Pool& pool, const SchemaChange& change, const Uuid& user_id) {
  // By now the change is settled, so a database error here is dropped and the sender still gets
  // the change's result.
  try {
    pool.exec(
        "INSERT INTO entity_type_change_history (entity_type_id, user_id, change_type, change_data, source, "
        "sync_status) VALUES ($1, $2, $3, $4, 'sync', 'synced')",
        {pg::uuid(change.entity_type_id), pg::uuid(user_id), pg::text(change.change_type),
         pg::jsonb(bj::serialize(change.data))});
  } catch (const pg::Error&) {
  }
}

// The lookup is not limited to the caller, so it can tell an id held by another user from one
// nobody holds. A database error also gives nullopt, and create then reports its own failure
// instead.
std::optional<Uuid> owner_of(pg::Pool& pool, const Uuid& entity_type_id) {
  try {
    auto row = pool.exec("SELECT user_id FROM custom_entity_types WHERE entity_type_id = $1",
                         {pg::uuid(entity_type_id)})
                   .maybe_one();
    if (row) return row->get<Uuid>(0);
  } catch (const pg::Error&) {
  }
  return std::nullopt;
}

// Returns false when the type already is the caller's: nothing written, not even history.
bool create(pg::Pool& pool, const SchemaChange& change, const Uuid& user_id, SchemaChangeResult& result) {
  // A normal return means the caller has the type. An AppError of any kind leads on to the create
  // below, whose own failure is then the one reported.
  try {
    entity_type_service::get_entity_type(pool, change.entity_type_id, user_id);
    result.status = "skipped";
    result.reason = "already exists";
    return false;
  } catch (const AppError&) {
  }
  models::orchestration::CreateEntityTypeRequest request;
  request.name = string_member(change.data, "name").value_or("Unnamed");
  request.description = string_member(change.data, "description");
  const auto* fields = member_of(change.data, "field_definitions");
  // A push without a field list makes a type with an empty one.
  request.field_definitions = fields ? *fields : bj::value(bj::array());
  try {
    entity_type_service::create_entity_type_with_group(pool, user_id, request, std::nullopt,
                                                       change.entity_type_id);
    result.status = "synced";
  } catch (const AppError& e) {
    // The owner decides how the failure reads: the caller's own type means skipped, another user's
    // means the id is in use, and no owner found passes on the error of the create itself.
    const auto owner = owner_of(pool, change.entity_type_id);
    if (owner && *owner == user_id) {
      // Made by a push running beside this one.
      result.status = "skipped";
      result.reason = "already exists";
      return false;
    }
    result.status = "error";
    result.error =
        owner ? "Entity type id " + change.entity_type_id.str() + " is in use on this database" : e.display();
  }
  return true;
}

std::optional<std::string> name_of(const bj::value& definition) {
  return string_member(definition, "name");
}

// The pushed field list made additive: a stored field the list lacks stays (its removal, like a
// type's delete, needs the user's confirmation), and a stored field keeps its definition when the
// push would change its kind (which would convert or drop its stored values). `reason` tells what
// was kept.
bj::array additive_fields(const bj::value& stored, const bj::array& pushed, std::string& reason) {
  // Stored fields a (text) and b with pushed a (number) and c give the list a (text), c, b: pushed
  // fields keep their order, and stored ones the push lacks follow at the end. `reason` then names
  // b as a removal and a as a type change, joined by "; ".
  std::vector<std::string> kept_fields, kept_kinds;
  bj::array out;
  const auto* stored_list = stored.if_array();
  auto stored_of = [&](const std::string& name) -> const bj::value* {
    if (!stored_list) return nullptr;
    for (const auto& f : *stored_list)
      if (name_of(f) == name) return &f;
    return nullptr;
  };
  for (const auto& f : pushed) {
    const auto name = name_of(f);
    const bj::value* before = name ? stored_of(*name) : nullptr;
    const auto* kind = member_of(f, "field_type");
    const auto* stored_kind = before ? member_of(*before, "field_type") : nullptr;
    // Kinds are compared only when both sides state one. A new field, a field without a name or
    // one without field_type goes in as it was pushed.
    if (before && kind && stored_kind && *kind != *stored_kind) {
      kept_kinds.push_back(*name + " (" + bj::serialize(*stored_kind) + " to " + bj::serialize(*kind) + ")");
      out.push_back(*before);
      continue;
    }
    out.push_back(f);
  }
  if (stored_list)
    for (const auto& f : *stored_list) {
      const auto name = name_of(f);
      if (!name) continue;
      if (std::none_of(pushed.begin(), pushed.end(),
                       [&](const bj::value& p) { return name_of(p) == name; })) {
        kept_fields.push_back(*name);
        out.push_back(f);
      }
    }
  auto join = [](const std::vector<std::string>& names) {
    std::string text;
    for (const auto& n : names) text += (text.empty() ? "" : ", ") + n;
    return text;
  };
  if (!kept_fields.empty()) reason = "field removal requires confirmation: " + join(kept_fields);
  if (!kept_kinds.empty())
    reason += (reason.empty() ? "" : "; ") + std::string("field type change requires confirmation: ") +
              join(kept_kinds);
  return out;
}

void update(pg::Pool& pool, const SchemaChange& change, const Uuid& user_id, SchemaChangeResult& result) {
  models::orchestration::UpdateEntityTypeRequest request;
  request.name = string_member(change.data, "name");
  request.description = string_member(change.data, "description");
  std::string reason;
  try {
    auto tx = pool.begin();
    // The stored list is read on the locked type row, so the list kept from it, the check and the
    // update see the same fields.
    const auto stored = entity_type_service::lock_entity_type(tx, change.entity_type_id, user_id);
    // When the list is missing or null the request's field list stays unset, and only name and
    // description are passed on. A value of another kind is answered before anything is written.
    if (const auto* fields = member_of(change.data, "field_definitions"); fields && !fields->is_null()) {
      if (!fields->is_array()) {
        result.status = "error";
        result.error = "field_definitions must be an array";
        return;
      }
      request.field_definitions = additive_fields(stored.field_definitions, fields->as_array(), reason);
      // A pushed list never converts the values of a column nobody here reviewed.
      auto losses = entity_type_service::field_list_losses(
          stored.field_definitions,
          entity_type_service::requested_field_definitions(*request.field_definitions));
      // Removals are taken out of the check because additive_fields has already put back the named
      // fields the push lacks. An AppError for the remaining losses ends in the catch below,
      // before the update and the commit.
      losses.removed.clear();
      entity_type_service::refuse_field_list_losses(losses);
    }
    entity_type_service::update_entity_type(tx, user_id, change.entity_type_id, request);
    tx.commit();
    result.status = "synced";
    // Set only after the commit, so a failed update does not claim that fields were kept.
    if (!reason.empty()) result.reason = reason;
  } catch (const AppError& e) {
    result.status = "error";
    result.error = e.display();
  } catch (const pg::Error& e) {
    result.status = "error";
    result.error = AppError::database(e).display();
  }
}

}  // namespace

routes::sync::SchemaPushResponse push_schema(pg::Pool& pool, const Uuid& user_id,
                                             const std::vector<SchemaChange>& changes) {
  routes::sync::SchemaPushResponse response;
  response.results.reserve(changes.size());
  for (const auto& change : changes) {
    SchemaChangeResult result;
    result.entity_type_id = change.entity_type_id;
    // Stays true for a delete, an unknown change type and a create that throws, so these get a
    // history entry too.
    bool logged = true;
    try {
      if (change.change_type == "create") {
        logged = create(pool, change, user_id, result);
      } else if (change.change_type == "update") {
        update(pool, change, user_id, result);
      } else if (change.change_type == "delete") {
        result.status = "skipped";
        result.reason = "delete requires confirmation";
      } else {
        result.status = "error";
        result.error = "unknown change_type";
      }
    } catch (const std::exception& e) {
      // create or update may have filled part of the result before throwing, so status and error
      // are overwritten and a leftover reason is cleared. The loop then goes on with the next
      // change.
      result.status = "error";
      result.reason.reset();
      result.error = AppError::internal(e.what()).display();
    }
    if (logged) log_schema_change(pool, change, user_id);
    response.results.push_back(std::move(result));
  }
  return response;
}

}  // namespace zarvo_backend::services::sync_service
