#pragma once
// Retrieval chunks fetched by id, for the chat routes that attach them to a conversation.

#include <string>
#include <string_view>
#include <vector>

#include "models/rag.hpp"
#include "platform/uuid.hpp"

namespace boost::json {
class value;
}
namespace platform::pg {
class Pool;
}

namespace zarvo_backend::services::rag_search_service {

// A chunk's short label: a file chunk's file name (after the last "/" or "\"), an entity
// chunk's bracketed label from its first line (the part after a ":" in it, or the text after
// the brackets when there is any), else "(untitled)".
std::string extract_title(std::string_view source_kind, const boost::json::value& source_ref,
                          std::string_view content);

// The chunks of the ids that exist, in the order of the ids (an id given twice counts at its
// last place), each once. The chunk table has no owner column, so an entity chunk is kept only
// when its row (`source_ref` "row_id") is one of the user's rows; file chunks are kept as
// they are. An empty list reads nothing. A failed read is the database variant of AppError.
std::vector<models::rag::AttachableChunk> fetch_chunks_for_attach(
    platform::pg::Pool& pool, const platform::Uuid& user_id, const std::vector<platform::Uuid>& chunk_ids);

}  // namespace zarvo_backend::services::rag_search_service
