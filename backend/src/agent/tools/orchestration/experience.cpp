/*
 * Lets the agent write a learning into the project's experience library and look learnings up
 * again. Both calls read their JSON arguments through the same tolerant helpers and take the
 * library from the first write root, so a context without write roots has no library. Recording
 * checks its arguments and the finished record first, then creates the folders, stamps the times
 * and saves. Searching builds an index of the library, filters it and cuts it to the limit. Bad
 * arguments are thrown as invalid input and failed file work as internal errors, while a search
 * without a library still succeeds with an empty list.
 */
#include "agent/tools/orchestration/experience.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <stdexcept>

#include "agent/tools/file_edits/staging.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"
#include "services/conversations/experience_service.hpp"

namespace zarvo_backend::agent::tools::experience {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace library = services::experience_service;
using tool::ToolError;
using tool::ToolResult;

namespace {

constexpr std::string_view kRecordDescription =
    "Save a project learning so future sessions benefit from it. Call this when you resolved an error or "
    "discovered a useful practice. The record is stored as a markdown file under `.qelmar/experiences/` and "
    "will be listed in the experience index of future conversations.\n\nUse `kind: error` for problems you "
    "fixed (include the error pattern, root cause, and solution). Use `kind: practice` for good practices "
    "(include what to do and why).\n\nTags help future agents find this record. Use relevant keywords like "
    "the language, tool, or error type.";
constexpr std::string_view kSearchDescription =
    "Search the project's experience library for past learnings. Returns a lightweight index of matching "
    "entries (title, pattern, tags, path). Read the full record with `read_file` using the returned path."
    "\n\nThe index is also auto-injected at conversation start as a lightweight reference \u2014 this tool "
    "lets you do a more targeted search when the auto-injected index is too broad.";
constexpr std::string_view kNoLibraryToRecord =
    "No Write Allowlist configured. The user must set up write access in Settings \u2192 LLM \u2192 File "
    "access before recording experiences.";
constexpr std::string_view kNoLibraryToSearch =
    "No Write Allowlist configured \u2014 cannot access experiences.";
// The default stands in for a limit that is missing or unusable. The same 10 is written out in the
// schema text of the search tool, so the two must change together.
constexpr std::uint32_t kDefaultLimit = 10;
// Used both as the schema's maximum and as the clamp in limit_arg, which keeps the promise and the
// behaviour in step.
constexpr std::uint32_t kMaxLimit = 50;

// The library of the first write root; none without one.
std::optional<fs::path> library_root(const tool::ToolContext& ctx) {
  // front() on an empty list is undefined behaviour, so the check has to come first.
  if (ctx.write_roots.empty()) return std::nullopt;
  return library::experiences_root(fs::path(ctx.write_roots.front()));
}

json::object described(std::string_view type, std::string_view description) {
  return {{"type", type}, {"description", description}};
}

json::object string_list(std::string_view description) {
  return {{"type", "array"}, {"items", {{"type", "string"}}}, {"description", description}};
}

// A member of another type counts as absent: {"pattern": 5} reads the same as no pattern at all.
// Callers that need the text turn the empty result into their own "missing" error.
std::optional<std::string> optional_text(const json::object& args, std::string_view key) {
  const json::value* v = args.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// Keeps the strings in their order and drops other elements without an error, so ["rust", 3,
// "cargo"] gives two items. An absent member or one that is not an array gives an empty list.
std::vector<std::string> text_items(const json::object& args, std::string_view key) {
  std::vector<std::string> items;
  const json::value* v = args.if_contains(key);
  if (!v || !v->is_array()) return items;
  for (const auto& item : v->get_array())
    if (item.is_string()) items.emplace_back(item.get_string());
  return items;
}

// Now in RFC 3339 with the offset written "+00:00".
std::string now_text() {
  auto text = platform::format_rfc3339(
      std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()));
  // Relies on the formatted text ending in a one-character zone mark, which is cut off so that the
  // numeric offset can take its place. A formatter that wrote a longer offset would break this.
  text.pop_back();
  return text + "+00:00";
}

// The member "limit" when it is a non-negative integer, at most the maximum; the default
// otherwise.
std::uint32_t limit_arg(const json::object& args) {
  const json::value* v = args.if_contains("limit");
  // Boost.JSON keeps parsed integers as int64 when they fit and as uint64 only above that, so both
  // kinds are handled. The clamp runs at 64 bits before the cast: 4294967297 becomes 50, where
  // casting first would wrap it to 1.
  if (v && v->is_uint64())
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(v->get_uint64(), kMaxLimit));
  // Zero passes and later yields no entries. A negative number, a fraction such as 2.5 or a text
  // such as "20" falls through to the default.
  if (v && v->is_int64() && v->get_int64() >= 0)
    return static_cast<std::uint32_t>(std::min<std::int64_t>(v->get_int64(), kMaxLimit));
  return kDefaultLimit;
}

// Gives one index entry as a flat object. The pattern member is present even when the entry has
// none, as null, so readers of the result can count on the same set of keys.
json::value entry_json(const library::ExperienceIndexEntry& entry) {
  json::array tags;
  for (const auto& tag : entry.tags) tags.emplace_back(tag);
  json::object o;
  o["frequency"] = entry.frequency;
  o["kind"] = entry.kind;
  o["path"] = entry.path;
  o["pattern"] = entry.pattern ? json::value(*entry.pattern) : json::value(nullptr);
  o["tags"] = std::move(tags);
  o["title"] = entry.title;
  return o;
}

}  // namespace

