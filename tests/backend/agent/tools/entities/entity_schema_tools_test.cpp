// The schema tools, the scope extension request and the relationship tools through the default
// registry: columns queued and approved into the native table or added at once, refusals by
// the preflights, entity types proposed through the outbox or created with their table in one
// transaction, scope requests and links followed between native types.
#include "agent/tools/entities/entity_schema.hpp"
#include "entity_tools_support.hpp"

namespace zarvo_entity_tools_test {
namespace {

namespace schema = zarvo_backend::agent::tools::entity_schema;
using zarvo_backend::models::orchestration::FieldDefinition;

// Fixture for the cases that go through the tool registry and the database. The first test below
// does without it, because it only calls the conversion functions of the schema namespace.
class SchemaTools : public EntityTools {
 protected:
  // JSON text of one optional text column. Types made from it hold a single field, "title", so a
  // column found later under another name must come from the tool call being tested.
  static constexpr const char* kFields = R"([{"name":"title","field_type":"text","required":false}])";

  // Counts the type rows owned by the caller. Used to show that a queued proposal writes none and
  // that a failed direct creation leaves the number unchanged.
  std::int64_t types_of_caller() const {
    return count("SELECT COUNT(*) FROM custom_entity_types WHERE user_id = '" + caller_.str() + "'");
  }
};

// Runs without database or registry: each input is parsed, converted and compared as text, so
// acceptance and refusal share one table of cases.
TEST(ColumnObjects, ConversionKindAndCardinalityGates) {
  // The conversion answers a variant holding either a refusal text or a FieldDefinition. Both
  // become one string, with refusals marked by "refused: ", so a wrongly accepted column shows up
  // as a plain mismatch.
  auto convert = [](std::string_view text) -> std::string {
    auto out = schema::column_from_json(platform::json::parse_value(text));
    if (auto* refusal = std::get_if<std::string>(&out)) return "refused: " + *refusal;
    return platform::json::to_string(platform::json::write(std::get<FieldDefinition>(out)));
  };
  // The refusal prints the allowed kinds in exactly this order, so adding, removing or moving a
  // kind means updating this string too.
  const std::string kinds =
      "text, rich_text, code, number, integer, decimal, currency, percentage, boolean, date, datetime, time, "
      "duration, select, multi_select, tags, email, url, phone, color, image_url, file_url, file_reference, "
      "json, "
      "rating, range, geo_point, geo_line, geo_polygon";
  // Values of the wrong JSON type are mostly dropped instead of refused: "required":"true" gives
  // false, the options ["a",1,null,"b"] become ["a","b"], and a "min_length" given as "5" makes
  // the whole validation object vanish. An empty instruction is kept, while "formula" and
  // "default_column" do not pass through. Only select insists on options; multi_select is accepted
  // without them. The expected JSON has its keys in alphabetical order.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"name":"  Due date  ","field_type":"date"})",
       R"({"field_type":"date","name":"Due date","required":false})"},
      {R"({"name":"   ","field_type":"text"})", "refused: each column needs a non-empty 'name'"},
      {R"({"name":5,"field_type":"text"})", "refused: each column needs a non-empty 'name'"},
      {R"("Title")", "refused: each column needs a non-empty 'name'"},
      {R"({"name":" T ","field_type":3})", "refused: column 'T' is missing 'field_type'"},
      {R"({"name":"T","field_type":"uid"})",
       "refused: field_type 'uid' is not allowed. Use one of: " + kinds},
      {R"({"name":"T","field_type":"Text"})",
       "refused: field_type 'Text' is not allowed. Use one of: " + kinds},
      {R"({"name":"T","field_type":"geo_polygon"})",
       R"({"field_type":"geo_polygon","name":"T","required":false})"},
      {R"({"name":"S","field_type":"select","options":[]})",
       "refused: column 'S' has field_type 'select' but no non-empty 'options' (unless 'allow_new_options' "
       "is true)"},
      {R"({"name":"S","field_type":"select","options":"a,b"})",
       "refused: column 'S' has field_type 'select' but no non-empty 'options' (unless 'allow_new_options' "
       "is true)"},
      {R"({"name":"S","field_type":"select","options":[],"allow_new_options":true})",
       R"({"allow_new_options":true,"field_type":"select","name":"S","options":[],"required":false})"},
      {R"({"name":"S","field_type":"select","options":["a",1,null,"b"],"required":"true","instruction":""})",
       R"({"field_type":"select","instruction":"","name":"S","options":["a","b"],"required":false})"},
      {R"({"name":"M","field_type":"multi_select"})",
       R"({"field_type":"multi_select","name":"M","required":false})"},
      {R"({"name":"V","field_type":"text","validation":{"min_length":"5"}})",
       R"({"field_type":"text","name":"V","required":false})"},
      {R"({"name":"V","field_type":"text","validation":{"min_length":5,"unknown":1},"formula":"x","default_column":true})",
       R"({"field_type":"text","name":"V","required":false,"validation":{"min_length":5}})"},
  };
  // The input is streamed into the assertion so that a failing case names itself; the loop goes on
  // to the remaining cases.
  for (const auto& [in, out] : cases) EXPECT_EQ(convert(in), out) << in;
  // An accepted cardinality comes back as a string_view and a refusal as a std::string, so
  // std::get throws, and the test fails, if the wrong branch was taken.
  EXPECT_EQ(std::get<std::string_view>(schema::allowed_cardinality("one_to_many")), "one_to_many");
  // The match is exact: neither hyphens nor a capital letter is normalised to the accepted
  // spelling.
  for (auto bad : {"one-to-many", "One_to_many"})
    EXPECT_EQ(std::get<std::string>(schema::allowed_cardinality(bad)),
              "cardinality '" + std::string(bad) +
                  "' is not allowed. Use one of: one_to_one, one_to_many, many_to_many");
}

