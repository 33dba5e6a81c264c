/*
 * Turns field definitions into PostgreSQL statements for a native row table and hands them back as
 * text for the caller to run. A field name goes through sanitize_column_name, which decodes UTF-8,
 * lowers the case, replaces other characters and fits the length, and the builders derive a
 * field's column that way, so they agree on it without storing it. Comparing an old and a new
 * field list with diff_columns gives the input for the add, drop, retype and re-check builders. No
 * mutable state is shared, but statements have an order: a table comes before its index, trigger
 * and foreign keys, and old constraints go before a type change.
 */
#include "services/entities/entity_type_ddl.hpp"

#include <locale.h>
#include <wctype.h>

#include <array>
#include <cstdint>
#include <optional>
#include <set>

#include "platform/pg.hpp"

namespace zarvo_backend::services::ddl_builder {

using models::orchestration::FieldType;

namespace {

// Names that build_create_table writes itself. A field whose sanitized name equals one of them
// gets the "f_" prefix, so this list and the fixed lines of build_create_table have to change
// together.
constexpr std::array<std::string_view, 7> kSystemColumns = {
    "row_id", "user_id", "field_metadata", "document", "source", "created_at", "updated_at"};

// The locale whose character classes and case mappings cover all of Unicode. glibc ships C.UTF-8
// built in; without it names are folded and classified by their ASCII letters and digits only.
locale_t unicode_ctype() {
  // Created once on first use and kept for the life of the process. newlocale returns null when
  // the locale can't be loaded, and that null is kept too, so users of this value test for it.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

// Outside anything the decoder can produce, since a four-byte sequence holds at most 0x1FFFFF.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes the code point at `i` and advances `i`; a malformed byte decodes to kInvalid.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The high bits of the first byte give the length: 0xC3 >> 5 is 6, so two bytes. A stray
  // continuation byte or a byte from 0xF8 up gives 0.
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  // Tested before the following bytes are read, so a sequence cut short by the end of the name is
  // not read past it. Advancing by one byte keeps the caller's loop moving.
  if (len == 0 || i + len > s.size()) {
    ++i;
    return kInvalid;
  }
  // Keeps the payload bits of the first byte; each later byte adds six. For C3 A9: 0xC3 & 0x1F is
  // 3, then (3 << 6) | 0x29 is 0xE9, "é".
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b >> 6) != 0x2) {
      // Skips the first byte only, so the byte that broke the sequence is decoded afresh: C3
      // followed by "a" gives kInvalid and then "a".
      ++i;
      return kInvalid;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i += len;
  return cp;
}

// The reverse of next_code_point. Its one caller passes code points that is_alphanumeric accepted,
// so kInvalid does not get here.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_alphanumeric(char32_t cp) {
  if (cp == kInvalid) return false;
  // ASCII is decided without the locale, so plain names give the same column even when the locale
  // could not be loaded.
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  const locale_t loc = unicode_ctype();
  return loc != nullptr && iswalnum_l(static_cast<wint_t>(cp), loc) != 0;
}

bool is_letter(char32_t cp) {
  if (cp == kInvalid) return false;
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  const locale_t loc = unicode_ctype();
  return loc != nullptr && iswalpha_l(static_cast<wint_t>(cp), loc) != 0;
}

// The lower-case mapping of a whole name, with the two context rules of the full mapping that
// differ from the per-character one: capital I with dot above becomes "i" and a combining dot,
// and a capital sigma ending a word becomes the final sigma.
std::u32string to_lower(const std::u32string& in) {
  const locale_t loc = unicode_ctype();
  std::u32string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char32_t cp = in[i];
    // Passed through unchanged so that sanitize_column_name still sees the marker and writes "_"
    // for it.
    if (cp == kInvalid) {
      out += cp;
    } else if (cp < 0x80) {
      out += (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
    } else if (cp == 0x130) {
      // One character becomes two here, so the result can be longer than the input and positions
      // in the two no longer match.
      out += U'i';
      out += U'\u0307';
    } else if (cp == 0x3A3) {
      // Looks at the neighbours in the input, not in the output. In "ΟΔΟΣ" the sigma follows a
      // letter and ends the word, so it becomes "ς"; a sigma standing alone becomes "σ".
      const bool after_letter = i > 0 && is_letter(in[i - 1]);
      const bool before_letter = i + 1 < in.size() && is_letter(in[i + 1]);
      out += (after_letter && !before_letter) ? U'\u03C2' : U'\u03C3';
    } else if (loc != nullptr) {
      out += static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
    } else {
      out += cp;
    }
  }
  return out;
}

