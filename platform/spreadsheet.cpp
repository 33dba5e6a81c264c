/*
 * Turns the bytes of an xlsx workbook into sheets of typed cells and refuses, by throwing Refusal,
 * input it cannot read or that passes the limits. read_xlsx first runs check_and_keep, which walks
 * the archive, inflates it part by part under the size limit and sets aside the parts needed
 * later. liborcus then reads the same bytes and calls the importers owned by Factory, which record
 * raw writes in their SheetImport and share strings, counters and the date origin through one
 * Book. add_inline_strings adds cells from the parts set aside, so it has to run after the sheets
 * exist. Last, finish_sheet sorts the raw writes, settles duplicates, resolves strings and date
 * formats and cuts each sheet down to its used rectangle.
 */
#include "platform/spreadsheet.hpp"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <orcus/exception.hpp>
#include <orcus/orcus_xlsx.hpp>
#include <orcus/sax_parser.hpp>
#include <orcus/spreadsheet/import_interface.hpp>

#include "platform/text.hpp"

namespace platform::spreadsheet {

namespace {

namespace oi = orcus::spreadsheet::iface;
namespace os = orcus::spreadsheet;

std::string count_text(std::uint64_t n) {
  return std::to_string(n);
}

// ---- Format of the bytes -----------------------------------------------------------------------

bool starts_with(std::string_view bytes, std::string_view prefix) {
  // substr cuts to what is there, so input shorter than the prefix compares unequal instead of
  // being read past its end.
  return bytes.substr(0, prefix.size()) == prefix;
}

// Accepts the two signatures a zip archive can open with: that of a first entry and that of the
// end record of an archive without entries. The empty archive passes here and is refused later,
// when no workbook part is found.
bool is_zip(std::string_view bytes) {
  return starts_with(bytes, std::string_view("PK\x03\x04", 4)) ||
         starts_with(bytes, std::string_view("PK\x05\x06", 4));
}

// ---- The archive -------------------------------------------------------------------------------

struct ZipCloser {
  // The archive is opened for reading, so there is nothing to write back; discarding it frees the
  // handle and the source it owns.
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// Opens the archive directly over the caller's bytes. The 0 passed to zip_source_buffer_create
// means libzip neither owns nor frees them, so `bytes` has to outlive the returned pointer. Each
// way out finishes the error object, and a failure becomes a Refusal.
ZipPtr open_archive(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) {
    zip_error_fini(&error);
    throw Refusal("The workbook could not be opened.");
  }
  // The consistency check makes libzip compare the local headers with the central directory, so an
  // archive whose two listings disagree fails here and not midway through a part.
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (!archive) {
    // An opened archive takes over the source; after a failed open it still belongs to this
    // function and has to be freed here.
    zip_source_free(source);
    // The message is copied before zip_error_fini, since its text can live inside the error
    // object.
    std::string why = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw Refusal("The workbook is not a readable zip archive (" + why + ").");
  }
  zip_error_fini(&error);
  return ZipPtr(archive);
}

// Well-formedness of an XML part, checked as it inflates by libxml2's push parser with no
// callbacks (nothing is built) and no network. The XML reader behind the check aborts the process
// on some malformed input (a truncated attribute), so it only ever sees parts that passed here. A
// document type is refused outright: no workbook part has one, and entities are not wanted.
class XmlCheck {
 public:
  // Builds the handler from zero, so elements and text are parsed and dropped. If the context
  // cannot be made the constructor throws with nothing to free. Options are set after creation,
  // before the first chunk is fed.
  explicit XmlCheck(const std::string& name) {
    static std::once_flag init;
    // libxml2's global set-up should happen once, before parsers are used from several threads;
    // call_once makes simultaneous first checks wait for it.
    std::call_once(init, [] { xmlInitParser(); });
    xmlSAXHandler sax{};
    // libxml2 calls the structured error handler of a SAX handler only when this magic marks it as
    // version 2; without it the empty serror below would be passed over.
    sax.initialized = XML_SAX2_MAGIC;
    // Called when the parser meets a document type. The handler is a plain C function pointer and
    // can capture nothing, so it reaches this object's flag through the context's _private. With a
    // null user data argument at creation, libxml2 passes the parser context itself as `ctx`,
    // which is what the cast relies on.
    sax.internalSubset = [](void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
      auto* parser = static_cast<xmlParserCtxtPtr>(ctx);
      *static_cast<bool*>(parser->_private) = true;
      // Stopping ends the work inside the current chunk; the flag is what makes feed and finish
      // report failure, whatever the parser returns after a stop.
      xmlStopParser(parser);
    };
    sax.serror = [](void*, xmlErrorPtr) {};
    context_ = xmlCreatePushParserCtxt(&sax, nullptr, nullptr, 0, name.c_str());
    if (!context_) throw Refusal("The workbook is too large to read.");
    // The context keeps the address of a member, so this object must stay where it was built.
    // check_and_keep therefore constructs it in place with optional::emplace.
    context_->_private = &doctype_;
    xmlCtxtUseOptions(context_, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  }
  ~XmlCheck() {
    if (context_) xmlFreeParserCtxt(context_);
  }
  // A copy would free the same context twice, and the context would still write its flag into the
  // first object.
  XmlCheck(const XmlCheck&) = delete;
  XmlCheck& operator=(const XmlCheck&) = delete;

  // Failure sticks: after the first bad chunk the rest of the part is skipped, so the parser is
  // not called again once it has stopped or failed. The size is narrowed to int; the caller's
  // chunks are at most 64 KiB.
  void feed(const char* data, std::size_t size) {
    if (!failed_) failed_ = xmlParseChunk(context_, data, static_cast<int>(size), 0) != 0 || doctype_;
  }
  // Whether the whole part was well-formed XML without a document type.
  bool finish() {
    // The empty chunk with the terminate flag tells the parser that the input has ended. A part
    // cut off inside an open element is well-formed so far and is found out only by this call.
    if (!failed_) failed_ = xmlParseChunk(context_, nullptr, 0, 1) != 0 || doctype_;
    return !failed_ && context_->wellFormed;
  }

 private:
  xmlParserCtxtPtr context_ = nullptr;
  bool doctype_ = false;
  bool failed_ = false;
};

// Chooses by suffix which parts get the well-formedness check while they inflate; others, such as
// images, are counted for size but not parsed.
bool is_xml_part(std::string_view name) {
  return name.ends_with(".xml") || name.ends_with(".rels") || name.ends_with(".vml");
}

// Divides in whole numbers, so the text rounds down: 1.5 MiB reads as "1 MiB".
std::string mib_text(std::uint64_t bytes) {
  return std::to_string(bytes / (1024 * 1024)) + " MiB";
}

// ---- Dates -------------------------------------------------------------------------------------

// The civil date of a count of days since 1970-01-01 (Howard Hinnant's algorithm).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Shifts the count to start at 0000-03-01. With years beginning in March the leap day comes
  // last, so the month arithmetic below needs no leap case. For z = 0 this gives 719468, era 4,
  // day 135080 of the era and year of era 369, hence 1969 until the January correction.
  z += 719468;
  // Division truncates toward zero, so a negative z is moved down first to get the floor;
  // otherwise days before the shifted origin would land in the wrong 400-year era.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months are counted from March = 0, and 153 is the length of five months in a row from March.
  // Day 306 of the year gives month 10 and day 1, which the next lines turn into 1 January.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year that began before them, so the calendar
  // year is one higher: 1969 becomes 1970 in the example above.
  if (m <= 2) ++y;
}

// The built-in number formats that show dates or times.
std::optional<DateParts> builtin_date_parts(std::size_t id) {
  // Asked only for ids the workbook gives no code of its own (see Styles::date_parts_of_xf). An id
  // outside these ranges yields none, and the cell stays a number.
  if (id == 14 || id == 15 || id == 16 || id == 17) return DateParts::Date;
  if (id == 22) return DateParts::DateTime;
  if ((id >= 18 && id <= 21) || (id >= 45 && id <= 47)) return DateParts::Time;
  if ((id >= 27 && id <= 36) || (id >= 50 && id <= 58)) return DateParts::Date;
  return std::nullopt;
}

// ---- The cells as liborcus hands them over -----------------------------------------------------

enum class Raw : std::uint8_t { Empty, SharedString, Text, Number, Boolean, Date };

// One write as it came in, before strings, formats or duplicates are looked at. `kind` says which
// of the value fields counts; the others keep their defaults or leftovers and must not be read.
// Row and column count from 0.
struct RawCell {
  std::uint32_t row = 0, column = 0;
  std::uint64_t order = 0;  // a later write to the same cell wins
  Raw kind = Raw::Empty;
  bool boolean = false;
  double number = 0;
  std::size_t string_index = 0;
  std::string text;
};

// State shared by the importers of one read. `strings` is what shared-string cells index into,
// `cells` counts writes toward the limit over all sheets together, and `order` numbers those
// writes. `limits` points at the caller's object and has to be set before the first cell arrives.
struct Book {
  const Limits* limits = nullptr;
  std::vector<std::string> strings;
  std::unordered_map<std::string, std::size_t> string_index;
  std::uint64_t cells = 0;
  std::uint64_t order = 0;
  int origin_offset_days = 0;  // 1462 for the 1904 date system
};

// Collects the string table into Book::strings. Cells refer to an entry by its position, so
// entries are only added at the end, and each method returns the position its caller will use.
class SharedStrings final : public oi::import_shared_strings {
 public:
  explicit SharedStrings(Book& book) : book_(book) {}
  // Adds without looking for an equal string: the workbook's cells count positions in its table,
  // so folding duplicates would shift each index after them.
  std::size_t append(std::string_view s) override {
    book_.strings.emplace_back(s);
    return book_.strings.size() - 1;
  }
  std::size_t add(std::string_view s) override {
    // The size before insertion is the index the new string will get. An equal string added here
    // before keeps its old index and nothing is stored twice. Strings that came through append are
    // not in this map, so they are not found by it.
    const auto [it, inserted] = book_.string_index.try_emplace(std::string(s), book_.strings.size());
    if (inserted) book_.strings.emplace_back(s);
    return it->second;
  }
  void set_segment_font(std::size_t) override {}
  void set_segment_bold(bool) override {}
  void set_segment_italic(bool) override {}
  void set_segment_font_name(std::string_view) override {}
  void set_segment_font_size(double) override {}
  void set_segment_font_color(os::color_elem_t, os::color_elem_t, os::color_elem_t,
                              os::color_elem_t) override {}
  // Runs of a rich string are joined without their formatting until commit_segments: "Ab" and "cd"
  // become the single entry "Abcd".
  void append_segment(std::string_view s) override { segments_.append(s); }
  std::size_t commit_segments() override {
    book_.strings.push_back(std::move(segments_));
    // A moved-from string has an unspecified value, so it is cleared before the next rich string
    // starts to build on it.
    segments_.clear();
    return book_.strings.size() - 1;
  }

