// The context a message brings: each injection on a conversation state over the real database
// and real files, and a message over HTTP on 127.0.0.1 whose first request to a fake
// OpenAI-compatible server carries the injected calls.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "agent/tools/protocols/protocol_starter.hpp"
#include "agent/turns/chat_turn.hpp"
#include "agent/turns/message_context.hpp"
#include "agent/types.hpp"
#include "backend/agent/local_conversation.hpp"
#include "backend/agent/sse_reader.hpp"
#include "backend/agent_config/agent_config_support.hpp"
#include "backend/auth/auth_test_support.hpp"
#include "backend/entity_test_support.hpp"
#include "error.hpp"
#include "llm_core/mock.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "services/agent_config/user_agent_defaults_service.hpp"
#include "services/conversations/agent_session_service.hpp"
#include "services/llm/local_provider_service.hpp"
#include "services/processes/process_gate.hpp"
#include "services/workflows/unified_workflow_service.hpp"
#include "support/fake_llm_server.hpp"
#include "support/log_capture.hpp"
#include "support/openai_scripts.hpp"
#include "support/pg_harness.hpp"
#include "support/test_util.hpp"

namespace {

namespace fs = std::filesystem;
namespace pg = platform::pg;
namespace bj = boost::json;
namespace llm = zarvo_llm_core::types;
namespace inject = zarvo_backend::agent::turns;
namespace store = zarvo_backend::services::agent_session_service;
using platform::Uuid;
using zarvo_backend::agent::types::ConversationState;
using zarvo_backend::error::AppError;

using zarvo_test::TempDir;

// Writes `bytes` into the folder as `name`; the file's path.
std::string put(const TempDir& dir, const std::string& name, const std::string& bytes) {
  zarvo_test::write_file(dir.path / name, bytes);
  return (dir.path / name).string();
}

// The synthetic calls of a state as (id, tool name, input, result text, is_error), in order.
struct Call {
  std::string id, name;
  bj::value input;
  std::string text;
  std::optional<bool> is_error;
};
// Walks the messages in pairs: a message whose first block is a tool use must be followed by one
// whose first block is the matching tool result. The checks also cover two lists kept in step with
// the messages, iterations and ids: an injected call has iteration 0 and no id. Messages of other
// kinds, such as a plain text note, give no entry, so tests on notes read the state directly.
std::vector<Call> calls_of(const ConversationState& state) {
  std::vector<Call> out;
  // The bound `i + 1 < size` keeps the look at the next message in range, and on an empty state
  // the loop does not run at all.
  for (std::size_t i = 0; i + 1 < state.messages.size(); ++i) {
    const auto* use = state.messages[i].content.empty()
                          ? nullptr
                          : state.messages[i].content[0].get_if<llm::ContentBlock::ToolUse>();
    // The result half of a pair is visited on the following turn of the loop and passed over here,
    // since its first block is not a tool use.
    if (!use) continue;
    const auto* result = state.messages[i + 1].content[0].get_if<llm::ContentBlock::ToolResult>();
    EXPECT_NE(result, nullptr);
    EXPECT_EQ(result->tool_use_id, use->id);
    EXPECT_EQ(state.message_iterations[i], 0u);
    EXPECT_FALSE(state.message_ids[i].has_value());
    out.push_back({use->id, use->name, use->input, result->content, result->is_error});
  }
  return out;
}

// Gives each test its own user row, fresh conversation states and a way to store chunks. The
// injectors are called directly on these states, with no server or model involved.
class MessageContext : public zarvo_test::DatabaseSuite {
 protected:
  void SetUp() override { pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user_)}); }
  // The session id is random and is not stored in a table here. Tests need it because attachment
  // and protocol calls build their ids from it, and some log lines end with it.
  ConversationState state() const {
    ConversationState s(user_, "prompt", {}, "m");
    s.session_id = Uuid::v4();
    return s;
  }
  // Stores one file chunk whose text is "text of " plus the path. The path is pasted into the JSON
  // unescaped, so it must hold no quotes or backslashes. The embedding is 1024 zeros because the
  // tests pick chunks by id and not by similarity.
  Uuid chunk(const std::string& path, int tokens) const {
    return pool()
        .exec(
            "INSERT INTO rag_chunks (source_kind, source_ref, content, token_count, embedding) VALUES "
            "('file', "
            "$1, $2, $3, array_fill(0::real, ARRAY[1024])) RETURNING id",
            {pg::jsonb(R"({"absolute_path":")" + path + R"("})"), pg::text("text of " + path),
             pg::int4(tokens)})
        .one()
        .get<Uuid>(0);
  }

  // Initialised with the fixture object, so it is ready before SetUp and before the members of a
  // derived fixture that read it.
  const Uuid user_ = Uuid::v4();
};

