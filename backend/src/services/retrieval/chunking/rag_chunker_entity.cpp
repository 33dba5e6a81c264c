/*
 * Turns one entity row into chunks: a title chunk first, then the chunks of its text fields.
 * chunk_entity_row picks the fields and has their values cut under a prefix that names type, row
 * and field, and make_chunk gives each text its hash, count and origin. Index and total count
 * within one field, not over the row.
 */
#include "services/retrieval/chunking/rag_chunker_entity.hpp"

#include "platform/crypto.hpp"
#include "platform/text.hpp"
#include "services/retrieval/chunking/rag_chunker_common.hpp"

namespace zarvo_backend::services::rag_chunker_entity {

using models::orchestration::FieldType;
using platform::Uuid;

// The hash is computed from the stored content, after the text has been moved there, and covers
// any prefix.
EntityChunk make_chunk(std::string text, const Uuid& row_id, const Uuid& entity_type_id,
                       std::string_view field_name, std::int64_t chunk_index, std::int64_t total_chunks,
                       bool is_title) {
  EntityChunk chunk;
  chunk.content = std::move(text);
  chunk.content_hash = platform::crypto::sha256_hex(chunk.content);
  chunk.token_count = static_cast<std::int32_t>(rag_chunker_common::estimate_tokens(chunk.content));
  chunk.source_ref["row_id"] = row_id.str();
  chunk.source_ref["entity_type_id"] = entity_type_id.str();
  chunk.source_ref["field_name"] = field_name;
  chunk.source_ref["chunk_index"] = chunk_index;
  chunk.source_ref["total_chunks"] = total_chunks;
  chunk.metadata["is_title"] = is_title;
  chunk.metadata["field_name"] = field_name;
  chunk.metadata["chunk_index"] = chunk_index;
  chunk.metadata["total_chunks"] = total_chunks;
  return chunk;
}

std::vector<EntityChunk> chunk_entity_row(const Uuid& row_id, const Uuid& entity_type_id,
                                          std::string_view type_name,
                                          const std::vector<models::orchestration::FieldDefinition>& fields,
                                          const boost::json::value& data, std::string_view display_value) {
  std::vector<EntityChunk> out;
  // Added before the data is looked at, so a row with null or empty data still has one chunk,
  // numbered 0 of 1.
  out.push_back(make_chunk("[" + std::string(type_name) + "] " + std::string(display_value), row_id,
                           entity_type_id, kTitleField, 0, 1, true));
  const auto* object = data.if_object();
  if (!object || object->empty()) return out;
  for (const auto& field : fields) {
    // A field with a reference is passed over even when its type is text.
    if (field.reference_entity_type_id) continue;
    if (field.field_type != FieldType::Text && field.field_type != FieldType::RichText) continue;
    const auto* member = object->if_contains(field.name);
    if (!member || !member->is_string()) continue;
    const std::string_view raw(member->get_string());
    const auto value = platform::text::trim(raw);
    if (value.empty()) continue;
    // A long display value leaves less of the budget for the value in each chunk.
    const std::string prefix =
        "[" + std::string(type_name) + ": " + std::string(display_value) + "] " + field.name + ":\n\n";
    auto texts = rag_chunker_common::split_with_prefix(prefix, value);
    // At least 1 here, since the value is not blank. It is read before the loop moves the texts
    // out.
    const auto total = static_cast<std::int64_t>(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i)
      out.push_back(make_chunk(std::move(texts[i]), row_id, entity_type_id, field.name,
                               static_cast<std::int64_t>(i), total, false));
  }
  return out;
}

}  // namespace zarvo_backend::services::rag_chunker_entity
