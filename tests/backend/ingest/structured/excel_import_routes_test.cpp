// Spreadsheet import over HTTP on 127.0.0.1 with the suite's database: workbooks written with
// libxlsxwriter (shared and inline strings), previewed, committed with key upsert into types of
// both storages, refused cell by cell with nothing written, saved as mappings that resync, and the
// uploads that are refused before anything is read.

#include <gtest/gtest.h>

#include <thread>

#include "backend/entities/api/entity_api_support.hpp"
#include "support/xlsx_writer.hpp"

namespace {

using namespace zarvo_entity_api_test;
using zarvo_test::XlsxDate;
using zarvo_test::XlsxFormula;
using zarvo_test::XlsxSheet;
using zarvo_test::XlsxStrings;
using zarvo_test::XlsxValue;

constexpr const char* kPeopleFields =
    R"([{"name":"name","field_type":"text","required":true},)"
    R"({"name":"email","field_type":"text","required":false},)"
    R"({"name":"born","field_type":"date","required":false},)"
    R"({"name":"active","field_type":"boolean","required":false},)"
    R"({"name":"score","field_type":"number","required":false,"validation":{"min":0}}])";

constexpr const char* kMapping =
    R"([{"column":"Name","field":"name"},{"column":"Email","field":"email"},{"column":"Born","field":"born"},)"
    R"({"column":"Active","field":"active"},{"column":"Score","field":"score"}])";

XlsxValue t(const char* s) {
  return XlsxValue{std::string(s)};
}

std::vector<XlsxValue> header() {
  return {t("Name"), t("Email"), t("Born"), t("Active"), t("Score")};
}

struct Part {
  std::string name;
  std::string data;
  std::optional<std::string> file_name;
};

class ExcelImportRoutes : public EntityApiSuite {
 protected:
  HttpAnswer upload(const std::string& path, const std::vector<Part>& parts) const {
    const std::string boundary = "zarvo-boundary-7f3a";
    std::string body;
    for (const auto& p : parts) {
      body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
      if (p.file_name) body += "; filename=\"" + *p.file_name + "\"";
      body += "\r\n";
      if (p.file_name) body += "Content-Type: application/octet-stream\r\n";
      body += "\r\n" + p.data + "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    return zarvo_test::http_request("POST", backend_->url(path),
                                    {{"Content-Type", "multipart/form-data; boundary=" + boundary}}, body);
  }
  HttpAnswer commit(const Uuid& type, const std::string& workbook, const std::string& mapping = kMapping,
                    const std::optional<std::string>& keys = std::nullopt) const {
    std::vector<Part> parts{{"entity_type_id", type.str(), std::nullopt},
                            {"mapping", mapping, std::nullopt},
                            {"file", workbook, "people.xlsx"}};
    if (keys) parts.push_back({"key_fields", *keys, std::nullopt});
    return upload("/api/orchestration/excel-import/commit", parts);
  }
  Uuid people_type(bool native) const {
    const Uuid type =
        native ? create_type("People", kPeopleFields)
               : create_shared_type(caller_, bj::serialize(zarvo_entity_test::field_list(kPeopleFields)));
    const auto patched =
        call("PATCH", "/api/orchestration/entity-types/" + type.str(), R"({"match_key_fields":["email"]})");
    EXPECT_EQ(patched.status, 200) << patched.body;
    return type;
  }
  // The type's rows as email -> data.
  std::map<std::string, bj::object> rows_of(const Uuid& type) const {
    const auto answer = call("GET", "/api/orchestration/entity-types/" + type.str() + "/rows");
    EXPECT_EQ(answer.status, 200) << answer.body;
    std::map<std::string, bj::object> out;
    const auto v = json(answer);
    const auto& list = v.is_array() ? v.as_array() : v.at("data").as_array();
    for (const auto& row : list) {
      const auto& data = row.at("data").as_object();
      const auto* email = data.if_contains("email");
      out[email && email->is_string() ? std::string(email->as_string()) : "?"] = data;
    }
    return out;
  }
};

class ExcelImportStorage : public ExcelImportRoutes,
                           public ::testing::WithParamInterface<std::tuple<bool, XlsxStrings>> {};

TEST_P(ExcelImportStorage, CommitCreatesThenUpdatesByTrimmedKey) {
  const auto [native, strings] = GetParam();
  const Uuid type = people_type(native);
  const auto first = zarvo_test::write_xlsx(
      {{"People",
        {header(),
         {t("Ada"), t("A@x"), XlsxValue{XlsxDate{1915, 12, 10}}, XlsxValue{true},
          XlsxValue{XlsxFormula{"=2*6", 12}}},
         {t("Grace"), t("g@y"), XlsxValue{XlsxDate{1906, 12, 9}}, XlsxValue{false}, XlsxValue{3.5}},
         {t("Linus"), t("l@z"), t("1969-12-28"), t("yes"), t("7")}}}},
      strings);
  auto answer = commit(type, first);
  ASSERT_EQ(answer.status, 200) << answer.body;
  auto result = json(answer);
  EXPECT_EQ(result.at("created").as_int64(), 3);
  EXPECT_EQ(result.at("updated").as_int64(), 0);
  EXPECT_EQ(result.at("key_fields"), bj::parse(R"(["email"])"));
  auto rows = rows_of(type);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows["A@x"].at("born"), "1915-12-10");
  EXPECT_EQ(rows["A@x"].at("active"), true);
  EXPECT_EQ(rows["A@x"].at("score").to_number<double>(), 12);  // the formula's stored result
  EXPECT_EQ(rows["l@z"].at("active"), true);
  EXPECT_EQ(rows["l@z"].at("score").to_number<double>(), 7);

