/*
 * Answers a web query with one text and a list of sources, through the Exa API when EXA_API_KEY is
 * set, and through the Exa MCP endpoint when it isn't or when the API route fails.
 * WebSearchTool::call() turns the arguments into SearchOptions, and each route returns a
 * SearchOutcome that call() writes out as JSON. Requests go through exa_call(), which reports
 * failures as ToolError, the one type the fallback catches. search_summary() reads the "count",
 * "query" and "results" keys that call() writes, so both sides must change together.
 */
#include "agent/tools/web/web_search.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cstdlib>
#include <set>

#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"

namespace zarvo_backend::agent::tools::web_search {

namespace json = boost::json;
using tool::ToolError;
using tool::ToolResult;

namespace {

// Asks for links by title and URL, which is the form in which source_block() names its sources; no
// "[N]" markers are produced here.
constexpr std::string_view kSearchDescription =
    "Search the web. Returns a synthesized answer plus source URLs (title + link + snippet). Use this for "
    "external context not present in the user's data — documentation, current events, market info, best "
    "practices.\n\nWhen you use these results in your reply to the user, ALWAYS cite the source URLs as "
    "inline markdown links like `[title](url)` next to the claim they support. Do NOT use the `[N]` numeric "
    "markers — those are reserved for the RAG attach_context system. End your reply with a `## Sources` "
    "section listing every URL you drew from. Without this the user can't audit your claims.";

// Limit for each snippet in the results. exa_search() requests up to 3000 characters of text per
// page, so a snippet is usually just the start.
constexpr std::size_t kSnippetChars = 500;
// How much of a failed answer's body is quoted in the error text.
constexpr std::size_t kErrorBodyChars = 300;

// An internal failure of one route, with its text.
ToolError route_error(std::string text) {
  return ToolError::internal(std::move(text));
}

// Works on bytes and needs no valid UTF-8, hence its use on the environment variable and on raw
// reply lines. The returned view points into s.
std::string_view ascii_trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Unicode white space at both ends (the text is valid UTF-8: it came from JSON).
std::string_view trimmed(std::string_view s) {
  // Invalid UTF-8 falls back to byte-wise trimming. The result is a view, so the text behind s has
  // to outlive it.
  return platform::text::is_valid_utf8(s) ? platform::text::trim(s) : ascii_trim(s);
}

// Missing, null and non-string members all become "". Where a missing "url" must be told from an
// empty one, the callers test the member themselves.
std::string string_member(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

json::object result_object(std::string title, std::string url, std::string snippet) {
  return json::object{{"snippet", std::move(snippet)}, {"title", std::move(title)}, {"url", std::move(url)}};
}

// number is the source's position counted from 1 and shows only when the title is empty: snippet
// "Text", no title, url "u" and number 2 give "Text\nSource: Source 2 (u)".
std::string source_block(const std::string& snippet, const std::string& title, const std::string& url,
                         std::size_t number) {
  const std::string label = title.empty() ? "Source " + std::to_string(number) : title;
  return snippet + "\nSource: " + label + " (" + url + ")";
}

// No parts give "", which exa_search() uses to tell that a result has no highlights.
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(separator);
    out.append(parts[i]);
  }
  return out;
}

// Lines ended by "\n" or "\r\n".
std::vector<std::string_view> lines_of(std::string_view text) {
  // "a\r\n\nb\n" gives "a", "" and "b": blank lines are kept, but a final line end adds none. The
  // views point into text.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // For a last line without a line end this is text.size() + 1, which ends the loop.
    start = end + 1;
  }
  return lines;
}

// Every run of white space one space, none at the ends.
std::string fold_white_space(std::string_view text) {
  // A space is written only when a further visible character follows, so trailing white space is
  // never copied, and pending stays false until out has content. "  a \n b " becomes "a b".
  std::string out;
  bool pending = false;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      pending = !out.empty();
    } else {
      if (pending) out.push_back(' ');
      pending = false;
      out.push_back(c);
    }
  }
  return out;
}

