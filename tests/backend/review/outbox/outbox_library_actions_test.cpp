// The library actions of the outbox: each of the seven record families created, changed and
// deleted through its authoring tool under approval and then approved, against the same call made
// without approval (the answer and the stored row must match); the failure texts of inputs
// edited while pending (ids, payloads, lengths, names, categories, tools), not found, conflict
// and forbidden; and two approvals of one creation at once.
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "backend/review/outbox/library_support.hpp"

namespace {

using namespace zarvo_outbox_test;

// Compares two ways of running the same library tool: at once as one user, and held for approval,
// then approved, as another. The fixture's helpers turn a database row or an answer into JSON
// stripped of what differs between users, so plain equality decides. The first test takes each
// record family through create, update and delete in that order, carrying the created id forward.
// The later tests put altered inputs up for approval and check the failure text and that nothing
// was stored, and race two approvals of one creation.
class OutboxLibrary : public LibrarySuite {
 protected:
  // The stored row without its id, owner and times, plus what `children` reads of it ($1 the id).
  static bj::value stored(const std::string& table, const std::string& id_column, const std::string& id,
                          const std::string& children) {
    // The key `id_column` is subtracted from the row's JSON together with the owner and the times,
    // since those differ between two users' copies of one record. Without a `children` query the
    // second column is a literal NULL, so the result has two columns in both cases. Table and
    // column names are joined into the text because SQL parameters can stand for values but not
    // identifiers; the id itself is bound as $1.
    const std::string sql = "SELECT (to_jsonb(t) - ARRAY['" + id_column +
                            "', 'user_id', 'created_at', 'updated_at'])::text" +
                            (children.empty() ? ", NULL" : ", (" + children + ")::text") + " FROM " + table +
                            " t WHERE " + id_column + " = $1";
    auto row = pool().exec(sql, {pg::uuid(*Uuid::parse(id))}).maybe_one();
    // A missing row becomes JSON null, which the delete checks rely on to tell a removed record
    // from one that stays.
    if (!row) return nullptr;
    bj::object out{{"row", platform::json::parse_value(row->get<std::string>(0))}};
    // A NULL second column leaves "children" out altogether. That happens without a query, and
    // also when jsonb_agg finds no child rows, because an aggregate over nothing yields NULL.
    if (!row->is_null(1)) out["children"] = platform::json::parse_value(row->get<std::string>(1));
    return out;
  }
  // The answer with the record's id replaced, so that two users' answers compare.
  static bj::value without_id(bj::value answer, const std::string& id_key) {
    // The answer is taken by value, so the caller's copy keeps the real id, which is read from it
    // afterwards. An answer without the id member comes back unchanged and then fails to match one
    // that had it.
    if (answer.is_object() && answer.as_object().contains(id_key)) answer.as_object()[id_key] = "<id>";
    return answer;
  }
  // Replaces the placeholder in the text before parsing, so the id lands inside the quotes already
  // written there. This suits UUIDs, which need no JSON escaping.
  static bj::value with_id(const std::string& args, const std::string& id) {
    std::string text = args;
    // The search restarts from the beginning each time, which ends because an id does not itself
    // contain "{ID}".
    for (auto at = text.find("{ID}"); at != std::string::npos; at = text.find("{ID}"))
      text.replace(at, 4, id);
    return platform::json::parse_value(text);
  }
};

// One row of the table that drives the first test. A new family needs a single name for its id in
// the arguments, the answer and the table column, because `id_key` is used for all three.
struct Family {
  std::string kind;  // the tools' suffix: create_<kind>, update_<kind>, delete_<kind>
  std::string table;
  std::string id_key;     // the member naming the record, and its column
  std::string create;     // arguments
  std::string update;     // arguments, {ID} the record's id
  std::string children;   // a query of what belongs to the row ($1 its id), or empty
  bool delete_keeps_row;  // the delete archives
};

// The two runs belong to different users so that the second create does not meet the first one's
// name: personas and tool presets refuse a name their owner already uses. Both then start from
// equal state, and any difference in answer or row comes from the approval path.
TEST_F(OutboxLibrary, EachFamilyWritesUnderApprovalWhatTheToolWritesWithoutIt) {
  // Several inputs are untidy on purpose: padded names, an unknown member ("extra"), explicit
  // nulls, and a number where the skill's description is text. The table does not say what should
  // be stored for them, just that both paths must agree, so trimming or ignoring a member in one
  // path alone shows up as a mismatch.
  const std::vector<Family> families = {
      {"template", "prompt_templates", "template_id",
       R"({"name":" Brief ","description":"short","prompt_text":"Write {{Lead.name}}","extra":1})",
       R"({"template_id":"{ID}","prompt_text":"Rewrite","description":null})", "", false},
      {"file_template", "file_templates", "template_id",
       R"({"name":"Report","body":"# Report\n","file_extension":"md"})",
       R"({"template_id":"{ID}","name":"Report 2"})", "", false},
      {"persona", "personas", "persona_id",
       R"({"name":"  Scout ","description":" finds ","system_prompt":" Be brief. ","default_skills":[]})",
       R"({"persona_id":"{ID}","description":"finds more","tool_preset_id":null})", "", false},
      {"skill", "skills", "skill_id", R"({"name":" tidy-notes ","description":" d ","body":" Do it. "})",
       R"({"skill_id":"{ID}","name":" tidier ","body":"Again","description":7})", "", false},
      {"tool_preset", "tool_presets", "preset_id",
       R"({"name":" Readers ","included_categories":["entity_read","query"],"also_include":["list_skills"]})",
       R"({"preset_id":"{ID}","also_exclude":["load_skill"],"included_categories":["skills"]})", "", false},
      {"protocol", "protocols", "protocol_id",
       R"({"name":"Intake","category":"sales","steps":[
            {"step_name":"A","sort_order":0,"prompts":[{"prompt_text":"Who?","sort_order":0}]},
            {"step_name":"B","sort_order":1,"depends_on_step_index":0,
             "prompts":[{"prompt_text":"Why?","sort_order":0},{"prompt_text":"When?","sort_order":1}]}]})",
       R"({"protocol_id":"{ID}","name":"Intake 2","steps":[
            {"step_name":"Only","sort_order":0,"prompts":[{"prompt_text":"What?","sort_order":0}]}]})",
       "SELECT jsonb_agg(jsonb_build_object('name', s.step_name, 'order', s.sort_order, 'depends', "
       "s.depends_on_step_id IS NOT NULL, 'prompts', (SELECT jsonb_agg(p.prompt_text ORDER BY p.sort_order) "
       "FROM protocol_prompts p WHERE p.step_id = s.step_id)) ORDER BY s.sort_order) FROM protocol_steps s "
       "WHERE s.protocol_id = t.protocol_id",
       false},
      {"workflow", "unified_workflows", "workflow_id",
       R"({"name":"Digest","description":"d","steps":[
            {"step_order":1,"step_type":"user_prompt","content":"hi"},
            {"step_order":2,"step_type":"tool_call","tool_name":"list_skills","tool_input":{}}]})",
       R"({"workflow_id":"{ID}","name":"Digest 2","steps":[{"step_order":5,"step_type":"user_prompt","content":"bye"}]})",
       "SELECT jsonb_agg(jsonb_build_object('order', s.step_order, 'type', s.step_type, 'tool', s.tool_name, "
       "'content', s.content) ORDER BY s.step_order) FROM unified_workflow_steps s WHERE s.workflow_id = "
       "t.workflow_id",
       true},
  };
  // Each pass works on one record per user, and its steps depend on each other: the update needs
  // the ids from the create, and the delete acts on the updated rows.
  for (const auto& f : families) {
    SCOPED_TRACE(f.kind);
    // Create: the other user without approval, the test user through the outbox.
    const auto args = platform::json::parse_value(f.create);
    const auto plain = direct("create_" + f.kind, args, other_);
    // `queued` puts the call up for approval and returns its id; `executed` then gives the answer
    // of the approved call, which should look like the direct one.
    const auto through = executed(queued("create_" + f.kind, args));
    // Stops the test before the `at` calls below, which throw on anything but an object.
    ASSERT_TRUE(plain.is_object() && through.is_object());
    EXPECT_EQ(through.at("status"), "created");
    EXPECT_EQ(without_id(through, f.id_key), without_id(plain, f.id_key));
    // The real ids are taken from the untouched answers, because `without_id` replaced them in
    // copies alone.
    const std::string mine(through.at(f.id_key).as_string()), theirs(plain.at(f.id_key).as_string());
    EXPECT_EQ(stored(f.table, f.id_key, mine, f.children), stored(f.table, f.id_key, theirs, f.children));
    // Without this check, two creates that stored nothing would pass the comparison above, null
    // being equal to null.
    EXPECT_FALSE(stored(f.table, f.id_key, mine, f.children).is_null());

    // Update.
    const auto plain_update = direct("update_" + f.kind, with_id(f.update, theirs), other_);
    const auto through_update = executed(queued("update_" + f.kind, with_id(f.update, mine)));
    EXPECT_EQ(through_update.at("status"), "updated");
    // The update must answer with the id it was given, so a change that replaced the record with a
    // new one would be caught here.
    EXPECT_EQ(through_update.at(f.id_key), bj::value(mine));
    EXPECT_EQ(without_id(through_update, f.id_key), without_id(plain_update, f.id_key));
    // For protocols and workflows this compares the child steps too, and the updates send fewer
    // steps than the create did. Old steps left behind by one path would make the two aggregates
    // differ.
    EXPECT_EQ(stored(f.table, f.id_key, mine, f.children), stored(f.table, f.id_key, theirs, f.children));

    // Delete.
    const std::string target = R"({")" + f.id_key + R"(":"{ID}"})";
    const auto plain_delete = direct("delete_" + f.kind, with_id(target, theirs), other_);
    const auto through_delete = executed(queued("delete_" + f.kind, with_id(target, mine)));
    // Whole-object equality means the answer holds these two members and no others. Member order
    // does not matter to the comparison.
    EXPECT_EQ(through_delete, (bj::object{{"status", "deleted"}, {f.id_key, mine}}));
    EXPECT_EQ(without_id(through_delete, f.id_key), without_id(plain_delete, f.id_key));
    // For a family whose delete removes the row, both sides are null here, so the next check is
    // what proves the row has gone.
    EXPECT_EQ(stored(f.table, f.id_key, mine, f.children), stored(f.table, f.id_key, theirs, f.children));
    // For a skill, `delete_keeps_row` is false and the row must be null; for a workflow it is true
    // and the row must still be there.
    EXPECT_EQ(stored(f.table, f.id_key, mine, f.children).is_null(), !f.delete_keeps_row);
  }
  // The row comparison shows that both users' workflows ended alike, not how they ended, so the
  // status is read directly. One row is expected because the table above creates one workflow for
  // this user.
  const auto archived =
      pool().exec("SELECT status FROM unified_workflows WHERE user_id = $1", {pg::uuid(user_)});
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_EQ(archived.one().get<std::string>(0), "archived");
}

