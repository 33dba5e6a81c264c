#pragma once
// The agent's messaging tools: "send_email" (Gmail), "post_to_linkedin", "submit_reddit_post" and
// "send_telegram_message". Each checks its arguments (services/integrations/message_checks),
// passes the call to the approval gate of outbound actions, which queues it for the outbox when
// the conversation or run requires approval, and otherwise sends at once with the user's
// connected account and answers the sender's JSON. The providers' hosts are installed once at
// start-up; tests build tools with hosts of their own.

#include "agent/tool.hpp"
#include "services/integrations/provider_endpoints.hpp"

namespace zarvo_backend::agent::tools::messaging {

using services::integrations::ProviderEndpoints;

// Replaces the installed hosts (at start-up, before any turn).
void install_endpoints(ProviderEndpoints endpoints);
// A copy of the installed hosts (the public ones until something was installed).
ProviderEndpoints installed_endpoints();

// What the four tools share: the hosts they send to.
class MessagingTool : public tool::AgentTool {
 public:
  explicit MessagingTool(ProviderEndpoints endpoints) : endpoints_(std::move(endpoints)) {}
  tool::ToolCategory category() const override { return tool::ToolCategory::Integrations; }

 protected:
  ProviderEndpoints endpoints_;
};

}  // namespace zarvo_backend::agent::tools::messaging

namespace zarvo_backend::agent::tools::gmail {

class SendEmailTool final : public messaging::MessagingTool {
 public:
  SendEmailTool() : MessagingTool(messaging::installed_endpoints()) {}
  using MessagingTool::MessagingTool;
  std::string_view name() const override { return "send_email"; }
  tool::ToolDefinition definition() const override;
  std::vector<effects::EffectSchema> effect_schema() const override;
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
};

}  // namespace zarvo_backend::agent::tools::gmail

namespace zarvo_backend::agent::tools::linkedin {

class PostToLinkedInTool final : public messaging::MessagingTool {
 public:
  PostToLinkedInTool() : MessagingTool(messaging::installed_endpoints()) {}
  using MessagingTool::MessagingTool;
  std::string_view name() const override { return "post_to_linkedin"; }
  tool::ToolDefinition definition() const override;
  std::vector<effects::EffectSchema> effect_schema() const override;
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
};

}  // namespace zarvo_backend::agent::tools::linkedin

namespace zarvo_backend::agent::tools::reddit {

class SubmitRedditPostTool final : public messaging::MessagingTool {
 public:
  SubmitRedditPostTool() : MessagingTool(messaging::installed_endpoints()) {}
  using MessagingTool::MessagingTool;
  std::string_view name() const override { return "submit_reddit_post"; }
  tool::ToolDefinition definition() const override;
  std::vector<effects::EffectSchema> effect_schema() const override;
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
};

}  // namespace zarvo_backend::agent::tools::reddit

namespace zarvo_backend::agent::tools::telegram {

// When the arguments name no chat, the default chat of the "telegram" credential is the one
// shown in the summary and the one written into the queued input, so the approved message goes
// where the summary said even if the default changes while it waits.
class SendTelegramMessageTool final : public messaging::MessagingTool {
 public:
  SendTelegramMessageTool() : MessagingTool(messaging::installed_endpoints()) {}
  using MessagingTool::MessagingTool;
  std::string_view name() const override { return "send_telegram_message"; }
  tool::ToolDefinition definition() const override;
  std::vector<effects::EffectSchema> effect_schema() const override;
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
};

}  // namespace zarvo_backend::agent::tools::telegram