// The common form of all routes. answer is either written by the service or stitched together from
// snippets, and may be empty; results holds objects made by result_object().
struct SearchOutcome {
  std::string answer;
  json::array results;
};

// POSTs to a search service; the failure texts start with `label` ("Exa /answer").
json::value exa_call(const platform::http_client::Client& client, const std::string& url,
                     std::vector<platform::http_client::Header> headers, const json::value& body,
                     std::chrono::milliseconds timeout, std::stop_token stop, std::string_view label,
                     bool json_body) {
  // With json_body false the body is returned as one JSON string, because the MCP reply may be an
  // event stream that json::parse would reject. Every failure leaves as a ToolError with the label
  // in front, so a joined message still shows which call failed.
  web::PostAnswer answer;
  try {
    answer = web::post_json(client, url, std::move(headers), json::serialize(body), timeout, stop);
  } catch (const web::PostFailure& e) {
    // in_body() separates a failure while the body was being read from one before it.
    if (!e.in_body()) throw route_error(std::string(label) + " transport: " + e.what());
    throw route_error(std::string(label) + (json_body ? " parse: " : " body: ") + e.what());
  }
  // Redirects count as failures too, since only 200 to 299 pass.
  if (answer.status < 200 || answer.status > 299)
    throw route_error(std::string(label) + " " + web::status_words(answer.status) + ": " +
                      web::first_chars(platform::text::from_utf8_lossy(answer.body), kErrorBodyChars));
  if (!json_body) return json::value(json::string(platform::text::from_utf8_lossy(answer.body)));
  // The overload with an error code is needed: an exception from the parser would not be a
  // ToolError and would get past the fallback in call().
  boost::system::error_code ec;
  json::value parsed = json::parse(answer.body, ec);
  if (ec) throw route_error(std::string(label) + " parse: " + ec.message());
  return parsed;
}

// The service writes the answer text itself here, and its citations become the result list. The
// request carries no result count and no filters, which is why search_exa_api() limits when this
// route is taken.
SearchOutcome exa_answer(const web::WebToolSettings& settings, const platform::http_client::Client& client,
                         const std::string& key, const std::string& query, std::stop_token stop) {
  json::value body = json::object{{"query", query}, {"text", true}};
  json::value response = exa_call(client, settings.exa_api_base_url + "/answer", {{"x-api-key", key}}, body,
                                  settings.search_timeout, stop, "Exa /answer", true);
  SearchOutcome out;
  // A reply of another JSON type yields an empty outcome, not an error, so it doesn't set off the
  // MCP fallback.
  if (!response.is_object()) return out;
  const json::object& o = response.get_object();
  out.answer = string_member(o, "answer");
  if (const json::value* citations = o.if_contains("citations"); citations && citations->is_array()) {
    for (const json::value& c : citations->get_array()) {
      if (!c.is_object()) continue;
      const json::value* url = c.get_object().if_contains("url");
      // A citation without a URL can't be linked and is dropped; a missing title or text merely
      // stays empty.
      if (!url || !url->is_string()) continue;
      out.results.push_back(
          result_object(string_member(c.get_object(), "title"), std::string(url->get_string()),
                        web::first_chars(string_member(c.get_object(), "text"), kSnippetChars)));
    }
  }
  return out;
}

