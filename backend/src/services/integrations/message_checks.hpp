#pragma once
// The arguments of the four outgoing messages (an e-mail, a LinkedIn post, a Reddit post, a
// Telegram message) read from a JSON object and checked, once for the agent's tools before they
// send or queue and again for the outbox's actions on the stored input when it is performed,
// so an edit made while the message waited cannot send what the tool would have refused.
// Optional members count only when they have their JSON type. A failed check throws
// MessageInvalid with the text the tool answers.

#include <boost/json/object.hpp>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zarvo_backend::services::message_checks {

inline constexpr std::size_t kLinkedInMaxChars = 3000;
inline constexpr std::size_t kRedditTitleMaxChars = 300;
// The bytes of a message's text shown in an outbox summary.
inline constexpr std::size_t kSummaryBytes = 50;

class MessageInvalid : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct EmailMessage {
  std::string to;
  std::string subject;
  std::string body;
  std::optional<std::string> cc;
  std::optional<std::string> bcc;
  bool is_html = false;
};

struct LinkedInPost {
  std::string content;
  std::string visibility = "anyone";  // not compared with the two LinkedIn offers
  std::optional<std::string> link_url;
  std::optional<std::string> link_title;
};

struct RedditPost {
  std::string subreddit;  // as written; the sender normalises it
  std::string title;
  std::optional<std::string> text;
  std::optional<std::string> url;
};

struct TelegramMessage {
  std::optional<std::string> chat_id;  // a string, also when empty; none: the default chat
  std::string text;
  std::optional<std::string> parse_mode;  // passed on unchanged
};

EmailMessage read_email(const boost::json::object& args);
LinkedInPost read_linkedin_post(const boost::json::object& args);
RedditPost read_reddit_post(const boost::json::object& args);
TelegramMessage read_telegram_message(const boost::json::object& args);

// Unicode code points of UTF-8 text (bytes that start no character are not counted).
std::size_t char_count(std::string_view text);
// `text` whole when it has at most `bytes` bytes, else its longest prefix of at most `bytes`
// bytes that ends on a character boundary followed by "...".
std::string summary_cut(std::string_view text, std::size_t bytes = kSummaryBytes);
// The subreddit as the summary names it: trimmed of white space, leading "r/" removed as
// often as it stands there (a leading "/" stays).
std::string summary_subreddit(std::string_view subreddit);

}  // namespace zarvo_backend::services::message_checks
