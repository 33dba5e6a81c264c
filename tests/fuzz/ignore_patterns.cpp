// Gitignore patterns: an ignore file's text is read and asked about paths; none of it may
// fail. The name matcher of the patterns agrees with fnmatch(3) on patterns made of letters,
// "*" and "?" over names without "/".

#include <fnmatch.h>

#include <string>

#include "platform/ignore_walk.hpp"
#include "support/fuzz_input.hpp"

namespace {

namespace iw = platform::ignore_walk;

// Letters, "*" and "?" only: the forms both matchers read alike.
std::string small_alphabet(std::string_view bytes, bool pattern) {
  static constexpr char kPattern[] = {'a', 'b', 'c', '*', '?'};
  std::string out;
  for (const char c : bytes)
    out.push_back(pattern ? kPattern[static_cast<unsigned char>(c) % 5]
                          : "abc"[static_cast<unsigned char>(c) % 3]);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zarvo_fuzz::Input input(data, size);
  const std::string_view text = input.part('\0');
  const iw::IgnoreFile file("/base", text);
  while (!input.empty()) {
    const std::string_view relative = input.part('\n');
    const bool is_dir = !relative.empty() && relative.back() == '/';
    (void)file.matched("/base/" + std::string(relative), is_dir);
  }

  // The differential part, from the same text: its first half a pattern, the second a name.
  const std::string pattern =
      small_alphabet(text.substr(0, std::min<std::size_t>(text.size() / 2, 24)), true);
  const std::string name = small_alphabet(text.substr(text.size() / 2, 24), false);
  const bool ours = iw::glob_match(pattern, name);
  const bool theirs = fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
  ZARVO_FUZZ_CHECK(ours == theirs, "pattern '%s' name '%s': ours %d, fnmatch %d", pattern.c_str(),
                   name.c_str(), ours, theirs);
  return 0;
}
