/*
 * Sends approved messages by email, LinkedIn, Telegram and Reddit. Each handler reads the stored
 * input through the matching message_checks reader, which either returns a filled record or throws
 * MessageInvalid. Invalid input becomes a failure through refused() before a sender is called;
 * otherwise the fields go to the integration service and its answer becomes the result. Errors
 * thrown while sending are not caught here.
 */
#include "services/review/outbox/messaging_actions.hpp"

#include <boost/json/object.hpp>

#include "services/integrations/gmail_service.hpp"
#include "services/integrations/linkedin_service.hpp"
#include "services/integrations/message_checks.hpp"
#include "services/integrations/reddit_service.hpp"
#include "services/integrations/telegram_service.hpp"
#include "services/vault/credential_service.hpp"

namespace zarvo_backend::services::outbox {

namespace checks = services::message_checks;

namespace {

// Shared by the four handlers so that a rejected input has the same prefix whatever the channel.
ActionOutcome refused(const checks::MessageInvalid& e) {
  return ActionOutcome::failure(std::string("Invalid input: ") + e.what());
}

}  // namespace

ActionOutcome perform_send_email(const ActionContext& ctx, const boost::json::value& input) {
  // Declared outside the try block so that the send can stand after it; only errors from reading
  // the input are then labelled "Invalid input".
  checks::EmailMessage m;
  try {
    m = checks::read_email(members_of(input));
  } catch (const checks::MessageInvalid& e) {
    return refused(e);
  }
  return ActionOutcome::success(gmail_service::send_email(ctx.pool, ctx.env.endpoints, ctx.user_id, m.to,
                                                          m.subject, m.body, m.cc, m.bcc, m.is_html));
}

ActionOutcome perform_post_to_linkedin(const ActionContext& ctx, const boost::json::value& input) {
  checks::LinkedInPost p;
  try {
    p = checks::read_linkedin_post(members_of(input));
  } catch (const checks::MessageInvalid& e) {
    return refused(e);
  }
  return ActionOutcome::success(linkedin_service::create_post(
      ctx.pool, ctx.env.endpoints, ctx.user_id, p.content, p.visibility, p.link_url, p.link_title));
}

ActionOutcome perform_send_telegram_message(const ActionContext& ctx, const boost::json::value& input) {
  checks::TelegramMessage m;
  try {
    m = checks::read_telegram_message(members_of(input));
  } catch (const checks::MessageInvalid& e) {
    return refused(e);
  }
  std::string chat;
  // A stored chat wins even if the account's default has changed since. Without one, a missing
  // credential and a credential without a default chat give two different failures, both before
  // anything is sent.
  if (m.chat_id) {
    chat = *m.chat_id;
  } else {
    auto credential =
        credential_service::get_credential(ctx.pool, ctx.user_id, telegram_service::kServiceName);
    if (!credential)
      return ActionOutcome::failure("Bad request: " + std::string(telegram_service::kNotConnected));
    auto fallback = telegram_service::default_chat(credential->metadata);
    if (!fallback) return ActionOutcome::failure(std::string(telegram_service::kNoDefaultChat));
    // The text is moved out of the optional, which is not used again.
    chat = std::move(*fallback);
  }
  return ActionOutcome::success(
      telegram_service::send_message(ctx.pool, ctx.env.endpoints, ctx.user_id, chat, m.text, m.parse_mode));
}

ActionOutcome perform_submit_reddit_post(const ActionContext& ctx, const boost::json::value& input) {
  checks::RedditPost p;
  try {
    p = checks::read_reddit_post(members_of(input));
  } catch (const checks::MessageInvalid& e) {
    return refused(e);
  }
  return ActionOutcome::success(reddit_service::submit_post(ctx.pool, ctx.env.endpoints, ctx.user_id,
                                                            p.subreddit, p.title, p.text, p.url));
}

}  // namespace zarvo_backend::services::outbox
