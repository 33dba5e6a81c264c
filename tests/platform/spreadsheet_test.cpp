/*
 * Checks the workbook reader against xlsx archives that the test support code builds in memory, so
 * no fixture files are involved. Most tests make the bytes, damage them or tighten the limits, and
 * hand them to read_xlsx or check_archive. A refusal arrives as ss::Refusal, and its message is
 * compared as well, so rewording a message breaks tests here. people_book() is shared by several
 * tests: its cell positions, its sheet count and names, and the id of its second sheet are all
 * relied on further down. The date, format and column helpers are called directly, without a
 * workbook.
 */
#include "platform/spreadsheet.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <thread>
#include <vector>

#include "support/xlsx_writer.hpp"

namespace {

namespace ss = platform::spreadsheet;
using zarvo_test::XlsxDate;
using zarvo_test::XlsxFormula;
using zarvo_test::XlsxSheet;
using zarvo_test::XlsxStrings;
using zarvo_test::XlsxValue;

// Row 0 holds the headers and rows 1 and 2 the data. The last row starts with a blank and stops
// after two cells, so the used range is still four rows by six columns while cell (3, 0) has
// nothing in it. Of the two dates only the second carries a time, which decides whether a time
// part is expected in the text read back.
std::vector<XlsxSheet> people_book() {
  using V = XlsxValue;
  return {
      {"People",
       {
           {V{std::string("name")}, V{std::string("email")}, V{std::string("born")}, V{std::string("active")},
            V{std::string("score")}, V{std::string("double")}},
           {V{std::string("Ada")}, V{std::string(" A@x ")}, V{XlsxDate{1915, 12, 10}}, V{true}, V{12.5},
            V{XlsxFormula{"=E2*2", 25}}},
           {V{std::string("Grace")}, V{std::string("g@y.org")}, V{XlsxDate{1906, 12, 9, 8, 30, 0, true}},
            V{false}, V{3.0}, V{XlsxFormula{"=E3*2", 6}}},
           {V{}, V{std::string("blank name")}},
       }},
      {"Empty", {}},
  };
}

// The parameter picks how the writer stores strings; the expectations are the same for both forms,
// so the reader must hide the difference.
class SpreadsheetForms : public ::testing::TestWithParam<XlsxStrings> {};

TEST_P(SpreadsheetForms, ReadsSheetsCellsDatesAndStoredFormulaResults) {
  const auto book = ss::read_xlsx(zarvo_test::write_xlsx(people_book(), GetParam()));
  ASSERT_EQ(book.sheets.size(), 2u);
  const auto& s = book.sheets[0];
  EXPECT_EQ(s.name, "People");
  EXPECT_EQ(s.first_row, 0u);
  EXPECT_EQ(s.row_count, 4u);
  EXPECT_EQ(s.column_count, 6u);
  EXPECT_TRUE(book.sheets[1].empty());
  // Compares addresses: the lookup by name gives a pointer into book.sheets, not to a copy, so it
  // is good only as long as the book is.
  EXPECT_EQ(book.sheet("Empty"), &book.sheets[1]);

  // Rows and columns count from zero, so the spreadsheet's F2 is {1, 5}. Text and Date cells are
  // compared by text, Number and Boolean cells by number (true is 1); the other field is only a
  // filler.
  struct Expect {
    std::uint32_t row, col;
    ss::CellKind kind;
    std::string text;
    double number;
  };
  const Expect cases[] = {
      {0, 1, ss::CellKind::Text, "email", 0},
      {1, 1, ss::CellKind::Text, " A@x ", 0},
      {1, 2, ss::CellKind::Date, "1915-12-10", 0},
      {2, 2, ss::CellKind::Date, "1906-12-09T08:30:00", 0},
      {1, 3, ss::CellKind::Boolean, "", 1},
      {2, 3, ss::CellKind::Boolean, "", 0},
      {1, 4, ss::CellKind::Number, "", 12.5},
      {1, 5, ss::CellKind::Number, "", 25},  // the stored result, not a recalculation
      {2, 5, ss::CellKind::Number, "", 6},
  };
  for (const auto& e : cases) {
    SCOPED_TRACE(std::to_string(e.row) + "," + std::to_string(e.col));
    const auto* c = s.cell(e.row, e.col);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->kind, e.kind);
    if (e.kind == ss::CellKind::Text || e.kind == ss::CellKind::Date) EXPECT_EQ(c->text, e.text);
    if (e.kind == ss::CellKind::Number || e.kind == ss::CellKind::Boolean) EXPECT_EQ(c->number, e.number);
  }
  // A blank inside the used range and a position beyond it both give a null pointer, so a caller
  // has to test the result before using it.
  EXPECT_EQ(s.cell(3, 0), nullptr);
  EXPECT_EQ(s.cell(9, 9), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Strings, SpreadsheetForms,
                         ::testing::Values(XlsxStrings::Shared, XlsxStrings::Inline));

// A stored result of 0 must still give a cell: zero is a value here and not a sign that the cell
// is absent.
TEST(Spreadsheet, FormulaWithoutStoredResultIsEmptyNotCalculated) {
  auto bytes = zarvo_test::write_xlsx({{"S", {{XlsxValue{2.0}, XlsxValue{XlsxFormula{"=A1*2", 0}}}}}});
  const auto book = ss::read_xlsx(bytes);
  const auto* c = book.sheets[0].cell(0, 1);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->number, 0);  // the writer stored 0: kept as it is, although A1*2 is 4
}

