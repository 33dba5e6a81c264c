/*
 * Checks a JSONPath engine end to end: query text goes through `jp::parse`, the parsed query
 * selects nodes from a Boost.JSON document, and the nodes are compared as serialized JSON text.
 * `run` folds the three outcomes, a node list, a refused query and a stopped evaluation, into one
 * string, so a test can tell them apart by prefix. `check_table` applies it to lists of query and
 * answer pairs. The fixed tables are joined by tests of the evaluation limits and by generated
 * cases, whose answers come from a separate slice calculation and a separate tree walk written
 * here. The tests share only constant fixtures and these helpers, so they can run in any order.
 */
#include "platform/jsonpath.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

namespace {

namespace bj = boost::json;
namespace jp = platform::jsonpath;

// `bj::parse` throws on malformed text, so a broken fixture fails its test at once instead of
// yielding an empty document.
bj::value doc(std::string_view text) {
  return bj::parse(text);
}

// The selected nodes of `query` over `document` as one JSON array; "invalid: ..." when it does
// not parse and "error: ..." when the evaluation stopped.
std::string run(std::string_view query, const bj::value& document, const jp::Limits& limits = {}) {
  const auto parsed = jp::parse(query);
  if (!parsed.ok()) return "invalid: " + parsed.error;
  // The default limits apply unless a test passes its own.
  const auto selection = parsed.query->select(document, limits);
  if (!selection.ok()) return "error: " + selection.error;
  bj::array out;
  // The nodes arrive as pointers, so each value is copied into the array. Order and repeats are
  // kept: a node selected twice appears twice in the text.
  for (const auto* node : selection.nodes) out.push_back(*node);
  return bj::serialize(out);
}

struct Case {
  std::string query;
  std::string expected;  // the node list as compact JSON, or "invalid"
};

// An evaluation that stops with "error: ..." fails a row of either kind, because that text neither
// starts with "invalid: " nor equals a JSON array.
void check_table(const bj::value& document, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    const auto got = run(c.query, document);
    if (c.expected == "invalid") {
      EXPECT_TRUE(got.starts_with("invalid: ")) << c.query << " gave " << got;
    } else {
      // The expected text is parsed and serialized again so that both sides share one spelling.
      // Boost.JSON writes 8.95 as 8.95E0, for example, so comparing with the raw table text would
      // fail. Member order still counts, since objects keep the order of insertion.
      EXPECT_EQ(got, bj::serialize(bj::parse(c.expected))) << c.query;
    }
  }
}

// The expected lists depend on the member order here: `book` precedes `bicycle`, so 399 comes last
// among the prices. Only the last two books have an `isbn`, and only the first and third cost less
// than 10.
const char* const kBookstore = R"({ "store": {
    "book": [
      { "category": "reference", "author": "Nigel Rees", "title": "Sayings of the Century", "price": 8.95 },
      { "category": "fiction", "author": "Evelyn Waugh", "title": "Sword of Honour", "price": 12.99 },
      { "category": "fiction", "author": "Herman Melville", "title": "Moby Dick", "isbn": "0-553-21311-3",
        "price": 8.99 },
      { "category": "fiction", "author": "J. R. R. Tolkien", "title": "The Lord of the Rings",
        "isbn": "0-395-19395-8", "price": 22.99 }
    ],
    "bicycle": { "color": "red", "price": 399 }
  }
})";