// The number in a pin's id is its index in the requested list, not a count of accepted pins. The
// list holds nine entries, 0 to 8; entries 1, 2 and 5 survive, which gives pin_1, pin_2 and pin_5.
TEST_F(MessageContext, PinnedFilesKeepTheirPositionsAndRespectSizeBinaryAndRoots) {
  TempDir root, outside;
  const std::string ten = put(root, "ten.txt", "0123456789");
  // The limit is inclusive: a file of 262144 bytes is injected whole, and one byte more makes the
  // next file skipped instead of cut.
  const std::string exact = put(root, "exact.txt", std::string(262144, 'a'));
  const std::string over = put(root, "over.txt", std::string(262145, 'a'));
  // Both files are 5000 bytes and differ in where the NUL stands. At offset 4095 it is the last of
  // the first 4096 bytes and marks the file as binary; at offset 4096 it lies just past them and
  // the file passes as text.
  std::string nul_early(5000, 'b'), nul_late(5000, 'b');
  nul_early[4095] = '\0';
  nul_late[4096] = '\0';
  const std::string binary = put(root, "early.bin", nul_early);
  const std::string text_after = put(root, "late.bin", nul_late);
  const std::string secret = put(outside, "secret.txt", "secret");
  // The link stands inside the root but leads out of it. The root check must therefore run on the
  // resolved path, and the log line expected below names the target rather than the link.
  fs::create_symlink(secret, root.path / "link.txt");
  // Calls and log lines show resolved paths, so the expected strings are built from the resolved
  // root. The temporary folder's own path may itself pass through a link.
  const std::string resolved_root = fs::canonical(root.path).string();

  zarvo_test::LogCapture log;
  auto s = state();
  // The empty string at index 0 is dropped but still uses up its number, so the first real file
  // becomes pin_1.
  inject::inject_pinned_files(s, {resolved_root},
                              {"", ten, exact, over, binary, text_after, (root.path / "link.txt").string(),
                               root.path.string(), (root.path / "missing.txt").string()});
  auto calls = calls_of(s);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].id, "pin_1");
  EXPECT_EQ(calls[0].name, "read_file");
  EXPECT_EQ(calls[0].input, bj::value(bj::object{{"path", resolved_root + "/ten.txt"}}));
  EXPECT_EQ(calls[0].text, "File: " + resolved_root + "/ten.txt (10 bytes)\n\n0123456789");
  EXPECT_FALSE(calls[0].is_error.has_value());
  EXPECT_EQ(calls[1].id, "pin_2");
  // Compares the length alone, so a failure does not print a quarter of a megabyte of text. The
  // header plus exactly 262144 bytes means that nothing was cut or added.
  EXPECT_EQ(calls[1].text.size(),
            ("File: " + resolved_root + "/exact.txt (262144 bytes)\n\n").size() + 262144);
  EXPECT_EQ(calls[2].id, "pin_5");
  EXPECT_TRUE(
      log.contains("pinned file " + resolved_root + "/over.txt is 262145 bytes (over 262144); skipping"));
  EXPECT_TRUE(log.contains("pinned file " + resolved_root + "/early.bin appears to be binary; skipping"));
  EXPECT_TRUE(log.contains("pinned file " + fs::canonical(secret).string() +
                           " is outside allowed_fs_roots; dropping"));
  EXPECT_TRUE(log.contains("pinned path " + resolved_root + " is a directory; skipping"));
  // A missing file cannot be resolved, so this message carries the path as it was requested. The
  // system's reason follows the colon and is left out of the match.
  EXPECT_TRUE(log.contains("pinned file " + (root.path / "missing.txt").string() + " canonicalize failed: "));

  // An empty root list permits nothing. Both pins are dropped together under one log line, not one
  // line per file.
  auto none = state();
  inject::inject_pinned_files(none, {}, {ten, exact});
  EXPECT_TRUE(none.messages.empty());
  EXPECT_EQ(log.count("pinned files requested but no allowed_fs_roots configured; dropping pins"), 1u);
}

// Checks the listing's cut at 500 entries, that hidden names use up none of them, and that a
// pinned path must be a folder.
TEST_F(MessageContext, PinnedFolderIsListedToFiveHundredEntriesWithoutHiddenOnes) {
  TempDir root;
  // Zero padding makes name order equal number order, so the first 500 names are f0000.txt to
  // f0499.txt. The remaining 120 and plain.txt sort after them.
  for (int i = 0; i < 620; ++i) put(root, fmt::format("f{:04}.txt", i), "x");
  put(root, ".hidden", "h");
  const std::string file = put(root, "plain.txt", "p");
  const std::string resolved = fs::canonical(root.path).string();
  zarvo_test::LogCapture log;
  auto s = state();
  // Index 0 is empty, index 1 is the folder and index 2 a plain file, so the one call expected is
  // pindir_1.
  inject::inject_pinned_directories(s, {resolved}, {"", root.path.string(), file});
  auto calls = calls_of(s);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].id, "pindir_1");
  EXPECT_EQ(calls[0].name, "list_directory");
  // The hidden file's name sorts before "f". Were it counted towards the 500, f0499.txt would fall
  // off the end, so this line checks the count as well as the cut.
  EXPECT_NE(calls[0].text.find("f0499.txt"), std::string::npos);
  EXPECT_EQ(calls[0].text.find("f0500.txt"), std::string::npos);
  EXPECT_EQ(calls[0].text.find(".hidden"), std::string::npos);
  EXPECT_TRUE(log.contains("pinned path " + resolved + "/plain.txt is not a directory; skipping"));
}

