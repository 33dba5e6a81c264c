/*
 * Turns a YouTube link or bare video ID into a plain-text transcript using two HTTP requests. The
 * first posts the ID to the player endpoint, whose JSON answer gives the status, title and caption
 * tracks; one track is picked and its URL, rewritten to ask for JSON captions, is fetched second.
 * Each URL is parsed and vetted before its fetch, and the vetted value is moved into that fetch.
 * The caption events are then flattened to lines, cut to a character limit and put below a short
 * header, which the summary later reads back by its line prefixes.
 */
#include "agent/tools/web/youtube_transcript_fetcher.hpp"

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>

#include "agent/tools/web/web_search.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

namespace zarvo_backend::agent::tools::youtube_transcript_fetcher {

namespace json = boost::json;
namespace outbound = services::outbound_url;
using tool::ToolError;
using tool::ToolResult;
using web_search::quoted_literal;

namespace {

// Sent with both the player request and the caption request.
constexpr std::string_view kTranscriptUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";
// Goes into both the request header and the JSON body of the player call, so the two stay in
// agreement when it changes.
constexpr std::string_view kClientVersion = "20.10.4";

// Changes only A to Z and leaves other bytes alone, so the result does not depend on the locale.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// An empty tail matches nothing. Without that test an empty domain setting would match every host.
bool ends_with(std::string_view s, std::string_view tail) {
  return !tail.empty() && s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The casts to unsigned char are needed because std::isspace is undefined for negative char
// values, which bytes above 127 can be.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Both integer kinds are tested because the JSON parser stores a number that fits as int64 and
// uses uint64 only for larger ones. A missing value, a negative number, a fraction or a string
// gives nullopt, so the caller's default applies.
std::optional<std::uint64_t> count_of(const json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

// A missing path or a value that is not a string yields the fallback. The error code overload
// keeps a failed lookup from throwing, and the null pointer alone is enough to detect it.
std::string string_at(const json::value& root, std::string_view pointer, std::string_view fallback) {
  boost::system::error_code ec;
  const json::value* v = root.find_pointer(pointer, ec);
  if (v && v->is_string()) return std::string(v->get_string());
  return std::string(fallback);
}

// Whole seconds print without a fraction and others in short form: 15000 ms gives "15", 1500 ms
// gives "1.5".
std::string seconds_of(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000);
  return fmt::format("{:g}", static_cast<double>(d.count()) / 1000.0);
}

std::string over_cap_text(std::string_view what, const std::string& length) {
  return std::string(what) + " is " + length + " bytes, over the " + std::to_string(kAnswerCap) + "-byte cap";
}

// The body length over the cap, when it was: the declared one, else (the transfer ended at the
// first byte past the cap) more than the cap.
std::optional<std::string> over_cap(const outbound::FetchResponse& answer) {
  if (answer.declared_over_cap) return std::to_string(*answer.declared_over_cap);
  if (answer.cut) return "more than " + std::to_string(kAnswerCap);
  return std::nullopt;
}

// The doubled braces are fmt escapes for literal ones; the two single pairs take the client
// version and the ID. The ID is inserted without JSON escaping, so callers must pass one that
// is_video_id accepted.
std::string player_body(std::string_view video_id) {
  // Compact, keys in sorted order; the id is made of URL-safe characters only.
  return fmt::format(
      R"({{"context":{{"client":{{"clientName":"IOS","clientVersion":"{}","deviceMake":"Apple",)"
      R"("deviceModel":"iPhone16,2","gl":"US","hl":"en","osName":"iPhone","osVersion":"18.1.0.22B83"}}}},)"
      R"("videoId":"{}"}})",
      kClientVersion, video_id);
}

}  // namespace

// Exactly 11 characters from letters, digits, '-' and '_'. Every ID that video_id_from returns has
// passed this test, which is what lets player_body insert it as it stands.
bool is_video_id(std::string_view text) {
  return text.size() == 11 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_';
         });
}