TEST(JsonPathRfcExamples, Bookstore) {
  const auto d = doc(kBookstore);
  // `books` refers into `d`, and the `book` lambda captures that reference, so `d` has to stay
  // alive and unchanged for the whole test.
  const auto& books = d.at("store").at("book").as_array();
  const auto book = [&](std::size_t i) { return bj::serialize(books[i]); };
  check_table(d, {
                     {"$.store.book[*].author",
                      R"(["Nigel Rees","Evelyn Waugh","Herman Melville","J. R. R. Tolkien"])"},
                     {"$..author", R"(["Nigel Rees","Evelyn Waugh","Herman Melville","J. R. R. Tolkien"])"},
                     {"$.store..price", "[8.95,12.99,8.99,22.99,399]"},
                     {"$..book[2].author", R"(["Herman Melville"])"},
                     {"$..book[2].publisher", "[]"},
                     {"$.store.book[?@.price < 10].title", R"(["Sayings of the Century","Moby Dick"])"},
                 });
  EXPECT_EQ(run("$.store.*", d), "[" + bj::serialize(d.at("store").at("book")) + "," +
                                     bj::serialize(d.at("store").at("bicycle")) + "]");
  EXPECT_EQ(run("$..book[2]", d), "[" + book(2) + "]");
  // With four books, index -1 becomes 4 - 1 = 3, the last one.
  EXPECT_EQ(run("$..book[-1]", d), "[" + book(3) + "]");
  EXPECT_EQ(run("$..book[0,1]", d), "[" + book(0) + "," + book(1) + "]");
  EXPECT_EQ(run("$..book[:2]", d), "[" + book(0) + "," + book(1) + "]");
  EXPECT_EQ(run("$..book[?@.isbn]", d), "[" + book(2) + "," + book(3) + "]");
  EXPECT_EQ(run("$..book[?@.price<10]", d), "[" + book(0) + "," + book(2) + "]");
  // Every member value and element: 2 + 4 books with their 21 members + 2 of the bicycle.
  EXPECT_EQ(bj::parse(run("$..*", d)).as_array().size(), 1u + 2 + 4 + (4 + 4 + 5 + 5) + 2);
}

TEST(JsonPathRfcExamples, NameWildcardIndexAndSlice) {
  // Names containing a space, a dot, a quote or an at sign are only reachable through the bracket
  // form, where they are plain characters of the key.
  check_table(doc(R"({"o": {"j j": {"k.k": 3}}, "'": {"@": 2}})"), {
                                                                       {"$.o['j j']", R"([{"k.k":3}])"},
                                                                       {"$.o['j j']['k.k']", "[3]"},
                                                                       {R"($.o["j j"]["k.k"])", "[3]"},
                                                                       {R"($["'"]["@"])", "[2]"},
                                                                   });
  // Repeating a selector repeats its nodes: `[*, *]` lists the children 1 and 2, then both again,
  // without removing duplicates.
  check_table(doc(R"({"o": {"j": 1, "k": 2}, "a": [5, 3]})"), {
                                                                  {"$[*]", R"([{"j":1,"k":2},[5,3]])"},
                                                                  {"$.o[*]", "[1,2]"},
                                                                  {"$.o[*, *]", "[1,2,1,2]"},
                                                                  {"$.a[*]", "[5,3]"},
                                                              });
  // On two elements -2 resolves to index 0, while 2 and -3 fall outside the array. An index out of
  // range gives an empty list, not an error.
  check_table(doc(R"(["a","b"])"),
              {{"$[1]", R"(["b"])"}, {"$[-2]", R"(["a"])"}, {"$[2]", "[]"}, {"$[-3]", "[]"}});
  // The end bound is exclusive in both directions: `[5:1:-2]` visits 5 and 3 and stops before 1,
  // giving f and d. Bounds beyond the array are clamped, so -100 starts at 0, and a step of 0
  // selects nothing. Selectors in one bracket contribute in their written order.
  check_table(doc(R"(["a","b","c","d","e","f","g"])"), {
                                                           {"$[1:3]", R"(["b","c"])"},
                                                           {"$[5:]", R"(["f","g"])"},
                                                           {"$[1:5:2]", R"(["b","d"])"},
                                                           {"$[5:1:-2]", R"(["f","d"])"},
                                                           {"$[::-1]", R"(["g","f","e","d","c","b","a"])"},
                                                           {"$[::0]", "[]"},
                                                           {"$[-2:]", R"(["f","g"])"},
                                                           {"$[-100:2]", R"(["a","b"])"},
                                                           {"$[ 1 : 3 ]", R"(["b","c"])"},
                                                           {"$[0, 3]", R"(["a","d"])"},
                                                           {"$[0:2, 5]", R"(["a","b","f"])"},
                                                           {"$[0, 0]", R"(["a","a"])"},
                                                       });
}

// `a` mixes numbers with objects so that filters meet operands of different types and elements
// without a `b`.
const char* const kFilterDocument = R"({
  "a": [3, 5, 1, 2, 4, 6, {"b": "j"}, {"b": "k"}, {"b": {}}, {"b": "kilo"}],
  "o": {"p": 1, "q": 2, "r": 3, "s": 5, "t": {"u": 6}},
  "e": "f"
})";

