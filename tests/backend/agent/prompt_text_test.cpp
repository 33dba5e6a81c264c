// The fixed texts of the system prompt: the identity text, the tool hints and the set of names
// they are written for, the user-selected paths section and the date section.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "agent/context/prompt.hpp"
#include "agent/registry.hpp"
#include "agent/tool_sets.hpp"
#include "support/test_util.hpp"

namespace {

namespace prompt = zarvo_backend::agent::prompt;
using prompt::ToolNames;

// Counts matches that don't overlap, since each search resumes after the whole of the last match.
// Three newlines in a row therefore hold "\n\n" only once, and four hold it twice. `part` must not
// be empty, or the search would never move forward.
std::size_t text_count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size()))
    ++n;
  return n;
}

// The level-two heading lines of a text, in order.
std::vector<std::string> headings(std::string_view text) {
  // Holds copies, so the returned headings stay valid after the viewed text is gone.
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a newline runs to the end of the text, so a heading there is still
    // found.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // The space after the two marks matters: a "### " line has a third '#' in that place and is
    // left out. That is why the subheadings of the delegate block never show up in the expected
    // lists.
    if (line.starts_with("## ")) out.emplace_back(line);
    // Steps over the newline. After an unterminated last line this gives size + 1, which ends the
    // loop just as well.
    start = end + 1;
  }
  return out;
}

// ---- Identity text ------------------------------------------------------------------------------

TEST(IdentityProse, SeventeenBlocksWithTheFixedOpeningAndClosing) {
  const std::string text = prompt::identity_prose();
  // A second call has to give the same text, so nothing that varies between calls may enter it.
  EXPECT_EQ(text, prompt::identity_prose());
  EXPECT_TRUE(
      text.starts_with("You are a structured decision-making assistant for the Qelmar platform.\n\nYour "
                       "role is to help users navigate from problems to solutions through structured "
                       "thinking."));
  EXPECT_TRUE(
      text.ends_with("Concretely: fetch → use → THEN explore. Not fetch → explore → try to use the fetch."));
  EXPECT_NE(text.back(), '\n');
  // Blocks are joined by one blank line and never hold one themselves.
  EXPECT_EQ(text_count_of(text, "\n\n"), 16u);
  // Needed beside the count of 16 separators, because a stray third newline would still count as
  // one "\n\n" and leave that number unchanged.
  EXPECT_EQ(text_count_of(text, "\n\n\n"), 0u);
  // A heading followed by a blank line is a block of its own in the count above, so these five are
  // among the seventeen.
  EXPECT_EQ(headings(text), (std::vector<std::string>{
                                "## How You Work", "## Important Rules", "## Do Not Narrate Future Work",
                                "## Stay Anchored to the Task — Flag and Defer Tangents",
                                "## Use Payload-Shaped Tool Results in the Same Turn"}));
  // Each fragment is matched byte for byte. Where one begins or ends with "\n\n" it also pins a
  // block boundary, and the single newlines inside show which list items share one block.
  for (const char* exact : {
           "\n\n1. **Understand** — Read the user's problem and the context data provided below\n2. "
           "**Analyze** — "
           "Use your tools to explore data, identify patterns, evaluate options\n3. **Propose** — Suggest "
           "structured observations, decisions, and plans\n\n",
           "\n\n- Every recommendation should be traceable to observations\n- Write operations go through an "
           "approval queue — ",
           "\n- A synthetic `pending_changes_state` tool_result block at turn start lists your un-applied "
           "changes "
           "(when any exist). You do NOT call `pending_changes_state` — it's a read-only snapshot, like "
           "`checklist_state`.\n- When uncertain, express confidence levels explicitly\n- Be concise and "
           "direct\n\n## Do Not Narrate Future Work\n\nCall your tools NOW.",
           "\n\nWhen you genuinely cannot proceed (missing info, blocked by approval, needs user input), say "
           "so "
           "explicitly in one sentence. Otherwise, act.\n\n",
           "Tangents\n\nDo the task the user actually asked for.",
           "\n\nInstead, FLAG and DEFER:",
           "\n\nThe test for whether a side-investigation is in scope: would the user's stated goal be unmet "
           "without it? If the answer is no, flag it and keep going — don't spelunk.\n\n",
           "Same Turn\n\nSome tool results ARE the payload you need to process",
       })
    EXPECT_NE(text.find(exact), std::string::npos) << exact;
}

