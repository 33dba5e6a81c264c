#pragma once
// Workbooks for the import tests, written with libxlsxwriter: text, numbers, booleans, dates with
// a date format, and formulas with the result stored beside them. The shared-string form is the
// writer's default; the constant-memory form writes every text inline in its cell.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace zarvo_test {

struct XlsxDate {
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0;
  bool with_time = false;
};
struct XlsxFormula {
  std::string formula;  // "=B2*2"
  double result = 0;
};
using XlsxValue = std::variant<std::monostate, std::string, double, bool, XlsxDate, XlsxFormula>;

struct XlsxSheet {
  std::string name;
  std::vector<std::vector<XlsxValue>> rows;
};

enum class XlsxStrings { Shared, Inline };

// The bytes of the workbook. Throws std::runtime_error when the writer fails.
std::string write_xlsx(const std::vector<XlsxSheet>& sheets, XlsxStrings strings = XlsxStrings::Shared);

// A zip whose one part is `inflated_bytes` of zeros under the name xl/workbook.xml (deflated;
// 1 GiB becomes about 1 MiB).
std::string zero_bomb_zip(std::uint64_t inflated_bytes);

// The parts of a zip archive in order (name, inflated bytes), and an archive of such parts (deflated).
std::vector<std::pair<std::string, std::string>> zip_parts(const std::string& zip);
std::string zip_of(const std::vector<std::pair<std::string, std::string>>& parts);

}  // namespace zarvo_test
