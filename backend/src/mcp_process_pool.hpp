#pragma once
// The pool of running stdio MCP server processes as conversations use it: a conversation
// holds the servers it keeps warm, and releases them when it is archived. Until the pool
// runs processes, McpHoldRegistry keeps only the holds, in memory.

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "platform/uuid.hpp"

namespace zarvo_backend {

class McpProcessPool {
 public:
  virtual ~McpProcessPool() = default;
  // Keeps exactly these servers held for the conversation, releasing its other holds.
  virtual void set_conversation_activations(const platform::Uuid& conversation_id,
                                            const std::vector<platform::Uuid>& server_ids) = 0;
  // Removes the conversation from the holders of every server and stamps each release.
  virtual void release_conversation(const platform::Uuid& conversation_id) = 0;
};

class McpHoldRegistry : public McpProcessPool {
 public:
  void set_conversation_activations(const platform::Uuid& conversation_id,
                                    const std::vector<platform::Uuid>& server_ids) override {
    std::lock_guard lock(mutex_);
    std::set<platform::Uuid> keep(server_ids.begin(), server_ids.end());
    for (auto& [server, entry] : entries_)
      if (!keep.contains(server) && entry.holders.erase(conversation_id)) entry.released_at = now();
    for (const auto& server : keep) entries_[server].holders.insert(conversation_id);
  }
  void release_conversation(const platform::Uuid& conversation_id) override {
    std::lock_guard lock(mutex_);
    for (auto& [server, entry] : entries_)
      if (entry.holders.erase(conversation_id)) entry.released_at = now();
  }
  // The conversations holding a server.
  std::set<platform::Uuid> holders(const platform::Uuid& server_id) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(server_id);
    return it == entries_.end() ? std::set<platform::Uuid>{} : it->second.holders;
  }

 private:
  struct Entry {
    std::set<platform::Uuid> holders;
    std::optional<std::chrono::system_clock::time_point> released_at;
  };
  static std::chrono::system_clock::time_point now() { return std::chrono::system_clock::now(); }
  mutable std::mutex mutex_;  // guards entries_
  std::map<platform::Uuid, Entry> entries_;
};

}  // namespace zarvo_backend
