#pragma once
// The YAML front matter block of Markdown notes as the file tools, the workflow runner and run
// outcomes read it: the block's mapping in document order, YAML values as JSON (NaN and
// infinities as null, object keys in byte order, only string keys), and the writes back.

#include <yaml-cpp/node/node.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zarvo_backend::services::markdown_frontmatter {

// A front matter mapping, keys in document order.
using Mapping = std::vector<std::pair<YAML::Node, YAML::Node>>;

struct NoBlock {};
struct WithBody {
  Mapping mapping;
  std::string body;
};
struct ParseFailure {
  std::string message;
};
struct NotMapping {};
using Extracted = std::variant<NoBlock, WithBody, ParseFailure, NotMapping>;

// The block of `text` (split_frontmatter of file_provenance) read as a mapping: blank YAML
// or a null document is an empty mapping; a scalar or sequence is NotMapping.
Extracted extract_frontmatter_with_body(std::string_view text);

// The JSON of a YAML value, or the text of the first non-string key met.
std::variant<boost::json::value, std::string> yaml_value_to_json(const YAML::Node& node);
std::variant<boost::json::object, std::string> yaml_mapping_to_json(const Mapping& mapping);

// The whole mapping, or only the named keys (each once) with the names not found, in
// request order; keys that are not strings are not looked at in the named form.
struct Filtered {
  boost::json::object object;
  std::optional<std::vector<std::string>> missing;
};
std::variant<Filtered, std::string> mapping_to_json_filtered(
    const Mapping& mapping, const std::optional<std::vector<std::string>>& fields);

// "---\n" + yaml (+ "\n" unless empty or already ending in one) + "---\n" + body.
std::string assemble_with_frontmatter(std::string_view yaml, std::string_view body);

// A JSON value as YAML: objects become mappings with their keys in byte order; a string that
// would read back as another kind (a number, a boolean, null) is kept a string.
YAML::Node json_to_yaml(const boost::json::value& value);

// The mapping as block YAML in its key order, with no document start line: the text of
// the writer, or the writer's error text. Every scalar reads back as the kind it was read
// as (a quoted "1" stays a string); an empty mapping is "{}".
std::variant<std::string, std::string> write_mapping(const Mapping& mapping);

// The keys an update names: `set` upserted in byte order of its keys (a string key keeps its
// place, a new one is appended), then each `remove` name, in request order, taken out by
// moving the last entry into its place.
struct Update {
  boost::json::object set;
  std::vector<std::string> remove;
};
struct UpdateOutcome {
  std::vector<std::string> keys_set;
  std::vector<std::string> keys_removed;
  std::vector<std::string> keys_requested_but_absent;
};
UpdateOutcome apply_update(Mapping& mapping, const Update& update);

}  // namespace zarvo_backend::services::markdown_frontmatter
