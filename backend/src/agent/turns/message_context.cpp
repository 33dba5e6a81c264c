/*
 * Turns what a user attached to or invoked in a message into conversation entries the model reads
 * as if it had made the tool calls itself. inject_message_context runs the individual injections
 * in a fixed order. Each one loads its data, checks it and appends to the shared ConversationState
 * through push_call (a call and its result) or push_note (a user note). Paths go through resolve
 * and a check against the read roots before any content is read, while database lookups carry the
 * user's id. An item that cannot be loaded is usually logged and dropped, so the other injections
 * still run.
 */
#include "agent/turns/message_context.hpp"

#include <fmt/format.h>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <filesystem>
#include <limits>
#include <sstream>

#include "agent/code/code_outline.hpp"
#include "agent/context/change_log_block.hpp"
#include "agent/context/context_blocks.hpp"
#include "agent/fs_access.hpp"
#include "agent/tools/file_edits/staging.hpp"
#include "agent/tools/files/list_directory.hpp"
#include "agent/tools/files/read_support.hpp"
#include "agent/turns/chat_turn.hpp"
#include "agent/turns/conversation_context.hpp"
#include "agent/types.hpp"
#include "error.hpp"
#include "models/workflows/orchestration_templates.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/pg.hpp"
#include "platform/safe_files.hpp"
#include "platform/text.hpp"
#include "services/agent_config/user_skill_service.hpp"
#include "services/entities/entity_type_service.hpp"
#include "services/review/pending_filesystem_change_service.hpp"
#include "services/rows/entity_row_service.hpp"
#include "services/search/rag_search_service.hpp"
#include "services/workflows/unified_workflow_service.hpp"

