// The tool contract's helpers and texts, and the registry's dispatch.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <limits>
#include <stdexcept>

#include "agent/registry.hpp"
#include "agent/tool.hpp"

namespace {

namespace json = boost::json;
using namespace zarvo_backend::agent::tool;
using platform::Uuid;
using zarvo_backend::agent::registry::ToolRegistry;

// Both ids are spelled out because the expected messages below quote them in full, and they differ
// so that the scope test can allow one and refuse the other.
const Uuid kTypeA = *Uuid::parse("11111111-2222-4333-8444-555555555555");
const Uuid kTypeB = *Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");

// Gives back the refusal's text, or "(accepted)" when parse_uuid returns, so an id that gets
// through shows up as a plain text mismatch. Only ToolError is caught; malformed JSON in
// `args_json` throws past this helper and fails the test.
std::string uuid_error(const char* args_json, const char* key = "row_id") {
  try {
    parse_uuid(json::parse(args_json), key);
  } catch (const ToolError& e) {
    EXPECT_EQ(e.kind(), ToolError::Kind::InvalidInput);
    return e.display();
  }
  return "(accepted)";
}

// `literal` is the refused value as JSON text, with its quotes and escapes. The message is
// compared whole, so a change of its wording has to be made here too.
std::string placeholder_text(const std::string& literal) {
  return "Invalid input: 'row_id' was given the placeholder " + literal +
         " instead of a real UUID. You MUST look up the actual id first — call `list_rows` / `search_rows` / "
         "`list_entity_types` to get real UUIDs — and then retry this tool with the real value. Never put "
         "natural-language placeholders (brackets, prose, 'TBD', 'unknown', …) in UUID fields.";
}

TEST(ToolHelpers, ParseUuidTellsPlaceholdersFromMalformedIdsAndMissingMembers) {
  EXPECT_EQ(parse_uuid(json::parse(R"({"row_id":"11111111-2222-4333-8444-555555555555"})"), "row_id"),
            kTypeA);
  // Padding and mixed case do not hide a placeholder, and the message quotes the value as it was
  // given, spaces included.
  EXPECT_EQ(uuid_error(R"({"row_id":"  NoNe "})"), placeholder_text(R"("  NoNe ")"));
  EXPECT_EQ(uuid_error(R"({"row_id":"TBD"})"), placeholder_text(R"("TBD")"));
  EXPECT_EQ(uuid_error(R"({"row_id":"<row id>"})"), placeholder_text(R"("<row id>")"));
  EXPECT_EQ(uuid_error(R"({"row_id":"[x]"})"), placeholder_text(R"("[x]")"));
  EXPECT_EQ(uuid_error(R"({"row_id":"two words"})"), placeholder_text(R"("two words")"));
  EXPECT_EQ(uuid_error(R"({"row_id":""})"), placeholder_text(R"("")"));
  EXPECT_EQ(uuid_error(R"({"row_id":"a\"b\\c\nd"})"), placeholder_text(R"("a\"b\\c\nd")"))
      << "quotes, backslashes and line feeds are escaped";
  // A quote alone makes no placeholder: a"b goes on to UUID parsing, whose message shows the quote
  // unescaped and counts from 1, so the second character is "at 2". With a line feed, as in the
  // next case, the value is taken for prose.
  EXPECT_EQ(
      uuid_error(R"({"row_id":"a\"b"})"),
      "Invalid input: invalid UUID for 'row_id': invalid character: expected [0-9a-fA-F-], found `\"` at 2");
  EXPECT_EQ(uuid_error(R"({"row_id":"line\none"})"), placeholder_text(R"("line\none")"));
  // Only the start is compared, which leaves the wording of the parser's own detail free.
  EXPECT_TRUE(uuid_error(R"({"row_id":"xyz"})").starts_with("Invalid input: invalid UUID for 'row_id': "));
  EXPECT_TRUE(uuid_error(R"({"row_id":"12345"})").starts_with("Invalid input: invalid UUID for 'row_id': "));
  EXPECT_EQ(uuid_error(R"({"row_id":12345})"),
            "Invalid input: missing or invalid 'row_id' (expected UUID string)");
  EXPECT_EQ(uuid_error(R"({})"), "Invalid input: missing or invalid 'row_id' (expected UUID string)");
}

TEST(ToolHelpers, ParseOptionalU32TakesOnlyNonNegativeIntegers) {
  auto v = json::parse(R"({"a":7,"b":-1,"c":2.5,"d":"7","e":null,"f":4294967297})");
  EXPECT_EQ(parse_optional_u32(v, "a"), 7u);
  // Negative, fractional, string, null and absent values all come back as nullopt and none throws,
  // so a caller cannot tell a wrong value from a missing one.
  EXPECT_EQ(parse_optional_u32(v, "b"), std::nullopt);
  EXPECT_EQ(parse_optional_u32(v, "c"), std::nullopt);
  EXPECT_EQ(parse_optional_u32(v, "d"), std::nullopt);
  EXPECT_EQ(parse_optional_u32(v, "e"), std::nullopt);
  EXPECT_EQ(parse_optional_u32(v, "missing"), std::nullopt);
  // 4294967297 is 2^32 + 1: a value too large is cut to its low 32 bits, here 1, and not refused.
  EXPECT_EQ(parse_optional_u32(v, "f"), 1u) << "the low 32 bits";
}