TEST(JsonPathRfcExamples, Filters) {
  const auto d = doc(kFilterDocument);
  // Two rows rest on absent values and mixed types. In `@.b == $.x` the six numbers have no `b`
  // and the root has no `x`; two absent sides are equal, so the numbers are selected and the
  // objects are not. In `!(@ > 2 && @ < 6)` an object is neither above 2 nor below 6, so the inner
  // test is false and its negation keeps every object beside 1, 2 and 6.
  check_table(d, {
                     {"$.a[?@.b == 'kilo']", R"([{"b":"kilo"}])"},
                     {"$.a[?(@.b == 'kilo')]", R"([{"b":"kilo"}])"},
                     {"$.a[?@>3.5]", "[5,4,6]"},
                     {"$.a[?@.b]", R"([{"b":"j"},{"b":"k"},{"b":{}},{"b":"kilo"}])"},
                     {"$[?@.*]", "[" + bj::serialize(d.at("a")) + "," + bj::serialize(d.at("o")) + "]"},
                     {"$[?@[?@.b]]", "[" + bj::serialize(d.at("a")) + "]"},
                     {"$.o[?@<3, ?@<3]", "[1,2,1,2]"},
                     {R"($.a[?@<2 || @.b == "k"])", R"([1,{"b":"k"}])"},
                     {R"($.a[?match(@.b, "[jk]")])", R"([{"b":"j"},{"b":"k"}])"},
                     {R"($.a[?search(@.b, "[jk]")])", R"([{"b":"j"},{"b":"k"},{"b":"kilo"}])"},
                     {"$.o[?@>1 && @<4]", "[2,3]"},
                     {"$.o[?@.u || @.x]", R"([{"u":6}])"},
                     {"$.a[?@.b == $.x]", "[3,5,1,2,4,6]"},
                     {"$.a[?@ == @]", bj::serialize(d.at("a"))},
                     {"$.a[?!@.b]", "[3,5,1,2,4,6]"},
                     {"$.a[?!(@ > 2 && @ < 6)]", R"([1,2,6,{"b":"j"},{"b":"k"},{"b":{}},{"b":"kilo"}])"},
                 });
}

// Each comparison of the RFC's table as the filter of the root's two children: both are
// selected when it holds, neither when it does not.
TEST(JsonPathRfcExamples, Comparisons) {
  // The root has exactly two children, and no expression in the table uses `@`, so a filter gives
  // the same answer for both and selects either two nodes or none.
  const auto d = doc(R"({"obj": {"x": "y"}, "arr": [2, 3]})");
  // `<=` also holds where the two sides are equal, which is why it is true for two absent values
  // and for an object with itself, although `<` between objects or arrays is false.
  const std::vector<std::pair<const char*, bool>> table = {
      {"$.absent1 == $.absent2", true},
      {"$.absent1 <= $.absent2", true},
      {"$.absent == 'g'", false},
      {"$.absent1 != $.absent2", false},
      {"$.absent != 'g'", true},
      {"1 <= 2", true},
      {"1 > 2", false},
      {"13 == '13'", false},
      {"'a' <= 'b'", true},
      {"'a' > 'b'", false},
      {"$.obj == $.arr", false},
      {"$.obj != $.arr", true},
      {"$.obj == $.obj", true},
      {"$.obj != $.obj", false},
      {"$.arr == $.arr", true},
      {"$.arr != $.arr", false},
      {"$.obj == 17", false},
      {"$.obj != 17", true},
      {"$.obj <= $.arr", false},
      {"$.obj < $.arr", false},
      {"$.obj <= $.obj", true},
      {"$.arr <= $.arr", true},
      {"1 <= $.arr", false},
      {"1 >= $.arr", false},
      {"1 > $.arr", false},
      {"1 < $.arr", false},
      {"true <= true", true},
      {"true > true", false},
      {"1 == 1.0", true},
      {"[2, 3] == [2, 3]", false},
  };
  for (const auto& [expr, holds] : table) {
    const auto got = run(std::string("$[?") + expr + "]", d);
    if (std::string_view(expr).starts_with("[")) {
      // Arrays are no literals of the language.
      EXPECT_TRUE(got.starts_with("invalid")) << expr;
      continue;
    }
    // This has to be fatal: `bj::parse` on the next line would throw on a message that is not
    // JSON.
    ASSERT_FALSE(got.starts_with("invalid")) << expr << ": " << got;
    EXPECT_EQ(bj::parse(got).as_array().size(), holds ? 2u : 0u) << expr;
  }
  // Numbers compare by value across integers and fractions, deep inside arrays too.
  check_table(doc(R"([{"v":[1,{"w":2}]},{"v":[1.0,{"w":2.0}]},{"v":[1,{"w":3}]}])"),
              {{"$[?@.v == $[0].v].v", R"([[1,{"w":2}],[1.0,{"w":2.0}]])"}});
}

