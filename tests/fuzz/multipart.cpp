// The multipart/form-data reader, in memory and from a file: the first part of the input is
// the Content-Type header, the rest the body. A malformed body is a Rejection (400); the
// parts read from memory and from a file of the same bytes are the same, and every part's
// data lies inside the body.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/http.hpp"
#include "support/fuzz_input.hpp"

namespace {

namespace http = platform::http;

// The file of the body; removed when the process ends (never destroyed before that).
const std::filesystem::path& body_path() {
  static const std::filesystem::path* const path = [] {
    const auto* p = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                              ("zarvo-fuzz-multipart-" + std::to_string(getpid())));
    std::atexit([] {
      std::error_code error;
      std::filesystem::remove(body_path(), error);
    });
    return p;
  }();
  return *path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zarvo_fuzz::Input input(data, size);
  const std::string content_type(input.part('\n'));
  const std::string_view body = input.rest();

  std::vector<http::MultipartPart> parts;
  bool refused = false;
  try {
    parts = http::parse_multipart(content_type, body);
  } catch (const http::Rejection& rejection) {
    ZARVO_FUZZ_CHECK(rejection.status() == 400, "%d", rejection.status());
    refused = true;
  }

  {
    std::ofstream out(body_path(), std::ios::binary | std::ios::trunc);
    out.write(body.data(), static_cast<std::streamsize>(body.size()));
  }
  std::vector<http::MultipartFilePart> file_parts;
  bool file_refused = false;
  try {
    file_parts = http::parse_multipart_file(content_type, body_path());
  } catch (const http::Rejection& rejection) {
    ZARVO_FUZZ_CHECK(rejection.status() == 400, "%d", rejection.status());
    file_refused = true;
  }
  ZARVO_FUZZ_CHECK(refused == file_refused, "memory refused %d, file refused %d", refused, file_refused);
  if (refused) return 0;
  ZARVO_FUZZ_CHECK(parts.size() == file_parts.size());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto& file_part = file_parts[i];
    ZARVO_FUZZ_CHECK(file_part.offset + file_part.size <= body.size());
    ZARVO_FUZZ_CHECK(parts[i].name == file_part.name);
    ZARVO_FUZZ_CHECK(parts[i].filename == file_part.filename);
    ZARVO_FUZZ_CHECK(parts[i].data == body.substr(file_part.offset, file_part.size));
  }
  return 0;
}
