/*
 * Stamps an author and, on request, a withdrawn validation mark into the YAML block at the head of
 * a text. `apply` drives it: `split_frontmatter` cuts the text into block and body, `read_mapping`
 * turns the block into an ordered list of key and value nodes, the edits work on that list, and
 * `emit_yaml` writes it back in front of the unchanged body. Node tags carry the quoting through
 * this path: "?" marks a plain scalar, "!" a quoted one. Whatever cannot be read or written ends
 * as none, so the caller keeps its text.
 */
#include "services/review/file_provenance.hpp"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <regex>
#include <sstream>
#include <utility>
#include <vector>

namespace zarvo_backend::services::file_provenance {

// Each regex must match the whole text, and integers are tried first because the float pattern
// also accepts bare digits: "12" is Integer, "1.5" and "1e3" are Float, "1.2.3" matches neither
// and is String.
PlainScalar resolve_plain_scalar(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return PlainScalar::Null;
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE")
    return PlainScalar::Bool;
  static const std::regex kInteger(R"([-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+)");
  static const std::regex kFloat(
      R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?|[-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN))");
  if (std::regex_match(s, kInteger)) return PlainScalar::Integer;
  if (std::regex_match(s, kFloat)) return PlainScalar::Float;
  return PlainScalar::String;
}

namespace {

// The front matter mapping in document order. Setting a key keeps its place or appends it;
// removing one moves the last entry into its place.
class Mapping {
 public:
  std::vector<std::pair<YAML::Node, YAML::Node>> entries;

  // A linear scan in which the first entry wins when a key occurs twice. Keys that are not scalars
  // are passed over, so they survive a rewrite but cannot be looked up.
  std::optional<std::size_t> find(std::string_view key) const {
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (entries[i].first.IsScalar() && entries[i].first.Scalar() == key) return i;
    return std::nullopt;
  }
  // The pointer leads into `entries`: an `upsert` that appends or a `remove` can leave it
  // dangling, so finish using it before changing the mapping.
  const YAML::Node* get(std::string_view key) const {
    auto i = find(key);
    return i ? &entries[*i].second : nullptr;
  }
  void upsert(std::string_view key, YAML::Node value) {
    if (auto i = find(key)) {
      entries[*i].second = std::move(value);
      return;
    }
    entries.emplace_back(YAML::Node(std::string(key)), std::move(value));
  }
  // Removing b from a, b, c, d leaves a, d, c. When the key is already last, the move is skipped,
  // as the entry would be moved onto itself.
  void remove(std::string_view key) {
    auto i = find(key);
    if (!i) return;
    if (*i + 1 != entries.size()) entries[*i] = std::move(entries.back());
    entries.pop_back();
  }
};

// A string value as it compares: a plain scalar only when the core schema reads it as a
// string; a quoted or tagged scalar by the text inside.
std::optional<std::string> string_of(const YAML::Node& node) {
  if (!node.IsScalar()) return std::nullopt;
  // yaml-cpp gives an untagged plain scalar the tag "?" and a quoted one "!". So a plain 42 is no
  // string here, while "42" in quotes compares as the text 42.
  if (node.Tag() == "?" && resolve_plain_scalar(node.Scalar()) != PlainScalar::String) return std::nullopt;
  return node.Scalar();
}

bool is_true(const YAML::Node& node) {
  if (!node.IsScalar()) return false;
  const auto& s = node.Scalar();
  bool true_text = s == "true" || s == "True" || s == "TRUE";
  // A quoted "true" carries the tag "!" and does not count; a plain one or one tagged !!bool does.
  return true_text && (node.Tag() == "?" || node.Tag() == std::string(kCoreTagPrefix) + "bool");
}

// Non-specific tags are not written, since the quoting already expresses them. The core prefix is
// shortened, so "tag:yaml.org,2002:str" comes out as !!str; "!point" is written as a local tag,
// and anything else in full.
void emit_tag(YAML::Emitter& out, const std::string& tag) {
  if (tag.empty() || tag == "?" || tag == "!") return;
  if (tag.rfind(kCoreTagPrefix, 0) == 0)
    out << YAML::SecondaryTag(tag.substr(kCoreTagPrefix.size()));
  else if (tag.front() == '!')
    out << YAML::LocalTag(tag.substr(1));
  else
    out << YAML::VerbatimTag(tag);
}

// A string the reader must get back as a string: quoted when its plain form would read as
// something else.
void emit_string(YAML::Emitter& out, const std::string& s) {
  if (resolve_plain_scalar(s) != PlainScalar::String)
    out << YAML::DoubleQuoted << s;
  else
    out << s;
}

YAML::Node bool_node(bool b) {
  return plain_node(b ? "true" : "false");
}

// The number of documents of a YAML stream, counting no further than two. yaml-cpp's LoadAll
// never returns on some malformed streams (a "," at the start of a document): the parser then
// reports one empty document after another without reading on. Throws YAML::Exception.
class IgnoreEvents final : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
  }
  void OnMapEnd() override {}
};

