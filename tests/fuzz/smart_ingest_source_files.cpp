// What the document store reads of a user's folder: a file name decides whether the folder
// scanner takes it and which Content-Type its bytes are sent with, and its bytes are hashed
// block by block. Properties: a name the scanner takes is sent as a PDF or an image type, and
// one only when its lower-cased last extension says so; any folder part before the name
// changes nothing; the streamed digest equals the one-shot digest however the bytes are cut.

#include <string>
#include <string_view>

#include "platform/crypto.hpp"
#include "services/ingest/documents/smart_ingest_doc_io_service.hpp"
#include "services/ingest/documents/smart_ingest_scan_service.hpp"
#include "support/fuzz_input.hpp"

namespace {

namespace doc_io = zarvo_backend::services::smart_ingest_doc_io_service;
namespace scan = zarvo_backend::services::smart_ingest_scan_service;

std::string lower_last_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "";
  std::string ext(name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zarvo_fuzz::Input in(data, size);
  const std::uint32_t seed = in.u32();
  const std::string name(in.part('/'));  // a last name: it holds no "/"
  const std::string_view bytes = in.rest();
  {
    const std::string type = doc_io::content_type_for_source(name);
    ZARVO_FUZZ_CHECK(type == doc_io::content_type_for_source("/some/folder/" + name), "%s", name.c_str());
    const std::string ext = lower_last_extension(name);
    if (scan::is_supported_source(name)) {
      ZARVO_FUZZ_CHECK(ext == "pdf" || ext == "png" || ext == "jpg" || ext == "jpeg", "%s", name.c_str());
      ZARVO_FUZZ_CHECK(type == "application/pdf" || type == "image/png" || type == "image/jpeg", "%s",
                       type.c_str());
    }
    if (type != "application/octet-stream")
      ZARVO_FUZZ_CHECK(ext == "pdf" || ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "tiff", "%s",
                       name.c_str());
  }
  platform::crypto::Sha256Stream stream;
  for (const auto block : zarvo_fuzz::chunked(bytes, seed)) stream.update(block);
  ZARVO_FUZZ_CHECK(stream.hex() == platform::crypto::sha256_hex(bytes));
  return 0;
}
