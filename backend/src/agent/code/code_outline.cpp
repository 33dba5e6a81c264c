/*
 * Finds the named declarations of a source text, either as spans with lines and bytes or as an
 * outline of labels and imports. The file extension picks a language, the language a tree-sitter
 * grammar, and the parsed tree's top-level nodes go through one function per language that appends
 * to the result in source order; the public functions then cap its size. Nodes hold positions and
 * not text, so the source travels along with them, and they are used only while their tree lives.
 * Svelte has no grammar here: its spans come from script blocks parsed as TypeScript, its outline
 * from a scan of lines. An unknown extension or a failed parse gives an empty result.
 */
#include "agent/code/code_outline.hpp"

#include <tree_sitter/api.h>

#include <locale.h>
#include <algorithm>
#include <clocale>
#include <cstring>
#include <cwctype>
#include <limits>
#include <memory>

#include "agent/code/code_outline_grammar.hpp"
#include "platform/text.hpp"

extern "C" {
// Entry points of the grammar libraries, declared by hand. They need C linkage, or the names would
// not match at link time.
const TSLanguage* tree_sitter_rust();
const TSLanguage* tree_sitter_typescript();
const TSLanguage* tree_sitter_tsx();
const TSLanguage* tree_sitter_javascript();
const TSLanguage* tree_sitter_python();
const TSLanguage* tree_sitter_go();
const TSLanguage* tree_sitter_java();
}