  const auto second = zarvo_test::write_xlsx(
      {{"People",
        {header(),
         {t("Ada Lovelace"), t(" A@x "), XlsxValue{XlsxDate{1915, 12, 10}}, XlsxValue{true}, XlsxValue{12.0}},
         {t("Barbara"), t("b@q"), XlsxValue{}, XlsxValue{false}, XlsxValue{1.0}}}}},
      strings);
  answer = commit(type, second);
  ASSERT_EQ(answer.status, 200) << answer.body;
  result = json(answer);
  EXPECT_EQ(result.at("created").as_int64(), 1);
  EXPECT_EQ(result.at("updated").as_int64(), 1);
  rows = rows_of(type);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows["A@x"].at("name"), "Ada Lovelace");
  EXPECT_EQ(rows["b@q"].at("name"), "Barbara");

  // The same workbook again: every key matches a row that holds its values already. Nothing is
  // written and no history entry is added.
  const auto history = [&] {
    return pool()
        .exec("SELECT COUNT(*) FROM entity_row_change_history WHERE entity_type_id = $1", {pg::uuid(type)})
        .one()
        .get<std::int64_t>(0);
  };
  const auto before = history();
  EXPECT_EQ(before, 1);  // Ada's new name
  answer = commit(type, second);
  ASSERT_EQ(answer.status, 200) << answer.body;
  result = json(answer);
  EXPECT_EQ(result.at("created").as_int64(), 0);
  EXPECT_EQ(result.at("updated").as_int64(), 0);
  EXPECT_EQ(result.at("unchanged").as_int64(), 2);
  EXPECT_EQ(history(), before);
}

INSTANTIATE_TEST_SUITE_P(Forms, ExcelImportStorage,
                         ::testing::Values(std::tuple{true, XlsxStrings::Shared},
                                           std::tuple{true, XlsxStrings::Inline},
                                           std::tuple{false, XlsxStrings::Shared}));