// Six requests go in with their loop index as number. Those at 1 and 4 are injected; the others
// are dropped for lying outside the root, wrong letter case, size, and not being a regular file.
TEST_F(MessageContext, InvokedSymbolIsCutToItsLimitAndLargeFilesAreNotRead) {
  TempDir root, outside;
  // The body alone is longer than the 24576 bytes a symbol may have, so `big` has to be truncated.
  const std::string body(30000, 'a');
  const std::string source = "def small():\n    return 1\n\n\ndef big():\n    return '" + body + "'\n";
  const std::string file = put(root, "mod.py", source);
  const std::string elsewhere = put(outside, "other.py", "def small():\n    return 2\n");
  // The two code lines are 13 bytes each, so the file has 26 + 2097152 = 2097178 bytes, the size
  // named in the log. The symbol sits at the very start, so the file is refused for its size and
  // not because the symbol was out of reach.
  const std::string huge = put(root, "huge.py", "def small():\n    return 3\n" + std::string(2097152, '#'));
  const std::string resolved_root = fs::canonical(root.path).string();
  const std::string pipe = (root.path / "pipe.py").string();
  // Opening a named pipe for reading normally blocks until a writer appears, and here none does.
  // The type must be checked before any blocking open, or this test would hang instead of failing.
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  zarvo_test::LogCapture log;
  auto s = state();
  // `big` and `Big` ask for the same file with different case; the lookup is case-sensitive, so
  // the second finds nothing.
  const std::vector<inject::InvokedSymbol> symbols = {{elsewhere, "small"}, {file, "big"},   {file, "Big"},
                                                      {huge, "small"},      {file, "small"}, {pipe, "small"}};
  for (std::size_t i = 0; i < symbols.size(); ++i)
    inject::inject_invoked_symbol(s, {resolved_root}, symbols[i], i);
  auto calls = calls_of(s);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].id, "symbol_inv_1");
  EXPECT_EQ(calls[0].name, "get_symbol_source");
  EXPECT_EQ(calls[0].input, bj::value(bj::object{{"path", resolved_root + "/mod.py"}, {"symbol", "big"}}));
  const std::string head = resolved_root + "/mod.py (lines 5-6, def big)\n\n";
  const std::string note = "\n\n… (symbol truncated; use read_file to see the rest)";
  // The limit applies to the source text alone: header and note come on top of the 24576. Sizes
  // are in bytes, which matters because the ellipsis in the note takes more than one.
  ASSERT_EQ(calls[0].text.size(), head.size() + 24576 + note.size());
  // The 19 characters after the header are "def big():", a newline, four spaces and "retu", enough
  // to show that the cut keeps the beginning of the symbol.
  EXPECT_EQ(calls[0].text.substr(0, head.size() + 19), head + "def big():\n    retu");
  EXPECT_EQ(calls[0].text.substr(calls[0].text.size() - note.size()), note);
  EXPECT_EQ(calls[1].id, "symbol_inv_4");
  // The source ends with the symbol's last line: neither its newline nor the blank lines before
  // `big` are included.
  EXPECT_EQ(calls[1].text, resolved_root + "/mod.py (lines 1-2, def small)\n\ndef small():\n    return 1");
  EXPECT_TRUE(log.contains("invoked symbol path " + fs::canonical(elsewhere).string() +
                           " outside allowed roots; dropping"));
  EXPECT_TRUE(log.contains("invoked symbol 'Big' not found in " + resolved_root + "/mod.py; dropping"));
  EXPECT_TRUE(
      log.contains("invoked symbol read " + resolved_root + "/pipe.py failed: not a regular file; dropping"));
  EXPECT_TRUE(log.contains("invoked symbol file " + resolved_root +
                           "/huge.py is 2097178 bytes (over 2097152); dropping"));
}

