// Globs with the separator rule (the exclude patterns of indexed folders): a pattern compiles
// or is a GlobError, and a compiled glob matches paths without failing. Over patterns of
// letters, "/", "*" and "?" (no "**", which spans folders) it agrees with fnmatch(3) with
// FNM_PATHNAME, where "*" and "?" never match "/".

#include <fnmatch.h>

#include <string>

#include "platform/glob.hpp"
#include "support/fuzz_input.hpp"

namespace {

namespace glob = platform::glob;

std::string separator_alphabet(std::string_view bytes, std::string_view alphabet) {
  std::string out;
  for (const char c : bytes) out.push_back(alphabet[static_cast<unsigned char>(c) % alphabet.size()]);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zarvo_fuzz::Input input(data, size);
  const glob::Options options{.literal_separator = true};
  const std::string_view pattern = input.part('\n');
  try {
    const auto compiled = glob::Glob::compile(pattern, options);
    while (!input.empty()) (void)compiled.matches(input.part('\n'));
  } catch (const glob::GlobError&) {
  }

  const std::string small = separator_alphabet(pattern.substr(0, 24), "ab/*?");
  if (small.find("**") != std::string::npos) return 0;
  const std::string path =
      separator_alphabet(pattern.substr(std::min<std::size_t>(pattern.size(), 24), 24), "ab/");
  const bool ours = glob::Glob::compile(small, options).matches(path);
  const bool theirs = fnmatch(small.c_str(), path.c_str(), FNM_PATHNAME) == 0;
  ZARVO_FUZZ_CHECK(ours == theirs, "pattern '%s' path '%s': ours %d, fnmatch %d", small.c_str(), path.c_str(),
                   ours, theirs);
  return 0;
}