TEST_F(ExcelImportRoutes, PreviewAnswersSheetsHeadersSamplesAndSuggestion) {
  const Uuid type = people_type(true);
  const auto book = zarvo_test::write_xlsx(
      {{"People",
        {header(),
         {t("Ada"), t("a@x"), XlsxValue{XlsxDate{1915, 12, 10}}, XlsxValue{true}, XlsxValue{1.5}},
         {t("Grace"), t("g@y"), XlsxValue{XlsxDate{1906, 12, 9}}, XlsxValue{false}, XlsxValue{2.0}}}},
       {"Notes", {{t("only")}}},
       {"Mixed",
        {{t("When"), t("Flag"), t("Count")},
         {XlsxValue{XlsxDate{2020, 1, 2}}, XlsxValue{true}, XlsxValue{3.0}},
         {t("2021-05-06"), t("no"), t(" 4 ")}}}},
      XlsxStrings::Inline);
  const auto answer =
      upload("/api/orchestration/excel-import/preview?entity_type_id=" + type.str() + "&sample_rows=1",
             {{"file", book, "people.xlsx"}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto v = json(answer);
  EXPECT_EQ(v.at("file_name"), "people.xlsx");
  EXPECT_EQ(v.at("file_sha256").as_string().size(), 64u);
  const auto& sheets = v.at("sheets").as_array();
  ASSERT_EQ(sheets.size(), 3u);
  const char* mixed[] = {"date", "boolean", "integer"};  // what each column's cells convert to
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(sheets[2].at("columns").at(i).at("guessed_kind"), mixed[i]) << i;
  const auto& people = sheets[0];
  EXPECT_EQ(people.at("name"), "People");
  EXPECT_EQ(people.at("header_row").as_int64(), 1);
  EXPECT_EQ(people.at("data_rows").as_int64(), 2);
  const char* kinds[] = {"text", "email", "date", "boolean", "number"};
  const auto& columns = people.at("columns").as_array();
  ASSERT_EQ(columns.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(columns[i].at("guessed_kind"), kinds[i]) << i;
  EXPECT_EQ(columns[2].at("letter"), "C");
  EXPECT_EQ(columns[2].at("suggested_field"), "born");
  EXPECT_EQ(people.at("samples"), bj::parse(R"([["Ada","a@x","1915-12-10",true,1.5]])"));
  EXPECT_EQ(v.at("suggested_mapping").as_array().size(), 5u);
  EXPECT_EQ(v.at("key_fields"), bj::parse(R"(["email"])"));
  EXPECT_TRUE(rows_of(type).empty());
}

TEST_F(ExcelImportRoutes, RefusedCellNamesRowAndColumnAndWritesNothing) {
  const Uuid type = people_type(true);
  struct Case {
    XlsxValue cell;
    int column;
    std::string message;
  };
  const Case cases[] = {
      {t("2024-02-30"), 2, "Row 7, column 'Born' (C): '2024-02-30' is not a date (YYYY-MM-DD)"},
      {t("soon"), 2, "Row 7, column 'Born' (C): 'soon' is not a date (YYYY-MM-DD)"},
      {t("maybe"), 3, "Row 7, column 'Active' (D): 'maybe' is not a boolean (true or false)"},
      {t("12abc"), 4, "Row 7, column 'Score' (E): '12abc' is not a number"},
      {XlsxValue{-1.0}, 4,
       "Row 7, column 'Score' (E): Validation failed: score: Value -1 is less than minimum 0"},
      {XlsxValue{}, 0, "Row 7: Missing required field(s): name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::vector<XlsxValue>> rows{header()};
    for (int i = 0; i < 6; ++i) {
      const std::string email = "p" + std::to_string(i) + "@x";
      std::vector<XlsxValue> row{t("P"), XlsxValue{email}, t("2000-01-01"), XlsxValue{true}, XlsxValue{1.0}};
      if (i == 5) row[static_cast<std::size_t>(c.column)] = c.cell;  // sheet row 7
      rows.push_back(row);
    }
    rows.push_back({t("Last"), t("last@x")});
    const auto answer = commit(type, zarvo_test::write_xlsx({{"People", rows}}));
    EXPECT_EQ(answer.status, 400) << answer.body;
    EXPECT_EQ(message(answer), c.message);
    EXPECT_TRUE(rows_of(type).empty());
  }
}

TEST_F(ExcelImportRoutes, RepeatedNewKeyKeepsItsLastRow) {
  const Uuid type = people_type(false);
  const auto book = zarvo_test::write_xlsx(
      {{"People", {header(), {t("First"), t("k@x")}, {t("Other"), t("o@x")}, {t("Last"), t("k@x")}}}});
  const auto answer = commit(type, book);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(json(answer).at("created").as_int64(), 2);
  EXPECT_EQ(json(answer).at("merged").as_int64(), 1);
  auto rows = rows_of(type);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows["k@x"].at("name"), "Last");
}

// Two commits of the same new keys at once: the import lock lets one create and the other update.
TEST_F(ExcelImportRoutes, ConcurrentCommitsOfTheSameKeysCreateEachKeyOnce) {
  const Uuid type = people_type(true);
  std::vector<std::vector<XlsxValue>> rows{header()};
  for (int i = 0; i < 200; ++i) rows.push_back({t("P"), XlsxValue{"c" + std::to_string(i) + "@x"}});
  const auto book = zarvo_test::write_xlsx({{"People", rows}});
  HttpAnswer a, b;
  std::thread one([&] { a = commit(type, book); });
  std::thread two([&] { b = commit(type, book); });
  one.join();
  two.join();
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(b.status, 200) << b.body;
  EXPECT_EQ(json(a).at("created").as_int64() + json(b).at("created").as_int64(), 200);
  EXPECT_EQ(rows_of(type).size(), 200u);
}

TEST_F(ExcelImportRoutes, SavedMappingResyncsAndGoesWithItsType) {
  const Uuid type = people_type(true);
  const auto first = zarvo_test::write_xlsx({{"People", {header(), {t("Ada"), t("a@x")}}}});
  const std::string sha =
      std::string(json(upload("/api/orchestration/excel-import/preview", {{"file", first, "people.xlsx"}}))
                      .at("file_sha256")
                      .as_string());
  const std::string save = R"({"entity_type_id":")" + type.str() +
                           R"(","name":"Weekly people","file_name":"people.xlsx","file_sha256":")" + sha +
                           R"(","sheet_name":"People","column_mapping":)" + kMapping + "}";
  auto saved = call("POST", "/api/orchestration/excel-import/mappings", save);
  ASSERT_EQ(saved.status, 201) << saved.body;
  const std::string id(json(saved).at("mapping_id").as_string());
  EXPECT_EQ(call("POST", "/api/orchestration/excel-import/mappings", save).status, 409);

  const auto second =
      zarvo_test::write_xlsx({{"People", {header(), {t("Ada L"), t("a@x")}, {t("Bob"), t("b@x")}}}});
  auto resynced = upload("/api/orchestration/excel-import/mappings/" + id + "/resync",
                         {{"file", second, "people-2.xlsx"}});
  ASSERT_EQ(resynced.status, 200) << resynced.body;
  auto v = json(resynced);
  EXPECT_EQ(v.at("result").at("created").as_int64(), 2);  // nothing was committed before
  EXPECT_TRUE(v.at("file_changed").as_bool());
  EXPECT_EQ(v.at("mapping").at("file_name"), "people-2.xlsx");
  EXPECT_FALSE(v.at("mapping").at("last_synced_at").is_null());
  resynced = upload("/api/orchestration/excel-import/mappings/" + id + "/resync",
                    {{"file", second, "people-2.xlsx"}});
  ASSERT_EQ(resynced.status, 200) << resynced.body;
  // The same rows again change nothing: none is written.
  EXPECT_EQ(json(resynced).at("result").at("updated").as_int64(), 0);
  EXPECT_EQ(json(resynced).at("result").at("unchanged").as_int64(), 2);
  EXPECT_FALSE(json(resynced).at("file_changed").as_bool());
  EXPECT_EQ(rows_of(type).size(), 2u);

  auto listed = call("GET", "/api/orchestration/excel-import/mappings/by-type/" + type.str());
  ASSERT_EQ(listed.status, 200) << listed.body;
  ASSERT_EQ(json(listed).as_array().size(), 1u);
  ASSERT_EQ(call("DELETE", "/api/orchestration/entity-types/" + type.str()).status / 100, 2);
  EXPECT_EQ(pool()
                .exec("SELECT count(*) FROM excel_workbook_mappings WHERE mapping_id = $1",
                      {pg::uuid(*Uuid::parse(id))})
                .one()
                .get<std::int64_t>(0),
            0);
  EXPECT_EQ(call("DELETE", "/api/orchestration/excel-import/mappings/" + id).status, 404);
}

