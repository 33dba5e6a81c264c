// PDF pages as the conversion engine sees them: which pages come from the text layer and
// which are rendered, the size and format of a render, what an unreadable PDF answers, and
// how a text layer becomes Markdown. The PDFs are drawn here with cairo's PDF surface.

#include <gtest/gtest.h>

#include <cairo-pdf.h>
#include <cairo.h>
#include <png.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "error.hpp"
#include "services/ingest/pdf_render.hpp"

namespace {

namespace pdf = zarvo_backend::services::pdf_render;
using zarvo_backend::error::AppError;

// PDFs are drawn in memory, passed to pdf_render, and the pages it returns are checked as text or
// as decoded images. make_pdf turns page specs into bytes that cairo hands over piece by piece
// through this callback, whose closure is the output string. letters supplies text with an exact
// letter count, read_png opens a render, and expect_bad_pdf returns the reason of a refusal. The
// last two tests call the text helpers directly and need no PDF.
cairo_status_t append_to_string(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// Sizes are in points, and the default is US Letter. The tests fill this as an aggregate, as in
// {842, 595, {}, true}, so the order of the members matters.
struct PageSpec {
  double width = 612, height = 792;
  std::vector<std::string> lines;  // drawn as text, one per line
  bool square = false;             // a black square at the top left, 100 points wide
};

// Needs at least one page, because the surface takes its first size from pages.front().
std::string make_pdf(const std::vector<PageSpec>& pages) {
  std::string out;
  cairo_surface_t* surface =
      cairo_pdf_surface_create_for_stream(append_to_string, &out, pages.front().width, pages.front().height);
  cairo_t* cr = cairo_create(surface);
  for (const auto& p : pages) {
    // The size has to be set before anything is drawn on the page; set later it would not apply to
    // it properly.
    cairo_pdf_surface_set_size(surface, p.width, p.height);
    cairo_set_source_rgb(cr, 0, 0, 0);
    if (p.square) {
      cairo_rectangle(cr, 0, 0, 100, 100);
      cairo_fill(cr);
    }
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 10);
    // Baselines run 72, 86, 100 and so on, with no wrapping and no page break. On a 792 point page
    // the 52nd line sits at 786 and further ones fall off the edge.
    double y = 72;
    for (const auto& line : p.lines) {
      cairo_move_to(cr, 72, y);
      cairo_show_text(cr, line.c_str());
      y += 14;
    }
    // Ends the page; without it all specs would be drawn on top of each other on one page.
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  // Finishing writes the rest of the PDF through the callback into out, so it must happen before
  // out is returned.
  cairo_surface_finish(surface);
  cairo_surface_destroy(surface);
  return out;
}

// Words of ten letters, `chars` letters in all, on lines of five words.
std::vector<std::string> letters(std::size_t chars) {
  // Spaces between words are not part of the count: letters(99) gives nine words of ten and one of
  // nine, on two lines.
  std::vector<std::string> lines;
  std::string line;
  int words = 0;
  for (std::size_t done = 0; done < chars;) {
    const std::size_t n = std::min<std::size_t>(10, chars - done);
    if (!line.empty()) line += ' ';
    // The letter changes with each word and starts again at 'a' after 26 words.
    line += std::string(n, static_cast<char>('a' + (done / 10) % 26));
    done += n;
    if (++words == 5) {
      lines.push_back(line);
      line.clear();
      words = 0;
    }
  }
  // Keeps the last line when it has fewer than five words.
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// rgba holds four bytes a pixel, row after row from the top without padding.
struct Png {
  std::uint32_t width = 0, height = 0;
  int bit_depth = 0, color_type = 0;
  std::vector<unsigned char> rgba;
};

// The header fields as stored, and the pixels decoded as RGBA.
Png read_png(const std::string& bytes) {
  Png png;
  // 33 bytes are the 8 byte signature and the complete IHDR chunk of 25.
  EXPECT_GE(bytes.size(), 33u);
  EXPECT_EQ(bytes.substr(1, 3), "PNG");
  // PNG stores numbers with the high byte first. The cast to uint8_t comes before the widening so
  // that a byte above 127 is not sign-extended.
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(bytes[at])) << 24) |
           (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint32_t(std::uint8_t(bytes[at + 3]));
  };
  // The width follows the signature, the chunk length and the chunk type: 8 + 4 + 4 = 16.
  png.width = be32(16);
  png.height = be32(20);
  png.bit_depth = std::uint8_t(bytes[24]);
  png.color_type = std::uint8_t(bytes[25]);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) << image.message;
  // Must be set before PNG_IMAGE_SIZE, which depends on it. libpng converts any image to this
  // format, so the pixels cannot show how the file was stored; that is why bit depth and color
  // type are taken from the raw header.
  image.format = PNG_FORMAT_RGBA;
  png.rgba.resize(PNG_IMAGE_SIZE(image));
  EXPECT_TRUE(png_image_finish_read(&image, nullptr, png.rgba.data(), 0, nullptr)) << image.message;
  return png;
}

