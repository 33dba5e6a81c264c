/*
 * Runs an agent's long-lived commands in the background through the process registry that the tool
 * context carries, which is the state the two tools share. Starting takes a fixed path: context
 * checks, command text, working folder against the write roots, programs against the user's lists,
 * and only then the spawn. With a ready pattern the start also polls the new process's log, line
 * by line, until a match, an exit, the timeout or a stop. The handle in its answer is what the
 * second tool takes to tail the log or stop the process, and it is looked up together with the
 * session id, so both calls need the same session.
 */
#include "agent/tools/commands/background_process.hpp"

#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "agent/background_process.hpp"
#include "agent/fs_access.hpp"
#include "agent/tools/commands/command_policy.hpp"
#include "agent/tools/commands/execute_command.hpp"
#include "agent/tools/file_edits/staging.hpp"
#include "agent/tools/files/read_support.hpp"
#include "platform/text.hpp"
#include "services/agent_config/user_agent_defaults_service.hpp"

namespace zarvo_backend::agent::tools::background_process {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace registry = agent::background_process;
using tool::ToolError;
using tool::ToolResult;

namespace {

constexpr std::string_view kNoSession = "background-process tools require an active agent session";
constexpr std::string_view kNoRegistry =
    "background processes are a local-only desktop feature and aren't available in this deployment";

// The registry of the call, after the two context checks both tools make.
registry::BackgroundProcessRegistry& registry_of(const tool::ToolContext& ctx) {
  // Both tools dereference ctx.session_id later without testing it again, so this check has to
  // come before any other work.
  if (!ctx.session_id) throw ToolError::invalid_input(std::string(kNoSession));
  if (!ctx.background_processes) throw ToolError::invalid_input(std::string(kNoRegistry));
  return *ctx.background_processes;
}

// JSON text has to be UTF-8, while a POSIX path may hold any bytes but NUL.
std::string lossy(const fs::path& path) {
  return platform::text::from_utf8_lossy(path.string());
}

// Takes the state once, so the running flag and the exit code belong to the same moment. An ended
// process without a code is shown with -1.
json::object state_json(registry::ManagedProcess& process) {
  auto state = process.state();
  if (state.running) return {{"status", "running"}};
  return {{"exit_code", state.exit_code.value_or(-1)}, {"status", "exited"}};
}

// "ready_timeout_secs" when it is a non-negative JSON integer, else the default; at most the cap.
std::chrono::seconds ready_timeout(const json::value& args) {
  // Examples: 600 gives 180, while -5, 2.5 or "60" leave the default of 30. A 0 is kept and makes
  // the wait a single pass over the log.
  std::uint64_t secs = kDefaultReadyTimeoutSecs;
  if (const auto* v = args.is_object() ? args.get_object().if_contains("ready_timeout_secs") : nullptr) {
    // Boost.JSON parses an integer as int64 when it fits and as uint64 only above that range, so
    // both kinds have to be accepted.
    if (v->is_uint64())
      secs = v->get_uint64();
    else if (v->is_int64() && v->get_int64() >= 0)
      secs = static_cast<std::uint64_t>(v->get_int64());
  }
  // The cap is applied while the value is still unsigned 64-bit: a huge number becomes 180 here
  // and cannot turn negative in the signed seconds type.
  return std::chrono::seconds(std::min<std::uint64_t>(secs, kMaxReadyTimeoutSecs));
}

// The lines a log gains, read from where the previous pass stopped.
class NewLines {
 public:
  // The log the program made in its own private folder; never waited on, were a pipe put there.
  explicit NewLines(const fs::path& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)) {}
  ~NewLines() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time and would share its read offset.
  NewLines(const NewLines&) = delete;
  NewLines& operator=(const NewLines&) = delete;

