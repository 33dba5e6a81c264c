#pragma once
// A bounded channel between one sending and one receiving thread.
//
//   auto [tx, rx] = platform::channel<Item>(64);
//   // producer: blocks while 64 items wait; false once the receiver is gone
//   if (!tx.send(item, stop)) return;
//   // consumer: the next item; none once the sender is gone and everything was taken,
//   // or when `stop` fires
//   while (auto item = rx.receive(stop)) use(*item);
//
// Dropping either end closes the channel: a blocked send returns false at once when the
// receiver goes, a blocked receive drains what is left and then returns none when the
// sender goes. Both ends may be moved to other threads.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace platform {

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t c) : capacity(c) {}
  const std::size_t capacity;
  std::mutex mutex;  // guards items, sender_open and receiver_open
  std::condition_variable_any changed;
  std::deque<T> items;
  bool sender_open = true;
  bool receiver_open = true;
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { close(); }

  // Waits while the channel is full. False (the item is dropped) when the receiver is
  // gone or `stop` fired before there was room.
  bool send(T item, std::stop_token stop = {}) {
    if (!state_) return false;
    std::unique_lock lock(state_->mutex);
    bool room = state_->changed.wait(
        lock, stop, [&] { return !state_->receiver_open || state_->items.size() < state_->capacity; });
    if (!room || !state_->receiver_open) return false;
    state_->items.push_back(std::move(item));
    lock.unlock();
    state_->changed.notify_all();
    return true;
  }

  // True once the receiver is gone: nothing sent from now on is read.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_open;
  }

  // Ends the sending side; the receiver still gets what was sent.
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_open = false;
    }
    state_->changed.notify_all();
    state_.reset();
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // The next item, waiting for it. None when the sender is gone and every item was taken,
  // or when `stop` fired first.
  std::optional<T> receive(std::stop_token stop = {}) {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, stop, [&] { return !state_->items.empty() || !state_->sender_open; });
    return take(lock);
  }

  // The next item if one is waiting; none otherwise.
  std::optional<T> try_receive() {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    return take(lock);
  }

  // Ends the receiving side: a waiting send returns false, and so does every later one.
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_open = false;
      state_->items.clear();
    }
    state_->changed.notify_all();
    state_.reset();
  }

 private:
  std::optional<T> take(std::unique_lock<std::mutex>& lock) {
    if (state_->items.empty()) return std::nullopt;
    std::optional<T> out(std::move(state_->items.front()));
    state_->items.pop_front();
    lock.unlock();
    state_->changed.notify_all();
    return out;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel holding at most `capacity` (at least 1) items that were sent and not received.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace platform