TEST_F(ExcelImportRoutes, DeleteAnswers204ThenNotFound) {
  const Uuid type = people_type(true);
  const std::string save = R"({"entity_type_id":")" + type.str() +
                           R"(","name":"m","file_name":"p.xlsx","file_sha256":")" + std::string(64, 'a') +
                           R"(","sheet_name":"People","column_mapping":)" + kMapping +
                           R"(,"key_fields":["email"]})";
  const auto saved = call("POST", "/api/orchestration/excel-import/mappings", save);
  ASSERT_EQ(saved.status, 201) << saved.body;
  const std::string id(json(saved).at("mapping_id").as_string());
  EXPECT_EQ(json(saved).at("key_fields"), bj::parse(R"(["email"])"));
  EXPECT_EQ(call("DELETE", "/api/orchestration/excel-import/mappings/" + id).status, 204);
  EXPECT_EQ(call("DELETE", "/api/orchestration/excel-import/mappings/" + id).status, 404);
  const struct {
    std::string body;
    std::string message;
  } refused[] = {
      {R"({"entity_type_id":")" + type.str() +
           R"(","name":"m","file_name":"p","file_sha256":"xyz","sheet_name":"S","column_mapping":)" +
           kMapping + "}",
       "file_sha256 must be 64 lower-case hex digits"},
      {R"({"entity_type_id":")" + type.str() + R"(","name":"m","file_name":"p","file_sha256":")" +
           std::string(64, 'a') + R"(","sheet_name":"S","column_mapping":[{"column":"X","field":"nope"}]})",
       "'nope' is not a field of the type"},
      {R"({"entity_type_id":")" + type.str() + R"(","name":"m","file_name":"p","file_sha256":")" +
           std::string(64, 'a') +
           R"(","sheet_name":"S","column_mapping":[{"column":"Name","field":"name"}],"key_fields":["email"]})",
       "Key field 'email' is not mapped to a column"},
  };
  for (const auto& r : refused) {
    const auto answer = call("POST", "/api/orchestration/excel-import/mappings", r.body);
    EXPECT_EQ(answer.status, 400) << answer.body;
    EXPECT_EQ(message(answer), r.message);
  }
}

