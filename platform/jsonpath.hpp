#pragma once
// JSONPath queries over JSON values, the language of RFC 9535: the root `$`, name, wildcard,
// index, slice and filter selectors, child and descendant segments, comparisons, logical
// operators and the functions length, count, match, search and value (with I-Regexp patterns).
// A query is checked for well-typedness when it is parsed. Failures come back as values with a
// message; nothing throws across this interface. Evaluation is bounded: the depth of the document
// that a query walks, the size of a node list and the number of node visits.

#include <boost/json/fwd.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::jsonpath {

struct Limits {
  std::size_t max_depth = 1000;         // nesting of the document below the root that is walked
  std::size_t max_nodes = 1'000'000;    // nodes in one node list
  std::size_t max_visits = 50'000'000;  // nodes visited by one evaluation
};

// The nodes a query selected, in the order of the node list; `error` is set instead when the
// evaluation passed one of its bounds. The pointers point into the queried document.
struct Selection {
  std::vector<const boost::json::value*> nodes;
  std::string error;
  bool ok() const { return error.empty(); }
};

namespace detail {
struct Program;
}

struct Parsed;
Parsed parse(std::string_view text);

class Query {
 public:
  Selection select(const boost::json::value& root, const Limits& limits = {}) const;
  // The text it was parsed from.
  const std::string& text() const;

 private:
  friend Parsed parse(std::string_view text);
  explicit Query(std::shared_ptr<const detail::Program> program) : program_(std::move(program)) {}
  std::shared_ptr<const detail::Program> program_;
};

// A parsed query, or the reason the text is not one.
struct Parsed {
  std::optional<Query> query;
  std::string error;
  bool ok() const { return query.has_value(); }
};

}  // namespace platform::jsonpath
