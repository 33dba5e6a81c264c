/*
 * Fills caller-owned objects from the text of a request and turns what does not fit into a
 * Rejection with the status and message to answer. The typed templates in the header pass an
 * untyped pointer together with its Codec, and the two must describe the same type. Query strings
 * are split and decoded into name and value pairs, the shape path captures already have, so both
 * go through read_named when the target is a record. JSON bodies go to platform::json once the
 * content type has passed. A member without a text form aborts the process.
 */
#include "platform/request_readers.hpp"

#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "platform/json_record.hpp"

namespace platform::http {

namespace {

using platform::json::detail::Codec;
using platform::json::detail::RecordInfo;
using platform::json::detail::TextError;

// For mistakes in the declared types, which no client can cause or correct; hence an abort and not
// a Rejection.
[[noreturn]] void defect(const std::string& what) {
  std::fprintf(stderr, "platform::http: %s\n", what.c_str());
  std::abort();
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

bool is_token(std::string_view s) {
  // An empty part is no token, so "/json" and "application/" are both refused.
  if (s.empty()) return false;
  for (unsigned char ch : s) {
    if (ch <= 0x20 || ch >= 0x7f) return false;
    // The slash is in this set: "application/json/x" is cut at its first slash and then fails on
    // the subtype "json/x".
    if (std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(ch)) != std::string_view::npos)
      return false;
  }
  return true;
}

// Returns -1 for anything but a hex digit, which form_decode tests before it combines two digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded decoding: '+' is a space, %XX a byte; a malformed escape is
// kept as it is.
std::string form_decode(std::string_view s) {
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  // This succeeds only when all escapes are well formed. Otherwise the loop below decodes by hand:
  // "100%+%41" becomes "100% A", the lone percent sign staying because "+%" are not two hex
  // digits.
  auto pct = boost::urls::make_pct_string_view(s);
  if (pct) return pct->decode(opts);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splitting comes before decoding, so an escaped separator stays part of its value: "a=1%262&&b"
// gives {a, "1&2"} and {b, ""}. Order and repeated names are kept, as read_named has to see
// duplicates.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    // Only the first '=' separates: "a=b=c" is the name "a" with the value "b=c".
    auto eq = part.find('=');
    std::string_view key = part.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    out.emplace_back(form_decode(key), form_decode(value));
  }
  return out;
}

[[noreturn]] void query_error(const std::string& message) {
  throw Rejection(400, "Failed to deserialize query string: " + message);
}

[[noreturn]] void url_error(const std::string& message) {
  throw Rejection(400, "Invalid URL: " + message);
}

// The mismatch lies between the route and the handler's type, not in what the client sent, hence
// 500 and not 400.
[[noreturn]] void wrong_count(std::size_t got, std::size_t expected) {
  std::string text = "Wrong number of path arguments for `Path`. Expected " + std::to_string(expected) +
                     " but got " + std::to_string(got);
  if (expected == 1)
    text +=
        ". Note that multiple parameters must be extracted with a tuple `Path<(_, _)>` or a struct "
        "`Path<YourParams>`";
  throw Rejection(500, text);
}

const Codec& text_codec(const Codec& codec, std::string_view what) {
  if (!codec.read_text) defect(std::string(what) + ": a member type without a text form");
  return codec;
}

// Reads a record's members from named texts: unknown names are skipped, a name given twice is
// refused, absent optional members are none, absent defaulted members keep their value.
template <class OnError>
void read_named(const RecordInfo& info, const std::vector<std::pair<std::string, std::string>>& pairs,
                void* out, OnError on_error) {
  // on_error must not return. After a duplicate the value would be read again, and a missing
  // required member would run on into set_none.
  std::vector<char> seen(info.members.size(), 0);
  for (const auto& [key, value] : pairs) {
    std::size_t m = 0;
    while (m < info.members.size() && info.members[m].key != key) ++m;
    if (m == info.members.size()) continue;
    if (seen[m]) on_error(key, value, TextError{"duplicate field `" + key + "`", {}});
    const Codec& mc = text_codec(info.members[m].codec(), info.name);
    // Values are read straight into the record, so a failure leaves it partly filled; the throw
    // then discards it in the calling template.
    if (auto e = mc.read_text(mc, value, info.members[m].access(out))) on_error(key, value, *e);
    seen[m] = 1;
  }
  for (std::size_t m = 0; m < info.members.size(); ++m) {
    // With a required member a and an optional member b, "b=1" fails on a, while "a=1" sets b to
    // none.
    if (seen[m] || info.members[m].has_default) continue;
    const Codec& mc = info.members[m].codec();
    if (!mc.is_none)
      on_error(info.members[m].key, {}, TextError{"missing field `" + info.members[m].key + "`", {}});
    mc.set_none(info.members[m].access(out));
  }
}

}  // namespace

