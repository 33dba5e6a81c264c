/*
 * Turns an agent's tool call into an email, a LinkedIn post, a Reddit post or a Telegram message.
 * Each call follows the same order: read and validate the arguments, build a one-line summary,
 * offer the action to the approval gate, and send through the provider's service if the gate did
 * not take it. Bad arguments leave as a thrown ToolError, while a service's AppError is turned
 * into text and comes back as an error result. The hosts are process-wide state behind a mutex and
 * are copied into a tool when it is built, so a later install does not reach tools that already
 * exist.
 */
#include "agent/tools/integrations/messaging_tools.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <mutex>
#include <variant>

#include "error.hpp"
#include "platform/json.hpp"
#include "services/integrations/gmail_service.hpp"
#include "services/integrations/linkedin_service.hpp"
#include "services/integrations/message_checks.hpp"
#include "services/integrations/reddit_service.hpp"
#include "services/integrations/telegram_service.hpp"
#include "services/vault/credential_service.hpp"

namespace zarvo_backend::agent::tools::messaging {

namespace json = boost::json;
namespace checks = services::message_checks;
using effects::EffectSchema;
using effects::RecipientConstraintSchema;
using tool::ToolError;
using tool::ToolResult;

namespace {

// Pairs the hosts with their lock so that neither is reached without the other; both accessors
// below take the mutex before touching the endpoints.
struct Installed {
  std::mutex mutex;  // guards endpoints
  ProviderEndpoints endpoints;
};

// The function-local static is built on first use, and C++ makes that construction thread-safe, so
// callers do not depend on the initialisation order of other translation units.
Installed& installed() {
  static Installed kInstalled;
  return kInstalled;
}

}  // namespace

void install_endpoints(ProviderEndpoints endpoints) {
  std::lock_guard lock(installed().mutex);
  installed().endpoints = std::move(endpoints);
}

// The copy is made while the lock is still held, because the return value is constructed before
// the guard is destroyed. Handing out a reference instead would let a caller read the hosts while
// install_endpoints replaces them.
ProviderEndpoints installed_endpoints() {
  std::lock_guard lock(installed().mutex);
  return installed().endpoints;
}

// Helpers shared by the four tools.
namespace {

// Arguments that are not a JSON object are treated as an object with no members, so the readers
// deal with absent fields rather than a wrong top-level type. The empty object is static because a
// reference to it is returned.
const json::object& members(const json::value& args) {
  static const json::object kNone;
  return args.is_object() ? args.get_object() : kNone;
}

json::object string_property(std::string_view description) {
  return json::object{{"type", "string"}, {"description", description}};
}

// Builds the object schema around the given properties; `required` must use the same spelling as
// the property keys. Name and description are copied into strings, so the definition does not
// depend on the views passed in.
tool::ToolDefinition defined(std::string_view name, std::string_view description, json::object properties,
                             json::array required) {
  json::value schema = json::object{
      {"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
  // Boost.JSON objects keep insertion order, so sorting makes the schema text independent of the
  // order in which a tool adds its properties.
  platform::json::sort_keys(schema);
  return {std::string(name), std::string(description), std::move(schema)};
}

// The meaning of `text` depends on `kind`: with FromInput the callers below pass a path to an
// argument, such as "/to", and with Literal they pass the recipient's wording itself.
EffectSchema external(effects::Channel channel, RecipientConstraintSchema::Kind kind, std::string_view text) {
  return EffectSchema{EffectSchema::ExternalAction{channel, RecipientConstraintSchema{kind, text}}};
}

// The checked message, or the tool's invalid-input error.
template <class Read>
auto checked(Read read, const json::value& args) {
  // Only MessageInvalid is translated, since it describes a mistake in the arguments that the
  // agent can correct. Other exceptions from the reader pass through unchanged.
  try {
    return read(members(args));
  } catch (const checks::MessageInvalid& e) {
    throw ToolError::invalid_input(e.what());
  }
}

// The sender's JSON as indented text with sorted keys; `fallback` when it cannot be written.
ToolResult sent(json::object value, std::string_view fallback) {
  // By this point the provider has accepted the message, so a failure to format its answer must
  // not look like a failure to send; that could lead the agent to send it a second time. The
  // fallback sentence therefore still reports success.
  try {
    json::value v = std::move(value);
    platform::json::sort_keys(v);
    return ToolResult::success(platform::json::to_string_pretty(v));
  } catch (const std::exception&) {
    return ToolResult::success(std::string(fallback));
  }
}

// A plain, case-sensitive substring search. The calls below use it to recognise errors by their
// wording, so changing those phrases in a service's messages also changes which answer the agent
// gets.
bool holds(std::string_view text, std::string_view phrase) {
  return text.find(phrase) != std::string_view::npos;
}

// The display text of what a sender threw; anything but an AppError goes on up.
template <class Send>
std::variant<json::object, std::string> attempt(Send send) {
  // The variant tells the two outcomes apart by type: a JSON object means the service answered, a
  // string means it threw an AppError. Callers test for the object first and may then take the
  // string without another check.
  try {
    return send();
  } catch (const error::AppError& e) {
    return e.display();
  }
}

}  // namespace

}  // namespace zarvo_backend::agent::tools::messaging

namespace zarvo_backend::agent::tools::gmail {

using namespace messaging;

// Three of the six properties are required; `cc`, `bcc` and `is_html` may be left out. The keys
// must stay in step with what checks::read_email reads and with the "/to" path in effect_schema.
tool::ToolDefinition SendEmailTool::definition() const {
  json::object properties;
  properties["to"] = string_property("Recipient email address (comma-separated for multiple)");
  properties["subject"] = string_property("Email subject line");
  properties["body"] = string_property("Email body text");
  properties["cc"] = string_property("CC recipients (comma-separated, optional)");
  properties["bcc"] = string_property("BCC recipients (comma-separated, optional)");
  properties["is_html"] = json::object{
      {"type", "boolean"}, {"description", "Whether the body is HTML (default: false, plain text)"}};
  return defined(
      name(),
      "Send an email via the user's connected Gmail account. Always show the email draft to the user "
      "and get confirmation before sending.",
      std::move(properties), json::array{"to", "subject", "body"});
}

std::vector<EffectSchema> SendEmailTool::effect_schema() const {
  return {external(effects::Channel::Email, RecipientConstraintSchema::Kind::FromInput, "/to")};
}

ToolResult SendEmailTool::call(json::value args, const tool::ToolContext& ctx) const {
  // Validation comes before the gate, so a malformed email is refused at once instead of waiting
  // in the queue for an approval.
  const auto m = checked(checks::read_email, args);
  const std::string summary = "Email to " + m.to + ": " + m.subject;
  if (auto queued = tool::maybe_enqueue_external_action(ctx, name(), args, summary)) return *queued;
  // The lambda runs before attempt returns, so capturing the message and context by reference does
  // not outlive them.
  auto outcome = attempt([&] {
    return services::gmail_service::send_email(*ctx.db, endpoints_, ctx.user_id, m.to, m.subject, m.body,
                                               m.cc, m.bcc, m.is_html);
  });
  if (auto* value = std::get_if<json::object>(&outcome))
    return sent(std::move(*value), "Email sent successfully.");
  const auto& text = std::get<std::string>(outcome);
  // A missing connection is something the user can mend, so the agent gets instructions to pass on
  // in place of the service's wording. Other failures keep their text behind a prefix.
  if (holds(text, "not connected"))
    return ToolResult::error(
        "Gmail is not connected. Please ask the user to connect their Google account in Automation > "
        "Integrations.");
  return ToolResult::error("Failed to send email: " + text);
}

}  // namespace zarvo_backend::agent::tools::gmail

namespace zarvo_backend::agent::tools::linkedin {

using namespace messaging;

tool::ToolDefinition PostToLinkedInTool::definition() const {
  json::object properties;
  // The limit is taken from the constant in message_checks, so the description given to the agent
  // changes with it.
  properties["content"] = string_property("The post text (max " + std::to_string(checks::kLinkedInMaxChars) +
                                          " characters). Supports line breaks.");
  properties["visibility"] = json::object{{"type", "string"},
                                          {"enum", json::array{"anyone", "connections"}},
                                          {"description", "Post visibility. Default: anyone (public)."}};
  properties["link_url"] = string_property("Optional URL to attach as a link preview.");
  properties["link_title"] = string_property("Optional title for the link attachment.");
  return defined(name(),
                 "Publish a post to the user's LinkedIn profile. Draft professional, well-formatted content. "
                 "Always show the content to the user and get confirmation before posting.",
                 std::move(properties), json::array{"content"});
}

// The post goes to the user's own profile and no argument names a recipient, so the constraint is
// a fixed phrase rather than a path into the input.
std::vector<EffectSchema> PostToLinkedInTool::effect_schema() const {
  return {external(effects::Channel::LinkedIn, RecipientConstraintSchema::Kind::Literal,
                   "your LinkedIn account")};
}

ToolResult PostToLinkedInTool::call(json::value args, const tool::ToolContext& ctx) const {
  const auto p = checked(checks::read_linkedin_post, args);
  // The post has no title to show, so a shortened form of its content stands in the summary; the
  // full text still travels in the queued arguments.
  const std::string summary = "LinkedIn post: " + checks::summary_cut(p.content);
  if (auto queued = tool::maybe_enqueue_external_action(ctx, name(), args, summary)) return *queued;
  auto outcome = attempt([&] {
    return services::linkedin_service::create_post(*ctx.db, endpoints_, ctx.user_id, p.content, p.visibility,
                                                   p.link_url, p.link_title);
  });
  if (auto* value = std::get_if<json::object>(&outcome))
    return sent(std::move(*value), "Post published successfully to LinkedIn.");
  const auto& text = std::get<std::string>(outcome);
  if (holds(text, "not connected"))
    return ToolResult::error(
        "LinkedIn is not connected. Please ask the user to connect their LinkedIn account in Settings > "
        "Connected Services.");
  // A rate-limit message is passed on without the "Failed to post" prefix. The order of the tests
  // matters: a text holding both phrases is answered as not connected.
  if (holds(text, "rate limit")) return ToolResult::error(text);
  return ToolResult::error("Failed to post to LinkedIn: " + text);
}

}  // namespace zarvo_backend::agent::tools::linkedin

namespace zarvo_backend::agent::tools::reddit {

using namespace messaging;

tool::ToolDefinition SubmitRedditPostTool::definition() const {
  json::object properties;
  properties["subreddit"] =
      string_property("Target subreddit name, e.g. \"rust\" (the leading \"r/\" is optional).");
  properties["title"] = string_property("The post title (max " +
                                        std::to_string(checks::kRedditTitleMaxChars) + " characters).");
  properties["text"] = string_property("Body for a text/self post (markdown). Omit when posting a link.");
  // Text and link posts share one tool, and the presence of `url` picks the kind. Neither `url`
  // nor `text` is in the required list, because which one is needed depends on the kind of post.
  properties["url"] =
      string_property("URL for a link post. When provided, the post is a link post and `text` is ignored.");
  return defined(
      name(),
      "Submit a text or link post to a subreddit on the user's connected Reddit account. Provide `url` "
      "for a link post, or `text` for a self/text post (markdown supported). Each subreddit has its "
      "own rules (flair, karma/age requirements, posting limits) \u2014 a submit accepted by the API "
      "can still be rejected by the subreddit, surfaced as an error. Always show the title and body "
      "to the user and get confirmation before posting.",
      std::move(properties), json::array{"subreddit", "title"});
}

std::vector<EffectSchema> SubmitRedditPostTool::effect_schema() const {
  return {external(effects::Channel::Reddit, RecipientConstraintSchema::Kind::FromInput, "/subreddit")};
}

ToolResult SubmitRedditPostTool::call(json::value args, const tool::ToolContext& ctx) const {
  const auto p = checked(checks::read_reddit_post, args);
  // The kind shown follows the same rule as the description: with a url the summary starts "Reddit
  // link post to r/", without one "Reddit text post to r/". The title is added in full.
  const std::string summary = std::string("Reddit ") + (p.url ? "link" : "text") + " post to r/" +
                              checks::summary_subreddit(p.subreddit) + ": " + p.title;
  if (auto queued = tool::maybe_enqueue_external_action(ctx, name(), args, summary)) return *queued;
  auto outcome = attempt([&] {
    return services::reddit_service::submit_post(*ctx.db, endpoints_, ctx.user_id, p.subreddit, p.title,
                                                 p.text, p.url);
  });
  if (auto* value = std::get_if<json::object>(&outcome))
    return sent(std::move(*value), "Post submitted successfully to Reddit.");
  const auto& text = std::get<std::string>(outcome);
  // An integration that is not configured gets the same answer as an account that is not
  // connected, so the agent has one instruction to relay for both.
  if (holds(text, "not connected") || holds(text, "not configured"))
    return ToolResult::error(
        "Reddit is not connected. Please ask the user to connect their Reddit account in Settings > "
        "Connected "
        "Services.");
  if (holds(text, "rate limit")) return ToolResult::error(text);
  return ToolResult::error("Failed to submit Reddit post: " + text);
}

}  // namespace zarvo_backend::agent::tools::reddit

namespace zarvo_backend::agent::tools::telegram {

using namespace messaging;
namespace telegram_service = services::telegram_service;

tool::ToolDefinition SendTelegramMessageTool::definition() const {
  json::object properties;
  properties["text"] = string_property("The message text to send");
  properties["chat_id"] =
      string_property("Target chat ID. If omitted, uses the default chat ID from settings.");
  properties["parse_mode"] = json::object{{"type", "string"},
                                          {"enum", json::array{"MarkdownV2", "HTML"}},
                                          {"description", "Optional formatting mode for the message"}};
  return defined(name(),
                 "Send a message via the user's Telegram bot. The user must have configured a bot token and "
                 "default chat ID in Automation > Integrations.",
                 std::move(properties), json::array{"text"});
}

// The path names `chat_id` although that argument is optional. When it is omitted, call writes the
// resolved chat into the queued input, so the path has a value there too.
std::vector<EffectSchema> SendTelegramMessageTool::effect_schema() const {
  return {external(effects::Channel::Telegram, RecipientConstraintSchema::Kind::FromInput, "/chat_id")};
}

ToolResult SendTelegramMessageTool::call(json::value args, const tool::ToolContext& ctx) const {
  const auto m = checked(checks::read_telegram_message, args);
  std::string chat;
  // The queued input is a separate copy so that the resolved chat can be added to it. With
  // arguments {"text": "hi"} and default chat 42, the queue receives {"text": "hi", "chat_id":
  // "42"}.
  json::value queued_input = args;
  if (m.chat_id) {
    chat = *m.chat_id;
  } else {
    // The default chat has to be known before the gate, since both the summary and the queued
    // input need it. A missing credential is therefore reported here; when the arguments name a
    // chat, this lookup is skipped.
    auto credential = ctx.get_credential(telegram_service::kServiceName);
    if (!credential) return ToolResult::error(std::string(telegram_service::kNotConnected));
    auto fallback = telegram_service::default_chat(credential->metadata);
    // Thrown as invalid input, unlike the missing credential above, because the agent can put this
    // right itself by calling again with a `chat_id`.
    if (!fallback) throw ToolError::invalid_input(std::string(telegram_service::kNoDefaultChat));
    chat = std::move(*fallback);
    // The approved message goes to the chat the summary names, not to whatever the default is
    // when it is approved.
    if (queued_input.is_object()) queued_input.get_object()["chat_id"] = chat;
  }
  const std::string summary = "Telegram to " + chat + ": " + checks::summary_cut(m.text);
  if (auto queued = tool::maybe_enqueue_external_action(ctx, name(), queued_input, summary)) return *queued;
  auto outcome = attempt([&] {
    // Sends to `chat`, the same value the summary was built from, whether it came from the
    // arguments or from the credential.
    return telegram_service::send_message(*ctx.db, endpoints_, ctx.user_id, chat, m.text, m.parse_mode);
  });
  if (auto* value = std::get_if<json::object>(&outcome))
    return sent(std::move(*value), "Message sent successfully.");
  // No phrases are matched here, so each AppError from the service reaches the agent with its own
  // text behind the prefix.
  return ToolResult::error("Failed to send Telegram message: " + std::get<std::string>(outcome));
}

}  // namespace zarvo_backend::agent::tools::telegram
