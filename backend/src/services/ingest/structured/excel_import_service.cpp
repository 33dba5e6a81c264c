/*
 * Turns a sheet of an .xlsx workbook into rows of an entity type, and keeps named column mappings
 * so that an import can be repeated with a newer file. A preview writes nothing: it lists columns,
 * guesses their kinds and suggests a mapping by name. commit and resync share two stages: prepare
 * converts and checks the cells before the writing transaction opens, and write_rows compares the
 * result with the stored rows while the type's key is held. Prepared carries rows and counts
 * between the stages. Select options grow last, after the commit.
 */
#include "services/ingest/structured/excel_import_service.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <set>
#include <unordered_map>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "error.hpp"
#include "models/entities/orchestration_entities.hpp"
#include "models/entities/orchestration_fields.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/spreadsheet.hpp"
#include "platform/text.hpp"
#include "services/entities/entity_type_options.hpp"
#include "services/entities/entity_type_service.hpp"
#include "services/ingest/structured/extraction_stage_three.hpp"
#include "services/rows/entity_row_service.hpp"
#include "services/rows/entity_row_validation.hpp"

namespace zarvo_backend::services::excel_import_service {

namespace pg = platform::pg;
namespace bj = boost::json;
namespace ss = platform::spreadsheet;
using error::AppError;
using models::orchestration::CustomEntityType;
using models::orchestration::FieldDefinition;
using models::orchestration::FieldType;
using platform::Uuid;

namespace {

constexpr std::string_view kSource = "excel_import";
// Counted in characters, not bytes.
constexpr std::size_t kMaxNameLength = 200;

// Runs `fn` and passes its result on. Only a pg::Error is translated, so an AppError thrown inside
// (a refused cell, a missing mapping) reaches the caller with its own kind and text.
template <class Fn>
auto in_db(Fn&& fn) {
  try {
    return fn();
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

// The reader's refusal is the fault of the uploaded file, so its text goes back as a bad request.
ss::Workbook read_workbook(std::string_view bytes) {
  try {
    return ss::read_xlsx(bytes);
  } catch (const ss::Refusal& r) {
    throw AppError::bad_request(r.what());
  }
}

std::string cell_text(const ss::Cell& cell) {
  switch (cell.kind) {
    case ss::CellKind::Text:
    case ss::CellKind::Date:
      return cell.text;
    case ss::CellKind::Boolean:
      return cell.boolean ? "true" : "false";
    case ss::CellKind::Number: {
      char buf[64];
      // Without a precision, to_chars writes the shortest text that reads back as the same double:
      // 5.0 gives "5" and 0.1 gives "0.1". std::to_string would give "5.000000", which would match
      // no option "5" and read badly in a text field.
      const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, cell.number);
      return ec == std::errc{} ? std::string(buf, end) : std::to_string(cell.number);
    }
    case ss::CellKind::Empty:
      break;
  }
  return {};
}

// The cell as the workbook holds it, for the preview's samples: no field is involved and nothing
// is refused. A missing cell gives JSON null.
bj::value cell_json(const ss::Cell* cell) {
  if (!cell) return nullptr;
  switch (cell->kind) {
    case ss::CellKind::Number:
      return cell->number;
    case ss::CellKind::Boolean:
      return cell->boolean;
    case ss::CellKind::Text:
    case ss::CellKind::Date:
      return bj::string(cell->text);
    case ss::CellKind::Empty:
      break;
  }
  return nullptr;
}

// A sheet's columns, named by their header cells (the first row of the used range).
struct Columns {
  std::uint32_t header_row = 0;
  // The column is its index in the sheet, not its place in this list; the two differ when the used
  // range does not start at the first column.
  std::vector<std::pair<std::uint32_t, std::string>> list;  // (column, header)
};

// A column without a header gets a name made from its letters, so it can still be mapped. Names
// are trimmed but not made unique: of two columns with the same header, plan_for finds the first.
Columns columns_of(const ss::Sheet& sheet) {
  Columns out;
  if (sheet.empty()) return out;
  out.header_row = sheet.first_row;
  for (std::uint32_t c = sheet.first_column; c < sheet.first_column + sheet.column_count; ++c) {
    const auto* cell = sheet.cell(sheet.first_row, c);
    std::string header = cell ? std::string(platform::text::trim(cell_text(*cell))) : std::string();
    if (header.empty()) header = "Column " + ss::column_letters(c);
    out.list.emplace_back(c, std::move(header));
  }
  return out;
}

// "First Name" and "first_name" name the same field.
std::string normalised(std::string_view name) {
  // Each run of other characters becomes one underscore, with none at either end: " Unit-Price ($)
  // " gives "unit_price".
  std::string out;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c)) {
      out += static_cast<char>(std::tolower(c));
    } else if (!out.empty() && out.back() != '_') {
      out += '_';
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

// A test of shape for the preview's guess: one "@" with text on both sides and no space or tab. It
// accepts "a@b", and no cell is refused because of it.
bool looks_like_email(std::string_view text) {
  const auto at = text.find('@');
  return at != std::string_view::npos && at > 0 && at + 1 < text.size() &&
         text.find_first_of(" \t") == std::string_view::npos &&
         text.find('@', at + 1) == std::string_view::npos;
}

// The result points into `book`, which must outlive it. An absent or empty name picks the first
// sheet with data. A sheet asked for by name is returned even when empty; plan_for then finds none
// of the mapped headers in it.
const ss::Sheet& choose_sheet(const ss::Workbook& book, const std::optional<std::string>& name) {
  if (name && !name->empty()) {
    if (const auto* s = book.sheet(*name)) return *s;
    throw AppError::bad_request("The workbook has no sheet named '" + *name + "'");
  }
  for (const auto& s : book.sheets)
    if (!s.empty()) return s;
  throw AppError::bad_request("The workbook has no sheet with data");
}

// ---- Cells into field values -------------------------------------------------------------------

bool valid_iso_date(std::string_view t) {
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return false;
  int y = 0, m = 0, d = 0;
  // from_chars stops at the first character that does not belong to the number, so the end pointer
  // shows whether the whole part was used: in "2024-1x-05" the month ends one character short and
  // the date is refused.
  if (std::from_chars(t.data(), t.data() + 4, y).ptr != t.data() + 4) return false;
  if (std::from_chars(t.data() + 5, t.data() + 7, m).ptr != t.data() + 7) return false;
  if (std::from_chars(t.data() + 8, t.data() + 10, d).ptr != t.data() + 10) return false;
  if (m < 1 || m > 12 || d < 1) return false;
  // February has 29 here so that the table needs no year; the leap test below then settles that
  // one day. 2024-02-29 and 2000-02-29 pass, 2023-02-29 and 1900-02-29 do not.
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (d > kDays[m - 1]) return false;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return !(m == 2 && d == 29 && !leap);
}

bool valid_iso_datetime(std::string_view t) {
  // A text shorter than ten characters yields a shorter piece, which valid_iso_date refuses by its
  // length. That makes the reads of t[10] and t.substr(11) below valid.
  if (!valid_iso_date(t.substr(0, 10))) return false;
  // A bare date counts as a date and time. With a time, at least HH:MM must follow the "T" or the
  // space, as in "2024-03-05 14:30".
  if (t.size() == 10) return true;
  if (t[10] != 'T' && t[10] != ' ') return false;
  const auto time = t.substr(11);
  if (time.size() < 5 || time[2] != ':') return false;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return digit(time[0]) && digit(time[1]) && digit(time[3]) && digit(time[4]);
}

// The whole trimmed text must be one finite number. "1e3" gives 1000; "1,200" is refused because
// parsing stops at the comma; "inf" and "nan" do parse and are refused by isfinite. The plus sign
// is taken off first because from_chars does not accept one.
std::optional<double> number_from_text(std::string_view t) {
  t = platform::text::trim(t);
  if (t.empty()) return std::nullopt;
  if (t.front() == '+') t.remove_prefix(1);
  double v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc{} || end != t.data() + t.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Says why a cell does not convert, without saying where the cell is. proposed_rows adds the row
// and column and makes it a bad request; guessed_kind takes it as "this kind does not fit".
struct CellRefusal {
  std::string message;
};

// Takes number cells and text that reads as a number. Date and boolean cells are refused rather
// than turned into a number.
bj::value number_value(const ss::Cell& cell, bool integer) {
  double v = 0;
  if (cell.kind == ss::CellKind::Number) {
    v = cell.number;
  } else if (cell.kind == ss::CellKind::Text) {
    const auto parsed = number_from_text(cell.text);
    if (!parsed) throw CellRefusal{"'" + cell.text + "' is not a number"};
    v = *parsed;
  } else {
    throw CellRefusal{"'" + cell_text(cell) + "' is not a number"};
  }
  if (integer) {
    // The limit stays just below 2^53 (about 9.007e15), up to which a double holds each whole
    // number exactly; it also keeps the cast to int64 in range.
    if (std::floor(v) != v || std::fabs(v) > 9.0e15)
      throw CellRefusal{"'" + cell_text(cell) + "' is not a whole number"};
    return static_cast<std::int64_t>(v);
  }
  // Whole values become JSON integers for the non-integer kinds too, so 5.0 is stored as 5 while
  // 2.5 stays a double.
  if (std::floor(v) == v && std::fabs(v) < 9.0e15) return static_cast<std::int64_t>(v);
  return v;
}

// The field's value of a non-empty cell. Throws CellRefusal.
bj::value field_value(const FieldDefinition& field, const ss::Cell& cell) {
  // Tested before the switch, so a field that refers to another type takes a row id whatever its
  // field_type says. Only the form of the id is checked at this point, not whether the row exists.
  const bool reference = field.reference_entity_type_id.has_value();
  // The messages quote the untrimmed text, so the user sees what the cell holds; most kinds
  // convert the trimmed one.
  const std::string raw = cell_text(cell);
  const std::string trimmed(platform::text::trim(raw));
  if (reference) {
    if (!Uuid::parse(trimmed)) throw CellRefusal{"'" + raw + "' is not a row id"};
    return bj::string(trimmed);
  }
  switch (field.field_type) {
    case FieldType::Number:
    case FieldType::Decimal:
    case FieldType::Currency:
    case FieldType::Percentage:
      return number_value(cell, false);
    case FieldType::Integer:
    case FieldType::Rating:
    case FieldType::AutoIncrement:
      return number_value(cell, true);
    case FieldType::Boolean: {
      if (cell.kind == ss::CellKind::Boolean) return cell.boolean;
      // A number other than 0 and 1 falls through to the words below, matches none of them and is
      // refused.
      if (cell.kind == ss::CellKind::Number && (cell.number == 0 || cell.number == 1))
        return cell.number == 1;
      std::string lower = trimmed;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower == "true" || lower == "yes" || lower == "y" || lower == "1") return true;
      if (lower == "false" || lower == "no" || lower == "n" || lower == "0") return false;
      throw CellRefusal{"'" + raw + "' is not a boolean (true or false)"};
    }
    case FieldType::Date: {
      // A date cell may carry a time of day, which a date field drops: "2024-03-05T14:30:00" gives
      // "2024-03-05". A text cell gets no such cut and must be a date alone.
      if (cell.kind == ss::CellKind::Date && cell.text.size() >= 10 &&
          valid_iso_date(cell.text.substr(0, 10)))
        return bj::string(cell.text.substr(0, 10));
      if (cell.kind == ss::CellKind::Text && valid_iso_date(trimmed)) return bj::string(trimmed);
      throw CellRefusal{"'" + raw + "' is not a date (YYYY-MM-DD)"};
    }
    case FieldType::Datetime: {
      if (cell.kind == ss::CellKind::Date && valid_iso_datetime(cell.text)) return bj::string(cell.text);
      if (cell.kind == ss::CellKind::Text && valid_iso_datetime(trimmed)) return bj::string(trimmed);
      throw CellRefusal{"'" + raw + "' is not a date and time (YYYY-MM-DDTHH:MM:SS)"};
    }
    case FieldType::MultiSelect:
    case FieldType::Tags: {
      // Splits at commas, trims and leaves out empty items: "red, , blue," gives ["red", "blue"].
      // For the last item `comma` is npos, and substr then takes the rest.
      bj::array items;
      std::string_view rest = raw;
      while (!rest.empty()) {
        const auto comma = rest.find(',');
        const auto item = platform::text::trim(rest.substr(0, comma));
        if (!item.empty()) items.emplace_back(bj::string(item));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      return items;
    }
    case FieldType::GeoPoint:
    case FieldType::GeoLine:
    case FieldType::GeoPolygon:
    case FieldType::Range: {
      std::error_code ec;
      // Only the JSON syntax is tested here; proposed_rows hands the parsed value to
      // validate_row_data like any other.
      auto v = bj::parse(trimmed, ec);
      if (ec) throw CellRefusal{"'" + raw + "' is not JSON"};
      return v;
    }
    case FieldType::Select:
      // Without allow_new_options the value must be one of the options (a native column checks it).
      if (field.options && !field.allow_new_options.value_or(false) &&
          std::find(field.options->begin(), field.options->end(), trimmed) == field.options->end()) {
        // Lists the allowed options in the message so that the user can correct the cell without
        // looking up the type.
        std::string list;
        for (const auto& o : *field.options) list += (list.empty() ? "" : ", ") + o;
        throw CellRefusal{"'" + raw + "' is not one of the options (" + list + ")"};
      }
      return bj::string(trimmed);
    case FieldType::RichText:
    case FieldType::Code:
      // Kept untrimmed, because leading spaces and line ends can matter in such text.
      return bj::string(raw);
    default:
      return bj::string(trimmed);
  }
}

// The narrowest kind every non-empty cell of the column converts to, as a commit would convert it.
std::string guessed_kind(const ss::Sheet& sheet, std::uint32_t column) {
  // The order decides, since the first kind that fits wins: a column of 0 and 1 fits integer,
  // number and boolean and is called "integer", and 5 with 2.5 gives "number". The code below
  // reaches Date by its position, 3, so a change of the order must change that index too.
  static const std::pair<FieldType, const char*> kCandidates[] = {{FieldType::Integer, "integer"},
                                                                  {FieldType::Number, "number"},
                                                                  {FieldType::Boolean, "boolean"},
                                                                  {FieldType::Date, "date"},
                                                                  {FieldType::Datetime, "datetime"}};
  std::vector<bool> fits(std::size(kCandidates), true);
  bool any = false, emails = true, time_of_day = false;
  for (std::uint32_t r = sheet.first_row + 1; r < sheet.first_row + sheet.row_count; ++r) {
    const auto* cell = sheet.cell(r, column);
    // Blank text counts as no value, by the same test as in proposed_rows, so a stray space does
    // not turn a column of numbers into text.
    if (!cell || (cell->kind == ss::CellKind::Text && platform::text::trim(cell->text).empty())) continue;
    any = true;
    emails = emails && cell->kind == ss::CellKind::Text && looks_like_email(platform::text::trim(cell->text));
    time_of_day =
        time_of_day || (cell->kind == ss::CellKind::Date && cell->text.find('T') != std::string::npos);
    for (std::size_t k = 0; k < fits.size(); ++k) {
      // One failure rules a kind out for the whole column, so it is not tried again on later
      // cells.
      if (!fits[k]) continue;
      // The probe field sets nothing but its kind, so the real conversion code decides and the
      // guess cannot drift away from what an import accepts.
      FieldDefinition probe;
      probe.field_type = kCandidates[k].first;
      try {
        field_value(probe, *cell);
      } catch (const CellRefusal&) {
        fits[k] = false;
      }
    }
  }
  if (!any) return "empty";
  // A date cell with a time of day is a date and time, although a date field would take its day.
  if (time_of_day) fits[3] = false;
  for (std::size_t k = 0; k < fits.size(); ++k)
    if (fits[k]) return kCandidates[k].second;
  // Reached when no kind in the table fits; "email" then needs each non-empty cell to be text
  // shaped like an address.
  return emails ? "email" : "text";
}

// ---- Mapping and rows --------------------------------------------------------------------------

struct MappedColumn {
  std::uint32_t column;
  std::string header;
  // Points into the field list given to plan_for, which must stay in place while the plan is used.
  const FieldDefinition* field;
};

struct Plan {
  std::vector<MappedColumn> columns;
  // Each of them is mapped. Their order is the order of the parts in a row's key. An empty list
  // means that rows have no key and are created without any matching.
  std::vector<std::string> key_fields;
};

// Resolves the names of a mapping to sheet columns and fields, and refuses the import at the first
// name that does not hold. One column may fill several fields, but a field takes its value from
// one column.
Plan plan_for(const ss::Sheet& sheet, const std::vector<FieldDefinition>& fields,
              const std::vector<ColumnMapping>& mapping, const std::vector<std::string>& key_fields) {
  if (mapping.empty()) throw AppError::bad_request("The mapping names no column");
  const auto columns = columns_of(sheet);
  Plan plan;
  std::set<std::string> used_fields;
  for (const auto& m : mapping) {
    // The name is trimmed because columns_of trimmed the headers. Upper and lower case matter
    // here, unlike in the preview's suggestions.
    const auto column = std::find_if(columns.list.begin(), columns.list.end(), [&](const auto& c) {
      return c.second == platform::text::trim(m.column);
    });
    if (column == columns.list.end())
      throw AppError::bad_request("Column '" + m.column + "' is not a header of sheet '" + sheet.name + "'");
    const auto field = std::find_if(fields.begin(), fields.end(),
                                    [&](const FieldDefinition& f) { return f.name == m.field; });
    if (field == fields.end()) throw AppError::bad_request("'" + m.field + "' is not a field of the type");
    if (field->default_column.value_or(false) || field->field_type == FieldType::Uid ||
        field->field_type == FieldType::FileReference)
      throw AppError::bad_request("Field '" + m.field + "' cannot be filled from a spreadsheet");
    // Row data is keyed by field name, so a second column for the same field would overwrite the
    // first one's value.
    if (!used_fields.insert(m.field).second)
      throw AppError::bad_request("Field '" + m.field + "' is mapped from more than one column");
    plan.columns.push_back({column->first, column->second, &*field});
  }
  // An unmapped key field would have no value in any row, so no row could be matched by it.
  for (const auto& k : key_fields) {
    if (!used_fields.contains(k))
      throw AppError::bad_request("Key field '" + k + "' is not mapped to a column");
  }
  plan.key_fields = key_fields;
  return plan;
}

struct ProposedRow {
  std::uint32_t sheet_row;  // from 1
  bj::object data;          // mapped fields; an empty cell is null
  // None when the import has no key fields or when a part of the key is empty; such a row is
  // created and never matched.
  std::optional<std::vector<std::string>> key;
};

std::string cell_name(std::uint32_t sheet_row, const MappedColumn& c) {
  return "Row " + std::to_string(sheet_row) + ", column '" + c.header + "' (" + ss::column_letters(c.column) +
         ")";
}

// Serves sheet rows and stored rows alike, so both sides of a match are brought to text by the
// same rule. One part without a comparable value leaves the whole key out; otherwise rows with
// half-filled keys would be taken for one another.
std::optional<std::vector<std::string>> key_of(const bj::object& data, const std::vector<std::string>& keys) {
  if (keys.empty()) return std::nullopt;
  std::vector<std::string> tuple;
  for (const auto& k : keys) {
    auto text = extraction_stage_three::value_as_comparable(data.if_contains(k));
    if (!text) return std::nullopt;
    tuple.push_back(std::move(*text));
  }
  return tuple;
}

// Every data row of the sheet as field values, each cell validated by its field. Rows whose mapped
// cells are all empty are counted and left out.
std::vector<ProposedRow> proposed_rows(const ss::Sheet& sheet, const Plan& plan,
                                       const std::vector<FieldDefinition>& fields, std::uint64_t& skipped) {
  std::vector<ProposedRow> rows;
  for (std::uint32_t r = sheet.first_row + 1; r < sheet.first_row + sheet.row_count; ++r) {
    // `r` counts from 0 and the sheet shows rows from 1, so messages use r + 1.
    ProposedRow row{r + 1, {}, std::nullopt};
    bool any = false;
    for (const auto& c : plan.columns) {
      const auto* cell = sheet.cell(r, c.column);
      if (!cell || (cell->kind == ss::CellKind::Text && platform::text::trim(cell->text).empty())) {
        // The null is kept rather than left out: on a matched row it clears the stored value,
        // while write_rows drops it from a row to be created.
        row.data[c.field->name] = nullptr;
        continue;
      }
      any = true;
      bj::value value;
      try {
        value = field_value(*c.field, *cell);
      } catch (const CellRefusal& refusal) {
        throw AppError::bad_request(cell_name(row.sheet_row, c) + ": " + refusal.message);
      }
      try {
        // Validated one field at a time, so that a refusal can name the cell. Whether required
        // fields are present is checked later in write_rows, once it is known if the row is
        // created or updated.
        entity_row_service::validate_row_data(fields, bj::object{{c.field->name, value}});
      } catch (const AppError& e) {
        throw AppError::bad_request(cell_name(row.sheet_row, c) + ": " + e.text());
      }
      row.data[c.field->name] = std::move(value);
    }
    // Judged by the mapped columns alone: a row filled only in other columns is skipped as well.
    if (!any) {
      ++skipped;
      continue;
    }
    row.key = key_of(row.data, plan.key_fields);
    rows.push_back(std::move(row));
  }
  return rows;
}

// Replaces the text of a "not found" with one wording for this service; other errors pass through
// as they are.
CustomEntityType load_type(pg::Pool& pool, const Uuid& user_id, const Uuid& entity_type_id) {
  try {
    return entity_type_service::get_entity_type(pool, entity_type_id, user_id);
  } catch (const AppError& e) {
    if (e.kind() == AppError::Kind::NotFound) throw AppError::not_found("Entity type not found");
    throw;
  }
}

struct Prepared {
  CustomEntityType type;
  std::vector<FieldDefinition> fields;
  // prepare fills the sheet's name, the key fields and the numbers of rows read and skipped;
  // write_rows adds created, updated, unchanged and merged.
  CommitResult result;
  std::vector<ProposedRow> rows;
};

// The stage before any lock: loads the type, picks the sheet, resolves the mapping and converts
// the rows. The plan points into p.fields and ends with this call; the rows returned hold values
// of their own and need neither the plan nor the workbook.
Prepared prepare(pg::Pool& pool, const Uuid& user_id, const Uuid& entity_type_id,
                 const std::optional<std::string>& sheet_name, const std::vector<ColumnMapping>& mapping,
                 const std::optional<std::vector<std::string>>& key_fields, const ss::Workbook& book) {
  Prepared p{load_type(pool, user_id, entity_type_id), {}, {}, {}};
  p.fields = models::orchestration::field_definitions_or_empty(p.type.field_definitions);
  const auto& sheet = choose_sheet(book, sheet_name);
  // A given list replaces the type's own match keys, even when it is empty: an empty list creates
  // each row, while an absent one matches by the type's keys.
  const auto keys = key_fields ? *key_fields : p.type.match_key_fields.value_or(std::vector<std::string>{});
  const auto plan = plan_for(sheet, p.fields, mapping, keys);
  p.result.sheet = sheet.name;
  p.result.key_fields = keys;
  p.rows = proposed_rows(sheet, plan, p.fields, p.result.skipped);
  p.result.rows_read = p.rows.size();
  return p;
}

// Inside the transaction that holds the type's key (import_under_type_key): imports into one type
// take turns, so two commits of the same new key cannot both create it, and the type stays as
// loaded until the commit (a field change or a deletion waits for the key).
void check_type_for_import(pg::Transaction& tx, const Uuid& user_id, const Uuid& entity_type_id) {
  // The type was loaded before the key was held, so it may have been deleted since then.
  if (tx.exec("SELECT 1 FROM custom_entity_types WHERE entity_type_id = $1 AND user_id = $2",
              {pg::uuid(entity_type_id), pg::uuid(user_id)})
          .empty())
    throw AppError::not_found("Entity type not found");
}

// Runs `write(tx)` in a transaction holding the type's key, waited for without a connection; `p`'s
// counts start again with each try.
template <class Write>
void import_under_type_key(pg::Pool& pool, Prepared& p, Write&& write) {
  // The counts as prepare left them. Without the reset, a second try would add to the first one's:
  // merged 2 would be reported as 4.
  const CommitResult fresh = p.result;
  pg::with_key_lock(pool, entity_type_service::type_key(p.type.entity_type_id), pg::LongWork::stop_token(),
                    [&](pg::Transaction& tx) {
                      p.result = fresh;
                      write(tx);
                    });
}

// "Row <i>" of a bulk write counts its rows from 0: the error names the sheet's row instead.
AppError with_sheet_row(const AppError& e, const std::vector<std::uint32_t>& sheet_rows) {
  const std::string text = e.text();
  if (e.kind() == AppError::Kind::BadRequest && text.starts_with("Row ")) {
    std::size_t index = 0;
    const auto [end, ec] = std::from_chars(text.data() + 4, text.data() + text.size(), index);
    // A number that cannot be read or that lies outside the list leaves the error as it came.
    if (ec == std::errc{} && index < sheet_rows.size()) {
      std::string_view rest(end, static_cast<std::size_t>(text.data() + text.size() - end));
      // Cuts the inner prefix but keeps ": ". With sheet rows {2, 3, 7}, "Row 2: Bad request: x is
      // bad" has index 2 and becomes "Row 7: x is bad".
      if (rest.starts_with(": Bad request: ")) rest.remove_prefix(std::string_view(": Bad request").size());
      return AppError::bad_request("Row " + std::to_string(sheet_rows[index]) + std::string(rest));
    }
  }
  return e;
}

// Sorts the prepared rows into creations, updates and unchanged ones, checks required fields and
// only then writes: creations first, then updates. It runs inside the caller's transaction, so a
// throw at any step leaves nothing stored. The lists below hold pointers into p.rows, which must
// not change meanwhile.
void write_rows(pg::Pool&, pg::Transaction& tx, const Uuid& user_id, Prepared& p) {
  check_type_for_import(tx, user_id, p.type.entity_type_id);
  const auto& keys = p.result.key_fields;
  struct Stored {
    Uuid row_id;
    bj::object data;
  };
  // Stays empty without key fields, which spares reading the type's rows. The updates keep
  // pointers to its values; a std::map does not move its elements.
  std::map<std::vector<std::string>, Stored> stored;
  if (!keys.empty()) {
    // The stored rows by key; the first listed row of a repeated key wins.
    for (auto& row : entity_row_service::list_entity_rows(tx, user_id, p.type.entity_type_id)) {
      auto* data = row.data.if_object();
      if (!data) continue;
      if (auto key = key_of(*data, keys))
        stored.try_emplace(std::move(*key), Stored{row.row_id, std::move(*data)});
    }
  }
  // Only the mapped values that differ from the stored ones are written (and dated in the row's
  // field metadata); a row with none changes nothing: it is not written and leaves no history
  // entry. Numbers compare by value (a native column gives 5.0 for 5).
  const auto kinds = extraction_stage_three::field_kinds(p.fields);
  const auto changed_values = [&](const ProposedRow& row, const bj::object& data) {
    bj::object changed;
    for (const auto& [name, value] : row.data) {
      const auto mine = extraction_stage_three::field_comparable(&value, kinds, name);
      // if_contains gives a null pointer when the stored row lacks the field, and field_comparable
      // is handed that as it is.
      const auto theirs = extraction_stage_three::field_comparable(data.if_contains(name), kinds, name);
      if (mine != theirs) changed[name] = value;
    }
    return changed;
  };
  std::vector<const ProposedRow*> creates;
  // The position rather than the pointer is kept, so that a later row of the same key can take
  // over the earlier one's slot.
  std::map<std::vector<std::string>, std::size_t> new_keys;  // key -> position in creates
  struct Update {
    Uuid row_id;
    const ProposedRow* row;
    bj::object changed;  // the values that differ from the stored ones
    const bj::object* stored;
  };
  std::vector<Update> updates;
  for (const auto& row : p.rows) {
    if (row.key) {
      if (const auto it = stored.find(*row.key); it != stored.end()) {
        auto changed = changed_values(row, it->second.data);
        // An unchanged row is counted and goes no further, so it never reaches the bulk update.
        if (changed.empty())
          ++p.result.unchanged;
        else {
          updates.push_back({it->second.row_id, &row, std::move(changed), &it->second.data});
        }
        continue;
      }
      if (const auto it = new_keys.find(*row.key); it != new_keys.end()) {
        creates[it->second] = &row;  // a later row of the same new key takes its place
        // Counts the sheet rows that gave way: three rows with one new key make one creation and
        // add 2 here. The last row is used whole; values of the earlier ones are not carried over.
        ++p.result.merged;
        continue;
      }
      // creates.size() is the slot that the push_back below fills, so this has to come before it.
      new_keys.emplace(*row.key, creates.size());
    }
    // Rows without a key and the first row of each new key end up here.
    creates.push_back(&row);
  }
  std::vector<bj::value> create_data;
  create_data.reserve(creates.size());
  for (const auto* row : creates) {
    // Empty cells are left out, so a required field with an empty cell counts as missing in the
    // check below.
    bj::object data;
    for (const auto& [k, v] : row->data)
      if (!v.is_null()) data[k] = v;
    // Checked here, ahead of the bulk write, where the sheet's row number is at hand for the
    // message.
    try {
      entity_row_service::validate_required_fields_present(p.fields, data);
    } catch (const AppError& e) {
      throw AppError::bad_request("Row " + std::to_string(row->sheet_row) + ": " + e.text());
    }
    create_data.emplace_back(std::move(data));
  }
  // A required field is refused only when the sheet would clear it. One that is not mapped, or
  // that does not differ from the stored value, is not in `changed` and does not block the update.
  for (const auto& update : updates) {
    for (const auto& f : p.fields)
      if (f.required)
        if (const auto* v = update.changed.if_contains(f.name); v && v->is_null())
          throw AppError::bad_request("Row " + std::to_string(update.row->sheet_row) +
                                      ": Missing required field(s): " + f.name);
  }
  // Entry i is the sheet row of create_data[i]. with_sheet_row depends on the two lists having the
  // same order.
  std::vector<std::uint32_t> created_rows;
  for (const auto* row : creates) created_rows.push_back(row->sheet_row);
  try {
    p.result.created = entity_row_service::bulk_create_rows(tx, user_id, p.type, create_data, kSource);
  } catch (const AppError& e) {
    throw with_sheet_row(e, created_rows);
  }
  // The changed rows, a batch per statement.
  std::vector<entity_row_service::RowUpdate> changes;
  std::vector<std::uint32_t> changed_rows;
  changes.reserve(updates.size());
  for (auto& update : updates) {
    // This moves `changed` out of the update, so the required-field check, which reads it, must
    // stay above this loop. changed_rows grows in step with `changes`, again for with_sheet_row.
    changes.push_back({update.row_id, std::move(update.changed), *update.stored});
    changed_rows.push_back(update.row->sheet_row);
  }
  try {
    p.result.updated = entity_row_service::bulk_update_rows(tx, user_id, p.type, changes,
                                                            {.source = kSource, .by_person = true});
  } catch (const AppError& e) {
    throw with_sheet_row(e, changed_rows);
  }
}

// After the commit: select fields that allow new options take the new values (once per value).
void absorb_options(pg::Pool& pool, const Uuid& user_id, const Prepared& p) {
  for (const auto& f : p.fields) {
    if (f.field_type != FieldType::Select || !f.allow_new_options.value_or(false)) continue;
    std::set<std::string> seen;
    for (const auto& row : p.rows) {
      const auto* v = row.data.if_contains(f.name);
      // Skips empty cells and values already handed over: 400 rows with three distinct values make
      // three calls.
      if (!v || !v->is_string() || !seen.insert(std::string(v->get_string())).second) continue;
      try {
        entity_type_service::absorb_new_select_options(pool, user_id, p.type.entity_type_id, p.fields,
                                                       bj::object{{f.name, *v}});
      } catch (const std::exception&) {
        // The rows are stored; a list that did not grow is grown by the next write of the value.
      }
    }
  }
}

// What can be checked of a mapping without a workbook, since a save brings only the file's name
// and digest. Whether the sheet has the named columns shows when resync runs plan_for.
void check_key_fields(const std::vector<FieldDefinition>& fields, const std::vector<ColumnMapping>& mapping,
                      const std::optional<std::vector<std::string>>& key_fields) {
  std::set<std::string> mapped;
  for (const auto& m : mapping) {
    if (std::none_of(fields.begin(), fields.end(),
                     [&](const FieldDefinition& f) { return f.name == m.field; }))
      throw AppError::bad_request("'" + m.field + "' is not a field of the type");
    if (m.column.empty()) throw AppError::bad_request("A mapping names an empty column");
    if (!mapped.insert(m.field).second)
      throw AppError::bad_request("Field '" + m.field + "' is mapped from more than one column");
  }
  if (key_fields)
    for (const auto& k : *key_fields)
      if (!mapped.contains(k)) throw AppError::bad_request("Key field '" + k + "' is not mapped to a column");
}

// The user is part of the condition, so another user's mapping gives the same "not found" as one
// that does not exist.
ExcelWorkbookMapping load_mapping(pg::Pool& pool, const Uuid& user_id, const Uuid& mapping_id) {
  const auto rows = in_db([&] {
    return pool.exec(std::string("SELECT ") + models::excel_import::kMappingColumns +
                         " FROM excel_workbook_mappings WHERE mapping_id = $1 AND user_id = $2",
                     {pg::uuid(mapping_id), pg::uuid(user_id)});
  });
  if (rows.empty()) throw AppError::not_found("Mapping not found");
  return models::excel_import::mapping_from_row(rows[0]);
}

}  // namespace

// Describes each sheet, empty ones included, and suggests fields when a type is given. The type's
// match keys are returned too, as a start for the key fields of a commit.
PreviewResponse preview(pg::Pool& pool, const Uuid& user_id, const PreviewParams& params,
                        std::string_view file_name, std::string_view bytes) {
  const auto book = read_workbook(bytes);
  PreviewResponse out;
  out.file_name = std::string(file_name);
  // The digest of the same bytes that a resync hashes, in the form save_mapping asks for.
  out.file_sha256 = platform::crypto::sha256_hex(bytes);
  std::vector<FieldDefinition> fields;
  if (params.entity_type_id) {
    const auto type = load_type(pool, user_id, *params.entity_type_id);
    fields = models::orchestration::field_definitions_or_empty(type.field_definitions);
    out.key_fields = type.match_key_fields.value_or(std::vector<std::string>{});
  }
  // Absent gives 5, -3 gives 0 and 500 gives 50.
  const std::int64_t samples = std::clamp<std::int64_t>(params.sample_rows.value_or(5), 0, 50);
  bool suggested = false;
  for (const auto& sheet : book.sheets) {
    models::excel_import::SheetPreview preview;
    preview.name = sheet.name;
    const auto columns = columns_of(sheet);
    if (!sheet.empty()) {
      preview.header_row = sheet.first_row + 1;
      // The header row is not data. The test for an empty sheet keeps the count from going below
      // zero.
      preview.data_rows = sheet.row_count - 1;
    }
    // Starts anew for each sheet, so a field can be suggested once per sheet.
    std::set<std::string> taken;
    std::vector<ColumnMapping> mapping;
    for (const auto& [column, header] : columns.list) {
      models::excel_import::PreviewColumn c{header, ss::column_letters(column), guessed_kind(sheet, column),
                                            std::nullopt};
      // The first field with the same normalised name that is still free is taken. With the
      // headers "First Name" and "first_name", the first column gets the field and the second gets
      // no suggestion, which keeps the mapping acceptable to plan_for's rule of one column per
      // field.
      for (const auto& f : fields) {
        if (f.default_column.value_or(false) || normalised(f.name) != normalised(header) ||
            taken.contains(f.name))
          continue;
        c.suggested_field = f.name;
        taken.insert(f.name);
        mapping.push_back({header, f.name});
        break;
      }
      preview.columns.push_back(std::move(c));
    }
    for (std::uint32_t r = 0; r < preview.data_rows && r < samples; ++r) {
      // One value per listed column, null for a missing cell, so samples line up with
      // preview.columns.
      std::vector<bj::value> row;
      for (const auto& [column, _] : columns.list)
        row.push_back(cell_json(sheet.cell(sheet.first_row + 1 + r, column)));
      preview.samples.push_back(std::move(row));
    }
    // The suggestion belongs to the first sheet with data, the same one choose_sheet takes when a
    // commit names no sheet. It is settled there even if no header matched.
    if (!suggested && !sheet.empty() && !fields.empty()) {
      out.suggested_mapping = std::move(mapping);
      suggested = true;
    }
    out.sheets.push_back(std::move(preview));
  }
  return out;
}

CommitResult commit(pg::Pool& pool, const Uuid& user_id, const CommitRequest& request,
                    std::string_view bytes) {
  const auto book = read_workbook(bytes);
  // Reading and converting come before the wait for the type's key, so a bad cell is reported at
  // once and a long sheet does not hold up other imports while it is parsed.
  auto p = prepare(pool, user_id, request.entity_type_id, request.sheet, request.mapping, request.key_fields,
                   book);
  in_db([&] {
    import_under_type_key(pool, p, [&](pg::Transaction& tx) { write_rows(pool, tx, user_id, p); });
    return 0;
  });
  // Reached only when the transaction went through, so a refused import adds no options.
  absorb_options(pool, user_id, p);
  return p.result;
}

ExcelWorkbookMapping save_mapping(pg::Pool& pool, const Uuid& user_id, const SaveMappingRequest& request) {
  const auto name = platform::text::trim(request.name);
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which gives characters:
  // "né" has three bytes and counts as 2.
  const auto characters = std::count_if(name.begin(), name.end(), [](char c) { return (c & 0xC0) != 0x80; });
  if (name.empty() || static_cast<std::size_t>(characters) > kMaxNameLength)
    throw AppError::bad_request("The mapping's name must have 1 to 200 characters");
  if (request.sheet_name.empty()) throw AppError::bad_request("The mapping names no sheet");
  if (request.column_mapping.empty()) throw AppError::bad_request("The mapping names no column");
  // One spelling for a digest: resync compares digests as text, where a difference in case alone
  // would read as a changed file.
  const bool hex = request.file_sha256.size() == 64 &&
                   std::all_of(request.file_sha256.begin(), request.file_sha256.end(),
                               [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  if (!hex) throw AppError::bad_request("file_sha256 must be 64 lower-case hex digits");
  // Also makes sure that the type is there for this user before a mapping is stored for it.
  const auto type = load_type(pool, user_id, request.entity_type_id);
  check_key_fields(models::orchestration::field_definitions_or_empty(type.field_definitions),
                   request.column_mapping, request.key_fields);
  // The insert itself finds a taken name: DO NOTHING then returns no row, so two saves of one name
  // at the same moment cannot both succeed. Absent key fields are stored as NULL, not as an empty
  // list, so a resync falls back to the match keys the type has by then.
  const auto rows = in_db([&] {
    return pool.exec(
        std::string(
            "INSERT INTO excel_workbook_mappings (user_id, entity_type_id, name, file_name, file_sha256, "
            "sheet_name, column_mapping, key_fields) VALUES ($1, $2, $3, $4, $5, $6, $7, $8) "
            "ON CONFLICT (entity_type_id, name) DO NOTHING RETURNING ") +
            models::excel_import::kMappingColumns,
        {pg::uuid(user_id), pg::uuid(request.entity_type_id), pg::text(name), pg::text(request.file_name),
         pg::text(request.file_sha256), pg::text(request.sheet_name),
         pg::jsonb(platform::json::to_string(request.column_mapping)),
         request.key_fields ? pg::text_array(*request.key_fields) : pg::null(pg::oid::kTextArray)});
  });
  if (rows.empty())
    throw AppError::conflict("A mapping named '" + std::string(name) + "' already exists for this type");
  return models::excel_import::mapping_from_row(rows[0]);
}

std::vector<ExcelWorkbookMapping> list_mappings_for_type(pg::Pool& pool, const Uuid& user_id,
                                                         const Uuid& entity_type_id) {
  // Called for its refusal alone: without it, an unknown type would answer with an empty list
  // instead of "not found".
  load_type(pool, user_id, entity_type_id);
  const auto rows = in_db([&] {
    return pool.exec(
        std::string("SELECT ") + models::excel_import::kMappingColumns +
            " FROM excel_workbook_mappings WHERE entity_type_id = $1 AND user_id = $2 ORDER BY name",
        {pg::uuid(entity_type_id), pg::uuid(user_id)});
  });
  std::vector<ExcelWorkbookMapping> out;
  for (const auto& row : rows) out.push_back(models::excel_import::mapping_from_row(row));
  return out;
}

void delete_mapping(pg::Pool& pool, const Uuid& user_id, const Uuid& mapping_id) {
  const auto deleted = in_db([&] {
    return pool
        .exec("DELETE FROM excel_workbook_mappings WHERE mapping_id = $1 AND user_id = $2",
              {pg::uuid(mapping_id), pg::uuid(user_id)})
        .rows_affected();
  });
  // No row deleted means that the mapping does not exist or belongs to another user; the two are
  // not told apart.
  if (deleted == 0) throw AppError::not_found("Mapping not found");
}

ResyncResult resync(pg::Pool& pool, const Uuid& user_id, const Uuid& mapping_id, std::string_view file_name,
                    std::string_view bytes) {
  // Read before the transaction, so `saved` still holds the digest of the previous file for the
  // comparison at the end.
  const auto saved = load_mapping(pool, user_id, mapping_id);
  const auto book = read_workbook(bytes);
  auto p = prepare(pool, user_id, saved.entity_type_id, saved.sheet_name, saved.column_mapping,
                   saved.key_fields, book);
  const std::string sha = platform::crypto::sha256_hex(bytes);
  // An upload without a name keeps the one saved.
  const std::string name = file_name.empty() ? saved.file_name : std::string(file_name);
  ResyncResult out;
  in_db([&] {
    import_under_type_key(pool, p, [&](pg::Transaction& tx) {
      // The rows and the mapping's new digest and sync time share one transaction, so the mapping
      // cannot claim a sync whose rows were not stored.
      write_rows(pool, tx, user_id, p);
      const auto rows =
          tx.exec(std::string("UPDATE excel_workbook_mappings SET file_name = $3, file_sha256 = $4, "
                              "last_synced_at = now(), updated_at = now() "
                              "WHERE mapping_id = $1 AND user_id = $2 RETURNING ") +
                      models::excel_import::kMappingColumns,
                  {pg::uuid(mapping_id), pg::uuid(user_id), pg::text(name), pg::text(sha)});
      if (rows.empty()) throw AppError::not_found("Mapping not found");  // deleted meanwhile: nothing stays
      out.mapping = models::excel_import::mapping_from_row(rows[0]);
    });
    return 0;
  });
  absorb_options(pool, user_id, p);
  out.result = std::move(p.result);
  // Only information for the caller: the rows are compared and written in the same way when the
  // file is the one synced last.
  out.file_changed = sha != saved.file_sha256;
  return out;
}

}  // namespace zarvo_backend::services::excel_import_service