// Tries the bare ID first, then the short host, then the "v" parameter, then the path. Anything
// that yields no well-formed ID gives nullopt, which call reports as invalid input.
std::optional<std::string> video_id_from(std::string_view text, const web::YoutubeSite& site) {
  const std::string_view trimmed = trim_ascii(text);
  if (is_video_id(trimmed)) return std::string(trimmed);
  // A scheme is required here, so a link typed without one is not recognised. The parsed view
  // points into the caller's text and copies nothing.
  auto parsed = boost::urls::parse_absolute_uri(trimmed);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  const boost::urls::url_view url = *parsed;
  const std::string host = lower_ascii(url.host());
  if (host.empty()) return std::nullopt;
  const std::string path = url.path();
  // Only the URL's host is lowercased, so the host names in the settings must be lowercase to
  // match. On the short host the ID is the first path segment: "/abcdefghijk/x" gives
  // "abcdefghijk". A failure here ends the search without trying the "v" parameter.
  if (host == site.short_host) {
    std::string_view rest = path;
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    rest = rest.substr(0, rest.find('/'));
    if (is_video_id(rest)) return std::string(rest);
    return std::nullopt;
  }
  if (!ends_with(host, site.main_domain) && !ends_with(host, site.nocookie_domain)) return std::nullopt;
  // Only the first "v" parameter counts. If its value is not a valid ID the loop stops, and the
  // path still gets its chance below.
  for (const auto& param : url.params()) {
    if (param.key != "v") continue;
    if (param.has_value && is_video_id(param.value)) return std::string(param.value);
    break;
  }
  // Two segments are enough to decide, so later ones are ignored: "/shorts/abcdefghijk/more" gives
  // "abcdefghijk", while "/shorts/" has an empty second segment and fails the ID test.
  std::vector<std::string> segments;
  for (const auto& segment : url.segments()) {
    segments.push_back(segment);
    if (segments.size() == 2) break;
  }
  if (segments.size() == 2 &&
      (segments[0] == "v" || segments[0] == "live" || segments[0] == "embed" || segments[0] == "shorts") &&
      is_video_id(segments[1]))
    return segments[1];
  return std::nullopt;
}

// Only a body that does not parse as JSON throws. Absent or oddly typed fields keep the defaults
// of PlayerAnswer, and a missing track list leaves tracks empty, so the caller must check status
// and tracks itself.
PlayerAnswer read_player_answer(std::string_view body) {
  boost::system::error_code ec;
  json::value root = json::parse(body, ec);
  if (ec) throw PlayerAnswerInvalid(ec.message());
  PlayerAnswer out;
  out.status = string_at(root, "/playabilityStatus/status", out.status);
  out.reason = string_at(root, "/playabilityStatus/reason", out.reason);
  out.title = string_at(root, "/videoDetails/title", out.title);
  const json::value* tracks =
      root.find_pointer("/captions/playerCaptionsTracklistRenderer/captionTracks", ec);
  if (!tracks || !tracks->is_array()) return out;
  // Each array item yields one track, even one with missing fields, so positions match those in
  // the answer. A track without "baseUrl" keeps base_url unset, which matters only if that track
  // is picked.
  for (const json::value& item : tracks->get_array()) {
    CaptionTrack track;
    if (const json::object* o = item.if_object()) {
      if (auto* v = o->if_contains("languageCode"); v && v->is_string())
        track.language_code = v->get_string();
      if (auto* v = o->if_contains("kind"); v && v->is_string()) track.kind = v->get_string();
      if (auto* v = o->if_contains("baseUrl"); v && v->is_string())
        track.base_url = std::string(v->get_string());
    }
    out.tracks.push_back(std::move(track));
  }
  return out;
}

// With a language, an exact code wins over a shared base, and the first track is the last resort,
// with a note. Without one, the first track whose kind is not "asr" is taken, else the first
// track. An empty list also returns index 0, so callers must rule that out before using the index.
PickedTrack pick_track(const std::vector<CaptionTrack>& tracks, const std::optional<std::string>& language) {
  if (language) {
    for (std::size_t i = 0; i < tracks.size(); ++i)
      if (tracks[i].language_code == *language) return {i, std::nullopt};
    // Cuts a code at its first '-'; a code without one stays whole. A request for "en-GB" thus
    // accepts "en" or "en-US" when no exact match exists, and returns it without a note.
    auto base_of = [](std::string_view code) { return code.substr(0, code.find('-')); };
    const std::string_view base = base_of(*language);
    for (std::size_t i = 0; i < tracks.size(); ++i)
      if (base_of(tracks[i].language_code) == base) return {i, std::nullopt};
    return {0, "requested language " + quoted_literal(*language) + " unavailable; using " +
                   quoted_literal(tracks.empty() ? std::string() : tracks[0].language_code) + " instead"};
  }
  for (std::size_t i = 0; i < tracks.size(); ++i)
    if (tracks[i].kind != "asr") return {i, std::nullopt};
  return {0, std::nullopt};
}