// Writes the options as SQL string literals separated by commas. A quote inside an option is
// doubled, so O'Neil becomes 'O''Neil'. An empty list gives an empty text, which is not valid
// inside IN (), hence the has_value_list tests before use.
std::string option_literals(const std::vector<std::string>& options) {
  std::string literals;
  for (const auto& option : options) {
    // Works as the test for the first item because even an empty option adds two quotes.
    if (!literals.empty()) literals += ", ";
    literals += '\'';
    for (char c : option) {
      if (c == '\'') literals += '\'';
      literals += c;
    }
    literals += '\'';
  }
  return literals;
}

// The constraints of a field's column, in their order, joined by single spaces ("" for none).
std::string constraint_part(const FieldDefinition& field, const std::string& qcolumn) {
  std::vector<std::string> parts;
  const FieldType kind = field.field_type;
  // Being required does not add NOT NULL for auto_id, Uid and AutoIncrement fields.
  if (field.required && field.auto_id != true && kind != FieldType::Uid && kind != FieldType::AutoIncrement)
    parts.emplace_back("NOT NULL");

  auto geometry_check = [&](std::string_view kinds) {
    return "CHECK (" + qcolumn + " IS NULL OR ST_GeometryType(" + qcolumn + ") IN (" + std::string(kinds) +
           "))";
  };
  switch (kind) {
    case FieldType::Select:
      // A NULL passes this CHECK, because PostgreSQL rejects a row only when the condition is
      // false; the list alone does not make the field required.
      if (has_value_list(field))
        parts.push_back("CHECK (" + qcolumn + " IN (" + option_literals(*field.options) + "))");
      break;
    case FieldType::Uid:
      parts.emplace_back("DEFAULT gen_random_uuid()");
      break;
    case FieldType::Rating: {
      // The field's own maximum replaces the default when given: rating_max 10 yields >= 0 AND <=
      // 10, so zero is accepted. build_kind_checks works out the same bound and has to stay in
      // step.
      std::uint32_t max = models::orchestration::kDefaultRatingMax;
      if (field.validation && field.validation->rating_max) max = *field.validation->rating_max;
      parts.push_back("CHECK (" + qcolumn + " >= 0 AND " + qcolumn + " <= " + std::to_string(max) + ")");
      break;
    }
    case FieldType::GeoPoint:
      parts.push_back(geometry_check("'ST_Point', 'ST_MultiPoint'"));
      break;
    case FieldType::GeoLine:
      parts.push_back(geometry_check("'ST_LineString', 'ST_MultiLineString'"));
      break;
    case FieldType::GeoPolygon:
      parts.push_back(geometry_check("'ST_Polygon', 'ST_MultiPolygon'"));
      break;
    default:
      break;
  }

  std::string joined;
  for (const auto& p : parts) {
    if (!joined.empty()) joined += ' ';
    joined += p;
  }
  return joined;
}

bool is_default_column(const FieldDefinition& field) {
  return field.default_column == true;
}

// FNV-1a over the bytes: the same text always gives the same value, on every machine.
std::uint32_t stable_hash(std::string_view text) {
  // The multiplication wraps modulo 2^32, which unsigned arithmetic defines. The value ends up in
  // column and constraint names, so changing the hash would make long names stop matching those
  // already in the database.
  std::uint32_t h = 2166136261u;
  for (char c : text) {
    // Without the cast, bytes above 0x7F would be sign-extended where char is signed and the hash
    // would differ between platforms.
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

}  // namespace

std::string fit_identifier(std::string_view name) {
  if (name.size() <= kMaxIdentifierBytes) return std::string(name);
  constexpr std::size_t kSuffix = 9;  // "_" and eight hexadecimal digits
  // 63 - 9 leaves 54 bytes of the name. name[cut] is the first byte dropped; if it lies inside a
  // two-byte character, the cut moves to 53 and the result has 62 bytes.
  std::size_t cut = kMaxIdentifierBytes - kSuffix;
  // Back to the first byte of a character: continuation bytes are 10xxxxxx.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  static constexpr char kHex[] = "0123456789abcdef";
  // Taken over the whole name, not the part kept, since the part kept may be equal for two names.
  const std::uint32_t h = stable_hash(name);
  std::string out(name.substr(0, cut));
  out += '_';
  // From the highest four bits to the lowest, so there are eight digits with leading zeros kept.
  for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(h >> shift) & 0xF];
  return out;
}

