// The /api/rag routes of administration: the queue's health and the store's metrics, the
// requeue of failed jobs and the clearing of the queue, the enrolment of entity types and
// folders with the targets view, the lifting of a target's jobs, one row's state, and the
// per-file listing, states and actions of an enrolled folder. They write enrolment rows and
// queue jobs; the ingestion worker does the work.

#include <cstdlib>

#include <boost/json/value.hpp>

#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "connection_registry.hpp"
#include "database_errors.hpp"
#include "long_work.hpp"
#include "models/rag_admin.hpp"
#include "platform/json_record.hpp"
#include "routes/handler_support.hpp"
#include "routes/retrieval/rag.hpp"
#include "services/retrieval/embedding_service.hpp"
#include "services/retrieval/rag_folder_files_service.hpp"
#include "services/retrieval/rag_metrics_service.hpp"
#include "services/retrieval/rag_settings_service.hpp"
#include "services/search/rag_indexed_targets_service.hpp"

namespace zarvo_backend::routes::rag {

namespace http = platform::http;
namespace pg = platform::pg;
namespace targets = services::rag_indexed_targets_service;
namespace files = services::rag_folder_files_service;
using error::with_database_errors;
using platform::Uuid;
using namespace models::rag;

namespace {

// The member names of these small records are also the names used in the JSON or the query string,
// so renaming a member changes what clients send or receive.
struct RetryFailedResponse {
  std::uint64_t retried = 0;
};
// The description lists the members by hand. A member added to the struct must be added here too,
// or the conversion will not know of it.
BOOST_DESCRIBE_STRUCT(RetryFailedResponse, (), (retried))
ZARVO_JSON_RECORD(RetryFailedResponse)
ZARVO_JSON_RECORD_IMPL(RetryFailedResponse)

struct ClearQueueResponse {
  std::uint64_t cleared = 0;
};
BOOST_DESCRIBE_STRUCT(ClearQueueResponse, (), (cleared))
ZARVO_JSON_RECORD(ClearQueueResponse)
ZARVO_JSON_RECORD_IMPL(ClearQueueResponse)

struct RowStatusQuery {
  // The other half of a row's identity: the row id comes from the path and its type from the query
  // string.
  Uuid type_id;
};
BOOST_DESCRIBE_STRUCT(RowStatusQuery, (), (type_id))
ZARVO_JSON_RECORD(RowStatusQuery)
ZARVO_JSON_RECORD_IMPL(RowStatusQuery)

struct UnenrollFolderQuery {
  // Names the folder in the query string, as the DELETE route reads no body.
  std::string root_path;
};
BOOST_DESCRIBE_STRUCT(UnenrollFolderQuery, (), (root_path))
ZARVO_JSON_RECORD(UnenrollFolderQuery)
ZARVO_JSON_RECORD_IMPL(UnenrollFolderQuery)

struct FolderFilesQuery {
  std::string root_path;
  // The optional members keep "not given" apart from an empty text or a zero. No defaults are
  // filled in here; the service receives them as they are.
  std::optional<std::string> kind;
  std::optional<std::string> q;
  std::optional<std::int64_t> offset;
  std::optional<std::int64_t> limit;
};
BOOST_DESCRIBE_STRUCT(FolderFilesQuery, (), (root_path, kind, q, offset, limit))
ZARVO_JSON_RECORD(FolderFilesQuery)
ZARVO_JSON_RECORD_IMPL(FolderFilesQuery)

struct FileStatusesQuery {
  std::string dir;
};
BOOST_DESCRIBE_STRUCT(FileStatusesQuery, (), (dir))
ZARVO_JSON_RECORD(FileStatusesQuery)
ZARVO_JSON_RECORD_IMPL(FileStatusesQuery)

struct PrioritiseTargetResponse {
  std::int64_t boosted_count = 0;
};
BOOST_DESCRIBE_STRUCT(PrioritiseTargetResponse, (), (boosted_count))
ZARVO_JSON_RECORD(PrioritiseTargetResponse)
ZARVO_JSON_RECORD_IMPL(PrioritiseTargetResponse)

std::int64_t count_of(pg::Pool& pool, const char* sql) {
  // Expects SQL that gives exactly one row with a bigint in its first column. A COUNT without
  // grouping meets this even on an empty table, where it gives 0. The text is run as it stands,
  // with no parameters, so callers pass complete literals.
  return with_database_errors([&] { return pool.exec(sql).one().get<std::int64_t>(0); });
}

}  // namespace

// Gives the longest wait for the embedding provider's probe. The variable is read on each call,
// and anything but a positive whole number of milliseconds falls back to two seconds.
std::chrono::milliseconds probe_limit() {
  // The second test skips a variable that is set but empty, which then counts as unset.
  if (const char* value = std::getenv("ZARVO_RAG_PROBE_TIMEOUT_MS"); value && *value) {
    char* end = nullptr;
    const long ms = std::strtol(value, &end, 10);
    // The end pointer must have reached the terminator, so the whole text has to be a number.
    // "1500" gives 1500 ms; "1500ms" stops at the "m" and falls back to two seconds, as do "0" and
    // "-5".
    if (end && *end == '\0' && ms > 0) return std::chrono::milliseconds(ms);
  }
  return std::chrono::seconds(2);
}

// Reports on the queue as a whole: the user id is not used, so the counts cover the jobs of all
// users. The queries and the probe run in the deferred closure, which keeps the pool alive through
// its own shared pointer.
http::Response get_rag_health(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  auth::from_request_parts(request, state);
  // The probe may wait its whole limit: that wait holds neither a handler slot nor a connection.
  return http::defer_to(long_work::searches(), http::OnLeave::Stop, [pool](std::stop_token stop) {
    RagHealthResponse out;
    // The three counts are separate queries, not one snapshot. A job that starts between the first
    // and the second is counted both as queued and as running, so their sum is only approximate.
    out.queue_depth =
        count_of(*pool, "SELECT COUNT(*)::bigint FROM rag_ingestion_jobs WHERE status = 'queued'");
    out.running_jobs =
        count_of(*pool, "SELECT COUNT(*)::bigint FROM rag_ingestion_jobs WHERE status = 'running'");
    out.failed_jobs =
        count_of(*pool, "SELECT COUNT(*)::bigint FROM rag_ingestion_jobs WHERE status = 'failed'");
    // The return type is spelled out because the two returns below have different types, an empty
    // optional and a string.
    out.last_error = with_database_errors([&]() -> std::optional<std::string> {
      const auto row =
          pool->exec(
                  "SELECT error FROM rag_ingestion_jobs WHERE status = 'failed' AND error IS NOT NULL "
                  "ORDER BY finished_at DESC LIMIT 1")
              .maybe_one();
      // No row means that no job has failed, or that none of the failed ones recorded a message.
      // The query leaves out NULL messages, so the string read below always has a value.
      if (!row) return std::nullopt;
      return row->get<std::string>(0);
    });
    // The probe comes after the counts, so the figures above may be older than the answer by up to
    // the length of the wait. This is the last use of the stop token, so it can be moved.
    out.embedding_provider_reachable =
        services::embedding_service::is_provider_reachable(*pool, probe_limit(), std::move(stop));
    // The pause flag is treated as optional information: a database error here gives "not paused"
    // and the rest of the report still goes out, while an error in the queries above fails the
    // whole request.
    try {
      const auto row =
          pool->exec("SELECT worker_paused FROM rag_embedding_settings WHERE id = 1").maybe_one();
      // The row is tested first, so a missing settings row reads as not paused and the column is
      // never read from nothing.
      out.worker_paused = row && row->get<bool>(0);
    } catch (const pg::Error&) {
      out.worker_paused = false;
    }
    return json_ok(out);
  });
}

http::Response get_rag_metrics(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto caller = auth::from_request_parts(request, state);
  // Unlike the health report, the metrics are asked for with the caller's user id, and they are
  // computed within the handler.
  return json_ok(services::rag_metrics_service::get_rag_metrics(*pool, caller.user_id));
}

http::Response retry_failed(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto caller = auth::from_request_parts(request, state);
  const auto retried = targets::retry_failed_jobs(*pool, caller.user_id);
  // The cast gives the count the unsigned type of the response member; braces would refuse an
  // implicit narrowing from a signed value. It relies on the count not being negative.
  return json_ok(RetryFailedResponse{static_cast<std::uint64_t>(retried)});
}

http::Response clear_queue(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto caller = auth::from_request_parts(request, state);
  // Takes the caller's user id, so the service can limit the clearing to that user, and needs no
  // further input from the request.
  const auto cleared = targets::clear_queued_jobs(*pool, caller.user_id);
  return json_ok(ClearQueueResponse{static_cast<std::uint64_t>(cleared)});
}

http::Response get_indexed_targets(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto caller = auth::from_request_parts(request, state);
  return json_ok(targets::get_indexed_targets_view(*pool, caller.user_id));
}

http::Response enroll_entity_type(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto caller = auth::from_request_parts(request, state);
  const auto body = json_body<EnrollEntityTypeRequest>(request);
  // Enrolment answers 200 with the service's result, while removing an enrolment below answers 204
  // with no body.
  return json_ok(targets::enroll_entity_type(*pool, caller.user_id, body.entity_type_id));
}

http::Response unenroll_entity_type(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto caller = auth::from_request_parts(request, state);
  // The route has a single placeholder, which is read as a UUID. Text that is no UUID is refused
  // before the service is called.
  const auto id = http::read_path<Uuid>(request.captures);
  targets::unenroll_entity_type(*pool, caller.user_id, id);
  return http::Response::empty(204);
}

http::Response reindex_row(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto caller = auth::from_request_parts(request, state);
  const auto body = json_body<ReindexRowRequest>(request);
  // The type id goes before the row id here and in the status call below.
  targets::reindex_row(*pool, caller.user_id, body.entity_type_id, body.row_id);
  return http::Response::empty(204);
}

http::Response get_row_status(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto caller = auth::from_request_parts(request, state);
  const auto row_id = http::read_path<Uuid>(request.captures);
  const auto query = http::read_query<RowStatusQuery>(request.query);
  // Both ids have the same type, so swapping them would still compile and would ask about the
  // wrong row.
  return json_ok(targets::get_row_status(*pool, caller.user_id, query.type_id, row_id));
}

http::Response enroll_folder(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  auth::from_request_parts(request, state);
  const auto body = json_body<EnrollFolderRequest>(request);
  // Folders are enrolled without a user id, in contrast to entity types, so the call does not tell
  // the service who asked.
  return json_ok(targets::enroll_folder(*pool, body));
}

http::Response unenroll_folder(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  auth::from_request_parts(request, state);
  const auto query = http::read_query<UnenrollFolderQuery>(request.query);
  // The path must name the folder as the service knows it; it is passed on without any change made
  // here.
  targets::unenroll_folder(*pool, query.root_path);
  return http::Response::empty(204);
}

http::Response prioritise_target(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto caller = auth::from_request_parts(request, state);
  const auto body = json_body<PrioritiseTargetRequest>(request);
  // The target is either a folder or an entity type, and only the second call takes the user id.
  // The last branch assumes an entity type, so a third kind of target would make std::get throw
  // std::bad_variant_access until it gets a branch of its own.
  const std::int64_t boosted =
      std::holds_alternative<FolderTarget>(body.target)
          ? targets::prioritise_folder(*pool, std::get<FolderTarget>(body.target).root_path)
          : targets::prioritise_entity_type(*pool, caller.user_id,
                                            std::get<EntityTypeTarget>(body.target).entity_type_id);
  return json_ok(PrioritiseTargetResponse{boosted});
}

http::Response get_folder_files(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  auth::from_request_parts(request, state);
  const auto query = http::read_query<FolderFilesQuery>(request.query);
  // The braces fill the filter by position, so their order must follow the order of its members.
  // With only root_path and limit=20 in the query, the filter gets three empty optionals and then
  // 20.
  return json_ok(
      files::get_folder_files(*pool, query.root_path, {query.kind, query.q, query.offset, query.limit}));
}

http::Response get_file_statuses(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  auth::from_request_parts(request, state);
  const auto query = http::read_query<FileStatusesQuery>(request.query);
  // Looks files up by directory, where the listing above starts from the root path of a folder.
  return json_ok(files::get_file_statuses(*pool, query.dir));
}

http::Response exclude_file(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  auth::from_request_parts(request, state);
  // The body is parsed while the argument is built, after the pool and the caller, so this keeps
  // the same order of failures as the handlers with a named body. The two file actions below do
  // the same.
  files::exclude_file(*pool, json_body<FileActionRequest>(request));
  return http::Response::empty(204);
}

http::Response reindex_file(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  auth::from_request_parts(request, state);
  files::reindex_file(*pool, json_body<FileActionRequest>(request));
  return http::Response::empty(204);
}

http::Response retry_skipped_file(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  auth::from_request_parts(request, state);
  files::retry_skipped_file(*pool, json_body<FileActionRequest>(request));
  return http::Response::empty(204);
}

// Called at the end of the area's own registration. Each pair of method and path must match the
// route table exactly, or the registry throws.
void register_admin_routes(RouteRegistry& registry) {
  registry.add("GET", "/api/rag/health", get_rag_health);
  registry.add("GET", "/api/rag/metrics", get_rag_metrics);
  registry.add("POST", "/api/rag/retry_failed", retry_failed);
  registry.add("DELETE", "/api/rag/queue", clear_queue);
  registry.add("GET", "/api/rag/indexed_targets", get_indexed_targets);
  registry.add("POST", "/api/rag/indexed_entity_types", enroll_entity_type);
  // Shares its base path with the enrolment above, but names the type in the path, whereas a
  // folder is removed through the query string since its path contains slashes.
  registry.add("DELETE", "/api/rag/indexed_entity_types/{entity_type_id}", unenroll_entity_type);
  registry.add("POST", "/api/rag/reindex_row", reindex_row);
  registry.add("GET", "/api/rag/row_status/{row_id}", get_row_status);
  registry.add("POST", "/api/rag/indexed_folders", enroll_folder);
  registry.add("DELETE", "/api/rag/indexed_folders", unenroll_folder);
  registry.add("POST", "/api/rag/targets/prioritise", prioritise_target);
  registry.add("GET", "/api/rag/folders/files", get_folder_files);
  registry.add("GET", "/api/rag/file_statuses", get_file_statuses);
  registry.add("POST", "/api/rag/files/exclude", exclude_file);
  registry.add("POST", "/api/rag/files/reindex", reindex_file);
  registry.add("POST", "/api/rag/files/retry_skipped", retry_skipped_file);
}

}  // namespace zarvo_backend::routes::rag