TEST_F(ExcelImportRoutes, AnotherUsersTypeIsNotFound) {
  const Uuid other = new_user();
  const Uuid theirs = create_shared_type(other, bj::serialize(zarvo_entity_test::field_list(kPeopleFields)));
  const auto book = zarvo_test::write_xlsx({{"People", {header(), {t("Ada"), t("a@x")}}}});
  EXPECT_EQ(commit(theirs, book).status, 404);
  EXPECT_EQ(upload("/api/orchestration/excel-import/preview?entity_type_id=" + theirs.str(),
                   {{"file", book, "p.xlsx"}})
                .status,
            404);
  EXPECT_EQ(call("GET", "/api/orchestration/excel-import/mappings/by-type/" + theirs.str()).status, 404);
  const std::string save = R"({"entity_type_id":")" + theirs.str() +
                           R"(","name":"m","file_name":"p.xlsx","file_sha256":")" + std::string(64, 'a') +
                           R"(","sheet_name":"People","column_mapping":[{"column":"Name","field":"name"}]})";
  EXPECT_EQ(call("POST", "/api/orchestration/excel-import/mappings", save).status, 404);
  EXPECT_EQ(pool()
                .exec("SELECT count(*) FROM custom_entity_rows WHERE entity_type_id = $1", {pg::uuid(theirs)})
                .one()
                .get<std::int64_t>(0),
            0);
}

TEST_F(ExcelImportRoutes, UploadsThatAreNotWorkbooksAreRefusedBeforeReading) {
  const Uuid type = people_type(true);
  const struct {
    std::string bytes;
    std::string message;
  } cases[] = {
      {"Name,Email\nAda,a@x\n", "Only xlsx workbooks can be imported; this file is csv or plain text."},
      {zarvo_test::zero_bomb_zip(100ull << 20),
       "The workbook inflates to more than 64 MiB; it is refused before reading."},
      {std::string("PK\x03\x04", 4) + "broken", ""},
  };
  for (const auto& c : cases) {
    for (const char* route : {"preview", "commit"}) {
      const auto answer = std::string(route) == "preview" ? upload("/api/orchestration/excel-import/preview",
                                                                   {{"file", c.bytes, "people.xlsx"}})
                                                          : commit(type, c.bytes);
      EXPECT_EQ(answer.status, 400) << answer.body;
      if (!c.message.empty()) EXPECT_EQ(message(answer), c.message);
    }
  }
  const auto missing = upload("/api/orchestration/excel-import/preview", {{"other", "x", std::nullopt}});
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(message(missing), "Missing 'file' field in upload");
  const auto bad_mapping =
      commit(type, zarvo_test::write_xlsx({{"People", {header()}}}), R"([{"column":"Nope","field":"name"}])");
  EXPECT_EQ(bad_mapping.status, 400);
  EXPECT_EQ(message(bad_mapping), "Column 'Nope' is not a header of sheet 'People'");
  EXPECT_TRUE(rows_of(type).empty());
}

}  // namespace