TEST(ToolHelpers, ErrorDisplayTextsCarryTheirPrefixes) {
  EXPECT_EQ(ToolError::invalid_input("x").display(), "Invalid input: x");
  EXPECT_EQ(ToolError::database("error returned from database: y").display(),
            "Database error: error returned from database: y");
  EXPECT_EQ(ToolError::not_found("z").display(), "Not found: z");
  EXPECT_EQ(ToolError::internal("w").display(), "Internal error: w");
  EXPECT_EQ(ToolError::internal("w").into_result(), ToolResult::error("Internal error: w"));
  // The recovery hint travels beside the content and does not show in the text.
  EXPECT_EQ(ToolResult::error("e", RecoveryHint::add_read_scope("/p")).into_content(), "e");
}

TEST(ToolHelpers, ScopeHelpers) {
  AgentContextScope s;
  s.input_files = {"/in/f"};
  s.input_folders = {"/in"};
  // With no write path set, the input files and folders serve as the write paths.
  EXPECT_EQ(s.effective_write_paths(),
            (std::pair<std::vector<std::string>, std::vector<std::string>>{{"/in/f"}, {"/in"}}));
  // One entry in either write list switches the fallback off for both: the file list now comes
  // back empty although `input_files` still holds /in/f.
  s.write_folders = {"/out"};
  EXPECT_EQ(s.effective_write_paths(),
            (std::pair<std::vector<std::string>, std::vector<std::string>>{{}, {"/out"}}));

  AgentContextScope entities;
  // A scope that names no entity type allows every type; the first id added turns it into a closed
  // list.
  EXPECT_TRUE(entities.is_entity_type_allowed(kTypeA));
  entities.output_entity_type_ids = {kTypeA};
  EXPECT_TRUE(entities.is_entity_type_allowed(kTypeA));
  EXPECT_FALSE(entities.is_entity_type_allowed(kTypeB));
  // kTypeB is now in scope for reading, but a non-empty output list alone decides what may be
  // written, and the message lists only that.
  entities.input_entity_type_ids = {kTypeB};
  try {
    validate_write_target(entities, kTypeB);
    FAIL() << "an input-only type is no write target";
  } catch (const ToolError& e) {
    EXPECT_EQ(e.display(),
              "Invalid input: Entity type aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee is not a designated write "
              "target. Writable entity types: [11111111-2222-4333-8444-555555555555]");
  }
  // Without output types the input types bound the writes, and the text speaks of scope instead of
  // write targets. The repeated id is printed twice because the list is shown as it stands.
  entities.output_entity_type_ids.clear();
  entities.input_entity_type_ids = {kTypeB, kTypeB};
  try {
    validate_write_target(entities, kTypeA);
    FAIL();
  } catch (const ToolError& e) {
    EXPECT_EQ(e.display(),
              "Invalid input: Entity type 11111111-2222-4333-8444-555555555555 is not in the agent's "
              "scope. Allowed entity types: [aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee, "
              "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee]");
  }
  EXPECT_NO_THROW(validate_write_target(AgentContextScope{}, kTypeA));

  AgentContextScope p;
  p.input_folders = {"/a", "/b"};
  // The primary folder is trimmed before it is looked up among the input folders, and the trimmed
  // form is returned.
  p.primary_folder = "  /b ";
  EXPECT_EQ(resolve_primary_folder(p, {"/w"}), "/b");
  // A primary folder outside the input folders is passed over in favour of the first input folder;
  // "/w" is used only once there are no input folders, as the next step shows.
  p.primary_folder = "/c";
  EXPECT_EQ(resolve_primary_folder(p, {"/w"}), "/a");
  p.input_folders.clear();
  EXPECT_EQ(resolve_primary_folder(p, {"/w"}), "/w");
  EXPECT_EQ(resolve_primary_folder(p, {}), std::nullopt);
}

TEST(ToolHelpers, WithoutApprovalTheGuardLetsTheToolActAndTouchesNoTable) {
  ToolContext ctx;  // no database: a query would crash
  // nullopt tells the calling tool that nothing was queued and that it should do the work itself.
  EXPECT_EQ(maybe_enqueue_external_action(ctx, "send_email", json::object{}, "mail"), std::nullopt);
}

TEST(ToolHelpers, CategoriesAreNamedInSnakeCase) {
  EXPECT_EQ(category_name(ToolCategory::EntityRead), "entity_read");
  EXPECT_EQ(category_name(ToolCategory::Integrations), "integrations");
  EXPECT_EQ(category_name(ToolCategory::Execution), "execution");
}

