/*
 * Fetches a URL and returns its text under a short header. The call runs in a strict order: parse
 * and screen the URL, fetch within limits, judge status and size, undo content codings, convert
 * the charset, extract the text of HTML, then cut to max_chars. Bad arguments and refused URLs are
 * thrown as ToolError, while failures of the network or the response come back as error results.
 * The summary is made later from the finished text and relies on the header layout that the call
 * writes.
 */
#include "agent/tools/web/fetch_url.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <array>
#include <cctype>
#include <vector>

#include "platform/charset.hpp"
#include "platform/gzip.hpp"
#include "platform/html.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

namespace zarvo_backend::agent::tools::fetch_url {

namespace json = boost::json;
namespace outbound = services::outbound_url;
using tool::ToolError;
using tool::ToolResult;

namespace {

constexpr std::string_view kFetchDescription =
    "Fetch a web page and return its readable text content. Use this to follow URLs from `web_search` "
    "results into full-page context, or to read any public article / documentation / blog post the user "
    "references. For HTML pages, boilerplate (scripts, nav, footer, ads) is stripped and only the main "
    "article text is returned. For text / markdown / JSON responses the body is returned verbatim. Only "
    "public URLs are allowed — requests to localhost or private IP ranges are blocked.";

constexpr std::string_view kFetchUserAgent = "Mozilla/5.0 (compatible; ZarvoAgent/1.0; +https://zarvo.app)";

// Tried in this order, and the first selector with a match wins, however little text is under it;
// body comes last as the catch-all.
constexpr std::array<std::string_view, 8> kContentRoots = {
    "main", "article", "[role='main']", "#main", "#content", ".main-content", ".article-content", "body"};

// An element named here is dropped with everything inside it, so a heading within a header element
// is lost as well, even inside an article.
constexpr std::array<std::string_view, 12> kSkippedElements = {"script", "style", "noscript", "template",
                                                               "iframe", "svg",   "nav",      "header",
                                                               "footer", "aside", "form",     "button"};

// These names get line feeds around them, while an inline element such as b or a runs on in its
// parent's line. br and hr have no content and so give two line feeds in a row.
constexpr std::array<std::string_view, 26> kBlockElements = {
    "p",  "div", "section", "article", "main",  "blockquote", "pre",   "br", "hr",
    "h1", "h2",  "h3",      "h4",      "h5",    "h6",         "ul",    "ol", "li",
    "dl", "dt",  "dd",      "table",   "thead", "tbody",      "tfoot", "tr"};

// The size is a template parameter so that one search serves arrays of different lengths. An empty
// name is not listed.
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return !name.empty() && std::find(names.begin(), names.end(), name) != names.end();
}

// A negative, fractional or non-numeric value gives nullopt, which leaves the caller's default in
// force.
std::optional<std::uint64_t> count_of(const json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

// Tab and the values 32 to 126 pass; line breaks, other control characters and bytes from 128 up
// do not. An empty text passes, so the caller tests for that itself.
bool visible_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 32 && c < 127);
  });
}

