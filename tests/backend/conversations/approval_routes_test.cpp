// Approving and rejecting pending changes from a conversation over HTTP on 127.0.0.1: entity
// changes first, file changes through the apply with the sent or derived write roots, and what
// is written into the conversation (steps, failure messages).
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>

#include "backend/conversations/conversation_suite.hpp"
#include "backend/entities/api/entity_api_support.hpp"
#include "platform/crypto.hpp"
#include "services/conversations/agent_session_service.hpp"
#include "services/review/pending_change_service.hpp"
#include "services/review/pending_filesystem_change_service.hpp"
#include "support/test_util.hpp"

namespace {

namespace fs = std::filesystem;
namespace pg = platform::pg;
namespace bj = boost::json;
namespace entity_changes = zarvo_backend::services::pending_change_service;
namespace file_changes = zarvo_backend::services::pending_filesystem_change_service;
using platform::Uuid;

// A single optional text column is enough for the entity changes below, because the tests watch
// how a change is decided and not what its values look like.
constexpr const char* kFields = R"([{"name":"title","field_type":"text","required":false}])";

// Changes are queued straight through the services and then decided over HTTP, so a test fixes the
// pending row itself and exercises just the route. The enqueue helpers act for caller_ and return
// the change_id that body_of puts into the request. Outcomes are read back from the tables, since
// the route's answer and the stored status can differ: a file write answers "approved" while its
// row says "applied".
class ApprovalRoutes : public zarvo_entity_api_test::EntityApiSuite {
 protected:
  static Uuid conversation(const Uuid& user) { return zarvo_conversation_test::insert_session(pool(), user); }
  // `values` is JSON text and is parsed before it is queued. `tool_use` matters to the failure
  // message alone: when given, as "toolu_7" below, the id is quoted in the text left for the
  // agent.
  Uuid entity_change(const Uuid& type, const std::string& kind, const std::string& values,
                     const std::optional<std::string>& tool_use = std::nullopt) const {
    return entity_changes::enqueue(pool(), caller_, type, std::nullopt, kind,
                                   platform::json::parse_value(values), std::nullopt, "agent", std::nullopt,
                                   tool_use)
        .change_id;
  }
  // The previous content is taken from disk at this moment and left unset for a file that does not
  // exist. A test that wants an overwrite has to write the old file before calling this.
  Uuid write_change(const fs::path& path, const std::string& content) const {
    file_changes::WriteProposal p;
    p.path = path.string();
    p.proposed_content = content;
    if (fs::exists(path)) p.previous_content = zarvo_test::read_file(path);
    p.source_type = "agent";
    return file_changes::enqueue_write(pool(), caller_, p).change_id;
  }
  // The source must already exist, because its hash is computed here from the current content.
  // Changing the file between this call and the approval would make the recorded hash stale.
  Uuid move_change(const fs::path& from, const fs::path& to) const {
    file_changes::MoveProposal p;
    p.path = from.string();
    p.to_path = to.string();
    p.previous_sha256 = platform::crypto::sha256_hex(zarvo_test::read_file(from));
    p.source_type = "agent";
    return file_changes::enqueue_move(pool(), caller_, p).change_id;
  }
  // `what` is the last path segment, "approve-change" or "reject-change". The conversation id in
  // the path and the change id in the body are independent, which the last test uses to pair a
  // change of the caller with someone else's conversation.
  zarvo_test::HttpAnswer decide(const Uuid& conversation, const char* what, const std::string& body) const {
    return call("POST", "/api/agent/conversations/" + conversation.str() + "/" + what, body);
  }
  // `extra` is pasted in unescaped before the closing brace, so it has to start with a comma:
  // `,"verification_action":"clear"` gives {"change_id":"...","verification_action":"clear"}.
  static std::string body_of(const Uuid& change, const std::string& extra = "") {
    return R"({"change_id":")" + change.str() + "\"" + extra + "}";
  }
  // Tests read the columns by index: 0 is the step type, 1 the tool input as text, 2 the content,
  // 3 the change ids. The cast to text gives the database's own rendering, with a space after each
  // colon and comma, unlike the compact response bodies.
  static pg::Result steps(const Uuid& id) {
    return pool().exec(
        "SELECT step_type, tool_input::text, content, pending_change_ids FROM agent_steps WHERE "
        "session_id = $1 ORDER BY step_order",
        {pg::uuid(id)});
  }
  // Collects the first content block of each message and checks on the way that it was written
  // under the user role, which is how failure messages reach the agent. An empty result therefore
  // means that no message at all was left.
  static std::vector<std::string> user_texts(const Uuid& id) {
    std::vector<std::string> out;
    for (const auto& m : zarvo_backend::services::agent_session_service::load_messages(pool(), id)) {
      EXPECT_EQ(m.role, "user");
      out.emplace_back(m.content.at(0).at("text").as_string());
    }
    return out;
  }
  // A table name cannot be a bound parameter, so it is joined into the statement, while the id is
  // bound. The two kinds of change live in separate tables, and the caller must name the right
  // one.
  static std::string status_of(const char* table, const Uuid& change) {
    return pool()
        .exec(std::string("SELECT status FROM ") + table + " WHERE change_id = $1", {pg::uuid(change)})
        .one()
        .get<std::string>(0);
  }

