// Stored tool-result bodies and the replay of recorded tool calls over HTTP on 127.0.0.1: the
// replay runs a fresh default registry with the conversation's scope and the sent roots, and
// stores nothing of its own.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>

#include "agent/blob_store.hpp"
#include "backend/conversations/conversation_suite.hpp"
#include "routes/chat/agent_tool_calls.hpp"
#include "support/test_util.hpp"

namespace {

using namespace zarvo_conversation_test;
namespace fs = std::filesystem;

// Drives the HTTP routes that hand back a stored tool result and run a recorded tool call again. A
// test makes a conversation, puts assistant messages straight into agent_messages with calls(),
// then posts to the replay route and reads the JSON answer. The folders a tool may reach are sent
// in the request body built by roots(), so a file under dir_ is out of reach until its folder is
// named there. stored() is read before and after a replay to show that the conversation gained no
// rows. The last test calls the lookup function directly, with no server or database.
class ToolCallRoutes : public ConversationSuite {
 protected:
  // An assistant message holding the given tool calls (id, name, input).
  static void calls(const Uuid& session, std::vector<std::tuple<std::string, std::string, bj::value>> uses) {
    // One invocation makes one message, with a block for each given call. A test that needs two
    // messages holding the same id must therefore call this twice.
    bj::array blocks;
    for (auto& [id, name, input] : uses)
      blocks.push_back(bj::object{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}});
    pool().exec("INSERT INTO agent_messages (session_id, role, content) VALUES ($1, 'assistant', $2)",
                {pg::uuid(session), pg::jsonb(bj::serialize(blocks))});
  }
  // The default body serializes as "{}", so a replay without roots still sends a JSON object.
  zarvo_test::HttpAnswer replay(const Uuid& id, const std::string& use, const bj::object& body = {}) const {
    return call("POST", at(id, "/tool-calls/" + use + "/replay"), bj::serialize(body));
  }
  static std::int64_t stored(const Uuid& id) {
    // The three counts are summed, so one comparison notices a row added to messages, steps or
    // blobs.
    return pool()
        .exec(
            "SELECT (SELECT COUNT(*) FROM agent_messages WHERE session_id = $1) + (SELECT COUNT(*) FROM "
            "agent_steps "
            "WHERE session_id = $1) + (SELECT COUNT(*) FROM agent_tool_result_blobs WHERE session_id = $1)",
            {pg::uuid(id)})
        .one()
        .get<std::int64_t>(0);
  }
  static bj::object roots(std::initializer_list<std::string> read,
                          std::initializer_list<std::string> write = {}) {
    // Both keys are sent even when a list is empty: leaving out the write list gives an empty
    // array, not a null or missing member.
    bj::array r, w;
    for (const auto& p : read) r.emplace_back(p);
    for (const auto& p : write) w.emplace_back(p);
    return {{"fs_roots", r}, {"fs_write_roots", w}};
  }

  zarvo_test::TempDir dir_;
};

TEST_F(ToolCallRoutes, BlobsAreReadWholeThroughTheirOwnConversationOnly) {
  const Uuid id = local_conversation(user_);
  const std::string body(10000, 'x');
  // The body is 10000 bytes long so that a shortened answer would fail both the text and the
  // size_bytes check.
  auto handle =
      zarvo_backend::agent::blob_store::persist(pool(), id, "call_1", "read_file", 2, "big read", body, "");
  // Makes a row without a kind. The answer must keep the key and give it as null.
  pool().exec("UPDATE agent_tool_result_blobs SET kind = NULL WHERE ref_id = $1", {pg::uuid(handle.ref_id)});
  auto a = call("GET", at(id, "/tool-result-blob/" + handle.ref_id.str()));
  ASSERT_EQ(a.status, 200) << a.body;
  auto blob = json(a);
  std::vector<std::string> keys;
  for (const auto& kv : blob.as_object()) keys.emplace_back(kv.key());
  // Boost.JSON objects keep the order in which members were parsed, so this fixes the order of the
  // keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"body", "kind", "ref_id", "size_bytes", "status", "summary",
                                            "tool_name"}));
  EXPECT_EQ(blob.at("body").as_string(), body);
  EXPECT_TRUE(blob.at("kind").is_null());
  EXPECT_EQ(blob.at("size_bytes").as_int64(), 10000);
  EXPECT_EQ(blob.at("tool_name").as_string(), "read_file");

  // The same user's other conversation does not find it; another user's conversation is 404.
  const Uuid other = local_conversation(user_);
  // The ref_id is a real one and only the conversation in the path differs, so the 404 comes from
  // matching the two.
  auto cross = call("GET", at(other, "/tool-result-blob/" + handle.ref_id.str()));
  EXPECT_EQ(cross.status, 404);
  EXPECT_EQ(message(cross), "not found");
  EXPECT_EQ(
      call("GET", at(local_conversation(new_user()), "/tool-result-blob/" + handle.ref_id.str())).status,
      404);
}