// Follows one change through its whole path: the tool records it, the approval endpoint applies
// it, and only then does the native table change. The second half relies on the column that the
// approval added.
TEST_F(SchemaTools, AddColumnIsQueuedApprovedAndLandsInTheNativeTable) {
  const auto books = create_type("Books", kFields);
  // The padded name and the string "true" are deliberate: the tool has to normalise them before
  // the change is stored.
  const auto answer = object_of(ok("add_column", bj::object{{"entity_type_id", books.str()},
                                                            {"name", "  Due date "},
                                                            {"field_type", "date"},
                                                            {"required", "true"}}));
  EXPECT_EQ(answer.at("status"), "pending_approval");
  // The name is trimmed, and "required" is false because only a JSON boolean counts, not the
  // string "true".
  EXPECT_EQ(platform::json::to_string(answer.at("field")),
            R"({"field_type":"date","name":"Due date","required":false})");
  EXPECT_EQ(pending_changes(), 1);
  // entity_row_id is NULL because the change concerns the type itself and not one of its rows.
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM pending_entity_changes WHERE change_type = 'add_column' AND source_type = "
            "'agent' AND entity_row_id IS NULL AND user_id = '" +
            caller_.str() + "'"),
      1);
  // "Due date" maps to the column due_date. It must be absent here, otherwise the check after the
  // approval would prove nothing.
  auto columns = columns_of(books);
  EXPECT_EQ(std::find(columns.begin(), columns.end(), "due_date"), columns.end());

  const auto approved =
      call("POST", "/api/orchestration/pending-changes/" + text_of(answer, "pending_change_id") + "/approve");
  ASSERT_EQ(approved.status, 200) << approved.body;
  // The earlier vector is a snapshot taken before the approval, so the columns have to be read
  // again.
  columns = columns_of(books);
  EXPECT_NE(std::find(columns.begin(), columns.end(), "due_date"), columns.end());

  // The same name again, in other letters or another spelling of its column, is refused first.
  for (auto name : {"due date", "DUE_DATE", "Due-Date"})
    EXPECT_EQ(refused("add_column",
                      bj::object{{"entity_type_id", books.str()}, {"name", name}, {"field_type", "text"}}),
              "Invalid input: Bad request: Field '" + std::string(name) +
                  "' already exists on this entity type (collides with 'Due date').")
        << name;
  // Unchanged since the first call: the approved change is still counted, and the three refused
  // names queued nothing.
  EXPECT_EQ(pending_changes(), 1);
}

