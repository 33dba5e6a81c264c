/*
 * Keeps one process-wide set of database and user pairs behind a mutex, so threads can share it.
 * It lives in memory only, so a restart begins with no user known.
 */
#include "auth/known_users.hpp"

#include <mutex>
#include <string>
#include <unordered_set>

namespace zarvo_backend::auth::known_users {

namespace {

struct KnownSet {
  std::mutex mutex;                      // guards keys
  std::unordered_set<std::string> keys;  // database URL, a blank, the user id
};

KnownSet& known_set() {
  // Built on the first call, which C++ makes safe between threads.
  static KnownSet set;
  return set;
}

std::string key_of(std::string_view database_url, const platform::Uuid& user) {
  std::string key(database_url);
  // The same user in two databases gives two keys.
  key += ' ';
  key += user.str();
  return key;
}

}  // namespace

bool known(std::string_view database_url, const platform::Uuid& user) {
  auto& set = known_set();
  // Built before locking, which keeps the locked part short.
  const std::string key = key_of(database_url, user);
  std::lock_guard lock(set.mutex);
  return set.keys.contains(key);
}

void remember(std::string_view database_url, const platform::Uuid& user) {
  auto& set = known_set();
  std::string key = key_of(database_url, user);
  std::lock_guard lock(set.mutex);
  set.keys.insert(std::move(key));
}

void forget_all() {
  auto& set = known_set();
  std::lock_guard lock(set.mutex);
  set.keys.clear();
}

}  // namespace zarvo_backend::auth::known_users
