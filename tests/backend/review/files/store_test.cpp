// The pending file change table and its store on the real database: the shape checks,
// one pending change per path, the JSON form, list filters, scoping and mark_failed.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <tuple>

#include "error.hpp"
#include "models/filesystem.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "services/review/pending_filesystem_change_service.hpp"
#include "support/pg_harness.hpp"

namespace {

namespace pg = platform::pg;
namespace json = boost::json;
namespace store = zarvo_backend::services::pending_filesystem_change_service;
using platform::Uuid;
using zarvo_backend::error::AppError;

// Rows are mostly inserted with plain SQL rather than through the service, which lets a test
// create shapes and statuses directly and see what the table itself refuses.
class PendingFsStore : public zarvo_test::DatabaseSuite {
 protected:
  void SetUp() override {
    for (const auto& u : {user_, other_})
      pool().exec("INSERT INTO users (user_id) VALUES ($1) ON CONFLICT DO NOTHING", {pg::uuid(u)});
  }
  // A missing source is stored as NULL. A status other than pending makes a row that is already
  // settled, with no review or apply step behind it and those columns left empty.
  Uuid write(const Uuid& user, const std::string& path, std::optional<Uuid> source = std::nullopt,
             const std::string& status = "pending") {
    return pool()
        .exec(
            "INSERT INTO pending_filesystem_changes (user_id, path, op, proposed_content, source_type, "
            "source_id, status) VALUES ($1, $2, 'write', 'new text', 'agent', $3, $4) RETURNING change_id",
            {pg::uuid(user), pg::text(path), pg::uuid(source), pg::text(status)})
        .one()
        .get<Uuid>(0);
  }
  // Two pending rows cannot share a path even when their users differ, so rows that are not meant
  // to collide need a random one.
  static std::string unique_path() { return "/r/" + Uuid::v4().str() + ".md"; }
  Uuid user_ = Uuid::v4();
  Uuid other_ = Uuid::v4();
};

TEST_F(PendingFsStore, ShapeChecksRefuseRowsThatDoNotFitTheirOp) {
  struct Case {
    const char* columns;
    const char* values;
    const char* constraint;  // empty: accepted
  };
  // PostgreSQL names a single constraint for a refused row. A case that broke two rules could
  // report the other one, so give each new case exactly one fault.
  const Case cases[] = {
      {"op, proposed_content", "'write', 'x'", ""},
      {"op, old_string, new_string", "'edit', 'a', 'b'", ""},
      {"op, to_path", "'move', '/r/b'", ""},
      {"op", "'delete'", "pending_filesystem_changes_op_check"},
      {"op", "'write'", "write_requires_content"},
      {"op, new_string", "'edit', 'b'", "edit_requires_old_string"},
      {"op, proposed_content, old_string", "'write', 'x', 'a'", "write_no_edit_fields"},
      {"op, old_string, proposed_content", "'edit', 'a', 'x'", "edit_no_proposed_content"},
      {"op", "'move'", "move_requires_to_path"},
      {"op, to_path, new_string", "'move', '/r/b', 'x'", "move_no_content_fields"},
      {"op, proposed_content, to_path", "'write', 'x', '/r/b'", "to_path_only_for_move"},
  };
  for (const auto& c : cases) {
    // The case's columns and values are spliced in after three fixed columns, so both lists must
    // have the same length and order. The user and path stay bound parameters.
    std::string sql = std::string("INSERT INTO pending_filesystem_changes (user_id, path, source_type, ") +
                      c.columns + ") VALUES ($1, $2, 'agent', " + c.values + ")";
    // An accepted row ends the case here; only refused rows go on to the comparison of constraint
    // names.
    if (*c.constraint == '\0') {
      EXPECT_NO_THROW(pool().exec(sql, {pg::uuid(user_), pg::text(unique_path())})) << sql;
      continue;
    }
    try {
      pool().exec(sql, {pg::uuid(user_), pg::text(unique_path())});
      ADD_FAILURE() << "accepted: " << sql;
    } catch (const pg::Error& e) {
      EXPECT_EQ(e.details().constraint, c.constraint) << sql;
    }
  }
  // Besides the allowed sources this shows that a write may carry an empty text: the content check
  // asks for a value that is not null, not for one with characters in it.
  for (const char* source : {"agent", "template", "workflow", "command"}) {
    EXPECT_NO_THROW(
        pool().exec("INSERT INTO pending_filesystem_changes (user_id, path, op, proposed_content, "
                    "source_type) VALUES ($1, $2, 'write', '', $3)",
                    {pg::uuid(user_), pg::text(unique_path()), pg::text(source)}));
  }
  // Each row has one bad value beside a good one, so the reported constraint can only belong to
  // that column.
  for (const auto& [source, status, constraint] :
       {std::tuple{"shell", "pending", "pending_filesystem_changes_source_type_check"},
        std::tuple{"agent", "done", "pending_filesystem_changes_status_check"}}) {
    try {
      pool().exec(
          "INSERT INTO pending_filesystem_changes (user_id, path, op, proposed_content, source_type, "
          "status) VALUES ($1, $2, 'write', '', $3, $4)",
          {pg::uuid(user_), pg::text(unique_path()), pg::text(source), pg::text(status)});
      ADD_FAILURE() << "accepted: " << source << " " << status;
    } catch (const pg::Error& e) {
      EXPECT_EQ(e.details().constraint, constraint);
    }
  }
}

TEST_F(PendingFsStore, OnePendingChangePerPathAcrossUsersReportedAsTheConflict) {
  auto path = unique_path();
  write(user_, path);
  try {
    // The owner differs but the path is the same, so the uniqueness rule covers the path alone and
    // not the pair of user and path.
    write(other_, path);
    FAIL() << "a second pending change on one path was accepted";
  } catch (const pg::Error& e) {
    auto mapped = store::map_unique_violation(e);
    EXPECT_EQ(mapped.kind(), AppError::Kind::Conflict);
    // The length pins the full message without repeating it here, so any rewording that changes
    // its size needs this number updated. rfind with position 0 can match only at the start, which
    // makes the next line a prefix check.
    EXPECT_EQ(mapped.text().size(), 215u);
    EXPECT_EQ(mapped.text().rfind("A pending change already exists for this path. Wait for it", 0), 0u);
    EXPECT_NE(mapped.text().find("calling `read_file` on this path"), std::string::npos);
  }
  // Any other refusal keeps its database text.
  try {
    // This breaks a check constraint, not the unique index, so the mapping must pass it through as
    // a Database error instead of claiming a conflict.
    pool().exec(
        "INSERT INTO pending_filesystem_changes (user_id, path, op, source_type) "
        "VALUES ($1, $2, 'write', 'agent')",
        {pg::uuid(user_), pg::text(unique_path())});
    FAIL() << "write without content accepted";
  } catch (const pg::Error& e) {
    auto mapped = store::map_unique_violation(e);
    EXPECT_EQ(mapped.kind(), AppError::Kind::Database);
    EXPECT_EQ(mapped.text(), e.what());
  }
  // A change that left "pending" no longer holds the path.
  pool().exec("UPDATE pending_filesystem_changes SET status = 'rejected' WHERE path = $1", {pg::text(path)});
  // The same insert that was refused above now succeeds, so the uniqueness applies to pending rows
  // only.
  EXPECT_NO_THROW(write(other_, path));
}

TEST_F(PendingFsStore, JsonCarriesEveryColumnInTableOrderWithNulls) {
  auto path = unique_path();
  // A move leaves the content columns null, and the quotes in its target path make the JSON writer
  // escape something.
  auto id = pool()
                .exec(
                    "INSERT INTO pending_filesystem_changes (user_id, path, op, to_path, source_type) "
                    "VALUES ($1, $2, 'move', '/r/\"q\".md', 'command') RETURNING change_id",
                    {pg::uuid(user_), pg::text(path)})
                .one()
                .get<Uuid>(0);
  auto change = store::get(pool(), user_, id);
  auto text = platform::json::to_string(change);
  // Boost.JSON objects keep the order in which members were inserted, so the parsed object still
  // shows the order in which the text was written.
  auto object = json::parse(text).as_object();
  const char* keys[] = {"change_id",
                        "user_id",
                        "path",
                        "op",
                        "to_path",
                        "proposed_content",
                        "old_string",
                        "new_string",
                        "replace_all",
                        "previous_content",
                        "previous_sha256",
                        "creates_directories",
                        "source_type",
                        "source_id",
                        "triggering_tool_call_id",
                        "intent",
                        "self_directed",
                        "status",
                        "rejection_reason",
                        "failure_reason",
                        "applied_at",
                        "reviewed_by",
                        "reviewed_at",
                        "created_at"};
  // Must be an ASSERT: the loop below indexes keys by a running counter and would read past its
  // end if the object had more members.
  ASSERT_EQ(object.size(), std::size(keys));
  std::size_t i = 0;
  for (const auto& member : object) EXPECT_EQ(member.key(), keys[i++]);
  EXPECT_EQ(object["change_id"].as_string(), id.str());
  EXPECT_EQ(object["to_path"], "/r/\"q\".md");
  EXPECT_TRUE(object["proposed_content"].is_null());
  EXPECT_TRUE(object["old_string"].is_null());
  EXPECT_TRUE(object["new_string"].is_null());
  EXPECT_TRUE(object["applied_at"].is_null());
  // The insert gave neither creates_directories nor replace_all, yet both come out as plain
  // values, an empty array and false, where the optional columns come out as null.
  EXPECT_EQ(object["creates_directories"], json::array());
  EXPECT_EQ(object["replace_all"], false);
  EXPECT_EQ(object["status"], "pending");
  auto created = object["created_at"].as_string();
  // The time is written in UTC with a "T" between date and time, not in PostgreSQL's own text form
  // with a space.
  EXPECT_EQ(created.back(), 'Z');
  EXPECT_NE(std::string_view(created).find('T'), std::string_view::npos);
}

TEST_F(PendingFsStore, ListIsScopedFilteredAndNewestFirst) {
  auto session = Uuid::v4();
  auto a = write(user_, unique_path(), session);
  auto b = write(user_, unique_path(), session, "rolled_back");
  auto c = write(user_, unique_path());
  // Same session but another user. If the list filtered by session alone, this row would turn up
  // in the results below.
  write(other_, unique_path(), session);
  // Distinct proposal times, newest last inserted.
  pool().exec(
      "UPDATE pending_filesystem_changes SET created_at = now() - interval '3 minutes' WHERE change_id = $1",
      {pg::uuid(a)});
  // The rows are inserted within moments of each other, so a and b are moved back three and two
  // minutes to give the order c, b, a a clear cause.
  pool().exec(
      "UPDATE pending_filesystem_changes SET created_at = now() - interval '2 minutes' WHERE change_id = $1",
      {pg::uuid(b)});
  auto ids = [](const std::vector<store::PendingFilesystemChange>& v) {
    std::vector<Uuid> out;
    for (const auto& ch : v) out.push_back(ch.change_id);
    return out;
  };
  auto mine = ids(store::list(pool(), user_));
  // Other tests of the suite add rows of this user too; these three come in time order.
  auto pos = [&](const Uuid& id) { return std::find(mine.begin(), mine.end(), id) - mine.begin(); };
  // pos returns the list's size for an id that is not there, so this line is what proves c was
  // listed. The session filter below proves the same for a and b.
  ASSERT_LT(pos(c), static_cast<long>(mine.size()));
  EXPECT_LT(pos(c), pos(b));
  EXPECT_LT(pos(b), pos(a));
  // c has no source and drops out; b is a minute younger than a and comes first. Without a status
  // argument the rolled back change is listed beside the pending one.
  EXPECT_EQ(ids(store::list(pool(), user_, std::nullopt, session)), (std::vector<Uuid>{b, a}));
  EXPECT_EQ(ids(store::list(pool(), user_, std::string("rolled_back"), session)), (std::vector<Uuid>{b}));
  // The status filter is an exact, case-sensitive match, and a value that fits no row gives an
  // empty list rather than an error.
  EXPECT_TRUE(store::list(pool(), user_, std::string("Pending"), session).empty());
  // With no changes, "data" is still an empty array, so a client can loop over it without a null
  // check.
  EXPECT_EQ(
      platform::json::to_string(zarvo_backend::models::filesystem::PendingFilesystemChangeListResponse{}),
      R"({"data":[]})");
}

TEST_F(PendingFsStore, GetAndFindAreScopedAndFindSeesOnlyPending) {
  auto path = unique_path();
  auto id = write(user_, path);
  EXPECT_EQ(store::get(pool(), user_, id).path, path);
  // The first pair is a real change seen by the wrong user, the second an unknown id. Both give
  // the same kind and text, so the answer does not tell a caller that somebody else's change
  // exists.
  for (const auto& [user, change] : {std::pair{other_, id}, std::pair{user_, Uuid::v4()}}) {
    try {
      store::get(pool(), user, change);
      ADD_FAILURE() << "found";
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), AppError::Kind::NotFound);
      EXPECT_EQ(e.text(), "not found");
    }
  }
  EXPECT_EQ(store::find_pending_by_path(pool(), user_, path), id);
  EXPECT_FALSE(store::find_pending_by_path(pool(), other_, path));
  // The path is compared as stored. A trailing slash is not trimmed, so callers have to pass the
  // same spelling that was queued.
  EXPECT_FALSE(store::find_pending_by_path(pool(), user_, path + "/"));
  // The row still exists and get would find it, but a failed change no longer counts as holding
  // the path.
  pool().exec("UPDATE pending_filesystem_changes SET status = 'failed' WHERE change_id = $1", {pg::uuid(id)});
  EXPECT_FALSE(store::find_pending_by_path(pool(), user_, path));
}

