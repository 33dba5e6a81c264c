// The records of the retrieval index in memory and as JSON.

#include <gtest/gtest.h>

#include <chrono>

#include "models/rag.hpp"
#include "platform/json.hpp"

namespace {

namespace rag = zarvo_backend::models::rag;

// The records are compared as whole JSON strings, so a moved, renamed or omitted member fails the
// test. An absent include_glob has to appear as null, empty lists as [], and a value-initialised
// enabled_at as the epoch.
TEST(RagRecords, EnrolmentRowsTravelWithEveryMemberInOrder) {
  // The quotes inside the path check that strings are escaped on the way out.
  rag::RagIndexedFolder folder{"/notes \"q\"", true, std::nullopt, {"md"}, {}, {}};
  EXPECT_EQ(platform::json::to_string(folder),
            R"({"root_path":"/notes \"q\"","recursive":true,"include_glob":null,"extensions":["md"],)"
            R"("exclude_globs":[],"enabled_at":"1970-01-01T00:00:00Z"})");
  const auto type_id = *platform::Uuid::parse("0f0e0d0c-0b0a-4908-8706-050403020100");
  EXPECT_EQ(
      platform::json::to_string(rag::RagIndexedEntityType{type_id, {}}),
      R"({"entity_type_id":"0f0e0d0c-0b0a-4908-8706-050403020100","enabled_at":"1970-01-01T00:00:00Z"})");
}

TEST(RagRecords, TheWorkerConfigurationDefaultsToTheLocalUser) {
  const auto c = rag::RagIngestionConfig::defaults();
  EXPECT_EQ(c.poll_interval, std::chrono::seconds(1));
  EXPECT_EQ(c.orphan_sweep_interval, std::chrono::seconds(3600));
  EXPECT_EQ(c.user_id.str(), "a1a1a1a1-a1a1-a1a1-a1a1-a1a1a1a1a1a1");
  EXPECT_EQ(c.max_attempts, 5);
}

// target_dim() prefers truncate_dim and falls back to output_dim: 1024 with no truncation, then
// 768 although output_dim is still 1024.
TEST(RagRecords, TheTargetDimensionIsTheTruncationWhenSet) {
  rag::RagEmbeddingSettings s;
  s.output_dim = 1024;
  s.truncate_dim = std::nullopt;
  EXPECT_EQ(s.target_dim(), 1024);
  s.truncate_dim = 768;
  EXPECT_EQ(s.target_dim(), 768);
}

}  // namespace