// ---- Available tool names -----------------------------------------------------------------------

TEST(AvailableToolNames, AllowListOrDefaultToolsPlusLocalSearchAndTheAlwaysAddedFiveWhenBuilt) {
  // The default names are read from the registry rather than written out here, so adding a default
  // tool doesn't break the expected sets below.
  ToolNames defaults;
  for (auto& name : zarvo_backend::agent::registry::build_default_registry().tool_names())
    defaults.insert(std::move(name));
  // The local-only tools are not among the defaults, nor added by the flag except rag_search.
  ASSERT_FALSE(defaults.contains("rag_search"));
  // An ASSERT rather than an EXPECT, because the allow-list cases below use `grep` as their
  // example of a name that survives and mean nothing without it.
  ASSERT_TRUE(defaults.contains("grep"));
  // These five are expected in every result, whatever the allow list says, as far as they are
  // built.
  const ToolNames always = {"read_tool_result", "add_checklist_item", "mark_in_progress",
                            "complete_checklist_item", "skip_checklist_item"};
  // Only what is built is named: a tool that is not built is never offered.
  auto built = [](ToolNames names) {
    // Works on its own by-value copy, so filtering `always` or `defaults` leaves the originals
    // whole for the next case.
    std::erase_if(names,
                  [](const std::string& n) { return !zarvo_backend::agent::registry::is_built_tool(n); });
    return names;
  };
  // Inserts first and filters afterwards, so the built check covers the caller's names as well as
  // the five.
  auto with_always = [&](ToolNames names) {
    names.insert(always.begin(), always.end());
    return built(names);
  };
  // Does no filtering itself; its result goes through `with_always`, which drops `rag_search` if
  // that tool isn't built.
  auto with_rag = [](ToolNames names) {
    names.insert("rag_search");
    return names;
  };
  struct Case {
    // No value and an empty list are different inputs: without a list the defaults apply, while an
    // empty list lets none of them through and leaves just the always-added names.
    std::optional<std::vector<std::string>> allow;
    // When set, `rag_search` is expected even if the allow list doesn't name it, as in the case
    // that allows only `grep` and `mark_in_progress`.
    bool local;
    ToolNames expected;
  };
  // Covers the three kinds of list (none, empty, filled) with the local flag off and on. In the
  // last case `mark_in_progress` is both allowed and always added, so the expected set is simply
  // `grep`, `rag_search` and the built ones of the five.
  const std::vector<Case> cases = {
      {std::nullopt, false, with_always(defaults)},
      {std::nullopt, true, with_always(with_rag(defaults))},
      {std::vector<std::string>{}, false, built(always)},
      {std::vector<std::string>{}, true, with_always({"rag_search"})},
      // Names no tool bears are dropped; a name given twice collapses.
      {std::vector<std::string>{"no_such_tool", "grep", "grep"}, false, with_always({"grep"})},
      {std::vector<std::string>{"grep", "mark_in_progress"}, true, with_always({"grep", "rag_search"})},
  };
  // The expected sets pass through the same built check as the tools, so they would also agree if
  // `read_tool_result` were not built. This line demands it outright, and the handles heading
  // expected further down relies on it.
  EXPECT_TRUE(prompt::available_tool_names(std::vector<std::string>{}, false).contains("read_tool_result"));
  // On failure the message shows the size of the allow list and the flag, with 99 standing for no
  // list so that it can't be confused with an empty one.
  for (const auto& c : cases)
    EXPECT_EQ(prompt::available_tool_names(c.allow, c.local), c.expected)
        << (c.allow ? c.allow->size() : 99) << " " << c.local;
}

// ---- Tool hints ---------------------------------------------------------------------------------

