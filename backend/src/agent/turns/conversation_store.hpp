#pragma once
// The working state of conversations that ran a turn since the process started, by
// conversation id: a cache beside the session rows, never persisted. A turn takes its
// conversation's entry for its length and puts the state back at its end; routes that
// change a setting refresh a cached entry next to their database write; archiving drops it.
// One lock guards the whole map; every operation runs under it. A refresh that reads the
// database does so between begin_refresh and finish_refresh, outside the lock.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "agent/types.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::agent::turns {

class ConversationStore {
 public:
  using Map = std::unordered_map<platform::Uuid, types::ConversationState>;

  // Runs `fn` on the map under the lock (for a take that must stay locked across the
  // reads that rebuild a state).
  template <class Fn>
  decltype(auto) with_lock(Fn&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<Fn>(fn)(map_);
  }
  std::optional<types::ConversationState> take(const platform::Uuid& id) {
    return with_lock([&](Map& map) -> std::optional<types::ConversationState> {
      auto it = map.find(id);
      if (it == map.end()) return std::nullopt;
      auto state = std::move(it->second);
      map.erase(it);
      return state;
    });
  }
  // A state put back replaces whatever refreshes begun before would bring.
  void put(const platform::Uuid& id, types::ConversationState state) {
    with_lock([&](Map& map) {
      map.insert_or_assign(id, std::move(state));
      applied_[id] = last_ticket_;
    });
  }
  // Changes a cached entry in place; false (nothing done) when there is none.
  template <class Fn>
  bool refresh(const platform::Uuid& id, Fn&& fn) {
    return with_lock([&](Map& map) {
      auto it = map.find(id);
      if (it == map.end()) return false;
      fn(it->second);
      return true;
    });
  }
  // A refresh built outside the lock: the ticket of a cached conversation (none when it is not
  // cached), taken after the edit it carries was committed and before the row is read.
  std::optional<std::uint64_t> begin_refresh(const platform::Uuid& id) {
    return with_lock([&](Map& map) -> std::optional<std::uint64_t> {
      if (!map.contains(id)) return std::nullopt;
      return ++last_ticket_;
    });
  }
  // Applies `fn` to the cached entry unless it is gone or a refresh of a later ticket (or a put
  // since this ticket) came first: the later one read a row at least as new. True when applied.
  template <class Fn>
  bool finish_refresh(const platform::Uuid& id, std::uint64_t ticket, Fn&& fn) {
    return with_lock([&](Map& map) {
      auto it = map.find(id);
      if (it == map.end()) return false;
      auto& applied = applied_[id];
      if (ticket <= applied) return false;
      fn(it->second);
      applied = ticket;
      return true;
    });
  }
  void drop(const platform::Uuid& id) {
    with_lock([&](Map& map) {
      map.erase(id);
      applied_.erase(id);
    });
  }
  bool contains(const platform::Uuid& id) {
    return with_lock([&](Map& map) { return map.contains(id); });
  }

 private:
  std::mutex mutex_;  // guards map_, last_ticket_ and applied_
  Map map_;
  std::uint64_t last_ticket_ = 0;
  // By conversation: the ticket of the refresh last applied, or the last ticket handed out
  // when the state was put back.
  std::unordered_map<platform::Uuid, std::uint64_t> applied_;
};

// The one store of the process, made on first use.
inline std::shared_ptr<ConversationStore> get_conversation_store() {
  static const std::shared_ptr<ConversationStore> store = std::make_shared<ConversationStore>();
  return store;
}

}  // namespace zarvo_backend::agent::turns