TEST(Spreadsheet, OtherFormatsAreRefusedByName) {
  struct Case {
    std::string bytes;
    std::string names;
  };
  // read_xlsx gets bytes and no file name, so the format has to be told from the content alone.
  // The messages are searched for a fragment, which is why the xls entry can stop before the end
  // of its sentence.
  const Case cases[] = {
      {"name,email\nAda,a@x\n", "this file is csv or plain text."},
      {std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(100, '\0'), "this file is xls"},
      {"%PDF-1.4\n", "this file is pdf."},
      {"", "this file is an empty file."},
      {"<html></html>", "this file is xml or html."},
  };
  for (const auto& c : cases) {
    try {
      ss::read_xlsx(c.bytes);
      ADD_FAILURE() << "read " << c.names;
    } catch (const ss::Refusal& r) {
      EXPECT_NE(std::string(r.what()).find("Only xlsx workbooks can be imported; " + c.names),
                std::string::npos)
          << r.what();
    }
  }
}

TEST(Spreadsheet, ZipBombIsRefusedFromItsDirectoryWithoutInflating) {
  const std::string bomb = zarvo_test::zero_bomb_zip(200ull << 20);
  // 200 MiB of zeros pack into less than 1 MiB, so the size of the archive itself gives no hint;
  // only the sizes it declares do.
  EXPECT_LT(bomb.size(), 1u * 1024 * 1024);
  try {
    ss::check_archive(bomb);
    FAIL() << "accepted";
  } catch (const ss::Refusal& r) {
    // The exact text also pins the default limit of 64 MiB; changing that default means changing
    // this line.
    EXPECT_STREQ(r.what(), "The workbook inflates to more than 64 MiB; it is refused before reading.");
  }
  EXPECT_THROW(ss::read_xlsx(bomb), ss::Refusal);
}