  // Calls `line` for every complete line written since the last call (a line longer than
  // the cap in pieces of the cap); with `at_end`, for an unfinished last line too. Stops
  // early when `line` returns true, and then returns true.
  template <class F>
  bool each(bool at_end, F&& line) {
    char buffer[65536];
    // Reads to the present end of the file. The descriptor keeps its offset, so the next call goes
    // on with the first byte not yet read. If the log could not be opened, each call simply finds
    // no lines, and the wait then ends by exit, timeout or stop.
    for (;;) {
      ssize_t n = fd_ < 0 ? 0 : ::read(fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        if (buffer[i] == '\n') {
          // Returning here drops what is left in the buffer, although the descriptor has already
          // moved past it. After a true answer the object therefore cannot be used to read on;
          // wait_for_ready returns at once in that case.
          if (emit(line)) return true;
        } else {
          pending_ += buffer[i];
          // Keeps pending_ bounded when a program writes without newlines. A line of exactly the
          // cap is handed over here, and its newline then hands over an empty line.
          if (pending_.size() >= kMaxReadyLineBytes && emit(line)) return true;
        }
      }
    }
    // Without at_end a partial line stays in pending_: "Star" in one pass and "ted\n" in the next
    // are matched as "Started". At the end no newline will follow, so the rest is matched as it
    // stands.
    return at_end && !pending_.empty() && emit(line);
  }

 private:
  template <class F>
  bool emit(F&& line) {
    // Drops the CR of a CRLF ending, since a pattern that ends in $ would otherwise fail to match
    // the line.
    if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
    // The conversion waits until the whole line or piece is collected, so a multi-byte character
    // split between two reads is put together first.
    const bool done = line(platform::text::from_utf8_lossy(pending_));
    pending_.clear();
    return done;
  }

  // -1 when the open failed; read and close are skipped then.
  int fd_;
  // The raw bytes since the last newline or piece, carried from one call to the next.
  std::string pending_;
};

// A missing or malformed handle is thrown as invalid input. A well-formed handle that matches no
// process is left to the callers, which return an error result.
platform::Uuid parse_handle(const json::value& args) {
  auto text = string_arg(args, "handle");
  if (!text) throw ToolError::invalid_input("missing 'handle'");
  auto id = platform::Uuid::parse(*text);
  if (!id) throw ToolError::invalid_input("'" + *text + "' is not a valid process handle");
  return *id;
}

}  // namespace

ReadyOutcome wait_for_ready(registry::ManagedProcess& process, const re2::RE2& pattern,
                            std::chrono::seconds timeout, std::stop_token stop) {
  // The steady clock keeps the limit right when the wall clock is set during the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Opened at offset 0, so lines written between the start of the process and this call are
  // matched too.
  NewLines lines(process.log_file);
  auto matches = [&](const std::string& line) { return re2::RE2::PartialMatch(line, pattern); };
  std::mutex mutex;  // guards nothing: the wait below only sleeps on the stop token
  std::condition_variable_any wake;
  for (;;) {
    if (lines.each(false, matches)) return {ReadyOutcome::Kind::Ready};
    // The exit code is asked after a pass, and the log is then read once more, because the process
    // may have written its last lines between the two. A process that printed a matching line and
    // then ended is therefore Ready, not Exited.
    if (auto code = process.exit_code()) {
      // What the process wrote before it ended still counts.
      if (lines.each(true, matches)) return {ReadyOutcome::Kind::Ready};
      return {ReadyOutcome::Kind::Exited, *code};
    }
    // Tested after the log pass, so even a zero timeout reads the log once. The sleep below is not
    // shortened to the deadline, so a wait can run over by about one poll interval.
    if (std::chrono::steady_clock::now() >= deadline) return {ReadyOutcome::Kind::TimedOut};
    std::unique_lock lock(mutex);
    // The predicate is always false, so wait_for returns false both after the interval and after a
    // stop; stop_requested() is what tells them apart. The token's part in the wait is to end the
    // sleep at once instead of after up to 250 ms.
    if (wake.wait_for(lock, stop, kReadyPollInterval, [] { return false; }) || stop.stop_requested())
      return {ReadyOutcome::Kind::Stopped};
  }
}

