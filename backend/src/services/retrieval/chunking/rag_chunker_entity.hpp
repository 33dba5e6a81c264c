#pragma once
// The chunks of an entity row: a title chunk, then the chunks of each text or rich-text field.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "models/entities/orchestration_fields.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::services::rag_chunker_entity {

// The field name of a row's title chunk.
inline constexpr std::string_view kTitleField = "__title__";

// One chunk of a row: `source_ref` holds "row_id", "entity_type_id", "field_name",
// "chunk_index" and "total_chunks"; `metadata` "is_title", "field_name", "chunk_index" and
// "total_chunks".
struct EntityChunk {
  std::string content;
  std::string content_hash;  // SHA-256 of `content`, lower-case hexadecimal
  boost::json::object source_ref;
  boost::json::object metadata;
  std::int32_t token_count = 0;
};

// The title chunk "[<type name>] <display value>" (never split), then for each field in
// definition order that is text or rich text, references no other type and holds a string
// that is not blank in `data`: the trimmed value cut by split_with_prefix under
// "[<type name>: <display value>] <field name>:\n\n". Any other field or data shape adds
// nothing. Texts must be valid UTF-8.
std::vector<EntityChunk> chunk_entity_row(const platform::Uuid& row_id, const platform::Uuid& entity_type_id,
                                          std::string_view type_name,
                                          const std::vector<models::orchestration::FieldDefinition>& fields,
                                          const boost::json::value& data, std::string_view display_value);

EntityChunk make_chunk(std::string text, const platform::Uuid& row_id, const platform::Uuid& entity_type_id,
                       std::string_view field_name, std::int64_t chunk_index, std::int64_t total_chunks,
                       bool is_title);

}  // namespace zarvo_backend::services::rag_chunker_entity