constexpr const char* kRecord = "## Record Findings as Structured Data";
// The heading constants are whole lines that `headings` returns and the tests compare for
// equality, so a change to a single character in the prompt has to be made here too.
constexpr const char* kSelection = "## Tool Selection Hints";
constexpr const char* kSchema = "## Schema Discovery";
constexpr const char* kSkills = "## User Skills";
constexpr const char* kDocs = "## Documentation Lookup";
// The long dash is part of the compared bytes; a plain hyphen would not match.
constexpr const char* kHandles = "## Tool Result Handles — Reading Stashed Bodies";
constexpr const char* kCapitalise = "## Capitalise as You Go — Don't Hoard Research";
constexpr const char* kDelegate = "## Delegate Bulk Work — `delegate_task`";
constexpr const char* kPlaceholders = "## Never Pass Placeholders to Tools";
constexpr const char* kCiting = "## Citing Attached Context — REQUIRED when sources are present";
constexpr const char* kChecklist = "## Session Checklist — your forward-looking plan";
constexpr const char* kPlaybooks = "## Web Browsing — Learn From Experience (Playbooks)";
constexpr const char* kLogins = "## Logging In To Sites";
constexpr const char* kCoding = "## Coding Workflow";

// The wording expected when the set has no lookup tool to name. It runs on into "Tools reject" to
// prove that the next sentence follows directly, with no gap where the lookup advice would stand.
constexpr const char* kNoLookup =
    "If you do not yet know a value you need (typically a `row_id` or `entity_type_id`), look it up using "
    "the "
    "tools you have available before retrying. Tools reject";
// The citation rule for a set without `rag_search`; with that tool a different sentence naming it
// is expected and this one must be absent. The tail "- If a heading" pins the bullet that comes
// next.
constexpr const char* kOtherResults =
    "- Tool results other than `attach_context` are NOT part of the citation system — do not assign or "
    "invent "
    "`[N]` markers for them.\n- If a heading";

// Builds the one heading that varies with the set. The label brings its own backticks, so
// "`web_search` / `fetch_url`" gives "REQUIRED when `web_search` / `fetch_url` results are used".
std::string web(std::string_view label) {
  return "## Citing Web Sources — REQUIRED when " + std::string(label) + " results are used";
}

// With no tools at all, the placeholder and citing blocks remain, which is why both appear in
// every heading list of the later tests.
TEST(PlatformToolHints, TheEmptySetGivesExactlyTheTwoAlwaysWrittenBlocks) {
  const std::string hints = prompt::platform_tool_hints({});
  EXPECT_EQ(headings(hints), (std::vector<std::string>{kPlaceholders, kCiting}));
  EXPECT_TRUE(
      hints.starts_with(std::string(kPlaceholders) +
                        "\n\nTool inputs must be REAL values. Do NOT put natural-language placeholders in "
                        "any field — things like `\""));
  EXPECT_NE(hints.find(", or any bracketed prose. " + std::string(kNoLookup)), std::string::npos);
  // Spans the end of one block and the start of the next, so it checks the single blank line
  // between them as well as the words.
  EXPECT_NE(
      hints.find("Tools reject placeholder inputs immediately and you cannot proceed until you supply a "
                 "concrete value. When a tool returns an error, READ IT — do not re-call the same tool "
                 "with the same bad arguments.\n\n" +
                 std::string(kCiting) + "\n\nThe user may attach RAG chunks to the conversation."),
      std::string::npos);
  EXPECT_NE(
      hints.find("Rules:\n- Only cite numbers that appear in `Source [N]:` headers in this conversation. "
                 "Never invent a number.\n- Never cite when no `attach_context` block exists in history.\n" +
                 std::string(kOtherResults)),
      std::string::npos);
  // Even the last block keeps its closing blank line, unlike the identity text, which ends without
  // a newline.
  EXPECT_TRUE(hints.ends_with("sprinkle the markers sentence-by-sentence so the mapping stays clear.\n\n"));
}

// Each set gives exactly these headings, in this order, and holds each of `present` and none of
// `absent`.
struct HintCase {
  // A set, so the order in which a case writes its names carries no meaning; any order in the
  // output must come from the hint code.
  ToolNames tools;
  // Compared as a complete list, so an extra, lost or misplaced block fails the case.
  std::vector<std::string> headings;
  // Fragments that must occur somewhere in the text; an empty list means that the headings alone
  // are checked.
  std::vector<std::string> present;
  // Fragments of wording meant for other sets, which catch a sentence that slips in under a
  // heading that is itself right.
  std::vector<std::string> absent;
};

