#pragma once
// The outbox's messaging actions: "send_email", "post_to_linkedin", "send_telegram_message" and
// "submit_reddit_post". Each checks the stored input as the agent's tool of that name checked
// its arguments (a failure: "Invalid input: " and the tool's text, nothing sent), sends once
// with the user's connected account and hands back the sender's JSON.

#include <boost/json/value.hpp>

#include "services/review/outbox/action_context.hpp"

namespace zarvo_backend::services::outbox {

ActionOutcome perform_send_email(const ActionContext& ctx, const boost::json::value& input);
ActionOutcome perform_post_to_linkedin(const ActionContext& ctx, const boost::json::value& input);
// The chat is the stored `chat_id` when a string (the tool stores the default chat it showed in
// the summary); otherwise the "telegram" credential's default chat as it is now.
ActionOutcome perform_send_telegram_message(const ActionContext& ctx, const boost::json::value& input);
ActionOutcome perform_submit_reddit_post(const ActionContext& ctx, const boost::json::value& input);

}  // namespace zarvo_backend::services::outbox
