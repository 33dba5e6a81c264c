// Compaction's pieces: the cut, the transcript, the summarizer's prompt, and the
// summarizer call against a scripted OpenAI-compatible service.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "agent/context/compaction.hpp"
#include "llm_core/openai.hpp"
#include "support/fake_llm_server.hpp"
#include "support/openai_scripts.hpp"

namespace {

namespace cp = zarvo_backend::agent::compaction;
namespace llm = zarvo_llm_core::types;
namespace sse = zarvo_test::openai_sse;
using Marks = std::vector<std::optional<std::uint32_t>>;

// The expected cut is one less than the index of the first marked message, and never below 0. With
// no mark at all the list's length takes that index's place: four unmarked messages give 3, while
// {none, none, 0, none, 2} has its first mark at index 2 and gives 1. Unmarked messages after the
// first mark don't move the cut.
TEST(Compaction, CutTable) {
  struct Case {
    Marks marks;
    std::size_t cut;
  };
  const auto none = std::nullopt;
  const std::vector<Case> cases = {
      {{}, 0},
      {{none}, 0},
      {{none, none, none, none}, 3},
      {{none, 1u, 1u}, 0},
      {{none, none, none, 1u}, 2},
      {{1u}, 0},
      {{none, none, none, none, none, none, none, none, none, none, none, 1u, 1u, 1u}, 10},
      {{none, none, 0u, none, 2u}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(cp::find_compaction_cut(c.marks), c.cut) << c.marks.size();
}

TEST(Compaction, SummarizerPromptIsTheFixed865BytesPlusNotes) {
  const std::string fixed = cp::summarizer_system_prompt_with_user_notes(std::nullopt);
  // The size is pinned because the empty-response test below adds the same 865 to its expected
  // input count; a change to the prompt's text must update both.
  EXPECT_EQ(fixed.size(), 865u);
  EXPECT_EQ(std::count(fixed.begin(), fixed.end(), '\n'), 25);
  EXPECT_TRUE(fixed.starts_with("You are summarizing an agentic conversation"));
  EXPECT_TRUE(fixed.ends_with(
      "## Critical Context\nAny other load-bearing information that would be lost if dropped."));
  // Notes made only of whitespace count as no notes, so the heading for them isn't added.
  EXPECT_EQ(cp::summarizer_system_prompt_with_user_notes(" \n\t \n"), fixed);
  // Outer whitespace is trimmed from real notes before they are appended under their heading.
  EXPECT_EQ(
      cp::summarizer_system_prompt_with_user_notes("\n  keep the ids  \n"),
      fixed +
          "\n\n# User-provided context (authoritative — preserve verbatim in your summary):\n\nkeep the ids");
}

// Messages are numbered from 1 and closed by a blank line, with their blocks in order. An unset
// error flag renders as a plain result and true as an error. Images and file URIs leave only a
// marker, so neither their data nor their address reaches the summarizer.
TEST(Compaction, TranscriptRendersEveryKindOfBlock) {
  std::vector<llm::Message> messages{
      llm::Message::user("hello"),
      {llm::Role::Assistant,
       {llm::ContentBlock::Thinking{"plan", std::nullopt}, llm::ContentBlock::Text{"calling"},
        llm::ContentBlock::ToolUse{"c1", "grep", boost::json::parse(R"({"q":"x"})")}}},
      {llm::Role::User,
       {llm::ContentBlock::ToolResult{"c1", "found", std::nullopt, std::nullopt},
        llm::ContentBlock::ToolResult{"c2", "boom", true, std::nullopt},
        llm::ContentBlock::Image{{"base64", "image/png", "AA"}},
        llm::ContentBlock::FileUri{"gs://f", "text/plain"}}},
  };
  EXPECT_EQ(
      cp::format_messages_for_summary(messages),
      "--- Message 1 (USER) ---\nhello\n\n"
      "--- Message 2 (ASSISTANT) ---\n[REASONING]\nplan\ncalling\n[TOOL_CALL grep({\"q\":\"x\"})]\n\n"
      "--- Message 3 (USER) ---\n[TOOL_RESULT]\nfound\n[TOOL_RESULT_ERROR]\nboom\n[IMAGE]\n[FILE_URI]\n\n");
}

class Summarizer : public ::testing::Test {
 protected:
  zarvo_test::FakeLlmServer server_;
  // The initializer calls server_.url(), so server_ has to be declared above this member.
  zarvo_llm_core::openai::OpenAIProvider provider_ =
      zarvo_llm_core::openai::OpenAIProvider::with_base_url("k", server_.url("/v1"), "m");
  std::vector<llm::Message> messages_{llm::Message::user("first"), llm::Message::user("second")};
};

TEST_F(Summarizer, AnswerComesBackAsReceivedFromOneToollessCall) {
  // The answer arrives in two pieces with spaces and a newline at the edges, which shows that the
  // pieces are joined and nothing is trimmed.
  server_.push(zarvo_test::Reply::sse({sse::text("  ## Goal\n"), sse::text("fix it  "), sse::finish("stop"),
                                       sse::usage(50, 5), std::string(sse::kDone)}));
  auto out = cp::generate_summary(provider_, messages_, "notes");
  // The streamed message is evaluated only when the assertion fails, so std::get<1> doesn't throw
  // while the variant holds a string.
  ASSERT_TRUE(std::holds_alternative<std::string>(out)) << std::get<1>(out).text();
  EXPECT_EQ(std::get<std::string>(out), "  ## Goal\nfix it  ");
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  auto body = boost::json::parse(requests[0].body).as_object();
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_NE(requests[0].body.find("2048"), std::string::npos);
  EXPECT_NE(requests[0].body.find("Summarize the following conversation transcript according to the section "
                                  "structure in your system prompt:\\n\\n--- Message 1 (USER) ---\\nfirst"),
            std::string::npos);
  EXPECT_NE(requests[0].body.find("preserve verbatim in your summary):\\n\\nnotes"), std::string::npos);
}

// An answer of whitespace alone is an error rather than an empty summary, and its text reports how
// much input was sent.
TEST_F(Summarizer, BlankAnswerIsTheEmptyResponseErrorWithItsCounts) {
  server_.push(zarvo_test::Reply::sse({sse::text(" \n "), sse::finish("stop"), std::string(sse::kDone)}));
  auto out = cp::generate_summary(provider_, messages_, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<zarvo_llm_core::provider::LlmError>(out));
  const std::string transcript = cp::format_messages_for_summary(messages_);
  // Without notes the system prompt has its fixed 865 bytes; the user prompt adds its lead and the
  // transcript.
  const std::size_t total = 865 + cp::kUserPromptLead.size() + transcript.size();
  // Integer form of total / 3.5 rounded to nearest: 4 / 14 is 1 / 3.5, and the 7 is half the
  // divisor. A total of 1000 gives 4007 / 14 = 286, where the exact quotient is about 285.7.
  const std::size_t tokens = (4 * total + 7) / 14;
  EXPECT_EQ(
      std::get<1>(out).text(),
      "API error from compaction: status 0 - summarizer returned empty response (sent " +
          std::to_string(total) + " chars / ~" + std::to_string(tokens) +
          " tokens input across 2 messages; stop_reason=Some(\"EndTurn\")). Likely cause: input exceeded the "
          "model's context window (num_ctx) — check the model with `ollama show <model>` and bump num_ctx if "
          "needed.");
}

// Only the kind of outcome is checked: a 500 reply must come back as an LlmError, not as a string
// or an exception.
TEST_F(Summarizer, AServiceErrorIsPassedOn) {
  server_.push(sse::error_reply(500));
  auto out = cp::generate_summary(provider_, messages_, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<zarvo_llm_core::provider::LlmError>(out));
}

}  // namespace