  // Googletest builds a new fixture object for each test, so files written under this folder are
  // not shared between tests.
  zarvo_test::TempDir tmp_;
};

TEST_F(ApprovalRoutes, EntityApprovalRecordsAStepAndASecondOneFindsNothing) {
  const Uuid id = conversation(caller_);
  const Uuid type = create_type("Books", kFields);
  const Uuid change = entity_change(type, "create", R"({"title":"Emma"})");
  auto a = decide(id, "approve-change", body_of(change));
  ASSERT_EQ(a.status, 200) << a.body;
  // The whole body is compared as text, so member order and the absence of further members are
  // pinned as well.
  EXPECT_EQ(a.body, R"({"change_id":")" + change.str() + R"(","conflicts":0,"status":"approved"})");
  EXPECT_EQ(status_of("pending_entity_changes", change), "approved");
  auto s = steps(id);
  ASSERT_EQ(s.size(), 1);
  EXPECT_EQ(s[0].get<std::string>(0), "user_approval");
  EXPECT_EQ(s[0].get<std::string>(1), R"({"action": "approved", "change_id": ")" + change.str() + "\"}");
  EXPECT_EQ(s[0].get<std::string>(2), "User approved pending change");
  // The step links the change in its own array column besides naming it in the tool input, so both
  // places have to agree.
  EXPECT_EQ(s[0].get<std::vector<Uuid>>(3), std::vector<Uuid>{change});

  // The change is no longer pending, so the repeat finds nothing to approve. The step count stays
  // at 1, which keeps a double click from being recorded twice.
  auto again = decide(id, "approve-change", body_of(change));
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(message(again), "not found");
  EXPECT_EQ(steps(id).size(), 1);
  // Messages are for failures; neither the approval nor the 404 after it leaves one.
  EXPECT_TRUE(user_texts(id).empty());
}

TEST_F(ApprovalRoutes, RejectTwiceGives200Then404) {
  const Uuid id = conversation(caller_);
  const Uuid type = create_type("Films", kFields);
  const Uuid change = entity_change(type, "create", R"({"title":"Ran"})");
  auto first = decide(id, "reject-change", body_of(change, R"(,"verification_action":"clear")"));
  ASSERT_EQ(first.status, 200) << first.body;
  // Unlike the approval answer, a rejection has no "conflicts" member.
  EXPECT_EQ(first.body, R"({"change_id":")" + change.str() + R"(","status":"rejected"})");
  EXPECT_EQ(status_of("pending_entity_changes", change), "rejected");
  auto s = steps(id);
  ASSERT_EQ(s.size(), 1);
  EXPECT_EQ(s[0].get<std::string>(2), "User rejected pending change");
  auto second = decide(id, "reject-change", body_of(change));
  EXPECT_EQ(second.status, 404);
  EXPECT_EQ(steps(id).size(), 1);

  // A file change cannot be rejected here.
  const Uuid file = write_change(tmp_.path / "a.txt", "x");
  // The file change sits in its own table, which the reject route does not act on. The row must
  // stay pending, so the 404 has no side effect.
  EXPECT_EQ(decide(id, "reject-change", body_of(file)).status, 404);
  EXPECT_EQ(status_of("pending_filesystem_changes", file), "pending");
}