// This endpoint's reply is read as a plain result list, so the answer is built from the snippets,
// each followed by its source and separated by blank lines.
SearchOutcome exa_search(const web::WebToolSettings& settings, const platform::http_client::Client& client,
                         const std::string& key, const std::string& query, const SearchOptions& options,
                         std::stop_token stop) {
  auto [include, exclude] = split_domain_filter(options.domain_filter);
  json::object body{{"query", query},
                    {"type", "auto"},
                    {"numResults", options.num_results},
                    {"contents", {{"text", {{"maxCharacters", 3000}}}, {"highlights", true}}}};
  // The domain lists and the start date are put in only when there is something to filter by. A
  // recency word that recency_to_start_date() doesn't know adds no date.
  if (!include.empty()) body["includeDomains"] = json::array(include.begin(), include.end());
  if (!exclude.empty()) body["excludeDomains"] = json::array(exclude.begin(), exclude.end());
  if (options.recency_filter)
    if (auto start = recency_to_start_date(*options.recency_filter)) body["startPublishedDate"] = *start;
  json::value response = exa_call(client, settings.exa_api_base_url + "/search", {{"x-api-key", key}}, body,
                                  settings.search_timeout, stop, "Exa /search", true);
  SearchOutcome out;
  std::vector<std::string> blocks;
  if (!response.is_object()) return out;
  const json::value* results = response.get_object().if_contains("results");
  if (!results || !results->is_array()) return out;
  std::size_t number = 0;
  for (const json::value& r : results->get_array()) {
    // Counted before anything is skipped, so a label keeps the position in the reply: if the first
    // result has no URL, an untitled second one is still "Source 2".
    ++number;
    if (!r.is_object()) continue;
    const json::object& o = r.get_object();
    const json::value* url = o.if_contains("url");
    if (!url || !url->is_string()) continue;
    const std::string title = string_member(o, "title");
    std::vector<std::string> highlights;
    if (const json::value* h = o.if_contains("highlights"); h && h->is_array())
      for (const json::value& item : h->get_array())
        if (item.is_string()) highlights.emplace_back(item.get_string());
    const std::string joined = join(highlights, " ");
    // Highlights are preferred to the page text, which is used only when they are missing or join
    // to nothing.
    std::string snippet = !joined.empty() ? web::first_chars(joined, kSnippetChars)
                                          : web::first_chars(string_member(o, "text"), kSnippetChars);
    const std::string link(url->get_string());
    out.results.push_back(result_object(title, link, snippet));
    // A result without a snippet stays in the list but adds nothing to the answer.
    if (!snippet.empty()) blocks.push_back(source_block(snippet, title, link, number));
  }
  out.answer = join(blocks, "\n\n");
  return out;
}

SearchOutcome search_exa_api(const web::WebToolSettings& settings,
                             const platform::http_client::Client& client, const std::string& key,
                             const std::string& query, const SearchOptions& options, std::stop_token stop) {
  // The answer endpoint is taken only for five results and no filter. A sixth result, any recency
  // word (even an unknown one) or any domain entry leads to exa_search(), because exa_answer() has
  // no way to pass these on.
  if (options.num_results == 5 && !options.recency_filter && options.domain_filter.empty())
    return exa_answer(settings, client, key, query, stop);
  return exa_search(settings, client, key, query, options, stop);
}