// Changes A to Z alone, whatever the locale, and leaves the bytes of multi-byte characters as they
// are.
std::string lower_letters(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The byte offset after the first `n` characters of UTF-8 `text`.
std::size_t offset_of_char(std::string_view text, std::uint64_t n) {
  // The inner loop skips continuation bytes, so a cut at the result keeps characters whole. For
  // "né!" and n = 2 the offset is 3; a text with fewer than n characters gives its size.
  std::size_t i = 0;
  for (std::uint64_t seen = 0; i < text.size() && seen < n; ++seen) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

// The cast matters: std::isspace is undefined for negative values other than EOF, which a plain
// char can hold for bytes from 128 up.
std::string_view trim_end_blank(std::string_view s) {
  // Trailing white space, Unicode's included, goes with the trim below; ASCII first, cheaply.
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The body without its content codings, undone last first ("gzip", "x-gzip", "deflate",
// "identity"), each capped at kBodyCap decoded bytes. Throws platform::gzip::Error, also for a
// coding it cannot undo.
std::string decoded_body(std::string body, std::string_view encodings) {
  std::vector<std::string> codings;
  // "deflate, gzip" gives the entries deflate and gzip, and the loop below undoes gzip first,
  // since codings are listed in the order they were applied. Empty entries, as from a doubled
  // comma, are collected here and ignored there.
  for (std::size_t at = 0; at <= encodings.size();) {
    auto end = encodings.find(',', at);
    if (end == std::string_view::npos) end = encodings.size();
    codings.push_back(lower_letters(platform::text::trim(encodings.substr(at, end - at))));
    at = end + 1;
  }
  for (auto it = codings.rbegin(); it != codings.rend(); ++it) {
    // The cap is given to each step anew, because a small compressed body can expand far beyond
    // the size that the transfer limit let through.
    if (*it == "gzip" || *it == "x-gzip")
      body = platform::gzip::decompress(body, kBodyCap);
    else if (*it == "deflate")
      body = platform::gzip::decompress_deflate(body, kBodyCap);
    else if (!it->empty() && *it != "identity")
      throw platform::gzip::Error("the content coding '" + *it + "' is not supported");
  }
  return body;
}

std::string seconds_of(std::chrono::milliseconds d) {
  // 20000 ms gives "20" and 1500 ms gives "1.5".
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000);
  return fmt::format("{:g}", static_cast<double>(d.count()) / 1000.0);
}

}  // namespace

void walk_text(const platform::html::Node& element, std::string& out) {
  const std::string_view name = element.name();
  // The tests for name, role and aria-hidden come before the first line feed, so a skipped element
  // leaves no trace in out. They apply to the starting element too: a content root with
  // aria-hidden "true" gives no text.
  if (listed(kSkippedElements, name)) return;
  if (auto role = element.attribute("role");
      role && (*role == "banner" || *role == "navigation" || *role == "contentinfo"))
    return;
  if (auto hidden = element.attribute("aria-hidden"); hidden && *hidden == "true") return;
  const bool block = listed(kBlockElements, name);
  if (block) out.push_back('\n');
  // Children are visited in document order, and the recursion goes as deep as the elements are
  // nested. A p holding "a " and a b element with "b" adds a line feed, "a b" and a line feed.
  for (auto child = element.first_child(); child; child = child.next_sibling()) {
    if (child.is_text()) {
      out.append(child.text());
    } else if (child.is_element()) {
      walk_text(child, out);
    }
  }
  if (block) out.push_back('\n');
}

std::string clean_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // A text line sets this to 1 and each empty line adds one; an empty line is written while the
  // count stays below 3. So "a", two empty lines and "b" come out with one empty line between
  // them. Before the first text two can be written, which the final trim removes.
  int blanks = 0;
  std::size_t start = 0;
  // The last piece ends at text.size(), so start then becomes one more than the size and the loop
  // stops; an empty text makes one round.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = trim_end_blank(text.substr(start, end - start));
    std::string folded;
    folded.reserve(piece.size());
    for (std::size_t i = 0; i < piece.size(); ++i) {
      const char c = piece[i];
      // A carriage return inside a line becomes a space; one just before the line feed is already
      // gone through trim_end_blank.
      if (c == ' ' || c == '\t' || c == '\r') {
        if (folded.empty() || folded.back() != ' ') folded.push_back(' ');
      } else {
        folded.push_back(c);
      }
    }
    const std::string_view line = platform::text::trim(folded);
    if (!line.empty()) {
      out.append(line);
      out.push_back('\n');
      blanks = 1;
    } else {
      ++blanks;
      if (blanks < 3) out.push_back('\n');
    }
    start = end + 1;
  }
  return std::string(platform::text::trim(out));
}

std::string extract_page_text(std::string_view html) {
  auto document = platform::html::Document::parse(html);
  platform::html::Node root;
  for (std::string_view selector : kContentRoots) {
    root = document.first_match(selector);
    if (root) break;
  }
  if (!root) root = document.root();
  std::string out;
  out.reserve(html.size() / 4);
  if (root) walk_text(root, out);
  // The repair comes before clean_text, so that the trims there work on valid UTF-8.
  if (!platform::text::is_valid_utf8(out)) out = platform::text::from_utf8_lossy(out);
  return clean_text(out);
}

FetchUrlTool::FetchUrlTool() : FetchUrlTool(web::installed_settings()) {}

