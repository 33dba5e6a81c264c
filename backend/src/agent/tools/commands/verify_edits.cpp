#include "agent/tools/commands/verify_edits.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <boost/json/array.hpp>
#include <chrono>
#include <optional>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "agent/fs_access.hpp"
#include "agent/tools/commands/command_capture.hpp"
#include "agent/tools/commands/command_policy.hpp"
#include "agent/tools/commands/command_runner.hpp"
#include "agent/tools/file_edits/staging.hpp"
#include "agent/tools/files/read_support.hpp"
#include "platform/json.hpp"
#include "platform/path_scope.hpp"
#include "platform/safe_files.hpp"
#include "services/agent_config/user_agent_defaults_service.hpp"
#include "services/conversations/qelmar_project.hpp"

namespace zarvo_backend::agent::tools::verify_edits {

namespace fs = std::filesystem;
namespace json = boost::json;
using tool::ToolError;
using tool::ToolResult;

namespace {

// Something stands at `p` (a link as itself), reached without following a link on the way.
bool marker_exists(const fs::path& p) {
  try {
    return platform::safe_files::stat_path(p.lexically_normal().string()).has_value();
  } catch (const platform::safe_files::Failure&) {
    return false;
  }
}

// A marker file's text; a pipe, device or link in the project counts as absent.
std::optional<std::string> read_text(const fs::path& p) {
  auto file = read_file_bytes(p.string());
  if (file.outcome != FileBytes::Outcome::Read) return std::nullopt;
  return std::move(file.bytes);
}

bool has_key(const json::object& o, std::string_view member, std::string_view key) {
  const auto* v = o.if_contains(member);
  return v && v->is_object() && v->get_object().contains(key);
}

// The command of package.json: its first check-like script, else svelte-check; none.
std::optional<std::string> package_json_command(const fs::path& root) {
  const std::string manager = marker_exists(root / "pnpm-lock.yaml") ? "pnpm"
                              : marker_exists(root / "yarn.lock")    ? "yarn"
                                                                     : "npm";
  auto text = read_text(root / "package.json");
  if (!text) return std::nullopt;
  json::value parsed;
  try {
    parsed = platform::json::parse_value(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const auto* o = parsed.if_object();
  if (!o) return std::nullopt;
  for (std::string_view script : {"check", "typecheck", "type-check", "lint"})
    if (has_key(*o, "scripts", script)) return manager + " run " + std::string(script) + " 2>&1";
  if (has_key(*o, "dependencies", "svelte-check") || has_key(*o, "devDependencies", "svelte-check"))
    return "npx svelte-check 2>&1";
  return std::nullopt;
}

// The time without output after which a check command is stopped.
constexpr std::chrono::seconds kCommandTimeout{120};

constexpr std::string_view kNothingToVerify =
    "Nothing to verify — no compilable project detected (no Cargo.toml / package.json / tsconfig.json / "
    "go.mod / pyproject.toml / build.gradle / pom.xml with a usable checker). Safe to proceed; this is "
    "expected for doc-only changes. If this IS a code project, add a `verify_commands` array to "
    "`.qelmar/project.json` (e.g. {\"verify_commands\": [\"./gradlew compileJava\"]}) and call verify_edits "
    "again.";

// Why a verify command does not run on its own: the program that decides, and the reason's
// text up to "needs the user's approval".
struct Held {
  std::string command;
  std::string binary;
  std::string reason;
};

// The first command that may not run without the user's approval: one the command policy
// holds, or one whose program runs what the project's files choose (package scripts, build
// files) while the user's own allow list does not name it; the agent can write those files.
std::optional<Held> held_command(const std::vector<std::string>& commands, const tool::ToolContext& ctx) {
  const auto [allow, deny] = execute_command::user_command_lists(ctx);
  for (const auto& command : commands) {
    auto decision = execute_command::classify_command(command, allow, deny, ctx.write_roots,
                                                      ctx.require_approval, ctx.auto_approve);
    const std::string binary = decision.deciding_binary.value_or("");
    if (decision.denied)
      return Held{command, binary, fmt::format("`{}` is on the command deny list and", binary)};
    for (const auto& program : execute_command::line_binaries(command))
      if (execute_command::runs_project_code(program) &&
          std::find(allow.begin(), allow.end(), program) == allow.end())
        return Held{
            command, program,
            fmt::format("`{}` runs what the project's own files name (scripts, build files) and", program)};
    if (decision.opaque)
      return Held{command, binary,
                  fmt::format("`{}` runs what cannot be checked before it runs and", binary)};
    if (!decision.run_now)
      return Held{command, binary, fmt::format("`{}` is not on the command allow list and", binary)};
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> detect_verify_commands(const fs::path& root) {
  std::vector<std::string> commands;
  if (marker_exists(root / "Cargo.toml")) commands.emplace_back("cargo check 2>&1");
  if (marker_exists(root / "go.mod")) commands.emplace_back("go vet ./... 2>&1");
  for (auto marker : {"build.gradle", "build.gradle.kts", "settings.gradle", "settings.gradle.kts"})
    if (marker_exists(root / marker)) {
      commands.push_back(std::string(marker_exists(root / "gradlew") ? "./gradlew" : "gradle") +
                         " compileJava 2>&1");
      break;
    }
  if (marker_exists(root / "pom.xml")) commands.emplace_back("mvn -q compile 2>&1");
  if (marker_exists(root / "package.json")) {
    if (auto command = package_json_command(root))
      commands.push_back(std::move(*command));
    else if (marker_exists(root / "tsconfig.json"))
      commands.emplace_back("npx tsc --noEmit 2>&1");
  } else if (marker_exists(root / "tsconfig.json")) {
    commands.emplace_back("npx tsc --noEmit 2>&1");
  }
  if (marker_exists(root / "pyproject.toml"))
    if (auto text = read_text(root / "pyproject.toml")) {
      if (text->find("[tool.ruff") != std::string::npos)
        commands.emplace_back("ruff check . 2>&1");
      else if (text->find("[tool.mypy") != std::string::npos)
        commands.emplace_back("mypy . 2>&1");
    }
  return commands;
}

std::string cut_output(std::string_view output) {
  if (output.size() <= kMaxOutputBytes) return std::string(output);
  std::string out(read_support::utf8_prefix(output, kMaxOutputBytes));
  out += kTruncationMark;
  return out;
}

tool::ToolDefinition VerifyEditsTool::definition() const {
  json::object schema{
      {"type", "object"},
      {"properties",
       json::object{{"working_dir",
                     json::object{{"type", "string"},
                                  {"description",
                                   "Optional: project root directory. Defaults to the first Write Allowlist "
                                   "root."}}}}},
      {"required", json::array()}};
  return {"verify_edits",
          "Verify your recent changes compile and pass type-checking. Call this after editing files to catch "
          "errors early. Uses the verify command from `.qelmar/project.json` if present; otherwise "
          "auto-detects a checker from the project files (Cargo.toml, package.json scripts / svelte-check, "
          "tsconfig.json, go.mod, pyproject.toml).\n\nExamples of what it runs:\n- Rust projects: `cargo "
          "check 2>&1`\n- TypeScript projects: `pnpm run check 2>&1` or `npx tsc --noEmit 2>&1`\n- Go "
          "projects: `go vet ./...`\n\nThe command runs in the project root directory. All output is "
          "returned so you can identify and fix any issues.",
          sorted_schema(std::move(schema))};
}

std::vector<effects::EffectSchema> VerifyEditsTool::effect_schema() const {
  using effects::PathGlobSchema;
  return {effects::EffectSchema{
      effects::EffectSchema::ExecuteCommand{PathGlobSchema{PathGlobSchema::Kind::InWriteAllowlist, {}}}}};
}

ToolResult VerifyEditsTool::call(json::value args, const tool::ToolContext& ctx) const {
  // The project root: `working_dir` when it is a string, else the conversation's default.
  std::optional<std::string> root_arg = string_arg(args, "working_dir");
  if (!root_arg) root_arg = tool::resolve_primary_folder(ctx.scope, ctx.write_roots);
  if (!root_arg)
    return ToolResult::error(
        "No project root configured. Set a Primary Folder in the Scope panel (or add a folder to this "
        "conversation's scope).");
  const auto reached = read_support::reach(fs::path(*root_arg), ctx.write_roots);
  if (reached.inside_link) throw ToolError::invalid_input(read_support::link_refusal(*root_arg));
  if (reached.error != 0)
    throw ToolError::invalid_input(fmt::format("working_dir '{}' does not exist or is not accessible: {}",
                                               *root_arg, read_support::os_error(reached.error)));
  const auto& root = reached.path;
  if (!fs_access::path_under_any_root(root.string(), ctx.write_roots))
    return ToolResult::error(fmt::format(
        "working_dir '{}' is outside the Write Allowlist. The user must add this directory to their "
        "write-allowed roots in Settings → LLM → File access.",
        *root_arg));

  std::optional<services::qelmar_project::ProjectConfig> config;
  try {
    config = services::qelmar_project::load_config(root);
  } catch (const std::runtime_error& e) {
    return ToolResult::error("Failed to read project config: " + ToolError::internal(e.what()).display());
  }
  const bool inferred = !config || config->verify_commands.empty();
  const auto commands = inferred ? detect_verify_commands(root) : config->verify_commands;
  if (commands.empty())
    return ToolResult::success(
        compact_sorted({{"message", kNothingToVerify}, {"passed", true}, {"status", "skipped"}}));

  // The agent can write the project file and the files a checker reads: a command runs on its
  // own only as far as the command policy allows.
  if (auto held = held_command(commands, ctx))
    return ToolResult::error(fmt::format(
        "The verify command `{}` {} was not run: {} needs the user's approval before it runs, so no verify "
        "command ran. Ask the user to run the check themselves, or to allow `{}` in Settings → LLM → "
        "Commands.",
        held->command, inferred ? "detected from the project files" : "from .qelmar/project.json",
        held->reason, held->binary));

  // The checks run in the sandbox, writing only in the write roots, without the network.
  if (auto missing = execute_command::sandbox_unavailable_reason())
    return ToolResult::error(fmt::format(
        "No verify command ran: commands cannot be sandboxed on this machine ({}). Ask the user to run the "
        "check themselves.",
        *missing));
  execute_command::Confinement confinement;
  confinement.write_roots = platform::path_scope::usable_roots(ctx.write_roots);
  if (ctx.db) confinement.hidden_roots = execute_command::hidden_roots(*ctx.db);
  json::array results;
  bool all_passed = true;
  for (const auto& command : commands) {
    auto run = execute_command::run_command_inner(std::nullopt, kCommandTimeout, command, root, nullptr,
                                                  std::nullopt, confinement, ctx.stop);
    const bool passed = run.exit_code == 0;
    all_passed = all_passed && passed;
    results.push_back(json::object{{"command", command},
                                   {"duration_ms", run.duration_ms},
                                   {"exit_code", run.exit_code},
                                   {"passed", passed},
                                   {"stderr", cut_output(run.stderr_text)},
                                   {"stdout", cut_output(run.stdout_text)}});
  }
  json::value note = nullptr;
  if (inferred) note = "No .qelmar/project.json — these checkers were auto-detected from the project files.";
  return ToolResult::success(compact_sorted({{"all_passed", all_passed},
                                             {"inferred", inferred},
                                             {"note", std::move(note)},
                                             {"results", std::move(results)},
                                             {"status", all_passed ? "passed" : "failed"}}));
}

}  // namespace zarvo_backend::agent::tools::verify_edits