TEST_F(ApprovalRoutes, AFailingEntityApprovalLeavesTheFailureMessage) {
  const Uuid id = conversation(caller_);
  const Uuid type = create_type("Tools", kFields);
  // The payload lacks old_name, yet it can be queued; the error comes up at approval. That makes
  // it a handy way to force a failing apply.
  const Uuid change = entity_change(type, "rename_column", R"({"new_name":"x"})", "toolu_7");
  auto a = decide(id, "approve-change", body_of(change));
  EXPECT_EQ(a.status, 400) << a.body;
  EXPECT_EQ(message(a), "rename_column proposed_values missing 'old_name'");
  // A failed entity approval leaves the change pending, so it can still be decided later. A failed
  // file apply ends as "failed" instead, as the write roots test shows.
  EXPECT_EQ(status_of("pending_entity_changes", change), "pending");
  auto texts = user_texts(id);
  ASSERT_EQ(texts.size(), 1u);
  // The text is built from the kind, the change id, the tool use id, the name of the entity type
  // and the error. The reason carries a "Bad request: " prefix that the HTTP message above does
  // not have.
  EXPECT_EQ(texts[0],
            "[approval failed] Your proposed `rename_column` change (pending_change_id `" + change.str() +
                "`) (tool_use `toolu_7`) on `Tools` could not be applied. Reason: Bad request: "
                "rename_column proposed_values missing 'old_name'. Please adjust your payload and retry.");
  auto stored =
      pool().exec("SELECT pending_change_ids FROM agent_messages WHERE session_id = $1", {pg::uuid(id)});
  EXPECT_EQ(stored[0].get<std::vector<Uuid>>(0), std::vector<Uuid>{change});
  // A failure is told through a message and not through a step, so a step stands for a decision
  // that took effect.
  EXPECT_EQ(steps(id).size(), 0);
}

TEST_F(ApprovalRoutes, AFileWriteApprovedFromTheChatIsApplied) {
  const Uuid id = conversation(caller_);
  const fs::path target = tmp_.path / "notes" / "today.txt";
  // The old content goes to disk before the change is queued, so the proposal records "old\n" as
  // what it expects to replace.
  zarvo_test::write_file(target, "old\n");
  const Uuid change = write_change(target, "new\n");
  auto a = decide(id, "approve-change", body_of(change));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, R"({"change_id":")" + change.str() + R"(","conflicts":0,"status":"approved"})");
  EXPECT_EQ(zarvo_test::read_file(target), "new\n");
  // Approving a file change also applies it, hence "applied" in the row although the answer says
  // "approved".
  EXPECT_EQ(status_of("pending_filesystem_changes", change), "applied");
  // In contrast to an entity approval, a file approval records no user_approval step.
  EXPECT_EQ(steps(id).size(), 0);
  EXPECT_TRUE(user_texts(id).empty());

  // Already applied: 200 again, nothing written.
  EXPECT_EQ(decide(id, "approve-change", body_of(change)).status, 200);
  // Rejected: the conflict, and the failure message for the agent.
  const Uuid refused = write_change(tmp_.path / "notes" / "other.txt", "x");
  // The rejection goes through the service because the reject route answers 404 for file changes.
  file_changes::reject(pool(), refused, caller_, std::nullopt, false);
  auto conflict = decide(id, "approve-change", body_of(refused));
  EXPECT_EQ(conflict.status, 409) << conflict.body;
  auto texts = user_texts(id);
  ASSERT_EQ(texts.size(), 1u);
  // rfind with position 0 tests for a prefix, so the wording after "Conflict: " stays open. A file
  // change is called "filesystem change" and has neither a kind nor an entity type in its message.
  EXPECT_EQ(texts[0].rfind("[approval failed] Your proposed filesystem change (pending_change_id `" +
                               refused.str() + "`) could not be applied. Reason: Conflict: ",
                           0),
            0u)
      << texts[0];
}

