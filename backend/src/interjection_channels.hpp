#pragma once
// The interjection queues of running conversation turns, by conversation id: a running
// turn registers the sending side of its queue of interjection message ids, and the
// interjection endpoint sends through a copy of it.

#include <mutex>
#include <optional>
#include <unordered_map>

#include "platform/channel.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend {

class InterjectionChannels {
 public:
  using Sender = platform::UnboundedSender<platform::Uuid>;

  // Registers the turn's sender under the conversation, replacing (and dropping) an
  // earlier one. `turn` names the registering turn for remove().
  void insert(const platform::Uuid& conversation_id, const platform::Uuid& turn, Sender sender) {
    std::lock_guard lock(mutex_);
    channels_.insert_or_assign(conversation_id, Entry{turn, std::move(sender)});
  }
  // A copy of the conversation's sender; none when no turn registered one.
  std::optional<Sender> get(const platform::Uuid& conversation_id) const {
    std::lock_guard lock(mutex_);
    auto it = channels_.find(conversation_id);
    if (it == channels_.end()) return std::nullopt;
    return it->second.sender;
  }
  // Removes the conversation's entry, whichever turn registered it.
  void remove_conversation(const platform::Uuid& conversation_id) {
    std::lock_guard lock(mutex_);
    channels_.erase(conversation_id);
  }
  // Removes the entry only while it is still the one `turn` registered.
  void remove(const platform::Uuid& conversation_id, const platform::Uuid& turn) {
    std::lock_guard lock(mutex_);
    auto it = channels_.find(conversation_id);
    if (it != channels_.end() && it->second.turn == turn) channels_.erase(it);
  }

 private:
  struct Entry {
    platform::Uuid turn;
    Sender sender;
  };
  mutable std::mutex mutex_;  // guards channels_
  std::unordered_map<platform::Uuid, Entry> channels_;
};

}  // namespace zarvo_backend