// Some blocks need a combination of tools: `list_skills`, `load_doc` or `execute_command` alone
// adds no heading, and the capitalise block needs both a research tool and a write tool. Names
// inside a sentence follow a fixed order, so `update_row` with `create_row` reads "`create_row` /
// `update_row`". `web_search_gemini` is shown as `web_search` in the web citing block but under
// its own name in the capitalise block.
TEST(PlatformToolHints, BlocksLabelsAndGroupsFollowTheSet) {
  const std::vector<HintCase> cases = {
      {{"create_row"},
       {kRecord, kPlaceholders, kCiting},
       {"Use `create_row` to record your findings as structured data so the user can review, query, and act "
        "on "
        "them.\n\n"},
       {}},
      {{"update_row", "create_row"},
       {kRecord, kPlaceholders, kCiting},
       {"Use `create_row` / `update_row` to"},
       {}},
      {{"update_row"}, {kRecord, kPlaceholders, kCiting}, {"Use `update_row` to"}, {}},
      // A name differing in case is another name.
      {{"Create_Row", "Read_Tool_Result", "Web_Search"}, {kPlaceholders, kCiting}, {kOtherResults}, {}},
      {{"list_rows"},
       {kSelection, kPlaceholders, kCiting},
       {std::string(kSelection) +
            "\n\nFetch only the fields you need: pass `columns` to `list_rows`/`query_rows`",
        "LOOK IT UP FIRST with `list_rows` — then retry the original tool with the real UUID from the "
        "result. "},
       {"fulltext_search` —"}},
      {{"fulltext_search"},
       {kSelection, kPlaceholders, kCiting},
       {std::string(kSelection) + "\n\nWhen the user asks 'do I have anything about X?', use "
                                  "`fulltext_search` — it searches across all "
                                  "fields simultaneously.\n\n## Never"},
       {"Fetch only the fields", "LOOK IT UP FIRST"}},
      {{"fulltext_search", "query_rows"},
       {kSelection, kPlaceholders, kCiting},
       {"prefer `fulltext_search` — it searches across all fields simultaneously. Use `query_rows` when you "
        "know "
        "the exact field and value.\n\nFetch only the fields you need"},
       {}},
      {{"query_rows"},
       {kSelection, kPlaceholders, kCiting},
       {"\n\nUse `query_rows` to filter rows when you know the exact field and value.\n\nFetch only"},
       {}},
      // The lookup group in its own order, whatever order the set has.
      {{"query_rows", "list_entity_types", "search_rows", "list_rows"},
       {kSelection, kPlaceholders, kCiting},
       {"LOOK IT UP FIRST with `list_rows`, `search_rows`, `list_entity_types`, `query_rows` — then retry"},
       {}},
      {{"get_entity_type"},
       {kSchema, kPlaceholders, kCiting},
       {"## Schema Discovery\n\nThe \"Available Data Schemas\" section below lists entity types by name, "
        "UUID, row "
        "count, and field count **only** — full field definitions are not inlined to save context. Before "
        "you "
        "reason about a type's fields, call `get_entity_type` with that type's UUID to see its fields, "
        "required "
        "flags, validation rules, and options. Never guess field names.\n\n"},
       {}},
      {{"get_entity_type", "create_row", "update_row"},
       {kRecord, kSchema, kPlaceholders, kCiting},
       {"context. Before you call `create_row` or `update_row` on a type, you MUST call `get_entity_type`"},
       {}},
      {{"get_entity_type", "create_row"},
       {kRecord, kSchema, kPlaceholders, kCiting},
       {"context. Before you call `create_row` on a type, you MUST call"},
       {}},
      {{"get_entity_type", "update_row"},
       {kRecord, kSchema, kPlaceholders, kCiting},
       {"context. Before you call `update_row` on a type, you MUST call"},
       {}},
      {{"list_skills"}, {kPlaceholders, kCiting}, {}, {}},
      {{"list_skills", "load_skill"},
       {kSkills, kPlaceholders, kCiting},
       {"## User Skills\n\nThe user can author **Skills** — reusable instruction packets that shape *how* "
        "you "
        "approach a task."},
       {}},
      {{"search_docs"},
       {kDocs, kPlaceholders, kCiting},
       {"## Documentation Lookup\n\nWhen the user asks how Zarvo works — what a feature does, where to find "
        "it, "
        "what a term means — call `search_docs` first. The docs are authoritative; your training data is "
        "not. "
        "Never answer from priors on app-knowledge questions without checking.\n\n"},
       {}},
      {{"search_docs", "load_doc"},
       {kDocs, kPlaceholders, kCiting},
       {"call `search_docs` first, then `load_doc` if the snippet is not enough. The docs are authoritative"},
       {}},
      {{"load_doc"}, {kPlaceholders, kCiting}, {}, {}},
      // Research without any write tool: no capitalise block.
      {{"read_tool_result", "grep"}, {kHandles, kPlaceholders, kCiting}, {}, {}},
      {{"read_tool_result", "write_file"},
       {kHandles, kCapitalise, kPlaceholders, kCiting},
       {"making many research-shaped tool calls in a row (`read_tool_result`, …) without writing anything "
        "via "
        "`write_file`, STOP.\n\n"},
       {}},
      {{"edit_file", "grep", "create_row", "fetch_url", "web_search", "add_column", "rag_search",
        "web_search_gemini", "update_row", "read_tool_result", "write_file"},
       {kRecord, kHandles, kCapitalise, kPlaceholders, kCiting, web("`web_search` / `fetch_url`")},
       {"in a row (`web_search`, `web_search_gemini`, `fetch_url`, `rag_search`, `grep`, `read_tool_result`, "
        "…) "
        "without writing anything via `create_row`, `update_row`, `add_column`, `write_file`, `edit_file`, "
        "STOP.",
        "- If you call `rag_search` or other tools, those results are NOT part of the citation system — do "
        "not "
        "assign or invent `[N]` markers for them.\n- If a heading"},
       {kOtherResults}},
      {{"delegate_task"},
       {kDelegate, kPlaceholders, kCiting},
       {"## Delegate Bulk Work — `delegate_task`\n\nBefore you start working on a request, ask:",
        "\n\n### Recognise the pattern early — watch for these triggers\n\n",
        "\n\n### Spawn ONE worker PER item, not one worker for the whole list\n\n",
        "\n\n### When NOT to delegate\n\n", "\n\n### Worker contract\n\n"},
       {}},
      {{"add_checklist_item"},
       {kPlaceholders, kCiting, kChecklist},
       {"## Session Checklist — your forward-looking plan\n\nYou have access to a per-conversation **Session "
        "Checklist** — a short, ordered list of work items you maintain alongside the chat."},
       {}},
      {{"web_search_gemini"},
       {kPlaceholders, kCiting, web("`web_search`")},
       {"When your reply uses a fact from a `web_search` result, you MUST attribute it."},
       {"web_search_gemini`"}},
      {{"web_search_gemini", "fetch_url"},
       {kPlaceholders, kCiting, web("`web_search` / `fetch_url`")},
       {"When your reply uses a fact from a `web_search` / `fetch_url` result, you MUST attribute it."},
       {}},
      {{"fetch_url"}, {kPlaceholders, kCiting, web("`fetch_url`")}, {}, {}},
      // The web block keeps its blank line before the playbook heading.
      {{"web_search", "save_browsing_playbook"},
       {kPlaceholders, kCiting, web("`web_search`"), kPlaybooks},
       {"you did not use.\n\n## Web Browsing — Learn From Experience (Playbooks)\n\nAfter a browsing task, "
        "record "
        "what worked so future runs are faster."},
       {}},
      {{"browser_login"},
       {kPlaceholders, kCiting, kLogins},
       {"## Logging In To Sites\n\nWhen a page needs a login, do NOT type a password yourself — you don't "
        "have "
        "it."},
       {}},
      {{"execute_command"}, {kPlaceholders, kCiting}, {}, {}},
      {{"execute_command", "read_file"},
       {kPlaceholders, kCiting, kCoding},
       {"## Coding Workflow\n\nFollow this workflow for coding tasks:"},
       {}},
  };
  for (const auto& c : cases) {
    // Collects the tool names of the case for the failure messages, since the table entries have
    // no titles of their own.
    std::string names;
    for (const auto& n : c.tools) names += n + " ";
    const std::string hints = prompt::platform_tool_hints(c.tools);
    // The call is to the free function above; `c.headings` is the expected list of the case.
    EXPECT_EQ(headings(hints), c.headings) << names;
    for (const auto& text : c.present)
      EXPECT_NE(hints.find(text), std::string::npos) << names << "\n" << text;
    for (const auto& text : c.absent) EXPECT_EQ(hints.find(text), std::string::npos) << names << "\n" << text;
    // Every block closes with a blank line, so whatever is appended next starts cleanly.
    EXPECT_TRUE(hints.ends_with("\n\n")) << names;
    // Guards the joins: a block or sentence left out for this set must not leave its blank line
    // behind as a second one.
    EXPECT_EQ(hints.find("\n\n\n"), std::string::npos) << names;
  }
}

