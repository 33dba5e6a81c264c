// The agent tool read_tool_result over stored tool results on the real database: slices by
// characters, the 32768 cap with its note, and the refusals the model is told about.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "agent/blob_store.hpp"
#include "agent/registry.hpp"
#include "agent/tool_sets.hpp"
#include "agent/tools/read_tool_result.hpp"
#include "platform/pg.hpp"
#include "support/pg_harness.hpp"

namespace {

namespace pg = platform::pg;
namespace bj = boost::json;
namespace blob_store = zarvo_backend::agent::blob_store;
using platform::Uuid;
using zarvo_backend::agent::tool::ToolContext;
using zarvo_backend::agent::tool::ToolResult;
using zarvo_backend::agent::tools::read_tool_result::ReadToolResultTool;

// The note is compared whole, so a changed word in the tool's text fails the test. Both numbers
// are byte counts even when the slice was asked for in characters: 20000 euro signs give "60000 of
// 60000".
std::string truncation_note(std::size_t kept, std::size_t total) {
  return "\n\n[... read_tool_result truncated to " + std::to_string(kept) + " of " + std::to_string(total) +
         " bytes. This is the full readable result for this call — it will NOT turn into another Handle. To "
         "see more, call read_tool_result again with `head_bytes`/`tail_bytes` to page to a specific "
         "region.]";
}

// `n` characters of a pattern that shows where each one stands.
std::string ascii_body(std::size_t n) {
  std::string out;
  // 7 and 26 share no factor, so each run of 26 characters holds every letter once, and i / 26
  // shifts the next run by one: i = 0 gives 'a', i = 1 gives 'h', i = 26 gives 'b'. The pattern
  // repeats only after 676 characters, so a slice taken a few characters off does not match.
  for (std::size_t i = 0; i < n; ++i) out += static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return out;
}

class ReadToolResult : public zarvo_test::DatabaseSuite {
 protected:
  // The user id is random on each call, so two sessions of one test belong to different users as
  // well as being different conversations.
  Uuid new_session() {
    return pool()
        .exec(
            "INSERT INTO agent_sessions (user_id, model, system_prompt) VALUES ($1, 'm', 's') RETURNING "
            "session_id",
            {pg::uuid(Uuid::v4())})
        .one()
        .get<Uuid>(0);
  }
  // The session on the context decides whose stored results the tool may read; the arguments carry
  // only the ref_id.
  ToolContext context(const Uuid& session) {
    ToolContext ctx;
    ctx.db = shared_pool();
    ctx.session_id = session;
    return ctx;
  }
  // Stores `body` as a result of `session` and returns its ref_id.
  std::string stash(const Uuid& session, const std::string& body) {
    // Every body is stored under the same call id and tool name, so within one session only the
    // returned ref_id tells the stored results apart.
    return blob_store::persist(pool(), session, "call_1", "read_file", 1, "big file", body, "read_file")
        .ref_id.str();
  }
  // Goes through the registry by tool name, so the tests cover the lookup and the error text as
  // the model receives it, not just the tool's own method.
  ToolResult read(const Uuid& session, bj::object args) {
    return registry_.execute("read_tool_result", std::move(args), context(session));
  }

