// The two backfills: a folder or an entity type expanded into one child job per file or row.
// Each writes its children, its count and its skip records in one transaction, so a failure
// or a kill half-way leaves no partial set behind and a retry does not queue them twice.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "error.hpp"
#include "platform/log.hpp"
#include "platform/pg.hpp"
#include "services/retrieval/rag_folder_walk.hpp"
#include "services/retrieval/rag_ingestion_agent.hpp"
#include "services/retrieval/rag_vector_index.hpp"
#include "services/retrieval/rag_write_guard.hpp"
#include "services/rows/entity_row_service.hpp"

namespace zarvo_backend::services::rag_ingestion_agent {

namespace pg = platform::pg;
namespace bj = boost::json;
namespace walk = rag_folder_walk;
namespace guard = rag_write_guard;
using error::AppError;
using platform::Uuid;

namespace {

constexpr std::string_view kBackfillTarget = "zarvo_backend::services::rag_ingestion_agent";

template <class Fn>
auto backfill_db(Fn&& fn) {
  try {
    return fn();
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

struct Skip {
  std::string location;
  std::string_view reason;
};

}  // namespace

void handle_backfill_folder(pg::Pool& pool, const Uuid& job_id, const bj::value& target_ref) {
  const auto* obj = target_ref.if_object();
  const auto* root_member = obj ? obj->if_contains("root_path") : nullptr;
  if (!root_member || !root_member->is_string()) throw AppError::internal("target_ref missing root_path");
  const std::string root(root_member->get_string());

  // The folder is walked as its enrolment row stands, not as the job was told when queued; a row
  // changed before the children are written (a re-enrolment, an exclusion) is read and walked
  // again, a row gone (a withdrawal) leaves nothing to do.
  constexpr int kWalks = 3;
  for (int walked = 0;; ++walked) {
    const auto folder = guard::read_folder(pool, root);
    if (!folder) {
      platform::log::info(kBackfillTarget, "[rag-ingest] backfill folder {}: no longer enrolled", root);
      return;
    }
    const auto extensions = walk::lowered(folder->extensions);

    if (!walk::folder_present(root)) throw AppError::bad_request("folder does not exist: " + root);
    const auto excludes = walk::ExcludeMatcher::strict(folder->exclude_globs);

    const std::string prefix = walk::folder_prefix(root);
    std::vector<std::string> nested;
    backfill_db([&] {
      for (auto row : pool.exec("SELECT root_path FROM rag_indexed_folders WHERE root_path <> $1 AND "
                                "left(root_path, length($2::text)) = $2::text",
                                {pg::text(root), pg::text(prefix)}))
        nested.push_back(row.get<std::string>(0));
    });

    std::vector<std::string> children;
    std::vector<Skip> skips;
    walk::walk_files(root, folder->recursive, [&](const walk::FolderFile& f) {
      for (const auto& n : nested)
        if (walk::lies_inside(f.location, n)) {
          skips.push_back({f.location, "sub_enrollment"});
          return;
        }
      const std::string ext = walk::extension_of(f.location);
      if (std::find(extensions.begin(), extensions.end(), ext) == extensions.end()) {
        skips.push_back({f.location, "unsupported_extension"});
        return;
      }
      if (!excludes.empty() && excludes.matches(f.relative)) {
        skips.push_back({f.location, "excluded_by_glob"});
        return;
      }
      children.push_back(f.location);
    });

    std::vector<std::string> skip_paths, skip_reasons, dropped;
    for (const auto& s : skips) {
      skip_paths.push_back(s.location);
      skip_reasons.emplace_back(s.reason);
      // A file of a nested enrolment keeps the chunks its own folder gave it.
      if (s.reason != "sub_enrollment") dropped.push_back(s.location);
    }
    const auto cover = guard::write_folder(pool, *folder, [&](const guard::Write& w) {
      w.tx.exec("DELETE FROM rag_skipped_files WHERE folder_path = $1", {pg::text(root)});
      // Children keep the walk's order in the queue: one microsecond apart.
      w.tx.exec(
          "INSERT INTO rag_ingestion_jobs (job_kind, target_ref, parent_job_id, priority, enqueued_at) "
          "SELECT "
          "'embed_file', jsonb_build_object('absolute_path', t.p), $2, COALESCE((SELECT priority FROM "
          "rag_ingestion_jobs WHERE id = $2), 0), now() + (t.n * interval '1 microsecond') FROM "
          "unnest($1::text[]) WITH ORDINALITY AS t(p, n)",
          {pg::text_array(children), pg::uuid(job_id)});
      w.tx.exec("UPDATE rag_ingestion_jobs SET total_count = $2 WHERE id = $1",
                {pg::uuid(job_id), pg::int4(static_cast<std::int32_t>(children.size()))});
      w.tx.exec(
          "INSERT INTO rag_skipped_files (folder_path, file_path, skip_reason) SELECT $1, t.p, t.r FROM "
          "unnest($2::text[], $3::text[]) AS t(p, r)",
          {pg::text(root), pg::text_array(skip_paths), pg::text_array(skip_reasons)});
      if (!dropped.empty()) {
        const pg::Param params[] = {pg::text_array(dropped)};
        w.writer.delete_where("source_kind = 'file' AND source_ref->>'absolute_path' = ANY($1::text[])",
                              params);
      }
    });
    if (cover == guard::Cover::Covered) {
      platform::log::info(kBackfillTarget, "[rag-ingest] backfill folder {} \u2192 enqueued {}, skipped {}",
                          root, children.size(), skips.size());
      return;
    }
    // Changed under the walk again and again: the database error of a busy row, tried later.
    if (walked + 1 == kWalks)
      throw AppError(AppError::Kind::Database, "folder " + root + " kept changing during its backfill");
  }
}

void handle_backfill_entity_type(pg::Pool& pool, const RagIngestionConfig& config, const Uuid& job_id,
                                 const bj::value& target_ref) {
  const Uuid type_id = parse_uuid(target_ref, "entity_type_id");
  if (!backfill_db([&] {
        return pool
            .exec("SELECT EXISTS(SELECT 1 FROM rag_indexed_entity_types WHERE entity_type_id = $1)",
                  {pg::uuid(type_id)})
            .one()
            .get<bool>(0);
      })) {
    platform::log::info(kBackfillTarget, "[rag-ingest] backfill entity_type {}: no longer enrolled",
                        type_id.str());
    return;
  }
  // The rows are listed as the type's owner, whoever runs the worker.
  const auto owner = backfill_db([&] {
    auto row =
        pool.exec("SELECT user_id FROM custom_entity_types WHERE entity_type_id = $1", {pg::uuid(type_id)})
            .maybe_one();
    return row ? row->get<Uuid>(0) : config.user_id;
  });
  const auto rows = entity_row_service::list_entity_rows(pool, owner, type_id);
  platform::log::info(kBackfillTarget, "[rag-ingest] backfill entity_type {} \u2192 enqueuing {} rows",
                      type_id.str(), rows.size());
  std::vector<Uuid> ids;
  ids.reserve(rows.size());
  for (const auto& r : rows) ids.push_back(r.row_id);
  // Written only while the type is still enrolled: a withdrawal ordered before leaves no child.
  guard::write_entity_type(pool, type_id, std::nullopt, [&](const guard::Write& w) {
    w.tx.exec("UPDATE rag_ingestion_jobs SET total_count = $2 WHERE id = $1",
              {pg::uuid(job_id), pg::int4(static_cast<std::int32_t>(ids.size()))});
    w.tx.exec(
        "INSERT INTO rag_ingestion_jobs (job_kind, target_ref, parent_job_id, priority, enqueued_at) SELECT "
        "'embed_entity_row', jsonb_build_object('row_id', t.id::text, 'user_id', $3::text), $2, "
        "COALESCE((SELECT priority FROM rag_ingestion_jobs WHERE id = $2), 0), now() + (t.n * interval '1 "
        "microsecond') FROM unnest($1::uuid[]) WITH ORDINALITY AS t(id, n)",
        {pg::uuid_array(ids), pg::uuid(job_id), pg::text(owner.str())});
  });
}

}  // namespace zarvo_backend::services::rag_ingestion_agent
