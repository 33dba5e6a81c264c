#pragma once
// Retrieval chunks as a user attaches them to a conversation.

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::models::rag {

// One stored chunk with its label: `title` and `breadcrumbs` are derived from `source_ref`
// (and an entity chunk's first line); `token_count` is 0 when none was stored.
struct AttachableChunk {
  platform::Uuid chunk_id;
  std::string source_kind;
  boost::json::value source_ref;
  std::string content;
  std::string title;
  std::optional<std::vector<std::string>> breadcrumbs;
  std::int32_t token_count = 0;
};
BOOST_DESCRIBE_STRUCT(AttachableChunk, (),
                      (chunk_id, source_kind, source_ref, content, title, breadcrumbs, token_count))
ZARVO_JSON_RECORD(AttachableChunk)

}  // namespace zarvo_backend::models::rag
