#pragma once
// How a PDF becomes what the conversion engine needs, page by page: the page's own text when
// its text layer holds at least 100 characters that are not white space, otherwise a PNG of
// the page rendered 2000 pixels wide for the vision model. Pages are taken one at a time, so
// a long scanned document never holds more than one rendered page.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zarvo_backend::services::pdf_render {

inline constexpr std::size_t kTextThreshold = 100;
inline constexpr int kRenderWidth = 2000;

struct PageText {
  std::string text;  // UTF-8, as the text layer gives it (line breaks may be "\r\n")
};
struct PageImage {
  std::string bytes;  // a PNG (8-bit RGBA) for a rendered page; an image source's own bytes otherwise
};
// The classification of one page.
using PageContent = std::variant<PageText, PageImage>;

// An opened PDF. Every call into the PDF library, from any thread, is serialised by one
// process-wide lock.
class PdfDocument {
 public:
  // Copies the bytes. AppError bad_request "invalid or unreadable PDF: <why>" when they are not
  // a readable PDF or the document needs a password.
  static PdfDocument open(std::string_view bytes);
  ~PdfDocument();
  PdfDocument(PdfDocument&&) noexcept;
  PdfDocument& operator=(PdfDocument&&) noexcept;

  int page_count() const;
  // Page `index` (0-based), or nothing when the library cannot load it (the document ends
  // there). AppError internal "PDF page render failed: <why>" or "PNG encode of rendered page
  // failed: <why>" for a page that had to be rendered.
  std::optional<PageContent> page(int index) const;

 private:
  struct State;
  explicit PdfDocument(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Every page in order up to the first one that cannot be loaded; errors as above.
std::vector<PageContent> classify_pdf_pages(std::string_view bytes);

// Unicode scalar values of the UTF-8 text that are not White_Space. A byte that does not
// begin a well-formed sequence counts as one character.
std::size_t count_non_whitespace(std::string_view text);

// The text layer as Markdown: lines split at "\n" ("\r\n" counts as one break), trailing white
// space removed, runs of non-empty lines kept as paragraphs joined by one blank line, no
// leading or trailing blank lines and no final line feed.
std::string text_layer_to_markdown(std::string_view text);

}  // namespace zarvo_backend::services::pdf_render
