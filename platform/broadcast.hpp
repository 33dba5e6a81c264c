#pragma once
// A broadcast channel: any number of senders, any number of receivers, each receiver gets
// every item sent after it subscribed, in order. The channel keeps the last `capacity`
// items; a receiver that falls further behind loses the oldest ones and learns how many.
// A send never waits.
//
//   auto tx = platform::broadcast<Item>(256);
//   auto rx = tx.subscribe();
//   tx.send(item);                      // false when no receiver exists (the item is dropped)
//   for (;;) {
//     auto next = rx.try_receive();     // or receive_for(timeout)
//     if (next.lagged) log("lost", next.lagged);
//     else if (next.item) use(*next.item);
//     else if (next.closed) break;      // every sender is gone and everything was taken
//     else break;                       // nothing waiting yet
//   }

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace platform {

namespace detail {

template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t c) : capacity(c == 0 ? 1 : c) {}
  const std::size_t capacity;
  std::mutex mutex;  // guards every member below
  std::condition_variable changed;
  std::deque<T> items;          // the last `capacity` items sent
  std::uint64_t first_seq = 0;  // sequence number of items.front()
  std::size_t senders = 0;
  std::size_t receivers = 0;
};

}  // namespace detail

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastSender {
 public:
  BroadcastSender() = default;
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  BroadcastSender(const BroadcastSender& other) : BroadcastSender(other.state_) {}
  BroadcastSender& operator=(const BroadcastSender& other) {
    if (this != &other) *this = BroadcastSender(other);
    return *this;
  }
  BroadcastSender(BroadcastSender&& other) noexcept : state_(std::move(other.state_)) {}
  BroadcastSender& operator=(BroadcastSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~BroadcastSender() { release(); }

  // Hands `item` to every receiver. False (the item is dropped) when none exists.
  bool send(T item) {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receivers == 0) return false;
      state_->items.push_back(std::move(item));
      if (state_->items.size() > state_->capacity) {
        state_->items.pop_front();
        ++state_->first_seq;
      }
    }
    state_->changed.notify_all();
    return true;
  }

  // A new receiver that gets every item sent from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }

  std::size_t receiver_count() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      --state_->senders;
    }
    state_->changed.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <class T>
class BroadcastReceiver {
 public:
  // One step of receiving: an item, a gap of `lagged` lost items, the end of the channel
  // (`closed`), or nothing yet (all empty).
  struct Next {
    std::optional<T> item;
    std::uint64_t lagged = 0;
    bool closed = false;
  };

  BroadcastReceiver() = default;
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    next_seq_ = state_->first_seq + state_->items.size();
  }
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), next_seq_(other.next_seq_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      next_seq_ = other.next_seq_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { release(); }

  // What is waiting now, without waiting.
  Next try_receive() {
    if (!state_) return Next{.item = std::nullopt, .lagged = 0, .closed = true};
    std::lock_guard lock(state_->mutex);
    return take();
  }

  // Waits up to `timeout` for an item, a gap or the end.
  Next receive_for(std::chrono::milliseconds timeout) {
    if (!state_) return Next{.item = std::nullopt, .lagged = 0, .closed = true};
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, timeout, [&] {
      return next_seq_ < state_->first_seq + state_->items.size() || state_->senders == 0;
    });
    return take();
  }

 private:
  Next take() {
    Next out;
    if (next_seq_ < state_->first_seq) {
      out.lagged = state_->first_seq - next_seq_;
      next_seq_ = state_->first_seq;
      return out;
    }
    const std::uint64_t end = state_->first_seq + state_->items.size();
    if (next_seq_ < end) {
      out.item = state_->items[static_cast<std::size_t>(next_seq_ - state_->first_seq)];
      ++next_seq_;
      return out;
    }
    out.closed = state_->senders == 0;
    return out;
  }

  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      --state_->receivers;
    }
    state_.reset();
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_seq_ = 0;
};

// A new broadcast channel keeping `capacity` (at least 1) items, and its first sender.
// Receivers are made by subscribing through a sender.
template <class T>
BroadcastSender<T> broadcast(std::size_t capacity) {
  return BroadcastSender<T>(std::make_shared<detail::BroadcastState<T>>(capacity));
}

}  // namespace platform
