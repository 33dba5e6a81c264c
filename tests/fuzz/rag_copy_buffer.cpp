// The reader of the vector index's binary COPY stream: any bytes, cut into buffers at the
// first byte's offset, are read without a crash or a read past their end.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "services/retrieval/rag_vector_index.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace rvi = zarvo_backend::services::rag_vector_index;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = size ? std::size_t(data[0]) % (size + 1) : 0;
  bool header_seen = false, ended = false;
  std::size_t rows = 0;
  auto row = [&](const rvi::CopyRow& r) { rows += r.embedding.size() + r.source_kind.size(); };
  if (!rvi::read_copy_buffer(bytes.substr(0, cut), header_seen, ended, row))
    rvi::read_copy_buffer(bytes.substr(cut), header_seen, ended, row);
  return rows == static_cast<std::size_t>(-1);
}