// A part whose directory entry understates its size is caught while inflating, at the limit.
TEST(Spreadsheet, PartLargerThanItsDirectoryStatesIsRefused) {
  // 80 MiB is above the default limit of 64 MiB, but after the patch the archive claims only 1000
  // bytes, so a check of the declared sizes alone would let it pass.
  std::string bomb = zarvo_test::zero_bomb_zip(80ull << 20);
  // Patch the uncompressed size in the local header (offset 22) and the central entry (24).
  const std::uint32_t small = 1000;
  // The first local header lies at the very start of the archive, so its field offset is also the
  // offset in the string. The bytes are copied in host order, which fits ZIP's little-endian
  // fields on a little-endian machine.
  std::memcpy(&bomb[22], &small, 4);
  const auto central = bomb.find(std::string("PK\x01\x02", 4));
  ASSERT_NE(central, std::string::npos);
  std::memcpy(&bomb[central + 24], &small, 4);
  try {
    const auto check = ss::check_archive(bomb);
    FAIL() << "accepted, inflated " << check.inflated_bytes;
  } catch (const ss::Refusal& r) {
    // Either wording will do: the excess may be noticed as too much output or as a stream that
    // doesn't match its entry.
    EXPECT_TRUE(std::string(r.what()).find("larger than its archive states") != std::string::npos ||
                std::string(r.what()).find("damaged") != std::string::npos)
        << r.what();
  }
  // 2 MiB is far below the default limit, so this refusal can only come from the 1 MiB limit
  // passed in.
  ss::Limits tight;
  tight.max_inflated_bytes = 1u << 20;
  EXPECT_THROW(ss::check_archive(zarvo_test::zero_bomb_zip(2u << 20), tight), ss::Refusal);
}

// The XML reader behind the check aborts on a part cut inside an attribute name: such a part,
// and any part with a document type, is refused by the archive check before it is parsed.
TEST(Spreadsheet, MalformedOrDoctypeXmlPartsAreRefusedBeforeParsing) {
  const auto parts = zarvo_test::zip_parts(zarvo_test::write_xlsx(people_book()));
  // The change is a plain function pointer, so the lambdas below can't capture anything.
  struct Case {
    std::string part;
    std::string (*change)(std::string);
  };
  // The first cut keeps six characters from the match, leaving the part to end in "sheetI", inside
  // the attribute name. The second drops the latter half of the sheet.
  const Case cases[] = {
      {"xl/workbook.xml", [](std::string x) { return x.substr(0, x.find("sheetId=\"2\"") + 6); }},
      {"xl/worksheets/sheet1.xml", [](std::string x) { return x.substr(0, x.size() / 2); }},
      {"xl/sharedStrings.xml",
       [](std::string x) {
         // The document type goes right after the XML declaration, where XML allows one, so the
         // rest of the part stays well-formed. Its entity b would expand to four times eight
         // characters, 32 in all.
         return x.insert(x.find("?>") + 2,
                         "<!DOCTYPE sst [<!ENTITY a \"aaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>");
       }},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy, so only one part is damaged at a time.
    auto changed = parts;
    bool found = false;
    for (auto& [name, data] : changed)
      if (name == c.part) {
        data = c.change(data);
        found = true;
      }
    // Without this, a part renamed by the writer would leave the archive unchanged and the case
    // would test nothing.
    ASSERT_TRUE(found) << c.part;
    try {
      ss::read_xlsx(zarvo_test::zip_of(changed));
      ADD_FAILURE() << c.part << " was read";
    } catch (const ss::Refusal& r) {
      EXPECT_EQ(std::string(r.what()), "The workbook part " + c.part + " is not well-formed XML.");
    }
  }
  // The control: the same parts zipped again unchanged are read, so the refusals above come from
  // the edits and not from the repacking.
  EXPECT_NO_THROW(ss::read_xlsx(zarvo_test::zip_of(parts)));
}

TEST(Spreadsheet, RowAndColumnLimitsRefuseTheSheet) {
  std::vector<std::vector<XlsxValue>> rows(6, {XlsxValue{1.0}});
  const auto tall = zarvo_test::write_xlsx({{"Tall", rows}});
  ss::Limits limits;
  limits.max_rows = 5;
  try {
    ss::read_xlsx(tall, limits);
    FAIL();
  } catch (const ss::Refusal& r) {
    EXPECT_STREQ(r.what(), "Sheet 'Tall' has more than 5 rows.");
  }
  // Goes back to the defaults so that the row limit of 5 doesn't carry over into the column check.
  limits = {};
  limits.max_columns = 3;
  const auto wide = zarvo_test::write_xlsx({{"Wide", {std::vector<XlsxValue>(4, XlsxValue{1.0})}}});
  try {
    ss::read_xlsx(wide, limits);
    FAIL();
  } catch (const ss::Refusal& r) {
    EXPECT_STREQ(r.what(), "Sheet 'Wide' has more than 3 columns.");
  }
  // The six rows that were one too many for the limit of 5 are fine under the defaults.
  EXPECT_NO_THROW(ss::read_xlsx(tall));
}