 private:
  Book& book_;
  std::string segments_;
};

// Only the number formats of the cell formats matter here; everything else is taken and dropped.
struct Styles final : public oi::import_styles {
  std::unordered_map<std::size_t, std::string> format_codes;  // number format id -> code
  std::vector<std::size_t> cell_formats;                      // xf index -> number format id
  std::size_t pending_format_id = 0;
  std::string pending_format_code;
  std::size_t pending_xf_format = 0;

  // Follows cell format -> number format id -> code. A code the workbook defines wins over the
  // built-in meaning of the same id, even when that code shows no date. With cell formats {0, 14},
  // xf 1 leads to id 14 and, without a code for it, to a date. An index past the list yields none,
  // so the number is kept as it is.
  std::optional<DateParts> date_parts_of_xf(std::size_t xf) const {
    if (xf >= cell_formats.size()) return std::nullopt;
    const std::size_t id = cell_formats[xf];
    if (const auto it = format_codes.find(id); it != format_codes.end())
      return date_parts_of_format(it->second);
    return builtin_date_parts(id);
  }

  void set_font_count(std::size_t) override {}
  void set_font_bold(bool) override {}
  void set_font_italic(bool) override {}
  void set_font_name(std::string_view) override {}
  void set_font_size(double) override {}
  void set_font_underline(os::underline_t) override {}
  void set_font_underline_width(os::underline_width_t) override {}
  void set_font_underline_mode(os::underline_mode_t) override {}
  void set_font_underline_type(os::underline_type_t) override {}
  void set_font_underline_color(os::color_elem_t, os::color_elem_t, os::color_elem_t,
                                os::color_elem_t) override {}
  void set_font_color(os::color_elem_t, os::color_elem_t, os::color_elem_t, os::color_elem_t) override {}
  void set_strikethrough_style(os::strikethrough_style_t) override {}
  void set_strikethrough_type(os::strikethrough_type_t) override {}
  void set_strikethrough_width(os::strikethrough_width_t) override {}
  void set_strikethrough_text(os::strikethrough_text_t) override {}
  // The commit methods for things that are dropped still return a running index, because the
  // interface expects the position of what was just committed.
  std::size_t commit_font() override { return fonts_++; }
  void set_fill_count(std::size_t) override {}
  void set_fill_pattern_type(os::fill_pattern_t) override {}
  void set_fill_fg_color(os::color_elem_t, os::color_elem_t, os::color_elem_t, os::color_elem_t) override {}
  void set_fill_bg_color(os::color_elem_t, os::color_elem_t, os::color_elem_t, os::color_elem_t) override {}
  std::size_t commit_fill() override { return fills_++; }
  void set_border_count(std::size_t) override {}
  void set_border_style(os::border_direction_t, os::border_style_t) override {}
  void set_border_color(os::border_direction_t, os::color_elem_t, os::color_elem_t, os::color_elem_t,
                        os::color_elem_t) override {}
  void set_border_width(os::border_direction_t, double, orcus::length_unit_t) override {}
  std::size_t commit_border() override { return borders_++; }
  void set_cell_hidden(bool) override {}
  void set_cell_locked(bool) override {}
  void set_cell_print_content(bool) override {}
  void set_cell_formula_hidden(bool) override {}
  std::size_t commit_cell_protection() override { return protections_++; }
  void set_number_format_count(std::size_t) override {}
  void set_number_format_identifier(std::size_t id) override { pending_format_id = id; }
  void set_number_format_code(std::string_view s) override { pending_format_code = std::string(s); }
  // Files the pending code under its id and resets both, so a format that sets only one of them
  // does not inherit the other from the format before it. A repeated id replaces the earlier code.
  std::size_t commit_number_format() override {
    format_codes[pending_format_id] = std::move(pending_format_code);
    pending_format_code.clear();
    pending_format_id = 0;
    return number_formats_++;
  }
  void set_cell_xf_count(std::size_t) override {}
  void set_cell_style_xf_count(std::size_t) override {}
  void set_dxf_count(std::size_t) override {}
  void set_xf_font(std::size_t) override {}
  void set_xf_fill(std::size_t) override {}
  void set_xf_border(std::size_t) override {}
  void set_xf_protection(std::size_t) override {}
  void set_xf_number_format(std::size_t index) override { pending_xf_format = index; }
  void set_xf_style_xf(std::size_t) override {}
  void set_xf_apply_alignment(bool) override {}
  void set_xf_horizontal_alignment(os::hor_alignment_t) override {}
  void set_xf_vertical_alignment(os::ver_alignment_t) override {}
  // Order of calls is what gives a cell format its index: the position in cell_formats is the xf
  // index cells use later. A format without a number format is still pushed, as id 0, so those
  // after it keep their places.
  std::size_t commit_cell_xf() override {
    cell_formats.push_back(pending_xf_format);
    pending_xf_format = 0;
    return cell_formats.size() - 1;
  }
  // Style and differential formats set their number format through the same pending field but are
  // numbered apart from cell formats. They must not be pushed to cell_formats, and the field is
  // reset so the next cell format does not pick up theirs.
  std::size_t commit_cell_style_xf() override {
    pending_xf_format = 0;
    return style_xfs_++;
  }
  std::size_t commit_dxf() override {
    pending_xf_format = 0;
    return dxfs_++;
  }
  void set_cell_style_count(std::size_t) override {}
  void set_cell_style_name(std::string_view) override {}
  void set_cell_style_xf(std::size_t) override {}
  void set_cell_style_builtin(std::size_t) override {}
  void set_cell_style_parent_name(std::string_view) override {}
  std::size_t commit_cell_style() override { return cell_styles_++; }