// Drops each existing "fmt=" parameter and appends the wanted one, keeping the others in order and
// byte for byte: "u?a=1&fmt=x&b=2" becomes "u?a=1&b=2&fmt=json3".
std::string ensure_fmt_json3(std::string_view url) {
  const std::size_t mark = url.find('?');
  if (mark == std::string_view::npos) return std::string(url) + "?fmt=json3";
  const std::string_view base = url.substr(0, mark);
  const std::string_view query = url.substr(mark + 1);
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = query.find('&', start);
    const std::string_view piece =
        query.substr(start, end == std::string_view::npos ? query.npos : end - start);
    if (!piece.starts_with("fmt=")) kept.push_back(piece);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::string out(base);
  // An empty query still splits into one empty piece, so "u?" needs the second test. Without it
  // the result would be "u?&fmt=json3".
  if (kept.empty() || (kept.size() == 1 && kept[0].empty())) return out + "?fmt=json3";
  out.push_back('?');
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out.push_back('&');
    out.append(kept[i]);
  }
  return out + "&fmt=json3";
}

// Counts code points rather than bytes and turns the limit into a byte offset, so a multi-byte
// character is not split. Five characters with a limit of three return the first three and a cut
// of 2.
Truncated truncate_to(std::string_view text, std::uint64_t max_chars) {
  const std::uint64_t chars = platform::text::code_points(text);
  if (chars <= max_chars) return {std::string(text), 0};
  return {std::string(text.substr(0, platform::text::offset_after_chars(text, max_chars))),
          chars - max_chars};
}

// Hours are not wrapped at 24, and milliseconds are dropped. For 3725000 the seconds are 3725,
// giving 1 hour, 125 / 60 = 2 minutes and 5 seconds: "[01:02:05]".
std::string timestamp_of(std::uint64_t start_ms) {
  const std::uint64_t seconds = start_ms / 1000;
  return fmt::format("[{:02}:{:02}:{:02}]", start_ms / 3600000, (seconds % 3600) / 60, seconds % 60);
}

// Writes one line per event that has text, joining the "utf8" pieces of its "segs". Items of an
// unexpected shape are skipped, but a body that is not JSON or lacks an "events" array throws. A
// valid document without any text returns an empty string.
std::string flatten_json3(std::string_view body, bool timestamps) {
  // A caption document is read once and dropped: its nodes come from one arena.
  json::monotonic_resource arena;
  boost::system::error_code ec;
  // The arena is passed by pointer and not owned by the value, so it must be declared before root
  // and outlive it.
  json::value root = json::parse(body, ec, &arena);
  if (ec) throw CaptionsInvalid("invalid JSON: " + ec.message());
  const json::value* events = root.is_object() ? root.get_object().if_contains("events") : nullptr;
  if (!events || !events->is_array()) throw CaptionsInvalid("caption response has no 'events' array");
  std::string out;
  out.reserve(body.size() / 3);
  std::string line;
  for (const json::value& event : events->get_array()) {
    const json::object* e = event.if_object();
    if (!e) continue;
    const json::value* segs = e->if_contains("segs");
    if (!segs || !segs->is_array()) continue;
    // The buffer is shared by all events to reuse its memory, so it has to be emptied before each
    // one.
    line.clear();
    for (const json::value& seg : segs->get_array()) {
      const json::object* s = seg.if_object();
      if (!s) continue;
      if (const json::value* text = s->if_contains("utf8"); text && text->is_string())
        line.append(text->get_string().data(), text->get_string().size());
    }
    // Line breaks inside an event become spaces so that one event stays on one line. Trimming then
    // turns events holding only breaks or blanks into nothing, and they are skipped before a
    // timestamp is written.
    std::replace(line.begin(), line.end(), '\n', ' ');
    const std::string_view kept = platform::text::trim(line);
    if (kept.empty()) continue;
    if (timestamps) {
      // An event without a usable "tStartMs" is stamped [00:00:00] rather than dropped.
      out.append(timestamp_of(count_of(e->if_contains("tStartMs")).value_or(0)));
      out.push_back(' ');
    }
    out.append(kept);
    out.push_back('\n');
  }
  const std::string_view whole = platform::text::trim(out);
  if (whole.size() != out.size()) out.resize(whole.size());  // nothing leads: each line starts with text
  return out;
}

YoutubeTranscriptFetcherTool::YoutubeTranscriptFetcherTool()
    : YoutubeTranscriptFetcherTool(web::installed_settings()) {}

