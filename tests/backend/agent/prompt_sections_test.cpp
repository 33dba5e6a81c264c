// The system prompt over a real database: the entity schemas and focused rows sections, the
// joined prompt of a fixture user against its reviewed text, and the sizes it logs.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "agent/context/prompt.hpp"
#include "error.hpp"
#include "platform/json.hpp"
#include "services/entities/entity_type_service.hpp"
#include "services/rows/entity_row_service.hpp"
#include "support/log_capture.hpp"
#include "support/pg_harness.hpp"
#include "support/test_util.hpp"

namespace {

namespace bj = boost::json;
namespace pg = platform::pg;
namespace fs = std::filesystem;
namespace prompt = zarvo_backend::agent::prompt;
namespace type_store = zarvo_backend::services::entity_type_service;
namespace rows = zarvo_backend::services::entity_row_service;
using platform::Uuid;
using prompt::AgentContextScope;
using prompt::ToolNames;

// Checks the system prompt built from database content: the schemas section, the focused rows
// section, the joined text and the log lines about their sizes. Tests create users, types and rows
// through the suite's helpers, call a builder with a scope and tool names, and compare the text
// with strings spelled out here. Rows of a second user are mixed in to show that they stay out.
// The last test compares a whole prompt with a stored file, after masking the parts that change
// from run to run.
constexpr std::string_view kSeparator = "\n\n---\n\n";

// The parse result is dereferenced unchecked, so `text` must be a well-formed UUID literal.
Uuid id(std::string_view text) {
  return *Uuid::parse(text);
}

// Counts matches that do not overlap, since the search goes on behind each match. `part` must not
// be empty, or the position would never advance.
std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size()))
    ++n;
  return n;
}

// The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The file under the source tree's tests/backend/agent, found upward from the test program.
fs::path fixture(std::string_view name) {
  // Starting from the running program rather than the working folder lets the test be started from
  // anywhere. The climb ends before the root folder, and the nearest match wins.
  for (fs::path dir = fs::read_symlink("/proc/self/exe").parent_path();
       !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
    fs::path candidate = dir / "tests" / "backend" / "agent" / name;
    if (fs::exists(candidate)) return candidate;
  }
  // This records a failure but does not stop the test; the caller goes on with an empty path.
  ADD_FAILURE() << "fixture " << name << " not found";
  return {};
}

// The shared helpers write the tables directly, so tests can store shapes such as field
// definitions that are no list. `native_type` goes through the services, which also set up the
// type's own table. Create the user first, then the type, then its rows, as each step needs the id
// from the one before.
class PromptSectionsTest : public zarvo_test::DatabaseSuite {
 protected:
  static Uuid new_user() {
    const Uuid user = Uuid::v4();
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
    return user;
  }

  // A type whose rows live in the shared row table.
  static Uuid shared_type(const Uuid& user, std::string name, std::optional<std::string> description,
                          std::string_view fields, std::optional<Uuid> fixed = std::nullopt) {
    // A fixed id keeps the prompt text the same from run to run; without one the id is random and
    // the test must build its expectation from the returned value.
    const Uuid type = fixed.value_or(Uuid::v4());
    pool().exec(
        "INSERT INTO custom_entity_types (entity_type_id, user_id, name, description, field_definitions) "
        "VALUES ($1, $2, $3, $4, $5)",
        {pg::uuid(type), pg::uuid(user), pg::text(name), pg::text(description), pg::jsonb(fields)});
    return type;
  }

  // The row's user is independent of the type's owner, which lets a test put a foreign row into
  // somebody else's type.
  static Uuid shared_row(const Uuid& user, const Uuid& type, std::string_view data,
                         std::string_view metadata = "{}", std::optional<Uuid> fixed = std::nullopt) {
    const Uuid row = fixed.value_or(Uuid::v4());
    pool().exec(
        "INSERT INTO custom_entity_rows (row_id, entity_type_id, user_id, data, field_metadata) "
        "VALUES ($1, $2, $3, $4, $5)",
        {pg::uuid(row), pg::uuid(type), pg::uuid(user), pg::jsonb(data), pg::jsonb(metadata)});
    return row;
  }

