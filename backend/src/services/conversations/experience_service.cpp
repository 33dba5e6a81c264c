/*
 * Keeps a project's experience notes as Markdown files with a frontmatter block, and reads them
 * back into a searchable index. On the way out, check_record vets a record, slugify turns its
 * title into the file name, and save_experience writes the frontmatter and body under the folder
 * of its kind. On the way in, build_index lists both kind folders, parse_experience_file extracts
 * the fields of each note, and search_index filters the result. The writer and the line-based
 * reader share one small format, so a change to format_frontmatter has to be matched in
 * extract_field and extract_list. No state is held between calls.
 */
#include "services/conversations/experience_service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "platform/safe_files.hpp"
#include "platform/text.hpp"
#include "services/conversations/qelmar_project.hpp"
#include "services/rows/entity_row_service.hpp"

namespace zarvo_backend::services::experience_service {

namespace fs = std::filesystem;

namespace {

// The views point into `text`, which must outlive them. A "\r" before the line break is dropped,
// so notes with Windows line ends parse the same way.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // The bound includes text.size(), so text ending in a line break yields one more empty line,
  // which is removed again below: "a\n" gives just "a", and "a\n\n" gives "a" and an empty line.
  // Empty text gives one empty line.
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

// Text that is not valid UTF-8 comes back untrimmed instead of going to the Unicode trim.
std::string_view trim(std::string_view s) {
  return platform::text::is_valid_utf8(s) ? platform::text::trim(s) : s;
}

// Strips all the quotes at either end, paired or not, so a piece with a quote on one side only
// comes out bare as well.
std::string_view trim_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// Anything that is not a plain number fitting 32 bits counts as 1: a missing field, "abc", "-3" or
// 4294967296. "+5" gives 5 and "0" stays 0.
std::uint32_t parse_frequency(const std::optional<std::string>& value) {
  if (!value) return 1;
  std::string_view digits = *value;
  // std::from_chars does not accept a leading "+", so one is removed by hand.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 1;
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  return ec == std::errc() && end == digits.data() + digits.size() ? n : 1;
}

// The note's text: a regular file reached without following a link, of at most the cap
// (one byte past it is read to tell a note that is too large), in UTF-8.
std::optional<std::string> read_note(const fs::path& path) {
  // A note that cannot be read, is too large or is not UTF-8 gives none, so the index leaves it
  // out instead of failing as a whole.
  std::string text;
  try {
    text = platform::safe_files::read_path(path.lexically_normal().string(), kMaxNoteBytes).bytes;
  } catch (const platform::safe_files::Failure&) {
    return std::nullopt;
  }
  if (text.size() > kMaxNoteBytes || !platform::text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// A letter or number of any script, or "_": what a slug keeps.
bool slug_keeps(UChar32 c) {
  if (c == '_') return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  // The alphabetic property does not cover digits, so the three number categories are tested
  // separately; "²" is kept through the last of them.
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// No line break follows the last item, so the caller starts the next key with one. An empty list
// leaves a blank line after its key, which extract_list skips.
void append_items(std::string& out, const std::vector<std::string>& items) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += '\n';
    out += "  - ";
    out += items[i];
  }
}

// Titles are written between quotes without escaping, and list items each take one line, so a
// quote or line break inside a value would not survive being read back.
bool one_line_unquoted(std::string_view value) {
  return value.find_first_of("\n\r\"") == std::string_view::npos;
}

// parse_experience_file ends the frontmatter at the next "---" wherever it stands, even inside a
// value: the title "a---b" would cut the block off after the "a".
bool contains_fence(std::string_view value) {
  return value.find("---") != std::string_view::npos;
}

// Full Unicode lower-casing; ASCII text (most notes) without the round trip through ICU.
std::string lowered_for_search(std::string_view text) {
  // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative and pass
  // for ASCII.
  if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    return entity_row_service::unicode_lower(text);
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  return out;
}

// build_index and linked_library spell these folder names out themselves, so a renamed or added
// folder must be changed there too.
const char* kind_folder(ExperienceKind kind) {
  return kind == ExperienceKind::Error ? "errors" : "practices";
}

// `.qelmar/experiences` (or `.zarvo/experiences`) of the library's root.
fs::path below_project_root(const fs::path& experiences_folder) {
  // For /p/.qelmar/experiences this gives .qelmar/experiences, and the callers take /p by going up
  // two parents. The path must not end in a slash, since filename() would then be empty.
  return experiences_folder.parent_path().filename() / experiences_folder.filename();
}

}  // namespace

std::string_view kind_text(ExperienceKind kind) {
  return kind == ExperienceKind::Error ? "error" : "practice";
}

// Exact match on the singular, lower-case words of kind_text; the folder name "errors" gives none.
std::optional<ExperienceKind> parse_kind(std::string_view text) {
  if (text == "error") return ExperienceKind::Error;
  if (text == "practice") return ExperienceKind::Practice;
  return std::nullopt;
}

// The slug is joined as it is, so it should come from slugify, whose result holds no "/" or ".".
fs::path experience_path(const fs::path& experiences_folder, ExperienceKind kind, std::string_view slug) {
  return experiences_folder / kind_folder(kind) / (std::string(slug) + ".md");
}

// Each dropped character becomes one dash and runs are not merged; dashes at the ends are cut.
// "Fix: null ptr!" becomes "fix--null-ptr". Titles that differ only in punctuation can share a
// slug: "a.b" and "a b" both give "a-b". A title with nothing to keep gives an empty string.
std::string slugify(std::string_view title) {
  const std::string lowered = entity_row_service::unicode_lower(title);
  std::string slug;
  slug.reserve(lowered.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(lowered.data());
  const auto length = static_cast<std::int32_t>(lowered.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c = 0;
    // U8_NEXT moves i past the character and sets c negative for a malformed sequence, which then
    // turns into a dash like any other dropped character.
    U8_NEXT(bytes, i, length, c);
    if (c >= 0 && slug_keeps(c))
      slug.append(lowered, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    else
      slug += '-';
  }
  const auto first = slug.find_first_not_of('-');
  if (first == std::string::npos) return {};
  return slug.substr(first, slug.find_last_not_of('-') - first + 1);
}

std::string format_frontmatter(const ExperienceRecord& record) {
  std::string out = "---\nkind: ";
  out += kind_text(record.kind);
  out += "\ntitle: \"" + record.title + "\"\n";
  if (record.pattern) {
    out += "pattern: |\n  ";
    // Each line of the pattern is indented by two spaces, which extract_field takes off again. The
    // indent also keeps a pattern line such as "kind: x" from being read as a key, since keys
    // count only at the start of a line.
    for (char c : *record.pattern) {
      out += c;
      if (c == '\n') out += "  ";
    }
    out += '\n';
  }
  out += "tags:\n";
  append_items(out, record.tags);
  out += "\nrelated_files:\n";
  append_items(out, record.related_files);
  out += "\nfrequency: " + std::to_string(record.frequency);
  out += "\ncreated: " + record.created;
  out += "\nupdated: " + record.updated;
  out += "\n---\n\n";
  return out;
}

// The body stands after the closing fence, where the index does not read, so these two texts may
// contain "---" and are not tested by check_record.
std::string format_body(const ExperienceRecord& record) {
  std::string out;
  if (record.root_cause) out += "## Root Cause\n\n" + *record.root_cause + "\n\n";
  if (record.solution) out += "## Solution\n\n" + *record.solution + "\n\n";
  return out;
}

// Returns the message for the first problem found, or none when the record passes. save_experience
// does not call this, so the caller has to do it before saving.
std::optional<std::string> check_record(const ExperienceRecord& record) {
  auto one_line = [](std::string_view member) {
    return "'" + std::string(member) + "' must be one line without double quotes";
  };
  auto no_fence = [](std::string_view member) {
    return "'" + std::string(member) + "' must not contain '---'";
  };
  if (!one_line_unquoted(record.title)) return one_line("title");
  if (contains_fence(record.title)) return no_fence("title");
  // An empty slug would make the file name just ".md", which build_index does not pick up because
  // such a name has no extension.
  if (slugify(record.title).empty()) return "'title' needs a letter or digit";
  // Line breaks and quotes are fine here, as the pattern is written as an indented block; only the
  // fence is ruled out.
  if (record.pattern && contains_fence(*record.pattern)) return no_fence("pattern");
  for (const auto& [member, items] :
       {std::pair{"tags", &record.tags}, {"related_files", &record.related_files}}) {
    for (const auto& item : *items) {
      if (!one_line_unquoted(item)) return one_line(member);
      if (contains_fence(item)) return no_fence(member);
    }
  }
  return std::nullopt;
}

// Looks at the project folder, the experiences folder and both kind folders, but not at the
// project root above them. A failure for a reason other than a link does not count as linked.
bool linked_library(const fs::path& experiences_folder) {
  for (const fs::path& p : {experiences_folder.parent_path(), experiences_folder,
                            experiences_folder / "errors", experiences_folder / "practices"}) {
    try {
      const auto st = platform::safe_files::stat_path(p.lexically_normal().string());
      if (st && st->is_link) return true;
    } catch (const platform::safe_files::Failure& e) {
      if (e.is_link()) return true;
    }
  }
  return false;
}

// The root is <project root>/<project folder>/experiences: everything below the project
// root is made, opened and written without following a link.
void create_kind_folders(const fs::path& experiences_folder) {
  for (auto kind : {ExperienceKind::Error, ExperienceKind::Practice})
    qelmar_project::create_folders_beneath(experiences_folder.parent_path().parent_path(),
                                           below_project_root(experiences_folder) / kind_folder(kind));
}

// The file is written by its path relative to the project root, while the returned path is the
// full one. Both come from the same slug and kind, so they name the same file.
fs::path save_experience(const fs::path& experiences_folder, const ExperienceRecord& record) {
  const std::string file = slugify(record.title) + ".md";
  qelmar_project::write_file_beneath(experiences_folder.parent_path().parent_path(),
                                     below_project_root(experiences_folder) / kind_folder(record.kind) / file,
                                     format_frontmatter(record) + format_body(record));
  return experience_path(experiences_folder, record.kind, slugify(record.title));
}

// A query matches as a case-insensitive substring of the title, the pattern or any single tag; an
// empty query keeps all entries of the kind. The order of `index` is preserved, so results from
// build_index stay sorted by frequency.
std::vector<ExperienceIndexEntry> search_index(const std::vector<ExperienceIndexEntry>& index,
                                               std::string_view query,
                                               const std::optional<std::string>& kind) {
  const std::string needle = lowered_for_search(query);
  auto contains = [&](std::string_view text) {
    return lowered_for_search(text).find(needle) != std::string::npos;
  };
  std::vector<ExperienceIndexEntry> kept;
  for (const auto& entry : index) {
    if (kind && entry.kind != *kind) continue;
    const bool matches = needle.empty() || contains(entry.title) ||
                         (entry.pattern && contains(*entry.pattern)) ||
                         std::any_of(entry.tags.begin(), entry.tags.end(), contains);
    if (matches) kept.push_back(entry);
  }
  return kept;
}

// The .qelmar folder wins when both exist, .zarvo is used only when it alone is there, and with
// neither the .qelmar path is returned although nothing stands there yet.
std::optional<fs::path> experiences_root(const std::optional<fs::path>& project_root) {
  if (!project_root) return std::nullopt;
  // A link counts as standing there (the library then refuses it), and so does a path that
  // runs through one.
  fs::path current = *project_root / ".qelmar" / "experiences";
  if (platform::safe_files::occupied(current.lexically_normal().string())) return current;
  fs::path older = *project_root / ".zarvo" / "experiences";
  if (platform::safe_files::occupied(older.lexically_normal().string())) return older;
  return current;
}

// Returns the first non-empty value among the lines that start with the key. An empty one, such as
// title: "", counts as missing and the search goes on.
std::optional<std::string> extract_field(std::string_view frontmatter, std::string_view key) {
  const std::string prefix = std::string(key) + ":";
  const auto lines = split_lines(frontmatter);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].starts_with(prefix)) continue;
    std::string_view rest = trim(lines[i].substr(prefix.size()));
    std::string value;
    if (rest == "|") {
      // The block ends at the first line without the two-space indent, so an empty line inside it
      // must carry the indent too, as format_frontmatter writes it.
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

// Reads both list forms: one item per "- " line, as format_frontmatter writes them, and the inline
// form [a, "b"]. An inline list is returned at once, while a repeated key followed by a block
// starts the list afresh.
std::vector<std::string> extract_list(std::string_view frontmatter, std::string_view key) {
  const std::string prefix = std::string(key) + ":";
  const std::string inline_prefix = prefix + " [";
  std::vector<std::string> items;
  bool started = false;
  for (auto raw : split_lines(frontmatter)) {
    std::string_view line = trim(raw);
    // The key counts only at the start of a line: an indented "tags: [x]" is a line of a
    // block value such as the pattern, written from what the note's author typed.
    if (raw.starts_with(prefix)) {
      if (line.starts_with(inline_prefix) && line.size() > inline_prefix.size() && line.back() == ']') {
        std::vector<std::string> inline_items;
        std::string_view inside = line.substr(inline_prefix.size(), line.size() - inline_prefix.size() - 1);
        std::size_t start = 0;
        // Splits at each comma and drops empty pieces: [a, "b", ] gives a and b, and [] gives an
        // empty list. Quotes do not protect a comma, so "a,b" becomes two items.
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
    // Blank lines and a bare dash do not end the list.
    if (line.empty() || line == "-") continue;
    if (line.starts_with("- ")) {
      items.emplace_back(trim_quotes(trim(line.substr(2))));
      continue;
    }
    // A dash with no space after it is skipped as an item; other text, such as the next key, ends
    // the list.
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
  // The 3 is the length of the fence: with fences at 0 and 40 the block starts at 3 and is 37
  // bytes long. The view points into `text`, but the extracted fields are copies and outlive it.
  std::string_view frontmatter = std::string_view(*text).substr(first + 3, second - first - 3);
  ExperienceIndexEntry entry;
  entry.path = platform::text::from_utf8_lossy(path.string());
  // A missing kind or title becomes an empty string rather than rejecting the note; such an entry
  // still shows up in searches that give no kind.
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
    // Listed through the folder's descriptor; each note is opened again without a link.
    const fs::path folder = (experiences_folder / kind).lexically_normal();
    std::vector<std::string> names;
    try {
      names = platform::safe_files::list_names(platform::safe_files::open_dir(folder.string()));
    } catch (const platform::safe_files::Failure&) {
      // A folder that is missing or cannot be opened adds nothing, and the other kind is still
      // read.
      continue;
    }
    for (const auto& name : names) {
      // The extension is compared exactly, so "note.MD" is passed over.
      if (fs::path(name).extension() != ".md") continue;
      if (auto entry = parse_experience_file(folder / name)) entries.push_back(std::move(*entry));
    }
  }
  // Highest frequency first. The sort is stable, so among equals errors stay ahead of practices
  // and each folder keeps its listing order.
  std::stable_sort(
      entries.begin(), entries.end(),
      [](const ExperienceIndexEntry& a, const ExperienceIndexEntry& b) { return a.frequency > b.frequency; });
  return entries;
}

}  // namespace zarvo_backend::services::experience_service