// Goes through the argument checks first, then the write scope, and last the branch that applies
// the change without approval. The count of pending changes between them shows that no refusal
// left a row.
TEST_F(SchemaTools, AddColumnRefusalsAndTheDirectBranch) {
  const auto books = create_type("Books", kFields);
  // Needed only as the one writable type in the scope check below.
  const auto films = create_type("Films", kFields);
  const bj::object base{{"entity_type_id", books.str()}};
  // Lays the extra members over a fresh copy of the base arguments, so no case sees the members of
  // an earlier one.
  auto with = [&](bj::object extra) {
    bj::object args = base;
    for (auto& m : extra) args[m.key()] = m.value();
    return args;
  };
  // A name of blanks only is treated like an absent one.
  EXPECT_EQ(refused("add_column", with({{"name", " "}, {"field_type", "text"}})),
            "Invalid input: missing or empty 'name'");
  // A field_type that is not a string counts as missing. The tool's own message does not name the
  // column, unlike the one from column_from_json.
  EXPECT_EQ(refused("add_column", with({{"name", "x"}, {"field_type", 3}})),
            "Invalid input: missing 'field_type'");
  // Only the start is compared; the complete list of kinds is checked in the conversion test
  // above.
  EXPECT_TRUE(
      refused("add_column", with({{"name", "x"}, {"field_type", "rrule"}}))
          .starts_with("Invalid input: field_type 'rrule' is not allowed. Use one of: text, rich_text"));
  EXPECT_EQ(refused("add_column", with({{"name", "x"}, {"field_type", "select"}})),
            "Invalid input: field_type 'select' requires a non-empty 'options' array (unless "
            "'allow_new_options' is "
            "true)");
  // Books can be read but only Films can be written. Being an input type is therefore not enough
  // to add a column, and the refusal has to list Films as writable and name Books as the type to
  // ask for.
  auto c = ctx();
  c.scope.input_entity_type_ids = {books};
  c.scope.output_entity_type_ids = {films};
  // Uses run because the test looks at the whole result and not only at its text.
  const auto scope_refusal = run("add_column", with({{"name", "x"}, {"field_type", "text"}}), c);
  EXPECT_TRUE(scope_refusal.is_error());
  // The advice to call request_scope_extension is carried in the message alone; no structured
  // recovery is attached.
  EXPECT_FALSE(scope_refusal.recovery.has_value());
  EXPECT_EQ(scope_refusal.content,
            "Invalid input: Entity type " + books.str() +
                " is not a designated write target. Writable entity types: [" + films.str() +
                "]. If you need to add a column on this entity type, call `request_scope_extension` with "
                "entity_type_ids=[\"" +
                books.str() + "\"] and a clear reason, then retry this call after the user approves.");
  EXPECT_EQ(pending_changes(), 0);

  // With ctx(false) the column is added during the call. The answer then says "applied" and gives
  // the table name in place of a pending change id.
  const auto applied = ok("add_column", with({{"name", "Rating"}, {"field_type", "geo_line"}}), ctx(false));
  EXPECT_EQ(applied,
            R"({"entity_type_id":")" + books.str() +
                R"(","field":{"field_type":"geo_line","name":"Rating","required":false},"status":"applied",)"
                R"("table_name":")" +
                *table_of(books) + R"("})");
  // The field keeps the name "Rating" in the answer, while its column is the lower-case "rating".
  const auto columns = columns_of(books);
  EXPECT_NE(std::find(columns.begin(), columns.end(), "rating"), columns.end());
  // A type whose rows live in the shared table answers a null table name.
  const auto shared = create_shared_type(caller_, kFields);
  EXPECT_TRUE(
      object_of(ok("add_column",
                   bj::object{{"entity_type_id", shared.str()}, {"name", "n"}, {"field_type", "text"}},
                   ctx(false)))
          .at("table_name")
          .is_null());
}

