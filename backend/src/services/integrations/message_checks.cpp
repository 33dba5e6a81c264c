#include "services/integrations/message_checks.hpp"

#include <boost/json/value.hpp>

namespace zarvo_backend::services::message_checks {

namespace json = boost::json;

namespace {

const json::string* string_member(const json::object& args, std::string_view key) {
  const json::value* v = args.if_contains(key);
  return v && v->is_string() ? &v->get_string() : nullptr;
}

std::optional<std::string> optional_string(const json::object& args, std::string_view key) {
  if (const json::string* s = string_member(args, key)) return std::string(*s);
  return std::nullopt;
}

std::string required_string(const json::object& args, std::string_view key) {
  const json::string* s = string_member(args, key);
  if (!s) throw MessageInvalid("missing '" + std::string(key) + "'");
  return std::string(*s);
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

std::string summary_cut(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return std::string(text);
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "...";
}

std::string summary_subreddit(std::string_view subreddit) {
  std::string_view name = trimmed(subreddit);
  while (name.starts_with("r/")) name.remove_prefix(2);
  return std::string(name);
}

EmailMessage read_email(const json::object& args) {
  EmailMessage m;
  m.to = required_string(args, "to");
  m.subject = required_string(args, "subject");
  m.body = required_string(args, "body");
  if (m.to.empty()) throw MessageInvalid("'to' cannot be empty");
  if (m.subject.empty()) throw MessageInvalid("'subject' cannot be empty");
  m.cc = optional_string(args, "cc");
  m.bcc = optional_string(args, "bcc");
  if (const json::value* html = args.if_contains("is_html"); html && html->is_bool())
    m.is_html = html->get_bool();
  return m;
}

LinkedInPost read_linkedin_post(const json::object& args) {
  LinkedInPost p;
  p.content = required_string(args, "content");
  if (p.content.empty()) throw MessageInvalid("content cannot be empty");
  if (const std::size_t n = char_count(p.content); n > kLinkedInMaxChars)
    throw MessageInvalid("content is " + std::to_string(n) + " characters, max is " +
                         std::to_string(kLinkedInMaxChars));
  if (auto visibility = optional_string(args, "visibility")) p.visibility = std::move(*visibility);
  p.link_url = optional_string(args, "link_url");
  p.link_title = optional_string(args, "link_title");
  return p;
}

RedditPost read_reddit_post(const json::object& args) {
  RedditPost p;
  p.subreddit = required_string(args, "subreddit");
  if (trimmed(p.subreddit).empty()) throw MessageInvalid("subreddit cannot be empty");
  p.title = required_string(args, "title");
  if (p.title.empty()) throw MessageInvalid("title cannot be empty");
  if (const std::size_t n = char_count(p.title); n > kRedditTitleMaxChars)
    throw MessageInvalid("title is " + std::to_string(n) + " characters, max is " +
                         std::to_string(kRedditTitleMaxChars));
  p.text = optional_string(args, "text");
  p.url = optional_string(args, "url");
  return p;
}

TelegramMessage read_telegram_message(const json::object& args) {
  TelegramMessage m;
  m.text = required_string(args, "text");
  if (m.text.empty()) throw MessageInvalid("'text' cannot be empty");
  m.chat_id = optional_string(args, "chat_id");
  m.parse_mode = optional_string(args, "parse_mode");
  return m;
}

}  // namespace zarvo_backend::services::message_checks
