/*
 * Turns a PDF held in memory into per-page content, either the text layer or a PNG, and offers
 * UTF-8 helpers that count visible characters and tidy a text layer. Opening copies and parses the
 * bytes; asking for a page extracts its text first, and only a page with too little text goes on
 * to be drawn, converted and encoded. Poppler work runs while a LibraryCall is alive, because the
 * lock and last message are shared by the whole process. That mutex is not recursive, so a thread
 * holding a LibraryCall must not make another or destroy a PdfDocument that is still open.
 */
#include "services/ingest/pdf_render.hpp"

#include <png.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

#include "error.hpp"

namespace zarvo_backend::services::pdf_render {

using error::AppError;

namespace {

// A rendered page taller than this is refused rather than allocated (a 2000 x 16384 page
// already takes 128 MiB).
constexpr int kMaxRenderHeight = 16384;

// The library keeps global state and reports problems through one process-wide callback, so
// every call into it runs under this lock and the callback's last message belongs to the
// holder.
std::mutex& library_lock() {
  static std::mutex m;
  return m;
}

// Read and written only under library_lock, since the string itself has no protection of its own.
std::string& last_library_message() {
  static std::string message;
  return message;
}

void keep_library_message(const std::string& message, void*) {
  last_library_message() = message;
}

// Takes the lock and routes the library's messages to the holder, starting from none.
class LibraryCall {
 public:
  // guard_ is initialised before the body runs, so registering the callback and clearing the old
  // message both happen under the lock.
  LibraryCall() : guard_(library_lock()) {
    static std::once_flag once;
    std::call_once(once, [] { poppler::set_debug_error_function(&keep_library_message, nullptr); });
    last_library_message().clear();
  }
  // Returns a copy, so the text stays valid after the lock is released and another holder clears
  // the message.
  std::string message_or(std::string_view fallback) const {
    const auto& m = last_library_message();
    return m.empty() ? std::string(fallback) : m;
  }

 private:
  std::lock_guard<std::mutex> guard_;
};

// Decodes the code point at `i` and advances; a malformed byte yields U+FFFD and one byte.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  // The caller must pass i < s.size(). For example E2 82 AC gives (0x02 << 12) | (0x02 << 6) |
  // 0x2C = 0x20AC and moves i by 3.
  const auto b0 = static_cast<unsigned char>(s[i]);
  // Gives the low six bits of a continuation byte, or -1 when the string ends first or the byte is
  // of another kind; hence the signed result.
  auto cont = [&](std::size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  // C0 and C1 are left out because they could only begin overlong forms of ASCII; they fall
  // through to the malformed case, as do stray continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (int c1 = cont(1); c1 >= 0) {
      i += 2;
      return (char32_t(b0 & 0x1F) << 6) | char32_t(c1);
    }
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    const int c1 = cont(1), c2 = cont(2);
    if (c1 >= 0 && c2 >= 0) {
      const char32_t cp = (char32_t(b0 & 0x0F) << 12) | (char32_t(c1) << 6) | char32_t(c2);
      // Refuses overlong forms (E0 80 80 would give 0) and surrogates (ED A0 80 would give
      // 0xD800).
      if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) {
        i += 3;
        return cp;
      }
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    const int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 >= 0 && c2 >= 0 && c3 >= 0) {
      const char32_t cp =
          (char32_t(b0 & 0x07) << 18) | (char32_t(c1) << 12) | (char32_t(c2) << 6) | char32_t(c3);
      // F0 80 80 80 is overlong and F4 90 80 80 would give 0x110000, past the last code point, so
      // both are refused.
      if (cp >= 0x10000 && cp <= 0x10FFFF) {
        i += 4;
        return cp;
      }
    }
  }
  // Stepping one byte keeps callers' loops moving and lets a good character right after a broken
  // lead byte still be decoded.
  ++i;
  return 0xFFFD;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Scans forwards because UTF-8 is decoded from its lead bytes; end stops after the last visible
// character. "a b  " moves end to 1 and then 3, giving "a b", and a line of white space gives an
// empty view.
std::string_view trim_trailing_white_space(std::string_view line) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < line.size();) {
    const char32_t c = next_code_point(line, i);
    if (!is_white_space(c)) end = i;
  }
  return line.substr(0, end);
}