// Approving a reference column has two effects beyond the column: a foreign key between the two
// native tables and a relationship that both types can list. The refusals afterwards vary the same
// arguments one at a time.
TEST_F(SchemaTools, AReferenceColumnGetsItsForeignKeyAndRelationship) {
  const auto people = create_type("People", R"([{"name":"name","field_type":"text","required":false}])");
  const auto books = create_type("Books", kFields);
  // People has only the field "name", so "nickname" matches none of its fields; the call and the
  // approval are still expected to succeed with it.
  const bj::object args{{"entity_type_id", books.str()},
                        {"target_entity_type_id", people.str()},
                        {"name", "Author"},
                        {"cardinality", "one_to_many"},
                        {"display_field", "nickname"}};
  const auto queued = object_of(ok("add_reference_column", args));
  EXPECT_EQ(str_of(queued.at("target_entity_type_id")), people.str());
  // A reference is stored as an ordinary text field. What makes it a reference are the three
  // reference_ members holding the cardinality, the display field and the target type.
  EXPECT_EQ(
      platform::json::to_string(queued.at("field")),
      R"({"field_type":"text","name":"Author","reference_cardinality":"one_to_many","reference_display_field":)"
      R"("nickname","reference_entity_type_id":")" +
          people.str() + R"(","required":false})");
  const auto approved =
      call("POST", "/api/orchestration/pending-changes/" + text_of(queued, "pending_change_id") + "/approve");
  ASSERT_EQ(approved.status, 200) << approved.body;
  // In pg_constraint, contype 'f' is a foreign key, conrelid the table that holds it and confrelid
  // the table it points to. The query thus checks the direction as well: from Books to People.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pg_constraint WHERE conrelid = '" + *table_of(books) +
                  "'::regclass AND contype = 'f' AND confrelid = '" + *table_of(people) + "'::regclass"),
            1);
  // No relationship was created by a separate request, so the one listed here comes from the
  // approval.
  const auto relationships =
      platform::json::parse_value(ok("list_relationships", bj::object{{"entity_type_id", books.str()}}));
  // Has to stop the test on failure, since the lines below read element 0.
  ASSERT_EQ(relationships.as_array().size(), 1u);
  EXPECT_EQ(relationships.at(0).at("direction"), "outgoing");
  EXPECT_EQ(relationships.at(0).at("name"), "Author");
  EXPECT_EQ(relationships.at(0).at("relationship_type"), "one_to_many");
  EXPECT_EQ(str_of(relationships.at(0).at("target_entity_type_id")), people.str());
  // Direction is relative to the type asked about: the same relationship is outgoing for Books and
  // incoming for People.
  EXPECT_EQ(
      platform::json::parse_value(ok("list_relationships", bj::object{{"entity_type_id", people.str()}}))
          .at(0)
          .at("direction"),
      "incoming");

  // Refusals: self reference, a target outside the scope, a target nobody has.
  bj::object self = args;
  // Only the target changes, to the same id as the source, so the refusal can come from nothing
  // else.
  self["target_entity_type_id"] = books.str();
  EXPECT_EQ(refused("add_reference_column", self),
            "Invalid input: entity_type_id and target_entity_type_id must differ (self-references are not "
            "supported by "
            "this tool)");
  // The source, Books, is in scope, so this reaches the check on the target. That message has no
  // "Invalid input:" prefix.
  auto c = ctx();
  c.scope.input_entity_type_ids = {books};
  EXPECT_EQ(refused("add_reference_column", args, c),
            "target entity type " + people.str() +
                " is out of scope. Call `request_scope_extension` with "
                "entity_type_ids=[\"" +
                people.str() + "\"] and a clear reason, then retry.");
  bj::object missing = args;
  // A fresh random id stands for a type that does not exist. The lookup error is wrapped into the
  // refusal, which is why "not found" appears three times in the text.
  const auto nobody = Uuid::v4();
  missing["target_entity_type_id"] = nobody.str();
  EXPECT_EQ(refused("add_reference_column", missing),
            "Invalid input: target entity type " + nobody.str() + " not found: Not found: not found");
  // Same gate as allowed_cardinality in the first test, here reached through the tool, which adds
  // its "Invalid input:" prefix.
  bj::object hyphens = args;
  hyphens["cardinality"] = "one-to-many";
  EXPECT_EQ(refused("add_reference_column", hyphens),
            "Invalid input: cardinality 'one-to-many' is not allowed. Use one of: one_to_one, one_to_many, "
            "many_to_many");
}