 private:
  std::size_t fonts_ = 0, fills_ = 0, borders_ = 0, protections_ = 0, number_formats_ = 0, style_xfs_ = 0,
              dxfs_ = 0, cell_styles_ = 0;
};

class SheetImport;

// A formula cell: only the result the workbook stored is kept.
class FormulaImport final : public oi::import_formula {
 public:
  explicit FormulaImport(SheetImport& sheet) : sheet_(sheet) {}
  // One FormulaImport serves every formula of its sheet, so a new position has to forget the last
  // result. The number and the boolean may stay, since they are read only when the kind was set
  // along with them.
  void set_position(os::row_t row, os::col_t col) override {
    row_ = row;
    col_ = col;
    kind_ = Raw::Empty;
    text_.clear();
  }
  void set_formula(os::formula_grammar_t, std::string_view) override {}
  void set_shared_formula_index(std::size_t) override {}
  void set_result_string(std::string_view value) override {
    kind_ = Raw::Text;
    text_ = std::string(value);
  }
  void set_result_value(double value) override {
    kind_ = Raw::Number;
    number_ = value;
  }
  void set_result_bool(bool value) override {
    kind_ = Raw::Boolean;
    boolean_ = value;
  }
  void set_result_empty() override { kind_ = Raw::Empty; }
  void commit() override;

 private:
  // The owning sheet, which holds this object as a member and therefore outlives it.
  SheetImport& sheet_;
  os::row_t row_ = 0;
  os::col_t col_ = 0;
  Raw kind_ = Raw::Empty;
  double number_ = 0;
  bool boolean_ = false;
  std::string text_;
};

// Takes the cells of one sheet as an append-only list of writes; finish_sheet sorts them and picks
// the last one per cell. Formats are kept apart from the values, because a cell's format may
// arrive before or after its value and is looked up only at the end. It holds a formula importer
// that refers back to it, so it must not move; Factory keeps it behind a unique_ptr.
class SheetImport final : public oi::import_sheet {
 public:
  SheetImport(Book& book, std::string name) : book_(book), name_(std::move(name)), formula_(*this) {}

  const std::string& name() const { return name_; }
  std::vector<RawCell>& cells() { return cells_; }
  std::unordered_map<std::uint64_t, std::size_t>& formats() { return formats_; }
  struct RangeFormat {
    os::row_t row_start, row_end;
    os::col_t col_start, col_end;
    std::size_t xf;
  };
  std::vector<RangeFormat>& range_formats() { return range_formats_; }

  oi::import_formula* get_formula() override { return &formula_; }

