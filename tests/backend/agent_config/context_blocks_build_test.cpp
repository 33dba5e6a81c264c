// The context a conversation starts with: focused rows read for their owner, retrieval chunks
// attached only when their row is the caller's, the attachment text and a recorded workflow's
// playbook, on the real database.
#include <gtest/gtest.h>

#include "agent/turns/conversation_context.hpp"
#include "backend/agent_config/agent_config_support.hpp"
#include "backend/entity_test_support.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "services/conversations/agent_session_service.hpp"
#include "services/search/rag_search_service.hpp"
#include "support/log_capture.hpp"
#include "support/pg_harness.hpp"
#include "support/test_json.hpp"

namespace {

namespace pg = platform::pg;
namespace context = zarvo_backend::agent::turns;
namespace rag = zarvo_backend::services::rag_search_service;
namespace store = zarvo_backend::services::agent_session_service;
using platform::Uuid;
using zarvo_backend::models::rag::AttachableChunk;
using zarvo_entity_test::create_shared_type;
using zarvo_entity_test::insert_shared_row;

// Builds a chunk in memory with a random id. The title is passed in, not derived, and every chunk
// has the same kind and path, so titles and paths need not agree in the expected texts.
AttachableChunk chunk(std::string title, std::optional<std::vector<std::string>> crumbs, std::string content,
                      std::int32_t tokens) {
  AttachableChunk c;
  c.chunk_id = Uuid::v4();
  c.source_kind = "file";
  c.source_ref = zarvo_test::json(R"({"absolute_path":"/a/b.md"})");
  c.title = std::move(title);
  c.breadcrumbs = std::move(crumbs);
  c.content = std::move(content);
  c.token_count = tokens;
  return c;
}

TEST(AttachmentText, CountsTokensNumbersSourcesAndJoinsBreadcrumbs) {
  // A full copy of the wording that is sent. A change of the text, even of one blank, has to be
  // made here as well.
  const std::string reminder =
      "REMINDER: Each source below has a `Source [N]:` header. Every sentence in your final response that "
      "uses "
      "information from a source MUST end with the corresponding `[N]` marker (e.g. `Iterate in small loops "
      "[1].`). Multi-source on one span: `[1][3]`. Do not paraphrase a source without citing it — the user "
      "clicks "
      "markers to verify and navigate to the underlying file or entity row.";
  // One chunk takes the singular "chunk", while zero and two take the plural. Breadcrumbs that are
  // absent leave the header with the title alone.
  EXPECT_EQ(context::render_attach_context_body({chunk("one.md", std::nullopt, "alpha", 7)}, 1),
            "Context attached: 1 chunk · ~7 tokens.\n\n" + reminder + "\n\n---\n\nSource [1]: one.md\nalpha");
  // With no chunks the count and the reminder remain, but no separator line follows them.
  EXPECT_EQ(context::render_attach_context_body({}, 1),
            "Context attached: 0 chunks · ~0 tokens.\n\n" + reminder);
  // The second argument is the first source number, so starting at 3 gives [3] and [4], and the
  // tokens add up to 2 + 3 = 5. An empty breadcrumb list prints like an absent one; two crumbs
  // follow the title after an arrow.
  const std::vector<AttachableChunk> two = {
      chunk("a.md", std::vector<std::string>{}, "x", 2),
      chunk("b.md", std::vector<std::string>{"Intro", "Setup"}, "y", 3)};
  EXPECT_EQ(context::render_attach_context_body(two, 3),
            "Context attached: 2 chunks · ~5 tokens.\n\n" + reminder +
                "\n\n---\n\nSource [3]: a.md\nx\n\n---\n\nSource [4]: b.md → Intro › Setup\ny");
  // The same start number has to go to both calls, so that n agrees with the header in the text:
  // index 1 gives 3 + 1 = 4, as in "Source [4]".
  auto described = context::chunk_descriptions(two, 3);
  ASSERT_EQ(described.size(), 2u);
  // The keys come out in alphabetical order, and the token count is not among them.
  EXPECT_EQ(
      platform::json::to_string(described[1]),
      R"({"breadcrumbs":["Intro","Setup"],"chunk_id":")" + two[1].chunk_id.str() +
          R"(","content":"y","n":4,"source_kind":"file","source_ref":{"absolute_path":"/a/b.md"},"title":"b.md"})");
  // An empty list stays an empty array in the description.
  EXPECT_TRUE(described[0].as_object().at("breadcrumbs").as_array().empty());
}