TEST_F(MessageContext, RowBeatsEntityTypeAndBothReadAsPrettySortedRecords) {
  const Uuid type = zarvo_entity_test::create_shared_type(
      pool(), user_, R"([{"name":"title","field_type":"text"}])", "Ticket");
  // The data is written in the order title, b, a and expected back as a, b, title.
  const Uuid row =
      zarvo_entity_test::insert_shared_row(pool(), type, user_, R"({"title":"Fix","b":2,"a":1})");
  inject::SendMessageRequest both;
  both.invoked_row_id = row;
  both.invoked_entity_type_id = type;
  auto s = state();
  // A request naming both a row and an entity type yields one call, for the row. The protocol
  // starter is a required argument; with no protocol named in the request, no protocol call is
  // expected.
  inject::inject_message_context(s, pool(), user_, both, {},
                                 zarvo_backend::agent::tools::protocols::SessionProtocolStarter());
  auto calls = calls_of(s);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].id, "row_inv_" + row.str());
  EXPECT_EQ(calls[0].name, "get_row");
  EXPECT_EQ(calls[0].input, bj::value(bj::object{{"row_id", row.str()}}));
  auto record = platform::json::parse_value(calls[0].text);
  std::vector<std::string> keys;
  // JSON objects here keep the order in which keys were parsed, so comparing this list checks the
  // order in the text and not just which keys exist.
  for (const auto& kv : record.as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"created_at", "data", "entity_type_id", "field_metadata",
                                            "row_id", "source", "updated_at"}));
  EXPECT_NE(calls[0].text.find("\"data\": {\n    \"a\": 1,\n    \"b\": 2,\n    \"title\": \"Fix\"\n  }"),
            std::string::npos)
      << calls[0].text;

  inject::SendMessageRequest type_only;
  type_only.invoked_entity_type_id = type;
  auto t = state();
  inject::inject_message_context(t, pool(), user_, type_only, {},
                                 zarvo_backend::agent::tools::protocols::SessionProtocolStarter());
  calls = calls_of(t);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].id, "entity_inv_" + type.str());
  EXPECT_EQ(calls[0].name, "get_entity_type");
  // `rfind` with position 0 can match only at the start, so this is a prefix test. It stops at the
  // opening bracket of the field definitions and leaves their content open.
  EXPECT_EQ(calls[0].text.rfind("{\n  \"description\": null,\n  \"entity_type_id\": \"" + type.str() +
                                    "\",\n  \"field_definitions\": [",
                                0),
            0u)
      << calls[0].text;

  zarvo_test::LogCapture log;
  auto foreign = state();
  // The row exists, but the asking user is a random id, so the lookup fails and the state stays
  // empty. That id is not kept, which is why the expected log text ends at "for user ".
  inject::inject_invoked_row(foreign, pool(), Uuid::v4(), row);
  EXPECT_TRUE(foreign.messages.empty());
  EXPECT_TRUE(log.contains("invoked row " + row.str() + " lookup failed for user "));
}

TEST_F(MessageContext, FolderSkillInjectsItsSkillFileAndAnUnknownNameIsDropped) {
  TempDir folder;
  // The front matter is part of the expected result: the skill file is injected whole, not just
  // the instructions below the dashes.
  const std::string text = "---\ndescription: x\n---\nDo the thing.\n";
  put(folder, "SKILL.md", text);
  const Uuid id = pool()
                      .exec(
                          "INSERT INTO skills (user_id, name, folder_path) VALUES ($1, 'folder-skill', $2) "
                          "RETURNING skill_id",
                          {pg::uuid(user_), pg::text(folder.path.string())})
                      .one()
                      .get<Uuid>(0);
  // Skill folders are read only inside the user's project roots or ~/.qelmar/skills.
  zarvo_backend::services::user_agent_defaults_service::set_project_roots(pool(), user_,
                                                                          {folder.path.string()});
  zarvo_test::LogCapture log;
  auto s = state();
  // The two requests differ in the first letter's case. Skill names match exactly, so the second
  // is dropped and one call remains.
  inject::inject_invoked_skill(s, pool(), user_, "folder-skill");
  inject::inject_invoked_skill(s, pool(), user_, "Folder-skill");
  auto calls = calls_of(s);
  ASSERT_EQ(calls.size(), 1u);
  // The call's id is built from the skill's database id, while its input carries the name.
  EXPECT_EQ(calls[0].id, "skill_inv_" + id.str());
  EXPECT_EQ(calls[0].name, "load_skill");
  EXPECT_EQ(calls[0].input, bj::value(bj::object{{"name", "folder-skill"}}));
  EXPECT_EQ(calls[0].text, text);
  EXPECT_TRUE(log.contains("skill 'folder-skill' injected as synthetic load_skill (0 bytes)"));
  EXPECT_TRUE(
      log.contains("invoked skill 'Folder-skill' lookup failed: Skill 'Folder-skill' not found; dropping"));
}