// Needs no key. The tool arguments sent here have no fields for domains or dates, so
// enrich_query_for_mcp() writes those filters into the query text. The reply is unwrapped in three
// steps: envelope, first usable text item, then the entries within that text.
SearchOutcome search_exa_mcp(const web::WebToolSettings& settings,
                             const platform::http_client::Client& client, const std::string& query,
                             const SearchOptions& options, std::stop_token stop) {
  json::value body = json::object{{"jsonrpc", "2.0"},
                                  {"id", 1},
                                  {"method", "tools/call"},
                                  {"params",
                                   {{"name", "web_search_exa"},
                                    {"arguments",
                                     {{"query", enrich_query_for_mcp(query, options)},
                                      {"numResults", options.num_results},
                                      {"livecrawl", "fallback"},
                                      {"type", "auto"},
                                      {"contextMaxCharacters", 3000}}}}}};
  // Both content types are accepted because parse_mcp_envelope() reads either form. The false at
  // the end makes text_body a JSON string, on which get_string() below relies.
  json::value text_body = exa_call(client, settings.exa_mcp_base_url + "/mcp",
                                   {{"Accept", "application/json, text/event-stream"}}, body,
                                   settings.search_timeout, stop, "Exa MCP", false);
  auto envelope = parse_mcp_envelope(text_body.get_string());
  if (!envelope) throw route_error("Exa MCP returned no parseable envelope");
  // parse_mcp_envelope() returns objects only, so get_object() can't fail here.
  const json::object& e = envelope->get_object();
  // An "error" member decides the outcome even when a "result" is present. Without a text message
  // it is reported as "unknown error".
  if (const json::value* error = e.if_contains("error")) {
    const json::value* message = error->is_object() ? error->get_object().if_contains("message") : nullptr;
    throw route_error("Exa MCP error: " + (message && message->is_string()
                                               ? std::string(message->get_string())
                                               : "unknown error"));
  }
  // Takes the first content item of type "text" that isn't blank; later items are ignored. The
  // text is copied untrimmed, as the line parser below does its own trimming.
  std::optional<std::string> text;
  if (const json::value* result = e.if_contains("result"); result && result->is_object()) {
    if (const json::value* content = result->get_object().if_contains("content");
        content && content->is_array()) {
      for (const json::value& item : content->get_array()) {
        if (!item.is_object()) continue;
        const json::value* type = item.get_object().if_contains("type");
        const json::value* t = item.get_object().if_contains("text");
        if (type && type->is_string() && type->get_string() == "text" && t && t->is_string() &&
            !trimmed(t->get_string()).empty()) {
          text = std::string(t->get_string());
          break;
        }
      }
    }
  }
  if (!text) throw route_error("Exa MCP returned empty content");
  SearchOutcome out;
  std::vector<std::string> blocks;
  std::size_t number = 0;
  // Entries without a URL were already removed by the parser, so number counts the kept entries
  // only, unlike in exa_search().
  for (const McpEntry& entry : parse_mcp_text_blocks(*text)) {
    ++number;
    // Folding comes before cutting, so line breaks and indentation don't use up the snippet's
    // length.
    std::string snippet = web::first_chars(fold_white_space(entry.text), kSnippetChars);
    out.results.push_back(result_object(entry.title, entry.url, snippet));
    if (!snippet.empty()) blocks.push_back(source_block(snippet, entry.title, entry.url, number));
  }
  out.answer = join(blocks, "\n\n");
  return out;
}

}  // namespace

std::pair<std::vector<std::string>, std::vector<std::string>> split_domain_filter(
    const std::vector<std::string>& entries) {
  // Entries are trimmed before and after the leading "-", and empty ones are dropped: {" a.org ",
  // "- b.com", "-", ""} gives include {"a.org"} and exclude {"b.com"}. Order and duplicates are
  // kept.
  std::vector<std::string> include;
  std::vector<std::string> exclude;
  for (const std::string& raw : entries) {
    std::string_view entry = trimmed(raw);
    if (entry.empty()) continue;
    if (entry.front() == '-') {
      std::string_view rest = trimmed(entry.substr(1));
      if (!rest.empty()) exclude.emplace_back(rest);
    } else {
      include.emplace_back(entry);
    }
  }
  return {std::move(include), std::move(exclude)};
}

std::optional<std::string> recency_to_start_date(std::string_view recency) {
  // The windows are fixed lengths counted back from now, not calendar units: a month is 30 days
  // (30 * 86400 = 2592000 s) and a year 365 days. Any other word, upper-case forms included, gives
  // nullopt.
  std::int64_t seconds = 0;
  if (recency == "day") {
    seconds = 86400;
  } else if (recency == "week") {
    seconds = 604800;
  } else if (recency == "month") {
    seconds = 2592000;
  } else if (recency == "year") {
    seconds = 31536000;
  } else {
    return std::nullopt;
  }
  const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  std::string text = platform::format_rfc3339(now - std::chrono::seconds(seconds));
  // "Z" and "+00:00" both stand for UTC, so only the notation changes here.
  if (!text.empty() && text.back() == 'Z') text = text.substr(0, text.size() - 1) + "+00:00";
  return text;
}

