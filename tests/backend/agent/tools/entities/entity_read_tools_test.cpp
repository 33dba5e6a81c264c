// The read tools through the default registry: scope guards, the input-row restriction, the
// answers' exact text, paging and projection of list_rows and the search of search_rows.
#include "entity_tools_support.hpp"

namespace zarvo_entity_tools_test {
namespace {

using Reads = EntityTools;

// The order of the fields matters: the message about an unknown column lists them as "title,
// pages". Neither is required, so tests can add rows with a title alone.
constexpr const char* kBooks = R"([{"name":"title","field_type":"text","required":false},)"
                               R"({"name":"pages","field_type":"integer","required":false}])";

// One caller owns two types and another user owns a third. The same context is then narrowed step
// by step, so each block depends on the scope left by the one before it.
TEST_F(Reads, ScopeGuardsWithBothListsEmptyInputOnlyAndOutputOnly) {
  const auto books = create_type("Books", kBooks);
  const auto films = create_type("Films", kBooks);
  const auto other_user = new_user();
  const auto foreign = create_shared_type(other_user, "[]");
  // Passes an argument the tool has no use for, which must not cause a refusal, and keeps the
  // order of the answer.
  auto names = [&](const ToolContext& c) {
    std::vector<std::string> out;
    const auto list = platform::json::parse_value(ok("list_entity_types", bj::object{{"ignored", 1}}, c));
    for (const auto& e : list.as_array()) out.emplace_back(e.at("name").as_string());
    return out;
  };
  const bj::object get_films{{"entity_type_id", films.str()}};

  auto c = ctx();
  // With both scope lists empty there is no restriction, so both of the caller's types are
  // visible.
  EXPECT_EQ(names(c), (std::vector<std::string>{"Books", "Films"}));
  EXPECT_EQ(object_of(ok("get_entity_type", get_films, c)).at("name"), "Films");
  // Another user's type is unknown, not out of scope.
  EXPECT_EQ(
      refused("get_entity_type", bj::object{{"entity_type_id", foreign.str()}}, c),
      "Invalid input: Entity type " + foreign.str() +
          " does not exist or is not accessible. Call `list_entity_types` to see real UUIDs and retry with "
          "one of those.");

  // An input list on its own narrows both the listing and the access by id, and the refusal names
  // the permitted ids.
  c.scope.input_entity_type_ids = {books};
  EXPECT_EQ(names(c), std::vector<std::string>{"Books"});
  EXPECT_EQ(refused("get_entity_type", get_films, c),
            "Invalid input: Entity type " + films.str() +
                " is not in the agent's scope. Allowed entity types: [" + books.str() + "]");

  // The input list must be cleared first, so that this block tests an output list alone. Listing
  // then shows the output type, while the refusal below still prints an empty list, because its
  // text is taken from the input types.
  c.scope.input_entity_type_ids.clear();
  c.scope.output_entity_type_ids = {films};
  EXPECT_EQ(names(c), std::vector<std::string>{"Films"});
  EXPECT_EQ(
      refused("get_entity_type", bj::object{{"entity_type_id", books.str()}}, c),
      "Invalid input: Entity type " + books.str() + " is not in the agent's scope. Allowed entity types: []");
  // One set of arguments serves all three tools. The field and the query are there for
  // search_rows, which would otherwise refuse the call for a missing argument.
  for (const char* tool : {"list_rows", "search_rows", "list_relationships"})
    EXPECT_NE(refused(tool, bj::object{{"entity_type_id", books.str()}, {"field", "title"}, {"query", ""}}, c)
                  .find("is not in the agent's scope"),
              std::string::npos)
        << tool;
  // The comparison stops after 58 bytes, the length of the expected opening, so the rest of the
  // message may change freely.
  EXPECT_EQ(refused("get_entity_type", bj::object{{"entity_type_id", "TBD"}}, c).substr(0, 58),
            "Invalid input: 'entity_type_id' was given the placeholder ");
}

TEST_F(Reads, AnswersArePrettyJsonWithMembersInByteOrder) {
  // The second definition has no name, and the members of the first are given out of byte order.
  // The answer must sort the members inside each object but leave the definitions in their stored
  // order.
  const auto type = create_shared_type(
      caller_,
      R"([{"required":false,"name":"Zeta","field_type":"text"},{"field_type":"text"},{"name":"alpha",)"
      R"("field_type":"number","required":true}])");
  EXPECT_EQ(ok("get_entity_type", bj::object{{"entity_type_id", type.str()}}),
            "{\n"
            "  \"description\": null,\n"
            "  \"entity_type_id\": \"" +
                type.str() +
                "\",\n"
                "  \"field_definitions\": [\n"
                "    {\n"
                "      \"field_type\": \"text\",\n"
                "      \"name\": \"Zeta\",\n"
                "      \"required\": false\n"
                "    },\n"
                "    {\n"
                "      \"field_type\": \"text\"\n"
                "    },\n"
                "    {\n"
                "      \"field_type\": \"number\",\n"
                "      \"name\": \"alpha\",\n"
                "      \"required\": true\n"
                "    }\n"
                "  ],\n"
                "  \"name\": \"Shared\"\n"
                "}");
  // The entry without a string name is neither listed nor counted.
  const auto list = platform::json::parse_value(ok("list_entity_types", bj::object{})).as_array();
  // Fatal, because the lines below index the first element.
  ASSERT_EQ(list.size(), 1u);
  // Three definitions are stored but two have a name, so both the count and the names cover those
  // two.
  EXPECT_EQ(list[0].at("field_count"), 2);
  EXPECT_EQ(platform::json::to_string(list[0].at("fields")), R"(["Zeta","alpha"])");
}

TEST_F(Reads, GetRowWithAndWithoutTheVerifiedMarkAndTheInputRowScope) {
  const auto shared = create_shared_type(caller_, kBooks);
  const auto row = shared_row(shared, caller_, R"({"title":"Dune"})");
  // The mark is written straight into the table with a fixed time, so the formatted answer can be
  // compared exactly.
  pool().exec(
      "INSERT INTO entity_row_verifications (row_id, user_id, verified_at) VALUES ($1, $2, "
      "'2026-03-01 08:15:30.5+00')",
      {pg::uuid(row), pg::uuid(caller_)});
  const auto got = object_of(ok("get_row", bj::object{{"row_id", row.str()}}));
  // Half a second is written with three digits, and the zone as an offset and not as Z.
  EXPECT_EQ(got.at("verified_at"), "2026-03-01T08:15:30.500+00:00");
  EXPECT_EQ(text_of(got, "entity_type_id"), shared.str());
  EXPECT_EQ(got.at("source"), "user");
  EXPECT_TRUE(text_of(got, "created_at").ends_with("+00:00"));
  EXPECT_FALSE(got.contains("document"));
  // Compares the full list of member names in order, so an added, missing or reordered member
  // fails. The lambda is called in place to collect the keys.
  EXPECT_EQ(std::vector<std::string>({"created_at", "data", "entity_type_id", "field_metadata", "row_id",
                                      "source", "updated_at", "verified_at"}),
            [&] {
              std::vector<std::string> keys;
              for (const auto& m : got) keys.emplace_back(m.key());
              return keys;
            }());

  const auto books = create_type("Books", kBooks);
  const auto native = native_row(books, R"({"title":"Emma"})");
  // Without a mark the member is still present and holds null, so readers need not test for its
  // absence.
  EXPECT_TRUE(object_of(ok("get_row", bj::object{{"row_id", native.str()}})).at("verified_at").is_null());

  // An input row list that is present but empty admits no row.
  auto c = ctx();
  // The list is optional, and absence differs from emptiness: an absent list sets no restriction,
  // while this empty one shuts out even the caller's own row.
  c.scope.input_row_ids = std::vector<Uuid>{};
  EXPECT_EQ(
      refused("get_row", bj::object{{"row_id", native.str()}}, c),
      "Invalid input: Row " + native.str() +
          " is not in the agent's input scope. The agent can only access rows explicitly provided in this "
          "context.");
  // Reading several rows under the same restriction is not refused; it answers with an empty page.
  // Fetching one row by its id is an error instead.
  const auto listed =
      object_of(ok("list_rows", bj::object{{"entity_type_id", books.str()}, {"limit", 0}}, c));
  EXPECT_EQ(listed.at("rows").as_array().size(), 0u);
  EXPECT_EQ(listed.at("total_count"), 0);
  const auto found = object_of(
      ok("search_rows", bj::object{{"entity_type_id", books.str()}, {"field", "title"}, {"query", ""}}, c));
  EXPECT_EQ(found.at("count"), 0);
  // Naming the row in the list makes the same call succeed, which shows that the refusal above
  // came from the list alone.
  c.scope.input_row_ids = std::vector<Uuid>{native};
  EXPECT_EQ(str_of(object_of(ok("get_row", bj::object{{"row_id", native.str()}}, c)).at("row_id")),
            native.str());

  // A row of a type outside the scope, and one nobody has.
  c.scope.input_row_ids.reset();
  c.scope.input_entity_type_ids = {shared};
  EXPECT_EQ(refused("get_row", bj::object{{"row_id", native.str()}}, c),
            "Invalid input: Entity type " + books.str() +
                " is not in the agent's scope. Allowed entity types: [" + shared.str() + "]");
  // Uses the default context, so no scope check gets in the way of the lookup of an id that does
  // not exist.
  EXPECT_EQ(refused("get_row", bj::object{{"row_id", Uuid::v4().str()}}),
            "Internal error: Not found: not found");
}

TEST_F(Reads, ListRowsLimitsProjectionUnknownColumnsAndSummary) {
  const auto books = create_type("Books", kBooks);
  // Fills the table with one statement and not through the tool, giving 120 rows. The row added
  // next makes 121 and is the latest, and it has no page count.
  pool().exec("INSERT INTO " + *table_of(books) +
                  " (user_id, title, pages) SELECT $1, 'Book ' || i, i FROM generate_series(1, 120) i",
              {pg::uuid(caller_)});
  native_row(books, R"({"title":"Newest"})");
  const bj::object base{{"entity_type_id", books.str()}};
  // Starts from a copy of the base arguments and overwrites or adds the extra ones, so calls do
  // not affect each other.
  auto page = [&](bj::object extra) {
    bj::object args = base;
    for (auto& m : extra) args[m.key()] = m.value();
    return object_of(ok("list_rows", args));
  };
  struct Case {
    bj::value limit;
    std::int64_t applied;
  };
  // Whole numbers are clamped to the range from 1 to 100, so 0 becomes 1 and 500 becomes 100.
  // Negative, fractional and text values fall back to the default of 20.
  for (const auto& c : std::vector<Case>{{0, 1}, {500, 100}, {-5, 20}, {2.5, 20}, {"10", 20}, {7, 7}}) {
    const auto o = page({{"limit", c.limit}});
    EXPECT_EQ(o.at("limit"), c.applied) << c.limit;
    EXPECT_EQ(o.at("rows").as_array().size(), static_cast<std::size_t>(c.applied)) << c.limit;
    // The count is that of the rows on the page and not of the 121 in the table; has_more tells
    // that others follow, even at the largest page of 100.
    EXPECT_EQ(o.at("total_count"), c.applied);
    EXPECT_EQ(o.at("has_more"), true);
  }
  const auto first = page({{"limit", 1}});
  EXPECT_EQ(first.at("rows").at(0).at("data").at("title"), "Newest");
  // Offset 121 skips every row. This is an empty page and not an error.
  const auto past = page({{"offset", 121}});
  EXPECT_EQ(past.at("rows").as_array().size(), 0u);
  EXPECT_EQ(past.at("has_more"), false);

  // Projection: only the requested fields the row has; [] gives {}; a single string projects nothing.
  const auto projected = page({{"limit", 1}, {"columns", bj::array{"pages", "title"}}});
  // The newest row has no page count, so the requested column is left out and not returned as
  // null.
  EXPECT_EQ(platform::json::to_string(projected.at("rows").at(0).at("data")), R"({"title":"Newest"})");
  // A shared row that lacks a requested field leaves it out.
  const auto shared = create_shared_type(caller_, kBooks);
  // The extra member is not among the requested columns either, so it must be missing from the
  // answer as well.
  shared_row(shared, caller_, R"({"title":"Only a title","extra":1})");
  EXPECT_EQ(platform::json::to_string(
                object_of(ok("list_rows", bj::object{{"entity_type_id", shared.str()},
                                                     {"columns", bj::array{"pages", "title"}}}))
                    .at("rows")
                    .at(0)
                    .at("data")),
            R"({"title":"Only a title"})");
  EXPECT_EQ(
      platform::json::to_string(page({{"limit", 1}, {"columns", bj::array{}}}).at("rows").at(0).at("data")),
      "{}");
  // A text in place of a list is ignored, so the page equals one asked for without columns.
  EXPECT_EQ(page({{"limit", 2}, {"columns", "title"}}).at("rows"), page({{"limit", 2}}).at("rows"));
  // One unknown name refuses the whole call, although "title" is valid, and the message lists the
  // fields in the order of their definition.
  EXPECT_EQ(refused("list_rows",
                    bj::object{{"entity_type_id", books.str()}, {"columns", bj::array{"title", "isbn"}}}),
            "Invalid input: Unknown column: 'isbn'. Valid fields: title, pages");

  // The summary of an oversized page.
  EXPECT_EQ(registry_.result_size_threshold("list_rows"), 1024u);
  EXPECT_EQ(registry_.result_size_threshold("search_rows"), 1024u);
  EXPECT_EQ(registry_.result_size_threshold("get_row"), 4096u);
  // Called without a limit, so the summary reports the default of 20. The size is that of the full
  // body, not of the summary.
  const auto body = ok("list_rows", base);
  EXPECT_EQ(summary("list_rows", body),
            "20 rows (limit 20, offset 0, has_more: true) (" + std::to_string(body.size()) + " bytes total)");
  EXPECT_EQ(summary("list_rows", "not json"), "(list_rows result — 8 bytes; couldn't parse for summary)");
  // Members of an unusable kind or value fall back to defaults: the count of -1 becomes 0 and the
  // text "yes" is not taken as true.
  EXPECT_EQ(summary("list_rows", R"({"total_count":-1,"has_more":"yes"})"),
            "0 rows (limit 0, offset 0, has_more: false) (35 bytes total)");
}

TEST_F(Reads, SearchRowsFoldsUnicodeCaseAndHonoursTheLimit) {
  const auto words = create_type("Words", R"([{"name":"word","field_type":"text","required":false},)"
                                          R"({"name":"n","field_type":"number","required":false}])");
  // The rows are added one after another, so the answers list them in reverse, with "ärgerlich"
  // ahead of "Ärger".
  for (const char* w : {"Ωμέγα", "STRAẞE", "Ärger", "ärgerlich", "plain"})
    native_row(words, R"({"word":")" + std::string(w) + R"("})");
  // This row has no word. It serves to show that neither a missing field nor a numeric value is
  // matched.
  native_row(words, R"({"n":5})");
  // A null limit stands for leaving the argument out, so the tool's own default applies.
  auto search = [&](std::string_view field, std::string_view query, bj::value limit = nullptr) {
    bj::object args{{"entity_type_id", words.str()}, {"field", field}, {"query", query}};
    if (!limit.is_null()) args["limit"] = limit;
    return object_of(ok("search_rows", args));
  };
  auto found = [&](const bj::object& answer) {
    std::vector<std::string> out;
    for (const auto& m : answer.at("matches").as_array())
      out.emplace_back(m.at("data").at("word").as_string());
    return out;
  };
  EXPECT_EQ(found(search("word", "ΩΜΈΓΑ")), std::vector<std::string>{"Ωμέγα"});
  // The capital sharp s in the stored word folds to the small one in the query, which folding of
  // ASCII letters alone would miss.
  EXPECT_EQ(found(search("word", "straße")), std::vector<std::string>{"STRAẞE"});
  EXPECT_EQ(found(search("word", "ÄRGER")), (std::vector<std::string>{"ärgerlich", "Ärger"}));
  // The limit keeps the newest of the two matches.
  EXPECT_EQ(found(search("word", "ÄRGER", 1)), std::vector<std::string>{"ärgerlich"});
  // A limit of 0 is honoured and gives no matches, unlike in list_rows, where it is raised to 1.
  const auto none = search("word", "a", 0);
  EXPECT_EQ(none.at("count"), 0);
  EXPECT_EQ(none.at("matches").as_array().size(), 0u);
  // Field names are compared with their case, and an unknown one gives no matches instead of a
  // refusal.
  EXPECT_EQ(search("Word", "a").at("count"), 0);
  // The row does hold the number 5, but values that are not text are not searched.
  EXPECT_EQ(search("n", "5").at("count"), 0);
  // An empty query matches each row that has text in the field: five of the six, without the one
  // that holds just a number.
  const auto all = search("word", "");
  EXPECT_EQ(all.at("count"), 5);
  EXPECT_EQ(all.at("query"), "");
  EXPECT_EQ(all.at("entity_type_name"), "Words");
  // With both arguments missing, the field is reported first.
  EXPECT_EQ(refused("search_rows", bj::object{{"entity_type_id", words.str()}}),
            "Invalid input: missing 'field'");
  EXPECT_EQ(refused("search_rows", bj::object{{"entity_type_id", words.str()}, {"field", "word"}}),
            "Invalid input: missing 'query'");

  const auto body =
      ok("search_rows", bj::object{{"entity_type_id", words.str()}, {"field", "word"}, {"query", "\"Ä"}});
  // The quote in the query is escaped in the summary, so it cannot be mistaken for the closing
  // one.
  EXPECT_EQ(summary("search_rows", body),
            "0 matches in Words.word for \"\\\"Ä\" (" + std::to_string(body.size()) + " bytes total)");
  // Valid JSON that is not an object still gets a summary, with question marks for the names it
  // cannot find.
  EXPECT_EQ(summary("search_rows", "[1]"), "0 matches in (?).(?) for \"(?)\" (3 bytes total)");
}

// Rows are read a batch at a time; the matches are those a read of every row, newest first
// (equal times by row id), would give, also when every row shares one creation time.
TEST_F(Reads, SearchRowsReadsInBatchesWithTheAnswerOfAFullRead) {
  // Runs the same checks on a type with its own table and on one whose rows lie in the shared
  // table as JSON.
  for (bool native : {true, false}) {
    const auto type =
        native ? create_type("Items", R"([{"name":"name","field_type":"text","required":false}])")
               : create_shared_type(caller_, R"([{"name":"name","field_type":"text","required":false}])");
    if (native) {
      // A single statement adds all 1500 rows, which gives the equal creation times that make the
      // row id decide the order.
      pool().exec("INSERT INTO " + *table_of(type) +
                      " (user_id, name) SELECT $1, 'Item ' || i FROM generate_series(1, 1500) i",
                  {pg::uuid(caller_)});
    } else {
      pool().exec(
          "INSERT INTO custom_entity_rows (entity_type_id, user_id, data) SELECT $1, $2, "
          "jsonb_build_object('name', "
          "'Item ' || i) FROM generate_series(1, 1500) i",
          {pg::uuid(type), pg::uuid(caller_)});
    }
    // Ends with the expression to be matched, so the query below can append ILIKE and serve both
    // kinds of storage.
    const std::string source =
        native ? *table_of(type) + " WHERE name" : "custom_entity_rows WHERE data->>'name'";
    // Asks the database directly for the right answer. The descending row id must stay in the
    // order, since without it rows of equal time would come back in no fixed order.
    auto expected = [&](std::string_view pattern, int limit) {
      std::vector<std::string> ids;
      for (auto row : pool().exec("SELECT row_id::text FROM " + source +
                                      " ILIKE $1 AND user_id = $2 ORDER BY "
                                      "created_at DESC, row_id DESC LIMIT $3",
                                  {pg::text(pattern), pg::uuid(caller_), pg::int8(limit)}))
        ids.push_back(row.get<std::string>(0));
      return ids;
    };
    // The first query finds Item 42 and Item 420 to 429, 11 rows, so the limit of 100 is not
    // reached and the search must go through all rows. The second fits 1 + 10 + 100 + 501 = 612
    // rows, so it must stop at the right 100.
    for (const auto& [query, pattern, limit] : std::vector<std::tuple<std::string, std::string, int>>{
             {"ITEM 42", "%item 42%", 100}, {"item 1", "%item 1%", 100}}) {
      const auto answer = object_of(ok(
          "search_rows",
          bj::object{{"entity_type_id", type.str()}, {"field", "name"}, {"query", query}, {"limit", limit}}));
      std::vector<std::string> ids;
      for (const auto& m : answer.at("matches").as_array()) ids.emplace_back(m.at("row_id").as_string());
      // Compares ids in sequence, so a row skipped, repeated or reordered between two batches
      // fails the test.
      EXPECT_EQ(ids, expected(pattern, limit)) << query << (native ? " native" : " shared");
    }
  }
}

}  // namespace
}  // namespace zarvo_entity_tools_test