// Bytes that are accepted add a failure and return an empty text, so the caller's comparison fails
// too. An exception of another type passes through and fails the test.
std::string expect_bad_pdf(const std::string& bytes) {
  try {
    pdf::classify_pdf_pages(bytes);
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::BadRequest);
    return e.text();
  }
  ADD_FAILURE() << "the bytes were read as a PDF";
  return {};
}

TEST(PdfRender, ATextPageKeepsItsTextAndADrawingPageRendersAsRgbaPng) {
  PageSpec text_page;
  text_page.lines = {"Quarterly report of the northern warehouse, written in plain words.",
                     "Stock levels rose by a tenth over the quarter while orders held steady.",
                     "The second shift moved to the new building at the end of the month."};
  PageSpec drawing;
  drawing.square = true;
  const auto pages = pdf::classify_pdf_pages(make_pdf({text_page, drawing}));
  ASSERT_EQ(pages.size(), 2u);

  // get_if gives null when the page holds the other alternative, so the pointer tells how the page
  // was classified.
  const auto* text = std::get_if<pdf::PageText>(&pages[0]);
  ASSERT_NE(text, nullptr);
  EXPECT_NE(text->text.find("Quarterly report of the northern warehouse"), std::string::npos) << text->text;
  // The start and the end of the text are both looked for, so a text cut short would be noticed.
  EXPECT_NE(text->text.find("end of the month."), std::string::npos) << text->text;

  const auto* image = std::get_if<pdf::PageImage>(&pages[1]);
  ASSERT_NE(image, nullptr);
  const auto png = read_png(image->bytes);
  EXPECT_EQ(png.width, 2000u);
  EXPECT_EQ(png.height, 2588u);  // 792 * 2000 / 612, rounded
  EXPECT_EQ(png.bit_depth, 8);
  EXPECT_EQ(png.color_type, 6);  // RGBA
  auto px = [&](std::uint32_t x, std::uint32_t y) { return &png.rgba[(std::size_t(y) * png.width + x) * 4]; };
  // The square covers the first 100 points, 326 pixels; the rest of the page is paper.
  for (auto [x, y, dark] : std::vector<std::tuple<int, int, bool>>{
           {10, 10, true}, {300, 300, true}, {340, 10, false}, {10, 340, false}, {1990, 2580, false}}) {
    const auto* p = px(x, y);
    // The paper must be opaque white, not a transparent background.
    EXPECT_EQ(p[3], 255) << x << "," << y;
    if (dark) {
      // The three channels add up to 765 at most; the margins at both ends leave room for small
      // color differences.
      EXPECT_LT(p[0] + p[1] + p[2], 60) << x << "," << y;
    } else {
      EXPECT_GT(p[0] + p[1] + p[2], 700) << x << "," << y;
    }
  }
}

TEST(PdfRender, TheTextThresholdAndTheRenderSizeFollowThePage) {
  struct Case {
    const char* name;
    PageSpec page;
    bool text;
    // Unused for pages that stay text, which have 0 here.
    std::uint32_t height;  // of the render
  };
  PageSpec p99, p100, spaces, landscape, portrait, tiny;
  p99.lines = letters(99);
  p100.lines = letters(100);
  // 150 spaces are more than the threshold in characters but count as nothing.
  spaces.lines = std::vector<std::string>(10, std::string(15, ' '));
  // A4 on its side. The width of a render is 2000 for either orientation, and only the height
  // follows the page.
  landscape = {842, 595, {}, true};
  portrait = {595, 842, {}, true};
  // A page 200 points wide is scaled up tenfold, so its height of 100 becomes 1000.
  tiny = {200, 100, {"short"}, false};
  // 99 letters give a render and 100 give text, which fixes the threshold between them.
  const std::vector<Case> cases = {
      {"99 letters", p99, false, 2588},     {"100 letters", p100, true, 0},
      {"only spaces", spaces, false, 2588}, {"landscape", landscape, false, 1413},  // 595 * 2000 / 842
      {"portrait", portrait, false, 2830},  {"a small page with a word", tiny, false, 1000},
  };
  for (const auto& c : cases) {
    const auto pages = pdf::classify_pdf_pages(make_pdf({c.page}));
    ASSERT_EQ(pages.size(), 1u) << c.name;
    if (c.text) {
      const auto* t = std::get_if<pdf::PageText>(&pages[0]);
      ASSERT_NE(t, nullptr) << c.name;
      // Exactly 100 shows that no letter is lost and that spaces and line breaks are left out of
      // the count.
      EXPECT_EQ(pdf::count_non_whitespace(t->text), 100u) << c.name;
    } else {
      const auto* i = std::get_if<pdf::PageImage>(&pages[0]);
      ASSERT_NE(i, nullptr) << c.name;
      const auto png = read_png(i->bytes);
      EXPECT_EQ(png.width, 2000u) << c.name;
      EXPECT_EQ(png.height, c.height) << c.name;
    }
  }
}