// One input queued as if edited while pending, its approval's failure text, and the count of the
// user's rows of `table` that must not change.
struct Refusal {
  std::string tool;
  std::string input;  // {ID}: the family's stored record, {GONE}: an id of nothing
  // An entry ending in ": " is a prefix that some detail must follow; any other entry is the
  // complete text. The placeholders are filled in here as well as in the input.
  std::string error;
};

// Sets up one user's library, then has each altered input approved and refused. The rows share
// that library and run in sequence, so a refusal that changed something would also upset the rows
// after it.
TEST_F(OutboxLibrary, EditedInputsAreCheckedAgainAndRefusedWithTheirTexts) {
  // Creates a record directly, without approval, and returns its id from the answer. Some calls
  // below drop the result because they need just the record to exist.
  const auto make = [&](const std::string& tool, const std::string& args, const std::string& key) {
    return std::string(direct(tool, platform::json::parse_value(args), user_).at(key).as_string());
  };
  const std::string tpl = make("create_template", R"({"name":"T","prompt_text":"p"})", "template_id");
  const std::string ftpl = make("create_file_template", R"({"name":"F","body":"b"})", "template_id");
  const std::string persona = make("create_persona", R"({"name":"Taken","system_prompt":"p"})", "persona_id");
  // A second persona gives the rename case a name to collide with: "Taken" is refused to a new
  // persona, and "Other" is refused as a new name for "Taken". The presets below are paired in the
  // same way.
  make("create_persona", R"({"name":"Other","system_prompt":"p"})", "persona_id");
  direct("list_personas", bj::object{}, user_);  // seeds the built-in persona
  // Must follow the listing above, which puts the row in place that this query reads.
  const std::string built_in =
      pool()
          .exec("SELECT persona_id::text FROM personas WHERE user_id = $1 AND is_built_in", {pg::uuid(user_)})
          .one()
          .get<std::string>(0);
  const std::string skill = make("create_skill", R"({"name":"s","description":"d","body":"b"})", "skill_id");
  const std::string preset = make("create_tool_preset", R"({"name":"Taken"})", "preset_id");
  make("create_tool_preset", R"({"name":"Other"})", "preset_id");
  // Inserted by SQL with the flag set, so that there is a built-in preset whose delete must be
  // forbidden.
  const std::string built_in_preset =
      pool()
          .exec(
              "INSERT INTO tool_presets (user_id, name, is_built_in) VALUES ($1, 'Read-only', TRUE) "
              "RETURNING preset_id::text",
              {pg::uuid(user_)})
          .one()
          .get<std::string>(0);
  // Belongs to the other user. Deleting it must give the same text as deleting an id that does not
  // exist, so the answer does not reveal that the record is there.
  const std::string theirs_tpl = std::string(
      direct("create_template", platform::json::parse_value(R"({"name":"X","prompt_text":"p"})"), other_)
          .at("template_id")
          .as_string());
  // The protocol and the workflow below also add rows to their tables, so the digest taken later
  // covers something in each.
  const std::string protocol =
      make("create_protocol", R"({"name":"P","steps":[{"step_name":"A","sort_order":0,"prompts":[]}]})",
           "protocol_id");
  const std::string workflow = make(
      "create_workflow", R"({"name":"W","steps":[{"step_order":1,"step_type":"user_prompt","content":"x"}]})",
      "workflow_id");
  // A well-formed id passes the id check and reaches the lookup, where nothing matches it. With a
  // letter added, as in "{GONE}x", it fails the id check instead.
  const std::string gone = Uuid::v4().str();
  // One character past the limit of 80, so a check that is off by one would let it through.
  const std::string long_name(81, 'n');
  // 161 characters, one past the limit of 160. Each takes two bytes in UTF-8, so the text is 322
  // bytes long while the limit is stated in characters.
  std::string long_description;
  for (int i = 0; i < 161; ++i) long_description += "é";
  // The category list exactly as the refusal prints it, with its order, quotes and spacing. The
  // comparison is on the full text, so adding, renaming or reordering a category means changing
  // this string too.
  const std::string valid =
      R"(["entity_read", "entity_write", "schema", "query", "relationship", "web", "browser", "integrations", )"
      R"("filesystem", "search", "skills", "docs", "protocols", "orchestration", "library", "authoring", "execution"])";

  // The groups follow the order of the checks: the id first, then the shape of the payload, then
  // the lookup and the tool's own rules. A row must therefore pass the earlier checks to reach its
  // own, which is why the payload rows for updates carry a real id. Input that is not an object,
  // such as null, a string or an array, counts as a missing id. "Web" is refused beside "web"
  // because categories are case-sensitive, and " Taken " conflicts because the name is compared
  // without its padding.
  const std::vector<Refusal> refusals = {
      // Ids.
      {"update_template", R"({"template_id":"abc","name":"x"})",
       "update_template: missing or invalid 'template_id'"},
      {"delete_template", R"({"template_id":7})", "delete_template: missing or invalid 'template_id'"},
      {"update_file_template", R"({"name":1})", "update_file_template: missing or invalid 'template_id'"},
      {"delete_file_template", R"(null)", "delete_file_template: missing or invalid 'template_id'"},
      {"update_persona", R"("x")", "update_persona: missing or invalid 'persona_id'"},
      {"delete_persona", R"({"persona_id":""})", "delete_persona: missing or invalid 'persona_id'"},
      {"update_skill", R"({"skill_id":"{GONE}x","name":"n"})", "update_skill: missing or invalid 'skill_id'"},
      {"delete_skill", R"({})", "delete_skill: missing or invalid 'skill_id'"},
      {"update_tool_preset", R"({"preset_id":null})", "update_tool_preset: missing or invalid 'preset_id'"},
      {"delete_tool_preset", R"([1])", "delete_tool_preset: missing or invalid 'preset_id'"},
      {"update_protocol", R"({"protocol_id":"no","name":"n","steps":[]})",
       "update_protocol: missing or invalid 'protocol_id'"},
      {"delete_protocol", R"({"protocol_id":true})", "delete_protocol: missing or invalid 'protocol_id'"},
      {"update_workflow", R"({"workflow_id":"abc","name":"n"})",
       "update_workflow: missing or invalid 'workflow_id'"},
      {"delete_workflow", R"({"workflow_id":{}})", "delete_workflow: missing or invalid 'workflow_id'"},
      // Payloads that do not read (the id check comes first).
      {"create_template", R"({"name":"T"})", "create_template: invalid payload: "},
      {"update_template", R"({"template_id":"{TPL}","name":5})", "update_template: invalid payload: "},
      {"create_file_template", R"({"name":"F"})", "create_file_template: invalid payload: "},
      {"create_persona", R"({"name":"A","system_prompt":"p","default_skills":null})",
       "create_persona: invalid payload: "},
      {"create_persona", R"(42)", "create_persona: invalid payload: "},
      {"update_persona", R"({"persona_id":"{PERSONA}","default_skills":["nope"]})",
       "update_persona: invalid payload: "},
      {"create_tool_preset", R"({"name":"A","also_include":null})", "create_tool_preset: invalid payload: "},
      {"create_protocol", R"({"name":"P"})", "create_protocol: invalid payload: "},
      {"create_workflow", R"({"steps":[]})", "create_workflow: invalid payload: "},
      {"update_workflow", R"({"workflow_id":"{WORKFLOW}","steps":"all"})",
       "update_workflow: invalid payload: "},
      // Not found: no such record, or another user's.
      {"update_template", R"({"template_id":"{GONE}","name":"x"})", "Not found: not found"},
      {"delete_template", R"({"template_id":"{THEIRS}"})", "Not found: not found"},
      {"update_file_template", R"({"template_id":"{GONE}","name":"x"})", "Not found: not found"},
      {"delete_file_template", R"({"template_id":"{GONE}"})", "Not found: not found"},
      {"update_persona", R"({"persona_id":"{GONE}","name":"x"})", "Not found: not found"},
      {"delete_persona", R"({"persona_id":"{GONE}"})", "Not found: not found"},
      {"delete_skill", R"({"skill_id":"{GONE}"})", "Not found: not found"},
      {"update_skill", R"({"skill_id":"{GONE}","name":"x"})",
       "Failed to update skill: no rows returned by a query that expected to return at least one row"},
      {"update_tool_preset", R"({"preset_id":"{GONE}","name":"x"})", "Not found: not found"},
      {"delete_tool_preset", R"({"preset_id":"{GONE}"})", "Not found: not found"},
      {"update_protocol", R"({"protocol_id":"{GONE}","name":"x","steps":[]})", "Not found: not found"},
      {"delete_protocol", R"({"protocol_id":"{GONE}"})", "Not found: not found"},
      {"update_workflow", R"({"workflow_id":"{GONE}","name":"x"})", "Not found: not found"},
      {"delete_workflow", R"({"workflow_id":"{GONE}"})", "Not found: not found"},
      // The tools' checks, run again on the stored input.
      {"create_persona", R"({"name":"   ","system_prompt":"p"})",
       "Bad request: persona name cannot be empty"},
      {"create_persona", R"({"name":"{LONG}","system_prompt":"p"})",
       "Bad request: persona name too long (max 80 characters)"},
      {"update_persona", R"({"persona_id":"{PERSONA}","description":"{LONGDESC}"})",
       "Bad request: persona description too long (max 160 characters)"},
      {"create_persona", R"({"name":"A","system_prompt":"  "})",
       "Bad request: persona system_prompt cannot be empty"},
      {"create_persona", R"({"name":"A","system_prompt":"p","tool_preset_id":"{GONE}"})",
       "Bad request: referenced tool_preset_id {GONE} not found or not owned by user"},
      {"create_skill", R"({"name":"  ","body":"b"})", "create_skill: missing or empty 'name'"},
      {"create_skill", R"({"name":"n","body":null})", "create_skill: missing or empty 'body'"},
      {"update_skill", R"({"skill_id":"{SKILL}","name":null,"body":3})",
       "Failed to update skill: encountered unexpected or invalid data: No fields to update"},
      {"create_tool_preset", R"({"name":"{LONG}"})", "Bad request: preset name too long (max 80 characters)"},
      {"create_tool_preset", R"({"name":"A","included_categories":["web","Web"]})",
       "Bad request: unknown ToolCategory: 'Web'. Valid values: {VALID}"},
      {"update_tool_preset", R"({"preset_id":"{PRESET}","also_include":["list_skills","no_such_tool"]})",
       "update_tool_preset: 'also_include' references tool name(s) that don't exist: [\"no_such_tool\"]. "
       "Call "
       "`list_agent_tools` to see valid names — or prefer `included_categories` over naming individual "
       "tools."},
      {"create_protocol",
       R"({"name":"Loop","steps":[{"step_name":"A","sort_order":0,"depends_on_step_index":0,"prompts":[]}]})",
       "Bad request: "},
      {"create_workflow",
       R"({"name":"Bad","default_concurrency":{"kind":"parallel_bounded","max":0},"steps":[]})",
       "Bad request: ParallelBounded.max must be >= 1"},
      // Conflict and forbidden.
      {"create_persona", R"({"name":" Taken ","system_prompt":"p"})",
       "Conflict: a persona with this name already exists"},
      {"update_persona", R"({"persona_id":"{PERSONA}","name":"Other"})",
       "Conflict: a persona with this name already exists"},
      {"update_persona", R"({"persona_id":"{BUILTIN}","system_prompt":"new"})",
       "Forbidden: the built-in General Assistant Persona's system_prompt is not editable"},
      {"delete_persona", R"({"persona_id":"{BUILTIN}"})",
       "Forbidden: the built-in General Assistant Persona cannot be deleted"},
      {"create_tool_preset", R"({"name":"Taken"})", "Conflict: a preset with this name already exists"},
      {"update_tool_preset", R"({"preset_id":"{PRESET}","name":"Other"})",
       "Conflict: a preset with this name already exists"},
      {"delete_tool_preset", R"({"preset_id":"{BUILTINPRESET}"})",
       "Forbidden: built-in Tool Presets cannot be deleted"},
  };
  // Replaces the placeholders in an input or an expected text, so that both sides of a row name
  // the same ids.
  const auto fill = [&](std::string text) {
    // The order of the pairs does not matter for "{LONG}" and "{LONGDESC}": the closing brace is
    // part of the key, so the shorter one does not match inside the longer. The value of "{VALID}"
    // contains quotes and fits the expected texts, not the JSON inputs.
    const std::vector<std::pair<std::string, std::string>> names = {{"{TPL}", tpl},
                                                                    {"{FTPL}", ftpl},
                                                                    {"{PERSONA}", persona},
                                                                    {"{BUILTIN}", built_in},
                                                                    {"{SKILL}", skill},
                                                                    {"{PRESET}", preset},
                                                                    {"{BUILTINPRESET}", built_in_preset},
                                                                    {"{THEIRS}", theirs_tpl},
                                                                    {"{PROTOCOL}", protocol},
                                                                    {"{WORKFLOW}", workflow},
                                                                    {"{GONE}", gone},
                                                                    {"{LONGDESC}", long_description},
                                                                    {"{LONG}", long_name},
                                                                    {"{VALID}", valid}};
    // The search resumes after the inserted value, so replaced text is not scanned again for the
    // same key.
    for (const auto& [key, value] : names)
      for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
        text.replace(at, key.size(), value);
    return text;
  };
  // Everything the user owns in the library, which no refusal may change.
  const std::string library =
      "SELECT md5(string_agg(x, ',' ORDER BY x)) FROM ("
      "SELECT to_jsonb(t)::text x FROM prompt_templates t WHERE user_id = $1 UNION ALL "
      "SELECT to_jsonb(t)::text FROM file_templates t WHERE user_id = $1 UNION ALL "
      "SELECT to_jsonb(t)::text FROM personas t WHERE user_id = $1 UNION ALL "
      "SELECT to_jsonb(t)::text FROM skills t WHERE user_id = $1 UNION ALL "
      "SELECT to_jsonb(t)::text FROM tool_presets t WHERE user_id = $1 UNION ALL "
      "SELECT to_jsonb(t)::text FROM protocols t WHERE user_id = $1 UNION ALL "
      "SELECT to_jsonb(t)::text FROM unified_workflows t WHERE user_id = $1) s";
  // A digest of full rows, times included, so even a touched `updated_at` would change it. The
  // rows are sorted by their text before hashing, because a query without an order may return them
  // differently each time.
  const auto before = pool().exec(library, {pg::uuid(user_)}).one().get<std::string>(0);
  for (const auto& r : refusals) {
    const std::string input = fill(r.input);
    SCOPED_TRACE(r.tool + " " + input);
    // `queue` is used here where the other tests use `queued`, because these inputs stand for ones
    // altered after the tool accepted the call. The texts come from the approval, not from the
    // first call.
    const std::string error = failed(queue(r.tool, platform::json::parse_value(input)));
    const std::string expected = fill(r.error);
    // For "create_template: invalid payload: " the error must start with that text and be longer
    // than it. The detail after the prefix is left open, and a bare prefix fails.
    if (expected.ends_with(": "))
      EXPECT_TRUE(error.starts_with(expected) && error.size() > expected.size()) << error;
    else
      EXPECT_EQ(error, expected);
    // Compared after each row and not once at the end, so that the trace names the input that
    // changed something.
    EXPECT_EQ(pool().exec(library, {pg::uuid(user_)}).one().get<std::string>(0), before);
  }
  // The payload reader names the member it could not read.
  EXPECT_NE(failed(queue("create_template", bj::object{{"name", "T"}})).find("prompt_text"),
            std::string::npos);
}