namespace {

// A value the native table's column refuses half-way through the writes (a text longer than its
// varchar: the row validation has no length rule here, the column refuses it) rolls back the rows
// written before it, and names the sheet row; a select value outside the list is refused by name
// before anything is written.
TEST_F(ExcelImportRoutes, StatementRefusedHalfWayWritesNothing) {
  const Uuid type = create_type(
      "Tiers", R"([{"name":"email","field_type":"text","required":false},)"
               R"({"name":"amount","field_type":"decimal","required":false},)"
               R"({"name":"tier","field_type":"select","required":false,"options":["gold","silver"]}])");
  ASSERT_EQ(
      call("PATCH", "/api/orchestration/entity-types/" + type.str(), R"({"match_key_fields":["email"]})")
          .status,
      200);
  const std::string mapping =
      R"([{"column":"Email","field":"email"},{"column":"Amount","field":"amount"},{"column":"Tier","field":"tier"}])";
  const std::vector<XlsxValue> head{t("Email"), t("Amount"), t("Tier")};
  auto answer = commit(
      type,
      zarvo_test::write_xlsx(
          {{"T", {head, {t("a@x"), XlsxValue{1.5}, t("gold")}, {t("b@x"), XlsxValue{2.0}, t("silver")}}}}),
      mapping);
  ASSERT_EQ(answer.status, 200) << answer.body;
  const struct {
    std::vector<std::vector<XlsxValue>> rows;
    std::string message;  // the whole message, or its start when it ends in "…"
  } cases[] = {
      // a create the column refuses after another create was written
      {{head, {t("c@x"), XlsxValue{1.0}, t("gold")}, {t("d@x"), XlsxValue{1e11}, t("gold")}}, "Row 3: …"},
      // an update the column refuses after a create was written
      {{head, {t("e@x"), XlsxValue{1.0}, t("gold")}, {t("a@x"), XlsxValue{1e11}, t("gold")}}, "Row 3: …"},
      {{head, {t("f@x"), XlsxValue{1.0}, t("bronze")}},
       "Row 2, column 'Tier' (C): 'bronze' is not one of the options (gold, silver)"},
  };
  for (const auto& c : cases) {
    answer = commit(type, zarvo_test::write_xlsx({{"T", c.rows}}), mapping);
    EXPECT_EQ(answer.status, 400) << answer.body;
    const auto text = message(answer);
    if (c.message.ends_with("…")) {
      const auto prefix = c.message.substr(0, c.message.size() - std::string("…").size());
      EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
      EXPECT_EQ(text.find("Bad request"), std::string::npos) << text;
    } else {
      EXPECT_EQ(text, c.message);
    }
    const auto rows = rows_of(type);
    EXPECT_EQ(rows.size(), 2u);
    EXPECT_NE(bj::serialize(rows.at("a@x").at("amount")).find("1.5"), std::string::npos);  // unchanged
  }
}

// Key-matched commits of changed rows into several types at once all succeed: a commit's
// writes go a batch at a time, so its lock entries do not grow with its rows.
TEST_F(ExcelImportRoutes, MatchedCommitsIntoFiveTypesAtOnceAllSucceed) {
  constexpr int kTypes = 5, kRows = 1200;
  auto sheet = [&](double score) {
    std::vector<std::vector<XlsxValue>> rows{header()};
    for (int i = 0; i < kRows; ++i) {
      const std::string n = std::to_string(i);
      rows.push_back({XlsxValue{"P " + n}, XlsxValue{"p" + n + "@x"},
                      XlsxValue{XlsxDate{1990, 1, 1 + i % 28}}, XlsxValue{true}, XlsxValue{score + i}});
    }
    return zarvo_test::write_xlsx({{"People", rows}});
  };
  const auto first = sheet(1), changed = sheet(2);
  std::vector<Uuid> types;
  for (int i = 0; i < kTypes; ++i) {
    types.push_back(create_type("Crowd " + std::to_string(i), kPeopleFields));
    ASSERT_EQ(call("PATCH", "/api/orchestration/entity-types/" + types.back().str(),
                   R"({"match_key_fields":["email"]})")
                  .status,
              200);
    const auto created = commit(types.back(), first);
    ASSERT_EQ(created.status, 200) << created.body;
  }
  // One changed commit of 1,200 rows writes them under a handful of transaction ids, not one
  // per row: no row has a savepoint of its own (each would hold a lock entry until the commit,
  // and each row would carry its savepoint's id).
  const auto once = commit(types[0], changed);
  ASSERT_EQ(once.status, 200) << once.body;
  const std::string table(
      pool()
          .exec("SELECT table_name FROM custom_entity_types WHERE entity_type_id = $1", {pg::uuid(types[0])})
          .one()
          .get<std::string>(0));
  EXPECT_LT(pool()
                .exec("SELECT COUNT(DISTINCT xmin::text) FROM " + pg::quote_ident(table))
                .one()
                .get<std::int64_t>(0),
            50);
  std::vector<HttpAnswer> answers(kTypes);
  std::vector<std::thread> threads;
  for (int i = 0; i < kTypes; ++i)
    threads.emplace_back([&, i] { answers[i] = commit(types[i], i ? changed : first); });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kTypes; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(answers[i].status, 200) << answers[i].body;
    EXPECT_EQ(json(answers[i]).at("updated").as_int64(), kRows);
    EXPECT_EQ(pool()
                  .exec("SELECT COUNT(*) FROM entity_row_change_history WHERE entity_type_id = $1",
                        {pg::uuid(types[i])})
                  .one()
                  .get<std::int64_t>(0),
              i ? kRows : 2 * kRows);
  }
}