bool is_json_content_type(std::string_view content_type) {
  // Parameters, outer blanks and letter case do not count: "Application/JSON; charset=utf-8" is
  // compared as "application/json".
  std::string essence = trim(content_type.substr(0, content_type.find(';')));
  for (auto& ch : essence) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  auto slash = essence.find('/');
  if (slash == std::string::npos) return false;
  std::string_view type = std::string_view(essence).substr(0, slash);
  std::string_view subtype = std::string_view(essence).substr(slash + 1);
  if (!is_token(type) || !is_token(subtype)) return false;
  return type == "application" && (subtype == "json" || subtype.ends_with("+json"));
}

namespace detail {

void read_json_body_into(std::optional<std::string_view> content_type, std::string_view body, void* out,
                         const Codec& codec) {
  // Checked before the body is looked at, so a malformed body with the wrong type is answered 415,
  // not 400.
  if (!content_type || !is_json_content_type(*content_type))
    throw Rejection(415, "Expected request with `Content-Type: application/json`");
  try {
    platform::json::detail::parse_body_root(body, out, codec);
  } catch (const platform::json::ParseError& e) {
    throw Rejection(400, std::string("Failed to parse the request body as JSON: ") + e.what());
  } catch (const platform::json::ReadError& e) {
    throw Rejection(422,
                    std::string("Failed to deserialize the JSON body into the target type: ") + e.what());
  }
}

void read_query_into(std::string_view raw_query, void* out, const Codec& codec) {
  if (!codec.record) defect("a query string is read into a record");
  read_named(*codec.record, form_pairs(raw_query), out,
             [](const std::string&, const std::string&, const TextError& e) { query_error(e.message); });
}

void read_path_into(const Captures& captures, void* out, const Codec& codec) {
  if (codec.record) {
    read_named(*codec.record, captures, out,
               [](const std::string& key, const std::string& value, const TextError& e) {
                 // An empty type_name marks errors about the member itself, such as a missing or
                 // repeated one, where there is no value to quote.
                 if (e.type_name.empty()) url_error(e.message);
                 url_error("Cannot parse `" + key + "` with value `" + value + "` to a `" +
                           std::string(e.type_name) + "`");
               });
    return;
  }
  // Must precede captures[0], which exists only when this check has passed.
  if (captures.size() != 1) wrong_count(captures.size(), 1);
  const Codec& c = text_codec(codec, "path");
  const std::string& value = captures[0].second;
  if (auto e = c.read_text(c, value, out)) {
    if (e->type_name.empty()) url_error(e->message);
    url_error("Cannot parse `" + value + "` to a `" + std::string(e->type_name) + "`");
  }
}

void read_path_element(const Captures& captures, std::size_t index, std::size_t count, void* out,
                       const Codec& codec) {
  // read_path passes an index below count, so this check also guarantees that captures[index]
  // exists.
  if (captures.size() != count) wrong_count(captures.size(), count);
  const Codec& c = text_codec(codec, "path");
  const std::string& value = captures[index].second;
  if (auto e = c.read_text(c, value, out)) {
    if (e->type_name.empty()) url_error(e->message);
    url_error("Cannot parse value at index " + std::to_string(index) + " with value `" + value + "` to a `" +
              std::string(e->type_name) + "`");
  }
}

}  // namespace detail
}  // namespace platform::http
