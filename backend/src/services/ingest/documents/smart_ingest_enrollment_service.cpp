/*
 * Keeps the pairs of source and output folder that the scanner works from. A new pair has its
 * source checked against the read roots and its output against the write roots before a folder is
 * made or a row inserted, so a request refused by those checks leaves nothing behind. Where an
 * owner is given, the condition sits in the statement itself, so another user's row looks just
 * like a missing one. Database errors leave as AppError, in create through a catch of its own that
 * first picks out duplicates.
 */
#include "services/ingest/documents/smart_ingest_enrollment_service.hpp"

#include <filesystem>
#include <system_error>

#include "error.hpp"
#include "platform/path_scope.hpp"
#include "platform/pg.hpp"
#include "platform/safe_files.hpp"
#include "platform/text.hpp"
#include "services/ingest/smart_ingest_engine.hpp"

namespace zarvo_backend::services::smart_ingest_enrollment_service {

ZARVO_JSON_RECORD_IMPL(CreateEnrollmentRequest, .defaults = {"create_directory"})
ZARVO_JSON_RECORD_IMPL(CreateEnrollmentResponse)
ZARVO_JSON_RECORD_IMPL(UpdateEnrollmentRequest, .defaults = {"enabled"})

namespace pg = platform::pg;
namespace fs = std::filesystem;
namespace sf = platform::safe_files;
namespace scope = platform::path_scope;
using error::AppError;
using platform::Uuid;

namespace {

// Runs `fn` and turns a database error into AppError. Rows are converted inside `fn` too, so a
// failure while reading a column is covered, and an AppError thrown in there passes through
// unchanged, which update relies on for its "not found".
template <class Fn>
auto enrol_db(Fn&& fn) {
  try {
    return fn();
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

// The error_code overload answers false where the other would throw, so an unreadable path counts
// as no directory.
bool is_existing_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

}  // namespace

std::vector<SmartIngestEnrollment> list(pg::Pool& pool) {
  return enrol_db([&] {
    std::vector<SmartIngestEnrollment> out;
    for (const auto& r : pool.exec("SELECT * FROM smart_ingest_enrollments ORDER BY created_at DESC, id"))
      out.push_back(models::smart_ingest::enrollment_from_row(r));
    return out;
  });
}

std::vector<SmartIngestEnrollment> list(pg::Pool& pool, const Uuid& owner) {
  return enrol_db([&] {
    std::vector<SmartIngestEnrollment> out;
    // The number given to owned_by is the placeholder of the owner and must match its place in the
    // parameter list: 1 here, 2 in find and remove, 3 in update.
    for (const auto& r :
         pool.exec("SELECT * FROM smart_ingest_enrollments WHERE " +
                       smart_ingest_engine::owned_by("user_id", 1) + " ORDER BY created_at DESC, id",
                   {pg::uuid(owner)}))
      out.push_back(models::smart_ingest::enrollment_from_row(r));
    return out;
  });
}

std::optional<SmartIngestEnrollment> find(pg::Pool& pool, const Uuid& owner, const Uuid& id) {
  return enrol_db([&]() -> std::optional<SmartIngestEnrollment> {
    const auto rows = pool.exec("SELECT * FROM smart_ingest_enrollments WHERE id = $1 AND " +
                                    smart_ingest_engine::owned_by("user_id", 2),
                                {pg::uuid(id), pg::uuid(owner)});
    if (rows.empty()) return std::nullopt;
    return models::smart_ingest::enrollment_from_row(rows[0]);
  });
}

// With /home/me as write root and only /home/me/notes on disk, "/home/me/notes/a/b" collects
// .../a/b and then .../a as missing, stops at /home/me/notes, and answers "/home/me/notes/a/b"
// with needs_creation true.
ResolvedDir resolve_dir_target(const std::string& requested, const std::vector<std::string>& write_roots) {
  // Folding ".." away first keeps it out of the missing names, where it could climb back out of an
  // ancestor that passed the root check.
  const fs::path wanted = fs::path(requested).lexically_normal();
  if (!wanted.is_absolute())
    throw AppError::bad_request("output_dir is outside the supplied Write Allowlist.");
  std::error_code ec;
  // Succeeds only when the whole path exists, and resolves its links, so the root check below sees
  // the real location and not the spelling of the request.
  const auto canonical = fs::canonical(wanted, ec);
  if (!ec) {
    if (!scope::path_under_any_root(canonical.string(), write_roots))
      throw AppError::bad_request("output_dir is outside the supplied Write Allowlist.");
    if (!is_existing_dir(canonical)) throw AppError::bad_request("output_dir exists but is not a directory.");
    return {canonical.string(), false};
  }
  std::vector<fs::path> missing;  // innermost first
  fs::path at = wanted;
  for (;;) {
    std::error_code exists_ec;
    // symlink_status looks at the entry itself, so a dangling link counts as existing. Its
    // canonical form then fails and the request is refused, instead of the link's name being taken
    // for a folder yet to be made.
    if (fs::exists(fs::symlink_status(at, exists_ec))) {
      std::error_code canon_ec;
      fs::path base = fs::canonical(at, canon_ec);
      if (canon_ec)
        throw AppError::bad_request("failed to canonicalize ancestor of output_dir: " +
                                    sf::os_error_text(canon_ec.value()));
      if (!scope::path_under_any_root(base.string(), write_roots))
        throw AppError::bad_request("output_dir's ancestor is outside the supplied Write Allowlist.");
      // Walked backwards because the innermost name was stored first. A trailing slash, as in
      // "/a/b/", leaves an entry with an empty file name, which is skipped.
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        const auto name = it->filename();
        if (!name.empty() && name != "." && name != "..") base /= name;
      }
      return {base.string(), true};
    }
    const fs::path parent = at.parent_path();
    // The parent of "/" is "/" itself, so this ends the climb.
    if (parent.empty() || parent == at)
      throw AppError::bad_request("output_dir has no canonicalizable ancestor.");
    missing.push_back(at);
    at = parent;
  }
}

CreateEnrollmentResponse create(pg::Pool& pool, const Uuid& owner, const CreateEnrollmentRequest& request) {
  const auto read_roots = scope::usable_roots(request.fs_roots);
  if (read_roots.empty()) throw AppError::bad_request("fs_roots must contain at least one directory.");
  const auto write_roots = scope::usable_roots(request.fs_write_roots);
  if (write_roots.empty()) throw AppError::bad_request("fs_write_roots must contain at least one directory.");
  std::error_code ec;
  // The canonical form is what gets stored. The scanner later opens the folder without following
  // links, so a path stored with a link in it would be refused at every scan.
  const auto source = fs::canonical(fs::path(request.source_dir), ec);
  if (ec)
    throw AppError::bad_request("source_dir cannot be canonicalized (" + sf::os_error_text(ec.value()) +
                                "); does it exist?");
  if (!is_existing_dir(source)) throw AppError::bad_request("source_dir must be a directory.");
  if (!scope::path_under_any_root(source.string(), read_roots))
    throw AppError::bad_request("source_dir is outside the supplied Read Allowlist.");
  const auto output = resolve_dir_target(request.output_dir, write_roots);
  const std::string output_text = platform::text::from_utf8_lossy(output.path);
  if (output.needs_creation) {
    // The answer carries the resolved path but no enrollment, so the caller can ask for consent
    // and send the request again with create_directory set.
    if (!request.create_directory) return {std::nullopt, true, output_text};
    try {
      // Reached one name at a time without following links, as the write check saw it.
      sf::open_dir_creating(output.path);
    } catch (const sf::Failure& e) {
      throw AppError::internal(std::string("failed to create output_dir: ") + e.what());
    }
  }
  try {
    const auto row = pool.exec(
        "INSERT INTO smart_ingest_enrollments (source_dir, output_dir, user_id) VALUES ($1, $2, $3) "
        "RETURNING *",
        {pg::text(platform::text::from_utf8_lossy(source.string())), pg::text(output_text), pg::uuid(owner)});
    return {models::smart_ingest::enrollment_from_row(row.one()), false, output_text};
  } catch (const pg::Error& e) {
    // 23505 is PostgreSQL's unique violation. Leaving the duplicate check to the insert means two
    // simultaneous requests cannot both get a row; a folder made just above stays in place.
    if (e.sqlstate() == "23505")
      throw AppError::bad_request("An enrollment already exists for this output directory.");
    throw AppError::database(e);
  }
}

// An absent `enabled` reaches COALESCE as null and keeps the stored value, though updated_at still
// moves.
SmartIngestEnrollment update(pg::Pool& pool, const Uuid& owner, const Uuid& id, std::optional<bool> enabled) {
  return enrol_db([&] {
    const auto rows = pool.exec(
        "UPDATE smart_ingest_enrollments SET enabled = COALESCE($2, enabled), updated_at = now() "
        "WHERE id = $1 AND " +
            smart_ingest_engine::owned_by("user_id", 3) + " RETURNING *",
        {pg::uuid(id), pg::boolean(enabled), pg::uuid(owner)});
    if (rows.empty()) throw AppError::not_found("not found");
    return models::smart_ingest::enrollment_from_row(rows[0]);
  });
}

// Deletes the enrollment row and touches no file or folder. The count of affected rows is the only
// sign that the id was missing or belonged to someone else.
void remove(pg::Pool& pool, const Uuid& owner, const Uuid& id) {
  const auto n = enrol_db([&] {
    return pool
        .exec("DELETE FROM smart_ingest_enrollments WHERE id = $1 AND " +
                  smart_ingest_engine::owned_by("user_id", 2),
              {pg::uuid(id), pg::uuid(owner)})
        .rows_affected();
  });
  if (n == 0) throw AppError::not_found("not found");
}

}  // namespace zarvo_backend::services::smart_ingest_enrollment_service