// A changed commit where some rows clear a value that others set (an empty cell) writes both in
// its batch: a cleared column is set to NULL, the others take their values, and only the fields
// that changed are dated in the row's field metadata.
TEST_F(ExcelImportRoutes, ChangedRowsThatClearAndSetTheSameFieldsGoTogether) {
  for (const bool native : {true, false}) {
    SCOPED_TRACE(native ? "native table" : "shared table");
    const Uuid type = people_type(native);
    const auto row = [](const char* name, const char* email, std::optional<bool> active,
                        std::optional<double> score) {
      return std::vector<XlsxValue>{t(name), t(email), XlsxValue{XlsxDate{1990, 1, 2}},
                                    active ? XlsxValue{*active} : t(""), score ? XlsxValue{*score} : t("")};
    };
    const auto first = zarvo_test::write_xlsx({{"People",
                                                {header(), row("A", "a@x", true, 1), row("B", "b@x", true, 2),
                                                 row("C", "c@x", false, 3), row("D", "d@x", true, 4)}}});
    ASSERT_EQ(commit(type, first).status, 200);
    const auto second =
        zarvo_test::write_xlsx({{"People",
                                 {header(), row("A", "a@x", std::nullopt, 1), row("B", "b@x", false, 2),
                                  row("C", "c@x", false, std::nullopt), row("D", "d@x", true, 40)}}});
    const auto answer = commit(type, second);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(json(answer).at("updated"), 4);
    auto rows = rows_of(type);
    const auto value = [&](const char* email, const char* field) {
      const auto* v = rows[email].if_contains(field);
      return v ? *v : bj::value(nullptr);
    };
    EXPECT_EQ(value("a@x", "active"), nullptr);
    EXPECT_EQ(value("b@x", "active"), false);
    EXPECT_EQ(value("c@x", "score"), nullptr);
    EXPECT_EQ(value("d@x", "score").to_number<double>(), 40);
    EXPECT_EQ(value("a@x", "score").to_number<double>(), 1);
    const auto table =
        pool()
            .exec("SELECT table_name FROM custom_entity_types WHERE entity_type_id = $1", {pg::uuid(type)})
            .one();
    const std::string metadata_sql =
        native ? "SELECT field_metadata::text FROM " + pg::quote_ident(table.get<std::string>(0)) +
                     " WHERE email = 'd@x' AND $1::uuid IS NOT NULL"
               : std::string(
                     "SELECT field_metadata::text FROM custom_entity_rows WHERE entity_type_id = $1 AND "
                     "data->>'email' = 'd@x'");
    const auto metadata = bj::parse(pool().exec(metadata_sql, {pg::uuid(type)}).one().get<std::string>(0));
    EXPECT_TRUE(metadata.as_object().contains("score")) << metadata;
    EXPECT_FALSE(metadata.as_object().contains("name")) << metadata;
    // The history holds the changed fields only.
    EXPECT_EQ(
        pool()
            .exec("SELECT COUNT(*) FROM entity_row_change_history WHERE entity_type_id = $1 AND "
                  "change_type = 'update' AND (SELECT COUNT(*) FROM jsonb_object_keys(changed_fields)) = 1",
                  {pg::uuid(type)})
            .one()
            .get<std::int64_t>(0),
        4);
  }
}

// A watch rule that fires for every changed row of a commit queues its entries with the batch,
// not each in a savepoint of its own: the entries carry a handful of transaction ids.
TEST_F(ExcelImportRoutes, AWatchRuleFiringOnEveryChangedRowQueuesThemWithTheBatch) {
  constexpr int kRows = 1200;
  const auto sheet = [&](bool active) {
    std::vector<std::vector<XlsxValue>> rows{header()};
    for (int i = 0; i < kRows; ++i) {
      const std::string n = std::to_string(i);
      rows.push_back({XlsxValue{"P " + n}, XlsxValue{"p" + n + "@x"},
                      XlsxValue{XlsxDate{1990, 1, 1 + i % 28}}, XlsxValue{active}, XlsxValue{1.0 * i}});
    }
    return zarvo_test::write_xlsx({{"People", rows}});
  };
  const Uuid type = people_type(true);
  ASSERT_EQ(commit(type, sheet(false)).status, 200);
  pool().exec(
      "INSERT INTO notification_watch_rules (user_id, name, entity_type_id, field_name, target_value, "
      "channels) "
      "VALUES ($1, 'Active', $2, 'active', 'true', '[\"gmail\",\"telegram\"]')",
      {pg::uuid(caller_), pg::uuid(type)});
  const auto answer = commit(type, sheet(true));
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(json(answer).at("updated"), kRows);
  // An entry written in a savepoint of its own carries that savepoint's transaction id.
  const auto outbox = pool()
                          .exec(
                              "SELECT COUNT(*), COUNT(DISTINCT triggering_row_id), COUNT(*) FILTER (WHERE "
                              "triggering_old_value = 'false' AND triggering_new_value = 'true'), "
                              "COUNT(DISTINCT o.xmin::text) FROM "
                              "notification_outbox o JOIN notification_watch_rules r USING (rule_id) WHERE "
                              "r.entity_type_id = $1",
                              {pg::uuid(type)})
                          .one();
  EXPECT_EQ(outbox.get<std::int64_t>(0), 2 * kRows);
  EXPECT_EQ(outbox.get<std::int64_t>(1), kRows);
  EXPECT_EQ(outbox.get<std::int64_t>(2), 2 * kRows);
  EXPECT_LT(outbox.get<std::int64_t>(3), 50) << "one per entry would be " << 2 * kRows;
}