TEST_F(ToolCallRoutes, ReplayRunsTheRecordedCallAgainAndStoresNothing) {
  zarvo_test::write_file(dir_.path / "notes.txt", "alpha\nbeta\n");
  const Uuid id = local_conversation(user_);
  calls(id, {{"call_read", "read_file", bj::object{{"path", (dir_.path / "notes.txt").string()}}},
             {"call_ls", "list_directory", bj::object{{"path", dir_.path.string()}}}});
  // The same id later: the earlier message wins.
  calls(id, {{"call_read", "list_directory", bj::object{{"path", dir_.path.string()}}}});
  // Taken after both calls() inserts, so the baseline already counts the test's own messages.
  const auto before = stored(id);

  auto a = replay(id, "call_read", roots({dir_.path.string()}));
  ASSERT_EQ(a.status, 200) << a.body;
  auto result = json(a);
  EXPECT_FALSE(result.at("is_error").as_bool());
  // "beta" stands only inside notes.txt. Had the later message with this id been chosen, the
  // answer would be a folder listing, which names the file but does not show its text.
  EXPECT_NE(std::string(result.at("content").as_string()).find("beta"), std::string::npos) << a.body;
  // if_contains returns a null pointer only for a missing key, so a successful answer has no
  // recovery member at all, not even a null one.
  EXPECT_EQ(result.as_object().if_contains("recovery"), nullptr);
  EXPECT_EQ(stored(id), before);

  // Roots follow the rule of a sent message: roots are canonical, so one given through a symbolic
  // link is refused (a link swapped in later could lead anywhere); empty and relative entries are
  // dropped.
  fs::create_directory_symlink(dir_.path,
                               dir_.path.parent_path() / (dir_.path.filename().string() + "-link"));
  const std::string link = (dir_.path.parent_path() / (dir_.path.filename().string() + "-link")).string();
  auto linked = replay(id, "call_read", roots({"", "relative/folder", link}));
  // Removing a symbolic link leaves its target alone. It is done before the assertions because a
  // failing ASSERT leaves the test at once and would leave the link behind.
  fs::remove(link);
  // A tool that fails is still a completed replay: the HTTP status stays 200 and the failure is
  // told by is_error.
  ASSERT_EQ(linked.status, 200);
  EXPECT_TRUE(json(linked).at("is_error").as_bool()) << linked.body;
  EXPECT_NE(std::string(json(linked).at("content").as_string()).find("No filesystem roots"),
            std::string::npos);
  auto none = replay(id, "call_read", roots({"", "relative/folder"}));
  EXPECT_TRUE(json(none).at("is_error").as_bool());
  EXPECT_NE(std::string(json(none).at("content").as_string()).find("No filesystem roots"), std::string::npos);
  auto empty_body = replay(id, "call_read");
  EXPECT_TRUE(json(empty_body).at("is_error").as_bool());
}

