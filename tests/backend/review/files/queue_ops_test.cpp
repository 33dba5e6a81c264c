// The proposal side of the queue and the substitution of an edit, on the real database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "error.hpp"
#include "platform/crypto.hpp"
#include "platform/pg.hpp"
#include "services/review/pending_filesystem_change_service.hpp"
#include "support/pg_harness.hpp"

namespace {

namespace pg = platform::pg;
namespace service = zarvo_backend::services::pending_filesystem_change_service;
using platform::Uuid;
using zarvo_backend::error::AppError;

TEST(ApplySubstitution, CountsWithoutOverlapAndRefuses) {
  // Matches are taken from the left and the search resumes after each one: "aa" is found at 0, the
  // remaining "a" is too short, and the result is "b" plus "a". Counting overlaps would find two
  // matches and refuse, as replace_all is false.
  EXPECT_EQ(service::apply_substitution("aaa", "aa", "b", false).text, "ba");
  EXPECT_EQ(service::apply_substitution("x-y-x", "x", "z", true).text, "z-y-z");
  EXPECT_EQ(service::apply_substitution("x-y-x", "x", "z", false).error,
            "old_string matches 2 times; pass replace_all=true to replace all occurrences, or provide more "
            "surrounding context to make the match unique.");
  EXPECT_EQ(service::apply_substitution("abc", "", "z", false).error, "old_string is empty");
  // replace_all does not excuse a missing match: with none found there is no text, rather than the
  // input unchanged.
  EXPECT_FALSE(service::apply_substitution("abc", "q", "z", true).text);
  EXPECT_EQ(platform::crypto::sha256_hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

class QueueOps : public zarvo_test::DatabaseSuite {
 protected:
  void SetUp() override { pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user_)}); }
  service::WriteProposal proposal(std::optional<std::string> previous, std::optional<std::string> intent,
                                  bool self_directed) const {
    service::WriteProposal p;
    // A path can hold one pending change, so each proposal gets its own random path. Tests that
    // want a collision copy the path over.
    p.path = "/r/" + Uuid::v4().str() + "/file.md";
    p.proposed_content = "first";
    p.previous_content = std::move(previous);
    // Deliberately not in alphabetical order, so that a store which sorted the folders would be
    // noticed.
    p.creates_directories = {"/r/b", "/r/a"};
    p.source_type = "agent";
    p.intent = std::move(intent);
    p.self_directed = self_directed;
    return p;
  }
  Uuid user_ = Uuid::v4();
};

TEST_F(QueueOps, InsertStoresTheSnapshotHashAndFoldersInOrder) {
  auto fresh = service::enqueue_write(pool(), user_, proposal(std::nullopt, std::nullopt, false));
  EXPECT_FALSE(fresh.previous_content);
  EXPECT_FALSE(fresh.previous_sha256);
  EXPECT_EQ(fresh.creates_directories, (std::vector<std::string>{"/r/b", "/r/a"}));
  // An existing empty file is not the same as no file: the empty string is kept and hashed, while
  // an absent previous text leaves both columns null.
  auto empty = service::enqueue_write(pool(), user_, proposal(std::string(), std::nullopt, false));
  EXPECT_EQ(empty.previous_content, "");
  EXPECT_EQ(empty.previous_sha256, platform::crypto::sha256_hex(""));
  // The database's refusal of the second row has to arrive as an AppError of kind Conflict. A raw
  // pg::Error would escape this catch and fail the test.
  auto again = proposal(std::nullopt, std::nullopt, false);
  again.path = fresh.path;
  try {
    service::enqueue_write(pool(), user_, again);
    FAIL() << "second pending change accepted";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::Conflict);
  }
}

TEST_F(QueueOps, APathThatIsNotUtf8IsRefusedNotRewritten) {
  const std::string bad = "/r/" + Uuid::v4().str() + "/\xff.md";
  // One round puts the bad byte in the target path, the other in a folder to be created while the
  // target path is valid, so both fields need their own check.
  for (const bool as_folder : {false, true}) {
    auto p = proposal(std::nullopt, std::nullopt, false);
    // Cutting the three characters of ".md" leaves a folder name that still ends in the bad byte.
    if (as_folder)
      p.creates_directories.push_back(bad.substr(0, bad.size() - 3));
    else
      p.path = bad;
    try {
      service::enqueue_write(pool(), user_, p);
      ADD_FAILURE() << "a path with a byte that is not UTF-8 was stored";
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), AppError::Kind::BadRequest);
      EXPECT_THAT(e.display(), testing::HasSubstr("not valid UTF-8"));
    }
  }
  // Covers both rounds: the refusal comes without leaving a row behind.
  EXPECT_EQ(pool()
                .exec("SELECT count(*) FROM pending_filesystem_changes WHERE user_id = $1", {pg::uuid(user_)})
                .one()
                .get<std::int64_t>(0),
            0);
}

TEST_F(QueueOps, MergeJoinsIntentsAndKeepsSelfDirectedOnlyWhileEveryProposalWas) {
  auto c = service::enqueue_write(pool(), user_, proposal(std::nullopt, std::string("A"), true));
  // A new intent is joined to the old one by a line feed, a dash and a space. self_directed is a
  // running "and": true with true stays true.
  auto m = service::update_proposed_content(pool(), c.change_id, user_, "second", std::string("B"), true);
  EXPECT_EQ(m.proposed_content, "second");
  EXPECT_EQ(m.intent, "A\n\u2014 B");
  EXPECT_TRUE(m.self_directed);
  // An empty intent adds no separator and no text, but the content is still replaced and the false
  // flag still counts.
  m = service::update_proposed_content(pool(), c.change_id, user_, "third", std::string(""), false);
  EXPECT_EQ(m.intent, "A\n\u2014 B");
  EXPECT_FALSE(m.self_directed);
  // Once false, self_directed stays false even when a later proposal is self-directed.
  m = service::update_proposed_content(pool(), c.change_id, user_, "fourth", std::string("C"), true);
  EXPECT_EQ(m.intent, "A\n\u2014 B\n\u2014 C");
  EXPECT_FALSE(m.self_directed);
  // With no earlier intent the new one stands alone, without a leading separator.
  auto bare = service::enqueue_write(pool(), user_, proposal(std::nullopt, std::nullopt, false));
  EXPECT_EQ(
      service::update_proposed_content(pool(), bare.change_id, user_, "x", std::string("N"), false).intent,
      "N");
  // Only a pending change can be merged into. After approval the same id and user give NotFound,
  // and the final read shows that "late" was not written.
  pool().exec("UPDATE pending_filesystem_changes SET status = 'approved' WHERE change_id = $1",
              {pg::uuid(c.change_id)});
  try {
    service::update_proposed_content(pool(), c.change_id, user_, "late", std::nullopt, false);
    FAIL() << "merged into a settled change";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::NotFound);
  }
  EXPECT_EQ(service::get(pool(), user_, c.change_id).proposed_content, "fourth");
}

}  // namespace
