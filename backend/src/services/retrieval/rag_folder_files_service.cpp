#include "services/retrieval/rag_folder_files_service.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "database_errors.hpp"
#include "error.hpp"
#include "platform/pg.hpp"

namespace zarvo_backend::services::rag_folder_files_service {

namespace pg = platform::pg;
using error::AppError;
using error::with_database_errors;

void enqueue_job(pg::Pool& pool, std::string_view job_kind, const boost::json::value& target) {
  with_database_errors([&] {
    pool.exec("INSERT INTO rag_ingestion_jobs (job_kind, target_ref) VALUES ($1, $2)",
              {pg::text(job_kind), pg::jsonb(boost::json::serialize(target))});
  });
}

void require_enrolled(pg::Pool& pool, std::string_view root) {
  const bool enrolled = with_database_errors([&] {
    return pool
        .exec("SELECT EXISTS(SELECT 1 FROM rag_indexed_folders WHERE root_path = $1)", {pg::text(root)})
        .one()
        .get<bool>(0);
  });
  if (!enrolled) throw AppError::not_found("not found");
}

std::string join_inside_root(std::string_view root, std::string_view relative) {
  if (relative.empty()) throw AppError::bad_request("relative_path is empty");
  if (relative.front() == '/') throw AppError::bad_request("relative_path must be relative, not absolute");
  for (std::size_t start = 0; start <= relative.size();) {
    const std::size_t end = std::min(relative.find('/', start), relative.size());
    const std::string_view segment = relative.substr(start, end - start);
    if (segment == "." || segment == "..")
      throw AppError::bad_request("relative_path may not contain `.` or `..` segments");
    start = end + 1;
  }
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  std::string joined(root);
  joined += '/';
  joined += relative;
  return joined;
}

std::optional<FileKind> file_kind_from(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string lower = *text;
  for (char& ch : lower)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  if (lower == "indexed") return FileKind::Indexed;
  if (lower == "skipped") return FileKind::Skipped;
  return std::nullopt;
}

}  // namespace zarvo_backend::services::rag_folder_files_service
