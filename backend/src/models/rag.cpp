#include "models/rag.hpp"

#include "platform/json_record.hpp"

namespace zarvo_backend::models::rag {

ZARVO_JSON_RECORD_IMPL(AttachableChunk)

}  // namespace zarvo_backend::models::rag
