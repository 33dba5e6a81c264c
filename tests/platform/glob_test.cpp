// Globs over relative paths: what matches, what "**/" and alternatives do, and the messages of
// patterns that do not compile.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/glob.hpp"

namespace {

using platform::glob::Glob;
using platform::glob::GlobError;

// Compiles with default options, under which "*" and "?" also take "/". The match is anchored at
// both ends, which is why "*.md" refuses "a.mdx". In "[]]x" the first "]" is a member of the class
// and the second closes it. The "é" rows show that wildcards and classes work on characters, not
// on UTF-8 bytes.
TEST(Glob, MatchesWholePathsWithWildcardsThatCrossFolders) {
  struct Case {
    std::string pattern, path;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"*.md", "a.md", true},
      {"*.md", "notes/a.md", true},  // "*" crosses "/"
      {"*.md", "a.mdx", false},
      {"**/*.md", "a.md", true},  // no folder at all
      {"**/*.md", "x/y/a.md", true},
      {"notes/**", "notes/a/b.txt", true},
      {"notes/**", "other/a.txt", false},
      {"a?c", "abc", true},
      {"a?c", "a/c", true},
      {"a?c", "abbc", false},
      {"[ab].txt", "b.txt", true},
      {"[!ab].txt", "b.txt", false},
      {"[^ab].txt", "c.txt", true},
      {"[a-c]x", "bx", true},
      {"[]]x", "]x", true},
      {"*.{md,txt}", "d/a.txt", true},
      {"*.{md,txt}", "a.rst", false},
      {"\\*.md", "*.md", true},
      {"\\*.md", "a.md", false},
      {"a+b(1).md", "a+b(1).md", true},
      {"a.md", "aXmd", false},  // "." is literal
      {"é?.md", "éa.md", true},
      {"[é]", "é", true},
      {"*", "line\nbreak", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Glob::compile(c.pattern).matches(c.path), c.matches) << c.pattern << " / " << c.path;
}

TEST(Glob, WithTheSeparatorRuleOnlyAWholeDoubleStarComponentCrossesFolders) {
  struct Case {
    std::string pattern, path;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"*.min.js", "app.min.js", true},
      {"*.min.js", "lib/app.min.js", false},
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"node_modules/**", "node_modules/x/y.md", true},
      {"node_modules/**", "a/node_modules/x.md", false},
      {"**/node_modules/**", "a/node_modules/x.md", true},
      {"**/*.md", "a.md", true},
      {"**/*.md", "x/y/a.md", true},
      {"a/**/b.md", "a/b.md", true},
      {"a/**/b.md", "a/x/y/b.md", true},
      {"a**b", "axxb", true},  // not a whole component: one "*"
      {"a**b", "ax/xb", false},
      {"**", "any/thing/at/all", true},
      {"*/*.md", "x/a.md", true},
      {"*/*.md", "x/y/a.md", false},
      {"*.{md,txt}", "d/a.txt", false},
      {"*.{md,txt}", "a.txt", true},
  };
  const platform::glob::Options options{.literal_separator = true};
  for (const auto& c : cases)
    EXPECT_EQ(Glob::compile(c.pattern, options).matches(c.path), c.matches) << c.pattern << " / " << c.path;
  // The option changes matching only; a malformed pattern is still refused.
  EXPECT_THROW(Glob::compile("notes/[ab", options), GlobError);
}

// The whole message is compared, including the quoted pattern, so rewording an error means
// updating this table.
TEST(Glob, PatternsThatDoNotCompileSayWhy) {
  struct Case {
    std::string pattern, message;
  };
  const std::vector<Case> cases = {
      {"notes/[ab", "error parsing glob 'notes/[ab': unclosed character class; missing ']'"},
      {"[z-a]", "error parsing glob '[z-a]': invalid range; 'z' > 'a'"},
      {"{a,{b}}", "error parsing glob '{a,{b}}': nested alternate groups are not allowed"},
      {"{a,b",
       "error parsing glob '{a,b': unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)"},
      {"a}", "error parsing glob 'a}': unopened alternate group; missing '{' (maybe escape '}' with '[}]'?)"},
      {"a\\", "error parsing glob 'a\\': dangling '\\'"},
  };
  for (const auto& c : cases) {
    try {
      Glob::compile(c.pattern);
      // Reached only if compile returned. It records the failure without throwing, so the
      // remaining patterns are still tried.
      ADD_FAILURE() << c.pattern << " compiled";
    } catch (const GlobError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace

// Escaping must take away the meaning of each special character: as a raw pattern "x[1].md" takes
// "x1.md" and not its own name, while the escaped form does the reverse. Glob is still found here
// because the names in an unnamed namespace stay visible for the rest of the file.
TEST(Glob, AnEscapedNameMatchesOnlyItself) {
  struct Case {
    std::string name;
    std::vector<std::string> others;  // names the raw text as a pattern takes or that are close
  };
  const std::vector<Case> cases = {
      {"x[1].md", {"x1.md", "x[1].md/a"}},     {"a[b.md", {"ab.md"}},      {"*.md", {"a.md", "b.md"}},
      {"{a,b}.md", {"a.md", "b.md", "{a.md"}}, {"why?.txt", {"whyx.txt"}}, {"back\\slash", {"backslash"}},
      {"dir/**/x", {"dir/a/x", "dir/x"}},
  };
  // Both settings are tried because an escaped name has no wildcard left for the separator rule to
  // act on, so the results must be the same.
  for (const bool separator : {false, true}) {
    for (const auto& c : cases) {
      const auto glob = Glob::compile(platform::glob::escape(c.name), {.literal_separator = separator});
      EXPECT_TRUE(glob.matches(c.name)) << c.name;
      for (const auto& other : c.others) EXPECT_FALSE(glob.matches(other)) << c.name << " took " << other;
    }
  }
}
