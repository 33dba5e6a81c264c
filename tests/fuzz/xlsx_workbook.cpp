// The xlsx reader of uploads behind its archive check. The first byte chooses the form of the
// rest: an even byte hands the rest over as the uploaded file (mutated archives: the check must
// refuse what is damaged or too large); an odd byte takes the rest as the XML parts of a workbook
// separated by NUL bytes, which are stored into a fresh archive first, so the XML readers behind
// the check see mutated content. Either way the answer is a workbook or a Refusal (the 400 text),
// never another exception, a crash or a hang, and a workbook keeps the limits and its own shape.

#include <zip.h>

#include <cstdint>
#include <string>

#include "platform/spreadsheet.hpp"
#include "platform/text.hpp"
#include "support/fuzz_input.hpp"

namespace {

namespace ss = platform::spreadsheet;

const char* const kPartNames[] = {
    "[Content_Types].xml",      "_rels/.rels",          "xl/workbook.xml", "xl/_rels/workbook.xml.rels",
    "xl/worksheets/sheet1.xml", "xl/sharedStrings.xml", "xl/styles.xml"};

// The parts stored (not deflated) in an archive made in memory.
std::string archive_of(zarvo_fuzz::Input& input) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  ZARVO_FUZZ_CHECK(buffer != nullptr, "buffer source");
  zip_source_keep(buffer);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  ZARVO_FUZZ_CHECK(archive != nullptr, "open");
  std::vector<std::string> parts;
  parts.reserve(std::size(kPartNames));  // the sources point into the texts until zip_close
  for (const char* name : kPartNames) {
    parts.emplace_back(input.part('\0'));
    zip_source_t* data = zip_source_buffer(archive, parts.back().data(), parts.back().size(), 0);
    const zip_int64_t index = zip_file_add(archive, name, data, ZIP_FL_OVERWRITE);
    ZARVO_FUZZ_CHECK(index >= 0, "add");
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
  }
  ZARVO_FUZZ_CHECK(zip_close(archive) == 0, "close");
  std::string bytes;
  if (zip_source_open(buffer) == 0) {
    char chunk[4096];
    for (zip_int64_t n; (n = zip_source_read(buffer, chunk, sizeof chunk)) > 0;)
      bytes.append(chunk, static_cast<std::size_t>(n));
    zip_source_close(buffer);
  }
  zip_source_free(buffer);
  zip_error_fini(&error);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zarvo_fuzz::Input input(data, size);
  const bool assemble = input.byte() & 1;
  const std::string bytes = assemble ? archive_of(input) : std::string(input.rest());

  ss::Limits limits;
  limits.max_inflated_bytes = 4u << 20;
  limits.max_rows = 2000;
  limits.max_columns = 200;
  limits.max_cells = 20000;
  ss::Workbook book;
  try {
    book = ss::read_xlsx(bytes, limits);
  } catch (const ss::Refusal& refusal) {
    ZARVO_FUZZ_CHECK(platform::text::is_valid_utf8(refusal.what()), "refusal text is not UTF-8");
    return 0;
  }
  std::uint64_t cells = 0;
  for (const auto& sheet : book.sheets) {
    ZARVO_FUZZ_CHECK(sheet.first_row + sheet.row_count <= limits.max_rows, "rows past the limit");
    ZARVO_FUZZ_CHECK(sheet.first_column + sheet.column_count <= limits.max_columns, "columns past the limit");
    ZARVO_FUZZ_CHECK(sheet.rows.size() == sheet.row_count, "row list");
    for (std::size_t r = 0; r < sheet.rows.size(); ++r) {
      std::int64_t last = -1;
      for (const auto& [column, cell] : sheet.rows[r]) {
        ZARVO_FUZZ_CHECK(static_cast<std::int64_t>(column) > last, "cells out of order");
        last = column;
        ZARVO_FUZZ_CHECK(column >= sheet.first_column && column < sheet.first_column + sheet.column_count,
                         "cell outside the used range");
        ZARVO_FUZZ_CHECK(cell.kind != ss::CellKind::Empty, "an empty cell is kept");
        ZARVO_FUZZ_CHECK(platform::text::is_valid_utf8(cell.text), "cell text is not UTF-8");
        ZARVO_FUZZ_CHECK(sheet.cell(sheet.first_row + static_cast<std::uint32_t>(r), column) == &cell,
                         "lookup");
        if (cell.kind == ss::CellKind::Date)
          ZARVO_FUZZ_CHECK(cell.text.size() == 8 || cell.text.size() == 10 || cell.text.size() == 19,
                           "date text %s", cell.text.c_str());
        ++cells;
      }
    }
  }
  ZARVO_FUZZ_CHECK(cells <= limits.max_cells, "cells past the limit");
  return 0;
}
