#pragma once
// The document store's queries: the filtered, paged list of lineage rows, their deletion
// with the jobs of their output, the review marks, the locks, and re-extraction of chosen or
// all documents. A video's row is queued again as a video job, never as a file job.
//
//   ListFilters f;
//   f.status = "failed,stopped";
//   auto page = smart_ingest_documents_service::list_documents(pool, f);

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "models/ingest/smart_ingest.hpp"
#include "platform/json_record.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::services::smart_ingest_documents_service {

using models::smart_ingest::ExtractedDocument;

// The query string of the list.
struct ListDocumentsQuery {
  std::optional<std::string> status;
  std::optional<bool> locked;
  std::optional<bool> reviewed;
  std::optional<std::string> q;
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;
};
BOOST_DESCRIBE_STRUCT(ListDocumentsQuery, (), (status, locked, reviewed, q, limit, offset))
ZARVO_JSON_RECORD(ListDocumentsQuery)

struct ListFilters {
  std::optional<std::string> status;  // comma-separated, compared exactly
  std::optional<bool> locked;
  std::optional<bool> reviewed;
  std::optional<std::string> q;  // case-insensitive fragment of source_path
  std::int64_t limit = 50;       // 1..500
  std::int64_t offset = 0;
  // The query normalised: limit 50 when absent, clamped to 1..500; offset at least 0; an
  // empty status or q counts as absent.
  static ListFilters from_query(const ListDocumentsQuery& query);
};

struct ListDocumentsResponse {
  std::vector<ExtractedDocument> items;
  std::int64_t total = 0;
};
BOOST_DESCRIBE_STRUCT(ListDocumentsResponse, (), (items, total))
ZARVO_JSON_RECORD(ListDocumentsResponse)

struct BulkIdsRequest {
  std::vector<platform::Uuid> ids;
};
BOOST_DESCRIBE_STRUCT(BulkIdsRequest, (), (ids))
ZARVO_JSON_RECORD(BulkIdsRequest)

struct BulkCountResponse {
  std::int64_t affected = 0;
};
BOOST_DESCRIBE_STRUCT(BulkCountResponse, (), (affected))
ZARVO_JSON_RECORD(BulkCountResponse)

struct ReextractManyRequest {
  std::vector<platform::Uuid> ids;
  bool force_vision = false;
};
BOOST_DESCRIBE_STRUCT(ReextractManyRequest, (), (ids, force_vision))
ZARVO_JSON_RECORD(ReextractManyRequest)

struct ReextractAllRequest {
  std::optional<std::string> scope;
};
BOOST_DESCRIBE_STRUCT(ReextractAllRequest, (), (scope))
ZARVO_JSON_RECORD(ReextractAllRequest)

struct ReextractCountResponse {
  std::int64_t enqueued = 0;
};
BOOST_DESCRIBE_STRUCT(ReextractCountResponse, (), (enqueued))
ZARVO_JSON_RECORD(ReextractCountResponse)

// Every function works on the rows of `owner` only (another user's row is missing) and throws
// AppError: not_found "not found" for a missing row, database for a failed statement. `q`
// matches a part of the source path literally ("_" and "%" are no wildcards).
ListDocumentsResponse list_documents(platform::pg::Pool& pool, const platform::Uuid& owner,
                                     const ListFilters& filters);
// The row, or none.
std::optional<ExtractedDocument> find(platform::pg::Pool& pool, const platform::Uuid& owner,
                                      const platform::Uuid& id);
// Removes the row and every job aimed at its output, in one transaction; files stay. A
// pending or running row is refused (bad_request).
void delete_document(platform::pg::Pool& pool, const platform::Uuid& owner, const platform::Uuid& id);

ExtractedDocument mark_reviewed(platform::pg::Pool& pool, const platform::Uuid& owner,
                                const platform::Uuid& id, bool reviewed);
// Locks (re-stamping a locked row) or unlocks one row.
ExtractedDocument set_locked(platform::pg::Pool& pool, const platform::Uuid& owner, const platform::Uuid& id,
                             bool locked);
// Locks the unlocked (or unlocks the locked) rows among `ids`; answers how many changed. No
// statement runs for an empty list.
std::int64_t set_locked_bulk(platform::pg::Pool& pool, const platform::Uuid& owner,
                             const std::vector<platform::Uuid>& ids, bool locked);

// Queues a job (for `owner`) for each unlocked row among `ids` (each row once). Answers the
// jobs queued.
std::int64_t reextract_many(platform::pg::Pool& pool, const platform::Uuid& owner,
                            const std::vector<platform::Uuid>& ids, bool force_vision);
// Queues a job for every row ("all") or every unlocked row (any other scope, or none), in one
// transaction. Answers the jobs queued.
std::int64_t reextract_all(platform::pg::Pool& pool, const platform::Uuid& owner,
                           const std::optional<std::string>& scope);

}  // namespace zarvo_backend::services::smart_ingest_documents_service