TEST(JsonPathRfcExamples, SegmentsAndNull) {
  // In the rows for `$..[*]` and `$..*` a node's children are all listed before the walk goes down
  // into the first of them. So `o` and `a` come first, then 1 and 2 from `o`, then the three
  // elements of `a`, and the contents of the inner array last.
  check_table(
      doc(R"({"o": {"j": 1, "k": 2}, "a": [5, 3, [{"j": 4}, {"k": 6}]]})"),
      {
          {"$..j", "[1,4]"},
          {"$..[0]", R"([5,{"j":4}])"},
          {"$..[*]",
           R"([{"j":1,"k":2},[5,3,[{"j":4},{"k":6}]],1,2,5,3,[{"j":4},{"k":6}],{"j":4},{"k":6},4,6])"},
          {"$..*",
           R"([{"j":1,"k":2},[5,3,[{"j":4},{"k":6}]],1,2,5,3,[{"j":4},{"k":6}],{"j":4},{"k":6},4,6])"},
          {"$..o", R"([{"j":1,"k":2}])"},
          {"$.a..[0, 1]", R"([5,3,{"j":4},{"k":6}])"},
          {"$ .a [0]", "[5]"},
      });
  // A null is a value that exists. `$.b[?@]` therefore keeps it, as an existence test does not
  // look at truth, while `$.c[?@.d==null]` selects nothing because a missing member is not equal
  // to null. Stepping into a null gives an empty list.
  check_table(doc(R"({"a": null, "b": [null], "c": [{}], "null": 1})"), {
                                                                            {"$.a", "[null]"},
                                                                            {"$.a[0]", "[]"},
                                                                            {"$.a.d", "[]"},
                                                                            {"$.b[0]", "[null]"},
                                                                            {"$.b[*]", "[null]"},
                                                                            {"$.b[?@]", "[null]"},
                                                                            {"$.b[?@==null]", "[null]"},
                                                                            {"$.c[?@.d==null]", "[]"},
                                                                            {"$.null", "[1]"},
                                                                        });
}

TEST(JsonPathRfcExamples, Functions) {
  const auto d = doc(R"([
    {"authors": ["a","b","c","d","e"], "date": "1974-05-11", "author": "Bob", "color": "red"},
    {"authors": ["a"], "date": "1974-06-01", "author": "Rob", "x": {"color": "blue"}},
    {"title": "\u00e9t\u00e9", "date": "1974-05-1\n", "author": "bob"}
  ])");
  // The first two objects have four members each and the third has three, which decides the
  // `count` row. In the raw strings `\\p` is the query's own escape for one backslash, so the
  // pattern that reaches the matcher is `\p{Lu}ob`.
  check_table(d, {
                     {"$[?length(@.authors) >= 5].author", R"(["Bob"])"},
                     {"$[?count(@.*) == 4].author", R"(["Bob","Rob"])"},
                     {R"($[?match(@.date, "1974-05-..")].author)", R"(["Bob"])"},
                     {R"($[?search(@.author, "[BR]ob")].author)", R"(["Bob","Rob"])"},
                     {R"($[?value(@..color) == "red"].author)", R"(["Bob"])"},
                     {R"($[?value(@..color) == "blue"].author)", R"(["Rob"])"},
                     {"$[?length(@.title) == 3].author", R"(["bob"])"},  // code points, not bytes
                     {"$[?length(@.author) == 3].author", R"(["Bob","Rob","bob"])"},
                     {"$[?length(1) == 1]", "[]"},  // a number has no length
                     // '.' stops at line ends; '^' and '$' are plain characters of an I-Regexp.
                     {R"($[?match(@.date, "1974-05-1.")].author)", R"(["Bob"])"},
                     {R"($[?search(@.author, "^B")].author)", "[]"},
                     {R"($[?match(@.author, "\\p{Lu}ob")].author)", R"(["Bob","Rob"])"},
                     {R"($[?match(@.author, "[^B]ob")].author)", R"(["Rob","bob"])"},
                     // Not an I-Regexp: no node matches, the query is still valid.
                     {R"($[?match(@.author, "\\d")])", "[]"},
                     {R"($[?match(@.author, "(?i)bob")])", "[]"},
                     {R"($[?match(@.author, @.author)].author)", R"(["Bob","Rob","bob"])"},
                 });
}

