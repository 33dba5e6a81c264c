/*
 * Builds workbooks and zip archives as byte strings and takes a zip apart into its named parts.
 * Each writer has its library put the archive in a scratch file, closes it, then reads the bytes
 * back and removes the file; closing must come first, since that is when the archive is completed.
 * zip_parts works from memory alone. A failing library call that is checked ends in a
 * std::runtime_error.
 */
#include "support/xlsx_writer.hpp"

#include <unistd.h>
#include <xlsxwriter.h>
#include <zip.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zarvo_test {

namespace {

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The process id keeps test programs running side by side apart, and the counter keeps calls
// within one process apart: process 4242 gets zarvo-xlsx-4242-1.zip, then zarvo-xlsx-4242-2.zip.
std::filesystem::path scratch_path(const char* suffix) {
  static int counter = 0;
  return std::filesystem::temp_directory_path() /
         ("zarvo-xlsx-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + suffix);
}

// Zeros, handed to libzip in pieces as it asks.
struct Zeros {
  std::uint64_t total = 0;
  std::uint64_t given = 0;
};

// libzip drives this callback by command, with `state` pointing to the caller's Zeros. OPEN
// rewinds, so the source can be read from the start more than once.
zip_int64_t zeros_source(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* z = static_cast<Zeros*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      z->given = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      // The last piece is cut to what remains, and 0 then signals the end: a total of 10000 read
      // with len 8192 gives 8192, 1808, 0.
      const zip_uint64_t n = std::min<zip_uint64_t>(len, z->total - z->given);
      std::memset(data, 0, n);
      z->given += n;
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = z->total;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return 0;
    // Nothing to release: the Zeros belongs to the function that made the source.
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      return -1;
  }
}

}  // namespace

std::string write_xlsx(const std::vector<XlsxSheet>& sheets, XlsxStrings strings) {
  const auto path = scratch_path(".xlsx");
  lxw_workbook_options options{};
  // In constant-memory mode libxlsxwriter writes strings into the cells instead of a shared string
  // table. It also flushes each row once a later one begins, so cells must be written in row
  // order, as the loops below do.
  options.constant_memory = strings == XlsxStrings::Inline ? LXW_TRUE : LXW_FALSE;
  lxw_workbook* book = workbook_new_opt(path.c_str(), &options);
  if (!book) throw std::runtime_error("workbook_new_opt failed");
  lxw_format* date = workbook_add_format(book);
  format_set_num_format(date, "yyyy-mm-dd");
  lxw_format* date_time = workbook_add_format(book);
  format_set_num_format(date_time, "yyyy-mm-dd hh:mm:ss");
  for (const auto& sheet : sheets) {
    lxw_worksheet* ws = workbook_add_worksheet(book, sheet.name.c_str());
    for (std::size_t r = 0; r < sheet.rows.size(); ++r) {
      for (std::size_t c = 0; c < sheet.rows[r].size(); ++c) {
        const auto row = static_cast<lxw_row_t>(r);
        const auto col = static_cast<lxw_col_t>(c);
        // The cell's type picks the write call; a value of none of these types writes nothing and
        // leaves its cell out.
        const auto& v = sheet.rows[r][c];
        if (const auto* s = std::get_if<std::string>(&v)) {
          worksheet_write_string(ws, row, col, s->c_str(), nullptr);
        } else if (const auto* d = std::get_if<double>(&v)) {
          worksheet_write_number(ws, row, col, *d, nullptr);
        } else if (const auto* b = std::get_if<bool>(&v)) {
          worksheet_write_boolean(ws, row, col, *b ? 1 : 0, nullptr);
        } else if (const auto* t = std::get_if<XlsxDate>(&v)) {
          lxw_datetime dt{t->year, t->month, t->day, t->hour, t->minute, static_cast<double>(t->second)};
          // A workbook stores a date as a plain number, so only the cell format tells a reader
          // that it is one.
          worksheet_write_datetime(ws, row, col, &dt, t->with_time ? date_time : date);
        } else if (const auto* f = std::get_if<XlsxFormula>(&v)) {
          // libxlsxwriter does not calculate formulas, so the result is stored beside the formula
          // for readers that take the saved value.
          worksheet_write_formula_num(ws, row, col, f->formula.c_str(), nullptr, f->result);
        }
      }
    }
  }
  const lxw_error error = workbook_close(book);
  if (error != LXW_NO_ERROR) throw std::runtime_error(std::string("workbook_close: ") + lxw_strerror(error));
  std::string bytes = read_all(path);
  std::filesystem::remove(path);
  return bytes;
}

std::string zero_bomb_zip(std::uint64_t inflated_bytes) {
  const auto path = scratch_path(".zip");
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("zip_open failed");
  // Must outlive zip_close, which is when libzip pulls the zeros through zeros_source. They are
  // made piece by piece, so a huge `inflated_bytes` is never held in memory.
  Zeros zeros{inflated_bytes, 0};
  zip_source_t* source = zip_source_function(archive, zeros_source, &zeros);
  const zip_int64_t index = zip_file_add(archive, "xl/workbook.xml", source, ZIP_FL_OVERWRITE);
  if (index < 0) throw std::runtime_error("zip_file_add failed");
  // Deflate shrinks zeros roughly a thousandfold, so 1 GiB inflated takes about 1 MiB in the
  // archive.
  zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 9);
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
  std::string bytes = read_all(path);
  std::filesystem::remove(path);
  return bytes;
}

std::vector<std::pair<std::string, std::string>> zip_parts(const std::string& zip) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 leaves the buffer with the caller: libzip reads straight from `zip`, which has to stay
  // unchanged until the archive is discarded.
  zip_source_t* source = zip_source_buffer_create(zip.data(), zip.size(), 0, &error);
  zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
  if (!archive) throw std::runtime_error("not a zip");
  std::vector<std::pair<std::string, std::string>> parts;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    std::string data;
    char buf[4096];
    // zip_fread returns 0 at the end of an entry and -1 on an error; either ends the loop.
    for (zip_int64_t n; (n = zip_fread(file, buf, sizeof buf)) > 0;)
      data.append(buf, static_cast<std::size_t>(n));
    zip_fclose(file);
    parts.emplace_back(zip_get_name(archive, static_cast<zip_uint64_t>(i), 0), std::move(data));
  }
  // Closes the archive without writing anything and frees the source it took over.
  zip_discard(archive);
  zip_error_fini(&error);
  return parts;
}

std::string zip_of(const std::vector<std::pair<std::string, std::string>>& parts) {
  const auto path = scratch_path(".zip");
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("zip_open failed");
  for (const auto& [name, data] : parts) {
    // libzip keeps only a pointer to the bytes and reads them in zip_close, so `data` must refer
    // to the element in `parts`; a copy made per iteration would be gone by then.
    zip_source_t* source = zip_source_buffer(archive, data.data(), data.size(), 0);
    // With ZIP_FL_OVERWRITE a repeated name replaces the earlier entry instead of failing.
    if (zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE) < 0)
      throw std::runtime_error("zip_file_add");
  }
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
  std::string bytes = read_all(path);
  std::filesystem::remove(path);
  return bytes;
}

}  // namespace zarvo_test