// Source numbers run through the whole conversation, so a citation such as [4] stays unambiguous.
// The first attachment uses 1 to 3, and the second must start at 4.
TEST_F(MessageContext, ASecondAttachmentNumbersOnFromTheFirst) {
  const Uuid a = chunk("/d/a.md", 1), b = chunk("/d/b.md", 2), c = chunk("/d/c.md", 3),
             d = chunk("/d/d.md", 4);
  const Uuid missing = Uuid::v4();
  auto s = state();
  inject::inject_attach_context(s, pool(), user_, {a, b, c});
  zarvo_test::LogCapture log;
  // The missing chunk comes first on purpose: it must not take number 4, which belongs to the
  // first chunk found.
  inject::inject_attach_context(s, pool(), user_, {missing, d});
  auto calls = calls_of(s);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].id, "attach_ctx_" + s.session_id.str());
  // Both calls share one id because it is derived from the session alone; their inputs tell them
  // apart.
  EXPECT_EQ(calls[1].id, calls[0].id);
  EXPECT_EQ(calls[1].input.at("start_number"), 4);
  // `chunk_ids` repeats the request, including the id that was not found, while `chunks` lists
  // what was loaded. So there are two ids but one chunk.
  EXPECT_EQ(calls[1].input.at("chunk_ids"), bj::value(bj::array{missing.str(), d.str()}));
  EXPECT_EQ(calls[1].input.at("chunks").as_array().size(), 1u);
  EXPECT_EQ(calls[1].input.at("chunks").at(0).at("n"), 4);
  EXPECT_NE(calls[1].text.find("\n\n---\n\nSource [4]: d.md\ntext of /d/d.md"), std::string::npos);
  // The token figure is the sum over injected chunks; here it is just the stored count of `d`,
  // which is 4.
  EXPECT_TRUE(
      log.contains("attach_context: injected 1 chunks (~4 tokens) into conversation " + s.session_id.str()));
}

TEST_F(MessageContext, ResolvedCommandsBecomeOneNote) {
  // Stores an approval in the given state. The fixture's user already exists and a foreign owner
  // does not, so the user insert must tolerate a duplicate.
  auto approval = [&](const std::string& command, const std::string& status,
                      std::optional<std::string> result, std::optional<std::string> error,
                      const Uuid& owner) {
    pool().exec("INSERT INTO users (user_id) VALUES ($1) ON CONFLICT DO NOTHING", {pg::uuid(owner)});
    return pool()
        .exec(
            "INSERT INTO pending_command_approvals (user_id, command, working_dir, status, execution_result, "
            "execution_error) "
            "VALUES ($1, $2, '/tmp', $3, $4, $5) RETURNING approval_id",
            {pg::uuid(owner), pg::text(command), pg::text(status), pg::jsonb(result), pg::text(error)})
        .one()
        .get<Uuid>(0);
  };
  // The error output is only white space, so the note gets no stderr section for this command.
  const Uuid ok = approval("ls -la", "executed", R"({"exit_code":0,"stdout":"a\nb\n","stderr":"  \n"})",
                           std::nullopt, user_);
  // The exit code is stored as 1.0, not as an integer, and the note expected below shows no exit
  // code for `make`, just its status, error and stderr.
  const Uuid failed =
      approval("make", "failed", R"({"exit_code":1.0,"stderr":"boom"})", "exit status 2", user_);
  const Uuid pending = approval("rm x", "pending", std::nullopt, std::nullopt, user_);
  const Uuid foreign = approval("whoami", "executed", R"({"exit_code":0})", std::nullopt, Uuid::v4());
  zarvo_test::LogCapture log;
  auto s = state();
  // The foreign approval stands between two of the user's own, so skipping it must not stop the
  // ones after it. The pending command is reported too, with its status alone.
  inject::inject_resolved_commands(s, pool(), user_, {ok, foreign, failed, pending});
  // The outcome is one user text message, not a tool call with a result, so `calls_of` would find
  // nothing here.
  ASSERT_EQ(s.messages.size(), 1u);
  EXPECT_EQ(s.messages[0].role, llm::Role::User);
  const auto* note = s.messages[0].content.at(0).get_if<llm::ContentBlock::Text>();
  ASSERT_NE(note, nullptr);
  // Commands are parted by a blank line. Output keeps its own final newline, which is why three
  // newlines follow "b" before "$ make".
  EXPECT_EQ(
      note->text,
      "[Command approval results — you queued these commands for approval; the user approved them and they "
      "have now executed. Here is each command's output so you can continue. Any files a command modified "
      "are "
      "surfaced separately as pending changes.]\n\n"
      "$ ls -la\nstatus: executed; exit code: 0\n--- stdout ---\na\nb\n\n\n"
      "$ make\nstatus: failed\nerror: exit status 2\n--- stderr ---\nboom\n\n"
      "$ rm x\nstatus: pending");
  EXPECT_TRUE(log.contains("command_log: skipping approval " + foreign.str() + ": Not found: not found"));
  EXPECT_TRUE(
      log.contains("command_log: injected 3 resolved command(s) into conversation " + s.session_id.str()));

  // When no approval is left after skipping, no message is added, not even the introductory text.
  auto none = state();
  inject::inject_resolved_commands(none, pool(), user_, {foreign});
  EXPECT_TRUE(none.messages.empty());
}