namespace zarvo_backend::agent::turns {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace pg = platform::pg;
namespace log = platform::log;
namespace llm = zarvo_llm_core::types;
using error::AppError;
using platform::Uuid;

namespace {

constexpr std::string_view kTarget = "zarvo_backend::agent::turns";

// Appends the assistant's call and then its result, in that order, both built by make_pair from
// the same id. Leaving is_error unset makes no statement about success; the deflected protocol
// start is the one caller that sets it.
void push_call(ConversationState& state, std::string id, std::string name, json::object input,
               std::string text, std::optional<bool> is_error = std::nullopt) {
  // Sorting works on a json::value, so the object is wrapped here and unwrapped again for
  // make_pair. The stored input then has the same key order however the caller listed its keys.
  json::value sorted(std::move(input));
  platform::json::sort_keys(sorted);
  auto [call, result] = zarvo_backend::agent::context_blocks::make_pair(
      std::move(id), std::move(name), std::move(text), is_error, std::move(sorted.as_object()));
  state.push_message_with_id(std::move(call), 0, std::nullopt);
  state.push_message_with_id(std::move(result), 0, std::nullopt);
}

// For context that answers no tool call: the outcomes of changes and commands the user has already
// decided on.
void push_note(ConversationState& state, std::string text) {
  state.push_message_with_id(llm::Message::user(text), 0, std::nullopt);
}

// The record as indented JSON with sorted keys; "{}" when it cannot be written.
std::string pretty_record(json::value record) {
  // The record is taken by value, so sorting its keys leaves the caller's data alone.
  try {
    platform::json::sort_keys(record);
    return platform::json::to_string_pretty(record);
  } catch (const std::exception&) {
    return "{}";
  }
}

// `keys` of `from`, in a new object.
json::object pick(const json::object& from, std::initializer_list<std::string_view> keys) {
  // A key that `from` lacks is left out rather than written as null. The values are copied, so the
  // result does not depend on `from` staying alive.
  json::object out;
  for (auto key : keys)
    if (const auto* v = from.if_contains(key)) out[key] = *v;
  return out;
}

// File names are raw bytes and need not be valid UTF-8, but JSON and the model's text do. This
// form is for display and the root check; files are opened through the fs::path itself.
std::string path_text(const fs::path& path) {
  return platform::text::from_utf8_lossy(path.native());
}

// The location reached from "/" without following a link ("." and ".." resolved as text); for
// a link that leads out of `roots`, where it leads (which the roots then refuse); the error text
// when there is none.
std::variant<fs::path, std::string> resolve(const std::string& path, const std::vector<std::string>& roots) {
  std::error_code ec;
  const auto absolute = fs::absolute(path, ec);
  if (ec) return ec.message();
  // The link refusal is tested before the error number, so a path stopped at a link gets that
  // explanation even if an error is set as well.
  auto reached = tools::read_support::reach(absolute, roots);
  if (reached.inside_link) return tools::read_support::link_refusal(path);
  if (reached.error != 0) return platform::safe_files::os_error_text(reached.error);
  return std::move(reached.path);
}

// The whole regular file, or the error text. The open never blocks and takes no pipe, socket
// or device, so an entry swapped after its size was checked cannot hang the message; a file
// that grew past `max_bytes` since then is refused.
std::variant<std::string, std::string> read_whole(const fs::path& path, std::uint64_t max_bytes) {
  // Both alternatives are std::string, so the variant has to be built and read by index: 0 is the
  // content, 1 the error text. Testing by type would not compile.
  try {
    auto file = platform::safe_files::open_regular(path.string());
    // One byte more than the limit is requested so that growth shows up. With a limit of 262144,
    // up to 262145 bytes are read; getting all of them means the file is now too large, while
    // exactly 262144 still passes.
    auto bytes = file.read_up_to(static_cast<std::size_t>(max_bytes) + 1);
    if (bytes.size() > max_bytes)
      return std::variant<std::string, std::string>(std::in_place_index<1>,
                                                    fmt::format("larger than {} bytes", max_bytes));
    return std::variant<std::string, std::string>(std::in_place_index<0>, std::move(bytes));
  } catch (const platform::safe_files::Failure& e) {
    return std::variant<std::string, std::string>(std::in_place_index<1>, e.what());
  }
}

// True where text can be cut without splitting a UTF-8 character. Continuation bytes have the form
// 10xxxxxx, so masking them with 0xC0 gives 0x80. For "é" (C3 A9), offset 0 is a boundary, offset
// 1 is not, and offset 2, the end, is. Offsets past the end give false.
bool on_boundary(std::string_view text, std::uint64_t at) {
  return at == text.size() || (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80);
}

// A pinned entry resolved inside the read roots, with its metadata.
struct Pinned {
  // The path used for file access, kept next to its text form in `resolved`, because converting to
  // text can replace bytes.
  fs::path file;
  std::string resolved;
  platform::safe_files::Stat status;  // of the canonical path itself, no link followed
};

// The metadata of the canonical `file` without following a link, or the error text.
std::variant<platform::safe_files::Stat, std::string> stat_of(const fs::path& file) {
  try {
    // An empty result from stat_path is reported with the system's text for ENOENT, so callers
    // handle a missing entry like any other failure.
    if (auto st = platform::safe_files::stat_path(file.string())) return *st;
    return platform::safe_files::os_error_text(ENOENT);
  } catch (const platform::safe_files::Failure& e) {
    return std::string(e.what());
  }
}

// The entry resolved, checked against the roots and stat'ed; none (logged as a pinned `noun`)
// when any of that fails.
std::optional<Pinned> locate_pinned(const std::string& path, const std::vector<std::string>& read_roots,
                                    std::string_view noun) {
  // Shared by the file and directory pins. Whether the entry is of the right kind is left to the
  // caller, since the two want opposite answers from is_dir.
  auto resolution = resolve(path, read_roots);
  if (auto* error = std::get_if<std::string>(&resolution)) {
    log::warn(kTarget, "pinned {} {} canonicalize failed: {}", noun, path, *error);
    return std::nullopt;
  }
  // The status starts out empty and is filled in at the end; a Pinned is returned only once that
  // has succeeded.
  Pinned pinned{std::get<fs::path>(resolution), path_text(std::get<fs::path>(resolution)), {}};
  // This check comes before stat_of, so no metadata is read here for a path outside the roots. It
  // tests the resolved path, not the one the user sent, which could still hold ".." parts.
  if (!zarvo_backend::agent::fs_access::path_under_any_root(pinned.resolved, read_roots)) {
    log::warn(kTarget, "pinned {} {} is outside allowed_fs_roots; dropping", noun, pinned.resolved);
    return std::nullopt;
  }
  auto status = stat_of(pinned.file);
  if (auto* error = std::get_if<std::string>(&status)) {
    log::warn(kTarget, "pinned {} {} metadata failed: {}", noun, pinned.resolved, *error);
    return std::nullopt;
  }
  pinned.status = std::get<platform::safe_files::Stat>(status);
  return pinned;
}

}  // namespace

// Handles each path on its own: locate it, reject directories and oversized files, read it, probe
// for binary content, then append it as a read_file result. Ids use the index in `paths`, so
// skipped entries leave gaps: if the first of two paths is rejected, the second is still "pin_1".
void inject_pinned_files(ConversationState& state, const std::vector<std::string>& read_roots,
                         const std::vector<std::string>& paths) {
  // Without roots no path could be accepted, so one warning replaces a separate one for each pin.
  if (read_roots.empty()) {
    log::warn(kTarget, "pinned files requested but no allowed_fs_roots configured; dropping pins");
    return;
  }
  for (std::size_t position = 0; position < paths.size(); ++position) {
    const auto& path = paths[position];
    // An empty entry is passed over without a warning but still uses up its position.
    if (path.empty()) continue;
    auto pinned = locate_pinned(path, read_roots, "file");
    if (!pinned) continue;
    const auto& resolved = pinned->resolved;
    // Only directories are turned away here. Pipes, sockets and devices are refused later, when
    // read_whole opens the file.
    if (pinned->status.is_dir) {
      log::warn(kTarget, "pinned path {} is a directory; skipping", resolved);
      continue;
    }
    // Checking the size from the metadata avoids reading a large file at all; read_whole repeats
    // the limit on the bytes it gets. A file of exactly kMaxPinnedFileBytes is accepted.
    const auto size = static_cast<std::uint64_t>(pinned->status.size);
    if (size > kMaxPinnedFileBytes) {
      log::warn(kTarget, "pinned file {} is {} bytes (over {}); skipping", resolved, size,
                kMaxPinnedFileBytes);
      continue;
    }
    auto read = read_whole(pinned->file, kMaxPinnedFileBytes);
    if (read.index() == 1) {
      log::warn(kTarget, "pinned file {} read failed: {}", resolved, std::get<1>(read));
      continue;
    }
    const auto& bytes = std::get<0>(read);
    // substr shortens the probe to the file's length, so small and empty files need no special
    // case. A zero byte beyond the probed part goes unnoticed.
    if (std::string_view(bytes).substr(0, kBinaryProbeBytes).find('\0') != std::string_view::npos) {
      log::warn(kTarget, "pinned file {} appears to be binary; skipping", resolved);
      continue;
    }
    // The bytes become valid UTF-8 only here, after the size and binary checks have seen the raw
    // content.
    push_call(
        state, "pin_" + std::to_string(position), "read_file", json::object{{"path", resolved}},
        fmt::format("File: {} ({} bytes)\n\n{}", resolved, size, platform::text::from_utf8_lossy(bytes)));
    log::info(kTarget, "pinned file injected as synthetic read_file: {} ({} bytes)", resolved, size);
  }
}

// The counterpart for folders: the same location steps, then a listing of at most
// kPinnedDirectoryEntries entries as a list_directory result. Its ids have their own prefix, so
// they cannot clash with those of pinned files in the same message.
void inject_pinned_directories(ConversationState& state, const std::vector<std::string>& read_roots,
                               const std::vector<std::string>& paths) {
  if (read_roots.empty()) {
    log::warn(kTarget, "pinned directories requested but no allowed_fs_roots configured; dropping pins");
    return;
  }
  for (std::size_t position = 0; position < paths.size(); ++position) {
    const auto& path = paths[position];
    if (path.empty()) continue;
    auto pinned = locate_pinned(path, read_roots, "directory");
    if (!pinned) continue;
    const auto& resolved = pinned->resolved;
    if (!pinned->status.is_dir) {
      log::warn(kTarget, "pinned path {} is not a directory; skipping", resolved);
      continue;
    }
    auto listing = zarvo_backend::agent::tools::list_directory::read_and_format_listing(
        pinned->file.string(), kPinnedDirectoryEntries, false);
    // On failure listing.text holds the error message instead of the entries, so it goes to the
    // log and must not be injected.
    if (listing.failed) {
      log::warn(kTarget, "pinned directory {} listing failed: {}", resolved, listing.text);
      continue;
    }
    push_call(state, "pindir_" + std::to_string(position), "list_directory", json::object{{"path", resolved}},
              std::move(listing.text));
    log::info(kTarget, "pinned directory injected as synthetic list_directory: {}", resolved);
  }
}

// Finds the symbol by outlining the whole file again and matching on its name, so the excerpt
// reflects the file as it is now. If any step fails, the symbol is dropped with a warning.
void inject_invoked_symbol(ConversationState& state, const std::vector<std::string>& read_roots,
                           const InvokedSymbol& symbol, std::size_t position) {
  auto resolution = resolve(symbol.file_path, read_roots);
  if (auto* error = std::get_if<std::string>(&resolution)) {
    log::warn(kTarget, "invoked symbol path {} canonicalize failed: {}; dropping", symbol.file_path, *error);
    return;
  }
  // A reference into `resolution`, which therefore has to stay alive and unchanged for the rest of
  // the function.
  const auto& file = std::get<fs::path>(resolution);
  const auto resolved = path_text(file);
  if (!zarvo_backend::agent::fs_access::path_under_any_root(resolved, read_roots)) {
    log::warn(kTarget, "invoked symbol path {} outside allowed roots; dropping", resolved);
    return;
  }
  // A symbol's file is read whole: only a regular file (a pipe would never end), and files
  // past the file tools' read cap stay unread.
  const auto status = stat_of(file);
  // `st` is null when stat_of returned an error text. The one branch covers both that case and an
  // entry that is not a regular file, and picks the matching reason for the log.
  if (const auto* st = std::get_if<platform::safe_files::Stat>(&status); !st || !st->is_regular) {
    log::warn(kTarget, "invoked symbol read {} failed: {}; dropping", resolved,
              st ? std::string("not a regular file") : std::get<std::string>(status));
    return;
  }
  const auto size = static_cast<std::uint64_t>(std::get<platform::safe_files::Stat>(status).size);
  if (size > zarvo_backend::agent::tools::kMaxReadBytes) {
    log::warn(kTarget, "invoked symbol file {} is {} bytes (over {}); dropping", resolved, size,
              zarvo_backend::agent::tools::kMaxReadBytes);
    return;
  }
  auto read = read_whole(file, zarvo_backend::agent::tools::kMaxReadBytes);
  if (read.index() == 1) {
    log::warn(kTarget, "invoked symbol read {} failed: {}; dropping", resolved, std::get<1>(read));
    return;
  }
  // The outline's byte offsets refer to this converted text, not to the bytes on disk. Replacing
  // invalid bytes can change the length, so the excerpt must be cut from the same string.
  const auto text = platform::text::from_utf8_lossy(std::get<0>(read));
  // extension() includes the dot, so ".cpp" becomes "cpp"; a file without an extension keeps the
  // empty string.
  std::string extension = file.extension().native();
  if (!extension.empty()) extension.erase(0, 1);
  if (!platform::text::is_valid_utf8(extension)) extension.clear();
  // This must be a copy: stem() returns a temporary path, and the string_view passed below needs a
  // string that is still alive.
  const auto stem = file.stem().native();
  const auto spans = zarvo_backend::agent::code_outline::symbol_spans_with_name(
      text, extension,
      platform::text::is_valid_utf8(stem) ? std::optional<std::string_view>(stem) : std::nullopt);
  // Points into `spans`. When several symbols share the name, the first in the outline's order is
  // taken.
  const zarvo_backend::agent::code_outline::SymbolSpan* span = nullptr;
  for (const auto& s : spans)
    if (s.name == symbol.name) {
      span = &s;
      break;
    }
  if (!span) {
    log::warn(kTarget, "invoked symbol '{}' not found in {}; dropping", symbol.name, resolved);
    return;
  }
  // Stays empty if the span is reversed, runs past the text or would split a character. The header
  // with the path and line numbers is still injected in that case.
  std::string_view source;
  if (span->start_byte <= span->end_byte && span->end_byte <= text.size() &&
      on_boundary(text, span->start_byte) && on_boundary(text, span->end_byte))
    source = std::string_view(text).substr(span->start_byte, span->end_byte - span->start_byte);
  bool cut = false;
  if (source.size() > kMaxSymbolSourceBytes) {
    // Steps back to the start of a character so the cut leaves valid UTF-8. If a three-byte
    // character starts at offset 24575, offset 24576 is a continuation byte, so `end` drops to
    // 24575 and the character is left out whole.
    std::size_t end = kMaxSymbolSourceBytes;
    while (end > 0 && !on_boundary(source, end)) --end;
    source = source.substr(0, end);
    cut = true;
  }
  // The line range is that of the whole symbol, even when the source was cut.
  std::string result = fmt::format("{} (lines {}-{}, {} {})\n\n{}", resolved, span->start_line,
                                   span->end_line, span->kind, span->name, source);
  if (cut) result += "\n\n… (symbol truncated; use read_file to see the rest)";
  push_call(state, "symbol_inv_" + std::to_string(position), "get_symbol_source",
            json::object{{"path", resolved}, {"symbol", symbol.name}}, std::move(result));
  log::info(kTarget, "symbol '{}' from {} injected as synthetic get_symbol_source", symbol.name, resolved);
}

// Looks the skill up by name for this user and injects its body as a load_skill result. The id and
// the name shown come from the stored skill, not from the text that was typed.
void inject_invoked_skill(ConversationState& state, pg::Pool& pool, const Uuid& user_id,
                          const std::string& name) {
  namespace skills = services::user_skill_service;
  models::skill::Skill skill;
  try {
    skill = skills::get_skill_by_name(pool, user_id, name);
  } catch (const AppError& e) {
    log::warn(kTarget, "invoked skill '{}' lookup failed: {}; dropping", name, e.text());
    return;
  }
  // A body that cannot be resolved does not drop the skill: the call is still injected, with an
  // empty result.
  std::string text;
  try {
    text = skills::resolve_skill_body(skill, skills::allowed_skill_roots(pool, user_id));
  } catch (const AppError&) {
    text.clear();
  }
  push_call(state, "skill_inv_" + skill.skill_id.str(), "load_skill", json::object{{"name", skill.name}},
            std::move(text));
  // The size logged is that of the stored body, because `text` has been moved away by now. It can
  // differ from what was injected.
  log::info(kTarget, "skill '{}' injected as synthetic load_skill ({} bytes)", skill.name,
            skill.body ? skill.body->size() : 0);
}

// Has three outcomes: the protocol starts and its first turn is injected; another one is active
// and the model gets an error result telling it to ask the user; or the start fails otherwise and
// nothing is injected.
void inject_invoked_protocol(ConversationState& state, pg::Pool& pool, const Uuid& user_id,
                             const std::string& name, const ProtocolStarter& protocols) {
  // Built from the conversation, not the protocol, and shared by the success and the deflected
  // result. Only one of the two is pushed in a call.
  const std::string id = "proto_inv_" + state.session_id.str();
  try {
    auto turn = protocols.start(pool, user_id, state.session_id, name);
    push_call(state, id, "start_protocol", json::object{{"name", name}}, std::move(turn));
    log::info(kTarget, "protocol '{}' injected as synthetic start_protocol", name);
    return;
  } catch (const AppError& e) {
    // An unknown name and a protocol without steps are bad requests too, so the message text is
    // what tells an active protocol apart. Rewording that message in a ProtocolStarter would turn
    // the deflection into a plain drop.
    if (e.kind() != AppError::Kind::BadRequest || e.text().find("already active") == std::string::npos) {
      log::warn(kTarget, "invoked protocol '{}' start failed for user {}: {}; dropping", name, user_id.str(),
                e.display());
      return;
    }
  } catch (const std::exception& e) {
    log::warn(kTarget, "invoked protocol '{}' start failed for user {}: {}; dropping", name, user_id.str(),
              e.what());
    return;
  }
  // Used when active_reminder returns nothing or throws, so the model is told about the conflict
  // either way.
  std::string reminder = "A protocol is already active.";
  try {
    if (auto active = protocols.active_reminder(pool, user_id, state.session_id))
      reminder = std::move(*active);
  } catch (const std::exception&) {
    // The plain reminder stands.
  }
  std::string text = "Cannot start protocol \"" + name + "\": another protocol is already active.\n\n" +
                     reminder + "\nThe user typed `protocol/" + name + "`. Ask the user whether to:\n" +
                     "- continue the active protocol from its current step, or\n" +
                     "- abort it (call `abort_protocol`) and start \"" + name + "\" from the beginning.\n" +
                     "Do NOT call `start_protocol` again until the user has chosen.";
  // Marked as an error so the model does not take the protocol as started.
  push_call(state, id, "start_protocol", json::object{{"name", name}}, std::move(text), true);
  log::info(kTarget, "protocol '{}' invocation deflected; another protocol already active", name);
}

// Injects the row as indented JSON under a get_row call, limited to a fixed set of fields.
void inject_invoked_row(ConversationState& state, pg::Pool& pool, const Uuid& user_id, const Uuid& row_id) {
  models::orchestration::CustomEntityRow row;
  try {
    row = services::entity_row_service::get_entity_row(pool, user_id, row_id);
  } catch (const std::exception& e) {
    log::warn(kTarget, "invoked row {} lookup failed for user {}: {}; dropping", row_id.str(), user_id.str(),
              e.what());
    return;
  }
  const auto full = platform::json::write(row);
  // Works as an allow list: a field added to the row model stays out of the conversation until it
  // is named here. The order of the names does not matter, because pretty_record sorts the keys.
  auto record = pick(full.as_object(), {"row_id", "entity_type_id", "data", "field_metadata", "source",
                                        "created_at", "updated_at"});
  push_call(state, "row_inv_" + row_id.str(), "get_row", json::object{{"row_id", row_id.str()}},
            pretty_record(std::move(record)));
  log::info(kTarget, "row {} (entity type {}) injected as synthetic get_row", row_id.str(),
            row.entity_type_id.str());
}

void inject_invoked_entity_type(ConversationState& state, pg::Pool& pool, const Uuid& user_id,
                                const Uuid& entity_type_id) {
  models::orchestration::CustomEntityType type;
  try {
    // The id comes before the user here, while get_entity_row takes the user first. Both are
    // Uuids, so the compiler would not notice a swap.
    type = services::entity_type_service::get_entity_type(pool, entity_type_id, user_id);
  } catch (const std::exception& e) {
    log::warn(kTarget, "invoked entity type {} lookup failed for user {}: {}; dropping", entity_type_id.str(),
              user_id.str(), e.what());
    return;
  }
  // A missing description is written as null, so the key is always present, unlike in pick, which
  // omits missing keys.
  json::object record{
      {"entity_type_id", type.entity_type_id.str()},
      {"name", type.name},
      {"description", type.description ? json::value(*type.description) : json::value(nullptr)},
      {"field_definitions", type.field_definitions}};
  push_call(state, "entity_inv_" + entity_type_id.str(), "get_entity_type",
            json::object{{"entity_type_id", entity_type_id.str()}}, pretty_record(std::move(record)));
  log::info(kTarget, "entity type '{}' ({}) injected as synthetic get_entity_type", type.name,
            entity_type_id.str());
}

void inject_invoked_file_template(ConversationState& state, pg::Pool& pool, const Uuid& user_id,
                                  const Uuid& template_id) {
  std::optional<models::orchestration::FileTemplate> found;
  // Stands when the query succeeds but matches no row; an exception replaces it with its own text.
  // Both cases then share the single warning below.
  std::string failure = "not found";
  try {
    // Filtering on user_id as well makes another user's template look the same as one that does
    // not exist.
    auto row = pool.exec(
                       "SELECT template_id, user_id, name, description, body, file_extension, created_at, "
                       "updated_at "
                       "FROM file_templates WHERE template_id = $1 AND user_id = $2",
                       {pg::uuid(template_id), pg::uuid(user_id)})
                   .maybe_one();
    if (row) found = models::orchestration::FileTemplate::from_row(*row);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!found) {
    log::warn(kTarget, "invoked file template {} lookup failed for user {}: {}; dropping", template_id.str(),
              user_id.str(), failure);
    return;
  }
  auto optional_text = [](const std::optional<std::string>& v) {
    return v ? json::value(*v) : json::value(nullptr);
  };
  json::object record{{"template_id", found->template_id.str()},
                      {"name", found->name},
                      {"description", optional_text(found->description)},
                      {"file_extension", optional_text(found->file_extension)},
                      {"body", found->body}};
  push_call(state, "file_template_inv_" + template_id.str(), "get_file_template",
            json::object{{"template_id", template_id.str()}}, pretty_record(std::move(record)));
  log::info(kTarget, "file template '{}' ({}) injected as synthetic get_file_template", found->name,
            template_id.str());
}

void inject_invoked_workflow(ConversationState& state, pg::Pool& pool, const Uuid& user_id,
                             const Uuid& workflow_id) {
  std::optional<models::workflow::UnifiedWorkflowDetail> detail;
  std::string failure;
  try {
    // Takes the workflow id first and the user second, like get_entity_type.
    detail = services::unified_workflow_service::get_workflow(pool, workflow_id, user_id);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!detail) {
    log::warn(kTarget, "invoked workflow {} lookup failed for user {}: {}; dropping", workflow_id.str(),
              user_id.str(), failure);
    return;
  }
  // Written in compact form without pretty_record, but with the same "{}" fallback if serializing
  // fails.
  std::string text;
  try {
    text = platform::json::to_string(*detail);
  } catch (const std::exception&) {
    text = "{}";
  }
  push_call(state, "workflow_inv_" + workflow_id.str(), "get_workflow",
            json::object{{"workflow_id", workflow_id.str()}}, std::move(text));
  log::info(kTarget, "workflow '{}' ({}) injected as synthetic get_workflow playbook", detail->workflow.name,
            workflow_id.str());
}

// Fetches the chunks, works out which number the first one gets, and records the request so that
// later attachments can continue the count.
void inject_attach_context(ConversationState& state, pg::Pool& pool, const Uuid& user_id,
                           const std::vector<Uuid>& chunk_ids) {
  std::vector<models::rag::AttachableChunk> chunks;
  try {
    chunks = services::rag_search_service::fetch_chunks_for_attach(pool, user_id, chunk_ids);
  } catch (const std::exception& e) {
    log::warn(kTarget, "attach_context: chunk fetch failed: {}; dropping", e.what());
    return;
  }
  // Finding no chunks adds nothing to the conversation and, unlike a failed fetch, logs nothing.
  if (chunks.empty()) return;
  std::int64_t tokens = 0;
  for (const auto& chunk : chunks) tokens += chunk.token_count;
  // Numbering starts at 1 and moves on by the number of ids in each earlier attach_context call:
  // after calls with 3 and 2 ids, this one starts at 6. The scan has to finish before push_call
  // below, or this call's own ids would be counted.
  std::uint32_t start = 1;
  for (const auto& message : state.messages)
    for (const auto& block : message.content)
      if (const auto* use = block.get_if<llm::ContentBlock::ToolUse>(); use && use->name == "attach_context")
        if (const auto* ids =
                use->input.is_object() ? use->input.get_object().if_contains("chunk_ids") : nullptr;
            ids && ids->is_array())
          start += static_cast<std::uint32_t>(ids->get_array().size());
  // Holds each requested id, including any for which no chunk came back, since later calls count
  // this array and not the chunks shown.
  json::array requested;
  for (const auto& id : chunk_ids) requested.emplace_back(id.str());
  // The descriptions in the input and the rendered body receive the same start, so their numbering
  // begins alike.
  push_call(state, "attach_ctx_" + state.session_id.str(), "attach_context",
            json::object{{"chunk_ids", std::move(requested)},
                         {"chunks", chunk_descriptions(chunks, start)},
                         {"start_number", start}},
            render_attach_context_body(chunks, start));
  log::info(kTarget, "attach_context: injected {} chunks (~{} tokens) into conversation {}", chunks.size(),
            tokens, state.session_id.str());
}

// Loads each change separately, so one that fails is skipped while the rest keep the order of
// change_ids and end up together in one note.
void inject_resolved_changes(ConversationState& state, pg::Pool& pool, const Uuid& user_id,
                             const std::vector<Uuid>& change_ids) {
  std::vector<models::filesystem::PendingFilesystemChange> changes;
  for (const auto& id : change_ids) {
    try {
      changes.push_back(services::pending_filesystem_change_service::get(pool, user_id, id));
    } catch (const std::exception& e) {
      log::warn(kTarget, "change_log: skipping change {}: {}", id.str(), e.what());
    }
  }
  if (changes.empty()) return;
  push_note(state, zarvo_backend::agent::change_log_block::render_body(changes));
  log::info(kTarget, "change_log: injected {} resolved change(s) into conversation {}", changes.size(),
            state.session_id.str());
}

// Builds one section per approval, with the command, status, exit code, error and output as far as
// they exist, and joins them into a single user note.
void inject_resolved_commands(ConversationState& state, pg::Pool& pool, const Uuid& user_id,
                              const std::vector<Uuid>& approval_ids) {
  std::vector<std::string> sections;
  for (const auto& id : approval_ids) {
    std::optional<pg::Row> row;
    try {
      row = pool.exec("SELECT * FROM pending_command_approvals WHERE approval_id = $1 AND user_id = $2",
                      {pg::uuid(id), pg::uuid(user_id)})
                .maybe_one();
      // Thrown to reach the handler just below, so a missing approval and a failed query are
      // logged and skipped in the same way.
      if (!row) throw AppError::not_found("not found");
    } catch (const std::exception& e) {
      log::warn(kTarget, "command_log: skipping approval {}: {}", id.str(), e.what());
      continue;
    }
    std::string section =
        "$ " + row->get<std::string>("command") + "\nstatus: " + row->get<std::string>("status");
    // Stays null when nothing is stored or the stored text is not valid JSON. `object` is then
    // null too, and the exit code and output are left out, while the command and status still
    // appear.
    json::value result = nullptr;
    if (auto stored = row->get<std::optional<std::string>>("execution_result")) {
      try {
        result = platform::json::parse_value(*stored);
      } catch (const std::exception&) {
        result = nullptr;
      }
    }
    const auto* object = result.if_object();
    // The JSON library keeps signed and unsigned integers as separate kinds, so at most one branch
    // applies: a stored {"exit_code": 1} adds "; exit code: 1". Other kinds, such as a string or
    // 1.5, add nothing.
    if (const auto* code = object ? object->if_contains("exit_code") : nullptr) {
      if (code->is_int64()) section += fmt::format("; exit code: {}", code->get_int64());
      // An unsigned value is printed only if it also fits a signed 64-bit integer.
      if (code->is_uint64() &&
          code->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        section += fmt::format("; exit code: {}", code->get_uint64());
    }
    // Has a column of its own, so it is shown even when the execution result is missing or
    // unreadable.
    if (auto error = row->get<std::optional<std::string>>("execution_error")) section += "\nerror: " + *error;
    for (const char* stream : {"stdout", "stderr"}) {
      const auto* output = object ? object->if_contains(stream) : nullptr;
      if (!output || !output->is_string()) continue;
      std::string_view text = output->get_string();
      // Trimming only decides whether there is something to show; the output itself is added with
      // its whitespace intact.
      if (platform::text::trim(text).empty()) continue;
      section += fmt::format("\n--- {} ---\n{}", stream, text);
    }
    sections.push_back(std::move(section));
  }
  // If each approval was skipped, no note is added, since its introduction would announce results
  // that are not there.
  if (sections.empty()) return;
  push_note(
      state,
      "[Command approval results — you queued these commands for approval; the user approved them and they "
      "have now executed. Here is each command's output so you can continue. Any files a command modified "
      "are "
      "surfaced separately as pending changes.]\n\n" +
          fmt::format("{}", fmt::join(sections, "\n\n")));
  log::info(kTarget, "command_log: injected {} resolved command(s) into conversation {}", sections.size(),
            state.session_id.str());
}

// The calls run one after another on the same state, so their order here is the order in which the
// model reads the context.
void inject_message_context(ConversationState& state, pg::Pool& pool, const Uuid& user_id,
                            const SendMessageRequest& message, const std::vector<std::string>& read_roots,
                            const ProtocolStarter& protocols) {
  // The check for an empty list also keeps the log quiet: without it, a message with no pins would
  // trigger the warning about missing roots.
  if (!message.pinned_file_paths.empty()) inject_pinned_files(state, read_roots, message.pinned_file_paths);
  if (!message.pinned_directory_paths.empty())
    inject_pinned_directories(state, read_roots, message.pinned_directory_paths);
  if (message.invoked_skill_name) inject_invoked_skill(state, pool, user_id, *message.invoked_skill_name);
  if (message.invoked_protocol_name)
    inject_invoked_protocol(state, pool, user_id, *message.invoked_protocol_name, protocols);
  // A row takes precedence: if the message names both a row and an entity type, the entity type is
  // ignored, even when the row's lookup fails.
  if (message.invoked_row_id) {
    inject_invoked_row(state, pool, user_id, *message.invoked_row_id);
  } else if (message.invoked_entity_type_id) {
    inject_invoked_entity_type(state, pool, user_id, *message.invoked_entity_type_id);
  }
  if (message.invoked_file_template_id)
    inject_invoked_file_template(state, pool, user_id, *message.invoked_file_template_id);
  if (message.invoked_workflow_id)
    inject_invoked_workflow(state, pool, user_id, *message.invoked_workflow_id);
  // The index becomes part of the synthetic id, which keeps several symbols in one message apart,
  // even if they have the same name.
  for (std::size_t i = 0; i < message.invoked_symbols.size(); ++i)
    inject_invoked_symbol(state, read_roots, message.invoked_symbols[i], i);
  if (!message.attached_chunks.empty()) inject_attach_context(state, pool, user_id, message.attached_chunks);
  if (!message.resolved_change_ids.empty())
    inject_resolved_changes(state, pool, user_id, message.resolved_change_ids);
  if (!message.resolved_command_ids.empty())
    inject_resolved_commands(state, pool, user_id, message.resolved_command_ids);
}

}  // namespace zarvo_backend::agent::turns