// Query "rust async" with domains {"a.org", "-b.com"} and recency "week" becomes "rust async
// site:a.org -site:b.com past week". Unknown recency words add nothing. Trimming and "-" follow
// the same rules as split_domain_filter(), so both routes read the filter alike.
std::string enrich_query_for_mcp(std::string_view query, const SearchOptions& options) {
  std::vector<std::string> words{std::string(query)};
  for (const std::string& raw : options.domain_filter) {
    std::string_view entry = trimmed(raw);
    if (entry.empty()) continue;
    if (entry.front() == '-') {
      std::string_view rest = trimmed(entry.substr(1));
      if (!rest.empty()) words.push_back("-site:" + std::string(rest));
    } else {
      words.push_back("site:" + std::string(entry));
    }
  }
  if (options.recency_filter) {
    const std::string& r = *options.recency_filter;
    if (r == "day") words.emplace_back("past 24 hours");
    if (r == "week") words.emplace_back("past week");
    if (r == "month") words.emplace_back("past month");
    if (r == "year") words.emplace_back("past year");
  }
  return join(words, " ");
}

std::optional<json::value> parse_mcp_envelope(std::string_view body) {
  // A JSON-RPC response carries "result" or "error". Other messages in the stream, such as
  // progress notifications, have neither and are passed over.
  auto is_envelope = [](const json::value& v) {
    return v.is_object() && (v.get_object().contains("result") || v.get_object().contains("error"));
  };
  // Event-stream form first: each "data:" line is parsed by itself and the first envelope found
  // wins. Lines that aren't valid JSON are skipped rather than ending the search.
  for (std::string_view line : lines_of(body)) {
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
    if (!line.starts_with("data:")) continue;
    std::string_view rest = ascii_trim(line.substr(5));
    if (rest.empty()) continue;
    boost::system::error_code ec;
    json::value v = json::parse(rest, ec);
    if (!ec && is_envelope(v)) return v;
  }
  // No data line matched, so the reply may be a plain JSON body, possibly spread over several
  // lines.
  boost::system::error_code ec;
  json::value whole = json::parse(body, ec);
  if (!ec && is_envelope(whole)) return whole;
  return std::nullopt;
}

// Reads the text line by line with one entry open at a time. "Title: " starts an entry, "URL: "
// and "Text: " fill it, and further lines extend its text until the next title. The lines "Title:
// A", "URL: u", "Text: x", "y", "---" give one entry with title "A", url "u" and text "x\ny".
std::vector<McpEntry> parse_mcp_text_blocks(std::string_view text) {
  std::vector<McpEntry> entries;
  std::optional<McpEntry> open;
  std::vector<std::string> text_lines;
  // Stores the open entry, if there is one, and clears the state for the next. The reset is needed
  // because an optional still holds a value after its content was moved out. It has to run once
  // more after the loop, or the last entry would be lost.
  auto close = [&] {
    if (!open) return;
    open->text = std::string(trimmed(join(text_lines, "\n")));
    entries.push_back(std::move(*open));
    open.reset();
    text_lines.clear();
  };
  for (std::string_view line : lines_of(text)) {
    if (line.starts_with("Title: ")) {
      close();
      open = McpEntry{std::string(trimmed(line.substr(7))), "", ""};
      continue;
    }
    // Anything ahead of the first title belongs to no entry.
    if (!open) continue;
    if (line.starts_with("URL: ")) {
      open->url = std::string(trimmed(line.substr(5)));
    } else if (line.starts_with("Text: ")) {
      text_lines.emplace_back(trimmed(line.substr(6)));
    } else if (line.starts_with("Highlights:")) {
      // the marker alone; the lines after it are text
    } else {
      // rest serves only to spot an indented "---" separator; a line that is kept goes in with its
      // indentation.
      std::string_view rest = line;
      while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
      if (!rest.starts_with("---")) text_lines.emplace_back(line);
    }
  }
  close();
  // Without a URL an entry can't be cited as a source, so it is removed whatever text it has.
  std::erase_if(entries, [](const McpEntry& e) { return e.url.empty(); });
  return entries;
}