// Orders is given three kinds of dependents so that one refusal must report them all, in a fixed
// order. Books has none, so its renames can be queued or applied.
TEST_F(SchemaTools, RenameIsRefusedWithItsDependentsInOrderOrQueuedOrApplied) {
  // The formula of "Total" refers to {price}, which makes it the first dependent.
  const auto orders = create_type(
      "Orders", R"([{"name":"price","field_type":"number","required":false},)"
                R"({"name":"Total","field_type":"number","required":false,"formula":"{price}*2"}])");
  // Written straight to the table to make "price" a match key, the second dependent.
  pool().exec("UPDATE custom_entity_types SET match_key_fields = ARRAY['price'] WHERE entity_type_id = $1",
              {pg::uuid(orders)});
  // The view mentions "price_old" and not "price". The scan looks for the text anywhere in the
  // config, so this view still counts as a dependent, which is the over-refusal the message warns
  // about.
  pool().exec("INSERT INTO saved_views (user_id, context_key, name, config) VALUES ($1, 'c', 'v', $2)",
              {pg::uuid(caller_), pg::jsonb(R"({"columns":["price_old"]})")});
  const bj::object args{{"entity_type_id", orders.str()}, {"old_name", " price "}, {"new_name", "cost"}};
  // The padded " price " is trimmed before the lookup. The dependents are gathered into one
  // answer: formulas, then match keys, then saved views.
  EXPECT_EQ(refused("rename_column", args),
            "Invalid input: Bad request: Rename refused — the following dependents reference 'price':\n"
            "- field 'Total' has a formula referencing 'price' — edit/remove the formula first\n"
            "- entity type's match_key_fields includes 'price' — remove it first\n"
            "- 1 saved view(s) may reference this field (text-scan, may over-refuse) — clear or rename those "
            "manually first");
  // Both names are "a" once trimmed. Orders has no such field, so getting this message and not
  // "not found" shows that the comparison comes first.
  EXPECT_EQ(refused("rename_column",
                    bj::object{{"entity_type_id", orders.str()}, {"old_name", " a"}, {"new_name", "a "}}),
            "Invalid input: old_name and new_name are identical — nothing to do");
  EXPECT_EQ(pending_changes(), 0);

  const auto books = create_type("Books", kFields);
  // Changing only the case is a real rename: "title" and "Title" are not identical, and the new
  // name is not held to collide with the field being renamed.
  const auto queued =
      ok("rename_column",
         bj::object{{"entity_type_id", books.str()}, {"old_name", "title"}, {"new_name", "Title"}});
  // The id is generated for each call, so it is taken from the answer and put into the expected
  // text.
  const auto change = text_of(object_of(queued), "pending_change_id");
  EXPECT_EQ(
      queued,
      R"({"change_type":"rename_column","entity_type_id":")" + books.str() +
          R"(","message":"Column rename proposed. Awaiting user approval. On approval the server runs ALTER )"
          R"(TABLE RENAME COLUMN and rewrites the safe set of dependent references.","new_name":"Title",)"
          R"("old_name":"title","pending_change_id":")" +
          change + R"(","status":"pending_approval"})");
  EXPECT_EQ(refused("rename_column",
                    bj::object{{"entity_type_id", books.str()}, {"old_name", "nope"}, {"new_name", "x"}}),
            "Invalid input: Bad request: field 'nope' not found on this entity type");

  // Applying at once works without a session. The rename queued above is still waiting, so the
  // field is still called "title" and can be renamed here.
  auto c = ctx(false);
  c.session_id.reset();
  EXPECT_EQ(
      ok("rename_column",
         bj::object{{"entity_type_id", books.str()}, {"old_name", "title"}, {"new_name", "Heading"}}, c),
      R"({"entity_type_id":")" + books.str() +
          R"(","new_name":"Heading","old_name":"title","status":"applied",)"
          R"("table_name":")" +
          *table_of(books) + R"("})");
  // The new display name "Heading" gives the column "heading".
  const auto columns = columns_of(books);
  EXPECT_NE(std::find(columns.begin(), columns.end(), "heading"), columns.end());
}