TEST_F(MessageContext, ResolvedChangesBecomeTheChangeLogNoteOfTheCallersChanges) {
  // Stores a proposed write for the given owner, who must already be in the users table.
  auto change = [&](const Uuid& owner, const std::string& path, const std::string& status) {
    return pool()
        .exec(
            "INSERT INTO pending_filesystem_changes (user_id, path, op, proposed_content, source_type, "
            "status) "
            "VALUES ($1, $2, 'write', 'abc', 'agent', $3) RETURNING change_id",
            {pg::uuid(owner), pg::text(path), pg::text(status)})
        .one()
        .get<Uuid>(0);
  };
  const Uuid other = Uuid::v4();
  pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(other)});
  const Uuid mine = change(user_, "/p/mine.rs", "approved");
  const Uuid theirs = change(other, "/p/theirs.rs", "approved");
  zarvo_test::LogCapture log;
  auto only_foreign = state();
  inject::inject_resolved_changes(only_foreign, pool(), user_, {theirs, Uuid::v4()});
  EXPECT_TRUE(only_foreign.messages.empty());
  // Another user's change and an id that does not exist are each skipped with one line. The count
  // is taken before the next injection, which skips `theirs` again and would raise it to 3.
  EXPECT_EQ(log.count("change_log: skipping change "), 2u);

  auto s = state();
  inject::inject_resolved_changes(s, pool(), user_, {theirs, mine});
  ASSERT_EQ(s.messages.size(), 1u);
  const auto* note = s.messages[0].content.at(0).get_if<llm::ContentBlock::Text>();
  ASSERT_NE(note, nullptr);
  EXPECT_NE(note->text.find("/p/mine.rs"), std::string::npos);
  EXPECT_EQ(note->text.find("/p/theirs.rs"), std::string::npos);
  EXPECT_TRUE(
      log.contains("change_log: injected 1 resolved change(s) into conversation " + s.session_id.str()));
}

// The template is injected for its owner and refused to another user. The workflow id used at the
// end is random and matches no stored workflow.
TEST_F(MessageContext, FileTemplateIsReadForItsOwnerAndAnInvokedWorkflowWithoutItsTableIsDropped) {
  const Uuid id =
      pool()
          .exec(
              "INSERT INTO file_templates (user_id, name, body, file_extension) VALUES ($1, 'Memo', "
              "'# {{title}}', 'md') RETURNING template_id",
              {pg::uuid(user_)})
          .one()
          .get<Uuid>(0);
  auto s = state();
  inject::inject_invoked_file_template(s, pool(), user_, id);
  auto calls = calls_of(s);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].id, "file_template_inv_" + id.str());
  EXPECT_EQ(calls[0].name, "get_file_template");
  EXPECT_EQ(calls[0].input, bj::value(bj::object{{"template_id", id.str()}}));
  // The placeholder in the body stays unfilled, the keys are sorted, and the absent description
  // appears as null rather than being left out.
  EXPECT_EQ(calls[0].text,
            "{\n  \"body\": \"# {{title}}\",\n  \"description\": null,\n  \"file_extension\": \"md\",\n  "
            "\"name\": \"Memo\",\n  \"template_id\": \"" +
                id.str() + "\"\n}");

  zarvo_test::LogCapture log;
  auto other = state();
  // Both failing lookups run on the same state, so the one check for no messages covers them
  // together.
  inject::inject_invoked_file_template(other, pool(), Uuid::v4(), id);
  const Uuid workflow = Uuid::v4();
  inject::inject_invoked_workflow(other, pool(), user_, workflow);
  EXPECT_TRUE(other.messages.empty());
  EXPECT_TRUE(log.contains("invoked file template " + id.str() + " lookup failed for user "));
  EXPECT_TRUE(
      log.contains("invoked workflow " + workflow.str() + " lookup failed for user " + user_.str() + ": "));
}

TEST_F(MessageContext, AnInvokedWorkflowIsInjectedAsItsStoredDetail) {
  zarvo_backend::models::workflow::CreateUnifiedWorkflowRequest body;
  // The quotes in the name show that it is escaped in the injected JSON and reads back unchanged.
  body.name = "Weekly \"review\"";
  body.execution_mode = "agent";
  body.steps.push_back({});
  body.steps.back().step_order = 1;
  body.steps.back().step_type = "user_prompt";
  body.steps.back().content = "Summarise the week";
  const auto created =
      zarvo_backend::services::unified_workflow_service::create_workflow(pool(), user_, body);
  const Uuid workflow = created.workflow.workflow_id;

  auto s = state();
  inject::inject_invoked_workflow(s, pool(), user_, workflow);
  auto calls = calls_of(s);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].id, "workflow_inv_" + workflow.str());
  EXPECT_EQ(calls[0].name, "get_workflow");
  EXPECT_EQ(calls[0].input, bj::value(bj::object{{"workflow_id", workflow.str()}}));
  // The text must equal the serialised result of creating the workflow, so a read by id has to
  // return the same detail, steps included.
  EXPECT_EQ(calls[0].text, platform::json::to_string(created));
  const auto injected = bj::parse(calls[0].text);
  ASSERT_EQ(injected.at("steps").as_array().size(), 1u);
  EXPECT_EQ(injected.at("steps").at(0).at("content"), bj::value("Summarise the week"));
  EXPECT_EQ(injected.at("workflow").at("name"), bj::value("Weekly \"review\""));

  // Another user's workflow is dropped.
  zarvo_test::LogCapture log;
  auto other = state();
  const Uuid stranger = Uuid::v4();
  inject::inject_invoked_workflow(other, pool(), stranger, workflow);
  EXPECT_TRUE(other.messages.empty());
  EXPECT_TRUE(
      log.contains("invoked workflow " + workflow.str() + " lookup failed for user " + stranger.str()));
}

