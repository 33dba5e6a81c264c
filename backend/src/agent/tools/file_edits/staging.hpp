#pragma once
// What the file tools that propose changes share: the change intent every proposal carries,
// the bounded reading of a text file, the answers as compact JSON, and the staging routine
// that turns a proposed whole-file text into a pending change (merged into the path's
// pending change when there is one) and applies it at once when the call says so.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/loop/effects.hpp"
#include "agent/tool.hpp"
#include "models/filesystem.hpp"

namespace zarvo_backend::agent::tools {

// The largest whole-file text a proposal may stage.
inline constexpr std::size_t kMaxStagedBytes = 262144;
// The largest file a tool reads whole.
inline constexpr std::uint64_t kMaxReadBytes = 2097152;

// Why a change is proposed, as stored with it.
struct ChangeIntent {
  std::string intent;  // trimmed; "(no intent provided)" when absent or blank
  bool self_directed = false;
};
ChangeIntent parse_change_intent(const boost::json::value& args);

// The member `key` when it is a string.
std::optional<std::string> string_arg(const boost::json::value& args, std::string_view key);
// True only when the member `key` is the JSON value true.
bool flag_arg(const boost::json::value& args, std::string_view key);

// The object as compact JSON text with its keys in ascending byte order.
std::string compact_sorted(boost::json::object object);
// An input schema: its keys sorted.
boost::json::value sorted_schema(boost::json::object schema);
// Schema properties: a string, or a boolean defaulting to false, with its description.
boost::json::object string_property(std::string_view description);
boost::json::object flag_property(std::string_view description);
// The one effect of a path tool: `write` or read of the path named by `pointer`.
effects::EffectSchema write_path_effect(std::string_view pointer);
effects::EffectSchema read_path_effect(std::string_view pointer);

// A file read whole, refused above a size cap, never waiting on a pipe or a device.
struct FileBytes {
  enum class Outcome { Read, Missing, TooLarge, NotRegular, Failed };
  Outcome outcome = Outcome::Failed;
  std::string bytes;       // Read
  std::uint64_t size = 0;  // Read and TooLarge
  std::string error;       // Failed and NotRegular: the system's text
};
FileBytes read_file_bytes(const std::string& path, std::uint64_t max_bytes = kMaxReadBytes);
// "File too large: N bytes (max 2097152 bytes)."
std::string too_large_text(std::uint64_t size);

// ---- Text (valid UTF-8 in, characters are Unicode scalar values) -------------------------------

// `text` without its leading Unicode white space.
std::string_view trim_start(std::string_view text);
// The number of characters.
std::size_t char_count(std::string_view text);
// The first `n` characters (all of `text` when it has fewer).
std::string_view first_chars(std::string_view text, std::size_t n);
// The text cut after each line feed, each piece keeping it; a non-empty rest is the last piece.
std::vector<std::string_view> split_after_line_feeds(std::string_view text);
// The folder holding `path`, or `path` itself when it has none.
std::string parent_or_self(const std::string& path);
// The length in bytes of the character that starts at `text[at]`.
std::size_t char_len_at(std::string_view text, std::size_t at);

// ---- Staging -----------------------------------------------------------------------------------

// How a tool reports refusals of the write access checks and which text it stages from.
enum class StagingKind {
  // "write_file": refusals are error results carrying a write-scope hint; the disk text is
  // the snapshot, and the content does not build on a pending proposal.
  WholeFile,
  // "edit_file": error results without hint; the file must exist; the text is built on the
  // pending write's proposal when there is one.
  Edit,
  // "insert_lines", "delete_lines": invalid-input errors; the text is built on the pending
  // proposal, else on the disk text guarded against stale line numbers; a new change is
  // applied at once for a git-tracked file when approval is not required.
  Lines,
};

// What the new text is built from.
struct StagingBase {
  std::string path;                      // the canonical target
  std::string text;                      // the pending proposal or the disk text
  bool from_pending = false;             // true when `text` is the pending proposal
  std::optional<std::string> disk_text;  // the file's text when it was read
};

// The new text with the tool's own keys of the result.
struct NewText {
  std::string text;
  boost::json::object keys;
};
// The new text, or the refusal that ends the call.
using Computed = std::variant<NewText, tool::ToolResult>;

struct StagingPlan {
  StagingKind kind = StagingKind::WholeFile;
  std::string operation;  // "write", "edit", "insert_lines", "delete_lines"
  std::string path_arg;   // the path as the model gave it
  ChangeIntent intent;
  // A refusal of the tool's own argument checks, reported after the write roots check.
  std::optional<tool::ToolResult> early_refusal;
  // Builds the new text from the base.
  std::function<Computed(const StagingBase&)> compute;
};

// Resolves, checks, stages and (when the call says so) applies the plan's change; returns
// the result the model reads. Throws ToolError for the invalid-input and internal failures.
tool::ToolResult stage(const tool::ToolContext& ctx, const StagingPlan& plan);

// The display text of a failed service call: an AppError's, a database error's as the
// database AppError shows it, else the exception's own text.
std::string service_error_text(const std::exception& e);

// True when git counts the file as tracked in the repository of its folder; false when git
// cannot be started or says no.
bool is_git_tracked(const std::string& path);

// The result of an apply made at once by auto-approve.
tool::ToolResult auto_applied_result(const models::filesystem::PendingFilesystemChange& change,
                                     std::string_view operation);

}  // namespace zarvo_backend::agent::tools