TEST(ChunkTitles, FileNameOrTheEntityLabelElseUntitled) {
  struct Case {
    const char* kind;
    const char* ref;
    const char* content;
    const char* title;
  };
  // Both slashes and backslashes end a folder name. A path that ends in a slash gives an empty
  // title, whereas a missing path gives "(untitled)". For an entity the text behind the bracket
  // wins; with a colon inside the bracket the part after it is taken, and with nothing else on the
  // line the name in the bracket is used. Content that does not open with a bracket has no title,
  // and neither has an unknown kind, even with a path and a bracket.
  const Case cases[] = {
      {"file", R"({"absolute_path":"/home/u/notes/plan.md"})", "", "plan.md"},
      {"file", R"({"absolute_path":"C:\\docs\\x.txt"})", "", "x.txt"},
      {"file", R"({"absolute_path":"/home/u/"})", "", ""},
      {"file", R"({})", "", "(untitled)"},
      {"entity", R"({})", "[Task] Fix login\nbody", "Fix login"},
      {"entity", R"({})", "[Task: Status] more text", "Status"},
      {"entity", R"({})", "[Task]\r\nrest", "Task"},
      {"entity", R"({})", "]Task", "(untitled)"},
      {"entity", R"({})", "no bracket", "(untitled)"},
      {"other", R"({"absolute_path":"/x"})", "[A] b", "(untitled)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rag::extract_title(c.kind, zarvo_test::json(c.ref), c.content), c.title) << c.content << c.ref;
}

TEST(WorkflowPlaybook, StepsBecomeNumberedInstructions) {
  zarvo_backend::models::agent::AgentWorkflow w;
  w.name = "Enrich leads";
  w.description = "Adds the company size.";
  // Seven entries become three steps. The empty prompt, the thinking step, the plain string and
  // the entry without step_type are left out.
  w.steps = zarvo_test::json(R"([
    {"step_type":"tool_call","step_order":1,"tool_name":"query_rows","tool_input":{"limit":5,"entity":"Lead"}},
    {"step_type":"user_prompt","step_order":2,"content":"Only the open ones"},
    {"step_type":"user_prompt","step_order":3,"content":""},
    {"step_type":"tool_call","step_order":-4},
    {"step_type":"thinking","step_order":5},
    "not a step",
    {"step_order":6}
  ])");
  // The number is taken from step_order, not counted, and -4 is raised to 0. A call without name
  // or input shows "?" and an empty block. The input's keys are sorted, so entity comes before
  // limit although it was given second.
  EXPECT_EQ(context::build_workflow_playbook(w),
            "## Workflow Playbook\n\nFollow this workflow: **Enrich leads**\nAdds the company size.\n\n"
            "Execute these steps in order, adapting the specific inputs based on the data context:\n\n"
            "**Step 1.** Call `query_rows` with inputs similar to:\n```json\n{\n  \"entity\": \"Lead\",\n  "
            "\"limit\": 5\n}\n```\n\n"
            "**Step 2.** (Context) The user asked: \"Only the open ones\"\n\n"
            "**Step 0.** Call `?` with inputs similar to:\n```json\n\n```\n\n"
            "Adapt the tool inputs to match the current data context. Use the same tool sequence but with "
            "appropriate values for the data you're working with.\n");
  // Without a description its line disappears, and steps that are no array count as none; the
  // opening and closing text stay.
  w.description.reset();
  w.steps = zarvo_test::json("{}");
  EXPECT_EQ(context::build_workflow_playbook(w),
            "## Workflow Playbook\n\nFollow this workflow: **Enrich leads**\n\n"
            "Execute these steps in order, adapting the specific inputs based on the data context:\n\n"
            "Adapt the tool inputs to match the current data context. Use the same tool sequence but with "
            "appropriate values for the data you're working with.\n");
}

TEST(SkillMerge, AddedSkillsFollowThePersonasOnceEach) {
  const Uuid a = Uuid::v4(), b = Uuid::v4(), c = Uuid::v4();
  // The first list keeps its order and the second adds what is new: b and a are already there and
  // c goes in once, giving a, b, c.
  EXPECT_EQ(context::merge_skill_ids({a, b}, {b, c, c, a}), (std::vector<Uuid>{a, b, c}));
  // Repeats inside the added list are dropped even when there is nothing to compare them with.
  EXPECT_EQ(context::merge_skill_ids({}, {c, c}), (std::vector<Uuid>{c}));
}

// These tests call the functions directly on the suite's database; no HTTP backend is started.
class StartingContext : public zarvo_test::DatabaseSuite {
 protected:
  // The embedding is a filler of 1024 zeros: the chunks are fetched by id here, so its value plays
  // no part. A missing token count is stored as a typed SQL null, which the reader has to turn
  // into a number.
  static Uuid add_chunk(const std::string& kind, const std::string& ref, const std::string& content,
                        std::optional<std::int32_t> tokens) {
    return pool()
        .exec(
            "INSERT INTO rag_chunks (source_kind, source_ref, content, token_count, embedding) VALUES ($1, "
            "$2, $3, "
            "$4, array_fill(0::real, ARRAY[1024])) RETURNING id",
            {pg::text(kind), pg::jsonb(ref), pg::text(content),
             tokens ? pg::int4(*tokens) : pg::null(pg::oid::kInt4)})
        .one()
        .get<Uuid>(0);
  }
  static Uuid new_user() {
    return pool()
        .exec("INSERT INTO users (user_id) VALUES (gen_random_uuid()) RETURNING user_id")
        .one()
        .get<Uuid>(0);
  }
  static Uuid new_session(const Uuid& user) { return zarvo_agent_config_test::insert_session(pool(), user); }
};

TEST_F(StartingContext, FocusedRowsKeepRequestOrderWithMissingRowsInPlace) {
  const Uuid owner = new_user();
  const Uuid type = create_shared_type(pool(), owner, R"([{"name":"name","field_type":"text"}])", "Lead");
  const Uuid row = insert_shared_row(pool(), type, owner, R"({"zeta":1,"name":"Ada","alpha":[true]})");
  // The row belongs to a new user and its type to another, so the owner has no claim to either.
  const Uuid foreign =
      insert_shared_row(pool(), create_shared_type(pool(), new_user(), "[]"), new_user(), "{}");

  // A single row is introduced without a number. Its data is printed with sorted keys and two
  // blanks of indent, whatever the order in which it was stored.
  auto one = context::render_focused_rows_block(pool(), owner, {row});
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(
      one->second,
      "This conversation is grounded on the following row:\n\n### Lead (row `" + row.str() +
          "`)\n```json\n{\n  \"alpha\": [\n    true\n  ],\n  \"name\": \"Ada\",\n  \"zeta\": 1\n}\n```");
  // The pair holds the JSON description first and the text for the model second.
  EXPECT_EQ(one->first.at("count"), 1);

  // The unreadable row keeps its place at the front and counts towards the 2. A missing row and a
  // foreign one share the same sentence, so the text does not reveal which of them it is.
  auto two = context::render_focused_rows_block(pool(), owner, {foreign, row});
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->second.rfind("This conversation is grounded on the following 2 rows:\n\nRow `" +
                                  foreign.str() + "`: not found or not accessible.\n\n### Lead (row `",
                              0),
            0u)
      << two->second;
  // The unreadable row has null data, missing set to true and the type name "Unknown"; a row that
  // was found carries no missing key at all.
  EXPECT_EQ(platform::json::to_string(two->first),
            R"({"count":2,"row_ids":[")" + foreign.str() + R"(",")" + row.str() +
                R"("],"rows":[{"data":null,)" + R"("missing":true,"row_id":")" + foreign.str() +
                R"(","type_name":"Unknown"},{"data":{"alpha":[true],)" +
                R"("name":"Ada","zeta":1},"row_id":")" + row.str() + R"(","type_name":"Lead"}]})");

  // When none of the rows can be read there is no block at all, instead of one made up of "not
  // found" lines.
  EXPECT_FALSE(context::render_focused_rows_block(pool(), owner, {foreign, Uuid::v4()}).has_value());
  EXPECT_FALSE(context::render_focused_rows_block(pool(), owner, {}).has_value());
}