// Covers both ways to create a type. The queued way writes only an outbox row; the direct way
// writes the type row and its table together, so a failure in between has to undo both.
TEST_F(SchemaTools, CreateEntityTypeThroughTheOutboxOrAtOnceInOneTransaction) {
  // Shared by the later cases, which copy it and replace the columns. The number given as
  // description is not refused but stored as null.
  const bj::object args{{"name", " Meetings "},
                        {"description", 5},
                        {"columns", bj::array{bj::object{{"name", "Title"}, {"field_type", "text"}}}}};
  const auto queued = object_of(ok("create_entity_type", args));
  EXPECT_EQ(queued.at("status"), "pending_approval");
  EXPECT_EQ(queued.at("proposed_name"), "Meetings");
  EXPECT_EQ(outbox_rows(), 1);
  // The proposal alone must not create the type; that waits for the approval.
  EXPECT_EQ(types_of_caller(), 0);
  const auto action =
      pool()
          .exec(
              "SELECT tool_name, tool_input::text, display_summary, source_type, source_id, "
              "triggering_tool_call_id, status FROM pending_external_actions WHERE action_id = $1",
              {pg::uuid(*Uuid::parse(text_of(queued, "pending_action_id")))})
          .one();
  EXPECT_EQ(action.get<std::string>(0), "create_entity_type");
  // The stored input is parsed and printed again so that the database's own spacing does not
  // matter. The columns argument is saved as field_definitions, already normalised, with
  // "required" filled in.
  EXPECT_EQ(
      platform::json::to_string(platform::json::parse_value(action.get<std::string>(1))),
      R"({"description":null,"field_definitions":[{"field_type":"text","name":"Title","required":false}],)"
      R"("name":"Meetings"})");
  EXPECT_EQ(action.get<std::string>(2), "Agent proposes creating entity type 'Meetings' (1 field(s))");
  EXPECT_EQ(action.get<std::string>(3), "agent");
  // The source of the action is the agent session, which ties the outbox row to its conversation.
  EXPECT_EQ(action.get<Uuid>(4), session_);
  EXPECT_EQ(action.get<std::string>(5), "toolu_7");
  EXPECT_EQ(action.get<std::string>(6), "pending");

  // At once: the type and its table; repeated names keep the last definition.
  bj::object twice = args;
  twice["columns"] = bj::array{bj::object{{"name", "Title"}, {"field_type", "text"}},
                               bj::object{{"name", "Title"}, {"field_type", "number"}}};
  const auto created = object_of(ok("create_entity_type", twice, ctx(false)));
  EXPECT_EQ(created.at("status"), "applied");
  // The answer echoes both given columns, although only one definition is stored, as checked
  // below.
  EXPECT_EQ(created.at("fields").as_array().size(), 2u);
  const auto id = *Uuid::parse(text_of(created, "entity_type_id"));
  // The table name is "et_" followed by the first eight characters of the type id: an id starting
  // with 1a2b3c4d gives et_1a2b3c4d.
  EXPECT_EQ(text_of(created, "table_name"), "et_" + id.str().substr(0, 8));
  // The name in the answer must match the one recorded for the type, and the next check makes sure
  // that such a table really exists.
  EXPECT_EQ(*table_of(id), text_of(created, "table_name"));
  EXPECT_TRUE(relation_exists(text_of(created, "table_name")));
  const auto stored = platform::json::parse_value(
      pool()
          .exec("SELECT field_definitions::text FROM custom_entity_types WHERE entity_type_id = $1",
                {pg::uuid(id)})
          .one()
          .get<std::string>(0));
  // Identical names collapse into one definition and the later one wins, so the type is "number"
  // and not "text".
  ASSERT_EQ(stored.as_array().size(), 1u);
  EXPECT_EQ(stored.at(0).at("field_type"), "number");

  // Two names that make one column: refused before the table is made, and no type row stays behind.
  const auto before = types_of_caller();
  // Unlike the exact repeat above, these names differ as text and so do not collapse, but both map
  // to the column due_date.
  bj::object clash = args;
  clash["columns"] = bj::array{bj::object{{"name", "Due Date"}, {"field_type", "date"}},
                               bj::object{{"name", "due_date"}, {"field_type", "date"}}};
  const auto failure = refused("create_entity_type", clash, ctx(false));
  EXPECT_EQ(failure,
            "Invalid input: Bad request: Field 'due_date' already exists on this entity type (collides with "
            "'Due Date').");
  EXPECT_EQ(types_of_caller(), before);
  // Still the single row from the first proposal: the direct calls, successful or refused, do not
  // use the outbox.
  EXPECT_EQ(outbox_rows(), 1);

  // The columns are a plain JSON value because some cases pass an object or a string where an
  // array is expected.
  struct Case {
    bj::value columns;
    std::string text;
  };
  // The last case has two bad columns, B without a field_type and C with a kind that is not
  // allowed. Only B is reported, so checking stops at the first bad column.
  for (const auto& c : std::vector<Case>{
           {bj::object{}, "Invalid input: 'columns' must be a non-empty array"},
           {"Title", "Invalid input: 'columns' must be a non-empty array"},
           {bj::array{}, "Invalid input: 'columns' must contain at least one field definition"},
           {bj::array{bj::object{{"name", "A"}, {"field_type", "text"}}, bj::object{{"name", "B"}},
                      bj::object{{"name", "C"}, {"field_type", "uid"}}},
            "Invalid input: column 'B' is missing 'field_type'"},
       }) {
    bj::object bad = args;
    bad["columns"] = c.columns;
    // Runs in the default context, where a valid call would be queued; the outbox count at the end
    // shows that these checks come before the queueing.
    EXPECT_EQ(refused("create_entity_type", bad), c.text);
  }
  // The name is missing and the columns are empty; the answer shows that the name is checked
  // first.
  EXPECT_EQ(refused("create_entity_type", bj::object{{"columns", bj::array{}}}),
            "Invalid input: missing or empty 'name'");
  EXPECT_EQ(outbox_rows(), 1);
}

