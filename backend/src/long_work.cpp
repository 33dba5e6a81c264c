/*
 * Hands out long-lived executors, each built on the first call of its accessor and returned by
 * reference from then on. Function-local statics make that first call safe across threads. Since
 * every kind has its own limit, a backlog in one takes no running slots from another.
 */
#include "long_work.hpp"

namespace zarvo_backend::long_work {

namespace {

// Never destroyed: detached answers may still post while the process exits.
platform::Executor& make(const char* name, std::size_t max_running) {
  return *new platform::Executor({.name = name, .max_running = max_running});
}

}  // namespace

platform::Executor& mcp_tools() {
  static auto& e = make("mcp tools", 4);
  return e;
}

platform::Executor& imports() {
  static auto& e = make("imports", 4);
  return e;
}

platform::Executor& connectors() {
  static auto& e = make("connectors", 4);
  return e;
}

platform::Executor& searches() {
  static auto& e = make("searches", 4);
  return e;
}

platform::Executor& models() {
  static auto& e = make("models", 8);
  return e;
}

platform::Executor& walks() {
  static auto& e = make("walks", 2);
  return e;
}

platform::Executor& bulk_writes() {
  static auto& e = make("bulk writes", 2);
  return e;
}

// Up to 16 tasks run at once; a seventeenth waits in the queue.
platform::Executor& general() {
  static auto& e = make("general", 16);
  return e;
}

}  // namespace zarvo_backend::long_work
