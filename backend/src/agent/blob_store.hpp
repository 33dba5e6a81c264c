#pragma once
// Tool results too large for the history: stored whole in `agent_tool_result_blobs` and
// replaced in the history by a Handle, a compact JSON object naming the stored body.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::agent::blob_store {

// Bodies above this many bytes are stored cut to it, at a character boundary.
inline constexpr std::size_t kMaxStoredBodyBytes = 64u * 1024 * 1024;

struct ToolResultBlob {
  platform::Uuid ref_id;
  platform::Uuid session_id;
  std::string tool_name;
  std::string status;
  std::string summary;
  std::string body;
  std::int32_t size_bytes = 0;
  std::optional<std::string> kind;
};

struct Handle {
  std::string status = "success";
  platform::Uuid ref_id;
  std::string summary;
  // The full length of the body the tool returned.
  std::uint64_t size_bytes = 0;
  std::optional<std::string> kind;

  // {"kind","ref_id","size_bytes","status","summary"}: compact, members in name order.
  std::string to_json() const;
};

// Stores a successful result and returns its Handle. A body over kMaxStoredBodyBytes is
// stored cut at a character boundary and the Handle's summary says so. Throws the
// database's error.
Handle persist(platform::pg::Pool& pool, const platform::Uuid& session_id, std::string_view tool_use_id,
               std::string_view tool_name, std::uint32_t iteration, std::string summary,
               std::string_view body, std::string_view kind);

// The stored body of this conversation with this reference; none when there is none.
std::optional<ToolResultBlob> fetch(platform::pg::Pool& pool, const platform::Uuid& session_id,
                                    const platform::Uuid& ref_id);

// `text` cut to at most `max_bytes` without splitting a UTF-8 sequence.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes);

}  // namespace zarvo_backend::agent::blob_store