// The table above tries small sets, which can't show how distant blocks are ordered. Here one set
// switches on every heading known to this file, fifteen in all, and the whole sequence is
// compared.
TEST(PlatformToolHints, EveryBlockInItsFixedOrderAndTheHandleExample) {
  // Listed in an order unlike that of the expected headings, with coding and web tools first
  // although their blocks come last.
  const ToolNames all = {
      "web_search",       "fetch_url",       "browser_login",      "save_browsing_playbook",
      "read_file",        "execute_command", "add_checklist_item", "delegate_task",
      "read_tool_result", "write_file",      "search_docs",        "load_doc",
      "list_skills",      "load_skill",      "get_entity_type",    "query_rows",
      "fulltext_search",  "create_row",      "update_row"};
  const std::string hints = prompt::platform_tool_hints(all);
  EXPECT_EQ(headings(hints),
            (std::vector<std::string>{kRecord, kSelection, kSchema, kSkills, kDocs, kHandles, kCapitalise,
                                      kDelegate, kPlaceholders, kCiting, kChecklist,
                                      web("`web_search` / `fetch_url`"), kPlaybooks, kLogins, kCoding}));
  // The sample handle is set off by four spaces of indentation, not by a fence, and the padding
  // after each key is part of the match.
  EXPECT_NE(hints.find("Instead you see a compact JSON Handle of this shape:\n\n"
                       "    {\n"
                       "      \"status\":     \"success\",\n"
                       "      \"ref_id\":     \"<uuid>\",\n"
                       "      \"summary\":    \"<short metadata note — NOT the body>\",\n"
                       "      \"size_bytes\": <N>,\n"
                       "      \"kind\":       \"<tool_name>\"\n"
                       "    }\n\n"
                       "**The `summary` field is metadata, not content.**"),
            std::string::npos);
  EXPECT_NE(hints.find("\n\n**Decide before you read — summary first.**"), std::string::npos);
}

