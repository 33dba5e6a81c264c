/*
 * Brings the rows of file_uid_index in line with the files on disk and answers lookups from them.
 * rebuild_index resolves the roots and hands them to repair, which loads the user's reference
 * keys, walks one root after another and then drops the rows whose file no longer qualifies. One
 * Walk value carries the keys, the stop token and the counts through all the roots. A walk that
 * fails or is stopped skips the final pass, so rows are not judged stale after half a walk.
 */
#include "services/files/uid_index_service.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include "error.hpp"
#include "platform/log.hpp"
#include "platform/path_scope.hpp"
#include "platform/safe_files.hpp"
#include "platform/text.hpp"
#include "services/files/user_file_settings_service.hpp"

namespace zarvo_backend::services::uid_index_service {

namespace pg = platform::pg;
namespace safe = platform::safe_files;
using platform::Uuid;

namespace {

constexpr std::string_view kUidTarget = "zarvo_backend::services::uid_index_service";
// Compared byte for byte in is_indexable, so an entry added here has to be in the exact case the
// files use.
constexpr std::array<std::string_view, 5> kIndexable = {"md", "markdown", "txt", "yml", "yaml"};

// Removes every leading and trailing c, and the two ends need not match: for a double quote, both
// "a1" and "a1 without its closing quote give a1.
std::string_view strip_all(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

// Modification time in whole seconds; before the epoch counts as the epoch.
platform::Timestamp whole_seconds(const safe::Stat& st) {
  // The division drops the fraction, so 1700000000900000000 ns becomes 1700000000 s. PostgreSQL
  // keeps microseconds, so a whole second comes back from the table unchanged and the equality
  // test in walk_folder holds.
  const auto seconds = std::max<std::int64_t>(0, st.mtime_ns / 1'000'000'000);
  return platform::Timestamp(std::chrono::seconds(seconds));
}

// State shared by all the roots of one repair. The pool, the user id and the keys are references,
// so the value must not outlive the repair call that owns or received them; counts adds up over
// the roots.
struct Walk {
  pg::Pool& pool;
  const Uuid& user_id;
  const std::vector<std::string>& keys;
  bool force;
  std::stop_token stop;
  RepairCounts counts;
};

void remove_entry(pg::Pool& pool, const Uuid& user_id, const std::string& location) {
  try {
    // Also called for files that had no entry, so a line is logged only when a row was really
    // deleted.
    if (pool.exec("DELETE FROM file_uid_index WHERE user_id = $1 AND absolute_path = $2",
                  {pg::uuid(user_id), pg::text(location)})
            .rows_affected() > 0)
      platform::log::debug(kUidTarget, "[uid-index] removed {}", location);
  } catch (const pg::Error&) {
    // A stale entry that stays is found again by the next repair.
  }
}

// Reads one file of `dir` and brings its entry up to date; an error text when the upsert
// failed.
std::optional<std::string> reindex(Walk& walk, const safe::Dir& dir, const std::string& name,
                                   const std::string& location, platform::Timestamp modified) {
  // The text is made valid UTF-8 before extract_uid sees it, because the trimming there relies on
  // well-formed input.
  std::string text;
  try {
    auto contents = safe::read_regular_at(dir, name, kMaxUidReadBytes);
    text = platform::text::from_utf8_lossy(contents.bytes);
  } catch (const safe::Failure&) {
    // A file that can't be read has no UID to vouch for, so its old entry goes. This counts as a
    // finished file, not as a failure, and the walk carries on.
    remove_entry(walk.pool, walk.user_id, location);
    return std::nullopt;
  }
  auto uid = extract_uid(text, walk.keys);
  if (!uid) {
    // The file may have carried a UID at an earlier pass; without this its old row would still
    // answer find_path_by_uid.
    remove_entry(walk.pool, walk.user_id, location);
    return std::nullopt;
  }
  try {
    // There is one row per user and UID. When two files carry the same UID, the later upsert moves
    // the row to its own path, so the file walked last holds it.
    walk.pool.exec(
        "INSERT INTO file_uid_index (user_id, uid, absolute_path, modified_at) VALUES ($1, $2, $3, $4) "
        "ON CONFLICT (user_id, uid) DO UPDATE SET absolute_path = EXCLUDED.absolute_path, "
        "modified_at = EXCLUDED.modified_at, updated_at = now()",
        {pg::uuid(walk.user_id), pg::text(*uid), pg::text(location), pg::timestamptz(modified)});
  } catch (const pg::Error& e) {
    return std::string("index upsert failed: ") + e.what();
  }
  platform::log::debug(kUidTarget, "[uid-index] indexed {} \u2192 uid={}", location, *uid);
  return std::nullopt;
}

// Walks `folder` depth first, every folder entered from its parent's descriptor: links are
// neither walked nor read (a link could lead out of the roots or in a circle), and a folder
// swapped for a link during the walk is not entered. An error text ends the walk.
std::optional<std::string> walk_folder(Walk& walk, const std::string& folder) {
  std::optional<safe::Dir> root;
  try {
    // Listing the root once up front turns a folder that opens but can't be read into an error
    // text for the caller.
    root.emplace(safe::open_dir(folder));
    (void)safe::list_names(*root);
  } catch (const safe::Failure& e) {
    return "read_dir(" + platform::text::from_utf8_lossy(folder) + "): " + e.what();
  }
  std::optional<std::string> failure;
  // The callback reports errors through the captured failure, since its return value only steers
  // the walk. A requested stop leaves failure empty; repair tells that case apart by asking the
  // token itself.
  safe::walk_tree(*root, [&](const safe::TreeEntry& entry) {
    if (walk.stop.stop_requested()) return safe::Visit::Stop;
    if (!entry.stat.is_regular) return safe::Visit::Continue;
    // The root folder already ends in a slash, so joining it the usual way would give "//name" and
    // a location unlike the canonical one.
    const std::string path = folder == "/" ? "/" + entry.relative : folder + "/" + entry.relative;
    if (!is_indexable(path)) return safe::Visit::Continue;
    const std::string location = platform::text::from_utf8_lossy(path);
    const auto modified = whole_seconds(entry.stat);
    if (!walk.force) {
      std::optional<platform::Timestamp> stored;
      try {
        // The upsert's conflict key is the UID and not the path, so LIMIT 1 holds the answer to a
        // single row.
        if (auto row =
                walk.pool
                    .exec("SELECT modified_at FROM file_uid_index WHERE user_id = $1 AND absolute_path = $2 "
                          "LIMIT 1",
                          {pg::uuid(walk.user_id), pg::text(location)})
                    .maybe_one())
          stored = row->get<platform::Timestamp>(0);
      } catch (const pg::Error& e) {
        failure = std::string("index lookup failed: ") + e.what();
        return safe::Visit::Stop;
      }
      // Tests for equality rather than for a newer time, so a file restored with an older
      // modification time is read again too. A file without a row has nothing stored and falls
      // through to reindex.
      if (stored && *stored == modified) {
        ++walk.counts.skipped;
        return safe::Visit::Continue;
      }
    }
    failure = reindex(walk, entry.dir, std::string(entry.name), location, modified);
    if (failure) return safe::Visit::Stop;
    ++walk.counts.indexed;
    return safe::Visit::Continue;
  });
  return failure;
}

// An entry whose file is gone, is no regular file reached without a link any more, or lies
// outside the roots.
bool is_stale(const std::string& location, const std::vector<std::string>& roots) {
  try {
    // The file is looked up on disk for each entry, including those the walk has just written.
    const auto st = safe::stat_path(location);
    if (!st || !st->is_regular) return true;
  } catch (const safe::Failure&) {
    return true;  // a link on the way, or not a canonical location
  }
  // With no roots given, only the file's own state decides. Stored locations begin with the
  // resolved folder, and rebuild_index passes its roots in that same form.
  return !roots.empty() && !platform::path_scope::path_under_any_root(location, roots);
}

}  // namespace

std::optional<std::string> extract_uid(std::string_view text, const std::vector<std::string>& keys) {
  // Leading white space goes; a well-formed text is all the trimming needs.
  const std::string_view body = platform::text::trim(text);
  if (!body.starts_with("---")) return std::nullopt;
  // The search starts right after the opening dashes. In "---\nuid: a1\n---" the closing feed is
  // at 11, so front is the 8 characters "\nuid: a1" and its first line is empty. "---\n---" closes
  // at 3 and gives an empty front.
  const auto close = body.find("\n---", 3);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view front = body.substr(3, close - 3);
  // Keys are the outer loop, so their order outranks the order of the lines: with keys id, uid, an
  // id line wins even when a uid line stands above it.
  for (const auto& key : keys) {
    std::string_view rest = front;
    while (true) {
      const auto feed = rest.find('\n');
      std::string_view line = rest.substr(0, feed);
      if (line.ends_with('\r')) line.remove_suffix(1);
      line = platform::text::trim(line);
      // The colon must follow the key directly: for uid, neither "uid_old: x" nor "uid : x"
      // matches.
      if (line.starts_with(key) && line.substr(key.size()).starts_with(':')) {
        auto value = platform::text::trim(line.substr(key.size() + 1));
        // Double quotes come off first, then single ones: "'a1'" gives a1, while '"a1"' keeps its
        // double quotes. An empty result doesn't end the search; later lines and then later keys
        // are still tried.
        value = strip_all(strip_all(value, '"'), '\'');
        if (!value.empty()) return std::string(value);
      }
      if (feed == std::string_view::npos) break;
      rest.remove_prefix(feed + 1);
    }
  }
  return std::nullopt;
}

bool is_indexable(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  // A dot at the start names a hidden file, not an extension, so ".md" is refused while
  // ".notes.md" passes. Only the last name counts, so "docs.md/readme" has no extension.
  if (dot == std::string_view::npos || dot == 0) return false;
  const auto extension = name.substr(dot + 1);
  if (!platform::text::is_valid_utf8(extension)) return false;
  return std::find(kIndexable.begin(), kIndexable.end(), extension) != kIndexable.end();
}

std::variant<RepairCounts, std::string> UidIndexService::repair(const Uuid& user_id,
                                                                const std::vector<std::string>& roots,
                                                                bool force, std::stop_token stop) {
  std::vector<std::string> keys;
  try {
    // get_reference_keys answers at least one key and reports a database error as a thrown
    // AppError; the catch turns that into the text this method returns.
    keys = user_file_settings_service::get_reference_keys(pool_, user_id);
  } catch (const std::exception& e) {
    return std::string("load reference keys failed: ") + e.what();
  }
  Walk walk{pool_, user_id, keys, force, std::move(stop), {}};
  for (const auto& root : roots) {
    // A root is the user's own setting: it is the one path resolved through links.
    const auto folder = safe::canonical(root);
    // A root that doesn't resolve, or resolves to something other than a folder, is passed over
    // here without an error. rebuild_index is stricter and refuses an unresolved root beforehand.
    if (!folder) continue;
    try {
      const auto st = safe::stat_path(*folder);
      if (!st || !st->is_dir) continue;
    } catch (const safe::Failure&) {
      continue;
    }
    // Returning here leaves out the stale pass. Rows already written for earlier files stay, as
    // each was its own statement.
    if (auto failure = walk_folder(walk, *folder)) return *failure;
  }
  // The loop above needs no stop check: once a stop is requested, the walk of each further root
  // ends at its first entry. Past this line the token is not looked at again.
  if (walk.stop.stop_requested()) return walk.counts;
  std::vector<std::string> locations;
  try {
    for (auto row :
         pool_.exec("SELECT absolute_path FROM file_uid_index WHERE user_id = $1", {pg::uuid(user_id)}))
      locations.push_back(row.get<std::string>(0));
  } catch (const pg::Error& e) {
    return std::string("fetch indexed paths: ") + e.what();
  }
  for (const auto& location : locations)
    if (is_stale(location, roots)) remove_entry(pool_, user_id, location);
  return walk.counts;
}

std::optional<std::string> find_path_by_uid(pg::Pool& pool, const Uuid& user_id, const std::string& uid) {
  try {
    // The pair of user and UID is the conflict key of the upsert, so at most one row can match.
    auto row = pool.exec("SELECT absolute_path FROM file_uid_index WHERE user_id = $1 AND uid = $2",
                         {pg::uuid(user_id), pg::text(uid)})
                   .maybe_one();
    if (!row) return std::nullopt;
    return row->get<std::string>(0);
  } catch (const pg::Error& e) {
    throw error::AppError::internal(std::string("UID index lookup failed: ") + e.what());
  }
}

RepairCounts rebuild_index(pg::Pool& pool, const Uuid& user_id, const std::vector<std::string>& roots,
                           bool force, std::stop_token stop) {
  std::vector<std::string> canonical;
  // All the roots are resolved before repair starts, so one bad root refuses the whole request
  // with the index untouched.
  for (const auto& root : roots) {
    if (root.empty()) continue;
    auto resolved = safe::canonical(root);
    if (!resolved)
      throw error::AppError::bad_request("Root not found: " + platform::text::from_utf8_lossy(root));
    canonical.push_back(std::move(*resolved));
  }
  if (canonical.empty())
    throw error::AppError::bad_request(
        "No filesystem roots are configured. Add one in Settings \u2192 LLM \u2192 File access.");
  auto outcome = UidIndexService(pool).repair(user_id, canonical, force, std::move(stop));
  // The variant holds either the failure text or the counts; with the text ruled out here, the
  // std::get below can't throw.
  if (auto* failure = std::get_if<std::string>(&outcome))
    throw error::AppError::internal("UID index rebuild failed: " + *failure);
  return std::get<RepairCounts>(outcome);
}

}  // namespace zarvo_backend::services::uid_index_service