  // A type with its own native table, holding `row_count` rows.
  static Uuid native_type(const Uuid& user, std::string name, std::optional<std::string> description,
                          std::string_view fields, int row_count) {
    // The service picks the id and takes no fixed one, so text that holds it has to be masked
    // before it is compared with a file.
    const auto type = type_store::create_entity_type_with_group(
        pool(), user, {std::move(name), std::move(description), platform::json::parse_value(fields)},
        std::nullopt);
    for (int i = 0; i < row_count; ++i)
      rows::create_entity_row(pool(), user, type.entity_type_id,
                              {bj::object{{"Name", "account " + std::to_string(i)}}, std::nullopt}, "agent");
    return type.entity_type_id;
  }

  static std::string schemas(const Uuid& user, const AgentContextScope& scope, const ToolNames& tools) {
    return prompt::build_entity_schemas_section(pool(), user, scope, tools);
  }
  // Sets the id list even when it is empty, so an empty list can be tested apart from a scope
  // whose list was never set.
  static std::string focused(const Uuid& user, std::vector<Uuid> ids) {
    AgentContextScope scope;
    scope.input_row_ids = std::move(ids);
    return prompt::build_focused_rows_section(pool(), user, scope);
  }
};

// ---- Entity schemas -----------------------------------------------------------------------------

constexpr std::string_view kSchemasHead =
    "## Available Data Schemas\n\nThese are the entity types (data tables) you can work with. Each line "
    "shows:\n"
    "`### <name> (<uuid>) — <row_count> rows, <field_count> fields`.\n\n";
// Both paragraphs end in a space because the reading hint, if there is one, follows on the same
// line; without a hint that space stays before the blank line.
constexpr std::string_view kWithGetType =
    "**The field definitions are NOT inlined here to save context.** Before you write to a type or need to "
    "reason about its fields, call `get_entity_type` with the UUID — it returns the full field list with "
    "types, "
    "required flags, validation rules, options, and hints. ";
constexpr std::string_view kWithoutGetType =
    "**The field definitions are NOT inlined here to save context.** Field metadata is not available through "
    "your current tool set; work from the names and counts below and ask the user when fields matter. ";

TEST_F(PromptSectionsTest, WordingFollowsTheReadingToolsPresent) {
  const Uuid user = new_user();
  // No rows, fields or description, so the type's block is the same in each case and only the
  // paragraph above it varies.
  const Uuid type = shared_type(user, "Leads", std::nullopt, "[]");
  const std::string block = "### Leads (`" + type.str() + "`) — 0 rows, 0 fields\n\n";
  struct Case {
    ToolNames tools;
    std::string paragraph;
  };
  auto hint = [](std::string names) {
    return "For reading, prefer " + names +
           " which will tell you about relevant fields implicitly in their results.\n\n";
  };
  // Tool names match by exact case, so "Query_Rows" gives no hint. The hint names the tools in a
  // fixed order, query_rows, fulltext_search, search_rows, however the case lists them, and
  // `list_rows` is not mentioned.
  const std::vector<Case> cases = {
      {{}, std::string(kWithoutGetType) + "\n\n"},
      {{"get_entity_type"}, std::string(kWithGetType) + "\n\n"},
      {{"Get_Entity_Type", "Query_Rows"}, std::string(kWithoutGetType) + "\n\n"},
      {{"query_rows"}, std::string(kWithoutGetType) + hint("query_rows")},
      {{"fulltext_search"}, std::string(kWithoutGetType) + hint("fulltext_search")},
      {{"search_rows"}, std::string(kWithoutGetType) + hint("search_rows")},
      {{"search_rows", "query_rows"}, std::string(kWithoutGetType) + hint("query_rows / search_rows")},
      {{"search_rows", "fulltext_search"},
       std::string(kWithoutGetType) + hint("fulltext_search / search_rows")},
      {{"fulltext_search", "query_rows"},
       std::string(kWithoutGetType) + hint("query_rows / fulltext_search")},
      {{"get_entity_type", "search_rows", "fulltext_search", "query_rows", "list_rows"},
       std::string(kWithGetType) + hint("query_rows / fulltext_search / search_rows")},
  };
  for (const auto& c : cases) {
    // The joined names serve as the failure message, to tell which case broke.
    std::string names;
    for (const auto& n : c.tools) names += n + " ";
    EXPECT_EQ(schemas(user, {}, c.tools), std::string(kSchemasHead) + c.paragraph + block) << names;
  }
}