TEST_F(ToolCallRoutes, ReplayErrorsCarryTheirTextsAndHintsOnlyWhenGiven) {
  // A second folder beside dir_. Sending only dir_ as a root puts this file out of scope, though
  // it exists and can be read.
  zarvo_test::TempDir outside;
  zarvo_test::write_file(outside.path / "secret.txt", "s");
  const Uuid id = local_conversation(user_);
  const std::string path = (outside.path / "secret.txt").string();
  calls(id,
        {{"c_out", "read_file", bj::object{{"path", path}}},
         {"c_missing", "read_file", bj::object{{"path", (dir_.path / "missing.txt").string()}}},
         {"c_collapsed", "read_file", bj::object{{"_collapsed", true}}},
         {"c_not_collapsed", "read_file", bj::object{{"_collapsed", false}, {"path", path}}},
         {"c_string", "read_file", bj::object{{"_collapsed", "true"}, {"path", path}}},
         {"c_shell", "execute_command", bj::object{{"command", "touch " + (dir_.path / "ran").string()}}}});

  auto out = json(replay(id, "c_out", roots({dir_.path.string()})));
  EXPECT_TRUE(out.at("is_error").as_bool());
  ASSERT_NE(out.as_object().if_contains("recovery"), nullptr) << bj::serialize(out);
  EXPECT_EQ(out.at("recovery").at("kind").as_string(), "add_read_scope");
  // The hint names the folder holding the file, not the file. The expected value is made canonical
  // too, since the temporary path may itself run through a symbolic link.
  EXPECT_EQ(out.at("recovery").at("path").as_string(), fs::canonical(outside.path).string());

  // The path lies inside the sent root and the file does not exist. A wider scope would not help
  // here, so no recovery is offered.
  auto missing = json(replay(id, "c_missing", roots({dir_.path.string()})));
  EXPECT_TRUE(missing.at("is_error").as_bool());
  EXPECT_EQ(missing.as_object().if_contains("recovery"), nullptr);

  // The recorded input has no path, only the marker, so the refusal must come from the marker and
  // name the tool that was called.
  auto collapsed = json(replay(id, "c_collapsed", roots({dir_.path.string()})));
  EXPECT_TRUE(collapsed.at("is_error").as_bool());
  EXPECT_EQ(
      collapsed.at("content").as_string(),
      "`read_file` was called with an elided history placeholder, not real arguments. A `{\"_collapsed\": "
      "true, ...}` object only marks where an earlier call's input was trimmed from context to save space "
      "\u2014 it is NOT a usable input. Re-issue `read_file` with the actual arguments.");

  // `_collapsed` false or a string is an ordinary input: the call runs.
  for (const char* use : {"c_not_collapsed", "c_string"}) {
    // Both calls name the file in the second folder, so that folder is the root sent here; with
    // dir_ they would fail as c_out does.
    auto ran = json(replay(id, use, roots({outside.path.string()})));
    EXPECT_FALSE(ran.at("is_error").as_bool()) << use << ": " << bj::serialize(ran);
  }

  // The folder is sent for reading and for writing, so a missing scope cannot be the reason for
  // the refusal: the replay's registry has no tool of this name.
  auto shell = json(replay(id, "c_shell", roots({dir_.path.string()}, {dir_.path.string()})));
  EXPECT_TRUE(shell.at("is_error").as_bool());
  EXPECT_EQ(shell.at("content").as_string(), "Unknown tool: 'execute_command'");
  // The recorded command would have created this file, so its absence shows that nothing was run.
  EXPECT_FALSE(fs::exists(dir_.path / "ran"));
}

TEST_F(ToolCallRoutes, AReplayedWriteIsStagedNotApplied) {
  zarvo_test::write_file(dir_.path / "plan.md", "old\n");
  const Uuid id = local_conversation(user_);
  // Puts the folder in the conversation's own stored scope, besides the roots sent with the
  // request.
  pool().exec("UPDATE agent_sessions SET input_folders = $2 WHERE session_id = $1",
              {pg::uuid(id), pg::text_array({dir_.path.string()})});
  calls(id, {{"c_write", "write_file",
              bj::object{{"path", (dir_.path / "plan.md").string()}, {"content", "new\n"}}}});
  auto a = replay(id, "c_write", roots({dir_.path.string()}, {dir_.path.string()}));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_FALSE(json(a).at("is_error").as_bool()) << a.body;
  // The call reports success while the file keeps its old text; the new text is found only in the
  // pending row below.
  EXPECT_EQ(zarvo_test::read_file(dir_.path / "plan.md"), "old\n");
  auto pending = pool().exec(
      "SELECT proposed_content FROM pending_filesystem_changes WHERE user_id = $1 AND status = 'pending'",
      {pg::uuid(user_)});
  // Exactly one row: one replay stages one change, under the calling user.
  ASSERT_EQ(pending.size(), 1);
  EXPECT_EQ(pending[0].get<std::string>(0), "new\n");
}

