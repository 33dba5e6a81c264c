// The conversation records' JSON forms, the scope mode's accepted texts and the list cursor.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <chrono>

#include "models/agent.hpp"
#include "platform/json.hpp"
#include "services/conversations/agent_session_service.hpp"

namespace {

namespace agent = zarvo_backend::models::agent;
namespace store = zarvo_backend::services::agent_session_service;
using platform::Uuid;
using platform::json::Timestamp;

// Fixed ids, so the expected JSON can be written out as plain text. The two differ in every
// repeated digit, which makes swapped members easy to see.
const Uuid kA = *Uuid::parse("11111111-1111-4111-8111-111111111111");
const Uuid kB = *Uuid::parse("22222222-2222-4222-8222-222222222222");
// 2026-03-01T08:15:30Z
const Timestamp kT = Timestamp(std::chrono::seconds(1772352930));

TEST(AgentRecords, SessionWritesAllFortyThreeKeysInOrderAndKeepsNullApartFromEmptyTools) {
  // Only some members are set. The others show their defaults in the expected text, such as
  // capture_snapshots true and next_turn_default_n 5.
  agent::AgentSession s;
  s.session_id = kA;
  s.user_id = kB;
  s.entry_point = "freeform";
  s.status = "active";
  s.input_entity_type_ids = {kB};
  s.model = "m";
  s.system_prompt = "say \"hi\"";
  s.final_summary_mode = "merged";
  s.created_at = kT;
  // The width of the fraction follows the value: whole seconds print none, 500 milliseconds print
  // .500 and 123456 microseconds print .123456.
  s.updated_at = kT + std::chrono::milliseconds(500);
  s.pre_summary_generated_at = kT + std::chrono::microseconds(123456);
  const std::string expected_with_null_tools =
      R"({"session_id":"11111111-1111-4111-8111-111111111111","user_id":"22222222-2222-4222-8222-222222222222",)"
      R"("entry_point":"freeform","entry_point_id":null,"title":null,"status":"active",)"
      R"("input_entity_type_ids":["22222222-2222-4222-8222-222222222222"],"output_entity_type_ids":[],)"
      R"("input_row_ids":null,"path_id":null,"model":"m","system_prompt":"say \"hi\"","total_input_tokens":0,)"
      R"("total_output_tokens":0,"extracted_workflow_id":null,"capture_snapshots":true,"pre_summary_text":null,)"
      R"("pre_summary_anchor_message_id":null,"pre_summary_generated_at":"2026-03-01T08:15:30.123456Z",)"
      R"("user_summary_text":null,"user_summary_updated_at":null,"final_summary_mode":"merged",)"
      R"("final_summary_manual_text":null,"next_turn_default_n":5,"next_turn_include_summary":true,)"
      R"("next_turn_include_pre_cut_messages":false,"enabled_tools":null,"active_mcp_servers":[],)"
      R"("preset_id":null,"persona_id":null,"input_files":[],"input_folders":[],"scope_to_paths":false,)"
      R"("write_files":[],"write_folders":[],"primary_folder":null,"provider_kind":null,"cloud_provider":null,)"
      R"("local_provider_id":null,"parent_session_id":null,"created_at":"2026-03-01T08:15:30Z",)"
      R"("updated_at":"2026-03-01T08:15:30.500Z","completed_at":null})";
  // Comparing the raw text fixes the order of the members and the written nulls, which a
  // comparison of parsed objects could miss.
  EXPECT_EQ(platform::json::to_string(s), expected_with_null_tools);
  // Counts the members of the literal. The line above has compared it with the output, so the
  // number holds for both; adding a field means changing the literal and this count.
  EXPECT_EQ(boost::json::parse(expected_with_null_tools).as_object().size(), 43u);

  // A list that is set but empty is written as [], while an unset one is written as null. Readers
  // can tell the two apart only if this holds.
  s.enabled_tools = std::vector<std::string>{};
  auto with_empty = platform::json::to_string(s);
  EXPECT_NE(with_empty.find(R"("enabled_tools":[],)"), std::string::npos) << with_empty;
}

// The summary has two rules for absent values: entry_point_id, title and last_message_at are
// written as null, while members such as enabled_tools and provider_kind are left out altogether.
TEST(AgentRecords, SummaryLeavesOutItsAbsentOptionalsAndAnEmptyUsageList) {
  agent::AgentSessionSummary s;
  s.session_id = kA;
  s.entry_point = "row";
  s.status = "active";
  s.model = "m";
  s.created_at = kT;
  s.updated_at = kT;
  EXPECT_EQ(
      platform::json::to_string(s),
      R"({"session_id":"11111111-1111-4111-8111-111111111111","entry_point":"row","entry_point_id":null,)"
      R"("title":null,"status":"active","model":"m","message_count":0,"total_input_tokens":0,)"
      R"("total_output_tokens":0,"created_at":"2026-03-01T08:15:30Z","updated_at":"2026-03-01T08:15:30Z",)"
      R"("last_message_at":null})");
  // Being set is what counts for enabled_tools, so even an empty list appears as []. The usage
  // list goes by its content and appears only once it has an entry.
  s.enabled_tools = std::vector<std::string>{};
  s.provider_kind = "local";
  // The values fill the entry in member order: model small, 2 calls, 10 input tokens and 0 output
  // tokens. The zero is still written.
  s.subagent_model_usage = {{"small", 2, 10, 0}};
  EXPECT_EQ(
      platform::json::to_string(s),
      R"({"session_id":"11111111-1111-4111-8111-111111111111","entry_point":"row","entry_point_id":null,)"
      R"("title":null,"status":"active","model":"m","message_count":0,"total_input_tokens":0,)"
      R"("total_output_tokens":0,"created_at":"2026-03-01T08:15:30Z","updated_at":"2026-03-01T08:15:30Z",)"
      R"("last_message_at":null,"enabled_tools":[],"provider_kind":"local","subagent_model_usage":)"
      R"([{"model":"small","calls":2,"input_tokens":10,"output_tokens":0}]})");
}