  // Kept as text without trying to read a number or a date from it.
  void set_auto(os::row_t row, os::col_t col, std::string_view s) override {
    auto& c = put(row, col, Raw::Text);
    c.text = std::string(s);
  }
  void set_string(os::row_t row, os::col_t col, os::string_id_t sindex) override {
    put(row, col, Raw::SharedString).string_index = sindex;
  }
  void set_value(os::row_t row, os::col_t col, double value) override {
    put(row, col, Raw::Number).number = value;
  }
  void set_bool(os::row_t row, os::col_t col, bool value) override {
    put(row, col, Raw::Boolean).boolean = value;
  }
  // The date arrives already split into fields, so it is stored as text in the form
  // 2024-03-05T07:08:09 and skips the serial conversion. A fraction of a second is cut off, not
  // rounded.
  void set_date_time(os::row_t row, os::col_t col, int year, int month, int day, int hour, int minute,
                     double second) override {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", year, month, day, hour, minute,
                  static_cast<int>(second));
    put(row, col, Raw::Date).text = buf;
  }
  void set_format(os::row_t row, os::col_t col, std::size_t xf_index) override {
    check(row, col);
    // Format 0 is what xf_of answers when nothing is found, so it is not stored. This keeps the
    // map down to cells with a format of their own; a later write for the same cell replaces the
    // earlier.
    if (xf_index != 0) formats_[key(row, col)] = xf_index;
  }
  void set_format(os::row_t row_start, os::col_t col_start, os::row_t row_end, os::col_t col_end,
                  std::size_t xf_index) override {
    // Ranges are kept as given, not spread over their cells, which could be millions. xf_of walks
    // this list for cells without their own format, so its length is capped; ranges past the cap
    // are dropped and do not fail the read.
    if (xf_index != 0 && range_formats_.size() < 10'000)
      range_formats_.push_back({row_start, row_end, col_start, col_end, xf_index});
  }
  // Repeats the source cell's value in the `range_size` rows below it: source row 4 with size 3
  // writes rows 5, 6 and 7. Both ends are checked before any row is written. A source without a
  // recorded write leaves the rows untouched, and a size of 0 writes nothing.
  void fill_down_cells(os::row_t src_row, os::col_t src_col, os::row_t range_size) override {
    check(src_row, src_col);
    check(src_row + range_size, src_col);
    const RawCell* source = nullptr;
    // Searches from the end, because the latest write of a cell is the one that counts.
    for (auto it = cells_.rbegin(); it != cells_.rend(); ++it)
      if (it->row == static_cast<std::uint32_t>(src_row) &&
          it->column == static_cast<std::uint32_t>(src_col)) {
        source = &*it;
        break;
      }
    if (!source) return;
    // A copy, since put appends to cells_ and may move its elements, which would leave `source`
    // dangling.
    const RawCell copy = *source;
    for (os::row_t r = 1; r <= range_size; ++r) {
      auto& c = put(src_row + r, src_col, copy.kind);
      // The assignment from the copy overwrites the whole record, so the row and order put has
      // just given are saved and put back. Otherwise the new record would repeat the source's
      // position and rank as an old write.
      const std::uint32_t row = c.row;
      const std::uint64_t order = c.order;
      c = copy;
      c.row = row;
      c.order = order;
    }
  }
  os::range_size_t get_sheet_size() const override {
    os::range_size_t size;
    // The largest sheet the xlsx format allows. The narrower limits of the caller are enforced
    // cell by cell in check.
    size.rows = 1048576;
    size.columns = 16384;
    return size;
  }

  // The single way a cell gets into the list, so bounds and the cell limit are enforced here for
  // values, formula results, filled cells and inline strings alike. The returned reference holds
  // only until the next put, which may reallocate the list.
  RawCell& put(os::row_t row, os::col_t col, Raw kind) {
    check(row, col);
    // Counts writes over all sheets, so a cell written twice counts twice. Testing before the
    // append keeps the list from growing past the limit.
    if (++book_.cells > book_.limits->max_cells)
      throw Refusal("The workbook holds more than " + count_text(book_.limits->max_cells) + " cells.");
    RawCell& c = cells_.emplace_back();
    c.row = static_cast<std::uint32_t>(row);
    c.column = static_cast<std::uint32_t>(col);
    c.order = book_.order++;
    c.kind = kind;
    return c;
  }

  // Packs the row into the high and the column into the low 32 bits, so each pair has its own key:
  // row 1, column 2 gives 4294967298. Going through uint32_t first keeps a sign from spreading
  // into the other half.
  static std::uint64_t key(os::row_t row, os::col_t col) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(row)) << 32) |
           static_cast<std::uint32_t>(col);
  }

 private:
  // Indexes count from 0 and the limits are counts, so a limit of 1000 rows admits rows 0 to 999.
  // Negative values are refused first, as the casts below would turn them into huge numbers.
  void check(os::row_t row, os::col_t col) const {
    if (row < 0 || col < 0) throw Refusal("Sheet '" + name_ + "' names a cell outside the sheet.");
    if (static_cast<std::uint64_t>(row) >= book_.limits->max_rows)
      throw Refusal("Sheet '" + name_ + "' has more than " + count_text(book_.limits->max_rows) + " rows.");
    if (static_cast<std::uint64_t>(col) >= book_.limits->max_columns)
      throw Refusal("Sheet '" + name_ + "' has more than " + count_text(book_.limits->max_columns) +
                    " columns.");
  }

  Book& book_;
  std::string name_;
  FormulaImport formula_;
  std::vector<RawCell> cells_;
  std::unordered_map<std::uint64_t, std::size_t> formats_;  // (row, col) -> xf, for xf != 0
  std::vector<RangeFormat> range_formats_;
};

// Defined here because it needs the complete SheetImport. The value fields are copied without a
// case per kind; finish_cell reads just the one that the kind names.
void FormulaImport::commit() {
  if (kind_ == Raw::Empty) return;  // no stored result: the cell stays empty, nothing is calculated
  auto& c = sheet_.put(row_, col_, kind_);
  c.number = number_;
  c.boolean = boolean_;
  c.text = std::move(text_);
  text_.clear();
}

class GlobalSettings final : public oi::import_global_settings {
 public:
  explicit GlobalSettings(Book& book) : book_(book) {}
  // 1462 is the serial of 1904-01-01 in the 1900 system. Adding it lets iso_from_serial treat both
  // systems alike: serial 0 of a 1904 workbook becomes 1462 and so 1904-01-01.
  void set_origin_date(int year, int month, int day) override {
    // The 1904 system counts from 1904-01-01; the 1900 system's serials are the default.
    book_.origin_offset_days = (year == 1904 && month == 1 && day == 1) ? 1462 : 0;
  }
  void set_default_formula_grammar(os::formula_grammar_t grammar) override { grammar_ = grammar; }
  os::formula_grammar_t get_default_formula_grammar() const override { return grammar_; }
  void set_character_set(orcus::character_set_t) override {}

 private:
  Book& book_;
  os::formula_grammar_t grammar_ = os::formula_grammar_t::xlsx;
};

// "A1", "$B$2", "Sheet1!C3" (the sheet part is ignored: only the cell matters here).
os::src_address_t parse_a1(std::string_view text) {
  if (const auto bang = text.rfind('!'); bang != std::string_view::npos) text.remove_prefix(bang + 1);
  os::src_address_t address{0, 0, 0};
  std::size_t i = 0;
  if (i < text.size() && text[i] == '$') ++i;
  std::int64_t column = 0;
  const std::size_t letters = i;
  while (i < text.size() && ((text[i] >= 'A' && text[i] <= 'Z') || (text[i] >= 'a' && text[i] <= 'z'))) {
    // Letters count from A = 1 with no zero digit; setting bit 0x20 folds upper case into lower.
    // The limit is tested after each letter, so a long run of letters cannot overflow the number.
    column = column * 26 + ((text[i] | 0x20) - 'a' + 1);
    if (column > 16384) throw orcus::invalid_arg_error("cell address out of range");
    ++i;
  }
  if (i == letters) throw orcus::invalid_arg_error("not a cell address");
  if (i < text.size() && text[i] == '$') ++i;
  std::int64_t row = 0;
  const std::size_t digits = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    row = row * 10 + (text[i] - '0');
    if (row > 1048576) throw orcus::invalid_arg_error("cell address out of range");
    ++i;
  }
  if (i == digits || i != text.size() || row == 0) throw orcus::invalid_arg_error("not a cell address");
  address.row = static_cast<os::row_t>(row - 1);
  address.column = static_cast<os::col_t>(column - 1);
  return address;
}