YoutubeTranscriptFetcherTool::YoutubeTranscriptFetcherTool(web::WebToolSettings settings)
    : settings_(std::move(settings)) {}

// The limits for max_chars are written out as literals here, while call clamps with its own
// constants, so a change to either must be made in both.
tool::ToolDefinition YoutubeTranscriptFetcherTool::definition() const {
  json::object properties;
  properties["video"] = {{"type", "string"}, {"description", "YouTube video URL or 11-character video ID."}};
  properties["language"] = {{"type", "string"},
                            {"description",
                             "Preferred caption language code (e.g. 'en', 'fr'). Matches by prefix, so 'en' "
                             "picks up 'en-US'. Falls "
                             "back to the first available track if unspecified."}};
  properties["include_timestamps"] = {
      {"type", "boolean"}, {"description", "If true, prefix each segment with [HH:MM:SS]. Default false."}};
  properties["max_chars"] = {
      {"type", "integer"},
      {"minimum", 1024},
      {"description", "Max characters of transcript to return (default 200000, max 500000)."}};
  json::value schema = json::object{
      {"type", "object"}, {"properties", std::move(properties)}, {"required", json::array{"video"}}};
  // Sorting gives the schema a key order that does not depend on the order of the assignments
  // above.
  platform::json::sort_keys(schema);
  const std::string description =
      "Fetch the transcript (closed captions or auto-generated subtitles) of a public YouTube video. Accepts "
      "a "
      "full URL (watch, " +
      settings_.youtube.short_host +
      ", embed, shorts) or a bare 11-character video ID. Returns the video title plus the transcript as "
      "plain "
      "text. Optionally prefixes each segment with a [HH:MM:SS] timestamp. Fails for videos with no "
      "captions, "
      "private or age-restricted videos, or when the caption endpoint blocks the request.";
  return {std::string(name()), description, std::move(schema)};
}

// Declares the two kinds of request call makes, Post for the player data and Get for the captions,
// both against the main domain from the settings. A new host or method in call needs a matching
// entry here.
std::vector<effects::EffectSchema> YoutubeTranscriptFetcherTool::effect_schema() const {
  using effects::DomainConstraintSchema;
  using effects::HttpMethodSchema;
  const std::string_view domain = web::interned(settings_.youtube.main_domain);
  auto effect = [&](effects::HttpMethod method) {
    return effects::EffectSchema{effects::EffectSchema::OutboundHttp{
        HttpMethodSchema{HttpMethodSchema::Kind::Literal, method, {}},
        DomainConstraintSchema{DomainConstraintSchema::Kind::Literal, domain}}};
  };
  return {effect(effects::HttpMethod::Post), effect(effects::HttpMethod::Get)};
}