TEST(PdfRender, PagesAreTakenOneAtATimeInOrder) {
  std::vector<PageSpec> specs;
  for (int i = 0; i < 6; ++i) {
    PageSpec s;
    if (i % 2 == 0)
      s.lines = letters(120 + static_cast<std::size_t>(i));
    else
      s.square = true;
    specs.push_back(s);
  }
  const std::string bytes = make_pdf(specs);
  auto doc = pdf::PdfDocument::open(bytes);
  ASSERT_EQ(doc.page_count(), 6);
  for (int i = 0; i < 6; ++i) {
    const auto page = doc.page(i);
    ASSERT_TRUE(page.has_value()) << i;
    if (i % 2 == 0) {
      ASSERT_TRUE(std::holds_alternative<pdf::PageText>(*page)) << i;
      EXPECT_EQ(pdf::count_non_whitespace(std::get<pdf::PageText>(*page).text), 120u + i) << i;
    } else {
      EXPECT_TRUE(std::holds_alternative<pdf::PageImage>(*page)) << i;
    }
  }
  // An index past the end or below zero gives an empty optional and does not throw.
  EXPECT_FALSE(doc.page(6).has_value());
  EXPECT_FALSE(doc.page(-1).has_value());
  EXPECT_EQ(pdf::classify_pdf_pages(bytes).size(), 6u);
}

TEST(PdfRender, UnreadableAndLockedPdfsAreRefusedWithTheReason) {
  const std::string good = make_pdf({PageSpec{612, 792, letters(150), false}});
  // rfind with position 0 can match only at the start, so a result of 0 means the text begins with
  // this prefix.
  EXPECT_EQ(expect_bad_pdf("").rfind("invalid or unreadable PDF: ", 0), 0u);
  EXPECT_EQ(expect_bad_pdf("hello, not a pdf").rfind("invalid or unreadable PDF: ", 0), 0u);
  // A third of the file keeps the PDF header but loses the cross-reference data at its end.
  const std::string truncated = expect_bad_pdf(good.substr(0, good.size() / 3));
  EXPECT_EQ(truncated.rfind("invalid or unreadable PDF: ", 0), 0u) << truncated;
  // Some reason must follow the prefix.
  EXPECT_GT(truncated.size(), std::string("invalid or unreadable PDF: ").size());

  // The process id keeps test runs at the same time out of each other's folder.
  const auto dir = std::filesystem::temp_directory_path() / ("pdf-render-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  { std::ofstream(dir / "plain.pdf", std::ios::binary) << good; }
  // qpdf takes the user password first and the owner password second. The user password is the one
  // needed for opening, so it must not be empty here. The test needs qpdf on the path.
  const std::string cmd = "qpdf --encrypt secret owner 256 -- '" + (dir / "plain.pdf").string() + "' '" +
                          (dir / "locked.pdf").string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream in(dir / "locked.pdf", std::ios::binary);
  std::stringstream locked;
  locked << in.rdbuf();
  EXPECT_EQ(expect_bad_pdf(locked.str()),
            "invalid or unreadable PDF: the document is encrypted and needs a password");
  std::filesystem::remove_all(dir);
}

TEST(PdfRender, NonWhitespaceCountsUnicodeWhiteSpace) {
  const std::string ws = "\t\n\v\f\r \u0085\u00A0\u1680\u2000\u2005\u200A\u2028\u2029\u202F\u205F\u3000";
  // Characters are counted, not bytes: the zero-width space, the accented letter, the Chinese
  // character and the emoji take 12 bytes of UTF-8 and count 4.
  const struct {
    std::string text;
    std::size_t count;
  } cases[] = {
      {"", 0},
      {ws, 0},
      {std::string(99, 'x') + ws, 99},
      {std::string(50, 'x') + ws + std::string(50, 'y'), 100},
      {"\u200B\u00E9\u4E2D\U0001F600", 4},  // zero-width space is not White_Space
      {"a\xFF\xC3", 3},                     // stray bytes count one each
  };
  for (const auto& c : cases) EXPECT_EQ(pdf::count_non_whitespace(c.text), c.count) << c.text;
}

TEST(PdfRender, TextLayerBecomesParagraphs) {
  // CRLF becomes LF, white space at line ends goes while indentation stays, a run of blank lines
  // shrinks to one, and blank lines at both ends are dropped. A form feed counts as white space,
  // so a line holding only that is blank.
  const struct {
    std::string in, out;
  } cases[] = {
      {"Title\r\n\r\n  indented line  \r\nnext line\r\n\r\n\r\nlast",
       "Title\n\n  indented line\nnext line\n\nlast"},
      {"", ""},
      {" \n\r\n  \n\t", ""},
      {"\n\nfirst\nsecond\n\n", "first\nsecond"},
      {"a\u00A0\u3000\nb", "a\nb"},
      {"a\r\rb", "a\r\rb"},  // a lone carriage return is no line break
      {"page\f", "page"},
      {"x\n\f\ny", "x\n\ny"},
  };
  for (const auto& c : cases) EXPECT_EQ(pdf::text_layer_to_markdown(c.in), c.out) << c.in;
}

}  // namespace
