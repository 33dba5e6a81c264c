#pragma once
// Authorship and validation marks in the YAML front matter of Markdown files, stamped when
// an approved change is applied: the applying author joins the "authors" list, and a
// validation mark the change made stale is withdrawn.
//
// Scalars are read by the YAML 1.2 core schema: only true/True/TRUE and false/False/FALSE
// are booleans, so `yes` and `on` stay strings, and a quoted "true" stays a string when the
// block is written back. The block is written anew without a "---" document start inside.

#include <optional>
#include <string>
#include <string_view>

namespace YAML {
class Emitter;
class Node;
}  // namespace YAML

namespace zarvo_backend::services::file_provenance {

enum class AuthorKind { Human, Agent };
// "human" or "agent".
std::string_view author_kind_text(AuthorKind kind);

struct ProvenanceAuthor {
  AuthorKind kind = AuthorKind::Agent;
  std::string name;
};

// Keep leaves the validation keys alone; Invalidate withdraws a validation mark.
enum class ValidationUpdate { Keep, Invalidate };

// The prefix of the YAML core schema's tags ("tag:yaml.org,2002:str", …).
inline constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

// What a plain scalar is under the YAML 1.2 core schema ("yes" stays a string).
enum class PlainScalar { Null, Bool, Integer, Float, String };
PlainScalar resolve_plain_scalar(const std::string& text);

// Writes a value so that it reads back as it was read: a plain scalar stays plain, a quoted
// or tagged one is quoted where its plain form would read as another kind, tags other than
// the non-specific ones and flow styles are kept.
void emit_yaml(YAML::Emitter& out, const YAML::Node& node);
// A scalar written plain (read by the core schema: a number, a boolean, null or a string).
YAML::Node plain_node(std::string_view text);
// A scalar that stays a string whatever it looks like.
YAML::Node string_node(std::string_view text);

// True when the path, ASCII-lower-cased, ends in ".md" or ".markdown".
bool is_markdown_path(std::string_view path);

// A text's front matter block: the YAML between an opening "---" line at the very start
// and the first later line that is exactly "---" (a carriage return before its line feed
// allowed), without the line break that ends the last YAML line; and the body after the
// closing line. A text without both lines has no block.
struct FrontMatterBlock {
  std::string_view yaml;
  std::string_view body;
};
std::optional<FrontMatterBlock> split_frontmatter(std::string_view text);

// The stamped text, or none when the text is to be written as it is: nothing to change,
// or a front matter block that is not a readable mapping. Never fails.
std::optional<std::string> apply(std::string_view text, const ProvenanceAuthor& author,
                                 ValidationUpdate validation);

}  // namespace zarvo_backend::services::file_provenance