// Fixes two behaviours of skills under approval: an update leaves `updated_at` as it was, and a
// delete that finds no row is reported as a failure.
TEST_F(OutboxLibrary, ASkillUpdateKeepsItsTimeAndADeleteOfNothingIsNotFound) {
  const std::string id(
      direct("create_skill", bj::object{{"name", "s"}, {"description", "d"}, {"body", "b"}}, user_)
          .at("skill_id")
          .as_string());
  // Reads the time as text, so the comparison keeps the database's full precision and needs no
  // conversion.
  const auto stamp = [&] {
    return pool()
        .exec("SELECT updated_at::text FROM skills WHERE skill_id = $1", {pg::uuid(*Uuid::parse(id))})
        .one()
        .get<std::string>(0);
  };
  const std::string before = stamp();
  // Lets the clock move on, so that an update which did set the time would store a visibly later
  // one.
  pool().exec("SELECT pg_sleep(0.01)");
  // The answer carries the name although the update sent just the body, so the name comes from the
  // stored record.
  EXPECT_EQ(executed(queued("update_skill", bj::object{{"skill_id", id}, {"body", "new"}})),
            (bj::object{{"name", "s"}, {"skill_id", id}, {"status", "updated"}}));
  EXPECT_EQ(stamp(), before);
  // This delete succeeds and leaves the id without a record. The same call can still be put up for
  // approval afterwards, and it is the approval that fails.
  EXPECT_EQ(executed(queued("delete_skill", bj::object{{"skill_id", id}})),
            (bj::object{{"skill_id", id}, {"status", "deleted"}}));
  // The second delete of the same skill deleted nothing and says so.
  EXPECT_EQ(failed(queued("delete_skill", bj::object{{"skill_id", id}})), "Not found: not found");
}

