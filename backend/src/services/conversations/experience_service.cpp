#include "services/conversations/experience_service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "platform/text.hpp"

namespace zarvo_backend::services::experience_service {

namespace fs = std::filesystem;

namespace {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (!lines.empty() && lines.back().empty() && !text.empty() && text.back() == '\n') lines.pop_back();
  return lines;
}

std::string_view trim(std::string_view s) {
  return platform::text::is_valid_utf8(s) ? platform::text::trim(s) : s;
}

std::string_view trim_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

std::uint32_t parse_frequency(const std::optional<std::string>& value) {
  if (!value) return 1;
  std::string_view digits = *value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 1;
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  return ec == std::errc() && end == digits.data() + digits.size() ? n : 1;
}

std::optional<std::string> read_note(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    text.emplace();
    char buffer[8192];
    while (true) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        text.reset();
        break;
      }
      if (n == 0) break;
      text->append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (text && !platform::text::is_valid_utf8(*text)) return std::nullopt;
  return text;
}

}  // namespace

std::optional<fs::path> experiences_root(const std::optional<fs::path>& project_root) {
  if (!project_root) return std::nullopt;
  std::error_code ec;
  fs::path current = *project_root / ".qelmar" / "experiences";
  if (fs::exists(fs::symlink_status(current, ec))) return current;
  fs::path older = *project_root / ".zarvo" / "experiences";
  if (fs::exists(fs::symlink_status(older, ec))) return older;
  return current;
}

std::optional<std::string> extract_field(std::string_view frontmatter, std::string_view key) {
  const std::string prefix = std::string(key) + ":";
  const auto lines = split_lines(frontmatter);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].starts_with(prefix)) continue;
    std::string_view rest = trim(lines[i].substr(prefix.size()));
    std::string value;
    if (rest == "|") {
      for (std::size_t j = i + 1; j < lines.size() && lines[j].starts_with("  "); ++j) {
        if (j > i + 1) value += '\n';
        value += lines[j].substr(2);
      }
    } else if (rest.size() >= 2 && rest.front() == '"' && rest.back() == '"') {
      value = rest.substr(1, rest.size() - 2);
    } else {
      value = rest;
    }
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

std::vector<std::string> extract_list(std::string_view frontmatter, std::string_view key) {
  const std::string prefix = std::string(key) + ":";
  const std::string inline_prefix = prefix + " [";
  std::vector<std::string> items;
  bool started = false;
  for (auto raw : split_lines(frontmatter)) {
    std::string_view line = trim(raw);
    if (line.starts_with(prefix)) {
      if (line.starts_with(inline_prefix) && line.size() > inline_prefix.size() && line.back() == ']') {
        std::vector<std::string> inline_items;
        std::string_view inside = line.substr(inline_prefix.size(), line.size() - inline_prefix.size() - 1);
        std::size_t start = 0;
        while (true) {
          auto comma = inside.find(',', start);
          auto piece = trim_quotes(
              trim(inside.substr(start, comma == std::string_view::npos ? comma : comma - start)));
          if (!piece.empty()) inline_items.emplace_back(piece);
          if (comma == std::string_view::npos) break;
          start = comma + 1;
        }
        return inline_items;
      }
      started = true;
      items.clear();
      continue;
    }
    if (!started) continue;
    if (line.empty() || line == "-") continue;
    if (line.starts_with("- ")) {
      items.emplace_back(trim_quotes(trim(line.substr(2))));
      continue;
    }
    if (line.starts_with("-")) continue;
    break;
  }
  return items;
}

std::optional<ExperienceIndexEntry> parse_experience_file(const fs::path& path) {
  auto text = read_note(path);
  if (!text) return std::nullopt;
  auto first = text->find("---");
  if (first == std::string::npos) return std::nullopt;
  auto second = text->find("---", first + 3);
  if (second == std::string::npos) return std::nullopt;
  std::string_view frontmatter = std::string_view(*text).substr(first + 3, second - first - 3);
  ExperienceIndexEntry entry;
  entry.path = platform::text::from_utf8_lossy(path.string());
  entry.kind = extract_field(frontmatter, "kind").value_or("");
  entry.title = extract_field(frontmatter, "title").value_or("");
  entry.pattern = extract_field(frontmatter, "pattern");
  entry.tags = extract_list(frontmatter, "tags");
  entry.frequency = parse_frequency(extract_field(frontmatter, "frequency"));
  return entry;
}

std::vector<ExperienceIndexEntry> build_index(const fs::path& experiences_folder) {
  std::vector<ExperienceIndexEntry> entries;
  for (const char* kind : {"errors", "practices"}) {
    std::error_code ec;
    fs::directory_iterator it(experiences_folder / kind, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (it->path().extension() != ".md") continue;
      if (auto entry = parse_experience_file(it->path())) entries.push_back(std::move(*entry));
    }
  }
  std::stable_sort(
      entries.begin(), entries.end(),
      [](const ExperienceIndexEntry& a, const ExperienceIndexEntry& b) { return a.frequency > b.frequency; });
  return entries;
}

}  // namespace zarvo_backend::services::experience_service
