/*
 * Extracts one source file, a PDF or an image, into a Markdown file and keeps its row in
 * extracted_documents in step. A run checks that it may write the output, reads and hashes the
 * source, marks the row as running, then goes page by page, saving a partial file and a page count
 * after each, and finally renames the partial file into place. The row's status carries control
 * between runs: "running" allows a resume, and "stopping" asks the run to end. The remaining
 * functions queue jobs, record failures and recognise particular refusals by their text.
 */
#include "services/ingest/smart_ingest_engine.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <variant>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "auth/auth_user.hpp"
#include "error.hpp"
#include "models/ingest/smart_ingest.hpp"
#include "platform/crypto.hpp"
#include "platform/log.hpp"
#include "platform/pg.hpp"
#include "platform/safe_files.hpp"
#include "platform/text.hpp"
#include "services/ingest/pdf_render.hpp"

namespace zarvo_backend::services::smart_ingest_engine {

namespace pg = platform::pg;
namespace sf = platform::safe_files;
namespace bj = boost::json;
using error::AppError;
using models::smart_ingest::ExtractedDocument;
using platform::Uuid;

namespace {

constexpr const char* kEngineLog = "zarvo_backend::smart_ingest";

// The pages of one source, handed out one at a time: a PDF page is classified and rendered
// only when the loop reaches it, so a run holds one rendered page at most.
class PageSource {
 public:
  virtual ~PageSource() = default;
  virtual int count() const = 0;
  // Callers ask for each index once, in rising order, as a source may give its content away.
  virtual pdf_render::PageContent page(int index) = 0;
};

class ImageSource final : public PageSource {
 public:
  explicit ImageSource(std::string bytes) : bytes_(std::move(bytes)) {}
  int count() const override { return 1; }
  // Moves the bytes out to avoid copying a large image, so a second call would not return them
  // again. The index does not matter, as there is one page.
  pdf_render::PageContent page(int) override { return pdf_render::PageImage{std::move(bytes_)}; }

 private:
  std::string bytes_;
};

class PdfSource final : public PageSource {
 public:
  explicit PdfSource(pdf_render::PdfDocument doc) : doc_(std::move(doc)), count_(doc_.page_count()) {}
  int count() const override { return count_; }
  pdf_render::PageContent page(int index) override {
    // The page count was fixed when the source was opened, so a page that does not load is an
    // error here and not an early end. The message counts from 1: index 0 is "page 1".
    auto content = doc_.page(index);
    if (!content)
      throw AppError::internal("PDF page render failed: page " + std::to_string(index + 1) +
                               " could not be loaded");
    return std::move(*content);
  }