// Checks when a request is answered on the spot, when it is queued and when it is refused. The ids
// need not belong to existing types here, since random ones are accepted.
TEST_F(SchemaTools, ScopeRequestsAnswerNoopOrQueueTheMissingTypesOnce) {
  const auto a = Uuid::v4();
  const auto b = Uuid::v4();
  // The lambda below holds this context by reference, so the session removed near the end is gone
  // for its later calls too.
  auto c = ctx();
  c.scope.input_entity_type_ids = {a};
  // Takes the mode as a JSON value so that a number can be passed as well as a string. The padding
  // around the reason is there to be trimmed.
  auto request = [&](bj::value mode, std::vector<Uuid> ids) {
    bj::array list;
    for (const auto& id : ids) list.emplace_back(id.str());
    bj::object args{{"entity_type_ids", list}, {"reason", "  need the data  "}};
    if (!mode.is_null()) args["mode"] = mode;
    return run("request_scope_extension", args, c);
  };
  // Type a is already an input type, so reading it needs no approval. Nothing is written to the
  // outbox.
  EXPECT_EQ(
      request("read", {a, a}).content,
      R"({"message":"All requested entity types are already in scope with the requested capability. Retry the )"
      R"(original tool call.","status":"noop"})");
  EXPECT_EQ(outbox_rows(), 0);

  // A mode that is not a string falls back to read_write. The ids lose their duplicates but keep
  // the order of first appearance: b, a, b becomes b, a.
  const auto queued = object_of(request(5, {b, a, b}).content);
  EXPECT_EQ(queued.at("mode"), "read_write");
  EXPECT_EQ(platform::json::to_string(queued.at("requested_entity_type_ids")),
            "[\"" + b.str() + "\",\"" + a.str() + "\"]");
  EXPECT_EQ(outbox_rows(), 1);
  const auto row = pool()
                       .exec(
                           "SELECT tool_name, tool_input::text, display_summary, source_id FROM "
                           "pending_external_actions WHERE action_id = $1",
                           {pg::uuid(*Uuid::parse(text_of(queued, "pending_action_id")))})
                       .one();
  EXPECT_EQ(row.get<std::string>(0), "extend_scope");
  // The stored input holds the trimmed reason, the deduplicated ids and the session whose scope is
  // to be extended.
  EXPECT_EQ(platform::json::to_string(platform::json::parse_value(row.get<std::string>(1))),
            R"({"entity_type_ids":[")" + b.str() + R"(",")" + a.str() +
                R"("],"mode":"read_write","reason":"need the data","session_id":")" + session_.str() +
                R"("})");
  // The summary counts distinct types, 2 and not the 3 ids that were passed.
  EXPECT_EQ(row.get<std::string>(2),
            "Agent requests scope extension (2 entity type(s), read_write): need the data");
  EXPECT_EQ(row.get<Uuid>(3), session_);

  // A string outside the three modes is refused, even if only its case differs, whereas the number
  // above fell back to the default.
  EXPECT_EQ(request("READ", {a}).content,
            "Invalid input: 'mode' must be one of read|write|read_write, got 'READ'");
  EXPECT_EQ(run("request_scope_extension", bj::object{{"entity_type_ids", bj::array{}}, {"reason", "x"}}, c)
                .content,
            "Invalid input: 'entity_type_ids' must contain at least one UUID");
  // Ids are not trimmed, so one leading blank makes the id invalid. The text is cut after 30
  // characters, just before the random id begins.
  EXPECT_EQ(run("request_scope_extension",
                bj::object{{"entity_type_ids", bj::array{" " + a.str()}}, {"reason", "x"}}, c)
                .content.substr(0, 30),
            "Invalid input: invalid UUID ' ");
  EXPECT_EQ(run("request_scope_extension",
                bj::object{{"entity_type_ids", bj::array{a.str()}}, {"reason", "   "}}, c)
                .content,
            "Invalid input: missing 'reason' — explain why scope needs to be extended");
  // From here on the requests run outside a conversation. Type b is not in scope, so the call
  // cannot end early as a noop.
  c.session_id.reset();
  EXPECT_EQ(
      request("read", {b}).content,
      "Internal error: request_scope_extension requires an agent session but ctx.session_id is None (tool "
      "invoked outside a conversation?)");
  // Only the one valid read_write request was queued; the refusals and the failed call added
  // nothing.
  EXPECT_EQ(outbox_rows(), 1);
}

