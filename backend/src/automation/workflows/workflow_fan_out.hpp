#pragma once
// How a workflow run works through many inputs: one task per input, one after another or
// several at once as the run's concurrency mode says. Row tasks of template-chain steps go
// through dispatch_with_concurrency; agent-mode rows and file batches run their own loops
// over the same pieces: a permit-holding task, collect_join_set and CancelGuard.

#include <boost/json/value.hpp>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "abort_handles.hpp"
#include "models/workflows/workflow_specs.hpp"
#include "platform/task_group.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::services::unified_workflow_run_service {

// One input combination of a template-chain step: row objects by alias.
using RowCombination = std::map<std::string, boost::json::value>;

// What one row task of a template-chain step made of its combination.
struct RowOutcome {
  std::variant<boost::json::value, std::string> result;  // the produced values, or an error text
  RowCombination row;                                    // the combination, handed back unchanged
};

// The work of one row: a copyable function that every task calls with its own combination
// and the stop token of the run (or of its task group).
using RowTask = std::function<RowOutcome(const RowCombination& row, std::stop_token stop)>;

// Runs `task` once per combination by `mode` and returns the outcomes: in input order when
// sequential, in finish order in the parallel modes. A bounded mode runs at most `max` rows at
// once (0 counts as 1); an unbounded one starts them all (the task group still caps live
// threads). Never fails: a row's failure is its result, and a task that threw is logged and
// left out. When `stop` fires no further row starts; rows already running get the stop too.
std::vector<RowOutcome> dispatch_with_concurrency(const std::vector<RowCombination>& rows,
                                                  const models::workflow::ConcurrencyMode& mode,
                                                  const RowTask& task, std::stop_token stop = {});

// Logs a member of a fan-out that did not return: warning "workflow row task failed".
void log_lost_row_task(const platform::LostMember& lost);

// Waits for every member of `set` and returns what they returned, in the order they finished;
// a member that threw adds nothing and is logged.
template <class T>
std::vector<T> collect_join_set(platform::TaskGroup<T>& set) {
  std::vector<T> out;
  out.reserve(set.size());
  while (auto joined = set.join_next()) {
    if (auto* value = std::get_if<T>(&*joined))
      out.push_back(std::move(*value));
    else
      log_lost_row_task(std::get<platform::LostMember>(*joined));
  }
  return out;
}

// A task body that holds `permit` while `inner` runs and gives it back as soon as `inner` has
// finished (returned or thrown), yielding what `inner` returned.
template <class F>
auto with_permit(platform::Permit permit, F inner) {
  return [held = std::make_shared<platform::Permit>(std::move(permit)),
          inner = std::move(inner)](std::stop_token stop) mutable {
    struct Release {
      platform::Permit& p;
      ~Release() { p.release(); }
    } release{*held};
    return inner(stop);
  };
}

// Keeps an agent session's stop source registered while the session runs: on destruction the
// entry under the session id goes, but only while it is still this session's own (an entry a
// stop request took, or a newer session's, is left alone). Never stops anything itself.
class CancelGuard {
 public:
  CancelGuard(std::shared_ptr<AbortHandles> handles, const platform::Uuid& key, std::stop_source source)
      : handles_(std::move(handles)), key_(key), source_(std::move(source)) {}
  CancelGuard(const CancelGuard&) = delete;
  CancelGuard& operator=(const CancelGuard&) = delete;
  ~CancelGuard() {
    if (handles_) handles_->remove_if_same(key_, source_);
  }

 private:
  std::shared_ptr<AbortHandles> handles_;
  platform::Uuid key_;
  std::stop_source source_;
};

}  // namespace zarvo_backend::services::unified_workflow_run_service
