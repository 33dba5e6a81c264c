#pragma once
// The file branch of the global search: files below the folders a caller may read, found by
// name, by their path below the walked folder and by their text. There is no index: every
// search walks the folders (hidden entries and what the ignore files name left out, also
// outside a git repository), keeps the newest `cap` files and reads text files of at most
// 2 MiB. Nothing that cannot be read fails the search; it is passed over.

#include <cstdint>
#include <future>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "models/entities/search.hpp"
#include "platform/time.hpp"

namespace zarvo_backend::services::file_search_service {

// The most of a file that is read, and the largest file whose text is searched at all.
inline constexpr std::uint64_t kMaxSearchedFileBytes = 2097152;
// A NUL byte among the first this many bytes marks a file as not text.
inline constexpr std::size_t kBinaryProbeBytes = 8192;
// The number of newest files the global search examines.
inline constexpr std::size_t kGlobalSearchFileCap = 5000;

// One file found by the walk.
struct FileCandidate {
  std::string absolute_path;  // canonical
  std::string relative_path;  // below the walked folder
  std::uint64_t size = 0;
  platform::Timestamp modified_at;
};

// One hit and the keys it is sorted by.
struct ScoredFileMatch {
  models::search::FileResultPayload payload;
  std::uint64_t match_count = 0;
  platform::Timestamp modified_at;
  std::uint8_t tier = 0;
};

// The hits in their final order, how many files were examined (at most the cap) and whether
// more files were found than the cap allows.
struct FileSearchOutcome {
  std::vector<ScoredFileMatch> hits;
  std::uint64_t files_examined = 0;
  bool truncated = false;
};

struct FileSearchQuery {
  std::string query;
  std::vector<std::string> roots;
  std::optional<std::vector<std::string>> root_filter;
  std::optional<std::string> path_prefix;
  std::size_t cap = kGlobalSearchFileCap;
  bool file_names_only = false;
  // Ends the walk and the reading of files early (the client left): the outcome holds what was
  // found so far and says it is truncated.
  std::stop_token stop;
};

// A search running on a thread of its own. Dropping it does not wait: the walk runs to its end
// and its outcome is dropped.
class PendingFileSearch {
 public:
  // Nothing running: get() gives an empty outcome.
  PendingFileSearch() = default;
  explicit PendingFileSearch(std::future<FileSearchOutcome> job) : job_(std::move(job)) {}
  // Waits for the outcome. Throws AppError (internal, "file search join: …") when the search
  // thread could not deliver it.
  FileSearchOutcome get();

 private:
  std::future<FileSearchOutcome> job_;
};

// Starts the search on a thread of its own; an empty `roots` finds nothing without touching
// the disk.
PendingFileSearch search_files(FileSearchQuery query);

// The search itself, on the calling thread. Tiers: 1 the file name equals the query, 2 the
// file name starts with it, 3 the relative path contains it, 4 only the text does (all
// compared lower-cased). Hits are ordered by tier, then more matches first, then newest first.
FileSearchOutcome search_files_blocking(const FileSearchQuery& query);

// The hit of a file matched by its name or relative path alone: no excerpt, no match.
ScoredFileMatch path_only_match(const FileCandidate& candidate, std::uint8_t tier);

}  // namespace zarvo_backend::services::file_search_service
