#pragma once
// Structured facts about a source file's declarations, read with tree-sitter grammars: the
// outline (imports and one readable line per declaration) and the symbol spans (name, kind
// and the exact lines and bytes of each top-level declaration).
//
// The grammar table, by extension (exact, without the dot, case-sensitive): "rs" Rust,
// "ts" TypeScript, "tsx" TSX, "js"/"jsx"/"mjs"/"cjs" JavaScript, "py" Python, "go" Go,
// "java" Java; "svelte" has no grammar of its own (its script blocks are TypeScript).
// Nothing here fails: an unknown extension, a grammar the runtime refuses or a parse
// without a tree gives an empty result. Pure computation with a fresh parser per call.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo_backend::agent::code_outline {

// One declaration of a file. Lines count from 1, bytes from 0 into the text handed in; the
// start takes in the comments, decorators and attributes written directly above it.
struct SymbolSpan {
  std::string name;  // members of Rust impls and Java types: "Enclosing::member"
  std::string kind;  // "fn", "class", "def", "func", "method", "component" ...
  std::uint64_t start_line = 0;
  std::uint64_t end_line = 0;
  std::uint64_t start_byte = 0;
  std::uint64_t end_byte = 0;

  bool operator==(const SymbolSpan&) const = default;
};

struct Outline {
  std::vector<std::string> imports;  // sorted by bytes, no repeats, at most 200
  std::vector<std::string> symbols;  // in source order, at most 500

  bool operator==(const Outline&) const = default;
};

inline constexpr std::size_t kMaxSpans = 500;
inline constexpr std::size_t kMaxImports = 200;
inline constexpr std::size_t kMaxSymbols = 500;

// True exactly for the extensions of the grammar table, "svelte" included.
bool supports_symbols(std::string_view extension);

// The spans of `source` in source order (a Java type before its members, a Svelte
// component before its script's spans), at most 500. `component_name` (the file name
// without its extension) names the span of a whole Svelte component; other languages
// ignore it.
std::vector<SymbolSpan> symbol_spans_with_name(std::string_view source, std::string_view extension,
                                               std::optional<std::string_view> component_name);

// The outline of `source` for the language of `extension`.
Outline outline(std::string_view source, std::string_view extension);

}  // namespace zarvo_backend::agent::code_outline
