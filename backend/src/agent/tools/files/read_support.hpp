#pragma once
// Small pieces the reading file tools share beside those of staging.hpp: the binary sniff,
// a UTF-8 prefix cut at a character boundary, the text of an operating-system error and
// the canonical read path.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agent/types.hpp"

namespace zarvo_backend::agent::tools::read_support {

// A file is binary when a NUL byte stands among its first 4096 bytes.
inline constexpr std::size_t kSniffBytes = 4096;
bool looks_binary(std::string_view bytes);

// The longest prefix of `text` of at most `max_bytes` bytes that does not end inside a
// multi-byte UTF-8 sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// "<strerror> (os error <n>)".
std::string os_error(int code);

// Where `resolved` is reached from "/" without following a link ("." and ".." resolved as text,
// below a root's canonical location when named below the root as configured): its location;
// or, for a path through a link, where the link leads when that lies outside `roots` (for the
// caller to refuse, hinting at its folder), else `inside_link`; or the errno that stopped it
// (ENOENT for a relative path).
struct Reached {
  std::filesystem::path path;
  int error = 0;
  bool inside_link = false;
};
Reached reach(const std::filesystem::path& resolved, const std::vector<std::string>& roots);
// "Path '<given>' is reached through a symbolic link, which is never followed".
std::string link_refusal(const std::string& given);

// The location of the `path` argument `given` ("." and ".." resolved as text, a relative one
// joined to the first read root), reached from "/" without following a link; throws the
// invalid-input ToolError "Path '<given>' is not accessible: <error>". A path through a link
// comes back as where the link leads when that lies outside the roots (for the caller to
// refuse), and is refused ("… is reached through a symbolic link, which is never followed")
// when it leads inside them.
std::filesystem::path canonical_read_path(const std::string& given,
                                          const std::vector<std::string>& read_roots);

// The add_read_scope hint naming the folder that holds `canonical` (`given` when it has none).
types::RecoveryHint parent_folder_hint(const std::filesystem::path& canonical, const std::string& given);

}  // namespace zarvo_backend::agent::tools::read_support