// The settings are fixed at construction: each call reads its timeout and outbound rules from this
// copy.
FetchUrlTool::FetchUrlTool(web::WebToolSettings settings) : settings_(std::move(settings)) {}

tool::ToolDefinition FetchUrlTool::definition() const {
  json::object properties;
  properties["url"] = {{"type", "string"},
                       {"description", "The HTTP(S) URL to fetch. Must be publicly reachable."}};
  // The limits are written out as numbers in this schema, so a change to kLeastMaxChars,
  // kDefaultMaxChars or kGreatestMaxChars has to be repeated here.
  properties["max_chars"] = {
      {"type", "integer"},
      {"minimum", 1024},
      {"description",
       "Max characters of text to return (default 65536, max 262144). If the page is longer, the tail is "
       "truncated and the caller is told how much was dropped."}};
  json::value schema = json::object{
      {"type", "object"}, {"properties", std::move(properties)}, {"required", json::array{"url"}}};
  platform::json::sort_keys(schema);
  return {std::string(name()), std::string(kFetchDescription), std::move(schema)};
}

std::vector<effects::EffectSchema> FetchUrlTool::effect_schema() const {
  using effects::DomainConstraintSchema;
  using effects::HttpMethodSchema;
  // Declares a single outbound effect, a literal GET. A change to the kind of request that call
  // sends needs a matching change here.
  return {effects::EffectSchema{effects::EffectSchema::OutboundHttp{
      HttpMethodSchema{HttpMethodSchema::Kind::Literal, effects::HttpMethod::Get, {}},
      DomainConstraintSchema{DomainConstraintSchema::Kind::InSsrfAllowlist, {}}}}};
}

