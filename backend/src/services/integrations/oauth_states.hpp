#pragma once
// The pending OAuth states of the process: each consent request gets a fresh version 4 UUID
// that ties the provider's callback to the user who asked and to the integration asked for.
// A state is good for one callback within its lifetime; redeeming looks it up and removes it in
// one step, so two callbacks with one state cannot both pass. The table is bounded: past its
// capacity the oldest pending state is dropped. Nothing is kept across a restart.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/uuid.hpp"

namespace zarvo_backend::services::oauth_states {

inline constexpr std::chrono::milliseconds kStateLifetime = std::chrono::minutes(10);
inline constexpr std::size_t kMaxPendingStates = 1000;

class OAuthStates {
 public:
  using Clock = std::chrono::steady_clock;

  explicit OAuthStates(std::chrono::milliseconds lifetime = kStateLifetime,
                       std::size_t capacity = kMaxPendingStates);

  // A new state for (integration, user), recorded as pending.
  std::string issue(std::string_view integration, const platform::Uuid& user_id);
  // The user of a pending, unexpired state issued for `integration`, removed in the same step;
  // none for anything else (not a UUID, unknown, used, expired, another integration's). A state
  // presented for the wrong integration is used up all the same.
  std::optional<platform::Uuid> redeem(std::string_view integration, std::string_view state);
  std::size_t pending() const;

 private:
  struct Entry {
    std::string integration;
    platform::Uuid user_id;
    Clock::time_point issued_at;
    std::uint64_t sequence = 0;
  };
  void drop_expired(Clock::time_point now);

  std::chrono::milliseconds lifetime_;
  std::size_t capacity_;
  mutable std::mutex mutex_;  // guards everything below
  std::unordered_map<std::string, Entry> by_state_;
  std::map<std::uint64_t, std::string> by_age_;  // sequence of issue -> state, oldest first
  std::uint64_t next_sequence_ = 0;
};

}  // namespace zarvo_backend::services::oauth_states
