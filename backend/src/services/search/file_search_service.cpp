/*
 * Finds files whose path or text contains a query, letter case aside, and ranks them. The blocking
 * search gathers regular files whose resolved path lies under one of the query's roots, gives each
 * a tier from its name and path, and reads the text where names alone do not settle the result.
 * Lower tiers rank first: 1 is the exact file name, 2 a name prefix, 3 a path match, 4 a match in
 * the text alone. The asynchronous entry runs the same search on a detached task and returns a
 * handle that waits for the outcome.
 */
#include "services/search/file_search_service.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <utility>

#include "error.hpp"
#include "platform/ignore_walk.hpp"
#include "platform/path_scope.hpp"
#include "platform/safe_files.hpp"
#include "platform/task.hpp"
#include "platform/text.hpp"
#include "services/search/search_service.hpp"

namespace zarvo_backend::services::file_search_service {

namespace safe = platform::safe_files;
using models::search::FileResultPayload;

namespace {

bool under_allowed(const std::string& canonical, const std::vector<std::string>& allowed) {
  return std::any_of(allowed.begin(), allowed.end(), [&](const std::string& folder) {
    return platform::path_scope::is_path_ancestor_or_equal(folder, canonical);
  });
}

// A modification time before the epoch (or none) counts as now.
platform::Timestamp modification_time(const safe::Stat& st) {
  if (st.mtime_ns < 0)
    return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  // Nanoseconds are cut, not rounded, to microseconds: 1,999 becomes 1.
  return platform::Timestamp(std::chrono::microseconds(st.mtime_ns / 1000));
}

// The files below the walked folders, newest first, cut to the cap.
std::vector<FileCandidate> collect_candidates(const FileSearchQuery& query, std::uint64_t& examined,
                                              bool& truncated) {
  std::vector<std::string> allowed;
  // A root that does not resolve is left out, so nothing below it can pass the later checks.
  for (const auto& root : query.roots)
    if (auto canonical = safe::canonical(root)) allowed.push_back(std::move(*canonical));
  // The filter can narrow the search but not widen it: its folders are walked only if they resolve
  // to a place under an allowed root.
  const auto& walked = query.root_filter && !query.root_filter->empty() ? *query.root_filter : query.roots;
  const std::string prefix = query.path_prefix.value_or("");

  std::vector<FileCandidate> candidates;
  platform::ignore_walk::WalkOptions options;
  options.git_ignore_outside_repository = true;
  for (const auto& requested : walked) {
    if (query.stop.stop_requested()) break;
    auto folder = safe::canonical(requested);
    if (!folder || !under_allowed(*folder, allowed)) continue;
    platform::ignore_walk::walk(
        *folder,
        [&](const platform::ignore_walk::Entry& entry) {
          using platform::ignore_walk::EntryKind;
          if (query.stop.stop_requested()) return false;
          if (entry.kind != EntryKind::File && entry.kind != EntryKind::Symlink) return true;
          std::string relative = platform::text::from_utf8_lossy(entry.relative);
          // A plain string comparison, so "src" also lets "src2/a.cpp" through. It comes before
          // the path is resolved, which spares file system calls for entries that drop out anyway.
          if (!prefix.empty() && !relative.starts_with(prefix)) return true;
          // A link inside a root may lead out of it, so the resolved target is checked rather than
          // the path at which the entry was found.
          auto canonical = safe::canonical(entry.path);
          if (!canonical || !under_allowed(*canonical, allowed)) return true;
          // The canonical path holds no link, so this is the metadata of the file itself; one
          // swapped in since is refused.
          std::optional<safe::Stat> st;
          try {
            st = safe::stat_path(*canonical);
          } catch (const safe::Failure&) {
          }
          // Links were let through above whatever they point to; one that leads to a folder drops
          // out here.
          if (!st || !st->is_regular) return true;
          candidates.push_back({std::move(*canonical), std::move(relative),
                                static_cast<std::uint64_t>(st->size), modification_time(*st)});
          return true;
        },
        options);
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const FileCandidate& a, const FileCandidate& b) {
    return a.modified_at > b.modified_at;
  });
  truncated = candidates.size() > query.cap || query.stop.stop_requested();
  if (truncated) candidates.resize(query.cap);
  examined = candidates.size();
  return candidates;
}

std::string file_name_of(std::string_view relative) {
  const auto slash = relative.rfind('/');
  return std::string(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
}

// At most the read limit of the file; none when it cannot be read or is not text.
std::optional<std::string> read_text_file(const std::string& path) {
  std::string bytes;
  try {
    // The read has its own limit because the file may have grown since its size was taken.
    bytes = safe::open_regular(path).read_up_to(kMaxSearchedFileBytes);
  } catch (const safe::Failure&) {
    return std::nullopt;
  }
  const auto probe = std::min(bytes.size(), kBinaryProbeBytes);
  // A zero byte within the probed start marks the file as binary; one further on is not noticed.
  if (std::memchr(bytes.data(), '\0', probe) != nullptr) return std::nullopt;
  return platform::text::from_utf8_lossy(bytes);
}

}  // namespace

// Builds a hit from the path alone. The search also starts from it for files it has read, then
// overwrites the scan flag and the match fields.
ScoredFileMatch path_only_match(const FileCandidate& candidate, std::uint8_t tier) {
  ScoredFileMatch hit;
  FileResultPayload& p = hit.payload;
  p.path = candidate.relative_path;
  p.absolute_path = platform::text::from_utf8_lossy(candidate.absolute_path);
  p.title = candidate.relative_path;
  p.match_count = 0;
  p.score_tier = tier;
  p.content_scanned = false;
  p.updated_at = candidate.modified_at;
  hit.match_count = 0;
  hit.modified_at = candidate.modified_at;
  hit.tier = tier;
  return hit;
}

FileSearchOutcome search_files_blocking(const FileSearchQuery& query) {
  FileSearchOutcome out;
  if (query.roots.empty()) return out;
  const auto candidates = collect_candidates(query, out.files_examined, out.truncated);
  const std::string needle = search_service::lower_case(query.query);

  for (const auto& candidate : candidates) {
    // Hits found before the stop are still sorted and returned, marked as truncated.
    if (query.stop.stop_requested()) {
      out.truncated = true;
      break;
    }
    std::uint8_t tier = 0;
    if (!needle.empty()) {
      const auto name = search_service::lower_case(file_name_of(candidate.relative_path));
      if (name == needle)
        tier = 1;
      else if (name.starts_with(needle))
        tier = 2;
    }
    // An empty needle is found in every path, so an empty query lists the candidates at tier 3.
    if (tier == 0 && search_service::lower_case(candidate.relative_path).find(needle) != std::string::npos)
      tier = 3;

    // An exact name already has the best tier, so its text is not read and its match count stays
    // 0.
    if (query.file_names_only || tier == 1) {
      if (tier != 0) out.hits.push_back(path_only_match(candidate, tier));
      continue;
    }
    if (candidate.size > kMaxSearchedFileBytes) {
      if (tier != 0) out.hits.push_back(path_only_match(candidate, tier));
      continue;
    }
    auto text = read_text_file(candidate.absolute_path);
    if (!text) {
      if (tier != 0) out.hits.push_back(path_only_match(candidate, tier));
      continue;
    }
    const std::string lowered = search_service::lower_case(*text);
    // An empty needle must not reach the counting loop below: it would match without moving
    // forward, and the loop would not end.
    const auto first = needle.empty() ? std::string::npos : lowered.find(needle);
    if (first == std::string::npos && tier == 0) continue;
    ScoredFileMatch hit = path_only_match(candidate, tier == 0 ? 4 : tier);
    hit.payload.content_scanned = true;
    if (first != std::string::npos) {
      std::uint64_t count = 0;
      // Each step skips the whole match, so overlaps are not counted: "aa" occurs twice in "aaaa",
      // not three times.
      for (auto at = first; at != std::string::npos; at = lowered.find(needle, at + needle.size())) ++count;
      hit.payload.match_count = hit.match_count = count;
      hit.payload.first_match_line =
          1 + static_cast<std::uint64_t>(std::count(lowered.begin(), lowered.begin() + first, '\n'));
      hit.payload.snippet = search_service::build_snippet(*text, needle);
    }
    out.hits.push_back(std::move(hit));
  }
  // Better tier first, then more matches, then the newer file; full ties keep the order of the
  // candidates.
  std::stable_sort(out.hits.begin(), out.hits.end(), [](const ScoredFileMatch& a, const ScoredFileMatch& b) {
    if (a.tier != b.tier) return a.tier < b.tier;
    if (a.match_count != b.match_count) return a.match_count > b.match_count;
    return a.modified_at > b.modified_at;
  });
  return out;
}

// Waits for the search. A handle without a job gives an empty outcome, and so does a second call,
// since taking the result empties the future.
FileSearchOutcome PendingFileSearch::get() {
  if (!job_.valid()) return {};
  try {
    return job_.get();
  } catch (const std::exception& e) {
    throw error::AppError::internal(std::string("file search join: ") + e.what());
  }
}

PendingFileSearch search_files(FileSearchQuery query) {
  if (query.roots.empty()) return {};
  // The task owns the query, so the caller's copy need not outlive this call. An exception in the
  // search is kept in the future and surfaces in get.
  std::packaged_task<FileSearchOutcome()> task([q = std::move(query)] { return search_files_blocking(q); });
  auto outcome = task.get_future();
  try {
    platform::spawn_detached(std::move(task));
  } catch (const std::exception& e) {
    throw error::AppError::internal(std::string("file search join: ") + e.what());
  }
  return PendingFileSearch(std::move(outcome));
}

}  // namespace zarvo_backend::services::file_search_service