TEST(JsonPathRefusals, WellTypednessAndSyntax) {
  const auto d = doc("{}");
  for (const char* query : {
           "",
           "a",
           "@",
           " $",
           "$ ",
           "$.",
           "$..",
           "$...a",
           "$.. a",
           "$[",
           "$[]",
           "$[01]",
           "$[-0]",
           "$[+1]",
           "$[1.0]",
           "$[9007199254740992]",
           "$[-9007199254740992]",
           "$[1:2:3:4]",
           "$[:::]",
           "$['a]",
           "$['\\a']",
           "$[\"\\ud800\"]",
           "$[\"\\udc00\"]",
           "$['\x01']",
           "$.a b",
           "$.1a",
           "$[?1]",
           "$[?'a']",
           "$[?true]",
           "$[?(1)]",
           "$[?!1]",
           "$[?@.a==]",
           "$[?@.a=1]",
           "$[?@.a === 1]",
           "$[?@.a == 1 == 2]",
           "$[?(@.a]",
           "$[?@.* == 1]",
           "$[?@..a == 1]",
           "$[?@[0:1] == 1]",
           "$[?length(@.*) < 3]",
           "$[?count(1) == 1]",
           "$[?match(@.timezone, 'Europe/.*') == true]",
           "$[?value(@..color)]",
           "$[?length(@)]",
           "$[?length(@.a, 1) == 1]",
           "$[?length () == 1]",
           "$[?foo(@.a)]",
           "$[?Length(@.a) == 1]",
           "$[?(@.a) == 1]",
           "$[?@.a == [1]]",
           "$[?@.a == 01]",
           "$[?@.a == 1.]",
           "$[?@.a && 1]",
           "$[?!!@.a]",
       }) {
    // The empty document plays no part in a refusal, since `run` returns the parse error before it
    // selects anything.
    const auto got = run(query, d);
    EXPECT_TRUE(got.starts_with("invalid: ")) << "'" << query << "' gave " << got;
  }
}

TEST(JsonPathRefusals, ValidFormsBesideTheRefusals) {
  const auto d = doc(R"({"a": [{"b": 1, "timezone": "Europe/Oslo"}], "\u00fc": 1, "_x9": 2})");
  // Each row is a legal neighbour of a refused form: -0 is no index but is accepted as a number in
  // a comparison. Where the expected list is empty, the row still proves that the query parses,
  // because a refusal would give the "invalid: " text instead. `length(@) < 3` keeps only the
  // array of length 1, as the numbers beside it have no length.
  check_table(d, {
                     {"$[?length(@) < 3]", "[[{\"b\":1,\"timezone\":\"Europe/Oslo\"}]]"},
                     {"$.a[?count(@.*) == 2].b", "[1]"},
                     {"$.a[?match(@.timezone, 'Europe/.*')].b", "[1]"},
                     {"$.\u00fc", "[1]"},
                     {"$['\\u00fc']", "[1]"},
                     {"$._x9", "[2]"},
                     {"$[?@.b == -0]", "[]"},
                     {"$.a[? @.b == 1e0 ].b", "[1]"},
                     {"$.a[?!(@.b != 1)].b", "[1]"},
                     {"$.a[?(@.b == 1) && (@.b < 2 || @.x)].b", "[1]"},
                     {"$['a' , \"a\"][0].b", "[1,1]"},
                     {"$[\"\\\"\"]", "[]"},
                     {"$['\\'']", "[]"},
                     {"$[\"\\uD83D\\uDE00\"]", "[]"},
                 });
}

