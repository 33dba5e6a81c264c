/*
 * Splits a note into its YAML block and body, converts between YAML nodes and JSON, and edits and
 * rewrites the block. Parsing yields a Mapping, an ordered list of key and value nodes, which can
 * be turned into JSON whole or by field, or changed in place by an update. For a rewrite the data
 * runs from extraction through the update to the emitter, and the checked text is then joined with
 * the body. Only string keys are accepted on the way to JSON. Failures travel as variant
 * alternatives, with YAML parse errors caught here.
 */
#include "services/files/markdown_frontmatter.hpp"

#include <yaml-cpp/yaml.h>

#include <fmt/format.h>
#include <algorithm>
#include <boost/json/array.hpp>
#include <cmath>
#include <sstream>

#include "platform/json.hpp"
#include "services/review/file_provenance.hpp"

namespace zarvo_backend::services::markdown_frontmatter {

namespace json = boost::json;

namespace {

namespace provenance = services::file_provenance;
using services::file_provenance::kCoreTagPrefix;
using Plain = services::file_provenance::PlainScalar;

// How a scalar reads: quoted scalars and those tagged as strings are strings, a plain one
// (or one with another tag, which is dropped) by the core schema.
Plain scalar_kind(const YAML::Node& node) {
  // yaml-cpp gives a quoted scalar without an explicit tag the tag "!", so `"12"` stays a string
  // while a plain `12` goes on to be resolved as a number.
  const std::string_view tag = node.Tag();
  if (tag == "!" || (tag.starts_with(kCoreTagPrefix) && tag.substr(kCoreTagPrefix.size()) == "str"))
    return Plain::String;
  return services::file_provenance::resolve_plain_scalar(node.Scalar());
}

// Gives nullopt for keys such as `1` or `true` written plain, as well as for sequences and
// mappings used as keys. Because nullopt compares unequal to any name, lookups by name pass over
// such entries without failing.
std::optional<std::string> string_key(const YAML::Node& key) {
  if (!key.IsScalar() || scalar_kind(key) != Plain::String) return std::nullopt;
  return key.Scalar();
}

// The text must already have resolved to `kind`, since only out_of_range is caught around the
// integer parsing. Integers without a minus sign come back unsigned and negative ones signed:
// `0x1F` gives 31, `0o17` gives 15 and `-5` gives a signed -5. Decimal 18446744073709551616 is one
// past the unsigned range and so becomes a double.
json::value number_of(const std::string& s, Plain kind) {
  if (kind == Plain::Integer) {
    try {
      if (s.starts_with("0o")) return std::stoull(s.substr(2), nullptr, 8);
      if (s.starts_with("0x")) return std::stoull(s.substr(2), nullptr, 16);
      if (s.starts_with('-')) return std::stoll(s);
      return std::stoull(s[0] == '+' ? s.substr(1) : s);
    } catch (const std::out_of_range&) {
      // Too large for 64 bits: read as a floating-point number below.
    }
  }
  std::string lower = s;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // JSON has no infinity or NaN, so these become null. Matching the end of the text covers signed
  // forms such as `-.INF` too. A finite spelling that overflows a double, such as `1e999`, is
  // caught by the isfinite check below.
  if (lower.ends_with(".inf") || lower == ".nan") return nullptr;
  const double d = std::strtod(s.c_str(), nullptr);
  if (!std::isfinite(d)) return nullptr;
  return d;
}

// Whether two nodes hold the same data: the same kinds, scalar texts of the same kind,
// sequences and mappings (in order) of the same nodes. Styles and quoting may differ.
bool same_yaml(const YAML::Node& a, const YAML::Node& b) {
  // An undefined node and a null one count as equal, and neither equals a node with content.
  const auto null_like = [](const YAML::Node& n) { return !n.IsDefined() || n.IsNull(); };
  if (null_like(a) || null_like(b)) return null_like(a) && null_like(b);
  if (a.Type() != b.Type()) return false;
  switch (a.Type()) {
    case YAML::NodeType::Scalar:
      // Equal text is not enough: a quoted `"1"` and a plain `1` differ in kind, and treating them
      // as the same would hide a change of type.
      return a.Scalar() == b.Scalar() && scalar_kind(a) == scalar_kind(b);
    case YAML::NodeType::Sequence: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!same_yaml(a[i], b[i])) return false;
      return true;
    }
    case YAML::NodeType::Map: {
      if (a.size() != b.size()) return false;
      // The size check above is what lets `j` advance in step with `i` without running past the
      // end.
      auto j = b.begin();
      for (auto i = a.begin(); i != a.end(); ++i, ++j)
        if (!same_yaml(i->first, j->first) || !same_yaml(i->second, j->second)) return false;
      return true;
    }
    default:
      return true;
  }
}