TEST_F(StartingContext, ChunksComeInRequestOrderAndEntityChunksOnlyForTheRowsOwner) {
  const Uuid owner = new_user();
  const Uuid type = create_shared_type(pool(), owner, "[]", "Task");
  const Uuid mine = insert_shared_row(pool(), type, owner, "{}");
  const Uuid theirs =
      insert_shared_row(pool(), create_shared_type(pool(), new_user(), "[]"), new_user(), "{}");
  // The 3 in section_path is no string and is skipped, so the breadcrumbs are Intro and Use. The
  // absent token count is read as 0.
  const Uuid file = add_chunk("file", R"({"absolute_path":"/n/guide.md","section_path":["Intro",3,"Use"]})",
                              "file text", std::nullopt);
  const Uuid own_entity = add_chunk("entity", R"({"row_id":")" + mine.str() + R"("})", "[Task] Mine", 4);
  const Uuid foreign_entity =
      add_chunk("entity", R"({"row_id":")" + theirs.str() + R"("})", "[Task] Theirs", 4);
  // An entity chunk without row_id cannot be tied to an owner, so it is left out like a foreign
  // one.
  const Uuid no_row = add_chunk("entity", R"({"field_name":"x"})", "[Task] Loose", 4);

  // Six ids give two chunks. own_entity is asked for at index 0 and again at 5 and comes back
  // once, behind file at index 2: a repeated id takes its last place. The unknown id, the foreign
  // chunk and the one without a row leave no gap.
  auto got = rag::fetch_chunks_for_attach(pool(), owner,
                                          {own_entity, Uuid::v4(), file, foreign_entity, no_row, own_entity});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].chunk_id, file);
  EXPECT_EQ(got[0].title, "guide.md");
  EXPECT_EQ(got[0].breadcrumbs, (std::vector<std::string>{"Intro", "Use"}));
  EXPECT_EQ(got[0].token_count, 0);
  EXPECT_EQ(got[1].chunk_id, own_entity);
  EXPECT_EQ(got[1].title, "Mine");
  // An entity chunk has no breadcrumbs at all, which is not the same as an empty list.
  EXPECT_FALSE(got[1].breadcrumbs.has_value());
  EXPECT_TRUE(rag::fetch_chunks_for_attach(pool(), owner, {}).empty());
}

