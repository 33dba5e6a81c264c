#include "agent/tools/commands/command_policy.hpp"

#include <fmt/format.h>
#include <algorithm>

#include "agent/tools/file_edits/staging.hpp"
#include "platform/text.hpp"
#include "services/agent_config/user_agent_defaults_service.hpp"

namespace zarvo_backend::agent::tools::execute_command {

namespace {

namespace defaults = services::user_agent_defaults_service;

constexpr std::size_t kKeepAtMost = 32768;
constexpr std::size_t kKeepHead = 8192;
constexpr std::size_t kKeepTail = 24576;

template <class List>
bool listed(const List& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool is_space_at(std::string_view text, std::size_t at) {
  return platform::text::trim(text.substr(at, char_len_at(text, at))).empty();
}

// The first word of a text that starts with a non-blank character.
std::string_view first_word(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && !is_space_at(text, at)) at += char_len_at(text, at);
  return text.substr(0, at);
}

// The last path component of a word without its last extension; the word itself when it has
// no file name ("/", "..", "a/..").
std::string file_stem(std::string_view word) {
  std::string_view name = word;
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::string(word);
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  return std::string(name);
}

// The program of a segment, or none when the segment is passed over.
std::optional<std::string> segment_binary(std::string_view segment) {
  segment = platform::text::trim(segment);
  if (segment.empty()) return std::nullopt;
  const auto word = first_word(segment);
  if (word.find('=') != std::string_view::npos && word.front() != '.' && word.front() != '/')
    return std::nullopt;
  if (listed(kShellPrefixWords, word)) return std::nullopt;
  return file_stem(word);
}

// An "&" of a redirection (">&2", "2>&1", "<&3", "&>log") joins, it does not separate.
bool is_redirection(std::string_view line, std::size_t at) {
  return (at > 0 && (line[at - 1] == '>' || line[at - 1] == '<')) ||
         (at + 1 < line.size() && line[at + 1] == '>');
}

std::vector<std::string_view> segments(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  std::size_t look = 0;
  for (;;) {
    const auto cut = line.find_first_of("&|;", look);
    if (cut != std::string_view::npos && line[cut] == '&' && is_redirection(line, cut)) {
      look = cut + 1;
      continue;
    }
    out.push_back(line.substr(from, cut == std::string_view::npos ? std::string_view::npos : cut - from));
    if (cut == std::string_view::npos) return out;
    from = look = cut + 1;
  }
}

bool allowed(std::string_view binary, const std::vector<std::string>& user_allowlist) {
  return listed(defaults::kKnownBinaries, binary) || listed(user_allowlist, binary);
}

// The byte offset of the character numbered `n`.
std::size_t offset_of_char(std::string_view text, std::size_t n) {
  return first_chars(text, n).size();
}

}  // namespace

std::optional<std::string> extract_binary(std::string_view line) {
  line = platform::text::trim(line);
  if (line.empty()) return std::nullopt;
  for (auto segment : segments(line))
    if (auto binary = segment_binary(segment)) return binary;
  return std::string(first_word(line));
}

std::vector<std::string> line_binaries(std::string_view line) {
  line = platform::text::trim(line);
  if (line.empty()) return {};
  std::vector<std::string> out;
  for (auto segment : segments(line))
    if (auto binary = segment_binary(segment)) out.push_back(std::move(*binary));
  if (out.empty()) out.emplace_back(first_word(line));
  return out;
}

bool runs_project_code(std::string_view binary) {
  return listed(kProjectCodeRunners, binary);
}

bool is_denylisted(std::string_view binary, const std::vector<std::string>& user_denylist) {
  return listed(defaults::kDenylistedBinaries, binary) || listed(user_denylist, binary);
}

CommandDecision classify_command(std::string_view line, const std::vector<std::string>& user_allowlist,
                                 const std::vector<std::string>& user_denylist, bool require_approval,
                                 bool auto_approve) {
  const auto binaries = line_binaries(line);
  CommandDecision out;
  auto denied = std::find_if(binaries.begin(), binaries.end(),
                             [&](const std::string& b) { return is_denylisted(b, user_denylist); });
  auto unknown = std::find_if(binaries.begin(), binaries.end(),
                              [&](const std::string& b) { return !allowed(b, user_allowlist); });
  out.denied = denied != binaries.end();
  if (out.denied)
    out.deciding_binary = *denied;
  else if (unknown != binaries.end())
    out.deciding_binary = *unknown;
  else
    out.deciding_binary = extract_binary(line);
  const bool has_binary = !binaries.empty();
  if (has_binary && !out.denied && unknown == binaries.end())
    out.run_now = true;
  else if (!require_approval)
    out.run_now = true;
  else
    out.run_now = has_binary && !out.denied && auto_approve;
  return out;
}

std::string truncate_keep_ends(std::string_view text) {
  const auto count = char_count(text);
  if (count <= kKeepAtMost) return std::string(text);
  std::string out(first_chars(text, kKeepHead));
  out +=
      fmt::format("\n…[{} chars elided — kept first {} + last {}; the end is where failures usually are]…\n",
                  count - kKeepAtMost, kKeepHead, kKeepTail);
  out += text.substr(offset_of_char(text, count - kKeepTail));
  return out;
}

}  // namespace zarvo_backend::agent::tools::execute_command
