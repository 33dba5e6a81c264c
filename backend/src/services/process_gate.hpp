#pragma once
// The gate that bounds concurrent LLM and embedding workloads: its settings row and its
// loading at start-up (which marks workloads an earlier process left running as failed).

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>

#include "platform/json.hpp"
#include "platform/pg.hpp"

namespace zarvo_backend::services::process_gate {

struct ProcessGateSettings {
  std::int32_t concurrency_limit = 1;
  bool priority_enabled = true;
  std::int32_t history_ttl_minutes = 30;
  boost::json::value default_row_concurrency;
};
BOOST_DESCRIBE_STRUCT(ProcessGateSettings, (),
                      (concurrency_limit, priority_enabled, history_ttl_minutes, default_row_concurrency))
ZARVO_JSON_RECORD(ProcessGateSettings)

ProcessGateSettings settings_from_row(const platform::pg::Row& row);

// The settings row (id 1). Throws AppError (Database), a missing row included.
ProcessGateSettings get_settings(platform::pg::Pool& pool);

class ProcessGate {
 public:
  // Reads the settings, fails the rows left 'running' or 'stopping' by an earlier
  // process ("Interrupted by server restart"), and makes the permits (at least one).
  // Throws AppError (Database).
  static std::shared_ptr<ProcessGate> load(std::shared_ptr<platform::pg::Pool> pool);

  std::size_t permits() const;
  const ProcessGateSettings& settings_at_load() const { return settings_; }

 private:
  ProcessGate(std::shared_ptr<platform::pg::Pool> pool, ProcessGateSettings settings);

  std::shared_ptr<platform::pg::Pool> pool_;
  ProcessGateSettings settings_;
  mutable std::mutex mutex_;  // guards available_
  std::condition_variable released_;
  std::size_t available_;
};

}  // namespace zarvo_backend::services::process_gate