std::string table_name_for(const platform::Uuid& entity_type_id, std::size_t hex_digits) {
  std::string hex;
  for (char c : entity_type_id.str()) {
    if (c != '-') hex += c;
    // Dashes don't count towards the length. An id starting 1a2b3c4d-5e6f with 12 digits asked for
    // gives "et_1a2b3c4d5e6f".
    if (hex.size() == hex_digits) break;
  }
  return "et_" + hex;
}

// The one test for whether a select is restricted to its options; table creation,
// build_kind_checks and diff_columns all use it. When new options are allowed, a CHECK would
// reject values outside the list, so there is none.
bool has_value_list(const FieldDefinition& field) {
  return field.field_type == FieldType::Select && field.allow_new_options != true && field.options &&
         !field.options->empty();
}

// The CHECKs written inside CREATE TABLE carry no name and get one from PostgreSQL, which shortens
// long names in its own way. A long table and column can therefore have a first constraint named
// differently from this.
std::string value_list_check_name(std::string_view table, std::string_view column) {
  return fit_identifier(std::string(table) + "_" + std::string(column) + "_check");
}

// Call it only for a field that passes has_value_list: with no options the text would hold an
// empty IN (), which PostgreSQL rejects.
std::string build_add_value_list_check(std::string_view table, const FieldDefinition& field) {
  const std::string column = sanitize_column_name(field.name);
  const std::string qcolumn = platform::pg::quote_ident(column);
  return "ALTER TABLE " + std::string(table) + " ADD CONSTRAINT " +
         platform::pg::quote_ident(value_list_check_name(table, column)) + " CHECK (" + qcolumn + " IN (" +
         option_literals(field.options.value_or(std::vector<std::string>{})) + ")) NOT VALID";
}

std::string sanitize_column_name(std::string_view field_name) {
  std::u32string points;
  // No step in the loop header, because next_code_point moves i itself.
  for (std::size_t i = 0; i < field_name.size();) points += next_code_point(field_name, i);

  std::string column;
  // Several names can lead to one column: "Due Date" and "due-date" both become "due_date".
  // Callers that need distinct columns have to compare the result, not the field name.
  for (char32_t cp : to_lower(points)) {
    if (is_alphanumeric(cp))
      append_utf8(column, cp);
    else
      column += '_';
  }
  // Reached only for an empty field name, since every decoded character adds something to the
  // column.
  if (column.empty()) return column;
  const bool leading_digit = column.front() >= '0' && column.front() <= '9';
  bool system_name = false;
  for (auto name : kSystemColumns) system_name = system_name || column == name;
  // The prefix goes in before the length is fitted, so it counts towards the 63 bytes. "2024
  // total" becomes "f_2024_total".
  if (leading_digit || system_name) column.insert(0, "f_");
  return fit_identifier(column);
}

std::string sanitize_column_name_pub(std::string_view field_name) {
  return sanitize_column_name(field_name);
}

std::string effective_pg_type(const FieldDefinition& field) {
  return models::orchestration::native_column_type(field);
}

std::vector<std::string> build_create_table(std::string_view table,
                                            const std::vector<FieldDefinition>& fields) {
  // One entry per column, joined with commas further down. Two fields must not share a sanitized
  // name, because PostgreSQL refuses a table with a repeated column.
  std::vector<std::string> lines;
  lines.emplace_back("    row_id UUID PRIMARY KEY DEFAULT gen_random_uuid()");
  lines.emplace_back("    user_id UUID NOT NULL");
  for (const auto& field : fields) {
    if (is_default_column(field)) continue;
    const std::string qcolumn = platform::pg::quote_ident(sanitize_column_name(field.name));
    std::string line = "    " + qcolumn + " " + effective_pg_type(field);
    const std::string constraints = constraint_part(field, qcolumn);
    if (!constraints.empty()) line += " " + constraints;
    lines.push_back(std::move(line));
  }
  lines.emplace_back("    field_metadata JSONB NOT NULL DEFAULT '{}'");
  lines.emplace_back("    document TEXT");
  lines.emplace_back("    source TEXT NOT NULL DEFAULT 'user'");
  lines.emplace_back("    created_at TIMESTAMPTZ NOT NULL DEFAULT now()");
  lines.emplace_back("    updated_at TIMESTAMPTZ NOT NULL DEFAULT now()");

  // A table that exists already is left as it is; its columns are not brought in line with
  // `fields`.
  std::string create = "CREATE TABLE IF NOT EXISTS " + std::string(table) + " (\n";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) create += ",\n";
    create += lines[i];
  }
  create += "\n)";

  const std::string t(table);
  // The order matters: the index needs the table, and the ::regclass cast raises an error if the
  // table is not there. CREATE TRIGGER has no IF NOT EXISTS, so the DO block looks in pg_trigger,
  // limited to this table because other tables use the same trigger name. The function
  // trigger_set_updated_at must exist in the database.
  return {
      std::move(create),
      // The caller's rows in list order: a list's keyset pages read a range of it each.
      "CREATE INDEX IF NOT EXISTS idx_" + t + "_user ON " + t + " (user_id, created_at DESC, row_id DESC)",
      "DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_trigger WHERE tgname = 'set_updated_at' AND tgrelid = '" +
          t + "'::regclass) THEN CREATE TRIGGER set_updated_at BEFORE UPDATE ON " + t +
          " FOR EACH ROW EXECUTE FUNCTION trigger_set_updated_at(); END IF; END $$",
  };
}