// Protocol sessions that answer as a test says.
class ScriptedProtocols : public inject::ProtocolStarter {
 public:
  // `failure` is what `start` throws, with none meaning success. Without a `reminder`, the
  // reminder lookup throws instead of returning an empty value.
  ScriptedProtocols(std::optional<AppError> failure, std::optional<std::string> reminder)
      : failure_(std::move(failure)), reminder_(std::move(reminder)) {}
  std::string start(pg::Pool&, const Uuid&, const Uuid&, const std::string& name) const override {
    // Throws a copy, so the stored error stays intact for a further call.
    if (failure_) throw *failure_;
    return "First prompt of " + name;
  }
  std::optional<std::string> active_reminder(pg::Pool&, const Uuid&, const Uuid&) const override {
    // Stands for a lookup that breaks while a protocol is active, so that the caller's fallback
    // wording can be tested.
    if (!reminder_) throw AppError::internal("view unavailable");
    return reminder_;
  }

 private:
  std::optional<AppError> failure_;
  std::optional<std::string> reminder_;
};

// Covers three outcomes: a started protocol gives a normal call, one blocked by an active protocol
// gives an error result telling the model to ask the user, and other failures leave the state
// untouched.
TEST_F(MessageContext, InvokedProtocolStartsIsDeflectedOrIsDropped) {
  // This is a bad request like the "no steps" failure further down, yet it is deflected and that
  // one is dropped. The two differ only in their message, so its wording matters here.
  const auto active = AppError::bad_request(
      "Protocol \"Intake\" is already active in this conversation. Call abort_protocol to drop it before "
      "starting "
      "a new one.");
  zarvo_test::LogCapture log;

  auto started = state();
  // The spaces around the name are deliberate: it reaches the starter, the call's input and the
  // log untrimmed, hence the double space in the expected text.
  inject::inject_invoked_protocol(started, pool(), user_, " intake ",
                                  ScriptedProtocols(std::nullopt, std::nullopt));
  auto calls = calls_of(started);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].id, "proto_inv_" + started.session_id.str());
  EXPECT_EQ(calls[0].name, "start_protocol");
  EXPECT_EQ(calls[0].input, bj::value(bj::object{{"name", " intake "}}));
  EXPECT_EQ(calls[0].text, "First prompt of  intake ");
  EXPECT_FALSE(calls[0].is_error.has_value());
  EXPECT_TRUE(log.contains("protocol ' intake ' injected as synthetic start_protocol"));

  // The first round has a reminder to quote. In the second the lookup throws, and the general
  // sentence "A protocol is already active." takes its place; the call is still injected.
  for (const auto& reminder :
       {std::optional<std::string>("Active: Intake, step 2\nAsk: \"Name?\""), std::optional<std::string>()}) {
    auto deflected = state();
    inject::inject_invoked_protocol(deflected, pool(), user_, "Survey", ScriptedProtocols(active, reminder));
    calls = calls_of(deflected);
    ASSERT_EQ(calls.size(), 1u);
    // A deflection is marked as an error, whereas a successful start leaves the flag unset.
    EXPECT_EQ(calls[0].is_error, true);
    EXPECT_EQ(calls[0].text,
              "Cannot start protocol \"Survey\": another protocol is already active.\n\n" +
                  reminder.value_or("A protocol is already active.") +
                  "\nThe user typed `protocol/Survey`. Ask the user whether to:\n"
                  "- continue the active protocol from its current step, or\n"
                  "- abort it (call `abort_protocol`) and start \"Survey\" from the beginning.\n"
                  "Do NOT call `start_protocol` again until the user has chosen.");
  }
  EXPECT_EQ(log.count("protocol 'Survey' invocation deflected; another protocol already active"), 2u);

  // One failure is a bad request and the other an internal error; neither reports an active
  // protocol, so both are dropped without a message.
  for (const auto& failure : {AppError::bad_request("Protocol Empty has no steps to walk."),
                              AppError::internal("first turn failed")}) {
    auto dropped = state();
    inject::inject_invoked_protocol(dropped, pool(), user_, "Empty",
                                    ScriptedProtocols(failure, std::nullopt));
    EXPECT_TRUE(dropped.messages.empty());
  }
  auto unknown = state();
  // Uses the real starter, so the message in the log comes from an actual lookup that finds no
  // protocol of that name.
  inject::inject_invoked_protocol(unknown, pool(), user_, "Nope",
                                  zarvo_backend::agent::tools::protocols::SessionProtocolStarter());
  EXPECT_TRUE(unknown.messages.empty());
  EXPECT_TRUE(
      log.contains("invoked protocol 'Nope' start failed for user " + user_.str() +
                   ": Bad request: No protocol named \"Nope\". Call list_protocols to see available names.; "
                   "dropping"));
  EXPECT_TRUE(log.contains("invoked protocol 'Empty' start failed for user " + user_.str() +
                           ": Bad request: Protocol Empty has no steps to walk.; dropping"));
}