// A query walks an array nested 10,000 deep: the descendant segment answers an error instead of
// exhausting the stack, and so does a comparison of two such values.
TEST(JsonPathBounds, DeepDocumentGivesAnError) {
  // Each turn moves the value built so far into a new one-element array, so the nesting grows from
  // the inside out without copying the inner levels.
  bj::value deep = bj::array{};
  for (int i = 0; i < 10'000; ++i) {
    bj::array wrap;
    wrap.push_back(std::move(deep));
    deep = std::move(wrap);
  }
  // These checks are not fatal, so the loop at the end still takes the document apart when one of
  // them fails. An `ASSERT` would return early and leave the full depth to the destructor.
  EXPECT_TRUE(run("$..x", deep).starts_with("error: the document is nested deeper than"))
      << run("$..x", deep);
  // The root's only child is compared with itself, which takes the comparison down through nearly
  // all of the 10,000 levels.
  EXPECT_TRUE(run("$[?@ == $[0]]", deep).starts_with("error: the document is nested deeper than"));
  // A shallow walk of the same document is fine.
  EXPECT_EQ(run("$[0][0][1]", deep), "[]");
  // Unwrapping by hand keeps the destructor's recursion shallow.
  while (deep.is_array() && !deep.as_array().empty()) {
    // The child is moved out first. The assignment then frees an outer array that holds only an
    // emptied element, so each turn releases one level.
    bj::value inner = std::move(deep.as_array()[0]);
    deep = std::move(inner);
  }
}

TEST(JsonPathBounds, NodeListAndVisitsAreCapped) {
  bj::array wide;
  for (int i = 0; i < 100; ++i) wide.push_back(i);
  const bj::value d(std::move(wide));
  jp::Limits small;
  // The cap is inclusive: the 100 nodes of `$[*]` exceed it, whereas `$[:50]` selects exactly 50
  // and is still answered.
  small.max_nodes = 50;
  EXPECT_TRUE(run("$[*]", d, small).starts_with("error: the query selected more than 50 nodes"));
  EXPECT_EQ(bj::parse(run("$[:50]", d, small)).as_array().size(), 50u);
  jp::Limits few_visits;
  // The first query is refused while parsing, since `$[*]` may select several nodes and cannot be
  // compared, so the limit does not come into it. The second is valid: its filter goes through all
  // 100 elements again for each of the 100 children, some 10,000 steps against a cap of 1,000.
  few_visits.max_visits = 1000;
  EXPECT_TRUE(run("$[?@ == $[*] || true]", d, few_visits).starts_with("invalid"));
  EXPECT_TRUE(
      run("$[?count($[*][?@ > 1]) > 1][?@ > 1]", d, few_visits).starts_with("error: the query visited"));
}

TEST(JsonPathBounds, DeeplyNestedQueryIsRefused) {
  std::string query = "$";
  // The brackets are closed again below, so the query is well formed and depth is the only ground
  // for refusing it. The parentheses further down nest through a different rule of the grammar and
  // need their own check.
  for (int i = 0; i < 5000; ++i) query += "[?@";
  for (int i = 0; i < 5000; ++i) query += "]";
  EXPECT_TRUE(run(query, doc("[]")).starts_with("invalid: the query is nested too deeply"));
  std::string parens = "$[?";
  for (int i = 0; i < 5000; ++i) parens += "(";
  parens += "@";
  for (int i = 0; i < 5000; ++i) parens += ")";
  parens += "]";
  EXPECT_TRUE(run(parens, doc("[]")).starts_with("invalid: the query is nested too deeply"));
}

// Slices against CPython's index adjustment (a different formulation of the same arithmetic)
// for every start, end and step in a range around arrays of 0 to 6 elements.
std::vector<std::int64_t> python_slice(std::int64_t n, std::optional<std::int64_t> start,
                                       std::optional<std::int64_t> stop, std::int64_t step) {
  std::vector<std::int64_t> out;
  // Python raises an error for a step of 0; a JSONPath slice selects nothing, and the loops below
  // would not end with it.
  if (step == 0) return out;
  auto adjust = [&](std::optional<std::int64_t> v, std::int64_t fallback) {
    // The fallback is already a final position and must skip the adjustment. The -1 used as the
    // stop of a descending slice means "before the first element"; treated as a negative index it
    // would turn into n - 1.
    if (!v) return fallback;
    std::int64_t i = *v;
    if (i < 0) {
      i += n;
      // A bound still negative after adding n lies before the array. Ascending slices clamp it to
      // 0; descending ones clamp it to -1, so that as a stop it lets index 0 in and as a start it
      // selects nothing.
      if (i < 0) i = step < 0 ? -1 : 0;
    } else if (i >= n) {
      // Past the end, an ascending slice clamps to n, just after the last element, and a
      // descending one to n - 1, the last element itself. With n = 6 and step -1 a start of 8
      // becomes 5.
      i = step < 0 ? n - 1 : n;
    }
    return i;
  };
  const auto a = adjust(start, step < 0 ? n - 1 : 0);
  const auto b = adjust(stop, step < 0 ? -1 : n);
  if (step > 0)
    for (auto i = a; i < b; i += step) out.push_back(i);
  else
    for (auto i = a; i > b; i += step) out.push_back(i);
  return out;
}

