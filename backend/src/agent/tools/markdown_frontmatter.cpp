/*
 * Reads the YAML block at the top of a markdown file and gives it to the agent as JSON. The tool's
 * call resolves and checks the path, loads the file, splits and parses the block, converts the
 * mapping and reports the result. The conversion functions recurse into each other and carry
 * errors as the string alternative of a variant; the first error ends the whole conversion.
 * Scalars are typed by the resolver of file_provenance rather than by yaml-cpp's own conversions,
 * so a value reads the same way here as in that service.
 */
#include "agent/tools/markdown_frontmatter.hpp"

#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <fmt/format.h>
#include <algorithm>
#include <boost/json/array.hpp>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/fs_access.hpp"
#include "agent/tools/read_support.hpp"
#include "platform/text.hpp"
#include "services/file_provenance.hpp"

namespace zarvo_backend::agent::tools::markdown_frontmatter {

namespace json = boost::json;
namespace fs = std::filesystem;
using read_support::compact_sorted;
using read_support::os_error;
using tool::ToolError;
using tool::ToolResult;

namespace {

using services::file_provenance::kCoreTagPrefix;
using Plain = services::file_provenance::PlainScalar;

// How a scalar reads: quoted scalars and those tagged as strings are strings, a plain one
// (or one with another tag, which is dropped) by the core schema.
Plain scalar_kind(const YAML::Node& node) {
  // yaml-cpp gives quoted scalars the tag "!", which is how "42" in quotes stays a string while a
  // plain 42 goes on to the resolver. The view points into the node's own tag, so the node must
  // outlive it.
  const std::string_view tag = node.Tag();
  if (tag == "!" || (tag.starts_with(kCoreTagPrefix) && tag.substr(kCoreTagPrefix.size()) == "str"))
    return Plain::String;
  return services::file_provenance::resolve_plain_scalar(node.Scalar());
}

// Empty for keys that are sequences or mappings and for plain scalars that read as another type,
// such as 1 or true. The same key in quotes is accepted, because scalar_kind then reports a
// string.
std::optional<std::string> string_key(const YAML::Node& key) {
  if (!key.IsScalar() || scalar_kind(key) != Plain::String) return std::nullopt;
  return key.Scalar();
}

// Expects a scalar the resolver has already classed as Integer or Float; the text is not validated
// again. Non-negative integers are held unsigned, so the full 64-bit range fits, and negative ones
// signed.
json::value number_of(const std::string& s, Plain kind) {
  if (kind == Plain::Integer) {
    try {
      // The prefix is cut off and the base given explicitly: "0o17" becomes 15 and "0x1F" becomes
      // 31.
      if (s.starts_with("0o")) return std::stoull(s.substr(2), nullptr, 8);
      if (s.starts_with("0x")) return std::stoull(s.substr(2), nullptr, 16);
      if (s.starts_with('-')) return std::stoll(s);
      // An explicit plus sign is dropped first, so "+5" gives 5. The decimal 18446744073709551616
      // is one past the unsigned maximum, throws out_of_range and ends up as a double of about
      // 1.8e19.
      return std::stoull(s[0] == '+' ? s.substr(1) : s);
    } catch (const std::out_of_range&) {
      // Too large for 64 bits: read as a floating-point number below.
    }
  }
  std::string lower = s;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // JSON has no infinity or NaN, so these become null. Comparing in lower case and by suffix
  // covers the signed and capitalised forms, such as "-.INF".
  if (lower.ends_with(".inf") || lower == ".nan") return nullptr;
  const double d = std::strtod(s.c_str(), nullptr);
  // Catches finite-looking text that overflows a double: "1e999" parses to infinity and is also
  // given as null.
  if (!std::isfinite(d)) return nullptr;
  return d;
}

std::string non_string_key_error(const YAML::Node& key) {
  // Flow style keeps a compound key on one line, so a key that is a list appears in the message as
  // [1, 2] rather than as a block.
  YAML::Emitter out;
  out << YAML::Flow << key;
  return fmt::format(
      "frontmatter contains a non-string key ({}); only string keys are supported by the agent tools",
      out.c_str());
}

std::string read_error(int code) {
  return os_error(code);
}

}  // namespace

// The four outcomes are kept apart because the tool answers each differently: no block, a block
// with its mapping and body, YAML that does not parse, and YAML whose top level is not a mapping.
Extracted extract_frontmatter_with_body(std::string_view text) {
  auto block = services::file_provenance::split_frontmatter(text);
  if (!block) return NoBlock{};
  WithBody out;
  out.body = std::string(block->body);
  const bool blank = std::all_of(block->yaml.begin(), block->yaml.end(),
                                 [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
  // A block holding just whitespace counts as frontmatter with no entries, not as a missing block;
  // the body is already filled in.
  if (blank) return out;
  YAML::Node doc;
  try {
    doc = YAML::Load(std::string(block->yaml));
  } catch (const YAML::Exception& e) {
    return ParseFailure{e.what()};
  }
  // YAML made up of comments alone loads as null. This test must precede the mapping test, or such
  // a block would be reported as NotMapping.
  if (!doc.IsDefined() || doc.IsNull()) return out;
  if (!doc.IsMap()) return NotMapping{};
  for (const auto& entry : doc) out.mapping.emplace_back(entry.first, entry.second);
  return out;
}

// Converts one node and everything below it. The string alternative means an error, so text values
// have to be wrapped in json::value explicitly; a bare std::string would be taken for a failure.
std::variant<json::value, std::string> yaml_value_to_json(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return json::value(nullptr);
    case YAML::NodeType::Scalar: {
      const auto kind = scalar_kind(node);
      const auto& s = node.Scalar();
      switch (kind) {
        case Plain::Null:
          return json::value(nullptr);
        case Plain::Bool:
          // The resolver has already established that this is a boolean, so the first letter
          // settles it: true, True and TRUE start with t or T, and the rest are false.
          return json::value(s[0] == 't' || s[0] == 'T');
        case Plain::Integer:
        case Plain::Float:
          return number_of(s, kind);
        case Plain::String:
          return json::value(s);
      }
      return json::value(s);
    }
    case YAML::NodeType::Sequence: {
      json::array out;
      for (const auto& item : node) {
        auto v = yaml_value_to_json(item);
        // An error inside one item discards the items converted so far, so the caller gets either
        // the whole list or a message.
        if (auto* e = std::get_if<std::string>(&v)) return std::move(*e);
        out.push_back(std::move(std::get<json::value>(v)));
      }
      return json::value(std::move(out));
    }
    case YAML::NodeType::Map: {
      // Nested mappings go through the same function as the top level, so the string-key rule and
      // the sorting apply at every depth.
      Mapping m;
      for (const auto& entry : node) m.emplace_back(entry.first, entry.second);
      auto o = yaml_mapping_to_json(m);
      if (auto* e = std::get_if<std::string>(&o)) return std::move(*e);
      return json::value(std::move(std::get<json::object>(o)));
    }
  }
  return json::value(nullptr);
}

std::variant<json::object, std::string> yaml_mapping_to_json(const Mapping& mapping) {
  std::vector<std::pair<std::string, json::value>> members;
  for (const auto& [key, value] : mapping) {
    auto name = string_key(key);
    if (!name) return non_string_key_error(key);
    auto v = yaml_value_to_json(value);
    if (auto* e = std::get_if<std::string>(&v)) return std::move(*e);
    members.emplace_back(std::move(*name), std::move(std::get<json::value>(v)));
  }
  // Members are inserted in key order because a JSON object keeps insertion order. The stable sort
  // leaves entries with equal names in document order, so the later value wins in the loop below.
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  json::object out;
  for (auto& [name, value] : members) out[name] = std::move(value);
  return out;
}

// Without `fields` the whole mapping is converted and `missing` stays unset; with it, `missing` is
// set even when nothing is absent. For a: 1 and b: 2 with fields b and c, the object is {"b": 2}
// and `missing` holds c.
std::variant<Filtered, std::string> mapping_to_json_filtered(
    const Mapping& mapping, const std::optional<std::vector<std::string>>& fields) {
  Filtered out;
  if (!fields) {
    auto o = yaml_mapping_to_json(mapping);
    if (auto* e = std::get_if<std::string>(&o)) return std::move(*e);
    out.object = std::move(std::get<json::object>(o));
    return out;
  }
  out.missing.emplace();
  for (const auto& name : *fields) {
    // A key that is not a string yields an empty optional, which equals no requested name. Such
    // keys elsewhere at the top level therefore do not fail a filtered read, though they do fail a
    // full one.
    auto it = std::find_if(mapping.begin(), mapping.end(),
                           [&](const auto& entry) { return string_key(entry.first) == name; });
    if (it == mapping.end()) {
      out.missing->push_back(name);
      continue;
    }
    // A name requested twice is converted once. A key whose value is null counts as found and does
    // not appear among the missing ones.
    if (out.object.contains(name)) continue;
    auto v = yaml_value_to_json(it->second);
    if (auto* e = std::get_if<std::string>(&v)) return std::move(*e);
    out.object[name] = std::move(std::get<json::value>(v));
  }
  return out;
}

// Adds a newline after the YAML when it lacks one, so the closing fence starts its own line: "a:
// 1" with body "x" gives "---\na: 1\n---\nx". The body is appended unchanged.
std::string assemble_with_frontmatter(std::string_view yaml, std::string_view body) {
  std::string out = "---\n";
  out += yaml;
  if (!yaml.empty() && yaml.back() != '\n') out += '\n';
  out += "---\n";
  out += body;
  return out;
}

tool::ToolDefinition ReadMarkdownFrontmatterTool::definition() const {
  json::object schema{
      {"type", "object"},
      {"properties",
       json::object{
           {"path",
            json::object{{"type", "string"},
                         {"description",
                          "Absolute path to the markdown file. Relative paths resolve against the first "
                          "allowed read root."}}},
           {"fields",
            json::object{{"type", "array"},
                         {"items", json::object{{"type", "string"}}},
                         {"description",
                          "Optional. Return only these top-level frontmatter keys. Missing keys are "
                          "reported under `missing_fields` rather than failing the call."}}}}},
      {"required", json::array{"path"}}};
  return {
      "read_markdown_frontmatter",
      "Read the YAML frontmatter (the `--- … ---` block at the top of a markdown file) and return it as "
      "JSON. Use "
      "this when you need to inspect agent-managed metadata on a note — flags like `is_reviewed`, tags, or "
      "workflow filters — without loading the whole file body.\n\nPass `fields` to return only specific "
      "top-level keys (token-efficient when you only care about one flag). Omit `fields` to return the "
      "entire "
      "frontmatter.\n\nReturns `{ has_frontmatter: false, frontmatter: {} }` for files with no `--- … ---` "
      "block. Reads are restricted to the same Read Allowlist as `read_file`.",
      std::move(schema)};
}

std::vector<effects::EffectSchema> ReadMarkdownFrontmatterTool::effect_schema() const {
  return read_support::read_path_argument_effect();
}

// Malformed arguments are thrown as ToolError, whereas problems with the path or the file come
// back as error results that the agent can read and act on.
ToolResult ReadMarkdownFrontmatterTool::call(json::value args, const tool::ToolContext& ctx) const {
  const auto* obj = args.if_object();
  const auto* path_arg = obj ? obj->if_contains("path") : nullptr;
  if (!path_arg || !path_arg->is_string()) throw ToolError::invalid_input("missing 'path'");
  std::optional<std::vector<std::string>> fields;
  if (const auto* f = obj->if_contains("fields")) {
    if (!f->is_array()) throw ToolError::invalid_input("'fields' must be an array of strings");
    fields.emplace();
    for (const auto& name : f->get_array()) {
      if (!name.is_string()) throw ToolError::invalid_input("'fields' entries must be strings");
      fields->emplace_back(name.get_string());
    }
  }
  if (ctx.read_roots.empty())
    return ToolResult::error(
        "No filesystem roots are configured. Ask the user to add a directory in Settings → LLM → File access "
        "before "
        "retrying.");
  fs::path joined(std::string(path_arg->get_string()));
  if (joined.is_relative()) joined = fs::path(ctx.read_roots.front()) / joined;
  std::error_code ec;
  // Canonicalising resolves symbolic links and ".." and needs the file to exist. It has to come
  // before the root and scope checks, so that they judge the real target rather than the spelling
  // of the path.
  const auto canonical_path = fs::canonical(joined, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory)
      return ToolResult::error(fmt::format("File not found: {}", joined.string()));
    return ToolResult::error(fmt::format("Cannot access {}: {}", joined.string(), os_error(ec.value())));
  }
  const auto path = canonical_path.string();
  if (!fs_access::path_under_any_root(path, ctx.read_roots))
    return ToolResult::error(fmt::format("Path outside allowed roots: {}", path));
  // Scope narrows access further and applies only when the conversation asks for it; a path must
  // already lie under a read root to get this far.
  if (ctx.scope.scope_to_paths &&
      !fs_access::path_in_scope(path, ctx.scope.input_files, ctx.scope.input_folders))
    return ToolResult::error(fmt::format("Path outside this conversation's scoped paths: {}.", path));
  if (!fs::is_regular_file(canonical_path, ec))
    return ToolResult::error(fmt::format("Path is not a file: {}", path));

  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  if (in) buffer << in.rdbuf();
  // Tests the input stream, not the buffer: inserting an empty file sets the buffer's fail bit
  // although the read went well, so an empty file carries on as empty text.
  if (!in || in.bad())
    return ToolResult::error(fmt::format("Failed to read {}: {}", path, read_error(errno)));
  const auto bytes = buffer.str();
  if (bytes.size() > kMaxFileBytes)
    return ToolResult::error(
        fmt::format("File too large: {} bytes (max {} bytes).", bytes.size(), kMaxFileBytes));
  // The check needs the raw bytes and so runs before the lossy conversion below, which replaces
  // invalid sequences.
  if (read_support::looks_binary(bytes))
    return ToolResult::error(fmt::format("File appears to be binary, not text: {}", path));
  const auto text = platform::text::from_utf8_lossy(bytes);
  // File names may hold bytes that are not UTF-8, so the path gets the same conversion as the text
  // before it is put into JSON.
  const auto shown_path = platform::text::from_utf8_lossy(path);

  auto extracted = extract_frontmatter_with_body(text);
  if (std::holds_alternative<NoBlock>(extracted))
    return ToolResult::success(
        compact_sorted({{"path", shown_path}, {"has_frontmatter", false}, {"frontmatter", json::object()}}));
  if (auto* failure = std::get_if<ParseFailure>(&extracted))
    return ToolResult::error(fmt::format("Failed to parse frontmatter in {}: {}", path, failure->message));
  if (std::holds_alternative<NotMapping>(extracted))
    return ToolResult::error(fmt::format(
        "Frontmatter in {} is not a YAML mapping (the agent tools only support key/value frontmatter).",
        path));
  auto converted = mapping_to_json_filtered(std::get<WithBody>(extracted).mapping, fields);
  // The one error the conversion produces is a non-string key, at the top level or nested inside a
  // converted value.
  if (auto* e = std::get_if<std::string>(&converted)) throw ToolError::internal(*e);
  auto& filtered = std::get<Filtered>(converted);
  json::object result{
      {"path", shown_path}, {"has_frontmatter", true}, {"frontmatter", std::move(filtered.object)}};
  // The key appears only when `fields` was given; an empty array then tells the agent that each
  // requested name was found.
  if (filtered.missing) {
    json::array missing;
    for (auto& m : *filtered.missing) missing.emplace_back(m);
    result["missing_fields"] = std::move(missing);
  }
  return ToolResult::success(compact_sorted(std::move(result)));
}

}  // namespace zarvo_backend::agent::tools::markdown_frontmatter
