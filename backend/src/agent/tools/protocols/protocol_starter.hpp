#pragma once
// The protocol walks a chat message starts when it invokes a protocol by name, over the
// protocol run tools' start and the session views.

#include "agent/turns/message_context.hpp"

namespace zarvo_backend::agent::tools::protocols {

class SessionProtocolStarter final : public turns::ProtocolStarter {
 public:
  std::string start(platform::pg::Pool& pool, const platform::Uuid& user_id,
                    const platform::Uuid& conversation_id, const std::string& name) const override;
  std::optional<std::string> active_reminder(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                             const platform::Uuid& conversation_id) const override;
};

}  // namespace zarvo_backend::agent::tools::protocols
