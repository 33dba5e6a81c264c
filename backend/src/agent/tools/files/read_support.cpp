#include "agent/tools/files/read_support.hpp"

#include <fmt/format.h>

#include "agent/tool.hpp"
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

std::filesystem::path canonical_read_path(const std::string& given,
                                          const std::vector<std::string>& read_roots) {
  std::filesystem::path resolved(given);
  if (resolved.is_relative() && !read_roots.empty())
    resolved = std::filesystem::path(read_roots.front()) / resolved;
  std::error_code ec;
  auto canonical = std::filesystem::canonical(resolved, ec);
  if (ec)
    throw tool::ToolError::invalid_input(
        fmt::format("Path '{}' is not accessible: {}", given, os_error(ec.value())));
  return canonical;
}

types::RecoveryHint parent_folder_hint(const std::filesystem::path& canonical, const std::string& given) {
  const auto parent = canonical.has_relative_path() ? canonical.parent_path().string() : given;
  return types::RecoveryHint::add_read_scope(platform::text::from_utf8_lossy(parent));
}

}  // namespace zarvo_backend::agent::tools::read_support
