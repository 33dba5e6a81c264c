// Code outlines and symbol spans over the real grammars: one smoke parse per grammar, a
// grammar the runtime refuses, and case tables per language.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tree_sitter/api.h>
#include <tree_sitter/parser.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "agent/code/code_outline.hpp"
#include "agent/code/code_outline_grammar.hpp"

namespace {

namespace outline_ns = zarvo_backend::agent::code_outline;
using outline_ns::Outline;
using outline_ns::SymbolSpan;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The component name is left out by default. Only the Svelte cases below pass one, and there it
// adds a span for the whole file ahead of the script's own spans.
std::vector<SymbolSpan> spans(const std::string& source, const std::string& extension,
                              std::optional<std::string_view> component = std::nullopt) {
  return outline_ns::symbol_spans_with_name(source, extension, component);
}

// "name kind start_line-end_line" for each span, the form the tables compare.
std::vector<std::string> brief(const std::vector<SymbolSpan>& list) {
  // Byte offsets are left out of this form, so a test that cares about them checks start_byte and
  // end_byte separately on the spans themselves.
  std::vector<std::string> out;
  for (const auto& s : list)
    out.push_back(s.name + " " + s.kind + " " + std::to_string(s.start_line) + "-" +
                  std::to_string(s.end_line));
  return out;
}

// Drives tree-sitter directly with what grammar_for returns and calls no outline or span code, so
// a failure here points at a grammar or its linking and not at the tables further down.
TEST(Grammars, EachParsesASmallFileToItsRootWithoutErrors) {
  struct Case {
    const char* extension;
    const char* source;
    const char* root_kind;
  };
  const std::vector<Case> cases = {
      {"rs", "fn main() { let x = 1; }\n", "source_file"},
      {"ts", "const x: number = 1;\ninterface A { b: string }\n", "program"},
      {"tsx", "const el = <div className=\"a\">hi</div>;\n", "program"},
      {"js", "function f(a) { return a + 1; }\n", "program"},
      {"py", "def f(a):\n    return a + 1\n", "module"},
      {"go", "package main\n\nfunc main() {}\n", "source_file"},
      {"java", "class A { void run() {} }\n", "program"},
  };
  for (const auto& c : cases) {
    const TSLanguage* grammar = outline_ns::grammar_for(c.extension);
    // A fatal check, because the null pointer would otherwise go on into the parser.
    ASSERT_NE(grammar, nullptr) << c.extension;
    TSParser* parser = ts_parser_new();
    // The runtime returns false here when a grammar's ABI version lies outside the range it
    // accepts, which the next test provokes on purpose.
    ASSERT_TRUE(ts_parser_set_language(parser, grammar)) << c.extension;
    // Copied into a string because the parse takes an explicit byte length rather than reading up
    // to a terminator.
    std::string source = c.source;
    TSTree* tree =
        ts_parser_parse_string(parser, nullptr, source.data(), static_cast<uint32_t>(source.size()));
    ASSERT_NE(tree, nullptr);
    TSNode root = ts_tree_root_node(tree);
    EXPECT_STREQ(ts_node_type(root), c.root_kind) << c.extension;
    // The parser recovers from bad input and still returns a tree with a root, so the root kind
    // alone proves little. This flag is set when an error or a missing token sits anywhere below
    // the root.
    EXPECT_FALSE(ts_node_has_error(root)) << c.extension << ": " << ts_node_string(root);
    // The caller owns both the tree and the parser, so each pass of the loop has to release its
    // own pair.
    ts_tree_delete(tree);
    ts_parser_delete(parser);
  }
  // Svelte has no grammar of its own although supports_symbols accepts the extension, so callers
  // of grammar_for must expect null even for a supported extension.
  EXPECT_EQ(outline_ns::grammar_for("svelte"), nullptr);
  // The lookup is case-sensitive, and callers get no lowercasing from it.
  EXPECT_EQ(outline_ns::grammar_for("RS"), nullptr);
}

TEST(Grammars, ARefusedGrammarGivesEmptyResultsInsteadOfACrash) {
  // A grammar of a newer ABI links but the runtime refuses to load it.
  TSLanguage newer = *outline_ns::grammar_for("rs");
  // The copy is shallow: it shares its parse tables with the real Rust grammar, and only this
  // copy's version is raised to one past the newest the runtime accepts.
  newer.version = TREE_SITTER_LANGUAGE_VERSION + 1;
  const std::string source = "struct A;\nfn main() {}\nuse std::io;\n";
  // The control case. The same source gives spans under the real grammar, so the empty results
  // below come from the refusal and not from the text.
  ASSERT_FALSE(outline_ns::symbol_spans_with_grammar(outline_ns::grammar_for("rs"), source, "rs").empty());
  EXPECT_THAT(outline_ns::symbol_spans_with_grammar(&newer, source, "rs"), IsEmpty());
  // The source has a use line as well as symbols, so equality with a default Outline shows that
  // imports are dropped along with the symbols.
  EXPECT_EQ(outline_ns::outline_with_grammar(&newer, source, "rs"), Outline{});
  // A null grammar, as grammar_for gives for an unknown extension, ends in the same empty result
  // and may be passed on without a check.
  EXPECT_THAT(outline_ns::symbol_spans_with_grammar(nullptr, source, "rs"), IsEmpty());
}

TEST(Grammars, AParseThatRecoversForTooLongGivesUpWithEmptyResults) {
  // 250 bytes of noise over which the TSX grammar's error recovery ran for minutes (a fuzzer
  // found it): the parse stops at its time budget and the file has no spans.
  const auto path = std::filesystem::path(__FILE__).parent_path() /
                    "../../../fuzz/corpus/code_outlines/regression-slow-recovery";
  // Opened in binary mode so that the noise reaches the parser byte for byte on every platform.
  std::ifstream in(path, std::ios::binary);
  // A stream that failed to open would read as an empty string, so it is checked first to give a
  // clear message.
  ASSERT_TRUE(in) << "the regression input is missing";
  const std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The first byte of the corpus file is not part of the source and is dropped on the next line,
  // so at least one more byte is needed for anything to be parsed.
  ASSERT_GT(input.size(), 1u);
  const std::string_view source = std::string_view(input).substr(1);
  // A component name is passed and the list is still empty: giving up leaves no partial spans, and
  // the name adds none for a tsx file.
  EXPECT_THAT(outline_ns::symbol_spans_with_name(source, "tsx", std::string_view("Component")), IsEmpty());
}

TEST(SupportsSymbols, ExactlyTheTableExtensions) {
  for (const char* yes : {"rs", "ts", "js", "py", "go", "tsx", "jsx", "mjs", "cjs", "java", "svelte"})
    EXPECT_TRUE(outline_ns::supports_symbols(yes)) << yes;
  // Matching is exact: case counts, a leading dot is not stripped, and near relatives of supported
  // extensions such as mts and cts are not accepted.
  for (const char* no : {"RS", ".rs", "mts", "cts", "h", "kt", "", "md"})
    EXPECT_FALSE(outline_ns::supports_symbols(no)) << no;
  // An unsupported extension is not an error for callers. Both entry points answer with an empty
  // result even when the text is valid Rust.
  EXPECT_THAT(spans("fn main() {}\n", "RS"), IsEmpty());
  EXPECT_EQ(outline_ns::outline("fn main() {}\n", ".rs"), Outline{});
}

TEST(RustSpans, AttributesDocCommentsImplsAndMacros) {
  const std::string source =
      "/// A point.\n"                      // 1
      "#[derive(Debug)]\n"                  // 2
      "struct Point { x: i32 }\n"           // 3
      "\n"                                  // 4
      "/// Detached.\n"                     // 5
      "\n"                                  // 6
      "#[derive(Clone)]\n"                  // 7
      "struct Other;\n"                     // 8
      "impl<T> Stack<T> {\n"                // 9
      "    fn push(&mut self) {}\n"         // 10
      "    const CAP: usize = 4;\n"         // 11
      "}\n"                                 // 12
      "impl Display for Point {\n"          // 13
      "    fn fmt(&self) {}\n"              // 14
      "}\n"                                 // 15
      "async fn fetch() {}\n"               // 16
      "macro_rules! vec_of { () => {} }\n"  // 17
      "mod inner { fn hidden() {} }\n"      // 18
      "trait Shape { fn area(&self); }\n";  // 19
  auto found = spans(source, "rs");
  EXPECT_THAT(brief(found), ElementsAre("Point struct 1-3", "Other struct 7-8", "Stack<T>::push fn 10-10",
                                        "CAP const 11-11", "Point::fmt fn 14-14", "fetch fn 16-16",
                                        "vec_of macro 17-17", "inner mod 18-18", "Shape trait 19-19"));
  EXPECT_EQ(found[0].start_byte, 0u);
  // end_byte is exclusive. The first closing brace followed by a newline is Point's, at byte 52,
  // so the span ends at 53 and leaves the newline out.
  EXPECT_EQ(found[0].end_byte, source.find("}\n") + 1);
  EXPECT_EQ(source.substr(found[1].start_byte, 15), "#[derive(Clone)");
  EXPECT_THAT(spans("", "rs"), IsEmpty());
}

TEST(RustOutline, LinesAndImports) {
  const std::string source =
      "use std::io;\n"
      "use std::fmt::Display;\n"
      "use crate::model::Thing;\n"
      "use super::x;\n"
      "use shapes::{Circle, Square};\n"
      "impl<T> Display for Point<T> {\n"
      "    async fn show(&self) {}\n"
      "    const N: u8 = 1;\n"
      "}\n"
      "pub struct Config;\n"
      "macro_rules! vec_of { () => {} }\n"
      "static COUNT: u32 = 0;\n";
  auto result = outline_ns::outline(source, "rs");
  // Only the first path segment is kept, so the two std lines merge into one entry. Paths that
  // start with crate or super are left out, and the list is sorted.
  EXPECT_THAT(result.imports, ElementsAre("shapes", "std"));
  // Unlike the spans, the outline gives the impl block a line of its own, without the parameter
  // list after the impl keyword. Visibility is dropped, so pub struct Config reads as struct
  // Config.
  EXPECT_THAT(result.symbols, ElementsAre("impl Display for Point<T>", "async fn Point<T>::show", "const N",
                                          "struct Config", "macro vec_of!", "static COUNT"));
}

TEST(TypeScriptSpans, ExportWrappingAndDeclaratorKinds) {
  const std::string source =
      "// helper\n"                                // 1
      "export const render = (x: number) => x;\n"  // 2
      "let count = 1;\n"                           // 3
      "export interface Props { a: string }\n"     // 4
      "type Id = string;\n"                        // 5
      "enum Color { Red }\n"                       // 6
      "export default class Widget {}\n"           // 7
      "function* gen() {}\n"                       // 8
      "var handler = function () {};\n";           // 9
  auto found = spans(source, "ts");
  // A variable's kind follows its value and not its keyword: an arrow function or function
  // expression makes it a function, anything else a const, so let count is a const. A generator
  // counts as a function and a default export keeps its class name.
  EXPECT_THAT(brief(found),
              ElementsAre("render function 1-2", "count const 3-3", "Props interface 4-4", "Id type 5-5",
                          "Color enum 6-6", "Widget class 7-7", "gen function 8-8", "handler function 9-9"));
  EXPECT_EQ(source.substr(found[0].start_byte, 9), "// helper");
  EXPECT_EQ(source.substr(source.find("export interface"), 6), "export");
  // An exported item's span begins at the export keyword and not at the inner declaration, so
  // replacing the span's text replaces the keyword too.
  EXPECT_EQ(found[2].start_byte, source.find("export interface"));
}

TEST(TypeScriptSpans, NoTypeScriptOnlyDeclarationsInJavaScript) {
  const std::string ts_only = "interface A { b: string }\ntype B = string;\nenum C { D }\n";
  EXPECT_THAT(brief(spans(ts_only, "ts")), ElementsAre("A interface 1-1", "B type 2-2", "C enum 3-3"));
  EXPECT_THAT(brief(spans(ts_only, "tsx")), ElementsAre("A interface 1-1", "B type 2-2", "C enum 3-3"));
  for (const char* ext : {"js", "jsx", "mjs", "cjs"}) {
    // The same text that gives three spans above gives none under the JavaScript extensions, and
    // the outline has to agree with the spans.
    EXPECT_THAT(spans(ts_only, ext), IsEmpty()) << ext;
    EXPECT_THAT(outline_ns::outline(ts_only, ext).symbols, IsEmpty()) << ext;
  }
  // Declarations that JavaScript does have are still found, so the empty lists above don't come
  // from the extension being ignored.
  EXPECT_THAT(brief(spans("class A {}\nconst f = () => 1;\n", "js")),
              ElementsAre("A class 1-1", "f function 2-2"));
}

TEST(TypeScriptOutline, LinesAndImports) {
  const std::string source =
      "import React from 'react';\n"
      "import { x } from \"./util\";\n"
      "import './side-effect';\n"
      "export interface Props { a: string }\n"
      "export function render() {}\n"
      "export async function load() {}\n"
      "let counter = 0;\n"
      "const make = function () {};\n"
      "abstract class Base {}\n";
  auto result = outline_ns::outline(source, "ts");
  // The module path is taken without its quotes, and an import that binds no name still counts.
  // Sorting is by character, which puts the paths starting with a dot first.
  EXPECT_THAT(result.imports, ElementsAre("./side-effect", "./util", "react"));
  // The words export and async stay in the line, while abstract is dropped and let counter is
  // written as const counter.
  EXPECT_THAT(result.symbols,
              ElementsAre("export interface Props", "export function render", "export async function load",
                          "const counter", "function make", "class Base"));
  auto js = outline_ns::outline("export interface Props { a: string }\nlet counter = 0;\n", "js");
  EXPECT_THAT(js.symbols, ElementsAre("const counter"));
}

TEST(PythonCode, DecoratorsAsyncAndImports) {
  const std::string source =
      "import os, sys\n"            // 1
      "import numpy as np\n"        // 2
      "from .models import User\n"  // 3
      "# the config\n"              // 4
      "@dataclass\n"                // 5
      "@frozen\n"                   // 6
      "class Config:\n"             // 7
      "    def method(self):\n"     // 8
      "        pass\n"              // 9
      "async def fetch():\n"        // 10
      "    pass\n";                 // 11
  EXPECT_THAT(brief(spans(source, "py")), ElementsAre("Config class 4-9", "fetch def 10-11"));
  auto result = outline_ns::outline(source, "py");
  // One import statement can give several entries, an alias such as np is ignored, and a relative
  // import keeps its leading dot.
  EXPECT_THAT(result.imports, ElementsAre(".models", "numpy", "os", "sys"));
  EXPECT_THAT(result.symbols, ElementsAre("class Config", "async def fetch"));
}

TEST(GoCode, ReceiversGroupedTypesConstsAndImports) {
  const std::string source =
      "package main\n"                 // 1
      "import (\n"                     // 2
      "  \"fmt\"\n"                    // 3
      "  net \"net/http\"\n"           // 4
      ")\n"                            // 5
      "import \"os\"\n"                // 6
      "type (\n"                       // 7
      "  Config struct{ A int }\n"     // 8
      "  Runner interface{ Run() }\n"  // 9
      ")\n"                            // 10
      "const (\n"                      // 11
      "  A = 1\n"                      // 12
      "  B = 2\n"                      // 13
      ")\n"                            // 14
      "var x, y int\n"                 // 15
      "// Start runs.\n"               // 16
      "func (s *Server) Start() {}\n"  // 17
      "func main() {}\n";              // 18
  // Types declared in one group share the range of the whole group, so Config and Runner are both
  // 7-10 and can't be told apart by lines. Constants and variables get no span, and a method's
  // span is named without its receiver.
  EXPECT_THAT(brief(spans(source, "go")),
              ElementsAre("Config type 7-10", "Runner type 7-10", "Start func 16-17", "main func 18-18"));
  auto result = outline_ns::outline(source, "go");
  EXPECT_THAT(result.imports, ElementsAre("fmt", "net/http", "os"));
  // The outline covers more than the spans do: each grouped constant and each name in var x, y
  // gets its own line, and the method's receiver is written out.
  EXPECT_THAT(result.symbols, ElementsAre("type Config struct", "type Runner interface", "const A", "const B",
                                          "var x", "var y", "func (s *Server) Start", "func main"));
}

TEST(JavaCode, NestingConstructorsAndWildcardImports) {
  const std::string source =
      "package app;\n"
      "import java.util.*;\n"
      "import java.io.File;\n"
      "public class Outer {\n"
      "  private int field;\n"
      "  public Outer() {}\n"
      "  class Inner {\n"
      "    void run() {}\n"
      "  }\n"
      "}\n"
      "interface Shape { double area(); }\n";
  // Nested members carry the full chain of enclosing types, as in Outer::Inner::run, and follow
  // their class in source order. The private field has no span.
  EXPECT_THAT(
      brief(spans(source, "java")),
      ElementsAre("Outer class 4-10", "Outer::Outer constructor 6-6", "Outer::Inner class 7-9",
                  "Outer::Inner::run method 8-8", "Shape interface 11-11", "Shape::area method 11-11"));
  auto result = outline_ns::outline(source, "java");
  EXPECT_THAT(result.imports, ElementsAre("java.io.File", "java.util.*"));
  // The constructor, a kind of its own among the spans, is written as a method here.
  EXPECT_THAT(result.symbols,
              ElementsAre("class Outer", "method Outer::Outer", "class Outer::Inner",
                          "method Outer::Inner::run", "interface Shape", "method Shape::area"));
}

TEST(SvelteCode, ComponentSpanShiftedScriptSpansAndLineScan) {
  const std::string source =
      "<h1>Title</h1>\n"                           // 1
      "\n"                                         // 2
      "<script lang=\"ts\">\n"                     // 3
      "  import Button from './Button.svelte';\n"  // 4
      "  import { onMount } from \"svelte\" ;;\n"  // 5
      "  import './global.css';\n"                 // 6
      "  export let size = 1;\n"                   // 7
      "  export function größe() {}\n"             // 8
      "  interface Props { a: string }\n"          // 9
      "</script>\n"                                // 10
      "<p>{size}</p>";                             // 11
  auto found = spans(source, "svelte", "Card");
  EXPECT_THAT(brief(found), ElementsAre("Card component 1-11", "size const 7-7", "größe function 8-8",
                                        "Props interface 9-9"));
  EXPECT_EQ(found[0].end_byte, source.size());
  // Byte offsets are shifted in the same way as lines, so cutting the file's text with them gives
  // exactly the declaration.
  EXPECT_EQ(source.substr(found[1].start_byte, found[1].end_byte - found[1].start_byte),
            "export let size = 1;");
  EXPECT_THAT(brief(spans(source, "svelte")),
              ElementsAre("size const 7-7", "größe function 8-8", "Props interface 9-9"));
  // A script tag that is never closed gives no script spans, so a is not found, but the component
  // span remains. The final newline does not start a third line.
  EXPECT_THAT(brief(spans("<script>\nlet a = 1;\n", "svelte", "Open")), ElementsAre("Open component 1-2"));

  auto result = outline_ns::outline(source, "svelte");
  // The import without a from clause is not listed here, unlike in the TypeScript outline, while
  // the doubled semicolon after the second import does no harm.
  EXPECT_THAT(result.imports, ElementsAre("./Button.svelte", "svelte"));
  // These lines differ from the TypeScript ones: export is dropped, let keeps its keyword, and the
  // interface that has a span gets no line.
  EXPECT_THAT(result.symbols, ElementsAre("let size", "function größe"));
}

TEST(Caps, FiveHundredSpansAndLinesTwoHundredImports) {
  std::string functions;
  for (int i = 0; i < 600; ++i) functions += "fn f" + std::to_string(i) + "() {}\n";
  auto found = spans(functions, "rs");
  // The cap keeps the first 500 in source order, so f500 to f599 are the ones lost.
  ASSERT_EQ(found.size(), 500u);
  EXPECT_EQ(found.front().name, "f0");
  EXPECT_EQ(found.back().name, "f499");
  auto lines = outline_ns::outline(functions, "rs").symbols;
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_EQ(lines.back(), "fn f499");

  std::string imports;
  // The condition tests i before lowering it, so the names run from m1299 down to m1000: 300
  // distinct modules in reverse order.
  for (int i = 300; i-- > 0;) imports += "import m" + std::to_string(1000 + i) + "\n";
  imports += "import m1000\nimport m1000\n";
  auto kept = outline_ns::outline(imports, "py").imports;
  // Sorting and removing duplicates come before the cut. Cutting first would keep m1299 to m1100,
  // and the three mentions of m1000 would otherwise fill the first places instead of letting m1001
  // follow.
  ASSERT_EQ(kept.size(), 200u);
  EXPECT_EQ(kept.front(), "m1000");
  EXPECT_EQ(kept[1], "m1001");
  EXPECT_EQ(kept.back(), "m1199");
}

}  // namespace