// Needs rgba to hold width * height * 4 bytes with no padding between rows. The first call, with a
// null buffer, only finds the size; the second writes, and the string is then cut to the size that
// call reports.
std::string encode_png_rgba(const std::vector<unsigned char>& rgba, int width, int height) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  const auto stride = static_cast<png_int_32>(width * 4);
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), stride, nullptr)) {
    std::string why = image.message;
    png_image_free(&image);
    throw AppError::internal("PNG encode of rendered page failed: " + why);
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), stride, nullptr)) {
    std::string why = image.message;
    png_image_free(&image);
    throw AppError::internal("PNG encode of rendered page failed: " + why);
  }
  out.resize(size);
  return out;
}

// The renderer's 32-bit pixels (0xAARRGGBB in native order, premultiplied) as straight RGBA.
std::vector<unsigned char> to_rgba(const poppler::image& img) {
  const int w = img.width(), h = img.height();
  std::vector<unsigned char> out(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  const char* data = img.const_data();
  for (int y = 0; y < h; ++y) {
    // Source rows are stepped by bytes_per_row, which may include padding, while the output rows
    // are packed at w * 4 bytes.
    const char* row = data + static_cast<std::ptrdiff_t>(y) * img.bytes_per_row();
    unsigned char* dst = out.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(w) * 4;
    for (int x = 0; x < w; ++x) {
      std::uint32_t px;
      std::memcpy(&px, row + static_cast<std::ptrdiff_t>(x) * 4, 4);
      const unsigned a = px >> 24;
      unsigned r = (px >> 16) & 0xFF, g = (px >> 8) & 0xFF, b = px & 0xFF;
      // Opaque pixels need no change, and zero alpha must be skipped because it is the divisor
      // below.
      if (a != 0xFF && a != 0) {
        // Undoes the premultiplication, with a / 2 added to round to nearest: r = 64 at a = 128
        // gives (16320 + 64) / 128 = 128. The cap covers a colour larger than its alpha.
        r = std::min(255u, (r * 255 + a / 2) / a);
        g = std::min(255u, (g * 255 + a / 2) / a);
        b = std::min(255u, (b * 255 + a / 2) / a);
      }
      dst[x * 4 + 0] = static_cast<unsigned char>(r);
      dst[x * 4 + 1] = static_cast<unsigned char>(g);
      dst[x * 4 + 2] = static_cast<unsigned char>(b);
      dst[x * 4 + 3] = static_cast<unsigned char>(a);
    }
  }
  return out;
}

}  // namespace

// Members are destroyed in reverse order, so doc goes before the bytes it reads. Living behind a
// pointer also keeps the bytes at one address when a PdfDocument is moved.
struct PdfDocument::State {
  std::string bytes;  // the library reads from these for the document's whole life
  std::unique_ptr<poppler::document> doc;
  int pages = 0;
};

