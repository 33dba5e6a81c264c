#include "services/integrations/oauth_states.hpp"

namespace zarvo_backend::services::oauth_states {

OAuthStates::OAuthStates(std::chrono::milliseconds lifetime, std::size_t capacity)
    : lifetime_(lifetime), capacity_(capacity == 0 ? 1 : capacity) {}

void OAuthStates::drop_expired(Clock::time_point now) {
  while (!by_age_.empty()) {
    auto oldest = by_age_.begin();
    auto found = by_state_.find(oldest->second);
    if (found != by_state_.end() && now - found->second.issued_at < lifetime_) break;
    if (found != by_state_.end()) by_state_.erase(found);
    by_age_.erase(oldest);
  }
}

std::string OAuthStates::issue(std::string_view integration, const platform::Uuid& user_id) {
  auto state = platform::Uuid::v4().str();
  auto now = Clock::now();
  std::lock_guard lock(mutex_);
  drop_expired(now);
  while (by_state_.size() >= capacity_ && !by_age_.empty()) {
    auto oldest = by_age_.begin();
    by_state_.erase(oldest->second);
    by_age_.erase(oldest);
  }
  auto sequence = next_sequence_++;
  by_state_[state] = Entry{std::string(integration), user_id, now, sequence};
  by_age_[sequence] = state;
  return state;
}

std::optional<platform::Uuid> OAuthStates::redeem(std::string_view integration, std::string_view state) {
  auto parsed = platform::Uuid::parse(state);
  if (!parsed) return std::nullopt;
  // The key is the canonical text, as issued: an upper-case copy of a state is not that state.
  if (parsed->str() != state) return std::nullopt;
  auto now = Clock::now();
  std::lock_guard lock(mutex_);
  auto found = by_state_.find(std::string(state));
  if (found == by_state_.end()) return std::nullopt;
  Entry entry = found->second;
  by_age_.erase(entry.sequence);
  by_state_.erase(found);
  if (entry.integration != integration || now - entry.issued_at >= lifetime_) return std::nullopt;
  return entry.user_id;
}

std::size_t OAuthStates::pending() const {
  std::lock_guard lock(mutex_);
  return by_state_.size();
}

}  // namespace zarvo_backend::services::oauth_states