class References final : public oi::import_reference_resolver {
 public:
  os::src_address_t resolve_address(std::string_view address) override { return parse_a1(address); }
  os::src_range_t resolve_range(std::string_view range) override {
    const auto colon = range.find(':');
    os::src_range_t out;
    // Without a colon `colon` is npos, substr takes the whole text, and the range is a single cell
    // whose first and last are equal.
    out.first = parse_a1(range.substr(0, colon));
    out.last = colon == std::string_view::npos ? out.first : parse_a1(range.substr(colon + 1));
    return out;
  }
};

// The object liborcus talks to: it hands out the importers and owns them, so the pointers it
// returns hold as long as it lives. read_xlsx declares it after the Book its members refer to and
// before the reader that uses it, which gives the right order of destruction.
class Factory final : public oi::import_factory {
 public:
  explicit Factory(Book& book) : book_(book), strings_(book), settings_(book) {}

  oi::import_global_settings* get_global_settings() override { return &settings_; }
  oi::import_shared_strings* get_shared_strings() override { return &strings_; }
  oi::import_styles* get_styles() override { return &styles_; }
  oi::import_reference_resolver* get_reference_resolver(os::formula_ref_context_t) override {
    return &references_;
  }
  oi::import_sheet* append_sheet(os::sheet_t index, std::string_view name) override {
    // A sheet's index has to equal its position in the list, as get_sheet and add_inline_strings
    // both go by position. The number of sheets is capped at 1000 under the same refusal.
    if (index < 0 || static_cast<std::size_t>(index) != sheets_.size() || sheets_.size() >= 1000)
      throw Refusal("The workbook lists its sheets out of order.");
    // Each sheet has its own allocation, so the pointer returned here stays valid when the list
    // grows.
    sheets_.push_back(std::make_unique<SheetImport>(book_, std::string(name)));
    return sheets_.back().get();
  }
  oi::import_sheet* get_sheet(std::string_view name) override {
    for (auto& s : sheets_)
      if (s->name() == name) return s.get();
    return nullptr;
  }
  oi::import_sheet* get_sheet(os::sheet_t index) override {
    if (index < 0 || static_cast<std::size_t>(index) >= sheets_.size()) return nullptr;
    return sheets_[static_cast<std::size_t>(index)].get();
  }
  void finalize() override {}

  std::vector<std::unique_ptr<SheetImport>>& sheets() { return sheets_; }
  const Styles& styles() const { return styles_; }

 private:
  Book& book_;
  SharedStrings strings_;
  Styles styles_;
  GlobalSettings settings_;
  References references_;
  std::vector<std::unique_ptr<SheetImport>> sheets_;
};

// The cell's own format wins; failing that, the range recorded last among those that cover the
// cell, both ends included. 0 stands for the default format.
std::size_t xf_of(SheetImport& sheet, const RawCell& c) {
  if (const auto it = sheet.formats().find(SheetImport::key(c.row, c.column)); it != sheet.formats().end())
    return it->second;
  for (auto it = sheet.range_formats().rbegin(); it != sheet.range_formats().rend(); ++it)
    if (static_cast<std::int64_t>(c.row) >= it->row_start &&
        static_cast<std::int64_t>(c.row) <= it->row_end &&
        static_cast<std::int64_t>(c.column) >= it->col_start &&
        static_cast<std::int64_t>(c.column) <= it->col_end)
      return it->xf;
  return 0;
}

// Turns the winning write of a cell into its final form. It moves the text out of `raw`, so it can
// be called once per write. Strings are resolved here and not on arrival, so the order in which
// the table and the cells came does not matter.
Cell finish_cell(RawCell& raw, SheetImport& sheet, const Book& book, const Styles& styles) {
  Cell cell;
  switch (raw.kind) {
    case Raw::Empty:
      break;
    case Raw::SharedString:
      // The index comes from the workbook, so it is checked before it is used to read the table.
      if (raw.string_index >= book.strings.size()) throw Refusal("A cell names a string the workbook lacks.");
      cell.kind = CellKind::Text;
      cell.text = book.strings[raw.string_index];
      break;
    case Raw::Text:
      cell.kind = CellKind::Text;
      cell.text = std::move(raw.text);
      break;
    case Raw::Boolean:
      cell.kind = CellKind::Boolean;
      cell.boolean = raw.boolean;
      cell.number = raw.boolean ? 1 : 0;
      break;
    case Raw::Date:
      cell.kind = CellKind::Date;
      cell.text = std::move(raw.text);
      break;
    case Raw::Number: {
      cell.kind = CellKind::Number;
      cell.number = raw.number;
      // Dates are stored as plain numbers and only the format tells them apart. If the serial has
      // no date, as 0 under a date format, the cell stays a Number. When it converts, the serial
      // remains in `number` beside the text.
      if (const auto parts = styles.date_parts_of_xf(xf_of(sheet, raw))) {
        if (auto iso = iso_from_serial(raw.number, *parts, book.origin_offset_days)) {
          cell.kind = CellKind::Date;
          cell.text = std::move(*iso);
        }
      }
      break;
    }
  }
  // Text that is not UTF-8 (a workbook can say anything) is mended, never passed on.
  if (!cell.text.empty() && !platform::text::is_valid_utf8(cell.text))
    cell.text = platform::text::from_utf8_lossy(cell.text);
  return cell;
}

// Consumes the sheet's raw writes and builds rows over the smallest rectangle that holds all cells
// with content. A sheet without any keeps its name and gets no rows.
Sheet finish_sheet(SheetImport& import, Book& book, const Styles& styles) {
  Sheet sheet;
  sheet.name = import.name();
  auto& raw = import.cells();
  // Sorting by position and then by order puts the writes of one cell side by side with the latest
  // at the end. Rows built from this list are also sorted by column, which the binary search in
  // Sheet::cell depends on.
  std::stable_sort(raw.begin(), raw.end(), [](const RawCell& a, const RawCell& b) {
    if (a.row != b.row) return a.row < b.row;
    if (a.column != b.column) return a.column < b.column;
    return a.order < b.order;
  });
  std::vector<std::pair<std::uint32_t, std::pair<std::uint32_t, Cell>>> cells;  // (row, (column, cell))
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Duplicates are settled before empties are dropped, so a later empty text hides an earlier
    // value at the same place.
    if (i + 1 < raw.size() && raw[i + 1].row == raw[i].row && raw[i + 1].column == raw[i].column)
      continue;  // a later write of the same cell wins
    Cell cell = finish_cell(raw[i], import, book, styles);
    if (cell.kind == CellKind::Empty || (cell.kind == CellKind::Text && cell.text.empty())) continue;
    cells.push_back({raw[i].row, {raw[i].column, std::move(cell)}});
  }
  // Frees the raw list before the rows are built, so the two do not take up memory together.
  raw.clear();
  raw.shrink_to_fit();
  if (cells.empty()) return sheet;
  std::uint32_t min_col = UINT32_MAX, max_col = 0;
  for (const auto& c : cells) {
    min_col = std::min(min_col, c.second.first);
    max_col = std::max(max_col, c.second.first);
  }
  // The list is sorted by row, so its ends give the row range; columns needed the scan above.
  // Cells at (3,2), (3,5) and (7,1) give first row 3, 5 rows, first column 1 and 5 columns.
  sheet.first_row = cells.front().first;
  sheet.row_count = cells.back().first - sheet.first_row + 1;
  sheet.first_column = min_col;
  sheet.column_count = max_col - min_col + 1;
  // One entry per row of the rectangle, so a blank row between two filled ones is an empty list
  // and the index stays row minus first_row.
  sheet.rows.resize(sheet.row_count);
  for (auto& c : cells) sheet.rows[c.first - sheet.first_row].push_back(std::move(c.second));
  return sheet;
}

