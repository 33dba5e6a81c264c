// A queued video job names everything its run needs, inside or outside a transaction.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>

#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "services/ingest/smart_ingest_youtube_engine.hpp"
#include "support/pg_harness.hpp"

namespace {

namespace yt = zarvo_backend::services::smart_ingest_youtube_engine;

// Checks the JSON that enqueue_extract_youtube_url leaves in target_ref, and that its insert
// belongs to the caller's transaction. The first test queues through the pool, once with the
// optional arguments empty and once with them filled, and reads each row back by the returned id.
// The second queues on an open transaction's connection, lets it end without a commit and counts
// the row from both sides.
class SmartIngestYoutubeEnqueue : public zarvo_test::DatabaseSuite {};

TEST_F(SmartIngestYoutubeEnqueue, TheJobNamesItsVideoOutputModelPromptAndUser) {
  const auto tpl = *platform::Uuid::parse("0b9f3c1e-2a4d-4e5f-8a6b-7c8d9e0f1a2b");
  const auto user = *platform::Uuid::parse("00000000-0000-4000-8000-000000000001");
  // The quotes in the output path test the escaping: a target glued together from raw text would
  // not parse back to this path.
  const auto plain = yt::enqueue_extract_youtube_url(pool(), "https://youtu.be/abcdefghijk", "abcdefghijk",
                                                     "/out/a \"q\"-abcdefghijk.md", "gemini-2.5-flash",
                                                     std::nullopt, std::nullopt, std::nullopt);
  const auto full = yt::enqueue_extract_youtube_url(pool(), "https://youtu.be/abcdefghijk", "abcdefghijk",
                                                    "/out/b.md", "m", tpl, std::string("Say it short."), user);
  const auto target = [&](const platform::Uuid& id) {
    return pool()
        .exec("SELECT target_ref::text, status FROM smart_ingest_jobs WHERE id = $1", {platform::pg::uuid(id)})
        .one();
  };
  auto row = target(plain);
  EXPECT_EQ(row.get<std::string>(1), "queued");
  // Both sides are parsed, so spacing and member order do not matter. A missing template or prompt
  // is expected as null, while a missing user leaves no user_id member.
  EXPECT_TRUE(platform::json::equal(
      boost::json::parse(row.get<std::string>(0)),
      boost::json::parse(R"({"kind":"extract_youtube_url","url":"https://youtu.be/abcdefghijk",
        "video_id":"abcdefghijk","output_path":"/out/a \"q\"-abcdefghijk.md","model":"gemini-2.5-flash",
        "template_id":null,"system_prompt_override":null})")));
  row = target(full);
  EXPECT_TRUE(platform::json::equal(
      boost::json::parse(row.get<std::string>(0)),
      boost::json::parse(R"({"kind":"extract_youtube_url","url":"https://youtu.be/abcdefghijk",
        "video_id":"abcdefghijk","output_path":"/out/b.md","model":"m",
        "template_id":"0b9f3c1e-2a4d-4e5f-8a6b-7c8d9e0f1a2b","system_prompt_override":"Say it short.",
        "user_id":"00000000-0000-4000-8000-000000000001"})")));
}

TEST_F(SmartIngestYoutubeEnqueue, AJobQueuedInARolledBackTransactionIsGone) {
  const auto count = [](auto& on, const platform::Uuid& id) {
    return on.exec("SELECT count(*) FROM smart_ingest_jobs WHERE id = $1", {platform::pg::uuid(id)})
        .one()
        .template get<std::int64_t>(0);
  };
  // Declared outside the block because the id is still needed once the transaction has been
  // destroyed.
  platform::Uuid id;
  {
    auto tx = pool().begin();
    id = yt::enqueue_extract_youtube_url(tx.connection(), "u", "abcdefghijk", "/o.md", "m", std::nullopt,
                                         std::nullopt, std::nullopt);
    EXPECT_EQ(count(tx, id), 1);
  }
  // The transaction went out of scope uncommitted; an enqueue that used a connection of its own
  // would still count 1 here.
  EXPECT_EQ(count(pool(), id), 0);
}

}  // namespace