tool::ToolDefinition StartBackgroundProcessTool::definition() const {
  // The maximum comes from the constant, but the description spells out 30 and 180 as text, so a
  // change of either constant has to be made there as well.
  json::object schema{
      {"type", "object"},
      {"properties",
       json::object{
           {"command", string_property("The command to run in the background (e.g. './gradlew bootRun', 'npm "
                                       "run dev').")},
           {"working_dir",
            string_property("Absolute working directory, inside the Write Allowlist. Optional — "
                            "defaults to the conversation's Primary Folder.")},
           {"ready_log_pattern",
            string_property("Optional regex. When given, wait until a log line matches it (or the process "
                            "exits, or timeout) before returning.")},
           {"ready_timeout_secs",
            json::object{{"type", "integer"},
                         {"minimum", 1},
                         {"maximum", kMaxReadyTimeoutSecs},
                         {"description",
                          "How long to wait for ready_log_pattern (default 30, max 180). Ignored without a "
                          "pattern."}}}}},
      {"required", json::array{"command"}}};
  // The status words promised here (ready, exited, timeout) are the ones call() puts in its
  // answer; the two have to change together.
  return {
      "start_background_process",
      "Start a long-running process (a dev server, Spring Boot app, `npm run dev`, a watch build, a "
      "database) that keeps running across turns. Unlike execute_command — which blocks until the command "
      "exits and so can't host a server — this spawns the process in the background, streams its output "
      "to a log file, and returns immediately with a `handle` and `log_path`.\n\nPoll or tail its output "
      "with `background_process(action=\"logs\", handle=...)`, and stop it with "
      "`background_process(action=\"stop\", handle=...)`.\n\nTo confirm the app actually started, pass "
      "`ready_log_pattern` (a regex, e.g. \"Started .* in .* seconds\" for Spring Boot, or "
      "\"Local:\\s+http\" for Vite): the tool waits until a log line matches (status `ready`), the "
      "process exits first (status `exited`, with the crash log — this is how you catch a runtime "
      "config/bind error immediately), or the wait times out (status `timeout`, process left "
      "running).\n\nOnly allowlisted binaries can be started in the background (npm, cargo, ./gradlew, "
      "python, node, ...); anything else must be allowlisted in Settings first.",
      sorted_schema(std::move(schema))};
}

std::vector<effects::EffectSchema> StartBackgroundProcessTool::effect_schema() const {
  using effects::PathGlobSchema;
  // The path refers to the working_dir argument by name, so renaming that property means changing
  // the schema, this pointer and call() together.
  return {effects::EffectSchema{effects::EffectSchema::ExecuteCommand{
      PathGlobSchema{PathGlobSchema::Kind::FromInput, "/working_dir"}}}};
}