// ---- Inline strings ----------------------------------------------------------------------------

struct Attributes {
  std::vector<std::pair<std::string, std::string>> list;  // (local name, value)
  // The first match wins. A missing name gives an empty view, the same as an empty value. The view
  // points into the list and ends with its next clear.
  std::string_view get(std::string_view name) const {
    for (const auto& [k, v] : list)
      if (k == name) return v;
    return {};
  }
};

// The sheets of workbook.xml in order, each with its relationship id.
struct WorkbookSheets {
  Attributes pending;
  std::vector<std::string> ids;
  void doctype(const orcus::sax::doctype_declaration&) {}
  void start_declaration(std::string_view) {}
  // The XML declaration has attributes too; without this clear they would be taken for those of
  // the root element.
  void end_declaration(std::string_view) { pending.list.clear(); }
  void attribute(const orcus::sax::parser_attribute& a) {
    pending.list.emplace_back(std::string(a.name), std::string(a.value));
  }
  void start_element(const orcus::sax::parser_element& e) {
    // Names are matched without their prefix, so r:id is found as "id". A sheet without one still
    // adds an empty id, which keeps this list in step with the sheet order.
    if (e.name == "sheet") ids.emplace_back(pending.get("id"));
    pending.list.clear();
  }
  void end_element(const orcus::sax::parser_element&) {}
  void characters(std::string_view, bool) {}
};

// Relationship id -> target part.
struct Relationships {
  Attributes pending;
  std::unordered_map<std::string, std::string> targets;
  void doctype(const orcus::sax::doctype_declaration&) {}
  void start_declaration(std::string_view) {}
  void end_declaration(std::string_view) { pending.list.clear(); }
  void attribute(const orcus::sax::parser_attribute& a) {
    pending.list.emplace_back(std::string(a.name), std::string(a.value));
  }
  void start_element(const orcus::sax::parser_element& e) {
    if (e.name == "Relationship")
      targets[std::string(pending.get("Id"))] = std::string(pending.get("Target"));
    pending.list.clear();
  }
  void end_element(const orcus::sax::parser_element&) {}
  void characters(std::string_view, bool) {}
};

// The cells of t="inlineStr" with the text of their <is> (plain or in runs, without phonetic runs).
struct InlineCells {
  SheetImport* sheet = nullptr;
  Attributes pending;
  os::row_t row = -1;
  os::col_t column = -1;
  bool in_inline_cell = false, in_is = false, in_t = false;
  int phonetic = 0;
  std::string text;

  void doctype(const orcus::sax::doctype_declaration&) {}
  void start_declaration(std::string_view) {}
  void end_declaration(std::string_view) { pending.list.clear(); }
  void attribute(const orcus::sax::parser_attribute& a) {
    pending.list.emplace_back(std::string(a.name), std::string(a.value));
  }
  void start_element(const orcus::sax::parser_element& e) {
    if (e.name == "row") {
      const auto r = pending.get("r");
      std::int64_t n = 0;
      // A row number that is missing, not a number or out of range falls back to the row after the
      // last one; since `row` starts at -1, the first such row is 0.
      if (!r.empty() && std::from_chars(r.data(), r.data() + r.size(), n).ec == std::errc{} && n > 0 &&
          n <= 1048576)
        row = static_cast<os::row_t>(n - 1);
      else
        ++row;
      // Cells without a reference count on from here, so the first one in the row gets column 0.
      column = -1;
    } else if (e.name == "c") {
      const auto ref = pending.get("r");
      if (!ref.empty()) {
        // The cell's own reference decides both row and column, and cells after it without one
        // count on from there. A malformed reference throws and ends the read.
        const auto a = parse_a1(ref);
        row = a.row;
        column = a.column;
      } else {
        ++column;
      }
      in_inline_cell = pending.get("t") == "inlineStr";
      text.clear();
    } else if (in_inline_cell && e.name == "is") {
      in_is = true;
    } else if (in_is && e.name == "rPh") {
      ++phonetic;
    } else if (in_is && e.name == "t") {
      in_t = true;
    }
    pending.list.clear();
  }
  void end_element(const orcus::sax::parser_element& e) {
    if (e.name == "t") {
      in_t = false;
    } else if (e.name == "rPh") {
      if (phonetic > 0) --phonetic;
    } else if (e.name == "is") {
      in_is = false;
    } else if (e.name == "c") {
      if (in_inline_cell && row >= 0 && column >= 0)
        sheet->put(row, column, Raw::Text).text = std::move(text);
      in_inline_cell = false;
      text.clear();
    }
  }
  void characters(std::string_view value, bool) {
    if (in_t && phonetic == 0) text.append(value);
  }
};

template <class Handler>
void parse_xml(const std::string& xml, Handler& handler) {
  orcus::sax_parser<Handler> parser(xml.data(), xml.size(), handler);
  parser.parse();
}

// Reads the parts set aside by check_and_keep and adds their inline strings to the sheets liborcus
// has already made. Sheet i of workbook.xml is paired with sheet i of the factory, and its part is
// found through the relationship id. A missing link in that chain skips the sheet.
void add_inline_strings(const std::unordered_map<std::string, std::string>& parts, Factory& factory) {
  bool any = false;
  for (const auto& [name, _] : parts) any = any || name.starts_with("xl/worksheets/");
  // No worksheet was kept, so none holds inline strings and the two lists need not be parsed.
  if (!any) return;
  const auto workbook = parts.find("xl/workbook.xml");
  const auto rels = parts.find("xl/_rels/workbook.xml.rels");
  if (workbook == parts.end() || rels == parts.end()) return;
  WorkbookSheets sheets;
  parse_xml(workbook->second, sheets);
  Relationships targets;
  parse_xml(rels->second, targets);
  for (std::size_t i = 0; i < sheets.ids.size() && i < factory.sheets().size(); ++i) {
    const auto t = targets.targets.find(sheets.ids[i]);
    if (t == targets.targets.end()) continue;
    std::string target = t->second;
    // A target starting with a slash counts from the root of the archive, others from the folder
    // of workbook.xml. "worksheets/sheet1.xml" and "/xl/worksheets/sheet1.xml" both name the part
    // xl/worksheets/sheet1.xml.
    target = target.starts_with('/') ? target.substr(1) : "xl/" + target;
    const auto part = parts.find(target);
    if (part == parts.end()) continue;
    InlineCells cells;
    cells.sheet = factory.sheets()[i].get();
    parse_xml(part->second, cells);
  }
}

}  // namespace

