/*
 * Loads the gate's settings row, clears up workload rows left over from an earlier run and creates
 * the gate with its starting number of permits. ProcessGate::load() is the way in, because the
 * constructor is private.
 */
#include "services/process_gate.hpp"

#include <boost/json.hpp>

#include "error.hpp"
#include "platform/json_record.hpp"

namespace zarvo_backend::services::process_gate {

namespace pg = platform::pg;

ZARVO_JSON_RECORD_IMPL(ProcessGateSettings)

ProcessGateSettings settings_from_row(const pg::Row& row) {
  ProcessGateSettings s;
  s.concurrency_limit = row.get<std::int32_t>("concurrency_limit");
  s.priority_enabled = row.get<bool>("priority_enabled");
  s.history_ttl_minutes = row.get<std::int32_t>("history_ttl_minutes");
  s.default_row_concurrency = boost::json::parse(row.get<std::string>("default_row_concurrency"));
  return s;
}

ProcessGateSettings get_settings(pg::Pool& pool) {
  try {
    return settings_from_row(pool.exec("SELECT concurrency_limit, priority_enabled, history_ttl_minutes, "
                                       "default_row_concurrency FROM process_gate_settings WHERE id = 1")
                                 .one());
  } catch (const pg::Error& e) {
    throw error::AppError::database(e);
  }
}

// The limit is raised to 1 before the cast, as a negative value would become a huge unsigned
// count: 0 or -3 gives one permit, 4 gives four. settings_ keeps the stored limit, and must stay
// declared before available_, which is computed from it.
ProcessGate::ProcessGate(std::shared_ptr<pg::Pool> pool, ProcessGateSettings settings)
    : pool_(std::move(pool)),
      settings_(std::move(settings)),
      available_(static_cast<std::size_t>(std::max<std::int32_t>(1, settings_.concurrency_limit))) {}

// Must run before this process starts any workload, because the UPDATE fails each running row,
// whoever started it. The settings come first, so a failed read leaves the rows untouched.
std::shared_ptr<ProcessGate> ProcessGate::load(std::shared_ptr<pg::Pool> pool) {
  ProcessGateSettings settings = get_settings(*pool);
  try {
    pool->exec(
        "UPDATE processes SET status = 'failed', stopped_at = now(), error = 'Interrupted by server restart' "
        "WHERE status IN ('running', 'stopping')");
  } catch (const pg::Error& e) {
    throw error::AppError::database(e);
  }
  return std::shared_ptr<ProcessGate>(new ProcessGate(std::move(pool), std::move(settings)));
}

std::size_t ProcessGate::permits() const {
  std::lock_guard lock(mutex_);
  return available_;
}

}  // namespace zarvo_backend::services::process_gate