// Makes the edit through the HTTP route, where the table test above places its altered inputs
// directly. It shows that approval works on the edited input and not on the valid one first
// queued.
TEST_F(OutboxLibrary, APendingPersonaEditedToALongNameFailsAndStoresNothing) {
  const Uuid id =
      queued("create_persona", platform::json::parse_value(R"({"name":"Scout","system_prompt":"p"})"));
  const std::string name(200, 'x');
  // The edit is a complete create input whose prompt is valid, so the length of the name, 200
  // against a limit of 80, is all there is to refuse.
  auto edit =
      call("PATCH", "/" + id.str(),
           bj::serialize(bj::object{{"tool_input", bj::object{{"name", name}, {"system_prompt", "p"}}}}));
  // The edit itself is accepted: the length is checked on approval, not when the pending input is
  // changed.
  ASSERT_EQ(edit.status, 200) << edit.body;
  EXPECT_EQ(failed(id), "Bad request: persona name too long (max 80 characters)");
  // Built-in personas are left out of the count, since one may be seeded for the user without this
  // action having stored anything.
  EXPECT_EQ(count("SELECT count(*) FROM personas WHERE user_id = $1 AND NOT is_built_in"), 0);
}

// An approval must claim the action before running it, so that of two arriving together one runs
// the tool and the other is turned away.
TEST_F(OutboxLibrary, TwoApprovalsOfOneCreationAtOnceCreateOnePersona) {
  // Repeated because a single round may happen to run the approvals one after the other. Each
  // round uses a new name, since a persona left by an earlier round would make the create a
  // conflict.
  for (int round = 0; round < 5; ++round) {
    const std::string name = "Twin " + std::to_string(round);
    const Uuid id = queued("create_persona", bj::object{{"name", name}, {"system_prompt", "p"}});
    // Sized before the threads start, so each thread writes its own existing element and no lock
    // is needed.
    std::vector<int> statuses(2);
    std::vector<std::thread> both;
    // The index is captured by value because the loop goes on changing `i` while the threads run;
    // `statuses` and `id` are captured by reference and outlive both threads.
    for (int i = 0; i < 2; ++i) both.emplace_back([&, i] { statuses[i] = approve(id).status; });
    // Both must have finished before the statuses are read.
    for (auto& t : both) t.join();
    // Either thread may win, so sorting turns 400, 200 and 200, 400 into the same result.
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, (std::vector<int>{200, 400}));
    // The refused approval must not overwrite the outcome recorded by the one that ran.
    EXPECT_EQ(status_of(id), "executed");
    // The answers and the status describe the action, not the table, so the rows are counted as
    // well: one persona of this round's name.
    EXPECT_EQ(pool()
                  .exec("SELECT count(*) FROM personas WHERE user_id = $1 AND name = $2",
                        {pg::uuid(user_), pg::text(name)})
                  .one()
                  .get<std::int64_t>(0),
              1);
  }
}

}  // namespace
