// The two backfills: a folder or an entity type expanded into one child job per file or row.
// Each writes its children, its count and its skip records in one transaction, so a failure
// or a kill half-way leaves no partial set behind and a retry does not queue them twice.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <filesystem>

#include "error.hpp"
#include "platform/log.hpp"
#include "platform/pg.hpp"
#include "services/retrieval/rag_folder_walk.hpp"
#include "services/retrieval/rag_ingestion_agent.hpp"
#include "services/retrieval/rag_vector_index.hpp"
#include "services/rows/entity_row_service.hpp"
#include "services/search/rag_indexed_targets_service.hpp"

namespace zarvo_backend::services::rag_ingestion_agent {

namespace pg = platform::pg;
namespace bj = boost::json;
namespace walk = rag_folder_walk;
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

std::vector<std::string> strings_of(const bj::value* v, bool lower) {
  std::vector<std::string> out;
  if (!v || !v->is_array()) return out;
  for (const auto& item : v->get_array()) {
    if (!item.is_string()) continue;
    std::string s(item.get_string());
    if (lower)
      for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out.push_back(std::move(s));
  }
  return out;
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
  bool recursive = true;
  if (const auto* r = obj->if_contains("recursive"); r && r->is_bool()) recursive = r->get_bool();
  const auto* ext_member = obj->if_contains("extensions");
  const auto extensions = ext_member && ext_member->is_array()
                              ? strings_of(ext_member, true)
                              : rag_indexed_targets_service::default_extensions();
  const auto patterns = strings_of(obj->if_contains("exclude_globs"), false);

  std::error_code ec;
  (void)std::filesystem::status(root, ec);
  if (ec || !std::filesystem::exists(root, ec)) throw AppError::bad_request("folder does not exist: " + root);
  const auto excludes = walk::ExcludeMatcher::strict(patterns);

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
  walk::walk_files(root, recursive, [&](const walk::FolderFile& f) {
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
  backfill_db([&] {
    auto tx = pool.begin();
    rag_vector_index::ChunkWriter writer(pool, tx);
    tx.exec("DELETE FROM rag_skipped_files WHERE folder_path = $1", {pg::text(root)});
    // Children keep the walk's order in the queue: one microsecond apart.
    tx.exec(
        "INSERT INTO rag_ingestion_jobs (job_kind, target_ref, parent_job_id, priority, enqueued_at) SELECT "
        "'embed_file', jsonb_build_object('absolute_path', t.p), $2, COALESCE((SELECT priority FROM "
        "rag_ingestion_jobs WHERE id = $2), 0), now() + (t.n * interval '1 microsecond') FROM "
        "unnest($1::text[]) "
        "WITH ORDINALITY AS t(p, n)",
        {pg::text_array(children), pg::uuid(job_id)});
    tx.exec("UPDATE rag_ingestion_jobs SET total_count = $2 WHERE id = $1",
            {pg::uuid(job_id), pg::int4(static_cast<std::int32_t>(children.size()))});
    tx.exec(
        "INSERT INTO rag_skipped_files (folder_path, file_path, skip_reason) SELECT $1, t.p, t.r FROM "
        "unnest($2::text[], $3::text[]) AS t(p, r)",
        {pg::text(root), pg::text_array(skip_paths), pg::text_array(skip_reasons)});
    if (!dropped.empty()) {
      const pg::Param params[] = {pg::text_array(dropped)};
      writer.delete_where("source_kind = 'file' AND source_ref->>'absolute_path' = ANY($1::text[])", params);
    }
    writer.commit();
  });
  platform::log::info(kBackfillTarget, "[rag-ingest] backfill folder {} \u2192 enqueued {}, skipped {}", root,
                      children.size(), skips.size());
}

void handle_backfill_entity_type(pg::Pool& pool, const RagIngestionConfig& config, const Uuid& job_id,
                                 const bj::value& target_ref) {
  const Uuid type_id = parse_uuid(target_ref, "entity_type_id");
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
  backfill_db([&] {
    auto tx = pool.begin();
    tx.exec("UPDATE rag_ingestion_jobs SET total_count = $2 WHERE id = $1",
            {pg::uuid(job_id), pg::int4(static_cast<std::int32_t>(ids.size()))});
    tx.exec(
        "INSERT INTO rag_ingestion_jobs (job_kind, target_ref, parent_job_id, priority, enqueued_at) SELECT "
        "'embed_entity_row', jsonb_build_object('row_id', t.id::text, 'user_id', $3::text), $2, "
        "COALESCE((SELECT priority FROM rag_ingestion_jobs WHERE id = $2), 0), now() + (t.n * interval '1 "
        "microsecond') FROM unnest($1::uuid[]) WITH ORDINALITY AS t(id, n)",
        {pg::uuid_array(ids), pg::uuid(job_id), pg::text(owner.str())});
    tx.commit();
  });
}

}  // namespace zarvo_backend::services::rag_ingestion_agent
