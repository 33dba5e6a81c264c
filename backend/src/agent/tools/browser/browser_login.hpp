#pragma once
// The login tools of the browser. vault_list_logins shows the identities stored for the
// current page's site (labels and masked user names). browser_login types one of them into the
// page: only into the top-level document of a page whose host belongs to the identity's site
// (and so to its registrable domain), never into a frame; an identity that needs approval is
// queued in the Outbox as "browser_login" and nothing is typed before the user approves. The
// secrets are read from the vault only after every check has passed and go nowhere but into
// the page: answers, the step trace (values recorded as "••••", marking a login) and logs
// never hold them.

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent/tool.hpp"

namespace zarvo_backend::agent::tools::browser_nav {

struct LoginApprovalSettings {
  std::chrono::milliseconds timeout{180000};
  std::chrono::milliseconds interval{2000};
};

// How a wait for the user's verdict ended; `text` says why when the login may not go on.
struct LoginVerdict {
  bool approved = false;
  std::string text;
};

// Reads the action every `interval` until `timeout` has passed: "approved" or "executed" goes
// on; "rejected" or "failed" refuses; a failed read ends the wait with "approval poll failed: "
// and its error; the deadline with "Login approval timed out after N s"; a stop at once.
LoginVerdict await_login_verdict(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                 const platform::Uuid& action_id, std::stop_token stop,
                                 const LoginApprovalSettings& settings = {});

class VaultListLoginsTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "vault_list_logins"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Browser; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
};

class BrowserLoginTool final : public tool::AgentTool {
 public:
  BrowserLoginTool() = default;
  explicit BrowserLoginTool(LoginApprovalSettings settings) : settings_(settings) {}
  std::string_view name() const override { return "browser_login"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Browser; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;

 private:
  LoginApprovalSettings settings_;
};

// Saves what worked on a site as a playbook (or reinforces the one of the same title): the
// next browser_navigate to that site shows it.
class SaveBrowsingPlaybookTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "save_browsing_playbook"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Browser; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
};

}  // namespace zarvo_backend::agent::tools::browser_nav