// Links two people to one book through the API, then reads them back with the tool. The tables are
// native ones, so the linked rows have to be fetched from the target type's own table.
TEST_F(SchemaTools, LinkedRowsAreFollowedBetweenNativeTypes) {
  const auto people = create_type("People", R"([{"name":"name","field_type":"text","required":false}])");
  const auto books = create_type("Books", kFields);
  // With nothing to list, the tool answers a sentence and not an empty JSON array, so this text
  // must not be parsed.
  EXPECT_EQ(ok("list_relationships", bj::object{{"entity_type_id", books.str()}}),
            "No relationships found for this entity type.");
  const auto made = call("POST", "/api/orchestration/relationships",
                         R"({"source_entity_type_id":")" + books.str() + R"(","target_entity_type_id":")" +
                             people.str() + R"(","relationship_type":"many_to_many","name":"authors"})");
  // Integer division accepts any 2xx status.
  ASSERT_EQ(made.status / 100, 2) << made.body;
  const auto relationship = std::string(json(made).at("relationship_id").as_string());
  const auto listed =
      platform::json::parse_value(ok("list_relationships", bj::object{{"entity_type_id", people.str()}}));
  EXPECT_EQ(listed.at(0).at("direction"), "incoming");
  // This many_to_many relationship was made directly and not through a reference column, so no
  // field holds a foreign key.
  EXPECT_TRUE(listed.at(0).at("foreign_key_field").is_null());
  const auto book = native_row(books, R"({"title":"Good Omens"})");
  const auto first = native_row(people, R"({"name":"Terry"})");
  const auto second = native_row(people, R"({"name":"Neil"})");
  // The order matters: Terry is linked first and Neil second, and the checks below depend on it.
  for (const auto& person : {first, second}) {
    const auto linked =
        call("POST", "/api/orchestration/relationships/" + relationship + "/links",
             R"({"source_row_id":")" + book.str() + R"(","target_row_id":")" + person.str() + R"("})");
    ASSERT_EQ(linked.status / 100, 2) << linked.body;
  }
  const bj::object args{{"relationship_id", relationship}, {"source_row_id", book.str()}};
  const auto answer = platform::json::parse_value(ok("get_linked_rows", args));
  EXPECT_EQ(answer.at("count"), 2);
  // The person linked last comes first in the answer, so Neil is at index 0 and Terry at index 1.
  EXPECT_EQ(str_of(answer.at("linked_rows").at(0).at("row_id")), second.str());
  EXPECT_EQ(str_of(answer.at("linked_rows").at(0).at("entity_type_id")), people.str());
  EXPECT_EQ(answer.at("linked_rows").at(1).at("data").at("name"), "Terry");
  // Links are followed forward only.
  EXPECT_EQ(
      ok("get_linked_rows", bj::object{{"relationship_id", relationship}, {"source_row_id", first.str()}}),
      "{\n  \"count\": 0,\n  \"linked_rows\": []\n}");
  // The book is in scope but the linked rows belong to People, which is not. Reaching a type
  // through a link must not get round the scope, so the call is refused.
  auto c = ctx();
  c.scope.input_entity_type_ids = {books};
  EXPECT_EQ(refused("get_linked_rows", args, c), "Invalid input: Entity type " + people.str() +
                                                     " is not in the agent's scope. Allowed entity types: [" +
                                                     books.str() + "]");
  // An unknown relationship is reported as an internal error, not as invalid input, although the
  // id came from the arguments.
  EXPECT_EQ(refused("get_linked_rows",
                    bj::object{{"relationship_id", Uuid::v4().str()}, {"source_row_id", book.str()}}),
            "Internal error: Not found: not found");
}

}  // namespace
}  // namespace zarvo_entity_tools_test
