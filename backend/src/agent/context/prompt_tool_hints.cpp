// The tool hints of a system prompt and the set of tool names they are written for.

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "agent/context/prompt.hpp"
#include "agent/registry.hpp"
#include "agent/tool_sets.hpp"

namespace zarvo_backend::agent::prompt {

namespace {

// Names that available_tool_names adds whatever the allow-list says, subject to its closing
// filter.
constexpr std::array<std::string_view, 5> kAlwaysAvailable = {"read_tool_result", "add_checklist_item",
                                                              "mark_in_progress", "complete_checklist_item",
                                                              "skip_checklist_item"};
// Calls that gather information without storing it. capitalise uses the group both as a condition
// and as the list shown to the model, so the order here is the order in the text.
constexpr std::array<std::string_view, 6> kResearchTools = {
    "web_search", "web_search_gemini", "fetch_url", "rag_search", "grep", "read_tool_result"};
constexpr std::array<std::string_view, 5> kWriteTools = {"create_row", "update_row", "add_column",
                                                         "write_file", "edit_file"};
// Tools through which the model can find an id it lacks; placeholders names those present, in this
// order.
constexpr std::array<std::string_view, 4> kLookupTools = {"list_rows", "search_rows", "list_entity_types",
                                                          "query_rows"};

// Builds the hint text one block at a time; every heading and paragraph ends with a blank line.
class Hints {
 public:
  // Keeps a reference, not a copy, so the set must outlive this object. platform_tool_hints meets
  // that, as its parameter lives longer than its local Hints.
  explicit Hints(const ToolNames& names) : names_(names) {}

  // The set's transparent comparator lets a string_view be looked up without building a string
  // first.
  bool has(std::string_view name) const { return names_.contains(name); }
  bool any(std::span<const std::string_view> group) const {
    for (std::string_view name : group)
      if (has(name)) return true;
    return false;
  }
  // The available members of `group` in its order, each in backticks, joined by ", ".
  std::string list(std::span<const std::string_view> group) const {
    std::string out;
    for (std::string_view name : group) {
      if (!has(name)) continue;
      // The separator depends on the text so far and not on the position, so skipped members leave
      // no stray comma: with only web_search and grep present, kResearchTools gives "`web_search`,
      // `grep`".
      if (!out.empty()) out += ", ";
      out += '`';
      out += name;
      out += '`';
    }
    return out;
  }
  // "`a` / `b`", "`a`" or "`b`" for the two names present; empty when neither is.
  std::string pair_label(std::string_view a, std::string_view b) const {
    std::string out;
    if (has(a)) out = "`" + std::string(a) + "`";
    // If the first name is absent, this one opens the label without a slash; an empty result tells
    // the caller that neither tool is available.
    if (has(b)) out += (out.empty() ? "`" : " / `") + std::string(b) + "`";
    return out;
  }

  // Copies the text at once, so callers may pass a temporary built by concatenation. The added
  // blank line is what separates Markdown blocks; the text should not bring its own.
  void paragraph(std::string_view text) {
    out_ += text;
    out_ += "\n\n";
  }
  // For text that brings its own line ends, such as an indented sample or list items that must
  // stay together. The caller has to see to the blank line that closes the block.
  void raw(std::string_view text) { out_ += text; }
  // Moves the text out and leaves the member unspecified, so this is the last call on the object.
  std::string take() { return std::move(out_); }