ToolResult FetchUrlTool::call(json::value args_value, const tool::ToolContext& ctx) const {
  static const json::object kNoArgs;
  const json::object& args = args_value.is_object() ? args_value.get_object() : kNoArgs;
  const json::value* url_arg = args.if_contains("url");
  if (!url_arg || !url_arg->is_string()) throw ToolError::invalid_input("missing 'url'");
  outbound::WebUrl url;
  try {
    url = outbound::parse_url(std::string_view(url_arg->get_string()));
  } catch (const outbound::UrlInvalid& e) {
    throw ToolError::invalid_input(std::string("invalid URL: ") + e.what());
  }
  outbound::VettedUrl vetted;
  try {
    // The screening gets the shorter of the fetch timeout and kResolveLimit. A refused URL is
    // thrown, but a name that does not resolve is returned as an ordinary error result.
    vetted = outbound::validate_url_safety(
        url, settings_.outbound, ctx.stop,
        std::min<std::chrono::milliseconds>(settings_.fetch_timeout, outbound::kResolveLimit));
  } catch (const outbound::UrlRefused& e) {
    throw ToolError::invalid_input(e.what());
  } catch (const outbound::UrlUnresolved& e) {
    return ToolResult::error(std::string("Fetch failed: ") + e.what());
  }
  std::uint64_t max_chars = kDefaultMaxChars;
  // Values out of range are moved to the nearest limit and not refused: 10 becomes 1024 and
  // 1000000 becomes 262144.
  if (auto n = count_of(args.if_contains("max_chars")))
    max_chars = std::clamp(*n, kLeastMaxChars, kGreatestMaxChars);

  outbound::FetchRequest request;
  request.headers = {{"User-Agent", std::string(kFetchUserAgent)}};
  outbound::FetchLimits limits;
  limits.max_redirects = kRedirectLimit;
  limits.timeout = settings_.fetch_timeout;
  limits.body_cap = kBodyCap;
  limits.refuse_declared_over_cap = true;
  // An answer outside 200 to 299 is reported by its status alone, so its body is not needed.
  limits.skip_error_bodies = true;
  outbound::FetchResponse answer;
  try {
    // vetted is moved from and must not be used afterwards; messages take the address from
    // answer.final_url, which can differ after redirects.
    answer = outbound::fetch(client_, request, std::move(vetted), limits, settings_.outbound, ctx.stop);
  } catch (const outbound::FetchError& e) {
    if (e.kind() == outbound::FetchError::Kind::Timeout)
      return ToolResult::error("Fetch timed out after " + seconds_of(settings_.fetch_timeout) + "s");
    return ToolResult::error(std::string("Fetch failed: ") + e.what());
  }
  const int status = answer.head.status;
  // Judged before the size, so an error page that is also too large is reported by its status.
  if (status < 200 || status > 299)
    return ToolResult::error("Fetch returned HTTP " + std::to_string(status) + " for " + answer.final_url);
  // Takes text and not a number, since one of its callers can say no more than "more than
  // 4194304".
  auto over_cap = [](const std::string& length) {
    return ToolResult::error("Response is " + length + " bytes, over the " + std::to_string(kBodyCap) +
                             "-byte cap");
  };
  if (answer.declared_over_cap) return over_cap(std::to_string(*answer.declared_over_cap));
  // The transfer ended at the first byte past the cap: the whole length is not known.
  if (answer.cut) return over_cap("more than " + std::to_string(kBodyCap));

  if (auto encoding = answer.head.header("content-encoding")) {
    try {
      answer.body = decoded_body(std::move(answer.body), *encoding);
    } catch (const platform::gzip::Error& e) {
      return ToolResult::error("Failed to decode the " + lower_letters(*encoding) + " body: " + e.what());
    }
  }

  std::string content_type;
  // The value is copied into the header of the result, so one with line breaks or other
  // unprintable bytes is dropped: it could break the line layout that summarize counts on.
  if (auto declared = answer.head.header("content-type");
      declared && !declared->empty() && visible_ascii(*declared))
    content_type = std::string(*declared);
  std::string decoded = platform::charset::decode_to_utf8(answer.body, content_type);
  const std::string kind = lower_letters(content_type);
  std::string text;
  // A search within the value, so "Text/HTML; charset=utf-8" matches once lowered. content_type
  // itself keeps its case for the header.
  if (kind.find("text/html") != std::string::npos || kind.find("application/xhtml") != std::string::npos) {
    try {
      text = extract_page_text(decoded);
    } catch (const std::runtime_error& e) {
      return ToolResult::error(std::string("Failed to read body: ") + e.what());
    }
  } else {
    text = std::move(decoded);
  }
  // Counted after extraction, so max_chars applies to the readable text and not to the page
  // source, the header or the notice.
  const std::uint64_t chars = platform::text::code_points(text);
  std::string notice;
  // With the default limit a text of 70000 characters is cut to 65536 and the notice reports 4464.
  // The count was taken before the cut, so the difference is still right here.
  if (chars > max_chars) {
    text.resize(offset_of_char(text, max_chars));
    notice =
        "\n\n... " + std::to_string(chars - max_chars) +
        " characters truncated. Re-fetch with a larger `max_chars` if you need more, or narrow the URL to "
        "a specific section.";
  }
  // Three header lines and one empty line come before the text. The summary keeps the first line
  // and takes its preview from the fifth on, so the two must change together.
  return ToolResult::success("URL: " + answer.final_url + "\nHTTP " + std::to_string(status) +
                             "\nContent-Type: " + (content_type.empty() ? "(unknown)" : content_type) +
                             "\n\n" + text + notice);
}

std::string FetchUrlTool::summarize(std::string_view body) const {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < body.size()) {
    std::size_t end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = body.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  // An empty body gives the head "URL: ?", and one with fewer than five lines gets an empty
  // preview.
  const std::string head = lines.empty() ? std::string("URL: ?") : std::string(lines.front());
  std::string rest;
  for (std::size_t i = 4; i < lines.size(); ++i) {
    if (i > 4) rest.push_back('\n');
    rest.append(lines[i]);
  }
  // Invalid UTF-8 skips the trim. The view can point into rest, so rest must not change from here
  // on.
  std::string_view remaining = platform::text::is_valid_utf8(rest) ? platform::text::trim(rest) : rest;
  // A text of exactly 180 characters is shown whole and one of 181 gets the ellipsis. The byte
  // total below covers the entire body, header included.
  std::string preview(remaining.substr(0, offset_of_char(remaining, 180)));
  if (platform::text::code_points(remaining) > 180) preview += "…";
  return head + " — " + preview + " (" + std::to_string(body.size()) + " bytes total)";
}

}  // namespace zarvo_backend::agent::tools::fetch_url