TEST_F(ToolCallRoutes, ReplayNotFoundsAndAVanishedProvider) {
  const Uuid id = local_conversation(user_);
  // This call is valid and can be found. The later checks use it so that their answers have a
  // cause other than an unknown id.
  calls(id, {{"c1", "read_file", bj::object{{"path", "/x"}}}});
  // A message with a block of an unknown type is skipped whole.
  pool().exec(
      "INSERT INTO agent_messages (session_id, role, content) VALUES ($1, 'assistant', "
      "'[{\"type\":\"tool_use\",\"id\":\"c2\",\"name\":\"read_file\",\"input\":{}},{\"type\":\"mystery\"}]')",
      {pg::uuid(id)});
  // A tool_result naming an id is no call.
  pool().exec(
      "INSERT INTO agent_messages (session_id, role, content) VALUES ($1, 'user', "
      "'[{\"type\":\"tool_result\",\"tool_use_id\":\"c3\",\"content\":\"done\"}]')",
      {pg::uuid(id)});
  // Three ways of not being found: a call beside an unknown block, an id that only a result
  // mentions, and an id recorded nowhere. The answers do not tell them apart.
  for (const char* use : {"c2", "c3", "nope"}) {
    auto a = replay(id, use);
    EXPECT_EQ(a.status, 404) << use;
    EXPECT_EQ(message(a), "not found");
  }
  const Uuid theirs = local_conversation(new_user());
  // The other conversation holds the same id, so the 404 comes from who owns the conversation and
  // not from the call.
  calls(theirs, {{"c1", "read_file", bj::object{{"path", "/x"}}}});
  EXPECT_EQ(replay(theirs, "c1").status, 404);

  // A null member is refused as JSON of the wrong shape.
  EXPECT_EQ(call("POST", at(id, "/tool-calls/c1/replay"), R"({"fs_roots":null})").status, 422);

  // Removes the provider row through the session that refers to it. This comes last because later
  // replays in this conversation would get the 400 below.
  pool().exec(
      "DELETE FROM user_local_providers WHERE id = (SELECT local_provider_id FROM agent_sessions WHERE "
      "session_id = $1)",
      {pg::uuid(id)});
  auto gone = replay(id, "c1");
  EXPECT_EQ(gone.status, 400);
  EXPECT_EQ(
      message(gone),
      "The local provider this conversation used is no longer available. Start a new conversation and pick "
      "another model.");
}

TEST(FindToolUse, FirstMatchInStoredOrder) {
  zarvo_backend::models::agent::AgentMessage a, b, c;
  // The call comes second in its message, so the search must pass over blocks of other types.
  a.content = bj::parse(
      R"([{"type":"text","text":"hi"},{"type":"tool_use","id":"x","name":"first","input":{"k":1}}])");
  b.content = bj::parse(R"([{"type":"tool_use","id":"x","name":"second","input":{}}])");
  c.content = bj::parse(R"({"type":"tool_use","id":"y","name":"not an array","input":{}})");
  // The order of the list decides: the message whose content is not an array is passed over, then
  // "first" is met before "second", although both have the id x.
  auto found = zarvo_backend::routes::agent::find_tool_use_by_id({c, a, b}, "x");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "first");
  EXPECT_EQ(bj::serialize(found->input), R"({"k":1})");
  // The id y stands only in the content that is a bare object, which is not searched.
  EXPECT_FALSE(zarvo_backend::routes::agent::find_tool_use_by_id({a, b, c}, "y"));
  // Ids are compared with their case, so X does not find x.
  EXPECT_FALSE(zarvo_backend::routes::agent::find_tool_use_by_id({a}, "X"));
}

}  // namespace