TEST_F(PromptSectionsTest, ScopeFilterCountsDescriptionsAndWriteTargets) {
  const Uuid user = new_user();
  const Uuid other = new_user();
  // Exactly 120 characters, the longest description that is shown uncut; one more, as in type B,
  // brings the cut and the "…".
  const std::string d120 = std::string(60, 'e') + std::string(60, 'x');
  // 120 characters but 240 bytes. It is uncut for type E and cut for D, which has one more, so the
  // limit counts characters and a cut cannot split an "é".
  std::string accented120;
  for (int i = 0; i < 120; ++i) accented120 += "é";
  // With its surrounding blanks the description is 123 characters long, but they are trimmed
  // before the length is checked, so no "…" appears.
  const Uuid a = shared_type(user, "A exact", "  " + d120 + "\n", R"([{"name":"x"},{"name":"y"}])");
  const Uuid b = shared_type(user, "B long", d120 + "Z", R"([{"name":"created_at","default_column":true}])");
  // A description of blanks alone leaves out its line, and field definitions that are no list
  // count as 0 fields.
  const Uuid c = shared_type(user, "C blank", " \t\n ", R"({"name":"not a list"})");
  // Only a `default_column` that is the boolean true takes an entry out of the count. Of the four
  // entries, `c` drops out, while `a`, `b` with the string "true", and the bare string "odd"
  // remain, giving 3.
  const Uuid d = shared_type(user, "D accented", accented120 + "é",
                             R"([{"name":"a","default_column":false},{"name":"b","default_column":"true"},
                                 {"name":"c","default_column":true},"odd"])");
  const Uuid e = native_type(user, "E native", accented120, R"([{"name":"Name","field_type":"text"}])", 3);
  shared_type(other, "Foreign", std::nullopt, "[]");
  for (int i = 0; i < 2; ++i) shared_row(user, a, R"({"x":1})");
  // A row of another user in type A must not be counted, so its block still says 2 rows.
  shared_row(other, a, R"({"x":2})");

  const std::string head = std::string(kSchemasHead) + std::string(kWithoutGetType) + "\n\n";
  const std::string block_a = "### A exact (`" + a.str() + "`) — 2 rows, 2 fields\n" + d120 + "\n\n";
  const std::string block_b = "### B long (`" + b.str() + "`) — 0 rows, 0 fields\n" + d120 + "…\n\n";
  const std::string block_c = "### C blank (`" + c.str() + "`) — 0 rows, 0 fields\n\n";
  const std::string block_d =
      "### D accented (`" + d.str() + "`) — 0 rows, 3 fields\n" + accented120 + "…\n\n";
  const std::string block_e = "### E native (`" + e.str() + "`) — 3 rows, 1 fields\n" + accented120 + "\n\n";
  const std::string target = "**Write target** — you can create/update rows here.\n";
  // A block ends in two line breaks. Inserting before the last one puts the target line directly
  // under the block's text and keeps the blank line that ends the block.
  auto with_target = [&](std::string block) { return block.insert(block.size() - 1, target); };

  struct Case {
    std::vector<Uuid> inputs, outputs;
    std::string expected;
  };
  // Two empty lists show every type of the user, none marked as a write target. Otherwise the
  // section holds the types in either list: `a`, named in both, appears once with the target line,
  // and the order is that of the full listing, not of the scope.
  const std::vector<Case> cases = {
      {{}, {}, head + block_a + block_b + block_c + block_d + block_e},
      {{a}, {}, head + block_a},
      {{}, {e}, head + with_target(block_e)},
      {{c, a}, {e, a}, head + with_target(block_a) + block_c + with_target(block_e)},
      // Lists naming no type of the user: no section at all.
      {{Uuid::v4()}, {}, ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    AgentContextScope scope;
    scope.input_entity_type_ids = cases[i].inputs;
    scope.output_entity_type_ids = cases[i].outputs;
    EXPECT_EQ(schemas(user, scope, {}), cases[i].expected) << "case " << i;
  }
}

TEST_F(PromptSectionsTest, NoTypesMeansNoSectionAndNoSeparator) {
  const Uuid user = new_user();
  zarvo_test::LogCapture logs;
  // The base ends in blanks and line breaks, which are trimmed, so exactly one blank line stands
  // between "Base." and the tool hints.
  const std::string text = prompt::build_system_prompt(pool(), user, {}, "Base.\n\n  \t\n", {});
  EXPECT_TRUE(text.starts_with("Base.\n\n" + prompt::platform_tool_hints({})));
  // With no schemas and no rows, the one separator left is that before the date; an empty section
  // must not leave its separator behind.
  EXPECT_EQ(count_of(text, kSeparator), 1u);
  EXPECT_NE(text.find(std::string(kSeparator) + "## Current Date\n\n"), std::string::npos);
  EXPECT_EQ(text.find("## Available Data Schemas"), std::string::npos);
  EXPECT_FALSE(logs.contains("entity schemas section built"));
  EXPECT_TRUE(logs.contains("system prompt built"));
  // The sizes of the absent sections are still logged, as 0.
  EXPECT_TRUE(logs.contains("schemas_chars=0 rows_chars=0"));

  // An empty base leaves section 1 starting with the blank line.
  EXPECT_TRUE(
      prompt::build_system_prompt(pool(), user, {}, "", {}).starts_with("\n\n## Never Pass Placeholders"));
}

