/*
 * Serves the orchestration API: entity types, their rows, edit locks, relationships, groups, saved
 * views, bookmarks, custom field types and an older search route. A handler resolves the caller,
 * reads path, query or body, calls one service with the caller's pool and shapes the result as
 * JSON or an empty 204. Three patterns depart from this: type writes are followed by
 * after_type_write, bulk rewrites are deferred to long_work, and the row list is streamed. No
 * state is held here between requests, and register_routes ties the handlers to their paths.
 */
#include "routes/entities/orchestration.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <string_view>
#include <tuple>

#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "long_work.hpp"
#include "models/entities/orchestration_entities.hpp"
#include "models/entities/orchestration_relationships.hpp"
#include "models/entities/orchestration_views.hpp"
#include "platform/json_record.hpp"
#include "platform/log.hpp"
#include "platform/request_readers.hpp"
#include "platform/text.hpp"
#include "routes/handler_support.hpp"
#include "routes/record_routes.hpp"
#include "services/entities/custom_field_type_service.hpp"
#include "services/entities/entity_group_service.hpp"
#include "services/entities/entity_lock_service.hpp"
#include "services/entities/entity_relationship_service.hpp"
#include "services/entities/entity_type_service.hpp"
#include "services/entities/field_migration_service.hpp"
#include "services/rows/entity_row_confidence.hpp"
#include "services/rows/entity_row_service.hpp"
#include "services/rows/saved_view_service.hpp"
#include "services/rows/view_row_bookmark_service.hpp"
#include "services/search/search_service.hpp"