TEST(Spreadsheet, SerialDatesAndFormatCodes) {
  struct Case {
    double serial;
    ss::DateParts parts;
    const char* iso;
  };
  // Day 60 is 29 February 1900, a day that never was but that the 1900 date system counts, so 1
  // March is 61. The fraction is the part of the day gone by: 0.75 of 24 hours is 18:00.
  const Case cases[] = {
      {1, ss::DateParts::Date, "1900-01-01"},     {59, ss::DateParts::Date, "1900-02-28"},
      {60, ss::DateParts::Date, "1900-02-29"},    {61, ss::DateParts::Date, "1900-03-01"},
      {45352, ss::DateParts::Date, "2024-03-01"}, {45352.75, ss::DateParts::DateTime, "2024-03-01T18:00:00"},
      {0.5, ss::DateParts::Time, "12:00:00"},     {2958465, ss::DateParts::Date, "9999-12-31"},
  };
  for (const auto& c : cases) EXPECT_EQ(ss::iso_from_serial(c.serial, c.parts), c.iso) << c.serial;
  // One day past 9999-12-31 gives no value instead of a five-digit year, and neither does a
  // negative serial.
  EXPECT_EQ(ss::iso_from_serial(2958466, ss::DateParts::Date), std::nullopt);
  EXPECT_EQ(ss::iso_from_serial(-1, ss::DateParts::Date), std::nullopt);

  EXPECT_EQ(ss::date_parts_of_format("yyyy-mm-dd"), ss::DateParts::Date);
  EXPECT_EQ(ss::date_parts_of_format("d/m/yy h:mm"), ss::DateParts::DateTime);
  EXPECT_EQ(ss::date_parts_of_format("[h]:mm"), ss::DateParts::Time);
  EXPECT_EQ(ss::date_parts_of_format("0.00"), std::nullopt);
  EXPECT_EQ(ss::date_parts_of_format("General"), std::nullopt);
  // Letters inside quotes are literal text and [Red] is a colour, so the d in either must not make
  // a number format look like a date, whereas [h] above does count as time.
  EXPECT_EQ(ss::date_parts_of_format("\"day\" 0"), std::nullopt);
  EXPECT_EQ(ss::date_parts_of_format("[Red]0.00"), std::nullopt);
  // The index is zero-based. One letter covers 26 columns and two cover 676 more, so index 701 is
  // the last with two letters.
  EXPECT_EQ(ss::column_letters(0), "A");
  EXPECT_EQ(ss::column_letters(26), "AA");
  EXPECT_EQ(ss::column_letters(701), "ZZ");
}

// Workbooks read at once on many threads, each time in a fresh process (so that every read is
// among the first of the process), all come out whole.
TEST(Spreadsheet, WorkbooksReadAtOnceInAFreshProcessAllComeOutWhole) {
  // In this style the death test's child runs the test binary anew instead of carrying on from a
  // bare fork, so nothing the parent has already initialised is inherited.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string bytes = zarvo_test::write_xlsx(people_book());
  constexpr int kThreads = 8;
  for (int round = 0; round < 10; ++round) {
    // The exit code carries the verdict out of the child: 0 only if all eight readers got a whole
    // workbook. An exception that leaves a reader thread ends the child abnormally, which fails
    // the round too.
    EXPECT_EXIT(
        {
          std::latch start(kThreads);
          std::atomic<int> whole{0};
          std::vector<std::thread> readers;
          for (int i = 0; i < kThreads; ++i)
            readers.emplace_back([&] {
              // Holds every reader until all eight have arrived, so that the first reads overlap
              // instead of following one another.
              start.arrive_and_wait();
              const auto book = ss::read_xlsx(bytes);
              if (book.sheets.size() == 2 && book.sheets[0].name == "People") ++whole;
            });
          for (auto& r : readers) r.join();
          std::_Exit(whole == kThreads ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << "round " << round;
  }
}

}  // namespace