// A tool that records whether it ran and answers as told.
class ScriptedTool : public AgentTool {
 public:
  // `answer` doubles as a script: "throw" and "throw-other" pick an exception, anything else is
  // the start of the reply. `ran` may be null; it is not owned and must outlive the calls.
  ScriptedTool(std::string name, std::string answer, bool* ran = nullptr)
      : name_(std::move(name)), answer_(std::move(answer)), ran_(ran) {}
  std::string_view name() const override { return name_; }
  ToolDefinition definition() const override { return {name_, "d", json::object{}}; }
  ToolCategory category() const override { return ToolCategory::Query; }
  ToolResult call(json::value args, const ToolContext&) const override {
    // Set before either throw, so the flag records that the tool was entered, not that it
    // succeeded.
    if (ran_) *ran_ = true;
    if (answer_ == "throw") throw ToolError::not_found("nothing here");
    if (answer_ == "throw-other") throw std::runtime_error("broken");
    // The arguments are echoed so that a test can see they arrived unchanged.
    return ToolResult::success(answer_ + json::serialize(args));
  }

 private:
  std::string name_, answer_;
  bool* ran_;
};

TEST(ToolRegistryTest, UnknownNamesPlaceholdersAndToolErrorsBecomeErrorResults) {
  ToolRegistry empty;
  EXPECT_FALSE(empty.has_tool("grep"));
  // The name is checked first: even with a collapsed placeholder as its input, an unknown tool is
  // reported as unknown.
  EXPECT_EQ(empty.execute("grep", json::object{{"_collapsed", true}}, {}),
            ToolResult::error("Unknown tool: 'grep'"));
  EXPECT_EQ(empty.result_size_threshold("grep"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(empty.summarize("grep", "x"), std::nullopt);

  bool ran = false;
  ToolRegistry r;
  r.register_tool(std::make_unique<ScriptedTool>("grep", "first"));
  // Takes the place of the tool above, hence three tools after four registrations. Only this one
  // carries `ran`, so the flag also shows which of the two answers.
  r.register_tool(std::make_unique<ScriptedTool>("grep", "ok:", &ran));
  r.register_tool(std::make_unique<ScriptedTool>("fails", "throw"));
  r.register_tool(std::make_unique<ScriptedTool>("breaks", "throw-other"));
  EXPECT_EQ(r.size(), 3u);
  EXPECT_EQ(
      r.execute("grep", json::parse(R"({"_collapsed":true,"x":1})"), {}),
      ToolResult::error("`grep` was called with an elided history placeholder, not real arguments. A "
                        "`{\"_collapsed\": true, ...}` object only marks where an earlier call's input was "
                        "trimmed from context to save space — it is NOT a usable input. Re-issue `grep` with "
                        "the actual arguments."));
  // The placeholder is refused by the registry before the tool is entered.
  EXPECT_FALSE(ran);
  EXPECT_EQ(r.execute("grep", json::parse(R"({"_collapsed":false})"), {}),
            ToolResult::success(R"(ok:{"_collapsed":false})"))
      << "the second registration replaced the first";
  EXPECT_TRUE(ran);
  // Only the boolean true marks a placeholder; false and the string "yes" pass through as ordinary
  // arguments.
  EXPECT_EQ(r.execute("grep", json::parse(R"({"_collapsed":"yes"})"), {}).content,
            R"(ok:{"_collapsed":"yes"})");
  // No exception leaves execute: a ToolError keeps the prefix of its kind, and another
  // std::exception is reported as internal.
  EXPECT_EQ(r.execute("fails", json::object{}, {}), ToolResult::error("Not found: nothing here"));
  EXPECT_EQ(r.execute("breaks", json::object{}, {}), ToolResult::error("Internal error: broken"));
  // ScriptedTool sets no threshold, summary or collapse policy, so the values from here on are the
  // defaults.
  EXPECT_EQ(r.result_size_threshold("grep"), 4096u);
  // The size counts bytes, not characters: "héllo" has five letters, but é takes two bytes in
  // UTF-8, which makes 6.
  EXPECT_EQ(
      r.summarize("grep", "héllo"),
      "Body stashed (6 bytes) — this Handle is metadata, NOT the content. Call `read_tool_result` with the "
      "`ref_id` field to read the body. If `size_bytes` is too large to read whole, pass `head_bytes` or "
      "`tail_bytes` to slice. Do not re-call the original tool — you will just get another Handle of the "
      "same "
      "body.");
  // Names come back sorted, not in the order of registration.
  EXPECT_EQ(r.tool_names(), (std::vector<std::string>{"breaks", "fails", "grep"}));
  EXPECT_EQ(r.collapse_policies().at("grep"), 0);
  EXPECT_EQ(r.definitions().size(), 3u);
}

}  // namespace