TEST_F(StartingContext, StoredPairsCarryTheConversationsIdsAndEveryRequestedChunkId) {
  const Uuid owner = new_user();
  const Uuid session = new_session(owner);
  const Uuid a = add_chunk("file", R"({"absolute_path":"/a.md"})", "A", 2);
  const Uuid b = add_chunk("file", R"({"absolute_path":"/b.md"})", "B", 3);
  const Uuid missing = Uuid::v4();
  const Uuid row =
      insert_shared_row(pool(), create_shared_type(pool(), owner, "[]", "Note"), owner, R"({"k":"v"})");

  // Has to exist before the two calls below, whose log lines it collects.
  zarvo_test::LogCapture log;
  // One of the two rows does not exist, yet the block is stored and the log speaks of 2: this
  // count is of rows requested.
  EXPECT_TRUE(context::persist_focused_rows(pool(), owner, session, {row, Uuid::v4()}));
  // Here the count is of chunks found, 2 out of the 3 ids.
  EXPECT_EQ(context::persist_attached_chunks(pool(), owner, session, {a, missing, b}), 2u);
  EXPECT_TRUE(log.contains("focused_rows: persisted 2 grounding row(s) for new session " + session.str()));
  EXPECT_TRUE(log.contains("pre_attached_chunks: persisted 2 chunks for new session " + session.str()));

  auto messages = store::load_messages(pool(), session);
  // Each of the two calls stores a pair, a tool use followed by its result, so 2 × 2 = 4 messages.
  // The indexes below rely on that order.
  ASSERT_EQ(messages.size(), 4u);
  const auto& rows_use = messages[0].content.as_array()[0].as_object();
  EXPECT_EQ(rows_use.at("id"), boost::json::value("focused_rows_" + session.str()));
  EXPECT_EQ(rows_use.at("name"), "focused_rows");
  EXPECT_EQ(rows_use.at("input").as_object().at("count"), 2);
  const auto& rows_result = messages[1].content.as_array()[0].as_object();
  // The result must name the same id as the tool use before it, since that is what links the two;
  // both are built from the session's id.
  EXPECT_EQ(rows_result.at("tool_use_id"), boost::json::value("focused_rows_" + session.str()));
  EXPECT_FALSE(rows_result.contains("is_error"));
  const auto& attach = messages[2].content.as_array()[0].as_object();
  EXPECT_EQ(attach.at("id"), boost::json::value("attach_ctx_" + session.str()));
  // chunk_ids repeats the request with the missing id in its place, while chunks further down
  // holds just the two that were found.
  EXPECT_EQ(attach.at("input").as_object().at("chunk_ids"),
            zarvo_test::json(R"([")" + a.str() + R"(",")" + missing.str() + R"(",")" + b.str() + R"("])"));
  EXPECT_EQ(attach.at("input").as_object().at("start_number"), 1);
  const auto& chunks = attach.at("input").as_object().at("chunks").as_array();
  ASSERT_EQ(chunks.size(), 2u);
  // Numbers run over the found chunks: b was third in the request but is source 2, as the missing
  // id uses up no number.
  EXPECT_EQ(chunks[1].as_object().at("n"), 2);
  // The length is in bytes: the line has 40 characters with its line end, and the middle dot takes
  // two bytes in UTF-8, which gives 41. The tokens are 2 + 3 = 5.
  EXPECT_EQ(messages[3].content.as_array()[0].as_object().at("content").as_string().subview(0, 41),
            "Context attached: 2 chunks · ~5 tokens.\n");

  // Nothing found, and nothing to fetch: nothing stored.
  EXPECT_EQ(context::persist_attached_chunks(pool(), owner, session, {Uuid::v4()}), 0u);
  EXPECT_FALSE(context::persist_focused_rows(pool(), owner, session, {}));
  // Still the four messages from above, so neither call left half a pair behind.
  EXPECT_EQ(store::load_messages(pool(), session).size(), 4u);
}

}  // namespace