 private:
  // Must stay declared before count_: members are initialised in this order, and count_ is read
  // from doc_ after the constructor's parameter has been moved from.
  pdf_render::PdfDocument doc_;
  int count_;
};

// Looks only at the name after the last slash, so a dot in a folder name is ignored. "a/b.tar.PDF"
// gives "pdf", while ".pdf" and "name" give an empty string.
std::string lower_extension(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string ext(name.substr(dot + 1));
  if (!platform::text::is_valid_utf8(ext)) return {};
  // Changes ASCII letters only, so the result does not depend on the locale.
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

// The reverse of split_pages as long as no page contains the separator. Three pages get two
// separators, and an empty page still keeps its place between them.
std::string join_pages(const std::vector<std::string>& pages) {
  std::string out;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    if (i) out += kPageSeparator;
    out += pages[i];
  }
  return out;
}

std::pair<std::string, std::string> parent_and_name(const std::string& path) {
  auto split = sf::split_parent(path);
  if (!split) throw sf::Failure(EINVAL);
  return *split;
}

// The partial file's text, or none when it cannot be read as UTF-8.
std::optional<std::string> read_partial(const std::string& path) {
  try {
    const auto file = sf::open_regular(path);
    std::string text;
    for (;;) {
      // Read in blocks of at most 1 MiB; an empty block marks the end of the file.
      auto block = file.read_up_to(1 << 20);
      if (block.empty()) break;
      text += block;
    }
    // Checked on the whole text, because a block may end in the middle of a multi-byte character.
    if (!platform::text::is_valid_utf8(text)) return std::nullopt;
    return text;
  } catch (const sf::Failure&) {
    return std::nullopt;
  }
}

// The upsert's ON CONFLICT (extracted_path) needs that column to be unique, so there is at most
// one row and r[0] is enough.
std::optional<ExtractedDocument> find_row(pg::Pool& pool, const std::string& output_text) {
  try {
    const auto r =
        pool.exec("SELECT * FROM extracted_documents WHERE extracted_path = $1", {pg::text(output_text)});
    if (r.empty()) return std::nullopt;
    return models::smart_ingest::document_from_row(r[0]);
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

// Runs a statement whose outcome the run does not depend on.
void exec_quietly(pg::Pool& pool, std::string_view sql, std::initializer_list<pg::Param> params) {
  try {
    pool.exec(sql, params);
  } catch (const pg::Error& e) {
    platform::log::warn(kEngineLog, "[smart-ingest] row update failed: {}", e.what());
  }
}

// A missing row, a null status or a failed query all read as "no stop", so a brief database fault
// does not end a run; the question is asked again before the next page.
bool stop_requested_in_row(pg::Pool& pool, const Uuid& id) {
  try {
    const auto r =
        pool.exec("SELECT last_extraction_status FROM extracted_documents WHERE id = $1", {pg::uuid(id)});
    return !r.empty() && !r[0].is_null(0) && r[0].get<std::string>(0) == "stopping";
  } catch (const pg::Error&) {
    return false;
  }
}

std::string read_source(const std::string& source_path, std::uint64_t limit) {
  try {
    const auto file = sf::open_regular(source_path);
    // Refuses an oversized file before reading it. A file of exactly limit bytes is accepted.
    if (static_cast<std::uint64_t>(file.stat().size) > limit)
      throw AppError::bad_request("source too large: " + std::to_string(file.stat().size) + " bytes (max " +
                                  std::to_string(limit) + ")");
    std::string bytes;
    for (;;) {
      auto block = file.read_up_to(1 << 20);
      if (block.empty()) break;
      bytes += block;
      // A file that grows while it is read is held to the same limit.
      if (bytes.size() > limit)
        throw AppError::bad_request("source too large: more than " + std::to_string(limit) + " bytes (max " +
                                    std::to_string(limit) + ")");
    }
    return bytes;
  } catch (const sf::Failure& e) {
    throw AppError::internal(std::string("failed to read source_path: ") + e.what());
  }
}

}  // namespace

// Builds an SQL condition in which a null owner counts as the default user; with "user_id" and 2
// it compares the COALESCE result to $2. The column goes into the SQL as it stands, so it must be
// a column name and never a value.
std::string owned_by(std::string_view column, int param) {
  return "COALESCE(" + std::string(column) + ", '" + auth::kDefaultUserId + "'::uuid) = $" +
         std::to_string(param);
}

std::string with_partial_path_str(std::string_view location) {
  return std::string(location) + ".partial";
}

// Returns nothing when the name fits. The ".partial" suffix takes 8 bytes, so the name itself may
// use at most kMaxNameBytes - 8; longer ones would fail only when the partial file is written.
// Folder names are not counted.
std::optional<std::string> output_name_refusal(std::string_view output_path) {
  const auto slash = output_path.rfind('/');
  const auto name = slash == std::string_view::npos ? output_path : output_path.substr(slash + 1);
  const std::size_t partial = name.size() + std::string_view(".partial").size();
  if (partial <= sf::kMaxNameBytes) return std::nullopt;
  return "output_path file name is too long: its partial file would be " + std::to_string(partial) +
         " bytes, more than the " + std::to_string(sf::kMaxNameBytes) + " a file name may have.";
}

// Hashes block by block, so the file is never held whole in memory, and looks at the stop token
// before each block. An unreadable file and a requested stop both give nothing, and the caller
// cannot tell them apart from the result.
std::optional<std::string> hash_source(const std::string& path, std::stop_token stop) {
  try {
    const auto file = sf::open_regular(path);
    platform::crypto::Sha256Stream hash;
    for (;;) {
      if (stop.stop_requested()) return std::nullopt;
      const auto block = file.read_up_to(1 << 20);
      if (block.empty()) break;
      hash.update(block);
    }
    return hash.hex();
  } catch (const sf::Failure&) {
    return std::nullopt;
  }
}

// Leaves a failure on record even when no row exists yet for this output. Errors from the database
// are only logged, so the caller's own failure handling carries on.
void record_final_failure(pg::Pool& pool, const std::string& source_path, const std::string& output_path,
                          const std::string& error, const std::optional<Uuid>& user_id) {
  // Null when the source cannot be read; the COALESCE in the statement then keeps the hash already
  // stored.
  const auto hash = hash_source(source_path);
  try {
    // A new row starts as failed with one attempt. An existing row changes only if it is unlocked
    // and still pending, running or stopping, so a finished, stopped or blocked result is not
    // overwritten; its attempt count is left alone.
    pool.exec(
        "INSERT INTO extracted_documents (id, source_path, extracted_path, source_hash, "
        "last_extraction_status, error_message, error_kind, last_attempted_at, attempt_count, user_id, "
        "updated_at) VALUES ($1, $2, $3, $4, 'failed', $5, 'other', now(), 1, $6, now()) "
        "ON CONFLICT (extracted_path) DO UPDATE SET last_extraction_status = 'failed', "
        "source_hash = COALESCE(EXCLUDED.source_hash, extracted_documents.source_hash), "
        "error_message = EXCLUDED.error_message, error_kind = 'other', updated_at = now() "
        "WHERE extracted_documents.locked_at IS NULL AND extracted_documents.last_extraction_status IN "
        "('pending', 'running', 'stopping')",
        {pg::uuid(Uuid::v4()), pg::text(platform::text::from_utf8_lossy(source_path)),
         pg::text(platform::text::from_utf8_lossy(output_path)), pg::text(hash), pg::text(error),
         pg::uuid(user_id)});
  } catch (const pg::Error& e) {
    platform::log::warn(kEngineLog, "[smart-ingest] recording the failure of {} failed: {}", output_path,
                        e.what());
  }
}

// Matches the text that extract_one_file throws for a locked row, so the two wordings must change
// together. The strict size comparison requires something between the start and the end, namely
// the row id.
bool is_lock_refusal(const AppError& e) {
  constexpr std::string_view kStart = "Lineage row ", kEnd = " is locked; unlock before re-extracting.";
  const std::string& t = e.text();
  return e.kind() == AppError::Kind::BadRequest && t.size() > kStart.size() + kEnd.size() &&
         t.starts_with(kStart) && t.ends_with(kEnd);
}

// Recognised by exact text, so a stop must be thrown with kStoppedByUserText unchanged and nothing
// added.
bool is_user_stop(const AppError& e) {
  return e.kind() == AppError::Kind::BadRequest && e.text() == kStoppedByUserText;
}

std::string tail_chars(std::string_view text, std::size_t count) {
  return std::string(text.substr(platform::text::offset_of_last_chars(text, count)));
}

// Gives one more segment than there are separators, so the result is never empty: "" yields one
// empty page, and text that ends in a separator yields an empty last page. The resume code relies
// on this count.
std::vector<std::string> split_pages(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto at = text.find(kPageSeparator, start);
    if (at == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, at - start));
    start = at + kPageSeparator.size();
  }
}

// Adds a job row and returns its id, which is made here and so need not be read back. The paths
// become UTF-8 text first because they are stored inside JSON.
Uuid enqueue_extract_file(pg::Pool& pool, std::string_view source_path, std::string_view output_path,
                          bool force_vision, const std::optional<Uuid>& user_id) {
  const Uuid id = Uuid::v4();
  bj::object target;
  target["kind"] = "extract_file";
  target["source_path"] = platform::text::from_utf8_lossy(source_path);
  target["output_path"] = platform::text::from_utf8_lossy(output_path);
  target["force_vision"] = force_vision;
  try {
    pool.exec("INSERT INTO smart_ingest_jobs (id, target_ref, user_id) VALUES ($1, $2, $3)",
              {pg::uuid(id), pg::jsonb(bj::serialize(target)), pg::uuid(user_id)});
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  return id;
}

std::string extract_page_with_settings(pg::Pool& pool, std::string_view image, std::string_view prompt,
                                       const std::optional<std::string>& tail, std::stop_token stop,
                                       std::chrono::milliseconds limit) {
  // Settings are read anew for each page, so a change made during a long run applies from the next
  // page. Errors from these two lines pass through unchanged, being outside the try.
  const auto settings = smart_ingest_vision::get_settings(pool);
  const auto extractor = smart_ingest_vision::build_extractor(settings, limit);
  try {
    return extractor->extract_page(image, prompt, tail, stop);
  } catch (const smart_ingest_vision::VisionError& e) {
    // An error that arrives while a stop is requested is put down to the stop, so the caller sees
    // Interrupted and not an extractor error.
    if (stop.stop_requested()) throw Interrupted();
    throw e.to_app_error();
  }
}

// Checks that can refuse the run come before any change to the output. After the row is marked as
// running, each page is saved as it is finished, so Interrupted leaves enough behind for a later
// run to go on from.
ExtractionOutcome extract_one_file(pg::Pool& pool, const std::string& source_path,
                                   const std::string& output_path, bool /*force_vision*/,
                                   std::stop_token stop, const Options& options) {
  // 1-2. The locations as text, and the row that owns the output.
  const std::string source_text = platform::text::from_utf8_lossy(source_path);
  // The text forms serve the database and log, while file calls use the paths as given, so that a
  // name that is not UTF-8 still opens.
  const std::string output_text = platform::text::from_utf8_lossy(output_path);
  const auto row = find_row(pool, output_text);

  // 3-4. Ownership, lock and unsaved edits.
  if (!row) {
    // Without a row nothing shows that an earlier run wrote this file, so it is treated as someone
    // else's.
    if (sf::occupied(output_path))
      throw AppError::bad_request(
          "output_path already exists on disk and is not owned by a lineage row; refusing to overwrite (" +
          output_path + ").");
  } else {
    if (row->locked_at)
      throw AppError::bad_request("Lineage row " + row->id.str() +
                                  " is locked; unlock before re-extracting.");
    // content_hash is set when a run succeeds. Without one, or with the file deleted, there is
    // nothing to compare and the run goes on.
    if (row->content_hash && sf::occupied(output_path)) {
      std::optional<std::string> on_disk;
      try {
        const auto file = sf::open_regular(output_path);
        std::string bytes;
        for (;;) {
          auto block = file.read_up_to(1 << 20);
          if (block.empty()) break;
          bytes += block;
        }
        on_disk = std::move(bytes);
      } catch (const sf::Failure&) {
        // Unreadable counts as unchanged.
      }
      // The hash was taken from the text as written, so a difference means that the file has
      // changed since then.
      if (on_disk && platform::crypto::sha256_hex(*on_disk) != *row->content_hash) {
        // Runs quietly because the refusal below must be raised whether or not the row can be
        // updated.
        exec_quietly(
            pool,
            "UPDATE extracted_documents SET last_extraction_status = 'blocked_unsaved_edits', "
            "last_attempted_at = now(), error_message = 'External edits detected; lock the doc to "
            "preserve, or delete the file to force re-extract.', error_kind = 'blocked_unsaved_edits', "
            "updated_at = now() WHERE id = $1",
            {pg::uuid(row->id)});
        throw AppError::bad_request(
            "External edits detected on extracted .md; lock to preserve, or delete the file to force "
            "re-extract.");
      }
    }
  }

  // 5-6. The source and its pages.
  std::string bytes = read_source(source_path, options.max_source_bytes);
  // Taken from the same bytes that are about to be processed, so the stored hash and the pages
  // agree even if the file changes later. It must come before the bytes are cleared or moved.
  const std::string source_hash = platform::crypto::sha256_hex(bytes);
  std::unique_ptr<PageSource> pages;
  // The extension alone decides. A name without "pdf" is handed on as a single image, whatever its
  // content.
  if (lower_extension(source_path) == "pdf") {
    pages = std::make_unique<PdfSource>(pdf_render::PdfDocument::open(bytes));
    // PdfDocument::open made its own copy, so this one is dropped; clear alone would keep the
    // memory allocated.
    bytes.clear();
    bytes.shrink_to_fit();
  } else {
    pages = std::make_unique<ImageSource>(std::move(bytes));
  }
  const int page_count = pages->count();
  if (page_count <= 0) throw AppError::bad_request("document has zero pages; cannot extract");

  // 7-8. The document id, the partial file and what a resume keeps.
  const Uuid document_id = row ? row->id : Uuid::v4();
  const std::string partial_text = with_partial_path_str(output_text);
  int start = 0;
  std::vector<std::string> done;
  // Only the same bytes resume: pages of another version of the file are never kept.
  if (row && row->last_extraction_status == "running" && row->extracted_pages_count != 0 &&
      row->extracted_pages_count < page_count && row->partial_extracted_path &&
      row->source_hash == source_hash) {
    if (auto text = read_partial(*row->partial_extracted_path)) {
      auto segments = split_pages(*text);
      // The partial file may hold more pages than the row counts, because it is written first.
      // With a count of 3 and 4 segments, 3 are kept and work goes on at index 3. With too few
      // segments nothing is kept and the run starts at page 0.
      if (segments.size() >= static_cast<std::size_t>(row->extracted_pages_count)) {
        start = row->extracted_pages_count;
        segments.resize(static_cast<std::size_t>(start));
        done = std::move(segments);
        platform::log::info(kEngineLog, "[smart-ingest] resuming extraction of {} at page {}/{}", output_text,
                            start, page_count);
      }
    }
  }

  // 9. The row says running, unless a stop was asked for before the run got here: a
  // "stopping" row is never turned back into a running one.
  const auto upserted = [&] {
    try {
      // A row found as running keeps its attempt count, since this is the same attempt going on;
      // from another status it grows, so a failed row at 2 becomes 3. extracted_pages_count is set
      // to start, which drops a count whose pages were not kept.
      return pool.exec(
          "INSERT INTO extracted_documents (id, source_path, extracted_path, source_hash, "
          "last_extraction_status, last_attempted_at, attempt_count, page_count, extracted_pages_count, "
          "partial_extracted_path, user_id, updated_at) "
          "VALUES ($1, $2, $3, $4, 'running', now(), 1, $5, $6, $7, $8, now()) "
          "ON CONFLICT (extracted_path) DO UPDATE SET source_path = EXCLUDED.source_path, "
          "source_hash = EXCLUDED.source_hash, page_count = EXCLUDED.page_count, "
          "extracted_pages_count = EXCLUDED.extracted_pages_count, "
          "partial_extracted_path = EXCLUDED.partial_extracted_path, last_extraction_status = 'running', "
          "last_attempted_at = now(), attempt_count = CASE WHEN extracted_documents.last_extraction_status = "
          "'running' THEN extracted_documents.attempt_count ELSE extracted_documents.attempt_count + 1 END, "
          "error_message = NULL, error_kind = NULL, updated_at = now() "
          "WHERE extracted_documents.last_extraction_status <> 'stopping' RETURNING id",
          {pg::uuid(document_id), pg::text(source_text), pg::text(output_text), pg::text(source_hash),
           pg::int4(page_count), pg::int4(start), pg::text(partial_text), pg::uuid(options.user_id)});
    } catch (const pg::Error& e) {
      throw AppError::database(e);
    }
  }();
  // An insert or update returns its id, so an empty result means that the WHERE clause held back a
  // "stopping" row. The update repeats that condition so as not to overwrite a status that has
  // changed in between.
  if (upserted.empty()) {
    exec_quietly(pool,
                 "UPDATE extracted_documents SET last_extraction_status = 'stopped', "
                 "partial_extracted_path = NULL, updated_at = now() WHERE id = $1 AND "
                 "last_extraction_status = 'stopping'",
                 {pg::uuid(document_id)});
    throw AppError::bad_request(std::string(kStoppedByUserText));
  }

  // Not a structured binding: the lambda below captures the folder, which clang 14 refuses for
  // a binding.
  const auto output_parts = parent_and_name(output_path);
  const std::string& parent = output_parts.first;
  // Must follow the same rule as with_partial_path_str, because the row stores that path and a
  // resume reads the file through it.
  const std::string partial_name = output_parts.second + ".partial";
  // Replaces the whole partial file with the text given. File errors are thrown to the caller,
  // which decides whether they matter.
  auto write_partial = [&](std::string_view text) {
    const auto dir = sf::open_dir_creating(parent);
    sf::replace_at(dir, partial_name, text, 0644);
  };

  // 10-11. The pages.
  std::optional<std::string> tail;
  // On a resume the next page gets the end of the last kept page as context, just as in an
  // unbroken run.
  if (!done.empty()) tail = tail_chars(done.back());
  // Counts text-layer pages handled in this run; pages kept from a resume are not included.
  std::int32_t fast_path = 0;
  for (int i = start; i < page_count; ++i) {
    // Leaves the row as running and the partial file in place, which is what the resume check
    // above looks for. A user's stop, below, clears both instead.
    if (stop.stop_requested()) throw Interrupted();
    if (stop_requested_in_row(pool, document_id)) {
      // 12. A user's stop: the partial text goes, the row says stopped.
      try {
        // Opened without creating it: if the folder or file is gone there is nothing to remove,
        // and an error here must not keep the row from being marked as stopped.
        const auto dir = sf::open_dir(parent);
        sf::unlink_at(dir, partial_name);
      } catch (const sf::Failure&) {
      }
      exec_quietly(pool,
                   "UPDATE extracted_documents SET last_extraction_status = 'stopped', "
                   "partial_extracted_path = NULL, updated_at = now() WHERE id = $1",
                   {pg::uuid(document_id)});
      throw AppError::bad_request(std::string(kStoppedByUserText));
    }
    auto content = pages->page(i);
    std::string markdown;
    // A page with enough text of its own needs no model call.
    if (auto* text = std::get_if<pdf_render::PageText>(&content)) {
      markdown = pdf_render::text_layer_to_markdown(text->text);
      ++fast_path;
    } else {
      try {
        markdown = extract_page_with_settings(pool, std::get<pdf_render::PageImage>(content).bytes,
                                              kPagePrompt, tail, stop, options.vision_limit);
      } catch (const AppError& e) {
        // Records the cause before passing the error on. A failed row does not meet the resume
        // condition, so the next run starts from the first page.
        exec_quietly(pool,
                     "UPDATE extracted_documents SET last_extraction_status = 'failed', error_message = $2, "
                     "error_kind = 'other', updated_at = now() WHERE id = $1",
                     {pg::uuid(document_id), pg::text(e.display())});
        throw;
      }
    }
    // Taken before the move below empties markdown. Text-layer pages also supply a tail, so a
    // scanned page that follows one still gets context.
    tail = tail_chars(markdown);
    done.push_back(std::move(markdown));
    try {
      // Rewrites the text of all pages so far. A failure is only logged because done still holds
      // everything, and the final write below must succeed in any case.
      write_partial(join_pages(done));
    } catch (const sf::Failure& e) {
      platform::log::warn(kEngineLog, "[smart-ingest] partial write failed: {}", e.what());
    }
    // Comes after the file write on purpose. If the process ends between the two, the file has one
    // page too many, which a resume cuts off; the other way round the row would claim a page that
    // the file lacks, and the resume would start over.
    exec_quietly(
        pool, "UPDATE extracted_documents SET extracted_pages_count = $2, updated_at = now() WHERE id = $1",
        {pg::uuid(document_id), pg::int4(static_cast<std::int32_t>(done.size()))});
  }

  // 13. The finished text into place.
  const std::string final_text = join_pages(done);
  ExtractionOutcome outcome;
  // Only labels the result with the settings in force at the end. If they cannot be read, the
  // names keep their initial values and the finished text is not lost.
  try {
    const auto settings = smart_ingest_vision::get_settings(pool);
    outcome.provider_used = settings.provider;
    outcome.model_used = settings.model;
  } catch (const AppError&) {
  }
  std::optional<sf::Dir> dir;
  try {
    dir.emplace(sf::open_dir_creating(parent));
  } catch (const sf::Failure& e) {
    throw AppError::internal(std::string("failed to create output parent dir: ") + e.what());
  }
  try {
    // The complete text goes under the partial name first, so the output name never points to a
    // half-written file.
    sf::replace_at(*dir, partial_name, final_text, 0644);
  } catch (const sf::Failure& e) {
    throw AppError::internal(std::string("failed to write .partial: ") + e.what());
  }
  try {
    // Both names are in the same folder, so the rename swaps the old output for the new in one
    // step. Syncing the folder afterwards is meant to make the new name last.
    sf::rename_at(*dir, partial_name, *dir, output_parts.second, sf::Replace::Allow);
    sf::sync(*dir);
  } catch (const sf::Failure& e) {
    throw AppError::internal(std::string("failed to rename .partial to final: ") + e.what());
  }
  // The next run compares the file on disk with this hash to detect edits made outside.
  const std::string content_hash = platform::crypto::sha256_hex(final_text);
  try {
    // Runs only after the file is in place, so "succeeded" is never recorded for a missing output.
    // The partial path is cleared because the rename took that file away.
    pool.exec(
        "UPDATE extracted_documents SET last_extraction_status = 'succeeded', model_used = $2, "
        "provider_used = $3, content_hash = $4, extracted_pages_count = $5, pages_via_fast_path = $6, "
        "partial_extracted_path = NULL, error_message = NULL, error_kind = NULL, updated_at = now() "
        "WHERE id = $1",
        {pg::uuid(document_id), pg::text(outcome.model_used), pg::text(outcome.provider_used),
         pg::text(content_hash), pg::int4(page_count), pg::int4(fast_path)});
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  outcome.document_id = document_id;
  outcome.page_count = page_count;
  outcome.pages_via_fast_path = fast_path;
  // Counted in bytes, not characters.
  outcome.content_length = final_text.size();
  return outcome;
}

}  // namespace zarvo_backend::services::smart_ingest_engine
