#pragma once
// The tool traffic of a history in the context tests: a call, its result, and the result
// block a message carries.

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "llm_core/types.hpp"

namespace zarvo_test {

// An assistant message whose one block calls `name` with `input`.
inline zarvo_llm_core::types::Message tool_call(std::string id, std::string name = "grep",
                                                boost::json::value input = boost::json::object()) {
  namespace llm = zarvo_llm_core::types;
  return {llm::Role::Assistant,
          {llm::ContentBlock::ToolUse{std::move(id), std::move(name), std::move(input)}}};
}

// A user message whose one block is the result of call `id`.
inline zarvo_llm_core::types::Message tool_result(std::string id, std::string content = "ok",
                                                  std::optional<bool> is_error = std::nullopt) {
  namespace llm = zarvo_llm_core::types;
  return {llm::Role::User,
          {llm::ContentBlock::ToolResult{std::move(id), std::move(content), is_error, std::nullopt}}};
}

// The tool result that is the message's first block.
inline const zarvo_llm_core::types::ContentBlock::ToolResult& result_of(
    const zarvo_llm_core::types::Message& m) {
  return *m.content.at(0).get_if<zarvo_llm_core::types::ContentBlock::ToolResult>();
}

}  // namespace zarvo_test