std::string non_string_key_error(const YAML::Node& key) {
  YAML::Emitter out;
  out << YAML::Flow << key;
  return fmt::format(
      "frontmatter contains a non-string key ({}); only string keys are supported by the agent tools",
      out.c_str());
}

std::string number_text(const json::value& value) {
  if (value.is_int64()) return std::to_string(value.get_int64());
  if (value.is_uint64()) return std::to_string(value.get_uint64());
  // The shortest text that reads back as the same double, and as a float, not an integer.
  std::string text = fmt::format("{}", value.get_double());
  // A double such as 3 may print without a point and would then read back as an integer, so it
  // becomes `3.0`. Texts with an exponent, and `inf` or `nan` with their `n`, are left as they
  // are.
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

Mapping::iterator find_string_key(Mapping& mapping, std::string_view name) {
  return std::find_if(mapping.begin(), mapping.end(),
                      [&](const auto& entry) { return string_key(entry.first) == name; });
}

}  // namespace

// No block, broken YAML and a block that is not a mapping are separate results. A block that is
// blank or parses to null, for instance one holding only comments, is a success with an empty
// mapping and the body.
Extracted extract_frontmatter_with_body(std::string_view text) {
  auto block = services::file_provenance::split_frontmatter(text);
  if (!block) return NoBlock{};
  WithBody out;
  out.body = std::string(block->body);
  const bool blank = std::all_of(block->yaml.begin(), block->yaml.end(),
                                 [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
  if (blank) return out;
  YAML::Node doc;
  try {
    doc = YAML::Load(std::string(block->yaml));
  } catch (const YAML::Exception& e) {
    return ParseFailure{e.what()};
  }
  if (!doc.IsDefined() || doc.IsNull()) return out;
  if (!doc.IsMap()) return NotMapping{};
  // Nodes are handles that share ownership of the parsed data, so the entries stay valid after
  // `doc` goes out of scope.
  for (const auto& entry : doc) out.mapping.emplace_back(entry.first, entry.second);
  return out;
}

// The string alternative is an error message, not a string value. It comes from a non-string key
// at any depth, and the first one found ends the conversion.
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
          // Only the first letter is read: `True` and `TRUE` give true, and text starting
          // otherwise gives false.
          return json::value(s[0] == 't' || s[0] == 'T');
        case Plain::Integer:
        case Plain::Float:
          return number_of(s, kind);
        case Plain::String:
          // The explicit json::value matters: returning the bare string would select the variant's
          // error alternative.
          return json::value(s);
      }
      return json::value(s);
    }
    case YAML::NodeType::Sequence: {
      json::array out;
      for (const auto& item : node) {
        auto v = yaml_value_to_json(item);
        if (auto* e = std::get_if<std::string>(&v)) return std::move(*e);
        out.push_back(std::move(std::get<json::value>(v)));
      }
      return json::value(std::move(out));
    }
    case YAML::NodeType::Map: {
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
  // Members are inserted in byte order of their names, whatever the order in the YAML. The sort is
  // stable, so when a key occurs twice the later value is assigned last and wins.
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  json::object out;
  for (auto& [name, value] : members) out[name] = std::move(value);
  return out;
}

// Without `fields` the whole mapping is converted and `missing` stays unset. With them `missing`
// is always present, possibly empty, and the object follows the order of the request. Entries not
// asked for are never converted, so a non-string key among them raises no error.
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
    auto it = std::find_if(mapping.begin(), mapping.end(),
                           [&](const auto& entry) { return string_key(entry.first) == name; });
    if (it == mapping.end()) {
      out.missing->push_back(name);
      continue;
    }
    // A field requested twice is converted once.
    if (out.object.contains(name)) continue;
    auto v = yaml_value_to_json(it->second);
    if (auto* e = std::get_if<std::string>(&v)) return std::move(*e);
    out.object[name] = std::move(std::get<json::value>(v));
  }
  return out;
}

// The line feed is added only where the YAML lacks one, so the closing hyphens start their own
// line: `a: 1` with body `Hi` gives `---\na: 1\n---\nHi`.
std::string assemble_with_frontmatter(std::string_view yaml, std::string_view body) {
  std::string out = "---\n";
  out += yaml;
  if (!yaml.empty() && yaml.back() != '\n') out += '\n';
  out += "---\n";
  out += body;
  return out;
}