// Puts text between double quotes and escapes quotes, backslashes and control characters, so the
// summary stays on one line. Other bytes are copied unchanged, which leaves UTF-8 characters
// whole.
std::string quoted_literal(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
          // C1 control characters (U+0080 to U+009F)
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
          ++i;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

// Condenses a result to one line, such as: 2 results for "x"; top: [A | B]; domains: [a.org] (812
// bytes total). Members that are missing or of the wrong type leave their defaults in place, and
// content that isn't JSON yields a note with its size, so odd input still gets a summary.
std::string search_summary(std::string_view tool_name, std::string_view content) {
  boost::system::error_code ec;
  json::value v = json::parse(content, ec);
  if (ec)
    return "(" + std::string(tool_name) + " result — " + std::to_string(content.size()) +
           " bytes; couldn't parse for summary)";
  // Taken from the "count" member, not from the length of "results"; without a usable member it
  // stays 0.
  std::uint64_t count = 0;
  std::string query = "(?)";
  std::vector<std::string> titles;
  // The set removes duplicates and sorts, so the domains shown are the first five by name, not by
  // rank.
  std::set<std::string> domains;
  if (v.is_object()) {
    const json::object& o = v.get_object();
    if (const json::value* c = o.if_contains("count")) {
      if (c->is_uint64()) count = c->get_uint64();
      if (c->is_int64() && c->get_int64() >= 0) count = static_cast<std::uint64_t>(c->get_int64());
    }
    if (const json::value* q = o.if_contains("query"); q && q->is_string())
      query = std::string(q->get_string());
    if (const json::value* results = o.if_contains("results"); results && results->is_array()) {
      std::size_t position = 0;
      for (const json::value& r : results->get_array()) {
        const json::object* ro = r.if_object();
        // The position advances for every element, including those that aren't objects. Titles
        // therefore come from the first three places only, and an untitled one there isn't
        // replaced by the fourth.
        if (position++ < 3 && ro) {
          if (const json::value* t = ro->if_contains("title");
              t && t->is_string() && !t->get_string().empty())
            titles.push_back(web::first_chars(t->get_string(), 60));
        }
        if (!ro) continue;
        const json::value* url = ro->if_contains("url");
        if (!url || !url->is_string()) continue;
        // A URL that can't be parsed costs only its domain; the remaining results are still read.
        try {
          auto parsed = services::outbound_url::parse_url(std::string_view(url->get_string()));
          if (parsed.has_host) domains.insert(parsed.host);
        } catch (const services::outbound_url::UrlInvalid&) {
        }
      }
    }
  }
  std::vector<std::string> first_domains;
  for (const std::string& d : domains) {
    if (first_domains.size() == 5) break;
    first_domains.push_back(d);
  }
  return std::to_string(count) + " results for " + quoted_literal(query) + "; top: [" + join(titles, " | ") +
         "]; domains: [" + join(first_domains, ", ") + "] (" + std::to_string(content.size()) +
         " bytes total)";
}

WebSearchTool::WebSearchTool() : WebSearchTool(web::installed_settings()) {}

WebSearchTool::WebSearchTool(web::WebToolSettings settings) : settings_(std::move(settings)) {}

tool::ToolDefinition WebSearchTool::definition() const {
  json::object properties;
  properties["query"] = {{"type", "string"}, {"description", "The search query"}};
  // The upper limit of 20 is stated in words only; call() enforces it.
  properties["num_results"] = {{"type", "integer"},
                               {"default", 5},
                               {"description", "Number of results to return (default 5, max 20)"}};
  properties["recency_filter"] = {{"type", "string"},
                                  {"enum", json::array{"day", "week", "month", "year"}},
                                  {"description", "Only include results from the given time window"}};
  properties["domain_filter"] = {
      {"type", "array"},
      {"items", {{"type", "string"}}},
      {"description",
       "Limit results to specific domains (e.g. ['arxiv.org']). Prefix a domain with '-' to exclude it (e.g. "
       "['-pinterest.com'])."}};
  json::value schema = json::object{
      {"type", "object"}, {"properties", std::move(properties)}, {"required", json::array{"query"}}};
  // Gives the schema a key order that doesn't depend on the assignments above.
  platform::json::sort_keys(schema);
  return {std::string(name()), std::string(kSearchDescription), std::move(schema)};
}

std::vector<effects::EffectSchema> WebSearchTool::effect_schema() const {
  using effects::DomainConstraintSchema;
  using effects::HttpMethodSchema;
  return {effects::EffectSchema{effects::EffectSchema::OutboundHttp{
      HttpMethodSchema{HttpMethodSchema::Kind::Literal, effects::HttpMethod::Get, {}},
      DomainConstraintSchema{DomainConstraintSchema::Kind::InSsrfAllowlist, {}}}}};
}

std::string WebSearchTool::summarize(std::string_view body) const {
  return search_summary("web_search", body);
}

ToolResult WebSearchTool::call(json::value args_value, const tool::ToolContext& ctx) const {
  static const json::object kNoArgs;
  const json::object& args = args_value.is_object() ? args_value.get_object() : kNoArgs;
  const json::value* query_arg = args.if_contains("query");
  if (!query_arg || !query_arg->is_string()) throw ToolError::invalid_input("missing 'query'");
  // Trimmed before the empty check, so a query of blanks is refused. The trimmed form is both what
  // is searched for and what the result repeats.
  const std::string query(trimmed(query_arg->get_string()));
  if (query.empty()) throw ToolError::invalid_input("'query' must not be empty");

  SearchOptions options;
  if (const json::value* n = args.if_contains("num_results")) {
    // 0 becomes 1 and 50 becomes 20. A negative number, a fraction or a string leaves count empty
    // and the default of SearchOptions in place.
    std::optional<std::uint64_t> count;
    if (n->is_uint64()) count = n->get_uint64();
    if (n->is_int64() && n->get_int64() >= 0) count = static_cast<std::uint64_t>(n->get_int64());
    if (count) options.num_results = *count == 0 ? 1 : std::min<std::uint64_t>(*count, 20);
  }
  // Not checked against the schema's list: an unknown word is carried along and later matches no
  // branch.
  if (const json::value* r = args.if_contains("recency_filter"); r && r->is_string())
    options.recency_filter = std::string(r->get_string());
  // Items that aren't strings are skipped; trimming and the "-" prefix are dealt with by each
  // route.
  if (const json::value* d = args.if_contains("domain_filter"); d && d->is_array())
    for (const json::value& item : d->get_array())
      if (item.is_string()) options.domain_filter.emplace_back(item.get_string());

  SearchOutcome outcome;
  const char* key = std::getenv("EXA_API_KEY");
  // A variable holding only white space counts as unset and leads straight to the MCP route.
  if (key && !ascii_trim(key).empty()) {
    try {
      outcome = search_exa_api(settings_, client_, key, query, options, ctx.stop);
    } catch (const ToolError& api_error) {
      // The JSON result doesn't say which route served it, so after a successful fallback this
      // warning is what shows that the API failed.
      platform::log::emit(platform::log::Level::Warn, "zarvo_backend::agent::tools::web_search",
                          "Exa API failed (" + api_error.display() + "), falling back to MCP");
      try {
        outcome = search_exa_mcp(settings_, client_, query, options, ctx.stop);
      } catch (const ToolError& mcp_error) {
        // Carries both messages, because the second alone would hide why the first route was given
        // up.
        throw ToolError::internal("Exa API failed: " + api_error.display() +
                                  "; MCP fallback also failed: " + mcp_error.display());
      }
    }
  } else {
    // Without a key there is nothing to fall back to, so a ToolError from this route reaches the
    // caller as it is.
    outcome = search_exa_mcp(settings_, client_, query, options, ctx.stop);
  }
  // Has to be read before results is moved into the object below. Finding nothing is no error: the
  // call then succeeds with count 0 and an empty list.
  const std::size_t count = outcome.results.size();
  json::value result = json::object{{"answer", outcome.answer},
                                    {"count", count},
                                    {"query", query},
                                    {"results", std::move(outcome.results)}};
  return ToolResult::success(platform::json::to_string_pretty(result));
}

}  // namespace zarvo_backend::agent::tools::web_search
