/*
 * Works out which check commands suit a project and shortens long command output. Detection looks
 * at marker files directly in the root folder, runs nothing itself, and appends commands in a
 * fixed order, so a repository with several languages gets several. package.json is parsed to
 * choose a script, while pyproject.toml is searched as plain text. An empty list means that no
 * marker led to a command.
 */
#include "agent/tools/verify_edits.hpp"

#include <fstream>
#include <optional>
#include <sstream>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "agent/tools/read_support.hpp"
#include "platform/json.hpp"

namespace zarvo_backend::agent::tools::verify_edits {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// symlink_status does not follow links, so a link whose target is missing counts as present, and
// so does a directory. A lookup error counts as absent.
bool marker_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec)) && !ec;
}

std::optional<std::string> read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  // For an empty file nothing is inserted and s goes into a failed state, but s is not tested, so
  // the result is an empty string and not nullopt.
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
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
  // The order of this list decides, not the order in the file: with both lint and typecheck
  // defined in a pnpm project, the result is "pnpm run typecheck 2>&1".
  for (std::string_view script : {"check", "typecheck", "type-check", "lint"})
    if (has_key(*o, "scripts", script)) return manager + " run " + std::string(script) + " 2>&1";
  if (has_key(*o, "dependencies", "svelte-check") || has_key(*o, "devDependencies", "svelte-check"))
    return "npx svelte-check 2>&1";
  return std::nullopt;
}

}  // namespace

std::vector<std::string> detect_verify_commands(const fs::path& root) {
  std::vector<std::string> commands;
  // In each command 2>&1 sends the error stream into standard output, so diagnostics and normal
  // output arrive as one text.
  if (marker_exists(root / "Cargo.toml")) commands.emplace_back("cargo check 2>&1");
  if (marker_exists(root / "go.mod")) commands.emplace_back("go vet ./... 2>&1");
  for (auto marker : {"build.gradle", "build.gradle.kts", "settings.gradle", "settings.gradle.kts"})
    if (marker_exists(root / marker)) {
      // The project's own wrapper is preferred to an installed gradle. The break keeps a project
      // with both a build and a settings file from getting the command twice.
      commands.push_back(std::string(marker_exists(root / "gradlew") ? "./gradlew" : "gradle") +
                         " compileJava 2>&1");
      break;
    }
  if (marker_exists(root / "pom.xml")) commands.emplace_back("mvn -q compile 2>&1");
  if (marker_exists(root / "package.json")) {
    // tsc is the fallback when package.json gives no command. When it does give one, tsconfig.json
    // is not looked at, so the two files together add at most one command.
    if (auto command = package_json_command(root))
      commands.push_back(std::move(*command));
    else if (marker_exists(root / "tsconfig.json"))
      commands.emplace_back("npx tsc --noEmit 2>&1");
  } else if (marker_exists(root / "tsconfig.json")) {
    commands.emplace_back("npx tsc --noEmit 2>&1");
  }
  if (marker_exists(root / "pyproject.toml"))
    if (auto text = read_text(root / "pyproject.toml")) {
      // The missing closing bracket is needed: "[tool.ruff" also finds "[tool.ruff.lint]". Ruff
      // wins when both tools are configured.
      if (text->find("[tool.ruff") != std::string::npos)
        commands.emplace_back("ruff check . 2>&1");
      else if (text->find("[tool.mypy") != std::string::npos)
        commands.emplace_back("mypy . 2>&1");
    }
  return commands;
}

std::string cut_output(std::string_view output) {
  // Output of exactly kMaxOutputBytes stays whole. The mark is added after the cut and is not
  // counted against the limit.
  if (output.size() <= kMaxOutputBytes) return std::string(output);
  std::string out(read_support::utf8_prefix(output, kMaxOutputBytes));
  out += kTruncationMark;
  return out;
}

}  // namespace zarvo_backend::agent::tools::verify_edits