// Feeds the output of one function into the other instead of a handwritten set, so a tool name
// spelled differently on the two sides would show up here.
TEST(PlatformToolHints, ASetFromAvailableToolNamesAlwaysHasHandlesAndTheChecklistOnceBuilt) {
  const std::string hints =
      prompt::platform_tool_hints(prompt::available_tool_names(std::vector<std::string>{}, false));
  // An empty allow list leaves only the always-added names. `read_tool_result` brings the handles
  // block, but none of the five is a write tool, so no capitalise block is expected.
  std::vector<std::string> expected = {kHandles, kPlaceholders, kCiting};
  // The checklist heading comes after the citing one, hence the append at the end. It is expected
  // only if its tool is built, because an unbuilt tool is not among the available names.
  if (zarvo_backend::agent::registry::is_built_tool("add_checklist_item")) expected.push_back(kChecklist);
  EXPECT_EQ(headings(hints), expected);
}

// ---- User-selected paths ------------------------------------------------------------------------

constexpr const char* kPathsHead =
    "## User-Selected Paths\n\nThe user picked these paths as starting context for this conversation:\n\n"
    "```json\n";
// Starts with the newline and fence that close the JSON block opened by `kPathsHead`, so head,
// JSON and this tail joined together are the entire section, with no newline at the end.
constexpr const char* kScoped =
    "\n```\n\nYour filesystem tools (read_file, list_directory, grep, write_file, edit_file) are restricted "
    "to "
    "these paths only — exact match for files, recursive for folders. Calls outside this set will be "
    "rejected.";
// The tail for paths that are advice and not a limit; it goes with "mode": "hint" in the JSON, as
// `kScoped` goes with "scoped".
constexpr const char* kHint =
    "\n```\n\nThese are starting points the user picked. You may read elsewhere in the user's Read Allowlist "
    "if "
    "relevant — the picks are advisory, not a fence.";