namespace zarvo_backend::routes::orchestration {

// Records that belong to this route layer, not to models::orchestration; the handlers below name
// them without the models prefix.
ZARVO_JSON_RECORD_IMPL(BackfillResponse)
ZARVO_JSON_RECORD_IMPL(SetFieldConfidenceRequest)
ZARVO_JSON_RECORD_IMPL(GlobalSearchQuery)
ZARVO_JSON_RECORD_IMPL(BackfillLinksResponse)
ZARVO_JSON_RECORD_IMPL(SavedViewQuery)

namespace http = platform::http;
namespace models = zarvo_backend::models::orchestration;
namespace types = services::entity_type_service;
namespace rows = services::entity_row_service;
namespace locks = services::entity_lock_service;
namespace field_types = services::custom_field_type_service;
namespace relationships = services::entity_relationship_service;
namespace groups = services::entity_group_service;
namespace views = services::saved_view_service;
using platform::Uuid;

namespace {

// Shared log target, so that the warnings of this code can be filtered by one name.
constexpr std::string_view kTarget = "zarvo_backend::routes::orchestration";

// Reads the captures as one UUID, so it fits only routes with a single {id}. Routes with more
// captures read a tuple instead, as unlink_rows and list_linked_rows do.
Uuid path_id(const http::Request& request) {
  return http::read_path<Uuid>(request.captures);
}

// Brings the type's relationships in line with its reference fields and, after an update, numbers
// the rows stored before an auto-increment field existed. The type itself is stored whatever
// happens here, so a list that does not read or a failing step is logged and dropped.
void after_type_write(platform::pg::Pool& pool, const Uuid& user_id, const models::CustomEntityType& type,
                      bool number_rows) {
  // Declared outside the try because both later steps work from this one parsed list.
  std::vector<models::FieldDefinition> fields;
  try {
    fields = models::read_field_definitions(type.field_definitions);
  } catch (const std::exception& e) {
    platform::log::warn(kTarget, "field list of entity type {} unreadable: {}", type.entity_type_id.str(),
                        e.what());
    // Ends the whole follow-up, not just the parsing: going on would hand both steps an empty list
    // that says nothing about the type's real fields.
    return;
  }
  // Has a try of its own, so a failed sync still lets the numbering below run. Only std::exception
  // and its descendants are caught; anything else thrown would leave the function and cost the
  // caller its answer.
  try {
    services::entity_relationship_service::sync_relationships_from_fields(pool, user_id, type.entity_type_id,
                                                                          fields);
  } catch (const std::exception& e) {
    platform::log::warn(kTarget, "relationship sync failed for entity type {}: {}", type.entity_type_id.str(),
                        e.what());
  }
  // Creation passes false, since a type made a moment ago has no earlier rows to number; an update
  // passes true, because it may have added an auto-increment field to a type that already has
  // rows.
  if (!number_rows) return;
  try {
    rows::backfill_auto_increment_columns(pool, fields, user_id, type.entity_type_id);
  } catch (const std::exception& e) {
    platform::log::warn(kTarget, "auto-increment backfill failed for entity type {}: {}",
                        type.entity_type_id.str(), e.what());
  }
}

}  // namespace

// ---- Entity types ------------------------------------------------------------------------------

http::Response list_entity_types(const AppState& state, http::Request& request) {
  auto caller = caller_of(state, request);
  // Sends only the data member of the service's result, so anything else that result carries stays
  // out of the answer.
  return json_ok(types::list_entity_types(*caller.pool, caller.user.user_id).data);
}

http::Response create_entity_type(const AppState& state, http::Request& request) {
  auto caller = caller_of(state, request);
  auto body = json_body<models::CreateEntityTypeRequest>(request);
  auto type = types::create_entity_type_with_group(*caller.pool, caller.user.user_id, body, std::nullopt);
  // Runs once the service has returned the stored type. If the creation throws, this line is not
  // reached and no relationships are touched.
  after_type_write(*caller.pool, caller.user.user_id, type, false);
  return json_created(type);
}

http::Response bulk_delete_entity_types(const AppState& state, http::Request& request) {
  auto caller = caller_of(state, request);
  auto body = json_body<models::BulkDeleteEntityTypesRequest>(request);
  // The ids come from the body, and the service's return value is wrapped in the response record
  // so that the answer is a JSON object with a named member.
  return json_ok(models::BulkDeleteEntityTypesResponse{
      types::bulk_delete_entity_types(*caller.pool, caller.user.user_id, body.ids)});
}

http::Response get_entity_type(const AppState& state, http::Request& request) {
  auto caller = caller_of(state, request);
  // The id comes before the user here, while delete_entity_type below takes the user first. Both
  // are UUIDs, so a swapped pair compiles without complaint; check the order of the particular
  // service function when adding or changing a call.
  return json_ok(types::get_entity_type(*caller.pool, path_id(request), caller.user.user_id));
}

http::Response update_entity_type(const AppState& state, http::Request& request) {
  auto caller = caller_of(state, request);
  auto id = path_id(request);
  auto body = json_body<models::UpdateEntityTypeRequest>(request);
  auto type = types::update_entity_type(*caller.pool, caller.user.user_id, id, body);
  // Works from the type as the update returned it, so the field list is the new one. The type is
  // passed by const reference, and the answer below therefore shows it as the update left it,
  // without anything the follow-up steps may have stored since.
  after_type_write(*caller.pool, caller.user.user_id, type, true);
  return json_ok(type);
}

http::Response delete_entity_type(const AppState& state, http::Request& request) {
  auto caller = caller_of(state, request);
  types::delete_entity_type(*caller.pool, caller.user.user_id, path_id(request));
  return http::Response::empty(204);
}

http::Response migrate_entity_type_field(const AppState& state, http::Request& request) {
  auto caller = caller_of(state, request);
  auto id = path_id(request);
  // Path id and body are read before the work is deferred, so a request that cannot be read fails
  // in the handler and no rewrite is started for it.
  auto body = json_body<models::MigrateFieldRequest>(request);
  // Every row of the type is rewritten: off the slots, and run on when the client leaves.
  return http::defer_to(
      long_work::bulk_writes(), http::OnLeave::RunOn,
      [pool = caller.pool, user_id = caller.user.user_id, id, body = std::move(body)](std::stop_token) {
        // Runs after the handler has returned, when request, caller and the other locals are gone.
        // That is why the lambda owns its pool handle, user id, id and body and captures nothing
        // by reference. The stop token is left unnamed because this work runs on to its end.
        return json_ok(services::field_migration_service::migrate_field(*pool, user_id, id, body));
      });
}

http::Response backfill_default_columns(const AppState& state, http::Request& request) {
  // Here path_id is called in the lambda's capture list. Captures are evaluated while the lambda
  // is being built, so the id is still read inside the handler, before the work is handed over;
  // moving the call into the lambda body would read a request that may no longer exist.
  auto caller = caller_of(state, request);
  return http::defer_to(
      long_work::bulk_writes(), http::OnLeave::RunOn,
      [pool = caller.pool, user_id = caller.user.user_id, id = path_id(request)](std::stop_token) {
        return json_ok(BackfillResponse{rows::backfill_default_columns(*pool, user_id, id)});
      });
}

// ---- Edit locks: shared by every user of the database, so the pool is the only scope ---------

http::Response get_entity_lock(const AppState& state, http::Request& request) {
  auto caller = caller_of(state, request);
  // The user id is not passed on: whoever asks sees the same lock. The caller is still resolved,
  // because the pool comes from it.
  return json_ok(locks::get_lock(*caller.pool, path_id(request)));
}

http::Response acquire_entity_lock(const AppState& state, http::Request& request) {
  auto caller = caller_of(state, request);
  auto taken = locks::acquire_lock(*caller.pool, path_id(request), caller.user.user_id);
  // The status tells the client what happened: 201 when this call created the lock, 200 when the
  // service returned one without creating it. The body is the lock in both cases, so a client that
  // must know the holder has to look at the lock itself and not only at a successful status.
  if (taken.created) return json_created(taken.lock);
  return json_ok(taken.lock);
}

http::Response release_entity_lock(const AppState& state, http::Request& request) {
  auto caller = caller_of(state, request);
  // Only the role is worked out here. The service receives it next to the user id and decides with
  // both whether the lock may be released.
  const bool admin = caller.user.org_role == auth::OrgRole::Admin;
  locks::release_lock(*caller.pool, path_id(request), caller.user.user_id, admin);
  return http::Response::empty(204);
}

// ---- Rows ----------------------------------------------------------------------------------

http::Response list_entity_rows(const AppState& state, http::Request& request) {
  auto caller = caller_of(state, request);
  // Kept in a local, since it is needed for opening the list below.
  auto id = path_id(request);
  // The type is checked and the first piece read here, so a failure is still an ordinary answer;
  // the rest is read as the answer goes out.
  std::shared_ptr<rows::EntityRowList> list =
      rows::open_entity_row_list(*caller.pool, caller.user.user_id, id);
  // The callback holds a shared pointer, so the list outlives this handler and lasts as long as
  // the stream does; copies of the callback would share one reading position. The status 200 is
  // settled at this point: a failure in a later piece can no longer become an error status, which
  // is why checks that should produce one belong in open_entity_row_list.
  return http::Response::stream(200, "application/json",
                                [list](std::string& out) { return list->next_piece(out); });
}

http::Response create_entity_row(const AppState& state, http::Request& request) {
  auto caller = caller_of(state, request);
  auto id = path_id(request);
  auto body = json_body<models::CreateEntityRowRequest>(request);
  // The last argument is fixed by this route and not read from the request, so a client cannot
  // choose it.
  return json_created(rows::create_entity_row(*caller.pool, caller.user.user_id, id, body, "user"));
}

http::Response get_entity_row(const AppState& state, http::Request& request) {
  auto caller = caller_of(state, request);
  // User before id in this call and in update_entity_row, but id before user in delete_entity_row,
  // get_row_history and set_field_confidence.
  return json_ok(rows::get_entity_row(*caller.pool, caller.user.user_id, path_id(request)));
}

http::Response update_entity_row(const AppState& state, http::Request& request) {
  auto caller = caller_of(state, request);
  auto id = path_id(request);
  auto body = json_body<models::UpdateEntityRowRequest>(request);
  return json_ok(rows::update_entity_row(*caller.pool, caller.user.user_id, id, body));
}

http::Response delete_entity_row(const AppState& state, http::Request& request) {
  auto caller = caller_of(state, request);
  // Nothing is returned to show, so the answer is an empty 204; a failure has to leave the service
  // as an exception, or the client would be told the delete succeeded.
  rows::delete_entity_row(*caller.pool, path_id(request), caller.user.user_id);
  return http::Response::empty(204);
}

http::Response get_row_history(const AppState& state, http::Request& request) {
  auto caller = caller_of(state, request);
  return json_ok(models::RowChangeHistoryListResponse{
      rows::get_row_history(*caller.pool, path_id(request), caller.user.user_id)});
}

http::Response set_row_field_confidence(const AppState& state, http::Request& request) {
  auto caller = caller_of(state, request);
  auto id = path_id(request);
  auto body = json_body<SetFieldConfidenceRequest>(request);
  // Field and confidence are passed on as they were read, and the answer is whatever the service
  // returns for the change.
  return json_ok(
      rows::set_field_confidence(*caller.pool, id, caller.user.user_id, body.field, body.confidence));
}

// ---- Relationships and row links ---------------------------------------------------------------

http::Response list_relationships(const AppState& state, http::Request& request) {
  auto caller = caller_of(state, request);
  // The list is wrapped in a record, which makes the answer an object and not a bare array.
  // list_entity_type_relationships uses the same record, so clients can read both answers alike.
  return json_ok(
      models::RelationshipListResponse{relationships::list_relationships(*caller.pool, caller.user.user_id)});
}

http::Response create_relationship(const AppState& state, http::Request& request) {
  auto caller = caller_of(state, request);
  auto body = json_body<models::CreateRelationshipRequest>(request);
  return json_created(relationships::create_relationship(*caller.pool, caller.user.user_id, body));
}

http::Response relationship_link_counts(const AppState& state, http::Request& request) {
  auto caller = caller_of(state, request);
  // Covers the caller's relationships as a whole, with no id in the path;
  // row_link_counts_for_entity_type is the counterpart for a single type.
  return json_ok(models::RelationshipLinkCountsResponse{
      relationships::relationship_link_counts(*caller.pool, caller.user.user_id)});
}

http::Response delete_relationship(const AppState& state, http::Request& request) {
  auto caller = caller_of(state, request);
  relationships::delete_relationship(*caller.pool, path_id(request), caller.user.user_id);
  return http::Response::empty(204);
}

http::Response list_entity_type_relationships(const AppState& state, http::Request& request) {
  auto caller = caller_of(state, request);
  return json_ok(models::RelationshipListResponse{relationships::list_relationships_for_entity_type(
      *caller.pool, caller.user.user_id, path_id(request))});
}

http::Response link_rows(const AppState& state, http::Request& request) {
  auto caller = caller_of(state, request);
  auto id = path_id(request);
  auto body = json_body<models::LinkRowsRequest>(request);
  // Source goes before target. Both are UUIDs, so exchanging them would compile and ask for the
  // link in the opposite direction.
  return json_created(relationships::link_rows(*caller.pool, caller.user.user_id, id, body.source_row_id,
                                               body.target_row_id));
}

http::Response unlink_rows(const AppState& state, http::Request& request) {
  auto caller = caller_of(state, request);
  // The tuple is filled in the order of the captures in the registered path, not by their names.
  // For relationships/A/links/B/C it gives id = A, source = B and target = C, so reordering the
  // path pattern means reordering this binding too.
  auto [id, source, target] = http::read_path<std::tuple<Uuid, Uuid, Uuid>>(request.captures);
  relationships::unlink_rows(*caller.pool, caller.user.user_id, id, source, target);
  return http::Response::empty(204);
}

http::Response list_linked_rows(const AppState& state, http::Request& request) {
  auto caller = caller_of(state, request);
  // Same path as unlink_rows without the last segment, hence a pair: the relationship first, then
  // the source row whose links are wanted.
  auto [id, source] = http::read_path<std::tuple<Uuid, Uuid>>(request.captures);
  return json_ok(models::RowLinkListResponse{
      relationships::list_linked_rows(*caller.pool, caller.user.user_id, id, source)});
}

http::Response row_link_counts_for_entity_type(const AppState& state, http::Request& request) {
  auto caller = caller_of(state, request);
  // Asks for counts by entity type, where row_link_pairs_for_entity_type asks for the pairs; both
  // take the type's id from the path.
  return json_ok(models::RowLinkCountsResponse{
      relationships::row_link_counts_for_entity_type(*caller.pool, caller.user.user_id, path_id(request))});
}

http::Response row_link_pairs_for_entity_type(const AppState& state, http::Request& request) {
  auto caller = caller_of(state, request);
  return json_ok(models::RowLinkPairsResponse{
      relationships::row_link_pairs_for_entity_type(*caller.pool, caller.user.user_id, path_id(request))});
}

http::Response backfill_reference_links(const AppState& state, http::Request& request) {
  // Takes neither id nor body: the user id alone sets the scope of the backfill. It is deferred in
  // the same way as the field migration, with pool and user id copied into the lambda because the
  // caller is gone by the time it runs.
  auto caller = caller_of(state, request);
  return http::defer_to(
      long_work::bulk_writes(), http::OnLeave::RunOn,
      [pool = caller.pool, user_id = caller.user.user_id](std::stop_token) {
        return json_ok(BackfillLinksResponse{relationships::backfill_links_from_row_data(*pool, user_id)});
      });
}

// ---- Groups ------------------------------------------------------------------------------------

http::Response list_groups(const AppState& state, http::Request& request) {
  auto caller = caller_of(state, request);
  return json_ok(models::EntityGroupListResponse{groups::list_groups(*caller.pool, caller.user.user_id)});
}

http::Response create_group(const AppState& state, http::Request& request) {
  auto caller = caller_of(state, request);
  auto body = json_body<models::CreateEntityGroupRequest>(request);
  return json_created(groups::create_group(*caller.pool, caller.user.user_id, body));
}

http::Response get_group(const AppState& state, http::Request& request) {
  auto caller = caller_of(state, request);
  // The group functions that work on one existing group take the id before the user; list_groups
  // and create_group have no id and take the user straight after the pool.
  return json_ok(groups::get_group(*caller.pool, path_id(request), caller.user.user_id));
}

http::Response update_group(const AppState& state, http::Request& request) {
  auto caller = caller_of(state, request);
  auto id = path_id(request);
  auto body = json_body<models::UpdateEntityGroupRequest>(request);
  // Id before user, the reverse of update_entity_type and update_entity_row, although the handlers
  // look alike.
  return json_ok(groups::update_group(*caller.pool, id, caller.user.user_id, body));
}

http::Response delete_group(const AppState& state, http::Request& request) {
  auto caller = caller_of(state, request);
  groups::delete_group(*caller.pool, path_id(request), caller.user.user_id);
  return http::Response::empty(204);
}

// ---- Saved views and bookmarks -----------------------------------------------------------------

http::Response list_saved_views(const AppState& state, http::Request& request) {
  auto caller = caller_of(state, request);
  auto query = http::read_query<SavedViewQuery>(request.query);
  // The context key from the query is passed on as read; the service uses it to choose which of
  // the caller's views to return.
  return json_ok(models::SavedViewListResponse{
      views::list_saved_views(*caller.pool, caller.user.user_id, query.context_key)});
}

http::Response create_saved_view(const AppState& state, http::Request& request) {
  auto caller = caller_of(state, request);
  auto body = json_body<models::CreateSavedViewRequest>(request);
  return json_created(views::create_saved_view(*caller.pool, caller.user.user_id, body));
}

http::Response get_saved_view(const AppState& state, http::Request& request) {
  auto caller = caller_of(state, request);
  return json_ok(views::get_saved_view(*caller.pool, path_id(request), caller.user.user_id));
}

http::Response update_saved_view(const AppState& state, http::Request& request) {
  auto caller = caller_of(state, request);
  auto id = path_id(request);
  auto body = json_body<models::UpdateSavedViewRequest>(request);
  // The view functions follow the group functions in their order: id, user, then body.
  return json_ok(views::update_saved_view(*caller.pool, id, caller.user.user_id, body));
}

http::Response delete_saved_view(const AppState& state, http::Request& request) {
  auto caller = caller_of(state, request);
  views::delete_saved_view(*caller.pool, path_id(request), caller.user.user_id);
  return http::Response::empty(204);
}

http::Response get_view_row_bookmark(const AppState& state, http::Request& request) {
  auto caller = caller_of(state, request);
  auto query = http::read_query<models::ViewRowBookmarkQuery>(request.query);
  auto bookmark = services::view_row_bookmark_service::get_bookmark(*caller.pool, caller.user.user_id,
                                                                    query.context_key, query.view_id);
  // Having no bookmark is an ordinary state, not an error: the client gets 200 with the JSON value
  // null and can parse the body in either case. The check must also stay ahead of the dereference
  // below.
  if (!bookmark) return http::Response::json(200, "null");
  return json_ok(*bookmark);
}

http::Response upsert_view_row_bookmark(const AppState& state, http::Request& request) {
  auto caller = caller_of(state, request);
  auto body = json_body<models::UpsertViewRowBookmarkRequest>(request);
  // Answers through json_ok whether the bookmark was new or replaced, as the route does not ask
  // the service which it was.
  return json_ok(
      services::view_row_bookmark_service::upsert_bookmark(*caller.pool, caller.user.user_id, body));
}

http::Response delete_view_row_bookmark(const AppState& state, http::Request& request) {
  auto caller = caller_of(state, request);
  // Bookmarks have no id in their path. They are addressed by user, context key and view id, and
  // this reads the same query record as get_view_row_bookmark, so what one finds the other
  // removes.
  auto query = http::read_query<models::ViewRowBookmarkQuery>(request.query);
  services::view_row_bookmark_service::delete_bookmark(*caller.pool, caller.user.user_id, query.context_key,
                                                       query.view_id);
  return http::Response::empty(204);
}

// ---- Custom field types -------------------------------------------------------------------------

http::Response list_custom_field_types(const AppState& state, http::Request& request) {
  auto caller = caller_of(state, request);
  return json_ok(models::CustomFieldTypeListResponse{
      field_types::list_custom_field_types(*caller.pool, caller.user.user_id)});
}

http::Response create_custom_field_type(const AppState& state, http::Request& request) {
  auto caller = caller_of(state, request);
  auto body = json_body<models::CreateCustomFieldTypeRequest>(request);
  return json_created(field_types::create_custom_field_type(*caller.pool, caller.user.user_id, body));
}

http::Response get_custom_field_type(const AppState& state, http::Request& request) {
  auto caller = caller_of(state, request);
  return json_ok(field_types::get_custom_field_type(*caller.pool, path_id(request), caller.user.user_id));
}

http::Response update_custom_field_type(const AppState& state, http::Request& request) {
  auto caller = caller_of(state, request);
  auto id = path_id(request);
  auto body = json_body<models::UpdateCustomFieldTypeRequest>(request);
  // Id before user here as well, while create_custom_field_type has the user first.
  return json_ok(field_types::update_custom_field_type(*caller.pool, id, caller.user.user_id, body));
}

http::Response delete_custom_field_type(const AppState& state, http::Request& request) {
  auto caller = caller_of(state, request);
  field_types::delete_custom_field_type(*caller.pool, path_id(request), caller.user.user_id);
  return http::Response::empty(204);
}

// ---- Search ------------------------------------------------------------------------------------

std::optional<std::vector<Uuid>> parse_id_list(const std::optional<std::string>& text) {
  // Splits a comma-separated list and keeps the pieces that parse as UUIDs, in their order and
  // with repeats; the others are dropped without an error. With U1 and U2 as valid ids, "U1,
  // junk,U2" gives [U1, U2]. An absent parameter gives nullopt.
  if (!text) return std::nullopt;
  std::vector<Uuid> ids;
  // A view into the caller's string, shortened from the front as pieces are consumed. No text is
  // copied, and the string must stay unchanged until the loop ends.
  std::string_view rest = *text;
  while (true) {
    const auto comma = rest.find(',');
    // A piece that is not UTF-8 cannot be a UUID.
    const auto piece = rest.substr(0, comma);
    // Validity is checked before trimming and parsing, so neither of them is given broken UTF-8.
    if (platform::text::is_valid_utf8(piece))
      if (auto id = Uuid::parse(platform::text::trim(piece))) ids.push_back(*id);
    // Must come before the step forward. On the last piece comma is npos, and npos + 1 wraps round
    // to 0: remove_prefix would then remove nothing and the loop would read the same piece
    // forever. The last piece itself needs no special case, because substr(0, npos) takes all that
    // is left.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // A list without a single readable id becomes nullopt, just like an absent parameter. Callers
  // therefore never receive an empty vector, and cannot tell these two cases apart.
  if (ids.empty()) return std::nullopt;
  return ids;
}

http::Response global_search(const AppState& state, http::Request& request) {
  auto caller = caller_of(state, request);
  auto query = http::read_query<GlobalSearchQuery>(request.query);
  // Logged for each request whose query could be read, before the search runs, so remaining users
  // of this route show up even if the search then fails.
  platform::log::warn(kTarget, "GET /api/orchestration/search is deprecated; use POST /api/search");
  // Out-of-range values are pulled into range, not refused: no limit gives 20, 0 gives 1 and 500
  // gives 100. The bounds are spelled as std::int64_t because std::clamp needs its three arguments
  // to have one type.
  const std::int64_t limit = std::clamp(query.limit.value_or(20), std::int64_t{1}, std::int64_t{100});
  // A missing or negative offset starts at the first result: -5 becomes 0.
  const std::int64_t offset = std::max(query.offset.value_or(0), std::int64_t{0});

  zarvo_backend::models::search::SearchRequest search;
  // Copied, not moved, because the answer repeats the query text further down.
  search.q = query.q;
  // Limits the shared search to entities, the kind of result this route's answer can express.
  search.scope = {zarvo_backend::models::search::SearchScope::Entities};
  search.entity_type_ids = parse_id_list(query.entity_type_ids);
  search.group_ids = parse_id_list(query.group_ids);
  search.limit = limit;
  search.offset = offset;
  auto page = services::search_service::execute_search(*caller.pool, caller.user.user_id, search);

  models::GlobalSearchResponse out;
  // The search has its copy already, so the text can be moved out; query.q must not be read after
  // this.
  out.query = std::move(query.q);
  for (auto& hit : page.results) {
    // Guards the dereference below: a hit that carries no entity has nothing to fill a result with
    // and is left out.
    if (!hit.entity) continue;
    auto& entity = *hit.entity;
    models::GlobalSearchResult result;
    result.row_id = entity.row_id;
    result.entity_type_id = entity.entity_type_id;
    // From here strings and data are moved out of the page, which is local and whose hits are not
    // read again. The search's label is what this route sends as the type's name.
    result.entity_type_name = std::move(entity.entity_type_label);
    result.group_name = std::move(entity.group_name);
    result.data = std::move(entity.data);
    // Every field that holds the query, in byte order as this route always gave them.
    if (entity.matched_field) result.matching_fields.push_back(std::move(*entity.matched_field));
    for (auto& name : entity.also_matches_in) result.matching_fields.push_back(std::move(name));
    // Merges the main match with the others, so its position no longer shows which was the main
    // one. "title" followed by "body" and "Name" becomes "Name", "body", "title", since upper-case
    // letters come before lower-case ones in byte order.
    std::sort(result.matching_fields.begin(), result.matching_fields.end());
    result.created_at = entity.created_at;
    result.updated_at = entity.updated_at;
    out.results.push_back(std::move(result));
  }
  // The search's own total, not the number of results copied above, which covers this page only.
  out.total_count = page.total_count;
  // Limit and offset are sent back as applied, not as asked for: a client that asked for 500 sees
  // 100 and can step its next offset by the right amount.
  out.limit = limit;
  out.offset = offset;
  // Uses the same adjusted values that were given to the search; the raw ones from the query could
  // misjudge whether another page follows.
  out.has_more = rows::page_has_more(offset, limit, page.total_count);
  return json_ok(out);
}

// Method and path together choose the handler. The names in braces label captures, while the
// handlers read them by position, so a changed pattern has to be matched in the handler it leads
// to.
void register_routes(RouteRegistry& registry) {
  registry.add("GET", "/api/orchestration/entity-types", list_entity_types);
  registry.add("POST", "/api/orchestration/entity-types", create_entity_type);
  registry.add("POST", "/api/orchestration/entity-types/bulk-delete", bulk_delete_entity_types);
  registry.add("GET", "/api/orchestration/entity-types/{id}", get_entity_type);
  registry.add("PATCH", "/api/orchestration/entity-types/{id}", update_entity_type);
  registry.add("DELETE", "/api/orchestration/entity-types/{id}", delete_entity_type);
  registry.add("POST", "/api/orchestration/entity-types/{id}/migrate-field", migrate_entity_type_field);
  registry.add("POST", "/api/orchestration/entity-types/{id}/backfill-defaults", backfill_default_columns);
  registry.add("GET", "/api/orchestration/entity-types/{id}/lock", get_entity_lock);
  registry.add("POST", "/api/orchestration/entity-types/{id}/lock", acquire_entity_lock);
  registry.add("DELETE", "/api/orchestration/entity-types/{id}/lock", release_entity_lock);
  registry.add("GET", "/api/orchestration/entity-types/{id}/rows", list_entity_rows);
  registry.add("POST", "/api/orchestration/entity-types/{id}/rows", create_entity_row);
  registry.add("GET", "/api/orchestration/rows/{id}", get_entity_row);
  registry.add("PATCH", "/api/orchestration/rows/{id}", update_entity_row);
  registry.add("DELETE", "/api/orchestration/rows/{id}", delete_entity_row);
  registry.add("GET", "/api/orchestration/rows/{id}/history", get_row_history);
  registry.add("PATCH", "/api/orchestration/rows/{id}/field-confidence", set_row_field_confidence);
  registry.add("GET", "/api/orchestration/entity-types/{id}/relationships", list_entity_type_relationships);
  registry.add("GET", "/api/orchestration/entity-types/{id}/row-link-counts",
               row_link_counts_for_entity_type);
  registry.add("GET", "/api/orchestration/entity-types/{id}/row-link-pairs", row_link_pairs_for_entity_type);
  registry.add("GET", "/api/orchestration/relationships", list_relationships);
  registry.add("POST", "/api/orchestration/relationships", create_relationship);
  // Shares its shape with relationships/{id}, which is registered below for DELETE only, so the
  // two do not compete. Adding a GET for relationships/{id} would make "counts" fit both patterns.
  registry.add("GET", "/api/orchestration/relationships/counts", relationship_link_counts);
  registry.add("POST", "/api/orchestration/relationships/backfill-links", backfill_reference_links);
  registry.add("DELETE", "/api/orchestration/relationships/{id}", delete_relationship);
  registry.add("POST", "/api/orchestration/relationships/{id}/links", link_rows);
  registry.add("GET", "/api/orchestration/relationships/{id}/links/{source_row_id}", list_linked_rows);
  registry.add("DELETE", "/api/orchestration/relationships/{id}/links/{source_row_id}/{target_row_id}",
               unlink_rows);
  registry.add("GET", "/api/orchestration/groups", list_groups);
  registry.add("POST", "/api/orchestration/groups", create_group);
  registry.add("GET", "/api/orchestration/groups/{id}", get_group);
  registry.add("PATCH", "/api/orchestration/groups/{id}", update_group);
  registry.add("DELETE", "/api/orchestration/groups/{id}", delete_group);
  registry.add("GET", "/api/orchestration/views", list_saved_views);
  registry.add("POST", "/api/orchestration/views", create_saved_view);
  registry.add("GET", "/api/orchestration/views/{id}", get_saved_view);
  registry.add("PATCH", "/api/orchestration/views/{id}", update_saved_view);
  registry.add("DELETE", "/api/orchestration/views/{id}", delete_saved_view);
  registry.add("GET", "/api/orchestration/bookmarks", get_view_row_bookmark);
  // PUT on the collection path, with no id: the body says which bookmark is meant, and sending the
  // same one again addresses the same bookmark.
  registry.add("PUT", "/api/orchestration/bookmarks", upsert_view_row_bookmark);
  registry.add("DELETE", "/api/orchestration/bookmarks", delete_view_row_bookmark);
  registry.add("GET", "/api/orchestration/custom-field-types", list_custom_field_types);
  registry.add("POST", "/api/orchestration/custom-field-types", create_custom_field_type);
  registry.add("GET", "/api/orchestration/custom-field-types/{id}", get_custom_field_type);
  registry.add("PATCH", "/api/orchestration/custom-field-types/{id}", update_custom_field_type);
  registry.add("DELETE", "/api/orchestration/custom-field-types/{id}", delete_custom_field_type);
  registry.add("GET", "/api/orchestration/search", global_search);
}

}  // namespace zarvo_backend::routes::orchestration
