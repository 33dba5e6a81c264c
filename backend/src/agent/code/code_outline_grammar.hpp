#pragma once
// The grammars under the code outlines, for the few callers that need to hand in a grammar
// themselves (tests of a refused grammar, the parse-only benchmark). Everyone else uses
// agent/code_outline.hpp.

#include <string_view>
#include <vector>

#include "agent/code/code_outline.hpp"

struct TSLanguage;

namespace zarvo_backend::agent::code_outline {

// The grammar of an extension of the grammar table; null for "svelte" and for extensions
// outside the table.
const TSLanguage* grammar_for(std::string_view extension);

// As symbol_spans_with_name and outline, with `grammar` in place of the table's grammar
// for `extension` (which still picks the collector; "svelte" is not accepted here).
std::vector<SymbolSpan> symbol_spans_with_grammar(const TSLanguage* grammar, std::string_view source,
                                                  std::string_view extension);
Outline outline_with_grammar(const TSLanguage* grammar, std::string_view source, std::string_view extension);

}  // namespace zarvo_backend::agent::code_outline