// Adding a NOT NULL column without a default fails on a table that has rows, and the type alone
// avoids that. Kind checks and foreign keys come from build_kind_checks and build_foreign_keys. If
// the column exists, nothing happens, even when its type differs.
std::string build_add_column(std::string_view table, const FieldDefinition& field) {
  return "ALTER TABLE " + std::string(table) + " ADD COLUMN IF NOT EXISTS " +
         platform::pg::quote_ident(sanitize_column_name(field.name)) + " " + effective_pg_type(field) + ";";
}

// Takes field names, as in the second result of diff_fields; the `removed` list of diff_columns
// holds column names and belongs with build_drop_column_named.
std::string build_drop_column(std::string_view table, std::string_view field_name) {
  return build_drop_column_named(table, sanitize_column_name(field_name));
}

std::string build_drop_column_named(std::string_view table, std::string_view column) {
  return "ALTER TABLE " + std::string(table) + " DROP COLUMN IF EXISTS " + platform::pg::quote_ident(column) +
         ";";
}

namespace {

// Compares the exact spelling that effective_pg_type returns. NUMERIC is matched by its beginning
// because precision and scale may follow, as in "NUMERIC(12, 2)".
bool numeric_type(const std::string& type) {
  return type == "DOUBLE PRECISION" || type == "INTEGER" || type == "BIGINT" || type.starts_with("NUMERIC");
}

// How the column's present value reads as a value of the new type, directly. A duration holds
// days, hours and minutes and is written D:HH:MM: a text in that form reads so, and a duration
// becomes that text when it is whole minutes; a number becomes a duration of that many hours.
std::string direct_conversion(const std::string& qcolumn, const std::string& from, const std::string& to) {
  // Hours to seconds: 1.5 * 3600 is 5400, an interval of one hour and thirty minutes.
  if (to == "INTERVAL" && numeric_type(from)) return "make_interval(secs => " + qcolumn + " * 3600)";
  // A plain cast would read "2:03:30" as hours, minutes and seconds; the CASE makes it 2 days, 3
  // hours and 30 minutes. Other texts go to the interval cast, and a blank one becomes NULL.
  if (to == "INTERVAL" && from == "TEXT")
    return "CASE WHEN btrim(" + qcolumn +
           ") ~ '^\\d+:\\d{2}:\\d{2}$' THEN make_interval(days => split_part(btrim(" + qcolumn +
           "), ':', 1)::int, hours => split_part(btrim(" + qcolumn +
           "), ':', 2)::int, mins => split_part(btrim(" + qcolumn + "), ':', 3)::int) ELSE NULLIF(btrim(" +
           qcolumn + "), '')::interval END";
  if (to == "TEXT" && from == "INTERVAL")
    return "CASE WHEN date_part('year', " + qcolumn + ") = 0 AND date_part('month', " + qcolumn +
           ") = 0 AND date_part('second', " + qcolumn + ") = 0 THEN date_part('day', " + qcolumn +
           ")::bigint::text || ':' || lpad(date_part('hour', " + qcolumn +
           ")::bigint::text, 2, '0') || ':' || "
           "lpad(date_part('minute', " +
           qcolumn + ")::bigint::text, 2, '0') ELSE " + qcolumn + "::text END";
  if (to == "TEXT") {
    if (from == "TEXT[]") return "array_to_string(" + qcolumn + ", ', ')";
    if (from.starts_with("geometry")) return "ST_AsText(" + qcolumn + ")";
    // Takes the root value as text, so the JSON string "abc" gives abc; a ::text cast would keep
    // its quotes.
    if (from == "JSONB") return qcolumn + " #>> '{}'";
    return qcolumn + "::text";
  }
  // A single value becomes a list of one. NULL is handled apart, as ARRAY[NULL] would be a list
  // holding a null rather than no value.
  if (to == "TEXT[]")
    return "CASE WHEN " + qcolumn + " IS NULL THEN NULL ELSE ARRAY[" + qcolumn + "::text] END";
  if (to == "JSONB") return "to_jsonb(" + qcolumn + ")";
  // ST_SetSRID only labels the coordinates with 4326; it does not transform them.
  if (to.starts_with("geometry")) return "ST_SetSRID(" + qcolumn + "::text::geometry, 4326)";
  // The database may have no such cast, or a stored value may not fit it, in which case the
  // statement fails and the next one from build_alter_column_type is the alternative.
  return qcolumn + "::" + to;
}

}  // namespace

