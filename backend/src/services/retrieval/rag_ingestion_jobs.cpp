// Job execution: what one claimed job of each kind does, and how its outcome is recorded.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "error.hpp"
#include "platform/crypto.hpp"
#include "platform/log.hpp"
#include "platform/pg.hpp"
#include "platform/text.hpp"
#include "services/entities/entity_type_service.hpp"
#include "services/retrieval/chunking/rag_chunker_entity.hpp"
#include "services/retrieval/chunking/rag_chunker_markdown.hpp"
#include "services/retrieval/chunking/rag_chunker_plaintext.hpp"
#include "services/retrieval/embedding_service.hpp"
#include "services/retrieval/rag_folder_walk.hpp"
#include "services/retrieval/rag_ingestion_agent.hpp"
#include "services/retrieval/rag_settings_service.hpp"
#include "services/retrieval/rag_vector_index.hpp"
#include "services/retrieval/rag_write_guard.hpp"
#include "services/rows/entity_row_service.hpp"

namespace zarvo_backend::services::rag_ingestion_agent {

namespace pg = platform::pg;
namespace bj = boost::json;
using error::AppError;
using models::orchestration::FieldDefinition;
using models::orchestration::FieldType;
using platform::Uuid;
using rag_write_guard::Cover;

namespace {

constexpr std::string_view kJobsTarget = "zarvo_backend::services::rag_ingestion_agent";

template <class Fn>
auto with_db_errors(Fn&& fn) {
  try {
    return fn();
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

// Thrown out of a job when its stop token fired: nothing is recorded for it.
struct JobInterrupted {};

// A failure worth another attempt: the embedding server's or the database's. Every other failure
// (a file or row that cannot be indexed as it is, a malformed target) ends the job at once.
struct Transient {
  std::string text;
};

// Thrown when the store was reset or switched to another model while the job embedded: nothing
// was written, and the job goes back to the queue if its row is still there.
struct StoreMoved {};

std::vector<float> embed_checked(const models::rag::RagEmbeddingSettings& settings, const std::string& text,
                                 std::stop_token stop) {
  try {
    return embedding_service::embed_text(settings, text, {}, stop);
  } catch (const AppError& e) {
    if (stop.stop_requested()) throw JobInterrupted{};
    throw Transient{e.display()};
  } catch (...) {
    if (stop.stop_requested()) throw JobInterrupted{};
    throw;
  }
}

void delete_file_chunks(rag_vector_index::ChunkWriter& writer, const std::string& location) {
  const pg::Param params[] = {pg::text(location)};
  writer.delete_where("source_kind = 'file' AND source_ref->>'absolute_path' = $1", params);
}

// A file that is not indexed for a reason the skip table records: its chunks and fingerprint
// go, and the skip is recorded under the folder that covers it, in one transaction; a file no
// folder asks for any more records nothing.
void record_unindexable(pg::Pool& pool, const std::string& location, std::string_view reason) {
  const auto cover =
      rag_write_guard::write_file(pool, location, std::nullopt, [&](const rag_write_guard::Write& w) {
        delete_file_chunks(w.writer, location);
        w.tx.exec("DELETE FROM rag_indexed_files WHERE absolute_path = $1", {pg::text(location)});
        w.tx.exec("DELETE FROM rag_skipped_files WHERE file_path = $1", {pg::text(location)});
        w.tx.exec("INSERT INTO rag_skipped_files (folder_path, file_path, skip_reason) VALUES ($1, $2, $3)",
                  {pg::text(w.folder), pg::text(location), pg::text(reason)});
      });
  if (cover == Cover::Covered)
    platform::log::info(kJobsTarget, "[rag-ingest] {} not indexed ({})", location, reason);
}

// A file or row that is gone: its chunks and fingerprint go with it.
void forget_file(pg::Pool& pool, const std::string& location) {
  with_db_errors([&] {
    auto tx = pool.begin();
    rag_vector_index::ChunkWriter writer(pool, tx);
    delete_file_chunks(writer, location);
    tx.exec("DELETE FROM rag_indexed_files WHERE absolute_path = $1", {pg::text(location)});
    writer.commit();
  });
}

void forget_row(pg::Pool& pool, const Uuid& row_id) {
  with_db_errors([&] {
    auto tx = pool.begin();
    rag_vector_index::ChunkWriter writer(pool, tx);
    const pg::Param params[] = {pg::text(row_id.str())};
    writer.delete_where("source_kind = 'entity' AND source_ref->>'row_id' = $1", params);
    tx.exec("DELETE FROM rag_indexed_entity_rows WHERE row_id = $1", {pg::uuid(row_id)});
    writer.commit();
  });
}

// The outcome of a guarded write: a store that moved is the job's to requeue.
void settle(Cover cover) {
  if (cover == Cover::StoreChanged) throw StoreMoved{};
}

// Every chunk embedded, in order, as the rows the index writer inserts.
template <class Chunk>
std::vector<rag_vector_index::NewChunk> embed_all(const models::rag::RagEmbeddingSettings& settings,
                                                  std::vector<Chunk>& chunks, std::string_view source_kind,
                                                  std::stop_token stop) {
  std::vector<rag_vector_index::NewChunk> prepared;
  prepared.reserve(chunks.size());
  for (auto& c : chunks) {
    rag_vector_index::NewChunk n;
    n.source_kind = std::string(source_kind);
    n.embedding = embed_checked(settings, c.content, stop);
    n.source_ref = bj::serialize(c.source_ref);
    n.metadata = bj::serialize(c.metadata);
    n.token_count = c.token_count;
    n.content_hash = std::move(c.content_hash);
    n.content = std::move(c.content);
    prepared.push_back(std::move(n));
  }
  return prepared;
}

void embed_file(pg::Pool& pool, const RagIngestionConfig& config, const bj::value& target,
                std::stop_token stop) {
  const auto* obj = target.if_object();
  const auto* member = obj ? obj->if_contains("absolute_path") : nullptr;
  if (!member || !member->is_string()) throw AppError::internal("target_ref missing absolute_path");
  const std::string location(member->get_string());

  const auto settings = with_db_errors([&] { return rag_settings_service::get_settings(pool); });
  rag_folder_walk::FileRead read;
  try {
    read = rag_folder_walk::read_bounded(location, config.max_file_bytes);
  } catch (const rag_folder_walk::ReadError& e) {
    // A link never leads the index anywhere, in a folder or out of it.
    if (e.code() == ELOOP)
      throw AppError::bad_request("file " + location + " is reached through a symbolic link");
    if (e.vanished()) return forget_file(pool, location);
    platform::log::info(kJobsTarget, "[rag-ingest] failed to read file {}: {}", location, e.what());
    return record_unindexable(pool, location, "read_error");
  }
  if (read.too_large) return record_unindexable(pool, location, "too_large");
  std::string utf8_error;
  if (!platform::text::is_valid_utf8(read.bytes, &utf8_error)) {
    platform::log::info(kJobsTarget, "[rag-ingest] failed to read file {}: {}", location, utf8_error);
    return record_unindexable(pool, location, "read_error");
  }
  // PostgreSQL text holds no NUL: such a file is binary whatever its name says.
  if (read.bytes.find('\0') != std::string::npos) return record_unindexable(pool, location, "binary");
  const std::string file_hash = platform::crypto::sha256_hex(read.bytes);
  const std::string ext = rag_folder_walk::extension_of(location);
  std::vector<rag_chunker_common::FileChunk> chunks;
  if (ext == "md" || ext == "mdx" || ext == "markdown")
    chunks = rag_chunker_markdown::chunk_markdown_file(location, read.bytes);
  else if (ext == "txt" || ext == "org" || ext == "rst")
    chunks = rag_chunker_plaintext::chunk_plaintext_file(location, read.bytes);
  else
    throw AppError::bad_request("unsupported file extension '" + ext + "' for " + location);

  // Every chunk is embedded before anything is written: a failing server keeps the old chunks.
  auto prepared = embed_all(settings, chunks, "file", stop);
  if (stop.stop_requested()) throw JobInterrupted{};
  settle(rag_write_guard::write_file(
      pool, location, settings.store_generation, [&](const rag_write_guard::Write& w) {
        delete_file_chunks(w.writer, location);
        for (const auto& n : prepared) w.writer.insert(n);
        w.tx.exec(
            "INSERT INTO rag_indexed_files (absolute_path, content_hash, mtime, size, last_indexed_at) "
            "VALUES "
            "($1, $2, $3, $4, now()) ON CONFLICT (absolute_path) DO UPDATE SET content_hash = "
            "EXCLUDED.content_hash, mtime = EXCLUDED.mtime, size = EXCLUDED.size, last_indexed_at = "
            "EXCLUDED.last_indexed_at",
            {pg::text(location), pg::text(file_hash), pg::timestamptz(read.state.mtime),
             pg::int8(read.state.size)});
        w.tx.exec(
            "DELETE FROM rag_skipped_files WHERE file_path = $1 AND skip_reason IN ('too_large', 'binary', "
            "'read_error')",
            {pg::text(location)});
      }));
}

void embed_entity_row(pg::Pool& pool, const RagIngestionConfig& config, const bj::value& target,
                      std::stop_token stop) {
  const Uuid row_id = parse_uuid(target, "row_id");
  // The row is read as its owner when the job names one (row writes and backfills do).
  Uuid user = config.user_id;
  if (const auto* obj = target.if_object())
    if (const auto* u = obj->if_contains("user_id"); u && u->is_string())
      if (auto parsed = Uuid::parse(std::string_view(u->get_string()))) user = *parsed;
  const auto settings = with_db_errors([&] { return rag_settings_service::get_settings(pool); });
  // A row or type that is gone takes its chunks with it; there is nothing to try again.
  std::optional<models::orchestration::CustomEntityRow> found;
  std::optional<models::orchestration::CustomEntityType> type;
  try {
    found = entity_row_service::get_entity_row(pool, user, row_id);
    type = entity_type_service::get_entity_type(pool, found->entity_type_id, user);
  } catch (const AppError& e) {
    if (e.kind() != AppError::Kind::NotFound) throw;
    return forget_row(pool, row_id);
  }
  const auto& row = *found;
  std::vector<FieldDefinition> fields;
  try {
    fields = models::orchestration::read_field_definitions(type->field_definitions);
  } catch (const std::exception& e) {
    throw AppError::internal(std::string("bad field_definitions JSON: ") + e.what());
  }
  const std::string display = pick_display_value(row.data, fields);
  auto chunks = rag_chunker_entity::chunk_entity_row(row.row_id, row.entity_type_id, type->name, fields,
                                                     row.data, display);
  auto prepared = embed_all(settings, chunks, "entity", stop);
  if (stop.stop_requested()) throw JobInterrupted{};
  settle(rag_write_guard::write_entity_type(
      pool, row.entity_type_id, settings.store_generation, [&](const rag_write_guard::Write& w) {
        const pg::Param params[] = {pg::text(row_id.str())};
        w.writer.delete_where("source_kind = 'entity' AND source_ref->>'row_id' = $1", params);
        for (const auto& n : prepared) w.writer.insert(n);
        w.tx.exec(
            "INSERT INTO rag_indexed_entity_rows (row_id, source_updated_at, last_indexed_at) VALUES ($1, "
            "$2, "
            "now()) ON CONFLICT (row_id) DO UPDATE SET source_updated_at = EXCLUDED.source_updated_at, "
            "last_indexed_at = EXCLUDED.last_indexed_at",
            {pg::uuid(row_id), pg::timestamptz(row.updated_at)});
      }));
}

std::optional<std::string> string_member(const bj::value& target, std::string_view key) {
  const auto* obj = target.if_object();
  const auto* m = obj ? obj->if_contains(key) : nullptr;
  if (!m || !m->is_string()) return std::nullopt;
  return std::string(m->get_string());
}

void delete_chunks(pg::Pool& pool, const bj::value& target) {
  if (auto row_id = string_member(target, "row_id")) {
    const auto parsed = Uuid::parse(*row_id);
    with_db_errors([&] {
      auto tx = pool.begin();
      rag_vector_index::ChunkWriter writer(pool, tx);
      const pg::Param params[] = {pg::text(*row_id)};
      writer.delete_where("source_kind = 'entity' AND source_ref->>'row_id' = $1", params);
      if (parsed) tx.exec("DELETE FROM rag_indexed_entity_rows WHERE row_id = $1", {pg::uuid(*parsed)});
      writer.commit();
    });
    if (!parsed) throw AppError::internal("invalid row_id " + *row_id + ": invalid UUID text");
    return;
  }
  if (auto location = string_member(target, "absolute_path")) {
    with_db_errors([&] {
      auto tx = pool.begin();
      rag_vector_index::ChunkWriter writer(pool, tx);
      delete_file_chunks(writer, *location);
      tx.exec("DELETE FROM rag_indexed_files WHERE absolute_path = $1", {pg::text(*location)});
      writer.commit();
    });
    return;
  }
  if (auto type_id = string_member(target, "entity_type_id")) {
    with_db_errors([&] {
      auto tx = pool.begin();
      rag_vector_index::ChunkWriter writer(pool, tx);
      tx.exec(
          "DELETE FROM rag_indexed_entity_rows WHERE row_id::text IN (SELECT source_ref->>'row_id' FROM "
          "rag_chunks WHERE source_kind = 'entity' AND source_ref->>'entity_type_id' = $1)",
          {pg::text(*type_id)});
      const pg::Param params[] = {pg::text(*type_id)};
      writer.delete_where("source_kind = 'entity' AND source_ref->>'entity_type_id' = $1", params);
      writer.commit();
    });
    return;
  }
  if (auto folder = string_member(target, "folder_path")) {
    const std::string prefix = rag_folder_walk::root_with_slash(*folder);
    with_db_errors([&] {
      auto tx = pool.begin();
      rag_vector_index::ChunkWriter writer(pool, tx);
      const pg::Param params[] = {pg::text(prefix)};
      writer.delete_where(
          "source_kind = 'file' AND left(source_ref->>'absolute_path', length($1::text)) = $1::text", params);
      tx.exec("DELETE FROM rag_indexed_files WHERE left(absolute_path, length($1::text)) = $1::text",
              {pg::text(prefix)});
      writer.commit();
    });
    return;
  }
  throw AppError::bad_request(
      "target_ref must contain row_id, absolute_path, entity_type_id, or folder_path");
}

void dispatch(pg::Pool& pool, const RagIngestionConfig& config, const IngestionJob& job,
              std::stop_token stop) {
  if (job.job_kind == "embed_file") return embed_file(pool, config, job.target_ref, stop);
  if (job.job_kind == "embed_entity_row") return embed_entity_row(pool, config, job.target_ref, stop);
  if (job.job_kind == "delete_chunks") return delete_chunks(pool, job.target_ref);
  if (job.job_kind == "backfill_folder") return handle_backfill_folder(pool, job.id, job.target_ref);
  if (job.job_kind == "backfill_entity_type")
    return handle_backfill_entity_type(pool, config, job.id, job.target_ref);
  throw AppError::internal("unknown job_kind: " + job.job_kind);
}

std::string seconds_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace

Uuid parse_uuid(const bj::value& target_ref, std::string_view key) {
  const auto* obj = target_ref.if_object();
  const auto* m = obj ? obj->if_contains(key) : nullptr;
  if (!m || !m->is_string()) throw AppError::internal("target_ref missing " + std::string(key));
  const std::string_view text(m->get_string());
  auto parsed = Uuid::parse(text);
  if (!parsed)
    throw AppError::internal("invalid uuid in target_ref." + std::string(key) + ": invalid UUID text '" +
                             std::string(text) + "'");
  return *parsed;
}

std::string pick_display_value(const bj::value& data, const std::vector<FieldDefinition>& fields) {
  const auto* obj = data.if_object();
  if (!obj || obj->empty()) return "(untitled)";
  for (const auto& f : fields) {
    if (f.field_type != FieldType::Text && f.field_type != FieldType::RichText) continue;
    const auto* v = obj->if_contains(f.name);
    if (!v || !v->is_string()) return "(untitled)";
    const auto trimmed = platform::text::trim(std::string_view(v->get_string()));
    if (trimmed.empty()) return "(untitled)";
    return std::string(trimmed);
  }
  return "(untitled)";
}

JobResult run_dequeued_job(pg::Pool& pool, const RagIngestionConfig& config, const IngestionJob& job,
                           std::stop_token stop) {
  std::optional<std::string> failure;
  bool retryable = false;
  try {
    dispatch(pool, config, job, stop);
  } catch (const JobInterrupted&) {
    return {JobResult::Kind::Interrupted};
  } catch (const StoreMoved&) {
    // Embedded for a store that was reset or switched since: queued again when its row is still
    // there (a reset empties the queue), to embed with the settings of the store as it is now.
    with_db_errors([&] {
      pool.exec("UPDATE rag_ingestion_jobs SET status = 'queued', started_at = NULL WHERE id = $1",
                {pg::uuid(job.id)});
    });
    platform::log::info(kJobsTarget,
                        "[rag-ingest] job {} ({}) embedded for a store changed since; queued again",
                        job.id.str(), job.job_kind);
    return {JobResult::Kind::Retry, std::chrono::milliseconds(0)};
  } catch (const Transient& e) {
    failure = e.text;
    retryable = true;
  } catch (const AppError& e) {
    failure = e.display();
    retryable = e.kind() == AppError::Kind::Database;
  } catch (const std::exception& e) {
    failure = AppError::internal(e.what()).display();
  }
  if (failure && stop.stop_requested()) return {JobResult::Kind::Interrupted};

  if (!failure) {
    with_db_errors([&] {
      auto tx = pool.begin();
      tx.exec(
          "UPDATE rag_ingestion_jobs SET status = 'done', finished_at = now(), error = NULL WHERE id = $1",
          {pg::uuid(job.id)});
      if (job.parent_job_id)
        tx.exec("UPDATE rag_ingestion_jobs SET completed_count = completed_count + 1 WHERE id = $1",
                {pg::uuid(*job.parent_job_id)});
      tx.commit();
    });
    platform::log::debug(kJobsTarget, "[rag-ingest] job {} ({}) done", job.id.str(), job.job_kind);
    return {JobResult::Kind::Done};
  }

  const std::int32_t attempts = job.attempts + 1;
  if (retryable && attempts < config.max_attempts) {
    const auto wait = config.retry_unit * (std::int64_t{1} << std::min(attempts, 20));
    with_db_errors([&] {
      pool.exec(
          "UPDATE rag_ingestion_jobs SET status = 'queued', started_at = NULL, attempts = $2, error = $3 "
          "WHERE id "
          "= $1",
          {pg::uuid(job.id), pg::int4(attempts), pg::text(*failure)});
    });
    platform::log::warn(kJobsTarget, "[rag-ingest] job {} ({}) attempt {}/{} failed, retrying after {}: {}",
                        job.id.str(), job.job_kind, attempts, config.max_attempts, seconds_text(wait),
                        *failure);
    return {JobResult::Kind::Retry, wait};
  }
  with_db_errors([&] {
    pool.exec(
        "UPDATE rag_ingestion_jobs SET status = 'failed', finished_at = now(), attempts = $2, error = $3 "
        "WHERE id "
        "= $1",
        {pg::uuid(job.id), pg::int4(attempts), pg::text(*failure)});
  });
  platform::log::error(kJobsTarget, "[rag-ingest] job {} ({}) FAILED after {} attempts: {}", job.id.str(),
                       job.job_kind, attempts, *failure);
  return {JobResult::Kind::Failed};
}

}  // namespace zarvo_backend::services::rag_ingestion_agent