TEST_F(PendingFsStore, MarkFailedOverwritesTheReasonAndKeepsTheReview) {
  auto id = write(user_, unique_path());
  // Starts from an approved row with an older reason, so the test can tell replacing from
  // appending and see whether the review columns are cleared.
  pool().exec(
      "UPDATE pending_filesystem_changes SET status = 'approved', reviewed_by = $1, reviewed_at = now(), "
      "failure_reason = 'old' WHERE change_id = $2",
      {pg::uuid(user_), pg::uuid(id)});
  // The new reason replaces "old", and its single and double quotes come back as they went in.
  auto failed = store::mark_failed(pool(), user_, id, "it's \"gone\"");
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.failure_reason, "it's \"gone\"");
  EXPECT_EQ(failed.reviewed_by, user_);
  EXPECT_TRUE(failed.reviewed_at);
  // Marking a change as failed sets no apply time, while the reviewer and review time from the
  // approval remain.
  EXPECT_FALSE(failed.applied_at);
  try {
    // For another user's change this raises pg::Error with RowNotFound, unlike get, which raises
    // AppError with NotFound. A caller that handles both must catch both types.
    store::mark_failed(pool(), other_, id, "x");
    FAIL() << "another user's change was marked";
  } catch (const pg::Error& e) {
    EXPECT_EQ(e.kind(), pg::Error::Kind::RowNotFound);
  }
  // The refused call with "x" did not alter the row.
  EXPECT_EQ(store::get(pool(), user_, id).failure_reason, "it's \"gone\"");
}