// Compares whole sections, so indentation, key order (files, folders, mode) and the one-line form
// of an empty list are all fixed by the expected strings.
TEST(UserPathsSection, SortedPrettyJsonAndTheClosingSentenceOfTheMode) {
  struct Case {
    // Given in picked order, not sorted; the section is expected to sort each list separately.
    std::vector<std::string> files, folders;
    bool scoped;
    // No value means that no section is written at all, which is different from an empty string.
    std::optional<std::string> expected;
  };
  // With nothing picked there is no section, even in scoped mode. For the byte order case, 'B' is
  // 0x42 and 'a' is 0x61, so "/B" comes before both copies of "/a". In the escaping case each
  // quote gains a backslash and the single backslash becomes two, while "zoë" and "café" keep
  // their UTF-8 bytes.
  const std::vector<Case> cases = {
      {{}, {}, false, std::nullopt},
      {{}, {}, true, std::nullopt},
      {{},
       {"/work/b", "/work/a"},
       false,
       std::string(kPathsHead) +
           "{\n  \"files\": [],\n  \"folders\": [\n    \"/work/a\",\n    \"/work/b\"\n  ],\n  \"mode\": "
           "\"hint\"\n}" +
           kHint},
      {{"/src/main.cpp"},
       {},
       true,
       std::string(kPathsHead) +
           "{\n  \"files\": [\n    \"/src/main.cpp\"\n  ],\n  \"folders\": [],\n  \"mode\": "
           "\"scoped\"\n}" +
           kScoped},
      // Byte order: upper case before lower case; a path picked twice stays twice.
      {{"/a", "/B", "/a"},
       {},
       false,
       std::string(kPathsHead) +
           "{\n  \"files\": [\n    \"/B\",\n    \"/a\",\n    \"/a\"\n  ],\n  \"folders\": [],\n  \"mode\": "
           "\"hint\"\n}" +
           kHint},
      // Quotes and backslashes escaped, accented letters as they are.
      {{"/tmp/say \"hi\"\\x", "/home/zoë/café.txt"},
       {},
       false,
       std::string(kPathsHead) +
           "{\n  \"files\": [\n    \"/home/zoë/café.txt\",\n    \"/tmp/say \\\"hi\\\"\\\\x\"\n  ],\n  "
           "\"folders\": "
           "[],\n  \"mode\": \"hint\"\n}" +
           kHint},
  };
  for (const auto& c : cases) {
    // A fresh scope for each case, so no paths carry over from the one before.
    prompt::AgentContextScope scope;
    scope.input_files = c.files;
    scope.input_folders = c.folders;
    scope.scope_to_paths = c.scoped;
    // Set in every case and expected in none of the texts. In the first two it also shows that a
    // write path alone doesn't bring the section into being.
    scope.write_files = {"/ignored"};
    // Compares the optionals themselves, so a missing section and a wrong text both fail. The
    // message puts the file and folder counts side by side: "02" is no files and two folders.
    EXPECT_EQ(prompt::build_user_paths_section(scope), c.expected) << c.files.size() << c.folders.size();
  }
}

// ---- Date section -------------------------------------------------------------------------------

TEST(CurrentDateSection, TheUtcDateWhateverTheLocalZone) {
  // A zone far ahead of UTC makes a local-time conversion visible, whatever zone the machine
  // running the test is in.
  zarvo_test::ScopedEnv tz("TZ", "Pacific/Kiritimati");
  // Makes the C library take up the new TZ value; it has to come after the variable is set and
  // before the first date is formatted.
  tzset();
  using namespace std::chrono;
  // 23:30 UTC is already the next day at UTC+14.
  const auto late = sys_days{year{2026} / March / 1} + hours{23} + minutes{30};
  // In the chosen zone this moment is 13:30 on 2 March, so code using local time would print
  // 2026-03-02. The month and day are padded to two digits.
  EXPECT_EQ(prompt::current_date_section(late), "## Current Date\n\n2026-03-01");
  // A bare day means midnight UTC, the first instant of that date, so the section must not slip
  // back to the 30th. It also covers a month and day that need no padding.
  EXPECT_EQ(prompt::current_date_section(sys_days{year{2031} / December / 31}),
            "## Current Date\n\n2031-12-31");
}

}  // namespace
