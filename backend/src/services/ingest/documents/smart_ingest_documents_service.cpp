/*
 * Lists, marks, locks and deletes a user's document rows and queues new extractions for them.
 * Statements are limited to the owner through a shared condition, so another user's row looks the
 * same as a missing one. Rows with a video id and rows without take separate routes into the job
 * queue, joined in one transaction. Work in several steps commits at its end, so an error on the
 * way leaves before the commit.
 */
#include "services/ingest/documents/smart_ingest_documents_service.hpp"

#include <algorithm>

#include "error.hpp"
#include "platform/pg.hpp"
#include "platform/text.hpp"
#include "services/ingest/smart_ingest_engine.hpp"
#include "services/ingest/smart_ingest_youtube_engine.hpp"

namespace zarvo_backend::services::smart_ingest_documents_service {

ZARVO_JSON_RECORD_IMPL(ListDocumentsQuery,
                       .defaults = {"status", "locked", "reviewed", "q", "limit", "offset"})
ZARVO_JSON_RECORD_IMPL(ListDocumentsResponse)
ZARVO_JSON_RECORD_IMPL(BulkIdsRequest)
ZARVO_JSON_RECORD_IMPL(BulkCountResponse)
ZARVO_JSON_RECORD_IMPL(ReextractManyRequest, .defaults = {"force_vision"})
ZARVO_JSON_RECORD_IMPL(ReextractAllRequest, .defaults = {"scope"})
ZARVO_JSON_RECORD_IMPL(ReextractCountResponse)

namespace pg = platform::pg;
using error::AppError;
using platform::Uuid;

namespace {

// The owner and the four filters of the list, with parameters $1..$5 (status, locked,
// reviewed, q as a literal pattern, owner).
const std::string kListConditions =
    " WHERE ($1::text IS NULL OR last_extraction_status = ANY(string_to_array($1::text, ','))) "
    "AND ($2::bool IS NULL OR (locked_at IS NOT NULL) = $2::bool) "
    "AND ($3::bool IS NULL OR (reviewed_at IS NOT NULL) = $3::bool) "
    "AND ($4::text IS NULL OR source_path ILIKE '%' || $4::text || '%' ESCAPE '\\') AND " +
    smart_ingest_engine::owned_by("user_id", 5);

// A file job's target built by the database from a lineage row `d`, its flag the boolean
// parameter `force_param`.
std::string file_target(std::string_view force_param) {
  return "jsonb_build_object('kind', 'extract_file', 'source_path', d.source_path, 'output_path', "
         "d.extracted_path, 'force_vision', " +
         std::string(force_param) + "::bool)";
}

// The row's owner is the parameter $2.
const std::string kOwner2 = smart_ingest_engine::owned_by("user_id", 2);

// Turns pg::Error into an AppError. An AppError raised inside fn, as delete_document does for a
// missing or busy row, goes through as it is.
template <class Fn>
auto doc_db(Fn&& fn) {
  try {
    return fn();
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

// For statements that end in RETURNING: no row back means that the id is unknown or belongs to
// someone else, and both get the same answer.
ExtractedDocument one_row_or_not_found(const pg::Result& rows) {
  if (rows.empty()) throw AppError::not_found("not found");
  return doc_db([&] { return models::smart_ingest::document_from_row(rows[0]); });
}

// Queues a video job for each row of `rows` (id, video_url, video_id, extracted_path, model)
// inside `tx`. Answers how many.
std::int64_t queue_video_rows(pg::Transaction& tx, const pg::Result& rows,
                              const std::optional<Uuid>& user_id) {
  std::int64_t n = 0;
  // Columns are read by position, so this loop and kVideoColumns must change together. The id in
  // column 0 is not used. The jobs go through the connection of tx and so become visible together
  // with the caller's other inserts.
  for (const auto& r : rows) {
    smart_ingest_youtube_engine::enqueue_extract_youtube_url(
        tx.connection(), r.get<std::string>(1), r.get<std::string>(2), r.get<std::string>(3),
        r.get<std::string>(4), std::nullopt, std::nullopt, user_id);
    ++n;
  }
  return n;
}

// The columns queue_video_rows reads, from rows `d` that have a video id.
constexpr const char* kVideoColumns =
    "SELECT d.id, COALESCE(d.video_url, d.source_path), d.video_id, d.extracted_path, "
    "COALESCE(d.model_used, (SELECT model FROM smart_ingest_youtube_settings WHERE id = 1), "
    "'gemini-2.5-flash') FROM extracted_documents d ";

}  // namespace

ListFilters ListFilters::from_query(const ListDocumentsQuery& query) {
  ListFilters f;
  // An empty string means no filter. Passed on as it is, an empty status would become an empty
  // array in string_to_array and match no row.
  if (query.status && !query.status->empty()) f.status = query.status;
  if (query.q && !query.q->empty()) f.q = query.q;
  f.locked = query.locked;
  f.reviewed = query.reviewed;
  // Out-of-range values are pulled in rather than refused: a limit of 0 becomes 1, 1000 becomes
  // 500, and none gives 50. An offset of -5 becomes 0.
  f.limit = query.limit ? std::clamp<std::int64_t>(*query.limit, 1, 500) : 50;
  f.offset = query.offset ? std::max<std::int64_t>(*query.offset, 0) : 0;
  return f;
}

ListDocumentsResponse list_documents(pg::Pool& pool, const Uuid& owner, const ListFilters& f) {
  std::optional<std::string> pattern;
  // Escapes the wildcards of LIKE, so a percent sign or underscore in the search is matched as
  // itself. The escaping must agree with the backslash named by ESCAPE in kListConditions.
  if (f.q) pattern = platform::text::like_literal(*f.q);
  return doc_db([&] {
    ListDocumentsResponse out;
    // The shared conditions fix $1 to $5, so both statements bind the same first five values in
    // the same order and the page adds $6 and $7. The id breaks ties between equal created_at
    // values; without it such rows could change places from one page to the next.
    const auto rows = pool.exec("SELECT * FROM extracted_documents" + kListConditions +
                                    " ORDER BY created_at DESC, id LIMIT $6 OFFSET $7",
                                {pg::text(f.status), pg::boolean(f.locked), pg::boolean(f.reviewed),
                                 pg::text(pattern), pg::uuid(owner), pg::int8(f.limit), pg::int8(f.offset)});
    out.items.reserve(rows.size());
    for (const auto& r : rows) out.items.push_back(models::smart_ingest::document_from_row(r));
    // Counts every match and not just the page: with 120 matches and a limit of 50, items holds 50
    // rows and total is 120.
    out.total = pool.exec("SELECT COUNT(*) FROM extracted_documents" + kListConditions,
                          {pg::text(f.status), pg::boolean(f.locked), pg::boolean(f.reviewed),
                           pg::text(pattern), pg::uuid(owner)})
                    .one()
                    .get<std::int64_t>(0);
    return out;
  });
}

std::optional<ExtractedDocument> find(pg::Pool& pool, const Uuid& owner, const Uuid& id) {
  const auto rows = doc_db([&] {
    return pool.exec("SELECT * FROM extracted_documents WHERE id = $1 AND " + kOwner2,
                     {pg::uuid(id), pg::uuid(owner)});
  });
  // Unlike the updates below, a missing row is an ordinary answer here and not an error.
  if (rows.empty()) return std::nullopt;
  return doc_db([&] { return models::smart_ingest::document_from_row(rows[0]); });
}

void delete_document(pg::Pool& pool, const Uuid& owner, const Uuid& id) {
  doc_db([&] {
    auto tx = pool.begin();
    // The row lock keeps an extraction from starting on the row between the check and the
    // delete.
    const auto row =
        tx.exec("SELECT extracted_path, last_extraction_status FROM extracted_documents WHERE id = $1 AND " +
                    kOwner2 + " FOR UPDATE",
                {pg::uuid(id), pg::uuid(owner)});
    if (row.empty()) throw AppError::not_found("not found");
    const auto status = row[0].get<std::string>(1);
    // Refused while a job is waiting or at work, since the extraction would otherwise go on for a
    // row that is gone.
    if (status == "pending" || status == "running")
      throw AppError::bad_request("Cannot delete a pending or running job. Stop it first.");
    // Read before the delete, because the jobs are found by this path and not by the document's
    // id.
    const auto path = row[0].get<std::string>(0);
    tx.exec("DELETE FROM extracted_documents WHERE id = $1", {pg::uuid(id)});
    // Matches the output_path that file_target puts into a job's target. It removes jobs in
    // whatever state they are, in the same transaction as the row. Only statements are issued
    // here; the files on disk stay.
    tx.exec("DELETE FROM smart_ingest_jobs WHERE target_ref->>'output_path' = $1", {pg::text(path)});
    tx.commit();
  });
}

ExtractedDocument mark_reviewed(pg::Pool& pool, const Uuid& owner, const Uuid& id, bool reviewed) {
  const auto rows = doc_db([&] {
    // Sets the time without looking at the old value, so marking a reviewed document again moves
    // reviewed_at to now.
    return pool.exec(
        std::string(reviewed ? "UPDATE extracted_documents SET reviewed_at = now(), updated_at = now() "
                               "WHERE id = $1 AND "
                             : "UPDATE extracted_documents SET reviewed_at = NULL, updated_at = now() "
                               "WHERE id = $1 AND ") +
            kOwner2 + " RETURNING *",
        {pg::uuid(id), pg::uuid(owner)});
  });
  return one_row_or_not_found(rows);
}

ExtractedDocument set_locked(pg::Pool& pool, const Uuid& owner, const Uuid& id, bool locked) {
  const auto rows = doc_db([&] {
    // As with the review mark, locking a locked document succeeds and renews locked_at. This is
    // the column write_content checks before it saves.
    return pool.exec(
        std::string(locked ? "UPDATE extracted_documents SET locked_at = now(), updated_at = now() "
                             "WHERE id = $1 AND "
                           : "UPDATE extracted_documents SET locked_at = NULL, updated_at = now() "
                             "WHERE id = $1 AND ") +
            kOwner2 + " RETURNING *",
        {pg::uuid(id), pg::uuid(owner)});
  });
  return one_row_or_not_found(rows);
}

std::int64_t set_locked_bulk(pg::Pool& pool, const Uuid& owner, const std::vector<Uuid>& ids, bool locked) {
  if (ids.empty()) return 0;
  return doc_db([&] {
    // Only rows whose state really changes are touched, so the answer counts changes and an
    // existing lock keeps its time. Locking three ids of which one is locked already answers 2.
    // Ids that are missing or belong to another user are simply not counted.
    return pool
        .exec(std::string(locked ? "UPDATE extracted_documents SET locked_at = now(), updated_at = now() "
                                   "WHERE id = ANY($1) AND locked_at IS NULL AND "
                                 : "UPDATE extracted_documents SET locked_at = NULL, updated_at = now() "
                                   "WHERE id = ANY($1) AND locked_at IS NOT NULL AND ") +
                  kOwner2,
              {pg::uuid_array(ids), pg::uuid(owner)})
        .rows_affected();
  });
}

std::int64_t reextract_many(pg::Pool& pool, const Uuid& owner, const std::vector<Uuid>& ids,
                            bool force_vision) {
  if (ids.empty()) return 0;
  // The alias d is needed as the statement reads from extracted_documents d, and the owner stands
  // at $3 because the ids and the flag come first.
  const std::string mine = smart_ingest_engine::owned_by("d.user_id", 3);
  return doc_db([&] {
    auto tx = pool.begin();
    // The rows are selected and the jobs inserted in one statement. An id given twice still
    // matches its row once and queues one job; locked rows are left out without an error.
    std::int64_t n =
        tx.exec("INSERT INTO smart_ingest_jobs (target_ref, user_id) SELECT " + file_target("$2") +
                    ", $3 FROM extracted_documents d WHERE d.id = ANY($1) AND d.locked_at IS NULL "
                    "AND d.video_id IS NULL AND " +
                    mine,
                {pg::uuid_array(ids), pg::boolean(force_vision), pg::uuid(owner)})
            .rows_affected();
    // The other half of the split on video_id: a row falls under exactly one of the two
    // statements, so none is queued twice. force_vision has no part in video jobs. The model is
    // the row's own, else the one in the YouTube settings, else the fixed default in
    // kVideoColumns.
    const auto videos = tx.exec(std::string(kVideoColumns) +
                                    "WHERE d.id = ANY($1) AND d.locked_at IS NULL AND d.video_id IS NOT NULL "
                                    "AND " +
                                    smart_ingest_engine::owned_by("d.user_id", 2),
                                {pg::uuid_array(ids), pg::uuid(owner)});
    n += queue_video_rows(tx, videos, owner);
    tx.commit();
    return n;
  });
}

std::int64_t reextract_all(pg::Pool& pool, const Uuid& owner, const std::optional<std::string>& scope) {
  // Only one of two fixed fragments enters the statements.
  const std::string which = scope && *scope == "all" ? "TRUE" : "d.locked_at IS NULL";
  return doc_db([&] {
    auto tx = pool.begin();
    // The fragment in which carries no parameters, so the numbering is the same for both scopes:
    // the flag is $1 and the owner $2. File jobs queued this way leave force_vision off.
    std::int64_t n =
        tx.exec("INSERT INTO smart_ingest_jobs (target_ref, user_id) SELECT " + file_target("$1") +
                    ", $2 FROM extracted_documents d WHERE (" + which + ") AND d.video_id IS NULL AND " +
                    smart_ingest_engine::owned_by("d.user_id", 2),
                {pg::boolean(false), pg::uuid(owner)})
            .rows_affected();
    // Only the owner is bound here, hence $1.
    const auto videos =
        tx.exec(std::string(kVideoColumns) + "WHERE (" + which + ") AND d.video_id IS NOT NULL AND " +
                    smart_ingest_engine::owned_by("d.user_id", 1),
                {pg::uuid(owner)});
    // The answer is the sum of both kinds: 7 file rows and 2 video rows give 9.
    n += queue_video_rows(tx, videos, owner);
    tx.commit();
    return n;
  });
}

}  // namespace zarvo_backend::services::smart_ingest_documents_service
