// PDF page classification over any bytes: it answers with pages or with one of its three
// error texts, never a crash or a hang. A text page holds at least 100 characters that are
// not white space, and a rendered page is a PNG 2000 pixels wide.

#include <string>
#include <string_view>
#include <variant>

#include "error.hpp"
#include "services/ingest/pdf_render.hpp"
#include "support/fuzz_input.hpp"

namespace {

std::uint32_t be32(const std::string& b, std::size_t at) {
  return (std::uint32_t(std::uint8_t(b[at])) << 24) | (std::uint32_t(std::uint8_t(b[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(b[at + 2])) << 8) | std::uint32_t(std::uint8_t(b[at + 3]));
}

bool starts_with(const std::string& text, std::string_view prefix) {
  return text.rfind(prefix, 0) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace pdf = zarvo_backend::services::pdf_render;
  using zarvo_backend::error::AppError;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    for (const auto& page : pdf::classify_pdf_pages(bytes)) {
      if (const auto* text = std::get_if<pdf::PageText>(&page)) {
        ZARVO_FUZZ_CHECK(pdf::count_non_whitespace(text->text) >= pdf::kTextThreshold, "a short text page");
      } else {
        const auto& png = std::get<pdf::PageImage>(page).bytes;
        ZARVO_FUZZ_CHECK(png.size() > 33 && png.compare(1, 3, "PNG") == 0, "a render that is no PNG");
        ZARVO_FUZZ_CHECK(be32(png, 16) == 2000, "a render that is not 2000 pixels wide");
        ZARVO_FUZZ_CHECK(png[24] == 8 && png[25] == 6, "a render that is not 8-bit RGBA");
      }
    }
  } catch (const AppError& e) {
    const bool known =
        (e.kind() == AppError::Kind::BadRequest && starts_with(e.text(), "invalid or unreadable PDF: ")) ||
        (e.kind() == AppError::Kind::Internal &&
         (starts_with(e.text(), "PDF page render failed: ") ||
          starts_with(e.text(), "PNG encode of rendered page failed: ")));
    ZARVO_FUZZ_CHECK(known, "an unexpected error text");
  }
  return 0;
}