// A message over HTTP: its context reaches the model's first request before the user's text.
class MessageContextOverHttp : public MessageContext {
 protected:
  // The base SetUp comes first so that the user row exists before the backend starts.
  void SetUp() override {
    MessageContext::SetUp();
    backend_ = std::make_unique<zarvo_auth_test::RunningBackend>(zarvo_test::chat_state(shared_pool()));
  }
  // Stops the backend while the fake model server and the environment setting are still in place,
  // since members are destroyed after TearDown.
  void TearDown() override { backend_.reset(); }
  // Cuts the port from the backend's base URL. The scheme with its slashes takes 7 characters, the
  // loopback address 9 and the colon 1, so the digits start at offset 17.
  std::uint16_t port() const { return static_cast<std::uint16_t>(std::stoi(backend_->url("").substr(17))); }
  Uuid conversation() { return zarvo_test::local_conversation(pool(), user_, llm_); }

  // Set when the fixture is constructed, hence before SetUp starts the backend. The test's request
  // sends no user of its own.
  zarvo_auth_test::ScopedEnv acting_{"ZARVO_USER_ID", user_.str().c_str()};
  // Declared before `backend_`, so it is destroyed after it and outlives any request the backend
  // may still be making.
  zarvo_test::FakeLlmServer llm_;
  std::unique_ptr<zarvo_auth_test::RunningBackend> backend_;
};

TEST_F(MessageContextOverHttp, FirstRequestCarriesTheInjectedCallsBeforeTheMessage) {
  namespace sse = zarvo_test::openai_sse;
  TempDir root;
  const std::string ten = put(root, "ten.txt", "0123456789");
  const Uuid type = zarvo_entity_test::create_shared_type(pool(), user_, "[]", "Note");
  const Uuid row = zarvo_entity_test::insert_shared_row(pool(), type, user_, R"({"k":"v"})");
  const Uuid id = conversation();
  // The reply is queued before the message is posted, so that it is ready when the backend makes
  // its first model request.
  llm_.push(zarvo_test::Reply::sse(
      {sse::text("ok"), sse::finish("stop"), sse::usage(5, 1), std::string(sse::kDone)}));

  // The body mixes an empty pin, a real one, a row and a protocol that was not created here. The
  // protocol must be dropped without failing the message.
  bj::object body{{"message", "Look at these"},
                  {"fs_roots", bj::array{root.path.string()}},
                  {"pinned_file_paths", bj::array{"", ten}},
                  {"invoked_row_id", row.str()},
                  {"invoked_protocol_name", "intake"}};
  zarvo_test::SseReader reader(port(), "POST", "/api/agent/conversations/" + id.str() + "/message",
                               {"Content-Type: application/json"}, bj::serialize(body));
  ASSERT_EQ(reader.status(), 200);
  // Reads on through the answer before the stored messages are examined below.
  reader.rest();
  ASSERT_TRUE(llm_.wait_for_requests(1, std::chrono::seconds(30)));
  auto sent = platform::json::parse_value(llm_.requests()[0].body);
  std::vector<std::string> order;
  std::string pinned_text;
  // Flattens the request into one list: ids of tool calls and texts of user messages, in sending
  // order. Of the tool results, just the pinned file's text is kept; messages of other roles are
  // passed over.
  for (const auto& m : sent.at("messages").as_array()) {
    const auto& o = m.as_object();
    if (o.contains("tool_calls")) {
      for (const auto& c : o.at("tool_calls").as_array()) order.emplace_back(c.at("id").as_string());
    } else if (o.at("role") == "tool" && o.at("tool_call_id") == "pin_1") {
      pinned_text = o.at("content").as_string();
    } else if (o.at("role") == "user") {
      order.emplace_back(std::string("user: ") + std::string(o.at("content").as_string()));
    }
  }
  // Pins come before the invoked row, and both before the user's text. No protocol call appears,
  // as "intake" could not be started.
  EXPECT_EQ(order, (std::vector<std::string>{"pin_1", "row_inv_" + row.str(), "user: Look at these"}));
  EXPECT_EQ(pinned_text, "File: " + fs::canonical(ten).string() + " (10 bytes)\n\n0123456789");

  // The injections live in memory only: the stored transcript has the user's message and the answer.
  auto stored = store::load_messages(pool(), id);
  for (const auto& m : stored)
    for (const auto& block : m.content.as_array()) EXPECT_NE(block.at("type"), "tool_use");
}

}  // namespace
