// The stored input of a messaging outbox action (or a messaging tool's arguments), which the user
// may edit while it waits: a kind byte (e-mail, LinkedIn post, Reddit post, Telegram message)
// and the input as JSON text. A check either refuses the input with one of its texts or yields
// a message that keeps the limits: nothing required is empty, a LinkedIn post has at most 3000
// characters and a Reddit title at most 300, and the summary's cut is valid UTF-8 whenever the
// text is.

#include <boost/json/parse.hpp>
#include <string>

#include "platform/text.hpp"
#include "services/integrations/message_checks.hpp"
#include "support/fuzz_input.hpp"

namespace checks = zarvo_backend::services::message_checks;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int kind = data[0] % 4;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  boost::system::error_code ec;
  const auto input = boost::json::parse(text, ec);
  if (ec || !input.is_object()) return 0;
  const auto& args = input.get_object();
  try {
    switch (kind) {
      case 0: {
        auto m = checks::read_email(args);
        ZARVO_FUZZ_CHECK(!m.to.empty() && !m.subject.empty());
        break;
      }
      case 1: {
        auto p = checks::read_linkedin_post(args);
        ZARVO_FUZZ_CHECK(!p.content.empty() && checks::char_count(p.content) <= checks::kLinkedInMaxChars);
        const auto cut = checks::summary_cut(p.content);
        ZARVO_FUZZ_CHECK(cut.size() <= checks::kSummaryBytes + 3);
        ZARVO_FUZZ_CHECK(!platform::text::is_valid_utf8(p.content) || platform::text::is_valid_utf8(cut));
        break;
      }
      case 2: {
        auto p = checks::read_reddit_post(args);
        ZARVO_FUZZ_CHECK(!p.title.empty() && checks::char_count(p.title) <= checks::kRedditTitleMaxChars);
        ZARVO_FUZZ_CHECK(!checks::summary_subreddit(p.subreddit).starts_with("r/"));
        break;
      }
      default: {
        auto m = checks::read_telegram_message(args);
        ZARVO_FUZZ_CHECK(!m.text.empty());
        break;
      }
    }
  } catch (const checks::MessageInvalid& e) {
    ZARVO_FUZZ_CHECK(std::string(e.what()).size() > 0);
  }
  return 0;
}
