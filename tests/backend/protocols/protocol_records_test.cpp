// The protocol records' JSON: every key written (null for absent) in order with flattened
// records, the request readers' located messages, the array form, and the stored-label reader.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "models/protocols/protocol.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"

namespace {

namespace mp = zarvo_backend::models::protocol;
using platform::Uuid;
using platform::json::Timestamp;

// Two different ids, used alternately for neighbouring fields, so that swapped id fields show up
// in the expected text.
const Uuid kA = *Uuid::parse("11111111-1111-4111-8111-111111111111");
const Uuid kB = *Uuid::parse("22222222-2222-4222-8222-222222222222");
// Falls on a whole second, which is written without a fraction; the update time below adds 250 ms
// to cover the form with ".250".
const Timestamp kT = Timestamp(std::chrono::seconds(1772352930));  // 2026-03-01T08:15:30Z

// Sets only some of the members. The rest show what a fresh record writes: "workflow" as the type,
// false for the optional flags, 0 for the prompt's sort order and null for absent values. The
// comparison is on the exact text, so reordering the keys breaks it.
TEST(ProtocolRecords, DetailWritesEveryKeyFlattenedInOrder) {
  mp::ProtocolDetailResponse d;
  d.protocol_id = kA;
  d.user_id = kB;
  d.name = "P";
  d.created_at = kT;
  d.updated_at = kT + std::chrono::milliseconds(250);
  mp::ProtocolStepWithPrompts s;
  s.step_id = kB;
  s.protocol_id = kA;
  s.step_name = "S";
  s.sort_order = 3;
  s.step_kind = mp::ProtocolStepKind::ForEach;
  s.iter_source_slot = "items";
  s.created_at = kT;
  mp::ProtocolPrompt p;
  p.prompt_id = kA;
  p.step_id = kB;
  p.prompt_text = "Q?";
  p.prompt_type = mp::ProtocolPromptType::ScoreMatrix;
  // Only the lower bound is set, and to a negative number, so the output must hold -2 beside a
  // null scale_max.
  p.scale_min = -2;
  p.created_at = kT;
  s.prompts.push_back(p);
  d.steps.push_back(s);
  EXPECT_EQ(
      platform::json::to_string(d),
      R"({"protocol_id":"11111111-1111-4111-8111-111111111111","user_id":"22222222-2222-4222-8222-222222222222",)"
      R"("name":"P","description":null,"protocol_type":"workflow","category":null,"variant_of_protocol_id":null,)"
      R"("created_at":"2026-03-01T08:15:30Z","updated_at":"2026-03-01T08:15:30.250Z","steps":[{)"
      R"("step_id":"22222222-2222-4222-8222-222222222222","protocol_id":"11111111-1111-4111-8111-111111111111",)"
      R"("step_name":"S","step_description":null,"sort_order":3,"is_optional":false,"output_entity_hint":null,)"
      R"("depends_on_step_id":null,"linked_protocol_id":null,"iter_source_slot":"items","step_kind":"for_each",)"
      R"("created_at":"2026-03-01T08:15:30Z","prompts":[{"prompt_id":"11111111-1111-4111-8111-111111111111",)"
      R"("step_id":"22222222-2222-4222-8222-222222222222","prompt_text":"Q?","prompt_type":"score_matrix",)"
      R"("rationale":null,"sort_order":0,"is_optional":false,"scale_min":-2,"scale_max":null,"slot_name":null,)"
      R"("created_at":"2026-03-01T08:15:30Z"}]}]})");
  // The item is built from the detail record, steps included. In the list form validation_warnings
  // follows updated_at directly, where the detail form has its steps.
  mp::ProtocolListItem item{d, {"w"}};
  auto list = platform::json::to_string(mp::ProtocolListResponse{{item}});
  // Searches for the end of the text only; the closing brackets in the pattern show that the
  // warnings are the last key of the item.
  EXPECT_NE(list.find(R"("updated_at":"2026-03-01T08:15:30.250Z","validation_warnings":["w"]}]})"),
            std::string::npos)
      << list;
  EXPECT_EQ(
      platform::json::to_string(mp::ProtocolUsage{1, 2, 3, 4}),
      R"({"in_progress_sessions":1,"completed_sessions":2,"abandoned_sessions":3,"total_responses":4})");
}

// Reduces a parse to one string for the table below: "read" on success, otherwise the message,
// preceded by its location if there is one. Errors about the top-level value have an empty
// location and so no prefix.
std::string read_error(const std::string& text) {
  try {
    platform::json::parse<mp::CreateProtocolRequest>(text);
  } catch (const platform::json::ReadError& e) {
    return e.location().empty() ? e.message() : e.location() + ": " + e.message();
  }
  return "read";
}

TEST(ProtocolRecords, RequestReadFailuresNameTheLocation) {
  const std::string prompt_ok = R"({"prompt_text":"a","sort_order":0})";
  // Deliberately unfinished JSON that stops after two good prompts and a comma. The prompt a case
  // appends thus has index 2, and the case itself must close the prompts, the step, the steps and
  // the request.
  const std::string steps_with = R"({"name":"n","steps":[{"step_name":"s","sort_order":0,"prompts":[)" +
                                 prompt_ok + "," + prompt_ok + ",";
  struct Case {
    std::string body;
    std::string expected;
  };
  // Unknown keys are skipped and a null protocol_type is accepted, but a repeated key is an error
  // and labels are case-sensitive. Numbers are checked against the field's type: 40000 is above
  // 32767, the largest i16. In the array form the values go by position, with the type third and
  // the steps last, and all six must be there.
  std::vector<Case> cases = {
      {R"({"name":"n","steps":[]})", "read"},
      {R"({"name":"n","steps":[],"id":"ignored","protocol_type":null})", "read"},
      {R"({"name":"n"})", "missing field `steps`"},
      {R"({"name":"n","name":"m","steps":[]})", "duplicate field `name`"},
      {R"({"name":"n","steps":[],"protocol_type":"Workflow"})",
       "protocol_type: unknown variant `Workflow`, expected one of `workflow`, `overlay`, `quick`"},
      {steps_with + R"({"prompt_text":"c","sort_order":2,"prompt_type":"x"}]}]})",
       "steps[0].prompts[2].prompt_type: unknown variant `x`, expected one of `free_text`, `yes_no`, `list`, "
       "`scale`, `score_matrix`"},
      {steps_with + R"({"sort_order":2}]}]})", "steps[0].prompts[2]: missing field `prompt_text`"},
      {R"({"name":"n","steps":[{"step_name":"s","sort_order":0,"prompts":[],"depends_on_step_index":-1}]})",
       "steps[0].depends_on_step_index: invalid value: integer `-1`, expected u64"},
      {R"({"name":"n","steps":[{"step_name":"s","sort_order":0,"prompts":[{"prompt_text":"a","sort_order":0,)"
       R"("scale_min":40000}]}]})",
       "steps[0].prompts[0].scale_min: invalid value: integer `40000`, expected i16"},
      {R"({"name":5,"steps":[]})", "name: invalid type: integer `5`, expected a string"},
      {R"("text")", "invalid type: string \"text\", expected struct CreateProtocolRequest"},
      {R"(["n"])", "invalid length 1, expected struct CreateProtocolRequest with 6 elements"},
      {R"(["n",null,"quick",null,null,[]])", "read"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.body), c.expected) << c.body;
}

// A left-out is_optional becomes false, while the left-out enums stay empty, so code that takes
// the request can still tell an omitted value from a chosen one.
TEST(ProtocolRecords, OptionalMembersDefaultAndOtherRequestsRead) {
  auto r = platform::json::parse<mp::CreateProtocolRequest>(
      R"({"name":"n","steps":[{"step_name":"s","sort_order":1,"prompts":[{"prompt_text":"q","sort_order":0}]}]})");
  // Fatal because the next lines index steps[0], which would be undefined behaviour on an empty
  // list.
  ASSERT_EQ(r.steps.size(), 1u);
  EXPECT_FALSE(r.steps[0].is_optional);
  EXPECT_FALSE(r.steps[0].step_kind.has_value());
  EXPECT_FALSE(r.protocol_type.has_value());
  EXPECT_FALSE(r.steps[0].prompts[0].prompt_type.has_value());
  EXPECT_EQ(platform::json::parse<mp::DuplicateProtocolRequest>("{}").new_name, std::nullopt);
  EXPECT_EQ(platform::json::parse<mp::SetCursorRequest>(R"({"step_id":")" + kA.str() + R"("})").step_id, kA);
  try {
    platform::json::parse<mp::SetCursorRequest>("null");
    // Reached only if null was accepted; without it the test would pass when nothing is thrown.
    ADD_FAILURE();
  } catch (const platform::json::ReadError& e) {
    EXPECT_EQ(e.message(), "invalid type: null, expected struct SetCursorRequest");
  }
}

TEST(ProtocolRecords, StoredLabelsMapBackAndUnknownOnesFailAsDecodeErrors) {
  EXPECT_EQ(mp::step_kind_of("internal_reasoning"), mp::ProtocolStepKind::InternalReasoning);
  EXPECT_EQ(mp::label(mp::ProtocolResponseSource::Llm), "llm");
  EXPECT_EQ(mp::label(mp::ProtocolSessionStatus::InProgress), "in_progress");
  // The same wrong label, "Workflow", gives a ReadError when it comes in a request. Read back from
  // storage it is a database decode error instead, so callers have to catch a different type.
  try {
    mp::protocol_type_of("Workflow");
    ADD_FAILURE();
  } catch (const platform::pg::Error& e) {
    EXPECT_EQ(e.kind(), platform::pg::Error::Kind::Decode);
    // Looks for a part of the text, so the error may put more around it.
    EXPECT_NE(std::string(e.what()).find("invalid value \"Workflow\" for enum ProtocolType"),
              std::string::npos)
        << e.what();
  }
}

TEST(ProtocolRecords, SlotNamesTrimUnicodeWhiteSpace) {
  // The no-break space and the em space take several bytes in UTF-8, so a test byte by byte for
  // ASCII blanks would miss them. They are also mixed with a plain space and a newline, so
  // trimming must go on across both kinds.
  EXPECT_EQ(mp::normalize_slot(std::string(" \u00a0items\u2003\n")), "items");
  // A slot name of blanks alone becomes nullopt, the same result as a missing one, so callers have
  // a single case for "no slot".
  EXPECT_EQ(mp::normalize_slot(std::string("   ")), std::nullopt);
  EXPECT_EQ(mp::normalize_slot(std::nullopt), std::nullopt);
  // White space inside the text is kept; only the ends are trimmed.
  EXPECT_EQ(mp::trim_white_space("a b"), "a b");
  EXPECT_EQ(mp::trim_white_space("\u3000x"), "x");
}

}  // namespace