// Takes positions in the sheet as the workbook counts them from 0, not relative to the used
// rectangle. Null means the cell is empty or outside it. The row is compared with first_row before
// subtracting, because the unsigned difference would wrap. The pointer holds while the sheet's
// rows are unchanged.
const Cell* Sheet::cell(std::uint32_t row, std::uint32_t column) const {
  if (row < first_row || row - first_row >= rows.size()) return nullptr;
  const auto& cells = rows[row - first_row];
  const auto it = std::lower_bound(cells.begin(), cells.end(), column,
                                   [](const auto& entry, std::uint32_t c) { return entry.first < c; });
  if (it == cells.end() || it->first != column) return nullptr;
  return &it->second;
}

// Names are compared byte by byte, case included, and the first match is returned; null when there
// is none.
const Sheet* Workbook::sheet(std::string_view name) const {
  for (const auto& s : sheets)
    if (s.name == name) return &s;
  return nullptr;
}

// Names the format in words that fit after "this file is" in a refusal. Signatures at the very
// start are tried first, then the first visible character, and last whether the opening bytes are
// text at all.
std::string sniff_format(std::string_view bytes) {
  if (bytes.empty()) return "an empty file";
  if (is_zip(bytes)) return "zip";
  if (starts_with(bytes, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"))
    return "xls (the Excel 97-2003 format) or an encrypted workbook";
  if (starts_with(bytes, "%PDF")) return "pdf";
  if (starts_with(bytes, "\x1F\x8B")) return "gzip";
  std::string_view head = bytes.substr(0, 4096);
  if (starts_with(head, "\xEF\xBB\xBF")) head.remove_prefix(3);
  while (!head.empty() &&
         (head.front() == ' ' || head.front() == '\n' || head.front() == '\r' || head.front() == '\t'))
    head.remove_prefix(1);
  if (starts_with(head, "<")) return "xml or html";
  if (starts_with(head, "{") || starts_with(head, "[")) return "json";
  // A text (valid UTF-8 up to a cut character at the end of the probe, no NUL) is csv or plain text.
  std::string_view probe = bytes.substr(0, 4096);
  bool binary = probe.find('\0') != std::string_view::npos;
  if (!binary) {
    // The 4096-byte probe may end inside a character. A UTF-8 character has at most four bytes, so
    // at most three can be left over: dropping 0 to 3 bytes finds the whole characters if the rest
    // is valid.
    for (std::size_t cut = 0; cut < 4 && cut < probe.size(); ++cut)
      if (platform::text::is_valid_utf8(probe.substr(0, probe.size() - cut))) return "csv or plain text";
  }
  return "not a format this import reads";
}

namespace {

// The parts read again after liborcus: the workbook's sheet list, its relationships and the sheets
// that hold inline strings (which liborcus of this version passes over).
bool kept_part(std::string_view name) {
  return name == "xl/workbook.xml" || name == "xl/_rels/workbook.xml.rels" ||
         name.starts_with("xl/worksheets/");
}

// Checks the archive in two passes: the first adds up the stated sizes and looks for the workbook
// part, the second inflates each part and holds it to its statement. With `kept` non-null it also
// collects the parts add_inline_strings needs. On a refusal `kept` may hold a partial set.
ArchiveCheck check_and_keep(std::string_view bytes, const Limits& limits,
                            std::unordered_map<std::string, std::string>* kept) {
  if (!is_zip(bytes))
    throw Refusal("Only xlsx workbooks can be imported; this file is " + sniff_format(bytes) + ".");
  auto archive = open_archive(bytes);
  ArchiveCheck check;
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count < 0) throw Refusal("The workbook is not a readable zip archive.");
  check.parts = static_cast<std::uint64_t>(count);
  if (check.parts > limits.max_parts)
    throw Refusal("The workbook has more than " + count_text(limits.max_parts) + " parts.");
  bool has_workbook = false, is_ods = false;
  std::vector<std::uint64_t> sizes(check.parts);
  std::vector<std::string> names(check.parts);
  for (zip_uint64_t i = 0; i < check.parts; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive.get(), i, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
      throw Refusal("The workbook is not a readable zip archive.");
    const std::string_view name = (st.valid & ZIP_STAT_NAME) && st.name ? st.name : "";
    if (name == "xl/workbook.xml") has_workbook = true;
    if (name == "mimetype") is_ods = true;
    sizes[i] = st.size;
    names[i] = std::string(name);
    // The single size is tested before the sum, so one huge stated size cannot wrap the sum past
    // the test, given a limit below 2^63.
    if (st.size > limits.max_inflated_bytes || check.declared_bytes + st.size > limits.max_inflated_bytes)
      throw Refusal("The workbook inflates to more than " + mib_text(limits.max_inflated_bytes) +
                    "; it is refused before reading.");
    check.declared_bytes += st.size;
  }
  if (!has_workbook) {
    if (is_ods) throw Refusal("Only xlsx workbooks can be imported; this file is ods (OpenDocument).");
    throw Refusal("Only xlsx workbooks can be imported; this file is a zip archive without a workbook.");
  }
  // The stated sizes may lie: inflate every part once, counting, and stop at the limit.
  std::array<char, 64 * 1024> buffer;
  // Goes through every entry, even those no reader asks for, because the limit is on the whole
  // archive.
  for (zip_uint64_t i = 0; i < check.parts; ++i) {
    std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive.get(), i, 0));
    if (!file) throw Refusal("A part of the workbook cannot be opened (encrypted or damaged).");
    std::uint64_t part = 0;
    std::string* keep = nullptr;
    if (kept && kept_part(names[i])) keep = &(*kept)[names[i]];
    std::optional<XmlCheck> xml;
    if (is_xml_part(names[i])) xml.emplace(names[i]);
    for (;;) {
      const zip_int64_t n = zip_fread(file.get(), buffer.data(), buffer.size());
      if (n < 0) throw Refusal("A part of the workbook is damaged.");
      if (n == 0) break;
      part += static_cast<std::uint64_t>(n);
      check.inflated_bytes += static_cast<std::uint64_t>(n);
      if (check.inflated_bytes > limits.max_inflated_bytes)
        throw Refusal("The workbook inflates to more than " + mib_text(limits.max_inflated_bytes) +
                      "; it is refused before reading.");
      // Tested per chunk, so a part that outgrows its stated size is given up at once instead of
      // being inflated to its end.
      if (part > sizes[i]) throw Refusal("A part of the workbook is larger than its archive states.");
      if (keep) keep->append(buffer.data(), static_cast<std::size_t>(n));
      if (xml) xml->feed(buffer.data(), static_cast<std::size_t>(n));
    }
    if (xml && !xml->finish()) throw Refusal("The workbook part " + names[i] + " is not well-formed XML.");
    // Worksheets without the word inlineStr have nothing to add and are dropped again, so their
    // text is not held in memory and not parsed twice. This is the last use of `keep`, which
    // points into the erased entry.
    if (keep && names[i].starts_with("xl/worksheets/") && keep->find("inlineStr") == std::string::npos)
      kept->erase(names[i]);
    // Parts that are too large were refused in the loop, so what is left to catch here is one that
    // ended early.
    if (part != sizes[i]) throw Refusal("A part of the workbook is smaller than its archive states.");
  }
  return check;
}

}  // namespace