// Only kind and title are required here, matching the two members whose absence call refuses
// itself.
tool::ToolDefinition RecordExperienceTool::definition() const {
  json::object properties;
  properties["kind"] = described("string", "Whether this is an error you resolved or a good practice.");
  // described returned an object, so as_object succeeds here and the enum is added to the property
  // already stored.
  properties["kind"].as_object()["enum"] = json::array{"error", "practice"};
  properties["title"] = described("string", "Short, descriptive title. Used as the filename slug.");
  properties["pattern"] =
      described("string",
                "For errors: the error message or pattern that identifies this issue. For "
                "practices: when to apply this practice.");
  properties["root_cause"] =
      described("string", "For errors: what caused the problem. For practices: the motivation.");
  properties["solution"] = described("string",
                                     "How to fix the error or apply the practice. Be specific \u2014 include "
                                     "commands, file paths, or code snippets.");
  properties["tags"] = string_list("Keywords for search, e.g. ['rust', 'cargo', 'build']");
  properties["related_files"] = string_list("File paths related to this experience");
  json::object schema{
      {"type", "object"}, {"required", json::array{"kind", "title"}}, {"properties", std::move(properties)}};
  return {std::string(name()), std::string(kRecordDescription), sorted_schema(std::move(schema))};
}

// Declares the write as one inside the write allowlist, which fits call: it writes under the
// library of the first write root.
std::vector<effects::EffectSchema> RecordExperienceTool::effect_schema() const {
  return {effects::EffectSchema{
      effects::EffectSchema::WritePath{{effects::PathGlobSchema::Kind::InWriteAllowlist, {}}}}};
}