std::vector<std::string> build_alter_column_type(std::string_view table, const FieldDefinition& before,
                                                 const FieldDefinition& after) {
  const std::string from = effective_pg_type(before);
  const std::string to = effective_pg_type(after);
  // Two kinds can share one SQL type. The column then needs no conversion, though its CHECKs may
  // still differ.
  if (from == to) return {};
  // The column is taken from `after` alone, so both definitions must lead to the same column, as
  // the pairs in `kinds_changed` do.
  const std::string qcolumn = platform::pg::quote_ident(sanitize_column_name(after.name));
  const std::string head =
      "ALTER TABLE " + std::string(table) + " ALTER COLUMN " + qcolumn + " TYPE " + to + " USING ";
  // One value that isn't valid JSON makes the first statement fail as a whole. A failed statement
  // aborts the open transaction in PostgreSQL, so trying the second needs a savepoint or a new
  // transaction.
  if (from == "TEXT" && to == "JSONB")  // JSON text as the value it spells, other text as a string
    return {head + qcolumn + "::jsonb", head + "to_jsonb(" + qcolumn + ")"};
  std::vector<std::string> out{head + direct_conversion(qcolumn, from, to)};
  // Through the text, with an empty text as no value: numbers, dates and the like written as text.
  if (from != "TEXT" && to != "TEXT") {
    // For example, a JSONB string "42" has no direct cast to INTEGER, but its text 42 does
    // convert.
    const std::string text = direct_conversion(qcolumn, from, "TEXT");
    out.push_back(head + "NULLIF(btrim(" + text + "), '')::" + to);
  } else if (from == "TEXT") {
    // A blank text becomes NULL here, where the direct cast to a number or date would fail on it.
    out.push_back(head + "NULLIF(btrim(" + qcolumn + "), '')::" + to);
  }
  return out;
}

std::vector<std::string> build_kind_checks(std::string_view table, const FieldDefinition& field) {
  // A reference column holds ids of rows in another table, so a check on the field's kind would
  // not fit its values.
  if (field.reference_entity_type_id) return {};
  const std::string column = sanitize_column_name(field.name);
  const std::string qcolumn = platform::pg::quote_ident(column);
  auto add = [&](std::string_view suffix, const std::string& condition) {
    return "ALTER TABLE " + std::string(table) + " ADD CONSTRAINT " +
           platform::pg::quote_ident(
               fit_identifier(std::string(table) + "_" + column + std::string(suffix))) +
           " CHECK (" + condition + ") NOT VALID";
  };
  auto geometry = [&](std::string_view kinds) {
    return add("_geo_check",
               qcolumn + " IS NULL OR ST_GeometryType(" + qcolumn + ") IN (" + std::string(kinds) + ")");
  };
  switch (field.field_type) {
    case FieldType::Select:
      if (has_value_list(field)) return {build_add_value_list_check(table, field)};
      return {};
    case FieldType::Rating: {
      std::uint32_t max = models::orchestration::kDefaultRatingMax;
      if (field.validation && field.validation->rating_max) max = *field.validation->rating_max;
      return {add("_rating_check", qcolumn + " >= 0 AND " + qcolumn + " <= " + std::to_string(max))};
    }
    case FieldType::GeoPoint:
      return {geometry("'ST_Point', 'ST_MultiPoint'")};
    case FieldType::GeoLine:
      return {geometry("'ST_LineString', 'ST_MultiLineString'")};
    case FieldType::GeoPolygon:
      return {geometry("'ST_Polygon', 'ST_MultiPolygon'")};
    default:
      return {};
  }
}

