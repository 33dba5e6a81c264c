/*
 * Finds the nearest .env file, turns its text into name and value pairs and puts them into the
 * process environment. load_dotenv drives the work: find_env_file climbs from the working folder,
 * then parse_env reads the whole text line by line. A malformed line ends parsing but keeps the
 * pairs before it, so a file can take effect in part.
 */
#include "env_file.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/process.hpp"

namespace zarvo_desktop {

namespace {

bool name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9') || c == '.'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_env(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    std::string_view line = trim(std::string_view(text).substr(pos, eol - pos));
    // When the last line has no newline, eol is the text size and pos passes it by one, which ends
    // the loop.
    pos = eol + 1;
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("export ")) line = trim(line.substr(7));
    std::size_t i = 0;
    if (line.empty() || !name_start(line[0])) return out;
    while (i < line.size() && name_char(line[i])) ++i;
    std::string name(line.substr(0, i));
    std::string_view rest = trim(line.substr(i));
    if (rest.empty() || rest.front() != '=') return out;
    rest = trim(rest.substr(1));
    std::string value;
    if (!rest.empty() && rest.front() == '\'') {
      auto close = rest.find('\'', 1);
      if (close == std::string_view::npos) return out;
      value = std::string(rest.substr(1, close - 1));
      auto after = trim(rest.substr(close + 1));
      if (!after.empty() && after.front() != '#') return out;
    } else if (!rest.empty() && rest.front() == '"') {
      std::size_t k = 1;
      bool closed = false;
      for (; k < rest.size(); ++k) {
        char c = rest[k];
        if (c == '"') {
          closed = true;
          break;
        }
        // A backslash at the very end of the line has nothing to escape: it is kept as a
        // character, and the missing closing quote then rejects the line.
        if (c == '\\' && k + 1 < rest.size()) {
          char e = rest[++k];
          switch (e) {
            case 'n': value.push_back('\n'); break;
            case 't': value.push_back('\t'); break;
            case 'r': value.push_back('\r'); break;
            case '"': case '\\': case '$': case '\'': value.push_back(e); break;
            default: return out;
          }
          continue;
        }
        value.push_back(c);
      }
      if (!closed) return out;
      // k still points at the closing quote; only blanks or a comment may follow it.
      auto after = trim(rest.substr(k + 1));
      if (!after.empty() && after.front() != '#') return out;
    } else {
      std::string_view v = rest;
      // A # starts a comment only after a space: a#b # c gives a#b.
      if (auto hash = v.find(" #"); hash != std::string_view::npos) v = v.substr(0, hash);
      // rest is already trimmed, so in X= #note the # comes first with no space before it, and the
      // value is empty.
      if (v.starts_with('#')) v = {};
      value = std::string(trim(v));
    }
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

std::optional<std::filesystem::path> find_env_file(const std::filesystem::path& start) {
  std::error_code ec;
  auto dir = std::filesystem::absolute(start, ec);
  if (ec) return std::nullopt;
  for (; !dir.empty(); dir = dir.parent_path()) {
    auto candidate = dir / ".env";
    std::error_code probe;
    // A folder that cannot be probed counts as having no file, and the climb goes on.
    if (std::filesystem::is_regular_file(candidate, probe)) return candidate;
    // The root is its own parent, so without this stop the loop would never end.
    if (dir == dir.root_path()) break;
  }
  return std::nullopt;
}

void load_dotenv() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return;
  auto file = find_env_file(cwd);
  if (!file) return;
  std::ifstream in(*file, std::ios::binary);
  if (!in) return;
  std::stringstream s;
  s << in.rdbuf();
  for (const auto& [name, value] : parse_env(s.str())) {
    // An existing value is kept, so when the file repeats a name, its first assignment wins.
    setenv(name.c_str(), value.c_str(), /*overwrite=*/0);
    // Whatever the file set is the user's own configuration: no agent command sees it.
    platform::process::mark_private_variable(name);
  }
}

}  // namespace zarvo_desktop