YAML::Node json_to_yaml(const json::value& value) {
  switch (value.kind()) {
    case json::kind::null:
      return YAML::Node(YAML::NodeType::Null);
    case json::kind::bool_:
      return provenance::plain_node(value.get_bool() ? "true" : "false");
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return provenance::plain_node(number_text(value));
    case json::kind::string:
      return provenance::string_node(value.get_string());
    case json::kind::array: {
      YAML::Node seq(YAML::NodeType::Sequence);
      for (const auto& item : value.get_array()) seq.push_back(json_to_yaml(item));
      return seq;
    }
    case json::kind::object: {
      std::vector<std::string_view> keys;
      for (const auto& member : value.get_object()) keys.push_back(member.key());
      // Sorting makes the emitted order independent of the member order in the JSON.
      std::sort(keys.begin(), keys.end());
      YAML::Node map(YAML::NodeType::Map);
      for (auto key : keys)
        map.force_insert(provenance::string_node(key), json_to_yaml(value.get_object().at(key)));
      return map;
    }
  }
  return YAML::Node(YAML::NodeType::Null);
}

// Both alternatives are strings, so they are told apart by index alone: 0 holds the text, 1 the
// reason for refusal. Callers must test the index, not the type.
std::variant<std::string, std::string> write_mapping(const Mapping& mapping) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  for (const auto& [key, value] : mapping) {
    out << YAML::Key;
    provenance::emit_yaml(out, key);
    out << YAML::Value;
    provenance::emit_yaml(out, value);
  }
  out << YAML::EndMap;
  if (!out.good()) return std::variant<std::string, std::string>(std::in_place_index<1>, out.GetLastError());
  std::string text = out.c_str();
  // A line of three hyphens would close the block when the note is read again.
  for (std::string_view rest = text; !rest.empty();) {
    auto lf = rest.find('\n');
    auto line = rest.substr(0, lf);
    if (line == "---" || line == "---\r")
      return std::variant<std::string, std::string>(std::in_place_index<1>,
                                                    "a line of the block would read as its closing line");
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  // The emitter can write forms it does not read back (a flow mapping as the key after a
  // nested block): such a block is refused instead of written over the note.
  bool reads_back = false;
  // A parse exception leaves `reads_back` false, so it ends in the same refusal as a mismatch.
  try {
    // Read as the note will hold it: followed by a line feed (a carriage return before it
    // is then a line break, not part of the last value).
    const YAML::Node doc = YAML::Load(text.ends_with('\n') ? text : text + "\n");
    if (mapping.empty()) {
      reads_back = doc.IsMap() && doc.size() == 0;
    } else if (doc.IsMap() && doc.size() == mapping.size()) {
      // Entries are compared pairwise in order, and the equal sizes keep `it` within the document.
      reads_back = true;
      auto it = doc.begin();
      for (const auto& [key, value] : mapping) {
        if (!same_yaml(key, it->first) || !same_yaml(value, it->second)) reads_back = false;
        ++it;
      }
    }
  } catch (const YAML::Exception&) {
  }
  if (!reads_back)
    return std::variant<std::string, std::string>(
        std::in_place_index<1>, "the written block would not read back as the same mapping");
  return std::variant<std::string, std::string>(std::in_place_index<0>, std::move(text));
}

// Changes `mapping` in place, with all sets done before the removals, so a name in both is set and
// then removed and appears in both lists. Existing keys keep their position, while new ones are
// appended in sorted order.
UpdateOutcome apply_update(Mapping& mapping, const Update& update) {
  UpdateOutcome out;
  std::vector<std::string_view> names;
  for (const auto& member : update.set) names.push_back(member.key());
  std::sort(names.begin(), names.end());
  for (auto name : names) {
    auto value = json_to_yaml(update.set.at(name));
    if (auto it = find_string_key(mapping, name); it != mapping.end())
      it->second = value;
    else
      mapping.emplace_back(provenance::string_node(name), value);
    out.keys_set.emplace_back(name);
  }
  for (const auto& name : update.remove) {
    auto it = find_string_key(mapping, name);
    if (it == mapping.end()) {
      out.keys_requested_but_absent.push_back(name);
      continue;
    }
    // The last entry fills the gap, so removal does not keep the order: taking `b` out of a, b, c,
    // d leaves a, d, c. When the entry is itself the last, it is just popped.
    if (std::next(it) != mapping.end()) *it = std::move(mapping.back());
    mapping.pop_back();
    out.keys_removed.push_back(name);
  }
  return out;
}

}  // namespace zarvo_backend::services::markdown_frontmatter
