// JSONPath queries as users write them into connectors: any bytes parse or are refused with a
// message, never an exception; a parsed query evaluates over a fixed document without failing,
// selects only nodes of that document, and selects the same nodes when evaluated again.

#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <unordered_set>

#include "platform/jsonpath.hpp"
#include "support/fuzz_input.hpp"

namespace {

namespace bj = boost::json;

const bj::value& document() {
  static const bj::value d = bj::parse(R"({
    "store": {"book": [{"author": "Nigel Rees", "price": 8.95, "tags": ["a", "b"]},
                       {"author": "Evelyn Waugh", "price": 12.99, "isbn": "0-553"}],
              "bicycle": {"color": "red", "price": 399}},
    "a": [3, 5, 1, 2, 4, 6, {"b": "j"}, {"b": "k"}, {"b": {}}, {"b": "kilo"}, null, true, [[[]]]],
    "o": {"p": 1, "q": 2.5, "r": -3, "j j": {"k.k": 3}, "\u00fc": "\u00e9t\u00e9"},
    "e": ""
  })");
  return d;
}

void collect(const bj::value& v, std::unordered_set<const bj::value*>& out) {
  out.insert(&v);
  if (const auto* a = v.if_array())
    for (const auto& e : *a) collect(e, out);
  if (const auto* o = v.if_object())
    for (const auto& m : *o) collect(m.value(), out);
}

using zarvo_fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto nodes = [] {
    std::unordered_set<const bj::value*> all;
    collect(document(), all);
    return all;
  }();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = platform::jsonpath::parse(text);
  if (!parsed.ok()) {
    check(!parsed.error.empty(), "a refusal without a message");
    return 0;
  }
  check(parsed.query->text() == text, "the query does not keep its text");
  platform::jsonpath::Limits limits;
  limits.max_visits = 200'000;
  const auto first = parsed.query->select(document(), limits);
  const auto again = parsed.query->select(document(), limits);
  check(first.ok() == again.ok() && first.nodes == again.nodes, "two evaluations differ");
  if (!first.ok()) {
    check(first.nodes.empty(), "an error with nodes");
    return 0;
  }
  for (const auto* node : first.nodes) check(nodes.contains(node), "a node outside the document");
  return 0;
}