ToolResult StartBackgroundProcessTool::call(json::value args, const tool::ToolContext& ctx) const {
  auto& processes = registry_of(ctx);
  auto command = string_arg(args, "command");
  if (!command) throw ToolError::invalid_input("missing 'command'");
  // A program's arguments end at a NUL: the shell would run less than the policy read.
  if (command->find('\0') != std::string::npos) throw ToolError::invalid_input("'command' holds a NUL byte");
  std::optional<std::string> folder = string_arg(args, "working_dir");
  // The fallback folder gets no exemption: it passes through the same link, existence and
  // write-root checks as a folder given in the call.
  if (!folder) folder = tool::resolve_primary_folder(ctx.scope, ctx.write_roots);
  if (!folder)
    throw ToolError::invalid_input(
        "no 'working_dir' given and this conversation has no Primary Folder — set one in the Scope panel or "
        "pass an absolute working_dir inside the Write Allowlist.");
  const auto reached = read_support::reach(fs::path(*folder), ctx.write_roots);
  if (reached.inside_link) throw ToolError::invalid_input(read_support::link_refusal(*folder));
  if (reached.error != 0)
    throw ToolError::invalid_input(fmt::format("working_dir '{}' does not exist or is not accessible: {}",
                                               *folder, read_support::os_error(reached.error)));
  // From here on the resolved path is used, so the folder tested against the write roots is the
  // same one handed to the registry. The caller's own text serves only for messages.
  const fs::path& canonical = reached.path;
  if (!fs_access::path_under_any_root(canonical.string(), ctx.write_roots))
    return ToolResult::error(fmt::format("working_dir '{}' is outside the Write Allowlist.", *folder));

  // Only a plain line whose every program is allowed starts: nothing is queued for approval.
  const auto [allow, deny] = execute_command::user_command_lists(ctx);
  // A line from which no program can be read has nothing to compare with the lists, so it is
  // refused before classification.
  if (execute_command::line_binaries(*command).empty())
    return ToolResult::error(
        "Could not identify a clear binary to run; background start requires one allowlisted binary.");
  auto decision = execute_command::classify_command(*command, allow, deny, ctx.write_roots, true, false);
  // Anything short of permission to run now is a refusal here, including a command that is merely
  // not on the allowlist.
  if (!decision.run_now)
    return ToolResult::error(
        fmt::format("Background processes only start allowlisted binaries; `{}` is not allowlisted (or is "
                    "denylisted). Add "
                    "it in Settings → Agent → Command allowlist, or start it with execute_command. Resumable "
                    "pre-approval for background start is not yet wired (ADR-0060).",
                    decision.deciding_binary.value_or("")));

  // Shared ownership keeps the object, with its log path and exit code, alive for the rest of this
  // call, whatever the registry does with its own entry meanwhile.
  std::shared_ptr<registry::ManagedProcess> process;
  try {
    // Without a database there are no hidden roots to pass. The lookup sits inside the try, so its
    // failure is reported as an internal error and nothing is started.
    const auto hidden = ctx.db ? execute_command::hidden_roots(*ctx.db) : std::vector<std::string>{};
    process = processes.start(*command, canonical, *ctx.session_id, ctx.agent_shell, ctx.write_roots, hidden);
  } catch (const std::exception& e) {
    throw ToolError::internal(e.what());
  }
  // Started in the sandbox, writing only in the write roots, without the network.
  json::object result{{"command", *command},
                      {"handle", process->id.str()},
                      {"log_path", lossy(process->log_file)},
                      {"working_dir", lossy(canonical)},
                      {"sandboxed", true},
                      {"network", false}};
  auto pattern_text = string_arg(args, "ready_log_pattern");
  // Without a pattern nothing is waited for: "started" says only that the process was spawned, and
  // the tail may still be empty.
  if (!pattern_text) {
    result["log_tail"] = registry::read_log_tail(process->log_file, kStartTailBytes, std::nullopt);
    result["status"] = "started";
    result["message"] =
        "Process started in the background. Poll its output with background_process action=\"logs\", "
        "handle=<handle>. Stop it with action=\"stop\".";
    return ToolResult::success(compact_sorted(std::move(result)));
  }

  re2::RE2::Options options;
  // RE2 would otherwise write a bad pattern to its own error log; the text of the error goes to
  // the caller instead.
  options.set_log_errors(false);
  const re2::RE2 pattern(*pattern_text, options);
  if (!pattern.ok()) throw ToolError::invalid_input("invalid ready_log_pattern regex: " + pattern.error());
  const auto timeout = ready_timeout(args);
  result["log_tail"] = registry::read_log_tail(process->log_file, kLogTailBytes, std::nullopt);
  const auto outcome = wait_for_ready(*process, pattern, timeout, ctx.stop);
  switch (outcome.kind) {
    case ReadyOutcome::Kind::Ready:
      result["status"] = "ready";
      result["message"] =
          "Process is up — a log line matched the ready pattern. It keeps running; tail it with "
          "background_process action=\"logs\", stop it with action=\"stop\".";
      break;
    case ReadyOutcome::Kind::Exited:
      // Read again because the lines that explain the exit were most likely written during the
      // wait, after the earlier tail was taken.
      result["log_tail"] = registry::read_log_tail(process->log_file, kLogTailBytes, std::nullopt);
      result["exit_code"] = outcome.exit_code;
      result["status"] = "exited";
      result["message"] =
          "Process exited before becoming ready — see log_tail for the failure (this is where a runtime "
          "config/bind error shows up).";
      break;
    // Both end only the wait. Nothing here stops the process, so it keeps running and its handle
    // stays in the answer.
    case ReadyOutcome::Kind::TimedOut:
    case ReadyOutcome::Kind::Stopped:
      result["status"] = "timeout";
      result["message"] = fmt::format(
          "No log line matched the ready pattern within {}s; the process is still running. Tail it with "
          "background_process action=\"logs\" to see progress.",
          timeout.count());
      break;
  }
  return ToolResult::success(compact_sorted(std::move(result)));
}

