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

#include <chrono>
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

  enum class Outcome { Sent, Closed, Stopped };

  // Like send, but tells why an item was not sent: Closed when the receiver is gone,
  // Stopped when `stop` fired first (checked before the receiver).
  Outcome send_or_stop(T item, std::stop_token stop) {
    if (!state_) return Outcome::Closed;
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, stop,
                         [&] { return !state_->receiver_open || state_->items.size() < state_->capacity; });
    if (stop.stop_requested()) return Outcome::Stopped;
    if (!state_->receiver_open) return Outcome::Closed;
    state_->items.push_back(std::move(item));
    lock.unlock();
    state_->changed.notify_all();
    return Outcome::Sent;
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

  enum class Wait { Item, Ended, TimedOut };

  // Like receive, but gives up at `deadline`: Item (stored in `out`), Ended when the sender
  // is gone and every item was taken or `stop` fired, TimedOut when the deadline came first.
  template <class Clock, class Duration>
  Wait receive_until(std::chrono::time_point<Clock, Duration> deadline, std::optional<T>& out,
                     std::stop_token stop = {}) {
    if (!state_) return Wait::Ended;
    std::unique_lock lock(state_->mutex);
    bool ready = state_->changed.wait_until(lock, stop, deadline,
                                            [&] { return !state_->items.empty() || !state_->sender_open; });
    if (!ready) return stop.stop_requested() ? Wait::Ended : Wait::TimedOut;
    out = take(lock);
    return out ? Wait::Item : Wait::Ended;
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

// An unbounded channel with any number of senders and one receiver. A send never waits;
// the receiver takes items with try_receive (never waits) or receive (waits).
//
//   auto [tx, rx] = platform::unbounded_channel<Item>();
//   auto tx2 = tx;                      // senders are copied freely
//   tx2.send(item);                     // false once the receiver is gone
//   while (auto item = rx.try_receive()) use(*item);
//
// The channel is closed for the receiver when every sender is gone.
namespace detail {

template <class T>
struct UnboundedState {
  std::mutex mutex;  // guards items, senders and receiver_open
  std::condition_variable_any changed;
  std::deque<T> items;
  std::size_t senders = 1;
  bool receiver_open = true;
};

}  // namespace detail

template <class T>
class UnboundedSender {
 public:
  UnboundedSender() = default;
  explicit UnboundedSender(std::shared_ptr<detail::UnboundedState<T>> state) : state_(std::move(state)) {}
  UnboundedSender(const UnboundedSender& other) : state_(other.state_) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  UnboundedSender& operator=(const UnboundedSender& other) {
    if (this != &other) *this = UnboundedSender(other);
    return *this;
  }
  UnboundedSender(UnboundedSender&& other) noexcept : state_(std::move(other.state_)) {}
  UnboundedSender& operator=(UnboundedSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~UnboundedSender() { close(); }

  // Queues the item. False (the item is dropped) when the receiver is gone.
  bool send(T item) {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_open) return false;
      state_->items.push_back(std::move(item));
    }
    state_->changed.notify_all();
    return true;
  }

  // Drops this sender; the receiver sees the end once the last one is gone.
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      --state_->senders;
    }
    state_->changed.notify_all();
    state_.reset();
  }

 private:
  std::shared_ptr<detail::UnboundedState<T>> state_;
};

template <class T>
class UnboundedReceiver {
 public:
  UnboundedReceiver() = default;
  explicit UnboundedReceiver(std::shared_ptr<detail::UnboundedState<T>> state) : state_(std::move(state)) {}
  UnboundedReceiver(UnboundedReceiver&&) noexcept = default;
  UnboundedReceiver& operator=(UnboundedReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~UnboundedReceiver() { close(); }

  // The next item if one is waiting; none otherwise.
  std::optional<T> try_receive() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    return take();
  }

  // The next item, waiting for it. None when every sender is gone and every item was
  // taken, or when `stop` fired first.
  std::optional<T> receive(std::stop_token stop = {}) {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, stop, [&] { return !state_->items.empty() || state_->senders == 0; });
    return take();
  }

  // Ends the receiving side: every later send returns false.
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_open = false;
      state_->items.clear();
    }
    state_.reset();
  }

 private:
  std::optional<T> take() {
    if (state_->items.empty()) return std::nullopt;
    std::optional<T> out(std::move(state_->items.front()));
    state_->items.pop_front();
    return out;
  }

  std::shared_ptr<detail::UnboundedState<T>> state_;
};

template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded_channel() {
  auto state = std::make_shared<detail::UnboundedState<T>>();
  return {UnboundedSender<T>(state), UnboundedReceiver<T>(state)};
}

}  // namespace platform
