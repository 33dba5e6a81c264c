// The snapshot switch's reading of texts and the tool digest.
#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include "services/conversations/agent_iteration_snapshot_service.hpp"

namespace {

namespace snapshots = zarvo_backend::services::agent_iteration_snapshot_service;
using zarvo_llm_core::types::ToolDefinition;

TEST(SnapshotSwitch, ParseBoolReadsFourWordsAsOn) {
  // Outer blanks and letter case are ignored, but the word must match whole: "11" and "tru e" are
  // off, as is any word not known, such as "enabled".
  for (const char* on : {" TRUE ", "Yes", "on", "1", "\ttrue\n", "ON"})
    EXPECT_TRUE(snapshots::parse_bool(on)) << on;
  for (const char* off : {"", "0", "false", "off", "no", "enabled", "tru e", "11"})
    EXPECT_FALSE(snapshots::parse_bool(off)) << off;
}

TEST(SnapshotSwitch, UnsetOrNotUtf8MeansOn) {
  // Absent and empty differ: with no value capture is on, while an empty string goes through the
  // word check and turns it off. Bytes that are not UTF-8 count as absent.
  EXPECT_TRUE(snapshots::capture_enabled_from(std::nullopt));
  EXPECT_TRUE(snapshots::capture_enabled_from(std::string("\xff\xfe")));
  EXPECT_FALSE(snapshots::capture_enabled_from(std::string("")));
  EXPECT_FALSE(snapshots::capture_enabled_from(std::string("off")));
  EXPECT_TRUE(snapshots::capture_enabled_from(std::string(" yes")));
}

TEST(ToolsDigestTest, SipHashOfNoInputAndOfKnownText) {
  EXPECT_EQ(snapshots::siphash13_hex(""), "d1fba762150c532c");
  auto empty = snapshots::compute_tools_digest({});
  EXPECT_EQ(empty.tool_count, 0u);
  EXPECT_EQ(empty.tool_chars, 0u);
  EXPECT_TRUE(empty.names.empty());
  // With no tools nothing is fed to the hash, not even a separator, so the result equals the hash
  // of the empty string.
  EXPECT_EQ(empty.schema_hash, "d1fba762150c532c");
  EXPECT_EQ(empty.to_json(),
            R"({"tool_count":0,"tool_chars":0,"names":[],"schema_hash":"d1fba762150c532c"})");
}

TEST(ToolsDigestTest, HashCoversEveryDefinitionInOrder) {
  ToolDefinition a{"a", "first", boost::json::object{{"type", "object"}}};
  ToolDefinition b{"b", "second", boost::json::object{}};
  auto ab = snapshots::compute_tools_digest({a, b});
  auto ba = snapshots::compute_tools_digest({b, a});
  // The hashed form is compact JSON with the members in this order; another order or added blanks
  // would change every stored hash.
  const std::string a_json = R"({"name":"a","description":"first","input_schema":{"type":"object"}})";
  const std::string b_json = R"({"name":"b","description":"second","input_schema":{}})";
  EXPECT_EQ(ab.tool_count, 2u);
  EXPECT_EQ(ab.tool_chars, a_json.size() + b_json.size());
  EXPECT_EQ(ab.names, (std::vector<std::string>{"a", "b"}));
  // Each definition is followed by the byte 0xFF, which valid UTF-8 never contains, so text cannot
  // move from one definition to the next without changing the hash. The separators do not count in
  // tool_chars.
  EXPECT_EQ(ab.schema_hash, snapshots::siphash13_hex(a_json + "\xFF" + b_json + "\xFF"));
  EXPECT_NE(ab.schema_hash, ba.schema_hash);
  EXPECT_EQ(ab.tool_chars, ba.tool_chars);
  b.description = "changed";
  EXPECT_NE(snapshots::compute_tools_digest({a, b}).schema_hash, ab.schema_hash);
  // Equal content built anew gives the same hash, so the digest depends on the values alone.
  EXPECT_EQ(
      snapshots::compute_tools_digest({a, ToolDefinition{"b", "second", boost::json::object{}}}).schema_hash,
      ab.schema_hash);
}

}  // namespace