PdfDocument::PdfDocument(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Closing the document is a library call too, so it needs the lock; a moved-from object has no
// state and skips it.
PdfDocument::~PdfDocument() {
  if (state_ && state_->doc) {
    LibraryCall call;
    state_->doc.reset();
  }
}
PdfDocument::PdfDocument(PdfDocument&&) noexcept = default;
// The old state goes into a temporary whose destructor closes it under the lock; a defaulted
// assignment would delete it without the lock. The self-check keeps an object assigned to itself
// from losing its document.
PdfDocument& PdfDocument::operator=(PdfDocument&& other) noexcept {
  if (this != &other) {
    PdfDocument dropped(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

PdfDocument PdfDocument::open(std::string_view bytes) {
  auto state = std::make_unique<State>();
  state->bytes.assign(bytes);
  // The loader takes the length as an int, so a larger size must be refused before the cast.
  if (state->bytes.size() > static_cast<std::size_t>(INT32_MAX))
    throw AppError::bad_request("invalid or unreadable PDF: the file is too large");
  LibraryCall call;
  state->doc.reset(
      poppler::document::load_from_raw_data(state->bytes.data(), static_cast<int>(state->bytes.size())));
  if (!state->doc)
    throw AppError::bad_request("invalid or unreadable PDF: " +
                                call.message_or("the file is not a readable PDF"));
  if (state->doc->is_locked()) {
    // state was declared before call and so outlives it; without this reset the throw would close
    // the document after the lock was released.
    state->doc.reset();
    throw AppError::bad_request("invalid or unreadable PDF: the document is encrypted and needs a password");
  }
  state->pages = std::max(0, state->doc->pages());
  return PdfDocument(std::move(state));
}

int PdfDocument::page_count() const {
  return state_ ? state_->pages : 0;
}

std::optional<PageContent> PdfDocument::page(int index) const {
  if (!state_ || index < 0 || index >= state_->pages) return std::nullopt;
  // Held until the page is finished, PNG encoding included. The page, renderer and image are
  // declared later, so they are destroyed before the lock is released, even on a throw.
  LibraryCall call;
  std::unique_ptr<poppler::page> p(state_->doc->create_page(index));
  if (!p) return std::nullopt;

  // The whole page's text in reading order; a page whose text cannot be read has none.
  const auto utf8 = p->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
  std::string text(utf8.begin(), utf8.end());
  // White space does not count, so 99 visible characters among many blanks still lead to
  // rendering, while 100 return the text.
  if (count_non_whitespace(text) >= kTextThreshold) return PageText{std::move(text)};

  // The renderer turns the page by its own rotation, so the drawn width is the rectangle's
  // height for a page turned a quarter.
  const auto rect = p->page_rect();
  double width_pt = rect.width(), height_pt = rect.height();
  const auto turn = p->orientation();
  if (turn == poppler::page::landscape || turn == poppler::page::seascape) std::swap(width_pt, height_pt);
  // Written as negated comparisons so that NaN is refused along with zero and negative sizes.
  if (!(width_pt > 0) || !(height_pt > 0) || !std::isfinite(width_pt) || !std::isfinite(height_pt))
    throw AppError::internal("PDF page render failed: the page has no size");
  // A 612 x 792 point page gets scale 2000 / 612 = 3.268, a height of 2588 pixels and about 235.3
  // dpi.
  const double scale = kRenderWidth / width_pt;
  const double height_px = std::round(height_pt * scale);
  // Compared while still a double, because converting an out-of-range value to int is undefined.
  if (height_px > kMaxRenderHeight)
    throw AppError::internal("PDF page render failed: the page would be " +
                             std::to_string(static_cast<long long>(height_px)) + " pixels high (max " +
                             std::to_string(kMaxRenderHeight) + ")");
  // A very flat page can round to 0 pixels, and an image needs at least one row.
  const int height = std::max(1, static_cast<int>(height_px));

  poppler::page_renderer renderer;
  renderer.set_image_format(poppler::image::format_argb32);
  renderer.set_render_hints(poppler::page_renderer::antialiasing | poppler::page_renderer::text_antialiasing);
  const double dpi = 72.0 * scale;
  poppler::image img = renderer.render_page(p.get(), dpi, dpi, 0, 0, kRenderWidth, height);
  // The size must match exactly: to_rgba sizes its buffer from the image, but the encoder reads
  // kRenderWidth x height pixels from it.
  if (!img.is_valid() || img.width() != kRenderWidth || img.height() != height ||
      img.format() != poppler::image::format_argb32)
    throw AppError::internal("PDF page render failed: " + call.message_or("the renderer produced no image"));
  p.reset();
  const auto rgba = to_rgba(img);
  // Lets go of the renderer's pixels before encoding, so that two full-size copies are not held
  // alongside the PNG.
  img = poppler::image();
  return PageImage{encode_png_rgba(rgba, kRenderWidth, height)};
}

// The result keeps the content of all the pages read at once; a caller that wants one at a time
// uses PdfDocument directly.
std::vector<PageContent> classify_pdf_pages(std::string_view bytes) {
  auto doc = PdfDocument::open(bytes);
  std::vector<PageContent> pages;
  for (int i = 0; i < doc.page_count(); ++i) {
    auto page = doc.page(i);
    if (!page) break;
    pages.push_back(std::move(*page));
  }
  return pages;
}

std::size_t count_non_whitespace(std::string_view text) {
  std::size_t n = 0;
  // next_code_point advances i itself, so the loop has no increment.
  for (std::size_t i = 0; i < text.size();)
    if (!is_white_space(next_code_point(text, i))) ++n;
  return n;
}

// Separators are written only when the next visible line arrives, which is why blank lines at
// either end vanish. "\nA \r\nB\n\n\nC\n" becomes "A\nB\n\nC".
std::string text_layer_to_markdown(std::string_view text) {
  std::string out;
  bool in_paragraph = false, blank_pending = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_trailing_white_space(line);
    if (line.empty()) {
      // Set only after a paragraph, so leading blank lines leave no mark, and several blank lines
      // in a row still yield one break.
      if (in_paragraph) blank_pending = true;
      in_paragraph = false;
    } else {
      if (blank_pending)
        out += "\n\n";
      else if (in_paragraph)
        out += '\n';
      out.append(line);
      in_paragraph = true;
      blank_pending = false;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace zarvo_backend::services::pdf_render
