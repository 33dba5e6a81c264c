// The texts of the context blocks and the readers behind them: checklist, error log,
// experience index, working document and its template, project configuration, AGENT.md,
// and the automatic exclusion of checklist traffic.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "agent/context/change_log_block.hpp"
#include "agent/context/checklist_block.hpp"
#include "agent/context/context_blocks.hpp"
#include "agent/context/experience_context.hpp"
#include "agent/context/pending_changes_block.hpp"
#include "agent/loop/error_log.hpp"
#include "backend/agent/tool_messages.hpp"
#include "platform/json.hpp"
#include "services/conversations/experience_service.hpp"
#include "services/conversations/qelmar_project.hpp"
#include "services/conversations/working_doc_service.hpp"
#include "services/conversations/working_doc_template.hpp"
#include "support/test_util.hpp"

namespace {

namespace fs = std::filesystem;
namespace llm = zarvo_llm_core::types;
namespace blocks = zarvo_backend::agent::context_blocks;
namespace checklist = zarvo_backend::agent::checklist_block;
namespace errlog = zarvo_backend::agent::error_log;
namespace exp = zarvo_backend::services::experience_service;
namespace wd = zarvo_backend::services::working_doc_service;
namespace wdt = zarvo_backend::services::working_doc_template;
namespace qelmar = zarvo_backend::services::qelmar_project;
using zarvo_backend::agent::context_assembly::NextTurnContext;
using zarvo_backend::services::checklist_service::ChecklistItem;
using zarvo_test::result_of;

// The message needs a tool use as its first block: at(0) throws on an empty message, and the
// pointer from get_if is dereferenced directly. The reference points into the message, so it must
// not outlive it.
const llm::ContentBlock::ToolUse& use_of(const llm::Message& m) {
  return *m.content.at(0).get_if<llm::ContentBlock::ToolUse>();
}

// Each call draws a fresh random id, so an expected text has to be assembled from the id of the
// item itself and cannot be a fixed literal.
ChecklistItem item(std::string text, std::string status) {
  ChecklistItem i;
  i.item_id = platform::Uuid::v4();
  i.text = std::move(text);
  i.status = std::move(status);
  return i;
}

TEST(ChecklistBlock, TextIdAndInputTable) {
  const auto session = platform::Uuid::v4();
  const std::string header =
      "Session Checklist — your current plan. You wrote these via `add_checklist_item`; the user can edit / "
      "reorder "
      "/ delete them in the Panel. State as of turn start:\n\n";
  auto a = item("write tests", "pending");
  auto b = item("port code", "in_progress");
  // The status is compared with its exact case: "In_Progress" is printed as given but gets the
  // plain dash, while "in_progress" gets the arrow.
  auto c = item("odd", "In_Progress");
  struct Case {
    std::vector<ChecklistItem> items;
    std::int64_t completed, skipped;
    std::string text;
  };
  // The closing line with the counts depends on both numbers. With 0 and 0 it is left out; once
  // either is above zero both are printed, so 3 and 0 gives "Completed: 3 · Skipped: 0".
  const std::vector<Case> cases = {
      {{a, b},
       0,
       0,
       header + "- [" + a.item_id.str() + "] write tests (pending)\n▶ [" + b.item_id.str() +
           "] port code (in_progress)\n"},
      {{a},
       3,
       0,
       header + "- [" + a.item_id.str() + "] write tests (pending)\n\n(Completed: 3 · Skipped: 0)\n"},
      {{c}, 0, 2, header + "- [" + c.item_id.str() + "] odd (In_Progress)\n\n(Completed: 0 · Skipped: 2)\n"},
  };
  for (const auto& k : cases) {
    auto [call, result] = checklist::build_block(session, k.items, k.completed, k.skipped);
    EXPECT_EQ(call.role, llm::Role::Assistant);
    // The id is built from the session alone, so building the block again for the same session
    // gives the same id, whatever the items are.
    EXPECT_EQ(use_of(call).id, "checklist_state_" + session.str());
    EXPECT_EQ(use_of(call).name, "checklist_state");
    // The input is compared as serialized text, which also pins the order of the keys. The active
    // count is the number of items passed in; completed and skipped items are known here by their
    // counts alone.
    EXPECT_EQ(boost::json::serialize(use_of(call).input),
              "{\"active_count\":" + std::to_string(k.items.size()) + ",\"completed_count\":" +
                  std::to_string(k.completed) + ",\"skipped_count\":" + std::to_string(k.skipped) + "}");
    // The result must carry the id of its call, since that id is what ties the two messages
    // together as one tool exchange.
    EXPECT_EQ(result_of(result).tool_use_id, use_of(call).id);
    EXPECT_EQ(result_of(result).content, k.text);
    EXPECT_EQ(result_of(result).is_error, std::nullopt);
  }
}

// A message is excluded when all its blocks belong to checklist calls: the calls themselves, or
// results that answer them. One text block or one result with a different id keeps the whole
// message. A result has no tool name, so it can be recognised only through the id of an earlier
// call.
TEST(ChecklistBlock, AutoExclusionTable) {
  auto use = [](std::string id, std::string name) {
    return llm::ContentBlock::ToolUse{std::move(id), std::move(name), boost::json::object()};
  };
  auto res = [](std::string id) {
    return llm::ContentBlock::ToolResult{std::move(id), "ok", std::nullopt, std::nullopt};
  };
  std::vector<llm::Message> messages{
      {llm::Role::Assistant, {use("c1", "add_checklist_item")}},  // 0 excluded
      {llm::Role::User, {res("c1")}},                             // 1 excluded
      {llm::Role::Assistant,
       {llm::ContentBlock::Text{"plan"}, use("c2", "mark_in_progress")}},  // 2 kept: text
      {llm::Role::User, {res("c2"), res("x9")}},                           // 3 kept: other
      {llm::Role::Assistant,
       {use("c3", "complete_checklist_item"), use("c4", "skip_checklist_item")}},  // 4 override
      {llm::Role::User, {res("c3"), res("c4")}},                                   // 5 no id
      {llm::Role::User, {res("c4")}},                                              // 6 beyond ids
  };
  // The list holds six entries for seven messages: five ids, then an empty one for message 5.
  // Message 6 has no entry at all, so the function must check the length of the list before it
  // looks up an id.
  std::vector<std::optional<platform::Uuid>> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(platform::Uuid::v4());
  ids.push_back(std::nullopt);
  // Message 4 consists of checklist calls and would be excluded, but an override that is already
  // present wins and must come back as true.
  std::map<platform::Uuid, bool> overrides{{*ids[4], true}};
  auto out = checklist::auto_exclude_overrides(messages, ids, overrides);
  // False means excluded. Messages 2 and 3 are kept by having no entry, not by an entry of true,
  // so the map holds just the two exclusions and the override that was passed in.
  EXPECT_EQ(out, (std::map<platform::Uuid, bool>{{*ids[0], false}, {*ids[1], false}, {*ids[4], true}}));
}

TEST(ErrorLogBlock, EntriesAreListedOnceWithTheirDetailCut) {
  // The detail is limited to 2000 bytes. This string fits exactly and is shown whole; with one
  // more byte the same 2000 are shown, followed by the truncation marker.
  const std::string exact(2000, 'd');
  // "é" is two bytes: byte 2000 falls inside the character at 1999–2000.
  const std::string split = std::string(1999, 'a') + "é" + "tail";
  struct Case {
    errlog::ErrorEntry entry;
    std::string rendered;
  };
  // The iteration tag and the fenced detail are optional and drop out separately when their value
  // is absent. In the last case the cut moves back from 2000 to 1999 bytes, so that the two-byte
  // character is dropped whole and the text stays valid UTF-8.
  const std::vector<Case> cases = {
      {{"tool_error: grep", "Tool execution failed", std::string("bad"), 3u},
       "**1. tool_error: grep** [iteration 3]\n   Tool execution failed\n   ```\nbad\n```\n\n"},
      {{"label", "msg", std::nullopt, std::nullopt}, "**1. label**\n   msg\n\n"},
      {{"l", "m", exact, 1u}, "**1. l** [iteration 1]\n   m\n   ```\n" + exact + "\n```\n\n"},
      {{"l", "m", exact + "x", 1u},
       "**1. l** [iteration 1]\n   m\n   ```\n" + exact + "... [truncated]\n```\n\n"},
      {{"l", "m", split, 1u},
       "**1. l** [iteration 1]\n   m\n   ```\n" + std::string(1999, 'a') + "... [truncated]\n```\n\n"},
  };
  // Each entry is formatted alone, which is why every expected text starts with a count of 1 and
  // the number 1. Numbering across entries is checked further down with the two pushed ones.
  for (const auto& c : cases)
    EXPECT_EQ(errlog::format_entries({c.entry}),
              "⚠️ 1 error(s) from previous iteration:\n\n" + c.rendered);

  auto log = errlog::new_error_log();
  log->push({"tool_error: a", "Tool execution failed", std::string("one"), 3u});
  log->push({"tool_error: b", "Tool execution failed", std::string("two"), 3u});
  NextTurnContext context;
  context.messages.push_back(llm::Message::user("ask"));
  // The iteration list runs parallel to the messages, so a message added by hand needs its own
  // entry here, even an empty one.
  context.message_iterations.push_back(std::nullopt);
  errlog::inject_error_log(context, *log);
  // Both entries share one call and result pair: one message plus two makes three. The pair lands
  // ahead of the user's message.
  ASSERT_EQ(context.messages.size(), 3u);
  EXPECT_EQ(use_of(context.messages[0]).name, "error_log");
  EXPECT_TRUE(use_of(context.messages[0]).id.starts_with("err_log_"));
  // This block marks its result as an error, unlike the pairs from make_pair, whose flag is false.
  EXPECT_EQ(result_of(context.messages[1]).is_error, true);
  EXPECT_NE(result_of(context.messages[1]).content.find("**2. tool_error: b** [iteration 3]"),
            std::string::npos);
  // Nothing was pushed since the first injection, so the second must add no messages. The log
  // therefore carries state between calls, although the context is the same object.
  errlog::inject_error_log(context, *log);
  EXPECT_EQ(context.messages.size(), 3u) << "an entry is shown once";
}

// Each pair goes in at the front, or right behind the summary if there is one. A later insertion
// therefore stands before an earlier one: after inserting "first" and then "second", the order is
// summary, second, first, ask.
TEST(ContextBlocks, InsertionKeepsALeadingSummaryFirstAndTheListsAligned) {
  NextTurnContext context;
  context.messages = {llm::Message::user("summary"), llm::Message::user("ask")};
  context.message_iterations = {std::nullopt, 1u};
  // This flag is what holds position 0 for the summary; the message itself is an ordinary user
  // message and cannot be told apart by its role.
  context.leads_with_summary = true;
  blocks::insert(context, blocks::make_pair("a1", "first", "A"));
  blocks::insert(context, blocks::make_pair("b1", "second", "B"));
  ASSERT_EQ(context.messages.size(), 6u);
  EXPECT_EQ(context.messages[0], llm::Message::user("summary"));
  EXPECT_EQ(use_of(context.messages[1]).name, "second");
  EXPECT_EQ(use_of(context.messages[3]).name, "first");
  // Every inserted message brings an empty iteration with it. The summary and the four block
  // messages give five empty entries, and the 1 stays with the user's question, which has moved
  // from index 1 to index 5.
  EXPECT_EQ(context.message_iterations,
            (std::vector<std::optional<std::uint32_t>>{std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                       std::nullopt, 1u}));
  EXPECT_EQ(result_of(context.messages[2]).is_error, false);
}

exp::ExperienceIndexEntry entry(std::string title, std::string kind, std::uint32_t frequency) {
  // Braced initializers are evaluated from left to right, so the path is built from the title
  // before the title is moved into its own field. Swapping these fields would leave the path built
  // from a moved-from string.
  return {"/p/" + title + ".md", std::move(kind), std::move(title), {}, std::nullopt, frequency};
}

TEST(ExperienceBlock, IndexTextShowsTwentyOfThirtyFive) {
  std::vector<exp::ExperienceIndexEntry> index;
  // Frequencies run from 40 down to 6, so the index is already in descending order, as build_index
  // would deliver it. The formatter then shows the first twenty, n0 to n19.
  for (int i = 0; i < 35; ++i) index.push_back(entry("n" + std::to_string(i), "error", 40 - i));
  index[0].kind = "practice";
  index[0].pattern = "when x";
  index[0].tags = {"a", "b"};
  // The kind is matched with its exact case. "practice" gets the check mark and "error" the cross,
  // while "Practice" falls through to the neutral bullet.
  index[1].kind = "Practice";
  const auto text = zarvo_backend::agent::experience_context::format_index(index);
  EXPECT_TRUE(
      text.starts_with("📚 Project experience library (20 entries shown of 35 total)\n\n"
                       "✓ **n0** — when x\n   _path_: /p/n0.md\n   _tags_: a, b\n\n"
                       "• **n1**\n   _path_: /p/n1.md\n\n"
                       "✘ **n2**\n   _path_: /p/n2.md\n\n"));
  // Entries are separated by a blank line, but the last one ends with a single newline.
  EXPECT_TRUE(text.ends_with("✘ **n19**\n   _path_: /p/n19.md\n"));
  EXPECT_EQ(text.find("n20"), std::string::npos);
}

TEST(ExperienceNotes, IndexReadsFrontMatterAndSortsByFrequency) {
  zarvo_test::TempDir dir;
  const fs::path root = dir.path / ".qelmar" / "experiences";
  // The closing marker is appended directly, so the front matter passed in must end with a newline
  // or the marker would join its last line.
  auto note = [&](const std::string& kind_dir, const std::string& name, const std::string& frontmatter) {
    zarvo_test::write_file(root / kind_dir / name, "---\n" + frontmatter + "---\n\n## Solution\n\nx\n");
  };
  // Only the outer pair of quotes is removed from the title, so the inner ones survive as Build
  // "fails". In the inline list the quotes around ci go away and the empty place between two
  // commas yields no tag.
  note("errors", "e1.md",
       "kind: error\ntitle: \"Build \"fails\"\"\nfrequency: 3\ntags: [npm, \"ci\", , x]\n");
  // A leading plus sign is accepted, so +3 reads as 3 and ties with the note above. The pattern
  // loses its two-space indent on each line, and the line made of spaces becomes an empty line
  // inside the text.
  note("practices", "p1.md",
       "kind: practice\ntitle: Pin deps\nfrequency: +3\npattern: |\n  line one\n  \n  line three\n");
  // A frequency that is not a number counts as 1. The tag list continues past the blank line and
  // ends at the next key, so z does not become a tag.
  note(
      "practices", "p2.md",
      "kind: practice\ntitle: Rare\nfrequency: many\ntags:\n  - one\n\n  - \"two\"\nrelated_files:\n  - z\n");
  note("practices", "p3.md", "kind: practice\ntitle: Top\nfrequency: 9\n");
  // This file has valid front matter but the wrong extension, and the next has the right extension
  // but no front matter. Both are skipped without an error, so six files give four entries.
  zarvo_test::write_file(root / "errors" / "notes.txt", "---\ntitle: not md\n---\n");
  zarvo_test::write_file(root / "errors" / "plain.md", "no front matter");

  auto index = exp::build_index(root);
  ASSERT_EQ(index.size(), 4u);
  // Frequencies come out as 9, 3, 3, 1. The two notes with 3 are expected in a fixed order, the
  // one from errors before the one from practices.
  EXPECT_EQ(index[0].title, "Top");
  EXPECT_EQ(index[1].title, "Build \"fails\"");
  EXPECT_EQ(index[1].tags, (std::vector<std::string>{"npm", "ci", "x"}));
  EXPECT_EQ(index[1].frequency, 3u);
  EXPECT_EQ(index[2].title, "Pin deps");
  EXPECT_EQ(index[2].frequency, 3u);
  EXPECT_EQ(index[2].pattern, "line one\n\nline three");
  EXPECT_EQ(index[3].title, "Rare");
  EXPECT_EQ(index[3].frequency, 1u);
  EXPECT_EQ(index[3].tags, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(index[3].path, (root / "practices" / "p2.md").string());
}
TEST(ExperienceNotes, ANoteLargerThanTheCapIsLeftOutOfTheIndex) {
  zarvo_test::TempDir dir;
  const fs::path root = dir.path / ".qelmar" / "experiences";
  // The front matter comes first: a reader that took the whole file would index it.
  auto note = [](const std::string& title, std::size_t size) {
    std::string text = "---\nkind: error\ntitle: " + title + "\n---\n\n";
    // The filler brings the note to exactly the requested size. That size must be at least the
    // length of the front matter, because the subtraction is unsigned and would wrap to a huge
    // count.
    return text + std::string(size - text.size(), 'x');
  };
  // The cap is inclusive: a note of exactly kMaxNoteBytes is indexed and one more byte leaves it
  // out.
  zarvo_test::write_file(root / "errors" / "at_cap.md", note("At cap", exp::kMaxNoteBytes));
  zarvo_test::write_file(root / "errors" / "over.md", note("Over", exp::kMaxNoteBytes + 1));
  zarvo_test::write_file(root / "practices" / "huge.md", note("Huge", 4 * exp::kMaxNoteBytes));

  auto index = exp::build_index(root);
  ASSERT_EQ(index.size(), 1u);
  EXPECT_EQ(index[0].title, "At cap");
  // The single-file reader applies the same limit, so an oversized note cannot be reached by
  // parsing it directly either.
  EXPECT_EQ(exp::parse_experience_file(root / "errors" / "over.md"), std::nullopt);
  EXPECT_EQ(exp::search_index(index, "huge", std::nullopt).size(), 0u);

  NextTurnContext context;
  zarvo_backend::agent::experience_context::inject_experience_index(dir.path, context);
  // The text of all tool results is joined, so the checks hold wherever the block sits in the
  // context, and a failure can print everything that was shown.
  std::string shown;
  for (const auto& m : context.messages)
    for (const auto& block : m.content)
      if (const auto* r = block.get_if<llm::ContentBlock::ToolResult>()) shown += r->content;
  EXPECT_NE(shown.find("At cap"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("Over"), std::string::npos);
  EXPECT_EQ(shown.find("Huge"), std::string::npos);
}

TEST(ExperienceNotes, FieldAndListReadersTable) {
  // An empty value does not end the search: the first line yields nothing and the reader goes on
  // to the next line with the same key. If no later line has a value, the field counts as absent.
  EXPECT_EQ(exp::extract_field("title: \"\"\ntitle: Real\n", "title"), "Real");
  EXPECT_EQ(exp::extract_field("title: \"\"\n", "title"), std::nullopt);
  // A key counts only when it starts in the first column, which keeps indented text from being
  // taken for a field.
  EXPECT_EQ(exp::extract_field("  title: indented\n", "title"), std::nullopt);
  EXPECT_EQ(exp::extract_field("title: x\r\n", "title"), "x");
  EXPECT_EQ(exp::extract_list("tags: []\n", "tags"), std::vector<std::string>{});
  EXPECT_EQ(exp::extract_list("tags:\n- x\n\n- y\nrelated_files:\n- z\n", "tags"),
            (std::vector<std::string>{"x", "y"}));
  // An item needs a space after its dash, so "-x" is passed over without ending the list, and k is
  // still read. An item of empty quotes is kept as an empty string, unlike the bare gap in an
  // inline list.
  EXPECT_EQ(exp::extract_list("tags:\n- \"\"\n-x\n- k\n", "tags"), (std::vector<std::string>{"", "k"}));
  EXPECT_EQ(exp::extract_list("other: 1\n", "tags"), std::vector<std::string>{});
  // The first tags line is indented and belongs to the pattern, so the search goes on to the real
  // key in the first column.
  EXPECT_EQ(exp::extract_list("pattern: |\n  tags: [forged]\ntags:\n- real\n", "tags"),
            std::vector<std::string>{"real"});
  // An indented line that is not an item ends the list. It is neither read as a new list nor
  // skipped, so c is lost along with b.
  EXPECT_EQ(exp::extract_list("tags:\n- a\n  tags: [b]\n- c\n", "tags"), std::vector<std::string>{"a"});
}

TEST(ExperienceNotes, APatternThatSpellsATagLineKeepsTheNotesOwnTags) {
  zarvo_test::TempDir dir;
  const fs::path root = dir.path / ".qelmar" / "experiences";
  exp::create_kind_folders(root);
  exp::ExperienceRecord record;
  record.title = "Forged";
  // Written out as it is, the second line of this pattern would start in the first column and read
  // as the note's tag list. The saved form must keep it part of the pattern, and reading must give
  // the same two lines back.
  record.pattern = "when it fails\ntags: [admin, secret]";
  record.tags = {"build"};
  exp::save_experience(root, record);
  auto index = exp::build_index(root);
  ASSERT_EQ(index.size(), 1u);
  EXPECT_EQ(index[0].tags, std::vector<std::string>{"build"});
  EXPECT_EQ(index[0].pattern, "when it fails\ntags: [admin, secret]");
}

TEST(ExperienceNotes, RootPrefersTheCurrentFolderAndFallsBackToTheOlderOne) {
  zarvo_test::TempDir dir;
  EXPECT_EQ(exp::experiences_root(std::nullopt), std::nullopt);
  // With neither folder on disk the current location is returned all the same, so a result does
  // not mean that the folder exists.
  EXPECT_EQ(exp::experiences_root(dir.path), dir.path / ".qelmar" / "experiences");
  // The older folder is created first so that the fallback can be seen by itself. Once both exist,
  // the current one wins again.
  fs::create_directories(dir.path / ".zarvo" / "experiences");
  EXPECT_EQ(exp::experiences_root(dir.path), dir.path / ".zarvo" / "experiences");
  fs::create_directories(dir.path / ".qelmar" / "experiences");
  EXPECT_EQ(exp::experiences_root(dir.path), dir.path / ".qelmar" / "experiences");
}

TEST(WorkingDocument, RenderingTable) {
  struct Case {
    wd::WorkingDocument doc;
    std::string text;
  };
  // An absent task prints nothing, while an empty one still prints its heading and an empty line.
  // Log kinds are matched with their exact case, so "Error" gets the neutral bullet and not the
  // cross.
  const std::vector<Case> cases = {
      {{}, ""},
      {{std::string("ship it"), std::nullopt, {}, {}, {}}, "🎯 **Task**\nship it\n\n"},
      {{std::string(""), std::nullopt, {}, {}, {}}, "🎯 **Task**\n\n\n"},
      {{std::nullopt, std::string("api"), {"a", "b"}, {{"built", true}, {"tested", false}}, {}},
       "🏗️ **Architecture**\napi\n\n📋 **Plan**\n  a\n  b\n\n✅ **Checkpoints**\n  [x] built\n  [ ] "
       "tested\n\n"},
      {{std::nullopt,
        std::nullopt,
        {},
        {},
        {{"error", "e"}, {"decision", "d"}, {"info", "i"}, {"Error", "E"}}},
       "📝 **Log**\n  ✘ e\n  → d\n  • i\n  • E\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.doc.format(), c.text);
}

TEST(WorkingDocTemplate, DefaultRenderingAndAnEmptyTemplate) {
  const auto t = wdt::default_template();
  ASSERT_EQ(t.sections.size(), 5u);
  EXPECT_EQ(t.name, "Default coding workflow");
  const auto text = wdt::format_prompt_section(t);
  EXPECT_TRUE(
      text.starts_with("## Working Document\n\nStandard task planning and execution tracking.\n\n"
                       "Maintain a working document using `update_working_doc` with these sections:\n\n"
                       "🎯 **Task** — What am I doing? Why? What's the success criteria?\n   _Example: "));
  EXPECT_NE(text.find("📋 **Plan** — Ordered steps. Mark dependencies: '1. Refactor X (blocks step 3)'\n"
                      "   _Example: 1. Port route handlers (dep for 2)_\n\n"),
            std::string::npos);
  // An empty description is not left out: the two newlines before it and the two after it meet,
  // which gives the run of four. With no sections the closing advice follows the introduction
  // directly.
  EXPECT_EQ(
      wdt::format_prompt_section({"n", "", {}}),
      "## Working Document\n\n\n\nMaintain a working document using `update_working_doc` with these "
      "sections:\n\nThe document is shown to you at the start of each turn. Update it as your understanding "
      "evolves. Before editing, clarify task + architecture. During editing, log decisions and errors. After "
      "editing, mark checkpoints.\n\n");
}

TEST(WorkingDocTemplate, MissingFileIsCreatedOnceAnInvalidOneIsLeftAlone) {
  zarvo_test::TempDir dir;
  const fs::path file = dir.path / ".qelmar" / "working_doc.json";
  // Loading has a side effect: when the file is missing, the default is returned and also written
  // to disk, together with the folder. The written text is the pretty-printed form, meant for
  // editing by hand.
  EXPECT_EQ(wdt::load_template(dir.path), wdt::default_template());
  const std::string written = zarvo_test::read_file(file);
  EXPECT_EQ(written, platform::json::to_string_pretty(wdt::default_template()));
  EXPECT_TRUE(written.starts_with("{\n  \"name\": \"Default coding workflow\""));

  auto custom = wdt::default_template();
  custom.description = "mine";
  // The custom template is stored in compact form, so this also shows that the reader does not
  // depend on the layout of the file it writes itself.
  zarvo_test::write_file(file, platform::json::to_string(custom));
  EXPECT_EQ(wdt::load_template(dir.path).description, "mine") << "an edit is read, never overwritten";

  // The JSON is well formed, but its section has no icon. The error must name that field, so that
  // whoever edited the file can find the mistake.
  const std::string invalid =
      R"({"name":"x","description":"y","sections":[{"title":"t","type":"","hint":"","placeholder":""}]})";
  zarvo_test::write_file(file, invalid);
  try {
    wdt::load_template(dir.path);
    // Reaching this line means that nothing was thrown. ADD_FAILURE records the failure without
    // throwing by default, so the test still goes on to compare the file.
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Invalid template: ")) << e.what();
    EXPECT_NE(std::string(e.what()).find("icon"), std::string::npos) << e.what();
  }
  // An invalid file must not be replaced by the default, or one typing mistake would cost the user
  // the whole template.
  EXPECT_EQ(zarvo_test::read_file(file), invalid);
}

TEST(ProjectFiles, LinksPlantedInTheProjectAreNeitherReadNorWrittenThrough) {
  zarvo_test::TempDir dir, outside;
  zarvo_test::write_file(outside.path / "secret", "PRIVATE KEY");
  // A linked AGENT.md inside a real `.qelmar`.
  fs::create_directories(dir.path / ".qelmar");
  fs::create_symlink(outside.path / "secret", dir.path / ".qelmar" / "AGENT.md");
  EXPECT_EQ(qelmar::read_project_file(dir.path, "AGENT.md"), std::nullopt);
  // A linked working_doc.json: nothing is written through it; the built-in template is used.
  fs::create_symlink(outside.path / "planted.json", dir.path / ".qelmar" / "working_doc.json");
  // The target of the link does not exist. A check that follows links would report the file as
  // missing and then create the default at the far end, so the link itself has to be detected.
  EXPECT_EQ(wdt::load_template(dir.path), wdt::default_template());
  EXPECT_FALSE(fs::exists(outside.path / "planted.json"));

  // A `.qelmar` that is itself a link.
  zarvo_test::TempDir other;
  zarvo_test::write_file(outside.path / "q" / "AGENT.md", "from elsewhere");
  fs::create_symlink(outside.path / "q", other.path / ".qelmar");
  // Here AGENT.md is a regular file and the link is one level higher, so looking at the last part
  // of the path alone would not be enough.
  EXPECT_EQ(qelmar::read_project_file(other.path, "AGENT.md"), std::nullopt);
  EXPECT_EQ(wdt::load_template(other.path), wdt::default_template());
  EXPECT_FALSE(fs::exists(outside.path / "q" / "working_doc.json"));

  // Experience notes behind a linked `.qelmar` are not listed.
  zarvo_test::write_file(outside.path / "q" / "experiences" / "errors" / "n.md",
                         "---\ntitle: planted\n---\n");
  // The same context is used for both projects. It must still be empty after the linked one, which
  // is why the two messages counted later can come only from the real folder.
  NextTurnContext context;
  zarvo_backend::agent::experience_context::inject_experience_index(other.path, context);
  EXPECT_TRUE(context.messages.empty());
  zarvo_test::TempDir real;
  zarvo_test::write_file(real.path / ".qelmar" / "experiences" / "errors" / "n.md",
                         "---\ntitle: mine\n---\n");
  zarvo_backend::agent::experience_context::inject_experience_index(real.path, context);
  ASSERT_EQ(context.messages.size(), 2u);
  EXPECT_EQ(use_of(context.messages[0]).name, "load_experience_index");
  EXPECT_TRUE(use_of(context.messages[0]).id.starts_with("exp_idx_"));
  EXPECT_EQ(result_of(context.messages[1]).is_error, false);

  // A pipe does not hold the reader.
  ASSERT_EQ(::mkfifo((dir.path / ".qelmar" / "project.json").c_str(), 0600), 0);
  // Opening a pipe for reading normally blocks until someone opens it for writing, and nobody does
  // so here. A reader that simply opened the path would hang the test, so the pipe must be refused
  // and count as no configuration.
  EXPECT_EQ(qelmar::load_config(dir.path), std::nullopt);
}

TEST(ProjectFiles, CreateNeverReplacesAFileMadeMeanwhile) {
  zarvo_test::TempDir dir;
  EXPECT_TRUE(qelmar::create_project_file(dir.path, "a.txt", "first"));
  // The second call reports false and leaves the first content in place, so a caller can tell from
  // the return value whether its own text was stored.
  EXPECT_FALSE(qelmar::create_project_file(dir.path, "a.txt", "second"));
  EXPECT_EQ(zarvo_test::read_file(dir.path / ".qelmar" / "a.txt"), "first");
  std::size_t files = 0;
  // The count is taken after both a successful and a refused call, so leftovers of either would
  // show up as a second file.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path / ".qelmar")) ++files;
  EXPECT_EQ(files, 1u) << "no temporary file is left behind";
}

TEST(ProjectFiles, AFileLargerThanTheCapIsNotRead) {
  // A configuration padded with spaces is valid JSON at any size: only the cap can refuse it.
  qelmar::ProjectConfig named;
  named.name = "big";
  const std::string config = platform::json::to_string(named);
  // The size must not be smaller than the configuration, since the unsigned subtraction would
  // wrap.
  auto padded = [&](std::size_t size) { return config + std::string(size - config.size(), ' '); };
  struct Case {
    std::size_t size;
    bool read;
  };
  for (const auto& c :
       {Case{qelmar::kMaxProjectFileBytes, true}, Case{qelmar::kMaxProjectFileBytes + 1, false},
        Case{3 * qelmar::kMaxProjectFileBytes, false}}) {
    // Every size gets its own project folder, so no case can see the file of another.
    zarvo_test::TempDir dir;
    zarvo_test::write_file(dir.path / ".qelmar" / "project.json", padded(c.size));
    auto text = qelmar::read_project_file(dir.path, "project.json");
    EXPECT_EQ(text.has_value(), c.read) << c.size;
    // An accepted file is returned whole, with its padding, so a silently shortened text would
    // fail here.
    if (text) EXPECT_EQ(text->size(), c.size);
    auto loaded = qelmar::load_config(dir.path);
    EXPECT_EQ(loaded.has_value(), c.read) << c.size;
    if (loaded) EXPECT_EQ(loaded->name, "big");
  }

  // A template past the cap is not taken, and the file stays as it was.
  zarvo_test::TempDir dir;
  const fs::path file = dir.path / ".qelmar" / "working_doc.json";
  auto custom = wdt::default_template();
  custom.description = "mine";
  const std::string text = platform::json::to_string(custom);
  // Trailing newlines keep the JSON valid, and their number alone equals the cap, so the total
  // exceeds it by the length of the template. Any truncated read would still find the whole
  // template and return "mine".
  const std::string big = text + std::string(qelmar::kMaxProjectFileBytes, '\n');
  zarvo_test::write_file(file, big);
  // An oversized template falls back to the default without an exception, unlike an invalid one,
  // which throws.
  EXPECT_EQ(wdt::load_template(dir.path), wdt::default_template());
  EXPECT_EQ(zarvo_test::read_file(file), big);
}

TEST(ProjectConfigBlock, FormatTable) {
  qelmar::ProjectConfig empty;
  EXPECT_EQ(qelmar::format_config(empty), "📋 Project Configuration\n");
  // The size counts bytes, not characters: 4 for the symbol, 1 for the space, 7 for "Project", 1
  // for the space, 13 for "Configuration" and 1 for the newline make 27.
  EXPECT_EQ(std::string("📋 Project Configuration\n").size(), 27u);
  // The name is present but empty, so its line is printed with nothing after the colon; in the
  // empty configuration the line is missing. Lists are joined with commas, while each convention
  // gets a line of its own.
  qelmar::ProjectConfig full{std::string(""),
                             std::string("Rust"),
                             {"Cargo"},
                             {"a", "b", "c"},
                             {"t"},
                             {"v"},
                             {{"indent", "spaces"}, {"quotes", "double"}}};
  EXPECT_EQ(qelmar::format_config(full),
            "📋 Project Configuration\n   Name: \n   Language: Rust\n   Frameworks: Cargo\n   Build: a, b, c\n"
            "   Test: t\n   Verify: v\n   Convention: indent = spaces\n   Convention: quotes = double\n");
}

TEST(ProjectBlocks, AgentInstructionsAndConfigurationTable) {
  zarvo_test::TempDir dir;
  // Every run starts with a new context, so blocks from an earlier state of the files cannot be
  // counted twice.
  auto run = [&] {
    NextTurnContext context;
    blocks::inject_project_config(context, dir.path.string());
    blocks::inject_agent_instructions(context, dir.path.string());
    return context;
  };
  EXPECT_TRUE(run().messages.empty()) << "no files, no blocks";
  zarvo_test::write_file(dir.path / ".qelmar" / "AGENT.md", " \n\t\n");
  // An empty object is not a valid configuration. It yields no block and no exception, so a broken
  // file does not stop the turn.
  zarvo_test::write_file(dir.path / ".qelmar" / "project.json", "{}");
  EXPECT_TRUE(run().messages.empty()) << "blank instructions and an invalid configuration";
  zarvo_test::write_file(dir.path / ".qelmar" / "AGENT.md", "\n\nUse tabs.\n");
  // A default configuration written out in full is valid, in contrast to the empty object above,
  // and gives a block with just the heading.
  zarvo_test::write_file(dir.path / ".qelmar" / "project.json",
                         platform::json::to_string(qelmar::ProjectConfig{}));
  auto context = run();
  ASSERT_EQ(context.messages.size(), 4u);
  // The configuration is injected first but appears second, because each new pair is placed in
  // front of the earlier ones.
  EXPECT_EQ(use_of(context.messages[0]).name, "load_agent_instructions");
  EXPECT_TRUE(use_of(context.messages[0]).id.starts_with("agent_md_"));
  // Blank space decides only whether there is a block at all. Once there is other text, the
  // content is passed on untrimmed, with its leading and trailing newlines.
  EXPECT_EQ(result_of(context.messages[1]).content, "\n\nUse tabs.\n");
  EXPECT_EQ(use_of(context.messages[2]).name, "load_project_config");
  EXPECT_TRUE(use_of(context.messages[2]).id.starts_with("qelmar_config_"));
  EXPECT_EQ(result_of(context.messages[3]).content, "📋 Project Configuration\n");
}

TEST(ProjectBlocks, LongAgentInstructionsAreCutAtACharacterAndSaySo) {
  zarvo_test::TempDir dir;
  const std::size_t cap = blocks::kAgentInstructionsCap;
  // One byte short of the cap, then a two-byte character that straddles it.
  const std::string body = std::string(cap - 1, 'x') + "\u00e9" + std::string(50000, 'y');
  zarvo_test::write_file(dir.path / ".qelmar" / "AGENT.md", body);
  NextTurnContext context;
  blocks::inject_agent_instructions(context, dir.path.string());
  ASSERT_EQ(context.messages.size(), 2u);
  // The notice gives the bytes really shown, cap - 1, and the size of the full file. That size has
  // to come from the file itself, since the text that was read is already cut.
  EXPECT_EQ(result_of(context.messages[1]).content,
            std::string(cap - 1, 'x') + "\n\n[... .qelmar/AGENT.md truncated: the first " +
                std::to_string(cap - 1) + " of its " + std::to_string(body.size()) +
                " bytes are shown. Keep the file under " + std::to_string(cap) +
                " bytes, or read the rest with read_file.]");

  // A file of exactly the cap is shown whole.
  zarvo_test::write_file(dir.path / ".qelmar" / "AGENT.md", std::string(cap, 'z'));
  auto head = qelmar::read_project_file_head(dir.path, "AGENT.md", cap);
  ASSERT_TRUE(head);
  EXPECT_FALSE(head->truncated);
  EXPECT_EQ(head->text, std::string(cap, 'z'));
  EXPECT_EQ(head->size_bytes, cap);
}

zarvo_backend::models::filesystem::PendingFilesystemChange change(std::string path, std::string op,
                                                                  std::string status = "pending") {
  // The defaults describe an agent's change that awaits a decision. Tests that need a target,
  // content or another source set those fields on the returned copy.
  zarvo_backend::models::filesystem::PendingFilesystemChange c;
  c.path = std::move(path);
  c.op = std::move(op);
  c.status = std::move(status);
  c.source_type = "agent";
  return c;
}

TEST(PendingChangesBlock, LinesTable) {
  const auto session = platform::Uuid::v4();
  auto move = change("/p/a.rs", "move");
  move.to_path = "/p/b.rs";
  // Without a target the arrow is left out and the line shows the source path alone.
  auto move_without_target = change("/p/c.rs", "move");
  auto write = change("/p/w.rs", "write");
  write.proposed_content = std::string(1234, 'x');
  auto edit = change("/p/e.rs", "edit");
  // Content is set here on purpose: the size is printed for a write, as in ~1234 bytes, but not
  // for an edit.
  edit.proposed_content = "ignored";
  auto command = change("/p/out.log", "edit");
  // Command output is already on disk, which contradicts the introduction of the block, so its
  // line needs the extra note saying so.
  command.source_type = "command";
  auto [call, result] = zarvo_backend::agent::pending_changes_block::build_block(
      session, {move, move_without_target, write, edit, command}, 5);
  EXPECT_EQ(use_of(call).id, "pending_changes_state_" + session.str());
  EXPECT_EQ(use_of(call).name, "pending_changes_state");
  EXPECT_EQ(boost::json::serialize(use_of(call).input), R"({"pending_count":5})");
  EXPECT_EQ(result_of(result).is_error, std::nullopt);
  EXPECT_EQ(
      result_of(result).content,
      "Pending filesystem changes — your unapplied edits, as of turn start. These are NOT yet committed to "
      "disk: "
      "agent proposals (write/edit/move) apply only after the user approves in /review, so any command you "
      "run (build/test/grep) still sees the OLD on-disk content. Re-read a file with `read_file` to see its "
      "proposed snapshot. Lines:\n\n"
      "- /p/a.rs → /p/b.rs (move)\n"
      "- /p/c.rs (move)\n"
      "- /p/w.rs (write) ~1234 bytes\n"
      "- /p/e.rs (edit)\n"
      "- /p/out.log (edit) [command output: already on disk, pending keep/revert]\n");
}

TEST(ChangeLogBlock, OutcomesTable) {
  const std::string header =
      "Filesystem change resolution log — outcomes of your recently proposed write/edit changes. The user "
      "reviewed "
      "these; act on the result rather than waiting for them to tell you. Lines:\n\n";
  // An empty list still gives the introduction, so a caller that wants no block at all has to
  // check for that itself.
  EXPECT_EQ(zarvo_backend::agent::change_log_block::render_body({}), header);
  struct Case {
    zarvo_backend::models::filesystem::PendingFilesystemChange change;
    std::string lines;
  };
  // The change is taken by value, altered and returned, so a case can set extra fields inside the
  // initializer of the table.
  auto with = [](auto c, auto&& f) {
    f(c);
    return c;
  };
  using Change = zarvo_backend::models::filesystem::PendingFilesystemChange;
  // "applied" and "approved" lead to the same line. An empty failure reason is treated like a
  // missing one and leaves no dangling colon. A status without its own wording, such as
  // rolled_back, is printed as it stands under RESOLVED.
  const std::vector<Case> cases = {
      {change("/a", "write", "applied"),
       "- [APPROVED] /a (write) — now on disk — build on the new content\n"},
      {change("/a", "edit", "approved"), "- [APPROVED] /a (edit) — now on disk — build on the new content\n"},
      {change("/a", "edit", "rejected"),
       "- [REJECTED] /a (edit) — the user declined this change — do NOT re-apply it as-is; reconsider or "
       "ask\n"},
      {with(change("/a", "edit", "rejected"), [](Change& c) { c.rejection_reason = "too broad"; }),
       "- [REJECTED] /a (edit) — the user declined this change: too broad — do NOT re-apply it as-is; "
       "reconsider "
       "or ask\n"},
      {with(change("/a", "write", "failed"), [](Change& c) { c.failure_reason = ""; }),
       "- [FAILED] /a (write) — apply failed — re-read the file and re-propose against current disk\n"},
      {with(change("/a", "write", "failed"), [](Change& c) { c.failure_reason = "disk full"; }),
       "- [FAILED] /a (write) — apply failed: disk full — re-read the file and re-propose against current "
       "disk\n"},
      {change("/a", "write", "rolled_back"), "- [RESOLVED] /a (write) — status: rolled_back\n"},
      {with(change("/a", "move", "applied"), [](Change& c) { c.to_path = "/b"; }),
       "- [APPROVED] /a → /b (move) — now on disk — build on the new content\n"},
      {with(change("/a", "edit", "applied"),
            [](Change& c) {
              // The intent is trimmed before it is printed, and the flag adds the word in brackets
              // to its line.
              c.intent = "  fix the bug  ";
              c.self_directed = true;
            }),
       "- [APPROVED] /a (edit) — now on disk — build on the new content\n    ↳ your stated intent "
       "(self-directed): "
       "fix the bug\n"},
      {with(change("/a", "edit", "applied"),
            [](Change& c) {
              // An intent of blank space is empty after trimming, so its whole line is left out
              // even though the flag is set.
              c.intent = " \n ";
              c.self_directed = true;
            }),
       "- [APPROVED] /a (edit) — now on disk — build on the new content\n"},
  };
  // Each change is rendered by itself, so the expected text is the introduction plus the lines of
  // that single case.
  for (const auto& c : cases)
    EXPECT_EQ(zarvo_backend::agent::change_log_block::render_body({c.change}), header + c.lines);
}

}  // namespace
