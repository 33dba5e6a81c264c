#pragma once
// Busy keys (platform::KeyBusy) met by work that holds a connection, and who waits for them.
// Where the caller takes them (a handler: the router runs it again off the slots once the key is
// free; deferred work: it is queued again by the key), a busy key is thrown on; elsewhere (a
// task, a test) the code that met it waits for the key off its connection and runs again.
// Work that answers its own failures (a tool call) can still tell a busy key from other
// failures: Transaction::hold_key notes the last one this thread met.

#include <optional>
#include <stop_token>
#include <string>

#include "platform/key_lock.hpp"

namespace platform::key_locks {

// Waits until the key could be taken in `mode`, without queueing on it or taking it (a queued
// waiter would make every Transaction::hold_key of the key fail until the queue empties); false
// once `stop` fired.
bool wait_free(const std::string& key, KeyMode mode, std::stop_token stop);

void note_met(const KeyBusy& busy);
// The key noted last on this thread, taken out (none since the last take).
std::optional<KeyBusy> take_met();

// For its life, busy keys met on this thread go to the caller.
class BusyKeysToCaller {
 public:
  BusyKeysToCaller();
  BusyKeysToCaller(const BusyKeysToCaller&) = delete;
  BusyKeysToCaller& operator=(const BusyKeysToCaller&) = delete;
  ~BusyKeysToCaller();

 private:
  bool was_;
};
bool busy_keys_go_to_caller();

}  // namespace platform::key_locks
