#pragma once
// The protocol walk of a conversation as the turn loop reads it: the cursor reminder of every
// turn, built from the conversation's active session view.

#include <memory>
#include <optional>
#include <string>

#include "agent/tool.hpp"

namespace zarvo_backend::agent::tools::protocols {

class SessionProtocolCursor final : public tool::ProtocolCursor {
 public:
  explicit SessionProtocolCursor(std::shared_ptr<platform::pg::Pool> pool) : pool_(std::move(pool)) {}
  std::optional<std::string> cursor_reminder(const platform::Uuid& user_id,
                                             const platform::Uuid& session_id) const override;
  std::optional<platform::Uuid> current_prompt(const platform::Uuid& user_id,
                                               const platform::Uuid& session_id) const override;
  std::optional<std::string> submit_answer(const platform::Uuid& user_id, const platform::Uuid& session_id,
                                           const platform::Uuid& prompt_id,
                                           const boost::json::value& answer) const override;

 private:
  std::shared_ptr<platform::pg::Pool> pool_;
};

}  // namespace zarvo_backend::agent::tools::protocols
