/*
 * Turns a video URL into a markdown summary from Gemini and follows the run in an
 * extracted_documents row found by its output path. extract_one_youtube_url keeps a fixed order:
 * refusals first, then title, row set to running, key, streamed answer, file, and last the row set
 * to succeeded. The hash stored at the end is what check_ownership compares with the file on the
 * next run, so file and hash must come from the same bytes. The enqueue functions write the job
 * target that the worker later reads back, and the remaining helpers parse video ids and build
 * file names and requests.
 */
#include "services/ingest/smart_ingest_youtube_engine.hpp"

#include <cerrno>
#include <utility>
#include <variant>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "error.hpp"
#include "llm/llm_error.hpp"
#include "llm_core/gemini.hpp"
#include "models/ingest/smart_ingest.hpp"
#include "platform/crypto.hpp"
#include "platform/http_client.hpp"
#include "platform/log.hpp"
#include "platform/pg.hpp"
#include "platform/safe_files.hpp"
#include "platform/text.hpp"
#include "services/ingest/smart_ingest_engine.hpp"
#include "services/llm/llm_key_service.hpp"

namespace zarvo_backend::services::smart_ingest_youtube_engine {

namespace pg = platform::pg;
namespace bj = boost::json;
namespace sf = platform::safe_files;
namespace types = zarvo_llm_core::types;
using error::AppError;
using models::smart_ingest::ExtractedDocument;
using platform::Uuid;

namespace {

constexpr const char* kYoutubeLog = "zarvo_backend::smart_ingest";

// The keys are a contract with the worker, which reads them back by name, and output_path is also
// compared with extracted_path in SQL. It therefore has to go through the same from_utf8_lossy
// conversion that the document row's path gets.
std::string youtube_job_target(std::string_view url, std::string_view video_id, std::string_view output_path,
                               std::string_view model, const std::optional<Uuid>& template_id,
                               const std::optional<std::string>& system_prompt_override,
                               const std::optional<Uuid>& user_id) {
  bj::object target;
  target["kind"] = "extract_youtube_url";
  target["url"] = platform::text::from_utf8_lossy(url);
  target["video_id"] = platform::text::from_utf8_lossy(video_id);
  target["output_path"] = platform::text::from_utf8_lossy(output_path);
  target["model"] = platform::text::from_utf8_lossy(model);
  if (template_id) {
    target["template_id"] = template_id->str();
  } else {
    target["template_id"] = nullptr;
  }
  if (system_prompt_override) {
    target["system_prompt_override"] = platform::text::from_utf8_lossy(*system_prompt_override);
  } else {
    target["system_prompt_override"] = nullptr;
  }
  // Left out when absent, unlike the two members above, which are written as null; the worker
  // reads both forms as none.
  if (user_id) target["user_id"] = user_id->str();
  return bj::serialize(target);
}

// Names no status, so the table's defaults have to make the new row a queued one for the worker to
// find it.
constexpr std::string_view kInsertYoutubeJob =
    "INSERT INTO smart_ingest_jobs (id, target_ref, user_id) VALUES ($1, $2, $3)";

// Explicit ASCII ranges, independent of the locale; bytes of multi-byte UTF-8 characters fail the
// test.
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_id_char(char c) {
  return is_ascii_alnum(c) || c == '-' || c == '_';
}

// These become a dash in a slug. Other punctuation is not listed here and is dropped without
// leaving one, so "don't" becomes "dont".
bool is_slug_separator(char c) {
  switch (c) {
    case ' ':
    case ',':
    case '-':
    case '.':
    case '/':
    case ':':
    case '\\':
    case '_':
    case '|':
      return true;
    default:
      return false;
  }
}

// Changes bytes in place and keeps the length, so an offset found in the folded text is also valid
// in the original. parse_video_id depends on that.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// At most one row can match, since the upsert's ON CONFLICT needs extracted_path to be unique.
std::optional<ExtractedDocument> lineage_row(pg::Pool& pool, const std::string& output_text) {
  try {
    const auto r =
        pool.exec("SELECT * FROM extracted_documents WHERE extracted_path = $1", {pg::text(output_text)});
    if (r.empty()) return std::nullopt;
    return models::smart_ingest::document_from_row(r[0]);
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

// The output's bytes as they are on disk; none when nothing readable is there.
std::optional<std::string> output_on_disk(const std::string& path) {
  try {
    const auto file = sf::open_regular(path);
    std::string bytes;
    // Reads blocks of up to 1 MiB until an empty one marks the end of the file.
    for (;;) {
      auto block = file.read_up_to(1 << 20);
      if (block.empty()) break;
      bytes += block;
    }
    return bytes;
  } catch (const sf::Failure&) {
    return std::nullopt;
  }
}

// The refusals that come before anything is written: ownership, lock and edits made outside
// the system since the last run wrote the file.
void check_ownership(pg::Pool& pool, const std::optional<ExtractedDocument>& row,
                     const std::string& output_path) {
  // Without a row, whatever occupies the path was not recorded by an extraction, so the run
  // refuses to replace it. A free path is fine.
  if (!row) {
    if (sf::occupied(output_path))
      throw AppError::bad_request(
          "output_path already exists on disk and is not owned by a lineage row; refusing to overwrite (" +
          output_path + ").");
    return;
  }
  if (row->locked_at)
    throw AppError::bad_request("Lineage row " + row->id.str() + " is locked; unlock before re-extracting.");
  // No hash means that no run has recorded a finished file for this row, so there is nothing to
  // compare the disk with.
  if (!row->content_hash) return;
  const auto on_disk = output_on_disk(output_path);
  // A file that is gone does not block: deleting it is how the user asks for a fresh extraction.
  // Otherwise the bytes must still hash to the value stored by the last successful run.
  if (!on_disk || platform::crypto::sha256_hex(*on_disk) == *row->content_hash) return;
  // Recording the block is best effort; the refusal below is thrown whether or not the update
  // worked. The status set here is not among those the worker's final failure update replaces, so
  // it outlasts the job.
  try {
    pool.exec(
        "UPDATE extracted_documents SET last_extraction_status = 'blocked_unsaved_edits', "
        "last_attempted_at = now(), error_message = 'External edits detected; lock the doc to "
        "preserve, or delete the file to force re-extract.', error_kind = 'blocked_unsaved_edits', "
        "updated_at = now() WHERE id = $1",
        {pg::uuid(row->id)});
  } catch (const pg::Error& e) {
    platform::log::warn(kYoutubeLog, "[smart-ingest] row update failed: {}", e.what());
  }
  throw AppError::bad_request(
      "External edits detected on extracted .md; lock to preserve, or delete the file to force re-extract.");
}

void upsert_running_row(pg::Pool& pool, const Uuid& document_id, const YoutubeJob& job,
                        const std::string& output_text, const std::optional<std::string>& title) {
  try {
    // A row still 'running' belongs to an attempt that was cut short, so its count stays: 3
    // remains 3, while a failed row with 3 goes to 4. A failed title look-up keeps the earlier
    // title through COALESCE. On conflict the id and user_id stay those of the existing row, which
    // is why the caller passes that row's id.
    pool.exec(
        "INSERT INTO extracted_documents (id, source_path, extracted_path, last_extraction_status, "
        "last_attempted_at, attempt_count, video_id, video_url, video_title, user_id, updated_at) "
        "VALUES ($1, $2, $3, 'running', now(), 1, $4, $2, $5, $6, now()) "
        "ON CONFLICT (extracted_path) DO UPDATE SET source_path = EXCLUDED.source_path, "
        "last_extraction_status = 'running', last_attempted_at = now(), "
        "attempt_count = CASE WHEN extracted_documents.last_extraction_status = 'running' "
        "THEN extracted_documents.attempt_count ELSE extracted_documents.attempt_count + 1 END, "
        "video_id = EXCLUDED.video_id, video_url = EXCLUDED.video_url, "
        "video_title = COALESCE(EXCLUDED.video_title, extracted_documents.video_title), "
        "error_message = NULL, error_kind = NULL, updated_at = now()",
        {pg::uuid(document_id), pg::text(platform::text::from_utf8_lossy(job.url)), pg::text(output_text),
         pg::text(platform::text::from_utf8_lossy(job.video_id)), pg::text(title), pg::uuid(job.user_id)});
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

types::CompletionRequest summary_request(const YoutubeJob& job, std::string_view display_title) {
  types::CompletionRequest request;
  request.system = job.system_prompt;
  types::Message message;
  message.role = types::Role::User;
  // The video goes in before the text, because the text speaks of "the video above".
  message.content.emplace_back(types::ContentBlock::FileUri{job.url, std::string(kVideoMimeType)});
  std::string ask = "Produce the markdown summary for the video above (\"";
  ask += display_title;
  ask += "\") now.\nUse only the system prompt's structure. Output the markdown directly, no preamble.";
  message.content.emplace_back(types::ContentBlock::Text{std::move(ask)});
  request.messages.push_back(std::move(message));
  request.max_tokens = kMaxOutputTokens;
  request.model = job.model;
  return request;
}

// The parent folder and the name of the output.
std::pair<std::string, std::string> output_parts(const std::string& path) {
  // A path that cannot be split is thrown as the same Failure type as a file system error, so
  // write_output needs one handler for both.
  auto split = sf::split_parent(path);
  if (!split) throw sf::Failure(EINVAL);
  return *split;
}

// Writes the answer to the output's ".partial" sibling (a fresh file renamed onto it, so a
// partial file a killed run left is replaced whole) and moves that onto the output.
void write_output(const std::string& output_path, std::string_view content) {
  // Declared outside the try blocks because all three steps use the same open directory. Each step
  // has its own block so that the error says which one failed.
  std::optional<sf::Dir> dir;
  std::string name;
  try {
    auto parts = output_parts(output_path);
    name = std::move(parts.second);
    dir.emplace(sf::open_dir_creating(parts.first));
  } catch (const sf::Failure& e) {
    throw AppError::internal(std::string("failed to create output parent dir: ") + e.what());
  }
  const std::string partial = name + ".partial";
  try {
    // The partial file sits in the output's own directory, so the rename below stays within one
    // file system and readers see either the old file or the complete new one.
    sf::replace_at(*dir, partial, content, 0644);
  } catch (const sf::Failure& e) {
    throw AppError::internal(std::string("failed to write .partial: ") + e.what());
  }
  try {
    sf::rename_at(*dir, partial, *dir, name, sf::Replace::Allow);
    // Synced after the rename, since it is the changed directory entry that has to reach the disk.
    sf::sync(*dir);
  } catch (const sf::Failure& e) {
    throw AppError::internal(std::string("failed to rename .partial to final: ") + e.what());
  }
}

}  // namespace

// An allow-list over single bytes: slashes, spaces, control characters and non-ASCII letters are
// all refused, as is the empty name.
bool is_valid_model_name(std::string_view model) {
  if (model.empty()) return false;
  for (char c : model)
    if (!is_ascii_alnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

void check_model_name(std::string_view model) {
  if (!is_valid_model_name(model))
    throw AppError::bad_request(
        "model must be a Gemini model name made only of ASCII letters, digits, '.', '_' and '-' "
        "([A-Za-z0-9._-]+).");
}

// Answers the id, or none for anything it cannot read. Without an http or https scheme the input
// is refused, so a bare id gives none as well.
std::optional<std::string> parse_video_id(std::string_view input) {
  if (!platform::text::is_valid_utf8(input)) return std::nullopt;
  const std::string_view text = platform::text::trim(input);
  // Scheme and short host are matched on this lower-case copy, but the id is cut from the original
  // text because ids are case-sensitive.
  const std::string folded = ascii_lower(text);
  std::size_t scheme = 0;
  if (folded.starts_with("https://")) {
    scheme = 8;
  } else if (folded.starts_with("http://")) {
    scheme = 7;
  } else {
    return std::nullopt;
  }
  std::optional<std::size_t> start;
  const std::string short_prefix = std::string(kShortLinkHost) + "/";
  // The short host has to follow the scheme directly, and the id is what comes right after its
  // slash.
  if (std::string_view(folded).substr(scheme).starts_with(short_prefix)) {
    start = scheme + short_prefix.size();
  } else {
    const std::string watch = std::string(kMainDomain) + "/watch";
    const std::string shorts = std::string(kMainDomain) + "/shorts/";
    const std::string embed = std::string(kMainDomain) + "/embed/";
    // Searched for within the text, not right after the scheme, so a subdomain in front of the
    // main domain is accepted.
    if (const auto w = text.find(watch); w != std::string_view::npos) {
      // Searching from the watch path onward allows other parameters first: in
      // "/watch?list=a&v=abc" the start lands on "abc".
      if (const auto v = text.find("v=", w); v != std::string_view::npos) start = v + 2;
    }
    // Reached also when a watch path had no "v=", so the shorts and embed forms still get their
    // turn.
    if (!start) {
      if (const auto s = text.find(shorts); s != std::string_view::npos) {
        start = s + shorts.size();
      } else if (const auto e = text.find(embed); e != std::string_view::npos) {
        start = e + embed.size();
      }
    }
  }
  if (!start) return std::nullopt;
  std::string_view candidate = text.substr(*start);
  // Cuts off whatever follows the id: "abc_1?t=5" becomes "abc_1".
  if (const auto end = candidate.find_first_of("?&#/"); end != std::string_view::npos)
    candidate = candidate.substr(0, end);
  if (candidate.empty()) return std::nullopt;
  // One foreign character refuses the whole input; the id is not shortened to its valid part. Its
  // length is not checked.
  for (char c : candidate)
    if (!is_id_char(c)) return std::nullopt;
  return std::string(candidate);
}

// "Hello, World!" becomes "hello-world": the comma adds a dash, the space finds one already there,
// and the exclamation mark is dropped. Non-ASCII bytes are dropped too, so a title without ASCII
// letters or digits ends up as "video".
std::string slugify(std::string_view title) {
  std::string stem;
  for (char c : title) {
    if (c >= 'A' && c <= 'Z') {
      stem += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      stem += c;
    } else if (is_slug_separator(c)) {
      // Adds no dash at the start and none after another, so only the end needs trimming later.
      if (!stem.empty() && stem.back() != '-') stem += '-';
    }
  }
  auto drop_trailing = [&] {
    while (!stem.empty() && stem.back() == '-') stem.pop_back();
  };
  drop_trailing();
  // The stem is pure ASCII by now, so cutting at a byte count cannot split a character. The cut
  // may land just after a dash, hence the second trim.
  if (stem.size() > kSlugMaxBytes) {
    stem.resize(kSlugMaxBytes);
    drop_trailing();
  }
  if (stem.empty()) stem = "video";
  return stem;
}

// The id keeps videos with the same title apart: "My Talk" with id abc gives "my-talk-abc.md", and
// no title gives "video-abc.md". The id is appended unchecked, so pass one that parse_video_id
// returned.
std::string filename_for(const std::optional<std::string>& title, std::string_view video_id) {
  std::string name = title ? slugify(*title) : std::string("video");
  name += '-';
  name += video_id;
  name += ".md";
  return name;
}

// Keeps the unreserved characters of RFC 3986 and writes other bytes as two upper-case hex digits:
// a colon, 0x3A, becomes "%3A".
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  // Unsigned, so that the shift by four gives an index from 0 to 15 for bytes above 0x7F as well.
  for (unsigned char c : text) {
    if (is_ascii_alnum(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// The title is a nicety, so every failure, be it network, status, size or JSON, answers none and
// the extraction goes on without it.
std::optional<std::string> fetch_oembed_title(std::string_view video_url, std::string_view oembed_base_url,
                                              std::chrono::milliseconds limit, std::stop_token stop) {
  try {
    std::string base(oembed_base_url);
    while (!base.empty() && base.back() == '/') base.pop_back();
    platform::http_client::ClientOptions options;
    options.connect_timeout = limit;
    const platform::http_client::Client client(options);
    platform::http_client::Request request;
    request.url = base + "/oembed?url=" + percent_encode(video_url) + "&format=json";
    request.body_cap = 1 << 20;
    const auto answer = client.send(request, limit, stop);
    // A body_length above the bytes held means the answer was cut at the 1 MiB cap, and a cut
    // answer is not worth parsing.
    if (answer.head.status < 200 || answer.head.status > 299 || answer.body_length > answer.body.size())
      return std::nullopt;
    bj::error_code ec;
    const auto v = bj::parse(answer.body, ec);
    if (ec || !v.is_object()) return std::nullopt;
    const auto* title = v.as_object().if_contains("title");
    if (!title || !title->is_string()) return std::nullopt;
    return std::string(title->get_string());
  } catch (const std::exception& e) {
    platform::log::debug(kYoutubeLog, "[smart-ingest] oEmbed title lookup failed: {}", e.what());
    return std::nullopt;
  }
}

// Progress is for display only: a failed update is logged at debug level, the sink is still
// called, and the run continues.
void report_step(pg::Pool& pool, std::string_view step, const Uuid& document_id,
                 const ProgressSink& progress) {
  try {
    pool.exec(
        "UPDATE extracted_documents SET current_step = $2, step_started_at = now(), updated_at = now() "
        "WHERE id = $1",
        {pg::uuid(document_id), pg::text(std::string(step))});
  } catch (const pg::Error& e) {
    platform::log::debug(kYoutubeLog, "[smart-ingest] set_step({}) failed for {}: {}", step,
                         document_id.str(), e.what());
  }
  if (progress) progress(step);
}

void mark_failed(pg::Pool& pool, const Uuid& document_id, std::string_view message,
                 std::string_view error_kind) {
  // Database errors are swallowed, because callers are about to throw the real cause and this must
  // not take its place.
  try {
    pool.exec(
        "UPDATE extracted_documents SET last_extraction_status = 'failed', error_message = $2, "
        "error_kind = $3, updated_at = now() WHERE id = $1",
        {pg::uuid(document_id), pg::text(platform::text::from_utf8_lossy(message)),
         pg::text(std::string(error_kind))});
  } catch (const pg::Error&) {
  }
}

YoutubeExtractionOutcome extract_one_youtube_url(pg::Pool& pool, const YoutubeJob& job,
                                                 const Endpoints& endpoints, const ProgressSink& progress,
                                                 std::stop_token stop) {
  // Comes before any query or file access, so a bad model name leaves no trace on the document.
  check_model_name(job.model);
  // 1-3. The row that owns the output, and what it allows.
  const std::string output_text = platform::text::from_utf8_lossy(job.output_path);
  const auto row = lineage_row(pool, output_text);
  check_ownership(pool, row, job.output_path);

  // 4-6. The title, the row's id and the row saying running.
  const auto title = fetch_oembed_title(job.url, endpoints.oembed_base_url, endpoints.oembed_limit, stop);
  const std::string display_title = title ? *title : "video-" + job.video_id;
  // The title look-up also answers none when it was stopped, so the stop is checked here, while
  // the row still has its earlier state.
  if (stop.stop_requested()) throw smart_ingest_engine::Interrupted();
  // Reusing the row's id keeps the later updates, which select by id, on the row that the upsert
  // changes.
  const Uuid document_id = row ? row->id : Uuid::v4();
  upsert_running_row(pool, document_id, job, output_text, title);

  // 7-8. The user's key.
  report_step(pool, kStepLoadingApiKey, document_id, progress);
  std::optional<llm_key_service::StoredKey> key;
  try {
    // The inner try turns a database error into an AppError, so the outer handler marks the row
    // and words the message the same way for both.
    try {
      key = llm_key_service::get_decrypted_key(pool, job.user_id, kProvider);
    } catch (const pg::Error& e) {
      throw AppError::database(e);
    }
  } catch (const AppError& e) {
    const std::string text = "Failed to read Gemini API key: " + e.display();
    mark_failed(pool, document_id, text, "key_lookup_failed");
    throw AppError::internal(text);
  }
  // No stored key is a case of its own, apart from a failed look-up, and gets its own error kind
  // on the row.
  if (!key) {
    mark_failed(pool, document_id, kMissingKeyText, "missing_api_key");
    throw AppError::bad_request(std::string(kMissingKeyText));
  }

  // 9-11. Gemini's answer, gathered whole.
  const zarvo_llm_core::gemini::GeminiProvider provider(std::move(key->api_key), endpoints.gemini_base_url,
                                                        endpoints.gemini_idle_limit);
  report_step(pool, kStepRequestingGemini, document_id, progress);
  auto stream = provider.stream_conversation(summary_request(job, display_title));
  std::string answer;
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  bool streaming = false;
  for (;;) {
    auto item = stream.next(stop);
    if (!item) break;
    if (auto* failure = std::get_if<zarvo_llm_core::provider::LlmError>(&*item)) {
      // An error that arrives after a stop request is taken as the result of the stop. The row is
      // not marked failed but stays 'running', so the next run does not count a new attempt.
      if (stop.stop_requested()) throw smart_ingest_engine::Interrupted();
      // Must come before the throw below, which moves the failure away.
      mark_failed(pool, document_id, "Gemini call failed: " + failure->text(), "gemini_call");
      throw llm::to_app_error(std::move(*failure));
    }
    const auto& event = std::get<types::StreamEvent>(*item);
    if (const auto* delta = event.get_if<types::StreamEvent::TextDelta>()) {
      // Reports the streaming step once, at the first text, and so spares a database update for
      // every delta.
      if (!streaming) {
        streaming = true;
        report_step(pool, kStepStreaming, document_id, progress);
      }
      answer += delta->text;
    } else if (const auto* usage = event.get_if<types::StreamEvent::Usage>()) {
      // Assigned, not added up: if several usage events arrive, the last one stands.
      input_tokens = usage->input_tokens;
      output_tokens = usage->output_tokens;
    }
  }
  // A stream can also end because of the stop, so this check keeps a half answer from being
  // written as a finished summary.
  if (stop.stop_requested()) throw smart_ingest_engine::Interrupted();

  // 12. An answer of white space only is no summary.
  if (platform::text::trim(platform::text::from_utf8_lossy(answer)).empty()) {
    // Judged before the file is touched, so an earlier summary survives an empty answer.
    mark_failed(pool, document_id, kEmptyAnswerText, "empty_response");
    throw AppError::llm(std::string(kEmptyAnswerText));
  }

  // 13-15. The file, then the row.
  report_step(pool, kStepWritingFile, document_id, progress);
  // The answer is written as received, untrimmed. If this throws, the row still says running, and
  // the worker closes it once the job fails for good.
  write_output(job.output_path, answer);
  // Taken over exactly the bytes just written; hashing anything else would make the next run see
  // an outside edit.
  const std::string content_hash = platform::crypto::sha256_hex(answer);
  try {
    // COALESCE keeps the stored title when this run's look-up found none.
    pool.exec(
        "UPDATE extracted_documents SET last_extraction_status = 'succeeded', model_used = $2, "
        "provider_used = 'gemini', content_hash = $3, video_title = COALESCE($4, video_title), "
        "error_message = NULL, error_kind = NULL, updated_at = now() WHERE id = $1",
        {pg::uuid(document_id), pg::text(job.model), pg::text(content_hash), pg::text(title)});
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  // The third member is the size of the answer in bytes, not in characters.
  return {title, document_id, answer.size(), input_tokens, output_tokens};
}

// Borrows a connection just for the insert; the lease lives until the function returns.
Uuid enqueue_extract_youtube_url(pg::Pool& pool, std::string_view url, std::string_view video_id,
                                 std::string_view output_path, std::string_view model,
                                 const std::optional<Uuid>& template_id,
                                 const std::optional<std::string>& system_prompt_override,
                                 const std::optional<Uuid>& user_id) {
  auto lease = pool.acquire();
  return enqueue_extract_youtube_url(*lease, url, video_id, output_path, model, template_id,
                                     system_prompt_override, user_id);
}

// Taking the connection lets a caller insert the job inside a transaction of its own, so that it
// is queued together with the caller's other changes or not at all.
Uuid enqueue_extract_youtube_url(pg::Connection& conn, std::string_view url, std::string_view video_id,
                                 std::string_view output_path, std::string_view model,
                                 const std::optional<Uuid>& template_id,
                                 const std::optional<std::string>& system_prompt_override,
                                 const std::optional<Uuid>& user_id) {
  // Made here and not by the database, so the insert needs no RETURNING to answer it.
  const Uuid id = Uuid::v4();
  try {
    // The user is stored twice, in the target and in the column; the worker prefers the target's.
    conn.exec(kInsertYoutubeJob, {pg::uuid(id),
                                  pg::jsonb(youtube_job_target(url, video_id, output_path, model, template_id,
                                                               system_prompt_override, user_id)),
                                  pg::uuid(user_id)});
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  return id;
}

}  // namespace zarvo_backend::services::smart_ingest_youtube_engine