TEST_F(PromptSectionsTest, LogsTheTenLargestTypeBlocks) {
  const Uuid user = new_user();
  // Descriptions grow from 0 to 11 letters, so no two blocks are the same size. `Tl` has 70 bytes
  // plus 11 letters and a line break, 82 in all; `Tc` has 70 + 2 + 1 = 73 and is the tenth and
  // last one listed.
  for (int i = 0; i < 12; ++i)
    shared_type(user, "T" + std::string(1, static_cast<char>('a' + i)),
                std::string(static_cast<std::size_t>(i), 'd'), "[]");
  zarvo_test::LogCapture logs;
  const std::string section = schemas(user, {}, {});
  ASSERT_FALSE(section.empty());
  // A block is 70 bytes plus its description line; Ta (empty description) and Tb are the two smallest.
  EXPECT_TRUE(logs.contains(
      "entity schemas section built type_count=12 top_types=[(\"Tl\", 82), (\"Tk\", 81), (\"Tj\", 80), "
      "(\"Ti\", 79), (\"Th\", 78), (\"Tg\", 77), (\"Tf\", 76), (\"Te\", 75), (\"Td\", 74), (\"Tc\", 73)]"));
}

TEST_F(PromptSectionsTest, ATypeListingFailureFailsTheWholePrompt) {
  // A database without the schema: the type listing fails with a database error.
  zarvo_test::TestDatabase bare(false);
  zarvo_test::LogCapture logs;
  try {
    // The error must reach the caller; a prompt that silently lacked its schemas would hide the
    // failure from the model and the user.
    prompt::build_system_prompt(bare.pool(), Uuid::v4(), {}, "Base", {});
    // Reached only when nothing was thrown. It raises no exception itself, so the handler below
    // does not catch it.
    ADD_FAILURE() << "no error";
  } catch (const zarvo_backend::error::AppError& e) {
    EXPECT_EQ(e.kind(), zarvo_backend::error::AppError::Kind::Database);
    // The table name in the text shows that the type listing failed and not some other query.
    EXPECT_NE(e.text().find("custom_entity_types"), std::string::npos) << e.text();
  }
  EXPECT_FALSE(logs.contains("system prompt built"));
}

// ---- Focused rows -------------------------------------------------------------------------------

TEST_F(PromptSectionsTest, FocusedRowsWordingMissingAndForeignRows) {
  const Uuid user = new_user();
  const Uuid other = new_user();
  const Uuid type = shared_type(user, "Deals", std::nullopt, "[]");
  // The data covers what rendering could get wrong: keys out of order, a nested array, an empty
  // object, a letter beyond ASCII and a quote. Keys come out sorted with two spaces of indent, "ü"
  // stays as it is and the quote is escaped.
  const Uuid row = shared_row(user, type, R"({"b":[1,{}],"a":"ü\"q"})");
  const Uuid foreign_type = shared_type(other, "Theirs", std::nullopt, "[]");
  // This row exists but belongs to another user. It must read exactly like the missing id, so that
  // the prompt does not reveal that it exists.
  const Uuid foreign = shared_row(other, foreign_type, R"({"x":1})");
  const Uuid missing = Uuid::v4();

  const std::string block =
      "### Deals (row `" + row.str() +
      "`)\n```json\n{\n  \"a\": \"ü\\\"q\",\n  \"b\": [\n    1,\n    {}\n  ]\n}\n```\n\n";
  EXPECT_EQ(
      focused(user, {row}),
      "## Focused Data\n\nThe user is looking at the following specific data. Use this context to answer "
      "their questions:\n\n" +
          block);
  // The number of rows counts the ids asked for, found or not, and the entries follow the order of
  // those ids.
  EXPECT_EQ(
      focused(user, {missing, row, foreign}),
      "## Focused Data\n\nThe user is looking at a set of 3 rows (e.g. the result of a filter). Use this "
      "context to answer their questions:\n\nRow `" +
          missing.str() + "`: not found or not accessible.\n\n" + block + "Row `" + foreign.str() +
          "`: not found or not accessible.\n\n");
  // An empty list and, below, a list never set both give no section, not even its heading.
  EXPECT_EQ(focused(user, {}), "");
  AgentContextScope none;
  EXPECT_EQ(prompt::build_focused_rows_section(pool(), user, none), "");
}

