/*
 * Links a document row to its files: reads the output for review, saves an edit over it and opens
 * the source for download. Each operation first finds the row by id and owner, and takes the path
 * from that row, not from the caller. Database errors pass through one wrapper and file errors are
 * mapped where they occur, so callers see AppError for both. Only the save holds a row lock, kept
 * from the lock check until the commit.
 */
#include "services/ingest/documents/smart_ingest_doc_io_service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "error.hpp"
#include "platform/crypto.hpp"
#include "platform/pg.hpp"
#include "platform/safe_files.hpp"
#include "platform/text.hpp"
#include "services/ingest/smart_ingest_engine.hpp"

namespace zarvo_backend::services::smart_ingest_doc_io_service {

ZARVO_JSON_RECORD_IMPL(UpdateContentRequest)

namespace pg = platform::pg;
namespace sf = platform::safe_files;
namespace bj = boost::json;
using error::AppError;
using platform::Uuid;

namespace {

// Translates pg::Error only. An AppError thrown inside fn, such as the not found of write_content,
// passes through unchanged.
template <class Fn>
auto io_db(Fn&& fn) {
  try {
    return fn();
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

// The whole output as UTF-8 text, or none for anything that is not a readable regular file of
// UTF-8 within the review limit.
std::optional<std::string> read_output_text(const std::string& path) {
  try {
    const auto file = sf::open_regular(path);
    std::string bytes;
    for (;;) {
      auto block = file.read_up_to(1 << 20);
      if (block.empty()) break;
      bytes += block;
      // Checked after each block of at most 1 MiB, so memory stays within one block of the limit.
      // Exactly 64 MiB is still accepted; one byte more gives none.
      if (bytes.size() > kMaxReviewBytes) return std::nullopt;
    }
    // Checked on the whole text, because a character may be split between two blocks.
    if (!platform::text::is_valid_utf8(bytes)) return std::nullopt;
    return bytes;
  } catch (const sf::Failure&) {
    return std::nullopt;
  }
}

// A file step's failure: logged with its detail, answered as an internal error.
[[noreturn]] void file_failure(const std::string& what, const sf::Failure& e) {
  throw AppError::internal(what + e.what());
}

}  // namespace

std::string to_json(const DocumentDetailResponse& detail) {
  auto v = platform::json::write_ordered(detail.document);
  // A reference into v, so the members added below end up in the value that is serialized.
  auto& obj = v.as_object();
  if (detail.content)
    obj["content"] = *detail.content;
  else
    obj["content"] = nullptr;
  obj["file_missing"] = detail.file_missing;
  return bj::serialize(v);
}

std::string content_type_for_source(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  // A name such as ".pdf" has no extension here and gets the general type, as does a name without
  // a dot.
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  // Lowers ASCII letters by hand, independent of the locale: "scan.PDF" gives application/pdf.
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (ext == "pdf") return "application/pdf";
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "tiff") return "image/tiff";
  return "application/octet-stream";
}

DocumentDetailResponse get_with_content(pg::Pool& pool, const Uuid& owner, const Uuid& id) {
  const auto rows = io_db([&] {
    return pool.exec(
        "SELECT * FROM extracted_documents WHERE id = $1 AND " + smart_ingest_engine::owned_by("user_id", 2),
        {pg::uuid(id), pg::uuid(owner)});
  });
  if (rows.empty()) throw AppError::not_found("not found");
  DocumentDetailResponse out;
  // Wrapped as well, so that a pg::Error raised while the columns are read also becomes an
  // AppError.
  out.document = io_db([&] { return models::smart_ingest::document_from_row(rows[0]); });
  out.content = read_output_text(out.document.extracted_path);
  // Derived from the content, so the two can't disagree. An empty output file gives an empty text
  // and is not missing.
  out.file_missing = !out.content;
  return out;
}

ExtractedDocument write_content(pg::Pool& pool, const Uuid& owner, const Uuid& id, std::string_view content) {
  return io_db([&] {
    auto tx = pool.begin();
    // Held until the commit: a second save of this document, and a lock, wait here.
    const auto rows = tx.exec(
        "SELECT id, extracted_path, locked_at IS NOT NULL FROM extracted_documents "
        "WHERE id = $1 AND " +
            smart_ingest_engine::owned_by("user_id", 2) + " FOR UPDATE",
        {pg::uuid(id), pg::uuid(owner)});
    if (rows.empty()) throw AppError::not_found("not found");
    // The test is made on the row already held, so a lock can't slip in between this check and the
    // write.
    if (rows[0].get<bool>(2))
      throw AppError::bad_request("Document " + id.str() + " is locked; unlock to edit.");
    const auto output = rows[0].get<std::string>(1);
    const auto split = sf::split_parent(output);
    if (!split) throw AppError::internal("failed to create parent dir: no parent folder for " + output);
    std::optional<sf::Dir> dir;
    try {
      // The folder is opened once and both the stat and the replacement go through it, so they act
      // on the same folder even if its path is renamed meanwhile.
      dir.emplace(sf::open_dir_creating(split->first));
    } catch (const sf::Failure& e) {
      file_failure("failed to create parent dir: ", e);
    }
    // A new file gets 0644; an existing one keeps its permissions. The mask drops the file type
    // bits, so 0100640 becomes 0640. The mode of a folder or a link is not taken over.
    mode_t mode = 0644;
    if (const auto st = sf::stat_at(*dir, split->second); st && !st->is_dir && !st->is_link)
      mode = st->mode & 07777;
    try {
      sf::replace_at(*dir, split->second, content, mode);
    } catch (const sf::Failure& e) {
      file_failure("failed to write the edit: ", e);
    }
    // The hash is taken from the same bytes that were written. The id alone is enough here, as the
    // owner was checked when the row was locked.
    const auto updated = tx.exec(
        "UPDATE extracted_documents SET content_hash = $2, updated_at = now() WHERE id = $1 RETURNING *",
        {pg::uuid(id), pg::text(platform::crypto::sha256_hex(content))});
    auto doc = models::smart_ingest::document_from_row(updated.one());
    tx.commit();
    return doc;
  });
}

SourceFile open_source(pg::Pool& pool, const Uuid& owner, const Uuid& id) {
  const auto rows = io_db([&] {
    return pool.exec("SELECT source_path FROM extracted_documents WHERE id = $1 AND " +
                         smart_ingest_engine::owned_by("user_id", 2),
                     {pg::uuid(id), pg::uuid(owner)});
  });
  if (rows.empty()) throw AppError::not_found("not found");
  const auto path = rows[0].get<std::string>(0);
  try {
    auto file = sf::open_regular(path);
    // The caller gets a descriptor of its own that doesn't depend on the lifetime of file, and
    // close-on-exec keeps it out of programs started later. A failed copy is thrown as a Failure,
    // so the catch below answers it like an unreadable source.
    const int fd = ::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) throw sf::Failure(errno);
    return {fd, content_type_for_source(path)};
  } catch (const sf::Failure& e) {
    // What stands there now is no file to send: a folder, a link, a pipe or a device.
    if (e.is_not_regular() || e.is_link() || e.code() == EISDIR) throw AppError::not_found("not found");
    throw AppError::bad_request(std::string("source file no longer exists or is unreadable: ") + e.what());
  }
}

}  // namespace zarvo_backend::services::smart_ingest_doc_io_service