ArchiveCheck check_archive(std::string_view bytes, const Limits& limits) {
  return check_and_keep(bytes, limits, nullptr);
}

Workbook read_xlsx(std::string_view bytes, const Limits& limits) {
  std::unordered_map<std::string, std::string> parts;
  // Has to come before the reader sees the bytes: this is where the size limit is enforced and the
  // XML parts are found well-formed.
  check_and_keep(bytes, limits, &parts);
  Book book;
  book.limits = &limits;
  Factory factory(book);
  try {
    // The reader fills a table of its own, shared by the whole process, as it reads a
    // workbook's parts: two reads at once can corrupt it, so one workbook is read at a time.
    static std::mutex reading;
    std::lock_guard one_at_a_time(reading);
    orcus::orcus_xlsx reader(&factory);
    reader.read_stream(bytes);
    add_inline_strings(parts, factory);
  } catch (const Refusal&) {
    // Refusals thrown by the importers already say what is wrong, so they pass unchanged ahead of
    // the general handler, which would wrap them in a second message.
    throw;
  } catch (const std::bad_alloc&) {
    throw Refusal("The workbook is too large to read.");
  } catch (const std::exception& e) {
    throw Refusal(std::string("The workbook could not be read: ") +
                  platform::text::from_utf8_lossy(e.what()));
  }
  Workbook workbook;
  for (auto& s : factory.sheets()) workbook.sheets.push_back(finish_sheet(*s, book, factory.styles()));
  return workbook;
}

// Turns a serial into "YYYY-MM-DD", "HH:MM:SS" or both joined by T. 45000.5 gives
// 2023-03-15T12:00:00. None is returned for values that are not finite, below 0 or past the last
// day of 9999, and for day 0 unless only the time is wanted. The range test also keeps the
// conversion to whole seconds from overflowing.
std::optional<std::string> iso_from_serial(double serial, DateParts parts, int origin_offset_days) {
  if (!std::isfinite(serial)) return std::nullopt;
  serial += origin_offset_days;
  if (serial < 0 || serial >= 2958466) return std::nullopt;  // 9999-12-31 is 2958465
  // Whole seconds, rounded as the writer shows them.
  auto total_seconds = static_cast<std::int64_t>(std::llround(serial * 86400.0));
  // Day and time are both taken from the rounded seconds, so rounding up carries into the date:
  // 45000.999999 becomes midnight of day 45001 and not second 60.
  std::int64_t days = total_seconds / 86400;
  const std::int64_t seconds = total_seconds % 86400;
  char buf[48];
  const int h = static_cast<int>(seconds / 3600), mi = static_cast<int>(seconds / 60 % 60),
            s = static_cast<int>(seconds % 60);
  // Returns before the test for day 0, since a time alone has no date: 0.25 gives 06:00:00.
  if (parts == DateParts::Time) {
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", h, mi, s);
    return std::string(buf);
  }
  if (days == 0) return std::nullopt;  // day 0 is no date
  std::int64_t y;
  unsigned m, d;
  // The 1900 system counts a 29 February 1900 that the calendar does not have. It cannot come out
  // of civil_from_days and is written out by hand.
  if (days == 60) {
    y = 1900, m = 2, d = 29;  // the format's own leap day
  } else {
    // Serial 1 becomes 2, and 2 - 25569 is 1900-01-01; serial 59 becomes 60 and gives 1900-02-28.
    // From 61, which is 1900-03-01, the count fits the calendar as it stands.
    if (days < 60) ++days;                   // before the leap day the serials run one behind the calendar
    civil_from_days(days - 25569, y, m, d);  // serial 25569 is 1970-01-01
  }
  if (parts == DateParts::Date)
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(y), m, d);
  else
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(y), m, d, h, mi,
                  s);
  return std::string(buf);
}

// Scans the code once for date and time letters outside quotes, escapes and brackets. "yyyy-mm-dd
// hh:mm" is a date with a time, "h:mm" a time, and "[Red]0.00" neither.
std::optional<DateParts> date_parts_of_format(std::string_view code) {
  // Only the first section (positive numbers) decides.
  bool date = false, time = false;
  bool quoted = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (quoted) {
      if (c == '"') quoted = false;
      continue;
    }
    if (c == '"') {
      quoted = true;
      continue;
    }
    if (c == ';') break;
    if (c == '\\' || c == '_' || c == '*') {
      ++i;  // the next character is shown as it is
      continue;
    }
    if (c == '[') {
      const auto end = code.find(']', i);
      // A bracket that is not closed ends the scan; what was found before it still counts.
      if (end == std::string_view::npos) break;
      const std::string_view inner = code.substr(i + 1, end - i - 1);
      // Elapsed time ([h], [mm], [ss]) is a time; colours, conditions and locales are not.
      if (!inner.empty() && (inner[0] == 'h' || inner[0] == 'H' || inner[0] == 'm' || inner[0] == 'M' ||
                             inner[0] == 's' || inner[0] == 'S'))
        time = true;
      i = end;
      continue;
    }
    switch (c) {
      case 'y':
      case 'Y':
      case 'd':
      case 'D':
      // Lower-case e counts as a year. The upper-case E of a scientific format such as 0.00E+00
      // falls to the default case and leaves the cell a number.
      case 'e':
        date = true;
        break;
      case 'h':
      case 'H':
      case 's':
      case 'S':
        time = true;
        break;
      case 'm':
      case 'M':
        // "m" is a month beside dates and a minute beside hours; either way a date format.
        date = date || !time;
        break;
      case 'G':
      case 'g':
        // Steps over the word as a whole, six characters here and one by the loop; otherwise the e
        // in General would mark the plainest number format as a date.
        if (code.substr(i, 7) == "General" || code.substr(i, 7) == "general") i += 6;
        break;
      default:
        break;
    }
  }
  if (date && time) return DateParts::DateTime;
  if (date) return DateParts::Date;
  if (time) return DateParts::Time;
  return std::nullopt;
}

// The reverse of the letters in parse_a1, for a column counted from 0. Column 27 gives n = 28:
// remainder 1 writes B, n becomes 1, remainder 0 puts A in front, and the result is "AB".
std::string column_letters(std::uint32_t column) {
  std::string out;
  // Widened before adding 1, so the largest 32-bit column does not wrap to 0 and come out as an
  // empty string.
  std::uint64_t n = static_cast<std::uint64_t>(column) + 1;
  while (n > 0) {
    // There is no letter for zero, so 1 is taken off before each division; this makes 26 come out
    // as Z and 27 as AA.
    const auto rem = static_cast<char>((n - 1) % 26);
    out.insert(out.begin(), static_cast<char>('A' + rem));
    n = (n - 1) / 26;
  }
  return out;
}

}  // namespace platform::spreadsheet