TEST(JsonPathGenerated, SlicesAgreeWithPythonIndexAdjustment) {
  int compared = 0;
  for (std::int64_t n = 0; n <= 6; ++n) {
    bj::array a;
    // Each element equals its own index, so the indices from `python_slice` serve directly as the
    // expected values.
    for (std::int64_t i = 0; i < n; ++i) a.push_back(i);
    const bj::value d(a);
    // An absent bound plus the 17 values from -8 to 8 makes 18 choices. The longest array has 6
    // elements, so the range passes both ends and exercises the clamping.
    std::vector<std::optional<std::int64_t>> bounds{std::nullopt};
    for (std::int64_t v = -8; v <= 8; ++v) bounds.push_back(v);
    for (const auto& start : bounds)
      for (const auto& stop : bounds)
        for (std::int64_t step = -3; step <= 3; ++step) {
          // Absent bounds are left out and the step is always written: no start, stop 2 and step
          // -1 give `$[:2:-1]`.
          std::string q = "$[";
          if (start) q += std::to_string(*start);
          q += ":";
          if (stop) q += std::to_string(*stop);
          q += ":" + std::to_string(step) + "]";
          bj::array expected;
          for (auto i : python_slice(n, start, stop, step)) expected.push_back(i);
          ASSERT_EQ(run(q, d), bj::serialize(expected)) << q << " over " << n;
          ++compared;
        }
  }
  // Seven lengths, 18 starts, 18 stops and seven steps, 0 included, make 15,876 comparisons. The
  // count fails if a loop range shrinks unnoticed.
  EXPECT_EQ(compared, 7 * 18 * 18 * 7);
}

// Random documents: properties that tie the selectors to each other and to a walk of the
// document written here.
bj::value random_document(std::uint32_t& seed, int depth) {
  // `seed` is a reference, so recursive calls and later rounds continue one sequence; unsigned
  // overflow wraps, which makes it repeatable. The result drops the low 8 bits, which in a
  // generator of this kind repeat after short periods.
  auto next = [&] { return seed = seed * 1664525u + 1013904223u, seed >> 8; };
  // Below depth 4 only the four scalar cases remain, which ends the recursion.
  const auto pick = next() % (depth > 4 ? 4 : 7);
  switch (pick) {
    case 0:
      return nullptr;
    case 1:
      return (next() % 2) == 0;
    case 2:
      // The cast comes before the subtraction because the remainder is unsigned and would wrap
      // below zero. The range is -10 to 9.
      return static_cast<std::int64_t>(next() % 20) - 10;
    case 3:
      return bj::string(std::string(1, static_cast<char>('a' + next() % 4)));
    case 4:
    case 5: {
      bj::array a;
      for (auto k = next() % 4; k > 0; --k) a.push_back(random_document(seed, depth + 1));
      return a;
    }
    default: {
      bj::object o;
      // A name drawn twice overwrites the earlier value, so an object can end up with fewer
      // members than `k`. The right side of the assignment is evaluated first, so the nested value
      // takes its random numbers before the name does.
      for (auto k = next() % 4; k > 0; --k)
        o[std::string(1, static_cast<char>('a' + next() % 5))] = random_document(seed, depth + 1);
      return o;
    }
  }
}