TEST_F(PendingFsStore, SessionSummaryCountsEveryStatusAndKeepsUnknownSources) {
  auto person = Uuid::v4();
  pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(person)});
  // A user without changes gets an empty list, not an error.
  EXPECT_TRUE(store::list_sessions_with_changes(pool(), person).empty());
  auto session = pool()
                     .exec(
                         "INSERT INTO agent_sessions (user_id, model, system_prompt, title) VALUES ($1, 'm', "
                         "'s', 'Notes') RETURNING session_id",
                         {pg::uuid(person)})
                     .one()
                     .get<Uuid>(0);
  // No agent_sessions row has this id. Its changes must still form a line, with title and
  // entry_point null; an inner join on the sessions would lose them.
  auto run = Uuid::v4();
  write(person, unique_path(), session);
  write(person, unique_path(), session, "rejected");
  write(person, unique_path(), session, "rolled_back");
  auto newest = write(person, unique_path(), run, "applied");
  // Has no source and therefore belongs to no line. The count of two below would be three if null
  // sources were grouped as well.
  write(person, unique_path());
  // Moved a minute into the future so that the run is clearly newer than the session, which puts
  // it in lines[0].
  pool().exec(
      "UPDATE pending_filesystem_changes SET created_at = now() + interval '1 minute' WHERE change_id = $1",
      {pg::uuid(newest)});
  auto lines = store::list_sessions_with_changes(pool(), person);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].session_id, run);
  EXPECT_FALSE(lines[0].title);
  EXPECT_FALSE(lines[0].entry_point);
  EXPECT_EQ(lines[0].change_count, 1);
  EXPECT_EQ(lines[1].session_id, session);
  EXPECT_EQ(lines[1].title, "Notes");
  // The insert above names no entry_point, so "freeform" is a default and not something this test
  // stored.
  EXPECT_EQ(lines[1].entry_point, "freeform");
  // Pending, rejected and rolled back changes all count: 1 + 1 + 1.
  EXPECT_EQ(lines[1].change_count, 3);
  auto text = platform::json::to_string(lines[0]);
  // Checks the start of the JSON only, again through rfind at position 0. The comma after
  // change_count shows that more members follow, whose values are not pinned here.
  EXPECT_EQ(
      text.rfind(R"({"session_id":")" + run.str() + R"(","title":null,"entry_point":null,"change_count":1,)",
                 0),
      0u)
      << text;
}

}  // namespace
