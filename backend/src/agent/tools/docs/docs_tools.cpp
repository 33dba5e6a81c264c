/*
 * Serves the built-in user documentation to the agent through two tools, one that searches it and
 * one that returns a whole page. A fixed table of sections and pages is joined with the embedded
 * files into an index, built on first use and only read afterwards. Searching lowers the query,
 * compares it with labels, section titles and bodies in that order of rank, and adds a snippet to
 * each hit. The doc_path in a hit is the key by which the second tool finds the page, so both
 * depend on the same index.
 */
#include "agent/tools/docs/docs_tools.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <mutex>

#include "agent/tools/docs/embedded_docs.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "services/rows/entity_row_service.hpp"

namespace zarvo_backend::agent::tools::docs {

namespace json = boost::json;
using tool::ToolError;
using tool::ToolResult;

namespace {

struct PageSpec {
  // Forms the file name together with the section's slug, so changing it detaches the page from
  // its embedded file. The title is only shown and searched.
  std::string_view slug;
  std::string_view title;
};
// The views here and in PageSpec point to string literals in the table, which live as long as the
// program.
struct SectionSpec {
  std::string_view title;
  std::string_view slug;
  std::vector<PageSpec> pages;
};

// Which pages exist, in which order and under which titles; a file the table does not name is
// never indexed.
const std::vector<SectionSpec>& section_table() {
  // Built on the first call and shared from then on. The order matters beyond display, because
  // search keeps it among hits of equal rank. Slug and title may differ: Catalog has its files
  // under "blueprints".
  static const std::vector<SectionSpec> kSections = {
      {"Getting Started",
       "getting-started",
       {{"introduction", "Introduction"},
        {"navigation", "Navigating the App"},
        {"concepts", "Concepts"},
        {"first-steps", "First Steps"}}},
      {"Data",
       "data",
       {{"overview", "Overview"},
        {"entity-types", "Entity Types"},
        {"groups", "Groups"},
        {"connections", "Connections"},
        {"schema-management", "Schema Management"}}},
      {"Entities",
       "entities",
       {{"overview", "Overview"},
        {"field-types", "Field Types"},
        {"relationships", "Relationships"},
        {"rows-editing", "Editing Rows"}}},
      {"Library",
       "library",
       {{"overview", "Overview"},
        {"templates", "Templates"},
        {"chains", "Chains"},
        {"protocols", "Protocols"},
        {"skills", "Skills"},
        {"conditional-fields", "Conditional Fields"}}},
      {"Planning",
       "planning",
       {{"overview", "Overview"}, {"schedules", "Schedules"}, {"tag-triggers", "Tag Triggers"}}},
      {"Orchestration",
       "orchestration",
       {{"overview", "Overview"},
        {"active-runs", "Active Runs"},
        {"outbox", "Outbox"},
        {"review-queue", "Review Queue"}}},
      {"Agent",
       "agent",
       {{"overview", "Overview"},
        {"starting-a-conversation", "Starting a Conversation"},
        {"agents", "Agents"},
        {"recorded-workflows", "Recorded Workflows"}}},
      {"Views",
       "views",
       {{"overview", "Overview"},
        {"table-and-board", "Table & Board"},
        {"saved-views", "Saved Views"},
        {"filters", "Filters"}}},
      {"Calendar",
       "calendar",
       {{"overview", "Overview"}, {"layers", "Layers"}, {"time-ranges", "Time Ranges"}}},
      {"Catalog",
       "blueprints",
       {{"overview", "Overview"},
        {"applying-a-blueprint", "Applying a Blueprint"},
        {"categories", "Categories"}}},
      {"Bookmarks & Navigation",
       "bookmarks",
       {{"overview", "Overview"}, {"quick-access", "Quick Access"}, {"custom-groups", "Custom Groups"}}},
      {"Sync", "sync", {{"overview", "Overview"}, {"setup", "Setup"}, {"conflicts", "Conflicts"}}},
      {"Settings",
       "settings",
       {{"overview", "Overview"},
        {"profile-appearance", "Profile & Appearance"},
        {"backups", "Backups"},
        {"connections", "Connections"},
        {"llm", "LLM Configuration"},
        {"database", "Database"}}},
      {"Integrations", "integrations", {{"overview", "Overview"}, {"mcp-server", "MCP Server"}}},
  };
  return kSections;
}

// Query and searched text must both pass through this same function, or letters outside ASCII
// could fail to match.
std::string lower(std::string_view text) {
  return services::entity_row_service::unicode_lower(text);
}

// In UTF-8 each byte after the first of a character has the form 10xxxxxx. For example 0xA9 masked
// with 0xC0 gives 0x80 and is a continuation, while 'a' (0x61) gives 0x40 and is not.
bool continuation_byte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The code point at `i` and whether it is Unicode white space; `next` is the following index.
bool white_space_at(std::string_view text, std::size_t i, std::size_t& next) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  auto at = static_cast<std::int32_t>(i);
  UChar32 c;
  // U8_NEXT moves the index past the character and gives a negative value for ill-formed bytes,
  // which then count as ordinary text. The index advances in either case, so loops that step by
  // next come to an end. The caller must pass an index inside the text.
  U8_NEXT(s, at, static_cast<std::int32_t>(text.size()), c);
  next = static_cast<std::size_t>(at);
  return c >= 0 && u_isUWhiteSpace(c);
}

// Returns a view into the given text, so the text must outlive the result. Text made only of white
// space gives an empty view.
std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0, next = 0;
  while (begin < text.size() && white_space_at(text, begin, next)) begin = next;
  std::size_t end = text.size();
  while (end > begin) {
    // Walks back from the last byte to the first byte of its character, since white space may take
    // several bytes. With a trailing no-break space (C2 A0) it starts at A0, steps back to C2,
    // finds white space and cuts both bytes.
    std::size_t start = end - 1;
    while (start > begin && continuation_byte(text[start])) --start;
    if (!white_space_at(text, start, next)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// The pieces between runs of white space (line feeds included), joined by single blanks.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  std::size_t i = 0, next = 0;
  bool gap = false;
  while (i < text.size()) {
    if (white_space_at(text, i, next)) {
      // A gap is noted only once some text has been written, which prevents a leading blank, and
      // it is written only before the next character, which prevents a trailing one. "  a\n\n b "
      // becomes "a b".
      gap = !out.empty();
    } else {
      if (gap) out += ' ';
      gap = false;
      out.append(text.substr(i, next - i));
    }
    i = next;
  }
  return out;
}

// Gives the same refusal for a missing key, a value that is not a string and blank text. The
// result is a view into args, so the caller has to keep args alive and unchanged while using it.
std::string_view required_text(const json::value& args, std::string_view key, const char* refusal) {
  const auto* o = args.if_object();
  const auto* v = o ? o->if_contains(key) : nullptr;
  if (!v || !v->is_string()) throw ToolError::invalid_input(refusal);
  auto trimmed = trim_unicode(v->get_string());
  if (trimmed.empty()) throw ToolError::invalid_input(refusal);
  return trimmed;
}

// Shared by both tools, which declare the embedded docs as the one thing they read.
effects::EffectSchema reads_docs() {
  return {effects::EffectSchema::ReadInternalState{effects::InternalSurface::EmbeddedDocs}};
}

}  // namespace

// Returns the same vector on every call. Entries follow the table's order, not that of the
// embedded files.
const std::vector<DocEntry>& doc_index() {
  static std::once_flag once;
  static std::vector<DocEntry> index;
  // Concurrent first callers wait here until one of them has filled the index, so later reads need
  // no lock.
  std::call_once(once, [] {
    const auto files = embedded_docs();
    for (const auto& section : section_table()) {
      for (const auto& page : section.pages) {
        // Section "agent" and page "overview" give "agent/overview.md", which must equal the
        // embedded path exactly. The doc_path kept in the entry is the same without ".md".
        const std::string name = std::string(section.slug) + "/" + std::string(page.slug) + ".md";
        auto file =
            std::find_if(files.begin(), files.end(), [&](const EmbeddedDoc& d) { return d.path == name; });
        // A page listed in the table but lacking a file is passed over, so it can be neither found
        // nor loaded.
        if (file == files.end()) continue;
        DocEntry entry;
        entry.doc_path = std::string(section.slug) + "/" + std::string(page.slug);
        entry.label = page.title;
        entry.section_title = section.title;
        // Bytes that are not valid UTF-8 leave the body empty, yet the entry stays and can still
        // be found by its label or section title.
        if (platform::text::is_valid_utf8(file->bytes)) entry.body = file->bytes;
        // Lowered once here because each search scans the bodies, whereas the short labels and
        // titles are lowered anew during the search.
        entry.body_lower = lower(entry.body);
        index.push_back(std::move(entry));
      }
    }
  });
  return index;
}

// Joins the titles from the table, not from the index, so a section is named even if none of its
// pages has a file. The text goes into the description of the search tool.
const std::string& sections_summary() {
  static const std::string kSummary = [] {
    std::string s;
    for (const auto& section : section_table()) {
      if (!s.empty()) s += ", ";
      s += section.title;
    }
    return s;
  }();
  return kSummary;
}

// Cuts a window of up to 100 bytes on either side of the first match. A match at byte 250 with a
// query of 5 bytes gives 150 to 355; one at byte 40 starts at 0. An entry found by its label or
// section may not hold the query in its body, and then the first 200 bytes are used.
std::string snippet_of(const DocEntry& entry, std::string_view query_lower) {
  const std::string_view body = entry.body;
  std::size_t start = 0, end = 0;
  const auto p = entry.body_lower.find(query_lower);
  if (p != std::string::npos) {
    start = p <= 100 ? 0 : p - 100;
    end = p + query_lower.size() + 100;
  } else {
    end = 200;
  }
  // Both ends are limited to the body, so one of 120 bytes without a match gives 0 to 120 and not
  // 200. The loops that follow move each end outward to a character boundary, since cutting inside
  // a character would leave invalid UTF-8 in the answer.
  start = std::min(start, body.size());
  end = std::min(end, body.size());
  while (start > 0 && continuation_byte(body[start])) --start;
  while (end < body.size() && continuation_byte(body[end])) ++end;
  std::string snippet = collapse_white_space(body.substr(start, end - start));
  // An ellipsis marks only a side where text was left out, so a short page shown whole has none.
  if (start > 0) snippet = "… " + snippet;
  if (end < body.size()) snippet += " …";
  return snippet;
}

// Expects a query that is not empty, as an empty one would be found in every label; the tool's
// call makes sure of that. Hits are gathered in three lists so that rank comes first and table
// order second.
std::vector<SearchHit> search(std::string_view query) {
  const std::string q = lower(query);
  std::vector<SearchHit> labels, sections, bodies;
  for (const auto& entry : doc_index()) {
    std::vector<SearchHit>* list = nullptr;
    const char* kind = nullptr;
    // Each entry goes into the first list that fits and so appears once at most. For "data", the
    // page Database is a label hit, while the page Groups, whose label lacks the word, is a hit
    // through its section Data.
    if (lower(entry.label).find(q) != std::string::npos) {
      list = &labels, kind = "label";
    } else if (lower(entry.section_title).find(q) != std::string::npos) {
      list = &sections, kind = "section";
    } else if (entry.body_lower.find(q) != std::string::npos) {
      list = &bodies, kind = "body";
    } else {
      continue;
    }
    list->push_back({entry.doc_path, entry.label, entry.section_title, snippet_of(entry, q), kind});
  }
  std::vector<SearchHit> hits = std::move(labels);
  for (auto* more : {&sections, &bodies})
    for (auto& h : *more) hits.push_back(std::move(h));
  // The cut comes after the lists are joined, so lower ranks lose out first: 7 label, 5 section
  // and 4 body hits leave the 7 labels and 3 of the sections.
  if (hits.size() > 10) hits.resize(10);
  return hits;
}

// The list of sections is put in from the table when the definition is built, so a new section
// appears in the description without an edit here. A query of blanks satisfies minLength and is
// refused only in call.
tool::ToolDefinition SearchDocsTool::definition() const {
  json::object query{
      {"type", "string"},
      {"minLength", 1},
      {"description",
       "Free-text query. Matched case-insensitively against entry labels, section titles, and full "
       "doc text."}};
  return {"search_docs",
          "Search the user-facing Zarvo documentation. Returns up to 10 matches with title, section, "
          "snippet, and "
          "doc_path. Call this when the user asks about app features, terminology, or how something works in "
          "Zarvo — even when you think you know the answer. The docs are authoritative; your training data "
          "is not. "
          "Sections covered: " +
              sections_summary() + ". Follow up with `load_doc(doc_path)` when a snippet alone isn't enough.",
          json::object{{"type", "object"},
                       {"properties", json::object{{"query", std::move(query)}}},
                       {"required", json::array{"query"}},
                       {"additionalProperties", false}}};
}

std::vector<effects::EffectSchema> SearchDocsTool::effect_schema() const {
  return {reads_docs()};
}

// Finding nothing is a success with match_count 0 and an empty list, not an error. The query in
// the answer is the trimmed one, in its original case.
ToolResult SearchDocsTool::call(json::value args, const tool::ToolContext&) const {
  const auto query = required_text(args, "query", "missing or empty 'query' (expected non-empty string)");
  json::array matches;
  for (auto& hit : search(query))
    matches.push_back(json::object{{"doc_path", hit.doc_path},
                                   {"label", hit.label},
                                   {"match_kind", hit.match_kind},
                                   {"section_title", hit.section_title},
                                   {"snippet", hit.snippet}});
  // The braces are evaluated from left to right and the list is moved only when the object is
  // built, so match_count still sees the full size.
  json::object answer{{"match_count", matches.size()}, {"matches", std::move(matches)}, {"query", query}};
  return ToolResult::success(platform::json::to_string(json::value(std::move(answer))));
}

tool::ToolDefinition LoadDocTool::definition() const {
  return {
      "load_doc",
      "Load the full markdown body of a Zarvo documentation page identified by its `doc_path` (e.g. "
      "`agent/overview` or `library/skills`). Use this when a `search_docs` snippet wasn't enough to answer "
      "fully. The path must match an entry returned by `search_docs`.",
      json::object{
          {"type", "object"},
          {"properties",
           json::object{{"doc_path", json::object{{"type", "string"},
                                                  {"description",
                                                   "Path relative to the docs root, without `.md` (e.g. "
                                                   "`agent/overview`)."}}}}},
          {"required", json::array{"doc_path"}},
          {"additionalProperties", false}}};
}

std::vector<effects::EffectSchema> LoadDocTool::effect_schema() const {
  return {reads_docs()};
}

// The path is compared exactly after trimming, with case and without any normalizing:
// "agent/overview" is found, while "Agent/Overview" and "agent/overview.md" are not. The answer
// puts the section, label and path ahead of the page's full text.
ToolResult LoadDocTool::call(json::value args, const tool::ToolContext&) const {
  const auto path =
      required_text(args, "doc_path", "missing or empty 'doc_path' (expected string like 'agent/overview')");
  for (const auto& entry : doc_index())
    if (entry.doc_path == path)
      return ToolResult::success("Doc: " + entry.section_title + " / " + entry.label +
                                 "\nPath: " + entry.doc_path + "\n\n" + entry.body);
  // Reached only when no entry matched. The message points the agent to the search tool, whose
  // hits carry paths that this lookup accepts.
  throw ToolError::not_found("Doc '" + std::string(path) +
                             "' not found. Call `search_docs` to discover valid paths.");
}

}  // namespace zarvo_backend::agent::tools::docs