std::string build_drop_table(std::string_view table) {
  return "DROP TABLE IF EXISTS " + std::string(table) + " CASCADE;";
}

std::vector<std::string> build_foreign_keys(std::string_view table,
                                            const std::vector<FieldDefinition>& fields,
                                            const std::map<platform::Uuid, std::string>& native_tables) {
  std::vector<std::string> statements;
  const std::string t(table);
  for (const auto& field : fields) {
    // Both the reference and its target table must be known. A reference to an entity type absent
    // from `native_tables` simply gets no foreign key.
    if (!field.reference_entity_type_id) continue;
    const auto target = native_tables.find(*field.reference_entity_type_id);
    if (target == native_tables.end()) continue;
    const std::string column = sanitize_column_name(field.name);
    // Written unquoted in ADD CONSTRAINT, where PostgreSQL folds capitals to lower case. The
    // lookup in pg_constraint finds it again because the table and column names are lower case
    // already.
    const std::string constraint = fit_identifier("fk_" + t + "_" + column);
    statements.push_back("DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_constraint WHERE conname = '" +
                         constraint + "') THEN ALTER TABLE " + t + " ADD CONSTRAINT " + constraint +
                         " FOREIGN KEY (" + platform::pg::quote_ident(column) + ") REFERENCES " +
                         target->second + "(row_id) ON DELETE SET NULL; END IF; END $$;");
  }
  return statements;
}

std::pair<std::vector<FieldDefinition>, std::vector<std::string>> diff_fields(
    const std::vector<FieldDefinition>& before, const std::vector<FieldDefinition>& after) {
  // Compared by exact field name, so renaming "Due Date" to "due date" counts as one added and one
  // removed field, although both use the column due_date. diff_columns reports no change for that
  // rename.
  std::set<std::string> before_names, after_names;
  for (const auto& f : before) before_names.insert(f.name);
  for (const auto& f : after) after_names.insert(f.name);

  std::pair<std::vector<FieldDefinition>, std::vector<std::string>> result;
  for (const auto& f : after)
    if (!before_names.contains(f.name) && !is_default_column(f)) result.first.push_back(f);
  for (const auto& f : before)
    if (!after_names.contains(f.name) && !is_default_column(f)) result.second.push_back(f.name);
  return result;
}

ColumnDiff diff_columns(const std::vector<FieldDefinition>& before,
                        const std::vector<FieldDefinition>& after) {
  // The pointers refer to elements of the two arguments and are used only during this call; the
  // result holds copies. If two fields share a column, emplace keeps the first.
  std::map<std::string, const FieldDefinition*> before_columns, after_columns;
  for (const auto& f : before)
    if (!is_default_column(f)) before_columns.emplace(sanitize_column_name(f.name), &f);
  for (const auto& f : after)
    if (!is_default_column(f)) after_columns.emplace(sanitize_column_name(f.name), &f);

  ColumnDiff diff;
  for (const auto& f : after) {
    if (is_default_column(f)) continue;
    const std::string column = sanitize_column_name(f.name);
    const auto old = before_columns.find(column);
    if (old == before_columns.end()) {
      diff.added.push_back(f);
      continue;
    }
    const FieldDefinition& was = *old->second;
    // The type text is compared as well because one kind can have several types: a decimal going
    // from NUMERIC(12, 2) to NUMERIC(14, 4) keeps its field_type but needs converting.
    if (was.field_type != f.field_type ||
        was.reference_entity_type_id.has_value() != f.reference_entity_type_id.has_value() ||
        effective_pg_type(was) != effective_pg_type(f)) {
      diff.kinds_changed.push_back({was, f});
      continue;
    }
    // Lists are compared in order, so reordering the options counts as a change. A select that
    // starts to allow new options is reported too, with no list left to enforce: test
    // has_value_list before adding a CHECK for it.
    if (was.field_type == FieldType::Select && f.field_type == FieldType::Select &&
        (was.options != f.options || was.allow_new_options != f.allow_new_options) &&
        (has_value_list(was) || has_value_list(f)))
      diff.value_lists_changed.push_back(f);
  }
  for (const auto& f : before) {
    if (is_default_column(f)) continue;
    const std::string column = sanitize_column_name(f.name);
    // `removed` holds column names, ready for build_drop_column_named.
    if (!after_columns.contains(column)) diff.removed.push_back(column);
  }
  return diff;
}

}  // namespace zarvo_backend::services::ddl_builder