 private:
  const ToolNames& names_;
  std::string out_;
};

void record_findings(Hints& h) {
  // The label serves as both test and wording: with only update_row present the sentence begins
  // "Use `update_row` to record", and with neither tool the heading is not written either.
  std::string label = h.pair_label("create_row", "update_row");
  if (label.empty()) return;
  h.paragraph("## Record Findings as Structured Data");
  h.paragraph("Use " + label +
              " to record your findings as structured data so the user can review, query, and act on them.");
}

void tool_selection(Hints& h) {
  const bool fulltext = h.has("fulltext_search"), query = h.has("query_rows"), list = h.has("list_rows");
  // Returns before the heading, so that no heading stands without a paragraph: each of the three
  // tools leads to at least one below.
  if (!fulltext && !query && !list) return;
  h.paragraph("## Tool Selection Hints");
  // With both tools the text contrasts them; with one it recommends that one alone, so the model
  // is not pointed to a tool it lacks. With list_rows alone none of the branches applies, and the
  // section holds just the advice on columns.
  if (fulltext && query)
    h.paragraph(
        "When the user asks 'do I have anything about X?', prefer `fulltext_search` — it searches across all "
        "fields simultaneously. Use `query_rows` when you know the exact field and value.");
  else if (fulltext)
    h.paragraph(
        "When the user asks 'do I have anything about X?', use `fulltext_search` — it searches across all "
        "fields "
        "simultaneously.");
  else if (query)
    h.paragraph("Use `query_rows` to filter rows when you know the exact field and value.");
  // Tested apart from the chain above, since it adds to those paragraphs. fulltext_search alone
  // does not bring it, because the advice concerns the columns argument of the two other tools.
  if (query || list)
    h.paragraph(
        "Fetch only the fields you need: pass `columns` to `list_rows`/`query_rows` to project specific "
        "fields "
        "instead of pulling every column of every row. Default to a narrow column set and only request all "
        "fields when the task genuinely needs them.");
}

void schema_discovery(Hints& h) {
  // Without get_entity_type there is nothing to advise, and build_entity_schemas_section then
  // words its own introduction to match.
  if (!h.has("get_entity_type")) return;
  h.paragraph("## Schema Discovery");
  const bool create = h.has("create_row"), update = h.has("update_row");
  // Picks the opening by which write tools exist, so a missing tool is not named. Each choice ends
  // with a space and the next piece starts in lower case, which yields, for create_row alone,
  // "Before you call `create_row` on a type, you MUST call `get_entity_type`". With no write tool
  // the MUST is dropped and the advice concerns reasoning only. The views point at literals, so
  // they stay valid.
  std::string_view lead_in = create && update
                                 ? "Before you call `create_row` or `update_row` on a type, you MUST "
                             : create ? "Before you call `create_row` on a type, you MUST "
                             : update ? "Before you call `update_row` on a type, you MUST "
                                      : "Before you reason about a type's fields, ";
  // The quoted title has to match the heading that build_entity_schemas_section writes, and
  // "below" holds because build_system_prompt puts the hints first.
  std::string text =
      "The \"Available Data Schemas\" section below lists entity types by name, UUID, row count, and field "
      "count "
      "**only** — full field definitions are not inlined to save context. ";
  text += lead_in;
  text +=
      "call `get_entity_type` with that type's UUID to see its fields, required flags, validation rules, and "
      "options. Never guess field names.";
  h.paragraph(text);
}

void user_skills(Hints& h) {
  // Both tools are required, as the paragraph describes listing and then loading as one procedure.
  if (!h.has("list_skills") || !h.has("load_skill")) return;
  h.paragraph("## User Skills");
  h.paragraph(
      "The user can author **Skills** — reusable instruction packets that shape *how* you approach a task. "
      "When "
      "the user's request looks like it might match one (a code review, a triage, a writing pass), call "
      "`list_skills` to see what exists, then `load_skill({name: ...})` to load its body and follow it. The "
      "user "
      "can also invoke a skill directly by typing `skill/<name>` in the chat; the `load_skill` tool result "
      "is "
      "then already in the message history before your first iteration — read it like any other tool "
      "output.");
}

void documentation_lookup(Hints& h) {
  if (!h.has("search_docs")) return;
  h.paragraph("## Documentation Lookup");
  std::string text =
      "When the user asks how Zarvo works — what a feature does, where to find it, what a term means — call "
      "`search_docs` first";
  // The first piece stops without a full stop so that this clause can follow; the next piece
  // supplies the stop. Without load_doc the sentence ends at "call `search_docs` first."
  if (h.has("load_doc")) text += ", then `load_doc` if the snippet is not enough";
  text +=
      ". The docs are authoritative; your training data is not. Never answer from priors on app-knowledge "
      "questions without checking.";
  h.paragraph(text);
}

void result_handles(Hints& h) {
  if (!h.has("read_tool_result")) return;
  h.paragraph("## Tool Result Handles — Reading Stashed Bodies");
  h.paragraph(
      "When a tool returns a body larger than its threshold, you do NOT see the body in your tool_result "
      "block. "
      "Instead you see a compact JSON Handle of this shape:");
  // Four leading spaces make this a Markdown code block, so the words in angle brackets show as
  // text rather than being read as HTML. The literal ends with its own blank line, hence raw.
  h.raw(
      "    {\n"
      "      \"status\":     \"success\",\n"
      "      \"ref_id\":     \"<uuid>\",\n"
      "      \"summary\":    \"<short metadata note — NOT the body>\",\n"
      "      \"size_bytes\": <N>,\n"
      "      \"kind\":       \"<tool_name>\"\n"
      "    }\n\n");
  h.paragraph(
      "**The `summary` field is metadata, not content.** It tells you that the body exists and roughly what "
      "it "
      "is. Answering from the summary alone is hallucinating.");
  h.paragraph(
      "To get the body, call `read_tool_result({ref_id: \"<the uuid>\"})` — it returns the full body in this "
      "turn. When `size_bytes` is too large to read whole, pass `head_bytes` or `tail_bytes` to slice (they "
      "are "
      "mutually exclusive). Do NOT re-call the original tool hoping for a fuller result: you would only get "
      "the "
      "same body stashed again under another Handle. The Handle is the contract; `read_tool_result` is how "
      "you "
      "fulfil it.");
  h.paragraph(
      "Pagination cues inside a Handle body (for example `read_file` asking to be called again with an "
      "offset) "
      "mean: call that named tool again with the offset — not `read_tool_result`, which has no offset "
      "parameter.");
  h.paragraph(
      "Refs are scoped to this conversation: a `ref_id` from an earlier session does not resolve, and within "
      "the conversation a Handle never expires. When a body was collapsed to save context, re-read it with "
      "`read_tool_result` instead of re-running the tool, and batch the reads that feed one step.");
  h.paragraph(
      "**Decide before you read — summary first.** The summary exists so you can judge whether the body is "
      "worth a round-trip. If it already settles the current step — you only needed the count, the shape, "
      "whether the call errored, or whether the result is relevant — act on it and move on; do not spend a "
      "`read_tool_result` you do not need. Read the body only when the current step turns on a specific fact "
      "inside it. Never answer from the summary as if it were the body, and never read the body when the "
      "summary already told you enough.");
}

void capitalise(Hints& h) {
  // Both groups must be represented, since the sentence below names members of each and an empty
  // list would leave a gap in it.
  if (!h.any(kResearchTools) || !h.any(kWriteTools)) return;
  h.paragraph("## Capitalise as You Go — Don't Hoard Research");
  h.paragraph("If you find yourself making many research-shaped tool calls in a row (" +
              h.list(kResearchTools) + ", …) without writing anything via " + h.list(kWriteTools) +
              ", STOP.");
  h.paragraph(
      "Those calls hoard intermediate results that will not survive your iteration budget. Read the Handles "
      "you "
      "already hold, extract the concrete facts, write them to rows or files, and only then research further "
      "if "
      "real gaps remain.");
  h.paragraph(
      "A turn that ends with twenty Handles and zero writes has produced no durable value. Soft rule of "
      "thumb: "
      "after about every 5 research calls, pause and ask what you can write down right now — and if the "
      "answer "
      "is nothing, tighten the question.");
}

void delegation(Hints& h) {
  if (!h.has("delegate_task")) return;
  h.paragraph("## Delegate Bulk Work — `delegate_task`");
  h.paragraph(
      "Before you start working on a request, ask: does this task have multiple items that need the same "
      "operation applied to each? If it does, it is a batch — decompose it before you research anything.");
  h.paragraph("### Recognise the pattern early — watch for these triggers");
  h.paragraph(
      "- \"for each of these N rows / files / companies / items\"\n"
      "- \"all the X in this Y\"\n"
      "- \"every Z that matches W\"\n"
      "- a list of items the user pasted or attached\n"
      "- an entity type whose N rows are to be enriched, audited or scored");
  h.paragraph(
      "Count the items. When N > 3, do NOT serialise the work in your own context: the items compete for "
      "your "
      "token budget, your iteration count balloons, and you end up writing summaries of summaries.");
  h.paragraph("### Spawn ONE worker PER item, not one worker for the whole list");
  h.paragraph(
      "One worker for the whole list only moves the problem into the worker. Anti-pattern: a single "
      "`delegate_task` whose description is \"research these 12 companies\".");
  h.paragraph(
      "The right pattern is one `delegate_task` call per item, all issued as parallel tool-use blocks in a "
      "SINGLE assistant turn, each with a specific `task_description` and an `expected_output_shape`. For "
      "three companies: three calls, such as `task_description: \"Find the headquarters city, founding year "
      "and "
      "head count of Acme Corp\"` with `expected_output_shape: \"{hq_city, founded_year, employees}\"`, and "
      "the "
      "same for Globex and Initech.");
  h.paragraph(
      "The workers take turns through the Process Gate (a single GPU slot) while you spend one iteration of "
      "your own budget. Their answers come back as Tool Result Handles that can go straight into "
      "`create_row` "
      "calls on your next iteration.");
  h.paragraph("### When NOT to delegate");
  h.paragraph(
      "- Sequential tasks, where later items depend on the results of earlier ones\n"
      "- A single item, or items so small that each takes one iteration to do directly\n"
      "- Exploring or scoping: that has to happen in your own context first");
  h.paragraph("### Worker contract");
  // The worker's limits are spelt out because they decide what the caller has to write: with no
  // chat history and no follow-up questions, the description must carry the facts itself. The
  // figure of about 8 iterations is fixed prose and is not read from a setting here.
  h.paragraph(
      "Each worker gets your tools minus `delegate_task` itself (no recursion) and your scope, but no access "
      "to "
      "the chat history. It has about 8 iterations of its own budget and returns one structured final "
      "message, "
      "which reaches you as a Tool Result Handle. Always supply both `task_description` — specific and "
      "self-contained, since the worker cannot ask follow-up questions — and `expected_output_shape`, a "
      "precise schema of the answer you want back.");
}

// Has no condition and so appears for an empty set too; only the advice on finding a missing value
// changes with the tools.
void placeholders(Hints& h) {
  h.paragraph("## Never Pass Placeholders to Tools");
  std::string text =
      "Tool inputs must be REAL values. Do NOT put natural-language placeholders in any field — things like "
      "`\"[row_id still to be found]\"`, `\"<the row for Acme>\"`, `\"TBD\"`, `\"unknown\"`, or any "
      "bracketed "
      "prose. ";
  // Names the lookup tools that exist, for example "with `list_rows`, `query_rows` — then retry".
  // When none exists the text stays general, since an empty list would break the sentence. Both
  // branches end with a space for the piece that follows.
  if (h.any(kLookupTools))
    text +=
        "If you do not yet know a value you need (typically a `row_id` or `entity_type_id`), LOOK IT UP "
        "FIRST "
        "with " +
        h.list(kLookupTools) + " — then retry the original tool with the real UUID from the result. ";
  else
    text +=
        "If you do not yet know a value you need (typically a `row_id` or `entity_type_id`), look it up "
        "using "
        "the tools you have available before retrying. ";
  text +=
      "Tools reject placeholder inputs immediately and you cannot proceed until you supply a concrete value. "
      "When a tool returns an error, READ IT — do not re-call the same tool with the same bad arguments.";
  h.paragraph(text);
}

// Also unconditional: whether sources are attached shows in the message history and cannot be told
// from the tool names, so the rules themselves say when they apply.
void attached_context(Hints& h) {
  h.paragraph("## Citing Attached Context — REQUIRED when sources are present");
  h.paragraph(
      "The user may attach RAG chunks to the conversation. They appear in the message history as synthetic "
      "`attach_context` tool results, each holding one or more sources introduced by a `Source [N]:` header; "
      "N "
      "is a number that stays the same for the whole conversation.");
  h.paragraph(
      "**This is not optional.** Every sentence, clause, fact, paraphrase or quoted passage that draws on a "
      "source ends with that source's `[N]` marker. The user verifies your claims and clicks through to the "
      "file or entity row by these markers.");
  h.paragraph(
      "Example, with sources [1] and [2] attached:\n"
      "- Right: \"The lease renews every March [1]. Either party may end it with 30 days' notice [1][2].\"\n"
      "- Wrong: \"The lease renews every March and can be ended with 30 days' notice.\" (facts from sources, "
      "no markers)");
  // Raw text keeps the bullets on adjacent lines; paragraph would put a blank line after each
  // piece and split the list.
  h.raw(
      "Rules:\n"
      "- Only cite numbers that appear in `Source [N]:` headers in this conversation. Never invent a "
      "number.\n"
      "- Never cite when no `attach_context` block exists in history.\n");
  // One of the two variants is written, so rag_search is named only when the model has it. Both
  // say the same: the numbers belong to attach_context sources alone.
  if (h.has("rag_search"))
    h.raw(
        "- If you call `rag_search` or other tools, those results are NOT part of the citation system — do "
        "not "
        "assign or invent `[N]` markers for them.\n");
  else
    h.raw(
        "- Tool results other than `attach_context` are NOT part of the citation system — do not assign or "
        "invent `[N]` markers for them.\n");
  // The last bullet goes through paragraph, which supplies the blank line that the raw pieces left
  // out.
  h.paragraph(
      "- If a heading or bullet summarizes a single source, cite it at the end of the heading or bullet. If "
      "multiple sources flow through a paragraph, sprinkle the markers sentence-by-sentence so the mapping "
      "stays clear.");
}

void session_checklist(Hints& h) {
  // One tool stands for the four that the text describes, as available_tool_names adds them
  // together. A caller that builds its own set has to keep to this.
  if (!h.has("add_checklist_item")) return;
  h.paragraph("## Session Checklist — your forward-looking plan");
  h.paragraph(
      "You have access to a per-conversation **Session Checklist** — a short, ordered list of work items you "
      "maintain alongside the chat. Use it when the user's ask takes several steps, to declare your plan up "
      "front.");
  h.paragraph(
      "When active items exist, each turn begins with a synthetic `checklist_state` tool result showing the "
      "current state. You never call `checklist_state` yourself.");
  // The limits stated here and below, 200 characters, one item in progress and 20 active items,
  // are plain text; no constant in these functions feeds them, so a change of a limit has to be
  // made here as well.
  h.paragraph(
      "You write to the checklist through four narrow tools. You cannot edit an item's text, reorder items "
      "or "
      "delete them — the user does those from the Panel.\n"
      "- `add_checklist_item(text, after_id?)` appends an item, or inserts it after the given one. The text "
      "is "
      "at most 200 characters and reads like an item title.\n"
      "- `mark_in_progress(item_id)` declares the item you are working on. At most one item per session is "
      "`in_progress`; marking a new one flips the previous one back to `pending`.\n"
      "- `complete_checklist_item(item_id)` marks an item `done`.\n"
      "- `skip_checklist_item(item_id)` marks an item `skipped`: it did not happen and will not.");
  h.paragraph(
      "The workflow: add the items, then for each one mark it in progress, do the work, and complete it (or "
      "skip it). The tail of the synthetic block, `(Completed: N · Skipped: M)`, counts the finished items.");
  h.paragraph(
      "Rules:\n"
      "- Declare before doing: add the items before you start on them.\n"
      "- Mark an item `in_progress` only when you actually start it.\n"
      "- To correct an item's text, skip it and add a replacement.\n"
      "- The user may edit, reorder and delete items. If the next `checklist_state` shows a different text "
      "or "
      "order, the user steered: follow it.\n"
      "- At most 20 items may be active (`pending` plus `in_progress`). On a cap error, skip or complete "
      "items "
      "before retrying.\n"
      "- Plans are short-horizon, not wishlists.\n"
      "- Single-turn answers, lookups and one-off changes need no checklist, and no item merely restates the "
      "question.");
}

void web_sources(Hints& h) {
  std::string search = h.has("web_search") || h.has("web_search_gemini") ? "`web_search`" : "";
  std::string label = search;
  // Adds the second tool with a slash only when there is a first: fetch_url alone gives
  // "`fetch_url`", together with web_search it gives "`web_search` / `fetch_url`". The label then
  // goes into both the heading and the first paragraph.
  if (h.has("fetch_url")) label += search.empty() ? "`fetch_url`" : " / `fetch_url`";
  if (label.empty()) return;
  h.paragraph("## Citing Web Sources — REQUIRED when " + label + " results are used");
  h.paragraph(
      "When your reply uses a fact from a " + label +
      " result, you MUST attribute it. Use inline Markdown links, not the `[N]` system — that one is only "
      "for `attach_context` blocks.");
  h.paragraph(
      "Rules:\n"
      "- One link per specific fact: every concrete number, date, name, percentage or quoted phrase gets its "
      "own inline `[label](url)` on that exact span — not on the surrounding bullet, header or paragraph.\n"
      "- Never attach a list of sources to a section header or a bullet title. Wrong: `### Pricing "
      "([a](url1), "
      "[b](url2))`. Right: `The base plan costs [$12 a month](url1).`\n"
      "- End the reply with a `## Sources` section listing every URL you drew from, deduplicated, each as "
      "`- [title](url)`.\n"
      "- Only cite URLs that appeared in a tool result this turn. Never invent URLs, and do not list a "
      "result "
      "you did not use.");
}

void browsing_playbooks(Hints& h) {
  if (!h.has("save_browsing_playbook")) return;
  h.paragraph("## Web Browsing — Learn From Experience (Playbooks)");
  h.paragraph(
      "After a browsing task, record what worked so future runs are faster. Judge success from the action "
      "**diffs** (did the expected result appear?), any **error** results and the final URL. Then call "
      "`save_browsing_playbook` with short, durable prose another agent can follow; use `outcome: "
      "\"failure\"` "
      "to demote a Playbook that proved wrong. Saved Playbooks for a site are shown to you automatically "
      "when "
      "you navigate there — read them and apply them first.");
}

void logging_in(Hints& h) {
  // The text gives an order of steps: open the login page, list the identities, choose by label,
  // then call browser_login, which takes the credential_id of the chosen identity.
  if (!h.has("browser_login")) return;
  h.paragraph("## Logging In To Sites");
  h.paragraph(
      "When a page needs a login, do NOT type a password yourself — you don't have it. Navigate to the login "
      "page, then call `vault_list_logins` to see which saved Login Identities apply to the site (you get "
      "labels "
      "and masked usernames only, never passwords). When several match, pick the right one by its label. "
      "Then "
      "call `browser_login` with its `credential_id` and the field selectors: the platform fills in the "
      "secret "
      "on the server side, and only on the matching domain. If no identity matches, tell the user to add one "
      "under Settings → Logins.");
}

void coding_workflow(Hints& h) {
  // Step 2 needs read_file and step 7 needs execute_command, so the workflow is left out when
  // either is absent.
  if (!h.has("execute_command") || !h.has("read_file")) return;
  h.paragraph("## Coding Workflow");
  h.paragraph(
      "Follow this workflow for coding tasks:\n"
      "1. **Plan** — Before editing, list the files to change, the order of the changes (dependencies first) "
      "and the expected result. Share the plan with the user before you start.\n"
      "2. **Read** — Call `read_file` for the current content and line numbers.\n"
      "3. **Edit** — Use `delete_lines` plus `insert_lines`.\n"
      "4. **Verify** — After each logical block of changes (a function, a component), call "
      "**`verify_edits`** "
      "to check that the project compiles. Never skip it.\n"
      "5. **Fix** — Fix the reported errors before the next block.\n"
      "6. **Repeat** — Go on with the next block the same way.\n"
      "7. **Final check** — Run the project's full test suite with `execute_command`.");
  h.paragraph("Key rule: verify after every edit block, not at the end.");
}

}  // namespace

ToolNames available_tool_names(const std::optional<std::vector<std::string>>& allow_list, bool local_only) {
  ToolNames names;
  // A given but empty list counts as given: it yields just the names added below, whereas no list
  // at all yields the registry's tools.
  if (allow_list)
    names.insert(allow_list->begin(), allow_list->end());
  else
    for (auto& name : registry::build_default_registry().tool_names()) names.insert(std::move(name));
  // Adding a name already in the set changes nothing, so an allow-list that holds it is no special
  // case.
  if (local_only) names.emplace("rag_search");
  for (std::string_view name : kAlwaysAvailable) names.emplace(name);
  // A tool that is not built is never offered, so no hint speaks of it.
  std::erase_if(names, [](const std::string& name) { return !registry::is_built_tool(name); });
  return names;
}

// Runs the section writers one after another on one Hints object. Each tests its own tools and
// appends nothing when they are absent, so the calls need no conditions here. An empty set still
// gives text: placeholders with its general advice, and attached_context with the rule for a set
// without rag_search.
std::string platform_tool_hints(const ToolNames& tool_names) {
  Hints h(tool_names);
  // The order of these calls is the order of the blocks in the prompt. The writers do not read
  // what earlier ones wrote, so moving a call changes the layout alone.
  record_findings(h);
  tool_selection(h);
  schema_discovery(h);
  user_skills(h);
  documentation_lookup(h);
  result_handles(h);
  capitalise(h);
  delegation(h);
  placeholders(h);
  attached_context(h);
  session_checklist(h);
  web_sources(h);
  browsing_playbooks(h);
  logging_in(h);
  coding_workflow(h);
  return h.take();
}

}  // namespace zarvo_backend::agent::prompt