TEST_F(ApprovalRoutes, AMoveIntoAnotherFolderIsAppliedWithTheFoldersOfBothEnds) {
  const Uuid id = conversation(caller_);
  const fs::path from = tmp_.path / "inbox" / "draft.md";
  const fs::path to = tmp_.path / "archive" / "draft.md";
  zarvo_test::write_file(from, "text\n");
  fs::create_directories(to.parent_path());
  const Uuid change = move_change(from, to);
  // No fs_write_roots are sent, so the roots have to come from the change itself. The folder of
  // the source alone would not hold archive/draft.md, so the destination's folder must count too.
  auto a = decide(id, "approve-change", body_of(change));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(status_of("pending_filesystem_changes", change), "applied");
  EXPECT_TRUE(fs::exists(to));
  EXPECT_FALSE(fs::exists(from));
}

TEST_F(ApprovalRoutes, SentWriteRootsDecideWhereAFileChangeMayGo) {
  const Uuid id = conversation(caller_);
  const fs::path from = tmp_.path / "inbox" / "a.md";
  const fs::path to = tmp_.path / "archive" / "a.md";
  zarvo_test::write_file(from, "a\n");
  fs::create_directories(to.parent_path());
  // Named in fs_write_roots: applied.
  const Uuid allowed = move_change(from, to);
  // The second root is no absolute path. It must neither fail the request nor spoil the valid root
  // beside it.
  auto a = decide(id, "approve-change",
                  body_of(allowed, R"(,"fs_write_roots":[")" + tmp_.path.string() + R"(","relative"])"));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(status_of("pending_filesystem_changes", allowed), "applied");
  EXPECT_TRUE(fs::exists(to));

  // Roots that do not hold the destination: the apply refuses, and the caller hears the
  // failure (not "approved"), as does the agent.
  const fs::path back = tmp_.path / "inbox" / "a.md";
  // After the first move the file lies in archive, so this one goes the other way, back into
  // inbox. Only archive is sent as a root, which covers the source but not the destination.
  const Uuid refused = move_change(to, back);
  auto b = decide(id, "approve-change",
                  body_of(refused, R"(,"fs_write_roots":[")" + to.parent_path().string() + R"("])"));
  EXPECT_EQ(b.status, 409) << b.body;
  EXPECT_EQ(message(b).rfind("The change could not be applied: Destination is no longer inside", 0), 0u)
      << b.body;
  EXPECT_EQ(status_of("pending_filesystem_changes", refused), "failed");
  // The file is still where it was: the refusal comes before anything on disk is moved.
  EXPECT_TRUE(fs::exists(to));
  auto texts = user_texts(id);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("could not be applied. Reason: Destination is no longer inside"), std::string::npos)
      << texts[0];
}

TEST_F(ApprovalRoutes, NothingIsWrittenIntoAConversationThatIsNotTheCallers) {
  // The change belongs to the caller and just the conversation is foreign. The approval itself
  // therefore goes through, and only the record of it is dropped.
  const Uuid theirs = conversation(new_user());
  const Uuid type = create_type("Maps", kFields);
  const Uuid change = entity_change(type, "create", R"({"title":"Oslo"})");
  auto a = decide(theirs, "approve-change", body_of(change));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(status_of("pending_entity_changes", change), "approved");
  // The failing path must hold back its message in the same way, since that text would otherwise
  // show up in another user's conversation.
  const Uuid failing = entity_change(type, "rename_column", R"({"new_name":"x"})");
  EXPECT_EQ(decide(theirs, "approve-change", body_of(failing)).status, 400);
  // A conversation id that does not exist is treated like a foreign one: the change is approved
  // and nothing is recorded.
  const Uuid unknown = Uuid::v4();
  EXPECT_EQ(
      decide(unknown, "approve-change", body_of(entity_change(type, "create", R"({"title":"x"})"))).status,
      200);
  EXPECT_EQ(steps(theirs).size(), 0);
  EXPECT_EQ(pool().exec("SELECT 1 FROM agent_messages WHERE session_id = $1", {pg::uuid(theirs)}).size(), 0);
  // Neither an entity nor a file change of the caller.
  EXPECT_EQ(decide(conversation(caller_), "approve-change", body_of(Uuid::v4())).status, 404);
}

}  // namespace