TEST_F(PromptSectionsTest, TheWalkStopsOnceTheSectionReachedItsBudget) {
  const Uuid user = new_user();
  const Uuid type = shared_type(user, "Docs", std::nullopt, "[]");
  const std::string body(25'000, 'x');
  std::vector<Uuid> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(shared_row(user, type, R"({"body":")" + body + "\"}"));

  // Two rows (about 50 kB) fit whole; the third is rendered past the budget; the fourth is left.
  const std::string over = focused(user, ids);
  // The budget is checked between rows, not within one, so the row that crosses it is still
  // rendered whole and the section may end up larger than the budget.
  EXPECT_EQ(count_of(over, "### Docs (row `"), 3u);
  EXPECT_GT(over.size(), prompt::kFocusedRowsBudget);
  EXPECT_TRUE(
      over.ends_with("\n\n_Showing 3 of 4 rows (system-prompt size limit reached). The remaining rows are "
                     "in scope — use query_rows to fetch them._\n"));
  // The row left out must not show up at all, not even by its id; the closing notice gives only
  // the numbers.
  EXPECT_EQ(over.find(ids[3].str()), std::string::npos);

  // A missing id counts as processed.
  const std::string with_missing = focused(user, {ids[0], ids[1], ids[2], Uuid::v4(), ids[3]});
  EXPECT_TRUE(
      with_missing.ends_with("_Showing 3 of 5 rows (system-prompt size limit reached). The remaining rows "
                             "are in scope — use query_rows to fetch them._\n"));

  // The same rows without the third stay below the budget, so no notice is added.
  const std::string fits = focused(user, {ids[0], ids[1]});
  EXPECT_EQ(count_of(fits, "### Docs (row `"), 2u);
  EXPECT_EQ(fits.find("_Showing"), std::string::npos);
}

// ---- The whole prompt ---------------------------------------------------------------------------

