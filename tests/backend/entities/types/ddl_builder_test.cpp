/*
 * Compares the SQL text that ddl_builder produces for entity types with expected strings, without
 * running any of it. Field names become column names and field kinds become PostgreSQL types; both
 * feed the statements that create and alter tables and add foreign keys, while diff_fields tells
 * which fields were added or removed. field() makes the input records, and column_lines() and
 * line_of() cut a CREATE TABLE statement back into its column lines. Because text is compared
 * exactly, a change of spacing, order or quoting in the builder also fails here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/entities/entity_type_ddl.hpp"

namespace {

namespace ddl = zarvo_backend::services::ddl_builder;
namespace orch = zarvo_backend::models::orchestration;
using orch::FieldDefinition;
using orch::FieldType;
using platform::Uuid;

// Sets only the members most rules depend on and leaves the rest at their defaults, so a test
// spells out just the options, validation or reference it is about.
FieldDefinition field(std::string name, FieldType type, bool required = false) {
  FieldDefinition f;
  f.name = std::move(name);
  f.field_type = type;
  f.required = required;
  return f;
}

// The text must be a well-formed UUID, since the parse result is dereferenced directly.
Uuid id(std::string_view text) {
  return *Uuid::parse(text);
}

// The column lines of the CREATE TABLE statement, one per entry.
std::vector<std::string> column_lines(const std::string& create) {
  // Takes the first " (" with a line break and the last line break with ")", so parentheses inside
  // a column line, as in NUMERIC(12, 2), do not end the body early. The 3 added below skips the
  // blank, the parenthesis and the line break.
  const auto open = create.find(" (\n");
  const auto close = create.rfind("\n)");
  std::vector<std::string> lines;
  std::string body = create.substr(open + 3, close - open - 3);
  std::size_t start = 0;
  // Splits at a comma followed by a line break, not at every comma, so NUMERIC(12, 2) and lists in
  // a CHECK stay whole. Moving on by 2 skips both characters. For "a,\nb" the loop stores "a" and
  // ends with start at 3.
  for (std::size_t pos; (pos = body.find(",\n", start)) != std::string::npos; start = pos + 2)
    lines.push_back(body.substr(start, pos - start));
  // The last column has no comma after it, so the loop never stores it.
  lines.push_back(body.substr(start));
  return lines;
}

// The line of the one field of a single-field table.
std::string line_of(const FieldDefinition& f) {
  const auto lines = column_lines(ddl::build_create_table("et_00000000", {f})[0]);
  // Seven system columns and the field itself make eight lines. A field marked default_column gets
  // no line and so cannot be tested through this helper.
  EXPECT_EQ(lines.size(), 8u);
  // Index 2 is the first place after row_id and user_id. The size test is needed because a failed
  // EXPECT does not stop the function.
  return lines.size() > 2 ? lines[2] : std::string();
}

TEST(DdlTableName, EtAndFirstEightHexDigitsLowerCase) {
  EXPECT_EQ(ddl::table_name_for(id("1a2b3c4d-0000-4000-8000-000000000000")), "et_1a2b3c4d");
  EXPECT_EQ(ddl::table_name_for(id("ABCDEF01-2345-4678-9abc-def012345678")), "et_abcdef01");
  // Only the first eight digits count.
  EXPECT_EQ(ddl::table_name_for(id("0000beef-1111-4111-8111-111111111111")),
            ddl::table_name_for(id("0000beef-2222-4222-8222-222222222222")));
  // Three characters for "et_" and eight digits. Ids that agree in those eight digits therefore
  // share one table name.
  EXPECT_EQ(ddl::table_name_for(id("0000beef-1111-4111-8111-111111111111")).size(), 11u);
}

// Letters are lower-cased, beyond ASCII too, and each character that is not a letter, digit or
// underscore becomes one underscore. "Prix (€)" thus ends in four: blank, parenthesis, euro sign,
// parenthesis, the sign counting once despite its three bytes. The prefix f_ is added when the
// result is a system column name or begins with an ASCII digit, so "Row ID" becomes row_id and
// then f_row_id. Different names can meet in one column, as "Due Date" and "Due-Date" do.
TEST(DdlColumnName, MapsFieldNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Due Date", "due_date"},
      {"Status", "status"},
      {"Source", "f_source"},
      {"Row ID", "f_row_id"},
      {"2nd Place", "f_2nd_place"},
      {"Prix (€)", "prix____"},
      {"État", "état"},
      {"Due-Date", "due_date"},
      {"due_date", "due_date"},
      {"user_id", "f_user_id"},
      {"USER_ID", "f_user_id"},
      {"Field Metadata", "f_field_metadata"},
      {"document", "f_document"},
      {"created_at", "f_created_at"},
      {"Updated At", "f_updated_at"},
      {"2024 total", "f_2024_total"},
      {"f_source", "f_source"},
      {"_", "_"},
      {"", ""},
      {"a  b", "a__b"},
      {" x ", "_x_"},
      {"Say \"hi\"", "say__hi_"},
      {"ÅNGSTRÖM", "ångström"},
      {"ΟΔΟΣ", "οδος"},
      {"Straße", "straße"},
      {"名前", "名前"},
      {"٣ items", "٣_items"},  // a non-ASCII digit stays and brings no prefix
      {"rows_id", "rows_id"},
  };
  for (const auto& [name, column] : cases) {
    EXPECT_EQ(ddl::sanitize_column_name(name), column) << "field name: " << name;
    // Both entry points must give the same name, or statements built through one would not fit
    // columns made through the other.
    EXPECT_EQ(ddl::sanitize_column_name_pub(name), column) << "field name: " << name;
  }
}

// The statements put column names between double quotes, so a quote inside a name would end the
// identifier early and turn the rest into SQL.
TEST(DdlColumnName, NeverHoldsADoubleQuote) {
  for (std::string name : {"\"", "a\"b", "\"\"\"", "x\";DROP TABLE users;--"}) {
    EXPECT_EQ(ddl::sanitize_column_name(name).find('"'), std::string::npos) << name;
    EXPECT_EQ(ddl::sanitize_column_name(name).find(';'), std::string::npos) << name;
  }
}

TEST(DdlColumnType, ByKind) {
  const std::vector<std::pair<FieldType, std::string>> cases = {
      {FieldType::Text, "TEXT"},
      {FieldType::Number, "DOUBLE PRECISION"},
      {FieldType::Date, "DATE"},
      {FieldType::Datetime, "TIMESTAMPTZ"},
      {FieldType::Boolean, "BOOLEAN"},
      {FieldType::Select, "TEXT"},
      {FieldType::Uid, "UUID"},
      {FieldType::Integer, "INTEGER"},
      {FieldType::Decimal, "NUMERIC(12, 2)"},
      {FieldType::Currency, "NUMERIC(12, 2)"},
      {FieldType::Percentage, "DOUBLE PRECISION"},
      {FieldType::MultiSelect, "TEXT[]"},
      {FieldType::Email, "TEXT"},
      {FieldType::Url, "TEXT"},
      {FieldType::Phone, "TEXT"},
      {FieldType::RichText, "TEXT"},
      {FieldType::Rating, "INTEGER"},
      {FieldType::Json, "JSONB"},
      {FieldType::Duration, "INTERVAL"},
      {FieldType::Time, "TIME"},
      {FieldType::Color, "TEXT"},
      {FieldType::AutoIncrement, "BIGINT"},
      {FieldType::Code, "TEXT"},
      {FieldType::ImageUrl, "TEXT"},
      {FieldType::FileUrl, "TEXT"},
      {FieldType::GeoPoint, "geometry(Geometry, 4326)"},
      {FieldType::GeoLine, "geometry(Geometry, 4326)"},
      {FieldType::GeoPolygon, "geometry(Geometry, 4326)"},
      {FieldType::Tags, "TEXT[]"},
      {FieldType::Range, "NUMRANGE"},
      {FieldType::Rrule, "TEXT"},
      {FieldType::FileReference, "TEXT"},
  };
  // Ties the table to the number of field kinds: raising kFieldTypeCount without adding a row
  // fails here. Only the count is compared, so a row listed twice would hide a missing one.
  ASSERT_EQ(cases.size(), orch::kFieldTypeCount);
  for (const auto& [kind, type] : cases) EXPECT_EQ(ddl::effective_pg_type(field("f", kind)), type);
}

TEST(DdlColumnType, ReferenceAndNumericPrecision) {
  auto ref = field("Customer", FieldType::Text, true);
  // A reference outweighs the declared kind: this Text field becomes a UUID column, because it
  // holds the row_id of another table.
  ref.reference_entity_type_id = Uuid::v4();
  EXPECT_EQ(ddl::effective_pg_type(ref), "UUID");
  EXPECT_EQ(line_of(ref), "    \"customer\" UUID NOT NULL");

  auto dec = field("Amount", FieldType::Decimal);
  // The validation is optional and must be created before its members can be set. With only a
  // precision of 10 the scale keeps its default, giving NUMERIC(10, 2); setting the scale to 4
  // changes just the second number.
  dec.validation = orch::FieldValidation{};
  dec.validation->precision = 10;
  EXPECT_EQ(ddl::effective_pg_type(dec), "NUMERIC(10, 2)");
  dec.validation->scale = 4;
  auto cur = dec;
  cur.field_type = FieldType::Currency;
  EXPECT_EQ(ddl::effective_pg_type(cur), "NUMERIC(10, 4)");
}

// NOT NULL follows the required flag, except for columns whose value is generated: Uid,
// AutoIncrement and auto_id fields stay without it even when required. A CHECK is written for
// ratings, for geometry kinds and for closed selects that have options.
TEST(DdlCreateTable, ColumnLineOfEachConstraintRule) {
  auto status = field("Status", FieldType::Select, true);
  // The quote in "it's" must appear doubled in the SQL literal, as 'it''s'; a single one would end
  // the string early.
  status.options = std::vector<std::string>{"open", "it's"};
  // Copied from status, so the two differ only in this flag. An open select has no CHECK, as a
  // fixed list would refuse the values it is meant to take.
  auto open_select = status;
  open_select.allow_new_options = true;
  // A missing list and an empty one both leave the CHECK out; an IN with nothing between its
  // parentheses is not valid SQL.
  auto no_options = field("Status", FieldType::Select, true);
  auto empty_options = no_options;
  empty_options.options = std::vector<std::string>{};
  auto stars = field("Stars", FieldType::Rating);
  stars.validation = orch::FieldValidation{};
  // Replaces the upper bound of 5 that the Score row shows for a rating without validation; the
  // lower bound stays 0.
  stars.validation->rating_max = 10;
  auto auto_id = field("Code", FieldType::Text, true);
  auto_id.auto_id = true;
  auto tags = field("Tags", FieldType::Tags);
  // Options on a Tags field bring no CHECK: the column is an array, and the value list is written
  // for single selects.
  tags.options = std::vector<std::string>{"a"};
  auto uid_ref = field("Key", FieldType::Uid);
  // The type is UUID with or without the reference; what this row shows is that a Uid field keeps
  // its generated default when it also refers to another type.
  uid_ref.reference_entity_type_id = Uuid::v4();

  const std::vector<std::pair<FieldDefinition, std::string>> cases = {
      {field("Title", FieldType::Text), "    \"title\" TEXT"},
      {field("Title", FieldType::Text, true), "    \"title\" TEXT NOT NULL"},
      {status, "    \"status\" TEXT NOT NULL CHECK (\"status\" IN ('open', 'it''s'))"},
      {open_select, "    \"status\" TEXT NOT NULL"},
      {no_options, "    \"status\" TEXT NOT NULL"},
      {empty_options, "    \"status\" TEXT NOT NULL"},
      {field("Id", FieldType::Uid, true), "    \"id\" UUID DEFAULT gen_random_uuid()"},
      {field("No", FieldType::AutoIncrement, true), "    \"no\" BIGINT"},
      {field("Score", FieldType::Rating, true),
       "    \"score\" INTEGER NOT NULL CHECK (\"score\" >= 0 AND \"score\" <= 5)"},
      {stars, "    \"stars\" INTEGER CHECK (\"stars\" >= 0 AND \"stars\" <= 10)"},
      {auto_id, "    \"code\" TEXT"},
      {tags, "    \"tags\" TEXT[]"},
      {field("Place", FieldType::GeoPoint),
       "    \"place\" geometry(Geometry, 4326) CHECK (\"place\" IS NULL OR ST_GeometryType(\"place\") IN "
       "('ST_Point', 'ST_MultiPoint'))"},
      {field("Route", FieldType::GeoLine, true),
       "    \"route\" geometry(Geometry, 4326) NOT NULL CHECK (\"route\" IS NULL OR "
       "ST_GeometryType(\"route\") IN "
       "('ST_LineString', 'ST_MultiLineString'))"},
      {field("Area", FieldType::GeoPolygon),
       "    \"area\" geometry(Geometry, 4326) CHECK (\"area\" IS NULL OR ST_GeometryType(\"area\") IN "
       "('ST_Polygon', 'ST_MultiPolygon'))"},
      {uid_ref, "    \"key\" UUID DEFAULT gen_random_uuid()"},
      {field("Source", FieldType::Text), "    \"f_source\" TEXT"},
  };
  for (const auto& [f, line] : cases) EXPECT_EQ(line_of(f), line) << "field: " << f.name;
}

TEST(DdlCreateTable, ExactStatements) {
  auto status = field("Status", FieldType::Select, true);
  status.options = std::vector<std::string>{"open", "it's"};
  auto created = field("Created", FieldType::Datetime);
  // A field marked this way gets no column of its own. It is passed between title and status, so
  // the expected text shows both that it is left out and that the others keep their order.
  created.default_column = true;
  const auto statements =
      ddl::build_create_table("et_1a2b3c4d", {field("Title", FieldType::Text, true), created, status});
  // Table, index and trigger, in the order they have to run: the last two refer to the table. An
  // ASSERT, because the elements are read by index below.
  ASSERT_EQ(statements.size(), 3u);
  EXPECT_EQ(statements[0],
            "CREATE TABLE IF NOT EXISTS et_1a2b3c4d (\n"
            "    row_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),\n"
            "    user_id UUID NOT NULL,\n"
            "    \"title\" TEXT NOT NULL,\n"
            "    \"status\" TEXT NOT NULL CHECK (\"status\" IN ('open', 'it''s')),\n"
            "    field_metadata JSONB NOT NULL DEFAULT '{}',\n"
            "    document TEXT,\n"
            "    source TEXT NOT NULL DEFAULT 'user',\n"
            "    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),\n"
            "    updated_at TIMESTAMPTZ NOT NULL DEFAULT now()\n"
            ")");
  // Serves lists of one user's rows with the newest first; row_id settles the order of rows
  // created at the same moment.
  EXPECT_EQ(statements[1],
            "CREATE INDEX IF NOT EXISTS idx_et_1a2b3c4d_user ON et_1a2b3c4d (user_id, created_at DESC, "
            "row_id DESC)");
  // CREATE TRIGGER has no IF NOT EXISTS form, so a DO block looks first to allow a second run. The
  // look-up needs the table as well as the name, because each table's trigger is called
  // set_updated_at.
  EXPECT_EQ(
      statements[2],
      "DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_trigger WHERE tgname = 'set_updated_at' AND tgrelid = "
      "'et_1a2b3c4d'::regclass) THEN CREATE TRIGGER set_updated_at BEFORE UPDATE ON et_1a2b3c4d FOR EACH ROW "
      "EXECUTE FUNCTION trigger_set_updated_at(); END IF; END $$");
}

TEST(DdlCreateTable, NoFieldsGivesTheSevenSystemColumns) {
  const auto lines = column_lines(ddl::build_create_table("et_00000000", {})[0]);
  // Two system columns stand before the fields and five after them, which is what line_of relies
  // on.
  const std::vector<std::string> expected = {"    row_id UUID PRIMARY KEY DEFAULT gen_random_uuid()",
                                             "    user_id UUID NOT NULL",
                                             "    field_metadata JSONB NOT NULL DEFAULT '{}'",
                                             "    document TEXT",
                                             "    source TEXT NOT NULL DEFAULT 'user'",
                                             "    created_at TIMESTAMPTZ NOT NULL DEFAULT now()",
                                             "    updated_at TIMESTAMPTZ NOT NULL DEFAULT now()"};
  EXPECT_EQ(lines, expected);
}

// NOT NULL, CHECK and DEFAULT are all left out here, though the same fields carry some of them in
// CREATE TABLE. PostgreSQL refuses to add a NOT NULL column without a default to a table that
// already has rows.
TEST(DdlAlter, AddColumnCarriesTheTypeOnly) {
  auto status = field("Status", FieldType::Select, true);
  status.options = std::vector<std::string>{"open"};
  EXPECT_EQ(ddl::build_add_column("et_1a2b3c4d", status),
            "ALTER TABLE et_1a2b3c4d ADD COLUMN IF NOT EXISTS \"status\" TEXT;");
  EXPECT_EQ(ddl::build_add_column("et_1a2b3c4d", field("Id", FieldType::Uid, true)),
            "ALTER TABLE et_1a2b3c4d ADD COLUMN IF NOT EXISTS \"id\" UUID;");
  EXPECT_EQ(ddl::build_add_column("et_1a2b3c4d", field("Amount", FieldType::Currency, true)),
            "ALTER TABLE et_1a2b3c4d ADD COLUMN IF NOT EXISTS \"amount\" NUMERIC(12, 2);");
}

// Takes the field name, not the column name, and maps it itself: "Source" drops f_source and
// leaves the system column source alone.
TEST(DdlAlter, DropColumnAndTable) {
  EXPECT_EQ(ddl::build_drop_column("et_1a2b3c4d", "Due Date"),
            "ALTER TABLE et_1a2b3c4d DROP COLUMN IF EXISTS \"due_date\";");
  EXPECT_EQ(ddl::build_drop_column("et_1a2b3c4d", "Source"),
            "ALTER TABLE et_1a2b3c4d DROP COLUMN IF EXISTS \"f_source\";");
  // CASCADE also removes foreign keys in other tables that point at this one; their columns and
  // rows stay.
  EXPECT_EQ(ddl::build_drop_table("et_1a2b3c4d"), "DROP TABLE IF EXISTS et_1a2b3c4d CASCADE;");
}

TEST(DdlForeignKeys, OnePerReferenceIntoANativeTable) {
  const Uuid native = id("11111111-1111-4111-8111-111111111111");
  const Uuid jsonb = id("22222222-2222-4222-8222-222222222222");
  auto customer = field("Customer", FieldType::Text);
  customer.reference_entity_type_id = native;
  auto legacy = field("Legacy", FieldType::Text);
  legacy.reference_entity_type_id = jsonb;
  // Named after a system column, so that the f_ prefix must show up both in the constraint name
  // and in the quoted column.
  auto owner = field("Source", FieldType::Text);
  owner.reference_entity_type_id = native;
  const std::vector<FieldDefinition> fields = {field("Title", FieldType::Text), customer, legacy, owner};

  // The map lists the referenced types that have a native table. When it is empty, no reference
  // has a table to point at and no statement is made.
  EXPECT_TRUE(ddl::build_foreign_keys("et_aaaaaaaa", fields, {}).empty());

  // Of the four fields two give a key: Title has no reference, and the target of Legacy is not in
  // the map. The statements follow the order of the fields.
  const auto statements = ddl::build_foreign_keys("et_aaaaaaaa", fields, {{native, "et_11111111"}});
  ASSERT_EQ(statements.size(), 2u);
  EXPECT_EQ(
      statements[0],
      "DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_constraint WHERE conname = 'fk_et_aaaaaaaa_customer') "
      "THEN "
      "ALTER TABLE et_aaaaaaaa ADD CONSTRAINT fk_et_aaaaaaaa_customer FOREIGN KEY (\"customer\") REFERENCES "
      "et_11111111(row_id) ON DELETE SET NULL; END IF; END $$;");
  EXPECT_NE(statements[1].find("CONSTRAINT fk_et_aaaaaaaa_f_source FOREIGN KEY (\"f_source\")"),
            std::string::npos)
      << statements[1];
}

// Only names decide, compared exactly: "A" and "a" count as one field removed and one added,
// although both map to the same column name. Added fields follow the order of the new list and
// removed ones that of the old. Fields marked default_column are ignored on both sides.
TEST(DdlDiff, ByNameOnly) {
  auto a = field("A", FieldType::Text);
  auto b = field("B", FieldType::Text);
  auto c = field("C", FieldType::Number);
  auto managed = field("Created", FieldType::Datetime);
  managed.default_column = true;
  // Differs from a in type and in required but keeps its name, so the diff must report neither an
  // addition nor a removal.
  auto a_number = a;
  a_number.field_type = FieldType::Number;
  a_number.required = true;

  struct Case {
    std::vector<FieldDefinition> before, after;
    std::vector<std::string> added, removed;
  };
  const std::vector<Case> cases = {
      {{a, b}, {a, b}, {}, {}},
      {{a, b}, {a_number, b}, {}, {}},
      {{a}, {a, c, b}, {"C", "B"}, {}},
      {{c, a, b}, {a}, {}, {"C", "B"}},
      {{a}, {field("a", FieldType::Text)}, {"a"}, {"A"}},
      {{a}, {a, managed}, {}, {}},
      {{a, managed}, {a}, {}, {}},
      {{}, {}, {}, {}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The halves differ in kind: added holds whole field records, enough to build a column from,
    // while removed holds names only. The names are pulled out of added so that both can be
    // compared with plain lists.
    const auto [added, removed] = ddl::diff_fields(cases[i].before, cases[i].after);
    std::vector<std::string> added_names;
    for (const auto& f : added) added_names.push_back(f.name);
    EXPECT_EQ(added_names, cases[i].added) << "case " << i;
    EXPECT_EQ(removed, cases[i].removed) << "case " << i;
  }
  // Added fields come back as the whole records.
  EXPECT_EQ(ddl::diff_fields({}, {a_number}).first, std::vector<FieldDefinition>{a_number});
}

}  // namespace