std::size_t documents_up_to_two(const std::string& text) {
  std::istringstream in(text);
  YAML::Parser parser(in);
  IgnoreEvents events;
  std::size_t count = 0;
  while (count < 2 && parser.HandleNextDocument(events)) ++count;
  return count;
}

// Reads the YAML text of a block; none when it is not one mapping (or empty).
std::optional<Mapping> read_mapping(std::string_view yaml) {
  Mapping m;
  bool blank = true;
  for (char c : yaml)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') blank = false;
  // An empty mapping, unlike none, lets `apply` go on and fill it, which is how a text without
  // front matter gets its first block.
  if (blank) return m;
  YAML::Node doc;
  try {
    const std::string text(yaml);
    // YAML::Load returns only the first document, so a block with a second one is turned down
    // here; writing it back would drop the rest. Counting also has to come before loading.
    if (documents_up_to_two(text) > 1) return std::nullopt;
    doc = YAML::Load(text);
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
  // A block holding only comments or a bare null loads as null and counts as an empty mapping.
  if (!doc.IsDefined() || doc.IsNull()) return m;
  if (!doc.IsMap()) return std::nullopt;
  for (const auto& entry : doc) m.entries.emplace_back(entry.first, entry.second);
  return m;
}

}  // namespace

// Recurses through sequences and maps, keys included. Tag and flow style are sent to the emitter
// before the Begin marker because they apply to the next node written.
void emit_yaml(YAML::Emitter& out, const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      out << YAML::Null;
      return;
    case YAML::NodeType::Scalar:
      emit_tag(out, node.Tag());
      if (node.Tag() == "?")
        out << node.Scalar();  // plain stays plain: the writer quotes only what cannot be
      else
        emit_string(out, node.Scalar());
      return;
    case YAML::NodeType::Sequence:
      emit_tag(out, node.Tag());
      if (node.Style() == YAML::EmitterStyle::Flow) out << YAML::Flow;
      out << YAML::BeginSeq;
      for (const auto& item : node) emit_yaml(out, item);
      out << YAML::EndSeq;
      return;
    case YAML::NodeType::Map:
      emit_tag(out, node.Tag());
      if (node.Style() == YAML::EmitterStyle::Flow) out << YAML::Flow;
      out << YAML::BeginMap;
      for (const auto& entry : node) {
        out << YAML::Key;
        emit_yaml(out, entry.first);
        out << YAML::Value;
        emit_yaml(out, entry.second);
      }
      out << YAML::EndMap;
      return;
  }
}

YAML::Node plain_node(std::string_view text) {
  YAML::Node n(std::string{text});
  // A node built from a string has no "?" tag by itself; without it `emit_yaml` would go through
  // `emit_string` and write true as a quoted string.
  n.SetTag("?");
  return n;
}

YAML::Node string_node(std::string_view s) {
  YAML::Node n(std::string{s});
  n.SetTag("!");  // written quoted when it would read as another kind
  return n;
}

std::string_view author_kind_text(AuthorKind kind) {
  return kind == AuthorKind::Human ? "human" : "agent";
}

