#include "services/search/rag_indexed_targets_service.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "error.hpp"
#include "platform/log.hpp"

namespace zarvo_backend::services::rag_indexed_targets_service {

namespace pg = platform::pg;
namespace bj = boost::json;
using error::AppError;
using platform::Uuid;

namespace {

constexpr std::string_view kTarget = "zarvo_backend::services::rag_indexed_targets_service";

}  // namespace

void enqueue_job(pg::Transaction& tx, std::string_view job_kind, const bj::value& target) {
  try {
    tx.savepoint([&] {
      tx.exec("INSERT INTO rag_ingestion_jobs (job_kind, target_ref) VALUES ($1, $2)",
              {pg::text(job_kind), pg::jsonb(bj::serialize(target))});
    });
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

void enqueue_job(pg::Pool& pool, std::string_view job_kind, const bj::value& target) {
  try {
    pool.exec("INSERT INTO rag_ingestion_jobs (job_kind, target_ref) VALUES ($1, $2)",
              {pg::text(job_kind), pg::jsonb(bj::serialize(target))});
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

void enqueue_for_row_change(pg::Transaction& tx, const Uuid& entity_type_id, const Uuid& row_id,
                            std::string_view change_type, const std::optional<Uuid>& user_id) {
  bool enrolled = false;
  try {
    enrolled = tx.savepoint([&] {
      return tx
          .exec("SELECT EXISTS(SELECT 1 FROM rag_indexed_entity_types WHERE entity_type_id = $1)",
                {pg::uuid(entity_type_id)})
          .one()
          .get<bool>(0);
    });
  } catch (const pg::Error&) {
    return;
  }
  if (!enrolled) return;
  std::string_view job_kind;
  if (change_type == "create" || change_type == "update")
    job_kind = "embed_entity_row";
  else if (change_type == "delete")
    job_kind = "delete_chunks";
  else
    return;
  bj::object target;
  target["row_id"] = row_id.str();
  if (user_id && job_kind == "embed_entity_row") target["user_id"] = user_id->str();
  try {
    enqueue_job(tx, job_kind, target);
    platform::log::debug(kTarget, "[rag] enqueued ingestion job for row {} ({})", row_id.str(), change_type);
  } catch (const AppError& e) {
    platform::log::warn(kTarget, "[rag] failed to enqueue ingestion job for row {} ({}): {}", row_id.str(),
                        change_type, e.display());
  }
}

void enqueue_for_row_change(pg::Pool& pool, const Uuid& entity_type_id, const Uuid& row_id,
                            std::string_view change_type, const std::optional<Uuid>& user_id) {
  try {
    auto tx = pool.begin();
    enqueue_for_row_change(tx, entity_type_id, row_id, change_type, user_id);
    tx.commit();
  } catch (const std::exception& e) {
    platform::log::warn(kTarget, "[rag] failed to enqueue ingestion job for row {} ({}): {}", row_id.str(),
                        change_type, e.what());
  }
}

std::vector<std::string> default_extensions() {
  return {"md", "mdx", "markdown", "txt"};
}

}  // namespace zarvo_backend::services::rag_indexed_targets_service