TEST(JsonPathGenerated, DescendantsWildcardsAndFiltersAgreeOnRandomDocuments) {
  // The fixed seed gives the same 300 documents on every run, and the serialized document is
  // printed with a failure, so a failing case can be repeated.
  std::uint32_t seed = 20261219;
  for (int round = 0; round < 300; ++round) {
    const auto d = random_document(seed, 0);
    // $..* : the children of each node, nodes taken before their descendants.
    bj::array walk;
    // Reference walk with an explicit stack: a node's children are appended to `walk` when the
    // node is taken off. For `[[1],2]` it yields `[1]`, 2 and then 1. The pointers stay valid
    // because `d` is const.
    std::vector<const bj::value*> stack{&d};
    while (!stack.empty()) {
      const auto* v = stack.back();
      stack.pop_back();
      std::vector<const bj::value*> kids;
      if (const auto* a = v->if_array())
        for (const auto& e : *a) kids.push_back(&e);
      if (const auto* o = v->if_object())
        for (const auto& m : *o) kids.push_back(&m.value());
      for (const auto* k : kids) walk.push_back(*k);
      // Pushing in reverse puts the first child on top, so its subtree is finished before its
      // siblings are visited.
      for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
    }
    const auto text = bj::serialize(d);
    ASSERT_EQ(run("$..*", d), bj::serialize(walk)) << text;
    ASSERT_EQ(run("$..[*]", d), run("$..*", d)) << text;
    // The next three filters hold for any node, whatever its type, so each must give the same list
    // as the wildcard, in the same order.
    ASSERT_EQ(run("$..[?@ == @]", d), run("$..*", d)) << text;
    ASSERT_EQ(run("$..[?true == true]", d), run("$..*", d)) << text;
    ASSERT_EQ(run("$..[?!(@ != @)]", d), run("$..*", d)) << text;
    // A filter on a comparison with a literal agrees with the wildcard's nodes filtered here.
    bj::array small;
    // Testing for `int64` is enough here, as the generator makes no other kind of number. Values
    // of other types are not below 0.
    for (const auto& v : walk)
      if (v.is_int64() && v.get_int64() < 0) small.push_back(v);
    ASSERT_EQ(run("$..[?@ < 0]", d), bj::serialize(small)) << text;
    // Member names through the descendant segment and through a filter on the key's presence.
    bj::array named;
    for (const auto& v : walk)
      if (const auto* o = v.if_object())
        if (const auto* a = o->if_contains("a")) named.push_back(*a);
    // `walk` does not contain the root, so a member `a` of the root is missing from `named` but is
    // found by `$..a`. For `{"a":{"a":1}}` the query finds 2 nodes, against 1 in `named` plus 1
    // here. The filter form below tests children only and needs no such correction.
    const auto root_a = d.is_object() && d.as_object().contains("a") ? 1 : 0;
    const auto by_name = bj::parse(run("$..a", d)).as_array();
    ASSERT_EQ(by_name.size(), named.size() + root_a) << text;
    ASSERT_EQ(run("$..[?@.a].a", d), bj::serialize(named)) << text;
    // Empty arrays and objects by their length and by their count of children.
    bj::array empty;
    // Generated strings have one character, so a length of 0 can only come from an empty array or
    // object.
    for (const auto& v : walk)
      if ((v.is_array() && v.get_array().empty()) || (v.is_object() && v.get_object().empty()))
        empty.push_back(v);
    ASSERT_EQ(run("$..[?length(@) == 0]", d), bj::serialize(empty)) << text;
    // `[]` is not a literal of the query language, so this query is refused whatever the document
    // holds.
    ASSERT_EQ(run("$..[?count(@.*) == 0 && (@ == [] || length(@) == 0)]", d).starts_with("invalid"), true);
    // Scalars have no children either and pass the `count` test; the `length` test is what removes
    // them.
    ASSERT_EQ(run("$..[?count(@.*) == 0 && length(@) == 0]", d), bj::serialize(empty)) << text;
  }
}

TEST(JsonPathApi, TextIsKeptAndInvalidUtf8Refused) {
  const auto parsed = jp::parse("$.a");
  // Fatal because `parsed.query` is dereferenced on the next line.
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed.query->text(), "$.a");
  EXPECT_EQ(jp::parse("$['\xff']").error, "the query is not valid UTF-8");
  // Positions count from 0: `$.a[` has four characters, so 4 is the end of the text, where the
  // selector is missing.
  EXPECT_NE(jp::parse("$.a[").error.find("position 4"), std::string::npos) << jp::parse("$.a[").error;
}

}  // namespace
