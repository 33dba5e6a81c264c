#pragma once
// The reader of uploaded xlsx workbooks. An xlsx file is a zip archive of XML parts, so a small
// upload can inflate to gigabytes: the archive's directory is checked first, then every part is
// inflated once and counted against the limit, and only a workbook that passed both is handed to
// the XML reader (liborcus, seen by spreadsheet.cpp alone). Cells come back as text, number,
// boolean, date (ISO text, chosen by the cell's number format) or empty; a formula keeps the
// result the workbook stored with it and is never calculated.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::spreadsheet {

// What a workbook may hold before it is refused.
struct Limits {
  std::uint64_t max_inflated_bytes = 64ull * 1024 * 1024;  // all parts together, inflated
  std::uint64_t max_parts = 10'000;
  std::uint32_t max_rows = 100'000;     // per sheet, counted from the sheet's first row
  std::uint32_t max_columns = 500;      // per sheet, counted from column A
  std::uint64_t max_cells = 2'000'000;  // non-empty cells of all sheets
};

// An upload that is not a readable xlsx workbook within the limits; what() is the message for
// the user ("Only xlsx workbooks can be imported; this file is csv or plain text.").
class Refusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class CellKind : std::uint8_t { Empty, Text, Number, Boolean, Date };

struct Cell {
  CellKind kind = CellKind::Empty;
  bool boolean = false;
  double number = 0;  // a Number's value; a Date's serial day number
  std::string text;   // a Text's text; a Date's ISO form: "2024-03-01", "2024-03-01T08:30:00" or "08:30:00"
};

// One worksheet: its non-empty cells by row, each row's cells in column order. Rows and columns
// count from 0 (row 0 is the sheet's row 1, column 0 is A).
struct Sheet {
  std::string name;
  // The used range: the smallest rectangle holding every non-empty cell; all zero when empty.
  std::uint32_t first_row = 0, first_column = 0, row_count = 0, column_count = 0;
  std::vector<std::vector<std::pair<std::uint32_t, Cell>>> rows;  // index row - first_row

  bool empty() const { return row_count == 0; }
  // The cell at (row, column) of the sheet, or nullptr for an empty one.
  const Cell* cell(std::uint32_t row, std::uint32_t column) const;
};

struct Workbook {
  std::vector<Sheet> sheets;  // in the workbook's order

  const Sheet* sheet(std::string_view name) const;
};

// What the archive check saw.
struct ArchiveCheck {
  std::uint64_t parts = 0;
  std::uint64_t declared_bytes = 0;  // the sum of the sizes the directory states
  std::uint64_t inflated_bytes = 0;  // what was inflated to verify them
};

// The format a file's first bytes show ("xlsx", "ods", "xls", "pdf", "csv or plain text", ...).
std::string sniff_format(std::string_view bytes);

// Checks the archive without parsing any part: a zip with a workbook part, at most max_parts
// parts, whose directory states at most max_inflated_bytes in all and whose parts really inflate
// to the sizes stated (inflation stops at the limit). Throws Refusal.
ArchiveCheck check_archive(std::string_view bytes, const Limits& limits = {});

// check_archive, then the workbook's sheets and cells. Throws Refusal for every fault of the
// upload (a row or column past the limits, too many cells, XML the reader cannot follow).
Workbook read_xlsx(std::string_view bytes, const Limits& limits = {});

// The ISO text of a serial day number of the 1900 date system (day 1 is 1900-01-01, with the
// format's own 1900-02-29), as a date, a date and time, or a time of day. None for a serial
// outside years 1900 to 9999.
enum class DateParts : std::uint8_t { Date, DateTime, Time };
std::optional<std::string> iso_from_serial(double serial, DateParts parts, int origin_offset_days = 0);

// Whether a number format code shows a date or a time ("yyyy-mm-dd", "d/m/yy h:mm", "[h]:mm"),
// and which parts it shows.
std::optional<DateParts> date_parts_of_format(std::string_view code);

// "A", "Z", "AA" for columns 0, 25, 26.
std::string column_letters(std::uint32_t column);

}  // namespace platform::spreadsheet