// Checks everything that can be refused before touching the disk, so a refused call leaves no
// folder or note behind. The arguments are judged before the write root, so a bad kind is reported
// even when no library is configured.
ToolResult RecordExperienceTool::call(json::value args, const tool::ToolContext& ctx) const {
  // Arguments that are not an object are read as an empty one and end in the "missing 'kind'"
  // refusal. The object is static because the reference below is bound to it without a copy and
  // must stay valid through the call.
  static const json::object kEmpty;
  const json::object& in = args.is_object() ? args.get_object() : kEmpty;
  const auto kind_given = optional_text(in, "kind");
  if (!kind_given) throw ToolError::invalid_input("missing 'kind'");
  const auto kind = library::parse_kind(*kind_given);
  if (!kind)
    throw ToolError::invalid_input("invalid kind '" + *kind_given + "': must be 'error' or 'practice'");
  auto title = optional_text(in, "title");
  if (!title) throw ToolError::invalid_input("missing 'title'");

  library::ExperienceRecord record;
  record.kind = *kind;
  // The local title is empty of meaning after this move; the answer further down reads it from the
  // record instead.
  record.title = std::move(*title);
  record.pattern = optional_text(in, "pattern");
  record.root_cause = optional_text(in, "root_cause");
  record.solution = optional_text(in, "solution");
  record.tags = text_items(in, "tags");
  record.related_files = text_items(in, "related_files");
  // check_record answers with the reason for a refusal, or with nothing when the record may be
  // saved.
  if (auto refusal = library::check_record(record)) throw ToolError::invalid_input(*refusal);

  const auto root = library_root(ctx);
  if (!root) throw ToolError::invalid_input(std::string(kNoLibraryToRecord));
  try {
    // Kept in its own try, apart from the save, so the error text tells which of the two steps
    // failed.
    library::create_kind_folders(*root);
  } catch (const std::exception& e) {
    throw ToolError::internal(std::string("Failed to create experiences dir: ") + e.what());
  }
  // A new note starts with equal created and updated times; reading the clock once is what makes
  // them identical.
  record.created = now_text();
  record.updated = record.created;
  record.frequency = 1;
  fs::path path;
  try {
    path = library::save_experience(*root, record);
  } catch (const std::exception& e) {
    throw ToolError::internal(std::string("Failed to write experience file: ") + e.what());
  }
  // A file path may hold bytes that are not UTF-8, while the JSON answer is text, so the path is
  // converted before it goes into the message.
  const std::string path_text = platform::text::from_utf8_lossy(path.string());
  json::object answer;
  answer["kind"] = *kind_given;
  answer["message"] = "Experience saved to " + path_text +
                      ". It will be listed in the experience index of future conversations so agents can "
                      "discover it.";
  answer["path"] = path_text;
  answer["status"] = "saved";
  answer["title"] = record.title;
  return ToolResult::success(compact_sorted(std::move(answer)));
}

tool::ToolDefinition SearchExperiencesTool::definition() const {
  json::object properties;
  properties["query"] = described(
      "string", "Search keywords matching title, pattern, or tags. Empty returns all entries (up to limit).");
  properties["kind"] = described("string", "Optional: filter by kind.");
  properties["kind"].as_object()["enum"] = json::array{"error", "practice"};
  properties["limit"] = described("integer", "Max results (default 10).");
  properties["limit"].as_object()["minimum"] = 1;
  properties["limit"].as_object()["maximum"] = kMaxLimit;
  json::object schema{{"type", "object"}, {"required", json::array{}}, {"properties", std::move(properties)}};
  return {std::string(name()), std::string(kSearchDescription), sorted_schema(std::move(schema))};
}

std::vector<effects::EffectSchema> SearchExperiencesTool::effect_schema() const {
  return {effects::EffectSchema{
      effects::EffectSchema::ReadPath{{effects::PathGlobSchema::Kind::InReadAllowlist, {}}}}};
}

// Arguments that can't be used are not refused here: each one falls back as if it had not been
// given.
ToolResult SearchExperiencesTool::call(json::value args, const tool::ToolContext& ctx) const {
  static const json::object kEmpty;
  const json::object& in = args.is_object() ? args.get_object() : kEmpty;
  const std::string query = optional_text(in, "query").value_or("");
  const auto kind = optional_text(in, "kind");
  const std::uint32_t limit = limit_arg(in);

  const auto root = library_root(ctx);
  // A missing library is an ordinary answer for a search, not an error; the status and message
  // tell the agent why the list is empty.
  if (!root) {
    json::object answer;
    answer["entries"] = json::array{};
    answer["message"] = kNoLibraryToSearch;
    answer["status"] = "no_experiences";
    return ToolResult::success(compact_sorted(std::move(answer)));
  }
  // Stays empty when the library is a link, so that case answers "ok" with a total of 0.
  std::vector<library::ExperienceIndexEntry> found;
  // A linked library (a cloned repository can plant one) would list notes from elsewhere.
  if (!library::linked_library(*root))
    found = library::search_index(library::build_index(*root), query, kind);
  json::array entries;
  // Takes the first entries in the order search_index gave them, so that order decides which
  // matches survive the limit.
  for (std::size_t i = 0; i < found.size() && i < limit; ++i) entries.push_back(entry_json(found[i]));
  json::object answer;
  // Read before the move on the next line empties the array. It counts the entries returned, after
  // the cut: 30 matches with a limit of 10 give a total of 10.
  answer["total"] = entries.size();
  answer["entries"] = std::move(entries);
  answer["status"] = "ok";
  return ToolResult::success(compact_sorted(std::move(answer)));
}

}  // namespace zarvo_backend::agent::tools::experience