// Bad arguments, refused URLs and answers that cannot be parsed throw ToolError. Failed lookups
// and fetches, HTTP errors, oversized bodies and videos without usable captions come back as error
// results.
ToolResult YoutubeTranscriptFetcherTool::call(json::value args_value, const tool::ToolContext& ctx) const {
  static const json::object kNoArgs;
  // Arguments that are not an object are treated as an empty one, so they end in the "missing
  // 'video'" error below.
  const json::object& args = args_value.is_object() ? args_value.get_object() : kNoArgs;
  const json::value* video_arg = args.if_contains("video");
  if (!video_arg || !video_arg->is_string()) throw ToolError::invalid_input("missing 'video'");
  const std::string_view video(video_arg->get_string());
  const auto id_found = video_id_from(video, settings_.youtube);
  if (!id_found)
    throw ToolError::invalid_input("couldn't extract a YouTube video ID from " + quoted_literal(video) +
                                   ". Expected a URL like https://www." + settings_.youtube.main_domain +
                                   "/watch?v=\xE2\x80\xA6 or an 11-character ID.");
  const std::string& id = *id_found;
  // The optional arguments are lenient: a value of the wrong type is ignored and the default
  // stays.
  std::optional<std::string> language;
  if (auto* v = args.if_contains("language"); v && v->is_string()) language = std::string(v->get_string());
  bool timestamps = false;
  if (auto* v = args.if_contains("include_timestamps"); v && v->is_bool()) timestamps = v->get_bool();
  std::uint64_t max_chars = kDefaultMaxChars;
  // An integer outside the range is pulled to the nearest limit rather than refused; a negative
  // one counts as absent and keeps the default.
  if (auto n = count_of(args.if_contains("max_chars")))
    max_chars = std::clamp(*n, kLeastMaxChars, kGreatestMaxChars);

  // Name lookup may take no longer than the tool's own timeout, even when the shared lookup limit
  // is larger.
  const auto resolve_limit =
      std::min<std::chrono::milliseconds>(settings_.youtube_timeout, outbound::kResolveLimit);
  // One set of limits serves both fetches, so the size cap and the timeout apply to the captions
  // as well as the player data.
  outbound::FetchLimits limits;
  limits.max_redirects = kRedirectLimit;
  limits.timeout = settings_.youtube_timeout;
  limits.body_cap = kAnswerCap;
  limits.refuse_declared_over_cap = true;
  limits.skip_error_bodies = true;

  // The player data.
  std::string player_text = settings_.youtube.base_url;
  while (!player_text.empty() && player_text.back() == '/') player_text.pop_back();
  // The path begins with '/', so trailing slashes of the base URL are removed first to avoid a
  // doubled one.
  player_text += "/youtubei/v1/player?prettyPrint=false";
  outbound::WebUrl player_url;
  try {
    player_url = outbound::parse_url(player_text);
  } catch (const outbound::UrlInvalid& e) {
    throw ToolError::internal(std::string("constructed bad URL: ") + e.what());
  }
  outbound::VettedUrl vetted;
  try {
    vetted = outbound::validate_url_safety(player_url, settings_.outbound, ctx.stop, resolve_limit);
  } catch (const outbound::UrlRefused& e) {
    throw ToolError::invalid_input(e.what());
  } catch (const outbound::UrlUnresolved& e) {
    return ToolResult::error(std::string("InnerTube fetch failed: ") + e.what());
  }
  outbound::FetchRequest player_request;
  player_request.method = "POST";
  player_request.headers = {{"User-Agent", std::string(kTranscriptUserAgent)},
                            {"Content-Type", "application/json"},
                            {"X-Youtube-Client-Name", "5"},
                            {"X-Youtube-Client-Version", std::string(kClientVersion)}};
  player_request.body = player_body(id);
  outbound::FetchResponse player;
  try {
    player =
        outbound::fetch(client_, player_request, std::move(vetted), limits, settings_.outbound, ctx.stop);
  } catch (const outbound::FetchError& e) {
    if (e.kind() == outbound::FetchError::Kind::Timeout)
      return ToolResult::error("InnerTube request timed out after " + seconds_of(settings_.youtube_timeout) +
                               "s");
    return ToolResult::error(std::string("InnerTube fetch failed: ") + e.what());
  }
  // The status is checked before the size, so an HTTP error is reported as such whatever its body
  // length.
  if (player.head.status < 200 || player.head.status > 299)
    return ToolResult::error("InnerTube returned HTTP " + std::to_string(player.head.status) + " for video " +
                             id + ". The video may be private, deleted, or region-blocked.");
  if (auto length = over_cap(player))
    return ToolResult::error(over_cap_text("The InnerTube answer", *length));
  PlayerAnswer answer;
  try {
    answer = read_player_answer(player.body);
  } catch (const PlayerAnswerInvalid& e) {
    throw ToolError::internal(std::string("InnerTube returned invalid JSON: ") + e.what());
  }
  // A successful HTTP answer can still carry a refusal, so the status inside the JSON is checked
  // before the tracks are looked at.
  if (answer.status != "OK")
    return ToolResult::error("YouTube refused to return player data for " + id + ": status=" + answer.status +
                             ", reason=" + quoted_literal(answer.reason) +
                             ". The video may be private, age-restricted, region-blocked, or removed.");
  // This check is what makes index 0 from pick_track valid below.
  if (answer.tracks.empty())
    return ToolResult::error("Video " + id + " (\"" + answer.title +
                             "\") has no captions available. The video must have either creator-uploaded or "
                             "auto-generated subtitles.");

  // The captions.
  const PickedTrack picked = pick_track(answer.tracks, language);
  // Refers into answer.tracks, which must stay unchanged until the header has been written from
  // it.
  const CaptionTrack& track = answer.tracks[picked.index];
  if (!track.base_url) throw ToolError::internal("selected caption track has no baseUrl");
  outbound::WebUrl caption_url;
  try {
    caption_url = outbound::parse_url(ensure_fmt_json3(*track.base_url));
  } catch (const outbound::UrlInvalid& e) {
    throw ToolError::internal(std::string("bad caption URL: ") + e.what());
  }
  try {
    // The caption address comes from the player's answer, not from the settings, so it is vetted
    // on its own. This also refills vetted, whose earlier value was moved into the first fetch.
    vetted = outbound::validate_url_safety(caption_url, settings_.outbound, ctx.stop, resolve_limit);
  } catch (const outbound::UrlRefused& e) {
    throw ToolError::invalid_input(e.what());
  } catch (const outbound::UrlUnresolved& e) {
    return ToolResult::error(std::string("Caption fetch failed: ") + e.what());
  }
  outbound::FetchRequest caption_request;
  caption_request.headers = {{"User-Agent", std::string(kTranscriptUserAgent)}};
  outbound::FetchResponse captions;
  try {
    captions =
        outbound::fetch(client_, caption_request, std::move(vetted), limits, settings_.outbound, ctx.stop);
  } catch (const outbound::FetchError& e) {
    return ToolResult::error(std::string("Caption fetch failed: ") + e.what());
  }
  if (captions.head.status < 200 || captions.head.status > 299)
    return ToolResult::error("Caption endpoint returned HTTP " + std::to_string(captions.head.status) +
                             " for video " + id);
  if (auto length = over_cap(captions)) return ToolResult::error(over_cap_text("The caption track", *length));
  // Must come before parsing, because the JSON parser rejects invalid UTF-8; replacing the bad
  // bytes keeps the rest of the track usable.
  if (!platform::text::is_valid_utf8(captions.body))
    captions.body = platform::text::from_utf8_lossy(captions.body);
  // Caught ahead of the parser, which would otherwise report an empty body as a JSON error.
  if (platform::text::trim(captions.body).empty())
    return ToolResult::error(
        "Caption endpoint for video " + id + " (\"" + answer.title +
        "\") returned an empty body. YouTube is likely blocking the anonymous caption fetch for this track "
        "\xE2\x80\x94 the InnerTube client identity used here may need to be refreshed against the current "
        "yt-dlp "
        "defaults.");
  std::string transcript;
  try {
    transcript = flatten_json3(captions.body, timestamps);
  } catch (const CaptionsInvalid& e) {
    throw ToolError::internal(std::string("failed to parse captions: ") + e.what());
  }
  // Covers a well-formed document whose events hold no text.
  if (transcript.empty())
    return ToolResult::error("Caption track for " + id + " returned no text (empty transcript).");

  // The limit applies to the transcript, timestamps included, but not to the header, the note or
  // the truncation line.
  Truncated kept = truncate_to(transcript, max_chars);
  // summarize finds these three lines by their exact prefixes, so the labels must change in both
  // places together. The blank line further down separates the header from the transcript.
  std::string out =
      "Title: " + answer.title + "\nVideo ID: " + id + "\nLanguage: " + track.language_code + "\n";
  if (picked.note) out += "Note: " + *picked.note + "\n";
  out += "\n";
  out += kept.text;
  if (kept.cut > 0)
    out += "\n\n... " + std::to_string(kept.cut) +
           " characters truncated. Re-fetch with a larger `max_chars` if you need more.";
  return ToolResult::success(std::move(out));
}