TEST(AgentRecords, ListItemPutsSearchAndRunMembersAfterTheSummaryOnlyWhenPresent) {
  store::ConversationListItem item;
  item.summary.session_id = kA;
  item.summary.entry_point = "freeform";
  item.summary.status = "active";
  item.summary.model = "m";
  item.summary.created_at = kT;
  item.summary.updated_at = kT;
  item.summary.preset_id = kB;  // list entries are built without it; the form would carry it
  const std::string plain = platform::json::to_string(item);
  // A search of the whole text is enough, because none of this item's values contains one of these
  // names.
  for (const char* key : {"match_tier", "rank", "total_matches", "matching_messages", "workflow_run"})
    EXPECT_EQ(plain.find(key), std::string::npos) << key;
  // matching_messages stays unset and is missing from the expected text, so each of these members
  // is decided on its own and not as a group.
  item.match_tier = 2;
  // 0.5 has an exact float value, so the text shows no rounding digits.
  item.rank = 0.5f;
  item.total_matches = 4;
  // A timing that is present but has no times is written as an object with two nulls; only an
  // unset one is left out.
  item.workflow_run = store::WorkflowRunTiming{};
  EXPECT_EQ(
      platform::json::to_string(item),
      R"({"session_id":"11111111-1111-4111-8111-111111111111","entry_point":"freeform","entry_point_id":null,)"
      R"("title":null,"status":"active","model":"m","message_count":0,"total_input_tokens":0,)"
      R"("total_output_tokens":0,"created_at":"2026-03-01T08:15:30Z","updated_at":"2026-03-01T08:15:30Z",)"
      R"("last_message_at":null,"preset_id":"22222222-2222-4222-8222-222222222222","match_tier":2,)"
      R"("rank":0.5,"total_matches":4,"workflow_run":{"started_at":null,"completed_at":null}})");
}

TEST(AgentRecords, ScopeModeTakesExactlyItsFourTexts) {
  using agent::ScopeAssignment;
  EXPECT_EQ(platform::json::parse<ScopeAssignment>(R"("none")"), ScopeAssignment::None);
  EXPECT_EQ(platform::json::parse<ScopeAssignment>(R"("read")"), ScopeAssignment::Read);
  EXPECT_EQ(platform::json::parse<ScopeAssignment>(R"("write")"), ScopeAssignment::Write);
  EXPECT_EQ(platform::json::parse<ScopeAssignment>(R"("read_write")"), ScopeAssignment::ReadWrite);
  // The match is exact: other case, a missing underscore and the empty text are refused, and so
  // are a number and null.
  for (const char* refused : {R"("READ")", R"("readwrite")", R"("")", "1", "null"}) {
    SCOPED_TRACE(refused);
    EXPECT_THROW(platform::json::parse<ScopeAssignment>(refused), platform::json::ReadError);
  }
  // EXPECT_THROW does not show the message, so the parse is repeated here to read it. If nothing
  // were thrown this block would check nothing; the loop above already covers that for the same
  // text.
  try {
    platform::json::parse<ScopeAssignment>(R"("READ")");
  } catch (const platform::json::ReadError& e) {
    EXPECT_EQ(e.message(), "unknown variant `READ`, expected one of `none`, `read`, `write`, `read_write`");
  }
}

// A bad cursor is never an error: the list simply starts from offset 0 again.
TEST(AgentRecords, CursorIsADecimalOffsetAndEveryOtherTextStartsAgain) {
  struct Case {
    std::optional<std::string> text;
    std::int64_t offset;
  };
  // One leading plus and leading zeros are accepted, spaces and trailing letters are not. The
  // largest 64-bit value is read as it stands, and one more overflows and gives 0 instead of being
  // capped. The smallest value fits the type but is negative, so it gives 0 as well.
  const Case cases[] = {
      {std::nullopt, 0},
      {"", 0},
      {"50", 50},
      {"+50", 50},
      {"0050", 50},
      {"-1", 0},
      {"-0", 0},
      {"+", 0},
      {"-", 0},
      {" 5", 0},
      {"5 ", 0},
      {"5a", 0},
      {"+-5", 0},
      {"++5", 0},
      {"9223372036854775807", 9223372036854775807},
      {"9223372036854775808", 0},
      {"-9223372036854775808", 0},
  };
  for (const auto& c : cases) {
    // The placeholder is only for the failure message; parse_cursor gets the empty optional
    // itself.
    SCOPED_TRACE(c.text.value_or("<none>"));
    EXPECT_EQ(store::parse_cursor(c.text), c.offset);
  }
  EXPECT_EQ(store::encode_cursor(50), "50");
  // Encoding does not check the range. A negative offset is written as it is, and the reading side
  // turns such text into 0, as the -1 row shows.
  EXPECT_EQ(store::encode_cursor(-3), "-3");
  EXPECT_EQ(store::encode_cursor(9223372036854775807), "9223372036854775807");
}

}  // namespace