namespace zarvo_backend::agent::code_outline {

namespace {

// A language can be listed without a grammar, as Svelte is, so callers treat it apart before they
// ask for one.
enum class Language { Rust, TypeScript, Tsx, JavaScript, Python, Go, Java, Svelte };

// Compares exactly: the extension comes without its dot and in lower case, so ".rs" and "RS" are
// unknown. JSX files share the JavaScript grammar.
std::optional<Language> language_of(std::string_view extension) {
  if (extension == "rs") return Language::Rust;
  if (extension == "ts") return Language::TypeScript;
  if (extension == "tsx") return Language::Tsx;
  if (extension == "js" || extension == "jsx" || extension == "mjs" || extension == "cjs")
    return Language::JavaScript;
  if (extension == "py") return Language::Python;
  if (extension == "go") return Language::Go;
  if (extension == "java") return Language::Java;
  if (extension == "svelte") return Language::Svelte;
  return std::nullopt;
}

// Null for Svelte; parse turns a null grammar into no tree, so such a call ends in an empty
// result.
const TSLanguage* grammar_of(Language language) {
  switch (language) {
    case Language::Rust:
      return tree_sitter_rust();
    case Language::TypeScript:
      return tree_sitter_typescript();
    case Language::Tsx:
      return tree_sitter_tsx();
    case Language::JavaScript:
      return tree_sitter_javascript();
    case Language::Python:
      return tree_sitter_python();
    case Language::Go:
      return tree_sitter_go();
    case Language::Java:
      return tree_sitter_java();
    case Language::Svelte:
      return nullptr;
  }
  return nullptr;
}

// Interfaces, type aliases and enums: looked for with the TypeScript grammars only.
bool typescript_only_on(Language language) {
  return language == Language::TypeScript || language == Language::Tsx || language == Language::Svelte;
}

// Frees the parser through the library's own call on every way out of parse, including a refused
// grammar.
struct ParserDeleter {
  void operator()(TSParser* p) const { ts_parser_delete(p); }
};
struct TreeDeleter {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};
using TreePtr = std::unique_ptr<TSTree, TreeDeleter>;

// The time a parse may take: 2 s, and 10 ms more for each KiB of text. A grammar's error
// recovery can take minutes over a few hundred bytes of noise; such a parse gives up.
std::uint64_t parse_budget_micros(std::size_t bytes) {
  // A text of 512 KiB gets 2,000,000 + 512 * 10,000 = 7,120,000 microseconds; below 1 KiB the
  // division gives 0 and the flat 2 s remain.
  return 2'000'000 + static_cast<std::uint64_t>(bytes / 1024) * 10'000;
}

// The parse of the whole text; none when the runtime refuses the grammar (an ABI it cannot
// load links fine but is refused here), the parse runs out of its time or gives no tree.
TreePtr parse(const TSLanguage* grammar, std::string_view source) {
  // The runtime counts bytes in 32 bits, so a longer text would be cut short by the cast below and
  // is refused instead.
  if (grammar == nullptr || source.size() > std::numeric_limits<std::uint32_t>::max()) return nullptr;
  std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
  if (!ts_parser_set_language(parser.get(), grammar)) return nullptr;
  // Set before the parse starts, since it bounds the call that follows.
  ts_parser_set_timeout_micros(parser.get(), parse_budget_micros(source.size()));
  // The null argument stands for no earlier tree, so the whole text is parsed afresh. The tree
  // does not need its parser, which is freed on return.
  return TreePtr(ts_parser_parse_string(parser.get(), nullptr, source.data(),
                                        static_cast<std::uint32_t>(source.size())));
}

// The view points at a string owned by the grammar, so it stays valid after the tree is gone.
std::string_view kind_of(TSNode node) {
  return ts_node_type(node);
}

// Gives a null node when the field is missing, so callers test with ts_node_is_null before they
// use it.
TSNode field(TSNode node, std::string_view name) {
  return ts_node_child_by_field_name(node, name.data(), static_cast<std::uint32_t>(name.size()));
}

// The node's text from the source; none when it is not valid UTF-8.
std::optional<std::string_view> node_text(TSNode node, std::string_view source) {
  std::uint32_t start = ts_node_start_byte(node);
  std::uint32_t end = ts_node_end_byte(node);
  // Checked first because substr throws for a start beyond the end, and an end before the start
  // would wrap to a huge length.
  if (start > end || end > source.size()) return std::nullopt;
  std::string_view text = source.substr(start, end - start);
  if (!platform::text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// The text of the node's field "name"; none when missing, empty or not UTF-8.
std::optional<std::string> field_text(TSNode node, std::string_view source) {
  TSNode name = field(node, "name");
  if (ts_node_is_null(name)) return std::nullopt;
  auto text = node_text(name, source);
  if (!text || text->empty()) return std::nullopt;
  // Copied, so that the name outlives both the tree and the source.
  return std::string(*text);
}

// The non-empty text of any field, for fields other than "name".
std::optional<std::string> nonempty_field_text(TSNode node, std::string_view name, std::string_view source) {
  TSNode f = field(node, name);
  if (ts_node_is_null(f)) return std::nullopt;
  auto text = node_text(f, source);
  if (!text || text->empty()) return std::nullopt;
  return std::string(*text);
}

// Visits named nodes only, which leaves out punctuation and keywords such as braces and commas.
template <class Visit>
void for_each_named_child(TSNode node, Visit&& visit) {
  std::uint32_t count = ts_node_named_child_count(node);
  for (std::uint32_t i = 0; i < count; ++i) visit(ts_node_named_child(node, i));
}

// Visits unnamed tokens too, which is needed to see a keyword that the grammar does not name.
template <class Visit>
void for_each_child(TSNode node, Visit&& visit) {
  std::uint32_t count = ts_node_child_count(node);
  for (std::uint32_t i = 0; i < count; ++i) visit(ts_node_child(node, i));
}

// Whether a direct child of this kind has "async" in its text. Rust modifiers "async unsafe" give
// true, "unsafe" alone gives false; grandchildren are not looked at.
bool has_child_kind_text(TSNode node, std::string_view kind, std::string_view source) {
  bool found = false;
  for_each_child(node, [&](TSNode child) {
    if (found || kind_of(child) != kind) return;
    auto text = node_text(child, source);
    found = text && text->find("async") != std::string_view::npos;
  });
  return found;
}

// strchr also matches the zero that ends its list, so a zero byte in the text is excluded
// separately and stops the trimming.
std::string_view trim_ascii_left(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && std::strchr(" \t\r\n\f\v", text[i]) != nullptr && text[i] != '\0') ++i;
  return text.substr(i);
}

// Strips all quote characters at each end without pairing them, so "fmt" and `fmt` both become
// fmt.
std::string_view trim_quotes(std::string_view text) {
  constexpr std::string_view quotes = "\"'`";
  while (!text.empty() && quotes.find(text.front()) != std::string_view::npos) text.remove_prefix(1);
  while (!text.empty() && quotes.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
  return text;
}

// Qualifier Shape and name area give Shape::area; without a qualifier the name stays bare. The
// spans and outlines of Rust and Java share this form.
std::string qualified(const std::optional<std::string>& qualifier, const std::string& name) {
  return qualifier ? *qualifier + "::" + name : name;
}

// ---- Symbol spans ----

bool attached_kind(std::string_view kind) {
  // Searching for "comment" covers grammars that tell line and block comments apart as well as
  // those with one kind for both.
  return kind.find("comment") != std::string_view::npos || kind == "decorator" || kind == "attribute_item";
}

// The row of the node's last character: a line comment that takes its newline in ends at
// column 0 of the next row, which it does not occupy.
std::uint32_t last_row(TSNode node) {
  // A comment that starts on row 4 and ends at row 5, column 0 gives 4. Without this, a blank line
  // after such a comment would not be seen as a gap.
  TSPoint end = ts_node_end_point(node);
  return end.column == 0 && end.row > ts_node_start_point(node).row ? end.row - 1 : end.row;
}

// Builds the span of `node`, stretched upwards over the comments, decorators and attributes that
// sit directly above it. The end comes from the node itself.
SymbolSpan span_of(TSNode node, std::string name, std::string_view kind) {
  TSNode start = node;
  for (;;) {
    // Only siblings are looked at, so a caller whose declaration sits inside a wrapper node has to
    // pass the wrapper.
    TSNode previous = ts_node_prev_sibling(start);
    if (ts_node_is_null(previous) || !attached_kind(kind_of(previous))) break;
    std::uint32_t start_row = ts_node_start_point(start).row;
    std::uint32_t previous_end = last_row(previous);
    // Rows are unsigned, so overlapping rows are set to 0 instead of wrapping. A gap of 1 is the
    // row directly above; a blank line between makes 2 and ends the walk.
    std::uint32_t gap = start_row > previous_end ? start_row - previous_end : 0;
    if (gap > 1) break;
    start = previous;
  }
  return SymbolSpan{std::move(name),
                    std::string(kind),
                    ts_node_start_point(start).row + 1u,
                    ts_node_end_point(node).row + 1u,
                    ts_node_start_byte(start),
                    ts_node_end_byte(node)};
}

using Spans = std::vector<SymbolSpan>;

// None for functions and impl blocks as well: rust_spans handles those itself, since they take or
// provide a qualifier.
std::optional<std::string_view> rust_span_kind(std::string_view kind) {
  static constexpr std::pair<std::string_view, std::string_view> kKinds[] = {
      {"mod_item", "mod"},       {"enum_item", "enum"},     {"type_item", "type"},
      {"union_item", "union"},   {"trait_item", "trait"},   {"const_item", "const"},
      {"struct_item", "struct"}, {"static_item", "static"}, {"macro_definition", "macro"},
  };
  for (const auto& [node_kind, span_kind] : kKinds)
    if (kind == node_kind) return span_kind;
  return std::nullopt;
}

// The placeholder keeps the functions of an impl whose type cannot be read; they appear as
// ?::name.
std::string impl_type(TSNode impl, std::string_view source) {
  return nonempty_field_text(impl, "type", source).value_or("?");
}

// Collects one level of items and goes deeper only into impl blocks. Bodies of modules and traits
// are not entered, so those appear as one span each.
void rust_spans(TSNode node, std::string_view source, const std::optional<std::string>& qualifier,
                Spans& out) {
  for_each_named_child(node, [&](TSNode child) {
    std::string_view kind = kind_of(child);
    if (kind == "impl_item") {
      TSNode body = field(child, "body");
      // An impl gives no span of its own, only its members with the type as qualifier.
      if (!ts_node_is_null(body)) rust_spans(body, source, impl_type(child, source), out);
      return;
    }
    auto name = field_text(child, source);
    if (!name) return;
    // Functions alone take the qualifier: an impl of Shape with a constant N and a function area
    // gives N and Shape::area.
    if (kind == "function_item") {
      out.push_back(span_of(child, qualified(qualifier, *name), "fn"));
    } else if (auto span_kind = rust_span_kind(kind)) {
      out.push_back(span_of(child, std::move(*name), *span_kind));
    }
  });
}

// Tells "const f = () => 1" from "const n = 3": the first is listed as a function, the second as a
// const. Both node names for a function expression are accepted.
bool is_function_value(TSNode declarator) {
  TSNode value = field(declarator, "value");
  if (ts_node_is_null(value)) return false;
  std::string_view kind = kind_of(value);
  return kind == "function" || kind == "arrow_function" || kind == "function_expression";
}

// Serves spans and outlines alike. With typescript_only false, interfaces, type aliases and enums
// give none and are passed over.
std::optional<std::string_view> ts_declaration_kind(std::string_view kind, bool typescript_only) {
  if (kind == "class_declaration" || kind == "abstract_class_declaration") return "class";
  if (kind == "function_declaration" || kind == "generator_function_declaration") return "function";
  if (!typescript_only) return std::nullopt;
  if (kind == "interface_declaration") return "interface";
  if (kind == "type_alias_declaration") return "type";
  if (kind == "enum_declaration") return "enum";
  return std::nullopt;
}

// `enclosing` is the export statement around the node, if there is one. The span is taken from it
// so that it includes the word export and the comments above, which are siblings of the statement
// and not of the declaration.
void ts_span_item(TSNode node, std::string_view source, bool typescript_only, std::optional<TSNode> enclosing,
                  Spans& out) {
  TSNode outer = enclosing.value_or(node);
  std::string_view kind = kind_of(node);
  if (kind == "lexical_declaration" || kind == "variable_declaration") {
    // One declaration may hold several names: "const a = 1, b = 2" gives two spans with the same
    // range, that of the whole statement.
    for_each_named_child(node, [&](TSNode child) {
      if (kind_of(child) != "variable_declarator") return;
      auto name = field_text(child, source);
      if (!name) return;
      out.push_back(span_of(outer, std::move(*name), is_function_value(child) ? "function" : "const"));
    });
  } else if (kind == "export_statement") {
    TSNode declaration = field(node, "declaration");
    if (!ts_node_is_null(declaration)) {
      // Passes the export statement as the enclosing node and returns, so the declaration is not
      // visited again by the walk below.
      ts_span_item(declaration, source, typescript_only, node, out);
      return;
    }
    // Reached when the grammar attaches no declaration field. The children are tried one by one,
    // and kinds that match nothing add nothing.
    for_each_named_child(node, [&](TSNode child) {
      if (kind_of(child) != "export") ts_span_item(child, source, typescript_only, node, out);
    });
  } else if (auto span_kind = ts_declaration_kind(kind, typescript_only)) {
    if (auto name = field_text(node, source)) out.push_back(span_of(outer, std::move(*name), *span_kind));
  }
}

// Looks at top-level statements only, so the methods of a class lie within the class's span and
// have none of their own.
void ts_spans(TSNode root, std::string_view source, bool typescript_only, Spans& out) {
  for_each_named_child(
      root, [&](TSNode child) { ts_span_item(child, source, typescript_only, std::nullopt, out); });
}

// A decorated definition is a wrapper around the real one. It is handed down as `enclosing`, so
// the span starts at the first decorator and not at the def or class line.
void python_span_item(TSNode node, std::string_view source, std::optional<TSNode> enclosing, Spans& out) {
  std::string_view kind = kind_of(node);
  if (kind == "decorated_definition") {
    TSNode definition = field(node, "definition");
    if (!ts_node_is_null(definition)) python_span_item(definition, source, node, out);
    return;
  }
  // An async function has the same node kind and is listed as def too.
  std::string_view span_kind = kind == "class_definition"      ? "class"
                               : kind == "function_definition" ? "def"
                                                               : "";
  if (span_kind.empty()) return;
  if (auto name = field_text(node, source))
    out.push_back(span_of(enclosing.value_or(node), std::move(*name), span_kind));
}

// Methods are listed by name without their receiver, unlike in the outline.
void go_span_item(TSNode node, std::string_view source, Spans& out) {
  std::string_view kind = kind_of(node);
  if (kind == "function_declaration" || kind == "method_declaration") {
    if (auto name = field_text(node, source)) out.push_back(span_of(node, std::move(*name), "func"));
  } else if (kind == "type_declaration") {
    // A grouped type declaration gives one span for each type_spec, each with the range of the
    // whole group.
    for_each_named_child(node, [&](TSNode spec) {
      if (kind_of(spec) != "type_spec") return;
      if (auto name = field_text(spec, source)) out.push_back(span_of(node, std::move(*name), "type"));
    });
  }
}

// Also decides which Java nodes are entered: members are looked for only in the bodies of these
// kinds.
std::optional<std::string_view> java_type_keyword(std::string_view kind) {
  if (kind == "class_declaration") return "class";
  if (kind == "interface_declaration") return "interface";
  if (kind == "enum_declaration") return "enum";
  if (kind == "record_declaration") return "record";
  if (kind == "annotation_type_declaration") return "@interface";
  return std::nullopt;
}

// Goes down through nested types and grows the qualifier on the way: a method run in Inner within
// Outer becomes Outer::Inner::run.
void java_span_item(TSNode node, std::string_view source, const std::optional<std::string>& qualifier,
                    Spans& out) {
  std::string_view kind = kind_of(node);
  if (auto keyword = java_type_keyword(kind)) {
    auto name = field_text(node, source);
    if (!name) return;
    std::string full = qualified(qualifier, *name);
    // Pushed before the body is walked, so a type comes ahead of its members in the result and
    // survives the cap before they do.
    out.push_back(span_of(node, full, *keyword));
    TSNode body = field(node, "body");
    if (!ts_node_is_null(body))
      for_each_named_child(body, [&](TSNode child) { java_span_item(child, source, full, out); });
  } else if (kind == "method_declaration" || kind == "constructor_declaration") {
    if (auto name = field_text(node, source))
      out.push_back(span_of(node, qualified(qualifier, *name),
                            kind == "method_declaration" ? "method" : "constructor"));
  }
}

// The spans of a file in a language with a grammar; none when it cannot be parsed.
std::optional<Spans> span_parse(const TSLanguage* grammar, Language language, std::string_view source) {
  TreePtr tree = parse(grammar, source);
  if (!tree) return std::nullopt;
  // The parser recovers from syntax errors and still gives a tree, so a file with a broken part
  // yields the declarations around it.
  TSNode root = ts_tree_root_node(tree.get());
  Spans spans;
  switch (language) {
    case Language::Rust:
      rust_spans(root, source, std::nullopt, spans);
      break;
    case Language::TypeScript:
    case Language::Tsx:
    case Language::JavaScript:
    case Language::Svelte:
      // Svelte script text arrives here as TypeScript, with interfaces, types and enums included.
      ts_spans(root, source, typescript_only_on(language), spans);
      break;
    case Language::Python:
      for_each_named_child(root, [&](TSNode child) { python_span_item(child, source, std::nullopt, spans); });
      break;
    case Language::Go:
      for_each_named_child(root, [&](TSNode child) { go_span_item(child, source, spans); });
      break;
    case Language::Java:
      for_each_named_child(root, [&](TSNode child) { java_span_item(child, source, std::nullopt, spans); });
      break;
  }
  // The spans own their strings, so they stay valid after the tree is freed here.
  return spans;
}

// Lines as split at "\n": a final line without a newline counts, an empty text is one line.
std::uint64_t line_count(std::string_view text) {
  if (text.empty()) return 1;
  auto newlines = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
  // Both "a\nb" and "a\nb\n" count 2: the newline at the end closes the last line and opens no
  // further one.
  return text.back() == '\n' ? newlines : newlines + 1;
}

// Lists the component first, as a span over the whole file, and then the declarations of each
// script block with their positions moved to those in the file.
Spans svelte_spans(std::string_view source, std::optional<std::string_view> component_name) {
  Spans spans;
  if (component_name && !component_name->empty())
    spans.push_back(
        SymbolSpan{std::string(*component_name), "component", 1, line_count(source), 0, source.size()});
  std::size_t position = 0;
  for (;;) {
    // A plain text search, with no parse of the markup. A tag without its ">" or without a closing
    // tag ends the search, and what was found so far is kept.
    std::size_t open = source.find("<script", position);
    if (open == std::string_view::npos) break;
    std::size_t tag_end = source.find('>', open);
    if (tag_end == std::string_view::npos) break;
    std::size_t content_start = tag_end + 1;
    std::size_t close = source.find("</script>", content_start);
    if (close == std::string_view::npos) break;
    std::string_view content = source.substr(content_start, close - content_start);
    // The block is parsed as TypeScript whatever language its tag names. A block that cannot be
    // parsed is passed over and the search goes on behind it.
    if (auto script = span_parse(grammar_of(Language::TypeScript), Language::Svelte, content)) {
      auto line_shift =
          static_cast<std::uint64_t>(std::count(source.begin(), source.begin() + content_start, '\n'));
      for (auto& span : *script) {
        span.start_line += line_shift;
        span.end_line += line_shift;
        span.start_byte += content_start;
        span.end_byte += content_start;
        spans.push_back(std::move(span));
      }
    }
    // 9 is the length of the closing tag, so the next search starts just behind it.
    position = close + 9;
  }
  return spans;
}

// Keeps the first spans in their present order, so declarations late in the file are the ones
// dropped.
void cap_spans(Spans& spans) {
  if (spans.size() > kMaxSpans) spans.resize(kMaxSpans);
}

// ---- Outlines ----

void push_named(Outline& outline, std::string_view label, const std::optional<std::string>& name) {
  // Adds nothing without a name, so callers can pass the result of field_text on unchecked.
  if (name) outline.symbols.push_back(std::string(label) + " " + *name);
}

// Like rust_span_kind but without macros, whose names get a "!" in the outline.
std::optional<std::string_view> rust_label(std::string_view kind) {
  static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {"mod_item", "mod"},     {"enum_item", "enum"},   {"type_item", "type"},     {"union_item", "union"},
      {"trait_item", "trait"}, {"const_item", "const"}, {"struct_item", "struct"}, {"static_item", "static"},
  };
  for (const auto& [node_kind, label] : kLabels)
    if (kind == node_kind) return label;
  return std::nullopt;
}

// The first segment of a use path ("std" of std::io, "shapes" of shapes::{A, B}).
void rust_use_import(TSNode node, std::string_view source, Outline& outline) {
  TSNode argument = field(node, "argument");
  if (ts_node_is_null(argument)) return;
  auto text = node_text(argument, source);
  if (!text) return;
  // Cuts at the first space, colon or brace: std::io gives std, "serde as s" gives serde. Without
  // any of them the whole text stays, as for a bare crate name.
  std::size_t cut = text->find_first_of(" \t\r\n\f\v:{");
  std::string_view first = platform::text::trim(text->substr(0, cut));
  // Paths within the crate itself are not imports. A use that starts with a brace leaves nothing
  // in front of the cut and is dropped as well.
  if (first.empty() || first == "self" || first == "crate" || first == "super") return;
  outline.imports.emplace_back(first);
}

// Adds the labels of one item. An impl calls it again for its members with the type as qualifier,
// so the qualifier is none at the top level.
void rust_item(TSNode node, std::string_view source, const std::optional<std::string>& qualifier,
               Outline& outline) {
  std::string_view kind = kind_of(node);
  if (auto label = rust_label(kind)) {
    push_named(outline, *label, field_text(node, source));
  } else if (kind == "macro_definition") {
    if (auto name = field_text(node, source)) outline.symbols.push_back("macro " + *name + "!");
  } else if (kind == "function_item") {
    auto name = field_text(node, source);
    if (!name) return;
    // The word async sits in a modifiers node in front of the name, possibly next to others, so
    // that node's text is searched.
    bool async = has_child_kind_text(node, "function_modifiers", source);
    outline.symbols.push_back((async ? "async fn " : "fn ") + qualified(qualifier, *name));
  } else if (kind == "impl_item") {
    std::string type = impl_type(node, source);
    auto trait = nonempty_field_text(node, "trait", source);
    // The trait shows in the heading only: "impl Display for Shape" is followed by "fn
    // Shape::fmt".
    outline.symbols.push_back(trait ? "impl " + *trait + " for " + type : "impl " + type);
    TSNode body = field(node, "body");
    if (!ts_node_is_null(body))
      for_each_named_child(body, [&](TSNode child) { rust_item(child, source, type, outline); });
  } else if (kind == "use_declaration") {
    rust_use_import(node, source, outline);
  }
}

// `prefix` is empty at the top level and "export " for what an export statement holds, so one
// function labels both.
void ts_item(TSNode node, std::string_view source, bool typescript_only, std::string_view prefix,
             Outline& outline) {
  std::string_view kind = kind_of(node);
  std::string lead(prefix);
  if (kind == "function_declaration" || kind == "generator_function_declaration") {
    auto name = field_text(node, source);
    if (!name) return;
    auto text = node_text(node, source);
    // An async function's node begins with that word, so its own text is enough to tell;
    // generators are labelled as plain functions.
    bool async = text && trim_ascii_left(*text).starts_with("async ");
    outline.symbols.push_back(lead + (async ? "async " : "") + "function " + *name);
  } else if (auto label = ts_declaration_kind(kind, typescript_only)) {
    push_named(outline, lead + std::string(*label), field_text(node, source));
  } else if (kind == "lexical_declaration" || kind == "variable_declaration") {
    for_each_named_child(node, [&](TSNode child) {
      if (kind_of(child) != "variable_declarator") return;
      push_named(outline, lead + (is_function_value(child) ? "function" : "const"),
                 field_text(child, source));
    });
  } else if (kind == "export_statement") {
    TSNode declaration = field(node, "declaration");
    if (!ts_node_is_null(declaration)) {
      // The declaration repeats all the checks above with the new prefix, so "export const f = ()
      // => 1" becomes "export function f".
      ts_item(declaration, source, typescript_only, "export ", outline);
      return;
    }
    for_each_named_child(node, [&](TSNode child) {
      if (kind_of(child) != "export") ts_item(child, source, typescript_only, "export ", outline);
    });
  } else if (kind == "import_statement") {
    TSNode from = field(node, "source");
    if (ts_node_is_null(from)) return;
    // The source node includes its quotes, which are removed so that the same module in either
    // quote style counts once after finish.
    if (auto text = node_text(from, source)) outline.imports.emplace_back(trim_quotes(*text));
  }
}

void ts_outline(TSNode root, std::string_view source, bool typescript_only, Outline& outline) {
  for_each_named_child(root, [&](TSNode child) { ts_item(child, source, typescript_only, "", outline); });
}

// Handles one top-level statement. A decorated definition is unwrapped and labelled like a plain
// one, without its decorators.
void python_item(TSNode node, std::string_view source, Outline& outline) {
  std::string_view kind = kind_of(node);
  if (kind == "class_definition") {
    push_named(outline, "class", field_text(node, source));
  } else if (kind == "function_definition") {
    auto text = node_text(node, source);
    // Either sign is enough: an async token among the children, or the word at the start of the
    // definition's text.
    bool async =
        has_child_kind_text(node, "async", source) || (text && trim_ascii_left(*text).starts_with("async "));
    push_named(outline, async ? "async def" : "def", field_text(node, source));
  } else if (kind == "decorated_definition") {
    TSNode definition = field(node, "definition");
    if (!ts_node_is_null(definition)) python_item(definition, source, outline);
  } else if (kind == "import_statement") {
    // Names the modules and drops their aliases: "import a.b, c as d" gives a.b and c.
    for_each_named_child(node, [&](TSNode child) {
      std::string_view child_kind = kind_of(child);
      if (child_kind == "dotted_name" || child_kind == "identifier") {
        if (auto text = node_text(child, source)) outline.imports.emplace_back(*text);
      } else if (child_kind == "aliased_import") {
        if (auto name = nonempty_field_text(child, "name", source))
          outline.imports.push_back(std::move(*name));
      }
    });
  } else if (kind == "import_from_statement") {
    // Records the module and not the names taken from it, so "from os import path" gives os.
    if (auto module = nonempty_field_text(node, "module_name", source))
      outline.imports.push_back(std::move(*module));
  }
}

// Every node of the field `name` of `node` (a Go spec may declare several names). A cursor
// reads the field names: the runtime's per-child field lookup misnames some children.
template <class Visit>
void for_each_field_node(TSNode node, std::string_view name, Visit&& visit) {
  // The cursor owns memory that the delete below frees, so nothing may leave this function early.
  // It starts on the node itself and has to step to the first child; a node without children
  // visits nothing.
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      const char* field_name = ts_tree_cursor_current_field_name(&cursor);
      if (field_name != nullptr && name == field_name) visit(ts_tree_cursor_current_node(&cursor));
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
}

// Serves single imports and those in parentheses. An alias in front of the path is not recorded.
void go_import_spec(TSNode spec, std::string_view source, Outline& outline) {
  TSNode path = field(spec, "path");
  if (ts_node_is_null(path)) return;
  auto text = node_text(path, source);
  if (!text) return;
  std::string_view trimmed = trim_quotes(*text);
  if (!trimmed.empty()) outline.imports.emplace_back(trimmed);
}

// Handles one top-level declaration. Constants and variables are listed here although they have no
// spans in go_span_item.
void go_item(TSNode node, std::string_view source, Outline& outline) {
  std::string_view kind = kind_of(node);
  if (kind == "function_declaration") {
    push_named(outline, "func", field_text(node, source));
  } else if (kind == "method_declaration") {
    auto name = field_text(node, source);
    if (!name) return;
    std::string receiver;
    TSNode receiver_node = field(node, "receiver");
    if (!ts_node_is_null(receiver_node))
      if (auto text = node_text(receiver_node, source)) receiver = std::string(platform::text::trim(*text));
    // The receiver keeps its parentheses: "func (s *Shape) Area". This tells methods of the same
    // name on different types apart.
    outline.symbols.push_back(receiver.empty() ? "func " + *name : "func " + receiver + " " + *name);
  } else if (kind == "type_declaration") {
    for_each_named_child(node, [&](TSNode spec) {
      if (kind_of(spec) != "type_spec") return;
      auto name = field_text(spec, source);
      if (!name) return;
      // The suffix names structs and interfaces; a type of another form, such as "type ID int", is
      // listed as "type ID".
      TSNode type = field(spec, "type");
      std::string_view type_kind = ts_node_is_null(type) ? "" : kind_of(type);
      std::string suffix = type_kind == "struct_type"      ? " struct"
                           : type_kind == "interface_type" ? " interface"
                                                           : "";
      outline.symbols.push_back("type " + *name + suffix);
    });
  } else if (kind == "const_declaration" || kind == "var_declaration") {
    std::string_view spec_kind = kind == "const_declaration" ? "const_spec" : "var_spec";
    std::string_view label = kind == "const_declaration" ? "const" : "var";
    for_each_named_child(node, [&](TSNode spec) {
      if (kind_of(spec) != spec_kind) return;
      // "const a, b = 1, 2" is one spec with two name fields and gives "const a" and "const b".
      for_each_field_node(spec, "name", [&](TSNode name) {
        auto text = node_text(name, source);
        if (text && !text->empty()) push_named(outline, label, std::string(*text));
      });
    });
  } else if (kind == "import_declaration") {
    // A single import holds its spec directly, a group in parentheses holds a list of them, so
    // both shapes are walked.
    for_each_named_child(node, [&](TSNode child) {
      if (kind_of(child) == "import_spec") {
        go_import_spec(child, source, outline);
      } else if (kind_of(child) == "import_spec_list") {
        for_each_named_child(child, [&](TSNode spec) { go_import_spec(spec, source, outline); });
      }
    });
  }
}

// Matches java_span_item in what it enters and how it qualifies names, and handles imports
// besides.
void java_item(TSNode node, std::string_view source, const std::optional<std::string>& qualifier,
               Outline& outline) {
  std::string_view kind = kind_of(node);
  if (auto keyword = java_type_keyword(kind)) {
    auto name = field_text(node, source);
    if (!name) return;
    std::string full = qualified(qualifier, *name);
    outline.symbols.push_back(std::string(*keyword) + " " + full);
    TSNode body = field(node, "body");
    if (!ts_node_is_null(body))
      for_each_named_child(body, [&](TSNode child) { java_item(child, source, full, outline); });
  } else if (kind == "method_declaration" || kind == "constructor_declaration") {
    // Constructors are labelled as methods too, so that of Shape reads "method Shape::Shape"; the
    // spans keep the two apart.
    if (auto name = field_text(node, source))
      outline.symbols.push_back("method " + qualified(qualifier, *name));
  } else if (kind == "import_declaration") {
    std::optional<std::string> path;
    bool wildcard = false;
    // The star is a node beside the path and not part of it: java.util and an asterisk are put
    // together as java.util.*.
    for_each_named_child(node, [&](TSNode child) {
      std::string_view child_kind = kind_of(child);
      if (!path && (child_kind == "scoped_identifier" || child_kind == "identifier")) {
        if (auto text = node_text(child, source)) path = std::string(*text);
      }
      if (child_kind == "asterisk") wildcard = true;
    });
    if (path && !path->empty()) outline.imports.push_back(wildcard ? *path + ".*" : *path);
  }
}

// The outline of a file in a language with a grammar; none when it cannot be parsed.
std::optional<Outline> with_parser(const TSLanguage* grammar, Language language, std::string_view source) {
  TreePtr tree = parse(grammar, source);
  if (!tree) return std::nullopt;
  TSNode root = ts_tree_root_node(tree.get());
  Outline outline;
  switch (language) {
    case Language::Rust:
      for_each_named_child(root, [&](TSNode child) { rust_item(child, source, std::nullopt, outline); });
      break;
    case Language::TypeScript:
    case Language::Tsx:
    case Language::JavaScript:
    case Language::Svelte:
      ts_outline(root, source, typescript_only_on(language), outline);
      break;
    case Language::Python:
      for_each_named_child(root, [&](TSNode child) { python_item(child, source, outline); });
      break;
    case Language::Go:
      for_each_named_child(root, [&](TSNode child) { go_item(child, source, outline); });
      break;
    case Language::Java:
      for_each_named_child(root, [&](TSNode child) { java_item(child, source, std::nullopt, outline); });
      break;
  }
  return outline;
}

// Letters and digits in the Unicode sense, as the C.UTF-8 locale classifies them.
bool is_word_char(char32_t c) {
  // ASCII is settled without the locale, so plain names work even where that locale is missing;
  // the underscore is added by hand.
  if (c < 0x80) return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
  // Made once, at the first character beyond ASCII, and kept for the life of the program. If it
  // cannot be made, characters beyond ASCII count as no word characters.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return utf8 != static_cast<locale_t>(nullptr) && iswalnum_l(static_cast<wint_t>(c), utf8) != 0;
}

// The longest run of word characters at the start of `text` (valid UTF-8).
std::string_view leading_word(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte tells how long the character is: below 0x80 one byte, below 0xE0 two, below
    // 0xF0 three, else four. A character cut off by the end of the text stops the scan.
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (i + length > text.size()) break;
    // The mask drops the length bits of the lead byte. For é (C3 A9) it is 0xFF >> 3 = 0x1F, which
    // leaves 3; the next byte adds its low six bits: 3 * 64 + 0x29 = 0xE9.
    char32_t c = length == 1 ? lead : lead & (0xFF >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if (!is_word_char(c)) break;
    i += length;
  }
  return text.substr(0, i);
}

// Text that is not valid UTF-8 is returned as it is, since it cannot be handed to a trim that
// works on characters.
std::string_view trim_text(std::string_view text) {
  return platform::text::is_valid_utf8(text) ? platform::text::trim(text) : text;
}

// Reads the whole file line by line, markup included, and goes by how a trimmed line begins. A
// statement is recognised from one line alone: an import needs its " from " on the same line.
void svelte_outline(std::string_view source, Outline& outline) {
  static constexpr std::pair<std::string_view, std::string_view> kExports[] = {
      {"export function ", "function"},
      {"export class ", "class"},
      {"export const ", "const"},
      {"export let ", "let"},
  };
  std::size_t position = 0;
  // The last line ends at the end of the text, which sets position one past the size and ends the
  // loop. An empty text makes one pass with an empty line.
  while (position <= source.size()) {
    std::size_t end = source.find('\n', position);
    if (end == std::string_view::npos) end = source.size();
    std::string_view line = source.substr(position, end - position);
    position = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_text(line);
    // 7 is the length of "import ", the shortest beginning looked for, so shorter lines cannot
    // match.
    if (line.size() < 7) continue;
    if (line.starts_with("import ")) {
      std::string_view rest = line.substr(7);
      std::size_t from = rest.find(" from ");
      if (from == std::string_view::npos) continue;
      // For "import { A } from './a';" this leaves './a'; with its quotes and semicolon. The steps
      // below strip first the semicolon and then the quotes, which gives ./a.
      std::string_view target = rest.substr(from + 6);
      target = target.substr(0, target.find(" from "));
      target = trim_text(target);
      while (target.ends_with(';')) target.remove_suffix(1);
      target = trim_quotes(trim_text(target));
      if (!target.empty()) outline.imports.emplace_back(target);
      continue;
    }
    for (const auto& [prefix, label] : kExports) {
      if (!line.starts_with(prefix)) continue;
      // Stops at the first character that cannot belong to a name: "export let size: number" gives
      // "let size".
      std::string_view name = leading_word(line.substr(prefix.size()));
      if (!name.empty()) push_named(outline, label, std::string(name));
      break;
    }
  }
}

void finish(Outline& outline) {
  // Sorting puts equal imports side by side, which unique needs, as it removes only neighbours.
  // The cap comes last, so duplicates take up no room. Symbols stay in source order and may
  // repeat.
  std::sort(outline.imports.begin(), outline.imports.end());
  outline.imports.erase(std::unique(outline.imports.begin(), outline.imports.end()), outline.imports.end());
  if (outline.imports.size() > kMaxImports) outline.imports.resize(kMaxImports);
  if (outline.symbols.size() > kMaxSymbols) outline.symbols.resize(kMaxSymbols);
}

}  // namespace

// True for Svelte as well, although grammar_for gives null for it, so a null grammar does not mean
// that there are no symbols.
bool supports_symbols(std::string_view extension) {
  return language_of(extension).has_value();
}

const TSLanguage* grammar_for(std::string_view extension) {
  auto language = language_of(extension);
  return language ? grammar_of(*language) : nullptr;
}

// The caller brings the grammar, but the extension decides which node kinds are looked for, so the
// two must belong together. A null grammar gives an empty result.
std::vector<SymbolSpan> symbol_spans_with_grammar(const TSLanguage* grammar, std::string_view source,
                                                  std::string_view extension) {
  auto language = language_of(extension);
  // Svelte is left out because a single grammar cannot read the file; symbol_spans_with_name
  // handles it.
  if (!language || *language == Language::Svelte) return {};
  auto spans = span_parse(grammar, *language, source);
  if (!spans) return {};
  cap_spans(*spans);
  // The move hands over the vector held in the optional; returning the plain value would copy each
  // span.
  return std::move(*spans);
}

// The entry for all supported extensions. component_name matters for Svelte alone, and without one
// the whole-file span is left out.
std::vector<SymbolSpan> symbol_spans_with_name(std::string_view source, std::string_view extension,
                                               std::optional<std::string_view> component_name) {
  auto language = language_of(extension);
  if (!language) return {};
  if (*language == Language::Svelte) {
    auto spans = svelte_spans(source, component_name);
    cap_spans(spans);
    return spans;
  }
  return symbol_spans_with_grammar(grammar_of(*language), source, extension);
}

// Needs a grammar that matches the extension, like symbol_spans_with_grammar, and gives an empty
// outline for Svelte, an unknown extension or a failed parse.
Outline outline_with_grammar(const TSLanguage* grammar, std::string_view source, std::string_view extension) {
  auto language = language_of(extension);
  if (!language || *language == Language::Svelte) return {};
  auto result = with_parser(grammar, *language, source);
  if (!result) return {};
  finish(*result);
  return std::move(*result);
}

Outline outline(std::string_view source, std::string_view extension) {
  auto language = language_of(extension);
  if (!language) return {};
  if (*language == Language::Svelte) {
    Outline result;
    svelte_outline(source, result);
    // The line scan does not pass through with_parser or outline_with_grammar, so the sorting and
    // the caps are applied here.
    finish(result);
    return result;
  }
  return outline_with_grammar(grammar_of(*language), source, extension);
}

}  // namespace zarvo_backend::agent::code_outline
