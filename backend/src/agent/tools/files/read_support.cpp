#include "agent/tools/files/read_support.hpp"

#include <fmt/format.h>
#include <cerrno>

#include "agent/tool.hpp"
#include "platform/path_scope.hpp"
#include "platform/safe_files.hpp"
#include "platform/text.hpp"

namespace zarvo_backend::agent::tools::read_support {

bool looks_binary(std::string_view bytes) {
  return bytes.substr(0, kSniffBytes).find('\0') != std::string_view::npos;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  // Step back over continuation bytes to the lead byte of the character at the cut.
  std::size_t back = 0;
  while (end > 0 && back < 3 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
    --end;
    ++back;
  }
  return text.substr(0, back > 0 ? end : max_bytes);
}

std::string os_error(int code) {
  return platform::safe_files::os_error_text(code);
}

Reached reach(const std::filesystem::path& resolved, const std::vector<std::string>& roots) {
  namespace safe = platform::safe_files;
  const auto lexical = safe::lexical_path(resolved.string());
  if (!lexical) return {{}, ENOENT, false};
  const auto location = platform::path_scope::below_canonical_root(*lexical, roots);
  // Every folder on the way and the last name are looked at without following a link.
  try {
    const auto st = safe::stat_path(location);
    if (!st) return {{}, ENOENT, false};
    if (!st->is_link) return {location, 0, false};
  } catch (const safe::Failure& e) {
    if (!e.is_link()) return {{}, e.code(), false};
  }
  // A link is never read through. Where it leads only words the answer: out of the roots, the
  // caller refuses that location (and hints at its folder); inside them, the link is refused.
  const auto target = safe::canonical(resolved.string());
  if (target && !platform::path_scope::path_under_any_root(*target, roots)) return {*target, 0, false};
  return {{}, 0, true};
}

std::string link_refusal(const std::string& given) {
  return fmt::format("Path '{}' is reached through a symbolic link, which is never followed", given);
}

std::filesystem::path canonical_read_path(const std::string& given,
                                          const std::vector<std::string>& read_roots) {
  std::filesystem::path resolved(given);
  if (resolved.is_relative() && !read_roots.empty())
    resolved = std::filesystem::path(read_roots.front()) / resolved;
  auto reached = reach(resolved, read_roots);
  if (reached.inside_link) throw tool::ToolError::invalid_input(link_refusal(given));
  if (reached.error != 0)
    throw tool::ToolError::invalid_input(
        fmt::format("Path '{}' is not accessible: {}", given, os_error(reached.error)));
  return reached.path;
}

types::RecoveryHint parent_folder_hint(const std::filesystem::path& canonical, const std::string& given) {
  const auto parent = canonical.has_relative_path() ? canonical.parent_path().string() : given;
  return types::RecoveryHint::add_read_scope(platform::text::from_utf8_lossy(parent));
}

}  // namespace zarvo_backend::agent::tools::read_support