  zarvo_backend::agent::registry::ToolRegistry registry_ =
      zarvo_backend::agent::registry::build_default_registry();
};

TEST_F(ReadToolResult, SlicesCountCharactersAndTheCapKeepsCharactersWithANote) {
  const Uuid session = new_session();
  const std::string ascii = ascii_body(100000);
  std::string wide;
  // 20000 characters make 60000 bytes: over 32768 when counted in bytes, under it when counted in
  // characters. That difference is what the wide case checks.
  for (int i = 0; i < 20000; ++i) wide += "\u20ac";  // three bytes each
  // Five letters of two bytes each and then plain ASCII, so a head of 5 must end at byte 10; a cut
  // at byte 5 would split the third letter.
  const std::string two_byte = "\u00e9\u00e8\u00ea\u00eb\u00e0rest";
  const std::string small = "short body";
  const std::string ascii_ref = stash(session, ascii), wide_ref = stash(session, wide),
                    two_ref = stash(session, two_byte), small_ref = stash(session, small);

  struct Case {
    std::string name;
    bj::object args;
    std::string expected;
  };
  // The tail case shows the order of the two cuts: the slice starts at 100000 - 40000 = 60000,
  // then the cap keeps its first 32768 characters, and the note still gives the size of the whole
  // body, not of the slice. Negative or fractional counts are read as if they were not given,
  // while a head of 0 is a real request and returns nothing.
  const Case cases[] = {
      {"whole, over the cap",
       {{"ref_id", ascii_ref}},
       ascii.substr(0, 32768) + truncation_note(32768, 100000)},
      {"tail 40000",
       {{"ref_id", ascii_ref}, {"tail_bytes", 40000}},
       ascii.substr(60000, 32768) + truncation_note(32768, 100000)},
      {"few characters over the byte cap", {{"ref_id", wide_ref}}, wide + truncation_note(60000, 60000)},
      {"head counts characters", {{"ref_id", two_ref}, {"head_bytes", 5}}, two_byte.substr(0, 10)},
      {"head 0", {{"ref_id", small_ref}, {"head_bytes", 0}}, ""},
      {"negative head is absent", {{"ref_id", small_ref}, {"head_bytes", -1}}, small},
      {"fractional head is absent", {{"ref_id", small_ref}, {"head_bytes", 2.5}}, small},
      {"a negative tail beside a head does not count",
       {{"ref_id", small_ref}, {"head_bytes", 5}, {"tail_bytes", -3}},
       "short"},
      {"tail over the size", {{"ref_id", small_ref}, {"tail_bytes", 1000}}, small},
      {"tail 4", {{"ref_id", small_ref}, {"tail_bytes", 4}}, "body"},
  };
  for (const auto& c : cases) {
    auto result = read(session, c.args);
    // A cut or empty slice is still a success; the error flag is kept for refusals.
    EXPECT_FALSE(result.is_error()) << c.name << ": " << result.content;
    EXPECT_EQ(result.content, c.expected) << c.name;
  }
}

TEST_F(ReadToolResult, A100KilobyteBodyComesBackWholeThroughSlices) {
  const Uuid session = new_session();
  // 102400 bytes take four reads: three of 32768 and a last one of 4096, which fits under the cap
  // and so carries no note.
  const std::string body = ascii_body(100 * 1024);
  const std::string ref = stash(session, body);
  // Each tail slice starts where the last one ended and keeps at most the cap.
  std::string whole;
  // The tail asked for is exactly what is still missing, so each slice begins at offset
  // whole.size(). The cap cuts the end of a slice, not its start, and that is what makes this way
  // of paging join up.
  while (whole.size() < body.size()) {
    auto part = read(session, {{"ref_id", ref}, {"tail_bytes", body.size() - whole.size()}}).content;
    // The body has only lowercase letters, so this marker can come only from the note. It must be
    // cut off before the append, or its length would count as progress through the body.
    if (auto note = part.find("\n\n[... read_tool_result truncated"); note != std::string::npos)
      part.resize(note);
    // An empty slice would leave whole.size() unchanged and the loop would never end, so this has
    // to stop the test rather than just record a failure.
    ASSERT_FALSE(part.empty());
    // Checked after the note is removed, because the cap limits the body text and the note comes
    // on top of it.
    ASSERT_LE(part.size(), zarvo_backend::agent::tools::read_tool_result::kReadCap);
    whole += part;
  }
  EXPECT_EQ(whole, body);
}

TEST_F(ReadToolResult, RefusalsSayWhatWentWrong) {
  const Uuid session = new_session();
  const std::string ref = stash(session, "body");
  std::string upper = ref;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // A ref_id is compared as a UUID and not as text, so its letter case does not matter.
  EXPECT_EQ(read(session, {{"ref_id", upper}}).content, "body");

  const Uuid other = new_session();
  const Uuid unknown = Uuid::v4();
  struct Case {
    std::string name;
    Uuid session;
    bj::object args;
    std::string text;
  };
  // A head of 0 counts as given and clashes with a tail, unlike the negative tail in the slice
  // test, which is ignored. The uppercase ref sent from the other session comes back in lowercase,
  // so the message prints the parsed id and not the caller's text. A ref of another session and
  // one that was never stored get the same wording.
  const Case cases[] = {
      {"no ref_id", session, {}, "Invalid input: missing 'ref_id'"},
      {"ref_id not a string", session, {{"ref_id", 7}}, "Invalid input: missing 'ref_id'"},
      {"both slices, one of them 0",
       session,
       {{"ref_id", ref}, {"head_bytes", 0}, {"tail_bytes", 4}},
       "Invalid input: 'head_bytes' and 'tail_bytes' are mutually exclusive — pass at most one"},
      {"another conversation's ref",
       other,
       {{"ref_id", upper}},
       "Not found: ref_id " + ref +
           " not found in this session — it may belong to a different conversation or have been deleted"},
      {"unknown ref",
       session,
       {{"ref_id", unknown.str()}},
       "Not found: ref_id " + unknown.str() +
           " not found in this session — it may belong to a different conversation or have been deleted"},
  };
  for (const auto& c : cases) {
    auto result = read(c.session, c.args);
    EXPECT_TRUE(result.is_error()) << c.name;
    EXPECT_EQ(result.content, c.text) << c.name;
  }
  auto bad = read(session, {{"ref_id", "not-a-uuid"}});
  EXPECT_TRUE(bad.is_error());
  // rfind with position 0 tests for a prefix; the rest of the message is the parse error's own
  // text and is left open.
  EXPECT_EQ(bad.content.rfind("Invalid input: invalid UUID for 'ref_id': ", 0), 0u) << bad.content;

  // This context has a database but no session_id, so even a ref that exists is refused before it
  // could be matched to a conversation.
  ToolContext outside;
  outside.db = shared_pool();
  auto no_session = registry_.execute("read_tool_result", bj::object{{"ref_id", ref}}, outside);
  EXPECT_EQ(no_session.content,
            "Internal error: read_tool_result called outside an agent session — no session_id on context");
}

TEST_F(ReadToolResult, ItsResultsAreNeverStashedNorCollapsed) {
  ReadToolResultTool tool;
  // The note promises that a result will not become another Handle; this threshold is what the
  // promise rests on.
  EXPECT_EQ(registry_.result_size_threshold("read_tool_result"), zarvo_backend::agent::tool::kNeverStored);
  EXPECT_EQ(registry_.collapse_policies().at("read_tool_result"), 1);
  auto def = tool.definition();
  EXPECT_EQ(def.input_schema.at("required"), bj::array{"ref_id"});
  // The schema asks for at least 1, yet the tool itself accepts 0 and tolerates negative values,
  // as the slice cases show. The schema guides the model and is not the check.
  EXPECT_EQ(def.input_schema.at("properties").at("head_bytes").at("minimum"), 1);
  EXPECT_FALSE(def.input_schema.as_object().contains("additionalProperties"));
}

}  // namespace