// Scans line by line, takes the first line with each prefix and stops once all three are found, so
// a normal transcript is not read through. A body without the header, such as an error text, falls
// back to "(unknown)" and "?". The byte count covers the whole body, header included.
std::string YoutubeTranscriptFetcherTool::summarize(std::string_view body) const {
  std::optional<std::string_view> title, id, language;
  std::size_t start = 0;
  while (start < body.size() && !(title && id && language)) {
    // The last line may lack a newline; its end is then the body size, and end + 1 stops the loop.
    std::size_t end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view line = body.substr(start, end - start);
    if (!title && line.starts_with("Title: ")) {
      // The offsets 7 and 10 are the prefix lengths, trailing space included, so they must follow
      // any change of the labels.
      title = line.substr(7);
    } else if (!id && line.starts_with("Video ID: ")) {
      id = line.substr(10);
    } else if (!language && line.starts_with("Language: ")) {
      language = line.substr(10);
    }
    start = end + 1;
  }
  return "Transcript: " + std::string(title.value_or("(unknown)")) + " (video " +
         std::string(id.value_or("?")) + ", " + std::string(language.value_or("?")) + ") \xE2\x80\x94 " +
         std::to_string(body.size()) + " bytes total";
}

}  // namespace zarvo_backend::agent::tools::youtube_transcript_fetcher
