#pragma once
// The agent's browser tools. Each drives the conversation's own browser session (launched on
// first use under the conversation's id, with the user's egress allow-list), holds the
// session's lock for the whole call, and appends each successful action to the session's step
// trace so the task can later be saved as a web flow. Elements are named by element targets
// ({"role","name","fallback_selector","name_match","index","within"}); `ref` (a number that
// browser_snapshot and browser_find show) is a shorthand for the element so numbered. Every
// answer is bounded. docs/browser.md lists the arguments and answers of each tool.

#include <string_view>

#include "agent/tool.hpp"

namespace zarvo_backend::agent::tools::browser_nav {

enum class BrowserAction { Navigate, Snapshot, Find, Click, Type, Paste, Scroll, Wait, Read, Extract };

// The longest wait of browser_wait and the wait it takes when the condition names none.
inline constexpr std::uint64_t kLongestWaitMs = 60000;
inline constexpr std::uint64_t kDefaultWaitMs = 10000;
// The most matches browser_find lists, and the most records browser_extract returns.
inline constexpr std::size_t kFindLimit = 20;
inline constexpr std::size_t kRecordLimit = 1000;
// The default and greatest text lengths of browser_snapshot and browser_read.
inline constexpr std::uint64_t kDefaultTextChars = 20000;
inline constexpr std::uint64_t kGreatestTextChars = 100000;

class BrowserTool final : public tool::AgentTool {
 public:
  explicit BrowserTool(BrowserAction action) : action_(action) {}
  std::string_view name() const override;
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Browser; }
  // Extractions are always stored; the others keep the default.
  std::uint64_t result_size_threshold() const override;
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;

 private:
  BrowserAction action_;
};

}  // namespace zarvo_backend::agent::tools::browser_nav
