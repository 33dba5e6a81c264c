/*
 * Collects tool errors under a mutex and renders them as one text block for the next turn's
 * context. Callers push entries; inject_error_log drains them, formats them and inserts the block.
 * Draining empties the log, so an entry is reported once.
 */
#include "agent/loop/error_log.hpp"

#include "agent/context/context_blocks.hpp"

namespace zarvo_backend::agent::error_log {

void ConversationErrorLog::push(ErrorEntry entry) {
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(entry));
}

std::vector<ErrorEntry> ConversationErrorLog::drain() {
  std::lock_guard lock(mutex_);
  // The swap happens under the same lock as push, so an entry pushed concurrently lands either in
  // this batch or in the next.
  return std::exchange(entries_, {});
}

std::shared_ptr<ConversationErrorLog> new_error_log() {
  return std::make_shared<ConversationErrorLog>();
}

std::string format_entries(const std::vector<ErrorEntry>& entries) {
  std::string text = "⚠️ " + std::to_string(entries.size()) + " error(s) from previous iteration:\n\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    text += "**" + std::to_string(i + 1) + ". " + entry.label + "**";
    if (entry.iteration) text += " [iteration " + std::to_string(*entry.iteration) + "]";
    text += "\n   " + entry.message + "\n";
    if (entry.detail) {
      text += "   ```\n";
      if (entry.detail->size() > kMaxDetailBytes) {
        // Backs up over UTF-8 continuation bytes (10xxxxxx). If a three-byte character fills bytes
        // 1999 to 2001, byte 2000 is a continuation, cut moves to 1999 and the character is
        // dropped whole.
        std::size_t cut = kMaxDetailBytes;
        while (cut > 0 && (static_cast<unsigned char>((*entry.detail)[cut]) & 0xC0) == 0x80) --cut;
        text.append(*entry.detail, 0, cut);
        text += "... [truncated]";
      } else {
        text += *entry.detail;
      }
      text += "\n```\n";
    }
    text += "\n";
  }
  return text;
}

void inject_error_log(context_assembly::NextTurnContext& context, ConversationErrorLog& log) {
  auto entries = log.drain();
  if (entries.empty()) return;
  context_blocks::insert(context, context_blocks::make_pair(context_blocks::new_id("err_log_"), "error_log",
                                                            format_entries(entries), true));
}

}  // namespace zarvo_backend::agent::error_log
