#pragma once
// The file UID index: per user, the file that carries each UID in its front matter (table
// `file_uid_index`). Rebuilt on demand by a repair pass over chosen folders; nothing keeps
// it up to date between passes.

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/pg.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::services::uid_index_service {

// Most bytes of a file read for its front matter.
inline constexpr std::size_t kMaxUidReadBytes = 1024 * 1024;

// The UID of a text: its front matter (after leading white space, a "---" up to the next line
// feed followed by "---") holds, for the first of `keys` that has one, a line "key: value"
// (trimmed; the value trimmed and stripped of surrounding double, then single, quotes) with a
// non-empty value. No YAML parsing: the value is the line's raw text.
std::optional<std::string> extract_uid(std::string_view text, const std::vector<std::string>& keys);

// Files whose extension is exactly "md", "markdown", "txt", "yml" or "yaml".
bool is_indexable(std::string_view path);

struct RepairCounts {
  std::uint64_t indexed = 0;  // files read again (entry written, or removed without a UID)
  std::uint64_t skipped = 0;  // files whose modification time equals the stored one
};

class UidIndexService {
 public:
  explicit UidIndexService(platform::pg::Pool& pool) : pool_(pool) {}

  // Walks every root that is a folder (depth first, symbolic links not followed, hidden
  // folders included) and brings the entries of its indexable files up to date: unchanged
  // files are skipped unless `force`. Then drops the user's entries whose files are gone or,
  // when roots were given, lie outside all of them. The counts, or the failure's text. `stop`
  // ends the walk where it is: the counts so far, and nothing dropped.
  std::variant<RepairCounts, std::string> repair(const platform::Uuid& user_id,
                                                 const std::vector<std::string>& roots, bool force,
                                                 std::stop_token stop = {});

 private:
  platform::pg::Pool& pool_;
};

// The location stored for the caller's `uid` (the file itself is not looked at); none when
// the caller has no such entry. Throws AppError internal "UID index lookup failed: …".
std::optional<std::string> find_path_by_uid(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                            const std::string& uid);

// The repair pass of the rebuild route, on the canonical form of `roots` (empty strings
// dropped): none left answers bad request "No filesystem roots are configured. …", and a
// root that does not exist "Root not found: …", before anything is removed (a wrong folder
// would otherwise drop every entry outside it). A failed pass answers internal "UID index
// rebuild failed: …". `stop` ends the pass early (see repair). Throws AppError.
RepairCounts rebuild_index(platform::pg::Pool& pool, const platform::Uuid& user_id,
                           const std::vector<std::string>& roots, bool force, std::stop_token stop = {});

}  // namespace zarvo_backend::services::uid_index_service