// Seven key-matched commits of 5,000 rows at once, into one type and into seven, all succeed:
// every commit writes its rows a batch at a time, and the commits into one type take turns under
// the type's key, so one of them creates the rows and the others update them.
TEST_F(ExcelImportRoutes, SevenMatchedCommitsOfFiveThousandRowsAtOnceAllSucceed) {
  constexpr int kCommits = 7, kRows = 5000;
  std::vector<std::string> sheets;
  for (int k = 0; k < kCommits; ++k) {
    std::vector<std::vector<XlsxValue>> rows{header()};
    for (int i = 0; i < kRows; ++i) {
      const std::string n = std::to_string(i);
      rows.push_back({XlsxValue{"P " + n}, XlsxValue{"p" + n + "@x"},
                      XlsxValue{XlsxDate{1990, 1, 1 + i % 28}}, XlsxValue{true}, XlsxValue{k * 10000.0 + i}});
    }
    sheets.push_back(zarvo_test::write_xlsx({{"People", rows}}));
  }
  const auto count = [&](const std::string& sql, const Uuid& type) {
    return pool().exec(sql, {pg::uuid(type)}).one().get<std::int64_t>(0);
  };
  for (const bool one_type : {true, false}) {
    SCOPED_TRACE(one_type ? "into one type" : "into seven types");
    std::vector<Uuid> types;
    for (int k = 0; k < (one_type ? 1 : kCommits); ++k) {
      types.push_back(
          create_type((one_type ? "Shared crowd " : "Crowd of ") + std::to_string(k), kPeopleFields));
      ASSERT_EQ(call("PATCH", "/api/orchestration/entity-types/" + types.back().str(),
                     R"({"match_key_fields":["email"]})")
                    .status,
                200);
      // Seven types: each starts with the rows, so every commit updates all of them.
      if (!one_type) ASSERT_EQ(commit(types.back(), sheets[(k + 1) % kCommits]).status, 200);
    }
    std::vector<HttpAnswer> answers(kCommits);
    std::vector<std::thread> threads;
    for (int k = 0; k < kCommits; ++k)
      threads.emplace_back([&, k] { answers[k] = commit(types[one_type ? 0 : k], sheets[k]); });
    for (auto& t : threads) t.join();
    std::int64_t created = 0, updated = 0;
    for (int k = 0; k < kCommits; ++k) {
      SCOPED_TRACE(k);
      ASSERT_EQ(answers[k].status, 200) << answers[k].body;
      const auto answer = json(answers[k]);
      created += answer.at("created").as_int64();
      updated += answer.at("updated").as_int64();
      if (!one_type) EXPECT_EQ(answer.at("updated").as_int64(), kRows);
    }
    EXPECT_EQ(created, one_type ? kRows : 0);
    EXPECT_EQ(updated, one_type ? (kCommits - 1) * kRows : kCommits * kRows);
    for (const auto& type : types) {
      const auto table =
          pool()
              .exec("SELECT table_name FROM custom_entity_types WHERE entity_type_id = $1", {pg::uuid(type)})
              .one()
              .get<std::string>(0);
      EXPECT_EQ(
          count("SELECT COUNT(DISTINCT email) FROM " + pg::quote_ident(table) + " WHERE $1::uuid IS NOT NULL",
                type),
          kRows);
      EXPECT_EQ(count("SELECT COUNT(*) FROM " + pg::quote_ident(table) + " WHERE $1::uuid IS NOT NULL", type),
                kRows);
      EXPECT_EQ(count("SELECT COUNT(*) FROM entity_row_change_history WHERE entity_type_id = $1", type),
                one_type ? (kCommits - 1) * kRows : kRows);
    }
  }
}

}  // namespace