bool is_markdown_path(std::string_view path) {
  std::string lower(path);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto ends = [&](std::string_view suffix) {
    return lower.size() >= suffix.size() &&
           lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  return ends(".md") || ends(".markdown");
}

std::optional<FrontMatterBlock> split_frontmatter(std::string_view text) {
  std::size_t pos;
  // The opening line must be exactly three dashes, so "----" or "--- " opens no block. 4 and 5 are
  // the lengths of the two accepted openings.
  if (text.rfind("---\n", 0) == 0)
    pos = 4;
  else if (text.rfind("---\r\n", 0) == 0)
    pos = 5;
  else
    return std::nullopt;
  const std::size_t yaml_start = pos;
  // `pos` may equal the size after a final line break; the last line is then empty, `find` gives
  // npos and the loop ends.
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t line_end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, line_end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line == "---") {
      // The YAML ends before the line break that precedes the closing line.
      std::size_t yaml_end = pos;
      // For "---\na: 1\n---\nB" the YAML starts at 4 and the closing line at 9; stepping back over
      // the line break gives an end of 8, so the YAML is "a: 1" and the body "B". When the closing
      // line follows the opening one directly, both positions are equal and there is no break to
      // step over.
      if (yaml_end > yaml_start) {
        --yaml_end;  // the '\n'
        if (yaml_end > yaml_start && text[yaml_end - 1] == '\r') --yaml_end;
      }
      std::string_view body = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
      return FrontMatterBlock{text.substr(yaml_start, yaml_end - yaml_start), body};
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return std::nullopt;
}

std::optional<std::string> apply(std::string_view text, const ProvenanceAuthor& author,
                                 ValidationUpdate validation) {
  auto block = split_frontmatter(text);
  std::string_view body = block ? block->body : text;
  auto mapping = read_mapping(block ? block->yaml : std::string_view());
  if (!mapping) return std::nullopt;
  Mapping& m = *mapping;
  bool changed = false;

  // Author.
  const auto kind = author_kind_text(author.kind);
  std::vector<YAML::Node> authors;
  // The items are collected first so that a new list can be built from them. A value that is not a
  // sequence contributes no items.
  if (const auto* list = m.get("authors"); list && list->IsSequence())
    for (const auto& item : *list) authors.push_back(item);
  bool listed = false;
  for (const auto& item : authors) {
    if (!item.IsMap()) continue;
    // `item` is const, so looking up a missing key gives a node that tests false instead of adding
    // the key. Name and kind must both match: a human and an agent of the same name are two
    // authors.
    auto k = item["kind"], n = item["name"];
    if (k && n && string_of(k) == kind && string_of(n) == author.name) {
      listed = true;
      break;
    }
  }
  if (!listed) {
    YAML::Node entry(YAML::NodeType::Map);
    entry["name"] = string_node(author.name);
    entry["kind"] = string_node(kind);
    YAML::Node list(YAML::NodeType::Sequence);
    for (auto& item : authors) list.push_back(item);
    list.push_back(entry);
    m.upsert("authors", list);
    changed = true;
  }

  // Validation.
  if (validation == ValidationUpdate::Invalidate) {
    const auto* validated = m.get("is_validated");
    // One of the three signs is enough. Afterwards the flag is false and both review keys are
    // gone, so a second run finds nothing to withdraw and leaves `changed` alone.
    if ((validated && is_true(*validated)) || m.find("last_review_date") || m.find("last_reviewed_by")) {
      m.upsert("is_validated", bool_node(false));
      m.remove("last_review_date");
      m.remove("last_reviewed_by");
      changed = true;
    }
  }
  // With no change the text is not re-emitted, which keeps its original YAML formatting.
  if (!changed) return std::nullopt;

  YAML::Emitter out;
  try {
    out << YAML::BeginMap;
    for (const auto& [key, value] : m.entries) {
      out << YAML::Key;
      emit_yaml(out, key);
      out << YAML::Value;
      emit_yaml(out, value);
    }
    out << YAML::EndMap;
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
  // The emitter can record an error without throwing, so its state is checked as well as the
  // exception.
  if (!out.good()) return std::nullopt;
  std::string result = "---\n";
  result += out.c_str();
  // The closing dashes must start a line of their own, or `split_frontmatter` would not find them
  // on the next read.
  if (result.back() != '\n') result += '\n';
  result += "---\n";
  result += body;
  return result;
}

}  // namespace zarvo_backend::services::file_provenance