TEST_F(PromptSectionsTest, TheFixtureUsersPromptEqualsItsReviewedText) {
  const Uuid user = new_user();
  const Uuid other = new_user();
  const Uuid accounts = native_type(user, "Accounts", "Companies we sell to; one row per legal entity.",
                                    R"([{"name":"Name","field_type":"text","required":true},
                                        {"name":"Tier","field_type":"select","options":["gold","silver"]},
                                        {"name":"Created","field_type":"datetime","default_column":true}])",
                                    3);
  // Trimmed, this description has 132 characters, more than the 120 that are shown, so the stored
  // text also covers a cut description. Of the four fields, `updated_at` is a default column and
  // is not counted.
  const Uuid deals =
      shared_type(user, "Deals",
                  "  Open opportunities with their stage, amount and the account they belong to — "
                  "kept up to date by the sales team every Monday morning.  ",
                  R"([{"name":"Title","field_type":"text"},{"name":"Stage","field_type":"select"},
                                     {"name":"Amount","field_type":"number"},
                                     {"name":"updated_at","field_type":"datetime","default_column":true}])",
                  id("0b7e3c1a-5d2f-4e8a-9c61-1f2d3e4a5b6c"));
  // The definitions are an object and no list, and there is no description, so the block consists
  // of its heading line with 0 fields.
  const Uuid notes = shared_type(user, "Notes", std::nullopt, R"({"legacy":true})",
                                 id("5a1c9e2b-7f3d-4b6a-8e0c-2d4f6a8b0c1e"));
  (void)notes;
  const Uuid first =
      shared_row(user, deals, R"({"Title":"Renewal — Café Zoë","Stage":"won","Amount":12500.5})",
                 R"({"Amount":{"source":"agent","source_id":null,"confidence":0.8,
                                    "updated_at":"2026-03-01T08:15:30+00:00","updated_by":"agent"}})",
                 id("9d8c7b6a-5f4e-4d3c-8b2a-1a0b9c8d7e6f"));
  const Uuid second = shared_row(user, deals, R"({"Title":"Pilot \"blue\"","Stage":"open","Amount":null})",
                                 "{}", id("1e2d3c4b-5a69-4788-8a9b-0c1d2e3f4a5b"));
  // Owned by another user but listed among the focused rows, so the prompt must say it was not
  // found and must not show its data.
  const Uuid hidden = shared_row(other, shared_type(other, "Theirs", std::nullopt, "[]"), R"({"secret":1})",
                                 "{}", id("7c6b5a49-3827-4165-9f4e-3d2c1b0a9f8e"));
  // Not among the focused rows; it only raises the row count of Deals to 3.
  shared_row(user, deals, R"({"Title":"Third","Stage":"lost","Amount":0})");

  AgentContextScope scope;
  // Deals is named only as an output below, which is enough to list it; the log line further down
  // therefore reports three types.
  scope.input_entity_type_ids = {accounts, notes};
  scope.output_entity_type_ids = {deals};
  scope.input_row_ids = std::vector<Uuid>{first, second, hidden};
  // One name has a space and the other starts with a letter beyond ASCII, so the stored text shows
  // how such paths are written.
  scope.input_files = {"/home/pat/deals/Q3 report.md", "/home/pat/deals/Ärger.txt"};
  scope.input_folders = {"/home/pat/deals"};
  scope.scope_to_paths = true;

  const ToolNames tools = prompt::available_tool_names(
      std::vector<std::string>{"get_entity_type", "query_rows", "fulltext_search", "list_rows", "create_row",
                               "update_row", "read_file", "grep"},
      false);

  zarvo_test::LogCapture logs;
  // The times before and after enclose the build. If midnight UTC falls in between, the prompt may
  // carry either day, so both are accepted below.
  const auto before = std::chrono::system_clock::now();
  std::string text = prompt::build_system_prompt(pool(), user, scope, prompt::identity_prose() + "\n", tools);
  const auto after = std::chrono::system_clock::now();

  // The sizes logged are those of the text as built.
  const std::size_t base_end = text.find(kSeparator);
  const std::size_t schemas_start = text.find("## Available Data Schemas");
  const std::size_t rows_start = text.find("## Focused Data");
  // Stops the test here, since the sums below would make no sense with a position that was not
  // found.
  ASSERT_NE(rows_start, std::string::npos);
  // The schemas end where the separator before the rows begins, hence the subtraction of its
  // length. The token estimate is bytes divided by 3.5, rounded to the nearest whole number: 100
  // bytes give (400 + 7) / 14 = 29.
  EXPECT_TRUE(logs.contains("system prompt built base_chars=" + std::to_string(base_end) + " schemas_chars=" +
                            std::to_string(rows_start - kSeparator.size() - schemas_start) +
                            " rows_chars=" + std::to_string(text.find(kSeparator, rows_start) - rows_start) +
                            " total_chars=" + std::to_string(text.size()) +
                            " estimated_tokens=" + std::to_string((text.size() * 4 + 7) / 14)));
  EXPECT_TRUE(logs.contains("entity schemas section built type_count=3 top_types=[(\"Deals\", "));
  // Four separators join five parts, so an empty or doubled part would change the count.
  EXPECT_EQ(count_of(text, kSeparator), 4u);

  // The date is masked after checking it is today's UTC date.
  const std::string date_head = "## Current Date\n\n";
  const std::size_t at = text.find(date_head);
  ASSERT_NE(at, std::string::npos);
  // Ten characters are the length of a date written YYYY-MM-DD; the mask put in its place below is
  // just as long.
  const std::string date = text.substr(at + date_head.size(), 10);
  EXPECT_TRUE(date_head + date == prompt::current_date_section(before) ||
              date_head + date == prompt::current_date_section(after))
      << date;
  text.replace(at + date_head.size(), 10, "YYYY-MM-DD");
  // The one type id here that the service chose itself; the other types and the focused rows have
  // fixed ids and stay readable in the stored text.
  replace_all(text, accounts.str(), "<accounts-type-id>");

  const fs::path golden = fixture("prompt_golden.md");
  const std::string expected = zarvo_test::read_file(golden);
  // A plain comparison instead of EXPECT_EQ keeps two long texts out of the test output. The text
  // goes to a file with the masks already applied, so it can be compared directly with the stored
  // one; a later failing run overwrites it.
  if (text != expected) {
    const fs::path actual = fs::temp_directory_path() / "zarvo-prompt-golden.actual.md";
    zarvo_test::write_file(actual, text);
    ADD_FAILURE() << "the prompt differs from " << golden << "; it was written to " << actual;
  }
}

}  // namespace