tool::ToolDefinition BackgroundProcessTool::definition() const {
  json::object schema{
      {"type", "object"},
      {"properties",
       json::object{{"action", json::object{{"type", "string"},
                                            {"enum", json::array{"list", "logs", "stop"}},
                                            {"description", "What to do."}}},
                    {"handle", string_property("Process handle. Required for logs and stop.")},
                    {"filter", string_property("For logs: keep only log lines containing this substring.")}}},
      {"required", json::array{"action"}}};
  // The "~16 KB" stands for kLogTailBytes and has to follow it if that changes.
  return {"background_process",
          "Inspect or control background processes started with start_background_process. Actions:\n- "
          "`list`: every background process this conversation started, with its run state (running / "
          "exited+code) and age.\n- `logs`: tail a process's log (last ~16 KB); pass `filter` to keep only "
          "lines containing a substring (e.g. \"ERROR\").\n- `stop`: terminate a process and free its "
          "slot.\n\n`logs` and `stop` require `handle` (from start_background_process or list).",
          sorted_schema(std::move(schema))};
}

std::vector<effects::EffectSchema> BackgroundProcessTool::effect_schema() const {
  using effects::PathGlobSchema;
  // This tool takes no path argument, only a handle, so its effect is declared for the write
  // allowlist as a whole.
  return {effects::EffectSchema{
      effects::EffectSchema::ExecuteCommand{PathGlobSchema{PathGlobSchema::Kind::InWriteAllowlist, {}}}}};
}

ToolResult BackgroundProcessTool::call(json::value args, const tool::ToolContext& ctx) const {
  auto& processes = registry_of(ctx);
  auto action = string_arg(args, "action");
  if (!action) throw ToolError::invalid_input("missing 'action' (list|logs|stop)");
  if (*action == "list") {
    json::array list;
    // One reading serves the whole list, so the ages compare with each other. They are cut to
    // whole seconds: 59.9 s is shown as 59.
    const auto now = std::chrono::steady_clock::now();
    for (const auto& process : processes.list_for_session(*ctx.session_id))
      list.push_back(json::object{
          {"age_secs", std::chrono::duration_cast<std::chrono::seconds>(now - process->started_at).count()},
          {"command", process->command},
          {"handle", process->id.str()},
          {"log_path", lossy(process->log_file)},
          {"started_unix", process->started_unix},
          {"state", state_json(*process)},
          {"working_dir", lossy(process->working_dir)}});
    // Taken before the array is moved into the answer.
    const auto count = list.size();
    return ToolResult::success(compact_sorted({{"count", count}, {"processes", std::move(list)}}));
  }
  if (*action == "logs") {
    const auto id = parse_handle(args);
    auto process = processes.get(id, *ctx.session_id);
    if (!process) return ToolResult::error("no background process with handle " + id.str() + ".");
    const auto filter = string_arg(args, "filter");
    // The tail comes from the log file, so it does not depend on the process still running.
    // Without a filter the lines are not narrowed.
    auto tail = registry::read_log_tail(process->log_file, kLogTailBytes, filter);
    return ToolResult::success(compact_sorted(
        {{"handle", id.str()}, {"log_tail", std::move(tail)}, {"state", state_json(*process)}}));
  }
  if (*action == "stop") {
    const auto id = parse_handle(args);
    // False need not mean a mistyped handle, as the message says: the process may have been there
    // earlier and be gone now.
    if (!processes.stop(id, *ctx.session_id))
      return ToolResult::error("no background process with handle " + id.str() +
                               " (it may have been stopped or reaped).");
    return ToolResult::success(compact_sorted({{"handle", id.str()}, {"status", "stopped"}}));
  }
  // The action is compared here exactly and with case, whatever the schema's enum says, so "Stop"
  // ends up here too.
  throw ToolError::invalid_input("unknown action '" + *action + "' — expected list, logs, or stop");
}

}  // namespace zarvo_backend::agent::tools::background_process
