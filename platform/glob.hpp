#pragma once
// Shell-style globs over whole relative paths, compiled once and matched many times.
//
//   auto glob = platform::glob::Glob::compile("**/*.md");   // throws GlobError
//   glob.matches("notes/2026/a.md");                       // true
//
// The language: "*" any run of characters, "?" one character, "[abc]", "[a-z]" and the negated
// "[!…]" / "[^…]" one character of a class, "{a,b}" one of the alternatives, "\" makes the next
// character literal, "**/" at the start or after a "/" any number of leading folders. "*", "?"
// and classes also match "/", so "*.md" takes "a/b.md" too. Matching is over the whole path.
//
// With Options::literal_separator (gitignore-like patterns) "*" and "?" never match "/", so
// "*.min.js" takes "app.min.js" but not "lib/app.min.js"; a "**" that is a whole component
// ("**/x", "a/**/x", "a/**") spans any number of folders, and any other "**" is one "*".

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace platform::glob {

// A pattern that does not compile; what() is "error parsing glob '<pattern>': <reason>".
class GlobError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Options {
  bool literal_separator = false;
};

class Glob {
 public:
  // Throws GlobError.
  static Glob compile(std::string_view pattern, const Options& options = {});
  // Whether the pattern matches all of `path`.
  bool matches(std::string_view path) const;
  const std::string& pattern() const { return pattern_; }

 private:
  Glob(std::string pattern, std::shared_ptr<const re2::RE2> re);
  std::string pattern_;
  std::shared_ptr<const re2::RE2> re_;  // shared: copies of a glob share one compiled program
};

// The pattern that matches exactly `text`: every character the language gives a meaning ("\\",
// "*", "?", "[", "]", "{", "}", ",") preceded by "\\". A name such as "x[1].md" or "a[b.md" then
// excludes itself, not "x1.md", and always compiles.
std::string escape(std::string_view text);

// The regular expression (RE2 syntax, anchored at both ends) a glob compiles to. Throws GlobError.
std::string to_regex(std::string_view pattern, const Options& options = {});

}  // namespace platform::glob
